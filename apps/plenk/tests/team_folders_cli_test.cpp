// A team's ordinary day on one machine, with real accounts: the owner (plenk-owner) and the colleague (plenk-other),
// each with a private group of their own and both in the office's group (plenk-team) and the team's smaller one
// (plenk-small), and a stranger in the office's group only (an account of no name). A page edit in a sticky share
// is made whole or not at all and says why; a session never waits for a lock it holds; a member's file-creation
// mask locks nobody out; a save keeps the takeoff the team's; a writer killed midway leaves nothing for good.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/drawing_lock.hpp"
#include "core/sidecar.hpp"
#include "mcp_child.hpp"
#include "other_user.hpp"
#include "run_plenk.hpp"
#include "takeoffs.hpp"
#include "team_accounts.hpp"
#include "write_failures.hpp"

namespace fs = std::filesystem;
using namespace plenk::test;
using namespace std::chrono_literals;

namespace {

using plenk::testing::Account;
using plenk::testing::as_member;
using plenk::testing::mode_of;

bool entry_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

nlohmann::json call(const std::string& tool, nlohmann::json arguments, int id = 1) {
    return {{"jsonrpc", "2.0"},
            {"id", id},
            {"method", "tools/call"},
            {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}};
}

// The text of a tool's answer, its parts joined by line breaks.
std::string text_of(const nlohmann::json& answer) {
    std::string out;
    for (const auto& part : answer["result"]["content"])
        if (part.contains("text")) out += part["text"].get<std::string>() + "\n";
    return out;
}

// Twenty marks on sheet 1 of the 12-sheet set, one on sheet 2.
plenk::TakeoffData twenty_on_sheet_one() {
    std::vector<std::uint32_t> pages(20, 1);
    pages.push_back(2);
    return marks_on(pages);
}

class TeamFoldersCli : public plenk::testing::TeamAccounts {
protected:
    RunOptions as(const Account& who, mode_t mask = 022) const {
        RunOptions options{.timeout_seconds = 120, .umask = mask};
        options.user = std::pair(who.uid, who.gid);
        options.groups = who.groups;
        return options;
    }
    // A `plenk mcp` of `who`'s, with a home folder of theirs.
    std::unique_ptr<McpChild> mcp_as(const Account& who, std::vector<std::string> args = {"mcp"},
                                     std::map<std::string, std::optional<std::string>> env = {}) {
        const fs::path home = dir / fmt::format("home-{}", who.uid);
        fs::create_directories(home);
        EXPECT_EQ(::chown(home.c_str(), who.uid, who.gid), 0);
        ::chmod(home.c_str(), 0700);
        env["HOME"] = home.string();
        env["XDG_DATA_HOME"] = std::nullopt;
        return std::make_unique<McpChild>(PLENK_CLI_PATH, std::move(args), env, [who] {
            return ::setgroups(who.groups.size(), who.groups.data()) == 0 && ::setgid(who.gid) == 0 &&
                   ::setuid(who.uid) == 0;
        });
    }
    // The 12-sheet set with its takeoff (twenty marks on sheet 1, one on sheet 2), as plan.pdf in `f`.
    static fs::path drawing(const fs::path& f) {
        const fs::path pdf = copy_fixture("set-12.pdf", f, "plan.pdf");
        save_takeoff(pdf, twenty_on_sheet_one());
        return pdf;
    }
};

// In a sticky share (3775: the owner's, or an administrator's) the drawing is the colleague's and its takeoff the
// owner's, which only the owner (or the share's owner) may replace there. The colleague's delete and rotate replace
// nothing, say the true reason (not that another program changed the drawing), and leave no journal, staged file
// or backup: the PDF keeps its 12 sheets and the takeoff its 20 marks on sheet 1, and the owner reads them in step.
TEST_F(TeamFoldersCli, APageEditThatCantReplaceTheTakeoffChangesNothingAndSaysWhy) {
    for (const bool admins : {false, true}) {
        SCOPED_TRACE(admins ? "an administrator's share" : "the owner's share");
        const fs::path f = folder(admins ? "admin" : "own", admins ? 0 : owner.uid, team, 03775);
        const fs::path pdf = drawing(f);
        const fs::path takeoff = plenk::sidecar::sidecar_path(pdf);
        give(pdf, colleague.uid, team, 0664);
        give(takeoff, owner.uid, team, 0664);
        const std::string pdf_bytes = read_file(pdf), takeoff_bytes = read_file(takeoff);
        for (const char* edit : {"delete", "rotate"}) {
            SCOPED_TRACE(edit);
            const Outcome r = run_plenk({edit, pdf.string(), "--pages", "1"}, as(colleague));
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_EQ(r.err, fmt::format("plenk: io: cannot replace {}: it belongs to another user (plenk-owner), and "
                                         "{} is a sticky folder: only they or its owner ({}) may replace it\n",
                                         takeoff.string(), f.string(), admins ? "root" : "plenk-owner"));
            EXPECT_EQ(read_file(pdf), pdf_bytes) << "the PDF was changed";
            EXPECT_EQ(read_file(takeoff), takeoff_bytes);
            EXPECT_EQ(names_in(f), (std::vector<std::string>{"plan.pdf", "plan.pdf.plenk.json"}));
        }
        const Outcome info = run_plenk({"info", pdf.string()}, as(owner));
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_EQ(info.err, "");
        EXPECT_NE(info.out.find(": 12 pages"), std::string::npos) << info.out;
        EXPECT_EQ(mark_pages(load_takeoff(pdf)), mark_pages(twenty_on_sheet_one()));
    }
}

// Where the takeoff still can't go in once the PDF did (the share made sticky and the takeoff given to the owner
// while the colleague's edit runs), the PDF replaced is put back: the pair stays as it was, no journal stays, and
// the colleague is told why the takeoff could not be replaced.
TEST_F(TeamFoldersCli, ATakeoffThatCantGoInAfterThePdfPutsThePdfBack) {
    const fs::path f = folder("share", 0, team, 02775);
    const fs::path pdf = drawing(f);
    const fs::path takeoff = plenk::sidecar::sidecar_path(pdf);
    give(pdf, colleague.uid, team, 0664);
    give(takeoff, colleague.uid, team, 0664);
    const std::string pdf_bytes = read_file(pdf), takeoff_bytes = read_file(takeoff);
    RunOptions options = as(colleague);
    options.pause_at = "pdf-installed";
    options.while_paused = [&](pid_t) {
        ::chmod(f.c_str(), 03775);
        ::chown(takeoff.c_str(), owner.uid, team);
    };
    const Outcome r = run_plenk({"delete", pdf.string(), "--pages", "1"}, options);
    ASSERT_TRUE(r.paused);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("cannot replace " + takeoff.string() + ": Operation not permitted"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("changed by another program"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(pdf), pdf_bytes) << "the PDF was not put back";
    EXPECT_EQ(read_file(takeoff), takeoff_bytes);
    EXPECT_FALSE(entry_exists(plenk::sidecar::journal_path(pdf)));
    EXPECT_EQ(names_in(f), (std::vector<std::string>{"plan.pdf", "plan.pdf.plenk.json"}));
}

// A page edit cut short that the reader can't finish: a colleague's in a sticky folder, one in a team folder read by
// a stranger who may read the drawing but not write there, and one whose journal the reader may not read (0600, as
// a member's older program made it). `plenk mcp` and `plenk agent` opening the drawing never wait for the lock they
// hold: they fail at once, saying whose edit it is and who can finish it.
TEST_F(TeamFoldersCli, ASessionNeverWaitsForItselfOnAnEditItCantFinish) {
    struct Case {
        const char* name;
        unsigned mode;
        bool sticky_roots;     // a sticky share of the system's
        const Account* editor;
        const Account* reader;
        bool private_journal;
        std::string said;
    };
    const std::vector<Case> cases{
        {"a colleague's edit in a sticky share", 01777, true, &colleague, &owner, false,
         "a page edit by plenk-other was cut short after the drawing was changed and before its takeoff file was, "
         "and it can't be finished here"},
        {"a member who may read but not write", 02775, false, &owner, &stranger, false,
         "a page edit by plenk-owner was cut short after the drawing was changed and before its takeoff file was, "
         "and it can't be finished here"},
        {"a journal the reader may not read", 02775, false, &owner, &colleague, true,
         "a page edit by plenk-owner is under way or was cut short, and its journal"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path f = folder(fmt::format("f{}", n++), c.sticky_roots ? 0 : owner.uid, team, c.mode);
        const fs::path pdf = drawing(f);
        give(pdf, c.editor->uid, team, 0664);
        give(plenk::sidecar::sidecar_path(pdf), c.editor->uid, team, 0664);
        RunOptions cut = as(*c.editor);
        cut.env = {{"PLENK_TEST_STOP_AT", "pdf-installed"}};
        const Outcome killed = run_plenk({"delete", pdf.string(), "--pages", "1"}, cut);
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        const fs::path journal = plenk::sidecar::journal_path(pdf);
        ASSERT_TRUE(entry_exists(journal));
        if (c.private_journal) ::chmod(journal.c_str(), 0600);
        const std::string finished_by =
            fmt::format("it is finished when {} opens the drawing again", c.editor == &owner ? "plenk-owner" : "plenk-other");

        auto server = mcp_as(*c.reader);
        const auto answer = server->ask(call("open_drawing", {{"path", pdf.string()}}).dump());
        ASSERT_TRUE(answer) << "plenk mcp did not answer: " << server->err();
        const auto json = nlohmann::json::parse(*answer);
        EXPECT_EQ(json["result"]["isError"], true) << *answer;
        const std::string text = text_of(json);
        EXPECT_NE(text.find(c.said), std::string::npos) << text;
        EXPECT_NE(text.find(finished_by), std::string::npos) << text;
        EXPECT_EQ(server->finish(), 0) << server->err();

        RunOptions agent = as(*c.reader);
        agent.env = {{"PLENK_API_KEY", "k"}};
        const Outcome turn = run_plenk({"agent", pdf.string(), "count the doors", "--model", "m", "--base-url",
                                        "http://127.0.0.1:9/v1"},
                                       agent);
        EXPECT_EQ(turn.status, 1) << turn.out;
        EXPECT_NE(turn.err.find(c.said), std::string::npos) << turn.err;
        EXPECT_NE(turn.err.find(finished_by), std::string::npos) << turn.err;
        EXPECT_TRUE(entry_exists(journal));
    }
}

// A member whose file-creation mask is 077 (the owner) edits and saves: the lock file and the journal stay open to
// the team (the drawing's group and read bits), so the colleague's page edits and saves go on; after the owner's edit
// is killed midway, the colleague finishes it and reads the takeoff in step with the PDF.
TEST_F(TeamFoldersCli, AMemberWithTheMask077LocksNobodyOut) {
    const fs::path f = folder("team", owner.uid, team, 02775);
    const fs::path pdf = drawing(f);
    const fs::path takeoff = plenk::sidecar::sidecar_path(pdf);
    give(pdf, owner.uid, team, 0660);
    give(takeoff, owner.uid, team, 0660);
    const Outcome first = run_plenk({"rotate", pdf.string(), "--pages", "2"}, as(owner, 077));
    ASSERT_EQ(first.status, 0) << first.err;
    const fs::path lock_file = plenk::sidecar::lock_path(pdf);
    EXPECT_EQ(fmt::format("{:o}", mode_of(lock_file)), "640");

    const Outcome rotate = run_plenk({"rotate", pdf.string(), "--pages", "3"}, as(colleague));
    EXPECT_EQ(rotate.status, 0) << rotate.err;
    {
        auto server = mcp_as(colleague, {"mcp", pdf.string()});
        const auto answer = server->ask(call("create_category", {{"name", "Windows"}}).dump());
        ASSERT_TRUE(answer) << server->err();
        EXPECT_EQ(nlohmann::json::parse(*answer)["result"]["isError"], false) << *answer;
        EXPECT_EQ(server->finish(), 0) << server->err();
    }

    RunOptions cut = as(owner, 077);
    cut.env = {{"PLENK_TEST_STOP_AT", "pdf-installed"}};
    const Outcome killed = run_plenk({"delete", pdf.string(), "--pages", "1"}, cut);
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    const fs::path journal = plenk::sidecar::journal_path(pdf);
    ASSERT_TRUE(entry_exists(journal));
    EXPECT_EQ(fmt::format("{:o}", mode_of(journal)), "660");
    const Outcome info = run_plenk({"info", pdf.string()}, as(colleague));
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find(": 11 pages"), std::string::npos) << info.out;
    EXPECT_FALSE(entry_exists(journal));
    EXPECT_EQ(mark_pages(load_takeoff(pdf)), (std::vector<std::uint32_t>{1})) << "the takeoff of the 11 sheets";
}

// The owner restricts the PDF to the team (plenk-small, 0660) after its takeoff exists with the office's group (a
// team folder of the office's): whoever saves next (the owner or the colleague, through `plenk mcp` or a page tool),
// the takeoff becomes the team's, and everyone of the team (the owner too, when the colleague saved) reads and
// writes it while nobody of the office outside the team reads it. So after the colleague's tool renamed in a revision
// of the office's group.
TEST_F(TeamFoldersCli, ASaveKeepsTheTakeoffTheTeamsWhoeverSaves) {
    struct Writer {
        const char* name;
        std::function<void(const Account&, const fs::path&)> save;
    };
    const std::vector<Writer> writers{
        {"plenk mcp",
         [&](const Account& who, const fs::path& pdf) {
             auto server = mcp_as(who, {"mcp", pdf.string()});
             static int saves = 0;
             const auto answer = server->ask(call("create_category", {{"name", fmt::format("Save {}", ++saves)}}).dump());
             ASSERT_TRUE(answer) << server->err();
             EXPECT_EQ(nlohmann::json::parse(*answer)["result"]["isError"], false) << *answer;
             EXPECT_EQ(server->finish(), 0) << server->err();
         }},
        {"a page tool",
         [&](const Account& who, const fs::path& pdf) {
             const Outcome r = run_plenk({"rotate", pdf.string(), "--pages", "1"}, as(who, 002));
             EXPECT_EQ(r.status, 0) << r.err;
         }},
    };
    int n = 0;
    for (const Writer& w : writers) {
        for (const Account* saver : {&owner, &colleague}) {
            SCOPED_TRACE(fmt::format("{}, {} saving first", w.name, saver->name));
            const fs::path f = folder(fmt::format("office{}", n++), 0, office, 02775);
            const fs::path pdf = drawing(f);
            const fs::path takeoff = plenk::sidecar::sidecar_path(pdf);
            give(takeoff, owner.uid, office, 0664);
            give(pdf, owner.uid, team, 0660);
            const auto the_teams = [&](const std::string& after) {
                SCOPED_TRACE(after);
                expect_the_teams(takeoff);
            };
            w.save(*saver, pdf);
            the_teams("the first save");
            const fs::path csv = f / "rows.csv";
            const Outcome exported = run_plenk({"export", pdf.string(), "--csv", csv.string()}, as(colleague));
            EXPECT_EQ(exported.status, 0) << exported.err;
            EXPECT_EQ(exported.err, "");

            // The colleague's own tool renames in a revision of the office's group.
            const fs::path theirs = f / "theirs.json";
            ASSERT_TRUE(as_member(colleague.uid, colleague.gid, colleague.groups, [&] {
                std::ifstream in(takeoff, std::ios::binary);
                const std::string bytes((std::istreambuf_iterator<char>(in)), {});
                {
                    std::ofstream out(theirs, std::ios::binary);
                    out << bytes;
                }
                return ::chown(theirs.c_str(), static_cast<uid_t>(-1), office) == 0 &&
                       ::chmod(theirs.c_str(), 0664) == 0 && ::rename(theirs.c_str(), takeoff.c_str()) == 0;
            }));
            w.save(owner, pdf);
            the_teams("the owner's save after the colleague's revision");
        }
    }
}

// A plain team folder (0775, not setgid) with private groups: the drawing and its takeoff are the colleague's, of
// the colleague's own group. After the owner saves, the colleague's reader takes the owner's takeoff for the
// drawing's (both may replace the drawing there) and the colleague's save goes on from it.
TEST_F(TeamFoldersCli, InAPlainTeamFolderEachMembersTakeoffIsTheDrawings) {
    const fs::path f = folder("plain", 0, team, 0775);
    const fs::path pdf = drawing(f);
    give(pdf, colleague.uid, colleague.gid, 0664);
    give(plenk::sidecar::sidecar_path(pdf), colleague.uid, colleague.gid, 0664);
    {
        auto server = mcp_as(owner, {"mcp", pdf.string()});
        const auto answer = server->ask(call("create_category", {{"name", "Owner's"}}).dump());
        ASSERT_TRUE(answer) << server->err();
        EXPECT_EQ(nlohmann::json::parse(*answer)["result"]["isError"], false) << *answer;
        EXPECT_EQ(server->finish(), 0) << server->err();
    }
    const fs::path csv = f / "rows.csv";
    const Outcome exported = run_plenk({"export", pdf.string(), "--csv", csv.string()}, as(colleague, 002));
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.err, "");
    EXPECT_EQ(lines_of(read_file(csv)).size(), 22u) << read_file(csv);
    auto server = mcp_as(colleague, {"mcp", pdf.string()});
    const auto answer = server->ask(call("create_category", {{"name", "Colleague's"}}).dump());
    ASSERT_TRUE(answer) << server->err();
    EXPECT_EQ(nlohmann::json::parse(*answer)["result"]["isError"], false) << *answer;
    EXPECT_EQ(server->finish(), 0) << server->err();
    std::vector<std::string> items;
    for (const auto& c : load_takeoff(pdf).categories) items.push_back(c.name);
    EXPECT_EQ(items, (std::vector<std::string>{"Doors", "Owner's", "Colleague's"}));
}

// With the colleague's lock file standing (they edited first), the owner's writers note nothing in it: a rotate or a
// `plenk mcp` save killed as it made its temporary file leaves it, and the owner's next command removes it (and the
// mark that said a writer was at work). A killed export --pdf-out leaves its output's lock file, which the next run
// of the export removes.
TEST_F(TeamFoldersCli, AWriterKilledMidwayLeavesNothingForGood) {
    const fs::path f = folder("team", owner.uid, team, 02775);
    const fs::path pdf = drawing(f);
    give(pdf, owner.uid, team, 0664);
    give(plenk::sidecar::sidecar_path(pdf), owner.uid, team, 0664);
    const Outcome theirs = run_plenk({"rotate", pdf.string(), "--pages", "2"}, as(colleague));
    ASSERT_EQ(theirs.status, 0) << theirs.err;
    struct stat lock_st {};
    ASSERT_EQ(::stat(plenk::sidecar::lock_path(pdf).c_str(), &lock_st), 0);
    ASSERT_EQ(lock_st.st_uid, colleague.uid);
    const auto temporary = [&] {
        std::vector<std::string> out;
        for (const auto& name : names_in(f))
            if (name.ends_with(".tmp") || name.ends_with(".plenk.writing")) out.push_back(name);
        return out;
    };

    RunOptions killed_rotate = as(owner);
    killed_rotate.pause_at = "temp-created";
    killed_rotate.while_paused = [](pid_t pid) { ::kill(pid, SIGKILL); };
    const Outcome rotate = run_plenk({"rotate", pdf.string(), "--pages", "1"}, killed_rotate);
    ASSERT_TRUE(rotate.paused);
    ASSERT_EQ(temporary().size(), 2u) << "the rotate's temporary file and the mark of its writers";
    const Outcome info = run_plenk({"info", pdf.string()}, as(owner));
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(temporary(), std::vector<std::string>{});

    {
        auto server = mcp_as(owner, {"mcp", pdf.string()}, {{"PLENK_TEST_PAUSE_AT", "temp-created"}});
        ASSERT_TRUE(server->send(call("create_category", {{"name", "Killed"}}).dump()));
        // The server stops itself as it makes the takeoff's temporary file; it is killed there.
        bool stopped = false;
        for (int i = 0; i < 3000 && !stopped; ++i) {
            std::ifstream stat_file(fmt::format("/proc/{}/stat", server->pid()));
            std::string line;
            std::getline(stat_file, line);
            const auto close = line.rfind(')');
            stopped = close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
            if (!stopped) std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(stopped) << server->err();
        ::kill(server->pid(), SIGKILL);
        EXPECT_EQ(server->finish(), 128 + SIGKILL);
    }
    ASSERT_EQ(temporary().size(), 2u) << "the save's temporary file and the mark of its writers";
    const Outcome again = run_plenk({"info", pdf.string()}, as(owner));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(temporary(), std::vector<std::string>{});

    const fs::path out = f / "marked.pdf";
    RunOptions killed_export = as(owner);
    killed_export.pause_at = "temp-created";
    killed_export.while_paused = [](pid_t pid) { ::kill(pid, SIGKILL); };
    const Outcome cut = run_plenk({"export", pdf.string(), "--pdf-out", out.string()}, killed_export);
    ASSERT_TRUE(cut.paused);
    EXPECT_TRUE(entry_exists(plenk::sidecar::lock_path(out)));
    const Outcome exported = run_plenk({"export", pdf.string(), "--pdf-out", out.string()}, as(owner));
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_FALSE(entry_exists(plenk::sidecar::lock_path(out))) << "the killed export's lock file stayed";
    EXPECT_EQ(temporary(), std::vector<std::string>{});
}

// The colleague's page edit is killed after its PDF went in (a team folder): the owner's `plenk mcp`, opening the
// drawing, finishes it and tells the client of the revision the edit replaced, which it leaves at the colleague's
// temporary name.
TEST_F(TeamFoldersCli, TheMemberWhoFinishesACrashedEditIsToldOfTheRevisionItReplaced) {
    const fs::path f = folder("team", owner.uid, team, 02775);
    const fs::path pdf = copy_fixture("set-12.pdf", f, "plan.pdf");
    {
        const int fd = ::open(pdf.c_str(), O_RDONLY | O_CLOEXEC);
        const auto made = plenk::safe_file::made_of(fd);
        if (fd >= 0) ::close(fd);
        if (!made || (made->born_s == 0 && made->born_ns == 0)) GTEST_SKIP() << "the file system keeps no times of birth";
    }
    save_takeoff(pdf, twenty_on_sheet_one());
    give(pdf, owner.uid, team, 0664);
    give(plenk::sidecar::sidecar_path(pdf), owner.uid, team, 0664);
    RunOptions cut = as(colleague);
    cut.env = {{"PLENK_TEST_STOP_AT", "pdf-installed"}};
    const Outcome killed = run_plenk({"delete", pdf.string(), "--pages", "1"}, cut);
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    const auto replaced = plenk::testing::temp_files_of(pdf, "pdf.tmp");
    ASSERT_EQ(replaced.size(), 1u);

    auto server = mcp_as(owner);
    const auto answer = server->ask(call("open_drawing", {{"path", pdf.string()}}).dump());
    ASSERT_TRUE(answer) << server->err();
    const auto json = nlohmann::json::parse(*answer);
    EXPECT_EQ(json["result"]["isError"], false) << *answer;
    EXPECT_NE(text_of(json).find((f / replaced[0]).string() + " was left alone: it is older than " + pdf.string() +
                                 ", so it is the revision that the page edit replaced"),
              std::string::npos)
        << *answer;
    EXPECT_NE(text_of(json).find("(11 pages)"), std::string::npos) << *answer;
    EXPECT_EQ(server->finish(), 0) << server->err();
}

}  // namespace
