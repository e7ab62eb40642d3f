#include "pdf/tools.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "layer_views.hpp"
#include "layered_pdf.hpp"
#include "page_builder.hpp"
#include "pdf_builder.hpp"
#include "pdf/cos.hpp"
#include "pdf/lib.hpp"
#include "pdf_test_util.hpp"
#include "write_failures.hpp"
#include "test_util.hpp"

namespace plenk::tools {
namespace {

using namespace plenk::testing;
namespace fs = std::filesystem;

// The layers of drawing-set.pdf.
const std::vector<std::string> kLayers{"Walls", "Furniture (off)", "Annotations", "Annotations", "(no name)"};

std::string sheet(int i) { return fmt::format("SHEET {:02} OF 12", i); }

std::vector<std::string> sheets(std::initializer_list<int> pages) {
    std::vector<std::string> out;
    for (int p : pages) out.push_back(sheet(p));
    return out;
}

class Tools : public TempDirTest {
protected:
    // A 5-page copy of the 12-page set: SHEET 01 .. SHEET 05.
    fs::path five_pages(const std::string& name = "plan.pdf") {
        auto out = dir() / name;
        auto r = extract_pages(fixture("set-12.pdf"), {1, 2, 3, 4, 5}, out);
        EXPECT_TRUE(r) << r.error().message();
        return out;
    }
    // Checks the written file and that no temporary file is left beside it.
    void expect_written(const fs::path& p, const std::vector<std::string>& heads) {
        EXPECT_TRUE(qpdf_clean(p));
        EXPECT_EQ(page_heads(p), heads);
        EXPECT_TRUE(leftovers(p.parent_path()).empty());
    }
};

TEST(ToolsNames, TemporarySiblingReplacesTheExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a/plan.pdf", "/a/plan.pdf.tmp"},       {"/a/plan", "/a/plan.pdf.tmp"},
        {"/a/set.v2.pdf", "/a/set.v2.pdf.tmp"},   {"/a/.hidden", "/a/.hidden.pdf.tmp"},
        {"/a/Plan.PDF", "/a/Plan.pdf.tmp"},       {"drawing.pdf", "drawing.pdf.tmp"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(temp_path(in), fs::path(out)) << in;
}

TEST(ToolsNames, BookmarkTitlesAreCleanedForFileNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"A/B: Plans.", "A_B_ Plans"},
        {"...", "part"},
        {". .", " "},
        {"", "part"},
        {"  Level 2\tnotes  ", "Level 2_notes"},
        {"Détails (east) – Ø50", "Détails (east) _ Ø50"},
        {"Plans: Level 1/2", "Plans_ Level 1_2"},
        // Numbers of every kind count as alphanumeric: superscripts, fractions, circled numbers.
        {"Area m² – ½ bay ①", "Area m² _ ½ bay ①"},
        {std::string(200, 'x'), std::string(80, 'x')},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(clean_part_name(in), out) << in;
    // 80 characters, not bytes.
    std::string accented;
    for (int i = 0; i < 100; ++i) accented += "é";
    std::string expected;
    for (int i = 0; i < 80; ++i) expected += "é";
    EXPECT_EQ(clean_part_name(accented), expected);
}

TEST(ToolsFixtures, TheDrawingSetHasItsLayers) { EXPECT_EQ(layers(fixture("drawing-set.pdf")), kLayers); }

TEST_F(Tools, DeleteKeepsTheOtherPagesInOrder) {
    auto pdf = five_pages();
    ASSERT_TRUE(delete_pages(pdf, {2, 4}, pdf));
    expect_written(pdf, sheets({1, 3, 5}));

    // Numbers outside the document change nothing; the file is rewritten with all its pages.
    ASSERT_TRUE(delete_pages(pdf, {9}, pdf));
    expect_written(pdf, sheets({1, 3, 5}));
}

TEST_F(Tools, DeletingEveryPageIsRefusedAndWritesNothing) {
    auto pdf = five_pages();
    const auto before = read_bytes(pdf);
    auto r = delete_pages(pdf, {1, 2, 3, 4, 5, 5}, pdf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cannot delete every page");
    EXPECT_EQ(read_bytes(pdf), before);

    auto empty = dir() / "empty.pdf";
    ASSERT_TRUE(extract_pages(pdf, {}, empty));
    EXPECT_EQ(page_count(empty), 0);
    EXPECT_TRUE(qpdf_clean(empty));
    auto again = delete_pages(empty, {}, empty);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "cannot delete every page");
}

TEST_F(Tools, DeleteKeepsBookmarksLayersAndLabels) {
    auto pdf = copy("drawing-set.pdf", "set.pdf");
    ASSERT_TRUE(delete_pages(pdf, {2}, pdf));
    EXPECT_TRUE(qpdf_clean(pdf));
    EXPECT_EQ(page_heads(pdf), (std::vector<std::string>{"PAGE 1", "PAGE 3", "PAGE 4", "PAGE 5", "PAGE 6"}));

    auto d = Drawing::open(pdf);
    ASSERT_TRUE(d) << d.error().message();
    using outline::Bookmark;
    const std::vector<Bookmark> expected{
        {"Cover", 1, 0},       {"Plans: Level 1/2", 2, 0}, {"Floor Plan", 2, 1}, {"Reflected Ceiling", 3, 1},
        {"Detail A", 3, 2},    {"Details", 4, 0},          {"Schedules", 5, 1},
    };
    EXPECT_EQ(d->outline(), expected);
    EXPECT_EQ(layers(pdf), kLayers);
    // The labels move with their pages: old page 3, the first "/D" page, is page 2 now.
    EXPECT_EQ(page_labels(pdf), (std::vector<std::pair<int, std::string>>{{0, "/r"}, {1, "/D"}}));
    auto label = d->page_label(1);
    ASSERT_TRUE(label);
    EXPECT_EQ(*label, std::optional<std::string>("i"));
}

TEST_F(Tools, InsertBlankClampsThePosition) {
    struct Case {
        std::uint32_t at;
        std::size_t blank_index;
    };
    for (const auto& c : {Case{1, 0}, Case{6, 5}, Case{0, 0}, Case{40, 5}, Case{3, 2}}) {
        SCOPED_TRACE(c.at);
        auto pdf = five_pages("at" + std::to_string(c.at) + ".pdf");
        ASSERT_TRUE(insert_blank(pdf, c.at, 1, pdf, 300, 400));
        auto heads = sheets({1, 2, 3, 4, 5});
        heads.insert(heads.begin() + static_cast<std::ptrdiff_t>(c.blank_index), "");
        expect_written(pdf, heads);
    }
    auto pdf = five_pages("two.pdf");
    ASSERT_TRUE(insert_blank(pdf, 2, 2, pdf, 300, 400));
    EXPECT_EQ(page_heads(pdf), (std::vector<std::string>{sheet(1), "", "", sheet(2), sheet(3), sheet(4), sheet(5)}));
    auto d = Drawing::open(pdf);
    ASSERT_TRUE(d);
    auto size = d->page_size_pt(2);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, (std::pair<float, float>{300, 400}));
}

TEST_F(Tools, RotateTurnsTheListedPages) {
    auto pdf = copy("drawing-set.pdf", "set.pdf");
    ASSERT_EQ(rotations(pdf), (std::vector<int>{0, 90, 0, 0, 0, 0}));
    ASSERT_TRUE(rotate_pages(pdf, {2, 1}, 3, pdf));  // 90 + 270 wraps to 0
    EXPECT_TRUE(qpdf_clean(pdf));
    EXPECT_EQ(rotations(pdf), (std::vector<int>{270, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(rotate_pages(pdf, {3, 3}, -1, pdf));  // listed twice, turned twice
    EXPECT_EQ(rotations(pdf), (std::vector<int>{270, 0, 180, 0, 0, 0}));
    EXPECT_EQ(Drawing::open(pdf)->outline().size(), 7u);
}

TEST_F(Tools, RotatingAPageOutsideTheDocumentWritesNothing) {
    auto pdf = five_pages();
    const auto before = read_bytes(pdf);
    auto r = rotate_pages(pdf, {1, 6}, 1, pdf);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<PdfError::PageOutOfRange>());
    EXPECT_EQ(r.error().message(), "page 6 out of range (1..=5)");
    EXPECT_EQ(read_bytes(pdf), before);
}

TEST_F(Tools, InsertFromPutsTheOtherPagesAtThePosition) {
    auto other = dir() / "other.pdf";
    ASSERT_TRUE(extract_pages(fixture("set-12.pdf"), {11, 12}, other));
    auto pdf = five_pages();
    auto n = insert_from(pdf, 2, other, pdf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);
    expect_written(pdf, sheets({1, 11, 12, 2, 3, 4, 5}));

    auto end = five_pages("end.pdf");
    ASSERT_TRUE(insert_from(end, 99, other, end));
    EXPECT_EQ(page_heads(end), sheets({1, 2, 3, 4, 5, 11, 12}));

    // Pages of a drawing with its own bookmarks keep the target's outline.
    auto set = copy("drawing-set.pdf", "set.pdf");
    ASSERT_TRUE(insert_from(set, 1, other, set));
    EXPECT_TRUE(qpdf_clean(set));
    auto d = Drawing::open(set);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->outline().front(), (outline::Bookmark{"Cover", 3, 0}));
}

TEST_F(Tools, ExtractCopiesPagesInListOrder) {
    auto out = dir() / "out.pdf";
    ASSERT_TRUE(extract_pages(fixture("set-12.pdf"), {3, 1, 3}, out));
    expect_written(out, sheets({3, 1, 3}));

    auto bad = extract_pages(fixture("set-12.pdf"), {1, 13}, dir() / "bad.pdf");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "page 13 out of range (1..=12)");
    EXPECT_FALSE(fs::exists(dir() / "bad.pdf"));
}

TEST_F(Tools, ReorderWorksOnTheDocumentItself) {
    struct Case {
        std::vector<std::uint32_t> order;
        std::vector<std::string> heads;
    };
    const Case cases[] = {
        {{3, 1, 2, 4, 5, 6}, {"PAGE 3", "PAGE 1", "PAGE 2", "PAGE 4", "PAGE 5", "PAGE 6"}},
        {{6, 5, 4, 3, 2, 1}, {"PAGE 6", "PAGE 5", "PAGE 4", "PAGE 3", "PAGE 2", "PAGE 1"}},
        {{2, 2, 1}, {"PAGE 2", "PAGE 2", "PAGE 1"}},
        {{1, 3}, {"PAGE 1", "PAGE 3"}},
        {{5, 1, 5, 1}, {"PAGE 5", "PAGE 1", "PAGE 5", "PAGE 1"}},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(i);
        auto pdf = copy("drawing-set.pdf", "set" + std::to_string(i++) + ".pdf");
        auto r = reorder_pages(pdf, c.order, pdf);
        ASSERT_TRUE(r) << r.error().message();
        expect_written(pdf, c.heads);
        auto d = Drawing::open(pdf);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->outline().size(), 7u);
        EXPECT_EQ(layers(pdf), kLayers);
    }
    auto pdf = copy("drawing-set.pdf", "moved.pdf");
    ASSERT_TRUE(reorder_pages(pdf, {3, 1, 2, 4, 5, 6}, pdf));
    auto d = Drawing::open(pdf);
    EXPECT_EQ(d->outline().front(), (outline::Bookmark{"Cover", 2, 0}));
    EXPECT_EQ(d->outline()[1], (outline::Bookmark{"Plans: Level 1/2", 1, 0}));

