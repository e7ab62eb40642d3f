// Snapping index figures: build over 1,000,000 segments, nearest-point queries, and tracing a long chain.
//   bench-snap [segments] [queries]
#include "core/snap.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

using namespace plenk;
using Clock = std::chrono::steady_clock;

namespace {

// CPU time of this thread in microseconds: unlike the wall clock, it does not count time spent waiting for a
// processor on a busy machine.
double thread_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Short strokes spread over the page, like the line work of a dense plan.
std::vector<Segment> random_segments(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> pos(0.0, 1.0);
    std::uniform_real_distribution<double> len(-0.004, 0.004);
    std::vector<Segment> segs;
    segs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = pos(rng), y = pos(rng);
        segs.push_back({x, y, x + len(rng), y + len(rng)});
    }
    return segs;
}

// A connected zigzag of n segments across the page, rows going back and forth.
std::vector<Segment> chain(std::size_t n) {
    std::vector<Segment> segs;
    const std::size_t per_row = 200;
    auto point = [&](std::size_t k) {
        const std::size_t row = k / per_row, col = k % per_row;
        const double x = 0.05 + 0.9 * static_cast<double>(row % 2 ? per_row - col : col) / per_row;
        const double y = 0.05 + 0.9 * static_cast<double>(row) / static_cast<double>(n / per_row + 1) + (k % 2) * 0.001;
        return Point{x, y};
    };
    for (std::size_t k = 0; k < n; ++k) {
        const Point a = point(k), b = point(k + 1);
        segs.push_back({a.x, a.y, b.x, b.y});
    }
    return segs;
}

void percentiles(const char* what, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double p) { return us[static_cast<std::size_t>(p * static_cast<double>(us.size() - 1))]; };
    std::printf("%-44s p50 %7.2f us  p90 %7.2f us  p99 %7.2f us  max %8.2f us\n", what, at(0.5), at(0.9), at(0.99),
                us.back());
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const std::size_t queries = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100'000;
    const auto segs = random_segments(n, 42);

    // Build: best and median of 5 (the segment list is copied outside the timing).
    std::vector<double> builds;
    for (int i = 0; i < 5; ++i) {
        auto copy = segs;
        const auto t0 = Clock::now();
        SnapIndex index(std::move(copy), 612, 792);
        builds.push_back(ms_since(t0));
    }
    std::sort(builds.begin(), builds.end());
    std::printf("build %zu segments: min %.1f ms, median %.1f ms\n", n, builds.front(), builds[2]);

    const SnapIndex index(segs, 612, 792);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> pos(0.0, 1.0);
    for (double tol : {6.0, 10.0, 20.0}) {
        std::vector<double> us;
        us.reserve(queries);
        std::size_t hits = 0;
        const double cpu0 = thread_cpu_us();
        for (std::size_t q = 0; q < queries; ++q) {
            const double x = pos(rng), y = pos(rng);
            const auto t0 = Clock::now();
            auto hit = index.nearest(x, y, tol);
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            hits += hit.has_value();
        }
        const double cpu_per_query = (thread_cpu_us() - cpu0) / static_cast<double>(queries);
        char label[64];
        std::snprintf(label, sizeof label, "nearest, tolerance %.0f pt (%zu%% hits)", tol, hits * 100 / queries);
        percentiles(label, us);
        std::printf("%-44s mean CPU time %.2f us per query (timing overhead included)\n", "", cpu_per_query);
    }

    // Follow along a chain of 10,000 connected segments, alone and inside the dense random set.
    const auto links = chain(10'000);
    {
        const SnapIndex chain_index(links, 612, 792);
        std::vector<double> ms;
        std::size_t points = 0;
        for (int i = 0; i < 20; ++i) {
            const auto t0 = Clock::now();
            points = chain_index.follow(5'000, 0.5).size();
            ms.push_back(ms_since(t0));
        }
        std::sort(ms.begin(), ms.end());
        std::printf("follow 10,000-segment chain (alone): %zu points, median %.2f ms, max %.2f ms\n", points, ms[10],
                    ms.back());
    }
    {
        // The chain laid over the dense random set. Random strokes that end within a point of a chain vertex would
        // make junctions there (where tracing rightly stops), so those are left out: the chain crosses the others
        // but connects only to itself, and the trace must walk all of it.
        const SnapIndex chain_index(links, 612, 792);
        std::vector<Segment> mixed;
        mixed.reserve(segs.size() + links.size());
        auto touches_chain = [&](double x, double y) {
            auto hit = chain_index.nearest(x, y, 1.0);
            return hit && hit->kind == SnapKind::Endpoint;
        };
        for (const auto& s : segs)
            if (!touches_chain(s.x1, s.y1) && !touches_chain(s.x2, s.y2)) mixed.push_back(s);
        const std::size_t kept = mixed.size();
        mixed.insert(mixed.end(), links.begin(), links.end());
        const SnapIndex mixed_index(std::move(mixed), 612, 792);
        std::vector<double> ms;
        std::size_t points = 0;
        for (int i = 0; i < 20; ++i) {
            const auto t0 = Clock::now();
            points = mixed_index.follow(kept + 5'000, 0.5).size();
            ms.push_back(ms_since(t0));
        }
        std::sort(ms.begin(), ms.end());
        std::printf("follow 10,000-segment chain inside %zu random segments: %zu points, median %.2f ms, max %.2f ms%s\n",
                    kept, points, ms[10], ms.back(), points == links.size() + 1 ? "" : "  (STOPPED EARLY)");
    }
    return 0;
}
