#include "pdf/burn.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/numbering.hpp"
#include "core/units.hpp"
#include "pdf/bands.hpp"
#include "pdf/image.hpp"

namespace plenk::burn {

using paint::Path;
using paint::Pt;
using paint::Rgb;

namespace {

constexpr Rgb kOverlay = paint::rgb(251, 191, 36);
constexpr Rgb kOverlayText = paint::rgb(30, 30, 30);
constexpr Rgb kMarkupText = paint::rgb(20, 20, 20);
constexpr Rgb kWhite = paint::rgb(255, 255, 255);
const Rgb kDefaultColor = paint::parse_color("#22D3EE");
const Rgb kDefaultAreaColor = paint::parse_color("#A78BFA");

// Dash patterns, as multiples of the stroke width.
const std::vector<float> kDashed{4, 3};
const std::vector<float> kDotted{0.1f, 2.5f};
const std::vector<float> kCutoutDash{3, 2};
const std::vector<float> kViewportDash{5, 3};
const std::vector<float> kPendingDash{2, 1.5f};

// More segments than any drawing needs; a bound against far-off coordinates of an unrepaired takeoff.
constexpr double kMaxPieces = 20000;

const std::vector<float>* line_dash(const std::optional<LineStyle>& style) {
    if (!style) return nullptr;
    switch (*style) {
    case LineStyle::Dashed: return &kDashed;
    case LineStyle::Dotted: return &kDotted;
    case LineStyle::Solid: return nullptr;
    }
    return nullptr;
}

bool finite(Pt p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// A point of the page (fractions) on an image of w x h pixels showing `region`.
Pt pixel_of(const FracRect& region, int w, int h, const Point& p) {
    return {static_cast<float>((p.x - region.x) / region.w * w), static_cast<float>((p.y - region.y) / region.h * h)};
}

struct Box {
    float x0, y0, x1, y1;
    float w() const { return x1 - x0; }
    float h() const { return y1 - y0; }
};

// The box between two pixel points, from the smaller to the larger coordinates, at least `min` wide and high.
Box box_of(Pt a, Pt b, float min) {
    Box box{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
    box.x1 = std::max(box.x1, box.x0 + min);
    box.y1 = std::max(box.y1, box.y0 + min);
    return box;
}

Path box_path(const Box& b) {
    Path p;
    p.rect(b.x0, b.y0, b.w(), b.h());
    return p;
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string> wrap(std::string_view text, float width, float size) {
    std::vector<std::string> out;
    for (std::string_view line : paint::text_lines(text)) {
        std::string current;
        bool any = false;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && is_space(static_cast<unsigned char>(line[i]))) ++i;
            std::size_t start = i;
            while (i < line.size() && !is_space(static_cast<unsigned char>(line[i]))) ++i;
            if (start == i) break;
            std::string_view word = line.substr(start, i - start);
            if (!any) {
                current = word;
                any = true;
                continue;
            }
            std::string widened = current + " " + std::string(word);
            if (paint::text_width(widened, size) <= width) {
                current = std::move(widened);
            } else {
                out.push_back(std::move(current));
                current = word;
            }
        }
        out.push_back(std::move(current));
    }
    return out;
}

using Categories = std::unordered_map<std::string_view, const Category*>;

// A scale made from a preset: it runs from the page corner along the top edge and has no line to show.
bool preset_scale(const PageScale& s) { return s.p1.x == 0 && s.p1.y == 0 && s.p2.y == 0; }

struct Painter {
    Canvas& canvas;
    const BurnOptions& options;
    float u;
    const Categories& categories;

    float dim(const std::string& id) const {
        return options.focus.empty() || options.focus.contains(id) ? 1.0f : 0.35f;
    }
    bool focused(const std::string& id) const { return !options.focus.empty() && options.focus.contains(id); }

    const Category* category(const std::optional<std::string>& id) const {
        if (!id) return nullptr;
        auto it = categories.find(*id);
        return it == categories.end() ? nullptr : it->second;
    }

    void annotation(const Annotation& an);
    void cloud(const Annotation& an, Rgb stroke, std::optional<Rgb> fill, float a, float w);
    void box_markup(const Annotation& an, Rgb stroke, std::optional<Rgb> fill, float a, float w, float d);
    // `label` is the badge's text; none draws no badge.
    void measurement(const Measurement& m, const std::string* label);
    void hatch(const Path& shape, const std::vector<Point>& outline, Hatch kind, Rgb color, float opacity);
    void mark(const Mark& m, const std::string* label);
    void overlays(const TakeoffData& takeoff, std::uint32_t page);
};

void Painter::annotation(const Annotation& an) {
    const Rgb stroke = parse_color(an.style.stroke);
    const std::optional<Rgb> fill = an.style.fill ? std::optional(parse_color(*an.style.fill)) : std::nullopt;
    const float d = dim(an.id);
    const float a = d * static_cast<float>(an.style.opacity);
    const float w = std::max(u * static_cast<float>(an.style.width) * 0.9f, 1.0f);
    const auto* dash = line_dash(an.style.line_style);

    switch (an.kind) {
    case AnnotationKind::Line:
    case AnnotationKind::Arrow:
    case AnnotationKind::Polyline:
    case AnnotationKind::Ink: {
        auto p = canvas.path(an.points, false);
        if (!p) return;
        canvas.stroke(*p, stroke, dash, a, w);
        if (an.kind == AnnotationKind::Arrow && an.points.size() >= 2)
            arrow_head(canvas, stroke, canvas.to_px(an.points[an.points.size() - 2]), canvas.to_px(an.points.back()),
                       a, w);
        return;
    }
    case AnnotationKind::Polygon: {
        auto p = canvas.path(an.points, true);
        if (!p) return;
        if (fill) canvas.fill(*p, *fill, a * 0.5f);
        canvas.stroke(*p, stroke, dash, a, w);
        return;
    }
    case AnnotationKind::Cloud: cloud(an, stroke, fill, a, w); return;
    case AnnotationKind::Text:
    case AnnotationKind::Callout:
    case AnnotationKind::Rectangle:
    case AnnotationKind::Ellipse:
    case AnnotationKind::Highlight:
    case AnnotationKind::Stamp: box_markup(an, stroke, fill, a, w, d); return;
    }
}

void Painter::cloud(const Annotation& an, Rgb stroke, std::optional<Rgb> fill, float a, float w) {
    if (an.points.size() < 2) return;
    std::vector<Pt> outline;
    if (an.points.size() == 2) {
        Pt p1 = canvas.to_px(an.points[0]), p2 = canvas.to_px(an.points[1]);
        outline = {p1, {p2.x, p1.y}, p2, {p1.x, p2.y}};
    } else {
        for (const auto& p : an.points) outline.push_back(canvas.to_px(p));
    }
    if (!std::all_of(outline.begin(), outline.end(), finite)) return;
    double s = 0;
    for (std::size_t i = 0; i < outline.size(); ++i) {
        const Pt& p = outline[i];
        const Pt& q = outline[(i + 1) % outline.size()];
        s += double(p.x) * q.y - double(q.x) * p.y;
    }
    const double sigma = s >= 0 ? -1.0 : 1.0;
    Path path;
    path.move_to(outline[0]);
    for (std::size_t i = 0; i < outline.size(); ++i) {
        const Pt p = outline[i];
        const Pt q = outline[(i + 1) % outline.size()];
        const double dx = double(q.x) - p.x, dy = double(q.y) - p.y;
        const double len = std::hypot(dx, dy);
        if (!(len > 0)) continue;
        const double n = std::min(std::max(std::ceil(len / (10.0 * u)), 1.0), kMaxPieces);
        for (double j = 0; j < n; ++j) {
            const double t1 = (j + 1) / n, tm = (j + 0.5) / n;
            const double mx = p.x + dx * tm, my = p.y + dy * tm;
            const double off = 0.6 * len / n;
            const Pt control{static_cast<float>(mx + sigma * (-dy) / len * off),
                             static_cast<float>(my + sigma * dx / len * off)};
            path.quad_to(control, {static_cast<float>(p.x + dx * t1), static_cast<float>(p.y + dy * t1)});
        }
    }
    path.close();
    if (fill) canvas.fill(path, *fill, a * 0.4f);
    canvas.stroke(path, stroke, nullptr, a, w);
}

void Painter::box_markup(const Annotation& an, Rgb stroke, std::optional<Rgb> fill, float a, float w, float d) {
    if (an.points.size() < 2) return;
    const Pt p1 = canvas.to_px(an.points[0]), p2 = canvas.to_px(an.points[1]);
    if (!finite(p1) || !finite(p2)) return;
    const bool ellipse = an.kind == AnnotationKind::Ellipse;
    const Box box = box_of(p1, p2, ellipse ? 1.0f : 0.5f);
    Path shape;
    if (ellipse)
        shape.ellipse((box.x0 + box.x1) / 2, (box.y0 + box.y1) / 2, box.w() / 2, box.h() / 2);
    else
        shape = box_path(box);

    if (an.kind == AnnotationKind::Highlight) {
        canvas.fill(shape, stroke, d * 0.35f);
    } else {
        std::optional<Rgb> box_fill = fill;
        if (!box_fill && (an.kind == AnnotationKind::Text || an.kind == AnnotationKind::Callout)) box_fill = kWhite;
        if (box_fill) canvas.fill(shape, *box_fill, a * 0.85f);
        if (!(an.kind == AnnotationKind::Text && an.style.width <= 0))
            canvas.stroke(shape, stroke, line_dash(an.style.line_style), a, w);
        if (an.kind == AnnotationKind::Callout && an.points.size() >= 3) {
            const Pt tip = canvas.to_px(an.points[2]);
            if (finite(tip)) {
                const Pt start{std::clamp(tip.x, box.x0, box.x1), std::clamp(tip.y, box.y0, box.y1)};
                Path leader;
                leader.move_to(start);
                leader.line_to(tip);
                canvas.stroke(leader, stroke, nullptr, a, w);
                arrow_head(canvas, stroke, start, tip, a, w);
            }
        }
    }

    if (!an.text || an.text->empty()) return;
    const float t = std::max(u * static_cast<float>(an.style.font_size) * 0.9f, 6.0f);
    if (!std::isfinite(t)) return;
    const Rgb color = an.kind == AnnotationKind::Stamp ? stroke : kMarkupText;
    const float wrap_width = std::max(box.w() - 0.6f * t, t);
    float baseline = box.y0 + 1.1f * t;
    for (const auto& line : wrap(*an.text, wrap_width, t)) {
        if (baseline > box.y1 + 0.2f * t) break;
        if (!line.empty()) canvas.text(line, color, box.x0 + 0.3f * t, baseline, t);
        baseline += 1.25f * t;
    }
}

void Painter::hatch(const Path& shape, const std::vector<Point>& outline, Hatch kind, Rgb color, float opacity) {
    float left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;
    for (const auto& p : outline) {
        Pt q = canvas.to_px(p);
        left = std::min(left, q.x);
        right = std::max(right, q.x);
        top = std::min(top, q.y);
        bottom = std::max(bottom, q.y);
    }
    if (!std::isfinite(left) || !std::isfinite(right) || !std::isfinite(top) || !std::isfinite(bottom)) return;
    const double g = 8.0 * u;
    const double bw = double(right) - left, h = double(bottom) - top;
    // Stay within a sane number of strokes for shapes far larger than the image.
    if ((bw + h) / g > kMaxPieces || (kind == Hatch::Dots && (bw / g) * (h / g) > kMaxPieces * 50)) return;
    Path lines;
    switch (kind) {
    case Hatch::Diagonal:
    case Hatch::Cross: {
        const double D = std::max(bw + h, 1.0);
        for (double o = -D; o < D; o += g) {
            lines.move_to({static_cast<float>(left + o), bottom});
            lines.line_to({static_cast<float>(left + o + h), top});
            if (kind == Hatch::Cross) {
                lines.move_to({static_cast<float>(left + o), top});
                lines.line_to({static_cast<float>(left + o + h), bottom});
            }
        }
        break;
    }
    case Hatch::Grid:
        for (double x = left; x < right; x += g) {
            lines.move_to({static_cast<float>(x), top});
            lines.line_to({static_cast<float>(x), bottom});
        }
        for (double y = top; y < bottom; y += g) {
            lines.move_to({left, static_cast<float>(y)});
            lines.line_to({right, static_cast<float>(y)});
        }
        break;
    case Hatch::Dots: {
        Path dots;
        for (double x = left; x < right; x += g)
            for (double y = top; y < bottom; y += g) dots.circle(static_cast<float>(x), static_cast<float>(y), 0.8f * u);
        canvas.raster().fill_clipped(dots, shape, color, opacity);
        return;
    }
    }
    canvas.raster().stroke_clipped(lines, shape, color, opacity, 0.8f * u);
}

void Painter::measurement(const Measurement& m, const std::string* label) {
    const Category* cat = category(m.category_id);
    const bool area = m.type == MeasurementType::Area;
    Rgb color = m.color ? parse_color(*m.color)
                : cat   ? parse_color(cat->color)
                : area  ? kDefaultAreaColor
                        : kDefaultColor;
    const float c = cat && cat->opacity ? static_cast<float>(*cat->opacity) : 1.0f;
    const float d = dim(m.id);

    // Areas and closed lengths (perimeters) are loops; an angle stays open whatever its flag says.
    auto outline = canvas.path(m.points, area || (m.closed && m.type == MeasurementType::Length));
    if (outline) {
        if (area) {
            Path shape = *outline;
            std::vector<Path> holes;
            for (const auto& cut : m.cutouts) {
                if (auto hole = canvas.path(cut, true)) {
                    shape.append(*hole);
                    holes.push_back(std::move(*hole));
                }
            }
            canvas.fill(shape, color, d * 0.18f * c);
            if (cat && cat->hatch) hatch(shape, m.points, *cat->hatch, color, std::min(d * 0.55f, 1.0f));
            for (const auto& hole : holes) canvas.stroke(hole, color, &kCutoutDash, d, u);
        }
        canvas.stroke(*outline, color, cat ? line_dash(cat->line_style) : nullptr, d, focused(m.id) ? 3 * u : 2 * u);
        for (const auto& p : m.points) {
            const Pt q = canvas.to_px(p);
            if (finite(q)) canvas.raster().fill_capsule(q.x, q.x, q.y, 1.6f * u, color, d);  // a disc
        }
    }

    if (!label) return;
    Pt first = canvas.to_px(m.points.front());
    if (!finite(first)) return;
    canvas.label(*label, kWhite, color, first.x + 2 * u, first.y - 9 * u, 7 * u);
}

void Painter::mark(const Mark& m, const std::string* label) {
    const Category* cat = category(m.category_id);
    const Rgb color = cat ? parse_color(cat->color) : kDefaultColor;
    const float c = cat && cat->opacity ? static_cast<float>(*cat->opacity) : 1.0f;
    const float d = dim(m.id);
    const Pt a = canvas.to_px({m.x, m.y}), b = canvas.to_px({m.x + m.w, m.y + m.h});
    if (!finite(a) || !finite(b)) return;
    const Box box = box_of(a, b, 0.5f);
    const Path shape = box_path(box);
    canvas.fill(shape, color, d * 0.16f * c);
    canvas.stroke(shape, color, m.status == MarkStatus::Pending ? &kPendingDash : nullptr, d,
                  focused(m.id) ? 3 * u : 1.8f * u);
    if (!label) return;
    const float t = 7 * u;
    const float tw = paint::text_width(*label, t);
    canvas.label(*label, kWhite, color, box.x0 - 0.35f * (0.7f * t + tw), box.y0 - 1.15f * t, t);
}

void Painter::overlays(const TakeoffData& takeoff, std::uint32_t page) {
    for (const auto& s : takeoff.page_scales) {
        if (s.page != page) continue;
        // A scale made from a preset runs from the page corner along the top edge: nothing to show.
        if (preset_scale(s)) continue;
        auto line = canvas.path({s.p1, s.p2}, false);
        if (!line) continue;
        canvas.stroke(*line, kOverlay, &kCutoutDash, 0.95f, 2 * u);
        const Pt p1 = canvas.to_px(s.p1);
        if (finite(p1))
            canvas.label("scale " + units::short_decimal(s.distance) + " " + s.unit, kOverlayText, kOverlay, p1.x,
                         p1.y + 4 * u, 7 * u);
    }
    for (const auto& v : takeoff.viewports) {
        if (v.page != page) continue;
        auto rect = canvas.path({{v.x, v.y}, {v.x + v.w, v.y}, {v.x + v.w, v.y + v.h}, {v.x, v.y + v.h}}, true);
        if (!rect) continue;
        canvas.stroke(*rect, kOverlay, &kViewportDash, 0.8f, 1.2f * u);
        const Pt tl = canvas.to_px({v.x, v.y});
        if (finite(tl)) canvas.label("viewport: " + v.name, kOverlayText, kOverlay, tl.x + 3 * u, tl.y + 3 * u, 6.5f * u);
    }
}

// The pixels an item may touch, whole-image coordinates; everywhere for an item whose extent cannot be told.
struct Reach {
    float x0 = -INFINITY, y0 = -INFINITY, x1 = INFINITY, y1 = INFINITY;
    void add(Pt p) {
        x0 = std::min(x0, p.x);
        y0 = std::min(y0, p.y);
        x1 = std::max(x1, p.x);
        y1 = std::max(y1, p.y);
    }
    static Reach none() { return {INFINITY, INFINITY, -INFINITY, -INFINITY}; }
    bool finite() const { return std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1); }
    // Grown by `pad` on every side; everywhere when not finite.
    Reach padded(float pad) const {
        if (!finite() || !std::isfinite(pad)) return Reach{};
        return {x0 - pad, y0 - pad, x1 + pad, y1 + pad};
    }
};

// One thing to draw, in drawing order, with its badge text.
struct Job {
    enum Kind : std::uint8_t { Annotation, Measurement, Mark, Overlays } kind;
    const void* item = nullptr;
    std::optional<std::string> label;
    Reach reach;
};

// Room round an item's points and badge for its outline (at most 3u wide, round caps), vertex dots (1.6u), badge
// glyphs reaching past the badge (at most half the text size, 3.5u) and anti-aliasing.
float reach_pad(float u) { return 4 * u + 4; }

// The number of the item at place `i` of its list: from the numbers the caller gave by place, else by id.
std::uint32_t number_of(const std::optional<std::vector<std::uint32_t>>& given, const numbering::Numbers& numbers,
                        std::size_t i, const std::string& id) {
    if (given) return i < given->size() ? (*given)[i] : 0u;
    auto it = numbers.find(id);
    return it == numbers.end() ? 0u : it->second;
}

// Everything to draw of the page, in the painter's order, without the items that the options leave out or that lie
// wholly outside the image.
std::vector<Job> plan(const FracRect& region, int W, int H, const TakeoffData& takeoff, std::uint32_t page,
                      const BurnOptions& options, float u, const Categories& categories) {
    // A painter without a canvas, for its filter only.
    auto passes_filter = [&](const std::optional<std::string>& category_id) {
        if (options.categories) return category_id && options.categories->contains(*category_id);
        if (!category_id) return true;
        auto it = categories.find(*category_id);
        return !(it != categories.end() && it->second->hidden);
    };
    auto px = [&](const Point& p) { return pixel_of(region, W, H, p); };
    const float pad = reach_pad(u), t = 7 * u;
    std::vector<Job> jobs;
    auto add = [&](Job job) {
        const Reach& r = job.reach;
        if (r.x1 < 0 || r.y1 < 0 || r.x0 > static_cast<float>(W) || r.y0 > static_cast<float>(H)) return;
        jobs.push_back(std::move(job));
    };

    if (options.show_annotations)
        for (const auto& an : takeoff.annotations)
            if (an.page == page) add({Job::Annotation, &an, std::nullopt, Reach{}});
    if (options.show_measurements) {
        const auto& given = options.measurement_numbers;
        const auto numbers = given ? numbering::Numbers{} : numbering::measurement_seq(takeoff.measurements);
        for (std::size_t i = 0; i < takeoff.measurements.size(); ++i) {
            const auto& m = takeoff.measurements[i];
            if (m.page != page || !passes_filter(m.category_id)) continue;
            std::optional<std::string> label;
            Reach reach = Reach::none();
            for (const auto& p : m.points) reach.add(px(p));
            for (const auto& cut : m.cutouts)
                for (const auto& p : cut) reach.add(px(p));
            if (options.show_labels && !m.points.empty()) {
                std::string text = std::to_string(number_of(given, numbers, i, m.id));
                if (m.value && m.unit) {
                    std::string q = units::format_quantity(*m.unit, takeoff.display, *m.value);
                    if (!q.empty()) text += " · " + q;
                } else if (m.type != MeasurementType::Angle) {
                    text += " · no scale";
                }
                const Pt first = px(m.points.front());
                reach.add({first.x + 2 * u + 0.7f * t + paint::text_width(text, t), first.y - 9 * u});
                label = std::move(text);
            }
            add({Job::Measurement, &m, std::move(label), reach.padded(pad)});
        }
    }
    if (options.show_marks) {
        const auto& given = options.mark_numbers;
        const auto numbers = given ? numbering::Numbers{} : numbering::mark_seq(takeoff.marks);
        for (std::size_t i = 0; i < takeoff.marks.size(); ++i) {
            const auto& m = takeoff.marks[i];
            if (m.page != page || !passes_filter(m.category_id)) continue;
            const Pt a = px({m.x, m.y}), b = px({m.x + m.w, m.y + m.h});
            if (!finite(a) || !finite(b)) continue;  // the painter draws nothing of it
            const Box box = box_of(a, b, 0.5f);
            Reach reach{box.x0, box.y0, box.x1, box.y1};
            std::optional<std::string> label;
            if (options.show_labels) {
                label = std::to_string(number_of(given, numbers, i, m.id));
                const float w = 0.7f * t + paint::text_width(*label, t);
                const float left = box.x0 - 0.35f * w;
                reach.add({left, box.y0 - 1.15f * t});
                reach.add({left + w, box.y0});
            }
            add({Job::Mark, &m, std::move(label), reach.padded(pad)});
        }
    }
    // Calibration lines and viewports, when the page has any to show (a scale made from a preset has none).
    const bool scale_lines = std::ranges::any_of(
        takeoff.page_scales, [&](const PageScale& s) { return s.page == page && !preset_scale(s); });
    const bool viewports = std::ranges::any_of(takeoff.viewports, [&](const Viewport& v) { return v.page == page; });
    if (options.show_overlays && (scale_lines || viewports)) add({Job::Overlays, nullptr, std::nullopt, Reach{}});
    return jobs;
}

}  // namespace

paint::Pt Canvas::to_px(const Point& p) const { return pixel_of(region_, raster_.width(), raster_.height(), p); }

std::optional<Path> Canvas::path(const std::vector<Point>& points, bool closed) const {
    if (points.empty()) return std::nullopt;
    Path p;
    for (const auto& pt : points) {
        Pt q = to_px(pt);
        if (!finite(q)) return std::nullopt;
        p.line_to(q);
    }
    if (closed) p.close();
    return p;
}

void Canvas::stroke(const Path& path, Rgb color, const std::vector<float>* dash, float opacity, float width) {
    if (dash) {
        std::vector<float> px(dash->begin(), dash->end());
        for (auto& v : px) v *= width;
        raster_.stroke(path, color, opacity, width, px);
    } else {
        raster_.stroke(path, color, opacity, width);
    }
}

void Canvas::label(std::string_view text, Rgb text_color, Rgb background, float x, float y, float size) {
    const float tw = paint::text_width(text, size);
    const float H = 1.3f * size, r = H / 2, W = 0.7f * size + tw;
    // The rectangle between two circles of radius r at either end: a capsule.
    raster_.fill_capsule(x + r, x + W - r, y + r, r, background, 242.0f / 255.0f);
    const float asc = paint::font_ascender(), desc = paint::font_descender();
    raster_.text(text, text_color, x + 0.35f * size, y + 0.15f * size + asc * size / (asc - desc), size);
}

void arrow_head(Canvas& canvas, Rgb color, Pt from, Pt to, float opacity, float width) {
    const float z = std::max(4 * width, 8.0f);
    const float dx = to.x - from.x, dy = to.y - from.y;
    const float len = std::max(std::hypot(dx, dy), 0.001f);
    const Pt e{dx / len * z, dy / len * z};
    const Pt b{to.x - e.x, to.y - e.y};
    Path tri;
    tri.move_to(to);
    tri.line_to({b.x - e.y / 2, b.y + e.x / 2});
    tri.line_to({b.x + e.y / 2, b.y - e.x / 2});
    tri.close();
    canvas.fill(tri, color, opacity);
}

namespace {

// The limits of the raster.
bool drawable_size(std::uint32_t width, std::uint32_t height) {
    return width > 0 && height > 0 && width <= 32767 && height <= 32767;
}

bool usable_region(const FracRect& region) {
    return region.w > 0 && region.h > 0 && std::isfinite(region.w) && std::isfinite(region.h) &&
           std::isfinite(region.x) && std::isfinite(region.y);
}

// Rows of a band drawn on one thread: small enough for a processor's own cache (drawing a badge touches a few bytes
// of many rows, which would otherwise come from memory each time), at least 32.
constexpr int kMinRows = 32;
constexpr std::size_t kBandBytes = std::size_t{1} << 20;
// Rows of the image a part is drawn with beyond its own on either side. The rasteriser trims what lies outside its
// surface, which can move a pixel right beside the surface's edge by a level; with these rows around its own, a
// part's rows come out exactly as from one raster over the whole image, wherever the parts are cut.
constexpr int kMarginRows = 16;
// A worker keeps the memory it drew a part with for the next part, up to this much.
constexpr std::size_t kKeptScratch = std::size_t{16} << 20;

}  // namespace

// What one burn draws onto an image of a given size, planned once and drawn onto any rows of it.
struct Plan {
    FracRect region;
    int W = 0, H = 0;
    float u = 1;
    BurnOptions options;
    const TakeoffData* takeoff = nullptr;
    std::uint32_t page = 0;
    Categories categories;
    std::vector<Job> jobs;

