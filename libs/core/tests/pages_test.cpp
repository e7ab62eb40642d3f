/*
 * Exercises the functions that keep takeoff records on the right pages when a document's pages are
 * deleted, reordered, cut to a range, rotated or appended, and the parser that turns typed page
 * lists into page numbers. Small builders make marks, viewports and categories with fixed
 * geometry, and the tests put them in a TakeoffData that the function under test edits in place.
 * Results are then read back as lists of pages and ids, or compared as rectangles and points
 * within a tiny tolerance. Page numbers start at 1, and coordinates are fractions of the page, so
 * a quarter turn maps 0..1 onto 0..1. Tables of cases run under SCOPED_TRACE, so a failure names
 * its case.
 */
#include "core/pages.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace plenk::pages {
namespace {

// The default rectangle is off centre and wider than it is high, so each of the four orientations
// gives a different result. No category is set; tests that need one fill in category_id
// afterwards.
Mark mark(std::string id, std::uint32_t page, double x = 0.1, double y = 0.2, double w = 0.3, double h = 0.1) {
    Mark m;
    m.id = std::move(id);
    m.page = page;
    m.x = x;
    m.y = y;
    m.w = w;
    m.h = h;
    return m;
}

// The page of the scale is passed apart from the viewport's own page so that a test can make the
// two disagree. The scale line runs along the top edge of the rectangle, from x 0.1 to 0.1 + 0.3 =
// 0.4, and stands for 10 ft.
Viewport viewport(std::string id, std::uint32_t page, std::uint32_t scale_page) {
    Viewport v;
    v.id = std::move(id);
    v.page = page;
    v.name = "Detail";
    v.x = 0.1;
    v.y = 0.2;
    v.w = 0.3;
    v.h = 0.1;
    v.scale.page = scale_page;
    v.scale.p1 = {0.1, 0.2};
    v.scale.p2 = {0.4, 0.2};
    v.scale.distance = 10;
    v.scale.unit = "ft";
    return v;
}

Category category(std::string id, std::string name) {
    Category c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.color = "#4CC2FF";
    return c;
}

// Keeps the order of the list, so comparing the result checks both the new numbers and that the
// records were not sorted by page.
std::vector<std::uint32_t> mark_pages(const TakeoffData& d) {
    std::vector<std::uint32_t> out;
    for (const auto& m : d.marks) out.push_back(m.page);
    return out;
}

std::vector<std::string> mark_ids(const TakeoffData& d) {
    std::vector<std::string> out;
    for (const auto& m : d.marks) out.push_back(m.id);
    return out;
}

// Turning a rectangle computes values such as 1 - 0.2 - 0.1, which need not equal 0.7 exactly in
// floating point, hence the tolerance. The expected values come first and the mark last.
void expect_rect(double x, double y, double w, double h, const Mark& m) {
    EXPECT_NEAR(m.x, x, 1e-12);
    EXPECT_NEAR(m.y, y, 1e-12);
    EXPECT_NEAR(m.w, w, 1e-12);
    EXPECT_NEAR(m.h, h, 1e-12);
}

void expect_point(Point expected, Point actual) {
    EXPECT_NEAR(actual.x, expected.x, 1e-12);
    EXPECT_NEAR(actual.y, expected.y, 1e-12);
}

TEST(PageMaps, DeleteMapNumbersTheSurvivorsAndIgnoresPagesOutsideTheDocument) {
    // The map is indexed by the old page number, so five pages need six entries, and entry 0 stays
    // empty because no page has that number. Pages 2 and 4 go, which makes 1, 3 and 5 the new
    // pages 1, 2 and 3; page 9 does not exist and changes nothing.
    auto map = delete_map(5, {2, 4, 9});
    ASSERT_EQ(map.size(), 6u);
    const std::vector<std::optional<std::uint32_t>> expected{std::nullopt, 1, std::nullopt, 2, std::nullopt, 3};
    EXPECT_EQ(map, expected);
    // Even a document without pages gets the one empty entry for index 0.
    EXPECT_EQ(delete_map(0, {}), DeleteMap(1));
}

TEST(PageMaps, ReorderMapKeepsTheFirstMentionAndCountsRepeatedPositions) {
    EXPECT_EQ(reorder_map({3, 1, 2}), (ReorderMap{{3, 1}, {1, 2}, {2, 3}}));
    // The second 2 adds no entry but still takes up position 2, so page 1 lands on position 3. New
    // numbers therefore follow positions in the request, not the count of distinct pages.
    EXPECT_EQ(reorder_map({2, 2, 1}), (ReorderMap{{2, 1}, {1, 3}}));
    EXPECT_TRUE(reorder_map({}).empty());
}

TEST(RemapPages, EveryMappingKindRenumbersOrDropsRecordsKeepingTheirOrder) {
    TakeoffData d;
    // Each id carries the page the mark started on, so after a remap the ids tell which records
    // survived while the pages tell where they went.
    for (std::uint32_t p : {1, 2, 3, 5, 7}) d.marks.push_back(mark("m" + std::to_string(p), p));

    struct Case {
        const char* name;
        std::function<void(TakeoffData&)> remap;
        std::vector<std::uint32_t> pages;
        std::vector<std::string> ids;
    };
    // Range{4, 6} keeps those pages and counts from its start: page 5 becomes 5 - 4 + 1 = 2.
    // Deleting 2 and 5 moves page 3 to 2 and page 7 to 5. The reorder puts page 7 first and page 1
    // second and drops the others, yet m1 still precedes m7 because the list itself is not
    // rearranged.
    const Case cases[] = {
        {"shift from 3 by 1", [](TakeoffData& t) { remap_pages(t, Shift{3, 1}); }, {1, 2, 4, 6, 8},
         {"m1", "m2", "m3", "m5", "m7"}},
        {"shift from 0 moves every page", [](TakeoffData& t) { remap_pages(t, Shift{0, 2}); }, {3, 4, 5, 7, 9},
         {"m1", "m2", "m3", "m5", "m7"}},
        {"range 4..6", [](TakeoffData& t) { remap_pages(t, Range{4, 6}); }, {2}, {"m5"}},
        {"delete 2 and 5", [](TakeoffData& t) { remap_pages(t, delete_map(7, {2, 5})); }, {1, 2, 5},
         {"m1", "m3", "m7"}},
        {"reorder 7, 1", [](TakeoffData& t) { remap_pages(t, reorder_map({7, 1})); }, {2, 1}, {"m1", "m7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The remap edits its argument, so each case needs its own copy of the starting marks.
        TakeoffData t = d;
        c.remap(t);
        EXPECT_EQ(mark_pages(t), c.pages);
        EXPECT_EQ(mark_ids(t), c.ids);
    }
}

TEST(RemapPages, ReachesEveryPageBoundListAndLegendRegions) {
    TakeoffData d;
    d.marks.push_back(mark("m1", 5));
    Measurement ms;
    ms.id = "ms1";
    ms.page = 7;
    d.measurements.push_back(ms);
    Annotation an;
    an.id = "an1";
    an.page = 6;
    d.annotations.push_back(an);
    d.page_scales.push_back(PageScale{4, {0, 0}, {1, 0}, 10, "ft"});
    // The scale names page 1, which lies outside the range kept below. Were it remapped by its own
    // number it would be lost, so this catches code that treats it apart from the viewport.
    d.viewports.push_back(viewport("vp1", 5, 1));
    auto kept = category("c1", "Doors");
    kept.legend_region = Region{4, 0.1, 0.1, 0.2, 0.2};
    auto lost = category("c2", "Windows");
    // Page 7 is outside the range, so this region must be cleared while the category itself stays:
    // categories belong to no page, and items may still refer to them.
    lost.legend_region = Region{7, 0.1, 0.1, 0.2, 0.2};
    d.categories = {kept, lost, category("c3", "Plain")};

    remap_pages(d, Range{4, 6});

    EXPECT_EQ(mark_pages(d), std::vector<std::uint32_t>{2});
    EXPECT_TRUE(d.measurements.empty());
    ASSERT_EQ(d.annotations.size(), 1u);
    EXPECT_EQ(d.annotations[0].page, 3u);
    ASSERT_EQ(d.page_scales.size(), 1u);
    EXPECT_EQ(d.page_scales[0].page, 1u);
    ASSERT_EQ(d.viewports.size(), 1u);
    EXPECT_EQ(d.viewports[0].page, 2u);
    EXPECT_EQ(d.viewports[0].scale.page, 2u);  // follows the viewport, whatever it was before
    ASSERT_EQ(d.categories.size(), 3u);
    ASSERT_TRUE(d.categories[0].legend_region);
    EXPECT_EQ(d.categories[0].legend_region->page, 1u);
    EXPECT_FALSE(d.categories[1].legend_region);
    EXPECT_FALSE(d.categories[2].legend_region);
}

// Records of every kind on pages a PDF of 2 pages lacks (page 3, and page 0 which no PDF has) are taken out and told
// page by page; those on its pages stay as they were.
TEST(LeaveOutMissingPages, TakesEveryKindOfRecordOffPagesThePdfLacksAndTellsWhich) {
    TakeoffData d;
    d.categories = {category("c1", "Doors"), category("c2", "Walls")};
    d.categories[1].legend_region = Region{3, 0.1, 0.1, 0.2, 0.2};
    // Page 0 needs a case of its own, since a check that only compares against the page count
    // would let it through. The mark there has no category and is told as "Count".
    d.marks = {mark("kept", 2), mark("m3", 3), mark("m0", 0)};
    d.marks[0].category_id = "c1";
    d.marks[1].category_id = "c1";
    // Neither type nor category is set, so the report names it by its default type, Length. The
    // area made from it below has category c2 and is named Walls instead.
    Measurement length;
    length.id = "ms3";
    length.page = 3;
    length.points = {{0.1, 0.1}, {0.2, 0.2}};
    Measurement area = length;
    area.id = "ms3b";
    area.type = MeasurementType::Area;
    area.category_id = "c2";
    area.points.push_back({0.1, 0.3});
    d.measurements = {length, area};
    Annotation an;
    an.id = "an3";
    an.page = 3;
    d.annotations = {an, an};
    d.annotations[1].id = "an1";
    d.annotations[1].page = 1;
    d.page_scales = {PageScale{3, {0, 0}, {1, 0}, 10, "ft"}, PageScale{1, {0, 0}, {1, 0}, 10, "ft"}};
    d.viewports = {viewport("vp3", 3, 3), viewport("vp2", 2, 2)};

    const std::string told = leave_out_missing_pages(d, 2, "a.pdf");
    EXPECT_EQ(told,
              "5 items, 1 page scale, 1 viewport and 1 legend region on pages a.pdf lacks (it has 2 pages): page 0: "
              "Count 1; page 3: Doors 2, Length 1, Walls 1, the legend of Walls, 1 markup, 1 page scale, 1 viewport");
    EXPECT_EQ(mark_ids(d), std::vector<std::string>{"kept"});
    EXPECT_TRUE(d.measurements.empty());
    ASSERT_EQ(d.annotations.size(), 1u);
    EXPECT_EQ(d.annotations[0].id, "an1");
    ASSERT_EQ(d.page_scales.size(), 1u);
    EXPECT_EQ(d.page_scales[0].page, 1u);
    ASSERT_EQ(d.viewports.size(), 1u);
    EXPECT_EQ(d.viewports[0].id, "vp2");
    ASSERT_EQ(d.categories.size(), 2u);
    EXPECT_FALSE(d.categories[1].legend_region);

    // Nothing off the pages: nothing taken, nothing told. A PDF without pages lacks every page.
    const TakeoffData before = d;
    // A second run with the same page count finds nothing left to remove, so it must return an
    // empty string and leave the data equal to the copy.
    EXPECT_EQ(leave_out_missing_pages(d, 2, "a.pdf"), "");
    EXPECT_EQ(d, before);
    EXPECT_EQ(leave_out_missing_pages(d, 0, "empty.pdf"),
              "2 items, 1 page scale and 1 viewport on pages empty.pdf lacks (it has 0 pages): page 1: 1 markup, "
              "1 page scale; page 2: Doors 1, 1 viewport");
    EXPECT_TRUE(d.marks.empty() && d.annotations.empty() && d.page_scales.empty() && d.viewports.empty());
}

TEST(RotatePageItems, TurnsRectanglesAndPointsOfThatPageOnly) {
    struct Case {
        std::uint32_t turns;
        double x, y, w, h;
    };
    // One turn takes x to 1 - y - h and y to the old x, and swaps width and height: 1 - 0.2 - 0.1
    // = 0.7, then 0.1, 0.1 and 0.3. Turns count modulo 4: -1 wraps to 4294967295, which leaves 3
    // and matches three turns, and 4 leaves the mark as it was.
    const Case cases[] = {
        {1, 0.7, 0.1, 0.1, 0.3},
        {2, 0.6, 0.7, 0.3, 0.1},
        {3, 0.2, 0.6, 0.1, 0.3},
        {static_cast<std::uint32_t>(-1), 0.2, 0.6, 0.1, 0.3},
        {4, 0.1, 0.2, 0.3, 0.1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.turns);
        TakeoffData d;
        d.marks = {mark("a", 1), mark("b", 2)};
        rotate_page_items(d, 1, c.turns);
        expect_rect(c.x, c.y, c.w, c.h, d.marks[0]);
        // The mark on page 2 must keep its default rectangle, as only page 1 is turned.
        expect_rect(0.1, 0.2, 0.3, 0.1, d.marks[1]);
    }
}

TEST(RotatePageItems, TurnsMeasurementCutoutsAnnotationsScalesAndViewports) {
    TakeoffData d;
    Measurement ms;
    ms.id = "ms";
    ms.page = 3;
    ms.points = {{0.25, 0.75}};
    ms.cutouts = {{{0.25, 0.75}}};
    d.measurements.push_back(ms);
    Annotation an;
    an.id = "an";
    an.page = 3;
    an.points = {{0.25, 0.75}};
    d.annotations.push_back(an);
    d.page_scales.push_back(PageScale{3, {0.25, 0.75}, {0.5, 0.5}, 12, "ft"});
    d.viewports.push_back(viewport("vp", 3, 3));

    rotate_page_items(d, 3, 1);
    // A point goes to (1 - y, x), so (0.25, 0.75) becomes (0.25, 0.25). Cutouts, annotation points
    // and scale ends must follow the same rule, or they would drift off the drawing they belong
    // to.
    expect_point({0.25, 0.25}, d.measurements[0].points[0]);
    expect_point({0.25, 0.25}, d.measurements[0].cutouts[0][0]);
    expect_point({0.25, 0.25}, d.annotations[0].points[0]);
    expect_point({0.25, 0.25}, d.page_scales[0].p1);
    // The distance is a real length, not a page fraction, so a turn must leave it alone.
    EXPECT_EQ(d.page_scales[0].distance, 12);
    EXPECT_NEAR(d.viewports[0].x, 0.7, 1e-12);
    EXPECT_NEAR(d.viewports[0].w, 0.1, 1e-12);
    expect_point({0.8, 0.1}, d.viewports[0].scale.p1);

    rotate_page_items(d, 3, 2);  // three quarter turns in all from the start
    expect_point({0.75, 0.75}, d.measurements[0].points[0]);
}

TEST(AppendTakeoff, MergesCategoriesByExactNameAndMapsItemCategories) {
    TakeoffData dst;
    dst.categories = {category("c1", "Doors")};
    TakeoffData src;
    // Names are matched with their case, so "Doors" joins the existing category while "doors" is
    // added as a new one. "Windows" arrives with the id c1, which already belongs to Doors and so
    // cannot be kept.
    src.categories = {category("s1", "Doors"), category("s2", "doors"), category("c1", "Windows")};
    auto m1 = mark("x1", 1);
    m1.category_id = "s1";
    auto m2 = mark("x2", 1);
    m2.category_id = "s2";
    auto m3 = mark("x3", 1);
    m3.category_id = "gone";
    src.marks = {m1, m2, m3};

    append_takeoff(dst, src, 0);

    ASSERT_EQ(dst.categories.size(), 3u);
    EXPECT_EQ(dst.categories[1].name, "doors");
    EXPECT_EQ(dst.categories[1].id, "s2");
    EXPECT_EQ(dst.categories[2].name, "Windows");
    EXPECT_NE(dst.categories[2].id, "c1");  // its id was taken
    // rfind with position 0 can only match at the start, so this tests for the prefix of a
    // generated id.
    EXPECT_EQ(dst.categories[2].id.rfind("c_", 0), 0u);
    EXPECT_EQ(dst.marks[0].category_id, "c1");
    EXPECT_EQ(dst.marks[1].category_id, "s2");
    EXPECT_FALSE(dst.marks[2].category_id);  // a dangling reference is dropped
}

TEST(AppendTakeoff, GivesClashingIdsFreshOnesAndKeepsTheRest) {
    TakeoffData dst;
    dst.marks = {mark("shared", 1)};
    Measurement ms;
    ms.id = "ms-taken";
    ms.page = 1;
    dst.measurements.push_back(ms);
    dst.viewports.push_back(viewport("vp-taken", 1, 1));

    TakeoffData src;
    // The mark's id is taken by a measurement, and the annotation's below by a mark. Ids must
    // therefore be unique across these kinds of items, not just within one list.
    src.marks = {mark("ms-taken", 1), mark("free", 2)};
    Annotation an;
    an.id = "shared";
    an.page = 1;
    src.annotations.push_back(an);
    src.viewports = {viewport("vp-taken", 1, 1), viewport("vp-free", 2, 2)};

    append_takeoff(dst, src, 3);

    ASSERT_EQ(dst.marks.size(), 3u);
    EXPECT_EQ(dst.marks[1].id.rfind("m_", 0), 0u);
    EXPECT_EQ(dst.marks[2].id, "free");
    EXPECT_EQ(dst.annotations[0].id.rfind("an_", 0), 0u);
    ASSERT_EQ(dst.viewports.size(), 3u);
    EXPECT_EQ(dst.viewports[1].id.rfind("vp_", 0), 0u);
    EXPECT_EQ(dst.viewports[2].id, "vp-free");
}

// Only appended records move: page 2 becomes 2 + 10 = 12, while the mark already in the target
// stays on page 2. The viewport's scale and the legend region have to move as well.
TEST(AppendTakeoff, MovesEveryAppendedPageByTheOffset) {
    TakeoffData dst;
    dst.marks = {mark("old", 2)};
    TakeoffData src;
    src.marks = {mark("new", 2)};
    src.page_scales.push_back(PageScale{2, {0, 0}, {1, 0}, 5, "m"});
    src.viewports.push_back(viewport("vp", 2, 2));
    auto c = category("c9", "Outlets");
    c.legend_region = Region{2, 0, 0, 0.1, 0.1};
    src.categories.push_back(c);

    append_takeoff(dst, src, 10);

    EXPECT_EQ(mark_pages(dst), (std::vector<std::uint32_t>{2, 12}));
    EXPECT_EQ(dst.page_scales.at(0).page, 12u);
    EXPECT_EQ(dst.viewports.at(0).page, 12u);
    EXPECT_EQ(dst.viewports.at(0).scale.page, 12u);
    EXPECT_EQ(dst.categories.at(0).legend_region->page, 12u);
}

TEST(AppendTakeoff, ATakeoffAppendedToItselfIsCopiedOnce) {
    TakeoffData t;
    t.categories = {category("c1", "Doors")};
    for (int i = 0; i < 40; ++i) {  // enough records that appending has to grow every list
        auto m = mark("m" + std::to_string(i), 1);
        m.category_id = "c1";
        t.marks.push_back(m);
        Measurement ms;
        ms.id = "ms" + std::to_string(i);
        ms.page = 1;
        ms.points = {{0.1, 0.1}, {0.2, 0.2}};
        t.measurements.push_back(ms);
    }
    t.viewports.push_back(viewport("vp", 1, 1));

    // Source and target are the same object, so a loop reading the source while adding to it could
    // run on over its own copies or hold references that a growing list has invalidated.
    append_takeoff(t, t, 1);

    ASSERT_EQ(t.categories.size(), 1u);
    ASSERT_EQ(t.marks.size(), 80u);
    ASSERT_EQ(t.measurements.size(), 80u);
    ASSERT_EQ(t.viewports.size(), 2u);
    // Entry 40 is the copy of m0: moved from page 1 to 2, still in c1 because the category merges
    // with itself by name, and given a new id because its own is in use.
    EXPECT_EQ(t.marks[40].page, 2u);
    EXPECT_EQ(t.marks[40].category_id, "c1");
    EXPECT_NE(t.marks[40].id, "m0");
    EXPECT_EQ(t.measurements[79].points.size(), 2u);
    EXPECT_NE(t.viewports[1].id, "vp");
}

TEST(ParsePageRanges, ReadsListsAndReportsTheFirstError) {
    struct Case {
        const char* text;
        std::uint32_t count;
        std::vector<std::uint32_t> pages;
        // Null means the text must parse; otherwise this is the exact message expected.
        const char* error;
    };
    // Pages come out in the order written, each once: "3,1-4" gives 3, 1, 2, 4, and "5-3" counts
    // down. A missing start means page 1 and a missing end the last page, so "-2" is 1 to 2. Empty
    // entries are skipped, but one bad entry fails the whole text, and the first one is reported:
    // "3-x,0" complains of x, not of 0. 4294967296 is one more than 32 bits hold and is refused
    // rather than wrapped to 0.
    const Case cases[] = {
        {"1-3,5", 10, {1, 2, 3, 5}, nullptr},
        {"8-", 10, {8, 9, 10}, nullptr},
        {"-", 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, nullptr},
        {"3,1-4", 10, {3, 1, 2, 4}, nullptr},
        {" 2 - 4 ", 10, {2, 3, 4}, nullptr},
        {"5-3, 4", 10, {5, 4, 3}, nullptr},
        {"+2", 10, {2}, nullptr},
        // Any Unicode white space is trimmed, as pasted text brings it (no-break, thin, ideographic spaces).
        {"1,\u00A02\u00A0", 10, {1, 2}, nullptr},
        {"\u20092\u2009-\u30004", 10, {2, 3, 4}, nullptr},
        {"x\u00A0", 10, {}, "'x' is not a page number"},
        {"-2", 10, {1, 2}, nullptr},
        {"0", 10, {}, "page range 0 is outside 1-10"},
        {"11", 10, {}, "page range 11 is outside 1-10"},
        {"2, 9-12", 10, {}, "page range 9-12 is outside 1-10"},
        {"1-2-3", 10, {}, "'2-3' is not a page number"},
        {"x-3", 10, {}, "'x' is not a page number"},
        {"3-x,0", 10, {}, "'x' is not a page number"},
        {"++2", 10, {}, "'++2' is not a page number"},
        {"4294967296", 10, {}, "'4294967296' is not a page number"},
        {"", 10, {}, "no pages selected"},
        {" , ,", 10, {}, "no pages selected"},
        {"-", 0, {}, "page range - is outside 1-0"},
        {"1", 0, {}, "page range 1 is outside 1-0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_page_ranges(c.text, c.count);
        if (c.error) {
            // The assertion ends the test before error() could be asked of a result that holds
            // pages; the other branch guards the value in the same way.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, c.pages);
        }
    }
}

}  // namespace
}  // namespace plenk::pages