    const auto before = read_bytes(pdf);
    auto empty = reorder_pages(pdf, {}, pdf);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "cannot delete every page");
    auto out = reorder_pages(pdf, {1, 7}, pdf);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "page 7 out of range (1..=6)");
    EXPECT_EQ(read_bytes(pdf), before);
}

TEST_F(Tools, MergeReturnsTheStartPages) {
    auto a = dir() / "a.pdf";
    auto none = dir() / "none.pdf";
    auto b = dir() / "b.pdf";
    ASSERT_TRUE(extract_pages(fixture("set-12.pdf"), {1, 2}, a));
    ASSERT_TRUE(extract_pages(fixture("set-12.pdf"), {}, none));
    ASSERT_TRUE(extract_pages(fixture("set-12.pdf"), {10, 11, 12}, b));
    auto out = dir() / "merged.pdf";
    auto starts = merge({a, none, b}, out);
    ASSERT_TRUE(starts) << starts.error().message();
    EXPECT_EQ(*starts, (std::vector<std::uint32_t>{1, 3, 3}));
    expect_written(out, sheets({1, 2, 10, 11, 12}));

    // Inputs saved with object streams and cross-reference streams read like any other.
    auto mixed = dir() / "mixed.pdf";
    ASSERT_TRUE(merge({fixture("drawing-set-objstm.pdf"), a}, mixed));
    EXPECT_TRUE(qpdf_clean(mixed));
    EXPECT_EQ(page_count(mixed), 8);

    // A file given twice is opened once; its pages come twice, each copy a page of its own.
    auto twice = dir() / "twice.pdf";
    starts = merge({a, b, a}, twice);
    ASSERT_TRUE(starts) << starts.error().message();
    EXPECT_EQ(*starts, (std::vector<std::uint32_t>{1, 3, 6}));
    expect_written(twice, sheets({1, 2, 10, 11, 12, 1, 2}));
    ASSERT_TRUE(rotate_pages(twice, {6}, 1, twice));
    auto d = Drawing::open(twice);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->page_size_pt(6)->first, d->page_size_pt(1)->second);  // only the second copy turned
    EXPECT_EQ(d->page_size_pt(1)->first, 612.0f);
}

TEST_F(Tools, UnreadableInputsFailWithoutWriting) {
    auto target = five_pages("target.pdf");
    const auto before = read_bytes(target);
    for (const char* name : {"truncated.pdf", "not-a-pdf.pdf", "empty.pdf", "drawing-set-encrypted.pdf"}) {
        SCOPED_TRACE(name);
        auto r = merge({target, fixture(name)}, target);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<PdfError::Pdfium>()) << r.error().message();
        EXPECT_EQ(r.error().message().rfind("pdfium: ", 0), 0u);
        auto i = insert_from(target, 1, fixture(name), target);
        ASSERT_FALSE(i);
        EXPECT_TRUE(i.error().is<PdfError::Pdfium>());
    }
    auto missing = delete_pages(dir() / "missing.pdf", {1}, dir() / "missing.pdf");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is<PdfError::Pdfium>());
    EXPECT_EQ(read_bytes(target), before);
    EXPECT_TRUE(leftovers(dir()).empty());
}

TEST_F(Tools, FailedWritesLeaveTheTargetAlone) {
    auto pdf = five_pages();
    const auto before = read_bytes(pdf);
    // The disk takes none of the file: the save fails before the target is touched, and says so as the file system
    // does (it is no failure of PDFium's).
    std::expected<void, PdfError> r;
    {
        plenk::testing::FileSizeLimit full(1);
        r = delete_pages(pdf, {1}, pdf);
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<PdfError::Message>());
    EXPECT_EQ(r.error().message().rfind("cannot write " + (dir() / "plan.pdf.plenk-").string(), 0), 0u)
        << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(".tmp: File too large (os error 27)")) << r.error().message();
    EXPECT_EQ(read_bytes(pdf), before);
    EXPECT_TRUE(leftovers(dir()).empty());

    // A folder standing where the target goes: refused, and no temporary file is left behind.
    auto target = dir() / "out.pdf";
    fs::create_directories(target / "inside");
    auto e = extract_pages(pdf, {1}, target);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().is<PdfError::Message>());
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_FALSE(fs::exists(temp_path(target)));
}

TEST_F(Tools, SplitEveryNPagesNamesPartsFromTheStem) {
    auto pdf = dir() / "plan.pdf";
    ASSERT_TRUE(extract_pages(fixture("set-12.pdf"), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, pdf));
    auto out = dir() / "parts" / "deeper";
    auto parts = split(pdf, SplitMode::Every{4}, out);
    ASSERT_TRUE(parts) << parts.error().message();
    const std::vector<SplitPart> expected{
        {out / "plan_001.pdf", 1, 4}, {out / "plan_002.pdf", 5, 8}, {out / "plan_003.pdf", 9, 10}};
    EXPECT_EQ(*parts, expected);
    expect_written(out / "plan_001.pdf", sheets({1, 2, 3, 4}));
    expect_written(out / "plan_003.pdf", sheets({9, 10}));

    // Taken names get a number; nothing is overwritten.
    auto again = split(pdf, SplitMode::Every{0}, out);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 10u);
    EXPECT_EQ(again->front().path, out / "plan_001 (2).pdf");
    auto third = split(pdf, SplitMode::Every{20}, out);
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, (std::vector<SplitPart>{{out / "plan_001 (3).pdf", 1, 10}}));
    EXPECT_EQ(page_heads(out / "plan_001.pdf"), sheets({1, 2, 3, 4}));

    auto big = split(fixture("set-12.pdf"), SplitMode::Every{1}, dir() / "ones");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->back().path, dir() / "ones" / "set-12_012.pdf");
}

TEST_F(Tools, SplitByRangesStopsAtTheFirstBadRange) {
    auto pdf = dir() / "plan.pdf";
    ASSERT_TRUE(extract_pages(fixture("set-12.pdf"), {1, 2, 3, 4, 5, 6}, pdf));
    auto out = dir() / "parts";
    auto parts = split(pdf, SplitMode::Ranges{{{2, 3}, {6, 6}}}, out);
    ASSERT_TRUE(parts);
    EXPECT_EQ(*parts, (std::vector<SplitPart>{{out / "plan_001.pdf", 2, 3}, {out / "plan_002.pdf", 6, 6}}));
    expect_written(out / "plan_001.pdf", sheets({2, 3}));

    auto bad = split(pdf, SplitMode::Ranges{{{1, 2}, {5, 3}, {1, 1}}}, dir() / "bad");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "page 3 out of range (1..=6)");
    // A failed split leaves nothing: the part written before is removed, and so is the folder it made.
    EXPECT_FALSE(fs::exists(dir() / "bad"));

    // A folder that was there stays, with what it held.
    fs::create_directory(dir() / "kept");
    std::ofstream(dir() / "kept" / "note.txt") << "mine";
    ASSERT_FALSE(split(pdf, SplitMode::Ranges{{{1, 2}, {5, 3}}}, dir() / "kept"));
    EXPECT_EQ(fs::directory_iterator(dir() / "kept")->path().filename(), "note.txt");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir() / "kept"), fs::directory_iterator()), 1);
}

