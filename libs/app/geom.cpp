/*
 * Turns outlines into shapes for painting and measures distances to them. fill_polygon fans a
 * convex ring itself and gives other rings to a GLU tessellator kept per thread, whose callbacks
 * append triangles straight to the shape's points. hatch turns the rings until its lines lie
 * level, pairs the crossings on each line and turns the pieces back. dashed feeds the sides of a
 * polyline to one DashWalk, which carries the unfinished dash and the place in the pattern from
 * side to side and passes finished dashes to emit_dash.
 */
#include "app/geom.hpp"

#include <GL/glu.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace plenk::geom {

namespace {

Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
Vec2 operator*(Vec2 a, float s) { return {a.x * s, a.y * s}; }
float dot(Vec2 a, Vec2 b) { return a.x * b.x + a.y * b.y; }
float cross(Vec2 a, Vec2 b) { return a.x * b.y - a.y * b.x; }
float length(Vec2 a) { return std::sqrt(dot(a, a)); }

// Projects q onto the line through a and b and clamps the foot to the segment, so beyond an end
// the distance is to that end point. With a equal to b, t stays 0 and the distance is to a.
float dist_to_segment(Vec2 q, Vec2 a, Vec2 b) {
    const Vec2 ab = b - a;
    const float l2 = dot(ab, ab);
    float t = l2 > 0 ? dot(q - a, ab) / l2 : 0.0f;
    t = std::clamp(t, 0.0f, 1.0f);
    return length(q - (a + ab * t));
}

// A simple convex ring: every turn goes the same way and the turns add up to one full turn.
bool convex(std::span<const Vec2> p) {
    const std::size_t n = p.size();
    int sign = 0;
    float turning = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Vec2 d1 = p[(i + 1) % n] - p[i], d2 = p[(i + 2) % n] - p[(i + 1) % n];
        const float c = cross(d1, d2);
        if (c != 0) {
            const int s = c > 0 ? 1 : -1;
            if (sign != 0 && s != sign) return false;
            sign = s;
        }
        if (length(d1) == 0 || length(d2) == 0) return false;
        // The sum tells a simple ring from one that winds more than once: a square turns 4 × 90° =
        // 360°, while a five-pointed star drawn in one stroke also turns one way throughout but
        // reaches 5 × 144° = 720° and is refused.
        turning += std::atan2(c, dot(d1, d2));
    }
    return sign != 0 && std::abs(std::abs(turning) - kTwoPi) < 0.01f;
}

// The GLU tessellator of this thread, with callbacks that collect plain triangles.
struct Tessellation {
    std::vector<Vec2>* out = nullptr;
    // GLU holds pointers to these vertices until the polygon ends; a deque does not move its
    // elements when it grows at the back, a vector would.
    std::deque<std::array<GLdouble, 3>> extra;  // vertices made where edges cross
};

// The vertex pointer is the one given to gluTessVertex or set by on_combine, in both cases three
// doubles of which z is unused.
void GLAPIENTRY on_vertex(void* vertex, void* user) {
    auto* t = static_cast<Tessellation*>(user);
    const auto* v = static_cast<const GLdouble*>(vertex);
    t->out->push_back({static_cast<float>(v[0]), static_cast<float>(v[1])});
}
void GLAPIENTRY on_combine(GLdouble coords[3], void*[4], GLfloat[4], void** result, void* user) {
    auto* t = static_cast<Tessellation*>(user);
    t->extra.push_back({coords[0], coords[1], coords[2]});
    *result = t->extra.back().data();
}
// Registering an edge-flag callback makes the tessellator hand out separate triangles only.
void GLAPIENTRY on_edge_flag(GLboolean, void*) {}
void GLAPIENTRY on_begin(GLenum, void*) {}
void GLAPIENTRY on_end(void*) {}
void GLAPIENTRY on_error(GLenum, void*) {}

struct TessDeleter {
    void operator()(GLUtesselator* t) const { gluDeleteTess(t); }
};

