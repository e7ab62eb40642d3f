// Speed of the PDF drawing layer beside other tools on the same files:
//   renders of a light and a heavy page at 150 and 300 dpi: Drawing::render, PDFium called directly (our overhead
//   is the difference), `pdftoppm -r N` and `mutool draw -r N`;
//   page sizes and labels of a 200-page set: Drawing vs `pdfinfo -f 1 -l 200`;
//   segments of a dense sheet: Drawing::segments vs `mutool draw -F trace -o /dev/null`.
// Run: build/bench/bench/bench-pdf_drawing [work folder]   (PLENK_PDFIUM_DIR defaults to the development copy)

#include "plenk_build_paths.hpp"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../libs/pdf/tests/page_builder.hpp"
#include "dense_sheet.hpp"
#include "pdf/lib.hpp"

namespace fs = std::filesystem;
using plenk::Drawing;
using plenk::FracRect;
using plenk::testing::PageSpec;
using plenk::testing::PdfBuilder;

namespace {

double median_ms(int runs, const std::function<void()>& fn) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        auto a = std::chrono::steady_clock::now();
        fn();
        auto b = std::chrono::steady_clock::now();
        t.push_back(std::chrono::duration<double, std::milli>(b - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

double command_ms(int runs, const std::string& cmd) {
    bool ok = true;
    double ms = median_ms(runs, [&] { ok = ok && std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; });
    return ok ? ms : -1;
}

std::string fmt_ms(double ms) {
    return ms < 0 ? std::string("n/a") : fmt::format("{:.1f} ms", ms);
}

const std::string kFont = "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >>";

// A letter page with a title block, a few lines and some text.
void write_light(const fs::path& path) {
    PdfBuilder b;
    std::string c = "0 G 2 w 36 36 540 720 re S 1 w 36 120 m 576 120 l S ";
    for (int i = 0; i < 20; ++i) c += fmt::format("72 {} m 540 {} l S ", 200 + 25 * i, 200 + 25 * i);
    c += "BT /F1 24 Tf 72 700 Td (LIGHT SHEET) Tj ET BT /F1 10 Tf 400 60 Td (SHEET A-001) Tj ET";
    b.page({.content = c, .resources = kFont});
    b.write(path);
}

// The page rendered by PDFium directly, as a baseline for Drawing::render.
void raw_render(const Drawing& d, int dpi) {
    const auto& api = d.api();
    auto* page = api.call(api.FPDF_LoadPage, d.raw_document(), 0);
    const double pw = api.call(api.FPDF_GetPageWidthF, page), ph = api.call(api.FPDF_GetPageHeightF, page);
    const int w = static_cast<int>(std::lround(pw * dpi / 72)), h = static_cast<int>(std::lround(ph * dpi / 72));
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(w) * h * 4);
    auto* bmp = api.call(api.FPDFBitmap_CreateEx, w, h, plenk::fpdf::BITMAP_BGRA, buf.data(), w * 4);
    api.call(api.FPDFBitmap_FillRect, bmp, 0, 0, w, h, 0xFFFFFFFFul);
    api.call(api.FPDF_RenderPageBitmap, bmp, page, 0, 0, w, h, 0, plenk::fpdf::ANNOT | plenk::fpdf::REVERSE_BYTE_ORDER);
    api.call(api.FPDFBitmap_Destroy, bmp);
    api.call(api.FPDF_ClosePage, page);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::setenv("PLENK_PDFIUM_DIR", PLENK_PDFIUM_DEV_DIR, 0);
    fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "plenk-bench-pdf";
    fs::create_directories(work);
    const fs::path light = work / "light.pdf", dense = work / "dense.pdf";
    write_light(light);
    plenk::bench::write_dense_sheet(dense);
    // The 200-page set from the test drawings' generator.
    const fs::path set200 = work / "set-200.pdf";
    if (!fs::exists(set200) &&
        std::system(fmt::format("python3 '{}/tests/fixtures/gen_fixtures.py' --set 200 '{}'", PLENK_SOURCE_DIR,
                                set200.string())
                        .c_str()) != 0) {
        fmt::print("cannot generate {}\n", set200.string());
        return 1;
    }
    fmt::print("files: {} ({} KB), {} ({} KB), {}\n\n", light.string(), fs::file_size(light) / 1024, dense.string(),
               fs::file_size(dense) / 1024, set200.string());

    // Renders.
    fmt::print("{:<8} {:>4} | {:>10} {:>10} {:>8} | {:>10} {:>10}\n", "page", "dpi", "Drawing", "PDFium", "overhead",
               "pdftoppm", "mutool");
    for (const auto& [name, file] : {std::pair{"light", light}, std::pair{"heavy", dense}}) {
        auto d = Drawing::open(file);
        if (!d) {
            fmt::print("cannot open {}: {}\n", file.string(), d.error().message());
            return 1;
        }
        for (int dpi : {150, 300}) {
            const int runs = std::string(name) == "light" ? 41 : 5;
            (void)d->render(1, FracRect{0, 0, 1, 1}, false, 0, static_cast<float>(dpi));  // warm the caches
            // Interleaved, so that both see the same state of the machine.
            std::vector<double> ours_t, raw_t;
            for (int i = 0; i < runs; ++i) {
                ours_t.push_back(median_ms(1, [&] {
                    (void)d->render(1, FracRect{0, 0, 1, 1}, false, 0, static_cast<float>(dpi));
                }));
                raw_t.push_back(median_ms(1, [&] { raw_render(*d, dpi); }));
            }
            std::sort(ours_t.begin(), ours_t.end());
            std::sort(raw_t.begin(), raw_t.end());
            const double ours = ours_t[ours_t.size() / 2], raw = raw_t[raw_t.size() / 2];
            double ppm = command_ms(runs, fmt::format("pdftoppm -r {} -f 1 -l 1 '{}' '{}'", dpi, file.string(),
                                                      (work / "poppler").string()));
            double mu = command_ms(runs, fmt::format("mutool draw -q -r {} -o '{}' '{}' 1", dpi,
                                                     (work / "mutool.ppm").string(), file.string()));
            fmt::print("{:<8} {:>4} | {:>10} {:>10} {:>7.1f}% | {:>10} {:>10}\n", name, dpi, fmt_ms(ours), fmt_ms(raw),
                       (ours / raw - 1) * 100, fmt_ms(ppm), fmt_ms(mu));
        }
    }

    // Page facts of a 200-page set.
    double facts = median_ms(5, [&] {
        auto d = Drawing::open(set200);
        if (!d) return;
        for (std::uint32_t p = 1; p <= static_cast<std::uint32_t>(d->page_count()); ++p) {
            (void)d->page_size_pt(p);
            (void)d->page_label(p);
        }
    });
    double sizes_only = median_ms(5, [&] {
        auto d = Drawing::open(set200);
        if (!d) return;
        for (std::uint32_t p = 1; p <= static_cast<std::uint32_t>(d->page_count()); ++p) (void)d->page_size_pt(p);
    });
    double info = command_ms(5, fmt::format("pdfinfo -f 1 -l 200 '{}'", set200.string()));
    fmt::print("\n200-page set, open + sizes + labels: Drawing {} (sizes only {}), pdfinfo -f 1 -l 200 {}\n",
               fmt_ms(facts), fmt_ms(sizes_only), fmt_ms(info));

    // Segments of the dense sheet.
    auto d = Drawing::open(dense);
    std::size_t count = 0;
    double segs = median_ms(5, [&] { count = d->segments(1)->size(); });
    double trace = command_ms(5, fmt::format("mutool draw -F trace -o /dev/null '{}' 1", dense.string()));
    fmt::print("dense sheet segments: Drawing {} ({} segments), mutool draw -F trace {}\n", fmt_ms(segs), count,
               fmt_ms(trace));
    return 0;
}
