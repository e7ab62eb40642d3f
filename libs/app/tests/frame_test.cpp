// Whole frames of the window's state without a window: the toast, the dialog slot, the canvas's requests,
// the theme, dropped files and the idle window.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <cmath>
#include <optional>

#include "app/app.hpp"
#include "app/canvas_view.hpp"
#include "app/theme.hpp"
#include "child.hpp"
#include "headless.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using plenk::FrameIO;
using plenk::Settings;
using plenk::VavivirEra;
using plenk::test::Headless;
using plenk::test::ManualClock;

namespace {

// Drives a whole VavivirEra without a window. Member order matters: members are built in the order
// declared, and make() reads clock, system_dark and dir while era is being built, so era has to
// stay last. Destruction runs the other way, so era goes before the folder, the clock and the
// headless UI it uses.
struct Shell {
    Headless ui;
    ManualClock clock;
    // Held through a shared pointer so that a test can change the system's answer after era was
    // built. An empty optional stands for a system that gives no answer.
    std::shared_ptr<std::optional<bool>> system_dark = std::make_shared<std::optional<bool>>();
    plenk::test::TempDir dir;
    VavivirEra era;

    explicit Shell(plenk::Theme theme = plenk::Theme::Dark) : era(make(theme)) {}

    // Settings come from the test's own folder, so nothing kept there by another test is read. The
    // theme is assigned after loading, so it wins over whatever load() returned.
    VavivirEra make(plenk::Theme theme) {
        Settings s = Settings::load(plenk::SettingsHome{dir.path(), nullptr});
        s.theme = theme;
        plenk::Services services;
        services.now = clock.fn();
        // The lambda keeps its own share of the pointer and reads it at each call, so a value a
        // test writes through system_dark is what the next call returns.
        services.system_dark = [d = system_dark] { return *d; };
        return VavivirEra(std::move(s), std::move(services));
    }