// Built on a thread's first use and kept until the thread ends, so the callbacks and properties
// are set once. What belongs to a single polygon travels in the Tessellation passed as user data.
GLUtesselator* tessellator() {
    thread_local std::unique_ptr<GLUtesselator, TessDeleter> tess = [] {
        std::unique_ptr<GLUtesselator, TessDeleter> t(gluNewTess());
        using Fn = _GLUfuncptr;
        gluTessCallback(t.get(), GLU_TESS_BEGIN_DATA, reinterpret_cast<Fn>(&on_begin));
        gluTessCallback(t.get(), GLU_TESS_VERTEX_DATA, reinterpret_cast<Fn>(&on_vertex));
        gluTessCallback(t.get(), GLU_TESS_END_DATA, reinterpret_cast<Fn>(&on_end));
        gluTessCallback(t.get(), GLU_TESS_COMBINE_DATA, reinterpret_cast<Fn>(&on_combine));
        gluTessCallback(t.get(), GLU_TESS_EDGE_FLAG_DATA, reinterpret_cast<Fn>(&on_edge_flag));
        gluTessCallback(t.get(), GLU_TESS_ERROR_DATA, reinterpret_cast<Fn>(&on_error));
        // The odd rule is what cuts out the holes: a spot inside both the outer ring and a hole is
        // enclosed twice and stays empty, whichever way the rings turn.
        gluTessProperty(t.get(), GLU_TESS_WINDING_RULE, GLU_TESS_WINDING_ODD);
        // All points lie in the plane z = 0, so the normal is given and GLU need not work one out
        // from the points.
        gluTessNormal(t.get(), 0, 0, 1);
        return t;
    }();
    return tess.get();
}

// Pieces of a dash shorter than this are dropped: far below a pixel, and a piece of no length (a dash that
// ends on a vertex is cut again at the start of the next side) turns the toolkit's stroke there: it averages
// the side's normal with none and draws the dash's end twice as wide; a piece of a few millionths of a
// point has a normal of no meaningful direction.
constexpr float kShortestPiece = 1e-3f;

// Emits the collected points as one dash and empties run for the next. Points too close to the
// last kept one go first; if a single point remains, nothing is drawn.
void emit_dash(std::vector<Vec2>& run, Stroke stroke, Shapes& shapes) {
    const auto kept = std::unique(run.begin(), run.end(),
                                  [](Vec2 a, Vec2 b) { return length(b - a) < kShortestPiece; });
    run.erase(kept, run.end());
    if (run.size() == 2) {
        shapes.push_back(segment(run[0], run[1], stroke));
    } else if (run.size() > 2) {
        shapes.push_back(path(run, false, stroke));
    }
    run.clear();
}

}  // namespace

Shape arrow_head(Rgba colour, Vec2 from, Vec2 to, float size) {
    Vec2 d = to - from;
    const float l = length(d);
    if (l > 0) d = d * (1.0f / l);
    const Vec2 base = to - d * size;
    // The unit direction turned a quarter, times half the width. From (0, 0) to (20, 0) with size
    // 10 the base is (10, 0) and the corners are (10, 4.5) and (10, -4.5). With from equal to to,
    // d is zero and all three points fall on the tip.
    const Vec2 s = Vec2{-d.y, d.x} * (size * 0.45f);
    Shape sh;
    sh.kind = ShapeKind::Mesh;
    sh.colour = colour;
    sh.points = {to, base + s, base - s};
    return sh;
}

Shape fill_polygon(std::span<const Vec2> outer, std::span<const std::vector<Vec2>> holes, Rgba colour) {
    Shape sh;
    sh.kind = ShapeKind::Mesh;
    sh.colour = colour;
    if (outer.size() < 3) return sh;
    const bool any_hole = std::any_of(holes.begin(), holes.end(), [](const auto& h) { return h.size() >= 3; });
    if (!any_hole && convex(outer)) {
        sh.points.reserve((outer.size() - 2) * 3);
        // Triangles share the first point: five points give 0-1-2, 0-2-3 and 0-3-4, which is nine
        // entries, (5 - 2) × 3.
        for (std::size_t i = 1; i + 1 < outer.size(); ++i) {
            sh.points.insert(sh.points.end(), {outer[0], outer[i], outer[i + 1]});
        }
        return sh;
    }
    std::vector<std::array<GLdouble, 3>> coords;
    std::size_t total = outer.size();
    for (const auto& h : holes) total += h.size() >= 3 ? h.size() : 0;
    // GLU keeps the address of each element until gluTessEndPolygon, so coords must not reallocate
    // while contours are added. The reserved total therefore has to count the same holes as the
    // loop below passes on.
    coords.reserve(total);
    Tessellation t;
    t.out = &sh.points;
    GLUtesselator* tess = tessellator();
    gluTessBeginPolygon(tess, &t);
    auto contour = [&](std::span<const Vec2> ring) {
        gluTessBeginContour(tess);
        for (const Vec2& p : ring) {
            coords.push_back({p.x, p.y, 0});
            gluTessVertex(tess, coords.back().data(), coords.back().data());
        }
        gluTessEndContour(tess);
    };
    contour(outer);
    for (const auto& h : holes) {
        if (h.size() >= 3) contour(h);
    }
    gluTessEndPolygon(tess);
    // A failed tessellation may leave an incomplete triangle behind.
    sh.points.resize(sh.points.size() / 3 * 3);
    return sh;
}

