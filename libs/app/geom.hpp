// Screen-space geometry of the canvas and the plain list of shapes it paints: arrow heads, filled polygons
// with holes, ellipse outlines, distance to a polyline, revision clouds, hatching and dashed strokes. All
// positions are screen points (x to the right, y down). Nothing here keeps state or knows the GUI toolkit;
// a small adapter (canvas_draw.cpp) hands a finished shape list to the toolkit's draw list.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/theme.hpp"

namespace plenk {

struct Vec2 {
    float x = 0, y = 0;
    friend bool operator==(const Vec2&, const Vec2&) = default;
};

namespace geom {

enum class ShapeKind : std::uint8_t {
    Segment,       // a to b, `width` wide
    Path,          // `points`, `closed`, `width` wide
    Mesh,          // `points` in threes: solid triangles
    Rect,          // outline of the box a-b, `width` wide, corner radius `rounding`
    RectFilled,    // the box a-b filled, corner radius `rounding`
    Circle,        // ring around a of radius `radius`, `width` wide
    CircleFilled,  // disc around a of radius `radius`
    Text,          // `text` with its top-left corner at a in `family` at `size`; see `wrap` and `clip_*`
    Image,         // texture `texture` stretched over the box a-b
};

struct Shape {
    ShapeKind kind = ShapeKind::Path;
    Rgba colour;
    float width = 1;
    float rounding = 0;
    float radius = 0;
    Vec2 a, b;
    bool closed = false;
    std::vector<Vec2> points;
    // Text shapes.
    std::string text;
    theme::Family family = theme::Family::Proportional;
    float size = 13;
    float wrap = 0;  // wrap width; 0 keeps one line
    bool clipped = false;
    Vec2 clip_min, clip_max;
    // Image shapes.
    std::uint64_t texture = 0;
};

using Shapes = std::vector<Shape>;

struct Stroke {
    float width = 1;
    Rgba colour;
};

inline constexpr float kTwoPi = 6.2831855f;
inline constexpr float kNoDistance = 3.4028235e38f;
inline constexpr int kMaxHatchLines = 4000;

// A closed filled triangle with its tip at `to`, `size` long along from-to and 0.9 × size wide.
Shape arrow_head(Rgba colour, Vec2 from, Vec2 to, float size);

// The outer ring less its holes (even-odd) as one mesh of solid triangles; empty with fewer than three outer
// points, and holes of fewer than three points are left out. Convex rings without holes are fanned; every
// other ring goes through the GLU tessellator, which also copes with self-touching and crossing outlines.
Shape fill_polygon(std::span<const Vec2> outer, std::span<const std::vector<Vec2>> holes, Rgba colour);

// `n` points around the ellipse inscribed in the box of corners a and b, the first at angle 0; the last
// point does not repeat the first.
std::vector<Vec2> ellipse_points(int n, Vec2 a, Vec2 b);

// Distance from q to the polyline (closed adds the closing segment when there are more than two points);
// kNoDistance without points.
float dist_to_polyline(std::span<const Vec2> points, bool closed, Vec2 q);

// The outline of a revision cloud around the closed polygon: half-sine bumps of about `bump` along every
// edge, bulging outwards whichever way the polygon turns; fewer than three points come back unchanged.
std::vector<Vec2> cloud(std::span<const Vec2> points, float bump);

// Parallel lines at `angle_deg` and `spacing` apart over the outer ring less its holes (even-odd), appended
// as segments; nothing with fewer than three outer points or a spacing under 2; at most 4000 lines.
void hatch(std::span<const Vec2> outer, std::span<const std::vector<Vec2>> holes, float angle_deg, float spacing,
           Stroke stroke, Shapes& shapes);

// The polyline as dashes of length `dash` with gaps of `gap`, the pattern running on across vertices; a
// dash over a vertex becomes a path through it. With a `view` (top-left and bottom-right corners) only the
// dashes inside it are made; the pattern runs on outside it all the same.
void dashed(std::span<const Vec2> points, bool closed, Stroke stroke, Shapes& shapes, float dash, float gap,
            const std::pair<Vec2, Vec2>* view = nullptr);

// Moves the shape by d (its points, corners and clip box).
void translate(Shape& s, Vec2 d);

// Small constructors of shapes.
Shape segment(Vec2 a, Vec2 b, Stroke stroke);
Shape path(std::vector<Vec2> points, bool closed, Stroke stroke);
Shape rect(Vec2 a, Vec2 b, Stroke stroke, float rounding = 0);
Shape rect_filled(Vec2 a, Vec2 b, Rgba colour, float rounding = 0);
Shape circle(Vec2 centre, float radius, Stroke stroke);
Shape disc(Vec2 centre, float radius, Rgba colour);
Shape text(Vec2 top_left, std::string text, theme::Family family, float size, Rgba colour);

}  // namespace geom
}  // namespace plenk
