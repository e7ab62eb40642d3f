// The PDFium binding, PdfError texts, and Drawing: opening, page facts, renders, bookmarks, reloading.

#include "plenk_build_paths.hpp"
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <thread>

#include <gtest/gtest.h>

#include "pdf/lib.hpp"
#include "page_builder.hpp"
#include "pdf_builder.hpp"
#include "test_util.hpp"

namespace plenk {
namespace {

using testing::PageSpec;
using testing::PdfBuilder;
using testing::TempDir;

// Constructing the object below at namespace scope runs this before main, so PDFium's location is
// settled before any test starts. The child processes started by the search tests run the same
// constructor, since they are this same program.
struct UseDevPdfium {
    UseDevPdfium() { testing::use_dev_pdfium(); }
} use_dev_pdfium_once;

// ---------------------------------------------------------------------------------------------------------------
// Errors and the library search

TEST(PdfErrorTest, TextsOfEveryVariant) {
    // The text passed to NotFound is pasted in whole between the brackets. It can therefore be a
    // list of folders, as here, or a loader's reason, as the damaged library tests below expect.
    EXPECT_EQ(PdfError(PdfError::NotFound{"/a, /b"}).message(), "pdfium library not found (looked in: /a, /b)");
    EXPECT_EQ(PdfError(PdfError::Pdfium{"bad file"}).message(), "pdfium: bad file");
    // The first number is the page asked for and the second the page count, so {0, 3} gives "page
    // 0 out of range (1..=3)". Pages count from 1, which makes 0 itself out of range.
    EXPECT_EQ(PdfError(PdfError::PageOutOfRange{0, 3}).message(), "page 0 out of range (1..=3)");
    EXPECT_EQ(PdfError(PdfError::EmptyRegion{}).message(), "empty render region");
    EXPECT_EQ(PdfError(PdfError::Message{"as is"}).message(), "as is");
    // The kind of error can be asked for apart from its text, and later tests use this where the
    // wording comes from PDFium and isn't fixed.
    EXPECT_TRUE(PdfError(PdfError::EmptyRegion{}).is<PdfError::EmptyRegion>());
}

// Pins the search order, because the first folder that holds a library wins: the environment
// folder, Frameworks beside the executable's folder, the executable's folder itself, then the
// vendored copy in the source tree.
TEST(LibrarySearchTest, EnvironmentFolderComesFirstThenExecutableThenSourceTree) {
    auto dirs = library_dirs();
    ASSERT_GE(dirs.size(), 3u);
    EXPECT_EQ(dirs.front(), std::filesystem::path(std::getenv("PLENK_PDFIUM_DIR")));
    auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    ASSERT_EQ(dirs.size(), 4u);
    EXPECT_EQ(dirs[1], exe / "../Frameworks");
    EXPECT_EQ(dirs[2], exe);
    // Both sides are normalised because the same folder may be spelled in different ways. The weak
    // form also accepts a path whose last parts don't exist.
    EXPECT_EQ(std::filesystem::weakly_canonical(dirs[3]),
              std::filesystem::weakly_canonical(std::filesystem::path(PLENK_SOURCE_DIR) / "vendor/pdfium/lib"));
}

// An environment value that isn't valid UTF-8 is dropped from the list rather than searched or
// reported, which leaves the three fixed folders. The last value is valid UTF-8 outside ASCII and
// must still come first.
TEST(LibrarySearchTest, EnvironmentValueThatIsNotUnicodeIsNotSearched) {
    // Copied into a string because setenv may invalidate the pointer getenv returned. The value is
    // put back at the end, since the other tests in this process read the same variable.
    const std::string saved = std::getenv("PLENK_PDFIUM_DIR");
    // A stray byte, an overlong slash, a surrogate, a value beyond U+10FFFF.
    for (const char* value : {"/opt/\xFF", "/opt/\xE0\x80\xAF", "/opt/\xED\xA0\x80", "/opt/\xF4\x90\x80\x80"}) {
        ::setenv("PLENK_PDFIUM_DIR", value, 1);
        auto dirs = library_dirs();
        EXPECT_EQ(dirs.size(), 3u) << value;
        // The size alone wouldn't show which entry went missing, so this also checks that the bad
        // value isn't the one in front.
        EXPECT_NE(dirs.front(), std::filesystem::path(value));
    }
    ::setenv("PLENK_PDFIUM_DIR", "/opt/\xC3\xA9t\xC3\xA9", 1);
    EXPECT_EQ(library_dirs().front(), std::filesystem::path("/opt/\xC3\xA9t\xC3\xA9"));
    ::setenv("PLENK_PDFIUM_DIR", saved.c_str(), 1);
}

// The search stops at the first file with the right name even if it can't be loaded. The good copy
// in the second folder must not hide the damage in the first, so binding fails with the loader's
// own text.
TEST(LibrarySearchTest, DamagedLibraryShadowsLaterGoodCopyAndGivesLoaderReason) {
    TempDir tmp;
    testing::write_file(tmp / detail::pdfium_file_name(), "this is not a shared library");
    auto r = detail::bind_pdfium({tmp.path(), PLENK_PDFIUM_DEV_DIR});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(detail::pdfium_file_name()), std::string::npos) << r.error();
    // A list of several folders is joined with ", ", as NothingFoundListsTheFoldersSearched shows,
    // so the absence of that separator tells a loader's reason from a folder list.
    EXPECT_EQ(r.error().find(", "), std::string::npos) << "should be the loader's reason, not the folder list";
}

// The child-process half of the test below: it does its work only in a fresh process of this program started by
// that test, whose search folder holds a damaged library (in the normal run it is skipped).
TEST(LibrarySearchProbe, FailureIsKept) {
    // The variable is set only on the command line built by the parent test. Without this check a
    // normal run would go on to remove a file from the real PDFium folder.
    if (std::getenv("PLENK_LIBRARY_SEARCH_PROBE") == nullptr)
        GTEST_SKIP() << "the half of LibrarySearchTest.FailureIsKeptForTheLifeOfTheProcess run in its own process";
    const char* dir = std::getenv("PLENK_PDFIUM_DIR");
    ASSERT_NE(dir, nullptr);
    // The first call meets the damaged file. The file is then removed, so a repeated search would
    // no longer meet it and would end differently. Equal messages from both calls show that the
    // first result is kept.
    auto first = pdfium();
    std::filesystem::remove(std::filesystem::path(dir) / detail::pdfium_file_name());
    auto second = pdfium();
    ASSERT_FALSE(first);
    ASSERT_FALSE(second);
    EXPECT_EQ(first.error().message(), second.error().message());
    // The prefix lets the parent test find this one line among the output gtest prints around it.
    std::printf("PROBE:%s\n", first.error().message().c_str());
}

// Needs a process of its own because pdfium() keeps its first result. Calling it here with a
// damaged library would leave the other tests without PDFium, or find a library already bound.
TEST(LibrarySearchTest, FailureIsKeptForTheLifeOfTheProcess) {
    TempDir tmp;
    testing::write_file(tmp / detail::pdfium_file_name(), "junk");
    // The link is resolved here, in this process. Inside the shell command, /proc/self/exe would
    // name whichever program was reading it.
    auto exe = std::filesystem::read_symlink("/proc/self/exe");
    // Both variables are set for the child alone, so this process keeps its own environment. The
    // filter picks just the probe, and stderr is merged into the pipe so that a failing child's
    // output ends up in the test's message.
    auto cmd = fmt::format("PLENK_LIBRARY_SEARCH_PROBE=1 PLENK_PDFIUM_DIR='{}' '{}' "
                           "--gtest_filter=LibrarySearchProbe.FailureIsKept 2>&1",
                           tmp.path().string(), exe.string());
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, f)) out += buf;
        // pclose returns the child's wait status, which is 0 only if it exited normally with code
        // 0. The expectations inside the probe therefore count here as well.
        EXPECT_EQ(::pclose(f), 0) << out;
    }
    auto at = out.find("PROBE:");
    ASSERT_NE(at, std::string::npos) << out;
    // Takes the text between the six characters of "PROBE:" and the end of the line. For
    // "PROBE:bound\n" at position 0 the newline is at 11, so the length is 11 - 0 - 6 = 5.
    auto line = out.substr(at + 6, out.find('\n', at) - at - 6);
    // The wording is that of NotFound even though a file was found: the loader's reason takes the
    // place of the folder list, which is why the file name must appear in the line.
    EXPECT_TRUE(line.starts_with("pdfium library not found (looked in: ")) << line;
    EXPECT_NE(line.find(detail::pdfium_file_name()), std::string::npos) << line;
}