    // Runs one full UI frame. Each call starts from a new FrameIO, so the repaint_after it returns
    // is what this frame asked for, with nothing left from an earlier one.
    FrameIO frame(std::vector<fs::path> dropped = {}) {
        FrameIO io;
        io.dropped = std::move(dropped);
        ui.frame([&] { era.frame(io); });
        return io;
    }
};

// Time comes from the manual clock alone, so the limit can be checked to the millisecond: at 4000
// ms the toast is still there, at 4001 ms it is gone and the window is idle again.
TEST(Toast, ShowsForFourSecondsAskingForRepaintsThenGoes) {
    Shell s;
    s.era.toast("Exported 3 pages", false);
    const auto& p = plenk::Palette::dark_set();
    for (auto at : {0ms, 1000ms, 3000ms}) {
        (void)at;
        FrameIO io = s.frame();
        ASSERT_TRUE(s.era.toast_slot.has_value());
        // The toast is removed within a frame, and an idle window asks for none. Without this
        // request it would stay on screen until some input caused a frame.
        EXPECT_EQ(io.repaint_after, 100ms);
        EXPECT_TRUE(plenk::test::has_colour(ImGui::GetForegroundDrawList(), p.surface.packed()));
        // Filled, without an outline.
        EXPECT_FALSE(plenk::test::has_colour(ImGui::GetForegroundDrawList(), p.border.packed()));
        s.clock.advance(1000ms);
    }
    // The three passes above each moved the clock by 1 s, so this step brings it from 3000 to 4000
    // ms after the first frame that drew the toast. The limit is inclusive.
    s.clock.advance(1000ms);  // exactly 4.0 s: still shown
    EXPECT_EQ(s.frame().repaint_after, 100ms);
    ASSERT_TRUE(s.era.toast_slot.has_value());
    s.clock.advance(1ms);
    FrameIO io = s.frame();
    EXPECT_FALSE(s.era.toast_slot.has_value());
    EXPECT_FALSE(io.repaint_after.has_value());
}

// There is one toast slot and no queue: a second toast() overwrites the text and the error flag of
// the first. The single frame drawn here then has to show the second text, in the danger colour.
TEST(Toast, ANewToastReplacesTheOldAndErrorsUseTheDangerColour) {
    Shell s;
    s.era.toast("first", false);
    s.clock.advance(3500ms);
    s.era.toast("Couldn't open /x.pdf: io: gone", true);
    s.clock.advance(3500ms);  // 7 s after the first, 3.5 s after the second
    s.frame();
    ASSERT_TRUE(s.era.toast_slot.has_value());
    EXPECT_EQ(s.era.toast_slot->text, "Couldn't open /x.pdf: io: gone");
    EXPECT_TRUE(plenk::test::has_colour(ImGui::GetForegroundDrawList(), plenk::Palette::dark_set().danger.packed()));
}

TEST(Toast, AMessageShowsItsWholeTimeFromTheFrameThatFirstDrawsIt) {
    // Raised while a drawing opens for a long time (here: 5 s pass before the frame that draws it): it still shows for
    // 4 s from that frame on.
    Shell s;
    s.era.toast("Recovered the changes not saved when this drawing was last closed", false);
    s.clock.advance(5000ms);
    // The toast's time starts with this frame, not with toast(). Raised at 0 and first drawn at
    // 5000 ms, it has to last through 9000 ms and be gone at 9001 ms.
    EXPECT_EQ(s.frame().repaint_after, 100ms);
    ASSERT_TRUE(s.era.toast_slot.has_value());
    s.clock.advance(4000ms);
    s.frame();
    ASSERT_TRUE(s.era.toast_slot.has_value());
    s.clock.advance(1ms);
    s.frame();
    EXPECT_FALSE(s.era.toast_slot.has_value());
}

// Without a toast, a drawing or a dialog, repaint_after stays empty. More than one frame is run so
// that a request left over from the first frame would show up too.
TEST(Frame, AnIdleWindowAsksForNoFurtherFrames) {
    Shell s;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(s.frame().repaint_after.has_value());
}

// The canvas doesn't open dialogs itself: it queues requests, and the next frame turns them into
// the dialog slot and empties the queue. The second request here arrives while the Calibrate
// dialog still shows, and takes its place.
TEST(CanvasRequests, BecomeDialogsWithTheirStartingValues) {
    Shell s;
    s.era.canvas_requests.push_back(plenk::canvas_request::Calibrate{3, {0.1, 0.2}, {0.4, 0.2}});
    s.frame();
    ASSERT_TRUE(s.era.dialog.has_value());
    // This points into the dialog slot itself, so it holds only until the next frame that replaces
    // the dialog. The checks on cal are therefore all made before the second request.
    auto* cal = std::get_if<plenk::dialog::Calibrate>(&*s.era.dialog);
    ASSERT_NE(cal, nullptr);
    EXPECT_EQ(cal->page, 3u);
    EXPECT_EQ(cal->p1, (plenk::Point{0.1, 0.2}));
    EXPECT_EQ(cal->p2, (plenk::Point{0.4, 0.2}));
    EXPECT_EQ(cal->unit, "ft");
    EXPECT_TRUE(cal->text.empty());
    EXPECT_FALSE(cal->error.has_value() || cal->same_size);

    s.era.canvas_requests.push_back(plenk::canvas_request::NewViewport{2, 0.1, 0.2, 0.3, 0.4});
    s.frame();
    auto* vp = std::get_if<plenk::dialog::NewViewport>(&*s.era.dialog);
    ASSERT_NE(vp, nullptr);
    // The suggested name counts the drawing's viewports plus one. With no drawing open there are
    // none, which gives "Detail 1"; the viewport test further down has one and gets "Detail 2".
    EXPECT_EQ(vp->name, "Detail 1");
    EXPECT_EQ(vp->preset, 5u);
    EXPECT_EQ(vp->page, 2u);
    EXPECT_DOUBLE_EQ(vp->h, 0.4);
    EXPECT_TRUE(s.era.canvas_requests.empty());
}

// Requests of one frame are taken in the order they were queued. Both dialogs want the same slot,
// so Depth overwrites Calibrate, while the notice goes to the toast slot and leaves the dialog
// alone.
TEST(CanvasRequests, TheLaterDialogWinsAndNoticesBecomeToasts) {
    Shell s;
    s.era.canvas_requests.push_back(plenk::canvas_request::Calibrate{1, {}, {}});
    s.era.canvas_requests.push_back(plenk::canvas_request::Depth{"ms_1"});
    s.era.canvas_requests.push_back(plenk::canvas_request::Notice{"Snapped to an endpoint"});
    s.frame();
    ASSERT_TRUE(s.era.dialog.has_value());
    auto* depth = std::get_if<plenk::dialog::Depth>(&*s.era.dialog);
    ASSERT_NE(depth, nullptr);
    EXPECT_EQ(depth->id, "ms_1");
    ASSERT_TRUE(s.era.toast_slot.has_value());
    EXPECT_EQ(s.era.toast_slot->text, "Snapped to an endpoint");
    EXPECT_FALSE(s.era.toast_slot->error);
}

TEST(DialogSlot, StaysOpenUntilEscapeOrAClickOutside) {
    Shell s;
    s.era.dialog = plenk::dialog::About{};
    // Several frames without input: the dialog has to be kept open by the slot, not just by the
    // frame that set it.
    for (int i = 0; i < 3; ++i) s.frame();
    ASSERT_TRUE(s.era.dialog.has_value());
    EXPECT_EQ(plenk::dialog_title(*s.era.dialog), "About Quorbel");

    // Escape closes it.
    s.ui.key_down(plenk::test::kEscapeKey, true);
    // A press is seen as the change from up to down between two frames, so down and up each need a
    // frame of their own. Set within one frame, the key would never be seen as pressed.
    s.frame();
    s.ui.key_down(plenk::test::kEscapeKey, false);
    s.frame();
    EXPECT_FALSE(s.era.dialog.has_value());

    // A click inside keeps it; a click on the dimmed window behind closes it.
    s.era.dialog = plenk::dialog::Merge{{"/plans/a.pdf"}, std::nullopt};
    // The popup needs a frame to appear and another to settle its size before its rectangle is
    // read below.
    s.frame();
    s.frame();
    ImGuiWindow* modal = ImGui::GetCurrentContext()->OpenPopupStack.back().Window;
    ASSERT_NE(modal, nullptr);
    EXPECT_GE(modal->Size.x, 520.0f);
    const ImVec2 inside(modal->Pos.x + modal->Size.x / 2, modal->Pos.y + modal->Size.y / 2);
    // A click is a press in one frame and a release in the next. The dialog has to survive both
    // halves, since either one could be what closes it.
    for (bool down : {true, false}) {
        s.ui.mouse_at(inside.x, inside.y);
        s.ui.mouse_down(down);
        s.frame();
    }
    ASSERT_TRUE(s.era.dialog.has_value());
    EXPECT_EQ(std::get<plenk::dialog::Merge>(*s.era.dialog).files.size(), 1u);
    for (bool down : {true, false}) {
        s.ui.mouse_at(20, 880);
        s.ui.mouse_down(down);
        s.frame();
    }
    EXPECT_FALSE(s.era.dialog.has_value());
    // The slot and ImGui's own popup stack are two separate states. After the slot is emptied the
    // stack has to follow, or a modal without content would go on holding back input from the
    // window.
    s.frame();
    EXPECT_TRUE(ImGui::GetCurrentContext()->OpenPopupStack.empty());
}

TEST(DialogSlot, EscapeClosesTheOpenPresetListFirstAndTheDialogNext) {
    Shell s;
    s.era.canvas_requests.push_back(plenk::canvas_request::NewViewport{1, 0.1, 0.2, 0.3, 0.4});
    for (int i = 0; i < 3; ++i) s.frame();
    // Looks the preset box up by name among the rectangles recorded while drawing and copies its
    // rectangle out, because the frames below may change the list. If the box was not drawn the
    // result is empty and the test stops at the assertion.
    const auto at = [&]() -> std::optional<plenk::Rect> {
        for (const auto& [name, r] : s.era.click_rects) {
            if (name == "vp-preset") return r;
        }
        return std::nullopt;
    }();
    ASSERT_TRUE(at.has_value());
    for (bool down : {true, false}) {
        s.ui.mouse_at(at->x + at->w / 2, at->y + at->h / 2);
        s.ui.mouse_down(down);
        s.frame();
    }
    // The list opened by the click gets a frame to show before the popups are asked about.
    s.frame();
    ASSERT_TRUE(plenk::any_popup_open());
    const auto escape = [&] {
        s.ui.key_down(plenk::test::kEscapeKey, true);
        s.frame();
        s.ui.key_down(plenk::test::kEscapeKey, false);
        s.frame();
    };
    escape();
    ASSERT_TRUE(s.era.dialog.has_value());
    EXPECT_TRUE(std::holds_alternative<plenk::dialog::NewViewport>(*s.era.dialog));
    // The stack held two popups, the dialog and the list over it. One Escape may take only the top
    // one, so one entry has to be left.
    EXPECT_EQ(ImGui::GetCurrentContext()->OpenPopupStack.Size, 1);  // the dialog alone
    escape();
    EXPECT_FALSE(s.era.dialog.has_value());
}

TEST(DialogSlot, ADialogSetWhileOneShowsReplacesIt) {
    Shell s;
    s.era.dialog = plenk::dialog::Preferences{};
    // The first dialog has to be drawn before it is replaced, so that its modal is really open
    // when the slot changes. Closing the old modal must not empty the slot that already holds the
    // new dialog.
    s.frame();
    s.era.dialog = plenk::dialog::Shortcuts{};
    s.frame();
    s.frame();
    ASSERT_TRUE(s.era.dialog.has_value());
    EXPECT_TRUE(std::holds_alternative<plenk::dialog::Shortcuts>(*s.era.dialog));
    EXPECT_EQ(plenk::dialog_width(*s.era.dialog), 560.0f);
}

// The system is asked again in each frame, so a change shows in the next one. It counts only while
// the setting is Theme::System: below, Dark stays dark while the system says light, and Light
// stays light while it says dark.
TEST(ThemeChoice, FollowsTheSettingAndTheSystemWithinOneFrame) {
    Shell s(plenk::Theme::System);
    // No answer from the system: dark.
    EXPECT_EQ(s.era.applied_dark, true);
    // Exact comparison of floats works here because both sides come from the same division of a
    // colour byte by 255.
    EXPECT_EQ(s.era.clear_color()[0], 0x13 / 255.0f);
    *s.system_dark = false;
    s.frame();
    EXPECT_EQ(s.era.applied_dark, false);
    EXPECT_FALSE(plenk::theme::dark_mode());
    EXPECT_EQ(s.era.clear_color(), (std::array<float, 4>{1, 1, 1, 1}));
    // This is a copy of the style's colour, taken after the frame that applied the light look.
    // Later theme changes don't alter it.
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    EXPECT_EQ(bg.x, 1.0f);

    s.era.settings.theme = plenk::Theme::Dark;
    s.frame();
    EXPECT_TRUE(plenk::theme::dark_mode());
    EXPECT_EQ(ImGui::GetStyle().Colors[ImGuiCol_WindowBg].z, 0x2B / 255.0f);
    *s.system_dark = true;
    s.era.settings.theme = plenk::Theme::Light;
    s.frame();
    EXPECT_FALSE(plenk::theme::dark_mode());
}

// Only the name is judged, and none of these paths has to exist. The last extension decides, so
// "a.pdf.bak" is no drawing, and as in std::filesystem a name that is only ".pdf" counts as a file
// without an extension.
TEST(DroppedFiles, OnlyPdfExtensionsInAnyCaseAreDrawings) {
    const std::pair<const char*, bool> cases[] = {
        {"/plans/a.pdf", true},  {"/plans/A.PDF", true},       {"/plans/b.Pdf", true},
        {"/plans/a.pdf.bak", false}, {"/plans/notes.txt", false}, {"/plans/pdf", false},
        {"/plans/.pdf", false},  {"/plans/a.pdfx", false},     {"", false},
    };
    for (auto [path, expected] : cases) EXPECT_EQ(VavivirEra::is_pdf_drop(path), expected) << path;
}

// An argument is kept when something exists at that path, be it a file or a folder. Of the seven
// here the program name, the missing file, the option and the option's value drop out; the order
// stays, and a path given twice is returned twice.
TEST(CommandLine, OnlyExistingPathsAreDrawingsInOrder) {
    plenk::test::TempDir tmp;
    const auto pdf = (tmp.path() / "plan.pdf").string();
    plenk::test::write_text(pdf, "%PDF-1.4");
    const auto folder = tmp.path().string();
    const auto missing = (tmp.path() / "missing.pdf").string();
    const char* argv[] = {"quorbel", missing.c_str(), pdf.c_str(), "--mcp-bridge", "127.0.0.1:9", folder.c_str(),
                          pdf.c_str()};
    auto got = VavivirEra::drawing_args(7, argv);
    EXPECT_EQ(got, (std::vector<fs::path>{pdf, folder, pdf}));
}

}  // namespace

