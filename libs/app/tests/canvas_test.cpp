// The canvas without a window: frames of pointer input on a real tab and its Document (moving, handles,
// hit order, box selection, snapping, the Shift constraint, zoom and pan, Escape), and the shape lists of
// the painting rules.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <thread>

#include "app/canvas.hpp"
#include "app/canvas_view.hpp"
#include "child.hpp"
#include "core/time.hpp"
#include "headless.hpp"
#include "tab_helpers.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace plenk;

namespace {

const fs::path kFixtures = PLENK_FIXTURES_DIR;

Vec2 fixed_measure(theme::Family, float size, std::string_view text) {
    return {0.5f * size * static_cast<float>(text.size()), size};
}

// A tab on a generated drawing with the view set by hand, and the canvas driven frame by frame.
struct Rig {
    test::TempDir dir;
    test::ManualClock clock;
    std::shared_ptr<test::CountingTextures> textures = std::make_shared<test::CountingTextures>();
    std::optional<OpenDoc> tab;
    Canvas canvas;
    CanvasInput in;
    PointerResponse last;
    FrameIO io;
    bool snap = true;
    bool wheel_zooms = true;

    explicit Rig(const char* fixture = "set-12.pdf", float zoom = 1) {
        const fs::path pdf = dir.path() / "plan.pdf";
        fs::copy_file(kFixtures / fixture, pdf);
        TabServices s;
        s.now = clock.fn();
        s.textures = textures;
        auto d = OpenDoc::open(pdf, "Tester", s);
        if (!d) throw std::runtime_error(d.error());
        tab.emplace(std::move(*d));
        pump([&] { return tab->opened; });
        tab->needs_fit = false;
        tab->canvas_rect = {{0, 0}, {1000, 800}};
        tab->zoom = zoom;
        tab->pan = {0, 0};
        in.now = clock.fn()();
    }

    template <class Pred>
    bool pump(Pred done) {
        for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
            tab->poll();
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    void frame() {
        in.now += 16ms;
        last = canvas.gestures.update(in, tab->canvas_rect);
        if (in.escape && !in.text_focus) canvas.escape(&*tab);
        canvas.update(*tab, in, last, snap, wheel_zooms, io);
        in.scroll = {};
        in.zoom_factor = 1;
        in.enter = in.backspace = in.escape = false;
    }
    void move(Vec2 p) {
        in.pointer = p;
        frame();
    }
    void press() {
        in.primary = true;
        frame();
    }
    void release() {
        in.primary = false;
        frame();
    }
    void click(Vec2 p) {
        move(p);
        press();
        release();
        in.now += 500ms;  // no double-click with the next one
    }
    void drag(Vec2 from, Vec2 to, int steps = 5) {
        move(from);
        press();
        for (int i = 1; i <= steps; ++i) {
            const float t = static_cast<float>(i) / static_cast<float>(steps);
            move({from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t});
        }
        release();
    }
    Vec2 at(double x, double y) const { return tab->to_screen(x, y); }

    template <class F>
    void edit(F&& f) {
        tab->doc->lock()->edit("Setup", std::forward<F>(f));
    }
    std::size_t undo_steps() { return tab->doc->lock()->undo_stack.size(); }
};

Mark mark(const std::string& id, double x, double y, double w = 0.04, double h = 0.04) {
    Mark m;
    m.id = id;
    m.page = 1;
    m.x = x;
    m.y = y;
    m.w = w;
    m.h = h;
    m.status = MarkStatus::Confirmed;
    return m;
}

Measurement measurement(const std::string& id, MeasurementType type, std::vector<Point> pts) {
    Measurement m;
    m.id = id;
    m.page = 1;
    m.type = type;
    m.points = std::move(pts);
    return m;
}

Annotation annotation(const std::string& id, AnnotationKind kind, std::vector<Point> pts) {
    Annotation a;
    a.id = id;
    a.page = 1;
    a.kind = kind;
    a.points = std::move(pts);
    return a;
}

// ---------------------------------------------------------------------------------------------------------------
// Pointer handling.

TEST(CanvasSelect, DraggingASelectedItemMovesTheSelectionAsOneUndoStep) {
    Rig r;
    r.edit([](TakeoffData& d) {
        d.marks.push_back(mark("m1", 0.2, 0.2));
        d.marks.push_back(mark("m2", 0.5, 0.5));
    });
    const std::size_t before = r.undo_steps();
    r.drag(r.at(0.22, 0.22), r.at(0.32, 0.27), 8);
    EXPECT_EQ(r.undo_steps(), before + 1);
    auto g = r.tab->doc->lock();
    EXPECT_EQ(g->undo_stack.back().label, "Move");
    EXPECT_FALSE(g->gesture);
    EXPECT_NEAR(g->data.marks[0].x, 0.3, 1e-6);
    EXPECT_NEAR(g->data.marks[0].y, 0.25, 1e-6);
    EXPECT_EQ(g->data.marks[1].x, 0.5);  // not selected: stays
    EXPECT_EQ(r.tab->selection, (std::set<std::string>{"m1"}));
}

TEST(CanvasSelect, DraggingAVertexHandleIsOneEditShapeStep) {
    Rig r;
    r.edit([](TakeoffData& d) {
        d.measurements.push_back(measurement("ms1", MeasurementType::Length, {{0.1, 0.1}, {0.4, 0.1}}));
    });
    r.click(r.at(0.25, 0.1));
    ASSERT_EQ(r.tab->selection, (std::set<std::string>{"ms1"}));
    const std::size_t before = r.undo_steps();
    r.drag(r.at(0.4, 0.1), r.at(0.4, 0.3), 6);
    auto g = r.tab->doc->lock();
    EXPECT_EQ(g->undo_stack.size(), before + 1);
    EXPECT_EQ(g->undo_stack.back().label, "Edit shape");
    EXPECT_NEAR(g->data.measurements[0].points[1].y, 0.3, 1e-6);
    EXPECT_EQ(g->data.measurements[0].points[0], (Point{0.1, 0.1}));
    EXPECT_TRUE(g->data.measurements[0].meta.modified_at.has_value());
    EXPECT_FALSE(g->gesture);
}

TEST(CanvasSelect, AMarkResizesFromItsCornersAndNeverBelowAThousandthOfThePage) {
    Rig r;
    r.edit([](TakeoffData& d) { d.marks.push_back(mark("m1", 0.3, 0.3, 0.1, 0.1)); });
    r.click(r.at(0.35, 0.35));
    r.drag(r.at(0.4, 0.4), r.at(0.2, 0.2), 6);  // bottom-right corner past the top-left one
    {
        auto g = r.tab->doc->lock();
        EXPECT_EQ(g->undo_stack.back().label, "Edit shape");  // the step begun at the press on the handle
        EXPECT_NEAR(g->data.marks[0].w, 0.001, 1e-12);
        EXPECT_NEAR(g->data.marks[0].h, 0.001, 1e-12);
    }
    r.edit([](TakeoffData& d) { d.marks[0] = mark("m1", 0.3, 0.3, 0.1, 0.1); });
    r.drag(r.at(0.3, 0.3), r.at(0.25, 0.28), 6);  // top-left corner keeps the right and bottom edges
    auto g = r.tab->doc->lock();
    EXPECT_NEAR(g->data.marks[0].x, 0.25, 1e-6);
    EXPECT_NEAR(g->data.marks[0].x + g->data.marks[0].w, 0.4, 1e-6);
    EXPECT_NEAR(g->data.marks[0].y + g->data.marks[0].h, 0.4, 1e-6);
}

TEST(CanvasHit, MarksComeBeforeMeasurementsBeforeMarkupsAndHiddenItemsAreNotClicked) {
    Rig r;
    r.edit([](TakeoffData& d) {
        d.marks.push_back(mark("m1", 0.28, 0.28));
        Measurement area = measurement("ms1", MeasurementType::Area, {{0.1, 0.1}, {0.5, 0.1}, {0.5, 0.5}, {0.1, 0.5}});
        d.measurements.push_back(area);  // drawn later, still under the mark
        d.annotations.push_back(annotation("an1", AnnotationKind::Rectangle, {{0.05, 0.05}, {0.6, 0.6}}));
        Category hidden;
        hidden.id = "c1";
        hidden.name = "Hidden";
        hidden.color = "#FF0000";
        hidden.hidden = true;
        d.categories.push_back(hidden);
        Mark h = mark("m2", 0.7, 0.7);
        h.category_id = "c1";
        d.marks.push_back(h);
    });
    EXPECT_EQ(Canvas::hit(*r.tab, r.at(0.3, 0.3)), "m1");
    EXPECT_EQ(Canvas::hit(*r.tab, r.at(0.4, 0.4)), "ms1");    // inside the area
    EXPECT_EQ(Canvas::hit(*r.tab, r.at(0.55, 0.55)), "an1");  // only the markup's box
    EXPECT_EQ(Canvas::hit(*r.tab, r.at(0.72, 0.72)), std::nullopt);
    EXPECT_EQ(Canvas::hit(*r.tab, r.at(0.9, 0.9)), std::nullopt);
    // 3 points around a mark's box still hit it; 4 do not.
    const Vec2 corner = r.at(0.28, 0.28);
    EXPECT_EQ(Canvas::hit(*r.tab, {corner.x - 3, corner.y}), "m1");
    r.click(r.at(0.72, 0.72));
    EXPECT_TRUE(r.tab->selection.empty());
    // ...but the hidden mark can be box-selected.
    r.drag(r.at(0.65, 0.65), r.at(0.8, 0.8));
    EXPECT_EQ(r.tab->selection, (std::set<std::string>{"m2"}));
}

TEST(CanvasSelect, ClicksSelectToggleAndEmpty) {
    Rig r;
    r.edit([](TakeoffData& d) {
        d.marks.push_back(mark("m1", 0.2, 0.2));
        d.marks.push_back(mark("m2", 0.5, 0.5));
    });
    r.click(r.at(0.22, 0.22));
    EXPECT_EQ(r.tab->selection, (std::set<std::string>{"m1"}));
    r.in.mods.shift = true;
    r.click(r.at(0.52, 0.52));
    EXPECT_EQ(r.tab->selection, (std::set<std::string>{"m1", "m2"}));
    r.click(r.at(0.22, 0.22));
    EXPECT_EQ(r.tab->selection, (std::set<std::string>{"m2"}));
    r.in.mods.shift = false;
    r.click(r.at(0.9, 0.9));
    EXPECT_TRUE(r.tab->selection.empty());
    // A secondary click selects the item under the pointer when it is not selected.
    r.move(r.at(0.52, 0.52));
    r.in.secondary = true;
    r.frame();
    r.in.secondary = false;
    r.frame();
    EXPECT_EQ(r.tab->selection, (std::set<std::string>{"m2"}));
}

TEST(CanvasSelect, ABoxOfThreePointsOrLessSelectsNothingButEmptiesTheSelection) {
    Rig r;
    r.edit([](TakeoffData& d) {
        d.marks.push_back(mark("m1", 0.2, 0.2));
        d.measurements.push_back(measurement("ms1", MeasurementType::Length, {{0.3, 0.3}, {0.35, 0.32}}));
        d.measurements.push_back(measurement("ms2", MeasurementType::Length, {{0.3, 0.3}, {0.8, 0.8}}));
    });
    r.click(r.at(0.22, 0.22));
    ASSERT_FALSE(r.tab->selection.empty());
    const Vec2 p = r.at(0.7, 0.2);
    r.move(p);
    r.press();
    r.move({p.x + 20, p.y});  // a drag starts...
    r.move({p.x + 3, p.y + 3});  // ...and ends 3 points from where it began
    r.release();
    EXPECT_TRUE(r.tab->selection.empty());
    // A real box takes the mark by its centre and only the measurement wholly inside.
    r.drag(r.at(0.1, 0.1), r.at(0.4, 0.4));
    EXPECT_EQ(r.tab->selection, (std::set<std::string>{"m1", "ms1"}));
}

TEST(CanvasEscape, DropsTheShapeThenTheSelectionThenTheTool) {
    Rig r;
    r.edit([](TakeoffData& d) { d.marks.push_back(mark("m1", 0.2, 0.2)); });
    r.click(r.at(0.22, 0.22));
    r.canvas.choose(Tool::Length, &*r.tab);
    EXPECT_EQ(r.tab->selection.size(), 1u);  // choosing a tool keeps the selection
    r.click(r.at(0.5, 0.5));
    r.click(r.at(0.6, 0.5));
    EXPECT_EQ(r.canvas.points.size(), 2u);
    r.in.escape = true;
    r.frame();
    EXPECT_TRUE(r.canvas.points.empty());
    EXPECT_EQ(r.canvas.tool, Tool::Length);
    r.in.escape = true;
    r.frame();
    EXPECT_EQ(r.canvas.tool, Tool::Select);
    r.in.escape = true;
    r.frame();
    EXPECT_TRUE(r.tab->selection.empty());
    // An Escape in the middle of a move ends the document's gesture.
    r.click(r.at(0.22, 0.22));
    r.move(r.at(0.22, 0.22));
    r.press();
    r.move(r.at(0.3, 0.3));
    ASSERT_TRUE(r.tab->doc->lock()->gesture);
    r.in.escape = true;
    r.frame();
    EXPECT_FALSE(r.tab->doc->lock()->gesture);
    r.release();
}

TEST(CanvasPoints, BackspaceEnterDoubleClickAndTheFixedCountsOfCalibrateAndAngle) {
    Rig r;
    std::vector<std::vector<Point>> made;
    r.canvas.on_create = [&](Canvas& c, OpenDoc&, std::string_view) { made.push_back(c.points); };
    r.canvas.choose(Tool::Length, &*r.tab);
    r.in.backspace = true;
    r.frame();  // nothing to remove
    r.click(r.at(0.1, 0.1));
    r.click(r.at(0.2, 0.1));
    r.click(r.at(0.3, 0.1));
    r.in.backspace = true;
    r.frame();
    EXPECT_EQ(r.canvas.points.size(), 2u);
    // A double-click's first click lands on the last vertex; the duplicate is removed.
    r.in.now += 1s;
    r.move(r.at(0.4, 0.1));
    r.press();
    r.release();
    r.press();
    r.release();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].size(), 3u);
    EXPECT_TRUE(r.canvas.points.empty());
    r.click(r.at(0.5, 0.5));
    r.in.enter = true;
    r.frame();
    EXPECT_EQ(made.size(), 2u);