    Plan(std::uint32_t width, std::uint32_t height, const FracRect& region_, const TakeoffData& takeoff_,
         std::uint32_t page_, const BurnOptions& options_)
        : region(region_), W(static_cast<int>(width)), H(static_cast<int>(height)), options(options_),
          takeoff(&takeoff_), page(page_) {
        // A size multiplier that is zero, negative or not finite draws at the normal size.
        const float scale =
            std::isfinite(options.scale) && options.scale > 0 ? std::min(options.scale, 100.0f) : 1.0f;
        const float k = std::clamp(static_cast<float>(std::max(width, height)) / 900.0f, 1.0f, 6.0f);
        u = scale * k;
        for (const auto& c : takeoff_.categories) categories.emplace(c.id, &c);
        jobs = plan(region, W, H, takeoff_, page, options, u, categories);
    }

    // Rows [top, bottom) of the image, held from `rows` on; drawn as a raster over the whole image draws them.
    // `opaque` rows that no item reaches are left alone (a raster over them would give them back unchanged).
    // `room_above` and `room_below` rows of the image are held in memory right before and after them, which nothing
    // else draws on meanwhile: the raster may cover them, and gives them back as they were.
    void draw_rows(std::uint8_t* rows, int top, int bottom, bool opaque, int room_above, int room_below) const {
        auto reaches = [&](const Job& job) {
            return !(job.reach.y1 < static_cast<float>(top) || job.reach.y0 > static_cast<float>(bottom));
        };
        if (opaque && std::ranges::none_of(jobs, reaches)) return;
        // The raster covers rows of the image above and below the part: the neighbours' own rows where they are
        // held (kept aside and put back after), otherwise white rows in a copy of the part, dropped after.
        const int above = std::min(top, kMarginRows), below = std::min(H - bottom, kMarginRows);
        const std::size_t stride = std::size_t(W) * 4, own = std::size_t(bottom - top) * stride;
        const std::size_t up = std::size_t(above) * stride, down = std::size_t(below) * stride;
        const bool in_place = above <= room_above && below <= room_below;
        thread_local std::vector<std::uint8_t> scratch;
        std::uint8_t* surface = rows;
        // (std::copy_n and std::fill_n, not memcpy: the scratch may be empty, with no storage at all.)
        if (in_place) {
            surface = rows - up;
            scratch.resize(up + down);
            std::copy_n(surface, up, scratch.data());
            std::copy_n(rows + own, down, scratch.data() + up);
        } else {
            scratch.resize(up + own + down);
            std::fill_n(scratch.data(), up, std::uint8_t{0xFF});
            std::copy_n(rows, own, scratch.data() + up);
            std::fill_n(scratch.data() + up + own, down, std::uint8_t{0xFF});
            surface = scratch.data();
        }
        auto give_back = [&] {
            if (in_place) {
                std::copy_n(scratch.data(), up, surface);
                std::copy_n(scratch.data() + up, down, rows + own);
            } else {
                std::copy_n(scratch.data() + up, own, rows);
            }
            if (scratch.capacity() > kKeptScratch) scratch = {};
        };
        auto raster = paint::Raster::over_band(surface, up + own + down, W, H, top - above,
                                               bottom - top + above + below);
        if (!raster) return give_back();
        Canvas canvas(std::move(*raster), region);
        Painter painter{canvas, options, u, categories};
        for (const Job& job : jobs) {
            if (!reaches(job)) continue;
            switch (job.kind) {
            case Job::Annotation: painter.annotation(*static_cast<const Annotation*>(job.item)); break;
            case Job::Measurement:
                painter.measurement(*static_cast<const Measurement*>(job.item), job.label ? &*job.label : nullptr);
                break;
            case Job::Mark: painter.mark(*static_cast<const Mark*>(job.item), job.label ? &*job.label : nullptr); break;
            case Job::Overlays: painter.overlays(*takeoff, page); break;
            }
        }
        canvas.raster().finish();
        give_back();
    }

