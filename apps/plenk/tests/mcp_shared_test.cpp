// Several programs on one drawing, each a real process: two "plenk mcp" servers adding marks at the same time, and
// a server working while "plenk delete" and "plenk rotate" rewrite the PDF under it. Every mark a server
// acknowledged is in the final takeoff file, on a page that exists, moved and turned with its page.
#include "plenk_build_paths.hpp"
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/drawing_lock.hpp"
#include "core/pages.hpp"
#include "core/sidecar_sync.hpp"
#include "core/time.hpp"
#include "pdf/cos.hpp"
#include "pdf/lib.hpp"
#include "pdf/ops.hpp"
#include "pdf/structure.hpp"
#include "mcp_child.hpp"
#include "other_programs.hpp"
#include "run_plenk.hpp"
#include "takeoffs.hpp"
#include "../../../libs/pdf/tests/pdf_builder.hpp"
#include "../../../libs/pdf/tests/pdf_test_util.hpp"

namespace plenk::test {
namespace {

using nlohmann::json;

// One "plenk mcp" child on a drawing.
class Server {
public:
    // On `pdf`, or on none until a client opens one (an empty path).
    explicit Server(const std::filesystem::path& pdf, const std::map<std::string, std::optional<std::string>>& env = {})
        : child_(PLENK_CLI_PATH,
                 pdf.empty() ? std::vector<std::string>{"mcp"} : std::vector<std::string>{"mcp", pdf.string()}, env) {}

    void send(const std::string& name, const json& arguments) {
        const json request = {{"jsonrpc", "2.0"},
                              {"id", ++id_},
                              {"method", "tools/call"},
                              {"params", {{"name", name}, {"arguments", arguments}}}};
        ASSERT_TRUE(child_.send(request.dump()));
    }
    json answer() {
        auto line = child_.read_line(std::chrono::seconds(60));
        if (!line) {
            ADD_FAILURE() << "no answer; stderr: " << child_.err();
            return json::object();
        }
        const json reply = json::parse(*line);
        EXPECT_EQ(reply["id"], id_);
        return reply["result"];
    }
    json call(const std::string& name, const json& arguments) {
        send(name, arguments);
        return answer();
    }
    // The handshake a client starts with: answered before any tool runs.
    json initialize() {
        const json request = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", "initialize"}, {"params", json::object()}};
        if (!child_.send(request.dump())) {
            ADD_FAILURE() << "no request taken";
            return json::object();
        }
        return answer();
    }

    // A render of the page: its view id and size in pixels.
    struct View {
        std::string id;
        double w = 0, h = 0;
    };
    View view(std::uint32_t page) {
        const json r = call("view", {{"page", page}});
        std::smatch m;
        const std::string caption = r["content"][1]["text"];
        if (!std::regex_search(caption, m, std::regex(R"(View (v\d+) · .*· (\d+)x(\d+) px\.)"))) {
            ADD_FAILURE() << caption;
            return {};
        }
        return {m[1], std::stod(m[2]), std::stod(m[3])};
    }
    // Asks for two marks at (x, y) and (x + 0.02, y) of the view, in page fractions.
    void send_marks(const View& v, double x, double y, const std::string& category) {
        const json boxes = {{x * v.w, y * v.h, (x + 0.012) * v.w, (y + 0.012) * v.h},
                            {(x + 0.02) * v.w, y * v.h, (x + 0.032) * v.w, (y + 0.012) * v.h}};
        send("add_marks", {{"view", v.id}, {"boxes", boxes}, {"category", category}});
    }
    // How many marks an add_marks answer acknowledges.
    static int added(const json& result) {
        if (result.value("isError", true)) return 0;
        std::smatch m;
        const std::string text = result["content"][0]["text"];
        if (!std::regex_search(text, m, std::regex(R"(^Added (\d+) pending mark)"))) return 0;
        return std::stoi(m[1]);
    }

