// A takeoff file whose records share ids (edited by hand, or written by another tool): every command that reads it
// keeps every record, under ids of their own, and the items of an id that two takeoff items shared stay with the
// item that collects them.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_set>

#include "core/doc.hpp"
#include "core/normalize.hpp"
#include "mcp_child.hpp"
#include "run_plenk.hpp"
#include "takeoffs.hpp"

namespace fs = std::filesystem;
using namespace plenk;
using namespace plenk::test;

namespace {

// On two pages: 12 Doors marks (two pairs of them share an id) and 8 Windows marks; two Walls lengths that share
// an id, and whose takeoff item shares its id with Doors; three markups, one with a mark's id; two viewports and
// two custom fields that share theirs.
TakeoffData shared_ids() {
    TakeoffData t;
    auto item = [](const char* id, const char* name, std::optional<CategoryKind> kind) {
        Category c;
        c.id = id;
        c.name = name;
        c.color = "#D83A3A";
        c.kind = kind;
        return c;
    };
    t.categories = {item("c1", "Doors", std::nullopt), item("c1", "Walls", CategoryKind::Length),
                    item("c2", "Windows", CategoryKind::Count)};
    for (int i = 0; i < 20; ++i) {
        Mark m;
        m.id = "m" + std::to_string(i + 1);
        if (i == 5) m.id = "m3";
        if (i == 9) m.id = "m7";
        m.category_id = i < 12 ? "c1" : "c2";
        m.page = i < 10 ? 1 : 2;
        m.x = 0.04 * i;
        m.y = 0.3;
        m.w = m.h = 0.02;
        m.status = MarkStatus::Confirmed;
        t.marks.push_back(m);
    }
    t.page_scales = {{1, {0, 0}, {0.5, 0}, 10.0, "ft"}};
    for (double y : {0.6, 0.7}) {
        Measurement m;
        m.id = "ms1";
        m.page = 1;
        m.category_id = "c1";
        m.points = {{0, y}, {0.25, y}};
        t.measurements.push_back(m);
    }
    for (const char* id : {"an1", "an1", "m1"}) {
        Annotation a;
        a.id = id;
        a.page = 1;
        a.points = {{0.5, 0.9}};
        a.text = "see note";
        t.annotations.push_back(a);
    }
    Viewport v;
    v.id = "vp1";
    v.page = 1;
    v.w = v.h = 0.2;
    v.scale = {1, {0, 0}, {0.1, 0}, 1.0, "ft"};
    t.viewports = {v, v};
    t.viewports[1].x = 0.5;
    t.custom_fields = {{"f1", "Room"}, {"f1", "Floor"}};
    return t;
}

// The takeoff beside `pdf` as a program that opens it holds it.
TakeoffData opened(const fs::path& pdf, std::size_t pages) {
    Document doc(load_takeoff(pdf), std::vector<PageSize>(pages, PageSize{612.0, 792.0}), "Tester");
    return doc.data;
}

template <class T>
std::size_t distinct_ids(const std::vector<T>& list) {
    std::unordered_set<std::string> ids;
    for (const T& x : list) ids.insert(x.id);
    return ids.size();
}

// Every record of the file is there, with ids of its own, and each item belongs where its kind does.
void expect_whole(const TakeoffData& t) {
    EXPECT_EQ(t.marks.size(), 20u);
    EXPECT_EQ(distinct_ids(t.marks), 20u);
    EXPECT_EQ(t.measurements.size(), 2u);
    EXPECT_EQ(distinct_ids(t.measurements), 2u);
    EXPECT_EQ(t.annotations.size(), 3u);
    EXPECT_EQ(distinct_ids(t.annotations), 3u);
    ASSERT_GE(t.categories.size(), 3u);
    EXPECT_EQ(distinct_ids(t.categories), t.categories.size());
    EXPECT_EQ(t.viewports.size(), 2u);
    EXPECT_EQ(distinct_ids(t.viewports), 2u);
    EXPECT_EQ(t.custom_fields.size(), 2u);
    EXPECT_EQ(distinct_ids(t.custom_fields), 2u);
    auto named = [&](const std::optional<std::string>& id) {
        const Category* c = id ? t.category(*id) : nullptr;
        return c ? c->name : std::string("none");
    };
    for (std::size_t i = 0; i < t.marks.size(); ++i) EXPECT_EQ(named(t.marks[i].category_id), i < 12 ? "Doors" : "Windows");
    for (const auto& m : t.measurements) EXPECT_EQ(named(m.category_id), "Walls");
}

class SharedIds : public ::testing::Test {
protected:
    void SetUp() override {
        pdf = copy_fixture("set-12.pdf", dir.path());
        save_takeoff(pdf, shared_ids());
    }
    TempDir dir;
    fs::path pdf;
};

// info counts every mark of an item; a save (here by plenk mcp) writes every record; export lists every item.
TEST_F(SharedIds, InfoSaveAndExportKeepEveryRecord) {
    Outcome info = run_plenk({"info", pdf.string()});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("12 ea  (12 items)"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("8 ea  (8 items)"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("10.00 ft  (2 items)"), std::string::npos) << info.out;

    const fs::path csv = dir / "m.csv";
    const fs::path summary = dir / "s.csv";
    Outcome exported = run_plenk({"export", pdf.string(), "--csv", csv.string(), "--summary", summary.string()});
    ASSERT_EQ(exported.status, 0) << exported.err;
    const auto rows = lines_of(read_file(csv));
    EXPECT_EQ(rows.size(), 1u + 20u + 2u + 3u);
    EXPECT_EQ(read_file(summary),
              "Item,Type,Count,Quantity,Unit,Volume,Unit cost,Cost,Note\n"
              "Doors,Count,12,12,ea,,,,\n"
              "Walls,Length,2,10,ft,,,,\n"
              "Windows,Count,8,8,ea,,,,\n");

    McpChild child(PLENK_CLI_PATH, {"mcp", pdf.string()});
    const nlohmann::json request = {
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "tools/call"},
        {"params", {{"name", "create_category"}, {"arguments", {{"name", "Kept"}, {"kind", "count"}}}}}};
    auto answer = child.ask(request.dump());
    ASSERT_TRUE(answer) << child.err();
    EXPECT_EQ(nlohmann::json::parse(*answer)["result"]["isError"], false) << *answer;
    EXPECT_EQ(child.finish(), 0) << child.err();
    const TakeoffData saved = load_takeoff(pdf);
    expect_whole(saved);
    EXPECT_EQ(saved.categories.size(), 4u);
    // What was saved is what any program makes of the file: read again, nothing changes (but what the page records
    // say each page showed and was made of, and which version of the PDF they were written for, which a program
    // opening the file reads from the PDF itself).
    TakeoffData records = saved;
    for (auto& page : records.pages) {
        page.digest.reset();
        page.sketch.reset();
        page.objects.reset();
    }
    records.pdf_stamp.reset();
    EXPECT_EQ(opened(pdf, 12), records);
}

// render --markups draws the takeoff as a program opening it shows it: every mark with a number of its own, each
// item in its takeoff item's colours.
TEST_F(SharedIds, RenderWithMarkupsDrawsTheTakeoffAsOpened) {
    const fs::path repaired = dir / "repaired.pdf";
    fs::copy_file(pdf, repaired);
    TakeoffData fixed = load_takeoff(pdf);
    normalize::normalize(fixed);
    save_takeoff(repaired, fixed);
    auto render = [&](const fs::path& drawing, const std::string& name) {
        Outcome r = run_plenk({"render", drawing.string(), "--dpi", "40", "--markups", "-o", (dir / name).string()});
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(dir / name);
    };
    EXPECT_EQ(render(pdf, "as-read.png"), render(repaired, "repaired.png"));
}

// split, extract and merge write takeoffs that, opened, hold every record of their pages.
TEST_F(SharedIds, PartsOfSplitExtractAndMergeKeepEveryRecord) {
    const fs::path parts = dir / "parts";
    Outcome split = run_plenk({"split", pdf.string(), "--ranges", "1-2,3-", "-o", parts.string()});
    ASSERT_EQ(split.status, 0) << split.err;
    std::vector<fs::path> pdfs;
    for (const auto& e : fs::directory_iterator(parts))
        if (e.path().extension() == ".pdf") pdfs.push_back(e.path());
    std::sort(pdfs.begin(), pdfs.end());
    ASSERT_EQ(pdfs.size(), 2u);
    expect_whole(opened(pdfs[0], 2));
    Outcome info = run_plenk({"info", pdfs[0].string()});
    EXPECT_NE(info.out.find("12 ea  (12 items)"), std::string::npos) << info.out;

    const fs::path sheet = dir / "sheet.pdf";
    Outcome extracted = run_plenk({"extract", pdf.string(), "--pages", "1", "-o", sheet.string()});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    const TakeoffData one = opened(sheet, 1);
    EXPECT_EQ(one.marks.size(), 10u);
    EXPECT_EQ(distinct_ids(one.marks), 10u);
    EXPECT_EQ(one.measurements.size(), 2u);
    EXPECT_EQ(distinct_ids(one.measurements), 2u);

    // Both copies of the drawing in one: twice every record, the items of one name taken together.
    const fs::path copy = dir / "copy.pdf";
    fs::copy_file(pdf, copy);
    fs::copy_file(sidecar::sidecar_path(pdf), sidecar::sidecar_path(copy));
    const fs::path all = dir / "all.pdf";
    Outcome merged = run_plenk({"merge", pdf.string(), copy.string(), "-o", all.string()});
    ASSERT_EQ(merged.status, 0) << merged.err;
    Outcome both = run_plenk({"info", all.string()});
    ASSERT_EQ(both.status, 0) << both.err;
    EXPECT_NE(both.out.find("24 ea  (24 items)"), std::string::npos) << both.out;
    EXPECT_NE(both.out.find("16 ea  (16 items)"), std::string::npos) << both.out;
    EXPECT_NE(both.out.find("(4 items)"), std::string::npos) << both.out;
    const TakeoffData twice = opened(all, 24);
    EXPECT_EQ(twice.marks.size(), 40u);
    EXPECT_EQ(distinct_ids(twice.marks), 40u);
    EXPECT_EQ(twice.annotations.size(), 6u);
}

}  // namespace
