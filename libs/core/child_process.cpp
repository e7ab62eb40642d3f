#include "core/child_process.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace plenk::child {

namespace {

// Everything the new process needs, made before the fork: after it the child only makes system calls.
struct Prepared {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string cwd;
    int fds[3] = {-1, -1, -1};
    pid_t parent = 0;
    sigset_t no_signals;

    explicit Prepared(const Spec& spec) : program(spec.program.native()), env(spec.env) {
        args.push_back(program);
        args.insert(args.end(), spec.args.begin(), spec.args.end());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (spec.cwd) cwd = spec.cwd->native();
        fds[0] = spec.in;
        fds[1] = spec.out;
        fds[2] = spec.err;
        parent = ::getpid();
        sigemptyset(&no_signals);
    }
};

[[noreturn]] void fail_in_child(int report, int error) {
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

// Runs in the new process, between fork and exec.
[[noreturn]] void become(const Prepared& p, int report) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // This program may have ended between the fork and the line above, too early for the signal.
    if (::getppid() != p.parent) ::_exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    ::sigprocmask(SIG_SETMASK, &p.no_signals, nullptr);
    // The three descriptors are first moved above 2, so that putting one in place cannot close another.
    int fds[3] = {p.fds[0], p.fds[1], p.fds[2]};
    for (int& fd : fds) {
        if (fd < 0) fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd >= 0 && fd <= 2) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) fail_in_child(report, errno);
    }
    for (int i = 0; i < 3; ++i)
        if (::dup2(fds[i], i) < 0) fail_in_child(report, errno);
    if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) != 0) fail_in_child(report, errno);
    ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
    fail_in_child(report, errno);
}

std::expected<pid_t, int> fork_exec(const Prepared& p) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
    const pid_t pid = ::fork();
    if (pid == 0) become(p, report[1]);
    const int fork_error = errno;
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return std::unexpected(fork_error);
    }
    ::setpgid(pid, pid);  // also from here, so that the group exists before anyone signals it
    int child_error = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof child_error)) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(child_error);
    }
    return pid;
}

// The thread every child is forked from. It is started on the first start and runs until the process ends, so
// the children's parent-death signal comes only with the end of the process.
class Forker {
public:
    static Forker& instance() {
        static Forker* forker = new Forker;  // never destroyed: its thread may be waiting when the process exits
        return *forker;
    }

    std::expected<pid_t, int> run(const Prepared& p) {
        std::unique_lock lock(mutex_);
        if (!started_) {
            try {
                std::thread([this] { loop(); }).detach();
            } catch (const std::system_error& e) {
                return std::unexpected(e.code().value() ? e.code().value() : EAGAIN);
            }
            started_ = true;
        }
        Job job{&p, std::nullopt};
        jobs_.push_back(&job);
        wake_.notify_one();
        done_.wait(lock, [&] { return job.result.has_value(); });
        return *job.result;
    }

private:
    struct Job {
        const Prepared* prepared;
        std::optional<std::expected<pid_t, int>> result;
    };

    void loop() {
        // Signals are handled by the program's other threads.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        pthread_setname_np(pthread_self(), "plenk-spawn");
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !jobs_.empty(); });
            Job* job = jobs_.front();
            jobs_.pop_front();
            lock.unlock();
            auto result = fork_exec(*job->prepared);
            lock.lock();
            job->result = result;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Job*> jobs_;
    bool started_ = false;
};

}  // namespace

const Allow kCommon{
    {"PATH", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "TZ", "TMPDIR", "ASAN_OPTIONS", "LSAN_OPTIONS",
     "UBSAN_OPTIONS", "TSAN_OPTIONS"},
    {"LC_", "XDG_", "PLENK_TEST_"},
};

const Allow kDesktop{
    {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "DESKTOP_SESSION", "BROWSER",
     "KDE_FULL_SESSION", "KDE_SESSION_VERSION", "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID",
     "XCURSOR_THEME", "XCURSOR_SIZE", "NO_AT_BRIDGE"},
    {"GTK_", "GDK_", "QT_"},
};

namespace {

bool allows(const Allow& allow, std::string_view name) {
    return std::find(allow.names.begin(), allow.names.end(), name) != allow.names.end() ||
           std::any_of(allow.prefixes.begin(), allow.prefixes.end(),
                       [&](const std::string& prefix) { return name.starts_with(prefix); });
}

// Variables that make a shell run code of their own choosing: the file a non-interactive bash reads first
// (BASH_ENV; ENV for sh), and functions exported into bash (BASH_FUNC_name%%). The tools a child runs start shells,
// so these are never passed on, whatever an allow list's names or prefixes take in.
bool runs_code(std::string_view name) {
    return name == "BASH_ENV" || name == "ENV" || name.starts_with("BASH_FUNC_");
}

}  // namespace

bool passed(std::string_view name, const Allow& allow) {
    return !runs_code(name) && (allows(kCommon, name) || allows(allow, name));
}

std::vector<std::string> environment(const Allow& allow, const std::vector<std::pair<std::string, std::string>>& set) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const auto equals = entry.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view name = entry.substr(0, equals);
        const bool replaced = std::any_of(set.begin(), set.end(), [&](const auto& kv) { return kv.first == name; });
        if (!replaced && passed(name, allow)) out.emplace_back(entry);
    }
    for (const auto& [name, value] : set) out.push_back(name + "=" + value);
    return out;
}

std::vector<std::filesystem::path> path_folders() {
    std::vector<std::filesystem::path> out;
    const char* path = std::getenv("PATH");
    if (path == nullptr) return out;
    std::string_view rest(path);
    for (;;) {
        const auto colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (!entry.empty() && entry.front() == '/') {
            std::filesystem::path folder{std::string(entry)};
            if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(std::move(folder));
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return out;
}

std::optional<std::filesystem::path> find_program(std::string_view program) {
    for (const auto& folder : path_folders()) {
        const std::filesystem::path candidate = folder / std::string(program);
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::expected<pid_t, int> start(const Spec& spec) {
    const Prepared prepared(spec);
    return Forker::instance().run(prepared);
}

}  // namespace plenk::child
