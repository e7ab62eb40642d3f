// The group of what is written beside a drawing or made of it. A drawing restricted by chgrp to a smaller group
// than its folder's (0640) keeps its group through every writer, and so do its takeoff file, its backup, its lock
// file and every output made of it: in a team folder (setgid, whose group a new file takes) and in a plain folder
// (where a new file takes the writer's). Where the writer may not give that group (not a member of it), nobody
// gains read access that the drawing did not give them. Real accounts act: the writer is plenk-other, a member of
// plenk-team and plenk-small, or a user of no name in plenk-team only; a stranger in plenk-team and a member of
// plenk-small look at what was written.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/drawing_lock.hpp"
#include "core/sidecar.hpp"
#include "mcp_child.hpp"
#include "other_user.hpp"
#include "run_plenk.hpp"
#include "takeoffs.hpp"

namespace fs = std::filesystem;
using namespace plenk::test;

namespace {

using plenk::testing::as_member;
using plenk::testing::TeamGroups;

// A user of the machine and the groups they are in.
struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    bool in(gid_t g) const { return gid == g || std::find(groups.begin(), groups.end(), g) != groups.end(); }
};

bool can_read(const Account& who, const fs::path& p) {
    return as_member(who.uid, who.gid, who.groups, [&] {
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    });
}

struct stat status_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

class FileGroups : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        groups = plenk::testing::team_groups(&why);
        if (!groups) GTEST_SKIP() << why;
        const auto other = plenk::testing::other_user();
        member = Account{other->uid, other->gid, {groups->team, groups->small}};
        const uid_t u = plenk::testing::unknown_uid();
        outsider = Account{u, u, {groups->team}};
        const uid_t s = plenk::testing::unknown_uid(u + 1);
        stranger = Account{s, s, {groups->team}};
        const uid_t r = plenk::testing::unknown_uid(s + 1);
        reader = Account{r, r, {groups->small}};
        ::chmod(dir.path().c_str(), 0755);
    }

    // A folder of `writer`'s: a team folder (setgid, of the team's group, the team may write it) or a plain one (of
    // the writer's group, only the writer may write it), holding two drawings with their takeoff files, each
    // restricted to the small group (0640).
    struct Folder {
        fs::path path, pdf, other;
    };
    Folder folder(const std::string& name, const Account& writer, bool team) {
        Folder f;
        f.path = dir / name;
        fs::create_directory(f.path);
        EXPECT_EQ(::chown(f.path.c_str(), writer.uid, team ? groups->team : writer.gid), 0);
        ::chmod(f.path.c_str(), team ? 02775 : 0755);
        f.pdf = copy_fixture("set-12.pdf", f.path, "plan.pdf");
        save_takeoff(f.pdf, marks_on({1, 2, 3}));
        f.other = copy_fixture("drawing-set.pdf", f.path, "other.pdf");
        save_takeoff(f.other, marks_on({1}));
        for (const fs::path& p : {f.pdf, f.other}) {
            for (const fs::path& file : {p, plenk::sidecar::sidecar_path(p)}) {
                EXPECT_EQ(::chown(file.c_str(), writer.uid, groups->small), 0);
                ::chmod(file.c_str(), 0640);
            }
        }
        return f;
    }
    RunOptions as(const Account& writer) const {
        RunOptions options{.umask = mode_t{022}};
        options.user = std::pair(writer.uid, writer.gid);
        options.groups = writer.groups;
        return options;
    }
    // A home folder of the writer's, for `plenk mcp`.
    fs::path home_of(const Account& writer) {
        const fs::path home = dir / fmt::format("home-{}", writer.uid);
        fs::create_directories(home);
        EXPECT_EQ(::chown(home.c_str(), writer.uid, writer.gid), 0);
        ::chmod(home.c_str(), 0700);
        return home;
    }

    // What everything written from a 0640 drawing of the small group is: of that group where the writer is in it,
    // no more open than the drawing, and never readable by the stranger; the member of the small group reads it
    // where the writer could give it the group. Else its group has no bit at all (everyone has none).
    void expect_kept(const fs::path& file, const Account& writer) {
        SCOPED_TRACE(file.string());
        const struct stat st = status_of(file);
        const unsigned mode = st.st_mode & 07777u;
        EXPECT_EQ(mode & ~0640u, 0u) << fmt::format("{:o}", mode);
        if (writer.in(groups->small)) {
            EXPECT_EQ(st.st_gid, groups->small) << "the file does not keep the drawing's group";
            EXPECT_TRUE(can_read(reader, file)) << "a member of the drawing's group lost access";
        } else {
            EXPECT_EQ(mode & 070u, 0u) << fmt::format("{:o}, group {}", mode, st.st_gid);
        }
        EXPECT_FALSE(can_read(stranger, file)) << "a stranger of the folder's group reads it";
    }

    plenk::testing::TempDir dir;
    std::optional<TeamGroups> groups;
    Account member, outsider, stranger, reader;
};

