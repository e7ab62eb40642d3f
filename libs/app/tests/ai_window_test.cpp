// The agent tab in the real program, driven like a user: a prompt typed into the AI tab on an X server of the
// test's own, the scripted chat server as the custom endpoint, the model's marks on the canvas and in the takeoff
// file, and Stop ending a running turn. Skips without Xvfb, xdotool or the image tools.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <signal.h>

#include "agent/tests/fake/fake_chat_server.hpp"
#include "app/ai_panel.hpp"
#include "app/app.hpp"
#include "core/sidecar.hpp"
#include "headless.hpp"
#include "x11_probe.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

namespace x11 = plenk::test::x11;

// Pixels of a box that are not near-white paper.
int inked(const plenk::RgbaImage& img, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const auto c = x11::pixel(img, x, y);
            n += (c.r < 235 || c.g < 235 || c.b < 235) ? 1 : 0;
        }
    }
    return n;
}

struct Layout {
    std::pair<int, int> ai_button, field, action;
    int ai_left = 0;  // the agent button's left edge
};

// Orange pixels (the accent of the light look, also where it is blended) in the box.
int orange(const plenk::RgbaImage& img, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) n += x11::pixel(img, x, y).r - x11::pixel(img, x, y).b > 80 ? 1 : 0;
    }
    return n;
}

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
        if (name == "AI") {
            l.ai_button = centre(r.x, r.y, r.w, r.h);
            l.ai_left = static_cast<int>(r.x);
        }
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
    if (auto t = x11::missing_tool()) GTEST_SKIP() << *t << " is not installed";
    if (x11::kQuorbel.empty()) GTEST_SKIP() << "the desktop program is not built";
    plenk::test::TempDir tmp;
    x11::Display x;
    ASSERT_FALSE(x.name.empty()) << "Xvfb did not start";
    const fs::path pdf = tmp.path() / "plan.pdf";
    x11::write_plain_page(pdf);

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

    const auto app = x11::start_quorbel(tmp.path(), {pdf.string()});
    std::string why;
    const std::string id = x11::wait_for_window(*app, &why);
    ASSERT_FALSE(id.empty()) << why;

    auto shot = [&](const std::string& name) { return x11::screenshot(id, name, tmp.path()); };
    auto xdo = [](const std::vector<std::string>& args) { x11::xdo(args); };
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
    const plenk::RgbaImage before = x11::shot_until(id, "quorbel-agent-before", tmp.path(), [](const plenk::RgbaImage& i) {
        return i.width == 1440 && inked(i, 600, 300, 740, 420) == 0;
    }, 20s);
    ASSERT_EQ(before.width, 1440);
    EXPECT_LT(inked(before, mx0, my0, mx1, my1), 20);

    click(l.ai_button);
    (void)shot("quorbel-agent-welcome");  // kept for a look
    click(l.field);
    ASSERT_TRUE(x11::typing()) << "the composer does not have the keyboard";
    xdo({"type", "--delay", "20", "Count the outlets"});
    xdo({"key", "Return"});

    // The marks reach the takeoff file (pending, by the agent) and the canvas.
    std::optional<plenk::TakeoffData> saved;
    x11::wait_until([&] {
        if (auto t = plenk::sidecar::load(pdf); t && t->marks.size() == 2) saved = *t;
        return saved.has_value();
    }, 30s);
    ASSERT_TRUE(saved.has_value()) << "requests: " << chat.requests().size();
    for (const auto& m : saved->marks) {
        EXPECT_EQ(m.status, plenk::MarkStatus::Pending);
        EXPECT_EQ(m.source, plenk::Source::Ai);
    }
    // The turn goes on after the tool's marks are written: its last request (the tool's answer) may come later.
    ASSERT_TRUE(chat.wait_for_requests(3, 30s)) << "requests: " << chat.requests().size();
    EXPECT_EQ(chat.requests().size(), 3u);
    EXPECT_NE(chat.requests()[0].body.find("Count the outlets"), std::string::npos);
    const auto after = shot("quorbel-agent-marks");
    ASSERT_EQ(after.width, 1440);
    EXPECT_GT(inked(after, mx0, my0, mx1, my1), 300);

    // A second turn that stalls; Stop ends it and the chat file takes in its prompt at the end.
    chat.push(plenk::fake::Reply{200, "text/event-stream",
                                 {plenk::fake::Step::send(plenk::fake::sse::event(plenk::fake::sse::content("Working"))),
                                  plenk::fake::Step::stall()}});
    click(l.field);
    ASSERT_TRUE(x11::typing()) << "the composer does not have the keyboard";
    xdo({"type", "--delay", "20", "Now the switches"});
    xdo({"key", "Return"});
    ASSERT_TRUE(chat.wait_for_requests(4, 30s));
    // While the turn runs, the spinner turns left of the agent button; before the first turn nothing was there.
    const int sx0 = l.ai_left - 30, sx1 = l.ai_left - 4, sy0 = l.ai_button.second - 10, sy1 = l.ai_button.second + 10;
    const auto running = x11::shot_until(id, "quorbel-agent-running", tmp.path(), [&](const plenk::RgbaImage& i) {
        return i.width == 1440 && orange(i, sx0, sy0, sx1, sy1) > 10;
    }, 30s);
    ASSERT_EQ(running.width, 1440);
    EXPECT_GT(orange(running, sx0, sy0, sx1, sy1), 10);
    EXPECT_EQ(orange(before, sx0, sy0, sx1, sy1), 0);
    // The chat file takes in the prompt only when the turn ends.
    const fs::path chat_file = plenk::ai_panel::chat_path(data, pdf);
    ASSERT_EQ(plenk::test::read_text(chat_file).find("Now the switches"), std::string::npos);
    // The chat server holds the stream until the test releases it: only Stop can end the turn before that.
    click(l.action);
    const bool ended = x11::wait_until([&] {
        return plenk::test::read_text(chat_file).find("Now the switches") != std::string::npos;
    }, 60s, 10ms);
    chat.release_stalls();
    EXPECT_TRUE(ended) << "Stop did not end the turn";

    EXPECT_EQ(x11::stop(*app), 0);
}

