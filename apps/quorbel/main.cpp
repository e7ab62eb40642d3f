// quorbel: the desktop program. With "--mcp-bridge" as its first argument it is only the bridge relay of an
// outside agent tool; otherwise it opens the window and runs the frame loop until the window closes.
//
// The window idles: a frame is drawn only after input, while the state asks for a repaint after a delay,
// or when a background thread wakes the window. Without any of these the loop sleeps in glfwWaitEvents.
#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <unistd.h>

#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_internal.h>
#include <imgui_impl_opengl3.h>

#include "app/app.hpp"
#include "app/background.hpp"
#include "app/canvas_view.hpp"
#include "agent/bridge.hpp"
#include "agent/channel_turn.hpp"
#include "core/safe_file.hpp"
#include "core/user_dirs.hpp"
#include "core/utf8.hpp"
#include "app/image.hpp"
#include "app/frame_report.hpp"
#include "app/input_queue.hpp"
#include "app/memory.hpp"
#include "app/platform.hpp"
#include "app/settings.hpp"
#include "app/theme.hpp"
#include "app/worker.hpp"
#include "gl_textures.hpp"

namespace {

using plenk::Clock;

// Frames drawn after the last input so that hover states and layouts that need a second pass settle.
constexpr int kSettleFrames = 2;

// The lines the toast shows, for the frame report.
std::vector<std::string> toast_lines(const plenk::VavivirEra& era) {
    std::vector<std::string> out;
    if (!era.toast_slot) return out;
    const std::string& text = era.toast_slot->text;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::atomic<bool> g_terminate{false};
std::atomic<bool> g_input{false};
// Render threads wake the window through this; nothing is posted once the window is gone.
std::mutex g_wake_mutex;
bool g_window_alive = false;

void wake_window() {
    std::lock_guard lk(g_wake_mutex);
    if (!g_window_alive) return;
    g_input = true;
    glfwPostEmptyEvent();
}

void window_gone() {
    std::lock_guard lk(g_wake_mutex);
    g_window_alive = false;
}

// How long the ending program waits for render threads still inside PDFium and for the window's other threads.
constexpr std::chrono::seconds kThreadsGrace{3};
// Asked to close a second time, or told to end: how long the window still waits for saves under way (another
// program holding a drawing) before it keeps what is unsaved in recovery copies and ends.
constexpr std::chrono::seconds kLeaveLimit{10};
std::mutex g_drop_mutex;
std::vector<std::filesystem::path> g_dropped;

void mark_input(GLFWwindow*) { g_input = true; }

// The window's input waits here for the frames that take it in (see InputQueue): keys, characters and the
// pointer go through these callbacks in place of the toolkit backend's own, which would set the key states at
// once and let a click overtake the keys typed before it.
plenk::InputQueue g_input_queue({.ctrl = {GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL},
                                 .shift = {GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_SHIFT},
                                 .alt = {GLFW_KEY_LEFT_ALT, GLFW_KEY_RIGHT_ALT},
                                 .super = {GLFW_KEY_LEFT_SUPER, GLFW_KEY_RIGHT_SUPER}});

// Installed after the toolkit's backend, replacing its key, character, button and wheel callbacks.
void queue_input(GLFWwindow* w) {
    glfwSetKeyCallback(w, [](GLFWwindow* win, int key, int, int action, int) {
        if (action != GLFW_REPEAT) g_input_queue.key(key, action == GLFW_PRESS);
        mark_input(win);
    });
    glfwSetCharCallback(w, [](GLFWwindow* win, unsigned int c) {
        g_input_queue.character(c);
        mark_input(win);
    });
    glfwSetCursorPosCallback(w, [](GLFWwindow* win, double x, double y) {
        g_input_queue.pointer(static_cast<float>(x), static_cast<float>(y));
        mark_input(win);
    });
    glfwSetMouseButtonCallback(w, [](GLFWwindow* win, int button, int action, int) {
        g_input_queue.button(button, action == GLFW_PRESS);
        mark_input(win);
    });
    glfwSetScrollCallback(w, [](GLFWwindow* win, double dx, double dy) {
        g_input_queue.wheel(static_cast<float>(dx), static_cast<float>(dy));
        mark_input(win);
    });
}

void install_input_marks(GLFWwindow* w) {
    // Installed before the toolkit's backend, which chains to them.
    glfwSetWindowFocusCallback(w, [](GLFWwindow* win, int) { mark_input(win); });
    glfwSetCursorEnterCallback(w, [](GLFWwindow* win, int) { mark_input(win); });
    glfwSetWindowSizeCallback(w, [](GLFWwindow* win, int, int) { mark_input(win); });
    glfwSetFramebufferSizeCallback(w, [](GLFWwindow* win, int, int) { mark_input(win); });
    glfwSetWindowRefreshCallback(w, [](GLFWwindow* win) { mark_input(win); });
    glfwSetWindowContentScaleCallback(w, [](GLFWwindow* win, float, float) { mark_input(win); });
    glfwSetDropCallback(w, [](GLFWwindow* win, int count, const char** paths) {
        {
            std::lock_guard lk(g_drop_mutex);
            for (int i = 0; i < count; ++i) g_dropped.emplace_back(paths[i]);
        }
        mark_input(win);
    });
}

// Pointer shapes the toolkit has no name for, made with the window system.
class Cursors {
public:
    Cursors() {
        crosshair_ = glfwCreateStandardCursor(GLFW_CROSSHAIR_CURSOR);
        hand_ = glfwCreateStandardCursor(GLFW_HAND_CURSOR);
        grabbing_ = closed_hand();
    }
    ~Cursors() {
        for (GLFWcursor* c : {crosshair_, hand_, grabbing_}) {
            if (c) glfwDestroyCursor(c);
        }
    }
    Cursors(const Cursors&) = delete;
    Cursors& operator=(const Cursors&) = delete;

    // Shows the shape over the window until the toolkit sets its own at the next frame.
    void show(GLFWwindow* w, plenk::CursorShape shape) const {
        GLFWcursor* c = nullptr;
        switch (shape) {
            case plenk::CursorShape::Arrow: break;
            case plenk::CursorShape::Crosshair: c = crosshair_; break;
            case plenk::CursorShape::PointingHand:
            case plenk::CursorShape::Grab: c = hand_; break;
            case plenk::CursorShape::Grabbing: c = grabbing_ ? grabbing_ : hand_; break;
        }
        glfwSetCursor(w, c);
    }

private:
    // A 16 x 16 closed hand: a white fist with a black outline.
    static GLFWcursor* closed_hand() {
        static const char* rows[16] = {
            "                ", "                ", "                ", "    ## ## ##    ",
            "   #..#..#..##  ", "   #........#.# ", "  ##..........# ", " #.#..........# ",
            " #............# ", " #...........#  ", "  #..........#  ", "   #.........#  ",
            "    #.......#   ", "    #.......#   ", "    #########   ", "                "};
        std::vector<unsigned char> px(16 * 16 * 4, 0);
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 16; ++x) {
                const char ch = rows[y][x];
                unsigned char* p = &px[static_cast<std::size_t>((y * 16 + x) * 4)];
                if (ch == '#') p[3] = 255;
                if (ch == '.') p[0] = p[1] = p[2] = p[3] = 255;
            }
        }
        GLFWimage img{16, 16, px.data()};
        return glfwCreateCursor(&img, 8, 8);
    }