TEST_F(Tools, SplitByTopLevelBookmarks) {
    auto out = dir() / "parts";
    auto parts = split(fixture("drawing-set.pdf"), SplitMode::Bookmarks{}, out);
    ASSERT_TRUE(parts) << parts.error().message();
    const std::vector<SplitPart> expected{
        {out / "Cover.pdf", 1, 2}, {out / "Plans_ Level 1_2.pdf", 3, 4}, {out / "Details.pdf", 5, 6}};
    EXPECT_EQ(*parts, expected);
    expect_written(out / "Plans_ Level 1_2.pdf", (std::vector<std::string>{"PAGE 3", "PAGE 4"}));

    // Bookmarks on pages 1, 5 and 9 of a 12-page set; pages before the first belong to no part.
    auto set = split(fixture("set-12.pdf"), SplitMode::Bookmarks{}, out);
    ASSERT_TRUE(set);
    EXPECT_EQ(*set, (std::vector<SplitPart>{
                        {out / "Part A.pdf", 1, 4}, {out / "Part B.pdf", 5, 8}, {out / "Part C.pdf", 9, 12}}));

    auto none = split(fixture("text.pdf"), SplitMode::Bookmarks{}, dir() / "never");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "this PDF has no bookmarks to split by");
    EXPECT_FALSE(fs::exists(dir() / "never"));
}

TEST_F(Tools, SplitByBookmarksKeepsTheirOutlineOrder) {
    // 20 pages; top level: page 3, no destination, page 8 (with a child on page 1), page 8 again.
    PdfBuilder b;
    std::vector<int> pages;
    const std::string font = "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >>";
    for (int i = 1; i <= 20; ++i) {
        pages.push_back(b.page({.content = fmt::format("BT /F1 12 Tf 72 700 Td (PAGE {}) Tj ET", i),
                                .resources = font}));
    }
    const int root = b.reserve();
    const int first = b.reserve();
    const int nowhere = b.reserve();
    const int eight = b.reserve();
    const int child = b.reserve();
    const int again = b.reserve();
    b.set(root, fmt::format("<< /Type /Outlines /First {} 0 R /Last {} 0 R /Count 5 >>", first, again));
    b.set(first, fmt::format("<< /Title (A/B: Plans.) /Parent {} 0 R /Next {} 0 R /Dest [{} 0 R /Fit] >>", root,
                             nowhere, pages[2]));
    b.set(nowhere, fmt::format("<< /Title (Notes) /Parent {} 0 R /Prev {} 0 R /Next {} 0 R >>", root, first, eight));
    b.set(eight, fmt::format("<< /Title (Eight) /Parent {} 0 R /Prev {} 0 R /Next {} 0 R /First {} 0 R /Last {} 0 R "
                             "/Count 1 /Dest [{} 0 R /Fit] >>",
                             root, nowhere, again, child, child, pages[7]));
    b.set(child, fmt::format("<< /Title (Child) /Parent {} 0 R /Dest [{} 0 R /Fit] >>", eight, pages[0]));
    b.set(again, fmt::format("<< /Title (Eight) /Parent {} 0 R /Prev {} 0 R /Dest [{} 0 R /Fit] >>", root, eight,
                             pages[7]));
    b.catalog_extra = fmt::format("/Outlines {} 0 R", root);
    auto pdf = dir() / "set.pdf";
    b.write(pdf);
    ASSERT_TRUE(qpdf_clean(pdf));

    auto out = dir() / "parts";
    auto parts = split(pdf, SplitMode::Bookmarks{}, out);
    ASSERT_TRUE(parts) << parts.error().message();
    // Pages 1 and 2 belong to no part; a bookmark on the page of the next one still gets its page; a title that
    // is taken gets a number.
    const std::vector<SplitPart> expected{
        {out / "A_B_ Plans.pdf", 3, 7}, {out / "Eight.pdf", 8, 8}, {out / "Eight (2).pdf", 8, 20}};
    EXPECT_EQ(*parts, expected);
    expect_written(out / "A_B_ Plans.pdf", {"PAGE 3", "PAGE 4", "PAGE 5", "PAGE 6", "PAGE 7"});
    expect_written(out / "Eight.pdf", {"PAGE 8"});
    EXPECT_TRUE(qpdf_clean(out / "Eight (2).pdf"));
    EXPECT_EQ(page_count(out / "Eight (2).pdf"), 13);
}

TEST_F(Tools, SplitByBookmarksMakesNoMorePartsThanPagesAndStopsAtALoop) {
    // Two pages; five top-level bookmarks on page 1 whose last leads back to the second.
    PdfBuilder b;
    const int p1 = b.page({.content = ""});
    b.page({.content = ""});
    const int root = b.reserve();
    std::vector<int> marks;
    for (int i = 0; i < 5; ++i) marks.push_back(b.reserve());
    for (int i = 0; i < 5; ++i) {
        b.set(marks[i], fmt::format("<< /Title (Same) /Parent {} 0 R /Next {} 0 R /Dest [{} 0 R /Fit] >>", root,
                                    marks[i < 4 ? i + 1 : 1], p1));
    }
    b.set(root, fmt::format("<< /Type /Outlines /First {} 0 R /Last {} 0 R /Count 5 >>", marks[0], marks[4]));
    b.catalog_extra = fmt::format("/Outlines {} 0 R", root);
    auto pdf = dir() / "loop.pdf";
    b.write(pdf);
    auto out = dir() / "parts";
    auto parts = split(pdf, SplitMode::Bookmarks{}, out);
    ASSERT_TRUE(parts) << parts.error().message();
    EXPECT_EQ(*parts, (std::vector<SplitPart>{{out / "Same.pdf", 1, 1}, {out / "Same (2).pdf", 1, 2}}));
}

// An input opened once serves its page count and then the tool: the tool reads the bytes already opened, so it
// works on the file as it was opened even when the path no longer leads to it.
TEST_F(Tools, AnOpenedInputServesCountAndToolWithoutOpeningTheFileAgain) {
    auto pdf = five_pages();
    auto in = Input::open(pdf);
    ASSERT_TRUE(in) << in.error().message();
    EXPECT_EQ(in->page_count(), 5u);
    EXPECT_EQ(in->path(), pdf);
    fs::remove(pdf);

    ASSERT_TRUE(extract_pages(*in, {4, 2}, dir() / "x.pdf"));
    expect_written(dir() / "x.pdf", sheets({4, 2}));
    auto parts = split(*in, SplitMode::Every{3}, dir() / "parts");
    ASSERT_TRUE(parts) << parts.error().message();
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ(page_heads((*parts)[1].path), sheets({4, 5}));
    // Pages named twice come from a second document of the same bytes.
    ASSERT_TRUE(reorder_pages(std::move(*in), {3, 1, 3}, dir() / "r.pdf"));
    expect_written(dir() / "r.pdf", sheets({3, 1, 3}));

    auto gone = Input::open(pdf);
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().message().find(pdf.string()), std::string::npos);
}

using testpdf::heavy_set;

// Rewrites the file in place (the same file, not a new one put in its place), with a modification time clearly
// later than the one it had.
void rewrite_in_place(const fs::path& p, const std::string& bytes) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, st.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// An input is read as its parts are needed, while pages are copied and while a document is written. Changed in
// place by another program meanwhile, it would give pages of two versions: nothing is written then, and an edit in
// place leaves the file as the other program wrote it. Replaced by a new file (as every save here does), it is
// still read whole from the file that was opened.
TEST_F(Tools, AnInputChangedInPlaceWhileOpenWritesNothing) {
    const auto pdf = dir() / "set.pdf";
    const std::string before = heavy_set(6), after = heavy_set(7);
    std::ofstream(pdf, std::ios::binary) << before;

    {
        auto in = Input::open(pdf);
        ASSERT_TRUE(in) << in.error().message();
        rewrite_in_place(pdf, after);
        auto r = extract_pages(*in, {5, 2}, dir() / "x.pdf");
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find("was changed by another program while it was read"), std::string::npos)
            << r.error().message();
        EXPECT_FALSE(fs::exists(dir() / "x.pdf"));
        EXPECT_TRUE(leftovers(dir()).empty());
    }
    {
        std::ofstream(pdf, std::ios::binary | std::ios::trunc) << before;
        auto in = Input::open(pdf);
        ASSERT_TRUE(in);
        rewrite_in_place(pdf, after);
        auto r = rotate_pages(std::move(*in), {1}, 1, pdf);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find("was changed by another program while it was read"), std::string::npos)
            << r.error().message();
        EXPECT_EQ(read_bytes(pdf), after);
        EXPECT_TRUE(leftovers(dir()).empty());
    }
    {
        std::ofstream(pdf, std::ios::binary | std::ios::trunc) << before;
        auto in = Input::open(pdf);
        ASSERT_TRUE(in);
        const auto next = dir() / "next.pdf";
        std::ofstream(next, std::ios::binary) << after;
        fs::rename(next, pdf);
        ASSERT_TRUE(extract_pages(*in, {6, 1}, dir() / "x.pdf"));
        EXPECT_TRUE(qpdf_clean(dir() / "x.pdf"));
        ASSERT_EQ(page_heads(dir() / "x.pdf").size(), 2u);
        EXPECT_EQ(page_heads(dir() / "x.pdf")[0].substr(0, 7), "SHEET 6");
    }
}

