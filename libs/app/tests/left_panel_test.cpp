// The left panel: the rules of its page list, and whole frames of clicks, picks, drags, the page menu, the
// virtualised thumbnail list and the search with streamed hits on real drawings.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>

#include "app/icons.hpp"
#include "app/page_counts.hpp"
#include "left_shell.hpp"

#include <imgui_stdlib.h>

namespace fs = std::filesystem;
using namespace plenk;
using namespace plenk::left_panel;
using plenk::test::LeftShell;

namespace {

// Page tools work on the picks when there are some, otherwise on the current page. selected_pages
// settles which pages those are, and tool_action turns a tool, those pages and the page count into
// an action, or into nothing when the tool has no valid result.
TEST(PageList, ToolsActOnThePicksOrTheCurrentPage) {
    EXPECT_EQ(selected_pages({}, 4, 10), (std::vector<std::uint32_t>{4}));
    // Page 12 lies beyond the ten pages and drops out; the rest come back in ascending order, and
    // the current page 4 is not added to them.
    EXPECT_EQ(selected_pages({7, 2, 5, 12}, 4, 10), (std::vector<std::uint32_t>{2, 5, 7}));
    const std::vector<std::uint32_t> four{4}, picks{2, 5, 7};
    struct Case {
        PageTool tool;
        std::vector<std::uint32_t> selected;
        std::uint32_t count;
        std::optional<PageAction> want;
    };
    // New pages go in right after the selection: a blank after page 4 lands at 5, and an insert
    // after picks 2, 5, 7 lands at 8, past the last of them. Turns are clockwise quarter turns, so
    // a counter-clockwise one is 3. Deleting all three pages of a three-page document gives no
    // action, as no page would be left.
    const Case cases[] = {
        {PageTool::InsertBlank, four, 10, page_action::InsertBlank{5}},
        {PageTool::RotateCw, four, 10, page_action::Rotate{four, 1}},
        {PageTool::RotateCcw, picks, 10, page_action::Rotate{picks, 3}},
        {PageTool::InsertFrom, picks, 10, page_action::InsertFrom{8}},
        {PageTool::Extract, picks, 10, page_action::Extract{picks}},
        {PageTool::Delete, picks, 10, page_action::Delete{picks}},
        {PageTool::Delete, {1, 2, 3}, 3, std::nullopt},
        {PageTool::Split, four, 10, page_action::Split{}},
        {PageTool::Merge, four, 10, page_action::Merge{}},
    };
    for (const auto& c : cases) {
        const auto got = tool_action(c.tool, c.selected, c.count);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << int(c.tool);
        if (!got) continue;
        // std::get in the visitor throws when the alternatives differ, so the index has to match
        // first.
        ASSERT_EQ(got->index(), c.want->index()) << int(c.tool);
        std::visit(
            [&](const auto& g) {
                using T = std::decay_t<decltype(g)>;
                const T& w = std::get<T>(*c.want);
                // Rotate also has pages, so it must be tested before the general pages branch, or
                // its turns would go unchecked. An alternative with neither pages nor at is
                // settled by the index check alone.
                if constexpr (std::is_same_v<T, page_action::Rotate>) {
                    EXPECT_EQ(g.pages, w.pages);
                    EXPECT_EQ(g.turns, w.turns);
                } else if constexpr (requires { g.pages; }) {
                    EXPECT_EQ(g.pages, w.pages);
                } else if constexpr (requires { g.at; }) {
                    EXPECT_EQ(g.at, w.at);
                }
            },
            *got);
    }
}

// The distance dragged is divided by the row height and cut towards zero, then the target is held
// within 1 and the page count. So 250 over rows of 100 moves page 2 by two rows to 4, and -150
// moves page 3 by one row to 2. Page 9 dragged 500 would reach 14 and stops at 10.
TEST(PageList, ADroppedCardLandsWholeRowsAway) {
    // Pages count from 1, so 0 can stand for "no move" and a missing action fails the comparison
    // instead of being read.
    auto to = [](std::optional<PageAction> a) -> std::uint32_t {
        return a ? std::get<page_action::Move>(*a).to : 0;
    };
    EXPECT_EQ(to(drop_action(2, 250, 100, 10)), 4u);
    EXPECT_EQ(std::get<page_action::Move>(*drop_action(2, 250, 100, 10)).from, 2u);
    EXPECT_EQ(to(drop_action(9, 500, 100, 10)), 10u);
    // Half a row cuts to zero rows, which is no move at all rather than a move onto itself.
    EXPECT_FALSE(drop_action(9, -50, 100, 10));
    EXPECT_EQ(to(drop_action(3, -150, 100, 10)), 2u);
    EXPECT_EQ(to(drop_action(2, -900, 100, 10)), 1u);
}

TEST(PageList, TextsOfTheHintCaptionLayersAndSearch) {
    EXPECT_EQ(pages_hint(0, 1), "1 page. \u00b7 click a thumbnail's corner to pick several");
    EXPECT_EQ(pages_hint(0, 12), "12 pages. \u00b7 click a thumbnail's corner to pick several");
    EXPECT_EQ(pages_hint(3, 12), "3 of 12 picked \u00b7 Esc to clear");
    // A label that only repeats the page number is left out; any other label follows the number.
    EXPECT_EQ(caption(4, "Page 4"), "4");
    EXPECT_EQ(caption(1, "A-101"), "1 \u00b7 A-101");
    // Letter case is ignored in the match, while the names found keep their own spelling and
    // order.
    EXPECT_EQ(filter_layers({"A-WALL", "a-wall-full", "E-LITE"}, "WALL"),
              (std::vector<std::string>{"A-WALL", "a-wall-full"}));
    // With only the second argument set, three letters are needed; with the third set, two are
    // enough. Three letters with neither set start nothing.
    EXPECT_FALSE(search_starts("ab", true, false));
    EXPECT_TRUE(search_starts("abc", true, false));
    EXPECT_FALSE(search_starts("abc", false, false));
    EXPECT_TRUE(search_starts("ab", false, true));
}

// Dear ImGui names a child window after its parent and label, then an underscore and a hashed id.
// The prefix ends at that underscore so that a longer label with the same beginning doesn't match.
// The child is found only once a frame has created it.
ImGuiWindow* child_of_left(const char* name) {
    const std::string prefix = std::string("left/") + name + "_";
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        if (std::strncmp(w->Name, prefix.c_str(), prefix.size()) == 0) return w;
    }
    return nullptr;
}

