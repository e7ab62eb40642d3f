// The desktop program under Xvfb, driven with xdotool and judged by the takeoff file it writes: the keys that open
// and close a dialog leave the drawing under way alone, and SIGTERM ends the window, saving, while one of its native
// dialogs (open, save, folder) waits for an answer.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "app/canvas_request.hpp"

#include "core/sidecar.hpp"
#include "left_shell.hpp"
#include "x11_probe.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

namespace x11 = plenk::test::x11;

// Where the fitted Letter page of a 1440 x 900 window lies: its centre and half its height on screen.
constexpr int kCanvasX = 668, kCanvasY = 363, kHalfPage = 270;
constexpr double kZoom = 2.0 * kHalfPage / 792;

std::pair<int, int> on_page(double fx, double fy) {
    return {static_cast<int>(kCanvasX + (fx - 0.5) * 612 * kZoom), static_cast<int>(kCanvasY + (fy - 0.5) * 792 * kZoom)};
}

plenk::TakeoffData on_disk(const fs::path& pdf) {
    auto d = plenk::sidecar::load(pdf);
    return d ? *d : plenk::TakeoffData{};
}

// Pixels of paper (white) around `at`; -1 when the capture was not of the whole window.
int paper_near(const std::string& id, const fs::path& scratch, std::pair<int, int> at) {
    const auto img = x11::screenshot(id, "dialog-keys", scratch);
    if (img.width != 1440) return -1;
    return x11::count_near(img, at.first - 20, at.second - 20, at.first + 21, at.second + 21, {255, 255, 255, 255}, 10);
}

class DialogKeysWindow : public x11::WindowTest {
protected:
    // The window on `pdf` at 1440 x 900, its page on screen; the window's id, or empty (with `why`).
    std::string start(const fs::path& pdf, std::string& why) {
        fs::create_directories(tmp.path() / "data" / "Quorbel");
        plenk::test::write_text(tmp.path() / "data" / "Quorbel" / "settings.json", "{\"theme\": \"Dark\"}");
        plenk::test::write_text(tmp.path() / "data" / "Quorbel" / "window.ini", "[Quorbel][Window]\nSize=1440,900\n");
        app = x11::start_quorbel(tmp.path(), {pdf.string()});
        const std::string id = x11::wait_for_window(*app, &why);
        if (!id.empty() && !x11::wait_until([&] { return paper_near(id, tmp.path(), on_page(0.5, 0.5)) > 1000; }, 20s)) {
            why = "no page on screen";
            return {};
        }
        return id;
    }
};

}  // namespace

TEST_F(DialogKeysWindow, QuestionMarkAndEscapeOverAnAreaUnderWayLeaveItsPoints) {
    // A (the Area tool), three clicks on the page; "?" opens the keyboard shortcuts over the drawing, Escape closes
    // them; Return then finishes the area from its three points, and the file holds it.
    const fs::path pdf = tmp.path() / "plan.pdf";
    plenk::test::sheets(pdf, 1);
    std::string why;
    const std::string id = start(pdf, why);
    ASSERT_FALSE(id.empty()) << why;
    x11::xdo({"mousemove", "--window", id, std::to_string(kCanvasX), std::to_string(kCanvasY)});
    x11::xdo({"key", "--window", id, "a"});
    for (const auto& [fx, fy] : {std::pair{0.3, 0.3}, std::pair{0.6, 0.3}, std::pair{0.6, 0.6}}) {
        const auto [x, y] = on_page(fx, fy);
        x11::click(id, x, y);
    }
    // The dialog dims the page behind it.
    const auto low = on_page(0.5, 0.9);
    const int paper = paper_near(id, tmp.path(), low);
    ASSERT_GT(paper, 1000);
    x11::xdo({"key", "--window", id, "question"});
    ASSERT_TRUE(x11::wait_until([&] { return paper_near(id, tmp.path(), low) < paper / 2; }, 20s))
        << "\"?\" did not open the keyboard shortcuts";
    x11::xdo({"key", "--window", id, "Escape"});
    ASSERT_TRUE(x11::wait_until([&] { return paper_near(id, tmp.path(), low) >= paper - 20; }, 20s))
        << "Escape did not close the keyboard shortcuts";
    x11::xdo({"key", "--window", id, "Return"});
    plenk::TakeoffData d;
    EXPECT_TRUE(x11::wait_until([&] { return (d = on_disk(pdf)).measurements.size() == 1; }, 20s))
        << "no area was made of the points placed: " << plenk::test::read_text(plenk::sidecar::sidecar_path(pdf));
    if (d.measurements.size() == 1) {
        EXPECT_EQ(d.measurements[0].type, plenk::MeasurementType::Area);
        EXPECT_EQ(d.measurements[0].points.size(), 3u);
    }
    EXPECT_EQ(x11::stop(*app), 0);
}

