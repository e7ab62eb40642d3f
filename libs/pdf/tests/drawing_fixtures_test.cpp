// Drawing over the generated test drawings: the multi-feature drawing set, its rewritten and encrypted copies, and
// the broken files.

#include "plenk_build_paths.hpp"
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pdf/lib.hpp"
#include "pdf/tools.hpp"
#include "test_util.hpp"

namespace plenk {
namespace {

// The constructor of this namespace-scope object runs during static initialization, ahead of the
// test bodies, so the choice of PDFium is in place before the first Drawing::open below.
struct UseDevPdfium {
    UseDevPdfium() { testing::use_dev_pdfium(); }
} use_dev_pdfium_once;

std::filesystem::path fixture(const char* name) {
    return std::filesystem::path(PLENK_FIXTURES_DIR) / name;
}

// The parameter is a fixture's file name. Each file given has to yield the same page sizes, labels
// and outline, however its objects are stored.
class DrawingSetTest : public ::testing::TestWithParam<const char*> {};

TEST_P(DrawingSetTest, PageFactsAndBookmarks) {
    auto d = Drawing::open(fixture(GetParam()));
    ASSERT_TRUE(d) << d.error().message();
    ASSERT_EQ(d->page_count(), 6);
    struct Page {
        float w, h;
        const char* label;
    };
    // Width and height in points, then the label. Page numbers start at 1, so page p is entry p -
    // 1. Labels are not page numbers: two roman ones come first and the decimals start again, so
    // page 3 is labelled "1".
    const Page pages[] = {{612, 792, "i"},   {792, 612, "ii"},  {2592, 1728, "1"},
                          {991, 742, "2"},   {595, 842, "3"},   {2384, 1684, "4"}};
    for (std::uint32_t p = 1; p <= 6; ++p) {
        SCOPED_TRACE(p);
        auto size = d->page_size_pt(p);
        ASSERT_TRUE(size);
        EXPECT_FLOAT_EQ(size->first, pages[p - 1].w);
        EXPECT_FLOAT_EQ(size->second, pages[p - 1].h);
        EXPECT_EQ(d->page_label(p)->value_or("<none>"), pages[p - 1].label);
    }
    using outline::Bookmark;
    // The outline is a flat list in reading order: title, page, then nesting depth. "Detail A" at
    // depth 2 lies under "Reflected Ceiling" at 1, which lies under "Plans: Level 1/2" at 0.
    std::vector<Bookmark> want{{"Cover", 1u, 0},   {"Plans: Level 1/2", 3u, 0}, {"Floor Plan", 3u, 1},
                               {"Reflected Ceiling", 4u, 1}, {"Detail A", 4u, 2}, {"Details", 5u, 0},
                               {"Schedules", 6u, 1}};
    EXPECT_EQ(d->outline(), want);
}

// GoogleTest takes only letters, digits and underscores in these names and wants them unique, so
// the file names can't serve. A third file would need a name of its own here, since each index but
// 0 gives "object_streams".
INSTANTIATE_TEST_SUITE_P(Files, DrawingSetTest, ::testing::Values("drawing-set.pdf", "drawing-set-objstm.pdf"),
                         [](const auto& param_info) { return param_info.index == 0 ? "plain" : "object_streams"; });

TEST(DrawingSetFilesTest, BrokenAndLockedFilesAreRefused) {
    struct Case {
        const char* name;
        const char* text;  // a part of the message, or null
    };
    // Where the text is null, only the kind of error is checked, not its wording.
    for (auto c : {Case{"drawing-set-encrypted.pdf", "password"}, Case{"not-a-pdf.pdf", nullptr},
                   Case{"empty.pdf", nullptr}, Case{"no-such-file.pdf", "no-such-file.pdf"}}) {
        SCOPED_TRACE(c.name);
        auto d = Drawing::open(fixture(c.name));
        ASSERT_FALSE(d);
        EXPECT_TRUE(d.error().is<PdfError::Pdfium>());
        if (c.text) {
            EXPECT_NE(d.error().message().find(c.text), std::string::npos) << d.error().message();
        }
    }
}

// Every way the library opens a file (a drawing, a page tool's input) refuses the same hostile inputs before PDFium
// takes them: a FIFO (never waited on), a cross-reference of millions of entries (also one too large for our own
// reader to decode), and a page tool loading a page whose content unpacks beyond the cap.
TEST(DrawingSetFilesTest, EveryReaderRefusesHostileInputs) {
    testing::TempDir tmp;
    const auto fifo = tmp / "f.pdf";
    // Nothing opens the writing end, so a reader that simply opened this path for reading would
    // block and hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Cut off before the file's size, so that one text matches both cross-reference fixtures.
    const std::string xref = "the cross-reference lists over 1000000 objects, more than a file of";
    const struct {
        std::filesystem::path file;
        std::string text;
    } cases[] = {
        {fifo, "pdfium: " + fifo.string() + " is not a regular file"},
        {fixture("hostile/xref-bomb.pdf"), xref},
        {fixture("hostile/xref-bomb-wide.pdf"), xref},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        auto d = Drawing::open(c.file);
        ASSERT_FALSE(d);
        EXPECT_NE(d.error().message().find(c.text), std::string::npos) << d.error().message();
        auto n = tools::page_count(c.file);
        ASSERT_FALSE(n);
        // Both ways in must give the identical message, not just fail alike.
        EXPECT_EQ(n.error().message(), d.error().message());
    }
    // The tool is told to write over its input, so it works on a copy and the shared fixture stays
    // as it is.
    const auto bomb = tmp / "bomb.pdf";
    std::filesystem::copy_file(fixture("hostile/content-bomb.pdf"), bomb);
    const std::string before = testing::read_file(bomb);
    auto turned = tools::rotate_pages(bomb, {1}, 1, bomb);
    ASSERT_FALSE(turned);
    EXPECT_EQ(turned.error().message(), "page 1 has too much content to read (over 256 MB unpacked)");
    // A refused edit must leave the file byte for byte as it was, even with output and input being
    // the same path.
    EXPECT_EQ(testing::read_file(bomb), before);
}

TEST(DrawingSetFilesTest, TruncatedFileEitherOpensRepairedOrIsRefused) {
    // PDFium rebuilds a lost cross-reference table when it can; what it cannot read must be an error, not a crash.
    auto d = Drawing::open(fixture("truncated.pdf"));
    // Either outcome passes. If the file opens, each page it reports must then render or fail with
    // a PDFium error.
    if (!d) {
        EXPECT_TRUE(d.error().is<PdfError::Pdfium>());
        return;
    }
    for (std::uint32_t p = 1; p <= static_cast<std::uint32_t>(d->page_count()); ++p) {
        auto r = d->render(p, {0, 0, 1, 1}, true, 300, 72);
        if (!r) {
            EXPECT_TRUE(r.error().is<PdfError::Pdfium>()) << r.error().message();
        }
    }
}

struct SheetCase {
    std::uint32_t page;
    int dpi;
};

class DrawingSetRender : public ::testing::TestWithParam<SheetCase> {};

TEST_P(DrawingSetRender, MatchesPdftoppm) {
    if (!testing::have_program("pdftoppm")) GTEST_SKIP() << "pdftoppm is not installed";
    testing::TempDir tmp;
    auto c = GetParam();
    auto d = Drawing::open(fixture("drawing-set.pdf"));
    ASSERT_TRUE(d);
    auto ours = d->render(c.page, {0, 0, 1, 1}, false, 0, static_cast<float>(c.dpi));
    ASSERT_TRUE(ours);
    auto stem = tmp / "p";
    // With -singlefile, pdftoppm adds no page number to the name, so the output is the stem plus
    // ".ppm", as read below.
    auto cmd = fmt::format("pdftoppm -cropbox -r {} -f {} -l {} -singlefile '{}' '{}'", c.dpi, c.page, c.page,
                           fixture("drawing-set.pdf").string(), stem.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto theirs = testing::read_ppm(stem.string() + ".ppm");
    ASSERT_TRUE(theirs);
    // Sizes may round differently: page 4 is 991 points wide, which at 50 dpi is 688.2 pixels, so
    // 688 and 689 are both accepted.
    ASSERT_LE(std::abs(static_cast<int>(ours->width) - theirs->width), 1);
    ASSERT_LE(std::abs(static_cast<int>(ours->height) - theirs->height), 1);
    EXPECT_LT(testing::mean_difference(ours->rgba, static_cast<int>(ours->width), static_cast<int>(ours->height),
                                       *theirs),
              2.0);
}

INSTANTIATE_TEST_SUITE_P(Pages, DrawingSetRender,
                         ::testing::Values(SheetCase{1, 72}, SheetCase{2, 72}, SheetCase{3, 36}, SheetCase{4, 50},
                                           SheetCase{5, 100}),
                         [](const auto& param_info) {
                             // Gives names such as "page3_36dpi", which stay unique as long as no
                             // page and resolution pair is listed twice.
                             return fmt::format("page{}_{}dpi", param_info.param.page, param_info.param.dpi);
                         });

}  // namespace
}  // namespace plenk