// Geometry of the thumbnail list of Letter pages: the centre x of the cards, the top of card 1 and the row.
struct Cards {
    float x = 0, top = 0, row = 0, w = 0;
    float card_top(std::uint32_t page) const { return top + static_cast<float>(page - 1) * row; }
};

// Repeats the list's own layout sums from the last frame, so a frame must have run with the
// thumbnails showing; otherwise every field stays zero. The numbers here have to follow the
// panel's when its layout changes, or the clicks below miss their cards.
Cards cards() {
    Cards c;
    ImGuiWindow* list = child_of_left("thumbs");
    if (!list) return c;
    c.w = std::clamp(list->WorkRect.GetWidth() - 36, 80.0f, 220.0f);
    c.x = list->WorkRect.Min.x + list->WorkRect.GetWidth() / 2;
    c.top = list->WorkRect.Min.y - list->Scroll.y;
    // A card keeps the Letter proportions with 30 more for the rest of the row: a card 200 wide
    // gives 200 * 792 / 612 + 30, about 289 from one card's top to the next.
    c.row = c.w * 792.0f / 612.0f + 30;
    return c;
}

TEST(PageList, ItemsPerPageFollowEveryStateOfTheDocument) {
    // The counts behind the cards' badges and the status bar are kept between frames: each state of a document
    // (an edit, an undo, another document with the same change count, another page count) gives its own.
    int made = 0;
    auto mark_on = [&made](std::uint32_t page) {
        Mark m;
        m.id = "m" + std::to_string(++made);
        m.page = page;
        return m;
    };
    TakeoffData t;
    t.marks = {mark_on(1), mark_on(1), mark_on(2), mark_on(7)};  // page 7 lies outside the PDF
    t.measurements.push_back({.id = "ms1", .page = 2, .points = {{0.1, 0.1}, {0.2, 0.2}}});
    t.annotations.push_back({.id = "an1", .page = 3, .points = {{0.1, 0.1}, {0.2, 0.2}}});
    const std::vector<PageSize> sizes(3, {612, 792});
    Document doc(t, sizes, "Ada");
    PageItemCounts counts;
    // All calls share one PageItemCounts, so a result wrongly kept from the call before shows up
    // as a mismatch.
    auto of = [&](const Document& d, std::uint32_t pages) {
        std::vector<std::array<std::uint32_t, 3>> out;
        for (const PageItems& p : counts.of(d, pages)) out.push_back({p.marks, p.measurements, p.annotations});
        return out;
    };
    using Want = std::vector<std::array<std::uint32_t, 3>>;
    // Entry 0 is an empty filler, which lets the page number serve as the index. The mark on page
    // 7 is counted nowhere.
    const Want first{{0, 0, 0}, {2, 0, 0}, {1, 1, 0}, {0, 0, 1}};
    EXPECT_EQ(of(doc, 3), first);
    EXPECT_EQ(of(doc, 3), first);  // the same state again

    doc.edit("Count", [&](TakeoffData& d) { d.marks.push_back(mark_on(3)); });
    EXPECT_EQ(of(doc, 3), (Want{{0, 0, 0}, {2, 0, 0}, {1, 1, 0}, {1, 0, 1}}));
    ASSERT_TRUE(doc.undo());
    EXPECT_EQ(of(doc, 3), first);
    // The document is unchanged since the last call; only the page count differs, and that alone
    // must give a new result.
    EXPECT_EQ(of(doc, 2), (Want{{0, 0, 0}, {2, 0, 0}, {1, 1, 0}}));

    // A document built anew (a PDF opened again) whose change count happens to match.
    TakeoffData other;
    other.marks = {mark_on(3)};
    Document rebuilt(other, sizes, "Ada");
    rebuilt.changes = doc.changes;
    // Both the change count and the page count equal those of the call before, so only the
    // document itself tells the two states apart. Its single mark is on page 3, outside the two
    // pages asked for.
    EXPECT_EQ(of(rebuilt, 2), (Want{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}));
    EXPECT_EQ(of(rebuilt, 3), (Want{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 0, 0}}));
}