namespace {

std::pair<int, int> centre_of(const plenk::Rect& r) {
    return {static_cast<int>(r.x + r.w / 2), static_cast<int>(r.y + r.h / 2)};
}

}  // namespace

TEST_F(DialogKeysWindow, EscapeClosesTheOpenPresetListFirstAndTheNewViewportDialogNext) {
    // Z (the Viewport tool), a box dragged on the page: the New viewport dialog. A click opens its list of drawing
    // scales; the first Escape closes the list and leaves the dialog, the second closes the dialog. No viewport is
    // made.
    const fs::path pdf = tmp.path() / "plan.pdf";
    plenk::test::sheets(pdf, 1);
    // Where the dialog's preset box lies, from the window's frames without a screen.
    std::pair<int, int> preset_at;
    int dialog_bottom = 0;
    {
        plenk::test::LeftShell s;
        ImGui::GetIO().DisplaySize = ImVec2(1440, 900);
        s.open(pdf);
        s.still();
        s.era.canvas_requests.push_back(plenk::canvas_request::NewViewport{1, 0.3, 0.3, 0.2, 0.2});
        s.still();
        const auto preset = s.clicked("vp-preset");
        ASSERT_TRUE(preset.has_value());
        preset_at = centre_of(*preset);
        const ImGuiWindow* modal = ImGui::GetCurrentContext()->OpenPopupStack.back().Window;
        ASSERT_NE(modal, nullptr);
        dialog_bottom = static_cast<int>(modal->Pos.y + modal->Size.y);
    }
    std::string why;
    const std::string id = start(pdf, why);
    ASSERT_FALSE(id.empty()) << why;
    x11::xdo({"mousemove", "--window", id, std::to_string(kCanvasX), std::to_string(kCanvasY)});
    x11::xdo({"key", "--window", id, "z"});
    const auto [ax, ay] = on_page(0.3, 0.3);
    const auto [bx, by] = on_page(0.5, 0.5);
    x11::xdo({"mousemove", "--window", id, std::to_string(ax), std::to_string(ay)});
    x11::xdo({"mousedown", "1"});
    for (int i = 1; i <= 5; ++i) {
        x11::xdo({"mousemove", "--window", id, std::to_string(ax + (bx - ax) * i / 5), std::to_string(ay + (by - ay) * i / 5)});
    }
    x11::xdo({"mouseup", "1"});
    ASSERT_TRUE(x11::wait_frame([](const x11::Frame& f) { return f.dialog && x11::idle(f); }))
        << "no New viewport dialog; last frame:\n" << x11::last_frame().said;
    // The list hangs below the dialog over the dimmed page: its fill is the dark panels' colour, the page light.
    const auto list_shown = [&](const plenk::RgbaImage& img) {
        return x11::count_near(img, preset_at.first - 100, dialog_bottom + 8, preset_at.first + 100, dialog_bottom + 60,
                               {0x13, 0x1C, 0x2B, 255}, 12);
    };
    constexpr int kList = 200 * 52 / 2;
    EXPECT_LT(list_shown(x11::screenshot(id, "preset-list-closed", tmp.path())), kList / 10);
    x11::click(id, preset_at.first, preset_at.second);
    const auto open_list = x11::shot_until(id, "preset-list-open", tmp.path(),
                                           [&](const plenk::RgbaImage& img) { return list_shown(img) > kList; }, 20s);
    ASSERT_GT(list_shown(open_list), kList) << "the list did not open below its box";

    x11::xdo({"key", "--window", id, "Escape"});
    EXPECT_TRUE(x11::last_frame().dialog) << "the first Escape closed the dialog";
    const auto after_first = x11::shot_until(id, "preset-list-escaped", tmp.path(),
                                             [&](const plenk::RgbaImage& img) { return list_shown(img) < kList / 10; },
                                             20s);
    EXPECT_LT(list_shown(after_first), kList / 10) << "the first Escape left the list on screen";
    EXPECT_TRUE(x11::last_frame().dialog) << "the dialog went with the list";

    x11::xdo({"key", "--window", id, "Escape"});
    ASSERT_TRUE(x11::wait_frame([](const x11::Frame& f) { return !f.dialog && x11::idle(f); }))
        << "the second Escape did not close the dialog";
    const auto low = on_page(0.5, 0.9);
    EXPECT_GT(paper_near(id, tmp.path(), low), 1000) << "the page is still dimmed";
    x11::xdo({"key", "--window", id, "ctrl+s"});
    EXPECT_TRUE(on_disk(pdf).viewports.empty());
    EXPECT_EQ(x11::stop(*app), 0);
}

