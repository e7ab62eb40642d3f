// `plenk split`, `plenk merge` and `plenk extract` against qpdf doing the same work, whole process against whole
// process.
//   bench-page_tools [runs] [INPUT...]   (INPUT: set-200, set-501, set-2000, sheets-138, dense-104; default all)
// Inputs: sheet sets of 200, 501 and 2,000 letter pages, 138 full-size sheets of compressed line work (17 MB), and
// 104 full-size sheets of line work with 4,000 text labels each (17 MB).
// Each row runs plenk, qpdf, and qpdf followed by sync in turn (after one unmeasured run of each) and prints their
// median wall times and peak memory with the ratios plenk / peer (below 1: plenk is faster or smaller). plenk also
// writes a takeoff file beside every PDF and returns only when every file it wrote is durable (each file's data synced
// before its rename, the folder synced once); qpdf writes its files without syncing them, so the third side syncs
// qpdf's output files and folder after it ("sync FILES FOLDER"), which is the work plenk does on top. The in-process
// line times `tools::split` alone inside this program (no process start, no takeoff files), as a lower bound.
// PLENK_BENCH_CLI names another plenk to run in place of the one built here.

#include "plenk_build_paths.hpp"
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "paired.hpp"
#include "pdf/tools.hpp"

namespace fs = std::filesystem;
using plenk::bench::compare;
using plenk::bench::Side;

namespace {

void heading() {
    fmt::print("\n{:<40} {:>8} {:>8} {:>6} {:>9} {:>6} {:>8} {:>8} {:>6}\n", "", "plenk ms", "qpdf ms", "ratio",
               "+sync ms", "ratio", "plenk MB", "qpdf MB", "memory");
}

void row(const std::string& what, const std::vector<plenk::bench::Medians>& m) {
    fmt::print("{:<40} {:>8.1f} {:>8.1f} {:>6.2f} {:>9.1f} {:>6.2f} {:>8.1f} {:>8.1f} {:>6.2f}\n", what, m[0].ms,
               m[1].ms, m[0].ms / m[1].ms, m[2].ms, m[0].ms / m[2].ms, m[0].kib / 1024.0, m[1].kib / 1024.0,
               static_cast<double>(m[0].kib) / static_cast<double>(m[1].kib));
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    ::setenv("PLENK_PDFIUM_DIR", PLENK_PDFIUM_DEV_DIR, 0);
    // PLENK_BENCH_CLI runs another build of plenk (an earlier one, for a before-and-after comparison).
    const std::string plenk = std::getenv("PLENK_BENCH_CLI") != nullptr ? std::getenv("PLENK_BENCH_CLI") : PLENK_CLI_PATH;
    const fs::path dir = fs::temp_directory_path() / fmt::format("plenk-bench-tools-{}", ::getpid());
    fs::create_directories(dir);

    fmt::print("medians of {} runs of each side in turn; ratio = plenk / peer (below 1: plenk faster or smaller)\n",
               runs);
    fmt::print("memory: peak resident set in MiB; +sync: qpdf, then \"sync\" of the files it wrote and their folder\n");

    struct Input {
        std::string name, flag;
        int pages;
    };
    const Input inputs[] = {{"set-200", "--set", 200},
                            {"set-501", "--set", 501},
                            {"set-2000", "--set", 2000},
                            {"sheets-138 (17 MB)", "--sheets", 138},
                            {"dense-104 (17 MB)", "--dense", 104}};
    int round = 0;
    for (const auto& in : inputs) {
        if (argc > 2 && std::none_of(argv + 2, argv + argc, [&](const char* a) { return in.name.starts_with(a); }))
            continue;
        const fs::path set = dir / fmt::format("{}.pdf", in.name.substr(0, in.name.find(' ')));
        if (std::system(fmt::format("python3 '{}/tests/fixtures/gen_fixtures.py' {} {} '{}'", PLENK_SOURCE_DIR,
                                    in.flag, in.pages, set.string())
                            .c_str()) != 0) {
            std::fprintf(stderr, "bench: cannot generate %s\n", set.c_str());
            return 1;
        }
        heading();
        // Each run writes into a new empty folder, and nothing is deleted until the end: on ext4 without a journal,
        // files created soon after thousands were deleted cost several times more to create (the inode allocator
        // steps over recently freed inodes), which would weigh most on the side that creates more files. The page
        // cache is written back before each run, so no side pays for another's writes.
        auto new_folder = [&] {
            const fs::path parts = dir / fmt::format("parts-{}", round++);
            fs::create_directories(parts);
            ::sync();
            return parts;
        };
        row(fmt::format("{}: split every 4 ({} files)", in.name, (in.pages + 3) / 4),
            compare(runs, {Side{{plenk, "split", set, "--every", "4", "-o", "FOLDER"},
                                    [&](std::vector<std::string>& a) { a.back() = new_folder(); }},
                           Side{{"qpdf", "--split-pages=4", set, "FOLDER/part.pdf"},
                                    [&](std::vector<std::string>& a) { a.back() = new_folder() / "part.pdf"; }},
                           Side{{"sh", "-c", ""}, [&](std::vector<std::string>& a) {
                                        const fs::path f = new_folder();
                                        a.back() = fmt::format("qpdf --split-pages=4 {} {} && sync {}/* {}",
                                                               quoted(set), quoted(f / "part.pdf"), quoted(f),
                                                               quoted(f));
                                    }}}));

        // One output path per side, removed (with its takeoff file) before each run.
        auto fresh = [&](const char* name) {
            return [&dir, name](std::vector<std::string>&) {
                fs::remove(dir / name);
                fs::remove(dir / (std::string(name) + ".plenk.json"));
                ::sync();
            };
        };
        // Two files (the set and a copy of it): qpdf shares the streams of a file given twice.
        const fs::path a = dir / "a.pdf", b = dir / "b.pdf", c = dir / "c.pdf", other = dir / "other.pdf";
        fs::copy_file(set, other, fs::copy_options::overwrite_existing);
        const std::string synced_qpdf = fmt::format("qpdf --empty --pages {} {} -- {} && sync {} {}", quoted(set),
                                                    quoted(other), quoted(c), quoted(c), quoted(dir));
        row(fmt::format("{}: merge with a copy", in.name),
            compare(runs, {Side{{plenk, "merge", set, other, "-o", a}, fresh("a.pdf")},
                           Side{{"qpdf", "--empty", "--pages", set, other, "--", b}, fresh("b.pdf")},
                           Side{{"sh", "-c", synced_qpdf}, fresh("c.pdf")}}));

        const std::string synced_extract = fmt::format("qpdf --empty --pages {} 1-10 -- {} && sync {} {}",
                                                       quoted(set), quoted(c), quoted(c), quoted(dir));
        row(fmt::format("{}: extract pages 1-10", in.name),
            compare(runs, {Side{{plenk, "extract", set, "--pages", "1-10", "-o", a}, fresh("a.pdf")},
                           Side{{"qpdf", "--empty", "--pages", set, "1-10", "--", b}, fresh("b.pdf")},
                           Side{{"sh", "-c", synced_extract}, fresh("c.pdf")}}));

        if (in.flag == "--set") {
            std::vector<double> inside;
            for (int i = 0; i < runs; ++i) {
                const fs::path parts = new_folder();
                const auto t0 = std::chrono::steady_clock::now();
                if (!plenk::tools::split(set, plenk::SplitMode::Every{4}, parts)) return 1;
                inside.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            }
            fmt::print("{:<40} {:>8.1f}\n", "  in-process tools::split alone", plenk::bench::median(inside));
        }
    }
    fs::remove_all(dir);
    return 0;
}