    r.canvas.choose(Tool::Calibrate, &*r.tab);
    r.click(r.at(0.1, 0.6));
    r.click(r.at(0.4, 0.6));
    ASSERT_EQ(r.canvas.requests.size(), 1u);
    const auto* cal = std::get_if<canvas_request::Calibrate>(&r.canvas.requests.front());
    ASSERT_NE(cal, nullptr);
    EXPECT_EQ(cal->page, 1u);
    EXPECT_NEAR(cal->p2.x, 0.4, 1e-6);

    r.canvas.choose(Tool::Angle, &*r.tab);
    r.click(r.at(0.1, 0.7));
    r.click(r.at(0.2, 0.8));
    r.click(r.at(0.3, 0.7));
    EXPECT_EQ(made.size(), 3u);
    EXPECT_EQ(made.back().size(), 3u);
}

TEST(CanvasPoints, ACutoutNeedsAnAreaAndGoesIntoTheOneSelectedLast) {
    Rig r;
    r.canvas.choose(Tool::Cutout, &*r.tab);
    r.click(r.at(0.5, 0.5));
    ASSERT_EQ(r.canvas.requests.size(), 1u);
    EXPECT_EQ(std::get<canvas_request::Notice>(r.canvas.requests.front()).text,
              "Select an area measurement first, then draw its cutout.");
    EXPECT_TRUE(r.canvas.points.empty());
    r.edit([](TakeoffData& d) {
        d.measurements.push_back(measurement("ms_b", MeasurementType::Area, {{0.1, 0.1}, {0.3, 0.1}, {0.3, 0.3}}));
        d.measurements.push_back(measurement("ms_a", MeasurementType::Area, {{0.5, 0.5}, {0.7, 0.5}, {0.7, 0.7}}));
    });
    // Whichever order the ids sort in, the area selected last is the target.
    Canvas::select_only(*r.tab, "ms_b");
    Canvas::select_add(*r.tab, "ms_a");
    EXPECT_EQ(Canvas::cutout_target(*r.tab), "ms_a");
    Canvas::select_only(*r.tab, "ms_a");
    Canvas::select_add(*r.tab, "ms_b");
    EXPECT_EQ(Canvas::cutout_target(*r.tab), "ms_b");
    Canvas::select_toggle(*r.tab, "ms_b");
    EXPECT_EQ(Canvas::cutout_target(*r.tab), "ms_a");
}

TEST(CanvasSnap, SnapsToSegmentsAndShiftKeepsDirectionsOf45Degrees) {
    Rig r;
    // Letter page: an endpoint at (100, 100) points, a line along y = 400 points.
    r.tab->snap = std::make_shared<SnapIndex>(
        std::vector<Segment>{{100.0 / 612, 100.0 / 792, 300.0 / 612, 100.0 / 792},
                             {50.0 / 612, 400.0 / 792, 550.0 / 612, 400.0 / 792}},
        612, 792);
    r.tab->snap_page = 1;
    r.canvas.choose(Tool::Length, &*r.tab);
    r.click({104, 97});
    ASSERT_EQ(r.canvas.points.size(), 1u);
    EXPECT_NEAR(r.canvas.points[0].x, 100.0 / 612, 1e-6);
    EXPECT_NEAR(r.canvas.points[0].y, 100.0 / 792, 1e-6);
    r.move({250, 405});
    ASSERT_TRUE(r.canvas.snap_marker.has_value());
    EXPECT_EQ(r.canvas.snap_marker->kind, SnapKind::OnSegment);
    EXPECT_NEAR(r.canvas.working->y, 400.0 / 792, 1e-6);
    // Alt: no snapping.
    r.in.mods.alt = true;
    r.move({250, 405});
    EXPECT_FALSE(r.canvas.snap_marker.has_value());
    EXPECT_NEAR(r.canvas.working->y, 405.0 / 792, 1e-6);
    // Shift (with Alt too): 45° steps in page points on a page that is not square, no marker.
    r.in.mods = {.shift = true};
    r.move({300, 290});
    EXPECT_FALSE(r.canvas.snap_marker.has_value());
    const double dx = (r.canvas.working->x - 100.0 / 612) * 612, dy = (r.canvas.working->y - 100.0 / 792) * 792;
    EXPECT_NEAR(std::abs(dx), std::abs(dy), 1e-6);
    r.in.mods = {.alt = true, .shift = true};
    r.move({300, 110});
    EXPECT_NEAR(r.canvas.working->y, 100.0 / 792, 1e-6);
    // Tools that do not snap: Select and the Pen.
    r.in.mods = {};
    r.canvas.choose(Tool::Pen, &*r.tab);
    r.move({104, 97});
    EXPECT_FALSE(r.canvas.snap_marker.has_value());
}

TEST(CanvasSnap, SnapsToTheLinesOfAGeneratedDrawingOnceTheyArrive) {
    Rig r("vector.pdf", 0.3f);
    r.canvas.choose(Tool::Count, &*r.tab);
    // The horizontal line from (100, 100) to (1000, 100) in PDF space; y counts from the bottom there.
    const Point end{100.0 / 2592, (1728.0 - 100) / 1728};
    const Vec2 near = r.at(end.x, end.y);
    r.move({near.x + 4, near.y - 3});
    ASSERT_TRUE(r.pump([&] { return r.tab->snap && r.tab->snap_page == 1; }));
    std::vector<Point> placed;
    r.canvas.on_create = [&](Canvas& c, OpenDoc&, std::string_view what) {
        if (what == "count") placed = c.points;
    };
    r.click({near.x + 4, near.y - 3});
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_NEAR(placed[0].x, end.x, 1e-6);
    EXPECT_NEAR(placed[0].y, end.y, 1e-6);
    EXPECT_EQ(r.canvas.snap_marker->kind, SnapKind::Endpoint);
}

TEST(CanvasView, ZoomKeepsThePointUnderThePointerAndStopsAtItsLimits) {
    Rig r;
    r.tab->pan = {30, 20};
    const Vec2 pointer{300, 200};
    const auto before = r.tab->to_page(pointer);
    r.in.scroll = {0, 120};
    r.move(pointer);
    EXPECT_NEAR(r.tab->zoom, std::exp(120.0f / 400), 1e-5);
    const auto after = r.tab->to_page(pointer);
    EXPECT_NEAR(after.first, before.first, 1e-6);
    EXPECT_NEAR(after.second, before.second, 1e-6);
    for (int i = 0; i < 100; ++i) {
        r.in.scroll = {0, -400};
        r.frame();
    }
    EXPECT_FLOAT_EQ(r.tab->zoom, 0.02f);
    for (int i = 0; i < 100; ++i) {
        r.in.zoom_factor = 2;
        r.frame();
    }
    EXPECT_FLOAT_EQ(r.tab->zoom, 64);
    // Without wheel zoom, and with Shift or Alt, the wheel scrolls.
    r.wheel_zooms = false;
    const Vec2 pan = r.tab->pan;
    r.in.scroll = {5, -50};
    r.frame();
    EXPECT_EQ(r.tab->pan, (Vec2{pan.x + 5, pan.y - 50}));
    EXPECT_FLOAT_EQ(r.tab->zoom, 64);
}

TEST(CanvasView, SpaceOrThePanToolPansAndCreatesNothing) {
    Rig r;
    int created = 0;
    r.canvas.on_create = [&](Canvas&, OpenDoc&, std::string_view) { ++created; };
    r.canvas.choose(Tool::Count, &*r.tab);
    r.in.space = true;
    r.drag({100, 100}, {160, 140}, 4);
    EXPECT_EQ(r.tab->pan, (Vec2{60, 40}));
    EXPECT_EQ(created, 0);
    EXPECT_FALSE(r.canvas.drag.has_value());
    r.in.space = false;
    // The middle button pans with any tool; letting go of every button ends the pan.
    r.move({200, 200});
    r.in.middle = true;
    r.frame();
    r.move({220, 200});
    r.move({230, 210});
    EXPECT_TRUE(r.canvas.drag && std::holds_alternative<drag::Pan>(*r.canvas.drag));
    r.in.middle = false;
    r.frame();
    EXPECT_FALSE(r.canvas.drag.has_value());
    EXPECT_EQ(r.tab->pan, (Vec2{90, 50}));
}

