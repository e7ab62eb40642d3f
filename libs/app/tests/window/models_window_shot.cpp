// A window that shows only the models window over an empty program window, for the screenshot test: two local
// models (one that fits, one that does not) on a machine with fixed memory, the first in use.
//
//     models-window-shot <folder for the model files and settings> [tab [filled]]
//
// With "filled" the other tabs have something to show too: a signed-in account with cloud models, both outside
// tools ready with their models, and a custom endpoint's model list.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include "app/model_hub.hpp"
#include "app/theme.hpp"

namespace fs = std::filesystem;

namespace {

// Set by the SIGTERM handler and read by the frame loop. It is atomic because the signal can
// arrive at any point of a frame.
std::atomic<bool> g_stop{false};

// Creates a model's two files in `dir` and returns the entry that describes them. The weights file
// is really stretched to the stated size, so `size_bytes` agrees with the disk: 4 gives 4 << 30 =
// 4294967296 bytes. Where the file system supports sparse files, this takes up hardly any space.
plenk::models::InstalledModel model(const fs::path& dir, const std::string& id, std::uint64_t gib) {
    plenk::models::InstalledModel m;
    m.id = id;
    m.label = "Vision " + id;
    m.model = dir / (id + ".gguf");
    m.mmproj = dir / (id + "-mmproj.gguf");
    // Each temporary stream closes at the end of its statement, so both files exist before
    // `resize_file`, which throws for a missing one.
    for (const auto& f : {m.model, *m.mmproj}) std::ofstream(f).put('x');
    fs::resize_file(m.model, gib << 30);
    m.size_bytes = gib << 30;
    m.vision = true;
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    // Exit code 2 means the folder argument is missing, 1 that GLFW gave no window, 0 a normal
    // end.
    if (argc < 2) return 2;
    const fs::path dir = argv[1];
    fs::create_directories(dir);
    std::signal(SIGTERM, [](int) { g_stop = true; });

    if (!glfwInit()) return 1;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    GLFWwindow* window = glfwCreateWindow(900, 700, "Models window", nullptr, nullptr);
    if (!window) return 1;
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    ImGui::CreateContext();
    // Without an ini file, ImGui carries no window positions over from an earlier run into the
    // screenshot.
    ImGui::GetIO().IniFilename = nullptr;
    plenk::theme::install_fonts(*ImGui::GetIO().Fonts);
    plenk::theme::apply(true);
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 330 core");

    plenk::Settings settings = plenk::Settings::load(plenk::SettingsHome{dir, nullptr});
    // Replaces whatever the loaded settings name, and matches the id "small" in the list below.
    settings.model = "local:small";
    plenk::ModelHub hub;
    const std::vector<plenk::models::InstalledModel> list{model(dir, "small", 4), model(dir, "huge", 300)};
    hub.services.installed = [list] { return list; };
    // Fixed figures of 64, 40 and 48 GiB, whatever the real machine has: the 4 GiB model is below
    // all three, the 300 GiB one above them all.
    hub.services.memory = [] { return plenk::models::MemoryInfo{64ull << 30, 40ull << 30, 48ull << 30}; };
    hub.services.load_signin = [] { return std::optional<plenk::cloud::token::SignIn>{}; };
    hub.services.tool_status = [](plenk::channel::Channel) { return plenk::channel::ChannelStatus{}; };
    hub.show_models = true;
    // Text that is no number gives tab 0.
    if (argc > 2) hub.models_tab = std::atoi(argv[2]);
    if (argc > 3 && std::string_view(argv[3]) == "filled") {
        hub.signin = std::pair(std::string("token"), plenk::cloud::Account{"ana@example.com", "Ana Ortiz", {}, "Ortiz Estimating"});
        hub.cloud_models = {{"vision", "Velkast Vision", 200000, true}, {"fast", "Velkast Fast", 32768, true}};
        plenk::cloud::Me me;
        me.balance_cents = 1250;
        hub.me = me;
        hub.services.load_signin = [] { return std::optional<plenk::cloud::token::SignIn>{}; };
        // The channel argument is ignored, so both tools report the same state.
        hub.services.tool_status = [](plenk::channel::Channel) {
            plenk::channel::ChannelStatus st;
            st.path = "/usr/local/bin/tool";
            st.version = "2.1.0";
            st.account = "Max plan";
            st.logged_in = plenk::channel::Tri::Yes;
            return st;
        };
        hub.services.tool_models = [](plenk::channel::Channel, const fs::path&) {
            return std::expected<std::vector<plenk::channel::ChannelModel>, std::string>(
                std::vector<plenk::channel::ChannelModel>{{"", "Default", "Whatever your plan uses by default"},
                                                          {"opus", "Opus", "Strongest for careful takeoffs"}});
        };
        hub.custom_models = std::vector<std::string>{"qwen3-vl", "gemma-4", "llava"};
        // Moves the model in use from the local one to the "opus" entry listed above.
        settings.model = "claude:opus";
    }

    const plenk::Palette& p = plenk::Palette::dark_set();
    while (!glfwWindowShouldClose(window) && !g_stop) {
        // Returns after 50 ms even without input, so a SIGTERM is noticed while the window is
        // idle.
        glfwWaitEventsTimeout(0.05);
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        plenk::FrameIO io;
        hub.poll(io, settings);
        hub.window(settings, p);
        ImGui::Render();
        int w = 0, h = 0;
        // Asked for in every frame, since it changes with resizing and can differ from the window
        // size on scaled displays.
        glfwGetFramebufferSize(window, &w, &h);
        glViewport(0, 0, w, h);
        glClearColor(p.bg.r / 255.f, p.bg.g / 255.f, p.bg.b / 255.f, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
        // Closing the models window ends the program, as there is nothing else to show.
        if (!hub.show_models) break;
    }
    // The backends go before the ImGui context they belong to, and the window last, because the
    // renderer needs its OpenGL context to free its objects.
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
