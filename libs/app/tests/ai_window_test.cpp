// The agent tab in the real program, driven like a user: a prompt typed into the AI tab on an X server of the
// test's own, the scripted chat server as the custom endpoint, the model's marks on the canvas and in the takeoff
// file, and Stop ending a running turn. Skips without Xvfb, xdotool or the image tools.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "../../pdf/tests/page_builder.hpp"
#include "agent/tests/fake/fake_chat_server.hpp"
#include "app/ai_panel.hpp"
#include "app/app.hpp"
#include "child.hpp"
#include "core/sidecar.hpp"
#include "headless.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using plenk::test::Child;
using plenk::test::ChildSpec;

namespace {

#ifdef PLENK_QUORBEL_PATH
const std::string kProgram = PLENK_QUORBEL_PATH;
#else
const std::string kProgram;
#endif

std::string which(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const fs::path p = fs::path(dir) / name;
        if (fs::exists(p)) return p.string();
    }
    return {};
}

// Runs a helper program to its end; its standard output.
std::string output_of(std::vector<std::string> argv) {
    ChildSpec spec;
    spec.argv = std::move(argv);
    spec.pipe_stdin = false;
    Child c(spec);
    std::string out = c.read_stdout();
    c.wait(20s);
    return out;
}

// Xvfb on a display number it picks itself; DISPLAY names it for the test's lifetime.
struct OwnX {
    std::unique_ptr<Child> server;
    std::string display;
    std::optional<std::string> before = std::getenv("DISPLAY") ? std::optional<std::string>(std::getenv("DISPLAY"))
                                                                : std::nullopt;

    ~OwnX() {
        if (before) {
            setenv("DISPLAY", before->c_str(), 1);
        } else {
            unsetenv("DISPLAY");
        }
    }
    OwnX() {
        ChildSpec spec;
        spec.argv = {which("Xvfb"), "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
        spec.pipe_stdin = false;
        server = std::make_unique<Child>(spec);
        pollfd p{server->stdout_fd(), POLLIN, 0};
        std::string digits;
        for (char c = 0; poll(&p, 1, 10000) > 0 && read(server->stdout_fd(), &c, 1) == 1 && c != '\n';) digits += c;
        if (!digits.empty()) {
            display = ":" + digits;
            setenv("DISPLAY", display.c_str(), 1);
        }
    }
};

plenk::Rgba at(const plenk::RgbaImage& img, int x, int y) {
    const auto* p = &img.pixels[static_cast<std::size_t>((y * img.width + x) * 4)];
    return {p[0], p[1], p[2], 255};
}

// Pixels of a box that are not near-white paper.
int inked(const plenk::RgbaImage& img, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const auto c = at(img, x, y);
            n += (c.r < 235 || c.g < 235 || c.b < 235) ? 1 : 0;
        }
    }
    return n;
}

struct Layout {
    std::pair<int, int> ai_button, field, action;
};

std::pair<int, int> centre(float x, float y, float w, float h) {
    return {static_cast<int>(x + w / 2), static_cast<int>(y + h / 2)};
}

// Where the AI button, the composer's field and its button sit in a 1440 x 900 window with `pdf` open and the AI
// tab shown: the same frames without a window, with the program's fonts and layout.
Layout layout_of(const fs::path& pdf, const fs::path& home) {
    plenk::test::Headless ui;
    plenk::Services services;
    plenk::VavivirEra era(plenk::Settings::load(plenk::SettingsHome{home, nullptr}), services);
    era.open(pdf);
    auto frames = [&] {
        for (int i = 0; i < 3; ++i) {
            plenk::FrameIO io;
            ui.frame([&] { era.frame(io); });
        }
    };
    frames();
    Layout l{};
    for (const auto& [name, r] : era.toolbar_buttons) {
        if (name == "AI") l.ai_button = centre(r.x, r.y, r.w, r.h);
    }
    era.agent_button();
    frames();
    const auto& f = era.ai.input_box;
    const auto& a = era.ai.action_button;
    l.field = centre(f[0], f[1], f[2], f[3]);
    l.action = centre(a[0], a[1], a[2], a[3]);
    return l;
}