// Every writer, as a writer in the drawing's group and as one who is not, in a team folder and in a plain folder:
// page edits (the drawing, its takeoff file, the backup pair, the lock file), extract, split, merge, export, render,
// and a save of `plenk mcp`.
TEST_F(FileGroups, EveryWriterKeepsTheDrawingsGroupOrGivesItsGroupNothing) {
    struct Writer {
        const char* name;
        const Account* account;
    };
    for (const Writer& w : {Writer{"a writer in the drawing's group", &member},
                            Writer{"a writer not in the drawing's group", &outsider}}) {
        for (const bool team : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {}", w.name, team ? "team folder" : "plain folder"));
            const Account& writer = *w.account;
            const Folder f = folder(fmt::format("f-{}-{}", writer.uid, team), writer, team);
            const auto at = [&](const std::string& name) { return f.path / name; };
            const auto takeoff = [](const fs::path& p) { return plenk::sidecar::sidecar_path(p); };
            struct Row {
                std::vector<std::string> args;
                std::vector<fs::path> written;
            };
            const fs::path backup = at("plan (original).pdf");
            const std::vector<Row> rows{
                {{"rotate", f.pdf.string(), "--pages", "1"},
                 {f.pdf, takeoff(f.pdf), backup, takeoff(backup), plenk::sidecar::lock_path(f.pdf)}},
                {{"delete", f.pdf.string(), "--pages", "12"}, {f.pdf, takeoff(f.pdf)}},
                {{"extract", f.pdf.string(), "--pages", "1", "-o", at("x.pdf").string()},
                 {at("x.pdf"), takeoff(at("x.pdf"))}},
                {{"split", f.pdf.string(), "--every", "6", "-o", at("parts").string()},
                 {at("parts") / "plan_001.pdf", takeoff(at("parts") / "plan_001.pdf"), at("parts") / "plan_002.pdf"}},
                {{"merge", f.pdf.string(), f.other.string(), "-o", at("m.pdf").string()},
                 {at("m.pdf"), takeoff(at("m.pdf"))}},
                {{"export", f.pdf.string(), "--pdf-out", at("f.pdf").string(), "--csv", at("r.csv").string(),
                  "--summary", at("s.csv").string()},
                 {at("f.pdf"), at("r.csv"), at("s.csv")}},
                {{"render", f.pdf.string(), "--page", "1", "--dpi", "10", "--markups", "-o", at("r.png").string()},
                 {at("r.png")}},
            };
            for (const Row& row : rows) {
                SCOPED_TRACE(row.args[0]);
                const Outcome r = run_plenk(row.args, as(writer));
                ASSERT_EQ(r.status, 0) << r.err;
                for (const fs::path& file : row.written) expect_kept(file, writer);
            }
            // A save of `plenk mcp` replaces the takeoff file.
            const std::string before = read_file(takeoff(f.pdf));
            McpChild server(PLENK_CLI_PATH, {"mcp", f.pdf.string()},
                            {{"HOME", home_of(writer).string()}, {"XDG_DATA_HOME", std::nullopt}}, [&] {
                                return ::setgroups(writer.groups.size(), writer.groups.data()) == 0 &&
                                       ::setgid(writer.gid) == 0 && ::setuid(writer.uid) == 0;
                            });
            const nlohmann::json call = {{"jsonrpc", "2.0"},
                                         {"id", 1},
                                         {"method", "tools/call"},
                                         {"params", {{"name", "create_category"}, {"arguments", {{"name", "Windows"}}}}}};
            const auto answer = server.ask(call.dump());
            ASSERT_TRUE(answer) << server.err();
            EXPECT_EQ(server.finish(), 0) << server.err();
            EXPECT_NE(read_file(takeoff(f.pdf)), before) << *answer;
            expect_kept(takeoff(f.pdf), writer);
        }
    }
}

// The temporary files of a page edit in a team folder, each looked at as it is made, the journal and the lock file
// are never open to a stranger of the folder's group: they are of the drawing's group from the start. A lock file
// that an earlier version made of the folder's group is given the drawing's.
TEST_F(FileGroups, ThePartsOfAnEditInATeamFolderAreNeverTheTeamsToRead) {
    const Folder f = folder("edit", member, true);
    const auto journal_and_lock = [&](const std::string& pages) {
        RunOptions options = as(member);
        options.pause_at = "journal-written";
        bool looked = false;
        options.while_paused = [&](pid_t) {
            looked = true;
            for (const fs::path& p : {plenk::sidecar::journal_path(f.pdf), plenk::sidecar::lock_path(f.pdf)}) {
                EXPECT_EQ(status_of(p).st_gid, groups->small) << p;
                EXPECT_FALSE(can_read(stranger, p)) << p;
            }
        };
        const Outcome r = run_plenk({"rotate", f.pdf.string(), "--pages", pages}, options);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(looked);
    };
    // The first edit makes the lock file.
    journal_and_lock("2");
    int seen = 0;
    for (int k = 1; k <= 8; ++k) {
        RunOptions options = as(member);
        options.pause_at = fmt::format("temp-created#{}", k);
        options.while_paused = [&](pid_t) {
            for (const auto& e : fs::directory_iterator(f.path)) {
                if (!e.path().filename().string().ends_with(".tmp")) continue;
                ++seen;
                EXPECT_NE(status_of(e.path()).st_gid, groups->team) << e.path();
                EXPECT_FALSE(can_read(stranger, e.path())) << e.path();
            }
        };
        const Outcome r = run_plenk({"rotate", f.pdf.string(), "--pages", "1"}, options);
        ASSERT_EQ(r.status, 0) << r.err;
        if (!r.paused) break;
    }
    EXPECT_GE(seen, 4) << "the backup pair, the PDF, its takeoff file and the journal are written through temporary files";
    // A lock file of the team's group, as an earlier version made it.
    const fs::path lock = plenk::sidecar::lock_path(f.pdf);
    ASSERT_EQ(::chown(lock.c_str(), member.uid, groups->team), 0);
    ::chmod(lock.c_str(), 0640);
    journal_and_lock("3");
}

}  // namespace