// The merged document goes to its temporary file as PDFium writes it; a write that fails part-way (here the file
// size limit) fails the merge, leaves the target as it was and removes the temporary file.
TEST_F(Tools, AMergeWhoseWriteFailsLeavesTheTargetAsItWas) {
    const auto target = dir() / "merged.pdf";
    std::ofstream(target) << "the old file";
    const pid_t child = ::fork();
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4000, 4000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto r = merge({fixture("set-12.pdf"), fixture("set-12.pdf")}, target);
        ::_exit(!r && r.error().message().find("too large") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_bytes(target), "the old file");
    EXPECT_TRUE(leftovers(dir()).empty());
    // Without the limit the same merge is written whole.
    ASSERT_TRUE(merge({fixture("set-12.pdf"), fixture("set-12.pdf")}, target));
    EXPECT_TRUE(qpdf_clean(target));
    EXPECT_EQ(page_heads(target).size(), 24u);
}

// set-12 with the objects of pages 2 to 8 cut out: PDFium can't find those pages.
std::string set_with_lost_pages() { return testpdf::pages_cut_out(read_bytes(fixture("set-12.pdf")), 2, 9); }

// Pages lost amid the page tree: every tool fails with the number of the first lost page and writes nothing,
// never crashes (PDFium takes every kid it walks past for a dictionary when it deletes or inserts a page) and never
// writes other pages than asked (PDFium finds the pages of such a tree by the order it is asked for them).
TEST_F(Tools, APageTreeWithLostPagesFailsAtTheFirstLostPage) {
    const auto pdf = dir() / "cut.pdf";
    const auto other = dir() / "other.pdf";
    const std::string bytes = set_with_lost_pages();
    using Result = std::expected<void, PdfError>;
    auto done = [](auto r) -> Result {
        if (!r) return std::unexpected(r.error());
        return {};
    };
    const std::string lost = "pdfium: cannot load page 2";
    const std::string lost_there = "pdfium: cannot load page 2 of " + pdf.string();
    struct Case {
        const char* what;
        std::function<Result()> run;
        std::string error;
    };
    const std::vector<Case> cases{
        {"delete 2-12", [&] { return delete_pages(pdf, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, pdf); }, lost},
        {"delete 10", [&] { return delete_pages(pdf, {10}, pdf); }, lost},
        {"delete 3", [&] { return delete_pages(pdf, {3}, pdf); }, lost},
        {"delete 1", [&] { return delete_pages(pdf, {1}, pdf); }, lost},
        {"rotate 11", [&] { return rotate_pages(pdf, {11}, 1, pdf); }, lost},
        {"insert a blank page", [&] { return insert_blank(pdf, 10, 1, pdf, 612, 792); }, lost},
        {"insert another PDF", [&] { return done(insert_from(pdf, 10, other, pdf)); }, lost},
        {"insert into another PDF", [&] { return done(insert_from(other, 2, pdf, other)); }, lost_there},
        {"extract 1 and 10", [&] { return extract_pages(pdf, {1, 10}, dir() / "x.pdf"); }, lost},
        {"reorder", [&] { return reorder_pages(pdf, {12, 1}, pdf); }, lost},
        {"merge", [&] { return done(merge({other, pdf}, dir() / "m.pdf")); }, lost_there},
        {"split", [&] { return done(split(pdf, SplitMode::Every{4}, dir() / "parts")); }, lost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(pdf, std::ios::binary | std::ios::trunc) << bytes;
        fs::copy_file(fixture("set-12.pdf"), other, fs::copy_options::overwrite_existing);
        const Result r = c.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(read_bytes(pdf), bytes);
        EXPECT_EQ(read_bytes(other), read_bytes(fixture("set-12.pdf")));
        for (const char* name : {"x.pdf", "m.pdf", "parts"}) EXPECT_FALSE(fs::exists(dir() / name)) << name;
        EXPECT_TRUE(leftovers(dir()).empty());
    }
}

// PDFium finds the pages of a tree whose counts are wrong by walking it but deletes them by its counts: asked to
// delete page 2 it deletes page 3. What it wrote is read back and found wrong, so nothing is written.
TEST_F(Tools, APageToolThatPdfiumGetsWrongIsCaughtByReadingItsResultBack) {
    const std::string bytes = testpdf::miscounted_tree();
    const auto pdf = dir() / "counts.pdf";
    std::ofstream(pdf, std::ios::binary) << bytes;
    ASSERT_EQ(page_count(pdf), 4u);

    auto r = delete_pages(pdf, {2}, pdf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), pdf.string() +
                                       " could not be written as asked: its page 2 is not the page it should be (the "
                                       "PDF may be damaged); nothing was written");
    EXPECT_EQ(read_bytes(pdf), bytes);
    EXPECT_TRUE(leftovers(dir()).empty());
}

// A page object that stands twice in the page tree is one page shown twice: turning one turns both, which the
// takeoff can't follow. Refused, also where the size can't tell (a square page); the other pages turn.
TEST_F(Tools, APageShownTwiceIsNotTurnedAlone) {
    PdfBuilder b;
    const int square = b.page({.width = 500, .height = 500, .content = "BT /F1 20 Tf 72 300 Td (TWICE) Tj ET"});
    b.page({.content = "BT /F1 20 Tf 72 700 Td (ONCE) Tj ET"});
    std::string bytes = b.finish();
    const std::string kids = fmt::format("/Kids [{0} 0 R ", square);
    const auto at = bytes.find(kids);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, kids.size(), fmt::format("/Kids [{0} 0 R {0} 0 R ", square));
    bytes.replace(bytes.find("/Count 2"), 8, "/Count 3");
    const auto pdf = dir() / "twice.pdf";
    std::ofstream(pdf, std::ios::binary) << bytes;
    ASSERT_EQ(page_count(pdf), 3u);

    for (std::uint32_t page : {1u, 2u}) {
        auto r = rotate_pages(pdf, {page}, 1, pdf);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), fmt::format("page {} is page {} too (the PDF shows one page twice): turning one "
                                                   "would turn both; nothing was written",
                                                   page, 3 - page));
        EXPECT_EQ(read_bytes(pdf), bytes);
    }
    ASSERT_TRUE(rotate_pages(pdf, {3}, 1, pdf));
    EXPECT_EQ(rotations(pdf), (std::vector<int>{0, 0, 90}));
}

// A PDF without pages has no parts, whatever their size: the result is empty and the folder is made all the same.
TEST_F(Tools, SplittingAPdfWithoutPagesGivesNoPartsAndMakesTheFolder) {
    for (std::uint32_t every : {0u, 1u, 5u}) {
        SCOPED_TRACE(every);
        const fs::path folder = dir() / ("parts-" + std::to_string(every)) / "deeper";
        auto r = split(fixture("no-pages.pdf"), SplitMode::Every{every}, folder);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(r->empty());
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_TRUE(fs::is_empty(folder));
    }
}

TEST_F(Tools, SplitIntoAFileUsedAsAFolderFails) {
    auto blocker = dir() / "file";
    std::ofstream(blocker) << "x";
    auto r = split(fixture("set-12.pdf"), SplitMode::Every{4}, blocker / "parts");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<PdfError::Message>());
}

// The layers of a file as our own reader reads them: the names, then those off by default. A group without a name,
// named by its object number, is "Layer #".
std::pair<std::vector<std::string>, std::vector<std::string>> own_layers(const fs::path& pdf) {
    auto d = Drawing::open(pdf);
    if (!d) return {};
    auto unnumbered = [](std::vector<std::string> names) {
        for (auto& n : names)
            if (n.starts_with("Layer ") && n.find_first_not_of("0123456789", 6) == std::string::npos) n = "Layer #";
        return names;
    };
    return {unnumbered(d->layer_names()), unnumbered(d->default_off_layers())};
}