TEST(PageCards, ClickGoesPickTogglesEscapeClears) {
    LeftShell s;
    const fs::path pdf = s.dir.path() / "ten.pdf";
    test::sheets(pdf, 10);
    OpenDoc& tab = s.open(pdf);
    s.frame();
    const Cards c = cards();
    ASSERT_GT(c.row, 0);
    // 60 below the card's top is on the thumbnail and clear of the pick box in its corner, so the
    // click goes to the page.
    s.click(c.x, c.card_top(2) + 60);
    EXPECT_EQ(tab.page, 2u);
    ImGui::GetIO().KeyCtrl = true;
    s.click(c.x, c.card_top(3) + 60);
    ImGui::GetIO().KeyCtrl = false;
    EXPECT_EQ(tab.page, 2u);
    // The pick box in the card's corner.
    s.click(c.x - c.w / 2 + 12, c.card_top(1) + 12);
    // Page 3 comes from the Ctrl+click and page 1 from the box; neither changed the current page.
    EXPECT_EQ(tab.picked, (std::set<std::uint32_t>{1, 3}));
    EXPECT_EQ(s.era.page_list(), (std::vector<std::uint32_t>{1, 3}));
    s.press(test::kEscapeKey);
    EXPECT_TRUE(tab.picked.empty());
}

