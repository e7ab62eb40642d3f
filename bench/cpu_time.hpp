#pragma once
// CPU time of the whole process (every thread), for benchmarks whose work runs on several threads.

#include <time.h>

namespace plenk::bench {

/// CPU time used so far by all threads of the process, in milliseconds.
inline double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace plenk::bench