// The child-process half of the tests below: a library search over the folders named by PLENK_SEARCH_PROBE (split
// at "|"), run in a fresh process of this program, since the system's search by the bare name finds a library this
// process has loaded already (in the normal run it is skipped).
TEST(LibrarySearchProbe, Search) {
    const char* dirs = std::getenv("PLENK_SEARCH_PROBE");
    if (dirs == nullptr) GTEST_SKIP() << "the half of the LibrarySearchTest cases run in their own process";
    std::vector<std::filesystem::path> folders;
    // Splits at each bar and keeps empty parts. "a|b" gives "a", then drops two characters and
    // gives "b". Text without a bar gives one folder, so an empty text means one empty folder and
    // not an empty list.
    for (std::string_view rest = dirs;;) {
        const auto bar = rest.find('|');
        folders.emplace_back(std::string(rest.substr(0, bar)));
        // The last part has been added by now, because substr with npos as its length takes all
        // that remains. Leaving here also keeps npos + 1, which is 0, out of remove_prefix.
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
    // Calls the search directly instead of pdfium(), so the folders come from the parent test
    // alone and not from library_dirs().
    auto r = detail::bind_pdfium(folders);
    std::printf("PROBE:%s\n", r ? "bound" : ("failed: " + r.error()).c_str());
}

// The result of a library search over `dirs` in a fresh process started in `cwd` with LD_LIBRARY_PATH set to
// `library_path`: "bound", or "failed: " and the failure text.
std::string search_in_fresh_process(const std::vector<std::filesystem::path>& dirs, const std::filesystem::path& cwd,
                                    const std::string& library_path) {
    // Joined with the same bar the probe splits at, so a folder name must not contain one. A
    // single folder gets no bar, and {""} stays an empty text that the probe reads as one empty
    // folder.
    std::string joined;
    for (std::size_t i = 0; i < dirs.size(); ++i) joined += (i > 0 ? "|" : "") + dirs[i].string();
    // Must be the absolute path, since the command changes the working directory before it starts
    // the program.
    auto exe = std::filesystem::read_symlink("/proc/self/exe");
    // LD_LIBRARY_PATH has to be set before the child starts, because the dynamic loader reads it
    // at program start. Changing it from inside a running process would not alter the search.
    auto cmd = fmt::format("cd '{}' && PLENK_SEARCH_PROBE='{}' LD_LIBRARY_PATH='{}' '{}' "
                           "--gtest_filter=LibrarySearchProbe.Search 2>&1",
                           cwd.string(), joined, library_path, exe.string());
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, f)) out += buf;
        EXPECT_EQ(::pclose(f), 0) << out;
    }
    auto at = out.find("PROBE:");
    // Without a PROBE line the whole output is returned, so the comparison in the calling test
    // fails and shows what the child printed instead.
    return at == std::string::npos ? out : out.substr(at + 6, out.find('\n', at) - at - 6);
}

// Of the three folders only the first exists, and it is empty. Folders that are missing and
// folders without the library are listed alike, in search order, with nothing added by the last
// try of the system's search.
TEST(LibrarySearchTest, NothingFoundListsTheFoldersSearched) {
    TempDir tmp;
    std::filesystem::create_directories(tmp / "a");
    auto text = search_in_fresh_process({tmp / "a", tmp / "b", tmp / "c"}, tmp.path(), "/nonexistent");
    EXPECT_EQ(text, fmt::format("failed: {}, {}, {}", (tmp / "a").string(), (tmp / "b").string(), (tmp / "c").string()));
    EXPECT_EQ(PdfError(PdfError::NotFound{"/a, /b"}).message(), "pdfium library not found (looked in: /a, /b)");
}

// An empty folder name resolves against the child's working directory: the same list binds when
// started in the PDFium folder and fails in an empty one. The failure text is then just the empty
// name, so nothing follows "failed: ".
TEST(LibrarySearchTest, EmptyFolderMeansTheWorkingDirectory) {
    EXPECT_EQ(search_in_fresh_process({""}, PLENK_PDFIUM_DEV_DIR, "/nonexistent"), "bound");
    TempDir tmp;
    EXPECT_EQ(search_in_fresh_process({""}, tmp.path(), "/nonexistent"), "failed: ");
}

// When no folder holds the library, the system's own search (here LD_LIBRARY_PATH) is tried last; when that finds
// nothing either, the folders searched are the reason, not the system loader's complaint.
TEST(LibrarySearchTest, ALibraryOnTheSystemSearchPathIsFoundWhenNoFolderHoldsOne) {
    // The folders a and b are not created, so both runs reach the system's search. Only
    // LD_LIBRARY_PATH differs between them, which makes it the sole reason for the first one
    // binding.
    TempDir tmp;
    EXPECT_EQ(search_in_fresh_process({tmp / "a", tmp / "b"}, tmp.path(), PLENK_PDFIUM_DEV_DIR), "bound");
    EXPECT_EQ(search_in_fresh_process({tmp / "a", tmp / "b"}, tmp.path(), "/nonexistent"),
              fmt::format("failed: {}, {}", (tmp / "a").string(), (tmp / "b").string()));
}

// ---------------------------------------------------------------------------------------------------------------
// Test drawings

// Four pages: letter, letter rotated 90, a tabloid sheet with a crop box, a small one. Labels i, ii, A-1, A-2.
std::string four_pages() {
    // The page facts and pixels checked by the DrawingTest cases come from the numbers here, so
    // changing a page means changing those tests too.
    PdfBuilder b;
    const std::string font = "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >>";
    b.page({.content = "0 0 0 rg 72 600 200 100 re f 0 0 1 RG 8 w 100 100 m 500 400 l S "
                       "BT /F1 36 Tf 72 700 Td (Sheet One) Tj ET",
            .resources = font});
    b.page({.content = "1 0 0 rg 72 72 300 150 re f BT /F1 24 Tf 72 500 Td (Rotated) Tj ET",
            .resources = font, .rotate = 90});
    // The crop box cuts the 1224 x 792 sheet to 1050 - 50 = 1000 by 700 - 100 = 600 points, and
    // that visible size is what page_size_pt must report.
    b.page({.width = 1224, .height = 792, .content = "0 g 100 150 200 300 re f 0 0 1 rg 400 400 400 300 re f",
            .crop = "[50 100 1050 700]"});
    b.page({.width = 300, .height = 200, .content = "0 1 0 rg 10 10 280 180 re f"});
    // The keys are 0-based page indexes at which a numbering range starts. Pages 1 and 2 get lower
    // case roman numerals, and from index 2 the prefix A- goes with decimals that start again at
    // 1.
    b.catalog_extra = "/PageLabels << /Nums [0 << /S /r >> 2 << /P (A-) /S /D >>] >>";
    return b.finish();
}

// Gives each test its own freshly written and opened copy of the four pages. gtest skips the test
// body when an ASSERT in SetUp fails, so the tests use drawing_ without checking that it holds a
// value.
class DrawingTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = tmp_ / "set.pdf";
        testing::write_file(path_, four_pages());
        auto d = Drawing::open(path_);
        ASSERT_TRUE(d) << d.error().message();
        drawing_.emplace(std::move(*d));
    }
    TempDir tmp_;
    std::filesystem::path path_;
    // Optional because opening can fail and happens only in SetUp. Declared last, it is destroyed
    // first, so the document is closed before tmp_ is destroyed.
    std::optional<Drawing> drawing_;
};

TEST_F(DrawingTest, PageCountSizesAndLabels) {
    auto& d = *drawing_;
    EXPECT_EQ(d.page_count(), 4);
    struct Case {
        std::uint32_t page;
        float w, h;
        const char* label;
    };
    // Sizes are those of the page as seen: page 2 is 612 x 792 turned by 90 degrees and so reads
    // 792 x 612, and page 3 has the size of its crop box.
    for (auto c : {Case{1, 612, 792, "i"}, Case{2, 792, 612, "ii"}, Case{3, 1000, 600, "A-1"},
                   Case{4, 300, 200, "A-2"}}) {
        SCOPED_TRACE(c.page);
        auto size = d.page_size_pt(c.page);
        ASSERT_TRUE(size);
        EXPECT_FLOAT_EQ(size->first, c.w);
        EXPECT_FLOAT_EQ(size->second, c.h);
        auto label = d.page_label(c.page);
        ASSERT_TRUE(label);
        // A label has two layers: the outer result tells whether the page could be asked at all,
        // the inner optional whether it has a label.
        EXPECT_EQ(label->value_or("<none>"), c.label);
    }
}

TEST_F(DrawingTest, PagesOutsideTheDocumentAreRefused) {
    auto& d = *drawing_;
    // One below the first page, one past the last, and a number too large for a signed 32-bit int:
    // converted to one, 4000000000 would become -294967296 and slip past a check for too large
    // pages alone.
    for (std::uint32_t page : {0u, 5u, 4000000000u}) {
        auto want = fmt::format("page {} out of range (1..=4)", page);
        EXPECT_EQ(d.page_size_pt(page).error().message(), want);
        EXPECT_EQ(d.page_label(page).error().message(), want);
        EXPECT_EQ(d.render(page, {0, 0, 1, 1}, false, 0, 72).error().message(), want);
        EXPECT_TRUE(d.search_page(page, "x", false, false, 10).error().is<PdfError::PageOutOfRange>());
        EXPECT_TRUE(d.text_runs(page, std::nullopt, 10).error().is<PdfError::PageOutOfRange>());
        EXPECT_TRUE(d.segments(page).error().is<PdfError::PageOutOfRange>());
    }
}