namespace {

using plenk::LayoutInput;
using plenk::Rect;

TEST(Panels, AreFilledWithTheSurfaceAndOutlinedAllRound) {
    for (auto theme : {plenk::Theme::Dark, plenk::Theme::Light}) {
        Shell s(theme);
        s.frame();
        const auto& p = theme == plenk::Theme::Dark ? plenk::Palette::dark_set() : plenk::Palette::light();
        ImGuiWindow* menu = ImGui::FindWindowByName("menu");
        ASSERT_NE(menu, nullptr);
        // ImGui keeps window and draw list after the frame has ended, so both can be examined here
        // until the next frame starts.
        const ImRect r = menu->Rect();
        // Border-coloured strokes along each of the four edges of the menu bar.
        bool top = false, bottom = false, left = false, right = false;
        // Looks at the vertices in the border colour and notes which edges they touch. The 1.5
        // points of slack cover the width of the stroke around the edge. A missing side leaves its
        // flag false, and the printed flags tell which one it was.
        for (const auto& v : menu->DrawList->VtxBuffer) {
            if (v.col != p.border.packed()) continue;
            top |= v.pos.y < r.Min.y + 1.5f;
            bottom |= v.pos.y > r.Max.y - 1.5f;
            left |= v.pos.x < r.Min.x + 1.5f;
            right |= v.pos.x > r.Max.x - 1.5f;
        }
        EXPECT_TRUE(top && bottom && left && right) << top << bottom << left << right;
        EXPECT_TRUE(plenk::test::has_colour(menu->DrawList, p.surface.packed()));
    }
}

TEST(Layout, WithoutADrawingOnlyTheMenuBarAndTheWelcomeArea) {
    // With tab_open left false, the other panels take no space whatever their own switches say.
    // The welcome area gets the rest of the height: 900 - 34 = 866.
    LayoutInput in{.width = 1440, .height = 900, .menu_h = 34};
    const auto l = plenk::lay_out(in);
    EXPECT_EQ(l.menu, (Rect{0, 0, 1440, 34}));
    EXPECT_EQ(l.central, (Rect{0, 34, 1440, 866}));
    EXPECT_FALSE(l.tools || l.status || l.left || l.right || l.markups || l.banner);
}

TEST(Layout, PanelsTakeTheirSpaceInOrder) {
    LayoutInput in{.width = 1440, .height = 900, .tab_open = true, .banner = true, .menu_h = 34, .tools_h = 38,
                   .banner_h = 40};
    // From the top: 34 + 38 = 72, and the banner's 40 makes 112. The status bar starts at 900 - 30
    // = 870, so the side panels are 870 - 112 = 758 high. The right one starts at 1440 - 340 =
    // 1100, leaving 1100 - 236 = 864 between them. The list starts at 870 - 210 = 660, and the
    // drawing gets 660 - 112 = 548.
    const auto l = plenk::lay_out(in);
    EXPECT_EQ(l.menu, (Rect{0, 0, 1440, 34}));
    EXPECT_EQ(l.tools, (Rect{0, 34, 1440, 38}));
    EXPECT_EQ(l.banner, (Rect{0, 72, 1440, 40}));
    EXPECT_EQ(l.status, (Rect{0, 870, 1440, 30}));
    // Side panels run from the top bars down to the status bar.
    EXPECT_EQ(l.left, (Rect{0, 112, 236, 758}));
    EXPECT_EQ(l.right, (Rect{1100, 112, 340, 758}));
    // The markups list lies between the side panels, directly above the status bar.
    EXPECT_EQ(l.markups, (Rect{236, 660, 864, 210}));
    EXPECT_EQ(l.central, (Rect{236, 112, 864, 548}));
}

TEST(Layout, HiddenPanelsLeaveTheirSpaceAndSizesStayInRange) {
    LayoutInput in{.width = 1440, .height = 900, .tab_open = true, .left = false, .right = true, .markups = true,
                   .menu_h = 34, .tools_h = 38, .sizes = {100, 1000, 5}};
    // The sizes are left, right and markups. 100 is raised to 170, 1000 cut to 620 and 5 raised to
    // 90. With the left panel hidden the list starts at 0 and is 1440 - 620 = 820 wide, at 900 -
    // 30 - 90 = 780.
    const auto l = plenk::lay_out(in);
    EXPECT_FALSE(l.left.has_value());
    EXPECT_EQ(l.right->w, 620);
    EXPECT_EQ(l.markups, (Rect{0, 780, 820, 90}));
    EXPECT_EQ((plenk::PanelSizes{100, 1000, 5}.clamped()), (plenk::PanelSizes{170, 620, 90}));

    // A window smaller than its panels never gives negative sizes.
    LayoutInput tiny{.width = 300, .height = 60, .tab_open = true, .menu_h = 34, .tools_h = 38};
    // The menu and the tool bar alone need 34 + 38 = 72 points of a window 60 high, so plain
    // subtraction would go below zero. Each size has to stop at 0 instead.
    const auto t = plenk::lay_out(tiny);
    for (const auto& r : {t.menu, *t.tools, *t.status, *t.left, *t.right, *t.markups, t.central}) {
        EXPECT_GE(r.w, 0);
        EXPECT_GE(r.h, 0);
    }
}

TEST(Layout, PanelsGiveWayToTheDrawingInASmallWindowAndComeBackInALargeOne) {
    // The widest and tallest panels in windows down to the smallest: the drawing keeps its least room where the
    // panels' smallest sizes leave it, each side panel narrows alike, and the sizes chosen are what a large window
    // shows again.
    struct Case {
        float w, h;
        plenk::PanelSizes sizes;
        plenk::PanelSizes shown;  // left, right, markups as laid out
    };
    const Case cases[] = {
        {1440, 900, {}, {236, 340, 210}},               // the defaults fit: nothing changes
        {1024, 768, {}, {236, 340, 210}},
        {960, 600, {}, {236, 340, 210}},
        {1440, 900, {420, 620, 600}, {420, 620, 598}},  // only the list gives up 2 points
        {1024, 768, {420, 620, 600}, {265, 398, 466}},  // each side panel gives up 62% above its smallest
        {960, 600, {420, 620, 600}, {239, 360, 298}},
        {700, 500, {420, 620, 600}, {170, 260, 198}},   // the smallest sizes, and the drawing takes what is left
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        LayoutInput in{.width = c.w, .height = c.h, .tab_open = true, .menu_h = 34, .tools_h = 38, .sizes = c.sizes};
        // The drawing keeps 360 by 200 points. At 1024 wide, 1024 - 360 - 170 - 260 = 234 points
        // are left to share, while the panels want 250 + 360 = 610 above their smallest. Each gets
        // 234 / 610 of its wish, rounded down: 170 + 95 = 265 and 260 + 138 = 398. The list gets
        // 768 - 102 - 200 = 466.
        const auto l = plenk::lay_out(in);
        EXPECT_EQ(l.left->w, c.shown.left);
        EXPECT_EQ(l.right->w, c.shown.right);
        EXPECT_EQ(l.markups->h, c.shown.markups);
        // Where even the smallest panels don't leave the drawing its least size, it takes what
        // remains: at 700 wide that is 700 - 170 - 260 = 270 instead of 360.
        EXPECT_GE(l.central.w, std::min(plenk::kMinCanvasWidth, c.w - plenk::kMinLeft - plenk::kMinRight));
        EXPECT_GE(l.central.h, std::min(plenk::kMinCanvasHeight, c.h - 34 - 38 - 30 - plenk::kMinMarkups));
        // The widths have to add up to the window exactly. Since panels are rounded down, the
        // drawing has to take the fraction left over, or a gap would show.
        EXPECT_EQ(l.left->w + l.central.w + l.right->w, c.w);
        EXPECT_EQ(l.status->y + l.status->h, c.h);
    }
    // One panel hidden: the other keeps its size while the drawing has its room.
    LayoutInput one{.width = 1024, .height = 768, .tab_open = true, .left = false, .menu_h = 34, .tools_h = 38,
                    .sizes = {420, 620, 210}};
    EXPECT_EQ(plenk::lay_out(one).right->w, 620);
    one.sizes.right = 700;
    EXPECT_EQ(plenk::lay_out(one).right->w, 620);
    // With the left panel hidden its smallest width is not set aside, so the right one may use all
    // but the drawing's share: 800 - 360 = 440.
    one.width = 800;
    EXPECT_EQ(plenk::lay_out(one).right->w, 440);
}

}  // namespace

#include "app/memory.hpp"