// A page copied into another PDF brings the groups its content is marked with, and each keeps the state it has in
// its drawing: what the drawing hides stays hidden, in PDFium and in other readers alike, whichever tool copies it
// and however the drawing keeps its configuration.
TEST_F(Tools, CopiedPagesKeepTheLayersTheirPdfHides) {
    struct Config {
        const char* what;
        testpdf::Layered layered;
    };
    const Config configs[] = {
        {"one group off", {}},
        {"all off but one", {.config = "<</BaseState /OFF/ON [5 0 R]/Order [5 0 R [(Inner) 6 0 R 7 0 R]]>>"}},
        {"in an object stream", {.pack = true, .indirect_ocprops = true}},
    };
    const fs::path pdf = dir() / "layered.pdf";
    const fs::path other = dir() / "other.pdf";
    struct Case {
        const char* tool;
        std::function<std::expected<void, PdfError>()> run;
        fs::path out;
        std::uint32_t page;  // where the layered page is in the output
        bool same_layers;    // the output's layers are the drawing's
    };
    auto done = [](auto r) -> std::expected<void, PdfError> {
        if (!r) return std::unexpected(r.error());
        return {};
    };
    const std::vector<Case> cases{
        {"extract", [&] { return extract_pages(pdf, {1}, dir() / "x.pdf"); }, dir() / "x.pdf", 1, true},
        {"split", [&] { return done(split(pdf, SplitMode::Every{1}, dir() / "parts")); },
         dir() / "parts" / "layered_001.pdf", 1, true},
        {"merge", [&] { return done(merge({other, pdf, pdf}, dir() / "m.pdf")); }, dir() / "m.pdf", 7, false},
        {"insert into another PDF", [&] { return done(insert_from(other, 2, pdf, other)); }, other, 2, false},
        {"reorder with a page named twice", [&] { return reorder_pages(pdf, {1, 1}, pdf); }, pdf, 2, false},
    };
    for (const auto& config : configs) {
        const std::string bytes = testpdf::layered_pdf(config.layered);
        std::ofstream(pdf, std::ios::binary | std::ios::trunc) << bytes;
        const std::string shown = squares(pdf, 1, dir());
        const auto layered = own_layers(pdf);
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, {}", config.what, c.tool));
            std::ofstream(pdf, std::ios::binary | std::ios::trunc) << bytes;
            five_pages("other.pdf");
            fs::remove_all(dir() / "parts");
            auto r = c.run();
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_TRUE(qpdf_clean(c.out));
            EXPECT_EQ(squares(c.out, c.page, dir()), shown);
            if (c.same_layers) {
                EXPECT_EQ(own_layers(c.out), layered);
            }
        }
        EXPECT_NE(shown.find('w'), std::string::npos) << shown;  // something is hidden
    }
    // A drawing merged twice brings its groups once, shared by both copies of its pages, each as it is there.
    EXPECT_EQ(own_layers(dir() / "m.pdf").second, (std::vector<std::string>{"Furniture"}));
}

// A big file is imported a part of its pages at a time (PDFium holds what it reads of a file until it closes it):
// the pages come in their order, each whole, layers kept once and hidden where they were; pages that share much
// (an image on every sheet) come in one part, so what they share is written once.
TEST_F(Tools, BigFilesAreImportedInPartsWithWhatTheirPagesShareOnce) {
    std::mt19937 rng(11);
    auto noise = [&](std::size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
        return s;
    };
    constexpr int kSide = 2300;  // an image of 5 MiB
    const std::string image_dict =
        fmt::format("/Type /XObject /Subtype /Image /Width {0} /Height {0} /ColorSpace /DeviceGray /BitsPerComponent 8",
                    kSide);
    // Each page: a blue square on the left in a group shown, its own image on the right in a group hidden; with
    // `shared`, an image on every page too, drawn under the blue square.
    auto drawing = [&](bool shared) {
        PdfBuilder b;
        const int shown = b.add("<< /Type /OCG /Name (Shown) >>");
        const int hidden = b.add("<< /Type /OCG /Name (Hidden) >>");
        const int logo = shared ? b.add_stream(image_dict, noise(std::size_t{kSide} * kSide)) : 0;
        for (int i = 0; i < 4; ++i) {
            const int own = b.add_stream(image_dict, noise(std::size_t{kSide} * kSide));
            b.page({.width = 200,
                    .height = 200,
                    .content = std::string(shared ? "q 50 0 0 50 0 0 cm /L Do Q " : "") +
                               "/OC /s BDC 0 0 1 rg 0 0 90 200 re f EMC /OC /h BDC q 90 0 0 200 110 0 cm /I Do Q EMC",
                    .resources = fmt::format("/Properties << /s {} 0 R /h {} 0 R >> /XObject << /I {} 0 R {} >>",
                                             shown, hidden, own, shared ? fmt::format("/L {} 0 R", logo) : "")});
        }
        b.catalog_extra = fmt::format("/OCProperties << /OCGs [{0} 0 R {1} 0 R] /D << /OFF [{1} 0 R] >> >>", shown,
                                      hidden);
        return b.finish();
    };
    const fs::path big = dir() / "big.pdf";
    write_file(big, drawing(false));
    const fs::path small = five_pages("small.pdf");
    const auto size = [](const fs::path& p) { return static_cast<std::int64_t>(fs::file_size(p)); };
    const std::string look = "bwbww / bwbww / bwbww";
    ASSERT_EQ(squares(big, 4, dir()), look);

    ASSERT_TRUE(merge({small, big, big}, dir() / "m.pdf"));
    EXPECT_TRUE(qpdf_clean(dir() / "m.pdf"));
    ASSERT_EQ(plenk::testing::page_count(dir() / "m.pdf"), 13);
    for (int p = 6; p <= 13; ++p) EXPECT_EQ(squares(dir() / "m.pdf", p, dir()), look) << "page " << p;
    EXPECT_EQ(page_heads(dir() / "m.pdf")[0], sheet(1));
    Groups g = groups_of(dir() / "m.pdf");
    EXPECT_EQ(g.count(), 2);
    EXPECT_EQ(g.hidden(g.props()["/D"]), "Hidden");
    // Each page's image is written once for each time the page is: nothing is copied twice otherwise.
    EXPECT_LT(size(dir() / "m.pdf"), size(small) + 2 * size(big) + (1 << 20));

    // Extract (a page named twice copied again after) and split take their pages in parts too.
    ASSERT_TRUE(extract_pages(big, {4, 2, 3, 1, 4}, dir() / "x.pdf"));
    auto parts = split(big, SplitMode::Every{4}, dir() / "parts");
    ASSERT_TRUE(parts);
    for (const fs::path& out : {dir() / "x.pdf", dir() / "parts" / "big_001.pdf"}) {
        SCOPED_TRACE(out.filename().string());
        EXPECT_TRUE(qpdf_clean(out));
        for (int p = 1; p <= plenk::testing::page_count(out); ++p) EXPECT_EQ(squares(out, p, dir()), look) << p;
        g = groups_of(out);
        EXPECT_EQ(g.count(), 2);
        EXPECT_EQ(g.hidden(g.props()["/D"]), "Hidden");
    }

    ASSERT_TRUE(insert_from(small, 2, big, small));
    EXPECT_TRUE(qpdf_clean(small));
    for (int p = 2; p <= 5; ++p) EXPECT_EQ(squares(small, p, dir()), look) << "page " << p;
    EXPECT_EQ(page_heads(small)[5], sheet(2));

    const fs::path sharing = dir() / "sharing.pdf";
    write_file(sharing, drawing(true));
    ASSERT_TRUE(merge({sharing, five_pages("five.pdf")}, dir() / "s.pdf"));
    EXPECT_TRUE(qpdf_clean(dir() / "s.pdf"));
    for (int p = 1; p <= 4; ++p) EXPECT_EQ(squares(dir() / "s.pdf", p, dir()), squares(sharing, p, dir()));
    EXPECT_LT(size(dir() / "s.pdf"), size(sharing) + size(dir() / "five.pdf") + (1 << 20));
}

// Layers that can't be followed into the output (a page tree whose counts don't hold: our reader can't tell which
// page PDFium copies) are not given up silently: the copy is refused. A drawing without layers is copied as ever.
TEST_F(Tools, PagesWhoseLayersCantBeFollowedAreNotCopied) {
    auto miscount = [](std::string bytes) {
        const auto at = bytes.find("/Count 1");
        bytes.replace(at, 8, "/Count 2");
        return bytes;
    };
    const fs::path pdf = dir() / "layered.pdf";
    std::ofstream(pdf, std::ios::binary) << miscount(testpdf::layered_pdf({}));
    auto r = extract_pages(pdf, {1}, dir() / "x.pdf");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              (dir() / "x.pdf").string() +
                  " could not be written as asked: the layers of its pages can't be kept hidden or shown as in their "
                  "PDF (the page tree of its PDF can't be followed); nothing was written");
    EXPECT_FALSE(fs::exists(dir() / "x.pdf"));
    EXPECT_TRUE(leftovers(dir()).empty());

    PdfBuilder b;
    b.page({.content = "BT /F1 20 Tf 72 700 Td (PLAIN) Tj ET"});
    std::ofstream(pdf, std::ios::binary | std::ios::trunc) << miscount(b.finish());
    ASSERT_TRUE(extract_pages(pdf, {1}, dir() / "x.pdf"));
    EXPECT_EQ(page_count(dir() / "x.pdf"), 1);
}

// A PDF saved after other data (zeros a download left, a header only further on) is read from its header: every
// tool works on it, the scan for the header and over the other data keeps nothing of it, and a header that PDFium
// finds itself (in the first kilobyte) is left to it.
TEST_F(Tools, APdfAfterOtherDataIsReadFromItsHeader) {
    const std::string pdf = read_bytes(five_pages("plan.pdf"));
    struct Case {
        const char* what;
        std::string before;
        std::size_t start;  // where our reader and PDFium begin
    };
    const std::string zeros(3u << 20, '\0');
    const std::vector<Case> cases{
        {"zeros", zeros, zeros.size()},
        {"a header, then zeros", "%PDF-1.7\n" + zeros, 0},
        {"a kilobyte of text", std::string(1000, 'x') + "\n", 0},
    };
    const fs::path path = dir() / "prefixed.pdf";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.before + pdf;
        auto in = Input::open(path);
        ASSERT_TRUE(in) << in.error().message();
        EXPECT_EQ(in->page_count(), 5u);
        EXPECT_EQ(in->bytes()->start(), c.start);
        EXPECT_LT(in->bytes()->bytes_read(), 1u << 20);
        auto r = extract_pages(*in, {4, 2}, dir() / "x.pdf");
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(page_heads(dir() / "x.pdf"), sheets({4, 2}));
        ASSERT_TRUE(delete_pages(path, {1}, path));
        EXPECT_EQ(page_heads(path), sheets({2, 3, 4, 5}));
        EXPECT_TRUE(qpdf_clean(path));
    }
}