    // Rows [top, bottom) of the image, held from `rows` on, in `count` parts drawn on the band workers: the even
    // parts first, then the odd ones, so that a part's raster may cover its neighbours' rows (parts have at least
    // twice the rows it covers beyond its own).
    void draw_parts(std::uint8_t* rows, int top, int bottom, std::size_t count) const {
        const std::size_t stride = std::size_t(W) * 4;
        const std::int64_t n = bottom - top;
        auto first_row = [&](std::size_t i) { return top + static_cast<int>(n * static_cast<std::int64_t>(i) / static_cast<std::int64_t>(count)); };
        for (std::size_t phase : {0u, 1u}) {
            bands::run((count + 1 - phase) / 2, [&](std::size_t j) {
                const std::size_t i = 2 * j + phase;
                const int a = first_row(i), b = first_row(i + 1);
                draw_rows(rows + std::size_t(a - top) * stride, a, b, true, a - top, bottom - b);
            });
        }
    }

    // How many parts rows [top, bottom) are drawn in at the same time: at least one per thread, each small enough
    // for the cache, unless asked for a number.
    std::size_t parts(int top, int bottom, std::size_t asked) const {
        const int n = bottom - top;
        const std::size_t cached = (std::size_t(W) * std::size_t(n) * 4 + kBandBytes - 1) / kBandBytes;
        const std::size_t count = asked > 0 ? asked : std::max<std::size_t>(bands::threads(), cached);
        return jobs.empty() ? 1 : std::clamp<std::size_t>(count, 1, static_cast<std::size_t>(std::max(n / kMinRows, 1)));
    }
};

namespace {

// `burn_in_bands`, the pixels first copied from `from` when it is not empty (of the image's size): each band copies
// its own rows just before drawing on them.
std::expected<void, std::string> draw(Rendered& image, std::span<const std::uint8_t> from, const FracRect& region,
                                      const TakeoffData& takeoff, std::uint32_t page, const BurnOptions& options,
                                      std::size_t bands) {
    const bool copy = !from.empty() && from.size() == image.rgba.size();
    auto copy_all = [&] {
        if (copy) bands::copy(from, image.rgba);
    };
    if (auto lib = paint::libraries(); !lib) {
        copy_all();
        return lib;
    }
    if (!usable_region(region) || !drawable_size(image.width, image.height) ||
        image.rgba.size() < std::size_t(image.width) * std::size_t(image.height) * 4) {
        copy_all();
        return {};
    }
    const Plan plan(image.width, image.height, region, takeoff, page, options);
    const int W = plan.W, H = plan.H;

    // The bands draw at the same time only on an opaque image: a see-through one draws text another way, decided
    // for the whole image.
    std::size_t count = plan.parts(0, H, bands);
    auto first_row = [&](std::size_t i) { return static_cast<int>(static_cast<std::int64_t>(H) * i / count); };
    if (count > 1) {
        const std::span<const std::uint8_t> pixels = copy ? from : std::span<const std::uint8_t>(image.rgba);
        std::vector<char> opaque(count, 0);
        bands::run(count, [&](std::size_t i) {
            const std::size_t a = std::size_t(first_row(i)) * W * 4, b = std::size_t(first_row(i + 1)) * W * 4;
            opaque[i] = image::is_opaque(pixels.subspan(a, b - a));
        });
        if (std::find(opaque.begin(), opaque.end(), 0) != opaque.end()) count = 1;
    }
    copy_all();
    if (count == 1)
        plan.draw_rows(image.rgba.data(), 0, H, false, 0, 0);
    else
        plan.draw_parts(image.rgba.data(), 0, H, count);
    return {};
}

}  // namespace

TakeoffData page_part(const TakeoffData& takeoff, std::uint32_t page, BurnOptions& options) {
    TakeoffData part;
    part.categories = takeoff.categories;
    part.display = takeoff.display;
    auto on_page = [page](const auto& item) { return item.page == page; };
    std::ranges::copy_if(takeoff.page_scales, std::back_inserter(part.page_scales), on_page);
    std::ranges::copy_if(takeoff.viewports, std::back_inserter(part.viewports), on_page);
    std::ranges::copy_if(takeoff.annotations, std::back_inserter(part.annotations), on_page);
    std::vector<std::uint32_t> mark_numbers, measurement_numbers;
    const auto marks = numbering::mark_numbers_on(takeoff.marks, page);
    for (std::size_t i = 0; i < takeoff.marks.size(); ++i) {
        if (takeoff.marks[i].page != page) continue;
        part.marks.push_back(takeoff.marks[i]);
        mark_numbers.push_back(marks[i]);
    }
    const auto measurements = numbering::measurement_numbers_on(takeoff.measurements, page);
    for (std::size_t i = 0; i < takeoff.measurements.size(); ++i) {
        if (takeoff.measurements[i].page != page) continue;
        part.measurements.push_back(takeoff.measurements[i]);
        measurement_numbers.push_back(measurements[i]);
    }
    options.mark_numbers = std::move(mark_numbers);
    options.measurement_numbers = std::move(measurement_numbers);
    return part;
}

std::expected<void, std::string> burn(Rendered& image, const FracRect& region, const TakeoffData& takeoff,
                                      std::uint32_t page, const BurnOptions& options) {
    return draw(image, {}, region, takeoff, page, options, 0);
}

std::expected<void, std::string> burn_in_bands(Rendered& image, const FracRect& region, const TakeoffData& takeoff,
                                               std::uint32_t page, const BurnOptions& options, std::size_t bands) {
    return draw(image, {}, region, takeoff, page, options, bands);
}

std::expected<void, std::string> burn_copy(const Rendered& from, Rendered& image, const FracRect& region,
                                           const TakeoffData& takeoff, std::uint32_t page,
                                           const BurnOptions& options) {
    std::vector<std::uint8_t> pixels = std::move(image.rgba);
    image = Rendered{{}, from.width, from.height, from.page_width, from.page_height, from.rect, from.dpi};
    pixels.resize(from.rgba.size());
    image.rgba = std::move(pixels);
    return draw(image, from.rgba, region, takeoff, page, options, 0);
}

BandBurner::BandBurner(std::uint32_t width, std::uint32_t height, const FracRect& region, const TakeoffData& takeoff,
                       std::uint32_t page, const BurnOptions& options) {
    if (auto lib = paint::libraries(); !lib) {
        error_ = lib.error();
        return;
    }
    if (usable_region(region) && drawable_size(width, height))
        plan_ = std::make_unique<Plan>(width, height, region, takeoff, page, options);
}

BandBurner::~BandBurner() = default;
BandBurner::BandBurner(BandBurner&&) noexcept = default;
BandBurner& BandBurner::operator=(BandBurner&&) noexcept = default;

bool BandBurner::draws() const { return plan_ && !plan_->jobs.empty(); }

bool BandBurner::draw(std::span<std::uint8_t> rows, std::uint32_t first) const {
    if (!error_.empty()) return false;
    if (!plan_) return image::is_opaque(rows);
    const std::size_t stride = std::size_t(plan_->W) * 4;
    const auto n = static_cast<std::uint32_t>(rows.size() / stride);
    if (n == 0 || rows.size() % stride != 0 || n > static_cast<std::uint32_t>(plan_->H) ||
        first > static_cast<std::uint32_t>(plan_->H) - n)
        return image::is_opaque(rows);
    const int top = static_cast<int>(first), bottom = top + static_cast<int>(n);
    // Parts for the opacity check even where nothing is drawn.
    const std::size_t count = draws() ? plan_->parts(top, bottom, 0)
                                      : std::clamp<std::size_t>(rows.size() / kBandBytes, 1, bands::threads());
    auto first_row = [&](std::size_t i) { return top + static_cast<int>(static_cast<std::int64_t>(n) * i / count); };
    auto span_of = [&](std::size_t i) {
        const std::size_t a = std::size_t(first_row(i) - top) * stride, b = std::size_t(first_row(i + 1) - top) * stride;
        return rows.subspan(a, b - a);
    };
    std::vector<char> opaque(count, 0);
    bands::run(count, [&](std::size_t i) { opaque[i] = image::is_opaque(span_of(i)); });
    if (std::find(opaque.begin(), opaque.end(), 0) != opaque.end()) return false;
    if (!draws()) return true;
    plan_->draw_parts(rows.data(), top, bottom, count);
    return true;
}

}  // namespace plenk::burn
