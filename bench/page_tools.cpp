// `plenk merge` and `plenk split` against qpdf doing the same work, whole process against whole process.
//   bench-page_tools [runs]
// Each row runs both commands alternately (ours, theirs, ours, theirs...) after one unmeasured run of each and
// prints the medians and the ratio ours / qpdf (below 1: ours is faster). The two sides do not do the same amount
// of work on disk: plenk also writes a takeoff file beside every PDF, and returns only when every file it wrote is
// durable (each file's data synced before its rename, the folder synced once), while qpdf writes its files without
// syncing them. The in-process line times `tools::split` alone inside this program (no process start, no takeoff
// files), as a lower bound.

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "paired.hpp"
#include "pdf/tools.hpp"

namespace fs = std::filesystem;
using plenk::bench::paired;
using plenk::bench::Side;

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    ::setenv("PLENK_PDFIUM_DIR", PLENK_PDFIUM_DEV_DIR, 0);
    const std::string plenk = PLENK_CLI_PATH;
    const fs::path dir = fs::temp_directory_path() / fmt::format("plenk-bench-tools-{}", ::getpid());
    fs::create_directories(dir);

    fmt::print("medians of {} paired runs; ratio = plenk / qpdf (below 1: plenk faster)\n\n", runs);
    fmt::print("{:<54} {:>9} {:>9} {:>7}\n", "", "plenk ms", "qpdf ms", "ratio");
    auto row = [](const std::string& what, const plenk::bench::Pair& p) {
        fmt::print("{:<54} {:>9.1f} {:>9.1f} {:>7.2f}\n", what, p.ours_ms, p.theirs_ms, p.time_ratio());
    };

    for (int pages : {200, 2000}) {
        const fs::path set = dir / fmt::format("set-{}.pdf", pages);
        if (std::system(fmt::format("python3 '{}/tests/fixtures/gen_fixtures.py' --set {} '{}'", PLENK_SOURCE_DIR,
                                    pages, set.string())
                            .c_str()) != 0) {
            std::fprintf(stderr, "bench: cannot generate %s\n", set.c_str());
            return 1;
        }
        // Each run writes into a new empty folder, and nothing is deleted until the end: on ext4 without a journal,
        // files created soon after thousands were deleted cost several times more to create (the inode allocator
        // steps over recently freed inodes), which would weigh most on the side that creates more files. The page
        // cache is written back before each run, so neither side pays for the other's writes.
        int round = 0;
        auto new_folder = [&] {
            const fs::path parts = dir / fmt::format("parts-{}-{}", pages, round++);
            fs::create_directories(parts);
            ::sync();
            return parts;
        };
        row(fmt::format("split {} pages every 4 ({} files)", pages, pages / 4),
            paired(runs,
                   Side{{plenk, "split", set, "--every", "4", "-o", "FOLDER"},
                        [&](std::vector<std::string>& a) { a.back() = new_folder(); }},
                   Side{{"qpdf", "--split-pages=4", set, "FOLDER/part.pdf"},
                        [&](std::vector<std::string>& a) { a.back() = new_folder() / "part.pdf"; }}));

        const fs::path out = dir / "merged.pdf";
        auto no_output = [&](std::vector<std::string>&) {
            fs::remove(out);
            fs::remove(out.string() + ".plenk.json");
        };
        row(fmt::format("merge 2 x {} pages", pages),
            paired(runs, Side{{plenk, "merge", set, set, "-o", out}, no_output},
                   Side{{"qpdf", "--empty", "--pages", set, set, "--", out}, no_output}));

        std::vector<double> inside;
        for (int i = 0; i < runs; ++i) {
            const fs::path parts = new_folder();
            const auto t0 = std::chrono::steady_clock::now();
            if (!plenk::tools::split(set, plenk::SplitMode::Every{4}, parts)) return 1;
            inside.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        fmt::print("{:<54} {:>9.1f}\n", fmt::format("  in-process tools::split alone, {} pages", pages),
                   plenk::bench::median(inside));
    }
    fs::remove_all(dir);
    return 0;
}
