// Another user of the same machine, for tests of what other users can see and do: the account "plenk-other",
// made with useradd when it is missing. Acting as it needs root (the tests run as root here and in CI); where that
// is impossible the test skips with the reason `other_user` gives.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plenk::testing {

struct OtherUser {
    uid_t uid = 0;
    gid_t gid = 0;
};

inline std::optional<OtherUser> find_user(const char* name) {
    struct passwd* pw = ::getpwnam(name);
    if (pw == nullptr) return std::nullopt;
    return OtherUser{pw->pw_uid, pw->pw_gid};
}

// The account `name` when it is whole: its user's row and its group's row both written. useradd writes the user's
// row first, so a test that finds the user while another process makes the account may not find the group yet.
inline std::optional<OtherUser> find_whole_user(const char* name) {
    auto user = find_user(name);
    if (!user || ::getgrgid(user->gid) == nullptr) return std::nullopt;
    return user;
}

// The other user, or none with the reason in `why`. The test command makes the account before the tests run
// (tests/setup/other_user.sh); a test program run alone makes it here, one maker at a time, and uses it once it
// is whole.
inline std::optional<OtherUser> other_user(std::string* why) {
    constexpr const char* kName = "plenk-other";
    if (::geteuid() != 0) {
        if (why) *why = "acting as another user needs root";
        return std::nullopt;
    }
    if (auto found = find_whole_user(kName)) return found;
    // Makers on this machine take turns by a lock on the user list itself (useradd locks other files).
    const int list = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
    if (list >= 0)
        while (::flock(list, LOCK_EX) != 0 && errno == EINTR) {
        }
    if (!find_user(kName))
        (void)std::system("useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "
                          "plenk-other >/dev/null 2>&1");
    // A maker outside these tests may still be writing the group's row: wait for it (a bound only against a
    // maker that never finishes).
    std::optional<OtherUser> found;
    for (int i = 0; i < 6000 && !(found = find_whole_user(kName)) && find_user(kName); ++i) ::usleep(10'000);
    if (list >= 0) ::close(list);
    if (found) return found;
    if (why) *why = "the user plenk-other could not be made (useradd failed)";
    return std::nullopt;
}

// The other user, or none after saying why on standard error (the test then skips).
inline std::optional<OtherUser> other_user() {
    std::string why;
    auto user = other_user(&why);
    if (!user) std::fprintf(stderr, "no other user: %s\n", why.c_str());
    return user;
}

// A second account that is not the system's, "plenk-owner", with a private group of its own and a member of the
// groups of team folders (see `team_groups`): a drawing's owner who must be refused what the system's user never is
// (another user's file in a sticky folder), and whose access to a file counts. Made by tests/setup/other_user.sh
// before the tests run; none with the reason in `why` where it is not there, or acting as it is not possible.
inline std::optional<OtherUser> owner_user(std::string* why) {
    if (::geteuid() != 0) {
        if (why) *why = "acting as another user needs root";
        return std::nullopt;
    }
    if (auto found = find_whole_user("plenk-owner")) return found;
    if (why) *why = "the user plenk-owner is not there (tests/setup/other_user.sh makes it)";
    return std::nullopt;
}

// The groups of the tests of team folders (tests/setup/other_user.sh): "plenk-team", a team's wider group, and
// "plenk-small", a smaller group a drawing is restricted to, the other user a member of both. None with the reason
// in `why` where they are not there, or acting as other users is not possible (the tests then skip).
struct TeamGroups {
    gid_t team = 0;
    gid_t small = 0;
};
inline std::optional<TeamGroups> team_groups(std::string* why) {
    const auto user = other_user(why);
    if (!user) return std::nullopt;
    struct group* team = ::getgrnam("plenk-team");
    const std::optional<gid_t> team_gid = team != nullptr ? std::optional<gid_t>(team->gr_gid) : std::nullopt;
    struct group* small = ::getgrnam("plenk-small");
    const std::optional<gid_t> small_gid = small != nullptr ? std::optional<gid_t>(small->gr_gid) : std::nullopt;
    if (!team_gid || !small_gid) {
        if (why) *why = "the groups plenk-team and plenk-small are not there (tests/setup/other_user.sh makes them)";
        return std::nullopt;
    }
    // Their membership as the user database lists it.
    int count = 64;
    std::vector<gid_t> member_of(static_cast<std::size_t>(count));
    if (::getgrouplist("plenk-other", user->gid, member_of.data(), &count) < 0) count = 0;
    member_of.resize(static_cast<std::size_t>(count));
    for (const gid_t g : {*team_gid, *small_gid}) {
        if (std::find(member_of.begin(), member_of.end(), g) == member_of.end()) {
            if (why) *why = "plenk-other is not a member of plenk-team and plenk-small";
            return std::nullopt;
        }
    }
    return TeamGroups{*team_gid, *small_gid};
}

// Runs `step` in a child process as `uid` and `gid`, a member of `groups` too (and of no other group); its answer,
// false when the child could not become that user.
inline bool as_member(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::function<bool()>& step) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        ::_exit(step() ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The permission bits of what stands at `p` (a link itself, not what it leads to); 0 when nothing does.
inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A user id that the user database does not know (no name, no home folder), as in a container started with
// an arbitrary id.
inline uid_t unknown_uid(uid_t from = 42420) {
    for (uid_t uid = from;; ++uid)
        if (::getpwuid(uid) == nullptr) return uid;
}

// Runs `step` in a child process as `uid` and `gid` (in no other group); its answer, false when the child could
// not become that user. `step` may only make system calls and return: it runs in a forked copy of the test.
inline bool as_user(uid_t uid, gid_t gid, const std::function<bool()>& step) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        ::_exit(step() ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool as_user(const OtherUser& user, const std::function<bool()>& step) {
    return as_user(user.uid, user.gid, step);
}

// A process of `user` that holds an exclusive lock (flock) on `file`, opened for reading only, until the value goes.
// Its pipes are closed on exec: a program started meanwhile must not keep it holding.
class HeldBy {
public:
    HeldBy(const OtherUser& user, const std::filesystem::path& file) {
        int ready[2], hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(hold, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(2);
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
            if (::write(ready[1], "x", 1) != 1) ::_exit(4);
            // Holds the lock until the other end goes.
            char c;
            while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        char c;
        ssize_t n;
        while ((n = ::read(ready[0], &c, 1)) < 0 && errno == EINTR) {
        }
        holding_ = n == 1;
        ::close(ready[0]);
    }
    ~HeldBy() { release(); }
    HeldBy(const HeldBy&) = delete;
    HeldBy& operator=(const HeldBy&) = delete;

    bool holding() const { return holding_; }
    // Lets the lock go and waits until the process that held it is gone.
    void release() {
        if (hold_ >= 0) ::close(hold_);
        hold_ = -1;
        int status = 0;
        if (pid_ > 0)
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        pid_ = -1;
        holding_ = false;
    }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    bool holding_ = false;
};

// A process of `user` that swaps two names of a folder (renameat2 with RENAME_EXCHANGE) as fast as it can (or with
// `pause` microseconds after each swap) until the value goes: a real folder or file and a link of theirs to one of
// the user's trade places all the time.
class Swapper {
public:
    Swapper(const OtherUser& user, const std::filesystem::path& a, const std::filesystem::path& b, unsigned pause = 0) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(2);
            for (;;) {
                if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0 &&
                    errno != EINTR)
                    ::_exit(3);
                if (pause != 0) ::usleep(pause);
            }
        }
    }
    ~Swapper() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;

private:
    pid_t pid_ = -1;
};

// Whether this file system can exchange two names (RENAME_EXCHANGE); the two are exchanged once when it can.
inline bool exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
    return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace plenk::testing