// A document without /PageLabels isn't an error: the call succeeds and holds no label.
TEST(DrawingLabelTest, PageWithoutLabelHasNone) {
    TempDir tmp;
    PdfBuilder b;
    b.page({.content = ""});
    testing::write_file(tmp / "a.pdf", b.finish());
    auto d = Drawing::open(tmp / "a.pdf");
    ASSERT_TRUE(d);
    auto label = d->page_label(1);
    ASSERT_TRUE(label);
    EXPECT_FALSE(label->has_value());
}

TEST(DrawingOpenTest, BadFilesGiveEngineErrors) {
    TempDir tmp;
    testing::write_file(tmp / "notes.pdf", "just some text, not a PDF at all\n");
    auto whole = four_pages();
    // The first 40 bytes keep the start of a real PDF but lose its cross-reference table and
    // trailer, which a writer puts at the end.
    testing::write_file(tmp / "cut.pdf", whole.substr(0, 40));
    std::filesystem::create_directories(tmp / "folder.pdf");
    // Four different causes, namely no file, a file of another kind, a truncated one and a folder,
    // must all arrive as the same kind of error, so callers need a single path for them.
    for (const char* name : {"missing.pdf", "notes.pdf", "cut.pdf", "folder.pdf"}) {
        SCOPED_TRACE(name);
        auto d = Drawing::open(tmp / name);
        ASSERT_FALSE(d);
        EXPECT_TRUE(d.error().is<PdfError::Pdfium>());
        EXPECT_TRUE(d.error().message().starts_with("pdfium: ")) << d.error().message();
    }
    EXPECT_NE(Drawing::open(tmp / "missing.pdf").error().message().find("missing.pdf"), std::string::npos);
}

TEST(DrawingOpenTest, EncryptedFileIsRefusedWithoutPassword) {
    if (!testing::have_program("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    TempDir tmp;
    testing::write_file(tmp / "plain.pdf", four_pages());
    // The first word after --encrypt is the password needed to open the file and the second the
    // owner's. As the first isn't empty, the copy can't be opened without one.
    auto cmd = fmt::format("qpdf --encrypt secret owner 256 -- '{}' '{}'", (tmp / "plain.pdf").string(),
                           (tmp / "locked.pdf").string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto d = Drawing::open(tmp / "locked.pdf");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "pdfium: the PDF needs a password to open");
}

// ---------------------------------------------------------------------------------------------------------------
// Renders

TEST_F(DrawingTest, WholePageAt72DpiIsOnePixelPerPoint) {
    // The arguments are the page, the region as fractions of the page, whether to cap the size,
    // the cap in pixels and the dpi. With the cap off, its value of 0 plays no part.
    auto r = drawing_->render(1, {0, 0, 1, 1}, false, 0, 72);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->width, 612u);
    EXPECT_EQ(r->height, 792u);
    EXPECT_EQ(r->page_width, 612);
    EXPECT_EQ(r->page_height, 792);
    EXPECT_EQ(r->rect, (FracRect{0, 0, 1, 1}));
    EXPECT_FLOAT_EQ(r->dpi, 72);
    // Four bytes a pixel with no padding between rows: 612 * 792 * 4 = 1,938,816. The index in px
    // relies on this.
    ASSERT_EQ(r->rgba.size(), 612u * 792 * 4);
    // The black box at (72..272, 600..700) in PDF space is at rows 92..192 from the top; white and opaque elsewhere.
    auto px = [&](int x, int y) { return &r->rgba[(static_cast<std::size_t>(y) * 612 + x) * 4]; };
    EXPECT_EQ(px(150, 140)[0], 0);
    EXPECT_EQ(px(150, 140)[3], 255);
    EXPECT_EQ(px(5, 5)[0], 255);
    EXPECT_EQ(px(5, 5)[3], 255);
}

TEST_F(DrawingTest, RegionIsClampedToThePage) {
    // The region runs from -0.5 to 0.5 on both axes. It is cut at the page edge and not shifted
    // inwards, which leaves 0 to 0.5, or 306 x 396 pixels.
    auto r = drawing_->render(1, {-0.5, -0.5, 1, 1}, false, 0, 72);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->width, 306u);
    EXPECT_EQ(r->height, 396u);
    EXPECT_EQ(r->rect, (FracRect{0, 0, 0.5, 0.5}));
    auto whole = drawing_->render(1, {0, 0, 1, 1}, false, 0, 72);
    // Compares every seventh row with the same row of the full page. The two buffers have
    // different row lengths, 306 and 612 pixels, so each needs its own offset for row y.
    for (std::uint32_t y = 0; y < r->height; y += 7) {
        ASSERT_EQ(0, std::memcmp(&r->rgba[y * r->width * 4], &whole->rgba[y * 612 * 4], r->width * 4)) << y;
    }
}

TEST_F(DrawingTest, EmptyRegionsAreRefused) {
    const double nan = std::nan("");
    // No width, wholly right of the page, wholly above it (-2 to -1), and NaN as a position or a
    // size. NaN makes every ordered comparison false, so a check such as w <= 0 alone would let it
    // through.
    for (FracRect region : {FracRect{0.2, 0.2, 0, 0.5}, FracRect{1.5, 0, 1, 1}, FracRect{0, -2, 1, 1},
                            FracRect{nan, 0, 1, 1}, FracRect{0, 0, 1, nan}}) {
        auto r = drawing_->render(1, region, false, 0, 72);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "empty render region");
    }
}

TEST_F(DrawingTest, RegionCoversWholePixelsAroundTheAskedArea) {
    // Smaller than a pixel: one pixel, and the rect is that pixel.
    auto r = drawing_->render(4, {0.5001, 0.5001, 0.0001, 0.0001}, false, 0, 72);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->width, 1u);
    EXPECT_EQ(r->height, 1u);
    // On the 300 x 200 page the region covers x 150.03 to 150.06 and y 100.02 to 100.04. Rounding
    // the start down and the end up gives pixel 150 to 151 and row 100 to 101.
    EXPECT_DOUBLE_EQ(r->rect.x, 150.0 / 300);
    EXPECT_DOUBLE_EQ(r->rect.w, 1.0 / 300);
    EXPECT_DOUBLE_EQ(r->rect.y, 100.0 / 200);
    EXPECT_DOUBLE_EQ(r->rect.h, 1.0 / 200);
    // A region between pixel edges is widened outwards on both sides.
    auto s = drawing_->render(4, {0.101, 0.205, 0.3, 0.2}, false, 0, 144);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->page_width, 600);
    EXPECT_EQ(s->page_height, 400);
    // The left edge 60.6 goes down to 60 and the right edge 240.6 up to 241, which makes 181
    // pixels. The returned rect describes those whole pixels, so it starts at 0.1 and encloses the
    // area asked for.
    EXPECT_EQ(s->width, static_cast<std::uint32_t>(std::ceil(0.401 * 600) - std::floor(0.101 * 600)));
    EXPECT_LE(s->rect.x, 0.101);
    EXPECT_GE(s->rect.x + s->rect.w, 0.401);
}

TEST(DrawingRenderTest, CapLowersTheResolutionOfLargeSheets) {
    TempDir tmp;
    PdfBuilder b;
    b.page({.width = 2592, .height = 1728, .content = "0 g 0 0 100 100 re f"});
    testing::write_file(tmp / "sheet.pdf", b.finish());
    auto d = Drawing::open(tmp / "sheet.pdf");
    ASSERT_TRUE(d);
    auto capped = d->render(1, {0, 0, 1, 1}, true, 4096, 300);
    ASSERT_TRUE(capped);
    // At 300 dpi the 2592 point width would be 10800 pixels. Fitting it into 4096 gives 4096 /
    // 2592 * 72 = 113.78 dpi, and the height becomes 1728 * 113.78 / 72 = 2730.7, so 2731.
    EXPECT_NEAR(capped->dpi, 113.7778, 1e-3);
    EXPECT_EQ(capped->page_width, 4096);
    EXPECT_EQ(capped->width, 4096u);
    EXPECT_EQ(capped->page_height, 2731);
    // Within the budget the cap changes nothing; without the cap the dpi is used as given.
    auto small = d->render(1, {0, 0, 0.1, 0.1}, true, 4096, 300);
    ASSERT_TRUE(small);
    // The cap counts the pixels of the region, not of the page: a tenth of the sheet is 1080 x 720
    // at 300 dpi and fits, though the whole page at that resolution would not.
    EXPECT_FLOAT_EQ(small->dpi, 300);
    auto uncapped = d->render(1, {0, 0, 0.01, 0.01}, false, 100, 300);
    ASSERT_TRUE(uncapped);
    // This region is 108 pixels wide and so over the 100 given as the cap, yet the dpi stays at
    // 300 because the flag is off.
    EXPECT_FLOAT_EQ(uncapped->dpi, 300);
    EXPECT_EQ(uncapped->page_width, 10800);
}

