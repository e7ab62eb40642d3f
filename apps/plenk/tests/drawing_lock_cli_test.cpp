// The drawing's lock as the command line meets it: a command that has to wait for another program says so on
// standard error and goes on waiting (Ctrl+C ends it), and a command on a drawing that is not there (a mistyped name)
// leaves no lock file behind.
#include "plenk_build_paths.hpp"
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/drawing_lock.hpp"
#include "mcp_child.hpp"
#include "other_user.hpp"
#include "run_plenk.hpp"
#include "takeoffs.hpp"
#include "write_failures.hpp"

namespace fs = std::filesystem;
using namespace plenk::test;

namespace {

// plenk running in the background, its standard error read as it comes (its standard output into `out`, if given).
class Running {
public:
    explicit Running(const std::vector<std::string>& args, const fs::path& out = {}) {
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
            ::dup2(out.empty() ? null : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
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

// A command that waited for the drawing's lock reads the drawing and its takeoff where it locked them. Its folder
// renamed meanwhile and another folder with another drawing and takeoff put at its name: info, export and extract
// answer for the drawing and takeoff locked (6 pages, one mark on page 2), and rotate finds no page 9 in it; the
// drawing now at the name is neither read nor changed.
TEST(DrawingLockCli, ACommandThatWaitedReadsTheDrawingWhereItLockedIt) {
    TempDir dir;
    const fs::path folder = dir / "plans", pdf = folder / "plan.pdf", out = dir / "out.txt";
    const fs::path csv = dir / "m.csv", part = dir / "part.pdf";
    const std::string told = "plenk: Waiting for another program to release " + pdf.string() + "\u2026\n";
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Case> cases{
        {{"info", pdf.string()}, 0},
        {{"export", pdf.string(), "--csv", csv.string()}, 0},
        {{"extract", pdf.string(), "--pages", "2", "-o", part.string()}, 0},
        {{"rotate", pdf.string(), "--pages", "9"}, 1},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        fs::create_directory(folder);
        copy_fixture("drawing-set.pdf", folder, "plan.pdf");
        save_takeoff(pdf, marks_on({2}, "Locked doors"));
        const Outcome alone = run_plenk(c.args);
        ASSERT_EQ(alone.status, c.status) << alone.err;
        fs::remove(part);
        fs::remove(plenk::sidecar::sidecar_path(part));

        std::optional<plenk::sidecar::DrawingLock> held;
        auto lock = plenk::sidecar::lock_drawing(pdf, plenk::sidecar::LockMode::Exclusive);
        ASSERT_TRUE(lock) << lock.error().text();
        held.emplace(std::move(*lock));
        Running waiting(c.args, out);
        ASSERT_TRUE(waiting.wait_for(told)) << waiting.err();
        const fs::path moved = dir / ("moved-" + std::to_string(++round));
        fs::rename(folder, moved);
        fs::create_directory(folder);
        copy_fixture("set-12.pdf", folder, "plan.pdf");
        save_takeoff(pdf, marks_on({7, 8, 9}, "Swapped in"));
        const std::string their_pdf = read_file(pdf), their_takeoff = read_file(plenk::sidecar::sidecar_path(pdf));
        held.reset();
        EXPECT_EQ(waiting.finish(), c.status);
        EXPECT_EQ(read_file(out), alone.out);
        EXPECT_EQ(waiting.err(), told + alone.err);
        if (c.args[0] == "export") {
            EXPECT_NE(read_file(csv).find(",Locked doors,1,"), std::string::npos) << read_file(csv);
        }
        if (c.args[0] == "extract") {
            EXPECT_EQ(run_plenk({"info", part.string()}).out.find(part.string() + ": 1 pages"), 0u);
            EXPECT_EQ(mark_pages(load_takeoff(part)), std::vector<std::uint32_t>{1});
        }
        EXPECT_EQ(read_file(pdf), their_pdf);
        EXPECT_EQ(read_file(plenk::sidecar::sidecar_path(pdf)), their_takeoff);
        fs::remove_all(folder);
    }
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

// The fixed temporary names of a page edit's files (the PDF's, its takeoff file's, the journal's, the backup
// pair's) are names other programs write their next version under too, and older versions of this program left
// files there. Another program's file appearing at each of them at each moment of a page edit (before any of ours is
// made, after each one is, once the PDF is staged) is neither in the edit's way nor removed: the edit goes in at
// once, under names of its own, and the drawing and its takeoff stay together.
TEST(DrawingLockCli, AnotherProgramsFileAtATemporaryNameOfAPageEditIsNeitherInTheWayNorRemoved) {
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
        EXPECT_EQ(planted.size(), temps.size());
        for (const auto& name : planted) EXPECT_EQ(read_file(dir / name), "their next version of " + name) << name;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(read_file(pdf), before);
        EXPECT_EQ(mark_pages(load_takeoff(pdf)), (std::vector<std::uint32_t>{1, 2}));
        for (const auto& e : fs::directory_iterator(dir.path())) {
            const std::string name = e.path().filename().string();
            EXPECT_TRUE(!name.ends_with(".tmp") || std::find(temps.begin(), temps.end(), name) != temps.end())
                << name << " was left by the edit";
        }
    }
}

// Every writer killed as it has made its first temporary file (a crash, a power cut) leaves it; the next run of
// the same command removes it, whether the writer noted it in a drawing's lock (page edits, new outputs of a
// drawing) or not (lists, renders, split parts, which their next writer finds in the folder), and writes again.
TEST(DrawingLockCli, EveryWriterKilledWhileItWritesLeavesWhatItsNextRunRemoves) {
    TempDir dir;
    const fs::path pdf = copy_fixture("drawing-set.pdf", dir.path(), "plan.pdf");
    save_takeoff(pdf, marks_on({1, 2}));
    const std::vector<std::vector<std::string>> commands{
        {"rotate", pdf.string(), "--pages", "1"},
        {"delete", pdf.string(), "--pages", "3"},
        {"extract", pdf.string(), "--pages", "1", "-o", (dir / "x.pdf").string()},
        {"merge", pdf.string(), pdf.string(), "-o", (dir / "j.pdf").string()},
        {"split", pdf.string(), "--every", "2", "-o", (dir / "parts").string()},
        {"export", pdf.string(), "--pdf-out", (dir / "f.pdf").string()},
        {"export", pdf.string(), "--csv", (dir / "m.csv").string(), "--summary", (dir / "s.csv").string()},
        {"render", pdf.string(), "--page", "1", "--dpi", "20", "-o", (dir / "r.png").string()},
    };
    const auto temporary = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir.path()))
            if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().string());
        return out;
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + " " + args.back());
        RunOptions options{.pause_at = "temp-created"};
        options.while_paused = [](pid_t pid) { ::kill(pid, SIGKILL); };
        const Outcome killed = run_plenk(args, options);
        ASSERT_TRUE(killed.paused);
        EXPECT_EQ(killed.status, 128 + SIGKILL);
        ASSERT_EQ(temporary().size(), 1u);
        const Outcome again = run_plenk(args);
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(temporary(), std::vector<std::string>{});
    }
}