std::vector<Vec2> ellipse_points(int n, Vec2 a, Vec2 b) {
    const Vec2 c{(a.x + b.x) / 2, (a.y + b.y) / 2};
    const float rx = std::abs(a.x - b.x) / 2, ry = std::abs(a.y - b.y) / 2;
    std::vector<Vec2> out;
    out.reserve(static_cast<std::size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
        // Dividing by n rather than n - 1 keeps the last point off the first. For n = 4 and the
        // box (0, 0) to (10, 4) the points are (10, 2), (5, 4), (0, 2) and (5, 0).
        const float t = kTwoPi * static_cast<float>(i) / static_cast<float>(n);
        out.push_back({c.x + rx * std::cos(t), c.y + ry * std::sin(t)});
    }
    return out;
}

float dist_to_polyline(std::span<const Vec2> p, bool closed, Vec2 q) {
    if (p.empty()) return kNoDistance;
    if (p.size() == 1) return length(q - p[0]);
    float best = kNoDistance;
    for (std::size_t i = 0; i + 1 < p.size(); ++i) best = std::min(best, dist_to_segment(q, p[i], p[i + 1]));
    if (closed && p.size() > 2) best = std::min(best, dist_to_segment(q, p.back(), p.front()));
    return best;
}

std::vector<Vec2> cloud(std::span<const Vec2> p, float bump) {
    if (p.size() < 3) return {p.begin(), p.end()};
    const std::size_t n = p.size();
    float sum = 0;
    // Twice the signed area, whose sign tells which way the ring turns. The square (0, 0), (10,
    // 0), (10, 10), (0, 10) gives 200, so s is -1 and the top edge's normal o becomes (0, -1),
    // pointing up and out of the square.
    for (std::size_t i = 0; i < n; ++i) sum += cross(p[i], p[(i + 1) % n]);
    const float s = sum >= 0 ? -1.0f : 1.0f;
    std::vector<Vec2> out;
    constexpr float kPi = 3.14159265f;
    for (std::size_t i = 0; i < n; ++i) {
        const Vec2 a = p[i], d = p[(i + 1) % n] - a;
        const float l = std::max(length(d), 0.001f);
        // Rounded up so that whole bumps fill the edge: an edge of 10 with bump 4 gets 3 bumps of
        // about 3.33, each about 1.4 high.
        const int bumps = std::max(static_cast<int>(std::ceil(l / bump)), 1);
        const Vec2 o = Vec2{-d.y, d.x} * (s / l);
        const float height = l / static_cast<float>(bumps) * 0.42f;
        // Eight samples a bump: a bump ends where the next one (or the next edge's first, or the ring's first)
        // begins, and a repeated point is a piece of no length, which the toolkit strokes twice as wide.
        for (int j = 0; j < bumps; ++j) {
            for (int k = 0; k < 8; ++k) {
                const float u = static_cast<float>(k) / 8;
                out.push_back(a + d * ((u + static_cast<float>(j)) / static_cast<float>(bumps)) +
                              o * (height * std::sin(kPi * u)));
            }
        }
    }
    return out;
}

