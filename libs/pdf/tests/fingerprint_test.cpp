// Page fingerprints of real files written by qpdf and MuPDF: the same pages rewritten whole, their content laid out
// anew, give the same fingerprints, a stamp, a cloud or a note changes the fingerprint of its sheet alone, and
// pages deleted, moved, turned, copied or changed by another tool are found again by aligning them.
#include "pdf/fingerprint.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <chrono>
#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "core/merge.hpp"
#include "core/page_looks.hpp"
#include "other_programs.hpp"
#include "pdf/lib.hpp"
#include "pdf_builder.hpp"
#include "pdf_test_util.hpp"
#include "test_util.hpp"

namespace plenk::fingerprint {
namespace {

using namespace plenk::testing;

class Fingerprints : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        use_dev_pdfium();
        if (!have_program("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    }
    // The set of 12 sheets as qpdf writes it with `args` ("{in}" stands for the input file).
    fs::path qpdf(const std::string& name, const std::string& args) {
        const fs::path out = dir() / name;
        std::string cmd = "qpdf " + args;
        for (std::size_t at; (at = cmd.find("{in}")) != std::string::npos;) cmd.replace(at, 4, quote(set()));
        const plenk::testing::Run r = run(cmd + " " + quote(out));
        EXPECT_TRUE(r.status == 0 || r.status == 3) << cmd << ": " << r.out;
        return out;
    }
    fs::path set() const { return fixture("set-12.pdf"); }
    // The pages `pages` of `pdf` (qpdf's page ranges) as qpdf writes them anew.
    fs::path qpdf_of(const fs::path& pdf, const std::string& pages) {
        const fs::path out = dir() / "pages-of.pdf";
        std::string said;
        EXPECT_TRUE(other::run("qpdf --empty --pages " + quote(pdf) + " " + pages + " -- " + quote(out), &said)) << said;
        return out;
    }
    static pages::Prints prints_of(const fs::path& pdf) {
        auto drawing = Drawing::open(pdf);
        EXPECT_TRUE(drawing) << pdf;
        if (!drawing) return {};
        auto prints = of(*drawing);
        EXPECT_TRUE(prints) << pdf;
        // The file read on its own gives the same.
        EXPECT_EQ(of_file(pdf, drawing->page_count()), prints);
        return prints.value_or(pages::Prints{});
    }
};

std::vector<std::uint32_t> targets(const std::vector<pages::Placement>& placed) {
    std::vector<std::uint32_t> out;
    for (const auto& p : placed) out.push_back(p.to);
    return out;
}

TEST_F(Fingerprints, EverySheetIsToldApartAndARecompressedRewriteGivesTheSame) {
    const pages::Prints original = prints_of(set());
    ASSERT_EQ(original.size(), 12u);
    for (std::size_t i = 0; i < original.size(); ++i) {
        EXPECT_TRUE(original[i].known());
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(original[i].digest, original[j].digest) << i << " " << j;
    }
    // Stored bytes differ (compression, object streams, object numbers); what the pages show does not.
    for (const char* args : {"--recompress-flate --compression-level=1 --object-streams=generate {in}",
                             "--stream-data=uncompress --object-streams=disable {in}",
                             "--empty --pages {in} 1-12 --"}) {
        SCOPED_TRACE(args);
        const fs::path rewritten = qpdf("rewritten.pdf", args);
        EXPECT_NE(read_file(rewritten), read_file(set()));
        EXPECT_EQ(prints_of(rewritten), original);
    }
}

TEST_F(Fingerprints, PagesEditedByAnotherToolAreFoundAgain) {
    const pages::Prints original = prints_of(set());
    struct Case {
        const char* what;
        const char* args;
        std::vector<std::uint32_t> to;  // where each old sheet is now, 0 for gone
        std::vector<std::uint32_t> turns = std::vector<std::uint32_t>(12, 0);
    };
    const Case cases[] = {
        {"sheet 4 deleted", "--empty --pages {in} 1-3,5-12 --", {1, 2, 3, 0, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"sheet 2 moved to the end", "--empty --pages {in} 1,3-12,2 --", {1, 12, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"sheet 12 moved to the front", "--empty --pages {in} 12,1-11 --", {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 1}},
        {"sheet 3 turned", "--rotate=+90:3 {in}", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto placed = pages::align(original, prints_of(qpdf("edited.pdf", c.args)));
        EXPECT_EQ(targets(placed), c.to);
        for (std::size_t i = 0; i < placed.size(); ++i) {
            EXPECT_TRUE(placed[i].sure) << i + 1;
            EXPECT_EQ(placed[i].turns, c.turns[i]) << i + 1;
        }
    }
}

TEST_F(Fingerprints, ACopiedSheetIsNotToldApartFromItsCopy) {
    const pages::Prints original = prints_of(set());
    // Sheet 6 twice, the copy before it.
    const pages::Prints now = prints_of(qpdf("copied.pdf", "--empty --pages {in} 1-5,6,6-12 --"));
    ASSERT_EQ(now.size(), 13u);
    EXPECT_EQ(now[5].digest, now[6].digest);
    const auto placed = pages::align(original, now);
    EXPECT_TRUE(placed[5].to == 6 || placed[5].to == 7);
    EXPECT_FALSE(placed[5].sure);
    EXPECT_EQ(placed[6].to, 8u);
    EXPECT_TRUE(placed[6].sure);
}


// PNG "Up" rows of `columns` bytes (the type byte first), as writers store predicted data; `data` fills whole rows.
std::string png_up(const std::string& data, std::size_t columns) {
    std::string out;
    std::string above(columns, '\0');
    for (std::size_t r = 0; r + columns <= data.size(); r += columns) {
        out += '\x02';
        for (std::size_t i = 0; i < columns; ++i) out += static_cast<char>(data[r + i] - above[i]);
        above = data.substr(r, columns);
    }
    return out;
}

// Three sheets written the ways rewriting tools change: content compressed with a predictor, with comments and
// odd spacing; content stored plainly with its length given by reference; an unused font; an image compressed
// with a predictor whose parameters are an array; an inline image; a form with resources of its own; an annotation with its appearance.
std::string three_sheets() {
    namespace tp = plenk::testpdf;
    std::string first = "% the first sheet\nBT\n/F1   24.0 Tf 72 720.00 Td\n(SHEET 01 OF 03)Tj ET 1 0 0 RG 2 w 72 100 300 200 re S";
    first.resize((first.size() / 16 + 1) * 16, ' ');
    const std::string second =
        "BT/F1 24 Tf 72 720 Td<5348454554203032204f46203033>Tj ET q 100 0 0 100 72 400 cm /Im1 Do Q "
        "q 40 0 0 40 300 400 cm BI /W 4 /H 4 /BPC 8 /CS /G ID \x10\x20\x30\x40\x50\x60\x70\x80\x90\xA0\xB0\xC0\xD0\xE0\xF0\xFF\nEI Q";
    std::string image;
    for (int i = 0; i < 64; ++i) image += static_cast<char>(i * 4);
    return tp::build(
        {
            {1, "<</Type /Catalog/Pages 2 0 R>>"},
            {2, "<</Type /Pages/Kids [10 0 R 12 0 R 16 0 R]/Count 3>>"},
            {10, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Resources <</Font <</F1 20 0 R/F2 21 0 R>>>>"
                 "/Contents 11 0 R>>"},
            {11, "<</Filter /FlateDecode/DecodeParms <</Predictor 12/Columns 16>>>>", tp::deflate(png_up(first, 16))},
            {12, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Resources <</Font <</F1 20 0 R>>/XObject "
                 "<</Im1 15 0 R>>>>/Contents 13 0 R>>"},
            {13, "<</Length 14 0 R>>\nstream\n" + second + "\nendstream"},
            {14, std::to_string(second.size())},
            {15, "<</Type /XObject/Subtype /Image/Width 8/Height 8/ColorSpace /DeviceGray/BitsPerComponent 8"
                 "/Filter [/FlateDecode]/DecodeParms [<</Predictor 15/Colors 1/BitsPerComponent 8/Columns 8>>]>>",
             tp::deflate(png_up(image, 8))},
            {16, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Resources <</Font <</F1 20 0 R>>/XObject "
                 "<</Fm1 18 0 R>>>>/Contents 17 0 R/Annots [19 0 R]>>"},
            {17, "<<>>", std::string("BT /F1 24 Tf 72 720 Td (SHEET 03 OF 03) Tj ET /Fm1 Do")},
            {18, "<</Type /XObject/Subtype /Form/BBox [0 0 612 792]/Resources <</Font <</T 20 0 R>>>>>>",
             std::string("BT /T 12 Tf 72 500 Td (TITLE BLOCK) Tj ET")},
            {19, "<</Type /Annot/Subtype /Square/Rect [100 100 150 150]/Contents (check this)/AP <</N 22 0 R>>>>"},
            {20, "<</Type /Font/Subtype /Type1/BaseFont /Helvetica>>"},
            {21, "<</Type /Font/Subtype /Type1/BaseFont /Courier>>"},
            {22, "<</Type /XObject/Subtype /Form/BBox [0 0 50 50]>>", std::string("1 0 0 RG 2 w 1 1 48 48 re S")},
        },
        {.trailer = "/Root 1 0 R"});
}

class ThreeSheets : public Fingerprints {
protected:
    void SetUp() override {
        Fingerprints::SetUp();
        if (IsSkipped()) return;
        if (!other::installed("mutool")) GTEST_SKIP() << "mutool is not installed";
        plenk::testpdf::write_file(sheets(), three_sheets());
        ASSERT_TRUE(qpdf_clean(sheets()));
        original = prints_of(sheets());
        ASSERT_EQ(original.size(), 3u);
        for (const pages::Print& p : original) {
            EXPECT_TRUE(p.known());
            EXPECT_TRUE(p.has_text());
        }
    }
    fs::path sheets() const { return dir() / "sheets.pdf"; }
    // The three sheets as `command` writes them ("{in}" and "{out}" stand for the files).
    fs::path rewritten(std::string command) {
        const fs::path out = dir() / "rewritten.pdf";
        fs::remove(out);
        for (const auto& [key, path] : {std::pair{std::string("{in}"), sheets()}, std::pair{std::string("{out}"), out}}) {
            for (std::size_t at; (at = command.find(key)) != std::string::npos;)
                command.replace(at, key.size(), quote(path));
        }
        std::string said;
        EXPECT_TRUE(other::run(command, &said)) << said;
        return out;
    }
    pages::Prints original;
};

TEST_F(ThreeSheets, RewritesThatKeepWhatEachPageShowsKeepEveryPrint) {
    for (const char* command : {
             "qpdf --recompress-flate --compression-level=9 {in} {out}",
             "qpdf --object-streams=generate {in} {out}",
             "qpdf --qdf --object-streams=disable {in} {out}",
             "qpdf --normalize-content=y {in} {out}",
             "qpdf --stream-data=uncompress {in} {out}",
             "mutool clean -c {in} {out}",
             "mutool clean -d {in} {out}",
             "mutool clean -ggg -z {in} {out}",
         }) {
        SCOPED_TRACE(command);
        const fs::path out = rewritten(command);
        EXPECT_NE(read_file(out), read_file(sheets()));
        EXPECT_EQ(prints_of(out), original);
    }
}

TEST_F(ThreeSheets, ContentWrittenAnewOperatorByOperatorKeepsTheTextOfEverySheet) {
    // MuPDF's sanitiser moves and drops graphics-state operators and drops unused resources: what each page shows
    // stays, its fingerprint may not; the text each sheet shows tells it apart.
    const fs::path sanitised = rewritten("mutool clean -s {in} {out}");
    const pages::Prints now = prints_of(sanitised);
    ASSERT_EQ(now.size(), original.size());
    for (std::size_t i = 0; i < now.size(); ++i) EXPECT_EQ(now[i].text, original[i].text) << i + 1;
    // With a sheet deleted as well, the others are found by their text.
    const fs::path shorter = dir() / "shorter.pdf";
    std::string said;
    ASSERT_TRUE(other::run("qpdf --empty --pages " + quote(sanitised) + " 1,3 -- " + quote(shorter), &said)) << said;
    const auto placed = pages::align(original, prints_of(shorter));
    EXPECT_EQ(targets(placed), (std::vector<std::uint32_t>{1, 0, 2}));
    for (const auto& p : placed) EXPECT_TRUE(p.sure);
}

TEST_F(ThreeSheets, AStampACloudOrANoteChangesThePrintOfItsSheetAlone) {
    struct Case {
        const char* what;
        std::size_t sheet;
        bool (*edit)(const fs::path&, const fs::path&, int, std::string*);
    };
    const Case cases[] = {
        {"a stamp overlaid by qpdf", 2,
         [](const fs::path& in, const fs::path& out, int page, std::string* said) {
             return other::stamp(in, out, page, said);
         }},
        {"a revision cloud drawn into the content", 3,
         [](const fs::path& in, const fs::path& out, int page, std::string* said) {
             return other::draw_cloud(in, out, page, said);
         }},
        {"a note added", 1,
         [](const fs::path& in, const fs::path& out, int page, std::string* said) {
             return other::add_note(in, out, page, "SEE DETAIL 4", said);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path out = dir() / "edited.pdf";
        std::string said;
        ASSERT_TRUE(c.edit(sheets(), out, static_cast<int>(c.sheet), &said)) << said;
        const pages::Prints now = prints_of(out);
        ASSERT_EQ(now.size(), original.size());
        for (std::size_t i = 0; i < now.size(); ++i) {
            if (i + 1 == c.sheet) EXPECT_NE(now[i].digest, original[i].digest);
            else EXPECT_EQ(now[i], original[i]) << i + 1;
        }
    }
}

// The reading started as a session opens the drawing walks the page tree on its thread, beside a takeoff file that
// says nothing of the pages and beside one written for these very pages (which says what each is made of, so that
// only the tree is walked): once it is done, the drawing holds the leaves (the first page loaded walks none) and
// the document knows what each page is made of.
TEST_F(Fingerprints, TheReadingAtOpeningLeavesThePageTreeWalkedBesideEveryTakeoff) {
    for (const bool said : {false, true}) {
        SCOPED_TRACE(said ? "a takeoff written for these very pages" : "no takeoff");
        auto drawing = Drawing::open(set());
        ASSERT_TRUE(drawing);
        const auto ids = identities(*drawing);
        ASSERT_TRUE(ids);
        auto again = Drawing::open(set());
        ASSERT_TRUE(again);
        std::vector<PageSize> sizes(12, PageSize{612.0, 792.0});
        Document doc(TakeoffData{}, sizes, "");
        doc.disk.pdf = again->opened_stamp().value_or(sidecar::FileStamp{});
        if (said) {
            auto looks = std::make_shared<sidecar::PageLooks>(12);
            for (std::size_t i = 0; i < 12; ++i) (*looks)[i].objects = (*ids)[i];
            doc.disk.looks = looks;
            doc.disk.for_pdf = true;
        }
        auto reading = Identifying::start(doc, *again);
        ASSERT_TRUE(reading);
        while (!reading->done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        reading->finish(doc, *again);
        EXPECT_TRUE(again->holds_page_leaves());
        ASSERT_TRUE(doc.page_ids);
        EXPECT_EQ(*doc.page_ids, *ids);
    }
}

TEST_F(Fingerprints, BlankSheetsOfAReversedSetAreFoundWhereTheirNeighboursWent) {
    namespace tp = plenk::testpdf;
    // Sheets A, blank, B, blank, C.
    std::vector<tp::Object> objects{{1, "<</Type /Catalog/Pages 2 0 R>>"},
                                    {3, "<</Type /Font/Subtype /Type1/BaseFont /Helvetica>>"}};
    std::string kids;
    const char* sheets[] = {"A", nullptr, "B", nullptr, "C"};
    for (std::uint32_t i = 0; i < 5; ++i) {
        const std::uint32_t page = 10 + 2 * i;
        kids += fmt::format("{} 0 R ", page);
        objects.push_back({page, fmt::format("<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Resources <</Font "
                                             "<</F1 3 0 R>>>>/Contents {} 0 R>>",
                                             page + 1)});
        objects.push_back({page + 1, "<<>>",
                           sheets[i] ? fmt::format("BT /F1 24 Tf 72 720 Td (SHEET {}) Tj ET", sheets[i]) : ""});
    }
    objects.push_back({2, fmt::format("<</Type /Pages/Kids [{}]/Count 5>>", kids)});
    const fs::path set = dir() / "blanks.pdf";
    tp::write_file(set, tp::build(objects, {.trailer = "/Root 1 0 R"}));
    const pages::Prints original = prints_of(set);
    ASSERT_EQ(original.size(), 5u);
    EXPECT_EQ(original[1].digest, original[3].digest);
    const fs::path reversed = dir() / "reversed.pdf";
    std::string said;
    ASSERT_TRUE(other::run("qpdf --empty --pages " + quote(set) + " z-1 -- " + quote(reversed), &said)) << said;
    const auto placed = pages::align(original, prints_of(reversed));
    EXPECT_EQ(targets(placed), (std::vector<std::uint32_t>{5, 4, 3, 2, 1}));
    for (const auto& p : placed) EXPECT_TRUE(p.sure);
}

TEST_F(Fingerprints, SheetsToldApartOnlyByANoteEachHaveTheirOwnPrint) {
    if (!other::installed("mutool")) GTEST_SKIP() << "mutool is not installed";
    // Three copies of one drawing; each sheet's number is a note the window draws.
    fs::path pdf = qpdf("copies.pdf", "--empty --pages {in} 5,5,5 --");
    for (int sheet = 1; sheet <= 3; ++sheet) {
        const fs::path next = dir() / "numbered.pdf";
        std::string said;
        ASSERT_TRUE(other::add_note(pdf, next, sheet, "SHEET 0" + std::to_string(sheet), &said)) << said;
        fs::rename(next, pdf);
    }
    const pages::Prints now = prints_of(pdf);
    ASSERT_EQ(now.size(), 3u);
    EXPECT_NE(now[0].digest, now[1].digest);
    EXPECT_NE(now[1].digest, now[2].digest);
    EXPECT_NE(now[0].digest, now[2].digest);
}

TEST_F(Fingerprints, SheetsChangedByAnotherToolAreFoundAgain) {
    if (!other::installed("mutool")) GTEST_SKIP() << "mutool is not installed";
    const pages::Prints original = prints_of(set());
    const std::vector<std::uint32_t> same = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::vector<std::uint32_t> fourth_gone = {1, 2, 3, 0, 4, 5, 6, 7, 8, 9, 10, 11};
    struct Case {
        const char* what;
        other::Edit edit;
        std::vector<std::uint32_t> to;
        std::uint32_t changed = 0;  // the sheet whose content changed
    };
    const other::Edit delete_fourth = other::keep_pages("1-3,5-z");
    const auto reformatted = other::laid_out_anew;
    using other::then;
    const Case cases[] = {
        {"sheet 6 stamped", other::on_page(other::stamp, 6), same, 6},
        {"a cloud drawn on sheet 9", other::on_page(other::draw_cloud, 9), same, 9},
        {"every sheet laid out anew", reformatted(false), same},
        {"every sheet laid out anew, then sheet 4 deleted", then(reformatted(false), delete_fourth), fourth_gone},
        {"every sheet sanitised, then sheet 4 deleted", then(reformatted(true), delete_fourth), fourth_gone},
        {"the set reversed", other::keep_pages("z-1"), {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path out = dir() / "edited.pdf";
        std::string said;
        ASSERT_TRUE(c.edit(set(), out, &said)) << said;
        const auto placed = pages::align(original, prints_of(out));
        EXPECT_EQ(targets(placed), c.to);
        for (std::size_t i = 0; i < placed.size(); ++i) {
            EXPECT_TRUE(placed[i].sure) << i + 1;
            EXPECT_EQ(placed[i].changed, i + 1 == c.changed) << i + 1;
        }
    }
}

TEST_F(Fingerprints, StreamsWithIndirectLengthsAndParameterArraysGiveTheSameAfterARewrite) {
    // Page 1's content is stored as written, its length in an object of its own, the data ending with a line break
    // of its own; page 2's is Flate-compressed PNG rows with its parameters in an array.
    namespace tp = plenk::testpdf;
    const std::string own = "0 0 1 rg 10 10 50 50 re f\n";
    std::string predicted = "1 0 0 rg 20 20 30 30 re f\n";
    predicted.resize((predicted.size() + 3) / 4 * 4, ' ');
    std::string rows;
    for (std::size_t r = 0; r < predicted.size(); r += 4) {
        rows += '\x02';  // Up
        for (std::size_t i = 0; i < 4; ++i)
            rows += static_cast<char>(predicted[r + i] - (r >= 4 ? predicted[r + i - 4] : 0));
    }
    const std::string packed = tp::deflate(rows);
    const std::string pdf = tp::build(
        {
            {1, "<</Type /Catalog/Pages 2 0 R>>"},
            {2, "<</Type /Pages/Kids [3 0 R 5 0 R]/Count 2>>"},
            {3, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 200 200]/Contents 4 0 R>>"},
            {4, "<</Length 8 0 R>>\nstream\n" + own + "\nendstream"},
            {5, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 200 200]/Contents 6 0 R>>"},
            {6, "<</Length 9 0 R/Filter [/FlateDecode]/DecodeParms [<</Predictor 12/Columns 4>>]>>\nstream\n" +
                    packed + "\nendstream"},
            {8, std::to_string(own.size())},
            {9, std::to_string(packed.size())},
        },
        {.trailer = "/Root 1 0 R"});
    const fs::path src = dir() / "indirect.pdf";
    tp::write_file(src, pdf);
    const pages::Prints original = prints_of(src);
    ASSERT_EQ(original.size(), 2u);
    ASSERT_TRUE(original[0].known() && original[1].known());
    for (const char* args : {"", "--stream-data=uncompress", "--object-streams=generate --recompress-flate"}) {
        SCOPED_TRACE(args);
        const fs::path out = dir() / "rewritten.pdf";
        const plenk::testing::Run r = run(fmt::format("qpdf {} {} {}", args, quote(src), quote(out)));
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(prints_of(out), original);
    }
}


// Pages stored alike in two files (the same content, resources, boxes, annotations and turn) have the same print,
// which the second file takes from the first; a page that differs from another in any of those, also in what it
// inherits, has its own print, though its content is stored byte for byte as the other's.
TEST_F(Fingerprints, PagesStoredAlikeShareAPrintAndOnlyThose) {
    namespace tp = plenk::testpdf;
    const std::string content = "BT /F1 24 Tf 72 720 Td (SHEET) Tj ET 0 0 1 RG 10 10 100 100 re S";
    const auto page = [&](std::uint32_t num, const std::string& entries) {
        return std::vector<tp::Object>{{num, "<</Type /Page/Parent 3 0 R" + entries + "/Contents " +
                                                 std::to_string(num + 1) + " 0 R>>"},
                                       {num + 1, "<<>>", content}};
    };
    const std::string helvetica = "/MediaBox [0 0 612 792]/Resources <</Font <</F1 5 0 R>>>>";
    std::vector<tp::Object> objects{
        {1, "<</Type /Catalog/Pages 2 0 R>>"},
        {2, "<</Type /Pages/Kids [10 0 R 12 0 R 3 0 R 16 0 R 18 0 R 20 0 R]/Count 6>>"},
        // A node of its own for the page that inherits its resources.
        {3, "<</Type /Pages/Parent 2 0 R/Kids [14 0 R]/Count 1/MediaBox [0 0 612 792]/Resources <</Font <</F1 7 0 "
            "R>>>>>>"},
        {5, "<</Type /Font/Subtype /Type1/BaseFont /Helvetica>>"},
        {6, "<</Type /Font/Subtype /Type1/BaseFont /Courier>>"},
        {7, "<</Type /Font/Subtype /Type1/BaseFont /Times-Roman>>"},
        {8, "<</Type /Annot/Subtype /Square/Rect [100 100 150 150]/AP <</N 9 0 R>>>>"},
        {9, "<</Type /XObject/Subtype /Form/BBox [0 0 50 50]>>", std::string("1 0 0 RG 2 w 1 1 48 48 re S")},
    };
    const std::vector<std::string> entries = {
        helvetica,
        "/MediaBox [0 0 612 792]/Resources <</Font <</F1 6 0 R>>>>",
        "",  // inherits
        helvetica + "/Annots [8 0 R]",
        helvetica + "/Rotate 90",
        "/MediaBox [0 0 792 612]/Resources <</Font <</F1 5 0 R>>>>",
    };
    const std::uint32_t nums[] = {10, 12, 14, 16, 18, 20};
    for (std::size_t k = 0; k < entries.size(); ++k) {
        auto p = page(nums[k], entries[k]);
        if (nums[k] != 14) p[0].body.replace(p[0].body.find("/Parent 3 0 R"), 13, "/Parent 2 0 R");
        objects.insert(objects.end(), p.begin(), p.end());
    }
    const fs::path first = dir() / "first.pdf";
    tp::write_file(first, tp::build(objects, {.trailer = "/Root 1 0 R"}));
    const pages::Prints prints = prints_of(first);
    ASSERT_EQ(prints.size(), 6u);
    for (std::size_t i = 0; i < prints.size(); ++i) {
        ASSERT_TRUE(prints[i].known()) << i + 1;
        for (std::size_t j = 0; j < i; ++j) {
            if (i == 4 && j == 0) continue;  // turned, as it stands
            EXPECT_NE(prints[i].digest, prints[j].digest) << i + 1 << " " << j + 1;
        }
    }
    EXPECT_EQ(prints[4].digest, prints[0].digest);
    EXPECT_EQ(prints[4].turns, 1u);
    EXPECT_EQ(prints[0].turns, 0u);
    // The same pages in the other order, written anew by qpdf (other object numbers, the same bytes stored).
    const pages::Prints reversed = prints_of(qpdf_of(first, "z-1"));
    ASSERT_EQ(reversed.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(reversed[5 - i], prints[i]) << i + 1;
}

// A long set is read on several threads: each page gets the print it gets read in a short file of its own (here
// with its content laid out anew, which keeps every print, so that nothing read before stands in for it).
TEST_F(Fingerprints, ALongSetReadOnSeveralThreadsGivesEveryPageItsOwnPrint) {
    if (!other::installed("mutool")) GTEST_SKIP() << "mutool is not installed";
    const pages::Prints whole = prints_of(fixture("set-200.pdf"));
    ASSERT_EQ(whole.size(), 200u);
    const fs::path reformatted = dir() / "reformatted.pdf";
    std::string said;
    ASSERT_TRUE(other::reformat(fixture("set-200.pdf"), reformatted, false, &said)) << said;
    for (int first = 1; first <= 200; first += 25) {
        const pages::Prints part = prints_of(qpdf_of(reformatted, fmt::format("{}-{}", first, first + 24)));
        ASSERT_EQ(part.size(), 25u);
        for (std::size_t k = 0; k < part.size(); ++k) {
            EXPECT_TRUE(part[k].known());
            EXPECT_EQ(part[k], whole[first - 1 + k]) << "page " << first + k;
        }
    }
}

// ---- Reissued sets ---------------------------------------------------------------------------------------------
// Sets of 12 sheets as another office reissues them: sheets revised (a revision letter and a cloud laid over them,
// or a cloud drawn into their content), moved, swapped, withdrawn, replaced by new sheets, or stamped alike.

// What a sheet of a set is made of.
enum class Sheets {
    Plain,    // "SHEET nn OF 12", "door" and a rectangle of its own width (the fixture set-12.pdf)
    Notes,    // the same, with general notes every sheet shows alike
    Scanned,  // an image of the sheet and nothing else
    Vector,   // its number drawn as strokes, the notes as text, no other text
    Typical,  // "SHEET nn OF 12", the notes and a drawing every sheet shows alike (a typical floor)
    TypicalDrawn,  // the same, its number drawn as strokes: the strokes of its digits are all it has of its own
};

// A digit of seven strokes at (x, y), 20 wide and 40 high: one path.
std::string digit_strokes(int digit, double x, double y) {
    static const char* kSegments[] = {"abcdef", "bc", "abged", "abgcd", "fgbc", "afgcd", "afgedc", "abc", "abcdefg",
                                      "abcdfg"};
    std::string out;
    for (const char* c = kSegments[digit]; *c != '\0'; ++c) {
        const auto [x0, y0, x1, y1] = [&]() -> std::array<double, 4> {
            switch (*c) {
            case 'a': return {0, 40, 20, 40};
            case 'b': return {20, 40, 20, 20};
            case 'c': return {20, 20, 20, 0};
            case 'd': return {0, 0, 20, 0};
            case 'e': return {0, 0, 0, 20};
            case 'f': return {0, 20, 0, 40};
            default: return {0, 20, 20, 20};
            }
        }();
        out += fmt::format("{} {} m {} {} l ", x + x0, y + y0, x + x1, y + y1);
    }
    return out + "S\n";
}

constexpr const char* kNotes =
    "BT /F1 9 Tf 360 300 Td 11 TL (GENERAL NOTES) Tj T* (1. ALL DIMENSIONS ARE TO FACE OF STUD) Tj T* "
    "(2. VERIFY ALL CONDITIONS ON SITE) Tj T* (3. DO NOT SCALE DRAWINGS) Tj ET\n";

// The content of sheet `n` of the kind `kind` (the image, for a scanned sheet, is /Im1).
std::string sheet_content(Sheets kind, int n) {
    const bool typical = kind == Sheets::Typical || kind == Sheets::TypicalDrawn;
    const std::string drawing =
        typical ? std::string("q 1 w 72 100 300 180 re S 80 420 m 300 600 l S Q\n")
                : fmt::format("q 1 w 72 100 {} 180 re S 80 {} m {} {} l S Q\n", 100 + n * 17, 420 + n * 9,
                              300 + n * 13, 600 - n * 5);
    switch (kind) {
    case Sheets::Plain:
        return fmt::format("BT /F1 24 Tf 72 720 Td (SHEET {:02} OF 12) Tj ET BT /F1 12 Tf 72 680 Td (door) Tj ET\n",
                           n) +
               drawing;
    case Sheets::Notes:
    case Sheets::Typical:
        return fmt::format("BT /F1 24 Tf 72 720 Td (SHEET {:02} OF 12) Tj ET\n", n) + kNotes + drawing;
    case Sheets::Scanned: return "q 612 0 0 792 0 0 cm /Im1 Do Q\n";
    case Sheets::Vector:
    case Sheets::TypicalDrawn:
        return "q 2 w 20 20 572 752 re S Q\n" + digit_strokes(n / 10, 500, 40) + digit_strokes(n % 10, 530, 40) +
               kNotes + drawing;
    }
    return {};
}

// A scan of sheet `n`: 32 x 32 grey, its own noise.
std::string scan_of(int n) {
    std::string pixels;
    std::uint32_t state = 2654435761u * static_cast<std::uint32_t>(n + 1);
    for (int i = 0; i < 32 * 32; ++i) {
        state = state * 1103515245u + 12345u;
        pixels += static_cast<char>(state >> 24);
    }
    return pixels;
}

// A PDF of the sheets numbered `numbers` of the kind `kind`.
void write_sheets(const fs::path& pdf, Sheets kind, const std::vector<int>& numbers) {
    namespace tp = plenk::testpdf;
    std::vector<tp::Object> objects{{1, "<</Type /Catalog/Pages 2 0 R>>"},
                                    {3, "<</Type /Font/Subtype /Type1/BaseFont /Helvetica>>"}};
    std::string kids;
    std::uint32_t num = 10;
    for (const int n : numbers) {
        kids += fmt::format("{} 0 R ", num);
        const std::string image = kind == Sheets::Scanned ? fmt::format("/XObject <</Im1 {} 0 R>>", num + 2) : "";
        objects.push_back({num, fmt::format("<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Resources <</Font "
                                            "<</F1 3 0 R>>{}>>/Contents {} 0 R>>",
                                            image, num + 1)});
        objects.push_back({num + 1, "<</Filter /FlateDecode>>", tp::deflate(sheet_content(kind, n))});
        if (kind == Sheets::Scanned)
            objects.push_back({num + 2,
                               "<</Type /XObject/Subtype /Image/Width 32/Height 32/ColorSpace /DeviceGray"
                               "/BitsPerComponent 8/Filter /FlateDecode>>",
                               tp::deflate(scan_of(n))});
        num += 3;
    }
    objects.push_back({2, fmt::format("<</Type /Pages/Kids [{}]/Count {}>>", kids, numbers.size())});
    tp::write_file(pdf, tp::build(objects, {.trailer = "/Root 1 0 R"}));
}

// A page to lay over sheets: `content` drawn with /F1 Helvetica.
void write_overlay(const fs::path& pdf, const std::string& content) {
    namespace tp = plenk::testpdf;
    tp::write_file(pdf, tp::build({{1, "<</Type /Catalog/Pages 2 0 R>>"},
                                   {2, "<</Type /Pages/Kids [3 0 R]/Count 1>>"},
                                   {3, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Resources <</Font <</F1 5 0 "
                                       "R>>>>/Contents 4 0 R>>"},
                                   {4, "<<>>", content},
                                   {5, "<</Type /Font/Subtype /Type1/BaseFont /Helvetica-Bold>>"}},
                                  {.trailer = "/Root 1 0 R"}));
}

constexpr const char* kCloud = "1 0 0 RG 2 w 300 300 m 310 320 330 320 340 300 c 350 320 370 320 380 300 c "
                               "370 280 350 280 340 300 c 330 280 310 280 300 300 c S\n";

// What another office does to a sheet before the set is put together again.
enum class Change {
    Revised,     // a revision letter and a cloud laid over it (qpdf --overlay)
    Clouded,     // a cloud laid over it, no text
    CloudDrawn,  // a cloud drawn into its own content (MuPDF)
    Approved,    // a stamp laid over it
};

struct Reissue {
    const char* what;
    std::vector<std::pair<int, Change>> changes;  // sheets changed first
    bool stamped = false;                         // then every sheet stamped "ISSUED FOR CONSTRUCTION"
    // Then the set put together again by qpdf: pages of the changed set ("s") and of a new sheet ("n"), e.g.
    // "s 1-8 n 1 s 10-12" (sheet 9 replaced by the new one).
    const char* pages;
    std::vector<std::uint32_t> to;  // where each old sheet is now (0: withdrawn)
    bool in_place = false;          // a new sheet took the place of a withdrawn one
};

// How an old sheet came out: placed right (or found gone where it went), placed right as a guess (named for
// checking), not told (refused), found gone while it is still there, or placed on another sheet (as a guess or
// silently).
struct Tally {
    int right = 0, guessed = 0, refused = 0, false_gone = 0, misplaced_named = 0, misplaced_silently = 0;
    Tally& operator+=(const Tally& t) {
        right += t.right;
        guessed += t.guessed;
        refused += t.refused;
        false_gone += t.false_gone;
        misplaced_named += t.misplaced_named;
        misplaced_silently += t.misplaced_silently;
        return *this;
    }
    void print(const char* what) const {
        std::printf("[ reissues ] %-80s right %3d, guessed %d, refused %d, gone though there %d, misplaced %d named, "
                    "%d silently\n",
                    what, right, guessed, refused, false_gone, misplaced_named, misplaced_silently);
    }
};

Tally tally(const std::vector<pages::Placement>& placed, const std::vector<std::uint32_t>& truth) {
    Tally t;
    for (std::size_t i = 0; i < placed.size() && i < truth.size(); ++i) {
        const pages::Placement& p = placed[i];
        if (p.to == truth[i]) {
            ++(p.sure ? t.right : truth[i] == 0 ? t.refused : t.guessed);
        } else if (p.to == 0) {
            ++(p.sure ? t.false_gone : t.refused);
        } else {
            ++(p.sure ? t.misplaced_silently : t.misplaced_named);
        }
    }
    return t;
}

class Reissues : public Fingerprints {
protected:
    void SetUp() override {
        Fingerprints::SetUp();
        if (IsSkipped()) return;
        if (!other::installed("mutool")) GTEST_SKIP() << "mutool is not installed";
        write_overlay(dir() / "rev.pdf", std::string(kCloud) + "BT /F1 14 Tf 520 60 Td (REV B) Tj ET");
        write_overlay(dir() / "cloud.pdf", kCloud);
        write_overlay(dir() / "ifc.pdf", "0 0 1 RG 140 750 330 30 re S BT /F1 18 Tf 150 758 Td "
                                         "(ISSUED FOR CONSTRUCTION) Tj ET");
        other::write_stamp(dir() / "approved.pdf");
    }
    fs::path set_of(Sheets kind) {
        const fs::path out = dir() / "set.pdf";
        if (kind == Sheets::Plain) fs::copy_file(set(), out, fs::copy_options::overwrite_existing);
        else write_sheets(out, kind, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
        write_sheets(dir() / "new.pdf", kind, {13});
        return out;
    }
    // The set at `from` reissued as `r` says.
    fs::path reissued(const fs::path& from, const Reissue& r) {
        fs::path at = from;
        int step = 0;
        const auto next = [&] { return dir() / fmt::format("step-{}.pdf", ++step); };
        const auto overlay = [&](const char* with, const std::string& to) {
            const fs::path out = next();
            std::string said;
            EXPECT_TRUE(other::run(fmt::format("qpdf {} --overlay {} --to={} --from=1 --repeat=1 -- {}", quote(at),
                                               quote(dir() / with), to, quote(out)),
                                   &said))
                << said;
            at = out;
        };
        for (const auto& [sheet, change] : r.changes) {
            switch (change) {
            case Change::Revised: overlay("rev.pdf", std::to_string(sheet)); break;
            case Change::Clouded: overlay("cloud.pdf", std::to_string(sheet)); break;
            case Change::Approved: overlay("approved.pdf", std::to_string(sheet)); break;
            case Change::CloudDrawn: {
                const fs::path out = next();
                std::string said;
                EXPECT_TRUE(other::draw_cloud(at, out, sheet, &said)) << said;
                at = out;
                break;
            }
            }
        }
        if (r.stamped) overlay("ifc.pdf", "1-z");
        std::string pages = r.pages;
        for (const auto& [key, path] : {std::pair{std::string("s "), at}, std::pair{std::string("n "), dir() / "new.pdf"}}) {
            for (std::size_t p = 0; (p = pages.find(key, p)) != std::string::npos;) {
                if (p > 0 && pages[p - 1] != ' ') {
                    ++p;
                    continue;
                }
                const std::string quoted = quote(path) + " ";
                pages.replace(p, key.size(), quoted);
                p += quoted.size();
            }
        }
        const fs::path out = dir() / "reissued.pdf";
        std::string said;
        EXPECT_TRUE(other::run(fmt::format("qpdf --empty --pages {} -- {}", pages, quote(out)), &said)) << said;
        return out;
    }
};

const std::vector<std::uint32_t> kSame = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

const Reissue kReissues[] = {
    {"sheet 6 revised", {{6, Change::Revised}}, false, "s 1-12", kSame},
    {"sheet 6 revised and moved to the end", {{6, Change::Revised}}, false, "s 1-5,7-12,6",
     {1, 2, 3, 4, 5, 12, 6, 7, 8, 9, 10, 11}},
    {"sheet 6 clouded (no text) and moved to the front", {{6, Change::Clouded}}, false, "s 6,1-5,7-12",
     {2, 3, 4, 5, 6, 1, 7, 8, 9, 10, 11, 12}},
    {"a cloud drawn into sheet 6, sheets 6 and 9 swapped", {{6, Change::CloudDrawn}}, false, "s 1-5,9,7-8,6,10-12",
     {1, 2, 3, 4, 5, 9, 7, 8, 6, 10, 11, 12}},
    {"sheet 6 stamped, sheets 6 and 9 swapped", {{6, Change::Approved}}, false, "s 1-5,9,7-8,6,10-12",
     {1, 2, 3, 4, 5, 9, 7, 8, 6, 10, 11, 12}},
    {"sheets 6 and 9 revised and swapped", {{6, Change::Revised}, {9, Change::Revised}}, false,
     "s 1-5,9,7-8,6,10-12", {1, 2, 3, 4, 5, 9, 7, 8, 6, 10, 11, 12}},
    {"sheet 9 withdrawn and a new sheet added in its stretch", {}, false, "s 1-8,10 n 1 s 11-12",
     {1, 2, 3, 4, 5, 6, 7, 8, 0, 9, 11, 12}},
    {"sheet 9 replaced in place by a new sheet", {}, false, "s 1-8 n 1 s 10-12",
     {1, 2, 3, 4, 5, 6, 7, 8, 0, 10, 11, 12}, true},
    {"sheet 6 revised, sheet 9 replaced by a new sheet", {{6, Change::Revised}}, false, "s 1-8 n 1 s 10-12",
     {1, 2, 3, 4, 5, 6, 7, 8, 0, 10, 11, 12}, true},
    {"every sheet stamped, the last moved to the front", {}, true, "s 12,1-11",
     {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 1}},
    {"every sheet stamped, sheet 3 deleted", {}, true, "s 1-2,4-12", {1, 2, 0, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    {"sheet 3 revised, every sheet stamped, sheet 4 deleted", {{3, Change::Revised}}, true, "s 1-3,5-12",
     {1, 2, 3, 0, 4, 5, 6, 7, 8, 9, 10, 11}},
    {"every sheet stamped, sheet 6 revised and swapped with sheet 9", {{6, Change::Revised}}, true,
     "s 1-5,9,7-8,6,10-12", {1, 2, 3, 4, 5, 9, 7, 8, 6, 10, 11, 12}},
    {"sheets 2, 5, 8 and 11 revised alike, sheet 5 moved to the end",
     {{2, Change::Revised}, {5, Change::Revised}, {8, Change::Revised}, {11, Change::Revised}}, false,
     "s 1-4,6-12,5", {1, 2, 3, 4, 12, 5, 6, 7, 8, 9, 10, 11}},
    {"every sheet stamped, the set reversed", {}, true, "s z-1", {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
    {"sheet 6 revised, sheet 7 replaced by a new sheet", {{6, Change::Revised}}, false, "s 1-6 n 1 s 8-12",
     {1, 2, 3, 4, 5, 6, 0, 8, 9, 10, 11, 12}, true},
    {"sheet 9 replaced by a new sheet, sheets 6 and 7 swapped", {}, false, "s 1-5,7,6,8 n 1 s 10-12",
     {1, 2, 3, 4, 5, 7, 6, 8, 0, 10, 11, 12}, true},
    {"sheet 6 revised and moved to the front, sheet 2 deleted, every sheet stamped", {{6, Change::Revised}}, true,
     "s 6,1,3-5,7-12", {2, 0, 3, 4, 5, 1, 6, 7, 8, 9, 10, 11}},
    {"every sheet revised alike, sheet 5 withdrawn",
     {{1, Change::Revised}, {2, Change::Revised}, {3, Change::Revised}, {4, Change::Revised}, {5, Change::Revised},
      {6, Change::Revised}, {7, Change::Revised}, {8, Change::Revised}, {9, Change::Revised}, {10, Change::Revised},
      {11, Change::Revised}, {12, Change::Revised}},
     false, "s 1-4,6-12", {1, 2, 3, 4, 0, 5, 6, 7, 8, 9, 10, 11}},
};

// Where an old sheet is to be found after the reissue `r`, whose set has `count` pages: where it went, told for
// sure. A sheet withdrawn goes only where the set lost pages; where a new sheet took its place it keeps its place,
// as a guess (that it went is not known: it may have been redrawn past telling); where the set kept its number of
// pages and its place went to another sheet, it cannot be told.
pages::Placement expected(const Reissue& r, std::size_t old_page, std::size_t count) {
    if (r.to[old_page] != 0) return {r.to[old_page], 0, true};
    if (r.in_place) return {static_cast<std::uint32_t>(old_page + 1), 0, false};
    return {0, 0, count < r.to.size()};
}

// qpdf lays a page over another by drawing both as forms: the sheet's own text, now in a form, is still its text,
// and its words and shapes are all still there.
TEST_F(Reissues, TextInFormsIsTheTextOfThePage) {
    const pages::Prints original = prints_of(set());
    std::string said;
    const fs::path clouded = dir() / "clouded.pdf";
    ASSERT_TRUE(other::run(fmt::format("qpdf {} --overlay {} --to=6 -- {}", quote(set()), quote(dir() / "cloud.pdf"),
                                       quote(clouded)),
                           &said))
        << said;
    const pages::Prints now = prints_of(clouded);
    ASSERT_EQ(now.size(), 12u);
    EXPECT_NE(now[5].digest, original[5].digest);
    EXPECT_TRUE(now[5].has_text());
    EXPECT_EQ(now[5].text, original[5].text);
    EXPECT_TRUE(std::includes(now[5].words.begin(), now[5].words.end(), original[5].words.begin(),
                              original[5].words.end()));
    EXPECT_TRUE(std::includes(now[5].shapes.begin(), now[5].shapes.end(), original[5].shapes.begin(),
                              original[5].shapes.end()));
    EXPECT_GT(now[5].shapes.size(), original[5].shapes.size());
}

TEST_F(Reissues, EverySheetIsPlacedOrToldGoneOrRefusedNeverMisplaced) {
    const std::pair<Sheets, const char*> kinds[] = {{Sheets::Plain, "sheets with text"},
                                                    {Sheets::Notes, "identical notes on every sheet"},
                                                    {Sheets::Scanned, "scanned sheets"},
                                                    {Sheets::Vector, "sheet numbers drawn, no text but the notes"},
                                                    {Sheets::Typical, "typical floors, numbered in text"},
                                                    {Sheets::TypicalDrawn, "typical floors, numbers drawn"}};
    std::vector<Tally> by_reissue(std::size(kReissues));
    for (const auto& [kind, name] : kinds) {
        const fs::path original_set = set_of(kind);
        const pages::Prints original = prints_of(original_set);
        ASSERT_EQ(original.size(), 12u);
        Tally all;
        for (std::size_t n = 0; n < std::size(kReissues); ++n) {
            const Reissue& r = kReissues[n];
            SCOPED_TRACE(fmt::format("{}: {}", name, r.what));
            const pages::Prints now = prints_of(reissued(original_set, r));
            const auto placed = pages::align(original, now);
            ASSERT_EQ(placed.size(), 12u);
            const Tally t = tally(placed, r.to);
            EXPECT_EQ(t.misplaced_silently, 0);
            EXPECT_EQ(t.false_gone, 0);
            for (std::size_t i = 0; i < placed.size(); ++i) {
                const pages::Placement want = expected(r, i, now.size());
                EXPECT_EQ(placed[i].to, want.to) << "sheet " << i + 1;
                EXPECT_EQ(placed[i].sure, want.sure) << "sheet " << i + 1;
                const bool changed = r.stamped || std::any_of(r.changes.begin(), r.changes.end(), [&](const auto& c) {
                                         return c.first == static_cast<int>(i + 1);
                                     });
                if (r.to[i] != 0) {
                    EXPECT_EQ(placed[i].changed, changed) << "sheet " << i + 1;
                }
            }
            all += t;
            by_reissue[n] += t;
        }
        all.print(name);
    }
    for (std::size_t n = 0; n < std::size(kReissues); ++n) by_reissue[n].print(kReissues[n].what);
}

// A takeoff file keeps a little of what each page showed (its look, a sketch of its words and shapes, its size):
// opened beside a reissued set while no program ran, it finds its sheets from that alone, as a program that read
// both versions whole finds them. Nothing is placed on another sheet unnamed, and nothing goes but a sheet the set
// lost; a sheet that cannot be told keeps its place, named.
TEST_F(Reissues, EverySheetIsFoundFromTheTakeoffFileAloneOrKeptInItsPlace) {
    const std::pair<Sheets, const char*> kinds[] = {{Sheets::Plain, "sheets with text"},
                                                    {Sheets::Notes, "identical notes on every sheet"},
                                                    {Sheets::Scanned, "scanned sheets"},
                                                    {Sheets::Vector, "sheet numbers drawn, no text but the notes"},
                                                    {Sheets::Typical, "typical floors, numbered in text"},
                                                    {Sheets::TypicalDrawn, "typical floors, numbers drawn"}};
    const auto looks_of = [](const pages::Prints& prints) {
        return looks::of_prints(&prints, std::vector<PageSize>(prints.size(), PageSize{612, 792}));
    };
    for (const auto& [kind, name] : kinds) {
        const fs::path original_set = set_of(kind);
        const looks::PageLooks file = looks_of(prints_of(original_set));
        ASSERT_EQ(file.size(), 12u);
        Tally all;
        for (const Reissue& r : kReissues) {
            SCOPED_TRACE(fmt::format("{}: {}", name, r.what));
            const pages::Prints now = prints_of(reissued(original_set, r));
            const merge::PageMap map = looks::pair(file, looks_of(now));
            ASSERT_EQ(map.pages.size(), 12u);
            const std::vector<pages::Placement> placed = merge::placements(map);
            const Tally t = tally(placed, r.to);
            EXPECT_EQ(t.misplaced_silently, 0);
            EXPECT_EQ(t.false_gone, 0);
            for (std::size_t i = 0; i < placed.size(); ++i) {
                const pages::Placement want = expected(r, i, now.size());
                EXPECT_EQ(placed[i].to, want.to) << "sheet " << i + 1;
                EXPECT_EQ(placed[i].sure, want.sure) << "sheet " << i + 1;
            }
            all += t;
        }
        all.print(name);
    }
}

// ---- Sheets told apart by a drawn label alone ------------------------------------------------------------------
// Sets of 12 sheets that show the same drawing (plans of a typical floor: walls, rooms, door swings, a title block
// drawn as a form) and differ only by the sheet's number drawn as strokes: no text at all. Each set is written two
// ways, as two programs write the same look: one draws in drawing units under a matrix, with rectangles, curves
// that take their ends for control points and many subpaths to a path; the other folds the matrix into the
// numbers, written to another precision, draws every rectangle and curve with lines and full curves, and paints
// every subpath as a path of its own.

// One thing drawn, in drawing units (half a point): a polyline, a rectangle or a curve.
struct Stroke {
    enum Kind { Polyline, Rect, Curve } kind;
    std::vector<double> numbers;  // the points of a polyline; x y w h; the four points of a curve
};

// The drawing every sheet shows: `rooms` rooms, each a rectangle with a wall of three segments and a door swing.
std::vector<Stroke> typical_floor(int rooms) {
    std::vector<Stroke> out;
    std::uint32_t state = 12345;
    const auto next = [&](double lo, double hi) {
        state = state * 1103515245u + 12345u;
        return lo + (hi - lo) * static_cast<double>((state >> 8) & 0xFFFF) / 65535.0;
    };
    for (int r = 0; r < rooms; ++r) {
        const double x = next(60, 1000), y = next(160, 1300), w = next(20, 120), h = next(20, 120);
        out.push_back({Stroke::Rect, {x, y, w, h}});
        out.push_back({Stroke::Polyline, {x, y + h / 3, x - next(5, 40), y + h / 3, x - next(5, 40), y + h, x, y + h}});
        const double d = next(8, 24);
        // A door swing whose first control point is where it starts.
        out.push_back({Stroke::Curve, {x + w, y, x + w, y, x + w - d * 0.4477, y + d, x + w - d, y + d}});
    }
    return out;
}

// The strokes of a sheet's number, in drawing units: seven-segment digits at the lower right.
std::vector<Stroke> drawn_number(int n) {
    static const char* kSegments[] = {"abcdef", "bc", "abged", "abgcd", "fgbc", "afgcd", "afgedc", "abc", "abcdefg",
                                      "abcdfg"};
    std::vector<Stroke> out;
    for (const auto& [digit, x] : {std::pair{n / 10, 1000.0}, std::pair{n % 10, 1060.0}}) {
        for (const char* c = kSegments[digit]; *c != '\0'; ++c) {
            const std::array<double, 4> s = [&]() -> std::array<double, 4> {
                switch (*c) {
                case 'a': return {0, 80, 40, 80};
                case 'b': return {40, 80, 40, 40};
                case 'c': return {40, 40, 40, 0};
                case 'd': return {0, 0, 40, 0};
                case 'e': return {0, 0, 0, 40};
                case 'f': return {0, 40, 0, 80};
                default: return {0, 40, 40, 40};
                }
            }();
            out.push_back({Stroke::Polyline, {x + s[0], 80 + s[1], x + s[2], 80 + s[3]}});
        }
    }
    return out;
}

// As the first program writes it: under a matrix that halves drawing units, four decimals, rectangles as `re`,
// curves whose first control point is their start as `v`, eight subpaths to a path.
std::string written_under_a_matrix(const std::vector<Stroke>& strokes) {
    std::string out = "q 0.5 0 0 0.5 0 0 cm 0.8 w\n";
    int subpaths = 0;
    for (const Stroke& s : strokes) {
        const auto& v = s.numbers;
        if (s.kind == Stroke::Rect) {
            out += fmt::format("{:.4f} {:.4f} {:.4f} {:.4f} re\n", v[0], v[1], v[2], v[3]);
        } else if (s.kind == Stroke::Curve) {
            out += fmt::format("{:.4f} {:.4f} m {:.4f} {:.4f} {:.4f} {:.4f} v\n", v[0], v[1], v[4], v[5], v[6], v[7]);
        } else {
            out += fmt::format("{:.4f} {:.4f} m", v[0], v[1]);
            for (std::size_t k = 2; k + 1 < v.size(); k += 2) out += fmt::format(" {:.4f} {:.4f} l", v[k], v[k + 1]);
            out += "\n";
        }
        if (++subpaths % 8 == 0) out += "S\n";
    }
    return out + "S Q\n";
}

// As the second program writes it: the matrix folded into the numbers (points), three decimals, every rectangle
// as lines closed, every curve in full, every subpath painted on its own.
std::string written_folded(const std::vector<Stroke>& strokes) {
    std::string out = "0.4 w\n";
    const auto p = [](double v) { return fmt::format("{:.3f}", v * 0.5); };
    for (const Stroke& s : strokes) {
        const auto& v = s.numbers;
        if (s.kind == Stroke::Rect) {
            out += fmt::format("{} {} m {} {} l {} {} l {} {} l h S\n", p(v[0]), p(v[1]), p(v[0] + v[2]), p(v[1]),
                               p(v[0] + v[2]), p(v[1] + v[3]), p(v[0]), p(v[1] + v[3]));
        } else if (s.kind == Stroke::Curve) {
            out += fmt::format("{} {} m {} {} {} {} {} {} c S\n", p(v[0]), p(v[1]), p(v[2]), p(v[3]), p(v[4]), p(v[5]),
                               p(v[6]), p(v[7]));
        } else {
            for (std::size_t k = 0; k + 3 < v.size(); k += 2)
                out += fmt::format("{} {} m {} {} l S\n", p(v[k]), p(v[k + 1]), p(v[k + 2]), p(v[k + 3]));
        }
    }
    return out;
}

// A set of `count` sheets of `rooms` rooms each, written by `writer`, with a title block drawn as a form.
void write_labelled_set(const fs::path& pdf, int rooms, std::string (*writer)(const std::vector<Stroke>&),
                        int count = 12) {
    namespace tp = plenk::testpdf;
    const std::vector<Stroke> floor = typical_floor(rooms);
    std::vector<tp::Object> objects{
        {1, "<</Type /Catalog/Pages 2 0 R>>"},
        {3, "<</Type /XObject/Subtype /Form/BBox [0 0 612 792]>>",
         tp::deflate("1.5 w 20 20 572 752 re S 400 20 m 400 100 l 592 100 l S")},
    };
    std::string kids;
    std::uint32_t num = 10;
    for (int n = 1; n <= count; ++n) {
        kids += fmt::format("{} 0 R ", num);
        std::vector<Stroke> sheet = floor;
        for (Stroke& s : drawn_number(n)) sheet.push_back(std::move(s));
        objects.push_back({num, fmt::format("<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Resources <</XObject "
                                            "<</TB 3 0 R>>>>/Contents {} 0 R>>",
                                            num + 1)});
        objects.push_back({num + 1, "<</Filter /FlateDecode>>", tp::deflate("q /TB Do Q\n" + writer(sheet))});
        num += 2;
    }
    objects.push_back({2, fmt::format("<</Type /Pages/Kids [{}]/Count {}>>", kids, count)});
    tp::write_file(pdf, tp::build(objects, {.trailer = "/Root 1 0 R"}));
}

class DrawnLabels : public Fingerprints {
protected:
    void SetUp() override {
        Fingerprints::SetUp();
        if (IsSkipped()) return;
        if (!other::installed("mutool")) GTEST_SKIP() << "mutool is not installed";
    }
    // The set at `from` as `command` writes it ("{in}" and "{out}" stand for the files).
    fs::path rewritten(const fs::path& from, std::string command, const std::string& name) {
        const fs::path out = dir() / name;
        for (const auto& [key, path] : {std::pair{std::string("{in}"), from}, std::pair{std::string("{out}"), out}}) {
            for (std::size_t at; (at = command.find(key)) != std::string::npos;)
                command.replace(at, key.size(), quote(path));
        }
        std::string said;
        EXPECT_TRUE(other::run(command, &said)) << said;
        return out;
    }
};

const std::vector<std::uint32_t> kEvery = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A rewrite that keeps how every page looks loses no sheet: each is found where it is, sure, and not changed; after a
// sheet is deleted and another moved as well, every one is found where it went. A drawing of 6 rooms shows little
// beside its label; one of 200 rooms (some 1,400 segments) shows so much that the label is a small part of it.
TEST_F(DrawnLabels, ARewriteThatKeepsTheLookKeepsEverySheet) {
    const char* rewrites[] = {
        "mutool clean -s {in} {out}",
        "mutool clean -gggg {in} {out}",
        "mutool clean -s -gggg -z {in} {out}",
        "mutool clean -d -s {in} {out}",
        "qpdf --recompress-flate --compression-level=1 {in} {out}",
        "qpdf --normalize-content=y --object-streams=generate {in} {out}",
    };
    for (const int rooms : {6, 200}) {
        const fs::path first = dir() / "first.pdf";
        write_labelled_set(first, rooms, written_under_a_matrix);
        const fs::path second = dir() / "second.pdf";
        write_labelled_set(second, rooms, written_folded);
        const pages::Prints original = prints_of(first);
        ASSERT_EQ(original.size(), 12u);
        // The other program's numbers, to a thousandth of a point, may put a few of the many points the sheets
        // share on the other side of a line of the grid: those sheets look alike but for that.
        std::vector<std::tuple<std::string, fs::path, bool>> versions{{"written by another program", second, false}};
        for (const char* command : rewrites)
            versions.emplace_back(command, rewritten(first, command, "rewritten.pdf"), true);
        for (const auto& [what, version, exact] : versions) {
            SCOPED_TRACE(fmt::format("{} rooms, {}", rooms, what));
            const pages::Prints now = prints_of(version);
            ASSERT_EQ(now.size(), 12u);
            for (std::size_t i = 0; i < now.size(); ++i) {
                EXPECT_TRUE(now[i].has_look());
                if (exact) {
                    EXPECT_EQ(now[i].look, original[i].look) << "sheet " << i + 1;
                }
                for (std::size_t j = 0; j < i; ++j) EXPECT_NE(now[i].look, now[j].look) << i + 1 << " " << j + 1;
            }
            const auto placed = pages::align(original, now);
            EXPECT_EQ(targets(placed), kEvery);
            for (std::size_t i = 0; i < placed.size(); ++i) {
                EXPECT_TRUE(placed[i].sure) << "sheet " << i + 1;
                if (exact) {
                    EXPECT_FALSE(placed[i].changed) << "sheet " << i + 1;
                }
            }
            // Sheet 3 deleted, sheet 2 moved to the end.
            std::string said;
            const fs::path edited = dir() / "edited.pdf";
            ASSERT_TRUE(other::run(fmt::format("qpdf --empty --pages {} 1,4-12,2 -- {}", quote(version), quote(edited)),
                                   &said))
                << said;
            const auto moved = pages::align(original, prints_of(edited));
            EXPECT_EQ(targets(moved), (std::vector<std::uint32_t>{1, 11, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
            for (std::size_t i = 0; i < moved.size(); ++i) EXPECT_TRUE(moved[i].sure) << "sheet " << i + 1;
        }
    }
}

// Typical floors told apart by their drawn number alone, every one revised alike (a revision cloud and letter, or a
// revision block of several lines, laid over each: what it adds touches few or most cells of every look), one of
// floors 2 to 5 withdrawn: the set lost one page. Whether read whole or from what a takeoff file keeps of them, every
// floor that remains is found where it is, for sure, and the withdrawn one is known gone.
TEST_F(DrawnLabels, FloorsRevisedAlikeWithOneWithdrawnKeepEveryOneThatRemains) {
    write_overlay(dir() / "rev.pdf", std::string(kCloud) + "BT /F1 14 Tf 520 60 Td (REV B) Tj ET");
    write_overlay(dir() / "block.pdf",
                  std::string(kCloud) +
                      "BT /F1 6 Tf 400 120 Td 7 TL (REVISIONS: B 2026-01-10 ISSUED FOR CONSTRUCTION PER ADDENDUM 3 "
                      "WALLS AT GRID C MOVED) Tj T* (DOORS 2 AND 7 CHANGED TO PAIRS; SEE DOOR SCHEDULE ON SHEET A-601 "
                      "FOR HARDWARE SETS) Tj T* (CEILING HEIGHTS REVISED IN CORRIDOR; REFLECTED CEILING PLAN UPDATED "
                      "ACCORDINGLY) Tj ET");
    const auto sizes = [](const pages::Prints& p) { return std::vector<PageSize>(p.size(), PageSize{612, 792}); };
    for (const char* revision : {"rev.pdf", "block.pdf"}) {
        for (const int floors : {6, 12}) {
            for (const int rooms : {6, 200}) {
                for (const auto writer : {written_under_a_matrix, written_folded}) {
                    const fs::path first = dir() / "first.pdf";
                    write_labelled_set(first, rooms, writer, floors);
                    const fs::path revised = dir() / "revised.pdf";
                    std::string said;
                    ASSERT_TRUE(other::run(fmt::format("qpdf {} --overlay {} --to=1-z --from=1 --repeat=1 -- {}",
                                                       quote(first), quote(dir() / revision), quote(revised)),
                                           &said))
                        << said;
                    const pages::Prints original = prints_of(first);
                    for (int withdrawn = 2; withdrawn <= 5; ++withdrawn) {
                        SCOPED_TRACE(fmt::format("{}, {} floors of {} rooms, {}, floor {} withdrawn", revision, floors,
                                                 rooms, writer == written_folded ? "folded" : "under a matrix",
                                                 withdrawn));
                        const fs::path edited = dir() / "withdrawn.pdf";
                        ASSERT_TRUE(other::run(fmt::format("qpdf --empty --pages {} 1-{},{}-z -- {}", quote(revised),
                                                           withdrawn - 1, withdrawn + 1, quote(edited)),
                                               &said))
                            << said;
                        const pages::Prints now = prints_of(edited);
                        std::vector<std::uint32_t> truth;
                        for (int f = 1; f <= floors; ++f)
                            truth.push_back(f < withdrawn ? f : f == withdrawn ? 0 : f - 1);
                        const std::vector<std::pair<const char*, std::vector<pages::Placement>>> ways = {
                            {"read whole", pages::align(original, now)},
                            {"from the takeoff file",
                             merge::placements(looks::pair(looks::of_prints(&original, sizes(original)),
                                                           looks::of_prints(&now, sizes(now))))},
                        };
                        for (const auto& [how, placed] : ways) {
                            SCOPED_TRACE(how);
                            EXPECT_EQ(targets(placed), truth);
                            for (std::size_t i = 0; i < placed.size(); ++i) EXPECT_TRUE(placed[i].sure) << "floor " << i + 1;
                        }
                    }
                }
            }
        }
    }
}

// What the look leaves out is only how the content is written: a sheet whose label was drawn otherwise, or whose
// drawing gained a stroke, no longer looks as it did.
TEST_F(DrawnLabels, ALabelOrAStrokeChangedChangesTheLook) {
    namespace tp = plenk::testpdf;
    std::vector<Stroke> floor = typical_floor(6);
    const auto sheet = [&](int n, bool extra) {
        std::vector<Stroke> s = floor;
        for (Stroke& d : drawn_number(n)) s.push_back(std::move(d));
        if (extra) s.push_back({Stroke::Polyline, {300, 300, 340, 300}});
        return written_folded(s);
    };
    const std::string contents[] = {sheet(11, false), sheet(17, false), sheet(11, true)};
    std::vector<tp::Object> objects{{1, "<</Type /Catalog/Pages 2 0 R>>"},
                                    {2, "<</Type /Pages/Kids [10 0 R 12 0 R 14 0 R]/Count 3>>"}};
    for (std::uint32_t k = 0; k < 3; ++k) {
        objects.push_back({10 + 2 * k, fmt::format("<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Contents {} 0 R>>",
                                                   11 + 2 * k)});
        objects.push_back({11 + 2 * k, "<<>>", contents[k]});
    }
    const fs::path pdf = dir() / "three.pdf";
    tp::write_file(pdf, tp::build(objects, {.trailer = "/Root 1 0 R"}));
    const pages::Prints prints = prints_of(pdf);
    ASSERT_EQ(prints.size(), 3u);
    EXPECT_NE(prints[0].look, prints[1].look);  // 11 and 17 differ by one stroke
    EXPECT_NE(prints[0].look, prints[2].look);
    EXPECT_NE(prints[1].look, prints[2].look);
}

}  // namespace
}  // namespace plenk::fingerprint