TEST_F(DialogKeysWindow, CancellingCalibrateLeavesTheToolAndTheLineOnThePage) {
    // K (the Calibrate tool), two clicks on the page: the Calibrate scale dialog. Cancel closes it; the tool stays
    // Calibrate with both points, and the line between them stays drawn on the page. Return asks for its length
    // again; Escape closes it the same way. The page has no scale.
    const fs::path pdf = tmp.path() / "plan.pdf";
    plenk::test::sheets(pdf, 1);
    std::pair<int, int> cancel_at;
    {
        plenk::test::LeftShell s;
        ImGui::GetIO().DisplaySize = ImVec2(1440, 900);
        s.open(pdf);
        s.still();
        s.era.canvas_requests.push_back(plenk::canvas_request::Calibrate{1, {0.2, 0.6}, {0.8, 0.6}});
        s.still();
        const auto cancel = s.clicked("Cancel");
        ASSERT_TRUE(cancel.has_value());
        cancel_at = centre_of(*cancel);
    }
    std::string why;
    const std::string id = start(pdf, why);
    ASSERT_FALSE(id.empty()) << why;
    // The line lies on a white part of the page: a stretch of paper halfway between its ends.
    const auto mid = on_page(0.5, 0.6);
    // The line is drawn 2 points wide: a row of the accent colour at least along the 60 pixels looked at.
    const auto accent = [&](const plenk::RgbaImage& img) {
        return x11::count_near(img, mid.first - 30, mid.second - 3, mid.first + 30, mid.second + 4, {0xFF, 0x6B, 0x35, 255},
                               40);
    };
    constexpr int kLine = 55;
    x11::xdo({"mousemove", "--window", id, std::to_string(kCanvasX), std::to_string(kCanvasY)});
    x11::xdo({"key", "--window", id, "k"});
    const auto before = x11::screenshot(id, "calibrate-before", tmp.path());
    ASSERT_EQ(before.width, 1440);
    EXPECT_EQ(accent(before), 0);
    for (const double fx : {0.2, 0.8}) {
        const auto [x, y] = on_page(fx, 0.6);
        x11::click(id, x, y);
        std::this_thread::sleep_for(400ms);  // two clicks, never one double click
    }
    ASSERT_TRUE(x11::wait_frame([](const x11::Frame& f) { return f.dialog && x11::idle(f); }))
        << "no Calibrate scale dialog; last frame:\n" << x11::last_frame().said;
    x11::click(id, cancel_at.first, cancel_at.second);
    ASSERT_TRUE(x11::wait_frame([](const x11::Frame& f) { return !f.dialog && x11::idle(f); }))
        << "Cancel did not close the dialog";
    EXPECT_EQ(x11::last_frame().tool, 'K');
    EXPECT_EQ(x11::last_frame().points, 2u);
    // The pointer away from the line: what is drawn there is the line alone.
    x11::xdo({"mousemove", "--window", id, std::to_string(kCanvasX), std::to_string(on_page(0.5, 0.3).second)});
    const auto kept = x11::shot_until(id, "calibrate-cancelled", tmp.path(),
                                      [&](const plenk::RgbaImage& img) { return accent(img) >= kLine; }, 20s);
    EXPECT_GE(accent(kept), kLine) << "the line is not drawn after Cancel";

    x11::xdo({"key", "--window", id, "Return"});
    ASSERT_TRUE(x11::wait_frame([](const x11::Frame& f) { return f.dialog && x11::idle(f); }))
        << "Return did not ask for the line's length again";
    x11::xdo({"key", "--window", id, "Escape"});
    ASSERT_TRUE(x11::wait_frame([](const x11::Frame& f) { return !f.dialog && x11::idle(f); }));
    EXPECT_EQ(x11::last_frame().tool, 'K');
    EXPECT_EQ(x11::last_frame().points, 2u);
    EXPECT_GE(accent(x11::screenshot(id, "calibrate-escaped", tmp.path())), kLine);
    x11::xdo({"key", "--window", id, "ctrl+s"});
    EXPECT_TRUE(on_disk(pdf).page_scales.empty());
    EXPECT_EQ(x11::stop(*app), 0);
}