void hatch(std::span<const Vec2> outer, std::span<const std::vector<Vec2>> holes, float angle_deg, float spacing,
           Stroke stroke, Shapes& shapes) {
    // Written as a negated comparison so that a spacing that is not a number is refused too.
    if (outer.size() < 3 || !(spacing >= 2)) return;
    Vec2 c{0, 0};
    for (const Vec2& p : outer) c = c + p;
    c = c * (1.0f / static_cast<float>(outer.size()));
    const float th = angle_deg * 0.017453292f, ct = std::cos(th), st = std::sin(th);
    // Turns p about the centre c. With st a line at angle_deg becomes level, so hatching reduces
    // to scanning rows of constant y; with -st the same formula undoes the turn.
    auto rotate = [&](Vec2 p, float sn) {
        const Vec2 d = p - c;
        return Vec2{c.x + d.x * ct + d.y * sn, c.y - d.x * sn + d.y * ct};
    };
    std::vector<std::vector<Vec2>> rings;
    rings.reserve(holes.size() + 1);
    rings.emplace_back();
    for (const Vec2& p : outer) rings.back().push_back(rotate(p, st));
    for (const auto& h : holes) {
        rings.emplace_back();
        for (const Vec2& p : h) rings.back().push_back(rotate(p, st));
    }
    float lo = rings[0][0].y, hi = lo;
    for (const Vec2& p : rings[0]) {
        lo = std::min(lo, p.y);
        hi = std::max(hi, p.y);
    }
    std::vector<float> xs;
    int lines = 0;
    // The first line lies half a spacing inside: a height of 10 with spacing 4 gives lines at 2
    // and 6. Only the outer ring sets the range, and the line cap bounds the work for very large
    // shapes.
    for (float y = lo + spacing / 2; y < hi && lines < kMaxHatchLines; y += spacing, ++lines) {
        xs.clear();
        for (const auto& ring : rings) {
            const std::size_t n = ring.size();
            for (std::size_t i = 0; i < n; ++i) {
                const Vec2 a = ring[i], b = ring[(i + 1) % n];
                // An end exactly on the line counts as not below it, so a line through a vertex
                // where the outline passes on is crossed once, not twice. Level sides never
                // satisfy the test, which also keeps b.y - a.y from being zero.
                if ((a.y > y) != (b.y > y)) xs.push_back(a.x + (y - a.y) / (b.y - a.y) * (b.x - a.x));
            }
        }
        std::sort(xs.begin(), xs.end());
        // Sorted crossings alternate between entering and leaving the area: a hole from 4 to 6 in
        // a shape from 0 to 10 gives 0, 4, 6, 10 and so the pieces 0-4 and 6-10.
        for (std::size_t i = 0; i + 1 < xs.size(); i += 2) {
            shapes.push_back(segment(rotate({xs[i], y}, -st), rotate({xs[i + 1], y}, -st), stroke));
        }
    }
}

namespace {

// The dash pattern walked along a polyline: visible pieces become dashes, pieces outside the view only move
// the pattern on.
struct DashWalk {
    Stroke stroke;
    Shapes& shapes;
    float dash, gap;
    // Points of the dash under way; empty while the pattern is in a gap.
    std::vector<Vec2> run;
    bool drawing = true;
    float left;  // of the current dash or gap

    // Advances the pattern along a visible side. With dash 6 and gap 4, a side of 15 emits 0-6,
    // passes the gap to 10 and leaves 10-15 in run with left at 1, so the dash goes on for one
    // more point past the vertex.
    void walk(Vec2 a, Vec2 b) {
        float seg = length(b - a);
        if (drawing && run.empty()) run.push_back(a);
        while (seg > left) {
            const Vec2 m = a + (b - a) * (left / seg);
            // At the end of a dash this is its last point; at the end of a gap it stays in run as
            // the first point of the next dash.
            run.push_back(m);
            if (drawing) emit_dash(run, stroke, shapes);
            seg -= left;
            a = m;
            drawing = !drawing;
            left = drawing ? dash : gap;
            if (!drawing) run.clear();
        }
        left -= seg;
        if (drawing) run.push_back(b);
    }

    // Advances the pattern by d without drawing, after closing the dash that was under way at the
    // edge of the view.
    void skip(float d) {
        if (drawing) emit_dash(run, stroke, shapes);
        run.clear();
        if (d < left) {
            left -= d;
            return;
        }
        // Whole periods change nothing, so fmod drops them and the cost does not grow with d. With
        // dash 6, gap 4 and a fresh dash, skipping 25 leaves 19, then 9; the gap takes 4 and the
        // remaining 5 leave 1 of the next dash.
        d = std::fmod(d - left, dash + gap);
        drawing = !drawing;
        left = drawing ? dash : gap;
        while (d >= left) {
            d -= left;
            drawing = !drawing;
            left = drawing ? dash : gap;
        }
        left -= d;
    }
};

// The part [t0, t1] of the segment a-b inside the box, if any.
std::optional<std::pair<float, float>> clip_segment(Vec2 a, Vec2 b, const std::pair<Vec2, Vec2>& box) {
    float t0 = 0, t1 = 1;
    const float d[2] = {b.x - a.x, b.y - a.y};
    const float from[2] = {a.x, a.y};
    const float lo[2] = {box.first.x, box.first.y}, hi[2] = {box.second.x, box.second.y};
    for (int k = 0; k < 2; ++k) {
        // A side parallel to this axis never meets its two bounds, so it is either within them
        // along its whole length or outside.
        if (d[k] == 0) {
            if (from[k] < lo[k] || from[k] > hi[k]) return std::nullopt;
            continue;
        }
        // Where the line meets the two bounds, put in order. From (0, 0) to (10, 0) against a box
        // from x = 2 to 6 this gives 0.2 and 0.6; the axes' ranges are then intersected.
        float ta = (lo[k] - from[k]) / d[k], tb = (hi[k] - from[k]) / d[k];
        if (ta > tb) std::swap(ta, tb);
        t0 = std::max(t0, ta);
        t1 = std::min(t1, tb);
        if (t0 > t1) return std::nullopt;
    }
    return std::pair(t0, t1);
}

}  // namespace

