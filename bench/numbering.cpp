// The numbers of one page's count marks and measurements, as the canvas works them out after every change, on a
// takeoff of 100,000 marks and 15,000 measurements over 20 sheets (5,000 marks and 750 measurements a sheet), beside
// the whole set's numbering that the markups list and the exports use.
// Run: build/bench/bench/bench-numbering
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/numbering.hpp"
#include "takeoff_120k.hpp"

using Ms = std::chrono::duration<double, std::milli>;
using namespace plenk;
using bench::kPages;

namespace {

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
    // The window benchmark's takeoff: its marks and measurements.
    TakeoffData takeoff = bench::takeoff_120k();
    const std::vector<Mark> marks = std::move(takeoff.marks);
    const std::vector<Measurement> measurements = std::move(takeoff.measurements);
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
