#pragma once
// Whole-process comparisons for the benchmarks: both sides are started the same way (fork and exec, standard output
// and error to /dev/null), run alternately (ours, theirs, ours, theirs...), and reported as medians of wall time and
// of peak resident memory, with the ratio ours / theirs (below 1: ours is faster or smaller). CPU time (user and
// system, every thread) is kept too: on a busy machine it moves less than wall time.

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace plenk::bench {

struct ProcessRun {
    double ms = 0;
    double cpu_ms = 0;  // user and system time of the process and its descendants
    long peak_kib = 0;  // the largest resident set of the process (or of its largest descendant)
    bool ok = false;
};

/// Runs `argv` to completion as a child process and measures it.
inline ProcessRun run_process(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ProcessRun run;
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return run;
    run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    run.peak_kib = usage.ru_maxrss;
    auto ms_of = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    run.cpu_ms = ms_of(usage.ru_utime) + ms_of(usage.ru_stime);
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

/// A command, and work to do before each run (not timed), which may also change the command's arguments.
struct Side {
    std::vector<std::string> argv;
    std::function<void(std::vector<std::string>& argv)> before = [](std::vector<std::string>&) {};
};

struct Pair {
    double ours_ms = 0, theirs_ms = 0;
    long ours_kib = 0, theirs_kib = 0;
    double ours_cpu_ms = 0, theirs_cpu_ms = 0;
    double time_ratio() const { return ours_ms / theirs_ms; }
    double memory_ratio() const { return static_cast<double>(ours_kib) / static_cast<double>(theirs_kib); }
    double cpu_ratio() const { return ours_cpu_ms / theirs_cpu_ms; }
};

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

inline std::string shell_words(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
    return out;
}

/// One unmeasured run of each side (caches warm), then `runs` alternating pairs; exits when a run fails.
inline Pair paired(int runs, const Side& ours, const Side& theirs) {
    std::vector<double> ot, tt, om, tm, oc, tc;
    for (int i = -1; i < runs; ++i) {
        for (const Side* side : {&ours, &theirs}) {
            std::vector<std::string> args = side->argv;
            side->before(args);
            const ProcessRun r = run_process(args);
            if (!r.ok) {
                std::fprintf(stderr, "bench: failed: %s\n", shell_words(args).c_str());
                std::exit(1);
            }
            if (i < 0) continue;
            (side == &ours ? ot : tt).push_back(r.ms);
            (side == &ours ? om : tm).push_back(static_cast<double>(r.peak_kib));
            (side == &ours ? oc : tc).push_back(r.cpu_ms);
        }
    }
    return Pair{median(ot), median(tt), static_cast<long>(median(om)), static_cast<long>(median(tm)), median(oc),
                median(tc)};
}

}  // namespace plenk::bench
