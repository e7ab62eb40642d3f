// Peak memory and time of the page tools and the PDF export on big scanned sets, against the file's size.
//   bench-big_files [runs] [--sizes 256,1024] [--dir FOLDER] [--plenk PATH]
// A set of N MiB is 40 letter pages, each with the words "SHEET n door" and one grey image of N/40 MiB (stored in a
// Flate stream, as scanners write them). Rows, each the median of `runs` runs after one unmeasured run:
//   delete      plenk delete --pages 1 on the intact set (with the one-time backup of the drawing)
//   rotate      plenk rotate --pages 1 on the intact set (the same)
//   export      plenk export --pdf-out of the set without its cross-reference (every reader rebuilds it by a scan),
//               with one mark on page 1
//   merge       plenk merge of the intact set with a 2 MiB set into a new file
//   AES-256     plenk delete and rotate --pages 1 on the intact set encrypted by qpdf (AES-256, an owner password
//               only), and its merge with the 2 MiB set into a new file
//   zeros+pdf   plenk info, then delete --pages 1, of N MiB of zero bytes followed by a 2 MiB set (no header where
//               readers look for one)
//   hdr+zeros   the same with a PDF header before the zeros (the set's cross-reference then points into them)
// Each prints the median wall time, CPU time and peak resident memory (getrusage of the child, through bench-spawn)
// and the peak against the file's size. The files are written into FOLDER (default: the temporary folder) one size
// at a time and removed when that size is done; the edits in place work on a fresh copy each run (not measured).
// --plenk (or PLENK_BENCH_CLI) measures another build of the program, for before and after.

#include "plenk_build_paths.hpp"
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

namespace {

const char* kTakeoff = R"({"version": 1, "reviewType": "takeoff", "pages": [],
 "categories": [{"id": "c1", "name": "Probe", "color": "#EF4444", "kind": "count"}],
 "marks": [{"id": "m1", "categoryId": "c1", "page": 1, "x": 0.3, "y": 0.3, "w": 0.2, "h": 0.2,
            "source": "user", "status": "confirmed", "author": "bench"}]})";

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int runs = 3;
    std::vector<int> sizes{256, 1024};
    fs::path base = fs::temp_directory_path();
    std::string plenk = std::getenv("PLENK_BENCH_CLI") ? std::getenv("PLENK_BENCH_CLI") : PLENK_CLI_PATH;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--sizes" && i + 1 < argc) {
            sizes = sizes_of(argv[++i]);
        } else if (a == "--dir" && i + 1 < argc) {
            base = argv[++i];
        } else if (a == "--plenk" && i + 1 < argc) {
            plenk = argv[++i];
        } else {
            runs = std::max(1, std::atoi(a.c_str()));
        }
    }
    if (!std::getenv("PLENK_PDFIUM_DIR")) ::setenv("PLENK_PDFIUM_DIR", PLENK_PDFIUM_DEV_DIR, 1);
    const fs::path dir = base / fmt::format("plenk-bench-big-{}", ::getpid());
    fs::create_directories(dir);
    fmt::print("{}\nmedians of {} runs; memory: peak resident set; x file: the peak against the file's size\n", plenk,
               runs);
    fmt::print("\n{:<26} {:>9} {:>10} {:>10} {:>10} {:>8}\n", "", "file MiB", "wall ms", "cpu ms", "peak MiB",
               "x file");
    const fs::path work = dir / "work.pdf";
    auto clean = [&] {
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (name.starts_with("work") || name.starts_with(".work") || name.starts_with("out")) fs::remove(e.path());
        }
    };
    for (const int mib : sizes) {
        const std::uint64_t bytes = std::uint64_t(mib) << 20;
        const fs::path intact = dir / "intact.pdf", lost = dir / "lost.pdf", zeros = dir / "zeros.pdf",
                       header = dir / "header.pdf", small = dir / "small.pdf", aes = dir / "aes.pdf";
        write_scanned_set(intact, {.image_bytes = bytes / 40, .flate = true});
        write_scanned_set(lost, {.image_bytes = bytes / 40, .flate = true, .lost = true});
        write_scanned_set(zeros, {.image_bytes = (2u << 20) / 40, .flate = true, .zeros = bytes});
        write_scanned_set(header, {.image_bytes = (2u << 20) / 40, .flate = true, .zeros = bytes, .header_first = true});
        write_scanned_set(small, {.image_bytes = (2u << 20) / 40, .flate = true});
        const bool have_aes = std::system(fmt::format("qpdf --encrypt '' owner 256 -- '{}' '{}'", intact.string(),
                                                      aes.string()).c_str()) == 0;
        auto row = [&](const std::string& what, const fs::path& input, const Side& side) {
            const double file_mib = static_cast<double>(fs::file_size(input)) / (1 << 20);
            const auto m = compare(runs, {side});
            fmt::print("{:<26} {:>9.0f} {:>10.0f} {:>10.0f} {:>10.1f} {:>8.2f}\n", what, file_mib, m[0].ms,
                       m[0].cpu_ms, m[0].kib / 1024.0, m[0].kib / 1024.0 / file_mib);
            clean();
        };
        // An edit in place works on a fresh copy of the input, without a backup beside it.
        auto fresh_copy = [&](const fs::path& input) {
            return [&, input](std::vector<std::string>&) {
                clean();
                fs::copy_file(input, work, fs::copy_options::overwrite_existing);
                ::sync();
            };
        };
        row(fmt::format("delete {} MiB", mib), intact,
            Side{{plenk, "delete", work.string(), "--pages", "1"}, fresh_copy(intact)});
        row(fmt::format("rotate {} MiB", mib), intact,
            Side{{plenk, "rotate", work.string(), "--pages", "1"}, fresh_copy(intact)});
        row(fmt::format("export {} MiB, lost xref", mib), lost,
            Side{{plenk, "export", work.string(), "--pdf-out", (dir / "out.pdf").string()},
                 [&](std::vector<std::string>& a) {
                     fresh_copy(lost)(a);
                     std::ofstream(work.string() + ".plenk.json") << kTakeoff;
                 }});
        row(fmt::format("merge {} MiB + 2 MiB", mib), intact,
            Side{{plenk, "merge", intact.string(), small.string(), "-o", (dir / "out.pdf").string()},
                 [&](std::vector<std::string>&) { clean(); }});
        if (have_aes) {
            row(fmt::format("AES-256 delete {} MiB", mib), aes,
                Side{{plenk, "delete", work.string(), "--pages", "1"}, fresh_copy(aes)});
            row(fmt::format("AES-256 rotate {} MiB", mib), aes,
                Side{{plenk, "rotate", work.string(), "--pages", "1"}, fresh_copy(aes)});
            row(fmt::format("AES-256 merge {} MiB", mib), aes,
                Side{{plenk, "merge", aes.string(), small.string(), "-o", (dir / "out.pdf").string()},
                     [&](std::vector<std::string>&) { clean(); }});
        }
        for (const auto& [name, input] : {std::pair{"zeros+pdf", zeros}, std::pair{"hdr+zeros", header}}) {
            row(fmt::format("{} {} MiB: info", name, mib), input,
                Side{{plenk, "info", work.string()}, fresh_copy(input)});
            row(fmt::format("{} {} MiB: delete", name, mib), input,
                Side{{plenk, "delete", work.string(), "--pages", "1"}, fresh_copy(input)});
        }
        for (const auto& p : {intact, lost, zeros, header, small, aes}) fs::remove(p);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
