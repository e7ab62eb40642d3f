// The left panel's page list on the 200-page set while the user scrolls through it: whole frames of the window
// (the toolkit without drawing, the program's OpenGL uploader in a hidden window for the thumbnails), one frame
// every 16.7 ms, the list scrolled by a number of wheel notches per frame from the top to the end (1, a steady
// scroll, and 4, a fling).
//   all on screen: from opening the drawing until every page's thumbnail has arrived, and how long after the
//                  list reached its end the last one came;
//   frame time:    the work of one frame (thumbnail uploads included) while thumbnails arrive: median, 95th
//                  percentile and worst (target: under 16 ms).
// Run: xvfb-run -a -s "-screen 0 1920x1080x24" build/release/bench/bench-thumbnails [runs]
#include "plenk_build_paths.hpp"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "../apps/quorbel/gl_textures.hpp"
#include "app/app.hpp"
#include "hidden_gl.hpp"

namespace fs = std::filesystem;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

struct Run {
    double all_ms = -1;
    double end_ms = -1;  // the list reached its last page
    std::vector<double> frames;  // while thumbnails were still arriving
};

Run one_run(const fs::path& pdf, const fs::path& home, std::shared_ptr<quorbel::GlTextures> gl, float notches) {
    ImGuiContext* ctx = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1440, 900);
    io.IniFilename = nullptr;
    Run run;
    {
        plenk::Settings settings = plenk::Settings::load(plenk::SettingsHome{home, nullptr});
        plenk::Services services;
        services.textures = gl;
        plenk::VavivirEra era(std::move(settings), std::move(services));
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        const auto t0 = std::chrono::steady_clock::now();
        era.open(pdf);
        plenk::OpenDoc& tab = era.docs.front();
        const auto frame_len = std::chrono::microseconds(16667);
        for (auto end = t0 + std::chrono::seconds(120); std::chrono::steady_clock::now() < end;) {
            const auto f0 = std::chrono::steady_clock::now();
            io.DeltaTime = 1.0f / 60;
            io.MousePos = ImVec2(118, 400);  // over the page list
            io.MouseWheel = tab.opened ? -notches : 0.0f;
            plenk::FrameIO fio;
            ImGui::NewFrame();
            era.frame(fio);
            ImGui::Render();
            const double ms = Ms(std::chrono::steady_clock::now() - f0).count();
            const bool all = tab.opened && tab.thumbs.size() == tab.page_count();
            if (run.end_ms < 0 && tab.thumbs_requested.contains(tab.page_count())) {
                run.end_ms = Ms(std::chrono::steady_clock::now() - t0).count();
            }
            if (tab.opened && !all) {
                if (ms > 16 && std::getenv("BENCH_VERBOSE")) {
                    std::printf("  slow frame %zu: %.2f ms, %zu thumbnails and %zu page renders here\n", run.frames.size(), ms,
                                tab.thumbs.size(), tab.base_textures.size());
                }
                run.frames.push_back(ms);
            }
            if (all) {
                run.all_ms = Ms(std::chrono::steady_clock::now() - t0).count();
                break;
            }
            std::this_thread::sleep_until(f0 + frame_len);
        }
    }
    ImGui::DestroyContext(ctx);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const fs::path pdf = fs::path(PLENK_FIXTURES_DIR) / "set-200.pdf";
    if (!fs::exists(pdf)) {
        std::fprintf(stderr, "missing %s: build the fixtures first\n", pdf.c_str());
        return 1;
    }
    const plenk::bench::HiddenGl context;
    if (!context.ok()) return 1;
    auto gl = std::make_shared<quorbel::GlTextures>();
    const fs::path home = fs::temp_directory_path() / fmt::format("bench-thumbnails-{}", getpid());
    fs::create_directories(home);

    for (float notches : {1.0f, 4.0f}) {
        std::vector<double> all, lag, medians, p95s, worst, over;
        for (int i = 0; i < runs; ++i) {
            const Run r = one_run(pdf, home, gl, notches);
            all.push_back(r.all_ms);
            lag.push_back(r.all_ms - r.end_ms);
            medians.push_back(percentile(r.frames, 0.5));
            p95s.push_back(percentile(r.frames, 0.95));
            worst.push_back(r.frames.empty() ? 0 : *std::max_element(r.frames.begin(), r.frames.end()));
            over.push_back(static_cast<double>(std::count_if(r.frames.begin(), r.frames.end(), [](double f) { return f > 16; })));
            std::printf("%.0f notch(es)/frame, run %d: all 200 after %.0f ms (%.0f ms after the end was reached); %zu "
                        "frames while arriving: median %.2f ms, p95 %.2f ms, worst %.2f ms, %.0f over 16 ms\n",
                        notches, i + 1, r.all_ms, lag.back(), r.frames.size(), medians.back(), p95s.back(), worst.back(),
                        over.back());
        }
        std::printf("%.0f notch(es)/frame, median of %d runs: all on screen %.0f ms (%.0f ms after the end); frame "
                    "median %.2f ms, p95 %.2f ms, worst %.2f ms, frames over 16 ms %.0f (target: none)\n",
                    notches, runs, percentile(all, 0.5), percentile(lag, 0.5), percentile(medians, 0.5),
                    percentile(p95s, 0.5), percentile(worst, 0.5), percentile(over, 0.5));
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
