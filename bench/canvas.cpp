// One frame of the canvas on a busy A1 sheet: 5,000 count marks, 1,000 measurements (200 of them hatched
// areas) and 500 markups, seen whole (fit) and at 8x zoom, with the pointer moving over the page under the
// Select tool (hit-testing and handle search every frame), panning by a point a frame, or with the selection
// changing every frame (the newly selected item painted anew in its place, the rest kept).
//   logic:   Canvas::update (zoom, pan, pointer handling)
//   shapes:  Canvas::paint into the shape list (the document locked once for the items)
//   emit:    the shape list handed to the toolkit's draw list (the items through the kept items layer)
// Targets: logic + shapes + emit under 8 ms (median), shapes + emit under 3 ms; 8x cheaper than fit.
// Runs without a window (the toolkit without a backend): build/bench/bench/bench-canvas [folder] [case], where
// `case` picks the views whose name contains it (for profiling one of them).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "app/canvas.hpp"
#include "app/canvas_view.hpp"
#include "headless_ui.hpp"

namespace fs = std::filesystem;
using Ms = std::chrono::duration<double, std::milli>;
using namespace plenk;

namespace {

using bench::median;

TakeoffData busy_takeoff() {
    TakeoffData d;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(0.01, 0.95);
    const char* colours[] = {"#E11D48", "#2563EB", "#16A34A", "#D97706", "#7C3AED"};
    for (int i = 0; i < 10; ++i) {
        Category c;
        c.id = "c" + std::to_string(i);
        c.name = "Item " + std::to_string(i);
        c.color = colours[i % 5];
        c.kind = i < 4 ? CategoryKind::Count : i < 7 ? CategoryKind::Length : CategoryKind::Area;
        if (i >= 7) c.hatch = static_cast<Hatch>(i % 4);
        d.categories.push_back(c);
    }
    for (int i = 0; i < 5000; ++i) {
        Mark m;
        m.id = new_id("m");
        m.page = 1;
        m.category_id = "c" + std::to_string(i % 4);
        m.x = u(rng);
        m.y = u(rng);
        m.w = 0.006;
        m.h = 0.004;
        m.status = i % 3 ? MarkStatus::Confirmed : MarkStatus::Pending;
        d.marks.push_back(m);
    }
    for (int i = 0; i < 1000; ++i) {
        Measurement m;
        m.id = new_id("ms");
        m.page = 1;
        const double x = u(rng), y = u(rng);
        if (i < 300) {
            m.type = MeasurementType::Area;
            m.category_id = i < 200 ? "c" + std::to_string(7 + i % 3) : std::optional<std::string>{};
            m.points = {{x, y}, {x + 0.04, y}, {x + 0.05, y + 0.03}, {x + 0.02, y + 0.05}, {x, y + 0.03}};
            if (i % 5 == 0) m.cutouts = {{{x + 0.01, y + 0.01}, {x + 0.02, y + 0.01}, {x + 0.02, y + 0.02}}};
        } else {
            m.type = MeasurementType::Length;
            m.category_id = "c" + std::to_string(4 + i % 3);
            m.points = {{x, y}, {x + 0.05, y + 0.01}, {x + 0.06, y + 0.04}};
        }
        d.measurements.push_back(m);
    }
    for (int i = 0; i < 500; ++i) {
        Annotation a;
        a.id = new_id("an");
        a.page = 1;
        a.kind = static_cast<AnnotationKind>(i % 12);
        const double x = u(rng), y = u(rng);
        a.points = {{x, y}, {x + 0.03, y + 0.02}, {x + 0.01, y + 0.04}};
        if (a.kind == AnnotationKind::Text || a.kind == AnnotationKind::Callout || a.kind == AnnotationKind::Stamp) {
            a.text = "Check this detail";
        }
        d.annotations.push_back(a);
    }
    d.page_scales.push_back({1, {0.1, 0.1}, {0.5, 0.1}, 40, "ft"});
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "plenk-bench-canvas";
    fs::create_directories(dir);
    auto opened = bench::open_fresh(dir / "a1.pdf", {{.width = 1684, .height = 2384, .content = "0 G 1 w 50 50 m 1600 50 l S"}});
    if (!opened) {
        std::fprintf(stderr, "bench-canvas: %s\n", opened.error().c_str());
        return 1;
    }
    OpenDoc tab = std::move(*opened);
    {
        auto g = tab.doc->lock();
        g->data = busy_takeoff();
        g->after_change();
    }

    bench::headless_imgui();

    Canvas canvas;
    const ScreenRect rect{{236, 76}, {1100, 660}};
    tab.canvas_rect = rect;
    const CanvasColours colours = CanvasColours::from(Palette::dark_set());
    fmt::print("canvas frame on an A1 sheet: 5000 marks, 1000 measurements (200 hatched), 500 markups\n");
    fmt::print("{:>20} {:>10} {:>10} {:>10} {:>10} {:>9} {:>9}\n", "view", "logic ms", "shapes ms", "emit ms",
               "frame ms", "shapes", "vertices");
    enum class Motion { Pointer, Panning, Selecting };
    struct Case {
        const char* name;
        float factor;
        Motion motion;
    };
    std::vector<std::string> ids;
    {
        auto g = tab.doc->lock();
        for (const Mark& m : g->data.marks) ids.push_back(m.id);
    }
    ItemsLayer layer;
    for (const Case& c : {Case{"fit, pointer moving", 1, Motion::Pointer}, Case{"fit, panning", 1, Motion::Panning},
                          Case{"fit, selecting", 1, Motion::Selecting}, Case{"8x, pointer moving", 8, Motion::Pointer},
                          Case{"8x, panning", 8, Motion::Panning}, Case{"8x, selecting", 8, Motion::Selecting},
                          Case{"64x, panning", 64, Motion::Panning}}) {
        if (argc > 2 && !std::string_view(c.name).contains(argv[2])) continue;
        const float factor = c.factor;
        const float fit = std::min((rect.width() - 48) / 1684, (rect.height() - 48) / 2384);
        tab.zoom = std::min(fit * factor, Canvas::kMaxZoom);
        tab.pan = {(rect.width() - 1684 * tab.zoom) / 2, (rect.height() - 2384 * tab.zoom) / 2};
        std::vector<double> logic, shapes_ms, emit, frame;
        std::size_t shape_count = 0;
        int vertices = 0;
        CanvasInput in;
        in.now = Clock::now();
        for (int i = 0; i < 120; ++i) {
            ImGui::NewFrame();
            ImGui::SetNextWindowPos(ImVec2(rect.min.x, rect.min.y));
            ImGui::SetNextWindowSize(ImVec2(rect.width(), rect.height()));
            ImGui::Begin("central", nullptr, ImGuiWindowFlags_NoDecoration);
            in.now += std::chrono::milliseconds(16);
            if (c.motion == Motion::Panning) tab.pan.x += (i % 2 ? 1.0f : -1.0f);
            if (c.motion == Motion::Selecting) {
                Canvas::select_only(tab, ids[static_cast<std::size_t>(i) * 37 % ids.size()]);
            }
            in.pointer = Vec2{rect.min.x + 100 + static_cast<float>(i * 5 % 600), rect.min.y + 120 + static_cast<float>(i * 3 % 400)};
            FrameIO fio;
            const auto t0 = Clock::now();
            const PointerResponse r = canvas.gestures.update(in, rect);
            canvas.update(tab, in, r, true, true, fio);
            const auto t1 = Clock::now();
            Canvas::Picture picture;
            canvas.paint_picture(tab, colours, in, measure_text, picture, fio);
            const auto t2 = Clock::now();
            ImDrawList* dl = ImGui::GetWindowDrawList();
            draw_shapes(dl, picture.under, rect);
            layer.draw(dl, picture, rect);
            draw_shapes(dl, picture.over, rect);
            const auto t3 = Clock::now();
            ImGui::End();
            ImGui::Render();
            vertices = ImGui::GetDrawData()->TotalVtxCount;
            logic.push_back(Ms(t1 - t0).count());
            shapes_ms.push_back(Ms(t2 - t1).count());
            emit.push_back(Ms(t3 - t2).count());
            frame.push_back(Ms(t3 - t0).count());
            shape_count = picture.under.size() + picture.over.size();
            picture.each_item([&](const geom::Shape&) { ++shape_count; });
        }
        fmt::print("{:>20} {:>10.3f} {:>10.3f} {:>10.3f} {:>10.3f} {:>9} {:>9}\n", c.name, median(logic),
                   median(shapes_ms), median(emit), median(frame), shape_count, vertices);
    }
    ImGui::DestroyContext();
    return 0;
}
