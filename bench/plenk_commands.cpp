// `plenk info`, `plenk text`, `plenk search` and `plenk render` against poppler and MuPDF, whole process against
// whole process.
//   bench-plenk_commands [runs] [--600] [--only info|text|search|render]
// Every row runs both commands alternately (ours, theirs, ours, theirs...) after one unmeasured run of each, and
// prints the median wall time and peak memory of each side and the ratios ours / theirs (below 1: ours is faster,
// smaller). Both sides are started the same way, with standard output to /dev/null; each row says what both do.
// --600 adds renders at 600 dpi (about 1.3 GB of pixels per process for a 36 x 24 inch sheet).
// Peak memory of a render is what the renderer keeps of the page plus the pixels held at once: PDFium holds the
// whole parsed page while it draws (about 75 MiB for the dense sheet's 220,000 strokes), poppler draws as it parses;
// plenk writes the PNG band by band as it draws (pages of line work and text), pdftoppm holds the whole image.
// PLENK_PDFIUM_DIR defaults to the development copy of PDFium; PLENK_BENCH_CLI names another plenk to run.

#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "../libs/pdf/tests/page_builder.hpp"
#include "paired.hpp"

namespace fs = std::filesystem;
using plenk::bench::paired;
using plenk::bench::Side;
using plenk::testing::PdfBuilder;

namespace {

const std::string kFont = "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >>";

// A 36 x 24 inch sheet with `labels` short texts ("ROOM 12", "D0417", dimension strings...) and `segments` short
// strokes, placed by a fixed pseudo-random sequence; in black, or in `colour` with strokes in four colours; with
// `rooms` every label is "ROOM n".
void write_sheet(const fs::path& path, int labels, int segments, bool colour = false, bool rooms = false) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> X(40, 2550), Y(40, 1690), L(-40, 40);
    std::string c = "0 G 0.5 w\n";
    c.reserve(static_cast<std::size_t>(segments) * 40 + static_cast<std::size_t>(labels) * 60);
    const char* inks[] = {"0 G", "0.8 0.1 0.1 RG", "0.1 0.3 0.8 RG", "0.1 0.6 0.2 RG"};
    for (int i = 0; i < segments; ++i) {
        const double x = X(rng), y = Y(rng);
        if (colour && i % 500 == 0) c += fmt::format("{}\n", inks[(i / 500) % 4]);
        c += fmt::format("{:.1f} {:.1f} m {:.1f} {:.1f} l S\n", x, y, x + L(rng), y + L(rng));
    }
    const char* words[] = {"ROOM", "DOOR", "WINDOW", "CLOSET", "BATH", "HALL"};
    for (int i = 0; i < labels; ++i) {
        const double x = X(rng), y = Y(rng);
        std::string text = rooms        ? fmt::format("ROOM {}", i)
                           : i % 3 == 0 ? fmt::format("D{:04d}", i)
                           : i % 3 == 1 ? fmt::format("{} {}", words[(i / 3) % 6], i)
                                        : fmt::format("{}'-{}\\\" x {}'-0\\\"", i % 40, i % 12, i % 20);
        c += fmt::format("BT /F1 {} Tf {:.1f} {:.1f} Td ({}) Tj ET\n", 5 + i % 4, x, y, text);
    }
    PdfBuilder b;
    b.page({.width = 2592, .height = 1728, .content = c, .resources = kFont});
    b.write(path);
}

void heading(const char* what) {
    fmt::print("\n{}\n{:<34} {:>10} {:>10} {:>7} {:>9} {:>9} {:>7}\n", what, "", "ours ms", "peer ms", "time",
               "ours MiB", "peer MiB", "memory");
}

