// The toolbar and the tool hint over the canvas in whole frames without a window: every button whole, on one
// centre line, inside the toolbar at a large, the default and the smallest window; the overflow menu of a window
// too narrow for the whole row; the hint's text, place and cut.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/icons.hpp"
#include "left_shell.hpp"

namespace fs = std::filesystem;
using namespace plenk;
using plenk::test::LeftShell;

namespace {

// What the row holds, left to right, whether drawn in it or put into its overflow menu.
const std::vector<std::string> kRow = {
    "Undo",     "Redo",    "Select",       "Pan",    "Count",     "Length",    "Perimeter", "Area",
    "Rectangle Area", "Volume", "Cutout",  "Angle",  "Follow Line", "Calibrate", "Viewport", "Text Box",
    "Callout",  "Cloud",   "Rectangle",    "Ellipse", "Line",     "Arrow",     "Polyline",  "Polygon",
    "Highlight", "Pen",    "Stamp",        "Snap",   "Badges"};

Rect window_rect(const char* name) {
    ImGuiWindow* w = ImGui::FindWindowByName(name);
    EXPECT_NE(w, nullptr) << name;
    return w ? Rect{w->Pos.x, w->Pos.y, w->Size.x, w->Size.y} : Rect{};
}

bool inside(const Rect& r, const Rect& outer) {
    return r.x >= outer.x && r.y >= outer.y && r.x + r.w <= outer.x + outer.w && r.y + r.h <= outer.y + outer.h;
}

std::optional<Rect> button(const VavivirEra& era, const std::string& name) {
    for (const auto& [n, r] : era.toolbar_buttons) {
        if (n == name) return r;
    }
    return std::nullopt;
}

struct Sized : LeftShell {
    Sized(float w, float h) {
        ImGui::GetIO().DisplaySize = ImVec2(w, h);
        const fs::path pdf = dir.path() / "plan.pdf";
        test::sheets(pdf, 2);
        open(pdf);
        for (int i = 0; i < 3; ++i) frame();
    }
    void click_at(const Rect& r) { click(r.x + r.w / 2, r.y + r.h / 2); }
};

}  // namespace

TEST(ToolbarFit, KeepsWhatFitsBesideTheOverflowButtonWhenNotEverythingFits) {
    const std::vector<float> widths{30, 1, 30, 30}, gaps{0, 4, 4, 2};
    struct Case {
        float room;
        std::size_t shown;
    } cases[] = {
        {101, 4},  // 30 + 4 + 1 + 4 + 30 + 2 + 30: everything
        {100, 2},  // not all: beside the 2 + 30 of the overflow button only the first two
        {66, 1},   // 30 + 2 + 30 and no more
        {61, 0},   // room for the overflow button alone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.room);
        EXPECT_EQ(toolbar_fit(widths, gaps, c.room, 30), c.shown);
    }
}

TEST(Toolbar, EveryButtonIsWholeInsideTheToolbarOnOneCentreLineAtEveryWindowSize) {
    for (auto [w, h] : {std::pair{1920.0f, 1200.0f}, std::pair{1440.0f, 900.0f}, std::pair{960.0f, 600.0f}}) {
        SCOPED_TRACE(w);
        Sized s(w, h);
        const Rect tools = window_rect("tools");
        // The panel's inner margins: 8 left and right, 4 above and below.
        const Rect row{tools.x + 8, tools.y + 4, tools.w - 16, tools.h - 8};
        ASSERT_EQ(row.h, 30);
        std::vector<Rect> drawn;
        std::vector<std::string> names;
        for (const auto& [name, r] : s.era.toolbar_buttons) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(inside(r, row)) << r.x << "," << r.y << " " << r.w << "x" << r.h;
            EXPECT_FLOAT_EQ(r.y + r.h / 2, row.y + 15);
            drawn.push_back(r);
            if (name != "More" && name != "AI") names.push_back(name);
        }
        // No two overlap.
        std::sort(drawn.begin(), drawn.end(), [](const Rect& a, const Rect& b) { return a.x < b.x; });
        for (std::size_t i = 1; i < drawn.size(); ++i) EXPECT_LE(drawn[i - 1].x + drawn[i - 1].w, drawn[i].x);
        // The agent button at the right end.
        ASSERT_TRUE(button(s.era, "AI"));
        EXPECT_FLOAT_EQ(button(s.era, "AI")->x + button(s.era, "AI")->w, row.x + row.w);
        // Every button in the row or, in order after it, in the overflow menu.
        names.insert(names.end(), s.era.toolbar_overflow.begin(), s.era.toolbar_overflow.end());
        EXPECT_EQ(names, kRow);
        EXPECT_EQ(button(s.era, "More").has_value(), w < 1440);
        EXPECT_EQ(s.era.toolbar_overflow.empty(), w >= 1440);
    }
}