TEST_F(DrawingTest, ResolutionsAtOrBelowZeroGiveAOnePixelPage) {
    // The page size in pixels has a floor of one, whatever the cap flag. The region 0.25 to 0.75
    // of that single pixel widens to all of it, so the returned rect is the full page.
    for (float dpi : {0.0f, -300.0f, -1e30f}) {
        for (bool cap : {false, true}) {
            auto r = drawing_->render(1, {0.25, 0.25, 0.5, 0.5}, cap, 4096, dpi);
            ASSERT_TRUE(r) << dpi << ": " << r.error().message();
            EXPECT_EQ(r->page_width, 1) << dpi;
            EXPECT_EQ(r->page_height, 1) << dpi;
            EXPECT_EQ(r->width, 1u);
            EXPECT_EQ(r->height, 1u);
            EXPECT_EQ(r->rect, (FracRect{0, 0, 1, 1}));
        }
    }
}

TEST_F(DrawingTest, SizesThatWouldOverflowAreRefused) {
    // At 1e9 dpi the page is 612 / 72 * 1e9 = 8.5e9 pixels wide, beyond a 32-bit int. 3e38 is
    // close to the largest float, so multiplying it by 8.5 in that type gives infinity.
    for (float dpi : {1e9f, 3e38f}) {
        auto r = drawing_->render(1, {0, 0, 1, 1}, false, 0, dpi);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<PdfError::Message>());
        EXPECT_NE(r.error().message().find("too large"), std::string::npos) << r.error().message();
    }
    // A tiny region of a huge page is fine: only the region is rasterised.
    auto r = drawing_->render(1, {0.5, 0.5, 0.00001, 0.00001}, false, 0, 1e6f);
    ASSERT_TRUE(r) << r.error().message();
    // The page would be 612 / 72 * 1e6 = 8,500,000 pixels wide, while the region takes about 85 of
    // them. The size limit must therefore look at the region when it judges memory.
    EXPECT_GT(r->page_width, 8'000'000);
    EXPECT_LT(r->width, 200u);
}

// The crop box flag is needed because pdftoppm draws the media box unless told otherwise, while
// render draws the visible box. The two differ on page 3 only.
struct PopplerCase {
    std::uint32_t page;
    int dpi;
    bool cropbox;
};

// Adds parameters through the interface class, because DrawingTest already derives from
// ::testing::Test and TestWithParam would bring in a second copy of that base.
class RenderMatchesPoppler : public DrawingTest, public ::testing::WithParamInterface<PopplerCase> {};

// Compares the render with that of an independent program. Two rasterisers smooth edges
// differently, so the test asks for a small mean difference and not for equal pixels.
TEST_P(RenderMatchesPoppler, SamePixelsAsPdftoppm) {
    if (!testing::have_program("pdftoppm")) GTEST_SKIP() << "pdftoppm is not installed";
    auto c = GetParam();
    auto ours = drawing_->render(c.page, {0, 0, 1, 1}, false, 0, static_cast<float>(c.dpi));
    ASSERT_TRUE(ours);
    auto stem = tmp_ / "poppler";
    // With -singlefile the output is the stem plus .ppm, without a page number, so the name read
    // back below is known beforehand.
    auto cmd = fmt::format("pdftoppm -r {} -f {} -l {} {} -singlefile '{}' '{}'", c.dpi, c.page, c.page,
                           c.cropbox ? "-cropbox" : "", path_.string(), stem.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto theirs = testing::read_ppm(stem.string() + ".ppm");
    ASSERT_TRUE(theirs);
    // The two programs may round a fractional page size differently, so one pixel either way is
    // accepted.
    ASSERT_LE(std::abs(static_cast<int>(ours->width) - theirs->width), 1);
    ASSERT_LE(std::abs(static_cast<int>(ours->height) - theirs->height), 1);
    EXPECT_LT(testing::mean_difference(ours->rgba, static_cast<int>(ours->width), static_cast<int>(ours->height),
                                       *theirs),
              2.0);
}

INSTANTIATE_TEST_SUITE_P(Pages, RenderMatchesPoppler,
                         ::testing::Values(PopplerCase{1, 72, false}, PopplerCase{1, 150, false},
                                           PopplerCase{2, 100, false}, PopplerCase{3, 72, true},
                                           PopplerCase{4, 300, false}),
                         [](const auto& param_info) {
                             // gtest needs names that are unique and made of letters, digits and
                             // underscores, such as page3_72dpi_cropbox.
                             return fmt::format("page{}_{}dpi{}", param_info.param.page, param_info.param.dpi,
                                                param_info.param.cropbox ? "_cropbox" : "");
                         });

// A page with `content` and a filled text field over x 100..300, y 600..650; with `shared_levels`, the field hangs
// below that many levels of parents that each name their kid twice.
std::string form_pdf(const std::string& content, int shared_levels = 0) {
    PdfBuilder b;
    int ap = b.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 200 50]", "0 0 0 rg 0 0 200 50 re f");
    // The page lists the field as an annotation and the field names its page, so one object number
    // must exist before either is written. The field's body follows with set once the page number
    // is known.
    int field = b.reserve();
    int page = b.page({.content = content, .extra = fmt::format("/Annots [{} 0 R]", field)});
    b.set(field, fmt::format("<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (x) /Rect [100 600 300 650] "
                             "/P {} 0 R /F 4 /AP << /N {} 0 R >> >>",
                             page, ap));
    int root = field;
    // Each round wraps the current root in a parent that lists it twice, so the number of paths to
    // the field doubles while the file grows by one object. Three levels already give 8 paths.
    // With no levels, the field itself is the root.
    for (int level = 0; level < shared_levels; ++level) {
        const int parent = b.reserve();
        b.set(parent, fmt::format("<< /Kids [{0} 0 R {0} 0 R] >>", root));
        root = parent;
    }
    b.catalog_extra = fmt::format("/AcroForm << /Fields [{} 0 R] >>", root);
    return b.finish();
}

// The red of the pixel (x, y) from the top left of page 1 of `pdf` drawn at 72 dpi.
int red_at(const std::string& pdf, std::uint32_t x, std::uint32_t y) {
    TempDir tmp;
    testing::write_file(tmp / "form.pdf", pdf);
    auto d = Drawing::open(tmp / "form.pdf");
    // ASSERT needs a function that returns void, so the failure is recorded with EXPECT and
    // followed by an early return. The -1 would pass the callers' "less than 64" checks, but the
    // test has been marked as failed by then.
    EXPECT_TRUE(d);
    if (!d) return -1;
    auto r = d->render(1, {0, 0, 1, 1}, false, 0, 72);
    EXPECT_TRUE(r);
    if (!r) return -1;
    return r->rgba[(std::size_t{y} * r->width + x) * 4];
}

TEST(DrawingRenderTest, FormFieldAppearancesAreDrawn) {
    // The field's box spans x 100..300 and y 142..192 from the top.
    EXPECT_LT(red_at(form_pdf(""), 200, 167), 64);
}

// A form whose fields share their kids down 26 levels (PDFium would follow all 2^26 paths when it loads the form):
// the page is drawn without loading the form, and so without its fields.
TEST(DrawingRenderTest, AFormWhoseFieldsShareTheirKidsIsDrawnWithoutLoadingIt) {
    // The page's own rectangle spans x 100..300 and y 642..692 from the top.
    EXPECT_LT(red_at(form_pdf("0 0 0 rg 100 100 200 50 re f", 26), 200, 667), 64);
}

// ---------------------------------------------------------------------------------------------------------------
// Renders in bands

// What a busy sheet holds.
enum Holds : unsigned {
    kStrokes = 1,       // thin and wide strokes at all angles, dashed ones
    kFills = 2,         // curved shapes, filled, even-odd, half transparent
    kText = 4,          // labels at several sizes, some turned
    kSoftMask = 8,      // a fill through a luminosity soft mask
    kImages = 16,       // an image stretched over the page and a turned one
    kShading = 32,      // a radial shading
    kPattern = 64,      // a tiling pattern fill
    // The flags are separate bits, so this is 1 | 2 | 4 = 7. It names the mix that
    // BandsGiveThePixelsOfOneRender expects to be drawn in more than one band.
    kLineWork = kStrokes | kFills | kText,
};