    int finish() { return child_.finish(); }
    std::string err() const { return child_.err(); }
    pid_t pid() const { return child_.pid(); }

private:
    McpChild child_;
    int id_ = 0;
};

// How many new marks an answer's note says were not added: their page went while the call ran.
int not_added(const std::string& note) {
    std::smatch m;
    if (!std::regex_search(note, m, std::regex(R"((\d+) new item\(s\) of this server's not added)"))) return 0;
    return std::stoi(m[1]);
}

std::size_t count_in(const TakeoffData& d, const std::string& category) {
    const Category* c = nullptr;
    for (const auto& cat : d.categories) {
        if (cat.name == category) c = &cat;
    }
    if (c == nullptr) return 0;
    return static_cast<std::size_t>(
        std::count_if(d.marks.begin(), d.marks.end(), [&](const Mark& m) { return m.category_id == c->id; }));
}

// The page an add_marks answer says the marks are on now ("... now has 4 on page 3."), 0 when it names none.
std::uint32_t answered_page(const json& result) {
    std::smatch m;
    const std::string text = result["content"][0].value("text", "");
    if (!std::regex_search(text, m, std::regex(R"(now has \d+ on page (\d+)\.)"))) return 0;
    return static_cast<std::uint32_t>(std::stoul(m[1]));
}

TEST(McpShared, TwoServersAddingMarksAtOnceKeepEveryAcknowledgedMark) {
    TempDir dir;
    const auto pdf = copy_fixture("set-12.pdf", dir.path());
    Server a(pdf), b(pdf);
    const Server::View va = a.view(3), vb = b.view(6);
    constexpr int kRounds = 25;
    int acked_a = 0, acked_b = 0;
    for (int round = 0; round < kRounds; ++round) {
        const double x = 0.05 + 0.035 * (round % 20);
        const double y = 0.1 + 0.04 * (round / 20);
        // Both requests are in flight at once: the two saves meet under the drawing's lock.
        a.send_marks(va, x, y, "Alpha");
        b.send_marks(vb, x, y + 0.4, "Beta");
        const json answer_a = a.answer(), answer_b = b.answer();
        acked_a += Server::added(answer_a);
        acked_b += Server::added(answer_b);
        // Each answer names the server's own page, also where the two made the same ids.
        EXPECT_EQ(answered_page(answer_a), 3u) << answer_a.dump();
        EXPECT_EQ(answered_page(answer_b), 6u) << answer_b.dump();
    }
    EXPECT_EQ(a.finish(), 0) << a.err();
    EXPECT_EQ(b.finish(), 0) << b.err();
    EXPECT_EQ(acked_a, 2 * kRounds);
    EXPECT_EQ(acked_b, 2 * kRounds);
    const TakeoffData final_takeoff = load_takeoff(pdf);
    EXPECT_EQ(count_in(final_takeoff, "Alpha"), static_cast<std::size_t>(acked_a));
    EXPECT_EQ(count_in(final_takeoff, "Beta"), static_cast<std::size_t>(acked_b));
    EXPECT_EQ(final_takeoff.marks.size(), static_cast<std::size_t>(acked_a + acked_b));
    std::set<std::string> ids;
    for (const auto& m : final_takeoff.marks) EXPECT_TRUE(ids.insert(m.id).second) << "twice: " << m.id;
}

bool same_box(const Mark& a, const Mark& b) {
    return std::fabs(a.x - b.x) < 1e-9 && std::fabs(a.y - b.y) < 1e-9 && std::fabs(a.w - b.w) < 1e-9 &&
           std::fabs(a.h - b.h) < 1e-9;
}

TEST(McpShared, ServerBesidePageToolsKeepsEveryMarkWithItsPageAndTurn) {
    TempDir dir;
    const auto pdf = copy_fixture("set-12.pdf", dir.path());
    Server server(pdf);
    TakeoffData expected;  // what the file must hold: marks as acknowledged, then moved and turned by the tools
    std::uint32_t pages = 12;
    int acked = 0, deletes = 0, rotations = 0;
    constexpr int kRounds = 15;
    for (int round = 0; round < kRounds; ++round) {
        const std::uint32_t page = 2 + static_cast<std::uint32_t>(round % 4);
        const auto v = server.view(page);
        server.send_marks(v, 0.05 + 0.05 * round, 0.2, "Doors");
        const int n = Server::added(server.answer());
        ASSERT_EQ(n, 2) << "round " << round << ": " << server.err();
        acked += n;
        // The server saved before answering: its new marks are in the file.
        const TakeoffData now = load_takeoff(pdf);
        for (const Mark& m : now.marks) {
            if (std::none_of(expected.marks.begin(), expected.marks.end(), [&](const Mark& e) { return e.id == m.id; }))
                expected.marks.push_back(m);
        }
        if (round % 3 == 2) {
            const auto r = run_plenk({"delete", pdf.string(), "--pages", "1"});
            ASSERT_EQ(r.status, 0) << r.err;
            pages::remap_pages(expected, pages::delete_map(pages, {1}));
            --pages;
            ++deletes;
        } else {
            const auto r = run_plenk({"rotate", pdf.string(), "--pages", std::to_string(page)});
            ASSERT_EQ(r.status, 0) << r.err;
            pages::rotate_page_items(expected, page, 1);
            ++rotations;
        }
    }
    EXPECT_EQ(server.finish(), 0) << server.err();
    const TakeoffData final_takeoff = load_takeoff(pdf);
    ASSERT_EQ(final_takeoff.marks.size(), expected.marks.size())
        << acked << " acknowledged, " << deletes << " deletes, " << rotations << " rotations";
    for (const Mark& e : expected.marks) {
        const auto it = std::find_if(final_takeoff.marks.begin(), final_takeoff.marks.end(),
                                     [&](const Mark& m) { return m.id == e.id; });
        ASSERT_NE(it, final_takeoff.marks.end()) << e.id;
        EXPECT_EQ(it->page, e.page) << e.id;
        EXPECT_TRUE(same_box(*it, e)) << e.id << " at " << it->x << "," << it->y << " wanted " << e.x << "," << e.y;
        EXPECT_LE(it->page, pages);
    }
    // Marks on the deleted pages went with them; the rest stayed.
    EXPECT_LT(expected.marks.size(), static_cast<std::size_t>(acked));
    EXPECT_GT(expected.marks.size(), 0u);
}

TEST(McpShared, PageToolsRunningDuringToolCallsLoseNoMarkAndLeaveNoneOffThePdf) {
    TempDir dir;
    const auto pdf = copy_fixture("set-12.pdf", dir.path());
    Server server(pdf);
    std::uint32_t pages = 12;
    int acked = 0;
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        // Marks go on the last page, page tools change the first: a page tool never takes a mark with it.
        const auto v = server.view(pages);
        server.send_marks(v, 0.05 + 0.06 * round, 0.3, "Doors");
        const bool del = round % 2 == 0;
        const auto r = del ? run_plenk({"delete", pdf.string(), "--pages", "1"})
                           : run_plenk({"rotate", pdf.string(), "--pages", "1"});
        ASSERT_EQ(r.status, 0) << r.err;
        if (del) --pages;
        // Marks the answer names as not added (their page could not be told on the new PDF) are not acknowledged.
        const json answer = server.answer();
        acked += Server::added(answer);
        const auto& content = answer["content"];
        for (std::size_t i = 1; i < content.size(); ++i) {
            if (content[i].value("type", "") == "text") acked -= not_added(content[i]["text"]);
        }
    }
    EXPECT_EQ(server.finish(), 0) << server.err();
    const TakeoffData final_takeoff = load_takeoff(pdf);
    EXPECT_GT(acked, 0);
    EXPECT_EQ(final_takeoff.marks.size(), static_cast<std::size_t>(acked)) << server.err();
    for (const Mark& m : final_takeoff.marks) {
        EXPECT_GE(m.page, 1u);
        EXPECT_EQ(m.page, pages) << m.id << ": every mark went on the last page, which stays the last";
    }
}

TEST(McpShared, APrivateDrawingStaysPrivateWhenItsPdfAndTakeoffAreRewritten) {
    TempDir dir;
    const auto pdf = copy_fixture("set-12.pdf", dir.path());
    save_takeoff(pdf, marks_on({1, 2}));
    const auto takeoff = sidecar::sidecar_path(pdf);
    std::filesystem::permissions(pdf, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::permissions(takeoff, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_EQ(run_plenk({"rotate", pdf.string(), "--pages", "1"}).status, 0);
    {
        Server server(pdf);
        server.send_marks(server.view(2), 0.3, 0.3, "Doors");
        EXPECT_EQ(Server::added(server.answer()), 2);
        EXPECT_EQ(server.finish(), 0);
    }
    for (const auto& file : {pdf, takeoff}) {
        EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << file;
    }
    EXPECT_EQ(load_takeoff(pdf).marks.size(), 4u);
}

// The texts of an answer after the tool's own, each on its own.
std::vector<std::string> notes_of(const json& result) {
    std::vector<std::string> notes;
    const json& content = result["content"];
    for (std::size_t i = 1; i < content.size(); ++i) {
        if (content[i].value("type", "") == "text") notes.push_back(content[i]["text"]);
    }
    return notes;
}

// The drawing's exclusive lock, held by the test: a server's save waits for it. `wait_for_waiter` returns once
// the process `pid` is blocked on the lock (as the kernel's lock table shows), so that what the test does next
// under the lock lands between that server's tool call and its save.
class HeldLock {
public:
    explicit HeldLock(const std::filesystem::path& pdf) {
        auto taken = sidecar::lock_drawing(pdf, sidecar::LockMode::Exclusive);
        if (!taken) throw std::runtime_error(taken.error().text());
        lock_.emplace(std::move(*taken));
        struct stat st {};
        if (::stat(sidecar::lock_path(lock_->real_pdf()).c_str(), &st) != 0) throw std::runtime_error("no lock file");
        inode_ = st.st_ino;
    }
    const sidecar::DrawingLock& lock() const { return *lock_; }
    bool wait_for_waiter(pid_t pid) const {
        const std::regex waiter(R"(->\s+FLOCK\s+\S+\s+\S+\s+(\d+)\s+[0-9a-f]+:[0-9a-f]+:(\d+))");
        for (int i = 0; i < 6000; ++i) {  // a bound, not a time that is judged
            std::ifstream in("/proc/locks");
            for (std::string line; std::getline(in, line);) {
                std::smatch m;
                if (std::regex_search(line, m, waiter) && std::stol(m[1]) == pid &&
                    std::stoull(m[2]) == static_cast<unsigned long long>(inode_))
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    void release() { lock_.reset(); }

private:
    std::optional<sidecar::DrawingLock> lock_;
    ino_t inode_ = 0;
};

std::set<std::string> mark_ids(const TakeoffData& d) {
    std::set<std::string> ids;
    for (const Mark& m : d.marks) ids.insert(m.id);
    return ids;
}

TEST(McpShared, MarksAddedWhileTheirPageIsDeletedGoWithThePageAndTheAnswerSaysSo) {
    // The page is deleted after the server placed its marks and before it saves them: the marks must not land on
    // another sheet (the page before it, the old rule), and the answer names them.
    struct PageCase {
        std::uint32_t page;                 // deleted
        std::vector<std::uint32_t> others;  // pages holding a mark beforehand
    };
    // The last page, with few records to tell the pages apart; a middle page, with a record on every other page.
    const PageCase cases[] = {{12, {1, 11}}, {5, {1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12}}};
    for (const PageCase& c : cases) {
        const std::uint32_t page = c.page;
        SCOPED_TRACE("page " + std::to_string(page));
        TempDir dir;
        const auto pdf = copy_fixture("set-12.pdf", dir.path());
        TakeoffData before = marks_on(c.others);
        save_takeoff(pdf, before);
        pages::remap_pages(before, pages::delete_map(12, {page}));
        Server server(pdf);
        const auto v = server.view(page);
        HeldLock held(pdf);
        server.send_marks(v, 0.4, 0.4, "Doors");
        ASSERT_TRUE(held.wait_for_waiter(server.pid())) << server.err();
        // What `plenk delete --pages <page>` does, under the lock the test holds.
        TakeoffData takeoff = load_takeoff(pdf);
        auto deleted = ops::edit_in_place(held.lock(), takeoff, PageEdit::Delete{{page}});
        ASSERT_TRUE(deleted) << deleted.error().message();
        held.release();
        const json answer = server.answer();
        ASSERT_EQ(Server::added(answer), 2) << answer.dump();
        const TakeoffData final_takeoff = load_takeoff(pdf);
        // Only the marks that were there before, on their pages as the deletion renumbered them.
        EXPECT_EQ(mark_ids(final_takeoff), mark_ids(before));
        EXPECT_EQ(mark_pages(final_takeoff), mark_pages(before));
        // The answer says which marks were not added, and why.
        const auto notes = notes_of(answer);
        std::smatch m;
        const std::string want = R"(Page )" + std::to_string(page) +
                                 R"( was deleted by another program; 2 new item\(s\) of this server's not added \((m_[^,]+), (m_[^)]+)\)\.)";
        ASSERT_TRUE(std::any_of(notes.begin(), notes.end(),
                                [&](const std::string& n) { return std::regex_search(n, m, std::regex(want)); }))
            << answer.dump();
        EXPECT_FALSE(final_takeoff.marks.empty());
        for (const Mark& x : final_takeoff.marks) {
            EXPECT_NE(x.id, m[1].str());
            EXPECT_NE(x.id, m[2].str());
        }
        EXPECT_EQ(server.finish(), 0) << server.err();
        EXPECT_NE(server.err().find("was deleted by another program"), std::string::npos) << server.err();
    }
}

TEST(McpShared, AMarkIsNeverSavedOnAnotherSheetWhilePlenkDeleteRemovesItsPage) {
    // The race as it happens: add_marks on the last page and `plenk delete` of that page at once. Whichever comes
    // first, no mark may survive: one saved before the deletion goes with its page, one placed before and saved
    // after it is dropped (and named in the answer), and a call after it finds its view gone.
    TempDir dir;
    const auto pdf = copy_fixture("set-12.pdf", dir.path());
    Server server(pdf);
    std::uint32_t pages = 12;
    int acked = 0, named = 0;
    for (int round = 0; round < 6; ++round, --pages) {
        const auto v = server.view(pages);
        server.send_marks(v, 0.1 + 0.1 * round, 0.5, "Doors");
        const auto r = run_plenk({"delete", pdf.string(), "--pages", std::to_string(pages)});
        ASSERT_EQ(r.status, 0) << r.err;
        const json answer = server.answer();
        acked += Server::added(answer);
        for (const auto& note : notes_of(answer)) {
            named += not_added(note);
        }
        const TakeoffData now = load_takeoff(pdf);
        for (const Mark& m : now.marks) ADD_FAILURE() << "round " << round << ": " << m.id << " on page " << m.page;
    }
    EXPECT_EQ(server.finish(), 0) << server.err();
    EXPECT_LE(named, acked);
}

TEST(McpShared, AChangeToAMarkAnotherProgramDeletedIsReportedAsDropped) {
    TempDir dir;
    const auto pdf = copy_fixture("set-12.pdf", dir.path());
    save_takeoff(pdf, marks_on({1, 2}));
    Server server(pdf);
    (void)server.view(1);
    HeldLock held(pdf);
    server.send("update_items", {{"items", json::array({{{"id", "m1"}, {"note", "checked"}}, {{"id", "m2"}, {"note", "checked"}}})}});
    ASSERT_TRUE(held.wait_for_waiter(server.pid())) << server.err();
    // Another program deletes m1 meanwhile.
    TakeoffData other = load_takeoff(pdf);
    std::erase_if(other.marks, [](const Mark& m) { return m.id == "m1"; });
    ASSERT_TRUE(sidecar::save_to(sidecar::sidecar_path(pdf), other));
    held.release();
    const json answer = server.answer();
    const auto notes = notes_of(answer);
    const std::string said = "1 change(s) of this server's were dropped: another program deleted the item(s) (m1).";
    EXPECT_NE(std::find(notes.begin(), notes.end(), said), notes.end()) << answer.dump();
    EXPECT_EQ(server.finish(), 0) << server.err();
    EXPECT_NE(server.err().find(said), std::string::npos) << server.err();
    const TakeoffData final_takeoff = load_takeoff(pdf);
    ASSERT_EQ(final_takeoff.marks.size(), 1u);
    EXPECT_EQ(final_takeoff.marks[0].id, "m2");
    EXPECT_EQ(final_takeoff.marks[0].note, "checked");
}


// What a page of the drawing says, white space collapsed (poppler's reading, not ours).
std::string sheet_text(const std::filesystem::path& pdf, std::uint32_t page) {
    return testing::page_text(pdf, static_cast<int>(page));
}

std::string sheet_name(std::uint32_t sheet) { return fmt::format("SHEET {:02} OF 12", sheet); }

// Rewrites the drawing with qpdf as another program would: the result is written beside it and renamed over it.
void qpdf_over(const std::filesystem::path& pdf, const std::string& args) {
    const auto out = pdf.parent_path() / "qpdf-out.pdf";
    std::string cmd = "qpdf " + args + " '" + out.string() + "' 2>&1";
    for (std::size_t at; (at = cmd.find("{in}")) != std::string::npos;) cmd.replace(at, 4, "'" + pdf.string() + "'");
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3)) << cmd;
    std::filesystem::rename(out, pdf);
}

using OtherEdit = testing::other::Edit;
using testing::other::on_page;
using testing::other::then;

// Another program's edit put in place of the PDF: renamed over it, or written over it in place.
void other_over(const std::filesystem::path& pdf, const OtherEdit& edit, bool in_place) {
    std::string said;
    ASSERT_TRUE(testing::other::put_over(pdf, edit, in_place, &said)) << said;
}

const OtherEdit kDeleteSheet4 = testing::other::keep_pages("1-3,5-z");
const auto laid_out_anew = testing::other::laid_out_anew;

TEST(McpShared, AMarkMadeWhileAnotherToolChangesThePagesIsSavedOnItsSheet) {
    // Saved records on sheets 1-3 only, so none tells where sheet 6 went: the server places two marks on sheet 6
    // and, before it saves them, another tool changes the pages. The marks end up on the page that says "SHEET 06".
    struct Edit {
        const char* what;
        std::function<void(const std::filesystem::path&, const sidecar::DrawingLock&)> run;
        bool quiet = true;  // the answer has no note about pages: the view of sheet 6 follows it as it was
    };
    auto page_tool = [](PageEdit edit) {
        return [edit](const std::filesystem::path& pdf, const sidecar::DrawingLock& lock) {
            TakeoffData takeoff = load_takeoff(pdf);
            auto done = ops::edit_in_place(lock, takeoff, edit);
            ASSERT_TRUE(done) << done.error().message();
        };
    };
    auto qpdf = [](std::string args) {
        return [args](const std::filesystem::path& pdf, const sidecar::DrawingLock&) { qpdf_over(pdf, args); };
    };
    auto other = [](OtherEdit edit, bool in_place = false) {
        return [=](const std::filesystem::path& pdf, const sidecar::DrawingLock&) { other_over(pdf, edit, in_place); };
    };
    const OtherEdit stamp = on_page(testing::other::stamp, 6);
    const OtherEdit cloud = on_page(testing::other::draw_cloud, 6);
    auto note_on = [](int sheet) {
        return on_page([](auto& in, auto& out, int page, std::string* said) {
            return testing::other::add_note(in, out, page, "REVISED", said);
        }, sheet);
    };
    const Edit edits[] = {
        {"plenk delete of sheet 4", page_tool(PageEdit::Delete{{4}})},
        {"plenk delete of sheet 5", page_tool(PageEdit::Delete{{5}})},
        {"plenk delete of the last sheet", page_tool(PageEdit::Delete{{12}})},
        // The view of a turned sheet is refused from then on: the answer says so.
        {"plenk rotate of sheet 6", page_tool(PageEdit::Rotate{1, {6}}), false},
        {"qpdf moves sheet 2 to the end", qpdf("--empty --pages {in} 1,3-12,2 --")},
        {"qpdf inserts a copy of sheet 12 first", qpdf("--empty --pages {in} 12,1-12 --")},
        {"qpdf deletes sheets 1 and 2", qpdf("--empty --pages {in} 3-12 --")},
        {"qpdf rewrites the file recompressed", qpdf("--recompress-flate --compression-level=1 --object-streams=generate {in}")},
        {"qpdf copies sheet 6", qpdf("--empty --pages {in} 1-6,6-12 --"), false},
        // Sheet 6 itself changed: the marks stay on it, and the answer names it for checking.
        {"qpdf stamps sheet 6", other(stamp), false},
        {"a markup tool draws a cloud on sheet 6", other(cloud), false},
        {"a viewer adds a note to sheet 6", other(note_on(6)), false},
        {"a viewer adds a note to sheet 2", other(note_on(2))},
        {"mutool lays every sheet out anew", other(laid_out_anew(false))},
        {"mutool lays every sheet out anew, then qpdf deletes sheet 4", other(then(laid_out_anew(false), kDeleteSheet4))},
        {"mutool sanitises every sheet, then qpdf deletes sheet 4", other(then(laid_out_anew(true), kDeleteSheet4))},
        {"qpdf's stamp on sheet 6 written over the file in place", other(stamp, true), false},
        {"sheet 4 deleted, written over the file in place", other(kDeleteSheet4, true)},
        {"every sheet laid out anew and sheet 4 deleted, written over the file in place",
         other(then(laid_out_anew(false), kDeleteSheet4), true)},
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.what);
        if (!testing::other::installed("mutool")) GTEST_SKIP() << "mutool is not installed";
        TempDir dir;
        const auto pdf = copy_fixture("set-12.pdf", dir.path());
        const TakeoffData before = marks_on({1, 2, 3});
        save_takeoff(pdf, before);
        Server server(pdf);
        const auto v = server.view(6);
        HeldLock held(pdf);
        server.send_marks(v, 0.4, 0.4, "Sheet 6");
        ASSERT_TRUE(held.wait_for_waiter(server.pid())) << server.err();
        edit.run(pdf, held.lock());
        held.release();
        const json answer = server.answer();
        ASSERT_EQ(Server::added(answer), 2) << answer.dump();
        std::vector<std::string> page_notes;
        for (const auto& note : notes_of(answer)) {
            if (note.find("Another program") != std::string::npos) {
                page_notes.push_back(note);
                if (edit.quiet) ADD_FAILURE() << note;
            }
        }
        const TakeoffData after = load_takeoff(pdf);
        std::size_t found = 0;
        std::set<std::uint32_t> on;
        for (const Mark& m : after.marks) {
            if (mark_ids(before).contains(m.id)) continue;
            ++found;
            on.insert(m.page);
            EXPECT_NE(sheet_text(pdf, m.page).find(sheet_name(6)), std::string::npos)
                << m.id << " on page " << m.page << ": " << sheet_text(pdf, m.page);
        }
        EXPECT_EQ(found, 2u);
        ASSERT_EQ(on.size(), 1u);
        // Where sheet 6 changed or was turned, or where it was copied and which copy is the one can't be told, the
        // answer says so, naming the page the marks are on now.
        if (!edit.quiet) {
            EXPECT_TRUE(std::any_of(page_notes.begin(), page_notes.end(), [&](const std::string& note) {
                return note.find(fmt::format("page {}", *on.begin())) != std::string::npos;
            })) << answer.dump();
        }
        // The answer and its check render name the page the marks are on now.
        const std::string said = answer["content"][0]["text"];
        EXPECT_NE(said.find(fmt::format("now has 2 on page {}.", *on.begin())), std::string::npos) << said;
        const std::string caption = answer["content"][1]["text"];
        std::smatch shown;
        ASSERT_TRUE(std::regex_search(caption, shown, std::regex(R"( · page (\d+))"))) << caption;
        EXPECT_EQ(std::stoul(shown[1]), *on.begin()) << caption;
        EXPECT_EQ(server.finish(), 0) << server.err();
    }
}

// The text of the first note (annotation) on `page`, empty when it has none.
std::string note_on(const std::filesystem::path& pdf, std::uint32_t page) {
    auto file = cos::CosFile::open(pdf);
    if (!file) return {};
    const auto leaves = structure::page_leaves(*file, 1000);
    if (page == 0 || page > leaves.size() || !leaves[page - 1].dict) return {};
    const cos::Obj* annots = leaves[page - 1].dict->find("Annots");
    if (annots == nullptr) return {};
    auto list = file->resolve(*annots);
    if (!list || !list->array() || list->array()->empty()) return {};
    auto note = file->resolve(list->array()->front());
    const cos::Obj* text = note && note->dict() ? note->dict()->find("Contents") : nullptr;
    return text != nullptr && text->as_str() ? text->as_str()->bytes : std::string();
}

TEST(McpShared, SheetsToldApartOnlyByTheirNotesKeepTheirMarksWhenAnotherProgramDeletesOne) {
    if (!testing::other::installed("mutool")) GTEST_SKIP() << "mutool is not installed";
    // Eight copies of one drawing, each sheet's number a note on it (the window and PDFium draw notes).
    TempDir dir;
    const auto pdf = dir.path() / "copies.pdf";
    qpdf_over(copy_fixture("set-12.pdf", dir.path()), "--empty --pages {in} 5,5,5,5,5,5,5,5 --");
    std::filesystem::rename(dir.path() / "set-12.pdf", pdf);
    for (int sheet = 1; sheet <= 8; ++sheet) {
        std::string said;
        const auto numbered = dir.path() / "numbered.pdf";
        ASSERT_TRUE(testing::other::add_note(pdf, numbered, sheet, fmt::format("SHEET {:02}", sheet), &said)) << said;
        std::filesystem::rename(numbered, pdf);
    }
    Server server(pdf);
    const auto v = server.view(7);
    HeldLock held(pdf);
    server.send_marks(v, 0.4, 0.4, "Sheet 7");
    ASSERT_TRUE(held.wait_for_waiter(server.pid())) << server.err();
    qpdf_over(pdf, "--empty --pages {in} 1-3,5-z --");
    held.release();
    const json answer = server.answer();
    ASSERT_EQ(Server::added(answer), 2) << answer.dump();
    for (const auto& note : notes_of(answer)) EXPECT_EQ(note.find("Another program"), std::string::npos) << note;
    const TakeoffData after = load_takeoff(pdf);
    ASSERT_EQ(after.marks.size(), 2u);
    for (const Mark& m : after.marks) EXPECT_EQ(note_on(pdf, m.page), "SHEET 07") << m.id << " on page " << m.page;
    EXPECT_EQ(server.finish(), 0) << server.err();
}

TEST(McpShared, MarksRacingPlenkDeleteOfEarlierSheetsStayOnTheirSheets) {
    // Every round marks the next of sheets 7-12 while `plenk delete` removes the first page: whichever comes first,
    // every acknowledged mark is on the sheet it was placed on.
    TempDir dir;
    const auto pdf = copy_fixture("set-12.pdf", dir.path());
    Server server(pdf);
    int acked = 0;
    for (std::uint32_t round = 0; round < 6; ++round) {
        const std::uint32_t sheet = 7 + round;
        const auto v = server.view(sheet - round);  // `round` sheets before it went already
        server.send_marks(v, 0.3, 0.3, fmt::format("Sheet {}", sheet));
        const auto r = run_plenk({"delete", pdf.string(), "--pages", "1"});
        ASSERT_EQ(r.status, 0) << r.err;
        acked += Server::added(server.answer());
    }
    EXPECT_EQ(server.finish(), 0) << server.err();
    EXPECT_EQ(acked, 12);
    const TakeoffData after = load_takeoff(pdf);
    std::size_t checked = 0;
    for (const Mark& m : after.marks) {
        const auto c = std::find_if(after.categories.begin(), after.categories.end(),
                                    [&](const Category& x) { return m.category_id == x.id; });
        ASSERT_NE(c, after.categories.end());
        const std::uint32_t sheet = static_cast<std::uint32_t>(std::stoul(c->name.substr(6)));
        EXPECT_NE(sheet_text(pdf, m.page).find(sheet_name(sheet)), std::string::npos)
            << m.id << " of sheet " << sheet << " on page " << m.page << ": " << sheet_text(pdf, m.page);
        ++checked;
    }
    EXPECT_EQ(checked, static_cast<std::size_t>(acked));
}

TEST(McpShared, ViewsFollowTheirPagesAcrossAnotherProgramsPageChangeAndIdsAreNeverReused) {
    TempDir dir;
    const auto pdf = copy_fixture("set-12.pdf", dir.path());
    Server server(pdf);
    const auto six = server.view(6);
    const auto four = server.view(4);
    EXPECT_EQ(six.id, "v1");
    EXPECT_EQ(four.id, "v2");
    ASSERT_EQ(run_plenk({"delete", pdf.string(), "--pages", "4"}).status, 0);
    // The next view has the next number.
    const auto one = server.view(1);
    EXPECT_EQ(one.id, "v3");
    // The view of sheet 6 follows its sheet (page 5 now).
    server.send_marks(six, 0.5, 0.5, "Doors");
    ASSERT_EQ(Server::added(server.answer()), 2);
    for (const Mark& m : load_takeoff(pdf).marks) {
        EXPECT_EQ(m.page, 5u);
        EXPECT_NE(sheet_text(pdf, m.page).find(sheet_name(6)), std::string::npos);
    }
    // The view of sheet 4 shows a page that went: refused, saying why.
    server.send_marks(four, 0.5, 0.5, "Doors");
    const json refused = server.answer();
    EXPECT_TRUE(refused.value("isError", false)) << refused.dump();
    EXPECT_NE(refused.dump().find("another program changed the PDF"), std::string::npos) << refused.dump();
    EXPECT_EQ(load_takeoff(pdf).marks.size(), 2u);
    EXPECT_EQ(server.finish(), 0) << server.err();
}

TEST(McpShared, AViewOfASheetAnotherProgramStampedStillTakesMarksOnThatSheet) {
    if (!testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    TempDir dir;
    const auto pdf = copy_fixture("set-12.pdf", dir.path());
    Server server(pdf);
    const auto six = server.view(6);
    // Another program stamps sheet 6 and deletes sheet 2: the sheet changed, it did not go.
    other_over(pdf, then(on_page(testing::other::stamp, 6), testing::other::keep_pages("1,3-z")), false);
    server.send_marks(six, 0.5, 0.5, "Doors");
    const json answer = server.answer();
    ASSERT_EQ(Server::added(answer), 2) << answer.dump();
    for (const Mark& m : load_takeoff(pdf).marks) {
        EXPECT_EQ(m.page, 5u);
        EXPECT_NE(sheet_text(pdf, m.page).find(sheet_name(6)), std::string::npos) << sheet_text(pdf, m.page);
    }
    // The answer says that the view's sheet changed, and where it is now; so does every answer that uses the view.
    const std::string changed = "Another program changed the PDF: the sheet of view " + six.id +
                                " (page 6 then) is page 5 now and what it shows changed; check page 5.";
    auto notes = notes_of(answer);
    EXPECT_EQ(std::count(notes.begin(), notes.end(), changed), 1) << answer.dump();
    server.send_marks(six, 0.2, 0.5, "Doors");
    const json again = server.answer();
    ASSERT_EQ(Server::added(again), 2) << again.dump();
    notes = notes_of(again);
    EXPECT_EQ(std::count(notes.begin(), notes.end(), changed), 1) << again.dump();
    EXPECT_EQ(server.finish(), 0) << server.err();
}

// The page of `pdf` that shows sheet `sheet` by its own text; 0 when none does, or more than one.
std::uint32_t page_showing(const std::filesystem::path& pdf, std::uint32_t sheet) {
    std::uint32_t found = 0;
    for (int p = 1; p <= testing::page_count(pdf); ++p) {
        if (sheet_text(pdf, static_cast<std::uint32_t>(p)).find(sheet_name(sheet)) == std::string::npos) continue;
        if (found != 0) return 0;
        found = static_cast<std::uint32_t>(p);
    }
    return found;
}

// The sheet a mark was made on, as the tests name its takeoff item ("Sheet 06"); 0 for another item.
std::uint32_t item_sheet(const TakeoffData& d, const Mark& m) {
    for (const auto& c : d.categories) {
        if (m.category_id == c.id && c.name.starts_with("Sheet ")) return static_cast<std::uint32_t>(std::stoul(c.name.substr(6)));
    }
    return 0;
}

// Every mark of `d` made on a sheet lies on the page that shows that sheet now, by the PDF's own text; returns how
// many do.
std::size_t expect_on_their_sheets(const std::filesystem::path& pdf, const TakeoffData& d) {
    std::size_t right = 0;
    for (const Mark& m : d.marks) {
        const std::uint32_t sheet = item_sheet(d, m);
        const bool there = sheet != 0 && sheet_text(pdf, m.page).find(sheet_name(sheet)) != std::string::npos;
        EXPECT_TRUE(there) << m.id << " of sheet " << sheet << " on page " << m.page << ": " << sheet_text(pdf, m.page);
        right += there;
    }
    return right;
}

TEST(McpShared, SavedMarksFollowTheirSheetsWhenAnotherProgramChangesThePages) {
    if (!testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    // Marks on sheet 6, saved by this server or by another one; then another program changes the pages, and the
    // server views sheet 9 by its new page and marks it. Every mark ends on its sheet: the takeoff saved for the
    // old pages is moved to the new ones, once.
    const struct {
        const char* what;
        OtherEdit edit;
    } edits[] = {
        {"qpdf deletes sheet 3", testing::other::keep_pages("1-2,4-z")},
        {"qpdf inserts a sheet of another drawing before sheet 5", testing::other::insert_page(5)},
        {"qpdf moves sheet 2 to the end", testing::other::keep_pages("1,3-z,2")},
        {"qpdf reverses the set", testing::other::keep_pages("z-1")},
    };
    for (const auto& edit : edits) {
        for (const bool by_another : {false, true}) {
            SCOPED_TRACE(fmt::format("{}; sheet 6 marked by {} server", edit.what, by_another ? "another" : "this"));
            TempDir dir;
            const auto pdf = copy_fixture("set-12.pdf", dir.path());
            Server first(pdf);
            std::optional<Server> second;
            if (by_another) {
                second.emplace(pdf);
                (void)second->view(1);
            }
            const auto six = first.view(6);
            first.send_marks(six, 0.3, 0.3, "Sheet 06");
            ASSERT_EQ(Server::added(first.answer()), 2) << first.err();
            other_over(pdf, edit.edit, false);
            Server& server = by_another ? *second : first;
            const std::uint32_t nine = page_showing(pdf, 9);
            ASSERT_NE(nine, 0u);
            server.send_marks(server.view(nine), 0.5, 0.5, "Sheet 09");
            const json answer = server.answer();
            ASSERT_EQ(Server::added(answer), 2) << answer.dump();
            EXPECT_EQ(answered_page(answer), nine) << answer.dump();
            for (const auto& note : notes_of(answer)) {
                if (note.find("Another program") != std::string::npos) ADD_FAILURE() << note;
            }
            // The first server's view of sheet 6 follows its sheet, also after the other one wrote for the new pages.
            first.send_marks(six, 0.6, 0.6, "Sheet 06");
            const json again = first.answer();
            ASSERT_EQ(Server::added(again), 2) << again.dump();
            EXPECT_EQ(answered_page(again), page_showing(pdf, 6)) << again.dump();
            EXPECT_EQ(first.finish(), 0) << first.err();
            if (second) {
                EXPECT_EQ(second->finish(), 0) << second->err();
            }
            const TakeoffData after = load_takeoff(pdf);
            EXPECT_EQ(after.marks.size(), 6u);
            EXPECT_EQ(expect_on_their_sheets(pdf, after), after.marks.size());
        }
    }
}

// Another program's rewrite of the takeoff file that changes an item's colour and keeps everything else as it read it
// (its page records and the stamp of the PDF it was written for), written under the drawing's lock and renamed in.
void recolour_as_read(const std::filesystem::path& pdf) {
    auto lock = sidecar::lock_drawing(pdf, sidecar::LockMode::Exclusive);
    ASSERT_TRUE(lock) << lock.error().text();
    const auto file = sidecar::sidecar_path(pdf);
    std::string text;
    {
        std::ifstream in(file, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    json takeoff = json::parse(text);
    ASSERT_FALSE(takeoff["categories"].empty());
    takeoff["categories"][0]["color"] = "#1F9D55";
    const auto temp = file.parent_path() / "other-takeoff.json";
    std::ofstream(temp, std::ios::binary | std::ios::trunc) << takeoff.dump(2);
    std::filesystem::rename(temp, file);
}

// A mark on every sheet, each of its own item ("Sheet 01" ...), saved by a server that ends.
void count_every_sheet(const std::filesystem::path& pdf) {
    Server first(pdf);
    for (std::uint32_t sheet = 1; sheet <= 12; ++sheet) {
        first.send_marks(first.view(sheet), 0.3, 0.3, fmt::format("Sheet {:02}", sheet));
        ASSERT_EQ(Server::added(first.answer()), 2) << first.err();
    }
    ASSERT_EQ(first.finish(), 0) << first.err();
}

namespace {

// Two saved marks on each of sheets 1 to 3: by a server of ours (its page records say what each page is made of and
// shows), or by a writer that names no pages.
void save_marks_on_first_sheets(const std::filesystem::path& pdf, bool ours) {
    if (ours) {
        Server first(pdf);
        for (std::uint32_t sheet = 1; sheet <= 3; ++sheet) {
            first.send_marks(first.view(sheet), 0.3, 0.3, fmt::format("Sheet {:02}", sheet));
            ASSERT_EQ(Server::added(first.answer()), 2) << first.err();
        }
        ASSERT_EQ(first.finish(), 0) << first.err();
        return;
    }
    TakeoffData saved = marks_on({1, 2, 3});
    saved.categories.clear();
    for (std::uint32_t sheet = 1; sheet <= 3; ++sheet) {
        saved.categories.push_back(
            Category{.id = fmt::format("c{}", sheet), .name = fmt::format("Sheet {:02}", sheet), .color = "#D83A3A"});
        saved.marks[sheet - 1].category_id = fmt::format("c{}", sheet);
    }
    save_takeoff(pdf, saved);
}

// An answer that says no page could not be told.
void expect_every_page_told(const json& answer) {
    for (const auto& note : notes_of(answer)) {
        if (note.find("could not be told") != std::string::npos || note.find("cannot be told") != std::string::npos)
            ADD_FAILURE() << note;
    }
}

}  // namespace

TEST(McpShared, WhatASessionKnowsWhenItFirstAnswersOutlivesAChangeWrittenRightAfter) {
    if (!testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    // The server answers the handshake while it may still be reading what its pages are made of; another program's
    // change lands right after that answer, before any tool ran: the saved marks end on their sheets all the same,
    // and nothing is said to be untold.
    for (const bool in_place : {true, false}) {
        for (const bool ours : {true, false}) {
            SCOPED_TRACE(fmt::format("{}; saved by {}", in_place ? "written in place" : "renamed in",
                                     ours ? "a server of ours" : "a writer that names no pages"));
            TempDir dir;
            const auto pdf = copy_fixture("set-12.pdf", dir.path());
            save_marks_on_first_sheets(pdf, ours);
            Server server(pdf);
            (void)server.initialize();
            other_over(pdf, then(testing::other::stamp_every(), testing::other::keep_pages("1,3-z,2")), in_place);
            const json answer = server.call("summary", json::object());
            EXPECT_FALSE(answer.value("isError", true)) << answer.dump();
            expect_every_page_told(answer);
            EXPECT_EQ(server.finish(), 0) << server.err();
            const TakeoffData after = load_takeoff(pdf);
            EXPECT_EQ(after.marks.size(), ours ? 6u : 3u);
            EXPECT_EQ(expect_on_their_sheets(pdf, after), after.marks.size());
        }
    }
}

TEST(McpShared, WhatASessionKnowsOfItsPagesOutlivesAChangeWrittenOverThePdfInPlace) {
    if (!testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    // Saved marks on sheets 1 to 3 (by a server of ours, or by a writer that says nothing of the pages), a server
    // holding two marks on sheet 9 while its save waits, and another program's change put in place meanwhile, by a
    // rename or written over the PDF in place: every mark, saved or held, ends on its sheet, whatever the load.
    const struct {
        const char* what;
        OtherEdit edit;
    } edits[] = {
        {"sheet 2 moved to the end", testing::other::keep_pages("1,3-z,2")},
        {"sheet 4 deleted", kDeleteSheet4},
        {"the set reversed", testing::other::keep_pages("z-1")},
        {"a stamp on every sheet", testing::other::stamp_every()},
        {"a stamp on every sheet, sheet 2 moved to the end",
         then(testing::other::stamp_every(), testing::other::keep_pages("1,3-z,2"))},
    };
    for (const auto& edit : edits) {
        for (const bool in_place : {true, false}) {
            for (const bool ours : {true, false}) {
                SCOPED_TRACE(fmt::format("{}, {}; saved by {}", edit.what, in_place ? "written in place" : "renamed in",
                                         ours ? "a server of ours" : "a writer that names no pages"));
                TempDir dir;
                const auto pdf = copy_fixture("set-12.pdf", dir.path());
                save_marks_on_first_sheets(pdf, ours);
                Server server(pdf);
                const auto nine = server.view(9);
                HeldLock held(pdf);
                server.send_marks(nine, 0.5, 0.5, "Sheet 09");
                ASSERT_TRUE(held.wait_for_waiter(server.pid())) << server.err();
                other_over(pdf, edit.edit, in_place);
                held.release();
                const json answer = server.answer();
                ASSERT_EQ(Server::added(answer), 2) << answer.dump();
                expect_every_page_told(answer);
                EXPECT_EQ(server.finish(), 0) << server.err();
                const TakeoffData after = load_takeoff(pdf);
                EXPECT_EQ(after.marks.size(), ours ? 8u : 5u);
                EXPECT_EQ(expect_on_their_sheets(pdf, after), after.marks.size());
            }
        }
    }
}

TEST(McpShared, APageChangeAndAnotherProgramsRewriteOfTheTakeoffLandingTogetherMoveEveryMarkWithItsSheet) {
    if (!testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    // A count on every sheet, saved by a server; a second server opened before that (it read no takeoff) and one
    // opened after (it read the file written for these very pages). Then the pages are reordered and another
    // program rewrites the takeoff keeping its page records as it read them, both before the next call: every mark
    // follows its sheet, nothing is said to be untold, and the file left says it is for the new pages.
    for (const bool in_place : {false, true}) {
        for (const bool opened_before : {false, true}) {
            SCOPED_TRACE(fmt::format("{}; the server opened {} the counts were saved",
                                     in_place ? "written in place" : "renamed in", opened_before ? "before" : "after"));
            TempDir dir;
            const auto pdf = copy_fixture("set-12.pdf", dir.path());
            std::optional<Server> server;
            if (opened_before) {
                server.emplace(pdf);
                (void)server->view(1);
            }
            count_every_sheet(pdf);
            if (!opened_before) {
                server.emplace(pdf);
                (void)server->view(1);
            }
            other_over(pdf, testing::other::keep_pages("3,1,2,4-z"), in_place);
            recolour_as_read(pdf);
            const json answer = server->call("summary", json::object());
            EXPECT_FALSE(answer.value("isError", true)) << answer.dump();
            for (const auto& note : notes_of(answer)) {
                if (note.find("does not say which pages") != std::string::npos ||
                    note.find("be told") != std::string::npos)
                    ADD_FAILURE() << note;
            }
            EXPECT_EQ(server->finish(), 0) << server->err();
            const TakeoffData after = load_takeoff(pdf);
            EXPECT_EQ(after.marks.size(), 24u);
            EXPECT_EQ(expect_on_their_sheets(pdf, after), after.marks.size());
            EXPECT_EQ(after.categories[0].color, "#1F9D55");
            // Another program opening it now finds every count on its sheet too.
            const Outcome info = run_plenk({"info", pdf.string()});
            EXPECT_EQ(info.status, 0) << info.err;
            EXPECT_EQ(info.err.find("be told"), std::string::npos) << info.err;
        }
    }
}

TEST(McpShared, AnAnswerNamesThisServersOwnMarksWhereAnotherProgramMadeTheSameIds) {
    // Another program saves marks on sheet 9 while this server's two marks on sheet 6 wait to be saved, under every
    // id they may have been given (the server's counter and the milliseconds of the call): the merge gives the
    // server's marks new ids, and the answer still counts, names and draws the server's own marks on page 6.
    TempDir dir;
    const auto pdf = copy_fixture("set-12.pdf", dir.path());
    save_takeoff(pdf, marks_on({}, "Sheet 06"));
    Server server(pdf);
    const auto six = server.view(6);
    const std::int64_t from = model::now_ms();
    HeldLock held(pdf);
    server.send_marks(six, 0.4, 0.4, "Sheet 06");
    ASSERT_TRUE(held.wait_for_waiter(server.pid())) << server.err();
    const std::int64_t to = model::now_ms();
    TakeoffData other = load_takeoff(pdf);
    for (std::int64_t ms = from - 1; ms <= to + 1; ++ms) {
        for (std::uint64_t n = 1; n <= 8; ++n) {
            other.marks.push_back(Mark{.id = "m_" + model::radix36(static_cast<std::uint64_t>(ms)) + "_" + model::radix36(n),
                                       .category_id = "c1", .page = 9, .x = 0.7, .y = 0.7, .w = 0.01, .h = 0.01});
        }
    }
    ASSERT_TRUE(sidecar::save_to(sidecar::sidecar_path(pdf), other));
    held.release();
    const json answer = server.answer();
    ASSERT_EQ(Server::added(answer), 2) << answer.dump();
    const auto notes = notes_of(answer);
    EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                            [](const std::string& n) { return n.find("made an item with the id") != std::string::npos; }),
              2)
        << answer.dump();
    EXPECT_NE(answer["content"][0]["text"].get<std::string>().find("Sheet 06 now has 2 on page 6."), std::string::npos)
        << answer.dump();
    const std::string caption = answer["content"][1]["text"];
    EXPECT_NE(caption.find(" · page 6"), std::string::npos) << caption;
    EXPECT_EQ(server.finish(), 0) << server.err();
    const TakeoffData after = load_takeoff(pdf);
    EXPECT_EQ(std::count_if(after.marks.begin(), after.marks.end(), [](const Mark& m) { return m.page == 6; }), 2);
}

TEST(McpShared, MarksForASheetThatCannotBeToldNeverLandOnAnotherSheet) {
    if (!testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    // Another program stamps sheet 3 and inserts a sheet of another drawing right after it: which new page is sheet 3
    // may not be told. Marks for sheet 3, asked for through a view made before the change or placed before it and
    // saved after, land on sheet 3 with a note to check it, or are refused or dropped with a note naming page 3;
    // never on another sheet.
    const OtherEdit edit = then(on_page(testing::other::stamp, 3), testing::other::insert_page(4));
    for (const bool placed_before : {false, true}) {
        SCOPED_TRACE(placed_before ? "marks placed before the change" : "marks asked for after the change");
        TempDir dir;
        const auto pdf = copy_fixture("set-12.pdf", dir.path());
        Server server(pdf);
        const auto three = server.view(3);
        std::optional<HeldLock> held;
        if (placed_before) {
            held.emplace(pdf);
            server.send_marks(three, 0.4, 0.4, "Sheet 03");
            ASSERT_TRUE(held->wait_for_waiter(server.pid())) << server.err();
        }
        other_over(pdf, edit, false);
        held.reset();
        if (!placed_before) server.send_marks(three, 0.4, 0.4, "Sheet 03");
        const json answer = server.answer();
        std::string said;
        for (const auto& note : notes_of(answer)) said += note + "\n";
        const TakeoffData after = load_takeoff(pdf);
        const std::size_t kept = expect_on_their_sheets(pdf, after);
        if (kept > 0) {
            EXPECT_NE(said.find(fmt::format("check page {}", after.marks[0].page)), std::string::npos) << said;
        } else {
            EXPECT_NE(said.find("page 3 cannot be told"), std::string::npos) << answer.dump();
        }
        EXPECT_EQ(server.finish(), 0) << server.err();
    }
}

// ---- Which pages a takeoff file was written for -----------------------------------------------------------------

// How many sheets of the set `pdf` still shows.
std::size_t sheets_shown(const std::filesystem::path& pdf) {
    std::size_t n = 0;
    for (std::uint32_t sheet = 1; sheet <= 12; ++sheet) n += page_showing(pdf, sheet) != 0;
    return n;
}

std::string said_in(const json& answer) {
    std::string said;
    for (const auto& note : notes_of(answer)) said += note + "\n";
    return said;
}

TEST(McpShared, SavedMarksStayOnTheirSheetsThroughPageChangesWithCallsBetween) {
    if (!testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    // A takeoff with a mark on every sheet; the server looks at sheet 6. Another program changes the pages, a tool
    // call takes the change in, another change follows (and a third), and the server marks sheet 9 by its page now.
    // After each take-in the file already holds every saved mark on its sheet (what the answer said is what the
    // file holds, even if the server ends there); at the end so does every mark of the server.
    const struct {
        const char* what;
        std::vector<OtherEdit> edits;
        std::uint32_t deleted;  // the sheet a change deleted, 0 for none
    } cases[] = {
        {"qpdf deletes sheet 3, then moves sheet 2 to the end",
         {testing::other::keep_pages("1-2,4-z"), testing::other::keep_pages("1,3-z,2")}, 3},
        {"qpdf inserts a sheet before sheet 2, then swaps sheets 6 and 9",
         {testing::other::insert_page(2), testing::other::keep_pages("1-6,10,8-9,7,11-z")}, 0},
        {"qpdf deletes sheet 3, moves sheet 2 to the end, then reverses the set",
         {testing::other::keep_pages("1-2,4-z"), testing::other::keep_pages("1,3-z,2"), testing::other::keep_pages("z-1")},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto pdf = copy_fixture("set-12.pdf", dir.path());
        save_takeoff(pdf, a_mark_per_sheet());
        Server server(pdf);
        (void)server.view(6);
        std::size_t dropped_said = 0;
        for (const auto& edit : c.edits) {
            other_over(pdf, edit, false);
            const json answer = server.call("view", {{"page", 1}});
            ASSERT_FALSE(answer.value("isError", true)) << answer.dump();
            const std::string said = said_in(answer);
            if (said.find("1 saved item(s) dropped") != std::string::npos) ++dropped_said;
            EXPECT_EQ(said.find("cannot be told"), std::string::npos) << said;
            // Written at once: the file holds what the server holds.
            const TakeoffData now = load_takeoff(pdf);
            EXPECT_EQ(expect_on_their_sheets(pdf, now), now.marks.size());
            EXPECT_EQ(now.marks.size(), sheets_shown(pdf));
        }
        EXPECT_EQ(dropped_said, c.deleted != 0 ? 1u : 0u);
        const std::uint32_t nine = page_showing(pdf, 9);
        ASSERT_NE(nine, 0u);
        server.send_marks(server.view(nine), 0.5, 0.5, "Sheet 09");
        const json answer = server.answer();
        ASSERT_EQ(Server::added(answer), 2) << answer.dump();
        EXPECT_EQ(server.finish(), 0) << server.err();
        const TakeoffData after = load_takeoff(pdf);
        EXPECT_EQ(after.marks.size(), sheets_shown(pdf) + 2);
        EXPECT_EQ(expect_on_their_sheets(pdf, after), after.marks.size());
    }
}

TEST(McpShared, WhatATakeInMovedIsInTheFileBeforeTheCallIsAnsweredEvenIfTheServerIsKilledThen) {
    if (!testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    if (!testing::other::installed("mutool")) GTEST_SKIP() << "mutool is not installed";
    // A takeoff with a mark on every sheet, open in a server. Another program deletes or reorders the pages; the
    // next call takes the change in, whatever it is: one that only reads, or one that is refused. Its answer comes
    // once the file holds what the server holds now, so when the server is killed right after it (no end of input,
    // no later save), the file still holds every saved mark on its sheet, and none for a deleted sheet.
    const struct {
        const char* what;
        OtherEdit edit;
    } changes[] = {
        {"qpdf deletes sheet 3", testing::other::keep_pages("1-2,4-z")},
        {"qpdf moves sheet 2 to the end", testing::other::keep_pages("1,3-z,2")},
        {"mutool deletes sheet 5", testing::other::mutool_keep_pages("1-4,6-N")},
        {"mutool reverses the set", testing::other::mutool_keep_pages("N-1")},
    };
    const struct {
        const char* what;
        const char* tool;
        json arguments;
        bool refused;
    } calls[] = {
        {"a summary", "summary", json::object(), false},
        {"a look at the drawing", "get_drawing", json::object(), false},
        {"a view of a page it lacks", "view", {{"page", 99}}, true},
        {"marks without a view", "add_marks", {{"boxes", json::array()}}, true},
    };
    int wrong = 0;
    for (const auto& change : changes) {
        for (const auto& call : calls) {
            SCOPED_TRACE(fmt::format("{}, then {}", change.what, call.what));
            TempDir dir;
            const auto pdf = copy_fixture("set-12.pdf", dir.path());
            save_takeoff(pdf, a_mark_per_sheet());
            Server server(pdf);
            ASSERT_FALSE(server.call("get_drawing", json::object()).value("isError", true)) << server.err();
            other_over(pdf, change.edit, false);
            const json answer = server.call(call.tool, call.arguments);
            EXPECT_EQ(answer.value("isError", !call.refused), call.refused) << answer.dump();
            ::kill(server.pid(), SIGKILL);
            EXPECT_EQ(server.finish(), 128 + SIGKILL) << server.err();
            // Each page's text read once: which sheet each page shows now.
            std::vector<std::string> shown;
            for (int page = 1; page <= testing::page_count(pdf); ++page)
                shown.push_back(sheet_text(pdf, static_cast<std::uint32_t>(page)));
            std::size_t sheets = 0;
            for (std::uint32_t sheet = 1; sheet <= 12; ++sheet) {
                sheets += std::any_of(shown.begin(), shown.end(),
                                      [&](const std::string& text) { return text.find(sheet_name(sheet)) != std::string::npos; });
            }
            const TakeoffData file = load_takeoff(pdf);
            bool right = file.marks.size() == sheets;
            EXPECT_EQ(file.marks.size(), sheets);
            for (const Mark& m : file.marks) {
                const std::uint32_t sheet = item_sheet(file, m);
                const bool there = m.page >= 1 && m.page <= shown.size() &&
                                   shown[m.page - 1].find(sheet_name(sheet)) != std::string::npos;
                EXPECT_TRUE(there) << m.id << " of sheet " << sheet << " on page " << m.page;
                right = right && there;
            }
            wrong += !right;
        }
    }
    EXPECT_EQ(wrong, 0) << "rows whose file disagrees with the answer, of " << std::size(changes) * std::size(calls);
}

// `cp -p`: the file's bytes put over `to`, its times kept.
void copy_keeping_times(const std::filesystem::path& from, const std::filesystem::path& to) {
    ASSERT_TRUE(testing::other::run("cp -p " + testing::other::shell_quoted(from) + " " + testing::other::shell_quoted(to)));
}

// Whether the takeoff file comes to name the pages it was written for while the server makes marks (each one saved
// at once): it does once the server has read its pages, which takes a while on a loaded machine. The marks made
// meanwhile are on sheet 1, in their own takeoff item.
bool names_its_pages(Server& server, const std::filesystem::path& pdf) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
        // Each pair at a place of its own: a mark where one already is would not be made again.
        server.send_marks(server.view(1), 0.05 + 0.04 * (i % 22), 0.05 + 0.03 * (i / 22 % 30), "Waiting");
        const json answer = server.answer();
        if (Server::added(answer) != 2) {
            ADD_FAILURE() << answer.dump();
            return false;
        }
        const TakeoffData d = load_takeoff(pdf);
        if (!d.pages.empty() && std::all_of(d.pages.begin(), d.pages.end(), [](const PageInfo& p) { return p.digest; }))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(McpShared, ATakeoffLandingApartFromItsPdfIsPutOnTheSheetsItWasWrittenFor) {
    if (!testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    // The server holds the drawing while its files land in another order than they were made: the old pages'
    // takeoff after the new PDF (a backup pair restored takeoff last, with cp -p), or the new pages' pair (made by
    // plenk delete elsewhere) copied in takeoff first. The marks end on their sheets, the server's own mark too.
    const struct {
        const char* what;
        OtherEdit edit;
        const char* tool_pages;  // the same change as plenk's page tool does it
    } edits[] = {
        {"sheet 3 deleted", testing::other::keep_pages("1-2,4-z"), "3"},
        {"sheet 2 moved to the end", testing::other::keep_pages("1,3-z,2"), nullptr},
    };
    for (const auto& edit : edits) {
        for (const bool new_first : {false, true}) {
            if (new_first && edit.tool_pages == nullptr) continue;
            SCOPED_TRACE(fmt::format("{}; {}", edit.what,
                                     new_first ? "the new pair copied in takeoff first" : "the old takeoff restored last"));
            TempDir dir;
            const auto pdf = copy_fixture("set-12.pdf", dir.path());
            save_takeoff(pdf, a_mark_per_sheet());
            Server server(pdf);
            // The server's own mark on sheet 6, saved: from here the file names its pages (once the server has read
            // them, which no answer waits for: a mark made after that writes them).
            server.send_marks(server.view(6), 0.6, 0.6, "Sheet 06");
            ASSERT_EQ(Server::added(server.answer()), 2);
            ASSERT_TRUE(names_its_pages(server, pdf));
            std::string said;
            if (!new_first) {
                const auto backup = copy_pair(pdf, dir.path() / "backup");
                other_over(pdf, edit.edit, false);
                said += said_in(server.call("view", {{"page", 1}}));
                copy_keeping_times(sidecar::sidecar_path(backup), sidecar::sidecar_path(pdf));
                said += said_in(server.call("view", {{"page", 1}}));
            } else {
                const auto elsewhere = copy_pair(pdf, dir.path() / "elsewhere");
                ASSERT_EQ(run_plenk({"delete", elsewhere.string(), "--pages", edit.tool_pages}).status, 0);
                copy_keeping_times(sidecar::sidecar_path(elsewhere), sidecar::sidecar_path(pdf));
                said += said_in(server.call("view", {{"page", 1}}));
                copy_keeping_times(elsewhere, pdf);
                said += said_in(server.call("view", {{"page", 1}}));
            }
            EXPECT_NE(said.find("written for another version of the drawing's pages"), std::string::npos) << said;
            EXPECT_EQ(server.finish(), 0) << server.err();
            TakeoffData after = load_takeoff(pdf);
            // The marks made while waiting for the file to name its pages lie on sheet 1 (where it went).
            const auto waiting = std::find_if(after.categories.begin(), after.categories.end(),
                                              [](const Category& c) { return c.name == "Waiting"; });
            ASSERT_NE(waiting, after.categories.end());
            for (const Mark& m : after.marks) {
                if (m.category_id == waiting->id) { EXPECT_EQ(m.page, page_showing(pdf, 1)) << m.id; }
            }
            std::erase_if(after.marks, [&](const Mark& m) { return m.category_id == waiting->id; });
            EXPECT_EQ(after.marks.size(), sheets_shown(pdf) + 2);
            EXPECT_EQ(expect_on_their_sheets(pdf, after), after.marks.size());
        }
    }
}

TEST(McpShared, ADrawingWhosePagesChangedWhileNoProgramRanShowsItsMarksOnTheirSheets) {
    if (!testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    // The takeoff is saved by a server, which ends; another program then moves sheet 2 to the end and deletes sheet
    // 5. Every reader shows the marks where their sheets are and says so; the next save writes them there.
    TempDir dir;
    const auto pdf = copy_fixture("set-12.pdf", dir.path());
    save_takeoff(pdf, a_mark_per_sheet());
    {
        Server server(pdf);
        server.send_marks(server.view(6), 0.6, 0.6, "Sheet 06");
        ASSERT_EQ(Server::added(server.answer()), 2);
        EXPECT_EQ(server.finish(), 0) << server.err();
    }
    other_over(pdf, testing::other::keep_pages("1,3-4,6-z,2"), false);
    // plenk export: each mark's page in the markups list is its sheet's.
    const auto csv = dir.path() / "marks.csv";
    const auto exported = run_plenk({"export", pdf.string(), "--csv", csv.string()});
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_NE(exported.err.find("written for another version of the drawing's pages"), std::string::npos) << exported.err;
    std::ifstream rows(csv);
    std::string row;
    std::size_t listed = 0;
    std::getline(rows, row);
    while (std::getline(rows, row)) {
        std::smatch m;
        if (!std::regex_search(row, m, std::regex(R"(^(\d+),[^,]*,Sheet (\d\d))"))) continue;
        ++listed;
        EXPECT_EQ(std::stoul(m[1]), page_showing(pdf, static_cast<std::uint32_t>(std::stoul(m[2])))) << row;
    }
    EXPECT_EQ(listed, sheets_shown(pdf) + 2);
    const auto info = run_plenk({"info", pdf.string()});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.err.find("written for another version of the drawing's pages"), std::string::npos) << info.err;
    // plenk mcp: the answer to opening says so, the next save writes the marks on their sheets.
    Server server(pdf);
    const json opened = server.call("open_drawing", {{"path", pdf.string()}});
    EXPECT_NE(said_in(opened).find("written for another version of the drawing's pages"), std::string::npos)
        << opened.dump();
    ASSERT_FALSE(server.call("view", {{"page", 1}}).value("isError", true));
    const TakeoffData saved = load_takeoff(pdf);
    EXPECT_EQ(saved.marks.size(), sheets_shown(pdf) + 2);
    EXPECT_EQ(expect_on_their_sheets(pdf, saved), saved.marks.size());
    EXPECT_EQ(server.finish(), 0) << server.err();
}


// ---- A revised issue opened later ---------------------------------------------------------------------------------

// The markups list of `pdf` as plenk export writes it: how many rows of marks made on a sheet lie on the page that
// shows that sheet (every other row is a failure). `said`: what plenk said on standard error.
std::size_t exported_on_their_sheets(const std::filesystem::path& pdf, std::string& said) {
    const auto csv = pdf.parent_path() / "marks.csv";
    const auto exported = run_plenk({"export", pdf.string(), "--csv", csv.string()});
    EXPECT_EQ(exported.status, 0) << exported.err;
    said = exported.err;
    std::ifstream rows(csv);
    std::string row;
    std::size_t right = 0;
    std::getline(rows, row);
    while (std::getline(rows, row)) {
        std::smatch m;
        if (!std::regex_search(row, m, std::regex(R"(^(\d+),[^,]*,Sheet (\d\d))"))) continue;
        const bool there = std::stoul(m[1]) == page_showing(pdf, static_cast<std::uint32_t>(std::stoul(m[2])));
        EXPECT_TRUE(there) << row;
        right += there;
    }
    return right;
}

// What a server leaves behind: the takeoff of `pdf` saved with two marks of its own on sheet 1, naming the pages it
// was written for.
void saved_by_a_server(const std::filesystem::path& pdf) {
    Server server(pdf);
    server.send_marks(server.view(1), 0.7, 0.7, "Sheet 01");
    EXPECT_EQ(Server::added(server.answer()), 2);
    EXPECT_EQ(server.finish(), 0) << server.err();
    const TakeoffData d = load_takeoff(pdf);
    EXPECT_TRUE(std::all_of(d.pages.begin(), d.pages.end(), [](const PageInfo& p) { return p.digest && p.sketch; }));
    EXPECT_TRUE(d.pdf_stamp);
}

// `plenk merge` of another drawing (a one-page stamp) and a copy of the pair of `pdf` made in `folder`: the merged
// PDF, whose takeoff holds the copy's items a page on. `said`: what plenk said on standard error.
std::filesystem::path merged_after_another(const std::filesystem::path& pdf, const std::filesystem::path& folder,
                                           std::string& said) {
    const auto copy = copy_pair(pdf, folder);
    const auto other = folder / "other.pdf";
    testing::other::write_stamp(other);
    const auto out = folder / "merged.pdf";
    const auto merged = run_plenk({"merge", other.string(), copy.string(), "-o", out.string()});
    EXPECT_EQ(merged.status, 0) << merged.err;
    said = merged.err;
    return out;
}

// A drawing whose pages another office changed while no program ran (a revised issue of the set put in its place):
// every entry that reads it (the readers, plenk mcp, the page tools) finds every saved mark on its sheet. None is
// dropped but with a sheet the set lost, none moved but to where its sheet is, and nothing is said to be uncertain
// that is not.
TEST(McpShared, ARevisedIssuePutInPlaceWhileNothingRanKeepsEveryMarkOnItsSheetAtEveryEntry) {
    if (!testing::other::installed("qpdf") || !testing::other::installed("mutool"))
        GTEST_SKIP() << "qpdf and mutool are needed";
    const struct {
        const char* what;
        OtherEdit edit;
        std::uint32_t withdrawn = 0;  // the sheet the set lost, 0 for none
        // Whether what the sheets show tells them: MuPDF drawing the set anew writes its text in fonts of its own,
        // whose codes are not the text's; nothing tells the sheets then, and they keep their places, named.
        bool told = true;
    } reissues[] = {
        {"a revision stamp on every sheet", testing::other::stamp_every()},
        {"a cloud drawn into sheet 6", on_page(testing::other::draw_cloud, 6)},
        {"an approval stamp on sheet 4", on_page(testing::other::stamp, 4)},
        {"the set drawn anew by another writer", testing::other::redrawn(), 0, false},
        {"every sheet stamped, sheet 3 withdrawn", then(testing::other::stamp_every(), testing::other::keep_pages("1-2,4-z")),
         3},
        {"every sheet stamped, the set reversed", then(testing::other::stamp_every(), testing::other::keep_pages("z-1"))},
    };
    for (const auto& r : reissues) {
        SCOPED_TRACE(r.what);
        TempDir dir;
        const auto pdf = copy_fixture("set-12.pdf", dir.path());
        save_takeoff(pdf, a_mark_per_sheet());
        saved_by_a_server(pdf);
        other_over(pdf, r.edit, false);
        const std::size_t shown = sheets_shown(pdf);
        ASSERT_EQ(shown, r.withdrawn != 0 ? 11u : 12u);
        const auto told_only_what_is_so = [&](const std::string& said) {
            EXPECT_EQ(said.find("cannot be told"), std::string::npos) << said;
            EXPECT_EQ(said.find("could not be told") == std::string::npos, r.told) << said;
            EXPECT_EQ(said.find("saved item(s) dropped") != std::string::npos, r.withdrawn != 0) << said;
        };
        // The readers, which write nothing.
        const auto info = run_plenk({"info", pdf.string()});
        ASSERT_EQ(info.status, 0) << info.err;
        told_only_what_is_so(info.err);
        std::string said;
        EXPECT_EQ(exported_on_their_sheets(pdf, said), shown + 2);
        told_only_what_is_so(said);
        // The page tools, each on a copy of the pair: every page extracted; the drawing merged with another.
        {
            const auto copy = copy_pair(pdf, dir.path() / "extract");
            const auto out = dir.path() / "extract" / "all.pdf";
            const auto extracted =
                run_plenk({"extract", copy.string(), "--pages", fmt::format("1-{}", shown), "-o", out.string()});
            ASSERT_EQ(extracted.status, 0) << extracted.err;
            told_only_what_is_so(extracted.err);
            const TakeoffData d = load_takeoff(out);
            EXPECT_EQ(d.marks.size(), shown + 2);
            EXPECT_EQ(expect_on_their_sheets(out, d), d.marks.size());
        }
        {
            std::string merge_said;
            const auto out = merged_after_another(pdf, dir.path() / "merge", merge_said);
            told_only_what_is_so(merge_said);
            const TakeoffData d = load_takeoff(out);
            EXPECT_EQ(d.marks.size(), shown + 2);
            EXPECT_EQ(expect_on_their_sheets(out, d), d.marks.size());
        }
        // plenk mcp: opened, a call, ended; the file holds every mark on its sheet.
        {
            const auto copy = copy_pair(pdf, dir.path() / "mcp");
            Server server(copy);
            told_only_what_is_so(said_in(server.call("open_drawing", {{"path", copy.string()}})));
            ASSERT_FALSE(server.call("view", {{"page", 1}}).value("isError", true));
            EXPECT_EQ(server.finish(), 0) << server.err();
            const TakeoffData d = load_takeoff(copy);
            EXPECT_EQ(d.marks.size(), shown + 2);
            EXPECT_EQ(expect_on_their_sheets(copy, d), d.marks.size());
        }
    }
}


// Page records as another writer may leave them (or a hand, or a damaged copy): a page numbered past any PDF's
// pages, looks of another form than ours, one look on every page, a list of half the pages, a page listed twice, two
// pages with one look, a sketch that is none, records that say nothing beside copies of them that do, looks,
// sketches and a stamp of another JSON type. They are evidence of nothing: every reader, a page tool and plenk mcp
// keep every mark on its sheet, drop none, and neither fail nor take memory past what the drawing needs.
TEST(McpShared, OddPageRecordsOfAnotherWriterDropAndMoveNothing) {
    TempDir dir;
    const auto pdf = copy_fixture("set-12.pdf", dir.path());
    save_takeoff(pdf, a_mark_per_sheet());
    {
        Server server(pdf);
        server.send_marks(server.view(6), 0.6, 0.6, "Sheet 06");
        ASSERT_EQ(Server::added(server.answer()), 2);
        EXPECT_EQ(server.finish(), 0) << server.err();
    }
    const std::string named = read_file(sidecar::sidecar_path(pdf));
    const json saved = json::parse(named);
    ASSERT_EQ(saved["pages"].size(), 12u);
    const std::string look_of_5 = saved["pages"][4]["digest"];
    using Change = std::function<void(json& pages)>;
    // A number too large for a double, written as it stands.
    static const std::string kHuge = "@1e400@";
    const auto every = [](std::function<void(json& page)> f) {
        return [f](json& pages) {
            for (auto& page : pages) f(page);
        };
    };
    const struct {
        const char* what;
        Change change;
        bool odd_stamp = false;  // the stamp of the PDF of another JSON type
    } cases[] = {
        {"a page numbered 4,000,000,000", [](json& pages) { pages[11]["page"] = 4000000000u; }},
        {"a page numbered 60,000,000", [](json& pages) { pages[11]["page"] = 60000000u; }},
        {"looks in capitals", every([](json& p) {
             std::string d = p["digest"];
             for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             p["digest"] = d;
         })},
        {"empty looks", every([](json& p) { p["digest"] = ""; })},
        {"short looks", every([](json& p) { p["digest"] = "0a1b"; })},
        {"long looks", every([](json& p) { p["digest"] = std::string(p["digest"]) + "0123"; })},
        {"looks that are no hexadecimal", every([](json& p) { p["digest"] = "zzzzzzzzzzzzzzz0"; })},
        {"one look on every page", every([&](json& p) { p["digest"] = look_of_5; })},
        {"a page list of 6 for 12 pages", [](json& pages) { pages.erase(pages.begin() + 6, pages.end()); }},
        {"a page listed twice", [](json& pages) {
             json extra = pages[4];
             extra["page"] = 3;
             pages.insert(pages.begin() + 2, extra);
         }},
        {"two pages with one look", [&](json& pages) { pages[2]["digest"] = look_of_5; }},
        {"sketches that are none", every([](json& p) { p["sketch"] = "not a sketch"; })},
        {"no looks but sketches of other pages", every([&](json& p) {
             p.erase("digest");
             p["sketch"] = saved["pages"][(p["page"].get<int>() % 12)]["sketch"];
         })},
        {"page records 13-24 copied from 1-12, the sketches of 1-12 removed", [](json& pages) {
             json copies = pages;
             for (auto& p : copies) p["page"] = p["page"].get<int>() + 12;
             for (auto& p : pages) p.erase("sketch");
             for (auto& p : copies) pages.push_back(p);
         }},
        {"page record 5 copied onto a 13th, its sketch removed", [](json& pages) {
             json copy = pages[4];
             copy["page"] = 13;
             pages.push_back(copy);
             pages[4].erase("sketch");
         }},
        {"5,000 page records, one of them with sheet 8's look and sketch", [](json& pages) {
             json many = json::array();
             for (int k = 1; k <= 5000; ++k) many.push_back({{"page", k}, {"widthPx", 1700.0}, {"heightPx", 2200.0}});
             many[3999] = pages[7];
             many[3999]["page"] = 4000;
             pages = std::move(many);
         }},
        {"looks, sketches and a stamp of other JSON types", [](json& pages) {
             const json odd[] = {7, json::object({{"a", 1}}), json::array({1, "x"}), true, kHuge};
             for (std::size_t i = 1; i < pages.size(); i += 2) {
                 pages[i]["digest"] = odd[i / 2 % std::size(odd)];
                 pages[i]["sketch"] = odd[(i / 2 + 1) % std::size(odd)];
             }
         }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json odd = saved;
        // Written by a writer that does not say which PDF file its records were made for.
        odd.erase("pdfStamp");
        c.change(odd["pages"]);
        if (c.odd_stamp) odd["pdfStamp"] = kHuge;
        const auto copy = copy_pair(pdf, dir.path() / "odd");
        {
            std::string text = odd.dump(2);
            for (std::size_t at; (at = text.find("\"" + kHuge + "\"")) != std::string::npos;)
                text.replace(at, kHuge.size() + 2, "1e400");
            std::ofstream(sidecar::sidecar_path(copy), std::ios::trunc) << text;
        }
        const auto said_nothing_lost = [](const std::string& said) {
            EXPECT_EQ(said.find("dropped"), std::string::npos) << said;
        };
        const auto info = run_plenk({"info", copy.string()});
        ASSERT_EQ(info.status, 0) << info.err;
        said_nothing_lost(info.err);
        std::string said;
        EXPECT_EQ(exported_on_their_sheets(copy, said), 14u);
        said_nothing_lost(said);
        {
            std::filesystem::remove_all(dir.path() / "odd-extract");
            const auto tool_copy = copy_pair(copy, dir.path() / "odd-extract");
            const auto out = dir.path() / "odd-extract" / "all.pdf";
            const auto extracted = run_plenk({"extract", tool_copy.string(), "--pages", "1-12", "-o", out.string()});
            ASSERT_EQ(extracted.status, 0) << extracted.err;
            said_nothing_lost(extracted.err);
            const TakeoffData d = load_takeoff(out);
            EXPECT_EQ(d.marks.size(), 14u);
            EXPECT_EQ(expect_on_their_sheets(out, d), d.marks.size());
        }
        Server server(copy);
        said_nothing_lost(said_in(server.call("open_drawing", {{"path", copy.string()}})));
        ASSERT_FALSE(server.call("view", {{"page", 2}}).value("isError", true));
        EXPECT_EQ(server.finish(), 0) << server.err();
        const TakeoffData d = load_takeoff(copy);
        EXPECT_EQ(d.marks.size(), 14u);
        EXPECT_EQ(expect_on_their_sheets(copy, d), d.marks.size());
    }
}


// A set whose sheet 3 is turned a quarter turn, its takeoff saved with its looks (a count and a scale on every
// sheet); then one page's look copied onto every page record and the stamp of the PDF taken out, the PDF as it was.
// A look that pages showing different things share is set aside, and the turn it gives with it: no count and no
// scale is turned or moved, at any entry; the turned sheet, whose turn the file no longer tells, is named.
TEST(McpShared, ALookSetAsideTurnsNoRecord) {
    if (!testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    TempDir dir;
    const auto pdf = copy_fixture("set-12.pdf", dir.path());
    qpdf_over(pdf, "{in} --rotate=+90:3");
    TakeoffData d = a_mark_per_sheet();
    for (std::uint32_t p = 1; p <= 12; ++p)
        d.page_scales.push_back(PageScale{.page = p, .p1 = {0.1, 0.2}, .p2 = {0.6, 0.2}, .distance = 10.0, .unit = "ft"});
    save_takeoff(pdf, d);
    saved_by_a_server(pdf);
    const TakeoffData before = load_takeoff(pdf);
    const json saved = json::parse(read_file(sidecar::sidecar_path(pdf)));
    ASSERT_EQ(saved["pages"][2]["digest"].get<std::string>().back(), '1');
    const auto unmoved = [&](const TakeoffData& after) {
        EXPECT_EQ(after.marks, before.marks);
        EXPECT_EQ(after.page_scales, before.page_scales);
    };
    // With what each page was made of left in the records, that tells every page: nothing is a guess then.
    for (const bool made_of : {false, true})
    for (const int copied : {3, 1}) {
        SCOPED_TRACE(fmt::format("the look of page {} on every page record{}", copied,
                                 made_of ? ", what each was made of kept" : ""));
        json odd = saved;
        odd.erase("pdfStamp");
        for (auto& p : odd["pages"]) {
            p["digest"] = saved["pages"][copied - 1]["digest"];
            if (!made_of) p.erase("objects");
        }
        const auto folder = dir.path() / fmt::format("copied-{}-{}", copied, made_of);
        const auto copy = copy_pair(pdf, folder);
        std::ofstream(sidecar::sidecar_path(copy), std::ios::trunc) << odd.dump(2);
        const auto told = [made_of](const std::string& said) {
            EXPECT_EQ(said.find("dropped"), std::string::npos) << said;
            EXPECT_EQ(said.find("page(s) 3 could not be told") != std::string::npos, !made_of) << said;
        };
        const auto info = run_plenk({"info", copy.string()});
        ASSERT_EQ(info.status, 0) << info.err;
        told(info.err);
        const auto out = folder / "x" / "all.pdf";
        std::filesystem::create_directories(out.parent_path());
        const auto extracted = run_plenk({"extract", copy.string(), "--pages", "1-12", "-o", out.string()});
        ASSERT_EQ(extracted.status, 0) << extracted.err;
        told(extracted.err);
        unmoved(load_takeoff(out));
        Server server(copy);
        told(said_in(server.call("open_drawing", {{"path", copy.string()}})));
        ASSERT_FALSE(server.call("view", {{"page", 2}}).value("isError", true));
        EXPECT_EQ(server.finish(), 0) << server.err();
        unmoved(load_takeoff(copy));
    }
}

// ---- The PDF a takeoff file was written for, told by its bytes ---------------------------------------------------

// The pages of `d`'s marks, by id.
std::map<std::string, std::uint32_t> mark_pages_by_id(const TakeoffData& d) {
    std::map<std::string, std::uint32_t> out;
    for (const Mark& m : d.marks) out[m.id] = m.page;
    return out;
}

// The set with a mark on every sheet (two more on sheet 1), its takeoff saved by a server: every page record says what
// its page showed, and the file names the PDF by its stamp.
std::filesystem::path set_saved_by_a_server(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const auto pdf = copy_fixture("set-12.pdf", folder, "plan.pdf");
    save_takeoff(pdf, a_mark_per_sheet());
    saved_by_a_server(pdf);
    return pdf;
}

// Waits until the child `pid` stops itself at the step it was told to (true), or ends (false, or after two minutes
// of neither: a test that would hang fails instead).
bool stopped_at_step(pid_t pid) {
    for (int waited = 0; waited < 24000; ++waited) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WUNTRACED | WNOHANG);
        if (r == pid) return WIFSTOPPED(status);
        if (r < 0 && errno != EINTR) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A plain copy of the drawing's PDF and takeoff file elsewhere (the PDF with another time) is the drawing the file
// was written for: every reader takes the file at its word there, reading no page. Its page records are made to say
// the wrong thing of pages 1 and 2 (each says what the other showed), which only a reader that tells the pages by
// what they show acts on: on the copy, as beside the PDF it was saved with, every record stays at its number and
// nothing is said. The same file without its stamp is told by its pages, and those records swap places.
TEST(McpShared, APlainCopyOfTheDrawingIsThePdfItsTakeoffWasWrittenFor) {
    if (!testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    TempDir dir;
    const auto pdf = set_saved_by_a_server(dir.path() / "office");
    json file = json::parse(read_file(sidecar::sidecar_path(pdf)));
    ASSERT_TRUE(file.contains("pdfStamp"));
    ASSERT_GE(file["pages"].size(), 2u);
    for (auto& [key, value] : file["pages"][0].items()) {
        if (key != "page") std::swap(value, file["pages"][1][key]);
    }
    const std::map<std::string, std::uint32_t> saved = mark_pages_by_id(load_takeoff(pdf));
    // What each entry makes of the pair in `folder`: the pages of the marks, and what it said.
    struct Read {
        std::string exported;  // the rows of the marks, each with its page
        std::map<std::string, std::uint32_t> extracted, served;
        std::string said;
    };
    const auto read = [&](const std::filesystem::path& at) {
        Read r;
        const auto info = run_plenk({"info", at.string()});
        EXPECT_EQ(info.status, 0) << info.err;
        r.said += info.err;
        const auto csv = at.parent_path() / "rows.csv";
        const auto exported = run_plenk({"export", at.string(), "--csv", csv.string()});
        EXPECT_EQ(exported.status, 0) << exported.err;
        r.said += exported.err;
        r.exported = read_file(csv);
        const auto part = at.parent_path() / "part" / "all.pdf";
        std::filesystem::create_directories(part.parent_path());
        const auto extracted = run_plenk({"extract", at.string(), "--pages", "1-12", "-o", part.string()});
        EXPECT_EQ(extracted.status, 0) << extracted.err;
        r.said += extracted.err;
        r.extracted = mark_pages_by_id(load_takeoff(part));
        Server server(at);
        r.said += said_in(server.call("open_drawing", {{"path", at.string()}}));
        EXPECT_FALSE(server.call("view", {{"page", 3}}).value("isError", true));
        EXPECT_EQ(server.finish(), 0) << server.err();
        r.served = mark_pages_by_id(load_takeoff(at));
        return r;
    };
    std::ofstream(sidecar::sidecar_path(pdf), std::ios::trunc) << file.dump(2);
    // A plain copy, with another time.
    const auto copy = copy_pair(pdf, dir.path() / "copy");
    std::filesystem::last_write_time(copy, std::filesystem::last_write_time(pdf) - std::chrono::hours(1));
    // The same file naming no PDF.
    file.erase("pdfStamp");
    const auto unnamed = copy_pair(pdf, dir.path() / "unnamed");
    std::ofstream(sidecar::sidecar_path(unnamed), std::ios::trunc) << file.dump(2);
    // Beside the PDF it was saved with.
    const Read there = read(pdf);
    EXPECT_EQ(there.said, "");
    EXPECT_EQ(there.extracted, saved);
    EXPECT_EQ(there.served, saved);
    const Read copied = read(copy);
    EXPECT_EQ(copied.said, there.said);
    EXPECT_EQ(copied.exported, there.exported);
    EXPECT_EQ(copied.extracted, saved);
    EXPECT_EQ(copied.served, saved);
    // Without its stamp, the records of pages 1 and 2 go where what they say those pages showed is.
    const Read told = read(unnamed);
    EXPECT_NE(told.exported, there.exported);
    EXPECT_NE(told.extracted, saved);
    for (const auto& [id, page] : told.extracted) {
        const std::uint32_t was = saved.at(id);
        EXPECT_EQ(page, was == 1 ? 2u : was == 2 ? 1u : was) << id;
    }
}

// A reader tells the takeoff file by the bytes it opened, never by the file at the path: the drawing is a revision
// with sheets 1 and 2 swapped beside the takeoff file saved for the set as it was, and each reader (those that copy
// the drawing's pages into new files too) is stopped right after opening it while another program renames the set
// the file was written for back in. Each answers, and writes, for the revision it opened, as it does left alone: the
// records of sheets 1 and 2 on the pages that show them there.
TEST(McpShared, AReaderTellsTheTakeoffByTheBytesItOpenedNotByAFileRenamedInSince) {
    if (!testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    TempDir dir;
    const auto pdf = set_saved_by_a_server(dir.path() / "office");
    const auto written_for = dir.path() / "written-for.pdf", revision = dir.path() / "revision.pdf";
    std::filesystem::copy_file(pdf, written_for);
    std::string said;
    ASSERT_TRUE(testing::other::keep_pages("2,1,3-z")(written_for, revision, &said)) << said;
    const std::string revised = read_file(revision);
    const auto csv = dir.path() / "rows.csv", png = dir.path() / "page.png";
    const auto part = dir.path() / "part.pdf", parts = dir.path() / "parts";
    // The pages of the records of the takeoff files beside `pdfs`.
    const auto record_pages = [](std::initializer_list<std::filesystem::path> pdfs) {
        std::string out;
        for (const auto& written : pdfs) {
            for (const auto& [id, page] : mark_pages_by_id(load_takeoff(written)))
                out += fmt::format("{} {}\n", id, page);
        }
        return out;
    };
    // Each reader, and what it wrote besides its answer.
    const struct {
        std::vector<std::string> args;
        std::function<std::string()> wrote;
    } readers[] = {
        {{"info", pdf.string()}, [] { return std::string(); }},
        {{"export", pdf.string(), "--csv", csv.string()}, [&] { return read_file(csv); }},
        {{"render", pdf.string(), "--page", "1", "--dpi", "30", "--markups", "-o", png.string()},
         [&] { return read_file(png); }},
        {{"extract", pdf.string(), "--pages", "1-3", "-o", part.string()}, [&] { return record_pages({part}); }},
        {{"split", pdf.string(), "--every", "2", "-o", parts.string()},
         [&] { return record_pages({parts / "plan_001.pdf", parts / "plan_002.pdf"}); }},
    };
    const auto remove_outputs = [&] {
        for (const auto& file : {csv, png, part, sidecar::sidecar_path(part), parts}) std::filesystem::remove_all(file);
    };
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.args[0]);
        write_file(pdf, revised);
        remove_outputs();
        const Outcome alone = run_plenk(reader.args);
        ASSERT_EQ(alone.status, 0) << alone.err;
        const std::string alone_wrote = reader.wrote();
        remove_outputs();
        const Outcome raced =
            run_plenk(reader.args, {.pause_at = "pdf-opened", .while_paused = [&](pid_t) {
                                        std::filesystem::copy_file(written_for, dir.path() / "put.pdf");
                                        std::filesystem::rename(dir.path() / "put.pdf", pdf);
                                    }});
        ASSERT_TRUE(raced.paused);
        ASSERT_EQ(raced.status, 0) << raced.err;
        EXPECT_EQ(raced.out, alone.out);
        EXPECT_EQ(raced.err, alone.err);
        EXPECT_TRUE(reader.wrote() == alone_wrote) << "what it wrote is another";
    }
    // So does a session as it opens the drawing, or it fails.
    {
        write_file(pdf, revised);
        const std::string takeoff = read_file(sidecar::sidecar_path(pdf));
        Server alone({});
        const std::string alone_said = said_in(alone.call("open_drawing", {{"path", pdf.string()}}));
        EXPECT_EQ(alone.finish(), 0) << alone.err();
        ASSERT_NE(alone_said, "");
        write_file(sidecar::sidecar_path(pdf), takeoff);
        Server raced({}, {{"PLENK_TEST_PAUSE_AT", "pdf-opened"}});
        raced.send("open_drawing", {{"path", pdf.string()}});
        ASSERT_TRUE(stopped_at_step(raced.pid())) << raced.err();
        std::filesystem::copy_file(written_for, dir.path() / "put.pdf");
        std::filesystem::rename(dir.path() / "put.pdf", pdf);
        ::kill(raced.pid(), SIGCONT);
        // It says what it says of the revision alone, or that the drawing changed as it was opened.
        const json answer = raced.answer();
        if (answer.value("isError", false)) {
            EXPECT_NE(answer["content"][0].value("text", "").find("was changed by another program while it was read"),
                      std::string::npos)
                << answer.dump();
        } else {
            EXPECT_EQ(said_in(answer), alone_said);
        }
        EXPECT_EQ(raced.finish(), 0) << raced.err();
    }
    // Left alone, the export has the records of sheets 1 and 2 where the revision shows them.
    write_file(pdf, revised);
    ASSERT_EQ(run_plenk({"export", pdf.string(), "--csv", csv.string()}).status, 0);
    const std::string rows = read_file(csv);
    EXPECT_NE(rows.find("\n2,Count,Sheet 01,"), std::string::npos) << rows;
    EXPECT_NE(rows.find("\n1,Count,Sheet 02,"), std::string::npos) << rows;
}

// A save says which PDF its takeoff file was written for by the drawing the session holds, never by the file at the
// path: a server is stopped as it starts writing the takeoff file of its marks while another program renames a
// revision with sheets 1 and 2 swapped over the drawing, or moves the drawing's folder away and puts another with
// that revision at its name. The file written names the set the session read, never the revision (whose pages its
// records would then be taken as lying on, sheet 1's on sheet 2).
TEST(McpShared, ASaveStampsTheDrawingTheSessionHoldsNotOneRenamedInMeanwhile) {
    if (!testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    const struct {
        bool folder_moved;
        const char* step;
    } cases[] = {{false, "temp-created#1"}, {true, "temp-created#1"}, {true, "save-locked#1"}};
    for (const auto& [folder_moved, step] : cases) {
        SCOPED_TRACE(fmt::format("{} at {}",
                                 folder_moved ? "the folder moved away and another put at its name"
                                              : "a revision renamed over it",
                                 step));
        TempDir dir;
        const auto office = dir.path() / "office";
        const auto pdf = set_saved_by_a_server(office);
        const auto read = dir.path() / "read.pdf", revision = dir.path() / "revision.pdf";
        std::filesystem::copy_file(pdf, read);
        std::string said;
        ASSERT_TRUE(testing::other::keep_pages("2,1,3-z")(read, revision, &said)) << said;
        const std::size_t before = count_in(load_takeoff(pdf), "Sheet 01");
        Server server(pdf, {{"PLENK_TEST_PAUSE_AT", step}});
        const Server::View v = server.view(1);
        server.send_marks(v, 0.5, 0.5, "Sheet 01");
        ASSERT_TRUE(stopped_at_step(server.pid())) << server.err();
        auto written_at = office;
        if (folder_moved) {
            written_at = dir.path() / "moved";
            std::filesystem::rename(office, written_at);
            std::filesystem::create_directories(office);
            std::filesystem::copy_file(revision, pdf);
        } else {
            std::filesystem::rename(revision, pdf);
        }
        ::kill(server.pid(), SIGCONT);
        EXPECT_EQ(Server::added(server.answer()), 2);
        const auto file = sidecar::load_from(sidecar::sidecar_path(written_at / "plan.pdf"));
        ASSERT_TRUE(file.has_value()) << file.error().text();
        ASSERT_TRUE(file->pdf_stamp);
        EXPECT_TRUE(sidecar::stamp_matches(*file->pdf_stamp, read)) << "the set the session read";
        EXPECT_FALSE(sidecar::stamp_matches(*file->pdf_stamp, pdf)) << "the revision";
        EXPECT_EQ(count_in(*file, "Sheet 01"), before + 2);
        EXPECT_EQ(server.finish(), 0) << server.err();
    }
}

// Another program's takeoff file landing as a save writes is told by the drawing the save holds, never by the file at
// the path: a server is stopped as it starts writing the takeoff file of its marks while another program puts a
// revision with sheets 1 and 2 swapped in the drawing's place, together with a takeoff file written for that revision
// (its counts where the revision shows their sheets, one more on sheet 2, its stamp naming the revision). That file is
// not the set's the session holds: its counts are put on the sheets they were made on before they are merged, and
// once the session follows the revision every count is on its sheet.
TEST(McpShared, ASaveTellsAnotherProgramsTakeoffByTheDrawingItHoldsNotOneRenamedInMeanwhile) {
    if (!testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    TempDir dir;
    const auto pdf = set_saved_by_a_server(dir.path() / "office");
    const auto revision = dir.path() / "revision.pdf";
    std::string said;
    ASSERT_TRUE(testing::other::keep_pages("2,1,3-z")(pdf, revision, &said)) << said;
    TakeoffData theirs = load_takeoff(pdf);
    for (Mark& m : theirs.marks) {
        if (m.page <= 2) m.page = 3 - m.page;
    }
    Mark more = theirs.marks.front();
    more.id = "m_theirs";
    more.category_id = "c2";
    more.page = 1;
    more.x = 0.6;
    theirs.marks.push_back(more);
    theirs.pages.clear();
    theirs.pdf_stamp.reset();
    ASSERT_NO_FATAL_FAILURE(saved_with_looks(revision, theirs));
    Server server(pdf, {{"PLENK_TEST_PAUSE_AT", "temp-created#1"}});
    server.send_marks(server.view(1), 0.5, 0.5, "Sheet 01");
    ASSERT_TRUE(stopped_at_step(server.pid())) << server.err();
    std::filesystem::rename(revision, pdf);
    std::filesystem::rename(sidecar::sidecar_path(revision), sidecar::sidecar_path(pdf));
    ::kill(server.pid(), SIGCONT);
    EXPECT_EQ(Server::added(server.answer()), 2);
    (void)server.call("summary", json::object());
    EXPECT_EQ(server.finish(), 0) << server.err();
    const TakeoffData d = load_takeoff(pdf);
    EXPECT_EQ(expect_on_their_sheets(pdf, d), d.marks.size());
    EXPECT_EQ(count_in(d, "Sheet 01"), 5u);
    EXPECT_EQ(count_in(d, "Sheet 02"), 2u);
}

// Three sheets that show one drawing alike at three page sizes, each made of objects of its own: their looks are the
// same, their sketches (which hold their sizes) and what they are made of tell them apart.
std::string one_drawing_at_three_sizes() {
    std::vector<plenk::testpdf::Object> objects{{1, "<</Type /Catalog/Pages 2 0 R>>"},
                                                {3, "<</Type /Font/Subtype /Type1/BaseFont /Helvetica>>"}};
    const char* boxes[] = {"[0 0 612 792]", "[0 0 792 612]", "[0 0 1224 792]"};
    std::string kids;
    for (std::uint32_t i = 0; i < 3; ++i) {
        const std::uint32_t page = 4 + 2 * i;
        objects.push_back({page, fmt::format("<</Type /Page/Parent 2 0 R/MediaBox {}/Resources <</Font <</F1 3 0 R>>>>"
                                             "/Contents {} 0 R>>",
                                             boxes[i], page + 1)});
        objects.push_back({page + 1, "<<>>", "BT /F1 24 Tf 72 500 Td (FLOOR PLAN) Tj ET 10 10 m 200 300 l S"});
        kids += fmt::format("{} 0 R ", page);
    }
    objects.push_back({2, fmt::format("<</Type /Pages/Kids [{}]/Count 3>>", kids)});
    return plenk::testpdf::build(objects, {.trailer = "/Root 1 0 R"});
}

// Those three sheets with a mark on each (saved by a session), and another program swaps two of them or deletes one:
// a session running as it does takes the change in as a session opening the drawing afterwards places it, by what
// each page is made of and its size. Every mark goes with its sheet (or with the sheet deleted), none is kept at its
// number on another.
TEST(McpShared, SheetsAlikeButForTheirSizesGoWhereTheyGoUnderARunningSessionAsAtOpening) {
    if (!testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    for (const char* kept : {"2,1,3", "1,3"}) {
        std::map<std::string, std::uint32_t> at_rest;
        for (const bool running : {false, true}) {
            SCOPED_TRACE(fmt::format("pages {} kept, {}", kept, running ? "a session running" : "no session running"));
            TempDir dir;
            const auto pdf = dir.path() / "plan.pdf";
            plenk::testpdf::write_file(pdf, one_drawing_at_three_sizes());
            const auto sizes = [&pdf] {
                auto drawing = Drawing::open(pdf);
                std::vector<std::pair<float, float>> out;
                for (std::uint32_t p = 1; drawing && p <= static_cast<std::uint32_t>(drawing->page_count()); ++p)
                    out.push_back(drawing->page_size_pt(p).value_or(std::pair<float, float>{}));
                return out;
            };
            const auto sheet_sizes = sizes();
            TakeoffData d;
            for (std::uint32_t p = 1; p <= 3; ++p)
                d.marks.push_back(Mark{.id = fmt::format("m_sheet{}", p), .page = p, .x = 0.2, .y = 0.3, .w = 0.05,
                                       .h = 0.05});
            ASSERT_NO_FATAL_FAILURE(saved_with_looks(pdf, d));
            std::optional<Server> server;
            if (running) {
                server.emplace(pdf);
                (void)server->call("summary", json::object());
            }
            std::string out;
            ASSERT_TRUE(testing::other::put_over(pdf, testing::other::keep_pages(kept), false, &out)) << out;
            if (!running) server.emplace(pdf);
            const std::string said = said_in(server->call("summary", json::object()));
            EXPECT_EQ(server->finish(), 0) << server->err();
            EXPECT_EQ(said.find("could not be told"), std::string::npos) << said;
            const auto now = sizes();
            const TakeoffData t = load_takeoff(pdf);
            for (const Mark& m : t.marks) {
                const std::uint32_t sheet = static_cast<std::uint32_t>(std::stoul(m.id.substr(7)));
                ASSERT_LE(m.page, now.size());
                EXPECT_EQ(now[m.page - 1], sheet_sizes[sheet - 1]) << m.id << " on page " << m.page;
            }
            if (!running) {
                at_rest = mark_pages_by_id(t);
            } else {
                EXPECT_EQ(mark_pages_by_id(t), at_rest);
            }
        }
    }
}

// ---- A takeoff file that does not say which pages it was written for -----------------------------------------------

// The takeoff of `pdf` as a program that does not say which pages it writes for (an older one, another writer) saves
// it: a mark on every page in a takeoff item named after the page ("Page 3"), and the page list of the PDF's pages
// at their sizes.
void saved_without_looks(const std::filesystem::path& pdf) {
    auto drawing = Drawing::open(pdf);
    ASSERT_TRUE(drawing);
    std::vector<PageSize> sizes;
    TakeoffData d;
    for (std::uint32_t p = 1; p <= static_cast<std::uint32_t>(drawing->page_count()); ++p) {
        const auto size = drawing->page_size_pt(p);
        ASSERT_TRUE(size);
        sizes.emplace_back(size->first, size->second);
        const std::string id = fmt::format("c{}", p);
        d.categories.push_back(Category{.id = id, .name = fmt::format("Page {}", p), .color = "#D83A3A"});
        d.marks.push_back(Mark{.id = fmt::format("m{}", p), .category_id = id, .page = p, .x = 0.2, .y = 0.3, .w = 0.05,
                               .h = 0.05, .status = MarkStatus::Confirmed});
    }
    d.pages = sidecar::as_held(TakeoffData{}, sizes).pages;
    save_takeoff(pdf, d);
}

// Every mark of `d` made on a page ("Page 3") is where it was made: a file that does not say which pages it was
// written for is taken at its numbers.
void expect_at_their_numbers(const TakeoffData& d) {
    for (const Mark& m : d.marks) {
        const auto c = std::find_if(d.categories.begin(), d.categories.end(),
                                    [&](const Category& k) { return k.id == m.category_id; });
        ASSERT_NE(c, d.categories.end());
        EXPECT_EQ(c->name, fmt::format("Page {}", m.page)) << m.id;
    }
}

// A takeoff file of an older program (no looks in its page records) beside a PDF whose pages changed while no
// program ran (two sheets of other sizes swapped): every reader, plenk mcp and a page tool keep its marks at their
// numbers and name every page holding them: a page it lists at another size, like a change of the number of pages,
// tells that the pages changed, and any page of the same size may show another sheet now (which cannot be told).
TEST(McpShared, ATakeoffThatNamesNoPagesBesideChangedPagesIsLeftAtItsNumbersAndThePagesAreNamed) {
    if (!testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    const struct {
        const char* what;
        OtherEdit edit;
        const char* named;
    } cases[] = {
        {"pages 3 and 6 swapped", testing::other::keep_pages("1-2,6,4-5,3"),
         "page(s) 1, 2, 3, 4, 5, 6 may belong to other sheets"},
        // (The mark on page 6, which the PDF lacks now, is named as such.)
        {"page 2 deleted", testing::other::keep_pages("1,3-z"), "page(s) 1, 2, 3, 4, 5 may belong to other sheets"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto pdf = copy_fixture("drawing-set.pdf", dir.path());
        saved_without_looks(pdf);
        other_over(pdf, c.edit, false);
        const auto info = run_plenk({"info", pdf.string()});
        ASSERT_EQ(info.status, 0) << info.err;
        EXPECT_NE(info.err.find(c.named), std::string::npos) << info.err;
        const auto csv = dir.path() / "marks.csv";
        const auto exported = run_plenk({"export", pdf.string(), "--csv", csv.string()});
        ASSERT_EQ(exported.status, 0) << exported.err;
        EXPECT_NE(exported.err.find(c.named), std::string::npos) << exported.err;
        {
            Server server(pdf);
            EXPECT_NE(said_in(server.call("open_drawing", {{"path", pdf.string()}})).find(c.named), std::string::npos);
            server.send_marks(server.view(1), 0.6, 0.6, "Page 1");
            ASSERT_EQ(Server::added(server.answer()), 2);
            EXPECT_EQ(server.finish(), 0) << server.err();
        }
        const TakeoffData d = load_takeoff(pdf);
        EXPECT_EQ(d.marks.size(), 6u + 2u);
        expect_at_their_numbers(d);
    }
}

// plenk mcp holds a takeoff file that does not say which pages it was written for; another program deletes a sheet
// and the session ends without another call: the change is taken in before the last save, so that the file left
// behind holds every mark on its sheet and names the pages, and the next program to open it finds them there.
TEST(McpShared, ASessionEndingRightAfterAnotherProgramsPageChangeLeavesTheTakeoffOnTheNewPages) {
    if (!testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    TempDir dir;
    const auto pdf = copy_fixture("set-12.pdf", dir.path());
    TakeoffData d = a_mark_per_sheet();
    d.pages = sidecar::as_held(TakeoffData{}, std::vector<PageSize>(12, PageSize{612, 792})).pages;
    save_takeoff(pdf, d);
    Server server(pdf);
    (void)server.view(1);
    other_over(pdf, testing::other::keep_pages("1-2,4-z"), false);
    EXPECT_EQ(server.finish(), 0) << server.err();
    const TakeoffData after = load_takeoff(pdf);
    EXPECT_EQ(after.marks.size(), 11u);
    EXPECT_EQ(expect_on_their_sheets(pdf, after), after.marks.size());
    EXPECT_TRUE(std::all_of(after.pages.begin(), after.pages.end(), [](const PageInfo& p) { return p.digest; }));
    std::string said;
    EXPECT_EQ(exported_on_their_sheets(pdf, said), 11u);
    EXPECT_EQ(said, "");
}

// A takeoff file written for other pages than its PDF's (sheet 3 deleted, or the set reversed, while no program of
// ours ran) through every page tool: each tool first puts the records on the pages that show their sheets, then
// carries them with their pages; no mark lands on another sheet, and only the deleted sheet's goes.
TEST(McpShared, PageToolsPutATakeoffWrittenForOtherPagesOnItsSheetsFirst) {
    if (!testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    const struct {
        const char* what;
        OtherEdit edit;
    } changes[] = {
        {"sheet 3 deleted", testing::other::keep_pages("1-2,4-z")},
        {"the set reversed", testing::other::keep_pages("z-1")},
    };
    for (const auto& change : changes) {
        TempDir dir;
        const auto pdf = copy_fixture("set-12.pdf", dir.path());
        save_takeoff(pdf, a_mark_per_sheet());
        saved_by_a_server(pdf);
        other_over(pdf, change.edit, false);
        const std::size_t shown = sheets_shown(pdf) + 2;
        // Each tool on a copy of the pair; what it writes is judged by the sheets its output's pages show.
        const struct {
            const char* tool;
            std::function<std::vector<std::string>(const std::filesystem::path& copy)> args;
            std::function<std::vector<std::filesystem::path>(const std::filesystem::path& copy)> outputs;
            std::size_t kept;  // marks the outputs hold together
        } tools[] = {
            {"delete", [](const auto& copy) { return std::vector<std::string>{"delete", copy.string(), "--pages", "1"}; },
             [](const auto& copy) { return std::vector<std::filesystem::path>{copy}; }, 0},
            {"rotate",
             [](const auto& copy) { return std::vector<std::string>{"rotate", copy.string(), "--pages", "2", "--turns", "2"}; },
             [](const auto& copy) { return std::vector<std::filesystem::path>{copy}; }, shown},
            {"split",
             [](const auto& copy) { return std::vector<std::string>{"split", copy.string(), "-o", (copy.parent_path() / "parts").string(), "--every", "5"}; },
             [](const auto& copy) {
                 std::vector<std::filesystem::path> out;
                 for (const auto& e : std::filesystem::directory_iterator(copy.parent_path() / "parts"))
                     if (e.path().extension() == ".pdf") out.push_back(e.path());
                 return out;
             },
             shown},
            {"extract",
             [](const auto& copy) { return std::vector<std::string>{"extract", copy.string(), "--pages", "4,1,2", "-o", (copy.parent_path() / "x.pdf").string()}; },
             [](const auto& copy) { return std::vector<std::filesystem::path>{copy.parent_path() / "x.pdf"}; }, 0},
            {"merge",
             [](const auto& copy) {
                 return std::vector<std::string>{"merge", copy.string(), copy.string(), "-o", (copy.parent_path() / "m.pdf").string()};
             },
             [](const auto& copy) { return std::vector<std::filesystem::path>{copy.parent_path() / "m.pdf"}; }, 2 * shown},
        };
        for (const auto& t : tools) {
            SCOPED_TRACE(fmt::format("{}; plenk {}", change.what, t.tool));
            const auto copy = copy_pair(pdf, dir.path() / t.tool);
            const auto ran = run_plenk(t.args(copy));
            ASSERT_EQ(ran.status, 0) << ran.err;
            EXPECT_EQ(ran.err.find("cannot be told"), std::string::npos) << ran.err;
            std::size_t kept = 0;
            for (const auto& out : t.outputs(copy)) {
                const TakeoffData d = load_takeoff(out);
                EXPECT_EQ(expect_on_their_sheets(out, d), d.marks.size()) << out;
                kept += d.marks.size();
            }
            if (t.kept != 0) { EXPECT_EQ(kept, t.kept); }
        }
    }
}

// ---- Typical floors --------------------------------------------------------------------------------------------

// Where the marks of a takeoff made on floors.pdf ("Page 3", "Sheet 01" for the server's own on page 1) lie in `d`,
// beside what `where` says of each page they were made on (0: none expected), `offset` pages on; every mark it
// expects is there, once. Returns how many are where they are expected.
std::size_t expect_on_pages(const TakeoffData& d, const std::function<std::uint32_t(std::uint32_t)>& where,
                            std::size_t expected, std::uint32_t offset = 0) {
    std::size_t right = 0;
    for (const Mark& m : d.marks) {
        const auto c = std::find_if(d.categories.begin(), d.categories.end(),
                                    [&](const Category& k) { return k.id == m.category_id; });
        if (c == d.categories.end()) continue;
        const std::uint32_t made_on = c->name == "Sheet 01" ? 1 : static_cast<std::uint32_t>(std::stoul(c->name.substr(5)));
        const bool there = where(made_on) != 0 && m.page == where(made_on) + offset;
        EXPECT_TRUE(there) << m.id << " made on page " << made_on << " is on page " << m.page;
        right += there;
    }
    EXPECT_EQ(d.marks.size(), expected);
    return right;
}

// Typical floors (floors.pdf: six plans alike but for the floor's number, drawn as strokes, then two sheets of text),
// every sheet revised alike by a revision block laid over it, one floor withdrawn while no program ran. Where the
// drawn numbers tell the floors, every remaining floor keeps its marks on its page and only the withdrawn floor's
// go, said; where the floors are drawn exactly alike, which went cannot be told: none is known gone, every mark
// stays at its page number and the pages are named. At every entry: the readers, the page tools, plenk mcp.
TEST(McpShared, TypicalFloorsRevisedAlikeWithOneWithdrawnKeepEveryRemainingFloorsMarksAtEveryEntry) {
    if (!testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    for (const bool alike : {false, true}) {
        for (const std::uint32_t withdrawn : {2u, 5u}) {
            SCOPED_TRACE(fmt::format("{}, floor {} withdrawn", alike ? "floors drawn alike" : "floors told by their "
                                                                                           "drawn numbers",
                                     withdrawn));
            TempDir dir;
            const auto pdf = copy_fixture("floors.pdf", dir.path());
            if (alike) qpdf_over(pdf, "--empty --pages {in} 1,1,1,1,1,1,7,8 --");
            saved_without_looks(pdf);
            saved_by_a_server(pdf);
            const OtherEdit edit = then(testing::other::revise_every(),
                                        testing::other::keep_pages(fmt::format("1-{},{}-z", withdrawn - 1, withdrawn + 1)));
            // A copy of the pair open in a server as the other program changes it.
            const auto running_copy = copy_pair(pdf, dir.path() / "running");
            Server running(running_copy);
            ASSERT_FALSE(running.call("view", {{"page", 1}}).value("isError", true));
            other_over(running_copy, edit, false);
            other_over(pdf, edit, false);
            // Floors drawn alike keep their marks at their numbers (the last floor's on the page of the sheet after
            // it), the sheets of text move up.
            const auto where = [&](std::uint32_t page) -> std::uint32_t {
                if (alike && page <= 6) return page;
                return page < withdrawn ? page : page == withdrawn ? 0 : page - 1;
            };
            const std::size_t kept = alike ? 10 : 9;
            const auto told_what_was_done = [&](const std::string& said) {
                EXPECT_EQ(said.find("cannot be told"), std::string::npos) << said;
                EXPECT_EQ(said.find("saved item(s) dropped") != std::string::npos, !alike) << said;
                EXPECT_EQ(said.find("could not be told") != std::string::npos, alike) << said;
            };
            const auto info = run_plenk({"info", pdf.string()});
            ASSERT_EQ(info.status, 0) << info.err;
            told_what_was_done(info.err);
            {
                const auto csv = dir.path() / "marks.csv";
                const auto exported = run_plenk({"export", pdf.string(), "--csv", csv.string()});
                ASSERT_EQ(exported.status, 0) << exported.err;
                told_what_was_done(exported.err);
                std::ifstream rows(csv);
                std::string row;
                std::size_t right = 0, marks = 0;
                while (std::getline(rows, row)) {
                    std::smatch m;
                    if (!std::regex_search(row, m, std::regex(R"(^(\d+),[^,]*,(Page (\d)|Sheet 01),)"))) continue;
                    ++marks;
                    const std::uint32_t made_on = m[3].matched ? static_cast<std::uint32_t>(std::stoul(m[3])) : 1;
                    right += std::stoul(m[1]) == where(made_on);
                    EXPECT_EQ(std::stoul(m[1]), where(made_on)) << row;
                }
                EXPECT_EQ(marks, kept);
            }
            {
                const auto copy = copy_pair(pdf, dir.path() / "extract");
                const auto out = dir.path() / "extract" / "all.pdf";
                const auto extracted = run_plenk({"extract", copy.string(), "--pages", "1-7", "-o", out.string()});
                ASSERT_EQ(extracted.status, 0) << extracted.err;
                told_what_was_done(extracted.err);
                expect_on_pages(load_takeoff(out), where, kept);
            }
            {
                std::string said;
                const auto out = merged_after_another(pdf, dir.path() / "merge", said);
                told_what_was_done(said);
                expect_on_pages(load_takeoff(out), where, kept, 1);
            }
            {
                const auto copy = copy_pair(pdf, dir.path() / "mcp");
                Server server(copy);
                told_what_was_done(said_in(server.call("open_drawing", {{"path", copy.string()}})));
                ASSERT_FALSE(server.call("view", {{"page", 1}}).value("isError", true));
                EXPECT_EQ(server.finish(), 0) << server.err();
                expect_on_pages(load_takeoff(copy), where, kept);
            }
            // The server that had the pages open takes the change in at its next call (where the floors cannot be
            // told, the view of floor 1 it made before is refused, said).
            const json answer = running.call("view", {{"page", 1}});
            ASSERT_FALSE(answer.value("isError", true)) << answer.dump();
            const std::string said = said_in(answer);
            EXPECT_EQ(said.find("saved item(s) dropped") != std::string::npos, !alike) << said;
            EXPECT_EQ(said.find("could not be told") != std::string::npos, alike) << said;
            if (!alike) {
                EXPECT_EQ(said.find("cannot be told"), std::string::npos) << said;
            }
            EXPECT_EQ(running.finish(), 0) << running.err();
            expect_on_pages(load_takeoff(running_copy), where, kept);
        }
    }
}

}  // namespace
}  // namespace plenk::test
