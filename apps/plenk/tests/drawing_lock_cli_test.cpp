// The drawing's lock as the command line meets it: a command that has to wait for another program says so on
// standard error and goes on waiting (Ctrl+C ends it), and a command on a drawing that is not there (a mistyped name)
// leaves no lock file behind.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "core/drawing_lock.hpp"
#include "mcp_child.hpp"
#include "other_user.hpp"
#include "run_plenk.hpp"
#include "takeoffs.hpp"

namespace fs = std::filesystem;
using namespace plenk::test;

namespace {

// plenk running in the background, its standard error read as it comes.
class Running {
public:
    explicit Running(const std::vector<std::string>& args) {
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv_storage{PLENK_CLI_PATH};
        argv_storage.insert(argv_storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_storage) argv.push_back(a.data());
        argv.push_back(nullptr);
        auto env_storage = environment_with({});
        std::vector<char*> envp;
        for (auto& e : env_storage) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(err[1], STDERR_FILENO);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(err[1]);
        err_ = err[0];
    }
    ~Running() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)finish();
        }
        if (err_ >= 0) ::close(err_);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& err() const { return text_; }

    // Reads standard error until it holds `wanted`; false when it ended first.
    bool wait_for(const std::string& wanted) {
        while (text_.find(wanted) == std::string::npos) {
            if (!read_some()) return false;
        }
        return true;
    }

    // Reads the rest of standard error and returns the exit status (128 + the signal that ended it).
    int finish() {
        while (read_some()) {
        }
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    bool read_some() {
        if (err_ < 0) return false;
        char buf[4096];
        const ssize_t n = ::read(err_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) {
            ::close(err_);
            err_ = -1;
            return false;
        }
        text_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int err_ = -1;
    std::string text_;
};

// The lock of the drawing held by another program: the other user's where there is one to act as (the lock file of a
// drawing others may read can be opened by them), else this test's own.
class Holder {
public:
    explicit Holder(const fs::path& lock_file) {
        if (auto other = plenk::testing::other_user()) {
            by_other_.emplace(*other, lock_file);
            held_ = by_other_->holding();
            return;
        }
        fd_ = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
        held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
    }
    ~Holder() { release(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    bool held() const { return held_; }
    void release() {
        if (by_other_) by_other_->release();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    std::optional<plenk::testing::HeldBy> by_other_;
    int fd_ = -1;
    bool held_ = false;
};

// A drawing others may read (0644) whose lock another program holds: rotate, info and export wait for it and say
// so ("Waiting for another program to release plan.pdf…") once they have waited a while, and do their work once
// the lock is let go; Ctrl+C ends one that waits, with the drawing as it was. Nothing is said by a command that
// does not wait.
TEST(DrawingLockCli, AWaitIsToldAndGoesOnUntilTheDrawingIsReleasedOrCtrlCEndsIt) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path pdf = copy_fixture("drawing-set.pdf", dir.path(), "plan.pdf");
    ::chmod(pdf.c_str(), 0644);
    // The lock file a first edit made, as open as the drawing.
    const Outcome first = run_plenk({"rotate", pdf.string(), "--pages", "1"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "") << "a command that does not wait says nothing";
    const fs::path lock_file = plenk::sidecar::lock_path(pdf);
    ASSERT_TRUE(fs::exists(lock_file));
    const std::string told = "plenk: Waiting for another program to release " + pdf.string() + "\u2026\n";

    const std::vector<std::vector<std::string>> commands{
        {"rotate", pdf.string(), "--pages", "2"},
        {"info", pdf.string()},
        {"export", pdf.string(), "--csv", (dir / "m.csv").string()},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        Holder holder(lock_file);
        ASSERT_TRUE(holder.held());
        Running waiting(args);
        ASSERT_TRUE(waiting.wait_for(told)) << waiting.err();
        holder.release();
        EXPECT_EQ(waiting.finish(), 0) << waiting.err();
        EXPECT_EQ(waiting.err(), told) << "told once, and nothing else";
    }
    EXPECT_TRUE(fs::exists(dir / "m.csv"));

    const std::string before = read_file(pdf);
    Holder holder(lock_file);
    ASSERT_TRUE(holder.held());
    Running waiting({"rotate", pdf.string(), "--pages", "1"});
    ASSERT_TRUE(waiting.wait_for(told)) << waiting.err();
    ::kill(waiting.pid(), SIGINT);
    EXPECT_EQ(waiting.finish(), 128 + SIGINT);
    holder.release();
    EXPECT_EQ(read_file(pdf), before);
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

// A command on a drawing that is not there fails and leaves the folder as it was: no lock file for the mistyped
// name, nor for an output it would have made.
TEST(DrawingLockCli, AMistypedDrawingLeavesNoLockFile) {
    TempDir dir;
    const fs::path typo = dir / "typo.pdf";
    const std::vector<std::vector<std::string>> commands{
        {"delete", typo.string(), "--pages", "1"},
        {"rotate", typo.string(), "--pages", "1"},
        {"info", typo.string()},
        {"extract", typo.string(), "--pages", "1", "-o", (dir / "out.pdf").string()},
        {"export", typo.string(), "--csv", (dir / "m.csv").string()},
        {"split", typo.string(), "--every", "1", "-o", (dir / "parts").string()},
    };
    for (const auto& args : commands) {
        const Outcome r = run_plenk(args);
        EXPECT_EQ(r.status, 1) << args[0] << ": " << r.err;
        EXPECT_NE(r.err.find("typo.pdf"), std::string::npos) << args[0] << ": " << r.err;
        EXPECT_TRUE(fs::is_empty(dir.path())) << args[0];
    }
}

// The temporary names of a page edit (the PDF's, its takeoff file's, the journal's, the backup pair's) are names
// other programs write their next version under too. Another program's file appearing at each of them at each
// moment of a page edit (before any of ours is made, after each one is, once the PDF is staged) is never removed:
// the edit goes in, or it is refused naming the file, and the drawing and its takeoff stay together. A page edit of
// ours killed while it writes leaves files that the next one removes.
TEST(DrawingLockCli, AnotherProgramsFileAtATemporaryNameOfAPageEditIsNeverRemoved) {
    const std::vector<std::string> temps{"plan.pdf.tmp", "plan.pdf.plenk.json.tmp", ".plan.pdf.plenk.journal.tmp",
                                         "plan (original).pdf.tmp", "plan (original).pdf.plenk.json.tmp"};
    for (const char* moment : {"pdf-opened", "temp-created#1", "temp-created#3", "pdf-staged"}) {
        SCOPED_TRACE(moment);
        TempDir dir;
        const fs::path pdf = copy_fixture("drawing-set.pdf", dir.path(), "plan.pdf");
        save_takeoff(pdf, marks_on({1, 2}));
        const std::string before = read_file(pdf);
        std::vector<std::string> planted;
        RunOptions options{.pause_at = moment};
        options.while_paused = [&](pid_t) {
            for (const auto& name : temps) {
                if (fs::exists(fs::symlink_status(dir / name))) continue;
                write_file(dir / name, "their next version of " + name);
                planted.push_back(name);
            }
        };
        const Outcome r = run_plenk({"rotate", pdf.string(), "--pages", "1"}, options);
        ASSERT_TRUE(r.paused);
        for (const auto& name : planted) EXPECT_EQ(read_file(dir / name), "their next version of " + name) << name;
        for (const auto& name : temps) {
            if (std::find(planted.begin(), planted.end(), name) == planted.end()) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name << " was left by the edit";
            }
        }
        if (r.status == 0) {
            EXPECT_NE(read_file(pdf), before);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(": a file this program did not leave is there"), std::string::npos) << r.err;
            EXPECT_EQ(read_file(pdf), before);
        }
        EXPECT_EQ(mark_pages(load_takeoff(pdf)), (std::vector<std::uint32_t>{1, 2}));
    }

    TempDir dir;
    const fs::path pdf = copy_fixture("drawing-set.pdf", dir.path(), "plan.pdf");
    save_takeoff(pdf, marks_on({1, 2}));
    const Outcome killed = run_plenk({"rotate", pdf.string(), "--pages", "1"}, {.env = {{"PLENK_TEST_STOP_AT", "pdf-staged"}}});
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    ASSERT_TRUE(fs::exists(dir / "plan.pdf.tmp")) << "the edit killed left its staged PDF";
    const Outcome again = run_plenk({"rotate", pdf.string(), "--pages", "1"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_FALSE(fs::exists(dir / "plan.pdf.tmp")) << "a leftover of ours was not removed";
}

}  // namespace
