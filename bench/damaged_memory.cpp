// Peak memory and time of `plenk info` and `plenk search` against the size of a drawing whose cross-reference is
// lost (no "startxref": every reader rebuilds it by scanning the whole file), beside the same drawing intact.
//   bench-damaged_memory [runs] [--sizes 64,256,1024] [--plenk PATH]
// A drawing of N MiB has N letter sheets, each with the word "door" and a 1 MiB grey image drawn on it. The files are
// written into a temporary folder one size at a time and removed when that size is done. Each row runs the damaged
// and the intact file in turn (after one unmeasured run of each) and prints the median wall time, CPU time and peak
// resident memory (getrusage of the child, through bench-spawn), and the peak against the file's size.
// `search` loads every sheet in PDFium, which keeps every image it parsed for as long as the document is open: its
// peak grows with the images a drawing holds whether the file is damaged or not; the intact file shows that share.
// --plenk (or PLENK_BENCH_CLI) measures another build of the program, for before and after.

#include "plenk_build_paths.hpp"
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "paired.hpp"
#include "scanned_set.hpp"

namespace fs = std::filesystem;
using plenk::bench::compare;
using plenk::bench::Side;
using plenk::bench::sizes_of;
using plenk::bench::write_scanned_set;

int main(int argc, char** argv) {
    int runs = 3;
    std::vector<int> sizes{64, 256, 1024};
    std::string plenk = std::getenv("PLENK_BENCH_CLI") ? std::getenv("PLENK_BENCH_CLI") : PLENK_CLI_PATH;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--sizes" && i + 1 < argc) {
            sizes = sizes_of(argv[++i]);
        } else if (a == "--plenk" && i + 1 < argc) {
            plenk = argv[++i];
        } else {
            runs = std::max(1, std::atoi(a.c_str()));
        }
    }
    if (!std::getenv("PLENK_PDFIUM_DIR")) ::setenv("PLENK_PDFIUM_DIR", PLENK_PDFIUM_DEV_DIR, 1);

    fs::path dir = fs::temp_directory_path() / fmt::format("plenk-bench-damaged-{}", ::getpid());
    fs::create_directories(dir);
    fmt::print("{}\n{} runs each; damaged: no cross-reference to read; intact: the same drawing with one\n", plenk, runs);
    fmt::print("\n{:<24} {:>10} {:>10} {:>10} {:>10} {:>10} {:>10} {:>8} {:>8}\n", "", "damaged ms", "intact ms",
               "dmg cpu", "int cpu", "dmg MiB", "int MiB", "dmg/file", "int/file");
    for (const int mib : sizes) {
        const fs::path damaged = dir / fmt::format("damaged-{}.pdf", mib), intact = dir / fmt::format("intact-{}.pdf", mib);
        write_scanned_set(damaged, {.sheets = mib, .lost = true});
        write_scanned_set(intact, {.sheets = mib});
        const double file_mib = static_cast<double>(fs::file_size(damaged)) / (1 << 20);
        for (const char* command : {"info", "search"}) {
            auto argv_of = [&](const fs::path& pdf) {
                std::vector<std::string> args{plenk, command, pdf.string()};
                if (std::string(command) == "search") args.push_back("door");
                return args;
            };
            const auto m = compare(runs, {Side{argv_of(damaged)}, Side{argv_of(intact)}});
            fmt::print("{:<24} {:>10.1f} {:>10.1f} {:>10.1f} {:>10.1f} {:>10.1f} {:>10.1f} {:>8.2f} {:>8.2f}\n",
                       fmt::format("{} {:.0f} MiB", command, file_mib), m[0].ms, m[1].ms, m[0].cpu_ms, m[1].cpu_ms,
                       m[0].kib / 1024.0, m[1].kib / 1024.0, m[0].kib / 1024.0 / file_mib,
                       m[1].kib / 1024.0 / file_mib);
            std::fflush(stdout);
        }
        fs::remove(damaged);
        fs::remove(intact);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
