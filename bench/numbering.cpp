// The numbers of one page's count marks and measurements, as the canvas works them out after every change, on a
// takeoff of 100,000 marks and 15,000 measurements over 20 sheets (5,000 marks and 750 measurements a sheet), beside
// the whole set's numbering that the markups list and the exports use.
// Run: build/bench/bench/bench-numbering
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/numbering.hpp"
#include "core/time.hpp"

using Ms = std::chrono::duration<double, std::milli>;
using namespace plenk;

namespace {

constexpr std::uint32_t kPages = 20;

template <class F>
double median_ms(int runs, F&& f) {
    std::vector<double> v;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        v.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> frac(0.05, 0.9);
    std::vector<Mark> marks;
    std::vector<Measurement> measurements;
    for (int i = 0; i < 100'000; ++i) {
        Mark m;
        m.id = new_id("m");
        m.category_id = "c" + std::to_string(i % 20);
        m.page = 1 + static_cast<std::uint32_t>(i) % kPages;
        m.x = frac(rng);
        m.y = frac(rng);
        marks.push_back(std::move(m));
    }
    for (int i = 0; i < 15'000; ++i) {
        Measurement m;
        m.id = new_id("ms");
        m.page = 1 + static_cast<std::uint32_t>(i) % kPages;
        m.category_id = "c" + std::to_string(20 + i % 20);
        const double x = frac(rng), y = frac(rng);
        m.points = {{x, y}, {x + 0.02, y}, {x + 0.02, y + 0.015}};
        measurements.push_back(std::move(m));
    }
    fmt::print("numbering on 100,000 marks and 15,000 measurements over {} sheets (median of the runs)\n", kPages);
    for (const std::uint32_t page : {1u, kPages / 2, kPages}) {
        const double m = median_ms(21, [&] { (void)numbering::mark_numbers_on(marks, page); });
        const double s = median_ms(21, [&] { (void)numbering::measurement_numbers_on(measurements, page); });
        fmt::print("  sheet {:2}: marks of the sheet {:6.2f} ms, measurements of the sheet {:6.2f} ms\n", page, m, s);
    }
    // The floor of any page's numbers: one pass over the list reading each item's page.
    std::size_t on = 0;
    const double pass = median_ms(21, [&] {
        for (const Mark& m : marks) on += m.page == kPages;
    });
    fmt::print("  one pass over the marks reading their pages: {:6.2f} ms ({} counted)\n", pass, on);
    fmt::print("  whole set: marks {:6.2f} ms\n", median_ms(5, [&] { (void)numbering::mark_seq(marks); }));
    return 0;
}