void dashed(std::span<const Vec2> points, bool closed, Stroke stroke, Shapes& shapes, float dash, float gap,
            const std::pair<Vec2, Vec2>* view) {
    std::vector<Vec2> p(points.begin(), points.end());
    if (closed && p.size() > 2) p.push_back(p.front());
    if (p.size() < 2 || !(dash > 0) || !(gap >= 0)) return;
    DashWalk w{stroke, shapes, dash, gap, {}, true, dash};
    for (std::size_t i = 0; i + 1 < p.size(); ++i) {
        const Vec2 a = p[i], b = p[i + 1];
        if (!view) {
            w.walk(a, b);
            continue;
        }
        const float l = length(b - a);
        const auto part = clip_segment(a, b, *view);
        if (!part) {
            w.skip(l);
            continue;
        }
        // The skipped and walked lengths must add up to l, or the dashes would shift as the view
        // moves. For the part 0.2 to 0.6 of a side of 10 that is 2 skipped, 4 walked and 4
        // skipped.
        if (part->first > 0) w.skip(l * part->first);
        w.walk(a + (b - a) * part->first, a + (b - a) * part->second);
        if (part->second < 1) w.skip(l * (1 - part->second));
    }
    // The line usually ends in mid-dash; that last piece is still waiting in run.
    if (w.drawing) emit_dash(w.run, stroke, shapes);
}

// Moves every position field whatever the kind, so a new position field in Shape has to be added
// here as well.
void translate(Shape& s, Vec2 d) {
    auto move = [d](Vec2& p) { p = {p.x + d.x, p.y + d.y}; };
    move(s.a);
    move(s.b);
    for (Vec2& p : s.points) move(p);
    move(s.clip_min);
    move(s.clip_max);
}

Shape segment(Vec2 a, Vec2 b, Stroke stroke) {
    Shape s;
    s.kind = ShapeKind::Segment;
    s.a = a;
    s.b = b;
    s.width = stroke.width;
    s.colour = stroke.colour;
    return s;
}

Shape path(std::vector<Vec2> points, bool closed, Stroke stroke) {
    Shape s;
    s.kind = ShapeKind::Path;
    s.points = std::move(points);
    s.closed = closed;
    s.width = stroke.width;
    s.colour = stroke.colour;
    return s;
}

Shape rect(Vec2 a, Vec2 b, Stroke stroke, float rounding) {
    Shape s;
    s.kind = ShapeKind::Rect;
    s.a = a;
    s.b = b;
    s.width = stroke.width;
    s.colour = stroke.colour;
    s.rounding = rounding;
    return s;
}

Shape rect_filled(Vec2 a, Vec2 b, Rgba colour, float rounding) {
    Shape s;
    s.kind = ShapeKind::RectFilled;
    s.a = a;
    s.b = b;
    s.colour = colour;
    s.rounding = rounding;
    return s;
}

Shape circle(Vec2 centre, float radius, Stroke stroke) {
    Shape s;
    s.kind = ShapeKind::Circle;
    s.a = centre;
    s.radius = radius;
    s.width = stroke.width;
    s.colour = stroke.colour;
    return s;
}

Shape disc(Vec2 centre, float radius, Rgba colour) {
    Shape s;
    s.kind = ShapeKind::CircleFilled;
    s.a = centre;
    s.radius = radius;
    s.colour = colour;
    return s;
}

Shape text(Vec2 top_left, std::string text, theme::Family family, float size, Rgba colour) {
    Shape s;
    s.kind = ShapeKind::Text;
    s.a = top_left;
    s.text = std::move(text);
    s.family = family;
    s.size = size;
    s.colour = colour;
    return s;
}

}  // namespace plenk::geom