// A real-world shape: every "stream" keyword ends in a lone carriage return, and the text is in a script whose
// characters a reader orders for display. Copying and turning its pages works, and each page written is the page
// asked for.
TEST_F(Tools, PagesWhoseStreamKeywordsEndInACarriageReturnAreCopied) {
    PdfBuilder b;
    const int to_unicode = b.add_stream(
        "", "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /Arabic def\n"
            "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
            "4 beginbfchar <0001> <0627> <0002> <0644> <0003> <0633> <0004> <0645> endbfchar\n"
            "endcmap CMapName currentdict /CMap defineresource pop end end");
    const int font = b.add(fmt::format(
        "<< /Type /Font /Subtype /Type0 /BaseFont /ArialUnicode /Encoding /Identity-H /ToUnicode {} 0 R "
        "/DescendantFonts [<< /Type /Font /Subtype /CIDFontType2 /BaseFont /ArialUnicode /CIDSystemInfo "
        "<< /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor << /Type /FontDescriptor "
        "/FontName /ArialUnicode /Flags 4 /FontBBox [0 -200 1000 900] /ItalicAngle 0 /Ascent 900 /Descent -200 "
        "/CapHeight 700 /StemV 80 >> /DW 500 >>] >>",
        to_unicode));
    const std::string resources = fmt::format("/Font << /F1 {} 0 R /F2 << /Type /Font /Subtype /Type1 "
                                              "/BaseFont /Helvetica >> >>",
                                              font);
    for (int i = 1; i <= 3; ++i) {
        std::string words;
        for (int k = 0; k < 40; ++k) words += fmt::format("BT /F1 14 Tf {} {} Td <0004000300020001> Tj ET\n", 500 - 11 * (k % 4), 600 - 12 * k);
        b.page({.content = fmt::format("BT /F2 20 Tf 72 740 Td (ROOM {}) Tj ET\n{}", 100 + i, words),
                .resources = resources});
    }
    std::string bytes = b.finish();
    // Same length: the cross-reference stays right.
    for (std::size_t at = 0; (at = bytes.find("stream\n", at)) != std::string::npos; at += 7) {
        if (at >= 3 && bytes.compare(at - 3, 3, "end") == 0) continue;
        bytes[at + 6] = '\r';
    }
    const fs::path pdf = dir() / "script.pdf";
    std::ofstream(pdf, std::ios::binary) << bytes;
    ASSERT_EQ(page_count(pdf), 3);

    // The room number each page of a file shows.
    auto rooms = [](const fs::path& p) {
        std::vector<std::string> out;
        for (int i = 1; i <= plenk::testing::page_count(p); ++i) {
            const std::string text = page_text(p, i);
            const auto at = text.find("ROOM ");
            out.push_back(at == std::string::npos ? text : text.substr(at, 8));
        }
        return out;
    };
    ASSERT_TRUE(extract_pages(pdf, {3, 1}, dir() / "x.pdf"));
    EXPECT_EQ(rooms(dir() / "x.pdf"), (std::vector<std::string>{"ROOM 103", "ROOM 101"}));
    auto parts = split(pdf, SplitMode::Every{2}, dir() / "parts");
    ASSERT_TRUE(parts) << parts.error().message();
    EXPECT_EQ(rooms(dir() / "parts" / "script_002.pdf"), (std::vector<std::string>{"ROOM 103"}));
    ASSERT_TRUE(rotate_pages(pdf, {2}, 1, pdf));
    EXPECT_EQ(rotations(pdf), (std::vector<int>{0, 90, 0}));
    ASSERT_TRUE(delete_pages(pdf, {1}, pdf));
    EXPECT_EQ(rooms(pdf), (std::vector<std::string>{"ROOM 102", "ROOM 103"}));
}

// Where our own reader takes a page's content otherwise than PDFium (data on the "stream" keyword's own line, a
// stream without data, a length that ends mid-stream), what PDFium copied is judged by PDFium's own look at the page
// in its input: such pages are copied, turned and kept as before, not refused.
TEST_F(Tools, APageOurReaderReadsOtherwiseThanPdfiumIsStillCopied) {
    const std::vector<std::pair<const char*, std::string>> shapes{
        {"data on the keyword's line", "<</Length 41>>\nstream BT /F1 20 Tf 72 700 Td (ODD) Tj ET\nendstream"},
        {"no data", "<</Length -1>>\nstream\nendstream"},
        {"a length that ends mid-stream",
         "<</Length 30>>\nstream\nBT /F1 20 Tf 72 700 Td\n(eendstream is text) Tj ET\nendstream"},
    };
    const fs::path pdf = dir() / "odd.pdf";
    for (const auto& [what, stream] : shapes) {
        SCOPED_TRACE(what);
        const std::string bytes = testpdf::build(
            {{1, "<</Type /Catalog/Pages 2 0 R>>"},
             {2, "<</Type /Pages/Kids [3 0 R 4 0 R]/Count 2/MediaBox [0 0 612 792]"
                 "/Resources <</Font <</F1 <</Type /Font/Subtype /Type1/BaseFont /Helvetica>>>>>>>>"},
             {3, "<</Type /Page/Parent 2 0 R/Contents 5 0 R>>"},
             {4, "<</Type /Page/Parent 2 0 R/Contents 6 0 R/Rotate 90>>"},
             {5, "<<>>", "BT /F1 20 Tf 72 700 Td (PLAIN) Tj ET"},
             {6, stream}},
            {.trailer = "/Root 1 0 R"});
        auto fresh = [&] { std::ofstream(pdf, std::ios::binary | std::ios::trunc) << bytes; };
        fresh();
        auto r = extract_pages(pdf, {2, 1, 2}, dir() / "x.pdf");
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(rotations(dir() / "x.pdf"), (std::vector<int>{90, 0, 90}));
        ASSERT_TRUE(rotate_pages(pdf, {2}, 1, pdf));
        EXPECT_EQ(rotations(pdf), (std::vector<int>{0, 180}));
        fresh();
        ASSERT_TRUE(delete_pages(pdf, {1}, pdf));
        EXPECT_EQ(rotations(pdf), (std::vector<int>{90}));
        fresh();
        ASSERT_TRUE(reorder_pages(pdf, {2, 1}, pdf));
        EXPECT_EQ(page_heads(pdf).back(), "PLAIN");
    }
}


// The encryptions of the drawings below, as qpdf writes them (an empty password opens them).
const std::vector<std::string> kEncryptions{"--encrypt '' owner 128 --use-aes=n --force-V4 --",
                                            "--encrypt '' owner 256 --"};

fs::path encrypted(const fs::path& plain, const fs::path& out, const std::string& how) {
    auto r = run(fmt::format("qpdf --allow-weak-crypto {} {} {}", how, quote(plain), quote(out)));
    EXPECT_EQ(r.status, 0) << r.out;
    return out;
}

// Every stream of `p` decrypts and decodes (qpdf writes it out decrypted and uncompressed without a warning), and
// the document metadata reads as it was written.
::testing::AssertionResult streams_read_back(const fs::path& p) {
    const fs::path clear = p.parent_path() / "clear.pdf";
    auto r = run(fmt::format("qpdf --decrypt --qdf --object-streams=disable {} {}", quote(p), quote(clear)));
    if (r.status != 0) return ::testing::AssertionFailure() << "qpdf --decrypt " << p << ":\n" << r.out;
    if (read_bytes(clear).find(testpdf::kXmp) == std::string::npos)
        return ::testing::AssertionFailure() << p << " lost its document metadata";
    fs::remove(clear);
    return ::testing::AssertionSuccess();
}

bool is_encrypted(const fs::path& p) { return run("qpdf --is-encrypted " + quote(p)).status == 0; }

