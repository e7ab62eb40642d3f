/*
 * Starts a program with its standard streams redirected and follows it to its end; two helpers
 * read and write whole files. The constructor spawns the process and keeps this side's pipe ends,
 * through which callers feed input and drain output. Both the timed wait and the running check can
 * reap the process, and they share a flag so that the destructor kills only a child not yet
 * collected.
 */
#include "child.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace plenk::test {

namespace fs = std::filesystem;

Child::Child(const ChildSpec& spec) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // The map holds one value per name, so a change replaces the inherited variable instead of
    // adding a second entry.
    for (const auto& [k, v] : spec.env) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    // These pointers reach into the strings of envs, so that vector must be complete first:
    // growing it could move them.
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int pin[2], pout[2], perr[2];
    // Close-on-exec keeps the original pipe ends out of the child, while the copies dup2 makes on
    // 0, 1 and 2 stay open. Otherwise the child would hold the write end of its own input and
    // never see it end.
    if (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC) || pipe2(perr, O_CLOEXEC)) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (spec.pipe_stdin) posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
    posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A spawned process inherits the caller's signal mask; the empty set keeps signals blocked
    // here from staying blocked there.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(pin[0]);
    // While this process held a write end, draining that pipe would never reach its end.
    close(pout[1]);
    close(perr[1]);
    in_ = pin[1];
    out_ = pout[0];
    err_ = perr[0];
    if (!spec.pipe_stdin) close_stdin();
}

Child::~Child() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_}) {
        if (fd >= 0) close(fd);
    }
}

void Child::write_stdin(const std::string& data) {
    // With SIGPIPE ignored, for the whole process, writing to a child that closed its input
    // returns an error and the remaining data is dropped.
    std::signal(SIGPIPE, SIG_IGN);
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(in_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void Child::close_stdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

static std::string drain(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string Child::read_stdout() { return drain(out_); }
std::string Child::read_stderr() { return drain(err_); }

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            if (WIFEXITED(st)) return WEXITSTATUS(st);
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() > end) {
            // SIGKILL cannot be caught, so the blocking waitpid that follows collects the child
            // soon.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            reaped_ = true;
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool Child::running() {
    if (reaped_) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace plenk::test
