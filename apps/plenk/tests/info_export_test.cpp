// info and export: the page listing and takeoff summary, the flattened PDF and the two CSV files.
#include <gtest/gtest.h>

#include "pdf/tools.hpp"
#include "../../../libs/pdf/tests/pdf_builder.hpp"
#include "run_plenk.hpp"
#include "takeoffs.hpp"

namespace fs = std::filesystem;
using namespace plenk::test;

namespace {

class InfoExport : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(InfoExport, InfoListsPagesLayersBookmarksAndAnEmptyTakeoff) {
    auto pdf = copy_fixture("drawing-set.pdf", dir.path());
    Outcome r = run_plenk({"info", "drawing-set.pdf"}, RunOptions{{}, std::nullopt, dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "drawing-set.pdf: 6 pages\n"
              "  p1      8.5 × 11.0  in  i\n"
              "  p2     11.0 × 8.5   in  ii\n"
              "  p3     36.0 × 24.0  in  1\n"
              "  p4     13.8 × 10.3  in  2\n"
              "  p5      8.3 × 11.7  in  3\n"
              "  p6     33.1 × 23.4  in  4\n"
              "layers: 4\n"
              "bookmarks: 7\n"
              "takeoff: empty\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(dir / "drawing-set.pdf.plenk.json"));
}

TEST_F(InfoExport, InfoListsAtMost500Pages) {
    Outcome r = run_plenk({"info", fixture("set-501.pdf").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 504u);
    EXPECT_EQ(lines[0], fixture("set-501.pdf").string() + ": 501 pages");
    EXPECT_EQ(lines[500].rfind("  p500 ", 0), 0u) << lines[500];
    EXPECT_EQ(lines[501], "layers: none");
    EXPECT_EQ(lines[502], "bookmarks: 51");
    EXPECT_EQ(lines[503], "takeoff: empty");
}

TEST_F(InfoExport, InfoIntoAReaderThatStopsAfterTheFirstLineEndsQuietly) {
    RunOptions head;
    head.close_stdout_after = 20;
    Outcome r = run_plenk({"info", fixture("set-501.pdf").string()}, head);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, (fixture("set-501.pdf").string() + ": 501 pages\n").substr(0, 20));
}

TEST_F(InfoExport, InfoSummaryLinesPadByCharactersAndShowNotes) {
    auto pdf = copy_fixture("set-12.pdf", dir.path());
    auto data = marks_on({1, 2}, "门窗");
    plenk::Category walls;
    walls.id = "c2";
    walls.name = "Walls";
    walls.color = "#3366CC";
    walls.kind = plenk::CategoryKind::Length;
    data.categories.push_back(walls);
    plenk::Measurement m;
    m.id = "ms1";
    m.page = 3;  // no scale on this page: the summary notes it
    m.category_id = "c2";
    m.points = {{0.1, 0.1}, {0.5, 0.1}};
    data.measurements.push_back(m);
    save_takeoff(pdf, data);
    auto before = read_file(dir / "set-12.pdf.plenk.json");

    Outcome r = run_plenk({"info", pdf.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 1u + 12u + 2u + 3u) << r.out;
    EXPECT_EQ(lines[15], "takeoff:");
    // Two characters (six bytes) of name, padded to 28 characters; the quantity right-aligned in 14.
    EXPECT_EQ(lines[16], "  门窗" + std::string(26, ' ') + " " + std::string(10, ' ') + "2 ea  (2 items)");
    const std::string& wall_line = lines[17];
    EXPECT_EQ(wall_line.rfind("  Walls" + std::string(23, ' ') + " ", 0), 0u) << wall_line;
    EXPECT_NE(wall_line.find("  (1 items, "), std::string::npos) << wall_line;
    EXPECT_EQ(wall_line.back(), ')');
    EXPECT_EQ(read_file(dir / "set-12.pdf.plenk.json"), before);
}

// The answer is printed only once whole: a takeoff that can't be read leaves no page lines that would pass for an
// answer, only the error.
TEST_F(InfoExport, InfoWithABrokenTakeoffPrintsOnlyTheError) {
    auto pdf = copy_fixture("set-12.pdf", dir.path());
    write_file(dir / "set-12.pdf.plenk.json", "{");
    Outcome r = run_plenk({"info", pdf.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("plenk: bad takeoff file: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(InfoExport, ExportWithNothingNamedFailsAfterReadingTheTakeoff) {
    auto pdf = copy_fixture("set-12.pdf", dir.path());
    Outcome none = run_plenk({"export", pdf.string()});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "plenk: say what to export: --pdf-out, --csv and/or --summary\n");
    // Before opening the PDF...
    Outcome broken_pdf = run_plenk({"export", fixture("not-a-pdf.pdf").string()});
    EXPECT_EQ(broken_pdf.err, "plenk: say what to export: --pdf-out, --csv and/or --summary\n");
    // ...but after loading the takeoff, whose error comes first.
    write_file(dir / "set-12.pdf.plenk.json", "not json");
    Outcome broken = run_plenk({"export", pdf.string()});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.err.rfind("plenk: bad takeoff file: ", 0), 0u) << broken.err;
}

TEST_F(InfoExport, ExportWritesTheFlattenedPdfAndBothCsvFiles) {
    auto pdf = copy_fixture("sample-plan.pdf", dir.path());
    fs::copy_file(fixture("sample-plan.pdf.plenk.json"), dir / "sample-plan.pdf.plenk.json");
    auto takeoff_before = read_file(dir / "sample-plan.pdf.plenk.json");
    write_file(dir / "m.csv", std::string(100000, '~'));  // replaced, not appended to
    Outcome r = run_plenk({"export", "sample-plan.pdf", "--summary", "s.csv", "--csv", "m.csv", "--pdf-out", "flat.pdf"},
                          RunOptions{{}, std::nullopt, dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "flat.pdf (1 marked-up pages)\nm.csv\ns.csv\n");
    EXPECT_EQ(plenk::tools::page_count(dir / "flat.pdf").value_or(0), 1u);
    EXPECT_NE(read_file(dir / "flat.pdf"), read_file(pdf));

    auto rows = lines_of(read_file(dir / "m.csv"));
    ASSERT_GT(rows.size(), 20u);
    EXPECT_EQ(rows[0], "Page,Type,Subject,#,Label,Quantity,Value,Unit,Extra,Author,Date,Status,Layer,Source,Note");
    EXPECT_EQ(read_file(dir / "m.csv").find('~'), std::string::npos);
    auto summary = lines_of(read_file(dir / "s.csv"));
    ASSERT_GE(summary.size(), 2u);
    EXPECT_EQ(summary[0], "Item,Type,Count,Quantity,Unit,Volume,Unit cost,Cost,Note");
    EXPECT_EQ(read_file(dir / "sample-plan.pdf.plenk.json"), takeoff_before);
    EXPECT_FALSE(fs::exists(dir / "flat.pdf.plenk.json"));
}

// A unit cost outside the item cost field's range (0 to 1e9) in the takeoff file is no price: the summary leaves the
// item's cost cells empty rather than writing a negative or endless cost, and the file is left as it was.
TEST_F(InfoExport, ExportSummaryGivesNoCostForAUnitCostOutsideItsRange) {
    auto pdf = copy_fixture("drawing-set.pdf", dir.path());
    plenk::TakeoffData data = marks_on({1, 2});
    data.categories[0].unit_cost = 12.5;
    for (const auto& [name, cost] : {std::pair{"Negative", -5.0}, {"Huge", 1e308}, {"Over", 1e9 + 0.5}}) {
        plenk::Category c = data.categories[0];
        c.id = std::string("c_") + name;
        c.name = name;
        c.unit_cost = cost;
        data.categories.push_back(c);
        for (std::uint32_t page : {1u, 2u}) {
            plenk::Mark m = data.marks[0];
            m.id = c.id + "_" + std::to_string(page);
            m.category_id = c.id;
            m.page = page;
            data.marks.push_back(m);
        }
    }
    save_takeoff(pdf, data);
    const std::string takeoff_before = read_file(dir / "drawing-set.pdf.plenk.json");
    Outcome r = run_plenk({"export", "drawing-set.pdf", "--summary", "s.csv"}, RunOptions{{}, std::nullopt, dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "s.csv"),
              "Item,Type,Count,Quantity,Unit,Volume,Unit cost,Cost,Note\n"
              "Doors,Count,2,2,ea,,12.50,25.00,\n"
              "Negative,Count,2,2,ea,,,,\n"
              "Huge,Count,2,2,ea,,,,\n"
              "Over,Count,2,2,ea,,,,\n");
    EXPECT_EQ(read_file(dir / "drawing-set.pdf.plenk.json"), takeoff_before);
}

TEST_F(InfoExport, ExportCsvAloneStillOpensThePdf) {
    auto bad = copy_fixture("not-a-pdf.pdf", dir.path());
    Outcome r = run_plenk({"export", bad.string(), "--csv", (dir / "m.csv").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("plenk: pdfium: ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(dir / "m.csv"));
}

// Outputs are put in place together: one that cannot be written leaves no new file and every old one as it was.
TEST_F(InfoExport, AnExportThatCannotWriteACsvLeavesNoOutput) {
    auto pdf = copy_fixture("set-12.pdf", dir.path());
    save_takeoff(pdf, marks_on({2, 3}));
    write_file(dir / "s.csv", "old summary");
    Outcome r = run_plenk({"export", pdf.string(), "--pdf-out", (dir / "flat.pdf").string(), "--csv",
                           (dir / "missing" / "m.csv").string(), "--summary", (dir / "s.csv").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The error names the file that could not be written.
    EXPECT_EQ(r.err, "plenk: cannot create " + (dir / "missing" / "m.csv.tmp").string() +
                         ": No such file or directory (os error 2)\n");
    EXPECT_FALSE(fs::exists(dir / "flat.pdf"));
    EXPECT_FALSE(fs::exists(dir / "flat.pdf.tmp"));
    EXPECT_EQ(read_file(dir / "s.csv"), "old summary");
}

// Items on pages the drawing lacks are told on standard error; an export that can draw none of the takeoff's items
// fails and writes nothing.
TEST_F(InfoExport, ItemsOnPagesThePdfLacksAreToldAndNothingDrawnFails) {
    auto pdf = copy_fixture("set-12.pdf", dir.path());
    save_takeoff(pdf, marks_on({2, 14, 15}));
    Outcome some = run_plenk({"export", pdf.string(), "--pdf-out", (dir / "flat.pdf").string()});
    ASSERT_EQ(some.status, 0) << some.err;
    EXPECT_EQ(some.out, (dir / "flat.pdf").string() + " (1 marked-up pages)\n");
    // The takeoff does not say which pages it was written for and holds items past the last page: every page of its
    // the drawing has is named, and the items on the others are told as not drawn.
    EXPECT_EQ(some.err,
              "plenk: The takeoff file does not say which pages it was written for and holds items past the drawing's "
              "last page: its items on page(s) 2 may belong to other sheets; check them.\n"
              "plenk: not drawn: 2 items on pages this PDF lacks (it has 12 pages): page 14: Doors 2; page 15: Doors 3\n");

    // This one has no page (its page tree holds none), so nothing of its takeoff is drawn.
    namespace tp = plenk::testpdf;
    const fs::path none = dir / "no-pages.pdf";
    write_file(none, tp::build({{1, "<</Type /Catalog/Pages 2 0 R>>", {}}, {2, "<</Type /Pages/Kids []/Count 0>>", {}}},
                               {.trailer = "/Root 1 0 R"}));
    save_takeoff(none, marks_on({1, 1}));
    Outcome refused = run_plenk({"export", none.string(), "--pdf-out", (dir / "none-flat.pdf").string(), "--csv",
                                 (dir / "none.csv").string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "plenk: nothing was drawn: 2 items on pages this PDF lacks (it has 0 pages): page 1: Doors "
                           "1, Doors 2; nothing was written\n");
    EXPECT_FALSE(fs::exists(dir / "none-flat.pdf"));
    EXPECT_FALSE(fs::exists(dir / "none.csv"));

    // The engine reads no page in this one either, but because its catalog names no page tree: no PDF without pages,
    // it is refused as damaged, and nothing is written either.
    const fs::path lost = dir / "lost-pages.pdf";
    write_file(lost, tp::build({{1, "<</Type /Catalog>>", {}},
                                {2, "<</Type /Pages/Kids [3 0 R]/Count 1>>", {}},
                                {3, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]>>", {}}},
                               {.trailer = "/Root 1 0 R"}));
    save_takeoff(lost, marks_on({1, 1}));
    refused = run_plenk({"export", lost.string(), "--pdf-out", (dir / "none-flat.pdf").string(), "--csv",
                         (dir / "none.csv").string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "plenk: pdfium: the pages of this PDF can't be read: its page tree is damaged\n");
    EXPECT_FALSE(fs::exists(dir / "none-flat.pdf"));
    EXPECT_FALSE(fs::exists(dir / "none.csv"));
}

// A page of no area (its crop box outside its media box) fails the export only when something is to be drawn on it,
// with a message that says so once.
TEST_F(InfoExport, APageOfNoAreaStopsTheExportOnlyWhenItCarriesItems) {
    namespace tp = plenk::testpdf;
    const std::string page = "<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Contents 9 0 R>>";
    const fs::path pdf = dir / "no-area.pdf";
    write_file(pdf, tp::build({{1, "<</Type /Catalog/Pages 2 0 R>>", {}},
                               {2, "<</Type /Pages/Kids [3 0 R 4 0 R 5 0 R]/Count 3>>", {}},
                               {3, page, {}},
                               {4,
                                "<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/CropBox [700 800 900 1000]"
                                "/Contents 9 0 R>>",
                                {}},
                               {5, page, {}},
                               {9, "<<>>", "0.5 g 50 50 100 100 re f"}},
                              {.trailer = "/Root 1 0 R"}));
    save_takeoff(pdf, marks_on({1, 3}));
    Outcome ok = run_plenk({"export", pdf.string(), "--pdf-out", (dir / "flat.pdf").string()});
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, (dir / "flat.pdf").string() + " (2 marked-up pages)\n");

    save_takeoff(pdf, marks_on({1, 2}));
    Outcome refused = run_plenk({"export", pdf.string(), "--pdf-out", (dir / "flat2.pdf").string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "plenk: page 2 shows nothing (its crop box lies outside its media box), so its items can't "
                           "be drawn\n");
    EXPECT_FALSE(fs::exists(dir / "flat2.pdf"));
}

}  // namespace