TEST(CanvasView, PenStrokesRectangleDragsAndTheCallout) {
    Rig r;
    std::vector<std::pair<std::string, std::vector<Point>>> made;
    r.canvas.on_create = [&](Canvas& c, OpenDoc&, std::string_view what) { made.emplace_back(what, c.points); };
    r.canvas.choose(Tool::Pen, &*r.tab);
    r.drag({100, 100}, {200, 150}, 10);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].first, "ink");
    EXPECT_GE(made[0].second.size(), 10u);
    r.canvas.choose(Tool::Rectangle, &*r.tab);
    r.drag({100, 300}, {200, 400});
    ASSERT_EQ(made.size(), 2u);
    EXPECT_NEAR(made[1].second[0].x, 100.0 / 612, 1e-6);
    EXPECT_NEAR(made[1].second[1].y, 400.0 / 792, 1e-6);
    r.canvas.choose(Tool::Callout, &*r.tab);
    r.drag({100, 500}, {200, 560});
    EXPECT_TRUE(r.canvas.pending_callout.has_value());
    r.click({300, 700});
    ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(made[2].first, "callout");
    EXPECT_EQ(made[2].second.size(), 3u);
    EXPECT_FALSE(r.canvas.pending_callout.has_value());
    r.canvas.choose(Tool::Viewport, &*r.tab);
    r.drag({100, 100}, {300, 200});
    ASSERT_EQ(r.canvas.requests.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<canvas_request::NewViewport>(r.canvas.requests.front()));
}

// ---------------------------------------------------------------------------------------------------------------
// Painting.

geom::Shapes paint(Rig& r) {
    geom::Shapes out;
    r.canvas.paint_items(*r.tab, CanvasColours::from(Palette::light()), r.in.now, fixed_measure, out);
    return out;
}

std::size_t count(const geom::Shapes& s, geom::ShapeKind kind, std::optional<Rgba> colour = std::nullopt) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [&](const geom::Shape& x) {
        return x.kind == kind && (!colour || x.colour == *colour);
    }));
}

TEST(PaintItems, MarksByStatusSizeAndOpacityWithTheirBadges) {
    Rig r;
    r.edit([](TakeoffData& d) {
        Category c;
        c.id = "c1";
        c.name = "Doors";
        c.color = "#FF0000";
        d.categories.push_back(c);
        Mark confirmed = mark("m1", 0.1, 0.1);
        confirmed.category_id = "c1";
        d.marks.push_back(confirmed);
    });
    auto s = paint(r);
    EXPECT_EQ(count(s, geom::ShapeKind::RectFilled, Rgba{255, 0, 0, 45}), 1u);  // fill at 0.18
    EXPECT_EQ(count(s, geom::ShapeKind::Rect, Rgba{255, 0, 0, 255}), 1u);
    EXPECT_EQ(count(s, geom::ShapeKind::RectFilled, Rgba{255, 0, 0, 191}), 1u);  // the badge
    ASSERT_EQ(count(s, geom::ShapeKind::Text), 1u);
    EXPECT_EQ(s.back().text, "1");
    EXPECT_EQ(s.back().colour, (Rgba{255, 255, 255, 255}));

    // Pending: a dashed outline and the same fill; faint opacity keeps outlines at 0.7; a tiny mark is 6 x 6.
    r.edit([](TakeoffData& d) {
        d.marks[0].status = MarkStatus::Pending;
        d.marks[0].w = d.marks[0].h = 2.0 / 792;
        d.categories[0].opacity = 0.1;
    });
    r.canvas.show_badges = false;
    s = paint(r);
    EXPECT_EQ(count(s, geom::ShapeKind::Rect), 0u);
    EXPECT_GE(count(s, geom::ShapeKind::Segment, Rgba{255, 0, 0, 178}) + count(s, geom::ShapeKind::Path, Rgba{255, 0, 0, 178}),
              3u);
    ASSERT_EQ(count(s, geom::ShapeKind::RectFilled), 1u);
    EXPECT_EQ(s[0].colour, (Rgba{255, 0, 0, 4}));
    EXPECT_NEAR(s[0].b.x - s[0].a.x, 6, 1e-4);
    EXPECT_EQ(count(s, geom::ShapeKind::Text), 0u);
}

TEST(PaintItems, AColourTextThatIsNoColourPaintsWithTheParsersFallbackNotBlack) {
    Rig r;
    r.edit([](TakeoffData& d) {
        Category c;
        c.id = "c1";
        c.name = "Odd";
        c.color = "not a colour";
        d.categories.push_back(c);
        Mark m = mark("m1", 0.1, 0.1);
        m.category_id = "c1";
        d.marks.push_back(m);
        Annotation a = annotation("an1", AnnotationKind::Line, {{0.5, 0.5}, {0.6, 0.6}});
        a.style.stroke = "";
        d.annotations.push_back(a);
    });
    const auto s = paint(r);
    EXPECT_EQ(count(s, geom::ShapeKind::Rect, Rgba{255, 255, 255, 255}), 1u);
    EXPECT_EQ(count(s, geom::ShapeKind::Segment, Rgba{255, 255, 255, 255}), 1u);
    for (const auto& x : s) EXPECT_FALSE(x.colour.r == 0 && x.colour.g == 0 && x.colour.b == 0 && x.kind != geom::ShapeKind::RectFilled);
}

TEST(PaintItems, MeasurementsLabelsHatchesCutoutsAndWhatIsNeverPainted) {
    Rig r;
    r.edit([](TakeoffData& d) {
        Category hatched;
        hatched.id = "c1";
        hatched.name = "Slab";
        hatched.color = "#00FF00";
        hatched.kind = CategoryKind::Area;
        hatched.hatch = Hatch::Dots;
        d.categories.push_back(hatched);
        Category hidden;
        hidden.id = "c2";
        hidden.name = "Hidden";
        hidden.color = "#0000FF";
        hidden.hidden = true;
        d.categories.push_back(hidden);
        Measurement area = measurement("ms1", MeasurementType::Area, {{0.1, 0.1}, {0.5, 0.1}, {0.5, 0.5}, {0.1, 0.5}});
        area.category_id = "c1";
        area.cutouts = {{{0.2, 0.2}, {0.3, 0.2}, {0.3, 0.3}, {0.2, 0.3}}};
        d.measurements.push_back(area);
        d.measurements.push_back(measurement("ms2", MeasurementType::Length, {{0.6, 0.6}, {0.9, 0.6}}));
        Measurement probe = measurement("probe_1", MeasurementType::Length, {{0.6, 0.7}, {0.9, 0.7}});
        d.measurements.push_back(probe);
        Measurement gone = measurement("ms3", MeasurementType::Length, {{0.6, 0.8}, {0.9, 0.8}});
        gone.category_id = "c2";
        d.measurements.push_back(gone);
    });
    auto s = paint(r);
    // The area: fill at 0.2, hatch lines at 0.55 ("dots" draws like "diagonal"), outline, a dashed cutout.
    EXPECT_EQ(count(s, geom::ShapeKind::Mesh, Rgba{0, 255, 0, 51}), 1u);
    const std::size_t hatch_lines = count(s, geom::ShapeKind::Segment, Rgba{0, 255, 0, 140});
    EXPECT_GT(hatch_lines, 10u);
    EXPECT_GE(count(s, geom::ShapeKind::Segment, Rgba{0, 255, 0, 255}) + count(s, geom::ShapeKind::Path, Rgba{0, 255, 0, 255}),
              4u);
    // The plain length in the default colour; the probe and the hidden one are not painted.
    const Rgba cyan = theme::hex("#22D3EE");
    EXPECT_EQ(count(s, geom::ShapeKind::Segment, cyan), 1u);
    EXPECT_EQ(count(s, geom::ShapeKind::CircleFilled, cyan), 2u);
    std::vector<std::string> texts;
    for (const auto& x : s) {
        if (x.kind == geom::ShapeKind::Text) texts.push_back(x.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"1  no scale", "1  no scale"}));
    // Hatch "diagonal" draws the same lines as "dots".
    r.edit([](TakeoffData& d) { d.categories[0].hatch = Hatch::Diagonal; });
    EXPECT_EQ(count(paint(r), geom::ShapeKind::Segment, Rgba{0, 255, 0, 140}), hatch_lines);
    r.canvas.show_badges = false;
    s = paint(r);
    EXPECT_EQ(count(s, geom::ShapeKind::Text), 0u);
}

TEST(PaintItems, CalibrationLinesViewportsAndCalloutLeaders) {
    Rig r;
    r.edit([](TakeoffData& d) {
        d.page_scales.push_back({1, {0, 0}, {0.25, 0}, 10, "ft"});  // a preset: no line
        Viewport v;
        v.id = "vp1";
        v.page = 1;
        v.name = "Detail";
        v.x = v.y = 0.5;
        v.w = v.h = 0.2;
        v.scale = {1, {0.5, 0.5}, {0.6, 0.5}, 0.25, "ft"};
        d.viewports.push_back(v);
        d.annotations.push_back(annotation("an1", AnnotationKind::Callout, {{0.1, 0.1}, {0.2, 0.15}}));
    });
    const Rgba scale = Palette::light().warning;
    auto s = paint(r);
    EXPECT_EQ(count(s, geom::ShapeKind::CircleFilled, scale), 0u);
    EXPECT_EQ(count(s, geom::ShapeKind::Mesh), 0u);  // no leader's arrow head with two points
    auto label = std::find_if(s.begin(), s.end(), [](const auto& x) { return x.kind == geom::ShapeKind::Text; });
    ASSERT_NE(label, s.end());
    EXPECT_EQ(label->text, "Detail · 0.25 ft");
    r.edit([](TakeoffData& d) {
        d.page_scales[0] = {1, {0.1, 0.9}, {0.4, 0.9}, 10, "ft"};
        d.viewports[0].scale.distance = 4;
        d.annotations[0].points.push_back({0.4, 0.4});
    });
    s = paint(r);
    EXPECT_EQ(count(s, geom::ShapeKind::CircleFilled, scale), 2u);
    EXPECT_GT(count(s, geom::ShapeKind::Segment, scale), 3u);
    EXPECT_EQ(count(s, geom::ShapeKind::Mesh), 1u);
    label = std::find_if(s.begin(), s.end(), [](const auto& x) { return x.kind == geom::ShapeKind::Text; });
    EXPECT_EQ(label->text, "Detail · 4 ft");
}

// The shape's extent on screen (text by the test's fixed measure).
std::pair<Vec2, Vec2> extent(const geom::Shape& s) {
    std::vector<Vec2> p = s.points;
    p.push_back(s.a);
    switch (s.kind) {
        case geom::ShapeKind::Segment:
        case geom::ShapeKind::Rect:
        case geom::ShapeKind::RectFilled:
        case geom::ShapeKind::Image: p.push_back(s.b); break;
        case geom::ShapeKind::Circle:
        case geom::ShapeKind::CircleFilled:
            p.push_back({s.a.x - s.radius, s.a.y - s.radius});
            p.push_back({s.a.x + s.radius, s.a.y + s.radius});
            break;
        case geom::ShapeKind::Text: {
            const Vec2 t = fixed_measure(s.family, s.size, s.text);
            p.push_back({s.a.x + t.x, s.a.y + t.y});
            break;
        }
        default:
            if (!s.points.empty()) p.erase(p.end() - 1);
    }
    Vec2 lo = p[0], hi = p[0];
    for (const Vec2& q : p) {
        lo = {std::min(lo.x, q.x), std::min(lo.y, q.y)};
        hi = {std::max(hi.x, q.x), std::max(hi.y, q.y)};
    }
    return {{lo.x - s.width, lo.y - s.width}, {hi.x + s.width, hi.y + s.width}};
}