namespace {

// place_window moves and shrinks a remembered window so that it lies, frame included, in one work
// area. A place that was never remembered stays empty, and the smallest size is 960 x 600 or the
// area's own if that is less. Without a known work area the place and size are passed on as
// remembered.
TEST(WindowPlacement, OpensWithinTheWorkAreaOfItsMonitor) {
    using plenk::ScreenArea;
    using plenk::WindowPlacement;
    using P = std::pair<int, int>;
    // One row: what was remembered, the work areas with the primary one first, the window
    // manager's frame, and the place, size and smallest size expected.
    struct Case {
        const char* name;
        plenk::WindowMemory memory;
        std::vector<ScreenArea> work_areas;
        plenk::FrameExtents frame;
        WindowPlacement want;
    };
    const ScreenArea big{0, 0, 1920, 1080}, laptop{0, 0, 1280, 800}, small{0, 0, 1024, 768};
    // A screen whose system bar takes its top 25 points and whose dock takes 70 at the bottom.
    const ScreenArea barred{0, 25, 1280, 705};
    const Case cases[] = {
        {"the default where it fits", {}, {big}, {}, {std::nullopt, P(1440, 900), P(960, 600)}},
        {"the default on a smaller screen", {}, {laptop}, {}, {std::nullopt, P(1280, 800), P(960, 600)}},
        {"the default on 1024 x 768", {}, {small}, {}, {std::nullopt, P(1024, 768), P(960, 600)}},
        {"a remembered place and size that fit", {.pos = P(100, 50), .size = P(1000, 700)}, {laptop}, {},
         {P(100, 50), P(1000, 700), P(960, 600)}},
        {"a remembered size below the minimum", {.size = P(300, 200)}, {big}, {}, {std::nullopt, P(960, 600), P(960, 600)}},
        {"remembered off the right and bottom of a smaller screen", {.pos = P(1500, 900), .size = P(1600, 1000)},
         {laptop}, {}, {P(0, 0), P(1280, 800), P(960, 600)}},
        {"remembered partly off the left and top", {.pos = P(-300, -40), .size = P(1000, 700)}, {laptop}, {},
         {P(0, 0), P(1000, 700), P(960, 600)}},
        {"moved just inside", {.pos = P(500, 300), .size = P(1000, 700)}, {laptop}, {}, {P(280, 100), P(1000, 700), P(960, 600)}},
        {"a system bar and a dock", {.pos = P(0, 0), .size = P(1440, 900)}, {barred}, {}, {P(0, 25), P(1280, 705), P(960, 600)}},
        {"the frame of a window manager", {.pos = P(0, 0)}, {laptop}, {.left = 2, .top = 30, .right = 2, .bottom = 2},
         {P(2, 30), P(1276, 768), P(960, 600)}},
        {"a screen smaller than the minimum", {.size = P(1440, 900)}, {{0, 0, 800, 480}}, {},
         {std::nullopt, P(800, 480), P(800, 480)}},
        {"on the second monitor it was on", {.pos = P(2000, 100), .size = P(1440, 900)}, {big, {1920, 0, 1280, 800}}, {},
         {P(1920, 0), P(1280, 800), P(960, 600)}},
        {"its monitor gone: onto the primary one", {.pos = P(3000, 100), .size = P(1440, 900)}, {laptop}, {},
         {P(0, 0), P(1280, 800), P(960, 600)}},
        {"no work area known", {.pos = P(3000, 100), .size = P(1600, 1000)}, {}, {}, {P(3000, 100), P(1600, 1000), P(960, 600)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Size is limited first, then position. A 1000 x 700 window at (500, 300) on 1280 x 800
        // moves to (280, 100), where its far corner just fits. A frame of 2, 30, 2 and 2 leaves
        // 1280 - 4 = 1276 by 800 - 32 = 768, and moves (0, 0) to (2, 30) so that the title bar
        // stays visible.
        const WindowPlacement got = plenk::place_window(c.memory, c.work_areas, c.frame);
        EXPECT_EQ(got.pos, c.want.pos);
        EXPECT_EQ(got.size, c.want.size);
        EXPECT_EQ(got.min_size, c.want.min_size);
    }
}

TEST(WindowMemory, WritesAndReadsBackTheWindowAndPanelSizes) {
    std::string ini;
    {
        Headless ui;
        plenk::WindowMemory m;
        // The registration refers to m and doesn't copy it: the values set after this line are the
        // ones saved. So m has to live as long as settings are saved or loaded in this context.
        plenk::register_window_memory(m);
        m.pos = std::pair(40, 60);
        m.size = std::pair(1200, 800);
        m.panels = {300, 400, 150};
        ini = ImGui::SaveIniSettingsToMemory();
    }
    EXPECT_NE(ini.find("[Quorbel][Window]\nPos=40,60\nSize=1200,800\nPanels=300,400,150\n"), std::string::npos) << ini;
    Headless ui;
    plenk::WindowMemory back;
    plenk::register_window_memory(back);
    // A second section of the same name follows the saved one, and its later line wins: the panels
    // 5, 9000 and 100 come back as 170, 620 and 100. The place and size, which it doesn't mention,
    // stay as the first section gave them.
    ImGui::LoadIniSettingsFromMemory((ini + "[Quorbel][Window]\nPanels=5,9000,100\n").c_str());
    EXPECT_EQ(back.pos, std::pair(40, 60));
    EXPECT_EQ(back.size, std::pair(1200, 800));
    EXPECT_EQ(back.panels, (plenk::PanelSizes{170, 620, 100}));
}

// A line is taken or refused as a whole: one bad number, a missing one or one too many leaves the
// default. Panel sizes that are real numbers but out of range are different, as they are taken and
// brought into range.
TEST(WindowMemory, AValueOutOfRangeOrNoNumberKeepsItsDefault) {
    // The window's own values: each line out of range or not a number is not taken in, and its default stays.
    struct Case {
        const char* line;
        bool taken;
    };
    const Case cases[] = {
        {"Panels=nan,nan,nan", false},   {"Panels=inf,300,150", false}, {"Panels=300,-nan,150", false},
        {"Panels=300,400", false},       {"Panels=300,400,150,7", false}, {"Panels=1e39,300,150", false},
        {"Pos=99999999999,0", false},    {"Pos=0x10,20", false},        {"Pos=-2147483648,5", false},
        {"Size=-5,800", false},          {"Size=1200.5,800", false},    {"Size=0,0", false},
        {"Size=nan,800", false},         {"Pos=40,60", true},           {"Size=1200,800", true},
        {"Panels=300,400,150", true},    {"Panels=5,9000,100", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Each line gets a new context and a new memory, so a value taken from an earlier line
        // can't pass for one taken from this line.
        Headless ui;
        plenk::WindowMemory m;
        plenk::register_window_memory(m);
        const std::string ini = plenk::clean_window_ini(std::string("[Quorbel][Window]\n") + c.line + "\n");
        ImGui::LoadIniSettingsFromMemory(ini.c_str(), ini.size());
        // Taken means that something differs from a fresh WindowMemory. This works because the
        // accepted panel rows end up with sizes other than the defaults of 236, 340 and 210.
        const bool taken = m.pos || m.size || !(m.panels == plenk::PanelSizes{});
        EXPECT_EQ(taken, c.taken);
        EXPECT_TRUE(std::isfinite(m.panels.left) && std::isfinite(m.panels.right) && std::isfinite(m.panels.markups));
    }
    // A size that is no number is the default one wherever sizes are kept in range.
    const plenk::PanelSizes nan{std::nanf(""), 300, std::numeric_limits<float>::infinity()};
    // NaN compares false with everything, so a plain minimum and maximum could let it through.
    // Here NaN and infinity give the defaults 236 and 210, while the sound 300 between them is
    // kept.
    EXPECT_EQ(nan.clamped(), (plenk::PanelSizes{236, 300, 210}));
}

// A section with an unusable header goes with all its lines, a bad line goes alone, and an unknown
// part such as UserID is cut out of a line that is otherwise kept. The first table goes because of
// its 100000 columns and the second because its id is no number.
TEST(WindowMemory, TheToolkitsOwnSectionsAreGivenOnlyValuesItCanUse) {
    // The toolkit's windows and tables: a value out of range or not a number, a table of more columns than it can
    // hold, a line or section it does not know, are left out; the rest reaches it as written.
    const std::string dirty =
        "[Window][Models]\r\nPos=60,60\nSize=nan,400\nSize=70000,10\nCollapsed=7\nCollapsed=0\nViewportId=3\n\n"
        "[Table][0x1234ABCD,100000]\nColumn 0 Width=100\n"
        "[Table][0xZZ,3]\nColumn 0 Width=100\n"
        "[Table][0xDEADBEEF,3]\nRefScale=nan\nRefScale=13\nColumn 5 Width=100\nColumn 1 Weight=nan\n"
        "Column 2 Width=-4\nColumn 0  UserID=0x42AD2D21 Width=120 Visible=1 Order=2 Sort=0^\nColumn 1 Order=9\n"
        "Column 1 Weight=0.5000\n"
        "[Docking][Data]\nDockNode=1\n"
        "[Quorbel][Window]\nPanels=nan,nan,nan\nSize=1200,800\n";
    // In the three-column table, Column 5 and Order=9 are beyond its columns, and the NaN weight
    // and the negative width can't be used. Line ends come out as plain newlines. The window's own
    // section passes through even with NaN sizes, because the handler set up by
    // register_window_memory refuses those itself.
    EXPECT_EQ(plenk::clean_window_ini(dirty),
              "[Window][Models]\nPos=60,60\nCollapsed=0\n"
              "[Table][0xDEADBEEF,3]\nRefScale=13\nColumn 0 Width=120 Visible=1 Order=2 Sort=0^\n"
              "Column 1 Weight=0.5000\n"
              "[Quorbel][Window]\nPanels=nan,nan,nan\nSize=1200,800\n");
}

}  // namespace

#include <thread>

#include "core/sidecar.hpp"
#include "tab_helpers.hpp"

namespace {

struct TabShell {
    Headless ui;
    ManualClock clock;
    plenk::test::TempDir dir;
    VavivirEra era;
    fs::path a, b;

    // The drawings are copied into the temporary folder because takeoff files are written beside
    // them; working on the fixtures themselves would change them for other tests. The paths are
    // set here, after era is built, so make() must not use them.
    TabShell() : era(make()) {
        a = dir.path() / "a.pdf";
        b = dir.path() / "b.pdf";
        fs::copy_file(fs::path(PLENK_FIXTURES_DIR) / "set-12.pdf", a);
        fs::copy_file(fs::path(PLENK_FIXTURES_DIR) / "drawing-set.pdf", b);
    }

    VavivirEra make() {
        Settings s = Settings::load(plenk::SettingsHome{dir.path(), nullptr});
        s.theme = plenk::Theme::Dark;
        plenk::Services services;
        services.now = clock.fn();
        services.textures = std::make_shared<plenk::test::CountingTextures>();
        return VavivirEra(std::move(s), std::move(services));
    }

    FrameIO frame(std::vector<fs::path> dropped = {}) {
        FrameIO io;
        io.dropped = std::move(dropped);
        ui.frame([&] { era.frame(io); });
        return io;
    }

    // Frames until `done` holds (at most 30 s).
    template <class Pred>
    bool frames_until(Pred done) {
        // The deadline runs on real time because rendering, opening and saving go on in the
        // background. The manual clock doesn't move here, so waiting ages neither toasts nor
        // autosave. A frame is run before each check, as results are taken over within frames, and
        // a timeout returns false for the caller to assert on.
        for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
            frame();
            if (done()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    void add_mark(plenk::OpenDoc& tab, const std::string& id) { plenk::test::add_mark(*tab.doc, id); }
};

TEST(Tabs, OpenEachDrawingOnceAndRememberItInTheRecentList) {
    TabShell s;
    s.era.open(s.a);
    s.era.open(s.b);
    ASSERT_EQ(s.era.docs.size(), 2u);
    EXPECT_EQ(s.era.active, 1u);
    EXPECT_EQ(s.era.docs[1].name, "b.pdf");
    EXPECT_EQ(s.era.settings.recent.front(), s.b);
    // Read straight after open(), with no frame or exit in between: the recent list has to be on
    // disk at once.
    EXPECT_NE(plenk::test::read_text(s.dir.path() / "settings.json").find(s.b.string()), std::string::npos);

    // The same file written with a doubled separator only switches to its tab.
    s.era.open(fs::path(s.dir.path().string() + "//a.pdf"));
    EXPECT_EQ(s.era.docs.size(), 2u);
    EXPECT_EQ(s.era.active, 0u);
    // Switching to a tab that is already open doesn't count as opening, so b.pdf stays at the head
    // of the recent list though a.pdf is now active.
    EXPECT_EQ(s.era.settings.recent.front(), s.b);

    // A dropped PDF opens like any other.
    const fs::path c = s.dir.path() / "C.PDF";
    fs::copy_file(s.a, c);
    // The drop holds one PDF, with its extension in capitals, and one text file. Only the PDF
    // becomes a tab, which also becomes the active one.
    s.frame({c, s.dir.path() / "notes.txt"});
    EXPECT_EQ(s.era.docs.size(), 3u);
    EXPECT_EQ(s.era.active, 2u);
}

TEST(Tabs, ABrokenTakeoffFileIsAToastAndNoTab) {
    TabShell s;
    plenk::test::write_text(plenk::sidecar::sidecar_path(s.a), "[1, 2");
    s.era.open(s.a);
    EXPECT_TRUE(s.era.docs.empty());
    ASSERT_TRUE(s.era.toast_slot.has_value());
    EXPECT_TRUE(s.era.toast_slot->error);
    // rfind with position 0 tests for a prefix. The rest of the message is the parser's own
    // wording, which this check leaves open.
    EXPECT_EQ(s.era.toast_slot->text.rfind("Couldn't open " + s.a.string() + ": bad takeoff file: ", 0), 0u)
        << s.era.toast_slot->text;

    // A sound takeoff after a byte order mark: the toast says so, and the file is left as it was.
    const std::string marked = "\xEF\xBB\xBF{\"version\": 1, \"reviewType\": \"takeoff\"}";
    plenk::test::write_text(plenk::sidecar::sidecar_path(s.a), marked);
    // Emptied so that the checks below can't be met by the toast of the first failure.
    s.era.toast_slot.reset();
    s.era.open(s.a);
    EXPECT_TRUE(s.era.docs.empty());
    ASSERT_TRUE(s.era.toast_slot.has_value());
    EXPECT_EQ(s.era.toast_slot->text, "Couldn't open " + s.a.string() + ": bad takeoff file: " +
                                          plenk::sidecar::sidecar_path(s.a).string() +
                                          ": a UTF-8 byte order mark starts the file (a takeoff file is plain UTF-8: "
                                          "save it without one) at line 1 column 1");
    EXPECT_EQ(plenk::test::read_text(plenk::sidecar::sidecar_path(s.a)), marked);
}

TEST(Tabs, ThePageOfTheActiveTabIsDrawnFromItsBaseRender) {
    TabShell s;
    s.era.open(s.a);
    auto& tab = s.era.docs[0];
    // Pages are rendered in the background, and base_textures, keyed by page number, gets page 1
    // once its render has been taken over. Looking for the texture before then would fail at
    // random.
    ASSERT_TRUE(s.frames_until([&] { return tab.base_textures.contains(1); }));
    // One more frame, so that the draw list examined below was surely made with the texture at
    // hand.
    s.frame();
    const auto id = tab.base_textures.at(1)->id;
    ImGuiWindow* central = ImGui::FindWindowByName("central");
    ASSERT_NE(central, nullptr);
    bool drawn = false;
    for (const auto& cmd : central->DrawList->CmdBuffer) {
        drawn |= reinterpret_cast<std::uintptr_t>(cmd.TextureId) == id;
    }
    EXPECT_TRUE(drawn);
    // The page fits into the canvas, centred.
    EXPECT_GT(tab.canvas_rect.width(), 0);
    // to_screen takes positions as fractions of the page, so (0, 0) and (1, 1) are opposite
    // corners. Their middle has to match the middle of the canvas to within a point.
    const plenk::Vec2 o = tab.to_screen(0, 0), e = tab.to_screen(1, 1);
    EXPECT_NEAR((o.x + e.x) / 2, (tab.canvas_rect.min.x + tab.canvas_rect.max.x) / 2, 1);
}

TEST(Tabs, ClosingATabWritesItsChangesAndExitWritesTheRest) {
    TabShell s;
    s.era.open(s.a);
    s.era.open(s.b);
    // Both drawings have to be fully opened before marks are added, so that the edits are made on
    // what was loaded.
    ASSERT_TRUE(s.frames_until([&] { return s.era.docs[0].opened && s.era.docs[1].opened; }));
    s.add_mark(s.era.docs[0], "m_a");
    s.add_mark(s.era.docs[1], "m_b");
    s.era.active = 0;
    // The tab leaves docs at once, but moves to closing until its takeoff is written. So docs
    // shrinks straight away while the file may not be there yet.
    s.era.close_active();
    ASSERT_EQ(s.era.docs.size(), 1u);
    EXPECT_EQ(s.era.active, 0u);
    // The closed tab's save is written in the background; the tab goes once it is.
    ASSERT_TRUE(s.frames_until([&] { return s.era.closing.empty(); }));
    EXPECT_NE(plenk::test::read_text(plenk::sidecar::sidecar_path(s.a)).find("m_a"), std::string::npos);
    // Closing one tab saves only that one: the change in b.pdf is still in memory, which makes the
    // file found after on_exit() the work of on_exit().
    EXPECT_FALSE(fs::exists(plenk::sidecar::sidecar_path(s.b)));
    // Unlike closing a tab, this has to finish writing before it returns, as no more frames follow
    // an exit. The file is therefore read on the next line without waiting.
    s.era.on_exit();
    EXPECT_NE(plenk::test::read_text(plenk::sidecar::sidecar_path(s.b)).find("m_b"), std::string::npos);

    // Closing the last tab brings the welcome screen back in the same frame.
    s.era.close_active();
    EXPECT_TRUE(s.era.docs.empty());
    s.frame();
    EXPECT_FALSE(s.era.has_active_tab());
}

TEST(Tabs, AutosaveRunsEveryFrameAndAFailedCompareBecomesAToast) {
    TabShell s;
    s.era.open(s.a);
    auto& tab = s.era.docs[0];
    ASSERT_TRUE(s.frames_until([&] { return tab.opened; }));
    s.add_mark(tab, "m_1");
    // The frame that shows the change asks for the next at once (which shares the changed takeoff); from then on
    // the autosave asks for frames until it saves.
    EXPECT_EQ(s.frame().repaint_after, 0ms);
    EXPECT_EQ(s.frame().repaint_after, 300ms);
    // Moves the manual clock past the time autosave waits for. The next frame starts the save,
    // which is written in the background, hence the wait for disk_busy() to end.
    s.clock.advance(1200ms);
    s.frame();
    ASSERT_TRUE(s.frames_until([&] { return !tab.disk_busy(); }));
    EXPECT_NE(plenk::test::read_text(plenk::sidecar::sidecar_path(s.a)).find("m_1"), std::string::npos);

    // The missing file is not reported by this call. The failure comes back in a later frame,
    // which drops the compare and raises the toast, so the test waits for compare to be empty.
    tab.start_compare(s.dir.path() / "gone.pdf", 1);
    ASSERT_TRUE(s.frames_until([&] { return !tab.compare.has_value(); }));
    ASSERT_TRUE(s.era.toast_slot.has_value());
    EXPECT_TRUE(s.era.toast_slot->error);
    EXPECT_EQ(s.era.toast_slot->text.rfind("Could not open the other drawing: ", 0), 0u);
}

}  // namespace

// set_scale gives false and fills d.error when the length can't be used, and then leaves the text,
// the tool and the canvas points alone. When it succeeds it stores the scale as one undo step,
// clears the points and goes back to Select.
TEST(ScaleDialogs, CalibrateReplacesThePageScaleAlsoOnEveryPageOfTheSameSize) {
    TabShell s;
    s.era.open(s.a);
    auto& tab = s.era.docs[0];
    ASSERT_TRUE(s.frames_until([&] { return tab.opened; }));
    s.era.canvas.choose(plenk::Tool::Calibrate, &tab);
    // A point is placed beforehand so that clearing it on success can be seen.
    s.era.canvas.points = {{0.1, 0.1}};
    plenk::dialog::Calibrate d{.text = "abc", .unit = "m", .p1 = {0.1, 0.5}, .p2 = {0.6, 0.5}, .page = 2};
    EXPECT_FALSE(plenk::set_scale(d, &tab, s.era.canvas));
    EXPECT_EQ(d.error, "Type a length like 22'-6\", 12.5 or 3.2 m");
    EXPECT_EQ(d.text, "abc");
    // Zero reads as a number but is no usable length: a scale from it would make everything on the
    // page measure nothing.
    d.text = "0";
    EXPECT_FALSE(plenk::set_scale(d, &tab, s.era.canvas));
    EXPECT_EQ(s.era.canvas.tool, plenk::Tool::Calibrate);  // failing keeps the tool and its points
    // Feet and inches carry their own unit: 22 + 6 / 12 = 22.5 ft, although the dialog's unit is
    // set to "m".
    d.text = "22'-6\"";
    ASSERT_TRUE(plenk::set_scale(d, &tab, s.era.canvas));
    EXPECT_EQ(s.era.canvas.tool, plenk::Tool::Select);
    EXPECT_TRUE(s.era.canvas.points.empty());
    {
        // The lock is held only inside this block, so it is released before set_scale edits the
        // same takeoff again below.
        auto g = tab.doc->lock();
        ASSERT_EQ(g->data.page_scales.size(), 1u);
        EXPECT_EQ(g->data.page_scales[0].page, 2u);
        EXPECT_DOUBLE_EQ(g->data.page_scales[0].distance, 22.5);
        EXPECT_EQ(g->data.page_scales[0].unit, "ft");
        EXPECT_EQ(g->undo_stack.back().label, "Calibrate");
    }
    // Again on all twelve Letter pages: page 2's scale is replaced, not doubled, in one step.
    d.text = "3.2 m";
    d.same_size = true;
    ASSERT_TRUE(plenk::set_scale(d, &tab, s.era.canvas));
    auto g = tab.doc->lock();
    ASSERT_EQ(g->data.page_scales.size(), 12u);
    for (const auto& sc : g->data.page_scales) EXPECT_EQ(sc.unit, "m");
    // Twelve pages were changed by the second call, yet the stack grew by one, so a single undo
    // takes all of them back.
    EXPECT_EQ(g->undo_stack.size(), 2u);
}

TEST(ScaleDialogs, CancellingCalibrateLeavesTheCanvasItsToolAndLine) {
    // The Calibrate tool's two clicks open the dialog; Cancel, Escape or a click outside close it and leave the tool
    // and the two points on the canvas (the page keeps no scale). Enter over the canvas asks for the same line's
    // length again; a click begins a new line; setting the scale clears it and returns to Select.
    TabShell s;
    s.era.open(s.a);
    auto& tab = s.era.docs[0];
    ASSERT_TRUE(s.frames_until([&] { return tab.opened; }));
    for (int i = 0; i < 5; ++i) s.frame();
    constexpr int kEnter = 257;
    // ImGui finds Enter through this map, so the number set here and the one given to key_down
    // have to be the same. The map belongs to this test's context.
    ImGui::GetIO().KeyMap[ImGuiKey_Enter] = kEnter;
    const auto click = [&](ImVec2 at) {
        s.ui.mouse_at(at.x, at.y);
        // The pointer gets a frame at its new place before the button goes down, so that what lies
        // under it is already known as hovered when the press arrives.
        s.frame();
        for (bool down : {true, false}) {
            s.ui.mouse_down(down);
            s.frame();
        }
    };
    const auto on_page = [&](double x, double y) {
        const plenk::Vec2 v = tab.to_screen(x, y);
        return ImVec2(v.x, v.y);
    };
    const auto key = [&](int code) {
        s.ui.key_down(code, true);
        s.frame();
        s.ui.key_down(code, false);
        s.frame();
    };
    // Compares only the x positions, which differ between the lines drawn here. The 0.01 of slack
    // allows for the way from page to screen and back.
    const auto drawn = [&](double x1, double x2) {
        const auto& p = s.era.canvas.points;
        return p.size() == 2 && std::abs(p[0].x - x1) < 0.01 && std::abs(p[1].x - x2) < 0.01;
    };
    s.era.choose_tool(plenk::Tool::Calibrate);
    click(on_page(0.2, 0.5));
    click(on_page(0.6, 0.5));
    // The second click makes the canvas queue its request, and a further frame makes sure it has
    // become the dialog.
    s.frame();
    ASSERT_TRUE(s.era.dialog && std::holds_alternative<plenk::dialog::Calibrate>(*s.era.dialog));
    const struct {
        const char* how;
        std::function<void()> close;
    } closings[] = {
        {"Cancel",
         [&] {
             std::optional<plenk::Rect> r;
             // The rectangle is copied before the click, whose frames may change the list. Should
             // the name occur more than once, the last one counts.
             for (const auto& [name, at] : s.era.click_rects) {
                 if (name == "Cancel") r = at;
             }
             // Inside a lambda a failed ASSERT leaves only the lambda. The test goes on, and the
             // check after close() then reports that the dialog is still open.
             ASSERT_TRUE(r.has_value());
             click(ImVec2(r->x + r->w / 2, r->y + r->h / 2));
         }},
        {"Escape", [&] { key(plenk::test::kEscapeKey); }},
        {"a click outside", [&] { click(ImVec2(20, 880)); }},
    };
    // Each round begins with the dialog open and ends with Enter opening it again for the same
    // line, which gives the next way of closing something to close. The dialog left by the last
    // round is closed by the Escape after the loop.
    for (const auto& c : closings) {
        SCOPED_TRACE(c.how);
        ASSERT_TRUE(s.era.dialog.has_value());
        c.close();
        EXPECT_FALSE(s.era.dialog.has_value());
        EXPECT_EQ(s.era.canvas.tool, plenk::Tool::Calibrate);
        EXPECT_TRUE(drawn(0.2, 0.6)) << s.era.canvas.points.size();
        EXPECT_TRUE(tab.doc->lock()->data.page_scales.empty());
        // Enter asks for the length of the line drawn again.
        s.ui.mouse_at(on_page(0.5, 0.7).x, on_page(0.5, 0.7).y);
        // Enter asks for the length only with the pointer over the canvas, which is why it was
        // moved onto the page first; the click outside had left it at the window's edge.
        key(kEnter);
        s.frame();
        ASSERT_TRUE(s.era.dialog && std::holds_alternative<plenk::dialog::Calibrate>(*s.era.dialog));
        EXPECT_NEAR(std::get<plenk::dialog::Calibrate>(*s.era.dialog).p2.x, 0.6, 0.01);
    }
    key(plenk::test::kEscapeKey);
    // A new click begins a new line, whose second click asks for its length.
    click(on_page(0.3, 0.4));
    // One point and not three: the click dropped the finished line and began a new one.
    EXPECT_EQ(s.era.canvas.points.size(), 1u);
    EXPECT_FALSE(s.era.dialog.has_value());
    click(on_page(0.7, 0.4));
    s.frame();
    ASSERT_TRUE(s.era.dialog.has_value());
    EXPECT_TRUE(drawn(0.3, 0.7));
    s.frame();  // the length field takes the keys
    for (char c : std::string("10")) ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(c));
    s.frame();
    key(kEnter);
    EXPECT_FALSE(s.era.dialog.has_value());
    EXPECT_EQ(s.era.canvas.tool, plenk::Tool::Select);
    EXPECT_TRUE(s.era.canvas.points.empty());
    EXPECT_EQ(tab.doc->lock()->data.page_scales.size(), 1u);
}

TEST(ScaleDialogs, ViewportTakesItsPresetAndDepthTakesThePageUnit) {
    TabShell s;
    s.era.open(s.a);
    auto& tab = s.era.docs[0];
    ASSERT_TRUE(s.frames_until([&] { return tab.opened; }));
    s.era.canvas_requests.push_back(plenk::canvas_request::NewViewport{1, 0.1, 0.2, 0.3, 0.4});
    s.frame();
    // A copy: the changes to it go straight to create_viewport, and the dialog in the slot keeps
    // its own values until the next request replaces it.
    auto vp = std::get<plenk::dialog::NewViewport>(*s.era.dialog);
    vp.name = "";
    plenk::create_viewport(vp, &tab);
    {
        auto g = tab.doc->lock();
        ASSERT_EQ(g->data.viewports.size(), 1u);
        EXPECT_EQ(g->data.viewports[0].name, "");
        EXPECT_TRUE(g->data.viewports[0].id.starts_with("vp"));
        EXPECT_EQ(g->data.viewports[0].scale.unit, "ft");  // 1/4" = 1'-0"
        EXPECT_EQ(g->undo_stack.back().label, "Viewport");
        // Gives page 1 a scale in feet and an area to work on. Without the page's unit the depth
        // typed below could not be turned into a number of feet.
        g->edit("Setup", [](plenk::TakeoffData& d) {
            d.page_scales.push_back({1, {0, 0}, {1, 0}, 10, "ft"});
            plenk::Measurement m;
            m.id = "ms_1";
            m.page = 1;
            m.type = plenk::MeasurementType::Area;
            m.points = {{0.1, 0.1}, {0.2, 0.1}, {0.2, 0.2}};
            d.measurements.push_back(m);
        });
    }
    s.era.canvas_requests.push_back(plenk::canvas_request::NewViewport{1, 0, 0, 0.1, 0.1});
    s.frame();
    // One viewport exists by now, so the count gives 2, although that viewport has an empty name.
    EXPECT_EQ(std::get<plenk::dialog::NewViewport>(*s.era.dialog).name, "Detail 2");
    EXPECT_FALSE(plenk::set_depth({"ms_1", "deep"}, &tab));
    // The depth is stored in the page's unit: 4 inches on a page measured in feet are 4 / 12 =
    // 1/3. The unreadable "deep" before it was refused, so there is one edit to undo.
    ASSERT_TRUE(plenk::set_depth({"ms_1", "4\""}, &tab));
    auto g = tab.doc->lock();
    EXPECT_NEAR(*g->data.measurements[0].depth, 1.0 / 3, 1e-9);
    EXPECT_EQ(g->undo_stack.back().label, "Depth");
}

TEST(DialogSlot, NothingReachesTheCanvasBehindADialog) {
    TabShell s;
    s.era.open(s.a);
    auto& tab = s.era.docs[0];
    ASSERT_TRUE(s.frames_until([&] { return tab.opened; }));
    plenk::test::add_mark(*tab.doc, "m1");
    tab.selection = {"m1"};
    plenk::CanvasInput in;
    in.del = true;
    // The same input is given twice and differs only in this flag. The second run shows that
    // Delete would really have removed the mark, so the first one passes because of the flag.
    in.blocked = true;
    s.era.canvas.keys(tab, in);
    EXPECT_EQ(tab.doc->lock()->data.marks.size(), 1u);
    in.blocked = false;
    s.era.canvas.keys(tab, in);
    EXPECT_TRUE(tab.doc->lock()->data.marks.empty());
}

TEST(Toolbar, UndoNamesTheLastEditAndTheSwitchesSaveAtOnce) {
    TabShell s;
    // A null tab is allowed here and means that no drawing is open.
    EXPECT_EQ(plenk::undo_tip(nullptr), "Nothing to undo");
    s.era.open(s.a);
    auto& tab = s.era.docs[0];
    ASSERT_TRUE(s.frames_until([&] { return tab.opened; }));
    plenk::test::add_mark(*tab.doc, "m1");
    EXPECT_EQ(plenk::undo_tip(&tab), "Undo Count (Ctrl+Z)");
    EXPECT_EQ(plenk::redo_tip(&tab), "Nothing to redo");
    s.era.undo_redo(false);
    EXPECT_EQ(plenk::redo_tip(&tab), "Redo Count (Ctrl+Shift+Z)");
    EXPECT_EQ(plenk::tool_tip(plenk::Tool::Count), "Count (C)\nClick each symbol to count it");

    // A markup tool with nothing selected opens the properties; with a selection the tab stays.
    s.era.settings.right_panel = false;
    s.era.choose_tool(plenk::Tool::Rectangle);
    EXPECT_TRUE(s.era.settings.right_panel);
    EXPECT_EQ(s.era.right_tab, 1u);
    s.era.right_tab = 0;
    // No item has this id; choose_tool only looks at whether something is selected. With a
    // selection the user stays on the tab they were reading.
    tab.selection = {"x"};
    s.era.choose_tool(plenk::Tool::Rectangle);
    EXPECT_EQ(s.era.right_tab, 0u);

    // The agent button switches between the AI and Takeoff tabs.
    s.era.agent_button();
    EXPECT_EQ(s.era.right_tab, 2u);
    s.era.agent_button();
    EXPECT_EQ(s.era.right_tab, 0u);

    const bool snap = s.era.settings.snap;
    s.era.toggle_snap();
    s.era.toggle_badges();
    // Loaded anew from the folder without any frame or exit in between, so this proves that each
    // switch wrote the settings file itself.
    const Settings saved = Settings::load(plenk::SettingsHome{s.dir.path(), nullptr});
    EXPECT_EQ(saved.snap, !snap);
    EXPECT_EQ(saved.show_badges, s.era.canvas.show_badges);
}

TEST(TextEditor, EscapeKeepsWhatWasTypedInPlace) {
    TabShell s;
    s.era.open(s.a);
    auto& tab = s.era.docs[0];
    ASSERT_TRUE(s.frames_until([&] { return tab.opened; }));
    tab.doc->lock()->edit("Setup", [](plenk::TakeoffData& d) {
        plenk::Annotation a;
        a.id = "an1";
        a.page = 1;
        a.kind = plenk::AnnotationKind::Text;
        a.points = {{0.2, 0.2}, {0.6, 0.3}};
        a.text = "Old";
        d.annotations.push_back(a);
    });
    s.era.canvas.start_text_edit(tab, "an1");
    // The editor's window needs a frame to appear and another for its field to take the keyboard;
    // characters sent earlier would be lost.
    s.frame();
    s.frame();
    ASSERT_NE(ImGui::FindWindowByName("text-edit"), nullptr);
    for (char c : std::string(" note")) ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(c));
    s.frame();
    // The typed " note" follows "Old", so editing starts with the cursor at the end and the old
    // text not selected, which typing would have replaced.
    EXPECT_EQ(s.era.canvas.text_buffer, "Old note");
    s.ui.key_down(plenk::test::kEscapeKey, true);
    s.frame();
    s.ui.key_down(plenk::test::kEscapeKey, false);
    s.frame();
    EXPECT_FALSE(s.era.canvas.text_edit.has_value());
    auto g = tab.doc->lock();
    EXPECT_EQ(g->data.annotations[0].text, "Old note");
    EXPECT_EQ(g->undo_stack.back().label, "Edit text");
    EXPECT_EQ(s.era.canvas.tool, plenk::Tool::Select);  // the Escape went to the text only
}

TEST(ScaleDialogs, TypingALengthAndEnterSetsTheScaleAndAnUnreadableOneShowsTheError) {
    TabShell s;
    s.era.open(s.a);
    auto& tab = s.era.docs[0];
    ASSERT_TRUE(s.frames_until([&] { return tab.opened; }));
    constexpr int kEnter = 257;
    ImGui::GetIO().KeyMap[ImGuiKey_Enter] = kEnter;
    // All characters go into one frame's input queue, in order. The field has to have the keyboard
    // already.
    auto type = [&](const std::string& text) {
        for (char c : text) ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(c));
        s.frame();
    };
    auto enter = [&] {
        s.ui.key_down(kEnter, true);
        s.frame();
        s.ui.key_down(kEnter, false);
        s.frame();
    };
    s.era.canvas_requests.push_back(plenk::canvas_request::Calibrate{1, {0.1, 0.5}, {0.6, 0.5}});
    s.frame();
    s.frame();
    type("12,5 furlongs");
    enter();
    ASSERT_TRUE(s.era.dialog.has_value());
    // Refers to the dialog in the slot, so it shows the text cleared below as well. Once Enter
    // closes the dialog it refers to nothing and must not be read.
    const auto& d = std::get<plenk::dialog::Calibrate>(*s.era.dialog);
    EXPECT_EQ(d.text, "12,5 furlongs");  // kept as typed
    EXPECT_EQ(d.error, "Type a length like 22'-6\", 12.5 or 3.2 m");
    // Emptied directly in the dialog; otherwise the next characters would be added to the text
    // that was kept.
    std::get<plenk::dialog::Calibrate>(*s.era.dialog).text.clear();
    s.frame();
    type("3.2 m");
    enter();
    EXPECT_FALSE(s.era.dialog.has_value());
    auto g = tab.doc->lock();
    ASSERT_EQ(g->data.page_scales.size(), 1u);
    EXPECT_DOUBLE_EQ(g->data.page_scales[0].distance, 3.2);
    EXPECT_EQ(g->data.page_scales[0].unit, "m");
}

// The same rule as when the canvas is given its keys directly, but here through whole frames: an
// open dialog has to set the blocking itself. Once it is gone the same key removes the mark, which
// shows that the key arrives.
TEST(DialogSlot, DeleteBehindAnOpenDialogKeepsTheSelection) {
    TabShell s;
    s.era.open(s.a);
    auto& tab = s.era.docs[0];
    ASSERT_TRUE(s.frames_until([&] { return tab.opened; }));
    constexpr int kDelete = 261;
    ImGui::GetIO().KeyMap[ImGuiKey_Delete] = kDelete;
    plenk::test::add_mark(*tab.doc, "m1");
    tab.selection = {"m1"};
    auto press_delete = [&] {
        s.ui.key_down(kDelete, true);
        s.frame();
        s.ui.key_down(kDelete, false);
        s.frame();
    };
    s.era.dialog = plenk::dialog::About{};
    s.frame();
    press_delete();
    EXPECT_EQ(tab.doc->lock()->data.marks.size(), 1u);
    s.era.dialog.reset();
    s.frame();
    press_delete();
    EXPECT_TRUE(tab.doc->lock()->data.marks.empty());
}

namespace {

// Every dialog of the window, each as it opens.
std::vector<std::pair<std::string, plenk::Dialog>> every_dialog(const fs::path& drawing) {
    namespace d = plenk::dialog;
    // Each call builds new values, so a test may change or close a dialog without affecting the
    // next run. The list is kept by hand: a new kind of dialog is covered by the tests below only
    // once it is added here.
    return {
        {"Calibrate scale", d::Calibrate{.text = {}, .unit = "ft", .error = std::nullopt, .p1 = {0.2, 0.2},
                                         .p2 = {0.6, 0.2}, .page = 1, .same_size = false}},
        {"New viewport", d::NewViewport{.name = "Detail 1", .x = 0.1, .y = 0.1, .w = 0.3, .h = 0.3}},
        {"Depth for volume", d::Depth{.id = "ms_1", .text = {}}},
        {"Split document", d::Split{}},
        {"Merge PDFs", d::Merge{{drawing}, std::nullopt}},
        {"Preferences", d::Preferences{}},
        {"Keyboard shortcuts", d::Shortcuts{}},
        {"About Quorbel", d::About{}},
        {"Change the PDF file?", d::ConfirmPageTool{plenk::page_action::Rotate{{1}, 1}}},
        {"Recovered takeoffs", d::RecoveredCopies{{{drawing.parent_path() / "copy.json", drawing}}, std::nullopt}},
    };
}

}  // namespace

TEST(DialogSlot, AKeyThatOpensOrClosesADialogGoesNoFurther) {
    // Escape closing any dialog, and "?" opening the keyboard shortcuts, leave the drawing as it was: the
    // selection, the points of an area in progress, the tool and the pages picked in the left panel stay.
    struct Setup {
        const char* name;
        plenk::Tool tool;
        std::vector<plenk::Point> points;
    };
    const Setup setups[] = {
        {"a selection", plenk::Tool::Select, {}},
        {"an area in progress", plenk::Tool::Area, {{0.2, 0.2}, {0.5, 0.2}, {0.5, 0.5}}},
    };
    TabShell s;
    s.era.open(s.a);
    auto& tab = s.era.docs[0];
    ASSERT_TRUE(s.frames_until([&] { return tab.opened; }));
    plenk::test::add_mark(*tab.doc, "m1");
    const auto press_escape = [&] {
        s.ui.key_down(plenk::test::kEscapeKey, true);
        s.frame();
        s.ui.key_down(plenk::test::kEscapeKey, false);
        s.frame();
    };
    for (const Setup& setup : setups) {
        const auto set_up = [&] {
            // The tool is chosen before the points are set, so that changing tools can't clear the
            // points the test relies on.
            s.era.canvas.choose(setup.tool, &tab);
            s.era.canvas.points = setup.points;
            tab.selection = {"m1"};
            tab.picked = {2};
        };
        const auto kept = [&](const std::string& when) {
            SCOPED_TRACE(when);
            EXPECT_EQ(s.era.canvas.tool, setup.tool);
            EXPECT_EQ(s.era.canvas.points.size(), setup.points.size()) << "the points placed were thrown away";
            EXPECT_EQ(tab.selection, std::set<std::string>{"m1"}) << "the selection was cleared";
            EXPECT_EQ(tab.picked, std::set<std::uint32_t>{2}) << "the picked pages were let go";
        };
        // All dialogs are tried against both setups. Since set_up() runs again for each, a loss
        // caused by one dialog isn't blamed on the next.
        for (auto& [name, opened] : every_dialog(s.a)) {
            SCOPED_TRACE(std::string(setup.name) + ", " + name);
            set_up();
            s.era.dialog = opened;
            for (int i = 0; i < 3; ++i) s.frame();
            ASSERT_TRUE(s.era.dialog.has_value());
            press_escape();
            EXPECT_FALSE(s.era.dialog.has_value()) << "Escape did not close it";
            kept("after Escape closed it");
        }
        // "?" over the drawing opens the keyboard shortcuts; Escape closes them again.
        SCOPED_TRACE(std::string(setup.name) + ", \"?\"");
        set_up();
        s.frame();
        ImGui::GetIO().AddInputCharacter('?');
        s.frame();
        s.frame();
        ASSERT_TRUE(s.era.dialog.has_value());
        EXPECT_TRUE(std::holds_alternative<plenk::dialog::Shortcuts>(*s.era.dialog));
        kept("after \"?\" opened the shortcuts");
        press_escape();
        EXPECT_FALSE(s.era.dialog.has_value());
        kept("after Escape closed the shortcuts");
        // A "?" that comes in one frame with a key the drawing or a panel acts on (text an input method sends right
        // after Escape) takes that key along: the shortcuts open and stay, and the drawing keeps what it had.
        set_up();
        // Both reach the same frame. Handled one after the other, Escape would either clear the
        // selection and the points or close the dialog that "?" has just opened.
        s.ui.key_down(plenk::test::kEscapeKey, true);
        ImGui::GetIO().AddInputCharacter('?');
        s.frame();
        s.ui.key_down(plenk::test::kEscapeKey, false);
        s.frame();
        EXPECT_TRUE(s.era.dialog.has_value()) << "the frame's Escape closed the shortcuts it opened";
        kept("after \"?\" came with Escape");
        // Closes the shortcuts so that the next setup starts without a dialog.
        press_escape();
    }
}

TEST(DialogSlot, EveryDialogIsAsWideAsItsContentAndItsMargins) {
    // Each dialog's window is its content width (560 for the keyboard shortcuts, 520 for Merge PDFs, 420 for every
    // other) and the 18-point margin on both sides, whatever it holds: a long file name, a long path.
    TabShell s;
    s.era.open(s.a);
    auto& tab = s.era.docs[0];
    ASSERT_TRUE(s.frames_until([&] { return tab.opened; }));
    auto dialogs = every_dialog(s.a);
    // A name of 164 characters, far wider than any dialog, and a file that doesn't exist: the
    // dialog only has to show it. If text could set the width, the window would grow with it.
    const fs::path long_name = s.dir.path() / (std::string(160, 'w') + ".pdf");
    dialogs.push_back({"Merge PDFs, several files", plenk::dialog::Merge{{s.a, s.b, s.a}, std::nullopt}});
    dialogs.push_back({"Merge PDFs, a long name", plenk::dialog::Merge{{s.a, long_name}, std::nullopt}});
    dialogs.push_back({"Split document, by ranges", plenk::dialog::Split{.ranges = "1-3", .error = std::nullopt, .mode = 1}});
    dialogs.push_back({"Split document, by bookmarks", plenk::dialog::Split{.ranges = {}, .error = std::nullopt, .mode = 2}});
    dialogs.push_back({"Recovered takeoffs, a long path",
                       plenk::dialog::RecoveredCopies{{{long_name.parent_path() / (std::string(200, 'c') + ".json"),
                                                        long_name}},
                                                      std::nullopt}});
    for (auto& [name, opened] : dialogs) {
        SCOPED_TRACE(name);
        const float content = plenk::dialog_width(opened);
        s.era.dialog = opened;
        for (int i = 0; i < 6; ++i) s.frame();
        ASSERT_TRUE(s.era.dialog.has_value());
        // The last entry is the topmost popup. No list is opened inside the dialogs here, so it is
        // the dialog itself.
        ImGuiWindow* modal = ImGui::GetCurrentContext()->OpenPopupStack.back().Window;
        ASSERT_NE(modal, nullptr);
        // For example 420 + 36 = 456 for most dialogs, 520 + 36 = 556 for Merge PDFs and 560 + 36
        // = 596 for the shortcuts.
        EXPECT_NEAR(modal->Size.x, content + 2 * 18, 0.5);
        s.era.dialog.reset();
        // Two frames without a dialog let the old modal leave the popup stack, so the next round
        // can't measure the window of the one before.
        s.frame();
        s.frame();
    }
}
