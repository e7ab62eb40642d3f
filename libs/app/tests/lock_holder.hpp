// Another process holding a drawing's lock, for the tests of the window beside other programs.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "child.hpp"
#include "core/drawing_lock.hpp"

namespace plenk::test {

// The program `name` as found on PATH; empty when it is not installed.
inline std::filesystem::path on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::filesystem::path candidate = std::filesystem::path(std::string(rest.substr(0, colon))) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return {};
}

// Another process holding the drawing's lock (as `plenk export` or `flock -s` does) until it is released.
class LockHolder {
public:
    LockHolder(const std::filesystem::path& pdf, bool exclusive)
        : lock_file_(plenk::sidecar::lock_path(std::filesystem::canonical(pdf))), child_(spec(lock_file_, exclusive)) {}
    ~LockHolder() { release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // Waits until the other process holds the lock (our own try to take it fails).
    bool held() {
        using namespace std::chrono_literals;
        for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
            const int fd = ::open(lock_file_.c_str(), O_RDWR | O_CLOEXEC);
            if (fd >= 0) {
                const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
                ::close(fd);
                if (!free) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    void release() {
        if (std::exchange(released_, true)) return;
        ::kill(child_.pid(), SIGTERM);
        (void)child_.wait(std::chrono::seconds(10));
    }

private:
    static ChildSpec spec(const std::filesystem::path& file, bool exclusive) {
        ChildSpec s;
        // The shell becomes the sleep that keeps the locked descriptor: ending it releases the lock.
        s.argv = {"/bin/sh", "-c", std::string("exec 9<>\"$0\" && flock ") + (exclusive ? "-x" : "-s") +
                                       " 9 && exec sleep 120",
                  file.string()};
        s.pipe_stdin = false;
        return s;
    }
    std::filesystem::path lock_file_;
    Child child_;
    bool released_ = false;
};

}  // namespace plenk::test
