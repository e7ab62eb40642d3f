// Merge and split of 200-page sets through the page tools, against qpdf doing the same work.
//   bench-page_tools [repetitions]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <unistd.h>

#include "pdf/tools.hpp"

namespace fs = std::filesystem;
using plenk::SplitMode;

namespace {

double median_ms(int reps, const std::function<void()>& setup, const std::function<bool()>& work) {
    std::vector<double> times;
    for (int i = 0; i < reps; ++i) {
        setup();
        auto t0 = std::chrono::steady_clock::now();
        if (!work()) {
            std::fprintf(stderr, "bench: a run failed\n");
            std::exit(1);
        }
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const fs::path set = fs::path(PLENK_FIXTURES_DIR) / "set-200.pdf";
    if (!fs::exists(set)) {
        std::fprintf(stderr, "bench: %s is missing; build the fixtures first\n", set.c_str());
        return 1;
    }
    if (!std::getenv("PLENK_PDFIUM_DIR")) setenv("PLENK_PDFIUM_DIR", PLENK_PDFIUM_DEV_DIR, 0);
    const fs::path dir = fs::temp_directory_path() / fmt::format("plenk-bench-{}", ::getpid());
    fs::create_directories(dir);
    const fs::path a = dir / "a.pdf";
    const fs::path b = dir / "b.pdf";
    fs::copy_file(set, a);
    fs::copy_file(set, b);
    const fs::path out = dir / "merged.pdf";
    const fs::path parts = dir / "parts";
    auto clear_parts = [&] { fs::remove_all(parts); };
    auto nothing = [] {};

    // Warm up: binds PDFium and fills the page cache.
    (void)plenk::tools::merge({a, b}, out);

    const double merge_ours = median_ms(reps, nothing, [&] { return plenk::tools::merge({a, b}, out).has_value(); });
    const double merge_qpdf = median_ms(reps, nothing, [&] {
        return sh(fmt::format("qpdf --empty --pages '{}' '{}' -- '{}'", a.string(), b.string(), out.string()));
    });
    const double split_ours = median_ms(reps, clear_parts, [&] {
        return plenk::tools::split(set, SplitMode::Every{4}, parts).has_value();
    });
    const double split_qpdf = median_ms(reps, clear_parts, [&] {
        fs::create_directories(parts);
        return sh(fmt::format("qpdf --split-pages=4 '{}' '{}'", set.string(), (parts / "out.pdf").string()));
    });

    const std::string head = fmt::format("median of {} runs", reps);
    std::printf("%-34s %10s %10s %8s\n", head.c_str(), "plenk ms", "qpdf ms", "ratio");
    std::printf("%-34s %10.1f %10.1f %8.2f\n", "merge 2 x 200 pages", merge_ours, merge_qpdf, merge_ours / merge_qpdf);
    std::printf("%-34s %10.1f %10.1f %8.2f\n", "split 200 pages every 4 (50 files)", split_ours, split_qpdf,
                split_ours / split_qpdf);
    fs::remove_all(dir);
    return 0;
}