TEST(PaintItems, CullingLeavesThePictureUnchanged) {
    Rig r("set-12.pdf", 8);
    r.tab->pan = {-1800, -2500};
    r.edit([](TakeoffData& d) {
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> u(0.02, 0.9);
        Category c;
        c.id = "c1";
        c.name = "Floor";
        c.color = "#3366FF";
        c.hatch = Hatch::Cross;
        d.categories.push_back(c);
        for (int i = 0; i < 400; ++i) d.marks.push_back(mark("m" + std::to_string(i), u(rng), u(rng), 0.01, 0.01));
        for (int i = 0; i < 80; ++i) {
            const double x = u(rng), y = u(rng);
            Measurement m = measurement("ms" + std::to_string(i), i % 2 ? MeasurementType::Area : MeasurementType::Length,
                                        {{x, y}, {x + 0.08, y}, {x + 0.06, y + 0.07}, {x, y + 0.05}});
            if (i % 2) m.category_id = "c1";
            d.measurements.push_back(m);
        }
        for (int i = 0; i < 60; ++i) {
            const double x = u(rng), y = u(rng);
            Annotation a = annotation("an" + std::to_string(i), static_cast<AnnotationKind>(i % 12),
                                      {{x, y}, {x + 0.05, y + 0.04}, {x + 0.02, y + 0.08}});
            a.text = "Note";
            d.annotations.push_back(a);
        }
    });
    const ScreenRect view = r.tab->canvas_rect;
    auto visible_part = [&](const geom::Shapes& all) {
        geom::Shapes out;
        for (const auto& s : all) {
            const auto [lo, hi] = extent(s);
            if (hi.x >= view.min.x && lo.x <= view.max.x && hi.y >= view.min.y && lo.y <= view.max.y) out.push_back(s);
        }
        return out;
    };
    auto paint_all = [&] {
        geom::Shapes out;
        r.canvas.paint_items(*r.tab, CanvasColours::from(Palette::light()), r.in.now, fixed_measure, out);
        r.canvas.paint_annotation_text(*r.tab, fixed_measure, out);
        return out;
    };
    r.canvas.cull = false;
    const geom::Shapes full = paint_all();
    r.canvas.cull = true;
    const geom::Shapes culled = paint_all();
    EXPECT_LT(culled.size(), full.size() / 4);
    const auto a = visible_part(full), b = visible_part(culled);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_GT(a.size(), 20u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].kind, b[i].kind);
        EXPECT_EQ(a[i].colour, b[i].colour);
        EXPECT_EQ(a[i].a, b[i].a);
        EXPECT_EQ(a[i].points, b[i].points);
        EXPECT_EQ(a[i].text, b[i].text);
    }
}

