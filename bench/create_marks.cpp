// Creating count marks one after another through the canvas's pointer input on a page that already holds
// 5,000: each click is a press frame and a release frame of `Canvas::update`, the edit with its undo step and
// the recomputation of the quantities. Target: under 2 ms median per mark.
// Runs without a window: build/release/bench/bench-create_marks
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "app/canvas.hpp"
#include "headless_ui.hpp"

namespace fs = std::filesystem;
using Ms = std::chrono::duration<double, std::milli>;
using namespace plenk;

// Fills the page directly through the document, then drives the canvas with made-up input on a
// simulated clock. The optional argument is the folder for the generated sheet.
int main(int argc, char** argv) {
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "plenk-bench-create";
    fs::create_directories(dir);
    auto opened = bench::open_fresh(dir / "sheet.pdf", {{.width = 1684, .height = 2384, .content = "0 G 1 w 50 50 m 1600 50 l S"}});
    if (!opened) {
        std::fprintf(stderr, "bench-create_marks: %s\n", opened.error().c_str());
        return 1;
    }
    OpenDoc tab = std::move(*opened);
    {
        // The guard lives to the end of this block, so the lock is given up before the canvas runs
        // its frames and before lock() is called again for the final count.
        auto g = tab.doc->lock();
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> u(0.01, 0.95);
        g->data.categories.push_back({.id = "c1", .name = "Count 1", .color = "#4CC2FF", .kind = CategoryKind::Count});
        for (int i = 0; i < 5000; ++i) {
            Mark m;
            m.id = new_id("m");
            m.page = 1;
            m.category_id = "c1";
            m.x = u(rng);
            m.y = u(rng);
            m.w = m.h = 0.005;
            g->data.marks.push_back(m);
        }
        g->after_change();
    }
    Canvas canvas;
    const ScreenRect rect{{0, 0}, {1200, 800}};
    tab.canvas_rect = rect;
    // The sheet is about 505 by 715 units at this zoom, and the pan puts it at x 50 to 555, y 20
    // to 735. The pointer below stays within x 60 to 509 and y 30 to 729, so each click lands on
    // the page.
    tab.zoom = 0.3f;
    tab.pan = {50, 20};
    canvas.choose(Tool::Count, &tab);
    CanvasInput in;
    in.now = Clock::now();
    FrameIO io;
    auto frame = [&] {
        in.now += std::chrono::milliseconds(16);
        const PointerResponse r = canvas.gestures.update(in, rect);
        canvas.update(tab, in, r, false, true, io);
    };
    std::vector<double> per_mark;
    for (int i = 0; i < 1000; ++i) {
        in.pointer = Vec2{60 + static_cast<float>(i * 7 % 450), 30 + static_cast<float>(i * 13 % 700)};
        // Moves the pointer with the button still up, before the timer starts, so the sample holds
        // just the press and the release.
        frame();
        const auto t0 = Clock::now();
        in.primary = true;
        frame();
        in.primary = false;
        frame();
        per_mark.push_back(Ms(Clock::now() - t0).count());
        // Nothing waits here: with the 16 ms frames around it, a release and the next press lie
        // 532 simulated ms apart.
        in.now += std::chrono::milliseconds(500);
    }
    // Comes to 6,000 if each click added exactly one mark, which shows whether the clicks took
    // effect.
    const std::size_t marks = tab.doc->lock()->data.marks.size();
    std::sort(per_mark.begin(), per_mark.end());
    fmt::print("1000 count clicks on a page of 5000 marks: median {:.3f} ms, p90 {:.3f} ms, max {:.3f} ms per mark "
               "({} marks after)\n",
               per_mark[per_mark.size() / 2], per_mark[per_mark.size() * 9 / 10], per_mark.back(), marks);
    return 0;
}