// A sheet placed by a fixed pseudo-random sequence, so that much of it crosses band edges.
std::string busy_sheet_content(double width, double height, unsigned seed, unsigned holds) {
    // A fixed seed gives the same page on each run of a build. The exact numbers may differ
    // between standard libraries, which does no harm because the tests compare two renders of the
    // same file and not stored pixels.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> X(0, width), Y(0, height), L(-60, 60), U(0, 1);
    std::string c;
    if (holds & kImages) {
        // An image a fraction of a point in size, smaller than a pixel at the resolutions used,
        // beside a stretched one and a turned one below. Images come first, so the other marks are
        // painted over them.
        c += "q 0.2 0 0 0.15 40 30 cm /Im Do Q\n";
        c += fmt::format("q {:.2f} 0 0 {:.2f} 10 10 cm /Im Do Q\n", width * 0.8, height * 0.7);
        c += fmt::format("q 100 60 -60 100 {:.2f} {:.2f} cm /Im Do Q\n", width / 2, height / 2);
    }
    for (int i = 0; i < 1500 && (holds & kStrokes); ++i) {
        const double x = X(rng), y = Y(rng);
        // The width is picked in order: every fifth stroke is 2.5, other multiples of three are 0,
        // which PDF defines as the thinnest line the device can draw, and the rest lie between
        // 0.24 and 1.24. Stroke 15 is therefore wide, stroke 3 a hairline, and every seventh is
        // dashed.
        c += fmt::format("{:.3f} {:.3f} {:.3f} RG {:.2f} w {} {:.2f} {:.2f} m {:.2f} {:.2f} l S\n", U(rng), U(rng),
                         U(rng), i % 5 == 0 ? 2.5 : i % 3 == 0 ? 0 : 0.24 + U(rng), i % 7 == 0 ? "[3 2] 0 d" : "[] 0 d",
                         x, y, x + L(rng), y + L(rng));
    }
    for (int i = 0; i < 200 && (holds & kFills); ++i) {
        const double x = X(rng), y = Y(rng), r = 3 + 20 * U(rng);
        // Each shape sits in its own q and Q, so the half transparent state of every fourth one
        // doesn't leak into the next. Even shapes are filled by the winding rule, odd ones filled
        // by the even-odd rule and stroked.
        c += fmt::format("{}{:.3f} {:.3f} {:.3f} rg {:.2f} {:.2f} m {:.2f} {:.2f} {:.2f} {:.2f} {:.2f} {:.2f} c "
                         "{:.2f} {:.2f} l h {} Q\n",
                         i % 4 == 0 ? "q /Half gs " : "q ", U(rng), U(rng), U(rng), x, y, x + r, y + 2 * r, x + 2 * r,
                         y - r, x + r, y - 2 * r, x - r, y + r / 3, i % 2 == 0 ? "f" : "B*");
    }
    for (int i = 0; i < 300 && (holds & kText); ++i) {
        // Every sixth label is turned by 0.7 radians, about 40 degrees, through the sine and
        // cosine in its text matrix. The others get the identity rotation.
        const double a = i % 6 == 0 ? 0.7 : 0;
        c += fmt::format("BT /F1 {} Tf {:.3f} {:.3f} {:.3f} {:.3f} {:.2f} {:.2f} Tm (ROOM {} 12'-6\") Tj ET\n",
                         4 + i % 9, std::cos(a), std::sin(a), -std::sin(a), std::cos(a), X(rng), Y(rng), i);
    }
    if (holds & kSoftMask) c += fmt::format("q /Soft gs 0 0.5 0 rg {:.2f} {:.2f} 200 150 re f Q\n", width / 4, height / 2);
    // The shading is defined on a unit square that is scaled to the page. Since sh paints the
    // entire clip, the rectangle from 0.1 to 0.9 set with W n is what bounds it.
    if (holds & kShading)
        c += fmt::format("q {:.2f} 0 0 {:.2f} 0 0 cm 0.1 0.1 0.8 0.8 re W n /Sh sh Q\n", width, height);
    if (holds & kPattern) c += fmt::format("q /Pattern cs /P scn 30 30 {:.2f} {:.2f} re f Q\n", width / 3, height / 3);
    return c;
}

// The pattern, mask and image objects are written for every page, but the page's resources name
// just those its flags ask for. Content and resources in the given spec are replaced, while size,
// crop and rotation are kept.
void add_busy_page(PdfBuilder& b, const PageSpec& spec, unsigned seed, unsigned holds) {
    const int pattern = b.add_stream("/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 13 9] "
                                     "/XStep 13 /YStep 9 /Resources << >>",
                                     "1 0 0 RG 0.7 w 0 0 m 13 9 l S 0 0 1 rg 2 5 3 3 re f");
    // The mask's brightness runs from black at (0, 0) to white at (400, 300), so the fill drawn
    // through it fades in. Its box of 2000 x 2000 is larger than any page built here.
    const int smask = b.add_stream(
        "/Type /XObject /Subtype /Form /BBox [0 0 2000 2000] /Group << /S /Transparency /CS /DeviceGray >> "
        "/Resources << /Shading << /G << /ShadingType 2 /ColorSpace /DeviceGray /Coords [0 0 400 300] "
        "/Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >> >> >>",
        "/G sh");
    std::string hex;
    // Samples go row by row with x innermost, as PDF expects. The largest values of the first two
    // channels are 31 * 8 = 248 and 23 * 10 = 230, and the mask of 255 holds the third to two hex
    // digits.
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 32; ++x) hex += fmt::format("{:02x}{:02x}{:02x}", x * 8, y * 10, (x * y * 7 + seed) & 255);
    const int image = b.add_stream("/Type /XObject /Subtype /Image /Width 32 /Height 24 /ColorSpace /DeviceRGB "
                                   "/BitsPerComponent 8 /Filter /ASCIIHexDecode",
                                   hex + ">");
    PageSpec p = spec;
    p.content = busy_sheet_content(spec.width, spec.height, seed, holds);
    // Each page offers only what it draws.
    p.resources = "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> "
                  "/ExtGState << /Half << /ca 0.5 /CA 0.5 >> ";
    // The state /Half stays listed on every page, also without fills, while /Soft appears only
    // with its mask. The fragment must come before the closing brackets of /ExtGState, which are
    // added next.
    if (holds & kSoftMask) p.resources += fmt::format("/Soft << /SMask << /S /Luminosity /G {} 0 R >> >> ", smask);
    p.resources += ">> ";
    if (holds & kImages) p.resources += fmt::format("/XObject << /Im {} 0 R >> ", image);
    if (holds & kPattern) p.resources += fmt::format("/Pattern << /P {} 0 R >> ", pattern);
    if (holds & kShading)
        p.resources += "/Shading << /Sh << /ShadingType 3 /ColorSpace /DeviceRGB /Coords [0.3 0.4 0 0.5 0.5 0.6] "
                       "/Function << /FunctionType 2 /Domain [0 1] /C0 [1 0.9 0] /C1 [0 0.2 0.9] /N 1 >> "
                       "/Extend [true true] >> >>";
    b.page(p);
}

// The rows `render_bands` hands over, put together, with the number of bands.
struct Banded {
    std::vector<std::uint8_t> rgba;
    int bands = 0;
};

// Collects what render_bands delivers and checks its contract on the way: the facts carry no
// pixels of their own, each band is made of whole rows, and together the bands fill the full
// image.
Banded render_in_bands(const Drawing& d, std::uint32_t page, FracRect region, float dpi, int rows) {
    Banded out;
    std::vector<std::pair<std::uint32_t, std::size_t>> starts;  // each band's first row and the bytes before it
    auto r = d.render_bands(page, region, dpi, [&](const Rendered& facts, std::span<const std::uint8_t> band,
                                                   std::uint32_t first) {
        EXPECT_TRUE(facts.rgba.empty());
        EXPECT_EQ(band.size() % (std::size_t{facts.width} * 4), 0u);
        // Notes where the band claims to start and how many bytes came before it. For a width of
        // 100 pixels, a band starting at row 37 must follow exactly 37 * 100 * 4 = 14,800 bytes.
        starts.emplace_back(first, out.rgba.size());
        out.rgba.insert(out.rgba.end(), band.begin(), band.end());
        ++out.bands;
    }, rows);
    EXPECT_TRUE(r) << r.error().message();
    if (r) {
        EXPECT_TRUE(r->rgba.empty());
        EXPECT_EQ(out.rgba.size(), std::size_t{r->width} * r->height * 4);
        // Checked for each band, this rules out gaps, overlaps and bands out of order, any of
        // which could still add up to the right total size.
        for (const auto& [first, before] : starts) EXPECT_EQ(std::size_t{first} * r->width * 4, before);
    }
    return out;
}

