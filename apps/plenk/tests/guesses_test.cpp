// Records kept at their page number on a guess (the drawing's pages changed while no program ran, and the sheet they
// were made on could not be told) stay a guess in every takeoff file made from them: every page tool marks the pages
// of its output that hold them and names those pages, and every reader of an output (info, export, render, plenk mcp
// opening it) names them, for sheets numbered in text and for sheets numbered by drawn strokes alone.
#include "plenk_build_paths.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../../libs/pdf/tests/pdf_builder.hpp"
#include "../../../libs/pdf/tests/pdf_test_util.hpp"
#include "core/page_looks.hpp"
#include "core/sidecar.hpp"
#include "core/sidecar_sync.hpp"
#include "mcp_child.hpp"
#include "other_programs.hpp"
#include "pdf/fingerprint.hpp"
#include "pdf/lib.hpp"
#include "run_plenk.hpp"
#include "takeoffs.hpp"

namespace plenk::test {
namespace {

namespace fs = std::filesystem;
namespace other = testing::other;
using nlohmann::json;

// A set of 12 Letter sheets that show one drawing (a typical floor: rooms, door swings, a title block) and differ
// only by their number, drawn as strokes at the lower right: there is no text at all.
void write_drawn_set(const fs::path& pdf) {
    namespace tp = plenk::testpdf;
    std::string floor = "q 0.8 w 20 20 572 752 re S 400 20 m 400 100 l 592 100 l S\n";
    for (int r = 0; r < 8; ++r) {
        const int x = 60 + (r % 4) * 120, y = 200 + (r / 4) * 220;
        floor += fmt::format("{} {} 100 150 re S {} {} m {} {} {} {} {} {} c S\n", x, y, x + 100, y + 40, x + 100,
                             y + 58, x + 86, y + 72, x + 68, y + 72);
    }
    floor += "Q\n";
    static const char* kSegments[] = {"abcdef", "bc", "abged", "abgcd", "fgbc", "afgcd", "afgedc", "abc", "abcdefg",
                                      "abcdfg"};
    const auto number = [](int n) {
        std::string out = "q 1.5 w\n";
        for (const auto& [digit, x] : {std::pair{n / 10, 500}, std::pair{n % 10, 530}}) {
            for (const char* c = kSegments[digit]; *c != '\0'; ++c) {
                const int s[4] = {
                    *c == 'b' || *c == 'c' ? 20 : 0,
                    *c == 'a' || *c == 'b' || *c == 'f' ? 40 : *c == 'g' || *c == 'c' || *c == 'e' ? 20 : 0,
                    *c == 'e' || *c == 'f' ? 0 : 20,
                    *c == 'a' ? 40 : *c == 'b' || *c == 'f' ? 20 : *c == 'g' ? 20 : *c == 'c' || *c == 'e' ? 0 : 0};
                out += fmt::format("{} {} m {} {} l S\n", x + s[0], 40 + s[1], x + s[2], 40 + s[3]);
            }
        }
        return out + "Q\n";
    };
    std::vector<tp::Object> objects{{1, "<</Type /Catalog/Pages 2 0 R>>"}};
    std::string kids;
    std::uint32_t num = 10;
    for (int n = 1; n <= 12; ++n) {
        kids += fmt::format("{} 0 R ", num);
        objects.push_back({num, fmt::format("<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Contents {} 0 R>>", num + 1)});
        objects.push_back({num + 1, "<</Filter /FlateDecode>>", tp::deflate(floor + number(n))});
        num += 2;
    }
    objects.push_back({2, fmt::format("<</Type /Pages/Kids [{}]/Count 12>>", kids)});
    tp::write_file(pdf, tp::build(objects, {.trailer = "/Root 1 0 R"}));
}

// The line every reader writes for pages whose records are a guess.
std::string readers_name(const std::string& pages) {
    return fmt::format("page(s) {} could not be told for sure: their items were kept in their place among the pages "
                       "and may belong to other sheets",
                       pages);
}

// The line every reader writes for pages that a file written for its very PDF marks as holding records kept there on
// a guess when the pages changed before.
std::string readers_name_marked(const std::string& pages) {
    return fmt::format("The items on page(s) {} were kept in their place on a guess when the drawing's pages changed "
                       "before, and may belong to other sheets",
                       pages);
}

// The line a page tool writes for its output.
std::string tool_names(const std::string& pdf, const std::string& pages) {
    return fmt::format("{}: the items on page(s) {} were kept in their place on a guess", pdf, pages);
}

std::vector<std::uint32_t> marked(const TakeoffData& d) {
    std::vector<std::uint32_t> out;
    for (const PageInfo& p : d.pages) {
        if (p.guess) out.push_back(p.page);
    }
    return out;
}

// One "plenk mcp" on a drawing, called as a client calls it.
class Server {
public:
    explicit Server(const fs::path& pdf) : child_(PLENK_CLI_PATH, {"mcp", pdf.string()}) {}
    json call(const std::string& name, const json& arguments) {
        const json request = {{"jsonrpc", "2.0"},
                              {"id", ++id_},
                              {"method", "tools/call"},
                              {"params", {{"name", name}, {"arguments", arguments}}}};
        EXPECT_TRUE(child_.send(request.dump()));
        const auto line = child_.read_line(std::chrono::seconds(60));
        if (!line) {
            ADD_FAILURE() << "no answer; stderr: " << child_.err();
            return json::object();
        }
        return json::parse(*line)["result"];
    }
    // Everything an answer says.
    static std::string said(const json& result) {
        std::string out;
        for (const auto& c : result.value("content", json::array())) {
            if (c.value("type", "") == "text") out += c.value("text", "") + "\n";
        }
        return out;
    }
    // Two marks on page `page`, saved before the answer.
    void mark(std::uint32_t page) {
        const json view = call("view", {{"page", page}});
        std::smatch m;
        const std::string caption = view["content"][1]["text"];
        ASSERT_TRUE(std::regex_search(caption, m, std::regex(R"(View (v\d+) · .*· (\d+)x(\d+) px\.)"))) << caption;
        const double w = std::stod(m[2]), h = std::stod(m[3]);
        const json boxes = {{0.6 * w, 0.6 * h, 0.612 * w, 0.612 * h}, {0.62 * w, 0.6 * h, 0.632 * w, 0.612 * h}};
        const json added = call("add_marks", {{"view", std::string(m[1])}, {"boxes", boxes}, {"category", "Later"}});
        ASSERT_FALSE(added.value("isError", true)) << added.dump();
    }
    int finish() { return child_.finish(); }
    std::string err() const { return child_.err(); }

private:
    McpChild child_;
    int id_ = 0;
};

// Every reader of `pdf` names `pages` (as "3" or "1, 4") as holding records kept there on a guess: info, export,
// render with the markups and plenk mcp opening it; after the server saved a mark of its own, the file still marks
// them, and info still names them.
void every_reader_names(const fs::path& pdf, const std::string& pages) {
    SCOPED_TRACE(pdf.filename().string());
    const std::string named = readers_name_marked(pages);
    const auto info = run_plenk({"info", pdf.string()});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.err.find(named), std::string::npos) << info.err;
    const auto exported = run_plenk({"export", pdf.string(), "--csv", (pdf.parent_path() / "rows.csv").string()});
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_NE(exported.err.find(named), std::string::npos) << exported.err;
    const auto rendered =
        run_plenk({"render", pdf.string(), "--page", "1", "--dpi", "10", "--markups", "-o", (pdf.parent_path() / "p.png").string()});
    ASSERT_EQ(rendered.status, 0) << rendered.err;
    EXPECT_NE(rendered.err.find(named), std::string::npos) << rendered.err;
    const std::vector<std::uint32_t> before = marked(load_takeoff(pdf));
    {
        Server server(pdf);
        const json opened = server.call("open_drawing", {{"path", pdf.string()}});
        EXPECT_NE(Server::said(opened).find(named), std::string::npos) << opened.dump();
        server.mark(before.front() == 1 ? 2 : 1);
        EXPECT_EQ(server.finish(), 0) << server.err();
    }
    const TakeoffData saved = load_takeoff(pdf);
    EXPECT_EQ(marked(saved), before);
    EXPECT_TRUE(saved.pdf_stamp);
    const auto again = run_plenk({"info", pdf.string()});
    EXPECT_NE(again.err.find(named), std::string::npos) << again.err;
}

struct Set {
    const char* what;
    std::function<fs::path(const fs::path& dir)> make;
};

const Set kSets[] = {
    {"sheets numbered in text", [](const fs::path& dir) { return copy_fixture("set-12.pdf", dir); }},
    {"sheets numbered by drawn strokes",
     [](const fs::path& dir) {
         const fs::path pdf = dir / "floors.pdf";
         write_drawn_set(pdf);
         return pdf;
     }},
};

// Every page tool on a drawing whose sheet 3 could not be told: the output's pages holding that guess are marked and
// named by the tool, and named by every reader of the output; no other page is.
TEST(Guesses, EveryPageToolMarksAndNamesTheOutputPagesHoldingAGuessAndEveryReaderNamesThem) {
    if (!other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    for (const Set& set : kSets) {
        SCOPED_TRACE(set.what);
        TempDir dir;
        const fs::path pdf = set.make(dir.path());
        const std::string name = pdf.stem().string();
        saved_with_looks(pdf, a_mark_per_sheet());
        std::string said;
        ASSERT_TRUE(other::put_over(pdf, other::sheet_3_replaced, false, &said)) << said;
        // The drawing itself: its readers name page 3.
        const auto info = run_plenk({"info", pdf.string()});
        ASSERT_EQ(info.status, 0) << info.err;
        EXPECT_NE(info.err.find(readers_name("3")), std::string::npos) << info.err;
        const struct {
            const char* tool;
            std::function<std::vector<std::string>(const fs::path& copy)> args;
            std::function<fs::path(const fs::path& copy)> output;
            std::string pages;  // of the output, holding sheet 3's mark
        } tools[] = {
            {"extract",
             [](const fs::path& copy) {
                 return std::vector<std::string>{"extract", copy.string(), "--pages", "3,1-2,9", "-o",
                                                 (copy.parent_path() / "x.pdf").string()};
             },
             [](const fs::path& copy) { return copy.parent_path() / "x.pdf"; }, "1"},
            {"split",
             [](const fs::path& copy) {
                 return std::vector<std::string>{"split", copy.string(), "--every", "5", "-o",
                                                 (copy.parent_path() / "parts").string()};
             },
             [&](const fs::path& copy) { return copy.parent_path() / "parts" / (name + "_001.pdf"); }, "3"},
            {"merge",
             [](const fs::path& copy) {
                 other::write_stamp(copy.parent_path() / "cover.pdf");
                 return std::vector<std::string>{"merge", (copy.parent_path() / "cover.pdf").string(), copy.string(),
                                                 "-o", (copy.parent_path() / "m.pdf").string()};
             },
             [](const fs::path& copy) { return copy.parent_path() / "m.pdf"; }, "4"},
            {"delete", [](const fs::path& copy) { return std::vector<std::string>{"delete", copy.string(), "--pages", "1"}; },
             [](const fs::path& copy) { return copy; }, "2"},
            {"rotate",
             [](const fs::path& copy) {
                 return std::vector<std::string>{"rotate", copy.string(), "--pages", "3", "--turns", "1"};
             },
             [](const fs::path& copy) { return copy; }, "3"},
        };
        for (const auto& t : tools) {
            SCOPED_TRACE(t.tool);
            const fs::path copy = copy_pair(pdf, dir.path() / t.tool);
            const auto ran = run_plenk(t.args(copy));
            ASSERT_EQ(ran.status, 0) << ran.err;
            const fs::path out = t.output(copy);
            EXPECT_NE((ran.out + ran.err).find(tool_names(out.filename().string(), t.pages)), std::string::npos)
                << ran.out << ran.err;
            const TakeoffData written = load_takeoff(out);
            EXPECT_EQ(marked(written), std::vector<std::uint32_t>{static_cast<std::uint32_t>(std::stoul(t.pages))});
            // Sheet 3's mark is on the page named, and it alone is a guess.
            for (const Mark& m : written.marks) {
                if (m.id == "m_sheet03") { EXPECT_EQ(std::to_string(m.page), t.pages); }
            }
            every_reader_names(out, t.pages);
        }
    }
}

// plenk mcp opens a drawing whose sheet 3 could not be told and saves: the file it writes marks page 3 as holding a
// guess and keeps what sheet 3 showed for it (not what page 3 shows now), though it says which version of the PDF it
// was written for; every reader names page 3 from then on. Once the set is put back as it was, page 3 shows that
// sheet again: the guess is none, and the next save writes no mark. A page tool taking every record off page 3
// leaves no mark either.
TEST(Guesses, ASessionSavesAGuessAsAGuessUntilItsSheetIsFoundAgainOrNoRecordIsLeftOnIt) {
    if (!other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    for (const Set& set : kSets) {
        SCOPED_TRACE(set.what);
        TempDir dir;
        const fs::path pdf = set.make(dir.path());
        saved_with_looks(pdf, a_mark_per_sheet());
        const std::optional<std::string> look_of_3 = load_takeoff(pdf).pages.at(2).digest;
        const fs::path original = copy_pair(pdf, dir.path() / "original");
        std::string said;
        ASSERT_TRUE(other::put_over(pdf, other::sheet_3_replaced, false, &said)) << said;
        {
            Server server(pdf);
            const json opened = server.call("open_drawing", {{"path", pdf.string()}});
            EXPECT_NE(Server::said(opened).find(readers_name("3")), std::string::npos) << opened.dump();
            server.mark(1);
            EXPECT_EQ(server.finish(), 0) << server.err();
        }
        TakeoffData saved = load_takeoff(pdf);
        EXPECT_EQ(marked(saved), std::vector<std::uint32_t>{3});
        EXPECT_EQ(saved.pages.at(2).digest, look_of_3);
        EXPECT_TRUE(saved.pdf_stamp);
        every_reader_names(pdf, "3");

        // A page tool that takes page 3 away leaves no mark.
        const fs::path copy = copy_pair(pdf, dir.path() / "delete");
        const auto deleted = run_plenk({"delete", copy.string(), "--pages", "3"});
        ASSERT_EQ(deleted.status, 0) << deleted.err;
        EXPECT_EQ(deleted.out.find("on a guess"), std::string::npos) << deleted.out;
        EXPECT_TRUE(marked(load_takeoff(copy)).empty());
        const auto info_deleted = run_plenk({"info", copy.string()});
        EXPECT_EQ(info_deleted.err.find("could not be told"), std::string::npos) << info_deleted.err;

        // The set as it was, put back: sheet 3's records are on their sheet.
        fs::copy_file(original, pdf, fs::copy_options::overwrite_existing);
        const auto info = run_plenk({"info", pdf.string()});
        ASSERT_EQ(info.status, 0) << info.err;
        EXPECT_EQ(info.err.find("could not be told"), std::string::npos) << info.err;
        {
            Server server(pdf);
            const json opened = server.call("open_drawing", {{"path", pdf.string()}});
            EXPECT_EQ(Server::said(opened).find("could not be told"), std::string::npos) << opened.dump();
            server.mark(1);
            EXPECT_EQ(server.finish(), 0) << server.err();
        }
        saved = load_takeoff(pdf);
        EXPECT_TRUE(marked(saved).empty());
        for (const Mark& m : saved.marks) {
            if (m.id == "m_sheet03") { EXPECT_EQ(m.page, 3u); }
        }
        const auto again = run_plenk({"info", pdf.string()});
        EXPECT_EQ(again.err, "");
    }
}

// A page that holds a record kept there on a guess and records right for its sheet: another office put its own sheet in
// place of sheet 3 (sheet 3's count stays at page 3 on a guess), and a session then counted on that sheet. The file it
// writes says which records the guess holds and what that sheet is made of, so that when another program moves the
// sheet to page 5 later, its counts go with it at every entry (a reader, a page tool, plenk mcp opening it), while
// sheet 3's count stays at page 3, named; every other count stays on its sheet.
TEST(Guesses, RecordsOfTheSheetOnAGuessedPageGoWithThatSheetWhenItMovesLater) {
    if (!other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    TempDir dir;
    const fs::path pdf = copy_fixture("set-12.pdf", dir.path());
    saved_with_looks(pdf, a_mark_per_sheet());
    std::string said;
    ASSERT_TRUE(other::put_over(pdf, other::sheet_3_replaced, false, &said)) << said;
    {
        Server server(pdf);
        (void)server.call("summary", json::object());
        server.mark(3);
        EXPECT_EQ(server.finish(), 0) << server.err();
    }
    ASSERT_EQ(marked(load_takeoff(pdf)), std::vector<std::uint32_t>{3});
    ASSERT_TRUE(other::put_over(pdf, other::keep_pages("1-2,4-5,3,6-z"), false, &said)) << said;
    ASSERT_NE(testing::page_text(pdf, 5).find("APPROVED"), std::string::npos);
    // Every count on its sheet: the session's on the other office's sheet, sheet 3's at page 3.
    const auto on_their_sheets = [](const fs::path& out, const TakeoffData& d) {
        std::size_t later = 0;
        for (const Mark& m : d.marks) {
            const std::string text = testing::page_text(out, static_cast<int>(m.page));
            if (m.id == "m_sheet03") {
                EXPECT_EQ(m.page, 3u);
            } else if (m.id.starts_with("m_sheet")) {
                EXPECT_NE(text.find(fmt::format("SHEET {} OF 12", m.id.substr(7))), std::string::npos) << m.id;
            } else {
                ++later;
                EXPECT_NE(text.find("APPROVED"), std::string::npos) << m.id << " on page " << m.page;
            }
        }
        EXPECT_EQ(later, 2u);
    };
    {
        SCOPED_TRACE("export");
        const fs::path csv = dir.path() / "rows.csv";
        const auto exported = run_plenk({"export", pdf.string(), "--csv", csv.string()});
        ASSERT_EQ(exported.status, 0) << exported.err;
        EXPECT_NE(exported.err.find("page(s) 3 "), std::string::npos) << exported.err;
        EXPECT_EQ(exported.err.find("page(s) 5 "), std::string::npos) << exported.err;
        const std::string rows = read_file(csv);
        std::size_t later = 0;
        for (std::size_t at = rows.find(",Count,Later,"); at != std::string::npos; at = rows.find(",Count,Later,", at + 1)) {
            ++later;
            EXPECT_EQ(rows.substr(rows.rfind('\n', at) + 1, at - rows.rfind('\n', at) - 1), "5") << rows;
        }
        EXPECT_EQ(later, 2u) << rows;
    }
    {
        SCOPED_TRACE("extract");
        const fs::path out = dir.path() / "x.pdf";
        const auto extracted = run_plenk({"extract", pdf.string(), "--pages", "1-12", "-o", out.string()});
        ASSERT_EQ(extracted.status, 0) << extracted.err;
        const TakeoffData d = load_takeoff(out);
        on_their_sheets(out, d);
        EXPECT_EQ(marked(d), std::vector<std::uint32_t>{3});
    }
    {
        SCOPED_TRACE("plenk mcp");
        Server server(pdf);
        const std::string opened = Server::said(server.call("summary", json::object()));
        EXPECT_NE(opened.find("page(s) 3 "), std::string::npos) << opened;
        EXPECT_EQ(opened.find("page(s) 5 "), std::string::npos) << opened;
        EXPECT_EQ(server.finish(), 0) << server.err();
        const TakeoffData d = load_takeoff(pdf);
        on_their_sheets(pdf, d);
        EXPECT_EQ(marked(d), std::vector<std::uint32_t>{3});
    }
}

// A takeoff that lists no pages (an older program's, another writer's) beside a set that lost sheet 3 while no program
// ran: its mark on page 12 of 11 proves pages went, so every page holding its records is named where the user reads
// it, and the mark past the end is left out of the counts and the lists, and named; a page tool's output marks the
// pages as holding records that may be off. With every sheet still there, nothing is said.
TEST(Guesses, ATakeoffListingNoPagesBesideASetThatLostAPageHasItsPagesNamedAndNothingPastTheEndCounted) {
    if (!other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    for (const Set& set : kSets) {
        SCOPED_TRACE(set.what);
        TempDir dir;
        const fs::path pdf = set.make(dir.path());
        const std::string file = pdf.filename().string();
        save_takeoff(pdf, a_mark_per_sheet());
        const auto before = run_plenk({"info", pdf.string()});
        ASSERT_EQ(before.status, 0) << before.err;
        EXPECT_EQ(before.err, "");
        std::string said;
        ASSERT_TRUE(other::put_over(pdf, other::keep_pages("1-2,4-z"), false, &said)) << said;
        const std::string named = "holds items past the drawing's last page: its items on page(s) 1, 2, 3, 4, 5, 6, 7, 8, "
                                  "9, 10, 11 may belong to other sheets";
        const std::string left_out = fmt::format("left out: 1 item on pages {} lacks (it has 11 pages): page 12: Sheet 12 1", file);
        const auto info = run_plenk({"info", pdf.string()});
        ASSERT_EQ(info.status, 0) << info.err;
        EXPECT_NE(info.err.find(named), std::string::npos) << info.err;
        EXPECT_NE(info.err.find(left_out), std::string::npos) << info.err;
        EXPECT_TRUE(std::regex_search(info.out, std::regex(R"(Sheet 12 +0 ea +\(0 items\))"))) << info.out;
        const fs::path csv = dir.path() / "rows.csv";
        const auto exported = run_plenk({"export", pdf.string(), "--csv", csv.string()});
        ASSERT_EQ(exported.status, 0) << exported.err;
        EXPECT_NE(exported.err.find(named), std::string::npos) << exported.err;
        EXPECT_NE(exported.err.find(left_out), std::string::npos) << exported.err;
        const std::string rows = read_file(csv);
        EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 12) << rows;
        EXPECT_EQ(rows.find("Sheet 12"), std::string::npos) << rows;
        {
            Server server(pdf);
            const json opened = server.call("open_drawing", {{"path", pdf.string()}});
            EXPECT_NE(Server::said(opened).find(named), std::string::npos) << opened.dump();
            const std::string summary = Server::said(server.call("summary", json::object()));
            EXPECT_NE(summary.find("Sheet 12 [count]: 0 ea (0 items)"), std::string::npos) << summary;
            EXPECT_EQ(summary.find("Page 12"), std::string::npos) << summary;
            EXPECT_NE(summary.find("Left out: the items on page(s) 12, which the drawing lacks (it has 11 pages)"),
                      std::string::npos)
                << summary;
            EXPECT_EQ(server.finish(), 0) << server.err();
        }
        // The mark past the end stays in the file: nothing is lost.
        EXPECT_EQ(load_takeoff(pdf).marks.size(), 12u);
        const fs::path out = dir.path() / "x.pdf";
        const auto extracted = run_plenk({"extract", pdf.string(), "--pages", "1-11", "-o", out.string()});
        ASSERT_EQ(extracted.status, 0) << extracted.err;
        EXPECT_NE(extracted.err.find(tool_names("x.pdf", "1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11")), std::string::npos)
            << extracted.err;
        EXPECT_EQ(marked(load_takeoff(out)), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
        const auto info_out = run_plenk({"info", out.string()});
        EXPECT_NE(info_out.err.find(readers_name_marked("1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11")), std::string::npos)
            << info_out.err;
    }
}

}  // namespace
}  // namespace plenk::test