    GLFWcursor* crosshair_ = nullptr;
    GLFWcursor* hand_ = nullptr;
    GLFWcursor* grabbing_ = nullptr;
};

std::vector<std::filesystem::path> take_drops() {
    std::lock_guard lk(g_drop_mutex);
    return std::exchange(g_dropped, {});
}

int run_window(int argc, char** argv) {
    // SIGTERM and SIGINT close the window like its close button, so that everything is saved. The mask is
    // set before any other thread starts so that they all inherit it.
    plenk::platform::on_terminate([] {
        g_terminate = true;
        wake_window();
    });

    // The settings, chats and recovery copies go into a folder of this user's own, or the window does not open.
    if (auto data = plenk::user_dirs::data_folder(); !data) {
        std::fprintf(stderr, "quorbel: %s\n", plenk::utf8::escape_controls(data.error()).c_str());
        return 1;
    }
    plenk::Settings settings = plenk::Settings::load();
    const auto paths = plenk::VavivirEra::drawing_args(argc, argv);
    const auto icon = plenk::window_icon();

    // The toolkit's memory: the window's place and size and the panel sizes of the last run.
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Read and written by the program itself (privately, never through a link), not by the toolkit.
    io.IniFilename = nullptr;
    io.IniSavingRate = plenk::kToolkitSaveInterval;
    plenk::WindowMemory memory;
    plenk::register_window_memory(memory);
    plenk::load_window_memory(settings.home().dir);
    const std::filesystem::path data_dir = settings.home().dir;
    glfwSetErrorCallback([](int, const char* what) { std::fprintf(stderr, "quorbel: %s\n", what); });
    if (!glfwInit()) {
        std::fprintf(stderr, "quorbel: could not open a window\n");
        return 1;
    }
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    // Shown once the first frame is drawn, so the window never appears blank.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    // Opened within the work area of a monitor: a remembered size or place that no longer fits (a smaller screen, a
    // monitor gone) is brought inside it.
    std::vector<plenk::ScreenArea> work_areas;
    {
        int count = 0;
        GLFWmonitor** monitors = glfwGetMonitors(&count);  // the primary one first
        for (int i = 0; i < count; ++i) {
            plenk::ScreenArea a;
            glfwGetMonitorWorkarea(monitors[i], &a.x, &a.y, &a.w, &a.h);
            if (a.w > 0 && a.h > 0) work_areas.push_back(a);
        }
    }
    const plenk::WindowPlacement unframed = plenk::place_window(memory, work_areas);
    GLFWwindow* window = glfwCreateWindow(unframed.size.first, unframed.size.second, "Quorbel", nullptr, nullptr);
    if (!window) {
        std::fprintf(stderr, "quorbel: could not create the window or its OpenGL context\n");
        ImGui::DestroyContext();
        glfwTerminate();
        return 1;
    }
    // The frame that a window manager puts around the window has to fit as well.
    plenk::FrameExtents frame;
    glfwGetWindowFrameSize(window, &frame.left, &frame.top, &frame.right, &frame.bottom);
    const plenk::WindowPlacement place = plenk::place_window(memory, work_areas, frame);
    if (place.size != unframed.size) glfwSetWindowSize(window, place.size.first, place.size.second);
    if (place.pos) {
        const auto [x, y] = place.pos.value_or(std::pair(0, 0));
        glfwSetWindowPos(window, x, y);
    }
    glfwSetWindowSizeLimits(window, place.min_size.first, place.min_size.second, GLFW_DONT_CARE, GLFW_DONT_CARE);
    if (icon) {
        GLFWimage img{icon->width, icon->height, const_cast<unsigned char*>(icon->pixels.data())};
        glfwSetWindowIcon(window, 1, &img);
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    install_input_marks(window);

    plenk::platform::SystemTheme theme_watch(wake_window);
    std::optional<plenk::WindowApp> app;
    {
        plenk::Services services;
        services.system_dark = [&theme_watch] { return theme_watch.prefers_dark(); };
        services.wake = wake_window;
        services.textures = std::make_shared<quorbel::GlTextures>();
        app.emplace(plenk::VavivirEra(std::move(settings), std::move(services)));
    }
    app->era().panel_sizes = memory.panels;
    // Brings the memory up to date with the window and the panels; marks the toolkit's file for saving when
    // anything moved.
    auto remember = [&] {
        plenk::WindowMemory now = memory;
        int x = 0, y = 0, w = 0, h = 0;
        glfwGetWindowPos(window, &x, &y);
        glfwGetWindowSize(window, &w, &h);
        now.pos = std::pair(x, y);
        now.size = std::pair(w, h);
        now.panels = app->era().panel_sizes;
        if (now.pos != memory.pos || now.size != memory.size || !(now.panels == memory.panels)) {
            memory = now;
            ImGui::MarkIniSettingsDirty();
        }
    };
    {
        std::lock_guard lk(g_wake_mutex);
        g_window_alive = true;
    }
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    queue_input(window);
    ImGui_ImplOpenGL3_Init("#version 330 core");

    for (const auto& p : paths) app->era().open(p);

    std::optional<Cursors> cursors;
    cursors.emplace();
    int settle = kSettleFrames;
    bool shown = false;
    std::optional<Clock::time_point> due;
    // Closing waits, with the window still drawing, until every takeoff is written. Asked a second time (or told to
    // end by a signal), it keeps what is unsaved in recovery copies at once and waits a bounded time for the saves
    // under way; a third time, it ends at once.
    bool closing = false;
    std::optional<Clock::time_point> leave_by;
    // A program that drives the window (a test) reads each frame's state here.
    const auto report = plenk::frame_report_path();
    std::uint64_t frames = 0;
    for (;;) {
        const bool signalled = g_terminate.exchange(false);
        const bool close_button = glfwWindowShouldClose(window);
        if (close_button) glfwSetWindowShouldClose(window, GLFW_FALSE);
        if (signalled || close_button) {
            if (leave_by) break;
            if (!closing && !signalled) {
                app->era().toast("Closing once the takeoff is saved\u2026", false);
            } else {
                leave_by = Clock::now() + kLeaveLimit;
                app->era().leave();
            }
            closing = true;
            settle = std::max(settle, 1);
        }
        if (closing && app->era().ready_to_close(leave_by.has_value())) break;
        if (leave_by && Clock::now() >= *leave_by) break;
        const auto wake_at = leave_by && (!due || *leave_by < *due) ? leave_by : due;
        if (settle > 0 || !g_input_queue.empty()) {
            glfwPollEvents();
        } else if (wake_at) {
            const auto left = std::chrono::duration<double>(*wake_at - Clock::now()).count();
            if (left > 0) glfwWaitEventsTimeout(left);
            else glfwPollEvents();
        } else {
            glfwWaitEvents();
        }
        if (g_terminate.load() || glfwWindowShouldClose(window)) continue;
        // Input still queued needs frames of its own.
        const bool input = g_input.exchange(false) || !g_input_queue.empty();
        const bool timer = due && Clock::now() >= *due;
        if (input) settle = kSettleFrames;
        if (!input && !timer && settle == 0) continue;
        if (!input && settle > 0) --settle;

        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        g_input_queue.feed(io);
        ImGui::NewFrame();
        plenk::FrameIO fio;
        fio.dropped = take_drops();
        app->frame(fio);
        if (fio.cursor) cursors->show(window, *fio.cursor);
        ImGui::Render();
        int fw = 0, fh = 0;
        glfwGetFramebufferSize(window, &fw, &fh);
        glViewport(0, 0, fw, fh);
        const auto c = app->clear_color();
        glClearColor(c[0], c[1], c[2], c[3]);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
        if (!shown) {
            glfwShowWindow(window);
            shown = true;
        }
        due = fio.repaint_after ? std::optional(Clock::now() + *fio.repaint_after) : std::nullopt;
        // A window that opened, moved or changed its size gets the frames it needs, also without input.
        if (fio.settling) settle = std::max(settle, 1);
        // Characters this frame showed that the fonts lack: added between two frames, and drawn again.
        if (plenk::theme::grow_fonts(*io.Fonts)) {
            ImGui_ImplOpenGL3_DestroyFontsTexture();
            ImGui_ImplOpenGL3_CreateFontsTexture();
            settle = std::max(settle, 1);
        }
        if (shown) remember();
        if (io.WantSaveIniSettings) plenk::save_window_memory(data_dir);
        ++frames;
        if (report) {
            // The pointer outside the window is told as (-1, -1).
            const bool pointer = ImGui::IsMousePosValid(&io.MousePos);
            plenk::write_frame_report(*report, {.frame = frames,
                                                .waiting = g_input_queue.waiting(),
                                                .settle = settle,
                                                .received = g_input_queue.received(),
                                                .pointer_x = pointer ? io.MousePos.x : -1,
                                                .pointer_y = pointer ? io.MousePos.y : -1,
                                                .text_input = io.WantTextInput,
                                                .tool = plenk::tool_info(app->era().canvas.tool).key,
                                                .points = app->era().canvas.points.size(),
                                                .dialog = app->era().dialog.has_value(),
                                                .popup = plenk::any_popup_open(),
                                                .toast = toast_lines(app->era())});
        }
    }

    // After a bounded wait for the saves (asked twice, or told to end) the rest is kept at once.
    const int status = app->on_exit(leave_by ? std::chrono::milliseconds(0) : std::chrono::milliseconds(kLeaveLimit));
    // A turn of an outside tool still running ends with the program (its tool with it): the folder that holds the
    // tool port's token goes now, not at the next turn of some later run.
    plenk::channel::TokenFile::remove_all();
    remember();
    plenk::save_window_memory(data_dir);
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    // Dropping the tabs releases their textures (the context is still current) and closes their render
    // threads' queues.
    app.reset();
    window_gone();
    cursors.reset();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    // A render thread still inside PDFium, or a file, list or summary thread of a tab, must not see what it uses torn
    // down by the static destructors: after a grace period the process ends without running them (everything is
    // saved or kept by now).
    const auto grace_end = Clock::now() + kThreadsGrace;
    const bool render_ended = plenk::worker::wait_for_threads(kThreadsGrace);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(grace_end - Clock::now());
    if (!render_ended || !plenk::background::wait_idle(std::max(left, std::chrono::milliseconds(0)))) {
        std::fflush(nullptr);
        _exit(status);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    plenk::safe_file::fill_standard_descriptors();
    // Under a file-size limit (ulimit -f), the write that passes it fails with EFBIG and is reported like a full disk
    // (the old file kept, the temporary one removed) instead of ending the program with unsaved work. Set before any
    // other thread starts, so that every thread has it.
    std::signal(SIGXFSZ, SIG_IGN);
    if (argc >= 2 && std::strcmp(argv[1], "--mcp-bridge") == 0) {
        const int status = plenk::channel::run_bridge(argc >= 3 ? argv[2] : "");
        // The standard-input pump may still be blocked in a read: end the process without waiting for it.
        _exit(status);
    }
    return run_window(argc, argv);
}
