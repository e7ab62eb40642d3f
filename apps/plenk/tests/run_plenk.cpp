/*
 * Starts a program with fork and execve under the conditions a test asks for, collects what it
 * writes, and turns its end into a single status number. The parent prepares strings and pipes,
 * the child applies the options to itself before execve, and the parent then reads until both
 * streams have ended and reaps the child. Small file helpers beside it supply fixtures, read and
 * write whole files and split text into lines. Failures in the parent's setup are thrown, while
 * failures in the child's setup show up only as exit statuses 124 to 127.
 */
#include "plenk_build_paths.hpp"
#include "run_plenk.hpp"

#include "mcp_child.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <chrono>
#include <random>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace plenk::test {

Outcome run_plenk(const std::vector<std::string>& args, const RunOptions& options) {
    int out_pipe[2], err_pipe[2];
    if (options.terminal) {
        // A terminal as standard output, raw so that nothing is translated on the way.
        termios raw {};
        ::cfmakeraw(&raw);
        // The master side lands in slot 0 and the slave in slot 1, the same read and write roles
        // as a pipe, so the code below needs no separate path.
        if (::openpty(&out_pipe[0], &out_pipe[1], nullptr, &raw, nullptr) != 0) throw std::runtime_error("openpty failed");
    } else if (pipe(out_pipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");

    std::vector<std::string> argv_storage{PLENK_CLI_PATH};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into argv_storage, which must not grow or be destroyed before execve;
    // the same holds for envp and env_storage.
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_changes = options.env;
    // Replaces an entry of the same name in options.env.
    if (!options.pause_at.empty()) env_changes["PLENK_TEST_PAUSE_AT"] = options.pause_at;
    auto env_storage = environment_with(env_changes);
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string cwd = options.cwd.string();
    std::string stdout_file = options.stdout_file.string();

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(options.merge_stderr ? out_pipe[1] : err_pipe[1], STDERR_FILENO);
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, STDIN_FILENO);
        if (!stdout_file.empty()) {
            // Opened before the chdir, umask and user change below, so a relative path is resolved
            // in the caller's directory and the caller's rights apply.
            int fd = open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(126);
        }
        if (options.memory_limit) {
            rlimit limit{*options.memory_limit, *options.memory_limit};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
        }
        // What a shell gives its children: the signals of a closed pipe and of a file-size limit end a program
        // that does not see to them itself.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        if (options.file_size_limit) {
            rlimit limit{static_cast<rlim_t>(*options.file_size_limit), static_cast<rlim_t>(*options.file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
        }
        // A pending alarm survives execve, so it still ends the new program; the outcome is then
        // 128 + SIGALRM.
        if (options.timeout_seconds) alarm(*options.timeout_seconds);
        for (int fd : options.closed) close(fd);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        if (options.umask) ::umask(*options.umask);
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups.
        if (options.user && (::setgroups(options.groups.size(), options.groups.data()) != 0 ||
                             ::setgid(options.user->second) != 0 ||
                             ::setuid(options.user->first) != 0))
            _exit(124);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent must drop its own write ends, or the reads below would never see end of file
    // after the child exits.
    close(out_pipe[1]);
    close(err_pipe[1]);

    Outcome result;
    int status = 0;
    bool reaped = false;
    // WUNTRACED makes waitpid return for a stopped child as well as an ended one. A child that
    // ends without stopping is reaped right here, so the final wait must be skipped and this
    // status kept.
    if (!options.pause_at.empty()) {
        // Its output so far stays in the pipes while it stands still.
        while (waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {
        }
        if (WIFSTOPPED(status)) {
            result.paused = true;
            if (options.while_paused) options.while_paused(pid);
            kill(pid, SIGCONT);
        } else {
            reaped = true;
        }
    }
    bool out_open = true, err_open = true;
    if (options.close_stdout_after && *options.close_stdout_after == 0) {
        close(out_pipe[0]);
        out_open = false;
    }
    using Clock = std::chrono::steady_clock;
    // Counted from here, so time spent in while_paused does not use up the limit.
    const auto deadline = Clock::now() + std::chrono::seconds(options.time_limit.value_or(0));
    char buffer[65536];
    while (out_open || err_open) {
        pollfd fds[2];
        int n = 0;
        if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
        if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
        int wait_ms = -1;
        if (options.time_limit) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // The kill is sent once, but the loop goes on in steps of up to 100 ms to gather
            // output still in the pipes.
            if (left <= 0) {
                if (!result.timed_out) kill(pid, SIGKILL);
                result.timed_out = true;
                left = 100;  // the pipes close once the child is gone
            }
            wait_ms = static_cast<int>(left);
        }
        if (poll(fds, n, wait_ms) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            std::size_t room = sizeof buffer;
            bool is_out = fds[i].fd == out_pipe[0];
            // Never reads past the requested count: with a limit of 100000, a full first read of
            // 65536 bytes leaves room for 34464. Room cannot reach 0 here, because the stream is
            // closed as soon as the limit is met.
            if (is_out && options.close_stdout_after) room = std::min(room, *options.close_stdout_after - result.out.size());
            ssize_t got = read(fds[i].fd, buffer, room);
            // Besides end of file, this covers the error Linux reports on a terminal's master once
            // its slave side is closed.
            if (got <= 0) {
                close(fds[i].fd);
                (is_out ? out_open : err_open) = false;
                continue;
            }
            (is_out ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
            if (is_out && options.close_stdout_after && result.out.size() >= *options.close_stdout_after) {
                close(out_pipe[0]);
                out_open = false;
            }
        }
    }
    while (!reaped && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit with 3 gives 3, and a death by SIGKILL (9) gives 137.
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
    return result;
}

std::filesystem::path fixture(const std::string& name) { return std::filesystem::path(PLENK_FIXTURES_DIR) / name; }

std::filesystem::path copy_fixture(const std::string& name, const std::filesystem::path& dir, const std::string& as) {
    auto target = dir / (as.empty() ? name : as);
    std::filesystem::copy_file(fixture(name), target, std::filesystem::copy_options::overwrite_existing);
    return target;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A final newline does not add an empty line, but empty lines in between are kept: "a\n\nb\n"
// gives "a", "" and "b". Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace plenk::test