// Compares each banded render with a single render of the same region byte for byte, and also
// checks whether the page was really split.
TEST(DrawingBandsTest, BandsGiveThePixelsOfOneRender) {
    TempDir tmp;
    PdfBuilder b;
    add_busy_page(b, {.width = 1224, .height = 792}, 1, kLineWork);
    add_busy_page(b, {.width = 792, .height = 612, .crop = "[36 18 756 594]"}, 2, kLineWork);
    add_busy_page(b, {.width = 612, .height = 792, .rotate = 90}, 3, kLineWork);
    add_busy_page(b, {.width = 600.5, .height = 400.25}, 4, kLineWork);
    // Drawn whole: what is drawn differently through a clip.
    add_busy_page(b, {.width = 612, .height = 792}, 5, kStrokes | kImages);
    // Pages 5 to 9 each hold an image, a shading, a pattern or a soft mask, and the last all four.
    // Their cases expect a single band even with 40 rows asked for. The half transparent fills on
    // pages 1 to 4 don't prevent splitting.
    add_busy_page(b, {.width = 612, .height = 792}, 6, kStrokes | kShading);
    add_busy_page(b, {.width = 612, .height = 792}, 7, kStrokes | kPattern);
    add_busy_page(b, {.width = 612, .height = 792}, 8, kStrokes | kFills | kSoftMask);
    add_busy_page(b, {.width = 612, .height = 792}, 9, kStrokes | kImages | kShading | kPattern | kSoftMask);
    testing::write_file(tmp / "busy.pdf", b.finish());
    auto d = Drawing::open(tmp / "busy.pdf");
    ASSERT_TRUE(d);

    struct Case {
        std::uint32_t page;
        FracRect region;
        float dpi;
        // The band height asked for. With 0 the choice is left to render_bands: page 1 at 150 dpi
        // is 2550 x 1650 pixels and comes in one piece, while at 300 dpi its 5100 x 3300 pixels
        // are split.
        int rows;
        bool banded;
    };
    // Rows 0: the default bands, one piece for a small image.
    const Case cases[] = {
        {1, {0, 0, 1, 1}, 150, 37, true},   {1, {0, 0, 1, 1}, 97, 64, true},
        {1, {0, 0, 1, 1}, 150, 0, false},   {1, {0.23, 0.31, 0.5, 0.41}, 200, 29, true},
        {1, {0, 0, 1, 1}, 300, 0, true},
        {2, {0, 0, 1, 1}, 113, 41, true},   {2, {0.1, 0.6, 0.7, 0.4}, 150, 50, true},
        {3, {0, 0, 1, 1}, 100, 40, true},   {4, {0, 0, 1, 1}, 150, 40, true},
        {5, {0, 0, 1, 1}, 150, 40, false},  {6, {0, 0, 1, 1}, 150, 40, false},
        {7, {0, 0, 1, 1}, 150, 40, false},  {8, {0, 0, 1, 1}, 150, 40, false},
        {9, {0.2, 0.2, 0.6, 0.7}, 130, 40, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("page {} at {} dpi, {} rows a band", c.page, c.dpi, c.rows));
        auto whole = d->render(c.page, c.region, false, 0, c.dpi);
        ASSERT_TRUE(whole);
        auto banded = render_in_bands(*d, c.page, c.region, c.dpi, c.rows);
        // Must be fatal, since the row comparison below reads both buffers with the sizes of the
        // whole render.
        ASSERT_EQ(banded.rgba.size(), whole->rgba.size());
        // Without a check on the number of bands, a render_bands that always drew in one piece
        // would pass the pixel comparison with nothing tested.
        if (c.banded)
            EXPECT_GT(banded.bands, 1);
        else
            EXPECT_EQ(banded.bands, 1);
        // Counts the rows that differ instead of stopping at the first, so a failure shows whether
        // a single band edge or the whole picture is off.
        std::size_t rows_differing = 0;
        const std::size_t stride = std::size_t{whole->width} * 4;
        for (std::size_t y = 0; y < whole->height; ++y)
            rows_differing += std::memcmp(&banded.rgba[y * stride], &whole->rgba[y * stride], stride) != 0;
        EXPECT_EQ(rows_differing, 0u);
    }
}

// Hairlines and glyphs snap to whole pixels, so a band whose placement differs from that of one render in the last
// bit of a float moves some of them by a pixel. Pages whose visible box lies off the origin, on fractions of a
// point, partly outside the media box, or that are turned: each is drawn in bands (the whole page, and a region
// in its upper part) with exactly the pixels of one render, at scales that are whole numbers and ones that aren't.
// A region further down may be drawn in one piece; its pixels are the same either way.
TEST(DrawingBandsTest, BandsPlaceOffsetAndTurnedPagesAsOneRender) {
    TempDir tmp;
    PdfBuilder b;
    struct Sheet {
        PageSpec spec;
        // Used to shift the content to where the page can be seen. For the crop box [-20 30 150
        // 170] on a 182 x 130 page, only x 0 to 150 and y 30 to 130 lie inside the media box, so
        // the corner is (0, 30).
        double x, y;  // the lower left corner of the visible box
    };
    const Sheet sheets[] = {
        {{.width = 182, .height = 130, .crop = "[1 1 181 129]"}, 1, 1},
        {{.width = 182, .height = 130, .crop = "[10.25 7.5 170.75 121.125]"}, 10.25, 7.5},
        {{.width = 0, .height = 0, .media = "[-30.5 12.25 140 150.75]"}, -30.5, 12.25},
        {{.width = 182, .height = 130, .crop = "[-20 30 150 170]"}, 0, 30},
        {{.width = 182, .height = 130, .rotate = 90, .crop = "[3.5 2.25 177 127.5]"}, 3.5, 2.25},
        {{.width = 182, .height = 130, .rotate = 180, .crop = "[3.5 2.25 177 127.5]"}, 3.5, 2.25},
        {{.width = 182, .height = 130, .rotate = 270, .crop = "[3.5 2.25 177 127.5]"}, 3.5, 2.25},
        {{.width = 182, .height = 130, .rotate = 90, .crop = "[1 1 181 129]"}, 1, 1},
        {{.width = 182.5, .height = 130.25}, 0, 0},
    };
    // Hairlines, thin strokes and small labels at fractional positions all over the box.
    auto content = [](unsigned seed) {
        // Positions stay within 170 x 118 points, close to the size of the visible boxes, so most
        // marks land on the page and some run over its edges.
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> X(0, 170), Y(0, 118), L(-40, 40);
        std::string c = "0 G\n";
        for (int i = 0; i < 160; ++i) {
            const double x = X(rng), y = Y(rng), l = L(rng);
            // Even lines are horizontal and odd ones vertical, because a line along the pixel grid
            // shows a shift of one row or column most clearly. Every third is 0.3 wide and the
            // others are hairlines.
            c += fmt::format("{} w {:.3f} {:.3f} m {:.3f} {:.3f} l S\n", i % 3 == 0 ? 0.3 : 0, x, y,
                             i % 2 == 0 ? x + l : x, i % 2 == 0 ? y : y + l);
        }
        for (int i = 0; i < 60; ++i)
            c += fmt::format("BT /F1 {} Tf {:.3f} {:.3f} Td (Room {} 12'-6\") Tj ET\n", 4 + i % 7, X(rng), Y(rng), i);
        return c;
    };
    for (std::size_t i = 0; i < std::size(sheets); ++i) {
        PageSpec p = sheets[i].spec;
        // The cm operator moves the origin to the corner of the visible box before anything is
        // drawn. The seed depends on the index, so no two pages share their marks.
        p.content = fmt::format("1 0 0 1 {} {} cm\n", sheets[i].x, sheets[i].y) + content(static_cast<unsigned>(i) + 11);
        p.resources = "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >>";
        b.page(p);
    }
    testing::write_file(tmp / "offset.pdf", b.finish());
    auto d = Drawing::open(tmp / "offset.pdf");
    ASSERT_TRUE(d);

    struct Region {
        FracRect rect;
        // True where more than one band is required. False asks for nothing about the number of
        // bands, and the pixels are compared either way.
        bool banded;
    };
    const Region regions[] = {{{0, 0, 1, 1}, true}, {{0.13, 0.05, 0.71, 0.33}, true}, {{0.3, 0.55, 0.5, 0.42}, false}};
    for (std::uint32_t page = 1; page <= std::size(sheets); ++page) {
        // Nine pages, six resolutions and three regions make 162 comparisons. 72 dpi gives one
        // pixel a point, while others, such as 127, put the edges of points on fractions of a
        // pixel.
        for (const float dpi : {72.0f, 96.0f, 127.0f, 150.0f, 200.0f, 300.0f}) {
            for (const auto& region : regions) {
                SCOPED_TRACE(fmt::format("page {} at {} dpi, region at {}, {}", page, dpi, region.rect.x, region.rect.y));
                auto whole = d->render(page, region.rect, false, 0, dpi);
                ASSERT_TRUE(whole);
                // Four bands: every band edge is a chance for a stroke or glyph to land on another row.
                auto banded = render_in_bands(*d, page, region.rect, dpi, static_cast<int>(whole->height + 3) / 4);
                ASSERT_EQ(banded.rgba.size(), whole->rgba.size());
                if (region.banded) {
                    EXPECT_GT(banded.bands, 1);
                }
                // Counts single pixels here, not rows, so that one moved glyph can be told from a
                // shift of the whole band.
                std::size_t differing = 0;
                for (std::size_t k = 0; k < whole->rgba.size(); k += 4)
                    differing += std::memcmp(&banded.rgba[k], &whole->rgba[k], 4) != 0;
                EXPECT_EQ(differing, 0u);
            }
        }
    }
}