TEST_F(Tools, EncryptedDrawingsEditedInPlaceReadBackStreamByStream) {
    // PDFium's rewrite of an encrypted file writes the document metadata without its filter and unencrypted, in a
    // file that is still encrypted: each tool that edits a drawing in place must leave every stream readable.
    const fs::path plain = dir() / "plain.pdf";
    testpdf::write_file(plain, testpdf::metadata_pdf(3));
    const fs::path other = dir() / "other.pdf";
    ASSERT_TRUE(extract_pages(fixture("set-12.pdf"), {1}, other));
    const std::vector<std::string> three{"PAGE 1", "PAGE 2", "PAGE 3"};
    struct Case {
        const char* tool;
        std::function<std::expected<void, PdfError>(const fs::path&)> run;
        std::vector<std::string> heads;
        std::vector<int> rotations;
    };
    const std::vector<Case> cases{
        {"rotate", [](const fs::path& p) { return rotate_pages(p, {2}, 1, p); }, three, {0, 90, 0}},
        {"delete", [](const fs::path& p) { return delete_pages(p, {2}, p); }, {"PAGE 1", "PAGE 3"}, {0, 0}},
        {"insert blank", [](const fs::path& p) { return insert_blank(p, 2, 1, p, 612, 792); },
         {"PAGE 1", "", "PAGE 2", "PAGE 3"}, {0, 0, 0, 0}},
        {"reorder", [](const fs::path& p) { return reorder_pages(p, {3, 1, 2}, p); }, {"PAGE 3", "PAGE 1", "PAGE 2"},
         {0, 0, 0}},
        {"insert from",
         [&](const fs::path& p) -> std::expected<void, PdfError> {
             auto n = insert_from(p, 2, other, p);
             if (!n) return std::unexpected(n.error());
             return {};
         },
         {"PAGE 1", sheet(1), "PAGE 2", "PAGE 3"}, {0, 0, 0, 0}},
    };
    for (const std::string& how : kEncryptions) {
        const fs::path enc = encrypted(plain, dir() / "enc.pdf", how);
        ASSERT_TRUE(streams_read_back(enc));
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{} of a file encrypted with {}", c.tool, how));
            const fs::path pdf = dir() / "plan.pdf";
            fs::copy_file(enc, pdf, fs::copy_options::overwrite_existing);
            auto r = c.run(pdf);
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_TRUE(is_encrypted(pdf));
            EXPECT_TRUE(qpdf_clean(pdf));
            EXPECT_TRUE(streams_read_back(pdf));
            EXPECT_EQ(page_heads(pdf), c.heads);
            EXPECT_EQ(rotations(pdf), c.rotations);
            EXPECT_TRUE(leftovers(dir()).empty());
        }
        // The tools that make new documents of its pages write them unencrypted, their pages readable.
        SCOPED_TRACE(fmt::format("new documents of a file encrypted with {}", how));
        const fs::path part = dir() / "part.pdf";
        ASSERT_TRUE(extract_pages(enc, {2, 1}, part));
        const fs::path both = dir() / "both.pdf";
        ASSERT_TRUE(merge({enc, plain}, both));
        auto parts = split(enc, SplitMode::Every{2}, dir() / "parts");
        ASSERT_TRUE(parts);
        ASSERT_EQ(parts->size(), 2u);
        for (const auto& [p, heads] : std::vector<std::pair<fs::path, std::vector<std::string>>>{
                 {part, {"PAGE 2", "PAGE 1"}},
                 {both, {"PAGE 1", "PAGE 2", "PAGE 3", "PAGE 1", "PAGE 2", "PAGE 3"}},
                 {parts->at(0).path, {"PAGE 1", "PAGE 2"}},
                 {parts->at(1).path, {"PAGE 3"}}}) {
            EXPECT_FALSE(is_encrypted(p)) << p;
            EXPECT_TRUE(qpdf_clean(p));
            EXPECT_EQ(page_heads(p), heads) << p;
        }
        fs::remove_all(dir() / "parts");
    }
}

// Four sheets labelled A-101 .. A-104 (one label range with a prefix and a start number), a bookmark to each.
void labelled_set(const fs::path& p) {
    PdfBuilder b;
    std::vector<int> pages;
    const std::string font = "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >>";
    for (int i = 1; i <= 4; ++i)
        pages.push_back(b.page({.content = fmt::format("BT /F1 12 Tf 72 700 Td (PAGE {}) Tj ET", i), .resources = font}));
    const int root = b.reserve();
    std::vector<int> marks;
    for (int i = 0; i < 4; ++i) marks.push_back(b.reserve());
    for (int i = 0; i < 4; ++i) {
        b.set(marks[i], fmt::format("<< /Title (Sheet A-10{}) /Parent {} 0 R {} {} /Dest [{} 0 R /Fit] >>", i + 1, root,
                                    i > 0 ? fmt::format("/Prev {} 0 R", marks[i - 1]) : "",
                                    i < 3 ? fmt::format("/Next {} 0 R", marks[i + 1]) : "", pages[i]));
    }
    b.set(root, fmt::format("<< /Type /Outlines /First {} 0 R /Last {} 0 R /Count 4 >>", marks[0], marks[3]));
    b.catalog_extra =
        fmt::format("/Outlines {} 0 R /PageLabels << /Nums [0 << /S /D /P (A-) /St 101 >>] >>", root);
    b.write(p);
}

// The label of each page and the bookmarks (title and 1-based page, 0 for none) as qpdf reads them from `p`
// decrypted: decimal labels with a prefix, as the fixture above has, and labels without a style ("" and a prefix).
struct QpdfView {
    std::vector<std::string> labels;
    std::vector<std::pair<std::string, int>> bookmarks;
};
QpdfView qpdf_view(const fs::path& p) {
    QpdfView out;
    const fs::path clear = p.parent_path() / "clear.pdf";
    auto d = run(fmt::format("qpdf --decrypt {} {}", quote(p), quote(clear)));
    EXPECT_EQ(d.status, 0) << d.out;
    auto r = run(fmt::format("qpdf --json --json-key=pagelabels --json-key=outlines {}", quote(clear)));
    fs::remove(clear);
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (j.is_discarded()) {
        ADD_FAILURE() << "qpdf --json " << p << ":\n" << r.out;
        return out;
    }
    auto text = [](const nlohmann::json& s) {
        std::string v = s.is_string() ? s.get<std::string>() : "";
        return v.starts_with("u:") ? v.substr(2) : v;
    };
    const int count = plenk::testing::page_count(p);
    for (int page = 0; page < count; ++page) {
        const nlohmann::json* range = nullptr;
        for (const auto& e : j["pagelabels"])
            if (e["index"].get<int>() <= page) range = &e;
        std::string label;
        if (range != nullptr) {
            const auto& l = (*range)["label"];
            if (l.contains("/P")) label = text(l["/P"]);
            if (l.contains("/S") && l["/S"] == "/D")
                label += std::to_string(l.value("/St", 1) + page - (*range)["index"].get<int>());
        }
        out.labels.push_back(label);
    }
    for (const auto& o : j["outlines"])
        out.bookmarks.emplace_back(text(o["title"]), o["destpageposfrom1"].is_number() ? o["destpageposfrom1"].get<int>()
                                                                                        : 0);
    return out;
}

TEST_F(Tools, PageEditsOfAnEncryptedDrawingKeepItsLabelsAndBookmarksWithTheirPages) {
    // The labels and bookmarks are rewritten by an update appended to the engine's copy; in an encrypted drawing
    // that update is encrypted as the rest of it, so readers decrypt the labels' prefixes and the bookmarks' titles.
    const fs::path plain = dir() / "plain.pdf";
    labelled_set(plain);
    ASSERT_TRUE(qpdf_clean(plain));
    const fs::path other = dir() / "other.pdf";
    ASSERT_TRUE(extract_pages(fixture("set-12.pdf"), {1}, other));
    using Marks = std::vector<std::pair<std::string, int>>;
    struct Case {
        const char* tool;
        std::function<std::expected<void, PdfError>(const fs::path&)> run;
        std::vector<std::string> labels;  // "" for a page without one
        Marks bookmarks;                  // page 0: the bookmark leads nowhere
    };
    const std::vector<Case> cases{
        {"delete", [](const fs::path& p) { return delete_pages(p, {1}, p); }, {"A-102", "A-103", "A-104"},
         {{"Sheet A-101", 0}, {"Sheet A-102", 1}, {"Sheet A-103", 2}, {"Sheet A-104", 3}}},
        {"insert blank", [](const fs::path& p) { return insert_blank(p, 2, 1, p, 612, 792); },
         {"A-101", "", "A-102", "A-103", "A-104"},
         {{"Sheet A-101", 1}, {"Sheet A-102", 3}, {"Sheet A-103", 4}, {"Sheet A-104", 5}}},
        {"insert from",
         [&](const fs::path& p) -> std::expected<void, PdfError> {
             auto n = insert_from(p, 1, other, p);
             if (!n) return std::unexpected(n.error());
             return {};
         },
         {"", "A-101", "A-102", "A-103", "A-104"},
         {{"Sheet A-101", 2}, {"Sheet A-102", 3}, {"Sheet A-103", 4}, {"Sheet A-104", 5}}},
        {"reorder", [](const fs::path& p) { return reorder_pages(p, {4, 2, 1}, p); }, {"A-104", "A-102", "A-101"},
         {{"Sheet A-101", 3}, {"Sheet A-102", 2}, {"Sheet A-103", 0}, {"Sheet A-104", 1}}},
    };
    // The unencrypted drawing first: what the encrypted ones must give too.
    std::vector<std::string> encryptions{""};
    encryptions.insert(encryptions.end(), kEncryptions.begin(), kEncryptions.end());
    for (const std::string& how : encryptions) {
        const fs::path source = how.empty() ? plain : encrypted(plain, dir() / "enc.pdf", how);
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{} of a file encrypted with '{}'", c.tool, how));
            const fs::path pdf = dir() / "plan.pdf";
            fs::copy_file(source, pdf, fs::copy_options::overwrite_existing);
            auto r = c.run(pdf);
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(is_encrypted(pdf), !how.empty());
            EXPECT_TRUE(qpdf_clean(pdf));
            EXPECT_TRUE(leftovers(dir()).empty());

            // As PDFium reads it.
            auto d = Drawing::open(pdf);
            ASSERT_TRUE(d) << d.error().message();
            ASSERT_EQ(d->page_count(), static_cast<int>(c.labels.size()));
            for (std::uint32_t i = 0; i < c.labels.size(); ++i) {
                auto label = d->page_label(i + 1);
                ASSERT_TRUE(label) << label.error().message();
                EXPECT_EQ(label->value_or(""), c.labels[i]) << "page " << i + 1;
            }
            Marks seen;
            for (const auto& b : d->outline()) seen.emplace_back(b.title, b.page ? static_cast<int>(*b.page) : 0);
            EXPECT_EQ(seen, c.bookmarks);

            // As qpdf reads it, decrypted.
            const QpdfView q = qpdf_view(pdf);
            EXPECT_EQ(q.labels, c.labels);
            EXPECT_EQ(q.bookmarks, c.bookmarks);
        }
    }
}

