// `plenk info`, `plenk text`, `plenk search` and `plenk render` against poppler and MuPDF, whole process against
// whole process, and `plenk render --markups` against the plain render of the same page.
//   bench-plenk_commands [runs] [--600] [--only info|text|search|render|dense|markups] [--plenk PATH]
// Every row runs both commands alternately (ours, theirs, ours, theirs...) after one unmeasured run of each, and
// prints the median wall time, CPU time (user and system, all threads) and peak memory of each side and the ratios
// ours / theirs (below 1: ours is faster, smaller). Both sides are started the same way, with standard output to
// /dev/null; each row says what both do. --600 adds renders at 600 dpi (about 1.3 GB of pixels per process for a
// 36 x 24 inch sheet). --plenk measures another build of the program (an earlier one, for before and after).
// Peak memory of a render is what the renderer keeps of the page plus the pixels held at once: PDFium holds the
// whole parsed page while it draws (about 75 MiB for the dense sheet's 220,000 strokes), poppler draws as it parses;
// plenk writes the PNG band by band as it draws (pages of line work and text; bands of about 32 MiB of pixels, and
// one copy of a band for the PNG writer), with the takeoff burned into each band for --markups; pdftoppm and mutool
// hold the whole image.
// PLENK_PDFIUM_DIR defaults to the development copy of PDFium; PLENK_BENCH_CLI (or --plenk) names another plenk to
// run.

#include "plenk_build_paths.hpp"
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/sidecar.hpp"
#include "dense_sheet.hpp"
#include "paired.hpp"

namespace fs = std::filesystem;
using plenk::bench::paired;
using plenk::bench::Side;
using plenk::bench::write_sheet;