TEST(DrawingBandsTest, FormFieldsAndErrorsAsForOneRender) {
    TempDir tmp;
    testing::write_file(tmp / "form.pdf", form_pdf("0 0 1 RG 3 w 10 10 m 600 780 l S"));
    auto d = Drawing::open(tmp / "form.pdf");
    ASSERT_TRUE(d);
    auto whole = d->render(1, {0, 0, 1, 1}, false, 0, 72);
    ASSERT_TRUE(whole);
    // Fifty rows a band would split a page 792 pixels high into 16, but the form field keeps it in
    // one piece.
    auto banded = render_in_bands(*d, 1, {0, 0, 1, 1}, 72, 50);
    EXPECT_EQ(banded.bands, 1);  // the form fields are drawn over the whole page at once
    EXPECT_TRUE(banded.rgba == whole->rgba);

    // The sink counts its calls to show that a refused page or region is reported before any
    // pixels are handed out, so a caller has no partial output to undo.
    int calls = 0;
    auto sink = [&](const Rendered&, std::span<const std::uint8_t>, std::uint32_t) { ++calls; };
    EXPECT_EQ(d->render_bands(2, {0, 0, 1, 1}, 72, sink).error().message(), "page 2 out of range (1..=1)");
    EXPECT_EQ(d->render_bands(1, {0.5, 0.5, 0, 1}, 72, sink).error().message(), "empty render region");
    EXPECT_EQ(calls, 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Bookmarks

struct Mark {
    std::string title;
    // Used as an index into the page objects made by with_outline, so it must be -1, 0, 1 or 2.
    int page;  // 0-based page index, -1 for none
    std::vector<Mark> kids;
};

// Adds the outline items of `marks` under `parent` and returns (first, last) object numbers.
std::pair<int, int> add_marks(PdfBuilder& b, const std::vector<Mark>& marks, int parent, const std::vector<int>& pages) {
    std::vector<int> nums;
    // All siblings get their numbers before any is written, because each one names the next, whose
    // body doesn't exist yet.
    for (std::size_t i = 0; i < marks.size(); ++i) nums.push_back(b.reserve());
    for (std::size_t i = 0; i < marks.size(); ++i) {
        const auto& m = marks[i];
        std::string body = fmt::format("<< /Title ({}) /Parent {} 0 R", m.title, parent);
        // The destination names the page object, not its index, hence the lookup in pages. A mark
        // with page -1 gets no /Dest at all.
        if (m.page >= 0) body += fmt::format(" /Dest [{} 0 R /Fit]", pages[static_cast<std::size_t>(m.page)]);
        if (i > 0) body += fmt::format(" /Prev {} 0 R", nums[i - 1]);
        if (i + 1 < marks.size()) body += fmt::format(" /Next {} 0 R", nums[i + 1]);
        if (!m.kids.empty()) {
            // The item's own number becomes the parent of its kids. The empty check above matters
            // because this function takes the front and back of its list and so needs at least one
            // mark.
            auto [first, last] = add_marks(b, m.kids, nums[i], pages);
            body += fmt::format(" /First {} 0 R /Last {} 0 R /Count {}", first, last, m.kids.size());
        }
        b.set(nums[i], body + " >>");
    }
    return {nums.front(), nums.back()};
}

std::string with_outline(const std::vector<Mark>& marks) {
    PdfBuilder b;
    std::vector<int> pages;
    for (int i = 0; i < 3; ++i) pages.push_back(b.page({.content = ""}));
    // The root's number is needed as /Parent by the top level items, while its body needs their
    // first and last numbers, so it is reserved now and filled in afterwards.
    int root = b.reserve();
    auto [first, last] = add_marks(b, marks, root, pages);
    b.set(root, fmt::format("<< /Type /Outlines /First {} 0 R /Last {} 0 R /Count {} >>", first, last, marks.size()));
    b.catalog_extra = fmt::format("/Outlines {} 0 R", root);
    return b.finish();
}

TEST(DrawingOutlineTest, NestedBookmarksAreFlattenedDepthFirst) {
    TempDir tmp;
    testing::write_file(tmp / "o.pdf", with_outline({{"Architectural", 0, {{"Plans", 1, {{"Level 1", 2, {}}}},
                                                                          {"Notes", -1, {}}}},
                                                      {"Structural", 2, {}}}));
    auto d = Drawing::open(tmp / "o.pdf");
    ASSERT_TRUE(d);
    using outline::Bookmark;
    // A parent comes right before its kids, with the level counting from 0. Page indexes 0, 1 and
    // 2 in the marks become page numbers 1, 2 and 3, and a mark without a destination has no page.
    std::vector<Bookmark> want{{"Architectural", 1u, 0}, {"Plans", 2u, 1}, {"Level 1", 3u, 2},
                               {"Notes", std::nullopt, 1}, {"Structural", 3u, 0}};
    EXPECT_EQ(d->outline(), want);
    EXPECT_EQ(d->outline_size(), want.size());
}

TEST(DrawingOutlineTest, DeepNestingStopsAtLevel32AndNoOutlineIsEmpty) {
    TempDir tmp;
    Mark deep{"level 0", 0, {}};
    // Walks down as the chain grows. Each kids list gets exactly one entry, and the pointer is
    // taken after that entry is added, so no later insertion can move what it points to.
    Mark* at = &deep;
    for (int i = 1; i < 40; ++i) {
        at->kids.push_back({fmt::format("level {}", i), 0, {}});
        at = &at->kids.back();
    }
    testing::write_file(tmp / "deep.pdf", with_outline({deep}));
    auto d = Drawing::open(tmp / "deep.pdf");
    ASSERT_TRUE(d);
    auto marks = d->outline();
    // The chain has 40 marks at levels 0 to 39. Levels 0 to 32 are kept, which makes 33, and
    // deeper ones are left out without an error.
    ASSERT_EQ(marks.size(), 33u);
    // The count is asked for separately and must stop at the same depth as the list itself.
    EXPECT_EQ(d->outline_size(), 33u);
    EXPECT_EQ(marks.back().level, 32u);
    EXPECT_EQ(marks.back().title, "level 32");

    PdfBuilder b;
    b.page({.content = ""});
    testing::write_file(tmp / "plain.pdf", b.finish());
    auto plain = Drawing::open(tmp / "plain.pdf");
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->outline().empty());
}

TEST(DrawingOutlineTest, SiblingsThatLoopEndWhereTheyComeBack) {
    TempDir tmp;
    PdfBuilder b;
    int page = b.page({.content = ""});
    int root = b.reserve(), first = b.reserve(), second = b.reserve();
    b.set(first, fmt::format("<< /Title (A) /Parent {} 0 R /Next {} 0 R /Dest [{} 0 R /Fit] >>", root, second, page));
    // The second item names the first as its next, so following /Next alone would go round without
    // end. Each item must be listed once, and this one has no destination and so no page.
    b.set(second, fmt::format("<< /Title (B) /Parent {} 0 R /Next {} 0 R >>", root, first));
    b.set(root, fmt::format("<< /Type /Outlines /First {} 0 R /Last {} 0 R /Count 2 >>", first, second));
    b.catalog_extra = fmt::format("/Outlines {} 0 R", root);
    testing::write_file(tmp / "loop.pdf", b.finish());
    auto d = Drawing::open(tmp / "loop.pdf");
    ASSERT_TRUE(d);
    auto marks = d->outline();
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(d->outline_size(), 2u);
    EXPECT_EQ(marks[0], (outline::Bookmark{"A", 1u, 0}));
    EXPECT_EQ(marks[1], (outline::Bookmark{"B", std::nullopt, 0}));
}

TEST(DrawingOutlineTest, BookmarksOfAPageTreeThatIsNoTreeHaveNoPage) {
    // PDFium's search for a bookmark's page through a looping tree would not end.
    const std::filesystem::path dir = PLENK_FIXTURES_DIR;
    auto d = Drawing::open(dir / "hostile/page-tree-loop.pdf");
    // The looping page tree doesn't stop the file from opening. pages_form_a_tree reports it, and
    // the bookmark is still listed but without its page.
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->pages_form_a_tree());
    EXPECT_EQ(d->outline(), (std::vector<outline::Bookmark>{{"Lost", std::nullopt, 0}}));
    auto plain = Drawing::open(dir / "set-12.pdf");
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->pages_form_a_tree());
    EXPECT_EQ(plain->outline().front(), (outline::Bookmark{"Part A", 1u, 0}));
}

// ---------------------------------------------------------------------------------------------------------------
// ChainReader and reloading

std::vector<std::uint8_t> bytes_of(std::string_view s) {
    // Copies each character to a byte without adding a terminating zero, so "update" becomes
    // exactly six bytes.
    return {s.begin(), s.end()};
}

