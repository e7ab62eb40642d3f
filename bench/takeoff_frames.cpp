// Whole frames of the window (the toolkit without drawing, no GPU) on a takeoff of 120,000 items: 100,000 count
// marks, 15,000 measurements and 5,000 markups over 20 A1 sheets, 5,000 marks and 750 measurements on the page shown.
//   pan:        a frame that moves the page by one point, with the Takeoff tab shown (nothing in the takeoff changed)
//   place:      the edit of one count mark on the page shown (undo step, quantities), then the two frames after it
//   undo/redo:  Ctrl+Z (and Ctrl+Shift+Z) as the window does it, then the frame after it
// Target: every frame within a 60 Hz frame's budget (16.7 ms).
// Runs without a window: build/release/bench/bench-takeoff_frames
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>
#include <unistd.h>

#include "app/app.hpp"
#include "core/list.hpp"
#include "core/numbering.hpp"
#include "headless_ui.hpp"
#include "takeoff_120k.hpp"

namespace fs = std::filesystem;
using Ms = std::chrono::duration<double, std::milli>;
using namespace plenk;
using bench::kPages;
using bench::takeoff_120k;

namespace {

struct Stats {
    std::vector<double> v;
    double median() {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    double max() const { return *std::max_element(v.begin(), v.end()); }
};

}  // namespace

int main(int argc, char** argv) {
    // "nolist": the same with the markups list hidden.
    const bool no_list = argc > 1 && std::string_view(argv[1]) == "nolist";
    setenv("PLENK_NO_UPDATE_CHECK", "1", 1);
    const fs::path dir = fs::temp_directory_path() / fmt::format("plenk-bench-takeoff-{}", ::getpid());
    fs::create_directories(dir / "data");
    const fs::path pdf = dir / "set.pdf";
    {
        testing::PdfBuilder b;
        for (std::uint32_t p = 0; p < kPages; ++p) b.page({.width = 1684, .height = 2384, .content = "0 G 1 w 50 50 m 1600 50 l S"});
        b.write(pdf);
    }
    bench::headless_imgui();
    {
        Settings s = Settings::load(SettingsHome{dir / "data", nullptr});
        VavivirEra era(std::move(s));
        era.open(pdf);
        era.right_tab = 0;  // Takeoff
        era.settings.markups_list = !no_list;
        auto frame = [&] {
            FrameIO fio;
            const auto t0 = std::chrono::steady_clock::now();
            ImGui::NewFrame();
            era.frame(fio);
            ImGui::Render();
            return Ms(std::chrono::steady_clock::now() - t0).count();
        };
        for (int i = 0; i < 600 && !(era.active_doc() && era.active_doc()->opened); ++i) {
            frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        OpenDoc* tab = era.active_doc();
        if (!tab || !tab->opened) {
            std::fprintf(stderr, "bench-takeoff_frames: the drawing did not open\n");
            return 1;
        }
        {
            auto g = tab->doc->lock();
            g->data = takeoff_120k();
            g->after_change();
        }
        for (int i = 0; i < 20; ++i) frame();

        Stats pan;
        for (int i = 0; i < 60; ++i) {
            tab->pan.x += i % 2 ? 1.0f : -1.0f;
            tab->view_changed();
            pan.v.push_back(frame());
        }
        Stats edit, first, second, undo, undo_frame, redo, redo_frame;
        for (int i = 0; i < 30; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            {
                auto g = tab->doc->lock();
                g->edit("Count", [&](TakeoffData& d) {
                    Mark m;
                    m.id = new_id("m");
                    m.category_id = "c1";
                    m.page = tab->page;
                    m.x = 0.02 * (i % 40);
                    m.y = 0.5;
                    m.w = m.h = 0.004;
                    m.meta = g->new_meta();
                    d.marks.push_back(std::move(m));
                });
            }
            edit.v.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
            first.v.push_back(frame());
            second.v.push_back(frame());
            const auto t1 = std::chrono::steady_clock::now();
            era.undo_redo(false);
            undo.v.push_back(Ms(std::chrono::steady_clock::now() - t1).count());
            undo_frame.v.push_back(frame());
            const auto t2 = std::chrono::steady_clock::now();
            era.undo_redo(true);
            redo.v.push_back(Ms(std::chrono::steady_clock::now() - t2).count());
            redo_frame.v.push_back(frame());
            frame();
        }
        // A mark placed as a person does: the Count tool, a click on the page shown. The edit happens in the frame
        // of the button's release, after the panels and before the canvas is painted, as in the window.
        Stats press, release, next, later;
        era.canvas.choose(Tool::Count, tab);
        ImGuiIO& io = ImGui::GetIO();
        for (int i = 0; i < 30; ++i) {
            const std::size_t before = tab->doc->lock()->data.marks.size();
            const Vec2 at = tab->to_screen(0.1 + 0.02 * (i % 40), 0.55);
            io.MousePos = ImVec2(at.x, at.y);
            frame();
            io.MouseDown[0] = true;
            press.v.push_back(frame());
            io.MouseDown[0] = false;
            release.v.push_back(frame());
            next.v.push_back(frame());
            later.v.push_back(frame());
            if (tab->doc->lock()->data.marks.size() != before + 1) {
                std::fprintf(stderr, "bench-takeoff_frames: the click placed no mark\n");
                return 1;
            }
        }
        // Switching to a small drawing's tab and back to the big one: the frame of each switch and the one after it.
        Stats away, back, back_next;
        const fs::path small = dir / "small.pdf";
        {
            testing::PdfBuilder b;
            b.page({.width = 1684, .height = 2384, .content = "0 G 1 w 50 50 m 1600 50 l S"});
            b.write(small);
        }
        era.open(small);
        for (int i = 0; i < 600 && !(era.active_doc() && era.active_doc()->opened && era.active == 1); ++i) {
            frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (int i = 0; i < 10; ++i) frame();
        for (int i = 0; i < 20; ++i) {
            era.switch_to(1);
            away.v.push_back(frame());
            for (int k = 0; k < 5; ++k) frame();
            era.switch_to(0);
            back.v.push_back(frame());
            back_next.v.push_back(frame());
            for (int k = 0; k < 5; ++k) frame();
        }
        tab = &era.docs[0];
        Stats rows, summary, numbers;
        for (int i = 0; i < 5; ++i) {
            auto g = tab->doc->lock();
            auto t0 = std::chrono::steady_clock::now();
            (void)list::rows(*g);
            rows.v.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
            t0 = std::chrono::steady_clock::now();
            (void)list::summary(*g);
            summary.v.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
            t0 = std::chrono::steady_clock::now();
            (void)numbering::mark_seq(g->data.marks);
            numbers.v.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
        }
        fmt::print("window frames on 120,000 items (5,000 marks on the page shown), Takeoff tab, markups list {}, "
                   "1440 x 900, no GPU\n",
                   no_list ? "hidden" : "shown");
        fmt::print("  pan frame:                  median {:7.2f} ms  max {:7.2f} ms\n", pan.median(), pan.max());
        fmt::print("  place a mark (the edit):    median {:7.2f} ms  max {:7.2f} ms\n", edit.median(), edit.max());
        fmt::print("    first frame after it:     median {:7.2f} ms  max {:7.2f} ms\n", first.median(), first.max());
        fmt::print("    second frame after it:    median {:7.2f} ms  max {:7.2f} ms\n", second.median(), second.max());
        fmt::print("  undo:                       median {:7.2f} ms  max {:7.2f} ms\n", undo.median(), undo.max());
        fmt::print("    frame after it:           median {:7.2f} ms  max {:7.2f} ms\n", undo_frame.median(), undo_frame.max());
        fmt::print("  redo:                       median {:7.2f} ms  max {:7.2f} ms\n", redo.median(), redo.max());
        fmt::print("    frame after it:           median {:7.2f} ms  max {:7.2f} ms\n", redo_frame.median(), redo_frame.max());
        fmt::print("  a click with the Count tool: press frame median {:.2f} ms, release frame (the mark placed) "
                   "median {:7.2f} ms max {:7.2f} ms,\n    the next frame median {:7.2f} ms max {:7.2f} ms, the one "
                   "after median {:.2f} ms max {:.2f} ms\n",
                   press.median(), release.median(), release.max(), next.median(), next.max(), later.median(),
                   later.max());
        fmt::print("  tab switch to a small drawing: median {:.2f} ms max {:.2f} ms; back to the big one: median {:.2f} ms "
                   "max {:.2f} ms, the frame after median {:.2f} ms max {:.2f} ms\n",
                   away.median(), away.max(), back.median(), back.max(), back_next.median(), back_next.max());
        fmt::print("  parts: markups list rows {:.1f} ms (of which numbering the marks {:.1f} ms), quantity summary "
                   "{:.1f} ms\n",
                   rows.median(), numbers.median(), summary.median());
    }
    ImGui::DestroyContext();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