// A turn of an outside tool (the fake Claude Code, holding its turn open through the tool bridge) is running when
// the window is told to end by SIGTERM or SIGINT: the folder with the bridge's token goes with the window, not at
// the next turn of some later run.
TEST(AgentWindow, TheBridgeFolderOfARunningTurnGoesWhenTheWindowIsToldToEnd) {
#if defined(__SANITIZE_THREAD__)
    // The tool is started by a fork of the window, whose other threads (the Secret Service's pool among them) are
    // starting and ending meanwhile; ThreadSanitizer's runtime can then block the fork for ever on its own lock.
    GTEST_SKIP() << "ThreadSanitizer's runtime can deadlock the window's fork of the outside tool";
#endif
    if (auto t = x11::missing_tool()) GTEST_SKIP() << *t << " is not installed";
    if (x11::kQuorbel.empty()) GTEST_SKIP() << "the desktop program is not built";
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        plenk::test::TempDir tmp;
        x11::Display x;
        ASSERT_FALSE(x.name.empty()) << "Xvfb did not start";
        const fs::path pdf = tmp.path() / "plan.pdf";
        x11::write_plain_page(pdf);
        const fs::path data = tmp.path() / "data" / "Quorbel";
        fs::create_directories(data);
        plenk::test::write_text(data / "settings.json", R"({"theme": "Light", "model": "claude:"})");
        const fs::path runtime = tmp.path() / "runtime";
        fs::create_directories(runtime);
        const Layout l = layout_of(pdf, tmp.path() / "layout");

        plenk::test::ChildSpec spec;
        spec.argv = {x11::kQuorbel, pdf.string()};
        spec.env = x11::private_env(tmp.path());
        spec.env.emplace_back("PATH", std::string(PLENK_FAKE_BIN) + ":" + std::getenv("PATH"));
        spec.env.emplace_back("TMPDIR", runtime.string());
        spec.env.emplace_back("PLENK_TEST_FAKE_MODE", "hold");
        spec.env.emplace_back("PLENK_TEST_FAKE_HOLD", "120");
        spec.env.emplace_back("PLENK_TEST_FAKE_LOG", (tmp.path() / "log").string());
        spec.pipe_stdin = false;
        const auto app = x11::start_window_program(spec);
        std::string why;
        const std::string id = x11::wait_for_window(*app, &why);
        ASSERT_FALSE(id.empty()) << why;
        auto xdo = [](const std::vector<std::string>& args) { x11::xdo(args); };
        auto click = [&](std::pair<int, int> p) {
            xdo({"mousemove", "--window", id, std::to_string(p.first), std::to_string(p.second)});
            xdo({"click", "1"});
        };
        const auto bridge_folders = [&] {
            std::vector<fs::path> found;
            for (const auto& e : fs::directory_iterator(runtime))
                if (e.path().filename().string().starts_with("plenk-bridge-")) found.push_back(e.path());
            return found;
        };
        // Clicked only once the page is drawn, and typed into the composer only once the AI tab shows it (a slow
        // build draws its first frames late).
        const plenk::RgbaImage drawn = x11::shot_until(id, "quorbel-bridge-drawn", tmp.path(), [](const plenk::RgbaImage& i) {
            return i.width == 1440 && inked(i, 600, 300, 740, 420) == 0;
        }, 120s);
        ASSERT_EQ(drawn.width, 1440);
        click(l.ai_button);
        const auto changed_at_field = [&](const plenk::RgbaImage& i) {
            int n = 0;
            for (int py = l.field.second - 10; py < l.field.second + 10; ++py)
                for (int px = l.field.first - 60; px < l.field.first + 60; ++px)
                    n += x11::similar(x11::pixel(i, px, py), x11::pixel(drawn, px, py), 8) ? 0 : 1;
            return n;
        };
        const plenk::RgbaImage tab = x11::shot_until(id, "quorbel-bridge-tab", tmp.path(), [&](const plenk::RgbaImage& i) {
            return i.width == 1440 && changed_at_field(i) > 50;
        }, 120s);
        ASSERT_GT(changed_at_field(tab), 50) << "the AI tab did not open";
        click(l.field);
        ASSERT_TRUE(x11::typing()) << "the composer does not have the keyboard";
        xdo({"type", "--delay", "20", "Count the doors"});
        // Sent with the button; pressed again while no turn has started (a slow build may take the click before
        // the typed text).
        bool started = false;
        for (int press = 0; press < 4 && !started; ++press) {
            click(l.action);
            started = x11::wait_until([&] { return !bridge_folders().empty(); }, 30s);
        }
        ASSERT_TRUE(started) << "no turn started";
        ::kill(app->pid(), sig);
        // Closing waits up to 10 s for saves under way, then gives the window's threads 3 s.
        EXPECT_TRUE(app->wait(120s).has_value()) << "the window did not end: " << app->read_stderr();
        EXPECT_TRUE(bridge_folders().empty());
    }
}

}  // namespace