TEST_F(Tools, AnEncryptedDrawingWhoseRewriteCantBeCheckedIsLeftAsItWas) {
    // Pages inserted from a file with a stream that doesn't decode: PDFium writes it encrypted as it is, and what
    // it writes then can't be vouched for stream by stream. An unencrypted drawing takes the same pages.
    const fs::path broken = dir() / "broken.pdf";
    testpdf::write_file(broken,
                        testpdf::build({{1, "<</Type /Catalog/Pages 2 0 R>>", {}},
                                        {2, "<</Type /Pages/Kids [3 0 R]/Count 1>>", {}},
                                        {3, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Extra 4 0 R>>", {}},
                                        {4, "<</Filter /FlateDecode>>", std::string("not Flate data at all")}},
                                       {.trailer = "/Root 1 0 R"}));
    const fs::path plain = dir() / "plain.pdf";
    testpdf::write_file(plain, testpdf::metadata_pdf(2));
    for (const std::string& how : kEncryptions) {
        SCOPED_TRACE(how);
        const fs::path pdf = encrypted(plain, dir() / "plan.pdf", how);
        const std::string before = read_bytes(pdf);
        auto r = insert_from(pdf, 2, broken, pdf);
        ASSERT_FALSE(r);
        const std::string message = r.error().message();
        EXPECT_EQ(message.rfind(pdf.string() + " could not be written as asked: the PDF is encrypted and the PDF "
                                               "engine's copy of it can't be checked or put right (its stream ",
                                0),
                  0u)
            << message;
        EXPECT_TRUE(message.ends_with(" doesn't read back); nothing was written")) << message;
        EXPECT_EQ(read_bytes(pdf), before);
        EXPECT_TRUE(leftovers(dir()).empty());
    }
    auto n = insert_from(plain, 2, broken, plain);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(page_heads(plain), (std::vector<std::string>{"PAGE 1", "", "PAGE 2"}));
}

template <class T>
std::expected<void, PdfError> done(const std::expected<T, PdfError>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

// Every file under `folder` (its path there) with its size and a digest of its bytes: what a refused tool must
// leave as it was.
std::map<std::string, std::string> folder_state(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        out[fs::relative(e.path(), folder).string()] =
            e.is_regular_file() ? fmt::format("{} bytes, digest {:x}", fs::file_size(e.path()),
                                              std::hash<std::string>{}(read_bytes(e.path())))
                                : "(folder)";
    return out;
}

const std::string kNeedsPassword = "pdfium: the PDF needs a password to open";

// The drawings the engine can't read the pages of: those that need a password, in every encryption (one whose
// trailer lost the name of its encryption dictionary too), and one whose encryption dictionary is lost, which the
// engine reads as having no page. Each with its refusal.
const std::vector<std::pair<std::string, std::string>> kUnreadable{
    {"locked/password-rc4-40.pdf", kNeedsPassword},
    {"locked/password-rc4-128.pdf", kNeedsPassword},
    {"locked/password-rc4-128-v4.pdf", kNeedsPassword},
    {"locked/password-rc4-128-v4-objstm.pdf", kNeedsPassword},
    {"locked/password-rc4-40-v4.pdf", kNeedsPassword},
    {"locked/password-rc4-40-v4-bits.pdf", kNeedsPassword},
    {"locked/password-rc4-128-v4-clear-metadata.pdf", kNeedsPassword},
    {"locked/password-rc4-40-v4-linearized.pdf", kNeedsPassword},
    {"locked/password-aes-128.pdf", kNeedsPassword},
    {"locked/password-aes-256.pdf", kNeedsPassword},
    {"locked/encryption-lost.pdf",
     "pdfium: the pages of this PDF can't be read: it is encrypted and its encryption dictionary can't be read"},
    {"locked/encrypt-dropped.pdf", kNeedsPassword},
};

// No tool takes a drawing whose pages it can't read for one without pages: each refuses it, whichever input it is,
// with the reason, and writes nothing.
TEST_F(Tools, DrawingsWhosePagesCantBeReadAreRefusedByEveryTool) {
    const fs::path good = dir() / "good.pdf";
    ASSERT_TRUE(extract_pages(fixture("set-12.pdf"), {1, 2}, good));
    const fs::path x = dir() / "x.pdf";
    const std::vector<std::pair<const char*, std::function<std::expected<void, PdfError>()>>> tools{
        {"open", [&]() -> std::expected<void, PdfError> {
             if (auto d = Drawing::open(x); !d) return std::unexpected(d.error());
             return {};
         }},
        {"page count", [&] { return done(page_count(x)); }},
        {"extract", [&] { return extract_pages(x, {1}, dir() / "part.pdf"); }},
        {"split every page", [&] { return done(split(x, SplitMode::Every{1}, dir() / "parts")); }},
        {"split by ranges", [&] { return done(split(x, SplitMode::Ranges{{{1, 1}}}, dir() / "parts")); }},
        {"split by bookmarks", [&] { return done(split(x, SplitMode::Bookmarks{}, dir() / "parts")); }},
        {"merge, first", [&] { return done(merge({x, good}, dir() / "merged.pdf")); }},
        {"merge, second", [&] { return done(merge({good, x}, dir() / "merged.pdf")); }},
        {"delete", [&] { return delete_pages(x, {1}, x); }},
        {"rotate", [&] { return rotate_pages(x, {1}, 1, x); }},
        {"insert blank", [&] { return insert_blank(x, 1, 1, x, 612, 792); }},
        {"insert into it", [&] { return done(insert_from(x, 1, good, x)); }},
        {"insert from it", [&] { return done(insert_from(good, 1, x, good)); }},
        {"reorder", [&] { return reorder_pages(x, {1}, x); }},
    };
    for (const auto& [name, refusal] : kUnreadable) {
        fs::copy_file(fixture(name.c_str()), x, fs::copy_options::overwrite_existing);
        // Not a file written moments ago, which another program may still be writing (looked at again after a while).
        fs::last_write_time(x, fs::file_time_type::clock::now() - std::chrono::hours(1));
        const auto before = folder_state(dir());
        for (const auto& [tool, run] : tools) {
            SCOPED_TRACE(fmt::format("{} of {}", tool, name));
            auto r = run();
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().is<PdfError::Pdfium>());
            EXPECT_EQ(r.error().message(), refusal);
            EXPECT_EQ(folder_state(dir()), before);
        }
    }
}

// The neighbours: a drawing in any of those encryptions that opens without a password is read and copied as
// before, and a page tree read whole that holds no page is a PDF without pages.
TEST_F(Tools, DrawingsThatOpenWithoutAPasswordAndEmptyPageTreesAreStillRead) {
    for (const char* kind : {"rc4-40", "rc4-128", "rc4-128-v4", "rc4-40-v4", "rc4-40-v4-bits",
                             "rc4-128-v4-clear-metadata", "rc4-40-v4-linearized", "aes-128", "aes-256"}) {
        SCOPED_TRACE(kind);
        const fs::path pdf = copy(fmt::format("locked/open-{}.pdf", kind).c_str(), "open.pdf");
        auto d = Drawing::open(pdf);
        ASSERT_TRUE(d) << d.error().message();
        EXPECT_EQ(d->page_count(), 6);
        ASSERT_TRUE(extract_pages(pdf, {5, 1}, dir() / "part.pdf"));
        EXPECT_EQ(page_heads(dir() / "part.pdf"), (std::vector<std::string>{"PAGE 5", "PAGE 1"}));
    }
    auto none = Drawing::open(fixture("no-pages.pdf"));
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(none->page_count(), 0);
    const fs::path good = dir() / "good.pdf";
    ASSERT_TRUE(extract_pages(fixture("set-12.pdf"), {1, 2}, good));
    auto starts = merge({good, fixture("no-pages.pdf"), good}, dir() / "m.pdf");
    ASSERT_TRUE(starts) << starts.error().message();
    EXPECT_EQ(*starts, (std::vector<std::uint32_t>{1, 3, 3}));
    // A written file without pages reads back as one.
    ASSERT_TRUE(extract_pages(good, {}, dir() / "empty.pdf"));
    EXPECT_EQ(page_count(dir() / "empty.pdf"), 0);
}

}  // namespace
}  // namespace plenk::tools
