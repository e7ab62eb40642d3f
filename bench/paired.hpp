#pragma once
// Whole-process comparisons for the benchmarks: every side is started the same way (through bench-spawn, standard
// output and error to /dev/null), the sides run in turn (ours, theirs, ours, theirs...), and each is reported as the
// median of its wall times, of its CPU time (user and system, every thread: on a busy machine it moves less than
// wall time) and of its peak resident memory, with the ratios ours / theirs (below 1: ours is faster or smaller). bench-spawn measures each run: a process's peak memory as the system counts it includes the image it
// was forked from, so the commands are not forked from the benchmark itself.

#include "plenk_build_paths.hpp"
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace plenk::bench {

struct ProcessRun {
    double ms = 0;
    long peak_kib = 0;  // the largest resident set of the process (or of its largest descendant)
    double cpu_ms = 0;  // user and system time of the process and its descendants
    bool ok = false;
};

/// Runs `argv` to completion as a child process of bench-spawn and measures it.
inline ProcessRun run_process(const std::vector<std::string>& argv) {
    std::vector<std::string> with_spawn{PLENK_BENCH_SPAWN};
    with_spawn.insert(with_spawn.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (const auto& a : with_spawn) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out[2];
    ProcessRun run;
    if (::pipe(out) != 0) return run;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return run;
    int code = -1;
    if (std::sscanf(text.c_str(), "%lf %ld %d %lf", &run.ms, &run.peak_kib, &code, &run.cpu_ms) != 4) return run;
    run.ok = code == 0;
    return run;
}

/// A command, and work to do before each run (not timed), which may also change the command's arguments.
struct Side {
    std::vector<std::string> argv;
    std::function<void(std::vector<std::string>& argv)> before = [](std::vector<std::string>&) {};
};

/// The medians of one side.
struct Medians {
    double ms = 0;
    long kib = 0;
    double cpu_ms = 0;
};

struct Pair {
    double ours_ms = 0, theirs_ms = 0;
    long ours_kib = 0, theirs_kib = 0;
    double ours_cpu_ms = 0, theirs_cpu_ms = 0;
    double time_ratio() const { return ours_ms / theirs_ms; }
    double cpu_ratio() const { return ours_cpu_ms / theirs_cpu_ms; }
    double memory_ratio() const { return static_cast<double>(ours_kib) / static_cast<double>(theirs_kib); }
};

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

/// `runs` rounds of two sides, ours first in even rounds and theirs first in odd ones (ours, theirs, theirs, ours...):
/// `run(theirs)` for each side of each round.
inline void in_turns(int runs, const std::function<void(bool theirs)>& run) {
    for (int r = 0; r < runs; ++r) {
        for (int side = 0; side < 2; ++side) run((side == 0) == (r % 2 == 1));
    }
}

inline std::string shell_words(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
    return out;
}

/// One unmeasured run of each side (caches warm), then `runs` rounds in which every side runs once, in order;
/// exits when a run fails. Returns the medians of each side.
inline std::vector<Medians> compare(int runs, const std::vector<Side>& sides) {
    std::vector<std::vector<double>> ms(sides.size()), kib(sides.size()), cpu(sides.size());
    for (int i = -1; i < runs; ++i) {
        for (std::size_t s = 0; s < sides.size(); ++s) {
            std::vector<std::string> args = sides[s].argv;
            sides[s].before(args);
            const ProcessRun r = run_process(args);
            if (!r.ok) {
                std::fprintf(stderr, "bench: failed: %s\n", shell_words(args).c_str());
                std::exit(1);
            }
            if (i < 0) continue;
            ms[s].push_back(r.ms);
            kib[s].push_back(static_cast<double>(r.peak_kib));
            cpu[s].push_back(r.cpu_ms);
        }
    }
    std::vector<Medians> out;
    for (std::size_t s = 0; s < sides.size(); ++s) out.push_back({median(ms[s]), static_cast<long>(median(kib[s])), median(cpu[s])});
    return out;
}

/// `compare` of two sides.
inline Pair paired(int runs, const Side& ours, const Side& theirs) {
    const auto m = compare(runs, {ours, theirs});
    return Pair{m[0].ms, m[1].ms, m[0].kib, m[1].kib, m[0].cpu_ms, m[1].cpu_ms};
}

}  // namespace plenk::bench
