// Benchmarks of the desktop window, run on an X display (for example under xvfb-run):
//   start-up: time from starting quorbel to its window being mapped, which happens right after the first
//             frame has been drawn (median and range of 10 runs);
//   idle:     CPU time and system calls of the idle window over 10 s (the target is no frames at all,
//             so no CPU time and no calls).
#include "plenk_build_paths.hpp"
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

pid_t spawn_quorbel(const fs::path& data) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (kv.rfind("XDG_DATA_HOME=", 0) == 0 || kv.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) continue;
        env.push_back(kv);
    }
    env.push_back("XDG_DATA_HOME=" + data.string());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/plenk-bench-bus");
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(PLENK_QUORBEL_PATH), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data()) != 0) return -1;
    return pid;
}

long window_pid(Display* d, Window w) {
    Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
            Success &&
        data && n == 1) {
        pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return pid;
}

// Starts quorbel and waits for its window to be mapped; the elapsed time, or a negative value on failure.
double start_and_wait(Display* d, const fs::path& data, pid_t& pid) {
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XSync(d, True);
    const auto t0 = Clock::now();
    pid = spawn_quorbel(data);
    if (pid < 0) return -1;
    const auto limit = t0 + std::chrono::seconds(30);
    while (Clock::now() < limit) {
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == MapNotify && window_pid(d, ev.xmap.window) == pid) {
                return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return -1;
}

void stop(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    auto close = s.rfind(')');
    std::istringstream rest(s.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; rest >> x;) f.push_back(x);
    // Fields after the name: state is 3rd overall, utime 14th and stime 15th.
    return std::stol(f[11]) + std::stol(f[12]);
}

long io_field(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    for (std::string k; in >> k;) {
        long v = 0;
        in >> v;
        if (k == name + ":") return v;
    }
    return -1;
}

}  // namespace

int main() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "no X display: run under xvfb-run\n");
        return 1;
    }
    const fs::path data = fs::temp_directory_path() / ("plenk-bench-" + std::to_string(getpid()));
    fs::create_directories(data);

    std::vector<double> times;
    for (int i = 0; i < 10; ++i) {
        pid_t pid = -1;
        const double ms = start_and_wait(d, data, pid);
        if (ms < 0) {
            std::fprintf(stderr, "the window did not appear\n");
            return 1;
        }
        times.push_back(ms);
        stop(pid);
    }
    std::sort(times.begin(), times.end());
    std::printf("start-up to first frame: median %.1f ms, min %.1f ms, max %.1f ms (10 runs)\n", times[5],
                times.front(), times.back());

    pid_t pid = -1;
    if (start_and_wait(d, data, pid) < 0) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let the settle frames after mapping pass
    const long t0 = cpu_ticks(pid), r0 = io_field(pid, "syscr"), w0 = io_field(pid, "syscw");
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const long t1 = cpu_ticks(pid), r1 = io_field(pid, "syscr"), w1 = io_field(pid, "syscw");
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::printf("idle over 10 s: %.2f%% CPU (%ld ticks of 1/%.0f s), %ld read and %ld write calls\n",
                100.0 * static_cast<double>(t1 - t0) / hz / 10.0, t1 - t0, hz, r1 - r0, w1 - w0);
    stop(pid);
    XCloseDisplay(d);
    fs::remove_all(data);
    return 0;
}