TEST(PageCards, DraggingACardMovesThePageAfterTheConfirmation) {
    LeftShell s;
    const fs::path pdf = s.dir.path() / "ten.pdf";
    test::sheets(pdf, 10);
    s.open(pdf);
    s.frame();
    const Cards c = cards();
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(c.x, c.card_top(2) + 10);
    s.frame();
    io.MouseDown[0] = true;
    s.frame();
    // The mouse travels over several frames with the button held, so that the toolkit sees a drag
    // and not a click.
    for (int i = 1; i <= 5; ++i) {
        io.MousePos = ImVec2(c.x, c.card_top(2) + 10 + c.row * 2.5f * static_cast<float>(i) / 5);
        s.frame();
    }
    // The card was taken 10 below its top and is let go 2.5 rows below that top, so it travelled a
    // little under 2.5 rows. That cuts to two whole rows: page 2 goes to 4.
    io.MousePos = ImVec2(c.x, c.card_top(2) + c.row * 2.5f);
    s.frame();
    io.MouseDown[0] = false;
    s.frame();
    // Dropping the card only opens the question; the move waits in the dialog as its action.
    ASSERT_TRUE(s.era.dialog && std::holds_alternative<dialog::ConfirmPageTool>(*s.era.dialog));
    const auto& action = std::get<dialog::ConfirmPageTool>(*s.era.dialog).action;
    ASSERT_TRUE(std::holds_alternative<page_action::Move>(action));
    EXPECT_EQ(std::get<page_action::Move>(action).from, 2u);
    EXPECT_EQ(std::get<page_action::Move>(action).to, 4u);
}

