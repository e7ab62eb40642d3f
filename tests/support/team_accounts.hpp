// A team on one machine, with real accounts, for the tests of team folders: the owner (plenk-owner) and the colleague
// (plenk-other), each with a private group of their own and both in the office's group (plenk-team) and the team's
// smaller one (plenk-small), and a stranger in the office's group only (an account of no name). The test skips,
// saying why, where the accounts or the groups are not there (tests/setup/other_user.sh makes them).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "other_user.hpp"
#include "temp_dir.hpp"

namespace plenk::testing {

// A member acting in a test: its name as the test's messages give it, its user, its own group and the groups it is
// a member of besides.
struct Account {
    const char* name = "";
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// Whether `who` can open `p` with `flags`: in a process of theirs, not through a link at its end, not waiting.
inline bool can_open(const Account& who, const std::filesystem::path& p, int flags) {
    return as_member(who.uid, who.gid, who.groups, [&] {
        const int fd = ::open(p.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    });
}

// The team, and a temporary folder that all of them may enter, for the folders of a test.
class TeamAccounts : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        const auto groups = team_groups(&why);
        const auto owner_account = owner_user(&why);
        if (!groups || !owner_account) GTEST_SKIP() << why;
        office = groups->team;
        team = groups->small;
        const auto other = other_user();
        owner = Account{"the owner", owner_account->uid, owner_account->gid, {office, team}};
        colleague = Account{"the colleague", other->uid, other->gid, {office, team}};
        const uid_t s = unknown_uid();
        stranger = Account{"a stranger", s, s, {office}};
        ::chmod(dir.path().c_str(), 0755);
    }

    // The folder `name` in the test's folder, of `uid` and `gid` with the bits `mode`.
    std::filesystem::path folder(const std::string& name, uid_t uid, gid_t gid, unsigned mode) {
        const std::filesystem::path f = dir / name;
        std::filesystem::create_directory(f);
        EXPECT_EQ(::chown(f.c_str(), uid, gid), 0);
        ::chmod(f.c_str(), mode);
        return f;
    }
    // Makes `p` of `uid` and `gid`, with the bits `mode`.
    static void give(const std::filesystem::path& p, uid_t uid, gid_t gid, unsigned mode) {
        ASSERT_EQ(::chown(p.c_str(), uid, gid), 0) << p;
        ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
    }

    // Expects the takeoff file `takeoff` to be the team's: of the team's group, which reads and writes it (0660),
    // read by the owner and the colleague, and not by the stranger of the office.
    void expect_the_teams(const std::filesystem::path& takeoff) const {
        struct stat st {};
        ASSERT_EQ(::stat(takeoff.c_str(), &st), 0) << takeoff;
        EXPECT_EQ(st.st_gid, team);
        EXPECT_EQ(fmt::format("{:o}", st.st_mode & 07777), "660");
        for (const Account* member : {&owner, &colleague}) {
            EXPECT_TRUE(can_open(*member, takeoff, O_RDONLY)) << member->name << " can't read the takeoff";
        }
        EXPECT_FALSE(can_open(stranger, takeoff, O_RDONLY)) << "the office reads the team's takeoff";
    }

    TempDir dir;
    gid_t office = 0, team = 0;  // the office's group (plenk-team) and the team's (plenk-small)
    Account owner, colleague, stranger;
};

}  // namespace plenk::testing
