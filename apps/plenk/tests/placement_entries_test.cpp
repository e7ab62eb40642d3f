// Where the records of a takeoff file go is decided once, the same way, wherever the file is met: info, export,
// render, a page tool and plenk mcp (whose first answer tells what its opening found) name the same pages as those
// whose records may belong to other sheets, for every kind of file: one that says nothing of its pages beside a set
// that lost a sheet, one written for another version of the set that says nothing of what its pages showed, one whose
// page records contradict themselves, one with a record more than the PDF has pages, one that marks a guess without
// saying what its sheet showed, one with records past the PDF's last page.
#include "plenk_build_paths.hpp"

#include <chrono>
#include <csignal>
#include <thread>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/sidecar.hpp"
#include "core/sidecar_sync.hpp"
#include "mcp_child.hpp"
#include "other_programs.hpp"
#include "pdf/fingerprint.hpp"
#include "pdf/lib.hpp"
#include "run_plenk.hpp"
#include "takeoffs.hpp"
#include "../../../libs/pdf/tests/pdf_builder.hpp"
#include "../../../libs/pdf/tests/pdf_test_util.hpp"

namespace plenk::test {
namespace {

namespace fs = std::filesystem;
namespace other = testing::other;
using nlohmann::json;

// The takeoff file's JSON changed by `edit`, as another writer might change it.
void rewrite(const fs::path& pdf, const std::function<void(json&)>& edit) {
    const fs::path file = sidecar::sidecar_path(pdf);
    json takeoff = json::parse(read_file(file));
    edit(takeoff);
    write_file(file, takeoff.dump(2));
}

// The pages a text names as holding items that may belong to other sheets.
std::set<std::uint32_t> named_in(const std::string& text) {
    std::set<std::uint32_t> out;
    std::istringstream lines(text);
    const std::regex list(R"(page\(s\) ((\d+)(, \d+)*))");
    for (std::string line; std::getline(lines, line);) {
        if (line.find("may belong to other sheets") == std::string::npos) continue;
        for (std::sregex_iterator it(line.begin(), line.end(), list), end; it != end; ++it) {
            std::istringstream numbers((*it)[1].str());
            for (std::string n; std::getline(numbers, n, ',');) out.insert(static_cast<std::uint32_t>(std::stoul(n)));
        }
    }
    return out;
}

std::string said_in(const json& result) {
    std::string out;
    for (const auto& c : result.value("content", json::array())) {
        if (c.value("type", "") == "text") out += c.value("text", "") + "\n";
    }
    return out;
}

// The result of a tool call of a `plenk mcp` server (an empty object where it gave none).
json call(McpChild& child, int id, const std::string& name, const json& arguments = json::object()) {
    const json request = {{"jsonrpc", "2.0"},
                          {"id", id},
                          {"method", "tools/call"},
                          {"params", {{"name", name}, {"arguments", arguments}}}};
    EXPECT_TRUE(child.send(request.dump()));
    const auto line = child.read_line(std::chrono::seconds(60));
    EXPECT_TRUE(line) << child.err();
    return line ? json::parse(*line)["result"] : json::object();
}

// What `plenk mcp` started with the drawing tells in its first answer (a call that is not open_drawing).
std::string mcp_first_answer(const fs::path& pdf) {
    McpChild child(PLENK_CLI_PATH, {"mcp", pdf.string()});
    std::string said = said_in(call(child, 1, "summary"));
    EXPECT_EQ(child.finish(), 0) << child.err();
    return said;
}

struct Case {
    const char* what;
    // Lays out the drawing and its takeoff file (the set of 12 sheets, a count on every sheet saved as ours saves it).
    std::function<void(const fs::path& pdf)> make;
    std::set<std::uint32_t> named;
    // The pages of the drawing then.
    int pages = 12;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all{
        {"an earlier release's takeoff (page sizes, no looks) beside the set that lost sheet 3",
         [](const fs::path& pdf) {
             rewrite(pdf, [](json& t) {
                 t.erase("pdfStamp");
                 for (auto& p : t["pages"]) {
                     for (const char* k : {"digest", "sketch", "objects"}) p.erase(k);
                 }
             });
             std::string said;
             ASSERT_TRUE(other::put_over(pdf, other::keep_pages("1-2,4-z"), false, &said)) << said;
         },
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
         11},
        {"a takeoff written for the set before another program reordered it, saying nothing of what its pages showed "
         "(they could not be read then)",
         [](const fs::path& pdf) {
             rewrite(pdf, [](json& t) {
                 for (auto& p : t["pages"]) {
                     for (const char* k : {"digest", "sketch", "objects"}) p.erase(k);
                 }
             });
             std::string said;
             ASSERT_TRUE(other::put_over(pdf, other::keep_pages("12,1-11"), false, &said)) << said;
         },
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"what pages 1 and 2 were made of swapped, what they showed right, the PDF unchanged",
         [](const fs::path& pdf) {
             rewrite(pdf, [](json& t) {
                 t.erase("pdfStamp");
                 std::swap(t["pages"][0]["objects"], t["pages"][1]["objects"]);
             });
         },
         {}},
        {"what page 1 was made of copied onto page 2, the PDF unchanged",
         [](const fs::path& pdf) {
             rewrite(pdf, [](json& t) {
                 t.erase("pdfStamp");
                 t["pages"][1]["objects"] = t["pages"][0]["objects"];
             });
         },
         {}},
        {"a page record more than the PDF has pages, a copy of the last",
         [](const fs::path& pdf) {
             rewrite(pdf, [](json& t) {
                 t.erase("pdfStamp");
                 json extra = t["pages"][11];
                 extra["page"] = 13;
                 t["pages"].push_back(extra);
             });
         },
         {}},
        {"page 3 marked as a guess without what its sheet showed, written for this very PDF",
         [](const fs::path& pdf) {
             rewrite(pdf, [](json& t) {
                 for (const char* k : {"digest", "sketch", "objects"}) t["pages"][2].erase(k);
                 t["pages"][2]["guess"] = true;
             });
         },
         {3}},
        {"no page list, a count past the last page",
         [](const fs::path& pdf) {
             rewrite(pdf, [](json& t) {
                 t.erase("pdfStamp");
                 t.erase("pages");
                 json extra = t["marks"][0];
                 extra["id"] = "m_past";
                 extra["page"] = 14;
                 t["marks"].push_back(extra);
             });
         },
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
    };
    return all;
}

TEST(PlacementEntries, EveryEntryNamesTheSamePagesAndMovesNothingItCannotTell) {
    if (!other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path pdf = copy_fixture("set-12.pdf", dir.path());
        ASSERT_NO_FATAL_FAILURE(saved_with_looks(pdf, a_mark_per_sheet()));
        ASSERT_NO_FATAL_FAILURE(c.make(pdf));
        const fs::path original = copy_pair(pdf, dir.path() / "as-made");
        const auto fresh = [&] {
            // Each entry meets the file as it was made (a reader writes nothing; the others may).
            fs::copy_file(original, pdf, fs::copy_options::overwrite_existing);
            fs::copy_file(sidecar::sidecar_path(original), sidecar::sidecar_path(pdf),
                          fs::copy_options::overwrite_existing);
        };
        const std::string all = fmt::format("1-{}", c.pages);
        struct Entry {
            const char* name;
            std::function<std::string()> run;
        };
        const std::vector<Entry> entries{
            {"info", [&] { return run_plenk({"info", pdf.string()}).err; }},
            {"export", [&] { return run_plenk({"export", pdf.string(), "--csv", (dir.path() / "m.csv").string()}).err; }},
            {"render",
             [&] {
                 return run_plenk({"render", pdf.string(), "--dpi", "10", "--markups", "-o",
                                   (dir.path() / "p.png").string()})
                     .err;
             }},
            {"extract",
             [&] {
                 return run_plenk({"extract", pdf.string(), "--pages", all, "-o", (dir.path() / "x.pdf").string()}).err;
             }},
            {"mcp", [&] { return mcp_first_answer(pdf); }},
        };
        for (const Entry& e : entries) {
            SCOPED_TRACE(e.name);
            fresh();
            const std::string said = e.run();
            EXPECT_EQ(named_in(said), c.named) << said;
            EXPECT_EQ(said.find("written for another version"), std::string::npos) << said;
            EXPECT_EQ(said.find("was deleted by another program"), std::string::npos) << said;
        }
        // What plenk mcp left keeps every count at its page: none is moved on evidence that decides nothing.
        const TakeoffData saved = load_takeoff(pdf);
        for (const Mark& m : saved.marks) {
            if (m.id != "m_past") { EXPECT_EQ(m.id, fmt::format("m_sheet{:02}", m.page)) << "moved to page " << m.page; }
        }
    }
}

std::set<std::uint32_t> marked_in(const TakeoffData& d) {
    std::set<std::uint32_t> out;
    for (const PageInfo& p : d.pages) {
        if (p.guess) out.insert(p.page);
    }
    return out;
}

// Every page tool puts a guess mark where the records kept on a guess go, and only there, whether the guess came with
// the file (it keeps what their own sheet showed, turned with the page) or was made as the tool read a file that says
// nothing of its pages.
TEST(PlacementEntries, EveryPageToolMarksThePagesItsGuessedRecordsGoToWithWhatTheirSheetShowed) {
    if (!other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    struct Source {
        const char* what;
        std::function<void(const fs::path& pdf, std::optional<std::string>& look)> make;
        std::function<bool(const Mark&)> guessed;  // the records kept on a guess
    };
    const std::vector<Source> sources{
        {"a guess the file carries",
         [](const fs::path& pdf, std::optional<std::string>& look) {
             ASSERT_NO_FATAL_FAILURE(saved_with_looks(pdf, a_mark_per_sheet()));
             look = load_takeoff(pdf).pages.at(2).digest;
             std::string said;
             ASSERT_TRUE(other::put_over(pdf, other::sheet_3_replaced, false, &said)) << said;
             // A program of ours met it and saved: page 3 is marked, with what sheet 3 showed.
             const fs::path out = pdf.parent_path() / "marked.pdf";
             const auto ran = run_plenk({"extract", pdf.string(), "--pages", "1-12", "-o", out.string()});
             ASSERT_EQ(ran.status, 0) << ran.err;
             fs::rename(out, pdf);
             fs::rename(sidecar::sidecar_path(out), sidecar::sidecar_path(pdf));
             ASSERT_EQ(marked_in(load_takeoff(pdf)), std::set<std::uint32_t>{3});
         },
         [](const Mark& m) { return m.id == "m_sheet03"; }},
        {"a guess made as the tool reads a file that says nothing of its pages",
         [](const fs::path& pdf, std::optional<std::string>&) {
             TakeoffData d = a_mark_per_sheet();
             d.pages = sidecar::as_held(TakeoffData{}, std::vector<PageSize>(12, PageSize{612, 792})).pages;
             save_takeoff(pdf, d);
             std::string said;
             ASSERT_TRUE(other::put_over(pdf, other::keep_pages("1-2,4-z"), false, &said)) << said;
         },
         [](const Mark& m) { return m.id != "m_sheet12"; }},
    };
    struct Tool {
        const char* name;
        std::function<std::vector<std::string>(const fs::path& pdf)> args;
        std::function<fs::path(const fs::path& pdf)> output;
        std::uint32_t turned = 0;  // the output page turned a quarter turn, if any
    };
    const std::vector<Tool> tools{
        {"delete", [](const fs::path& pdf) { return std::vector<std::string>{"delete", pdf.string(), "--pages", "1"}; },
         [](const fs::path& pdf) { return pdf; }},
        {"rotate",
         [](const fs::path& pdf) {
             return std::vector<std::string>{"rotate", pdf.string(), "--pages", "3", "--turns", "1"};
         },
         [](const fs::path& pdf) { return pdf; }, 3},
        {"extract",
         [](const fs::path& pdf) {
             return std::vector<std::string>{"extract", pdf.string(), "--pages", "3,1-2,9", "-o",
                                             (pdf.parent_path() / "x.pdf").string()};
         },
         [](const fs::path& pdf) { return pdf.parent_path() / "x.pdf"; }},
        {"split",
         [](const fs::path& pdf) {
             return std::vector<std::string>{"split", pdf.string(), "--every", "5", "-o",
                                             (pdf.parent_path() / "parts").string()};
         },
         [](const fs::path& pdf) { return pdf.parent_path() / "parts" / (pdf.stem().string() + "_001.pdf"); }},
        {"merge",
         [](const fs::path& pdf) {
             other::write_stamp(pdf.parent_path() / "cover.pdf");
             return std::vector<std::string>{"merge", (pdf.parent_path() / "cover.pdf").string(), pdf.string(), "-o",
                                             (pdf.parent_path() / "m.pdf").string()};
         },
         [](const fs::path& pdf) { return pdf.parent_path() / "m.pdf"; }},
    };
    for (const Source& source : sources) {
        SCOPED_TRACE(source.what);
        TempDir dir;
        fs::create_directories(dir.path() / "made");
        const fs::path made = copy_fixture("set-12.pdf", dir.path() / "made");
        std::optional<std::string> look;
        ASSERT_NO_FATAL_FAILURE(source.make(made, look));
        for (const Tool& tool : tools) {
            SCOPED_TRACE(tool.name);
            const fs::path pdf = copy_pair(made, dir.path() / tool.name);
            const auto ran = run_plenk(tool.args(pdf));
            ASSERT_EQ(ran.status, 0) << ran.err;
            const TakeoffData out = load_takeoff(tool.output(pdf));
            const int pages = testing::page_count(tool.output(pdf));
            std::set<std::uint32_t> want;
            for (const Mark& m : out.marks) {
                if (source.guessed(m) && m.page <= static_cast<std::uint32_t>(pages)) want.insert(m.page);
            }
            EXPECT_EQ(marked_in(out), want) << ran.err;
            if (!look) continue;
            // The mark keeps what the records' own sheet showed, not what the page they are kept on shows.
            for (const PageInfo& p : out.pages) {
                if (!p.guess) continue;
                const std::string expected = p.page == tool.turned ? pages::turned_look(*look, 1) : *look;
                EXPECT_EQ(p.digest, expected) << "page " << p.page;
            }
        }
    }
}

// The takeoff file a session read, and itself told onto the pages of the PDF it opened, stays the session's reading
// when another program changes the pages before the session saved it: a count the session kept on a page on a guess
// goes with that page (the mark with it), as every count it placed goes with its page; the file's own page records
// (written for the pages before) do not decide for it.
TEST(PlacementEntries, WhatASessionMadeOfTheFileItReadGoesWithItsPagesThroughAChangeBeforeItSaves) {
    if (!other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    TempDir dir;
    const fs::path pdf = copy_fixture("set-12.pdf", dir.path());
    ASSERT_NO_FATAL_FAILURE(saved_with_looks(pdf, a_mark_per_sheet()));
    std::string said;
    ASSERT_TRUE(other::put_over(pdf, other::sheet_3_replaced, false, &said)) << said;
    McpChild child(PLENK_CLI_PATH, {"mcp", pdf.string()});
    // The session has opened the drawing (it answers once it has), kept sheet 3's count at page 3 on a guess, and
    // saved nothing yet. Then the sheet standing at page 3 is moved to page 5.
    const json hello = {{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "initialize"},
                        {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                                    {"clientInfo", {{"name", "test"}, {"version", "1"}}}}}};
    ASSERT_TRUE(child.ask(hello.dump())) << child.err();
    ASSERT_TRUE(other::put_over(pdf, other::keep_pages("1-2,4-5,3,6-z"), false, &said)) << said;
    (void)call(child, 2, "summary");
    EXPECT_EQ(child.finish(), 0) << child.err();
    const TakeoffData saved = load_takeoff(pdf);
    for (const Mark& m : saved.marks) {
        if (m.id == "m_sheet03") {
            EXPECT_EQ(m.page, 5u) << "sheet 3's count left the page it was kept on";
        } else {
            const std::string text = testing::page_text(pdf, static_cast<int>(m.page));
            EXPECT_NE(text.find(fmt::format("SHEET {} OF 12", m.id.substr(7))), std::string::npos)
                << m.id << " on page " << m.page;
        }
    }
    EXPECT_EQ(marked_in(saved), std::set<std::uint32_t>{5});
}

// Runs `plenk mcp` on the drawing for one call that adds nothing (a summary) and one mark on page 1, so that it saves.
std::string session_on(const fs::path& pdf) {
    McpChild child(PLENK_CLI_PATH, {"mcp", pdf.string()});
    std::string said = said_in(call(child, 1, "summary"));
    const json view = call(child, 2, "view", {{"page", 1}});
    std::smatch m;
    const std::string caption = view["content"][1]["text"];
    EXPECT_TRUE(std::regex_search(caption, m, std::regex(R"(View (v\d+) · .*· (\d+)x(\d+) px\.)"))) << caption;
    if (!m.empty()) {
        const double w = std::stod(m[2]), h = std::stod(m[3]);
        const json boxes = {{0.6 * w, 0.6 * h, 0.612 * w, 0.612 * h}};
        said += said_in(
            call(child, 3, "add_marks", {{"view", std::string(m[1])}, {"boxes", boxes}, {"category", "Later"}}));
    }
    EXPECT_EQ(child.finish(), 0) << child.err();
    return said;
}

// A takeoff that lists no pages and holds a count past the drawing's last page: every count is named and kept at its
// page, a guess; what a session saves keeps, for each of those pages, what the page they are kept on is made of, so
// that when another program moves the pages later, every count goes with its page (named still), none is left on
// another sheet.
TEST(PlacementEntries, CountsKeptOnAGuessGoWithThePageTheyWereKeptOnWhenThePagesMoveLater) {
    if (!other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    TempDir dir;
    const fs::path pdf = copy_fixture("set-12.pdf", dir.path());
    TakeoffData d = a_mark_per_sheet();
    d.marks.push_back(d.marks[0]);
    d.marks.back().id = "m_past";
    d.marks.back().page = 14;
    save_takeoff(pdf, d);
    const std::string first = session_on(pdf);
    EXPECT_EQ(named_in(first).size(), 12u) << first;
    std::string said;
    ASSERT_TRUE(other::put_over(pdf, other::keep_pages("z-1"), false, &said)) << said;
    const std::string second = session_on(pdf);
    const TakeoffData saved = load_takeoff(pdf);
    for (const Mark& m : saved.marks) {
        if (!m.id.starts_with("m_sheet")) continue;
        const std::string text = testing::page_text(pdf, static_cast<int>(m.page));
        EXPECT_NE(text.find(fmt::format("SHEET {} OF 12", m.id.substr(7))), std::string::npos)
            << m.id << " on page " << m.page;
    }
    EXPECT_EQ(named_in(second).size(), 12u) << second;
    EXPECT_EQ(marked_in(saved).size(), 12u);
}

// Whether process `pid` is stopped (it stopped itself at a pause point).
bool stopped(pid_t pid) {
    std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
}

// A new revision of the set renamed in (or written over it in place) just as "plenk mcp" has read the PDF it opens and
// not yet its takeoff: the session holds the version it read, by the file it read it from, never the file at the path
// then; the change is followed as any other program's change, so every count stays on its sheet, and what the session
// saves names the PDF it was written for.
TEST(PlacementEntries, ARevisionPutInPlaceWhileASessionOpensTheDrawingIsFollowedAsAChange) {
    if (!other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "written in place" : "renamed in");
        TempDir dir;
        const fs::path pdf = copy_fixture("set-12.pdf", dir.path());
        ASSERT_NO_FATAL_FAILURE(saved_with_looks(pdf, a_mark_per_sheet()));
        McpChild child(PLENK_CLI_PATH, {"mcp", pdf.string()}, {{"PLENK_TEST_PAUSE_AT", "pdf-opened"}});
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stopped(child.pid()) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(stopped(child.pid())) << child.err();
        std::string said;
        ASSERT_TRUE(other::put_over(pdf, other::keep_pages("3,1,2,4-z"), in_place, &said)) << said;
        ::kill(child.pid(), SIGCONT);
        const json answer = call(child, 1, "summary");
        EXPECT_FALSE(answer.value("isError", true)) << answer.dump();
        EXPECT_EQ(child.finish(), 0) << child.err();
        const TakeoffData saved = load_takeoff(pdf);
        ASSERT_EQ(saved.marks.size(), 12u);
        for (const Mark& m : saved.marks) {
            const std::string text = testing::page_text(pdf, static_cast<int>(m.page));
            EXPECT_NE(text.find(fmt::format("SHEET {} OF 12", m.id.substr(7))), std::string::npos)
                << m.id << " on page " << m.page;
        }
        if (saved.pdf_stamp) { EXPECT_TRUE(sidecar::stamp_matches(*saved.pdf_stamp, pdf)); }
    }
}

// A request of a tool call, as a client writes it.
std::string tool_request(int id, const std::string& name, const json& arguments) {
    return json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", name}, {"arguments", arguments}}}}
        .dump();
}

// Waits until the child stopped itself at its pause point.
bool stops(McpChild& child) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stopped(child.pid()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return stopped(child.pid());
}

// A takeoff that says nothing of its pages (an earlier release's, a script's: a count on each of six heavy sheets), and
// another program writes a revision of the set over the PDF in place (as cp does) just as a session has read the
// sizes of its pages: started with the drawing, by open_drawing, and by open_drawing while the server holds the
// drawing already; or while the server holds the drawing, right before open_drawing opens it again. The session opens
// it (it reads it again), and every count is on its sheet or on a page that the session names and that the file it
// leaves marks; none stays silently on another sheet.
TEST(PlacementEntries, ARevisionWrittenInPlaceAsASessionOpensATakeoffWithoutPageRecordsLeavesNoCountSilentlyOff) {
    if (!other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    const struct {
        const char* what;
        other::Edit edit;
    } changes[] = {
        {"sheet 1 moved behind sheet 3", other::keep_pages("2-3,1,4-z")},
        {"sheets 1 and 2 swapped", other::keep_pages("2,1,3-z")},
        {"sheet 3 deleted", other::keep_pages("1-2,4-z")},
        {"a sheet inserted before sheet 2", other::insert_page(2)},
        {"a stamp laid over every sheet", other::stamp_every()},
    };
    const struct {
        const char* what;
        bool started_with = true;  // plenk mcp PDF
        bool held = false;         // a call before open_drawing
        const char* pause = "pages-measured";  // none: the revision is written before open_drawing
    } entries[] = {
        {"plenk mcp PDF"},
        {"plenk mcp PDF, written over as its file is first read", true, false, "pdf-measured"},
        {"plenk mcp PDF, written over once its pages are counted", true, false, "pdf-opened"},
        {"open_drawing", false},
        {"open_drawing of the drawing held", true, true, "pages-measured#2"},
        {"open_drawing of the drawing held, written over before", true, true, nullptr},
    };
    for (const auto& entry : entries) {
        for (const auto& change : changes) {
            SCOPED_TRACE(fmt::format("{}, {}", entry.what, change.what));
            TempDir dir;
            const fs::path pdf = dir / "s.pdf";
            write_file(pdf, plenk::testpdf::heavy_set(6, "", " OF 6"));
            TakeoffData d;
            for (std::uint32_t sheet = 1; sheet <= 6; ++sheet)
                d.marks.push_back(Mark{.id = fmt::format("m_sheet{}", sheet), .page = sheet, .x = 0.2, .y = 0.3,
                                       .w = 0.05, .h = 0.05, .status = MarkStatus::Confirmed});
            save_takeoff(pdf, d);
            std::map<std::string, std::optional<std::string>> env;
            if (entry.pause != nullptr) env["PLENK_TEST_PAUSE_AT"] = entry.pause;
            McpChild child(PLENK_CLI_PATH,
                           entry.started_with ? std::vector<std::string>{"mcp", pdf.string()}
                                              : std::vector<std::string>{"mcp"},
                           env);
            if (entry.held) (void)call(child, 1, "summary");
            std::string out;
            if (entry.pause == nullptr) ASSERT_TRUE(other::put_over(pdf, change.edit, true, &out)) << out;
            if (!entry.started_with || entry.held)
                ASSERT_TRUE(child.send(tool_request(2, "open_drawing", {{"path", pdf.string()}})));
            if (entry.pause != nullptr) {
                ASSERT_TRUE(stops(child)) << child.err();
                ASSERT_TRUE(other::put_over(pdf, change.edit, true, &out)) << out;
                ::kill(child.pid(), SIGCONT);
            }
            // What opening the drawing found is told with the answer to open_drawing, else with the first answer.
            std::string said;
            if (!entry.started_with || entry.held) {
                const auto line = child.read_line(std::chrono::seconds(60));
                ASSERT_TRUE(line) << child.err();
                const json opened = json::parse(*line)["result"];
                EXPECT_FALSE(opened.value("isError", true)) << opened.dump();
                said = said_in(opened);
            }
            const json answer = call(child, 3, "summary");
            EXPECT_FALSE(answer.value("isError", true)) << answer.dump();
            said += said_in(answer);
            ASSERT_EQ(child.finish(), 0) << child.err();
            const std::set<std::uint32_t> named = named_in(said);
            const TakeoffData saved = load_takeoff(pdf);
            const std::set<std::uint32_t> marked = marked_in(saved);
            const int count = testing::page_count(pdf);
            for (const Mark& m : saved.marks) {
                // A count on a page the PDF lacks is named as such.
                if (m.page > static_cast<std::uint32_t>(count)) {
                    EXPECT_NE(said.find(fmt::format("on pages s.pdf lacks (it has {} pages)", count)), std::string::npos)
                        << said;
                    continue;
                }
                const std::string sheet = fmt::format("SHEET {} OF 6", m.id.substr(7));
                if (testing::page_text(pdf, static_cast<int>(m.page)).find(sheet) != std::string::npos) continue;
                EXPECT_TRUE(named.contains(m.page)) << m.id << " silently on page " << m.page << "\n" << said;
                EXPECT_TRUE(marked.contains(m.page)) << m.id << " on page " << m.page << " unmarked in the file";
            }
        }
    }
}

}  // namespace
}  // namespace plenk::test