TEST(AgentWindow, APromptTypedInTheAiTabMarksTheDrawingAndStopEndsTheNextTurn) {
    for (const char* t : {"Xvfb", "xdotool", "xwd", "convert"}) {
        if (which(t).empty()) GTEST_SKIP() << t << " is not installed";
    }
    if (kProgram.empty()) GTEST_SKIP() << "the desktop program is not built";
    plenk::test::TempDir tmp;
    OwnX x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    const fs::path pdf = tmp.path() / "plan.pdf";
    plenk::testing::PdfBuilder b;
    b.page({.content = "0.85 G 0.5 w 20 20 m 592 20 l S"});
    b.write(pdf);

    plenk::fake::Server chat;
    ASSERT_TRUE(chat.listening());
    // Boxes in PDF points: two outlets in the upper half of the Letter page.
    chat.push(plenk::fake::Reply::answer("", {{"view", "{}"}}));
    chat.push(plenk::fake::Reply::answer(
        "", {{"add_marks", R"({"view":"v1","boxes":[[150,200,230,280],[380,200,460,280]],"category":"Outlet"})"}}));
    chat.push(plenk::fake::Reply::answer("Marked 2 outlets."));
    const fs::path data = tmp.path() / "data" / "Quorbel";
    fs::create_directories(data);
    plenk::test::write_text(data / "settings.json",
                            R"({"theme": "Light", "model": "custom", "custom_model": "fake-model", "custom_base_url": ")" +
                                chat.base_url() + "\"}");

    const Layout l = layout_of(pdf, tmp.path() / "layout");
    ASSERT_GT(l.ai_button.first, 0);
    ASSERT_GT(l.field.second, 0);

    ChildSpec spec;
    spec.argv = {kProgram, pdf.string()};
    spec.env = {{"XDG_DATA_HOME", (tmp.path() / "data").string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp.path() / "no-bus").string()},
                {"XDG_RUNTIME_DIR", std::nullopt},
                {"PLENK_NO_UPDATE_CHECK", "1"},
                {"LSAN_OPTIONS", "detect_leaks=0"}};
    spec.pipe_stdin = false;
    Child app(spec);
    std::string id;
    for (auto end = std::chrono::steady_clock::now() + 30s; id.empty() && std::chrono::steady_clock::now() < end;) {
        const std::string found = output_of({which("xdotool"), "search", "--onlyvisible", "--pid",
                                             std::to_string(app.pid()), "--name", "^Quorbel$"});
        id = found.substr(0, found.find('\n'));
        if (id.empty()) std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(app.running()) << app.read_stderr();
    }
    ASSERT_FALSE(id.empty()) << "no window";

    auto shot = [&](const std::string& name) {
        const fs::path dir = fs::path(PLENK_BINARY_DIR) / "screenshots";
        fs::create_directories(dir);
        const fs::path xwd = tmp.path() / "s.xwd";
        output_of({"/bin/sh", "-c", which("xwd") + " -silent -id " + id + " > '" + xwd.string() + "'"});
        output_of({which("convert"), "xwd:" + xwd.string(), (dir / (name + ".png")).string()});
        const std::string bytes = plenk::test::read_text(dir / (name + ".png"));
        return plenk::decode_png(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()))
            .value_or(plenk::RgbaImage{});
    };
    auto xdo = [&](std::vector<std::string> args) {
        args.insert(args.begin(), which("xdotool"));
        output_of(args);
        std::this_thread::sleep_for(150ms);
    };
    auto click = [&](std::pair<int, int> p) {
        xdo({"mousemove", "--window", id, std::to_string(p.first), std::to_string(p.second)});
        xdo({"click", "1"});
    };

    // The page fitted around the canvas's centre (668, 363), 540 points high for 792 PDF points.
    constexpr double kZoom = 540.0 / 792;
    auto on_page = [&](double px, double py) {
        return std::pair<int, int>(static_cast<int>(668 + (px - 306) * kZoom), static_cast<int>(363 + (py - 396) * kZoom));
    };
    const auto [mx0, my0] = on_page(150, 200);
    const auto [mx1, my1] = on_page(460, 280);
    plenk::RgbaImage before;
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
        before = shot("quorbel-agent-before");
        if (before.width == 1440 && inked(before, 600, 300, 740, 420) == 0) break;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(before.width, 1440);
    EXPECT_LT(inked(before, mx0, my0, mx1, my1), 20);

    click(l.ai_button);
    (void)shot("quorbel-agent-welcome");  // kept for a look
    click(l.field);
    xdo({"type", "--delay", "20", "Count the outlets"});
    xdo({"key", "Return"});

    // The marks reach the takeoff file (pending, by the agent) and the canvas.
    std::optional<plenk::TakeoffData> saved;
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
        if (auto t = plenk::sidecar::load(pdf); t && t->marks.size() == 2) {
            saved = *t;
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(saved.has_value()) << "requests: " << chat.requests().size();
    for (const auto& m : saved->marks) {
        EXPECT_EQ(m.status, plenk::MarkStatus::Pending);
        EXPECT_EQ(m.source, plenk::Source::Ai);
    }
    ASSERT_EQ(chat.requests().size(), 3u);
    EXPECT_NE(chat.requests()[0].body.find("Count the outlets"), std::string::npos);
    const auto after = shot("quorbel-agent-marks");
    ASSERT_EQ(after.width, 1440);
    EXPECT_GT(inked(after, mx0, my0, mx1, my1), 300);

    // A second turn that stalls; Stop ends it and the chat file takes in its prompt at the end.
    chat.push(plenk::fake::Reply{200, "text/event-stream",
                                 {plenk::fake::Step::send(plenk::fake::sse::event(plenk::fake::sse::content("Working"))),
                                  plenk::fake::Step::stall()}});
    click(l.field);
    xdo({"type", "--delay", "20", "Now the switches"});
    xdo({"key", "Return"});
    ASSERT_TRUE(chat.wait_for_requests(4, 10s));
    std::this_thread::sleep_for(500ms);
    const fs::path chat_file = plenk::ai_panel::chat_path(data, pdf);
    ASSERT_EQ(plenk::test::read_text(chat_file).find("Now the switches"), std::string::npos);
    (void)shot("quorbel-agent-running");
    xdo({"mousemove", "--window", id, std::to_string(l.action.first), std::to_string(l.action.second)});
    const auto clicked = std::chrono::steady_clock::now();
    output_of({which("xdotool"), "click", "1"});
    bool ended = false;
    while (std::chrono::steady_clock::now() - clicked < 5s) {
        if (plenk::test::read_text(chat_file).find("Now the switches") != std::string::npos) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    const auto took = std::chrono::steady_clock::now() - clicked;
    chat.release_stalls();
    EXPECT_TRUE(ended);
    const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_LE(took, 1s) << took_ms << " ms";
    std::printf("Stop ended the turn %lld ms after the click\n", static_cast<long long>(took_ms));

    kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait(20s).value_or(-1), 0);
}

}  // namespace
