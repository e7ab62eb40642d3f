// The window of each member of a team, with real accounts: the owner (plenk-owner) and the colleague (plenk-other),
// each with a private group of their own and both in the office's group (plenk-team) and the team's smaller one
// (plenk-small); a stranger in the office's group only. Each window runs in a process of that member's (the test's
// process runs no other thread as it forks it): its page edits in a sticky share, its saves under the mask 077 and
// what they leave the team, and what it is told when it finishes a colleague's page edit cut short.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/drawing_lock.hpp"
#include "core/safe_file.hpp"
#include "core/sidecar.hpp"
#include "left_shell.hpp"
#include "other_user.hpp"
#include "pdf/ops.hpp"
#include "team_accounts.hpp"
#include "write_failures.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace plenk;
using plenk::test::LeftShell;
using plenk::test::read_text;

namespace {

const fs::path kFixtures = PLENK_FIXTURES_DIR;

using plenk::testing::Account;

bool become(const Account& who, mode_t mask) {
    if (::setgroups(who.groups.size(), who.groups.data()) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0)
        return false;
    ::umask(mask);
    return true;
}

// Runs `body` in a child process of the test as `who`, with the file-creation mask `mask`, as that member's window
// would run; its failures are the test's. `started`, when given, runs in the test's process meanwhile.
void as_member_window(const Account& who, mode_t mask, const std::function<void()>& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!become(who, mask)) ::_exit(2);
        ::alarm(240);
        body();
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the window of " << who.name << " failed (wait status " << status << ")";
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TakeoffData marks_on_sheet_one(int n) {
    TakeoffData d;
    d.categories.push_back(Category{.id = "c1", .name = "Doors", .color = "#D83A3A"});
    for (int i = 0; i < n; ++i)
        d.marks.push_back(Mark{.id = fmt::format("m{}", i), .category_id = "c1", .page = 1, .x = 0.2, .y = 0.3,
                               .w = 0.05, .h = 0.05, .status = MarkStatus::Confirmed});
    return d;
}

class TeamWindow : public plenk::testing::TeamAccounts {
protected:
    // The 12-sheet set with twenty marks on sheet 1, in `f`.
    static fs::path drawing(const fs::path& f) {
        const fs::path pdf = f / "plan.pdf";
        fs::copy_file(kFixtures / "set-12.pdf", pdf);
        EXPECT_TRUE(sidecar::save(pdf, marks_on_sheet_one(20)));
        return pdf;
    }
};

// In an administrator's sticky share the drawing is the colleague's and its takeoff the owner's: the colleague's
// window deletes no page, tells why, and leaves the pair as it was.
TEST_F(TeamWindow, APageEditInAStickyShareChangesNothingAndSaysWhy) {
    const fs::path f = folder("share", 0, team, 03775);
    const fs::path pdf = drawing(f);
    const fs::path takeoff = sidecar::sidecar_path(pdf);
    give(pdf, colleague.uid, team, 0664);
    give(takeoff, owner.uid, team, 0664);
    const std::string pdf_bytes = read_text(pdf), takeoff_bytes = read_text(takeoff);
    as_member_window(colleague, 022, [&] {
        LeftShell s;
        OpenDoc& tab = s.open(pdf);
        s.era.page_tools_confirmed = true;
        s.era.page_action(page_action::Delete{{1}});
        ASSERT_TRUE(s.settle());
        ASSERT_TRUE(s.era.toast_slot.has_value());
        EXPECT_TRUE(s.era.toast_slot->error);
        EXPECT_NE(s.era.toast_slot->text.find(fmt::format(
                      "cannot replace {}: it belongs to another user (plenk-owner), and {} is a sticky folder: only "
                      "they or its owner (root) may replace it",
                      takeoff.string(), f.string())),
                  std::string::npos)
            << s.era.toast_slot->text;
        EXPECT_EQ(tab.page_count(), 12u);
    });
    EXPECT_EQ(read_text(pdf), pdf_bytes);
    EXPECT_EQ(read_text(takeoff), takeoff_bytes);
    EXPECT_EQ(names_in(f), (std::vector<std::string>{"plan.pdf", "plan.pdf.plenk.json"}));
}

// In a team folder of the office's, the owner restricted the PDF to the team (plenk-small, 0660) after its takeoff
// was made with the office's group. The owner's window saves under the mask 077: the takeoff becomes the team's
// (the office outside the team no longer reads it) and the lock file stays the team's to lock, so the colleague's
// window saves too; after it, the owner still reads the takeoff.
TEST_F(TeamWindow, SavesUnderAnyMaskKeepTheTakeoffAndTheLockTheTeams) {
    const fs::path f = folder("office", 0, office, 02775);
    const fs::path pdf = drawing(f);
    const fs::path takeoff = sidecar::sidecar_path(pdf);
    give(takeoff, owner.uid, office, 0664);
    give(pdf, owner.uid, team, 0660);
    const auto save_a_mark = [&](const std::string& id) {
        LeftShell s;
        OpenDoc& tab = s.open(pdf);
        test::add_mark(*tab.doc, id);
        ASSERT_TRUE(s.frames_until([&] {
            s.clock.advance(500ms);
            return !tab.unsaved() && !tab.disk_busy();
        }));
        EXPECT_FALSE(tab.save_error.has_value()) << *tab.save_error;
    };
    const auto the_teams = [&](const std::string& after) {
        SCOPED_TRACE(after);
        expect_the_teams(takeoff);
        const fs::path lock_file = sidecar::lock_path(pdf);
        struct stat st {};
        ASSERT_EQ(::stat(lock_file.c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, team);
        EXPECT_EQ(fmt::format("{:o}", st.st_mode & 07777), "640");
    };
    as_member_window(owner, 077, [&] { save_a_mark("m-owner"); });
    the_teams("the owner's save");
    as_member_window(colleague, 022, [&] { save_a_mark("m-colleague"); });
    the_teams("the colleague's save");
    const auto saved = sidecar::load(pdf);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->marks.size(), 22u);
}

// The owner's window holds a drawing of a team folder when the colleague's page edit of it dies after its PDF went
// in: the window finishes the edit as it follows the new PDF, and tells of the revision the edit replaced, left at
// the colleague's temporary name.
TEST_F(TeamWindow, TheWindowThatFinishesACrashedEditTellsOfTheRevisionItReplaced) {
    const fs::path f = folder("team", owner.uid, team, 02775);
    const fs::path pdf = drawing(f);
    {
        const int fd = ::open(pdf.c_str(), O_RDONLY | O_CLOEXEC);
        const auto made = safe_file::made_of(fd);
        if (fd >= 0) ::close(fd);
        if (!made || (made->born_s == 0 && made->born_ns == 0)) GTEST_SKIP() << "the file system keeps no times of birth";
    }
    give(pdf, owner.uid, team, 0664);
    give(sidecar::sidecar_path(pdf), owner.uid, team, 0664);
    int opened[2], crashed[2];
    ASSERT_EQ(::pipe(opened), 0);
    ASSERT_EQ(::pipe(crashed), 0);
    std::fflush(nullptr);
    const pid_t window = ::fork();
    ASSERT_GE(window, 0);
    if (window == 0) {
        if (!become(owner, 022)) ::_exit(2);
        ::alarm(240);
        LeftShell s;
        OpenDoc& tab = s.open(pdf);
        char c = 'x';
        (void)::write(opened[1], &c, 1);
        (void)::read(crashed[0], &c, 1);
        const bool told = s.frames_until([&] {
            s.clock.advance(200ms);
            return s.era.toast_slot && s.era.toast_slot->text.find("was left alone") != std::string::npos &&
                   tab.page_count() == 11;
        });
        EXPECT_TRUE(told) << (s.era.toast_slot ? s.era.toast_slot->text : std::string("no toast"));
        const auto replaced = plenk::testing::temp_files_of(pdf, "pdf.tmp");
        EXPECT_EQ(replaced.size(), 1u);
        if (told && replaced.size() == 1) {
            EXPECT_NE(s.era.toast_slot->text.find((f / replaced[0]).string() + " was left alone: it is older than " +
                                                  pdf.string() + ", so it is the revision that the page edit replaced"),
                      std::string::npos)
                << s.era.toast_slot->text;
        }
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    char c = 0;
    ASSERT_EQ(::read(opened[0], &c, 1), 1);
    // The colleague's page edit, killed once its PDF is in.
    const pid_t edit = ::fork();
    ASSERT_GE(edit, 0);
    if (edit == 0) {
        if (!become(colleague, 022)) ::_exit(2);
        ::setenv("PLENK_TEST_STOP_AT", "pdf-installed", 1);
        TakeoffData data = *sidecar::load(pdf);
        (void)ops::edit_in_place(pdf, data, PageEdit{PageEdit::Delete{{1}}});
        ::_exit(3);
    }
    int status = 0;
    while (::waitpid(edit, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the edit was not cut short: " << status;
    (void)::write(crashed[1], &c, 1);
    while (::waitpid(window, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the owner's window failed (wait status " << status << ")";
    EXPECT_FALSE(fs::exists(sidecar::journal_path(pdf)));
}

}  // namespace