TEST(ChainReaderTest, ReadsTheFileThenTheUpdateAndRefusesSeeksBeforeStart) {
    auto base = std::make_shared<std::vector<std::uint8_t>>(bytes_of("0123456789ABCDEFGHIJ"));
    // The reader gets a view of the file's bytes, the shared pointer that owns them and the update
    // to follow. Twenty bytes and six make the size of 26.
    ChainReader r(*base, base, bytes_of("update"));
    EXPECT_EQ(r.size(), 26u);

    ASSERT_EQ(*r.seek_start(2), 2u);
    // Five back from position 2 would be -3. The seek is refused and the position stays where it
    // was, so the caller can go on reading.
    auto err = r.seek_current(-5);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error(), "seek before start");
    EXPECT_EQ(r.position(), 2u);
    // 2^63 is one more than a signed 64-bit offset can hold, so it is refused instead of wrapping
    // to a negative position.
    EXPECT_FALSE(r.seek_start(std::uint64_t{1} << 63));
    EXPECT_EQ(r.position(), 2u);

    // Ten bytes before the end of the file's bytes: the read stops there, the next continues with the update.
    std::vector<std::uint8_t> buf(16);
    ASSERT_EQ(*r.seek_end(-16), 10u);
    // The buffer has room for all 16 remaining bytes, yet just the 10 of the file are returned. A
    // caller must keep reading until it gets 0, and not take a short read for the end.
    ASSERT_EQ(r.read(buf), 10u);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 10), "ABCDEFGHIJ");
    ASSERT_EQ(r.read(buf), 6u);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 6), "update");
    EXPECT_EQ(r.read(buf), 0u);

    // Beyond the end is allowed and reads nothing.
    ASSERT_EQ(*r.seek_end(100), 126u);
    EXPECT_EQ(r.read(buf), 0u);
    // Coming back from 126 shows that a position past the end is really stored and not cut to the
    // size: 126 - 120 = 6.
    ASSERT_EQ(*r.seek_current(-120), 6u);

    std::vector<std::uint8_t> across(8);
    // Unlike read, read_at fills the buffer across the seam: four bytes from positions 16 to 19 of
    // the file and four from the update.
    ASSERT_TRUE(r.read_at(16, across));
    EXPECT_EQ(std::string(across.begin(), across.end()), "GHIJupda");
    // Sixteen bytes from position 20 would end at 36, past the size of 26. The call fails as a
    // whole rather than filling a part.
    EXPECT_FALSE(r.read_at(20, buf));
}

TEST(DrawingReloadTest, ReloadOverAChainedUpdateReplacesTheDocument) {
    TempDir tmp;
    PdfBuilder b;
    b.page({.content = "0 g 0 0 612 792 re f"});  // content stream is object 3, the page object 4
    std::string base = b.finish();
    testing::write_file(tmp / "a.pdf", base);
    // Kept to show at the end that none of the reloads wrote to the file on disk.
    auto before = testing::read_file(tmp / "a.pdf");

    auto d = Drawing::open(tmp / "a.pdf");
    ASSERT_TRUE(d);
    auto black = d->render(1, {0.4, 0.4, 0.1, 0.1}, false, 0, 72);
    ASSERT_EQ(black->rgba[0], 0);

    auto shared = std::make_shared<std::vector<std::uint8_t>>(base.begin(), base.end());
    // Builds the bytes that an incremental save would append. Object 3, the page's content, is
    // defined again and the later definition wins, so the page turns from black to red while the
    // base stays as it is.
    auto update = testing::incremental_update(base, {{3, PdfBuilder::stream("", "1 0 0 rg 0 0 612 792 re f")}}, 5,
                                              b.catalog_object());
    ASSERT_TRUE(d->reload_from(std::make_unique<ChainReader>(*shared, shared, bytes_of(update))));
    shared.reset();  // the reader keeps the bytes alive
    auto red = d->render(1, {0.4, 0.4, 0.1, 0.1}, false, 0, 72);
    ASSERT_TRUE(red);
    // Full red with no green tells the new fill from white, which would also have 255 in the first
    // channel.
    EXPECT_EQ(red->rgba[0], 255);
    EXPECT_EQ(red->rgba[1], 0);

    // A broken stream keeps the current document.
    auto junk = std::make_shared<std::vector<std::uint8_t>>(bytes_of("not a pdf"));
    // The new document has to open before the current one is given up. The render below still
    // shows red, the state from the update, and not the black of the file.
    auto failed = d->reload_from(std::make_unique<ChainReader>(*junk, junk, std::vector<std::uint8_t>{}));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<PdfError::Pdfium>());
    EXPECT_EQ(d->render(1, {0.4, 0.4, 0.1, 0.1}, false, 0, 72)->rgba[0], 255);

    // Goes back to the bytes on disk, where the update was not written, so the page is black
    // again.
    ASSERT_TRUE(d->reload_from_file());
    EXPECT_EQ(d->render(1, {0.4, 0.4, 0.1, 0.1}, false, 0, 72)->rgba[0], 0);
    EXPECT_EQ(testing::read_file(tmp / "a.pdf"), before);
}

TEST(DrawingLayersTest, DrawingWithoutLayersListsNoneAndAcceptsAnySet) {
    TempDir tmp;
    testing::write_file(tmp / "a.pdf", four_pages());
    auto d = Drawing::open(tmp / "a.pdf");
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->layer_names().empty());
    EXPECT_TRUE(d->default_off_layers().empty());
    // A name that the drawing doesn't know is accepted and ignored: the call succeeds, and the
    // list of hidden layers stays empty.
    EXPECT_TRUE(d->set_hidden_layers({"Walls"}));
    EXPECT_TRUE(d->hidden_layers().empty());
}

// ---------------------------------------------------------------------------------------------------------------
// Threads

TEST(DrawingThreadsTest, SeparateDrawingsRenderConcurrently) {
    TempDir tmp;
    testing::write_file(tmp / "set.pdf", four_pages());
    std::vector<std::vector<std::uint8_t>> want;
    {
        auto d = Drawing::open(tmp / "set.pdf");
        ASSERT_TRUE(d);
        // The expected pixels are made on one thread, and that drawing is closed at the end of the
        // block, before any other thread starts.
        for (std::uint32_t p = 1; p <= 4; ++p) want.push_back(d->render(p, {0, 0, 1, 1}, false, 0, 50)->rgba);
    }
    constexpr int kThreads = 6;
    // One int for each thread, written by that thread alone, so no lock is needed. The main thread
    // reads them after the joins.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop changes it while threads are running.
        // Everything else is shared by reference and outlives the threads, which are joined before
        // the function ends.
        threads.emplace_back([&, t] {
            // Each thread opens its own Drawing on the same file. Sharing a single Drawing between
            // threads is not what this test covers.
            auto d = Drawing::open(tmp / "set.pdf");
            if (!d) {
                ++mismatches[t];
                return;
            }
            for (int round = 0; round < 5; ++round) {
                for (std::uint32_t p = 1; p <= 4; ++p) {
                    auto r = d->render(p, {0, 0, 1, 1}, false, 0, 50);
                    // Only the pixels are compared. The results of the calls that follow are
                    // dropped, as they are there to mix other PDFium work with the renders of the
                    // other threads.
                    if (!r || r->rgba != want[p - 1]) ++mismatches[t];
                    (void)d->outline();
                    (void)d->page_label(p);
                    (void)d->segments(p);
                    (void)d->search_page(p, "Sheet", false, false, 10);
                }
            }
        });
    }
    // Joining comes before reading the counts, and a thread still joinable when its object is
    // destroyed would end the program.
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(DrawingRenderTest, APageWhoseImagesWouldDecodeBeyondTheBoundIsRefusedByName) {
    // Page 1 draws a JBIG2 image that declares 100,000 x 100,000 pixels in a few bytes, which the engine would
    // decode into 1.25 GB; page 2 is plain. Only drawing page 1 is refused: its size, text and lines still read.
    TempDir tmp;
    const auto path = tmp / "huge-image.pdf";
    testing::write_file(path, testpdf::huge_image_pdf());
    auto d = Drawing::open(path);
    ASSERT_TRUE(d) << d.error().message();
    const std::string refused = "page 1 holds images too large to draw (over 1024 MB unpacked)";
    // The cap holds the output to 600 pixels, and the page is refused all the same: what counts is
    // the size of the image once decoded, not the size of the render.
    auto r = d->render(1, {0, 0, 1, 1}, true, 600, 72);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), refused);
    // Drawing in bands must give the same refusal, since smaller output pieces wouldn't make the
    // image any smaller to decode.
    auto bands = d->render_bands(1, {0, 0, 1, 1}, 72, [](const Rendered&, std::span<std::uint8_t>, std::uint32_t) {});
    ASSERT_FALSE(bands);
    EXPECT_EQ(bands.error().message(), refused);
    EXPECT_TRUE(d->page_size_pt(1));
    EXPECT_TRUE(d->text_runs(1, std::nullopt, 10));
    EXPECT_TRUE(d->segments(1));
    // The refusal belongs to the page and not to the document, so another page of the same open
    // drawing still renders afterwards.
    auto plain = d->render(2, {0, 0, 1, 1}, false, 0, 72);
    ASSERT_TRUE(plain) << plain.error().message();
}

}  // namespace
}  // namespace plenk