// Whether a folder was listed, as the system tells it (inotify: reading a folder's names is an access to the folder
// itself), from when the value is made.
class ListingsOf {
public:
    explicit ListingsOf(const std::vector<fs::path>& folders) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (const fs::path& f : folders) watched_ = ::inotify_add_watch(fd_, f.c_str(), IN_ACCESS) >= 0 && watched_;
    }
    ~ListingsOf() { ::close(fd_); }
    ListingsOf(const ListingsOf&) = delete;
    ListingsOf& operator=(const ListingsOf&) = delete;
    bool watched() const { return fd_ >= 0 && watched_; }
    // Whether a folder was listed since the last call.
    bool listed() {
        bool seen = false;
        alignas(struct inotify_event) char buf[64 * 1024];
        for (ssize_t got; (got = ::read(fd_, buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + got;) {
                const auto* e = reinterpret_cast<const struct inotify_event*>(p);
                seen = seen || ((e->mask & IN_ACCESS) && (e->mask & IN_ISDIR) && e->len == 0);
                p += sizeof(struct inotify_event) + e->len;
            }
        }
        return seen;
    }

private:
    int fd_;
    bool watched_ = true;
};

// A folder of drawings may hold any number of names: no writer lists it at every write. A drawing's writers find
// what writers that died left by the record of its lock file; the writers of anything else (lists, renders, split
// parts) by the mark an earlier writer left beside the file (".{name}.plenk.writing", gone once the last writer is
// done): only a writer that finds it lists the folder, and removes what was left. No command lists the folder of
// the drawing or of its outputs unless such a mark stands.
TEST(DrawingLockCli, AWriterListsTheFolderOnlyWhereAnEarlierWriterLeftItsMark) {
    TempDir dir;
    const fs::path pdf = copy_fixture("drawing-set.pdf", dir.path(), "plan.pdf");
    save_takeoff(pdf, marks_on({1, 2}));
    const fs::path out = dir / "out";
    fs::create_directory(out);
    // Each split writes new parts: a folder of its own each round.
    fs::create_directory(out / "parts0");
    fs::create_directory(out / "parts1");
    std::vector<std::vector<std::string>> commands{
        {"rotate", pdf.string(), "--pages", "1"},
        {"delete", pdf.string(), "--pages", "3"},
        {"extract", pdf.string(), "--pages", "1", "-o", (out / "x.pdf").string()},
        {"merge", pdf.string(), pdf.string(), "-o", (out / "j.pdf").string()},
        {"split", pdf.string(), "--every", "2", "-o", (out / "parts0").string()},
        {"export", pdf.string(), "--pdf-out", (out / "f.pdf").string()},
        {"export", pdf.string(), "--csv", (out / "m.csv").string(), "--summary", (out / "s.csv").string()},
        {"render", pdf.string(), "--page", "1", "--dpi", "20", "-o", (out / "r.png").string()},
        {"info", pdf.string()},
    };
    ListingsOf listings({dir.path(), out, out / "parts0", out / "parts1"});
    ASSERT_TRUE(listings.watched());
    for (int round = 0; round < 2; ++round) {
        commands[4].back() = (out / fmt::format("parts{}", round)).string();
        for (const auto& args : commands) {
            SCOPED_TRACE(args[0] + " " + args.back());
            const Outcome r = run_plenk(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_FALSE(listings.listed()) << "the folder was listed";
        }
    }
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().ends_with(".plenk.writing")) << e.path() << " was left";
    (void)listings.listed();

    // A writer of the lists killed once it made its file leaves it and the mark: the next one lists the folder, and
    // removes both; the one after it lists nothing. (The test's own listings are let go of before each run.)
    RunOptions killed{.pause_at = "temp-created"};
    killed.while_paused = [](pid_t pid) { ::kill(pid, SIGKILL); };
    const std::vector<std::string> csv{"export", pdf.string(), "--csv", (out / "m.csv").string()};
    ASSERT_EQ(run_plenk(csv, killed).status, 128 + SIGKILL);
    ASSERT_EQ(plenk::testing::temp_files_of(out / "m.csv", "csv.tmp").size(), 1u);
    EXPECT_TRUE(fs::exists(out / ".m.csv.plenk.writing"));
    (void)listings.listed();
    const Outcome again = run_plenk(csv);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(listings.listed());
    EXPECT_EQ(plenk::testing::temp_files_of(out / "m.csv", "csv.tmp"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(out / ".m.csv.plenk.writing"));
    (void)listings.listed();
    ASSERT_EQ(run_plenk(csv).status, 0);
    EXPECT_FALSE(listings.listed());
}

// A page edit writes only where the drawing's lock reached it, and the stamp its takeoff file records of the PDF is
// read from the drawing it holds, never by the path again: stopped at each of its files while another program puts
// a folder of its own (here a link to the user's private folder, holding another drawing) at the drawing's folder's
// name, it writes the edited drawing, its backup and its takeoff (naming that drawing) in the folder it locked, and
// nothing in the private folder, nor anything of the private drawing.
TEST(DrawingLockCli, APageEditWritesOnlyWhereTheDrawingsLockReachedItAndStampsTheDrawingItHolds) {
    TempDir dir;
    const fs::path team = dir / "team";
    const fs::path moved = dir / "team-moved";
    const fs::path secret = dir / "private";
    fs::create_directories(team);
    fs::create_directories(secret);
    ::chmod(secret.c_str(), 0700);
    const fs::path other = copy_fixture("set-12.pdf", secret, "plan.pdf");
    bool seen = false;
    for (int k = 1; k <= 6; ++k) {
        SCOPED_TRACE(fmt::format("stopped at the temporary file {}", k));
        fs::remove_all(moved);
        if (fs::is_symlink(team)) fs::remove(team);
        fs::create_directories(team);
        const fs::path pdf = copy_fixture("drawing-set.pdf", team, "plan.pdf");
        save_takeoff(pdf, marks_on({1, 2}));
        RunOptions options{.pause_at = fmt::format("temp-created#{}", k)};
        options.while_paused = [&](pid_t) {
            fs::rename(team, moved);
            fs::create_directory_symlink(secret, team);
        };
        const Outcome r = run_plenk({"rotate", pdf.string(), "--pages", "1"}, options);
        if (!r.paused) break;
        seen = true;
        ASSERT_EQ(r.status, 0) << r.err;
        const auto written = plenk::sidecar::load_from(plenk::sidecar::sidecar_path(moved / "plan.pdf"));
        ASSERT_TRUE(written.has_value()) << written.error().text();
        ASSERT_TRUE(written->pdf_stamp);
        EXPECT_FALSE(plenk::sidecar::stamp_matches(*written->pdf_stamp, other)) << "the private drawing's stamp";
        EXPECT_TRUE(plenk::sidecar::stamp_matches(*written->pdf_stamp, moved / "plan.pdf"));
        std::vector<std::string> in_secret;
        for (const auto& e : fs::directory_iterator(secret)) in_secret.push_back(e.path().filename().string());
        EXPECT_EQ(in_secret, std::vector<std::string>{"plan.pdf"});
        EXPECT_TRUE(fs::exists(moved / "plan (original).pdf"));
    }
    EXPECT_TRUE(seen);
}

// Every page tool's takeoff file names the PDF it put in place, read from the very file it staged where its lock
// reached it, never by a path: each is stopped as it makes its first temporary file while another program moves the
// folder it writes in away and puts a link to the user's private folder (holding another drawing) at its name. The
// page edit (delete) and the tools that make a new PDF (extract, merge) write the PDF and its takeoff file, naming
// that PDF, in the folder moved, and nothing in the private folder.
TEST(DrawingLockCli, EveryPageToolStampsTheFileItStagedWhereItsLockReachedIt) {
    TempDir dir;
    const fs::path team = dir / "team", moved = dir / "team-moved", secret = dir / "private", in = dir / "in";
    fs::create_directories(secret);
    fs::create_directories(in);
    ::chmod(secret.c_str(), 0700);
    const fs::path other = copy_fixture("set-12.pdf", secret, "plan.pdf");
    const fs::path a = copy_fixture("drawing-set.pdf", in, "a.pdf"), b = copy_fixture("set-12.pdf", in, "b.pdf");
    save_takeoff(a, marks_on({1, 2}));
    const struct {
        std::vector<std::string> args;
        const char* written;  // in the folder the tool wrote in
    } tools[] = {
        {{"delete", (team / "plan.pdf").string(), "--pages", "1"}, "plan.pdf"},
        {{"extract", a.string(), "--pages", "2,1", "-o", (team / "part.pdf").string()}, "part.pdf"},
        {{"merge", a.string(), b.string(), "-o", (team / "all.pdf").string()}, "all.pdf"},
    };
    for (const auto& tool : tools) {
        SCOPED_TRACE(tool.args[0]);
        fs::remove_all(moved);
        if (fs::is_symlink(team)) fs::remove(team);
        fs::create_directories(team);
        const fs::path pdf = copy_fixture("drawing-set.pdf", team, "plan.pdf");
        save_takeoff(pdf, marks_on({1, 2}));
        RunOptions options{.pause_at = "temp-created#1"};
        options.while_paused = [&](pid_t) {
            fs::rename(team, moved);
            fs::create_directory_symlink(secret, team);
        };
        const Outcome r = run_plenk(tool.args, options);
        ASSERT_TRUE(r.paused);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto written = plenk::sidecar::load_from(plenk::sidecar::sidecar_path(moved / tool.written));
        ASSERT_TRUE(written.has_value()) << written.error().text();
        ASSERT_TRUE(written->pdf_stamp);
        EXPECT_TRUE(plenk::sidecar::stamp_matches(*written->pdf_stamp, moved / tool.written));
        EXPECT_FALSE(plenk::sidecar::stamp_matches(*written->pdf_stamp, other)) << "the private drawing's stamp";
        std::vector<std::string> in_secret;
        for (const auto& e : fs::directory_iterator(secret)) in_secret.push_back(e.path().filename().string());
        EXPECT_EQ(in_secret, std::vector<std::string>{"plan.pdf"});
    }
}

// A page edit of ours killed while it writes leaves files that the next reader or writer of the drawing removes,
// with the lines of the lock file that named them, and nothing else: once one is removed, the user's other programs
// may make a file at its name, or at the fixed name plan.pdf.tmp, and on ext4 such a file gets the inode just freed.
// Neither is ever removed, by a reader (info) or a writer (a page edit), nor in the way.
TEST(DrawingLockCli, ALeftoverOfOursIsRemovedOnceAndAFileMadeInItsPlaceNever) {
    TempDir dir;
    const fs::path pdf = copy_fixture("drawing-set.pdf", dir.path(), "plan.pdf");
    save_takeoff(pdf, marks_on({1, 2}));
    // The name of the staged PDF that a page edit killed leaves.
    const auto killed_edit = [&] {
        const auto before = plenk::testing::temp_files_of(pdf, "pdf.tmp");
        const Outcome killed =
            run_plenk({"rotate", pdf.string(), "--pages", "1"}, {.env = {{"PLENK_TEST_STOP_AT", "pdf-staged"}}});
        EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        std::vector<std::string> left;
        for (const auto& name : plenk::testing::temp_files_of(pdf, "pdf.tmp"))
            if (std::find(before.begin(), before.end(), name) == before.end()) left.push_back(name);
        EXPECT_EQ(left.size(), 1u) << "the edit killed left its staged PDF";
        return left.empty() ? std::string() : left[0];
    };
    const auto inode = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    struct Made {
        fs::path at;
        bool same_inode;
    };
    std::vector<Made> made;
    for (const bool at_its_name : {true, false}) {
        const std::string left = killed_edit();
        ASSERT_FALSE(left.empty());
        const ino_t freed = inode(dir / left);
        const Outcome info = run_plenk({"info", pdf.string()});
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_FALSE(fs::exists(dir / left)) << "a leftover of ours was not removed";
        EXPECT_EQ(read_file(plenk::sidecar::lock_path(pdf)).find(left), std::string::npos)
            << "the line of a leftover removed stays in the lock file";
        const fs::path theirs = at_its_name ? dir / left : dir / "plan.pdf.tmp";
        write_file(theirs, "a file of the user's other program");
        made.push_back({theirs, inode(theirs) == freed});
        for (const auto& args : std::vector<std::vector<std::string>>{{"info", pdf.string()},
                                                                      {"rotate", pdf.string(), "--pages", "2"}}) {
            const Outcome r = run_plenk(args);
            EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
            for (const Made& m : made)
                EXPECT_EQ(read_file(m.at), "a file of the user's other program") << m.at << " after " << args[0];
            EXPECT_EQ(read_file(plenk::sidecar::lock_path(pdf)), "") << "lines of files gone, after " << args[0];
        }
    }
    const auto reused = std::count_if(made.begin(), made.end(), [](const Made& m) { return m.same_inode; });
    std::printf("%zd of %zu files made in a leftover's place got its inode\n", static_cast<std::ptrdiff_t>(reused),
                made.size());
}

}  // namespace