namespace {

// The id of a viewable top-level window titled `title`, of any program, or empty.
std::string window_titled(const std::string& title) {
    const std::string tree = x11::run({x11::tool("xwininfo"), "-root", "-children"});
    const std::regex line("(0x[0-9a-f]+) \"" + title + "\"");
    for (auto it = std::sregex_iterator(tree.begin(), tree.end(), line); it != std::sregex_iterator(); ++it) {
        const std::string id = (*it)[1];
        if (x11::run({x11::tool("xwininfo"), "-id", id}).find("IsViewable") != std::string::npos) return id;
    }
    return {};
}

// The process that shows the window `id`, or -1.
pid_t process_of(const std::string& id) {
    const std::string said = x11::run({x11::tool("xprop"), "-id", id, "_NET_WM_PID"});
    std::smatch m;
    if (!std::regex_search(said, m, std::regex(R"(= (\d+))"))) return -1;
    return static_cast<pid_t>(std::stol(m[1]));
}

bool running(pid_t pid) {
    const std::string stat = plenk::test::read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// xdotool without waiting for the window to take the input in: the frame that takes it waits on a native dialog.
void xdo_now(const std::vector<std::string>& args) {
    std::vector<std::string> argv{x11::tool("xdotool")};
    argv.insert(argv.end(), args.begin(), args.end());
    x11::run(argv);
}

std::pair<int, int> centre(const plenk::Rect& r) {
    return {static_cast<int>(r.x + r.w / 2), static_cast<int>(r.y + r.h / 2)};
}

}  // namespace

TEST_F(DialogKeysWindow, SigtermEndsTheWindowSavingWhileANativeDialogWaits) {
    // For each native dialog (open, save, folder): a mark counted, the dialog opened and on screen, SIGTERM. The
    // window ends at once with status 0, the dialog goes with it, and the file holds the mark.
    if (!fs::exists("/usr/bin/zenity") && !fs::exists("/bin/zenity")) GTEST_SKIP() << "zenity is not installed";
    const fs::path pdf = tmp.path() / "plan.pdf";
    plenk::test::sheets(pdf, 2);

    // Where the menus and the split dialog's button are, from the window's frames without a screen.
    std::pair<int, int> document_at, extract_at, split_at, choose_at;
    {
        plenk::test::LeftShell s;
        ImGui::GetIO().DisplaySize = ImVec2(1440, 900);
        s.open(pdf);
        s.still();
        const auto document = s.clicked("Document");
        ASSERT_TRUE(document.has_value());
        document_at = centre(*document);
        s.click(document_at.first, document_at.second);
        s.frame();
        const auto extract = s.clicked("Extract pages\u2026");
        const auto split = s.clicked("Split document\u2026");
        ASSERT_TRUE(extract && split) << "the Document menu did not open";
        extract_at = centre(*extract);
        split_at = centre(*split);
        s.ui.key_down(plenk::test::kEscapeKey, true);
        s.frame();
        s.ui.key_down(plenk::test::kEscapeKey, false);
        s.era.dialog = plenk::dialog::Split{};
        s.still();
        const auto choose = s.clicked("Choose folder and split");
        ASSERT_TRUE(choose.has_value());
        choose_at = centre(*choose);
    }

    struct Native {
        const char* title;
        void (*open)(const std::string& id, const std::pair<int, int>* at);
    };
    const std::pair<int, int> places[] = {document_at, extract_at, split_at, choose_at};
    const Native natives[] = {
        {"Open drawings",
         [](const std::string& id, const std::pair<int, int>*) { xdo_now({"key", "--window", id, "ctrl+o"}); }},
        {"Extract pages",
         [](const std::string& id, const std::pair<int, int>* at) {
             x11::click(id, at[0].first, at[0].second);
             xdo_now({"mousemove", "--window", id, std::to_string(at[1].first), std::to_string(at[1].second)});
             xdo_now({"click", "1"});
         }},
        {"Folder for the split files",
         [](const std::string& id, const std::pair<int, int>* at) {
             x11::click(id, at[0].first, at[0].second);
             x11::click(id, at[2].first, at[2].second);
             xdo_now({"mousemove", "--window", id, std::to_string(at[3].first), std::to_string(at[3].second)});
             xdo_now({"click", "1"});
         }},
    };
    for (const Native& native : natives) {
        SCOPED_TRACE(native.title);
        fs::remove(plenk::sidecar::sidecar_path(pdf));
        std::string why;
        const std::string id = start(pdf, why);
        ASSERT_FALSE(id.empty()) << why;
        x11::xdo({"mousemove", "--window", id, std::to_string(kCanvasX), std::to_string(kCanvasY)});
        x11::xdo({"key", "--window", id, "c"});
        const auto [mx, my] = on_page(0.3, 0.3);
        x11::click(id, mx, my);
        native.open(id, places);
        std::string dialog;
        ASSERT_TRUE(x11::wait_until([&] { return !(dialog = window_titled(native.title)).empty(); }, 60s))
            << "the dialog never showed";
        const pid_t shown_by = process_of(dialog);
        ::kill(app->pid(), SIGTERM);
        const auto status = app->wait(60s);
        ASSERT_TRUE(status.has_value()) << "the window did not end while its dialog was open";
        EXPECT_EQ(*status, 0);
        if (shown_by > 0) {
            EXPECT_TRUE(x11::wait_until([&] { return !running(shown_by); }, 20s)) << "the dialog outlived the window";
        }
        const auto d = on_disk(pdf);
        EXPECT_EQ(d.marks.size(), 1u) << "the count was not saved";
        app.reset();
    }
}