void row(const std::string& name, const plenk::bench::Pair& p) {
    fmt::print("{:<34} {:>10.1f} {:>10.1f} {:>7.2f} {:>9.1f} {:>9.1f} {:>7.2f}\n", name, p.ours_ms, p.theirs_ms,
               p.time_ratio(), p.ours_kib / 1024.0, p.theirs_kib / 1024.0, p.memory_ratio());
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int runs = 5;
    bool big = false;
    std::string only;  // one part of the comparisons: info, text, search or render
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--600")
            big = true;
        else if (std::string(argv[i]) == "--only" && i + 1 < argc)
            only = argv[++i];
        else
            runs = std::max(1, std::atoi(argv[i]));
    }
    auto part = [&](const char* name) { return only.empty() || only == name; };
    ::setenv("PLENK_PDFIUM_DIR", PLENK_PDFIUM_DEV_DIR, 0);
    // PLENK_BENCH_CLI runs another build of plenk (an earlier one, for a before-and-after comparison).
    const std::string plenk = std::getenv("PLENK_BENCH_CLI") != nullptr ? std::getenv("PLENK_BENCH_CLI") : PLENK_CLI_PATH;
    const fs::path work = fs::temp_directory_path() / fmt::format("plenk-bench-commands-{}", ::getpid());
    fs::create_directories(work);

    fmt::print("medians of {} paired runs; ratio = ours / peer (below 1: ours faster or smaller)\n", runs);

    // The facts of a drawing set: every page's size against pdfinfo listing every page's size (plenk also reads the
    // labels, layers, bookmarks and takeoff file; it lists the first 500 pages).
    if (part("info")) heading("plenk info F   vs   pdfinfo -f 1 -l N F   (page sizes of a set)");
    for (const auto& [name, flag, pages] : {std::tuple{"set-200", "--set", 200}, std::tuple{"set-501", "--set", 501},
                                            std::tuple{"sheets-138 (17 MB)", "--sheets", 138}}) {
        if (!part("info")) break;
        const fs::path set = work / fmt::format("{}.pdf", pages);
        if (std::system(fmt::format("python3 '{}/tests/fixtures/gen_fixtures.py' {} {} '{}'", PLENK_SOURCE_DIR, flag,
                                    pages, set.string())
                            .c_str()) != 0) {
            std::fprintf(stderr, "bench: cannot generate %s\n", set.c_str());
            return 1;
        }
        row(name, paired(runs, Side{{plenk, "info", set}},
                         Side{{"pdfinfo", "-f", "1", "-l", std::to_string(pages), set}}));
    }

    // Text of one page against pdftotext of the same page, both printing to standard output.
    if (part("text")) {
        heading("plenk text F --page 1   vs   pdftotext -f 1 -l 1 F -   (page text to stdout)");
        for (int labels : {1000, 2000, 4000, 8000}) {
            const fs::path f = work / fmt::format("labels-{}.pdf", labels);
            write_sheet(f, labels, 0);
            auto p = paired(runs, Side{{plenk, "text", f, "--page", "1"}},
                            Side{{"pdftotext", "-f", "1", "-l", "1", f, "-"}});
            row(fmt::format("{} labels", labels), p);
        }
    }

    // Search over a sheet of 4,000 labels, over the dense sheet (the same labels and 220,000 segments) and over a
    // sheet of 4,000 rooms ("ROOM 0" to "ROOM 3999"): the lines with hits and their count. A word with hundreds or
    // thousands of hits, two words whose first is one of those (each a candidate for the second), a number, and
    // two words with hits.
    const fs::path labels = work / "labels.pdf", dense = work / "dense.pdf", rooms = work / "rooms.pdf";
    write_sheet(labels, 4000, 0);
    write_sheet(dense, 4000, 220000);
    write_sheet(rooms, 4000, 0, false, true);
    if (part("search")) {
        heading("sh -c 'plenk search F Q'   vs   sh -c 'pdftotext F - | grep -c Q || true'");
        for (const auto& [name, file] :
             {std::pair{"labels", labels}, std::pair{"dense", dense}, std::pair{"rooms", rooms}}) {
            for (const char* q : {"ROOM", "ROOM 3999", "3999", file == rooms ? "ROOM 1" : "DOOR 1"}) {
                auto p = paired(runs, Side{{"sh", "-c", fmt::format("'{}' search '{}' '{}'", plenk, file.string(), q)}},
                                Side{{"sh", "-c", fmt::format("pdftotext '{}' - | grep -c '{}' || true", file.string(), q)}});
                row(fmt::format("{} sheet, \"{}\"", name, q), p);
            }
        }
    }

    // Page images: the whole page as a PNG file, then the sizes of the files.
    // The plan and a sheet in colour at 150 and 300 dpi (and 600 with --600); the dense sheet, which takes poppler
    // half a minute a page, at 150 dpi only.
    std::vector<int> dpis{150, 300};
    if (big) dpis.push_back(600);
    const fs::path sample = fs::path(PLENK_FIXTURES_DIR) / "sample-plan.pdf";
    const fs::path coloured = work / "colour.pdf";
    write_sheet(coloured, 1000, 20000, true);
    for (const char* peer : {"pdftoppm", "mutool"}) {
        if (!part("render")) break;
        heading(std::string(peer) == "pdftoppm"
                    ? "plenk render F --dpi N -o a.png   vs   pdftoppm -png -r N -f 1 -l 1 -singlefile F b"
                    : "plenk render F --dpi N -o a.png   vs   mutool draw -r N -o b.png F 1");
        for (const auto& [name, file] : {std::pair{"sample plan", sample}, std::pair{"colour sheet", coloured},
                                         std::pair{"dense sheet", dense}}) {
            for (int dpi : dpis) {
                if (file == dense && dpi > 150) continue;
                const fs::path ours = work / "a.png", theirs = work / "b.png";
                Side us{{plenk, "render", file, "--dpi", std::to_string(dpi), "-o", ours}};
                Side them = std::string(peer) == "pdftoppm"
                                ? Side{{"pdftoppm", "-png", "-r", std::to_string(dpi), "-f", "1", "-l", "1",
                                        "-singlefile", file, (work / "b").string()}}
                                : Side{{"mutool", "draw", "-q", "-r", std::to_string(dpi), "-o", theirs, file, "1"}};
                auto p = paired(runs, us, them);
                row(fmt::format("{} at {} dpi", name, dpi), p);
                fmt::print("{:<34} PNG {:.0f} KiB vs {:.0f} KiB: size ratio {:.2f}\n", "",
                           fs::file_size(ours) / 1024.0, fs::file_size(theirs) / 1024.0,
                           static_cast<double>(fs::file_size(ours)) / static_cast<double>(fs::file_size(theirs)));
            }
        }
    }
    fs::remove_all(work);
    return 0;
}
