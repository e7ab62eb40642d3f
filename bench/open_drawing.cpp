// Open drawing tabs on the GPU of the machine (under xvfb-run: Mesa's software GL), through the program's own
// tab, render thread and OpenGL uploader in a hidden window:
//   first page: from opening a tab to its first base page uploaded, for the heavy drawing (a dense 36 x 24 in
//               sheet) and the 36 x 24 in floor plan of the test drawings (target under 500 ms);
//   sharp view: from the moment the zoomed view has settled to its sharp render uploaded (target under 300 ms);
//   upload:     one 2400 x 1700 RGBA texture (glFinish included);
//   memory:     resident memory while paging through every page of the 200-page set (target: flat after the
//               first few pages).
// Run: xvfb-run -a -s "-screen 0 1920x1080x24" build/release/bench/bench-open_drawing [work folder]
#include "plenk_build_paths.hpp"
#include <GL/gl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "../apps/quorbel/gl_textures.hpp"
#include "app/docstate.hpp"
#include "pdf/lib.hpp"
#include "dense_sheet.hpp"
#include "hidden_gl.hpp"

namespace fs = std::filesystem;
using Ms = std::chrono::duration<double, std::milli>;
using plenk::OpenDoc;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long rss_kb() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

plenk::TabServices services(std::shared_ptr<quorbel::GlTextures> gl) {
    plenk::TabServices s;
    s.textures = std::move(gl);
    return s;
}

// Polls the tab (uploading on this thread, as the window does) until `done` holds; false after 60 s.
bool pump(OpenDoc& doc, const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < end;) {
        doc.poll();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// The canvas between the panels of a 1440 x 900 window.
void lay_out(OpenDoc& doc) { doc.canvas_rect = plenk::ScreenRect{{236, 66}, {1100, 660}}; }

double first_page_ms(const fs::path& pdf, std::shared_ptr<quorbel::GlTextures> gl, double* opened_ms) {
    const auto t0 = std::chrono::steady_clock::now();
    auto doc = OpenDoc::open(pdf, "bench", services(gl));
    if (!doc) return -1;
    lay_out(*doc);
    plenk::FrameIO io;
    pump(*doc, [&] { return doc->opened; });
    *opened_ms = Ms(std::chrono::steady_clock::now() - t0).count();
    if (!pump(*doc, [&] {
            doc->update_renders(1, io);
            return doc->base_textures.contains(1);
        })) {
        return -1;
    }
    glFinish();
    return Ms(std::chrono::steady_clock::now() - t0).count();
}

double sharp_ms(const fs::path& pdf, std::shared_ptr<quorbel::GlTextures> gl, float zoom_factor) {
    auto doc = OpenDoc::open(pdf, "bench", services(gl));
    if (!doc) return -1;
    lay_out(*doc);
    plenk::FrameIO io;
    pump(*doc, [&] {
        doc->update_renders(1, io);
        return doc->base_textures.contains(1);
    });
    // Zoom in around the canvas's centre, then let the view settle.
    const float old = doc->zoom;
    doc->zoom = old * zoom_factor;
    const float cx = doc->canvas_rect.width() / 2, cy = doc->canvas_rect.height() / 2;
    doc->pan = {cx - (cx - doc->pan.x) * zoom_factor, cy - (cy - doc->pan.y) * zoom_factor};
    doc->view_changed();
    std::this_thread::sleep_for(OpenDoc::kSettleTime);
    const auto t0 = std::chrono::steady_clock::now();
    doc->update_renders(1, io);
    if (!pump(*doc, [&] { return doc->sharp.has_value(); })) return -1;
    glFinish();
    return Ms(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::setenv("PLENK_PDFIUM_DIR", PLENK_PDFIUM_DEV_DIR, 0);
    const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "plenk-bench-open";
    fs::create_directories(work);
    const fs::path dense = work / "dense.pdf", plan = fs::path(PLENK_FIXTURES_DIR) / "sample-plan.pdf";
    const fs::path set200 = fs::path(PLENK_FIXTURES_DIR) / "set-200.pdf";
    if (!fs::exists(dense)) plenk::bench::write_dense_sheet(dense);

    const plenk::bench::HiddenGl context;
    if (!context.ok()) return 1;
    auto gl = std::make_shared<quorbel::GlTextures>();
    fmt::print("GL: {} ({}), max texture side {}\n\n", reinterpret_cast<const char*>(glGetString(GL_RENDERER)),
               reinterpret_cast<const char*>(glGetString(GL_VERSION)), gl->max_texture_side());

    for (const auto& [name, file] : {std::pair{"heavy 36x24 sheet", dense}, std::pair{"36x24 floor plan", plan}}) {
        // Interleaved with the same open and render through the PDF layer alone (no tab, thread or upload), so
        // that both see the same load of the machine.
        std::vector<double> runs, opened, alone;
        for (int i = 0; i < 9; ++i) {
            double o = 0;
            runs.push_back(first_page_ms(file, gl, &o));
            opened.push_back(o);
            const auto t0 = std::chrono::steady_clock::now();
            auto d = plenk::Drawing::open(file);
            if (d) (void)d->render(1, plenk::FracRect{0, 0, 1, 1}, true, 2400, 300);
            alone.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
        }
        fmt::print("open to first base page, {:<18}: median {:7.1f} ms (min {:.1f}, max {:.1f}; target < 500), "
                   "PDF facts after {:.1f} ms; Drawing::open + render alone {:.1f} ms\n",
                   name, median(runs), *std::min_element(runs.begin(), runs.end()),
                   *std::max_element(runs.begin(), runs.end()), median(opened), median(alone));
    }
    for (const auto& [name, file] : {std::pair{"heavy 36x24 sheet", dense}, std::pair{"36x24 floor plan", plan}}) {
        std::vector<double> runs;
        for (int i = 0; i < 5; ++i) runs.push_back(sharp_ms(file, gl, 4));
        fmt::print("sharp view after settling (4x), {:<12}: median {:7.1f} ms (min {:.1f}, max {:.1f}; target < 300)\n",
                   name, median(runs), *std::min_element(runs.begin(), runs.end()),
                   *std::max_element(runs.begin(), runs.end()));
    }

    plenk::RgbaImage big{2400, 1700, std::vector<std::uint8_t>(2400u * 1700u * 4u, 200)};
    std::vector<double> uploads;
    for (int i = 0; i < 21; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto tex = gl->upload("base-1", big);
        glFinish();
        uploads.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    }
    fmt::print("texture upload 2400x1700: median {:.2f} ms\n\n", median(uploads));

    {
        auto doc = OpenDoc::open(set200, "bench", services(gl));
        if (!doc) return 1;
        lay_out(*doc);
        plenk::FrameIO io;
        fmt::print("paging through the 200-page set (resident memory):\n");
        const long start = rss_kb();
        const auto t0 = std::chrono::steady_clock::now();
        for (std::uint32_t p = 1; p <= 200; ++p) {
            doc->go_to_page(p);
            pump(*doc, [&] {
                doc->update_renders(1, io);
                return doc->base_textures.contains(p);
            });
            if (p == 1 || p == 5 || p == 10 || p == 25 || p == 50 || p == 100 || p == 150 || p == 200) {
                fmt::print("  page {:>3}: {:>7} KB ({:+} KB since opening), {} base textures held\n", p, rss_kb(),
                           rss_kb() - start, doc->base_textures.size());
            }
        }
        fmt::print("  {:.1f} ms per page\n", Ms(std::chrono::steady_clock::now() - t0).count() / 200);
    }
    return 0;
}