namespace {

void heading(const std::string& what, const char* ours = "ours", const char* theirs = "peer") {
    fmt::print("\n{}\n{:<34} {:>10} {:>10} {:>6} {:>10} {:>10} {:>6} {:>9} {:>9} {:>6}\n", what, "",
               fmt::format("{} ms", ours), fmt::format("{} ms", theirs), "time", fmt::format("{} cpu", ours),
               fmt::format("{} cpu", theirs), "cpu", fmt::format("{} MiB", ours), fmt::format("{} MiB", theirs),
               "memory");
}

void row(const std::string& name, const plenk::bench::Pair& p) {
    fmt::print("{:<34} {:>10.1f} {:>10.1f} {:>6.2f} {:>10.1f} {:>10.1f} {:>6.2f} {:>9.1f} {:>9.1f} {:>6.2f}\n", name,
               p.ours_ms, p.theirs_ms, p.time_ratio(), p.ours_cpu_ms, p.theirs_cpu_ms, p.cpu_ratio(),
               p.ours_kib / 1024.0, p.theirs_kib / 1024.0, p.memory_ratio());
}

// A busy takeoff on page 1 beside `pdf`: 5,000 count marks in eight items (every third pending), 1,000 lengths and
// areas with their labels, and the page calibrated.
void write_busy_takeoff(const fs::path& pdf) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> pos(0.02, 0.95);
    plenk::TakeoffData t;
    t.version = 1;
    t.review_type = "takeoff";
    for (int c = 0; c < 8; ++c) {
        plenk::Category cat;
        cat.id = "c" + std::to_string(c);
        cat.name = "Item " + std::to_string(c);
        cat.color = c % 2 ? "#F59E0B" : "#34D399";
        t.categories.push_back(cat);
    }
    for (int i = 0; i < 5000; ++i) {
        plenk::Mark m;
        m.id = "m" + std::to_string(i);
        m.category_id = "c" + std::to_string(i % 8);
        m.page = 1;
        m.x = pos(rng);
        m.y = pos(rng);
        m.w = m.h = 0.005;
        m.status = i % 3 ? plenk::MarkStatus::Confirmed : plenk::MarkStatus::Pending;
        t.marks.push_back(m);
    }
    for (int i = 0; i < 1000; ++i) {
        plenk::Measurement m;
        m.id = "ms" + std::to_string(i);
        m.category_id = "c" + std::to_string(i % 8);
        m.page = 1;
        m.type = i % 2 ? plenk::MeasurementType::Length : plenk::MeasurementType::Area;
        const double x = pos(rng), y = pos(rng);
        m.points = {{x, y}, {x + 0.03, y}, {x + 0.03, y + 0.02}, {x, y + 0.03}};
        m.value = 12.5 * i;
        m.unit = i % 2 ? "ft" : "ft²";
        t.measurements.push_back(m);
    }
    t.page_scales = {plenk::PageScale{1, {0, 0}, {18.0 / 2592, 0}, 1, "ft"}};
    if (auto saved = plenk::sidecar::save(pdf, t); !saved) {
        std::fprintf(stderr, "bench: cannot write the takeoff of %s\n", pdf.c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int runs = 5;
    bool big = false;
    std::string only;  // one part of the comparisons: info, text, search, render, dense or markups
    // PLENK_BENCH_CLI runs another build of plenk (an earlier one, for a before-and-after comparison).
    std::string plenk = std::getenv("PLENK_BENCH_CLI") != nullptr ? std::getenv("PLENK_BENCH_CLI") : PLENK_CLI_PATH;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--600")
            big = true;
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--plenk" && i + 1 < argc)
            plenk = argv[++i];
        else
            runs = std::max(1, std::atoi(argv[i]));
    }
    auto part = [&](const char* name) { return only.empty() || only == name; };
    ::setenv("PLENK_PDFIUM_DIR", PLENK_PDFIUM_DEV_DIR, 0);
    const fs::path work = fs::temp_directory_path() / fmt::format("plenk-bench-commands-{}", ::getpid());
    fs::create_directories(work);

    fmt::print("{}\nmedians of {} paired runs; ratio = ours / peer (below 1: ours faster or smaller)\n", plenk, runs);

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
    write_sheet(dense, 4000, 220000);
    if (part("search")) {
        write_sheet(labels, 4000, 0);
        write_sheet(rooms, 4000, 0, false, true);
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
    // half a minute a page, at 150 dpi only against pdftoppm.
    std::vector<int> dpis{150, 300};
    if (big) dpis.push_back(600);
    const fs::path sample = fs::path(PLENK_FIXTURES_DIR) / "sample-plan.pdf";
    const fs::path coloured = work / "colour.pdf";
    write_sheet(coloured, 1000, 20000, true);
    for (const char* peer : {"pdftoppm", "mutool"}) {
        // --only dense: the dense sheet against mutool alone.
        if (!part("render") && !(only == "dense" && std::string(peer) == "mutool")) continue;
        heading(std::string(peer) == "pdftoppm"
                    ? "plenk render F --dpi N -o a.png   vs   pdftoppm -png -r N -f 1 -l 1 -singlefile F b"
                    : "plenk render F --dpi N -o a.png   vs   mutool draw -r N -o b.png F 1");
        for (const auto& [name, file] : {std::pair{"sample plan", sample}, std::pair{"colour sheet", coloured},
                                         std::pair{"dense sheet", dense}}) {
            for (int dpi : dpis) {
                if (file == dense && dpi > (std::string(peer) == "pdftoppm" ? 150 : 300)) continue;
                if (only == "dense" && file != dense) continue;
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

    // The takeoff drawn onto the page against the plain render of the same page, both by plenk: the sample plan with
    // its own takeoff, and the dense sheet with 5,000 marks and 1,000 measurements on it.
    if (part("markups")) {
        heading("plenk render F --dpi N --markups -o a.png   vs   plenk render F --dpi N -o b.png", "marked", "plain");
        const fs::path plan = work / "plan.pdf";
        fs::copy_file(sample, plan);
        fs::copy_file(fs::path(sample.string() + ".plenk.json"), fs::path(plan.string() + ".plenk.json"));
        const fs::path busy = work / "busy.pdf";
        fs::copy_file(dense, busy);
        write_busy_takeoff(busy);
        for (const auto& [name, file] : {std::pair{"sample plan, its takeoff", plan},
                                         std::pair{"dense sheet, 6,000 items", busy}}) {
            for (int dpi : dpis) {
                Side marked{{plenk, "render", file, "--dpi", std::to_string(dpi), "--markups", "-o", work / "a.png"}};
                Side plain{{plenk, "render", file, "--dpi", std::to_string(dpi), "-o", work / "b.png"}};
                row(fmt::format("{} at {} dpi", name, dpi), paired(runs, marked, plain));
            }
        }
    }
    fs::remove_all(work);
    return 0;
}
