/*
 * Starts programs with their output on pipes, collects what they write and ends whole process
 * groups. spawn gives the write ends to the child and the read ends to its caller, who must close
 * them and reap the child. capture builds on spawn and does both itself, with one deadline for the
 * reading and the exit. Signals go to the negated process id, which reaches the entire group and
 * relies on the child leading one.
 */
#include "models/process.hpp"

#include "models/text.hpp"

#include "core/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include <fmt/format.h>

namespace plenk::models::process {

namespace {

// Closes the ends it still holds; -1 marks one that was not opened or was handed on.
struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    int take_read() { return std::exchange(fd[0], -1); }
};

const char* signal_name(int sig) {
    switch (sig) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGQUIT: return "SIGQUIT";
        case SIGILL: return "SIGILL";
        case SIGTRAP: return "SIGTRAP";
        case SIGABRT: return "SIGABRT";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGKILL: return "SIGKILL";
        case SIGUSR1: return "SIGUSR1";
        case SIGSEGV: return "SIGSEGV";
        case SIGUSR2: return "SIGUSR2";
        case SIGPIPE: return "SIGPIPE";
        case SIGALRM: return "SIGALRM";
        case SIGTERM: return "SIGTERM";
        // describe_status then prints the number alone.
        default: return nullptr;
    }
}

}  // namespace

void end_group(pid_t group, std::chrono::milliseconds grace) noexcept {
    // Zero would become kill(0), which signals the caller's own group.
    if (group <= 0) return;
    ::kill(-group, SIGTERM);
    timespec begin{};
    ::clock_gettime(CLOCK_MONOTONIC, &begin);
    for (;;) {
        int status;
        ::waitpid(group, &status, WNOHANG);  // a leader that exited is reaped, so that it no longer counts
        if (::kill(-group, 0) != 0) return;  // nothing of the group is left
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative and still adds up: from 1.9 s to 3.1 s gives 2000 -
        // 800 = 1200 ms.
        const long long spent = (now.tv_sec - begin.tv_sec) * 1000LL + (now.tv_nsec - begin.tv_nsec) / 1'000'000;
        if (spent >= grace.count()) break;
        const timespec pause{0, 50'000'000};
        ::nanosleep(&pause, nullptr);
    }
    ::kill(-group, SIGKILL);
    int status;
    // Only an interruption repeats the wait; if the leader was already reaped, the call fails with
    // ECHILD and the loop ends.
    while (::waitpid(group, &status, 0) < 0 && errno == EINTR) {
    }
}

// Takes the raw value from waitpid, not an exit code: on Linux 768 reads as "exit status: 3".
std::string describe_status(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        if (const char* name = signal_name(sig)) return fmt::format("signal: {} ({})", sig, name);
        return fmt::format("signal: {}", sig);
    }
    return fmt::format("wait status: {}", status);
}

std::expected<Child, std::string> spawn(const std::filesystem::path& exe, const std::vector<std::string>& args) {
    Pipe out, err;
    // O_CLOEXEC keeps these ends out of other children; a write end inherited there would hold the
    // stream open and delay its end.
    if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    child::Spec spec;
    spec.program = exe;
    spec.args = args;
    // The local server and the small commands about it need nothing beyond what every child gets.
    spec.env = child::environment();
    spec.out = out.fd[1];
    spec.err = err.fd[1];
    const auto pid = child::start(spec);
    if (!pid) return std::unexpected(os_error_text(pid.error()));
    // Taking the read ends keeps them open past this return, while the destructors close the
    // parent's write ends. Without that the reader would not see the end of the stream.
    return Child{*pid, out.take_read(), err.take_read()};
}

std::optional<Output> capture(const std::filesystem::path& exe, const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout) {
    auto child = spawn(exe, args);
    if (!child) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Output result;
    pollfd fds[2] = {{child->out, POLLIN, 0}, {child->err, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_streams = 2;
    bool timed_out = false;
    char buf[8192];
    // Bounded so that a chatty child cannot fill memory.
    constexpr std::size_t kMaxOutput = 1 << 20;
    while (open_streams > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        const int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        // A time-out of poll comes here too; the next round then finds the deadline passed.
        if (n <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // poll ignores negative descriptors, so a closed stream may stay in the array. Any
            // flag counts, because a hang-up can arrive without POLLIN.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            } else if (sinks[i]->size() < kMaxOutput) {
                // Once a sink is full its pipe is still read and the data dropped, or the child
                // would block on writing. The size is tested before the append, so up to 8,191
                // bytes may exceed the bound.
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    if (timed_out) ::kill(-child->pid, SIGKILL);
    int status = 0;
    if (!timed_out) {
        // The streams closed; the child is ending. Give it until the deadline, then make sure.
        while (::waitpid(child->pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                timed_out = true;
                ::kill(-child->pid, SIGKILL);
                break;
            }
            ::usleep(2000);
        }
        // The exit status is not looked at: a program that fails still returns its output.
        if (!timed_out) return result;
    }
    // Both time-out paths arrive here after SIGKILL; the wait keeps the child from remaining a
    // zombie.
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

}  // namespace plenk::models::process