TEST(PaintCanvas, TheLoadingViewTheSheetAndTheSnapMarker) {
    Rig r;
    r.tab->snap = std::make_shared<SnapIndex>(
        std::vector<Segment>{{100.0 / 612, 100.0 / 792, 300.0 / 612, 100.0 / 792}}, 612, 792);
    r.tab->snap_page = 1;
    r.canvas.choose(Tool::Length, &*r.tab);
    r.move({102, 101});
    geom::Shapes s;
    r.canvas.paint(*r.tab, CanvasColours::from(Palette::dark_set()), r.in, fixed_measure, s, r.io);
    // Background, two shadows (dark alphas), the white sheet.
    ASSERT_GE(s.size(), 4u);
    EXPECT_EQ(s[0].colour, Palette::dark_set().canvas);
    EXPECT_EQ(s[1].colour, (Rgba{0, 0, 0, 60}));
    EXPECT_EQ(s[2].colour, (Rgba{0, 0, 0, 90}));
    EXPECT_EQ(s[3].colour, (Rgba{255, 255, 255, 255}));
    // The endpoint marker: a square of ±5 points in green.
    EXPECT_EQ(s.back().kind, geom::ShapeKind::Rect);
    EXPECT_EQ(s.back().colour, theme::hex("#10B981"));
    EXPECT_NEAR(s.back().b.x - s.back().a.x, 10, 1e-4);

    r.tab->opened = false;
    s.clear();
    r.canvas.paint(*r.tab, CanvasColours::from(Palette::light()), r.in, fixed_measure, s, r.io);
    std::vector<std::string> texts;
    for (const auto& x : s) {
        if (x.kind == geom::ShapeKind::Text) texts.push_back(x.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Opening plan.pdf", "Large drawing sets can take a moment"}));
    r.tab->opened = true;
}

// The texts of a whole canvas painted now (with no items on it), and whether a spinner turns.
std::pair<std::vector<std::string>, bool> canvas_texts(Rig& r) {
    geom::Shapes s;
    r.canvas.paint(*r.tab, CanvasColours::from(Palette::light()), r.in, fixed_measure, s, r.io);
    std::vector<std::string> texts;
    bool waiting = false;
    for (const auto& x : s) {
        if (x.kind == geom::ShapeKind::Text) texts.push_back(x.text);
        if (x.kind == geom::ShapeKind::Path) waiting = true;
    }
    return {texts, waiting};
}

// A page PDFium can't load (a page tree that lists itself among its pages, so one page is never found) says why
// instead of a spinner that never stops; its neighbour shows as usual. A PDF without pages says so.
TEST(PaintCanvas, APageThatCannotBeShownSaysWhy) {
    Rig r("hostile/page-self-loop.pdf");
    ASSERT_EQ(r.tab->page_count(), 3u);
    r.tab->page = 3;
    r.tab->update_renders(1, r.io);
    ASSERT_TRUE(r.pump([&] { return r.tab->base_errors.contains(3) && r.tab->base_textures.contains(2); }));
    auto [texts, waiting] = canvas_texts(r);
    ASSERT_EQ(texts.size(), 2u) << ::testing::PrintToString(texts);
    EXPECT_EQ(texts[0], "Page 3 can't be shown");
    EXPECT_NE(texts[1].find("page 3"), std::string::npos) << texts[1];
    EXPECT_FALSE(waiting);
    r.tab->page = 2;
    std::tie(texts, waiting) = canvas_texts(r);
    EXPECT_TRUE(texts.empty()) << ::testing::PrintToString(texts);

    Rig none("no-pages.pdf");
    EXPECT_EQ(none.tab->page_count(), 0u);
    none.tab->update_renders(1, none.io);
    std::tie(texts, waiting) = canvas_texts(none);
    EXPECT_EQ(texts, (std::vector<std::string>{"This PDF has no pages"}));
    EXPECT_FALSE(waiting);
}

}  // namespace

namespace {

TEST(PaintCanvas, ReusesThePaintedItemsUntilTheTakeoffOrTheViewChanges) {
    Rig r;
    r.edit([](TakeoffData& d) { d.marks.push_back(mark("m1", 0.2, 0.2)); });
    const CanvasColours colours = CanvasColours::from(Palette::light());
    auto items = [&] {
        Canvas::Picture p;
        r.canvas.paint_picture(*r.tab, colours, r.in, fixed_measure, p, r.io);
        return std::pair(p.items, p.items->size());
    };
    const auto [first, n1] = items();
    EXPECT_EQ(items(), std::pair(first, n1));
    // An edit from elsewhere (an agent's turn, say) shows at the next frame.
    r.tab->doc->lock()->edit("AI: Count", [](TakeoffData& d) { d.marks.push_back(mark("m2", 0.5, 0.5)); });
    const std::size_t n2 = items().second;
    EXPECT_GT(n2, n1);
    // So does a new selection, painted over the same items: the selected mark in place of its plain look.
    auto generations = [&] {
        Canvas::Picture p;
        r.canvas.paint_picture(*r.tab, colours, r.in, fixed_measure, p, r.io);
        std::size_t shapes = 0;
        p.each_item([&](const geom::Shape&) { ++shapes; });
        return std::tuple(p.items_generation, p.selected_generation, shapes);
    };
    const auto [items_before, selected_before, shapes_before] = generations();
    Canvas::select_only(*r.tab, "m2");
    const auto [items_after, selected_after, shapes_after] = generations();
    EXPECT_EQ(items_after, items_before);
    EXPECT_NE(selected_after, selected_before);
    EXPECT_GT(shapes_after, shapes_before);
    EXPECT_EQ(generations(), std::tuple(items_after, selected_after, shapes_after));
    // A pan moves the same items (placed relative to the sheet); a zoom paints them anew.
    auto picture = [&] {
        Canvas::Picture p;
        r.canvas.paint_picture(*r.tab, colours, r.in, fixed_measure, p, r.io);
        return std::tuple(p.items_generation, (*p.items)[0].a.x + p.items_offset.x);
    };
    r.tab->pan.x += 1;  // the first frame of a pan paints a reach around the view
    const auto [generation, x] = picture();
    r.tab->pan.x += 10;
    const auto [moved_generation, moved_x] = picture();
    EXPECT_EQ(moved_generation, generation);
    EXPECT_NEAR(moved_x, x + 10, 1e-3);
    r.tab->zoom *= 1.5f;
    EXPECT_NE(std::get<0>(picture()), generation);
}

}  // namespace

namespace {

// A busy page: marks confirmed and pending with badges, hatched areas with cutouts, lengths, every markup
// kind with texts, a calibration line and a viewport.
void busy_page(Rig& r, int marks) {
    r.edit([marks](TakeoffData& d) {
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> u(0.05, 0.85);
        Category c;
        c.id = "c1";
        c.name = "Floor";
        c.color = "#3366FF";
        c.kind = CategoryKind::Area;
        c.hatch = Hatch::Cross;
        d.categories.push_back(c);
        for (int i = 0; i < marks; ++i) {
            Mark m = mark("m" + std::to_string(i), u(rng), u(rng), 0.006, 0.004);
            if (i % 3 == 0) m.status = MarkStatus::Pending;
            d.marks.push_back(m);
        }
        for (int i = 0; i < 40; ++i) {
            const double x = u(rng), y = u(rng);
            const MeasurementType type = i % 2 ? MeasurementType::Area : MeasurementType::Length;
            Measurement m = measurement("ms" + std::to_string(i), type,
                                        {{x, y}, {x + 0.08, y}, {x + 0.06, y + 0.07}, {x, y + 0.05}});
            if (i % 2) {
                m.category_id = "c1";
                m.cutouts = {{{x + 0.02, y + 0.01}, {x + 0.04, y + 0.01}, {x + 0.03, y + 0.03}}};
            }
            d.measurements.push_back(m);
        }
        for (int i = 0; i < 36; ++i) {
            const double x = u(rng), y = u(rng);
            Annotation a = annotation("an" + std::to_string(i), static_cast<AnnotationKind>(i % 12),
                                      {{x, y}, {x + 0.05, y + 0.04}, {x + 0.02, y + 0.08}});
            a.text = "Note";
            d.annotations.push_back(a);
        }
        d.page_scales.push_back({1, {0.1, 0.1}, {0.5, 0.1}, 40, "ft"});
        d.viewports.push_back({"v1", 1, "Plan", 0.1, 0.1, 0.5, 0.4, {}});
    });
}

// The shapes that reach into the canvas rectangle, in screen points.
geom::Shapes seen(const geom::Shapes& items, Vec2 offset, const ScreenRect& view) {
    geom::Shapes out;
    for (geom::Shape s : items) {
        geom::translate(s, offset);
        const auto [lo, hi] = extent(s);
        if (hi.x >= view.min.x && lo.x <= view.max.x && hi.y >= view.min.y && lo.y <= view.max.y) out.push_back(s);
    }
    return out;
}

bool near(Vec2 a, Vec2 b) { return std::abs(a.x - b.x) < 1e-3f && std::abs(a.y - b.y) < 1e-3f; }

TEST(PaintCanvas, APanReusesTheItemsWithinTheirReachAndShowsAllThatIsSeen) {
    Rig r("set-12.pdf", 4);
    busy_page(r, 400);
    const CanvasColours colours = CanvasColours::from(Palette::light());
    const ScreenRect view = r.tab->canvas_rect;
    Canvas full;  // paints every item, for comparison
    full.cull = false;
    std::set<std::uint64_t> generations;
    for (int step = 0; step < 30; ++step) {
        r.tab->pan = {-300.0f - 35.0f * static_cast<float>(step), -200.0f - 45.0f * static_cast<float>(step)};
        Canvas::Picture p;
        r.canvas.paint_picture(*r.tab, colours, r.in, fixed_measure, p, r.io);
        generations.insert(p.items_generation);
        geom::Shapes all;
        full.paint_items(*r.tab, colours, r.in.now, fixed_measure, all);
        const geom::Shapes a = seen(*p.items, p.items_offset, view), b = seen(all, {0, 0}, view);
        ASSERT_EQ(a.size(), b.size()) << "step " << step;
        ASSERT_GT(a.size(), 10u) << "step " << step;
        for (std::size_t i = 0; i < a.size(); ++i) {
            ASSERT_EQ(a[i].kind, b[i].kind);
            ASSERT_EQ(a[i].colour, b[i].colour);
            ASSERT_TRUE(near(a[i].a, b[i].a) && near(a[i].b, b[i].b)) << "step " << step << " shape " << i;
            ASSERT_EQ(a[i].points.size(), b[i].points.size());
            for (std::size_t k = 0; k < a[i].points.size(); ++k) ASSERT_TRUE(near(a[i].points[k], b[i].points[k]));
            ASSERT_EQ(a[i].text, b[i].text);
        }
    }
    // Painted anew only when the pan leaves the painted reach: half a canvas around the view.
    EXPECT_GT(generations.size(), 2u);
    EXPECT_LT(generations.size(), 12u);
}

// The ids of the busy page's items: marks, measurements and markups.
std::vector<std::string> item_ids(Rig& r) {
    auto g = r.tab->doc->lock();
    std::vector<std::string> ids;
    for (const Mark& m : g->data.marks) ids.push_back(m.id);
    for (const Measurement& m : g->data.measurements) ids.push_back(m.id);
    for (const Annotation& a : g->data.annotations) ids.push_back(a.id);
    return ids;
}

// Selections of one item of each kind, of several at once and of every item.
std::vector<std::set<std::string>> selections(const std::vector<std::string>& ids) {
    std::vector<std::set<std::string>> out;
    for (const char* id : {"m0", "m7", "ms1", "ms2", "an3", "an11"}) out.push_back({id});
    out.push_back({"m3", "ms5", "an0", "an7", "m399"});
    out.push_back(std::set<std::string>(ids.begin(), ids.end()));
    out.push_back({});
    return out;
}

TEST(PaintCanvas, ASelectionPaintsItsItemsInPlaceOverTheKeptItems) {
    Rig r("set-12.pdf", 2);
    busy_page(r, 400);
    r.tab->pan = {-200, -150};
    const CanvasColours colours = CanvasColours::from(Palette::dark_set());
    Canvas full;  // paints every item with its highlight, for comparison
    std::uint64_t generation = 0;
    for (const auto& selection : selections(item_ids(r))) {
        r.tab->selection = selection;
        Canvas::Picture p;
        r.canvas.paint_picture(*r.tab, colours, r.in, fixed_measure, p, r.io);
        if (generation != 0) {
            EXPECT_EQ(p.items_generation, generation) << "the items are not painted anew";
        }
        generation = p.items_generation;
        geom::Shapes picture, all;
        p.each_item([&](geom::Shape s) {
            geom::translate(s, p.items_offset);
            picture.push_back(std::move(s));
        });
        full.paint_items(*r.tab, colours, r.in.now, fixed_measure, all);
        ASSERT_EQ(picture.size(), all.size()) << selection.size() << " selected";
        for (std::size_t i = 0; i < all.size(); ++i) {
            const geom::Shape &a = picture[i], &b = all[i];
            ASSERT_EQ(a.kind, b.kind) << "shape " << i;
            ASSERT_EQ(a.colour, b.colour) << "shape " << i;
            ASSERT_EQ(a.width, b.width) << "shape " << i;
            ASSERT_TRUE(near(a.a, b.a) && near(a.b, b.b)) << "shape " << i;
            ASSERT_EQ(a.points.size(), b.points.size()) << "shape " << i;
            for (std::size_t k = 0; k < a.points.size(); ++k) ASSERT_TRUE(near(a.points[k], b.points[k]));
            ASSERT_EQ(a.text, b.text) << "shape " << i;
        }
    }
}

// The vertices and indices of the canvas window's draw list after one frame of the whole canvas picture; the
// indices as positions in the whole vertex list (a list of many vertices has several 16-bit ranges).
struct DrawOutput {
    std::vector<ImDrawVert> vertices;
    std::vector<unsigned> indices;
};

DrawOutput draw_frame(test::Headless& ui, Canvas& canvas, OpenDoc& tab, const CanvasInput& in, bool layer) {
    DrawOutput out;
    ui.frame([&] {
        const ScreenRect& r = tab.canvas_rect;
        ImGui::SetNextWindowPos(ImVec2(r.min.x, r.min.y));
        ImGui::SetNextWindowSize(ImVec2(r.width(), r.height()));
        ImGui::Begin("canvas", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
        ImDrawList* dl = ImGui::GetWindowDrawList();
        FrameIO io;
        const CanvasColours colours = CanvasColours::from(Palette::light());
        if (layer) {
            Canvas::Picture p;
            canvas.paint_picture(tab, colours, in, measure_text, p, io);
            if (!canvas.items_layer) canvas.items_layer = std::make_shared<ItemsLayer>();
            draw_shapes(dl, p.under, r);
            canvas.items_layer->draw(dl, p, r);
            draw_shapes(dl, p.over, r);
        } else {
            // The whole picture as one list in screen points, through the toolkit's drawing calls.
            geom::Shapes s;
            canvas.paint(tab, colours, in, measure_text, s, io);
            draw_shapes(dl, s, r);
        }
        ImGui::End();
    });
    const ImDrawList* dl = test::window_list("canvas");
    out.vertices.assign(dl->VtxBuffer.begin(), dl->VtxBuffer.end());
    for (const ImDrawCmd& c : dl->CmdBuffer) {
        for (unsigned k = 0; k < c.ElemCount; ++k) out.indices.push_back(c.VtxOffset + dl->IdxBuffer[c.IdxOffset + k]);
    }
    return out;
}

// The same frame with the picture's items flattened into one list and handed to the toolkit in one go, laid out as
// the items layer lays out what it keeps: at the fraction of a point of their offset under a far clip rectangle
// (nothing culled), then moved by the whole points (texts snapped to the same pixels).
DrawOutput draw_flat(test::Headless& ui, Canvas& canvas, OpenDoc& tab, const CanvasInput& in) {
    ui.frame([&] {
        const ScreenRect& r = tab.canvas_rect;
        ImGui::SetNextWindowPos(ImVec2(r.min.x, r.min.y));
        ImGui::SetNextWindowSize(ImVec2(r.width(), r.height()));
        ImGui::Begin("canvas", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
        ImDrawList* dl = ImGui::GetWindowDrawList();
        FrameIO io;
        Canvas::Picture p;
        canvas.paint_picture(tab, CanvasColours::from(Palette::light()), in, measure_text, p, io);
        draw_shapes(dl, p.under, r);
        geom::Shapes items;
        p.each_item([&](const geom::Shape& s) { items.push_back(s); });
        const Vec2 whole{std::floor(p.items_offset.x), std::floor(p.items_offset.y)};
        const int first = dl->VtxBuffer.Size;
        draw_shapes(dl, items, {{-1e9f, -1e9f}, {1e9f, 1e9f}}, {p.items_offset.x - whole.x, p.items_offset.y - whole.y});
        for (int i = first; i < dl->VtxBuffer.Size; ++i) {
            dl->VtxBuffer[i].pos.x += whole.x;
            dl->VtxBuffer[i].pos.y += whole.y;
        }
        draw_shapes(dl, p.over, r);
        ImGui::End();
    });
    DrawOutput out;
    const ImDrawList* dl = test::window_list("canvas");
    out.vertices.assign(dl->VtxBuffer.begin(), dl->VtxBuffer.end());
    for (const ImDrawCmd& c : dl->CmdBuffer) {
        for (unsigned k = 0; k < c.ElemCount; ++k) out.indices.push_back(c.VtxOffset + dl->IdxBuffer[c.IdxOffset + k]);
    }
    return out;
}

// How far the toolkit's vertices of one picture may lie apart when it is drawn at another offset: the kept drawing
// is made at the fraction of a point of its offset and moved by whole points, a direct or plain one at the whole
// offset. The toolkit puts a stroke's edges at its points plus unit normals times half the stroke and its fringe
// (w / 2 + 1), and takes the normals' lengths from an approximate reciprocal square root (_mm_rsqrt_ss: within
// 1.5 × 2^-12 of the true value on every x86 CPU, with values that differ between makers). At another offset a
// piece's length differs in its last bits, and its root can land at the other end of that band: a dash 4 points
// long has the squared length 16 at the fraction of its offset and 15.99976 at the whole one, whose roots differ
// by two millionths and come out as 0.24994 and 0.25006 on an Intel CPU (nearer on others). The edges then move by
// up to (w / 2 + 1) × 3 × 2^-12, about 0.0015 for the widest strokes here (2 points at this zoom), and a join
// lengthens its normal by up to 1 / cos²(half the turn): the sharpest ones here (a polyline turning back by 147°,
// 12×) may move by 0.015. A 32nd of a point holds that on any CPU and still finds any misplaced fraction, range or
// vertex, and is out of sight: an edge of a 32nd of a pixel changes no pixel beside it by more than 8 of 255 levels.
constexpr float kVertexSlack = 1.0f / 32;

void expect_same(const DrawOutput& a, const DrawOutput& b, const char* what, float slack = kVertexSlack) {
    ASSERT_EQ(a.vertices.size(), b.vertices.size()) << what;
    ASSERT_GT(a.vertices.size(), 1000u) << what;
    ASSERT_EQ(a.indices, b.indices) << what;
    for (std::size_t i = 0; i < a.vertices.size(); ++i) {
        const ImDrawVert &x = a.vertices[i], &y = b.vertices[i];
        ASSERT_TRUE(std::abs(x.pos.x - y.pos.x) <= slack && std::abs(x.pos.y - y.pos.y) <= slack)
            << what << ": vertex " << i << " at " << x.pos.x << "," << x.pos.y << " not " << y.pos.x << "," << y.pos.y;
        ASSERT_TRUE(x.uv.x == y.uv.x && x.uv.y == y.uv.y && x.col == y.col) << what << ": vertex " << i;
    }
}

TEST(ItemsLayer, AKeptDrawingMovedByAPanDrawsAsAFreshOne) {
    test::Headless ui;
    theme::install_fonts(*ImGui::GetIO().Fonts);
    theme::apply(false);
    Rig r("set-12.pdf", 0.9f);
    busy_page(r, 300);
    r.tab->pan = {100, 20};
    draw_frame(ui, r.canvas, *r.tab, r.in, true);
    r.tab->pan = {101, 20};  // the first frame of a pan paints a reach around the view
    draw_frame(ui, r.canvas, *r.tab, r.in, true);
    // Whole points: the kept vertices are copied and moved.
    r.tab->pan = {131, 9};
    const DrawOutput kept = draw_frame(ui, r.canvas, *r.tab, r.in, true);
    Canvas fresh;
    expect_same(kept, draw_frame(ui, fresh, *r.tab, r.in, true), "moved by whole points");
    // The same as the whole picture through the toolkit's drawing calls.
    Canvas plain;
    expect_same(kept, draw_frame(ui, plain, *r.tab, r.in, false), "drawn as one list");
    // A fraction of a point: the items are reused and handed to the toolkit again at their new place.
    r.tab->pan = {131.5f, 9.25f};
    const DrawOutput moved = draw_frame(ui, r.canvas, *r.tab, r.in, true);
    Canvas other;
    expect_same(moved, draw_frame(ui, other, *r.tab, r.in, true), "moved by a fraction");
    // Changes frame after frame (the items are drawn directly), then a still frame (kept again).
    Canvas again;
    for (int i = 0; i < 3; ++i) {
        r.tab->doc->lock()->edit("Move", [](TakeoffData& d) { d.marks[0].x += 0.01; });
        expect_same(draw_frame(ui, r.canvas, *r.tab, r.in, true), draw_frame(ui, again, *r.tab, r.in, true),
                    "while the takeoff changes");
    }
    expect_same(draw_frame(ui, r.canvas, *r.tab, r.in, true), draw_frame(ui, again, *r.tab, r.in, true), "once still");
    expect_same(draw_frame(ui, r.canvas, *r.tab, r.in, true), draw_frame(ui, again, *r.tab, r.in, true), "kept again");
    // Many pans by whole points, to and fro: each frame copies the kept vertices made once and moves them by the
    // whole points of that frame's offset, so nothing adds up. The same toolkit calls on the same numbers as a
    // fresh drawing, and the same sums: equal on any machine.
    for (int i = 0; i < 60; ++i) {
        r.tab->pan.x += i % 2 ? -5.0f : 7.0f;
        r.tab->pan.y += i % 3 ? 2.0f : -3.0f;
        draw_frame(ui, r.canvas, *r.tab, r.in, true);
    }
    Canvas last;
    expect_same(draw_frame(ui, r.canvas, *r.tab, r.in, true), draw_frame(ui, last, *r.tab, r.in, true),
                "after many pans", 0);
}

TEST(ItemsLayer, ASelectionChangingFrameAfterFrameDrawsAsAFreshDrawing) {
    test::Headless ui;
    theme::install_fonts(*ImGui::GetIO().Fonts);
    theme::apply(false);
    // As the window's renderer: draw lists of more vertices than 16-bit indices reach, in several ranges.
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    Rig r("set-12.pdf", 0.9f);
    busy_page(r, 2500);
    r.tab->pan = {100, 20};
    Canvas flat;
    for (const auto& selection : selections(item_ids(r))) {
        r.tab->selection = selection;
        const DrawOutput kept = draw_frame(ui, r.canvas, *r.tab, r.in, true);
        ASSERT_GT(kept.vertices.size(), 70000u);
        expect_same(kept, draw_flat(ui, flat, *r.tab, r.in), "with a new selection");
        // Moved by whole points with the same selection: copied from both kept drawings.
        r.tab->pan.x += 3;
        expect_same(draw_frame(ui, r.canvas, *r.tab, r.in, true), draw_flat(ui, flat, *r.tab, r.in),
                    "the same selection moved");
    }
}

TEST(PaintCanvas, TheAgentsFocusShowsOnItsPageForThirtySecondsAndAnimates) {
    Rig r;
    const CanvasColours colours = CanvasColours::from(Palette::dark_set());
    auto focus_fills = [&] {
        geom::Shapes s;
        r.io = {};
        r.canvas.paint(*r.tab, colours, r.in, fixed_measure, s, r.io);
        return count(s, geom::ShapeKind::RectFilled, colours.accent.with_alpha(15));
    };
    r.canvas.agent_focus = AgentFocus{"Counting doors", 1, {0.1, 0.1, 0.3, 0.2}, r.in.now};
    EXPECT_EQ(focus_fills(), 1u);
    EXPECT_EQ(r.io.repaint_after, std::chrono::milliseconds(60));
    r.canvas.agent_focus->page = 2;
    EXPECT_EQ(focus_fills(), 0u);
    r.canvas.agent_focus->page = 1;
    r.in.now += 31s;
    EXPECT_EQ(focus_fills(), 0u);
    EXPECT_FALSE(r.io.repaint_after.has_value());
}

}  // namespace

namespace {

TEST(PaintItems, SelectedAndJustMadeItemsAreHighlighted) {
    Rig r;
    r.edit([](TakeoffData& d) {
        d.marks.push_back(mark("m1", 0.1, 0.1));
        d.measurements.push_back(measurement("ms1", MeasurementType::Length, {{0.3, 0.3}, {0.6, 0.3}}));
        d.annotations.push_back(annotation("an1", AnnotationKind::Line, {{0.1, 0.8}, {0.3, 0.9}}));
    });
    const Rgba info = Palette::light().info;
    EXPECT_EQ(count(paint(r), geom::ShapeKind::Rect, info), 0u);
    Canvas::select_only(*r.tab, "m1");
    Canvas::select_add(*r.tab, "an1");
    auto s = paint(r);
    ASSERT_EQ(count(s, geom::ShapeKind::Rect, info), 2u);
    const auto ring = std::find_if(s.begin(), s.end(), [&](const auto& x) {
        return x.kind == geom::ShapeKind::Rect && x.colour == info && x.rounding == 3;
    });
    ASSERT_NE(ring, s.end());
    EXPECT_FLOAT_EQ(ring->width, 1.5f);
    EXPECT_NEAR(ring->a.x, 0.1f * 612 - 3, 1e-3);
    // Made by Follow Line a moment ago: highlighted for 1.6 s, vertices with rings of 5.5.
    r.canvas.recent = {{"ms1"}, r.in.now};
    s = paint(r);
    EXPECT_EQ(count(s, geom::ShapeKind::Circle, info), 2u);
    r.in.now += 1700ms;
    EXPECT_EQ(count(paint(r), geom::ShapeKind::Circle, info), 0u);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Creating items and editing the selection.

namespace {

std::vector<std::string> undo_labels(Rig& r) {
    std::vector<std::string> out;
    for (const auto& s : r.tab->doc->lock()->undo_stack) out.push_back(s.label);
    return out;
}

TakeoffData data_of(Rig& r) { return r.tab->doc->lock()->data; }

}  // namespace

TEST(CanvasCreate, CountMakesItsItemFirstAndStaysOnThePage) {
    Rig r;
    r.canvas.choose(Tool::Count, &*r.tab);
    r.click(r.at(0.5, 0.5));
    r.click(r.at(0.9995, 0.2));  // by the right edge
    TakeoffData d = data_of(r);
    ASSERT_EQ(d.categories.size(), 1u);
    EXPECT_EQ(d.categories[0].name, "Count 1");
    EXPECT_EQ(d.categories[0].color, "#4CC2FF");
    EXPECT_EQ(d.categories[0].kind, CategoryKind::Count);
    ASSERT_EQ(d.marks.size(), 2u);
    for (const Mark& m : d.marks) {
        EXPECT_EQ(m.category_id, d.categories[0].id);
        EXPECT_EQ(m.source, Source::User);
        EXPECT_EQ(m.status, MarkStatus::Confirmed);
        EXPECT_EQ(m.meta.author, "Tester");
        EXPECT_TRUE(m.id.starts_with("m"));
        EXPECT_NEAR(m.w, 18.0 / 612, 1e-9);
        EXPECT_NEAR(m.h, 18.0 / 792, 1e-9);
    }
    EXPECT_NEAR(d.marks[0].x, 0.5 - 9.0 / 612, 1e-6);
    EXPECT_NEAR(d.marks[1].x + d.marks[1].w, 1.0, 1e-9);
    EXPECT_EQ(undo_labels(r), (std::vector<std::string>{"New item", "Count", "Count"}));
    // Undo takes the marks first, then the item.
    auto g = r.tab->doc->lock();
    g->undo();
    g->undo();
    EXPECT_EQ(g->data.categories.size(), 1u);
    g->undo();
    EXPECT_TRUE(g->data.categories.empty());
}

TEST(CanvasCreate, EachToolMakesItsItemWithItsUndoLabel) {
    Rig r;
    auto points = [&](Tool t, std::vector<Point> pts) {
        r.canvas.choose(t, &*r.tab);
        for (const Point& p : pts) r.click(r.at(p.x, p.y));
        r.in.enter = true;
        r.frame();
    };
    auto last_label = [&] { return undo_labels(r).back(); };
    const std::vector<Point> tri{{0.1, 0.1}, {0.3, 0.1}, {0.3, 0.3}};

    points(Tool::Length, {{0.1, 0.5}, {0.4, 0.5}});
    EXPECT_EQ(last_label(), "Length");
    points(Tool::Perimeter, tri);
    EXPECT_EQ(last_label(), "Perimeter");
    points(Tool::Area, tri);
    EXPECT_EQ(last_label(), "Area");
    points(Tool::Volume, tri);
    EXPECT_EQ(last_label(), "Volume");
    points(Tool::Angle, tri);  // the third click finishes it
    EXPECT_EQ(last_label(), "Angle");
    points(Tool::Length, {{0.1, 0.9}});  // too few: dropped
    EXPECT_EQ(last_label(), "Angle");
    EXPECT_TRUE(r.canvas.points.empty());

    TakeoffData d = data_of(r);
    ASSERT_EQ(d.categories.size(), 2u);
    EXPECT_EQ(d.categories[0].name, "Length 1");
    EXPECT_EQ(d.categories[0].color, "#4CC2FF");
    EXPECT_EQ(d.categories[1].name, "Area 1");
    EXPECT_EQ(d.categories[1].color, "#34D399");
    ASSERT_EQ(d.measurements.size(), 5u);
    EXPECT_EQ(d.measurements[0].type, MeasurementType::Length);
    EXPECT_FALSE(d.measurements[0].closed);
    EXPECT_EQ(d.measurements[0].category_id, d.categories[0].id);
    EXPECT_TRUE(d.measurements[1].closed);
    EXPECT_EQ(d.measurements[1].category_id, d.categories[0].id);
    EXPECT_EQ(d.measurements[2].type, MeasurementType::Area);
    EXPECT_EQ(d.measurements[3].category_id, d.categories[1].id);
    EXPECT_EQ(d.measurements[4].type, MeasurementType::Angle);
    EXPECT_FALSE(d.measurements[4].category_id.has_value());
    // The Volume asks for its depth.
    ASSERT_FALSE(r.canvas.requests.empty());
    EXPECT_EQ(std::get<canvas_request::Depth>(r.canvas.requests.back()).id, d.measurements[3].id);

    // A rectangle area is undone as "Area" with four corners; a 1-point drag makes nothing.
    r.canvas.choose(Tool::RectangleArea, &*r.tab);
    r.drag(r.at(0.6, 0.6), r.at(0.5, 0.5));
    EXPECT_EQ(last_label(), "Area");
    d = data_of(r);
    EXPECT_EQ(d.measurements.back().points.size(), 4u);
    EXPECT_NEAR(d.measurements.back().points[0].x, 0.5, 1e-6);
    const std::size_t before = d.measurements.size();
    r.canvas.choose(Tool::Rectangle, &*r.tab);
    r.drag(r.at(0.2, 0.2), r.at(0.2 + 1.0 / 612, 0.2 + 1.0 / 792), 8);
    EXPECT_EQ(data_of(r).annotations.size(), 0u);
    EXPECT_EQ(data_of(r).measurements.size(), before);

    // Markups.
    r.canvas.choose(Tool::Arrow, &*r.tab);
    r.drag(r.at(0.8, 0.3), r.at(0.6, 0.3));
    EXPECT_EQ(last_label(), "Arrow");
    r.canvas.choose(Tool::Highlight, &*r.tab);
    r.drag(r.at(0.1, 0.4), r.at(0.3, 0.45));
    EXPECT_EQ(last_label(), "Highlight");
    points(Tool::Polyline, {{0.1, 0.6}, {0.2, 0.65}});
    EXPECT_EQ(last_label(), "Polyline");
    points(Tool::Cloud, {{0.1, 0.6}, {0.2, 0.65}});  // a cloud needs three
    EXPECT_EQ(last_label(), "Polyline");
    r.canvas.choose(Tool::Pen, &*r.tab);
    r.drag(r.at(0.5, 0.7), r.at(0.6, 0.8));
    EXPECT_EQ(last_label(), "Pen");
    r.canvas.choose(Tool::Stamp, &*r.tab);
    r.click(r.at(0.95, 0.1));
    EXPECT_EQ(last_label(), "Stamp");
    r.canvas.choose(Tool::TextBox, &*r.tab);
    r.click(r.at(0.1, 0.98));
    EXPECT_EQ(last_label(), "Text Box");
    d = data_of(r);
    ASSERT_EQ(d.annotations.size(), 6u);
    const Annotation& arrow = d.annotations[0];
    EXPECT_EQ(arrow.kind, AnnotationKind::Arrow);
    EXPECT_NEAR(arrow.points[1].x, 0.6, 1e-6);  // the head where the drag stopped
    EXPECT_EQ(d.annotations[1].style.stroke, "#FFD60A");
    EXPECT_EQ(d.annotations[2].kind, AnnotationKind::Polyline);
    EXPECT_EQ(d.annotations[3].kind, AnnotationKind::Ink);
    EXPECT_EQ(d.annotations[4].text, "APPROVED");
    EXPECT_NEAR(d.annotations[4].points[1].x, 1.0, 1e-9);  // cut at the page's edge
    const Annotation& box = d.annotations[5];
    EXPECT_EQ(box.kind, AnnotationKind::Text);
    EXPECT_EQ(box.style.width, 0);
    EXPECT_NEAR(box.points[1].x - box.points[0].x, 160.0 / 612, 1e-6);
    EXPECT_NEAR(box.points[1].y, 1.0, 1e-9);
    EXPECT_EQ(r.canvas.text_edit, box.id);
}

TEST(CanvasCreate, ACountClickWithALengthItemActiveJoinsACountItem) {
    Rig r;
    r.edit([](TakeoffData& d) {
        d.categories.push_back({.id = "c_len", .name = "Walls", .color = "#000000", .kind = CategoryKind::Length});
        d.categories.push_back({.id = "c_any", .name = "Doors", .color = "#000000"});  // no kind: a count item
    });
    r.canvas.active_item = "c_len";
    r.canvas.choose(Tool::Count, &*r.tab);
    r.click(r.at(0.5, 0.5));
    EXPECT_EQ(r.canvas.active_item, "c_any");
    EXPECT_EQ(data_of(r).marks.at(0).category_id, "c_any");
    EXPECT_EQ(data_of(r).categories.size(), 2u);
}

TEST(CanvasCreate, ACutoutGoesIntoTheSelectedArea) {
    Rig r;
    r.edit([](TakeoffData& d) {
        d.measurements.push_back(measurement("ms_a", MeasurementType::Area, {{0.1, 0.1}, {0.6, 0.1}, {0.6, 0.6}}));
    });
    Canvas::select_only(*r.tab, "ms_a");
    r.canvas.choose(Tool::Cutout, &*r.tab);
    for (const Point p : {Point{0.3, 0.15}, Point{0.5, 0.15}, Point{0.5, 0.3}}) r.click(r.at(p.x, p.y));
    r.in.enter = true;
    r.frame();
    EXPECT_EQ(undo_labels(r).back(), "Cutout");
    const TakeoffData d = data_of(r);
    ASSERT_EQ(d.measurements[0].cutouts.size(), 1u);
    EXPECT_EQ(d.measurements[0].cutouts[0].size(), 3u);
}

TEST(CanvasCreate, FollowLineTracesAChainOrSaysWhyNot) {
    Rig scanned;  // set-12 has only text and a symbol far from the click
    scanned.canvas.choose(Tool::FollowLine, &*scanned.tab);
    scanned.click(scanned.at(0.5, 0.9));
    ASSERT_EQ(scanned.canvas.requests.size(), 1u);
    EXPECT_EQ(std::get<canvas_request::Notice>(scanned.canvas.requests.back()).text, "Reading the drawing’s lines…");

    Rig r("vector.pdf", 0.3f);
    r.canvas.choose(Tool::FollowLine, &*r.tab);
    const Point on{500.0 / 2592, (1728.0 - 100) / 1728};  // on the line from (100, 100) to (1000, 100)
    r.click(r.at(on.x, on.y));  // the lines are asked for now
    EXPECT_EQ(std::get<canvas_request::Notice>(r.canvas.requests.back()).text, "Reading the drawing’s lines…");
    ASSERT_TRUE(r.pump([&] { return r.tab->snap && r.tab->snap_page == 1; }));
    r.click(r.at(0.99, 0.01));  // nowhere near a line
    ASSERT_FALSE(r.canvas.requests.empty());
    EXPECT_EQ(std::get<canvas_request::Notice>(r.canvas.requests.back()).text,
              "No drawing line there. Click right on a line.");
    r.click(r.at(on.x, on.y));
    const TakeoffData d = data_of(r);
    ASSERT_EQ(d.measurements.size(), 1u);
    EXPECT_EQ(d.measurements[0].label, "Followed line");
    EXPECT_GE(d.measurements[0].points.size(), 2u);
    EXPECT_EQ(undo_labels(r).back(), "Follow line");
    ASSERT_TRUE(r.canvas.recent.has_value());
    EXPECT_TRUE(r.canvas.recent->first.contains(d.measurements[0].id));
}

TEST(CanvasEdit, DeleteKeepsLockedItemsAndPasteOffsetsAndNudges) {
    Rig r;
    r.edit([](TakeoffData& d) {
        d.marks.push_back(mark("m1", 0.2, 0.2));
        d.marks.push_back(mark("m2", 0.4, 0.4));
        d.marks.back().meta.locked = true;
        d.annotations.push_back(annotation("an1", AnnotationKind::Line, {{0.1, 0.1}, {0.995, 0.2}}));
        Mark other = mark("m3", 0.5, 0.5);
        other.page = 2;
        d.marks.push_back(other);
    });
    r.canvas.select_all(*r.tab);
    EXPECT_EQ(r.tab->selection, (std::set<std::string>{"m1", "m2", "an1"}));

    // Copy and paste: without offset in place, with offset moved by a hundredth, kept inside the page.
    r.canvas.copy(*r.tab);
    r.canvas.paste(*r.tab, false);
    EXPECT_EQ(r.tab->selection.size(), 3u);
    EXPECT_FALSE(r.tab->selection.contains("m1"));
    r.canvas.paste(*r.tab, true);
    TakeoffData d = data_of(r);
    ASSERT_EQ(d.marks.size(), 7u);
    EXPECT_NEAR(d.marks[3].x, 0.2, 1e-9);
    EXPECT_NEAR(d.marks[5].x, 0.21, 1e-9);
    EXPECT_LE(d.annotations.back().points[1].x, 1.0);
    EXPECT_FALSE(d.marks[5].meta.locked || d.marks[5].id == "m2");
    EXPECT_EQ(undo_labels(r).back(), "Paste");

    // Nudge: screen points over the page size at the zoom.
    r.tab->zoom = 2;
    Canvas::select_only(*r.tab, "m1");
    r.canvas.nudge(*r.tab, 10, 0);
    EXPECT_NEAR(data_of(r).marks[0].x, 0.2 + 10.0 / (612 * 2), 1e-9);
    EXPECT_EQ(undo_labels(r).back(), "Nudge");

    // Delete keeps the locked mark and says so.
    Canvas::select_only(*r.tab, "m1");
    Canvas::select_add(*r.tab, "m2");
    r.canvas.delete_selection(*r.tab);
    d = data_of(r);
    EXPECT_TRUE(r.tab->selection.empty());
    EXPECT_EQ(undo_labels(r).back(), "Delete");
    EXPECT_TRUE(std::ranges::any_of(d.marks, [](const Mark& m) { return m.id == "m2"; }));
    EXPECT_FALSE(std::ranges::any_of(d.marks, [](const Mark& m) { return m.id == "m1"; }));
    ASSERT_FALSE(r.canvas.requests.empty());
    EXPECT_EQ(std::get<canvas_request::Notice>(r.canvas.requests.back()).text, "Locked items were kept.");

    // Lock, confirm and move to an item.
    Canvas::select_only(*r.tab, "m2");
    EXPECT_TRUE(Canvas::any_locked(*r.tab));
    r.canvas.toggle_lock(*r.tab);
    EXPECT_FALSE(Canvas::any_locked(*r.tab));
    EXPECT_EQ(undo_labels(r).back(), "Lock");
}

TEST(CanvasEdit, ConfirmTurnsOnlyTheSelectedPendingMarksConfirmedAsOneStep) {
    Rig r;
    r.edit([](TakeoffData& d) {
        for (const char* id : {"m1", "m2", "m3"}) {
            d.marks.push_back(mark(id, 0.1, 0.1));
            d.marks.back().status = MarkStatus::Pending;
            d.marks.back().source = Source::Ai;
        }
        d.measurements.push_back(measurement("ms1", MeasurementType::Length, {{0.1, 0.5}, {0.4, 0.5}}));
    });
    Canvas::select_only(*r.tab, "m1");
    Canvas::select_add(*r.tab, "m3");
    Canvas::select_add(*r.tab, "ms1");
    ASSERT_TRUE(Canvas::any_pending(*r.tab));
    const std::size_t steps = r.undo_steps();
    r.canvas.confirm_selection(*r.tab);
    const TakeoffData d = data_of(r);
    EXPECT_EQ(d.marks[0].status, MarkStatus::Confirmed);
    EXPECT_EQ(d.marks[1].status, MarkStatus::Pending);  // not selected
    EXPECT_EQ(d.marks[2].status, MarkStatus::Confirmed);
    EXPECT_EQ(r.undo_steps(), steps + 1);
    EXPECT_EQ(undo_labels(r).back(), "Confirm");
    EXPECT_FALSE(Canvas::any_pending(*r.tab));  // the menu no longer offers it
    r.tab->doc->lock()->undo();
    EXPECT_EQ(data_of(r).marks[0].status, MarkStatus::Pending);
}

TEST(CanvasEdit, MoveToItemMovesOnlyTheSelectedItemsOfTheItemsKind) {
    Rig r;
    r.edit([](TakeoffData& d) {
        auto item = [&](const char* id, std::optional<CategoryKind> kind) {
            Category c;
            c.id = id;
            c.name = id;
            c.kind = kind;
            d.categories.push_back(c);
        };
        item("doors", CategoryKind::Count);
        item("slab", CategoryKind::Area);
        item("walls", CategoryKind::Length);
        item("plain", std::nullopt);  // an item without a kind takes counts
        d.marks.push_back(mark("m1", 0.1, 0.1));
        d.marks.push_back(mark("m2", 0.3, 0.1));
        d.measurements.push_back(measurement("a1", MeasurementType::Area, {{0.1, 0.5}, {0.4, 0.5}, {0.4, 0.7}}));
        d.measurements.push_back(measurement("l1", MeasurementType::Length, {{0.1, 0.8}, {0.4, 0.8}}));
        d.measurements.push_back(measurement("l2", MeasurementType::Length, {{0.1, 0.9}, {0.4, 0.9}}));
        for (auto& m : d.marks) m.category_id = "doors";
    });
    auto category = [&](const std::string& id) -> std::optional<std::string> {
        const TakeoffData d = data_of(r);
        for (const Mark& m : d.marks) {
            if (m.id == id) return m.category_id;
        }
        for (const Measurement& m : d.measurements) {
            if (m.id == id) return m.category_id;
        }
        return std::nullopt;
    };
    // A mixed selection of a count, an area and a length.
    Canvas::select_only(*r.tab, "m1");
    Canvas::select_add(*r.tab, "a1");
    Canvas::select_add(*r.tab, "l1");

    r.canvas.move_selection_to(*r.tab, "slab");
    EXPECT_EQ(category("a1"), "slab");
    EXPECT_EQ(category("m1"), "doors");
    EXPECT_EQ(category("l1"), std::nullopt);
    EXPECT_EQ(undo_labels(r).back(), "Change item");

    r.canvas.move_selection_to(*r.tab, "walls");
    EXPECT_EQ(category("l1"), "walls");
    EXPECT_EQ(category("l2"), std::nullopt);  // not selected
    EXPECT_EQ(category("a1"), "slab");

    r.canvas.move_selection_to(*r.tab, "plain");
    EXPECT_EQ(category("m1"), "plain");
    EXPECT_EQ(category("m2"), "doors");
    EXPECT_EQ(category("l1"), "walls");

    // An item that is gone changes nothing and records nothing.
    const std::size_t steps = r.undo_steps();
    r.canvas.move_selection_to(*r.tab, "deleted");
    EXPECT_EQ(r.undo_steps(), steps);
    EXPECT_EQ(category("m1"), "plain");
}

TEST(CanvasLeave, CommitsTheTypedTextDropsWhatIsUnderWayAndKeepsTheTool) {
    Rig r;
    r.canvas.choose(Tool::TextBox, &*r.tab);
    r.drag(r.at(0.3, 0.3), r.at(0.5, 0.4));
    ASSERT_TRUE(r.canvas.text_edit.has_value());
    r.canvas.text_buffer = "typed then switched";
    r.canvas.active_item = "c1";
    r.canvas.leave(&*r.tab);
    EXPECT_FALSE(r.canvas.text_edit.has_value());
    EXPECT_TRUE(r.canvas.text_buffer.empty());
    EXPECT_EQ(data_of(r).annotations.at(0).text, "typed then switched");
    EXPECT_EQ(undo_labels(r).back(), "Edit text");
    EXPECT_FALSE(r.canvas.active_item.has_value());
    EXPECT_EQ(r.canvas.tool, Tool::TextBox);

    // Points of a length and a Move under way: dropped, and the drawing's gesture ends with the move.
    r.canvas.choose(Tool::Length, &*r.tab);
    r.click(r.at(0.2, 0.6));
    r.click(r.at(0.6, 0.6));
    ASSERT_EQ(r.canvas.points.size(), 2u);
    r.canvas.leave(&*r.tab);
    EXPECT_TRUE(r.canvas.points.empty());
    EXPECT_EQ(r.canvas.tool, Tool::Length);
    r.edit([](TakeoffData& d) { d.marks.push_back(mark("m1", 0.7, 0.7)); });
    r.canvas.choose(Tool::Select, &*r.tab);
    r.move(r.at(0.72, 0.72));
    r.press();
    r.move(r.at(0.75, 0.75));
    r.move(r.at(0.8, 0.8));
    ASSERT_TRUE(r.canvas.drag && std::holds_alternative<drag::Move>(*r.canvas.drag));
    ASSERT_TRUE(r.tab->doc->lock()->gesture);
    r.canvas.leave(&*r.tab);
    EXPECT_FALSE(r.canvas.drag.has_value());
    EXPECT_FALSE(r.tab->doc->lock()->gesture);

    // A text whose markup is gone is dropped without an undo step.
    const std::string id = data_of(r).annotations.at(0).id;
    r.canvas.start_text_edit(*r.tab, id);
    r.canvas.text_buffer = "lost";
    r.edit([](TakeoffData& d) { d.annotations.clear(); });
    const std::size_t steps = r.undo_steps();
    r.canvas.leave(&*r.tab);
    EXPECT_FALSE(r.canvas.text_edit.has_value());
    EXPECT_EQ(r.undo_steps(), steps);
}

TEST(CanvasTextEdit, ATextLeftAsItWasRecordsNoStep) {
    // A markup's text opened for editing and closed as it was (by Escape, by leaving the drawing, by the commit
    // itself), a text or none: no "Edit text" step, so the first undo undoes what came before.
    struct Way {
        const char* name;
        void (*close)(Rig&);
    };
    const Way ways[] = {
        {"Escape",
         [](Rig& r) {
             r.in.escape = true;
             r.frame();
         }},
        {"leaving", [](Rig& r) { r.canvas.leave(&*r.tab); }},
        {"the commit", [](Rig& r) { r.canvas.commit_text(*r.tab); }},
    };
    for (const std::optional<std::string>& text : {std::optional<std::string>("Check beam"), std::optional<std::string>()}) {
        for (const Way& way : ways) {
            SCOPED_TRACE(std::string(way.name) + (text ? ", a text" : ", no text"));
            Rig r;
            r.edit([&](TakeoffData& d) {
                Annotation a{.id = "an1", .page = 1, .kind = AnnotationKind::Text, .text = text};
                a.points = {{0.2, 0.2}, {0.6, 0.3}};
                d.annotations.push_back(a);
            });
            const std::size_t steps = r.undo_steps();
            r.canvas.start_text_edit(*r.tab, "an1");
            if (!text) r.canvas.text_buffer = "  ";  // blank is no text
            way.close(r);
            EXPECT_FALSE(r.canvas.text_edit.has_value());
            EXPECT_EQ(r.undo_steps(), steps);
            EXPECT_EQ(data_of(r).annotations.at(0).text, text);
        }
    }
}

TEST(CanvasEscape, TheFirstEscapeCommitsTheTextBeingTyped) {
    Rig r;
    r.canvas.choose(Tool::TextBox, &*r.tab);
    r.click(r.at(0.3, 0.3));
    ASSERT_TRUE(r.canvas.text_edit.has_value());
    r.canvas.text_buffer = "Check beam";
    r.in.escape = true;
    r.frame();
    EXPECT_FALSE(r.canvas.text_edit.has_value());
    EXPECT_EQ(r.canvas.tool, Tool::TextBox);
    EXPECT_EQ(data_of(r).annotations.at(0).text, "Check beam");
    EXPECT_EQ(undo_labels(r).back(), "Edit text");
    // A blank text leaves no text.
    r.canvas.start_text_edit(*r.tab, data_of(r).annotations.at(0).id);
    EXPECT_EQ(r.canvas.text_buffer, "Check beam");
    r.canvas.text_buffer = "  ";
    r.canvas.commit_text(*r.tab);
    EXPECT_FALSE(data_of(r).annotations.at(0).text.has_value());
    // Next: the creation tool goes, and the item with it.
    r.canvas.active_item = "c1";
    r.in.escape = true;
    r.frame();
    EXPECT_EQ(r.canvas.tool, Tool::Select);
    EXPECT_FALSE(r.canvas.active_item.has_value());
}

#include "app/field_gesture.hpp"

TEST(FieldGesture, OneDragOfASliderIsOneUndoStep) {
    Rig r;
    r.edit([](TakeoffData& d) { d.annotations.push_back(annotation("an1", AnnotationKind::Line, {{0, 0}, {1, 1}})); });
    const std::size_t before = r.undo_steps();
    SharedDocument& doc = *r.tab->doc;
    // The field changes its value while held; the frame of its release changes nothing.
    for (int frame = 0; frame < 300; ++frame) {
        field_gesture(doc, "Style", frame == 0, frame == 299);
        if (frame < 299) {
            doc.lock()->edit("Style", [&](TakeoffData& d) { d.annotations[0].style.width = 1 + frame * 0.01; });
        }
    }
    EXPECT_EQ(r.undo_steps(), before + 1);
    EXPECT_FALSE(doc.lock()->gesture);
    ASSERT_TRUE(doc.lock()->undo());
    EXPECT_EQ(doc.lock()->data.annotations[0].style.width, 1.5);
}

TEST(CanvasCreate, TheOtherMarkupsAndTheCalloutWithItsLeader) {
    Rig r;
    auto labels = [&] {
        std::vector<std::string> out;
        for (const auto& s : r.tab->doc->lock()->undo_stack) out.push_back(s.label);
        return out;
    };
    const std::vector<Point> tri{{0.1, 0.1}, {0.3, 0.1}, {0.3, 0.3}};
    for (Tool t : {Tool::Cloud, Tool::Polygon}) {
        r.canvas.choose(t, &*r.tab);
        for (const Point& p : tri) r.click(r.at(p.x, p.y));
        r.in.enter = true;
        r.frame();
    }
    for (Tool t : {Tool::Ellipse, Tool::Line, Tool::Rectangle}) {
        r.canvas.choose(t, &*r.tab);
        r.drag(r.at(0.5, 0.5), r.at(0.4, 0.6));
    }
    r.canvas.choose(Tool::Callout, &*r.tab);
    r.drag(r.at(0.2, 0.7), r.at(0.4, 0.8));
    r.click(r.at(0.6, 0.9));
    EXPECT_EQ(labels(), (std::vector<std::string>{"Cloud", "Polygon", "Ellipse", "Line", "Rectangle", "Callout"}));
    const TakeoffData d = r.tab->doc->lock()->data;
    ASSERT_EQ(d.annotations.size(), 6u);
    EXPECT_EQ(d.annotations[0].points.size(), 3u);
    EXPECT_NEAR(d.annotations[2].points[0].x, 0.4, 1e-6);  // boxes: top-left first
    EXPECT_NEAR(d.annotations[3].points[0].x, 0.5, 1e-6);  // lines: in drag order
    const Annotation& callout = d.annotations[5];
    EXPECT_EQ(callout.kind, AnnotationKind::Callout);
    ASSERT_EQ(callout.points.size(), 3u);
    EXPECT_NEAR(callout.points[2].x, 0.6, 1e-6);
    EXPECT_FALSE(callout.text.has_value());
    EXPECT_EQ(r.canvas.text_edit, callout.id);
    for (const Annotation& a : d.annotations) EXPECT_EQ(a.style, AnnotationStyle{});
}