TEST(Toolbar, TheOverflowMenuOfANarrowWindowShowsTheRestAndChoosesTools) {
    Sized s(960, 600);
    ASSERT_FALSE(s.era.toolbar_overflow.empty());
    ASSERT_EQ(s.era.toolbar_overflow.back(), "Badges");
    const auto more = button(s.era, "More");
    ASSERT_TRUE(more);
    s.click_at(*more);
    s.frame();
    // Every button of the menu drawn whole inside the window, below the toolbar.
    const Rect screen{0, 0, 960, 600};
    for (const std::string& name : s.era.toolbar_overflow) {
        SCOPED_TRACE(name);
        const auto r = button(s.era, name);
        ASSERT_TRUE(r);
        EXPECT_TRUE(inside(*r, screen));
        EXPECT_GE(r->y, more->y + more->h);
    }
    const auto stamp = button(s.era, "Stamp");
    ASSERT_TRUE(stamp);
    s.click_at(*stamp);
    EXPECT_EQ(s.era.canvas.tool, Tool::Stamp);
    s.frame();
    EXPECT_FALSE(button(s.era, "Stamp")) << "the menu closes after a choice";
}

TEST(ToolHint, NamesTheActiveToolWithItsIconAndKeyHintExceptForSelectAndPan) {
    EXPECT_FALSE(tool_pill_text(Tool::Select));
    EXPECT_FALSE(tool_pill_text(Tool::Pan));
    EXPECT_EQ(tool_pill_text(Tool::Count), std::string(icons::hash) + "  Count \u2014 Click each symbol to count it");
    EXPECT_EQ(tool_pill_text(Tool::Stamp), std::string(icons::stamp) + "  Stamp \u2014 Drag to place");
}

TEST(ToolHint, SitsCentred22PointsBelowTheCanvasTopAndIsCutToANarrowCanvas) {
    for (auto [w, h] : {std::pair{1440.0f, 900.0f}, std::pair{960.0f, 600.0f}}) {
        SCOPED_TRACE(w);
        Sized s(w, h);
        EXPECT_FALSE(s.era.hint_pill);
        s.era.choose_tool(Tool::Length);  // the longest hint
        s.frame();
        ASSERT_TRUE(s.era.hint_pill);
        const Rect pill = *s.era.hint_pill;
        const ScreenRect& canvas = s.era.docs[0].canvas_rect;
        EXPECT_NEAR(pill.x + pill.w / 2, (canvas.min.x + canvas.max.x) / 2, 1);
        EXPECT_NEAR(pill.y + pill.h / 2, canvas.min.y + 22, 1);
        // Inside the canvas with room to spare on both sides.
        EXPECT_GE(pill.x, canvas.min.x + 12 - 1);
        EXPECT_LE(pill.x + pill.w, canvas.max.x - 12 + 1);
        s.era.choose_tool(Tool::Pan);
        s.frame();
        EXPECT_FALSE(s.era.hint_pill);
    }
}
