// split, merge, extract, delete and rotate: the PDFs and takeoff files they write, what they leave alone, and
// their failures.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "../../../libs/pdf/tests/pdf_builder.hpp"
#include "core/drawing_lock.hpp"
#include "pdf/tools.hpp"
#include "run_plenk.hpp"
#include "takeoffs.hpp"

namespace fs = std::filesystem;
using namespace plenk::test;

namespace {

// The count comes straight from the library, not from a plenk run, so it checks a written file
// independently of the command under test. An error is thrown, and GoogleTest reports an exception
// that escapes a test body as a failure of that test.
std::uint32_t pages_of(const fs::path& pdf) {
    auto n = plenk::tools::page_count(pdf);
    if (!n) throw std::runtime_error(n.error().message());
    return *n;
}

// The "SHEET ii OF nn" text of a page of the set-N drawings.
std::string sheet_text(const fs::path& pdf, std::uint32_t page) {
    // The exit status is not looked at here: a run that fails prints no sheet line, the result is
    // the empty string, and the caller's comparison with "SHEET nn OF 12" fails.
    Outcome r = run_plenk({"text", pdf.string(), "--page", std::to_string(page)});
    // rfind with position 0 can match only at the start of the line, so this is a starts-with
    // test. The first such line wins.
    for (const auto& line : lines_of(r.out))
        if (line.rfind("SHEET", 0) == 0) return line;
    return "";
}

// Reads four bytes as a big-endian number, the byte order PNG uses: 00 00 00 55 gives 85. Each
// char goes through uint8_t first because char may be signed, and a byte of 0x80 or more would
// otherwise spread its sign over the upper bits. The caller must see to it that at + 3 lies within
// the string.
std::uint32_t be32(const std::string& s, std::size_t at) {
    return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

// GoogleTest builds a new fixture object for each test, so each has its own folder, and files one
// test writes (backups, takeoffs, lock files) cannot reach another. Commands that edit in place
// work on a copy in this folder, not on the shared fixture.
class PageCommands : public ::testing::Test {
protected:
    TempDir dir;
    // Cuts pages out of the 12-page set through the library, so that the merge inputs do not
    // depend on the extract command. Page numbers start at 1 and their order is kept: {7, 8} gives
    // a two-page file whose first sheet is SHEET 07.
    fs::path subset(const std::string& name, const std::vector<std::uint32_t>& pages) {
        auto target = dir / name;
        auto r = plenk::tools::extract_pages(fixture("set-12.pdf"), pages, target);
        if (!r) throw std::runtime_error(r.error().message());
        return target;
    }
};

TEST_F(PageCommands, SplitByTheHelpsRangesExample) {
    auto pdf = dir / "set-50.pdf";
    // The 50-page drawing is made on the spot, so python3 has to be on the PATH. The single quotes
    // keep paths with spaces whole when std::system hands the line to the shell.
    std::string gen = "python3 '" + std::string(PLENK_SOURCE_DIR) + "/tests/fixtures/gen_fixtures.py' --set 50 '" + pdf.string() + "'";
    ASSERT_EQ(std::system(gen.c_str()), 0);
    auto out = (dir / "parts").string();
    Outcome r = run_plenk({"split", pdf.string(), "--ranges", "1-12,13-40,41-", "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    // Each row holds the tail of the printed line and the first and last page of the part. The
    // open range "41-" has to come back closed at the drawing's last page, as 41-50. The two
    // leading spaces belong to the tail, so cutting it off leaves exactly the path.
    const std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> want = {
        {"  (pages 1-12)", 1, 12}, {"  (pages 13-40)", 13, 40}, {"  (pages 41-50)", 41, 50}};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& [suffix, first, last] = want[i];
        // Stops the test before the subtraction below: with a line shorter than the suffix the
        // unsigned difference would wrap round and substr would throw.
        ASSERT_GT(lines[i].size(), suffix.size());
        EXPECT_EQ(lines[i].substr(lines[i].size() - suffix.size()), suffix);
        fs::path part = lines[i].substr(0, lines[i].size() - suffix.size());
        EXPECT_EQ(part.parent_path(), fs::path(out));
        // Both ends of a range count, so the parts have 12 - 1 + 1 = 12, 40 - 13 + 1 = 28 and 50 -
        // 41 + 1 = 10 pages.
        EXPECT_EQ(pages_of(part), last - first + 1);
        // The test saved no takeoff for the source, yet each part is expected to have a takeoff
        // file beside it.
        EXPECT_TRUE(fs::exists(part.string() + ".plenk.json")) << part;
    }
}

TEST_F(PageCommands, SplitWithoutOptionsMakesOneFilePerPage) {
    auto pdf = copy_fixture("set-12.pdf", dir.path());
    // The last member is the folder the command runs in. With it the relative names resolve inside
    // the test's folder, and the output can be checked for paths that stay relative.
    Outcome r = run_plenk({"split", "set-12.pdf", "-o", "parts"}, RunOptions{{}, std::nullopt, dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 12u);
    for (std::uint32_t i = 0; i < 12; ++i) {
        // A part of one page is still printed as a range with both ends, for example "(pages
        // 7-7)".
        auto suffix = "  (pages " + std::to_string(i + 1) + "-" + std::to_string(i + 1) + ")";
        EXPECT_EQ(lines[i].rfind("parts/", 0), 0u) << "printed as typed: " << lines[i];
        EXPECT_EQ(lines[i].substr(lines[i].size() - suffix.size()), suffix);
    }
}

TEST_F(PageCommands, SplitByBookmarksWinsOverRangesAndTakeoffsFollowTheirPages) {
    auto pdf = copy_fixture("set-12.pdf", dir.path());
    // The marks are placed around the bookmark boundaries: 1 and 9 open Parts A and C, while 5 and
    // 6 are the first two pages of Part B.
    save_takeoff(pdf, marks_on({1, 5, 6, 9}));
    auto before = read_file(dir / "set-12.pdf.plenk.json");
    Outcome r = run_plenk({"split", pdf.string(), "--ranges", "1-2", "--bookmarks", "-o", (dir / "parts").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    // The range "1-2" alone would give one part. Three parts, which together cover all 12 pages,
    // show that the bookmarks decided.
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], (dir / "parts" / "Part A.pdf").string() + "  (pages 1-4)");
    EXPECT_EQ(lines[1], (dir / "parts" / "Part B.pdf").string() + "  (pages 5-8)");
    EXPECT_EQ(lines[2], (dir / "parts" / "Part C.pdf").string() + "  (pages 9-12)");
    // A mark's page is counted anew from the start of its part: source page 5 becomes 5 - 4 = 1
    // and page 6 becomes 2 in Part B, and page 9 becomes 9 - 8 = 1 in Part C.
    EXPECT_EQ(mark_pages(load_takeoff(dir / "parts" / "Part A.pdf")), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(mark_pages(load_takeoff(dir / "parts" / "Part B.pdf")), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(mark_pages(load_takeoff(dir / "parts" / "Part C.pdf")), (std::vector<std::uint32_t>{1}));
    // Splitting only reads the source's takeoff, so the file must be the same byte for byte.
    EXPECT_EQ(read_file(dir / "set-12.pdf.plenk.json"), before);
}

TEST_F(PageCommands, SplitFailures) {
    auto pdf = copy_fixture("set-12.pdf", dir.path()).string();
    auto text = fixture("text.pdf").string();
    auto out = (dir / "parts").string();
    // Each case pairs the full command line with the whole of standard error. In "1-4,9-13" and
    // "1-4,x" the first entry is good and only the second is bad, so these show that one bad entry
    // refuses the list as a whole.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"split", text, "--bookmarks", "-o", out}, "plenk: this PDF has no bookmarks to split by\n"},
        {{"split", pdf, "--ranges", "", "-o", out}, "plenk: no pages selected\n"},
        {{"split", pdf, "--ranges", " , ", "-o", out}, "plenk: no pages selected\n"},
        {{"split", pdf, "--ranges", "1-4,9-13", "-o", out}, "plenk: page range 9-13 is outside 1-12\n"},
        {{"split", pdf, "--ranges", "1-4,x", "-o", out}, "plenk: 'x' is not a page number\n"},
        // A file where the folder goes is named as such, not only "Not a directory".
        {{"split", pdf, "-o", pdf}, "plenk: cannot write the parts into " + pdf + ": it is a file, not a folder\n"},
        {{"split", pdf, "-o", pdf + "/parts"},
         "plenk: cannot make the folder " + pdf + "/parts: " + pdf + " is a file, not a folder\n"},
    };
    for (const auto& [args, err] : cases) {
        Outcome r = run_plenk(args);
        EXPECT_EQ(r.status, 1) << err;
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out, "");
    }
    // Checked once after all the cases: had any of those aimed at this folder made it before
    // failing, it would still be there. The list is therefore read, and the bookmarks looked up,
    // before the folder is made.
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(PageCommands, MergeOfOneInputWritesNothing) {
    auto one = copy_fixture("set-12.pdf", dir.path());
    auto out = dir / "merged.pdf";
    Outcome r = run_plenk({"merge", one.string(), "-o", out.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "plenk: merge needs at least two PDFs\n");
    // Neither the PDF nor a takeoff file may appear: a lone input is refused, not copied.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out.string() + ".plenk.json"));
}

TEST_F(PageCommands, MergePutsTheSecondTakeoffBehindTheFirstsPages) {
    auto a = subset("a.pdf", {1, 2, 3});
    auto b = subset("b.pdf", {7, 8});
    // The first input has three pages, so its mark stays on page 2, and the second input's marks
    // on pages 1 and 2 move by 3 to pages 4 and 5.
    save_takeoff(a, marks_on({2}));
    save_takeoff(b, marks_on({1, 2}, "Windows"));
    auto b_before = read_file(dir / "b.pdf.plenk.json");
    Outcome r = run_plenk({"merge", "a.pdf", "b.pdf", "-o", "out.pdf"}, RunOptions{{}, std::nullopt, dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "out.pdf\n");
    EXPECT_EQ(pages_of(dir / "out.pdf"), 5u);
    // Page 4 is the first page of the second input, which was cut from page 7 of the set. This
    // checks the sheets themselves, so that the shifted marks are known to lie on the right ones.
    EXPECT_EQ(sheet_text(dir / "out.pdf", 4), "SHEET 07 OF 12");
    auto merged = load_takeoff(dir / "out.pdf");
    EXPECT_EQ(mark_pages(merged), (std::vector<std::uint32_t>{2, 4, 5}));
    // The inputs' marks are in categories of different names, and both categories must survive the
    // merge.
    EXPECT_EQ(merged.categories.size(), 2u);
    EXPECT_EQ(read_file(dir / "b.pdf.plenk.json"), b_before);
}

// Its items would be lost without a word: merge refuses, as extract and split do, and writes nothing.
TEST_F(PageCommands, MergeRefusesAnInputWhoseTakeoffCannotBeRead) {
    auto a = subset("a.pdf", {1});
    auto b = subset("b.pdf", {2});
    write_file(dir / "a.pdf.plenk.json", "{ broken");
    save_takeoff(b, marks_on({1}));
    // The input with the broken takeoff is named twice, first and last, with a sound one between
    // them. The refusal has to come before the output is begun.
    Outcome r = run_plenk({"merge", a.string(), b.string(), (dir / "a.pdf").string(), "-o", (dir / "m.pdf").string()});
    EXPECT_EQ(r.status, 1);
    // Only the start is compared: after the file's name comes the parser's own reason, which this
    // test leaves open.
    EXPECT_EQ(r.err.rfind("plenk: bad takeoff file: " + (dir / "a.pdf.plenk.json").string() + ": ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(dir / "m.pdf"));
    EXPECT_FALSE(fs::exists(dir / "m.pdf.plenk.json"));
}

// Whichever command reads a broken takeoff file says which file it is, once, and what is wrong with it (a byte
// order mark before a takeoff that is otherwise sound is named as such), and leaves it as it was.
TEST_F(PageCommands, ABrokenTakeoffFileIsNamedOnceByEveryCommand) {
    auto a = subset("a.pdf", {1, 2});
    auto b = subset("b.pdf", {3});
    const std::string takeoff = (dir / "a.pdf.plenk.json").string();
    save_takeoff(a, marks_on({1, 2}));
    // The saved file is read back so that the second broken version below is a takeoff plenk wrote
    // itself, with the byte order mark as its one defect.
    const std::string sound = read_file(takeoff);
    const std::vector<std::vector<std::string>> commands{
        {"info", a.string()},
        {"render", a.string(), "--dpi", "10", "--markups", "-o", (dir / "r.png").string()},
        {"export", a.string(), "--csv", (dir / "m.csv").string()},
        {"extract", a.string(), "--pages", "1", "-o", (dir / "x.pdf").string()},
        {"split", a.string(), "-o", (dir / "parts").string()},
        {"merge", b.string(), a.string(), "-o", (dir / "m.pdf").string()},
        {"delete", a.string(), "--pages", "1"},
        {"rotate", a.string(), "--pages", "1"},
        {"mcp", a.string()},
    };
    // In "{ broken" the brace is column 1 and the blank column 2, so the parser stops at the "b"
    // in column 3, where a quoted key has to begin. The byte order mark is reported at column 1,
    // ahead of everything else.
    const std::vector<std::pair<std::string, std::string>> files{
        {"{ broken", "key must be a string at line 1 column 3"},
        {"\xEF\xBB\xBF" + sound,
         "a UTF-8 byte order mark starts the file (a takeoff file is plain UTF-8: save it without one) at line 1 "
         "column 1"},
    };
    for (const auto& [content, why] : files) {
        // Written once for each kind of damage and not again between commands, since the check
        // after every run proves the file is still the same for the next one.
        write_file(takeoff, content);
        for (const auto& args : commands) {
            SCOPED_TRACE(args[0] + " on " + why);
            Outcome r = run_plenk(args);
            EXPECT_EQ(r.status, 1);
            // Comparing the whole of standard error, not just its start, is what shows that the
            // file is named once and that no second message follows.
            EXPECT_EQ(r.err, "plenk: bad takeoff file: " + takeoff + ": " + why + "\n");
            EXPECT_EQ(read_file(takeoff), content);
        }
    }
}

// The listed order is kept; a page list names each page once, so a page named again stays where it was first
// named, its items with it once.
TEST_F(PageCommands, ExtractTheHelpsExampleKeepsTheListedOrder) {
    auto pdf = copy_fixture("set-12.pdf", dir.path());
    save_takeoff(pdf, marks_on({2, 3}));
    auto before = read_file(dir / "set-12.pdf.plenk.json");
    // One page list, with the sheet texts expected in output order and the pages the marks should
    // land on.
    struct Case {
        const char* list;
        std::vector<std::string> sheets;
        std::vector<std::uint32_t> marks;
    };
    // The marks sit on source pages 2 and 3 and keep their own order in the takeoff. For "3,1-2"
    // the output is sheets 3, 1, 2, so the mark on 2 goes to page 3 and the mark on 3 to page 1,
    // giving {3, 1}. For "2,1,2" the mark on 2 goes to page 1, and the one on 3 is not taken
    // along.
    for (const Case& c : {Case{"3,1-2", {"SHEET 03 OF 12", "SHEET 01 OF 12", "SHEET 02 OF 12"}, {3, 1}},
                          Case{"2,1,2", {"SHEET 02 OF 12", "SHEET 01 OF 12"}, {1}}}) {
        SCOPED_TRACE(c.list);
        Outcome r = run_plenk({"extract", "set-12.pdf", "--pages", c.list, "-o", "x.pdf"},
                              RunOptions{{}, std::nullopt, dir.path()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, fmt::format("x.pdf ({} pages)\n", c.sheets.size()));
        ASSERT_EQ(pages_of(dir / "x.pdf"), c.sheets.size());
        for (std::size_t i = 0; i < c.sheets.size(); ++i) EXPECT_EQ(sheet_text(dir / "x.pdf", i + 1), c.sheets[i]);
        EXPECT_EQ(mark_pages(load_takeoff(dir / "x.pdf")), c.marks);
        EXPECT_EQ(read_file(dir / "set-12.pdf.plenk.json"), before);
        // Both outputs are removed so that the next case cannot pass on files left by this one.
        fs::remove(dir / "x.pdf");
        fs::remove(dir / "x.pdf.plenk.json");
    }
}

// A page list names each page once, however often it repeats one: extract writes it once, where it is first named;
// rotate turns it once; delete deletes it alone. The takeoff's items follow.
TEST_F(PageCommands, APageListKeepsEachPageOnce) {
    auto pdf = copy_fixture("set-12.pdf", dir.path());
    save_takeoff(pdf, marks_on({1, 2, 3}));
    // The list comes down to pages 2 and 1 in that order. The mark on page 1 therefore moves to
    // page 2, the mark on page 2 to page 1, and the mark on page 3 stays behind: {2, 1}.
    Outcome extracted = run_plenk({"extract", "set-12.pdf", "--pages", "2,1,2,1-2", "-o", "x.pdf"},
                                  RunOptions{{}, std::nullopt, dir.path()});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(extracted.out, "x.pdf (2 pages)\n");
    EXPECT_EQ(pages_of(dir / "x.pdf"), 2u);
    EXPECT_EQ(sheet_text(dir / "x.pdf", 1), "SHEET 02 OF 12");
    EXPECT_EQ(sheet_text(dir / "x.pdf", 2), "SHEET 01 OF 12");
    EXPECT_EQ(mark_pages(load_takeoff(dir / "x.pdf")), (std::vector<std::uint32_t>{2, 1}));

    // Renders one page and returns its width and height in pixels. A PNG begins with an 8-byte
    // signature, then the first chunk's 4-byte length and 4-byte type, so the width is at byte 16
    // and the height at byte 20. The checks inside are EXPECT because ASSERT returns without a
    // value, which does not compile in a lambda that returns one.
    auto png_size = [&](const char* page) {
        Outcome r = run_plenk({"render", pdf.string(), "--page", page, "--dpi", "10", "-o", (dir / "p.png").string()});
        EXPECT_EQ(r.status, 0) << r.err;
        auto png = read_file(dir / "p.png");
        return std::make_pair(be32(png, 16), be32(png, 20));
    };
    const auto upright = png_size("2");
    Outcome rotated = run_plenk({"rotate", pdf.string(), "--pages", "2,2,2-2"});
    ASSERT_EQ(rotated.status, 0) << rotated.err;
    // The number printed counts different pages, not entries in the list: page 2 is named three
    // times and counts as 1.
    EXPECT_EQ(rotated.out, "Rotated 1 page(s)\n");
    EXPECT_EQ(png_size("2"), std::make_pair(upright.second, upright.first)) << "one quarter turn, not three";

    // Deleting once per mention would take the pages that move up into place 3 as well. One
    // deletion leaves 11 pages with sheet 4 in third place, drops the mark on page 3 and leaves
    // those on pages 1 and 2 where they are.
    Outcome deleted = run_plenk({"delete", pdf.string(), "--pages", "3,3,3-3"});
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(pages_of(pdf), 11u);
    EXPECT_EQ(sheet_text(pdf, 3), "SHEET 04 OF 12");
    EXPECT_EQ(mark_pages(load_takeoff(pdf)), (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(PageCommands, PageListErrorsComeFromTheListReader) {
    auto pdf = copy_fixture("set-12.pdf", dir.path()).string();
    auto original = read_file(pdf);
    // Each of the three ways a list can fail has one message, the same for all three commands. A
    // single page outside the drawing is printed as "13", not as "13-13".
    const std::vector<std::pair<std::string, std::string>> lists = {
        {"", "plenk: no pages selected\n"},
        {"x", "plenk: 'x' is not a page number\n"},
        {"13", "plenk: page range 13 is outside 1-12\n"},
    };
    for (const auto& [list, err] : lists) {
        for (const auto& sub : std::vector<std::vector<std::string>>{
                 {"extract", pdf, "--pages", list, "-o", (dir / "x.pdf").string()},
                 {"delete", pdf, "--pages", list},
                 {"rotate", pdf, "--pages", list}}) {
            Outcome r = run_plenk(sub);
            EXPECT_EQ(r.status, 1) << sub[0] << " " << list;
            EXPECT_EQ(r.err, err) << sub[0];
        }
    }
    // The drawing is compared once after all nine runs, which is enough because a change made by
    // any of them would still be there.
    EXPECT_EQ(read_file(pdf), original);
    EXPECT_FALSE(fs::exists(dir / "set-12 (original).pdf")) << "no backup before the list is known to be good";
    EXPECT_FALSE(fs::exists(dir / "x.pdf"));
}

TEST_F(PageCommands, DeleteBacksUpOnlyTheFirstTimeAndRemapsTheTakeoff) {
    auto pdf = copy_fixture("set-12.pdf", dir.path());
    auto original = read_file(pdf);
    // Deleting page 1 drops the mark on it and moves the mark on page 5 up to page 4.
    save_takeoff(pdf, marks_on({1, 5}));
    Outcome first = run_plenk({"delete", pdf.string(), "--pages", "1"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "Deleted 1 page(s)\n");
    auto backup = dir / "set-12 (original).pdf";
    EXPECT_EQ(read_file(backup), original);
    EXPECT_EQ(pages_of(pdf), 11u);
    EXPECT_EQ(mark_pages(load_takeoff(pdf)), (std::vector<std::uint32_t>{4}));

    // Page numbers refer to the drawing as it is now, with 11 pages: its pages 2 and 3 are sheets
    // 03 and 04 of the set. The mark, now on page 4, moves up by two to page 2, where SHEET 05 is,
    // the sheet it was put on at the start.
    Outcome second = run_plenk({"delete", pdf.string(), "--pages", "2-3,2"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "Deleted 2 page(s)\n");
    // A backup made anew at the second edit would hold the 11-page drawing and the full set would
    // be lost.
    EXPECT_EQ(read_file(backup), original) << "the first backup stays untouched";
    EXPECT_EQ(pages_of(pdf), 9u);
    EXPECT_EQ(sheet_text(pdf, 1), "SHEET 02 OF 12");
    EXPECT_EQ(sheet_text(pdf, 2), "SHEET 05 OF 12");
    EXPECT_EQ(mark_pages(load_takeoff(pdf)), (std::vector<std::uint32_t>{2}));
}

TEST_F(PageCommands, DeletingEveryPageIsRefusedAndLeavesThePdf) {
    auto pdf = copy_fixture("set-12.pdf", dir.path());
    auto original = read_file(pdf);
    // The open range "1-" runs to the last page and so names all 12.
    Outcome r = run_plenk({"delete", pdf.string(), "--pages", "1-"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "plenk: cannot delete every page\n");
    EXPECT_EQ(read_file(pdf), original);
}

// delete and rotate that fail leave the drawing and its takeoff as they were and no backup of a revision they never
// edited; on a drawing whose page objects were partly cut out they fail at the first lost page instead of crashing,
// and where PDFium deletes another page than asked (a page tree with wrong counts) the written file is read back
// and refused.
TEST_F(PageCommands, FailedPageToolsLeaveNoBackup) {
    const auto set = copy_fixture("set-12.pdf", dir.path());
    const auto cut = dir / "cut.pdf";
    write_file(cut, plenk::testpdf::pages_cut_out(read_file(set), 2, 9));
    const auto miscounted = dir / "miscounted.pdf";
    write_file(miscounted, plenk::testpdf::miscounted_tree());
    // The loop relies on the order of the arguments: args[1] is the drawing and args[3] the page
    // list, so a new case has to keep that layout.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // For the drawing with pages cut out the message names page 2 whichever page was asked for, 3,
    // 10 or 11: the tool fails on a lost page even when the request is for another one.
    const std::vector<Case> cases{
        {{"delete", set.string(), "--pages", "1-"}, "plenk: cannot delete every page\n"},
        {{"delete", cut.string(), "--pages", "2-"}, "plenk: pdfium: cannot load page 2\n"},
        {{"delete", cut.string(), "--pages", "10"}, "plenk: pdfium: cannot load page 2\n"},
        {{"delete", cut.string(), "--pages", "3"}, "plenk: pdfium: cannot load page 2\n"},
        {{"rotate", cut.string(), "--pages", "11"}, "plenk: pdfium: cannot load page 2\n"},
        {{"delete", miscounted.string(), "--pages", "2"},
         "plenk: " + miscounted.string() +
             " could not be written as asked: its page 2 is not the page it should be (the PDF may be damaged); "
             "nothing was written\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[3]);
        const fs::path pdf = c.args[1];
        // The takeoff is saved before the copies for comparison are read, so that both files are
        // known byte for byte when the command starts.
        save_takeoff(pdf, marks_on({1, 10}));
        const auto pdf_before = read_file(pdf), takeoff_before = read_file(pdf.string() + ".plenk.json");
        Outcome r = run_plenk(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(pdf), pdf_before);
        EXPECT_EQ(read_file(pdf.string() + ".plenk.json"), takeoff_before);
        // The whole folder is searched, not one expected name, since the three drawings in it
        // would each have a backup named after themselves.
        for (const auto& e : fs::directory_iterator(dir.path()))
            EXPECT_EQ(e.path().filename().string().find("(original)"), std::string::npos) << e.path();
    }
}

// A page tool that fails, on a file that is no PDF, a folder named like one, or pages the drawing lacks, leaves the
// folder as it was: no lock file of its own, and one that was there before stays.
TEST_F(PageCommands, AFailedPageToolLeavesNoLockFileBehind) {
    const auto set = copy_fixture("set-12.pdf", dir.path());
    write_file(dir / "notes.txt", "not a drawing\n");
    fs::create_directory(dir / "folder.pdf");
    // The names are sorted because a directory iterator gives them in no fixed order, and two
    // listings of the same folder could otherwise compare as different.
    const auto entries = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto before = entries();
    for (const char* tool : {"delete", "rotate"}) {
        for (const fs::path& pdf : {dir / "notes.txt", dir / "folder.pdf", set}) {
            SCOPED_TRACE(std::string(tool) + " " + pdf.filename().string());
            // Page 13 is outside the 12-page set, so this one command line fails for all three
            // files: two of them are not PDFs that can be read, and the third lacks the page.
            Outcome r = run_plenk({tool, pdf.string(), "--pages", "13"});
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(entries(), before);
        }
    }
    // The lock file of a drawing edited before is the drawing's: a failed edit leaves it.
    Outcome turned = run_plenk({"rotate", set.string(), "--pages", "1"});
    // A successful edit comes first because it leaves a lock file behind, which the failed delete
    // below must not remove.
    ASSERT_EQ(turned.status, 0) << turned.err;
    // The path is asked of the library, so the test does not depend on how the lock file is named.
    const fs::path lock = plenk::sidecar::lock_path(set);
    ASSERT_TRUE(fs::exists(lock));
    EXPECT_EQ(run_plenk({"delete", set.string(), "--pages", "13"}).status, 1);
    EXPECT_TRUE(fs::exists(lock));
}

// Turning pages by whole turns changes nothing: it says so, writes nothing and makes no backup.
TEST_F(PageCommands, RotatingByWholeTurnsChangesNothing) {
    auto pdf = copy_fixture("set-12.pdf", dir.path());
    save_takeoff(pdf, marks_on({2}));
    const auto pdf_before = read_file(pdf), takeoff_before = read_file(pdf.string() + ".plenk.json");
    // Turns are quarter turns, so 0, 4 and 8 are zero, one and two full circles.
    for (const char* turns : {"0", "4", "8"}) {
        Outcome r = run_plenk({"rotate", pdf.string(), "--pages", "2", "--turns", turns});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Nothing to rotate: whole turns leave the pages as they are\n");
        EXPECT_EQ(read_file(pdf), pdf_before);
        EXPECT_EQ(read_file(pdf.string() + ".plenk.json"), takeoff_before);
        EXPECT_FALSE(fs::exists(dir / "set-12 (original).pdf"));
    }
    // The page list is checked even when the turns would change nothing: a page the drawing lacks
    // is an error, not "Nothing to rotate".
    Outcome outside = run_plenk({"rotate", pdf.string(), "--pages", "13", "--turns", "4"});
    EXPECT_EQ(outside.status, 1);
    EXPECT_EQ(outside.err, "plenk: page range 13 is outside 1-12\n");
}

// "--every 0" counts as 1: parts of one page each, their takeoffs with them. A PDF without pages has no parts:
// nothing is printed, and the folder is made all the same.
TEST_F(PageCommands, SplittingEveryZeroPagesMakesPartsOfOnePageAndAPdfWithoutPagesNone) {
    auto pdf = copy_fixture("set-12.pdf", dir.path());
    save_takeoff(pdf, marks_on({2, 7}));
    Outcome r = run_plenk({"split", "set-12.pdf", "--every", "0", "-o", "parts"}, RunOptions{{}, std::nullopt, dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 12u);
    // Part numbers start at 1 and are padded to three digits, so page 7 goes to set-12_007.pdf.
    // The output's lines are indexed from 0, hence page - 1.
    for (std::uint32_t page = 1; page <= 12; ++page) {
        EXPECT_EQ(lines[page - 1], fmt::format("parts/set-12_{:03}.pdf  (pages {}-{})", page, page, page));
        EXPECT_EQ(pages_of(dir / fmt::format("parts/set-12_{:03}.pdf", page)), 1u);
    }
    // Every part has a single page, so a mark that goes with its sheet ends up on page 1: source
    // pages 2 and 7 both become 1, each in its own part.
    EXPECT_EQ(mark_pages(load_takeoff(dir / "parts/set-12_002.pdf")), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(mark_pages(load_takeoff(dir / "parts/set-12_007.pdf")), (std::vector<std::uint32_t>{1}));
    EXPECT_TRUE(load_takeoff(dir / "parts/set-12_001.pdf").marks.empty());

    copy_fixture("no-pages.pdf", dir.path());
    for (const char* every : {"0", "1", "3"}) {
        SCOPED_TRACE(every);
        // Each value gets a folder of its own, so that the checks for an existing and empty folder
        // speak of this run alone.
        const std::string out = std::string("none-") + every;
        Outcome none = run_plenk({"split", "no-pages.pdf", "--every", every, "-o", out}, RunOptions{{}, std::nullopt, dir.path()});
        EXPECT_EQ(none.status, 0) << none.err;
        EXPECT_EQ(none.out, "");
        EXPECT_EQ(none.err, "");
        EXPECT_TRUE(fs::is_directory(dir / out));
        EXPECT_TRUE(fs::is_empty(dir / out));
    }
}

// A mark saved on a page its PDF lacks (a stale mark on page 13 of the 12-page set, or one on a PDF that has no
// pages) never lands on another PDF's sheet: merge and split leave it out and say which; extract takes only the
// pages listed. The takeoff does not say which pages it was written for, and its mark past the last page says pages
// went since: the other mark stays at its number, named and marked as a guess in what each tool writes.
TEST_F(PageCommands, MarksOnPagesAPdfLacksAreLeftOutAndNamed) {
    copy_fixture("set-12.pdf", dir.path());
    // Page 12 is the set's last page and 13 is one past it. The mark on 13 is the stale one, and
    // its being there is what makes the place of the mark on 12 uncertain.
    save_takeoff(dir / "set-12.pdf", marks_on({12, 13}));
    subset("b.pdf", {1, 2});
    save_takeoff(dir / "b.pdf", marks_on({1}, "Windows"));
    copy_fixture("no-pages.pdf", dir.path());
    save_takeoff(dir / "no-pages.pdf", marks_on({1}, "Lights"));
    const RunOptions here{{}, std::nullopt, dir.path()};
    const std::string stale = "1 item on pages set-12.pdf lacks (it has 12 pages): page 13: Doors 2";
    const std::string unsure = "plenk: The takeoff file does not say which pages it was written for and holds items "
                               "past the drawing's last page: its items on page(s) 12 may belong to other sheets; "
                               "check them.\n";
    // Builds the warning about the written file. Its name is the output's, and the page is the
    // mark's page in that output, not in the source.
    const auto guessed = [](const char* pdf, const char* page) {
        return fmt::format("plenk: {}: the items on page(s) {} were kept in their place on a guess when the drawing's "
                           "pages changed, and may belong to other sheets; check them\n",
                           pdf, page);
    };

    Outcome r = run_plenk({"merge", "set-12.pdf", "no-pages.pdf", "b.pdf", "-o", "m.pdf"}, here);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "m.pdf\n");
    // The order of the messages is part of the check: first the doubt about the source's takeoff,
    // then the guess carried into the output, then what was left out, input by input.
    EXPECT_EQ(r.err, unsure + guessed("m.pdf", "12") + "plenk: left out: " + stale +
                         "\nplenk: left out: 1 item on pages no-pages.pdf lacks (it has 0 pages): page 1: Lights 1\n");
    // 12 + 0 + 2 pages: the input without pages adds none, so the first page of b.pdf becomes page
    // 13.
    EXPECT_EQ(pages_of(dir / "m.pdf"), 14u);
    auto merged = load_takeoff(dir / "m.pdf");
    EXPECT_EQ(mark_pages(merged), (std::vector<std::uint32_t>{12, 13}));
    // Page numbers alone cannot tell a right result from a wrong one, because the stale mark on
    // page 13 would land on the very page where b.pdf's mark belongs. The count and the category
    // name settle which of them it is.
    ASSERT_EQ(merged.marks.size(), 2u);
    // Both the mark's category id and the category found for it are checked before the next line
    // dereferences them.
    ASSERT_TRUE(merged.marks[1].category_id && merged.category(*merged.marks[1].category_id));
    EXPECT_EQ(merged.category(*merged.marks[1].category_id)->name, "Windows");  // b's own mark on its first sheet

    r = run_plenk({"split", "set-12.pdf", "--every", "6", "-o", "parts"}, here);
    ASSERT_EQ(r.status, 0) << r.err;
    // With six pages to a part, page 12 is page 12 - 6 = 6 of the second part. The guess is
    // reported for that part only, as the first holds no marks.
    EXPECT_EQ(r.err, unsure + guessed("set-12_002.pdf", "6") + "plenk: left out: " + stale + "\n");
    EXPECT_TRUE(load_takeoff(dir / "parts/set-12_001.pdf").marks.empty());
    EXPECT_EQ(mark_pages(load_takeoff(dir / "parts/set-12_002.pdf")), (std::vector<std::uint32_t>{6}));

    // Page 12 is listed first and becomes page 1 of the output. The stale mark's page was not
    // asked for, so no "left out" message is expected, unlike for merge and split.
    r = run_plenk({"extract", "set-12.pdf", "--pages", "12,1", "-o", "x.pdf"}, here);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, unsure + guessed("x.pdf", "1"));
    EXPECT_EQ(mark_pages(load_takeoff(dir / "x.pdf")), (std::vector<std::uint32_t>{1}));
}

TEST_F(PageCommands, RotateTurnsClockwiseOnceByDefault) {
    auto pdf = copy_fixture("set-12.pdf", dir.path());
    auto size_of_page = [&](const char* page) {
        Outcome r = run_plenk({"render", pdf.string(), "--page", page, "--dpi", "10", "-o", (dir / "p.png").string()});
        EXPECT_EQ(r.status, 0) << r.err;
        auto png = read_file(dir / "p.png");
        return std::make_pair(be32(png, 16), be32(png, 20));
    };
    auto upright = size_of_page("2");
    // Pages 2 and 4 are turned and page 3 between them is not, so its size shows that only the
    // listed pages change.
    Outcome r = run_plenk({"rotate", pdf.string(), "--pages", "2,4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Rotated 2 page(s)\n");
    EXPECT_EQ(size_of_page("2"), std::make_pair(upright.second, upright.first));
    EXPECT_EQ(size_of_page("3"), upright);
    EXPECT_TRUE(fs::exists(dir / "set-12 (original).pdf"));
    EXPECT_TRUE(fs::exists(dir / "set-12.pdf.plenk.json")) << "the takeoff file is written";

    // Turns add up over runs: the one quarter turn from before and these three make a full circle,
    // and page 2 has its first size again.
    Outcome more = run_plenk({"rotate", pdf.string(), "--pages", "2", "--turns", "3"});
    ASSERT_EQ(more.status, 0) << more.err;
    EXPECT_EQ(size_of_page("2"), upright);
}

TEST_F(PageCommands, ABrokenTakeoffStopsAPageToolBeforeThePdfChanges) {
    auto pdf = copy_fixture("set-12.pdf", dir.path());
    auto original = read_file(pdf);
    // JSON that breaks off inside the array, as a file cut short would.
    write_file(dir / "set-12.pdf.plenk.json", "{\"marks\": [1,");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"delete", pdf.string(), "--pages", "1"},
             {"rotate", pdf.string(), "--pages", "1"},
             {"extract", pdf.string(), "--pages", "1", "-o", (dir / "x.pdf").string()},
             {"split", pdf.string(), "-o", (dir / "parts").string()}}) {
        Outcome r = run_plenk(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err.rfind("plenk: bad takeoff file: ", 0), 0u) << r.err;
    }
    // Compared after all four commands. Delete and rotate work in place, so an edit made before
    // the takeoff was read would show here.
    EXPECT_EQ(read_file(pdf), original);
    EXPECT_FALSE(fs::exists(dir / "x.pdf"));
    // Split must read the takeoff before it makes the folder, or an empty one would be left over.
    EXPECT_FALSE(fs::exists(dir / "parts"));
}

// The PDF and its takeoff file change together or not at all: items never end up on the wrong sheet. A takeoff
// larger than the PDF, on a disk that takes the PDF but not the takeoff: the takeoff's copy in the backup, or (a
// backup being there already) the takeoff itself, can't be written, and the PDF stays as it was.
TEST_F(PageCommands, ATakeoffThatCannotBeWrittenLeavesThePdfUnchanged) {
    for (const bool backed_up : {false, true}) {
        SCOPED_TRACE(backed_up ? "a backup there" : "no backup yet");
        // Each round has a folder of its own, so the files of the round without a backup cannot
        // count as one in the next.
        TempDir in;
        auto pdf = copy_fixture("set-12.pdf", in.path());
        const fs::path backup = in / "set-12 (original).pdf";
        // Another drawing takes the backup's name, so the tool finds a backup already there and
        // goes straight on to writing the takeoff itself.
        if (backed_up) copy_fixture("set-200.pdf", in.path(), "set-12 (original).pdf");
        const auto pdf_size = fs::file_size(pdf);
        // The number of marks grows with the size of the PDF: one of 60,000 bytes would get 1,200
        // marks, all on page 3. The parentheses matter, since braces would make a vector of two
        // elements.
        std::vector<std::uint32_t> pages(pdf_size / 50, 3);
        save_takeoff(pdf, marks_on(pages));
        // The test has a meaning only if the takeoff is well above the limit set below, so this is
        // asserted, not assumed.
        ASSERT_GT(fs::file_size(plenk::sidecar::sidecar_path(pdf)), 2 * pdf_size);
        const auto before = read_file(pdf);
        const auto takeoff_before = read_file(plenk::sidecar::sidecar_path(pdf));
        // The limit of one and a half times the PDF's size lies between the two files: for 60,000
        // bytes it is 90,000, which the PDF fits under while a takeoff of more than 120,000 does
        // not. Deleting page 1 only moves the marks from page 3 to page 2, so the new takeoff is
        // just as long.
        Outcome r = run_plenk({"delete", pdf.string(), "--pages", "1"}, {.file_size_limit = pdf_size + pdf_size / 2});
        EXPECT_EQ(r.status, 1);
        const fs::path failed = backed_up ? plenk::sidecar::sidecar_path(pdf) : plenk::sidecar::sidecar_path(backup);
        // The message names a temporary file beside the target, whose name goes on after ".plenk-"
        // in a way the test does not fix, so only the start is compared.
        EXPECT_EQ(r.err.rfind("plenk: io: cannot write " + failed.string() + ".plenk-", 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(pdf), before);
        EXPECT_EQ(fs::exists(backup), backed_up) << "an edit that did not go in leaves no backup";
        EXPECT_FALSE(fs::exists(plenk::sidecar::sidecar_path(backup)));
        EXPECT_EQ(read_file(plenk::sidecar::sidecar_path(pdf)), takeoff_before) << "the old takeoff file stays";
        // The failed write must take its temporary file away with it.
        for (const auto& e : fs::directory_iterator(in.path()))
            EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    }
}

}  // namespace