TEST(PageCards, ThePageMenuRotatesThatPage) {
    LeftShell s;
    const fs::path pdf = s.dir.path() / "ten.pdf";
    test::sheets(pdf, 10);
    s.open(pdf);
    s.frame();
    const Cards c = cards();
    s.click(c.x, c.card_top(2) + 60, true);
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ASSERT_FALSE(g.OpenPopupStack.empty());
    // The popup's window is set once the menu is drawn, so null means it was opened but not yet
    // drawn.
    ImGuiWindow* menu = g.OpenPopupStack.back().Window;
    ASSERT_NE(menu, nullptr);
    // Just inside the window padding, on the menu's first entry, which is the clockwise turn.
    s.click(menu->Pos.x + 30, menu->Pos.y + g.Style.WindowPadding.y + 6);
    ASSERT_TRUE(s.era.dialog && std::holds_alternative<dialog::ConfirmPageTool>(*s.era.dialog));
    const auto& action = std::get<dialog::ConfirmPageTool>(*s.era.dialog).action;
    ASSERT_TRUE(std::holds_alternative<page_action::Rotate>(action));
    EXPECT_EQ(std::get<page_action::Rotate>(action).pages, (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(std::get<page_action::Rotate>(action).turns, 1);
}

TEST(PageCards, OnlyTheThumbnailsInViewAreAskedFor) {
    LeftShell s;
    OpenDoc& tab = s.open(fs::path(PLENK_FIXTURES_DIR) / "set-200.pdf");
    for (int i = 0; i < 3; ++i) s.frame();
    EXPECT_GE(tab.thumbs_requested.size(), 1u);
    EXPECT_LT(tab.thumbs_requested.size(), 12u);
    EXPECT_FALSE(tab.thumbs_requested.contains(200));
    // Scrolled to the end, the last pages are asked for.
    const Cards c = cards();
    // The wheel scrolls the window under the mouse, so the mouse has to rest on the list.
    ImGui::GetIO().MousePos = ImVec2(c.x, c.top + 50);
    for (int i = 0; i < 10; ++i) {
        // The toolkit clears the wheel after each frame, so it is set anew every time.
        ImGui::GetIO().MouseWheel = -1000;
        s.frame();
    }
    s.frame();
    EXPECT_TRUE(tab.thumbs_requested.contains(200));
    // The jump to the end must not ask for the pages it passes over: the total stays far below
    // 200.
    EXPECT_LT(tab.thumbs_requested.size(), 30u);
    EXPECT_TRUE(s.frames_until([&] { return tab.thumbs.contains(200); }));
}

TEST(SearchTab, StartsAtTheThirdLetterStreamsHitsAndZoomsToOne) {
    LeftShell s;
    OpenDoc& tab = s.open(fs::path(PLENK_FIXTURES_DIR) / "set-12.pdf");
    // Ctrl+F puts the focus in the search field, which the letters typed next rely on.
    s.press('F', true);
    s.frame();
    s.type("SH");
    EXPECT_FALSE(tab.search.has_value());
    s.type("E");
    ASSERT_TRUE(tab.search.has_value());
    EXPECT_EQ(tab.search->query, "SHE");
    // Hits arrive over several frames. The row height below is worked out from all twelve, so the
    // search must be finished before the click.
    ASSERT_TRUE(s.frames_until([&] { return tab.search->done; }));
    EXPECT_EQ(tab.search->hits.size(), 12u);
    s.frame();
    ImGuiWindow* hits = child_of_left("hits");
    ASSERT_NE(hits, nullptr);
    // The fourth hit row is on page 4.
    const float row = (hits->ContentSize.y) / 12.0f;
    // 3.5 rows down is the middle of the fourth row, whose index in the hits is 3.
    s.click(hits->WorkRect.Min.x + 20, hits->WorkRect.Min.y + row * 3.5f);
    ASSERT_TRUE(tab.search->selected.has_value());
    EXPECT_EQ(tab.page, tab.search->hits[*tab.search->selected].page);
    EXPECT_EQ(*tab.search->selected, 3u);
}

}  // namespace

namespace {

// Presses the button labelled `label` in the window `window` (at its top level) through the toolkit's own
// activation, as keyboard navigation would.
void press_button(LeftShell& s, const char* window, const std::string& label) {
    ImGuiWindow* w = ImGui::FindWindowByName(window);
    // A failed assertion here leaves only this helper; the calling test runs on.
    ASSERT_NE(w, nullptr);
    // The id is made from the label and the window's own id, so a button inside a pushed id or a
    // child window would not be found. Activation is queued, and takes effect in the frames that
    // follow.
    ImGui::ActivateItem(w->GetID(label.c_str()));
    s.frame();
    s.frame();
}

TEST(LayersTab, HideAllAndShowAllAreOneLayersEditEach) {
    LeftShell s;
    const fs::path pdf = s.dir.path() / "set.pdf";
    // The takeoff data is saved next to the drawing, so the test works on a copy and leaves the
    // fixture as it is.
    fs::copy_file(fs::path(PLENK_FIXTURES_DIR) / "drawing-set.pdf", pdf);
    TakeoffData d;
    d.hidden_layers = {"Old layer"};
    ASSERT_TRUE(sidecar::save(pdf, d).has_value());
    OpenDoc& tab = s.open(pdf);
    ASSERT_FALSE(tab.layer_names.empty());
    s.era.left.tab = LeftTab::Layers;
    s.frame();
    press_button(s, "left", std::string(icons::eye_off) + " Hide all");
    const std::set<std::string> names(tab.layer_names.begin(), tab.layer_names.end());
    // The hidden set becomes exactly the drawing's layer names; it is not added to the names saved
    // before.
    EXPECT_EQ(tab.hidden_layers(), names);
    {
        // The lock ends with this block, before further frames work on the document.
        auto g = tab.doc->lock();
        // One entry however many layers were hidden, so a single undo takes the whole step back.
        ASSERT_EQ(g->undo_stack.size(), 1u);
        EXPECT_EQ(g->undo_stack.back().label, "Layers");
    }
    press_button(s, "left", std::string(icons::eye) + " Show all");
    EXPECT_TRUE(tab.hidden_layers().empty());
    EXPECT_EQ(tab.doc->lock()->undo_stack.size(), 2u);
    // Undo brings the hidden set back.
    s.press('Z', true);
    EXPECT_EQ(tab.hidden_layers(), names);
}

TEST(LayersTab, EachNameSitsOnTheMiddleOfItsEyeButton) {
    LeftShell s;
    OpenDoc& tab = s.open(fs::path(PLENK_FIXTURES_DIR) / "layers.pdf");
    ASSERT_GE(tab.layer_names.size(), 2u);
    s.era.left.tab = LeftTab::Layers;
    s.frame();
    s.frame();
    ImGuiWindow* list = child_of_left("layers");
    ASSERT_NE(list, nullptr);
    const Palette& p = Palette::dark_set();
    // The vertices of the eye glyphs (muted) left of x, and of the names (text colour) right of it, row by row.
    const float x = list->Pos.x + 31;
    // Reads the vertices of the last frame drawn and gives the midpoint between the highest and
    // lowest that match in colour, side and band. When none match, lo stays above hi and the
    // result is -1, which the assertions below catch.
    auto middle = [&](Rgba colour, bool names, float y0, float y1) {
        float lo = FLT_MAX, hi = -FLT_MAX;
        for (const ImDrawVert& v : list->DrawList->VtxBuffer) {
            if (v.col != colour.packed() || (v.pos.x > x) != names || v.pos.y < y0 || v.pos.y >= y1) continue;
            lo = std::min(lo, v.pos.y);
            hi = std::max(hi, v.pos.y);
        }
        return lo <= hi ? (lo + hi) / 2 : -1.0f;
    };
    // The height of a row's button plus the gap to the next; row n's band starts n pitches below
    // the top of the list.
    const float pitch = 30 + ImGui::GetStyle().ItemSpacing.y;
    for (std::size_t row = 0; row < 2; ++row) {
        SCOPED_TRACE(row);
        const float y0 = list->Pos.y + static_cast<float>(row) * pitch, y1 = y0 + pitch;
        const float eye = middle(p.muted, false, y0, y1), name = middle(p.text, true, y0, y1);
        ASSERT_GT(eye, 0);
        ASSERT_GT(name, 0);
        EXPECT_NEAR(name, eye, 1.5);
    }
}

TEST(BookmarksTab, AClickGoesToTheBookmarksPage) {
    LeftShell s;
    OpenDoc& tab = s.open(fs::path(PLENK_FIXTURES_DIR) / "drawing-set.pdf");
    s.era.left.tab = LeftTab::Bookmarks;
    s.frame();
    s.frame();
    ImGuiWindow* list = child_of_left("bookmarks");
    ASSERT_NE(list, nullptr);
    // "Details" is the sixth row and leads to page 5.
    const float row = list->ContentSize.y / static_cast<float>(tab.outline.size());
    s.click(list->WorkRect.Min.x + 20, list->WorkRect.Min.y + row * 5.5f);
    EXPECT_EQ(tab.page, 5u);
}

TEST(CommandJ, FocusesThePromptFieldOfTheAgentTab) {
    LeftShell s;
    s.open(fs::path(PLENK_FIXTURES_DIR) / "set-12.pdf");
    // Draws the whole window through its own frame, with the keys set by hand between frames.
    auto frame = [&] {
        FrameIO io;
        s.ui.frame([&] { s.era.frame(io); });
    };
    ImGuiIO& io = ImGui::GetIO();
    frame();
    io.KeyCtrl = true;
    io.KeysDown['J'] = true;
    frame();
    io.KeysDown['J'] = false;
    io.KeyCtrl = false;
    // Focus asked for in one frame takes hold in a later one, so frames pass before the text input
    // is checked.
    frame();
    frame();
    EXPECT_EQ(s.era.right_tab, 2u);
    EXPECT_TRUE(io.WantTextInput);
    io.AddInputCharacter('c');
    frame();
    EXPECT_EQ(s.era.ai.input, "c");
    // The letter went into the prompt and was not also taken as a tool key.
    EXPECT_EQ(s.era.canvas.tool, Tool::Select);
}

}  // namespace
