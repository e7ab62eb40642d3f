// Painting of the canvas into a plain shape list: the page and its images, the takeoff items of the current
// page, search hits, the agent's focus, the previews of the gesture in progress and the snap marker.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "app/canvas.hpp"
#include "app/icons.hpp"
#include "core/geometry.hpp"
#include "core/units.hpp"

namespace plenk {

namespace {

using geom::Shapes;
using geom::Stroke;

constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kMarkupText = rgb(0x141820);
constexpr Rgba kSnapColour = rgb(0x10B981);
constexpr Rgba kSearchHit{255, 214, 10, 255};
// Colours of items without a takeoff item of their own; the page image burner uses the same two.
constexpr std::string_view kDefaultColour = "#22D3EE";
constexpr std::string_view kDefaultAreaColour = "#A78BFA";

// Alpha of a factor from 0 to 1, rounded down.
std::uint8_t alpha(double x) { return static_cast<std::uint8_t>(std::floor(std::clamp(x, 0.0, 1.0) * 255)); }

Vec2 add(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }

// An axis-aligned rectangle in pixels. bounds() keeps min at or below max; code that fills one by
// hand has to do the same, since visible() compares the edges without sorting them.
struct Box {
    Vec2 min, max;
};

// The smallest box around the points. Both corners start at the first point and are pushed
// outwards by the rest: (3, 5) and (1, 9) give min (1, 5) and max (3, 9). No points give an empty
// box at (0, 0), which visible() may still count as in view, so callers deal with empty lists
// themselves.
Box bounds(std::span<const Vec2> pts) {
    Box b{pts.empty() ? Vec2{} : pts[0], pts.empty() ? Vec2{} : pts[0]};
    for (const Vec2& p : pts) {
        b.min = {std::min(b.min.x, p.x), std::min(b.min.y, p.y)};
        b.max = {std::max(b.max.x, p.x), std::max(b.max.y, p.y)};
    }
    return b;
}

// The same rectangle shifted by d. Shifting the canvas by minus the sheet's corner puts it in the
// sheet-relative coordinates in which the items are kept.
ScreenRect moved(const ScreenRect& r, Vec2 d) { return {add(r.min, d), add(r.max, d)}; }

// Shared edges count as inside, so a view exactly as large as the painted reach can still be
// reused.
bool inside(const ScreenRect& inner, const ScreenRect& outer) {
    return inner.min.x >= outer.min.x && inner.min.y >= outer.min.y && inner.max.x <= outer.max.x &&
           inner.max.y <= outer.max.y;
}

// A new number for every painting of the items, unique across canvases.
std::uint64_t next_generation() {
    // Atomic so that two canvases never draw the same number, even from different threads. The
    // increment comes first, so the numbers start at 1.
    static std::atomic<std::uint64_t> n{0};
    return ++n;
}

// True when the box touches the rectangle grown by `margin` on every side. The margin stands for
// what is painted outside an item's points, such as line width, badges and frames: with an edge at
// 100 and a margin of 12, a box starting at 108 is still painted.
bool visible(const Box& b, const ScreenRect& r, float margin) {
    return b.max.x >= r.min.x - margin && b.min.x <= r.max.x + margin && b.max.y >= r.min.y - margin &&
           b.min.y <= r.max.y + margin;
}

// The sheet's top-left corner on the screen.
Vec2 sheet_origin(const OpenDoc& tab) { return {tab.canvas_rect.min.x + tab.pan.x, tab.canvas_rect.min.y + tab.pan.y}; }

// The tab's page-to-screen transform with the page size looked up once; with an `origin` of (0, 0) it gives
// points relative to the sheet's top-left corner.
struct ScreenXf {
    // The screen position of page point (0, 0).
    Vec2 o;
    float w, h, zoom;
    // Absolute screen positions; the other constructor takes any origin.
    explicit ScreenXf(const OpenDoc& tab) : ScreenXf(tab, sheet_origin(tab)) {}
    ScreenXf(const OpenDoc& tab, Vec2 origin) : o(origin) {
        const auto [pw, ph] = tab.page_size(tab.page);
        w = static_cast<float>(pw);
        h = static_cast<float>(ph);
        zoom = tab.zoom;
    }
    // Positions on the page are fractions of its width and height. On a page 600 wide at zoom 2
    // with the origin at 10, x = 0.25 lands at 10 + 0.25 * 600 * 2 = 310.
    Vec2 operator()(double x, double y) const {
        return {o.x + static_cast<float>(x) * w * zoom, o.y + static_cast<float>(y) * h * zoom};
    }
};

// Takes anything callable with (x, y), so that both ScreenXf and a lambda fit. A call with an
// OpenDoc goes to the plain overload below, which is preferred over a template for an equal match.
template <class Xf>
std::vector<Vec2> screen_points(const Xf& xf, const std::vector<Point>& pts) {
    std::vector<Vec2> out;
    out.reserve(pts.size());
    for (const Point& p : pts) out.push_back(xf(p.x, p.y));
    return out;
}

// Absolute screen points through the tab's own transform, used by the previews.
std::vector<Vec2> screen_points(const OpenDoc& tab, const std::vector<Point>& pts) {
    return screen_points([&](double x, double y) { return tab.to_screen(x, y); }, pts);
}

// An open or closed stroke, dashed when a pattern is given.
void stroke_path(Shapes& out, std::vector<Vec2> pts, bool closed, Stroke s, std::optional<std::pair<float, float>> dash,
                 const std::pair<Vec2, Vec2>* view = nullptr) {
    // A single point has no line to draw, so it leaves no shape at all, not a dot.
    if (pts.size() < 2) return;
    // The dashes are added one by one; `view`, when given, limits them to the part in sight. A
    // solid stroke stays one shape and takes no notice of `view`.
    if (dash) {
        geom::dashed(pts, closed, s, out, dash->first, dash->second, view);
    } else if (pts.size() == 2) {
        // Two points make one segment whatever `closed` says, as the way back would cover the same
        // line.
        out.push_back(geom::segment(pts[0], pts[1], s));
    } else {
        out.push_back(geom::path(std::move(pts), closed, s));
    }
}

// The four corners of the box between any two opposite corners, in order around it from the top
// left. The first corner is not repeated, so the ring has to be stroked as closed.
std::vector<Vec2> box_ring(Vec2 a, Vec2 b) {
    const Vec2 lo{std::min(a.x, b.x), std::min(a.y, b.y)}, hi{std::max(a.x, b.x), std::max(a.y, b.y)};
    return {lo, {hi.x, lo.y}, hi, {lo.x, hi.y}};
}

// A spinner: three quarters of a ring turning with the time. It asks for no frames of its own: the render
// thread wakes the window when what it waits for arrives, and input moves it on meanwhile.
void spinner(Shapes& out, Vec2 centre, float size, Rgba colour, Clock::time_point now) {
    const float t = static_cast<float>(std::chrono::duration<double>(now.time_since_epoch()).count());
    // The radius leaves 2 pixels to the edge, so that the 3 pixel stroke stays within `size`: for
    // 30 the radius is 13 and the outer edge 14.5. The start angle moves by 4 radians a second, a
    // full turn in about 1.6 seconds.
    const float r = size / 2 - 2, start = std::fmod(t * 4.0f, geom::kTwoPi);
    std::vector<Vec2> arc;
    // 25 points make 24 pieces of 11.25 degrees each, 270 degrees in all.
    for (int i = 0; i <= 24; ++i) {
        const float a = start + geom::kTwoPi * 0.75f * static_cast<float>(i) / 24;
        arc.push_back({centre.x + r * std::cos(a), centre.y + r * std::sin(a)});
    }
    out.push_back(geom::path(std::move(arc), false, {3, colour}));
}

void centred_text(Shapes& out, const MeasureText& measure, Vec2 centre, std::string text, theme::Family family,
                  float size, Rgba colour) {
    // Measured before the text is moved into the shape below. The corner is then rounded down to
    // whole pixels.
    const Vec2 ts = measure(family, size, text);
    out.push_back(geom::text({std::floor(centre.x - ts.x / 2), std::floor(centre.y - ts.y / 2)}, std::move(text),
                             family, size, colour));
}

// At most three decimals without trailing zeros: 2.5 gives "2.5" and 3 gives "3". The zeros before
// the decimal point are kept, because the stripping stops at the point: "10.000" becomes "10." and
// then "10". Values that round to zero give "0".
std::string trim_decimals(double value) {
    std::string s = fmt::format("{:.3f}", value);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

}  // namespace

// The name and the scale's distance with its unit, for example "Detail · 2.5 m".
std::string viewport_label(const Viewport& v) {
    return fmt::format("{} · {} {}", v.name, trim_decimals(v.scale.distance), v.scale.unit);
}

// The item's number, two spaces and its quantity. A stored value with its unit comes first; an
// angle without one is worked out here from the points; whatever is left without a quantity reads
// "no scale", for example "4  no scale". `sx` and `sy` are the page's width and height.
std::string measurement_label(const Measurement& m, const TakeoffData& data, std::uint32_t number, double sx,
                              double sy) {
    std::string q;
    if (m.value && m.unit) {
        q = units::format_quantity(*m.unit, data.display, *m.value);
    } else if (m.type == MeasurementType::Angle) {
        // An angle needs no page scale, hence the null; the page size is still needed because the
        // points are fractions of two different lengths.
        if (auto a = geometry::measurement_quantity(m, nullptr, sx, sy)) q = fmt::format("{:.1f}°", a->value);
    }
    if (q.empty()) q = "no scale";
    return fmt::format("{}  {}", number, q);
}

// `centre` is the middle of the pill, not its corner. The size follows from the text: 6 pixels of
// room left and right, 2.5 above and below.
void Canvas::pill(Shapes& out, const MeasureText& measure, std::string text, Rgba colour, bool solid, Vec2 centre) {
    const Vec2 ts = measure(theme::Family::Semibold, 11, text);
    const Vec2 size{ts.x + 12, ts.y + 5};
    const Vec2 a{centre.x - size.x / 2, centre.y - size.y / 2}, b{centre.x + size.x / 2, centre.y + size.y / 2};
    // Half the height gives fully round ends.
    const float rounding = std::min(size.y / 2, 255.0f);
    // A faint shadow one pixel lower; it has to go first to lie beneath the pill.
    out.push_back(geom::rect_filled({a.x, a.y + 1}, {b.x, b.y + 1}, Rgba{0, 0, 0, 50}, rounding));
    out.push_back(geom::rect_filled(a, b, solid ? colour : colour.with_alpha(229), rounding));
    out.push_back(geom::text({a.x + 6, a.y + 2.5f}, std::move(text), theme::Family::Semibold, 11, kWhite));
}

// Flattens the picture for callers that want one list. The order of the three parts is the
// painting order: the sheet and its images, the items, then what lies on top of them.
void Canvas::paint(OpenDoc& tab, const CanvasColours& c, const CanvasInput& in, const MeasureText& measure,
                   Shapes& out, FrameIO& io) {
    Picture picture;
    paint_picture(tab, c, in, measure, picture, io);
    out.insert(out.end(), std::make_move_iterator(picture.under.begin()), std::make_move_iterator(picture.under.end()));
    // The items are kept relative to the sheet's corner and get their screen position only here.
    // The shape is taken by value, so the shift is made on this lambda's own object.
    picture.each_item([&](geom::Shape s) {
        geom::translate(s, picture.items_offset);
        out.push_back(std::move(s));
    });
    out.insert(out.end(), std::make_move_iterator(picture.over.begin()), std::make_move_iterator(picture.over.end()));
}

// Hands out the items of the page, repainting them only when needed. They are kept relative to the
// sheet's corner, so a pan changes only the offset set by the caller. The selected items are kept
// in a second list in their highlighted look, and the runs say which stretch of which list comes
// next; a click that changes the selection therefore repaints a few items and not the whole page.
void Canvas::cached_items(OpenDoc& tab, const CanvasColours& c, Clock::time_point now, const MeasureText& measure,
                          Vec2 origin, Picture& picture) {
    // One lock for the items and the selected ones, so that both show the same takeoff.
    auto g = tab.doc->lock();
    // What the look of the plain items depends on, apart from the time. The pan is left out
    // because the reach covers it, and the selection because paint_selected handles it. Any new
    // input that ItemPainter reads has to be added here, or old shapes stay on the screen after it
    // changes.
    ItemsKey key{.doc = tab.doc.get(),
                 .openings = tab.openings,
                 .changes = g->changes,
                 .page = tab.page,
                 .zoom = tab.zoom,
                 .rect = tab.canvas_rect,
                 .badges = show_badges,
                 .cull = cull,
                 .highlight = c.highlight,
                 .scale = c.scale};
    // Items just made by Follow Line change their look with the time; no reuse while they do.
    const bool recent_live = recent && now - recent->second < kRecentHighlight;
    // The canvas relative to the sheet's corner: the part of the items this frame shows.
    const ScreenRect view = moved(tab.canvas_rect, {-origin.x, -origin.y});
    const bool same = !recent_live && items_key_ && *items_key_ == key;
    // Without culling the whole page has been painted, so the reach does not matter.
    if (!same || (cull && !inside(view, items_reach_))) {
        // A pan past the painted reach paints half a canvas more on every side, so that the pan's next frames
        // reuse the items; any other change paints the canvas alone.
        ScreenRect reach = view;
        // Only a pan gets here with an unchanged key. For a canvas of 800 by 600 the reach grows
        // by 400 to the left and right and 300 above and below, so the view can move that far
        // before the next repaint.
        if (same) {
            const Vec2 margin{tab.canvas_rect.width() / 2, tab.canvas_rect.height() / 2};
            reach = {{view.min.x - margin.x, view.min.y - margin.y}, {view.max.x + margin.x, view.max.y + margin.y}};
        }
        // The spans hold positions in items_, so both lists are emptied together.
        items_.clear();
        item_spans_.clear();
        // While items just made are highlighted everything is painted as it looks; otherwise without the
        // selection, whose items are painted in their place below.
        paint_items_of(*g, tab, c, now, measure, reach, recent_live, items_, recent_live ? nullptr : &item_spans_);
        // Kept for the test above and for paint_selected, which has to cull against the same
        // rectangle.
        items_reach_ = reach;
        // A new number tells whoever holds on to the shapes that they have changed.
        items_generation_ = next_generation();
        // While the highlight runs no key is kept, so each frame repaints, and so does the first
        // frame after it ends, which brings the plain look back.
        items_key_.reset();
        if (!recent_live) items_key_ = std::move(key);
        selected_key_.reset();
    }
    // The highlights are already part of items_ and no spans were taken, so a single run over the
    // whole list is enough.
    if (recent_live) {
        selected_.clear();
        runs_.assign(1, Run{false, 0, items_.size()});
    } else {
        paint_selected(*g, tab, c, measure);
    }
    // The picture points at lists owned by this canvas; it has to be used up before the items are
    // painted again.
    picture.items = &items_;
    picture.items_generation = items_generation_;
    picture.selected = &selected_;
    picture.selected_generation = selected_generation_;
    picture.runs = runs_;
}

// Fills the picture from back to front: `under` with the background, sheet and images, then the
// cached items, then `over`. A tab that is not open yet, has failed or has no pages gets a message
// in `under` and returns early, without items and without asking for a page size.
void Canvas::paint_picture(OpenDoc& tab, const CanvasColours& c, const CanvasInput& in, const MeasureText& measure,
                           Picture& picture, FrameIO& io) {
    Shapes& out = picture.under;
    const ScreenRect& r = tab.canvas_rect;
    const Vec2 mid{(r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2};
    out.push_back(geom::rect_filled(r.min, r.max, c.background));
    // Checked before anything that needs the current page.
    if (tab.opened && tab.page_count() == 0) {
        centred_text(out, measure, mid, "This PDF has no pages", theme::Family::Medium, 14, c.text);
        return;
    }
    if (!tab.opened) {
        if (tab.error) {
            centred_text(out, measure, mid, *tab.error, theme::Family::Medium, 14, c.error);
        } else {
            spinner(out, {mid.x, mid.y - 22}, 30, c.accent, in.now);
            centred_text(out, measure, {mid.x, mid.y + 14}, "Opening " + tab.name, theme::Family::Medium, 14, c.text);
            centred_text(out, measure, {mid.x, mid.y + 36}, "Large drawing sets can take a moment",
                         theme::Family::Proportional, 12, c.weak_text);
        }
        return;
    }

    // The sheet with two shadows, then its images.
    const Vec2 o = tab.to_screen(0, 0), e = tab.to_screen(1, 1);
    // Dark when the average of the three channels is below 128: (20, 24, 32) adds up to 76, under
    // 384. Shadows need more alpha on a dark background to be seen at all.
    const bool dark = c.background.r + c.background.g + c.background.b < 3 * 128;
    // The wide, soft shadow reaches 6 pixels out and is set 3 lower; the tighter one after it
    // reaches 2 out and is set 1 lower.
    out.push_back(geom::rect_filled({o.x - 6, o.y - 6 + 3}, {e.x + 6, e.y + 6 + 3}, Rgba{0, 0, 0, dark ? std::uint8_t{60} : std::uint8_t{18}}, 2));
    out.push_back(geom::rect_filled({o.x - 2, o.y - 2 + 1}, {e.x + 2, e.y + 2 + 1}, Rgba{0, 0, 0, dark ? std::uint8_t{90} : std::uint8_t{28}}, 2));
    // Covers the middle of the shadows, and is the blank page for as long as no image has arrived.
    out.push_back(geom::rect_filled(o, e, kWhite));
    // Adds an image stretched between two corners; an empty texture reference adds nothing.
    auto image = [&](const TextureRef& t, Vec2 a, Vec2 b) {
        if (!t) return;
        geom::Shape s;
        s.kind = geom::ShapeKind::Image;
        s.texture = t->id;
        s.a = a;
        s.b = b;
        s.colour = kWhite;
        out.push_back(std::move(s));
    };
    const auto base = tab.base_textures.find(tab.page);
    if (base != tab.base_textures.end()) image(base->second, o, e);
    // The sharp image covers only a region and goes over the base image. One made for another page
    // is passed over, as its region would land in the wrong place.
    if (tab.sharp && tab.sharp->page == tab.page) {
        const FracRect& s = tab.sharp->region;
        image(tab.sharp->texture, tab.to_screen(s.x, s.y), tab.to_screen(s.x + s.w, s.y + s.h));
    }
    // Until the comparison's overlay is there, a white veil with a note covers the sheet; the
    // drawing still shows faintly through it. After that the overlay is painted only while it is
    // switched on.
    if (tab.compare && tab.compare->page == tab.page) {
        if (!tab.compare->overlay) {
            out.push_back(geom::rect_filled(o, e, Rgba{255, 255, 255, 200}));
            centred_text(out, measure, {(o.x + e.x) / 2, (o.y + e.y) / 2}, "Comparing revisions…",
                         theme::Family::Medium, 13, rgb(0x5A5A5A));
        } else if (tab.compare->show_overlay) {
            image(tab.compare->overlay, o, e);
        }
    }
    if (base == tab.base_textures.end()) {
        // The part of the sheet inside the canvas: a sheet from -200 to 600 on a canvas from 0 to
        // 800 gives 0 to 600, so the message is centred on 300. When the sheet is out of view,
        // `hi` falls below `lo`.
        const Vec2 lo{std::max(o.x, r.min.x), std::max(o.y, r.min.y)}, hi{std::min(e.x, r.max.x), std::min(e.y, r.max.y)};
        const Vec2 centre{(lo.x + hi.x) / 2, (lo.y + hi.y) / 2};
        const auto failed = tab.base_errors.find(tab.page);
        if (failed != tab.base_errors.end()) {
            // Said on the white sheet, in the middle of the part of it in view.
            centred_text(out, measure, {centre.x, centre.y - 10}, fmt::format("Page {} can't be shown", tab.page),
                         theme::Family::Medium, 14, c.error);
            centred_text(out, measure, {centre.x, centre.y + 12}, failed->second, theme::Family::Proportional, 12,
                         rgb(0x5A5A5A));
        } else if (hi.x - lo.x > 40 && hi.y - lo.y > 40) {
            // Only where more than 40 pixels are in view each way, which leaves room for the 28
            // pixel spinner; the test also fails when the sheet is out of view, as the differences
            // are then negative.
            spinner(out, centre, 28, c.accent, in.now);
        }
    }

    // The origin passed here and the offset below have to be the same corner, or the culling would
    // not match where the items end up.
    cached_items(tab, c, in.now, measure, o, picture);
    picture.items_offset = o;
    Shapes& over = picture.over;

    // Search hits on this page.
    if (tab.search) {
        // The index is needed because the selected hit is known by its place in the whole list,
        // which covers more than the current page.
        for (std::size_t i = 0; i < tab.search->hits.size(); ++i) {
            const search::Hit& h = tab.search->hits[i];
            if (h.page != tab.page) continue;
            const Vec2 a = tab.to_screen(h.rect.x, h.rect.y), b = tab.to_screen(h.rect.x + h.rect.w, h.rect.y + h.rect.h);
            const Vec2 ga{a.x - 2, a.y - 2}, gb{b.x + 2, b.y + 2};
            const bool current = tab.search->selected == i;
            over.push_back(geom::rect_filled(ga, gb, kSearchHit.with_alpha(current ? 120 : 70)));
            // The current hit gets an outline on top of its stronger fill.
            if (current) over.push_back(geom::rect(ga, gb, {2, c.accent}));
        }
    }

    // The agent's focus region, pulsing for 30 seconds.
    if (agent_focus && agent_focus->page == tab.page && in.now - agent_focus->since < kAgentFocusLife) {
        // The age of the focus in seconds, which drives the pulse.
        const float t = std::chrono::duration<float>(in.now - agent_focus->since).count();
        const FracRect& f = agent_focus->region;
        const Vec2 a = tab.to_screen(f.x, f.y), b = tab.to_screen(f.x + f.w, f.y + f.h);
        over.push_back(geom::rect_filled(a, b, c.accent.with_alpha(15), 4));
        // The factor swings between 0.30 and 0.80, an alpha of about 76 to 204, once in about 2.1
        // seconds (2π / 3).
        over.push_back(geom::rect(a, b, {2, c.accent.with_alpha(alpha(0.55 + 0.25 * std::sin(3 * t)))}, 4));
        const std::string label = std::string(icons::sparkles) + "  " + agent_focus->label;
        const Vec2 ts = measure(theme::Family::Medium, 11, label);
        // The label's pill sits 2 pixels above the region and is 6 taller than its text: for a
        // region top at 100 and a text height of 14 it spans 78 to 98, with the text starting at
        // 81.
        const Vec2 pa{a.x, a.y - ts.y - 6 - 2}, pb{a.x + ts.x + 12, a.y - 2};
        over.push_back(geom::rect_filled(pa, pb, c.pill, std::min((pb.y - pa.y) / 2, 255.0f)));
        over.push_back(geom::text({pa.x + 6, pa.y + 3}, label, theme::Family::Medium, 11, c.text));
        // Keeps the pulse moving without any input. No more frames are asked for once the focus
        // has run out.
        io.request_repaint_after(kAgentFocusRepaint);
    }

    paint_previews(tab, c, in, measure, over);
    // Comes last, so the text of markups lies over the items, the highlights and the previews.
    paint_annotation_text(tab, measure, over);
}

// Paints what belongs to the gesture in progress, afresh for each frame: the points placed so far
// with their live quantity, the shape being dragged, a callout waiting for its tip and the snap
// marker. Positions are absolute on the screen.
void Canvas::paint_previews(OpenDoc& tab, const CanvasColours& c, const CanvasInput& in, const MeasureText& measure,
                            Shapes& out) {
    const Stroke accent{2, c.accent};
    // The pointer, but only while it is over the canvas. Whenever this is set, in.pointer is set
    // too.
    const std::optional<Vec2> over = in.pointer && hover ? in.pointer : std::nullopt;
    const auto [pw, ph] = tab.page_size(tab.page);
    // The live quantity of a temporary measurement built from `pts`.
    auto live_label = [&](std::vector<Point> pts, MeasurementType type, bool closed) -> std::optional<std::string> {
        if (pts.empty()) return std::nullopt;
        // Calibrating is what sets the scale, so its label gives the plain length on paper. From
        // (0.1, 0.2) to (0.6, 0.2) on a page 600 wide it reads "300.0 pt on paper".
        if (tool == Tool::Calibrate) {
            double len = 0;
            for (std::size_t i = 1; i < pts.size(); ++i) {
                // Each axis is scaled by its own page side before the length is taken; fractions
                // alone would distort it on a page that is not square.
                len += std::hypot((pts[i].x - pts[i - 1].x) * pw, (pts[i].y - pts[i - 1].y) * ph);
            }
            return fmt::format("{:.1f} pt on paper", len);
        }
        // A throwaway measurement, never stored; it lets the preview use the same calculation and
        // format as a finished one.
        Measurement m;
        m.id = "live";
        m.page = tab.page;
        m.type = type;
        m.closed = closed;
        m.points = std::move(pts);
        // Held until the text is made, since the scale and the display settings belong to the
        // document.
        auto g = tab.doc->lock();
        // The scale is looked up at the first point and used for the whole shape, even if later
        // points lie elsewhere.
        const PageScale* scale = g->data.scale_at(tab.page, m.points[0].x, m.points[0].y);
        auto q = geometry::measurement_quantity(m, scale, pw, ph);
        if (!q) return std::string("no scale");
        return units::format_quantity(q->unit, g->data.display, q->value);
    };

    if (!points.empty()) {
        // A copy, so that the point under the pointer can be added without becoming part of the
        // gesture.
        std::vector<Point> listed = points;
        // A whole calibration line (kept for its dialog) is drawn as it is; the next click begins a new one.
        const bool whole = tool == Tool::Calibrate && points.size() >= 2;
        if (over && working && !whole) listed.push_back(*working);
        const std::vector<Vec2> pts = screen_points(tab, listed);
        const bool polygon = tool == Tool::Area || tool == Tool::Volume || tool == Tool::Cutout ||
                             tool == Tool::Cloud || tool == Tool::Polygon;
        // With two points there is no area yet, so these tools begin with a plain line.
        if (polygon && pts.size() > 2) {
            out.push_back(geom::fill_polygon(pts, {}, c.accent.with_alpha(30)));
            out.push_back(geom::path(pts, true, accent));
        } else {
            stroke_path(out, pts, false, accent, std::nullopt);
        }
        // Handles go on the placed points only, not on the one still following the pointer.
        for (const Point& p : points) {
            const Vec2 s = tab.to_screen(p.x, p.y);
            out.push_back(geom::disc(s, 3.5f, kWhite));
            out.push_back(geom::circle(s, 3.5f, {1.5f, c.accent}));
        }
        std::optional<std::string> label;
        switch (tool) {
            case Tool::Length: label = live_label(listed, MeasurementType::Length, false); break;
            case Tool::Perimeter: label = live_label(listed, MeasurementType::Length, true); break;
            case Tool::Area:
            case Tool::Volume:
            case Tool::Cutout: label = live_label(listed, MeasurementType::Area, true); break;
            case Tool::Angle: label = live_label(listed, MeasurementType::Angle, false); break;
            case Tool::Calibrate: label = live_label(listed, MeasurementType::Length, false); break;
            default: break;
        }
        // The offset is to the pill's middle, so a long label reaches back to the left under the
        // pointer.
        if (label && in.pointer) pill(out, measure, *label, c.accent, true, {in.pointer->x + 16, in.pointer->y + 18});
    }

    if (drag) {
        // A shape being dragged needs both the pointer over the canvas and a current end point;
        // without them nothing is drawn for it.
        if (const auto* shape = std::get_if<drag::Shape>(&*drag); shape && over && working) {
            const Vec2 a = tab.to_screen(shape->start.x, shape->start.y);
            const Point end = *working;
            const Vec2 b = tab.to_screen(end.x, end.y);
            if (tool == Tool::Ellipse) {
                out.push_back(geom::path(geom::ellipse_points(64, a, b), true, accent));
            } else if (tool == Tool::Line || tool == Tool::Arrow) {
                out.push_back(geom::segment(a, b, accent));
                if (tool == Tool::Arrow) out.push_back(geom::arrow_head(c.accent, a, b, 10));
            } else {
                // Every other dragged shape is shown as its box. The corners are sorted because
                // the drag can go in any direction.
                const Vec2 lo{std::min(a.x, b.x), std::min(a.y, b.y)}, hi{std::max(a.x, b.x), std::max(a.y, b.y)};
                out.push_back(geom::rect_filled(lo, hi, c.accent.with_alpha(20)));
                out.push_back(geom::rect(lo, hi, accent));
                if (tool == Tool::RectangleArea) {
                    // The corners in order around the rectangle. Listing them crosswise would make
                    // a self-crossing outline with a wrong area.
                    auto label = live_label({shape->start, {end.x, shape->start.y}, end, {shape->start.x, end.y}},
                                            MeasurementType::Area, true);
                    if (label) pill(out, measure, *label, c.accent, true, {in.pointer->x + 16, in.pointer->y + 18});
                }
            }
        } else if (const auto* ink = std::get_if<drag::Ink>(&*drag)) {
            // The pen's width follows the zoom but stays at 1.5 pixels or more: a width of 2 at
            // zoom 0.5 would be 1 and is drawn as 1.5.
            stroke_path(out, screen_points(tab, ink->points), false,
                        {std::max(tab.zoom * static_cast<float>(style.width), 1.5f), theme::hex(style.stroke)},
                        std::nullopt);
        } else if (const auto* box = std::get_if<drag::BoxSelect>(&*drag); box && in.pointer) {
            // The selection box starts at a screen position, unlike the dragged shapes, so nothing
            // is converted here.
            const Vec2 a = box->start, b = *in.pointer;
            const Vec2 lo{std::min(a.x, b.x), std::min(a.y, b.y)}, hi{std::max(a.x, b.x), std::max(a.y, b.y)};
            out.push_back(geom::rect_filled(lo, hi, c.scale.with_alpha(20)));
            out.push_back(geom::rect(lo, hi, {1, c.scale}));
        }
    }
    // The callout's box is fixed and its tip still follows the pointer.
    if (pending_callout) {
        const Vec2 a = tab.to_screen(pending_callout->first.x, pending_callout->first.y);
        const Vec2 b = tab.to_screen(pending_callout->second.x, pending_callout->second.y);
        const Vec2 lo{std::min(a.x, b.x), std::min(a.y, b.y)}, hi{std::max(a.x, b.x), std::max(a.y, b.y)};
        out.push_back(geom::rect(lo, hi, accent));
        if (over) {
            // The point of the box nearest to the pointer: with a box from 100 to 200 and the
            // pointer at 260, the line starts at 200. Inside the box both ends meet and the line
            // has no length.
            const Vec2 near{std::clamp(over->x, lo.x, hi.x), std::clamp(over->y, lo.y, hi.y)};
            out.push_back(geom::segment(near, *over, accent));
        }
    }
    // One sign for each kind of snap: a square, a triangle, a cross or a diamond. The sizes are in
    // screen pixels, so the marker looks the same at any zoom.
    if (snap_marker) {
        const Vec2 s = tab.to_screen(snap_marker->x, snap_marker->y);
        const Stroke green{2, kSnapColour};
        auto at = [&](float dx, float dy) { return Vec2{s.x + dx, s.y + dy}; };
        switch (snap_marker->kind) {
            case SnapKind::Endpoint: out.push_back(geom::rect(at(-5, -5), at(5, 5), green)); break;
            case SnapKind::Midpoint: out.push_back(geom::path({at(0, -6), at(6, 5), at(-6, 5)}, true, green)); break;
            case SnapKind::Intersection:
                out.push_back(geom::segment(at(-5, -5), at(5, 5), green));
                out.push_back(geom::segment(at(-5, 5), at(5, -5), green));
                break;
            case SnapKind::OnSegment:
                out.push_back(geom::path({at(0, -6), at(6, 0), at(0, 6), at(-6, 0)}, true, green));
                break;
        }
    }
}

namespace {

// A measurement's label, painted after every mark.
struct Label {
    std::string text;
    // The middle of the pill, relative to the sheet's corner.
    Vec2 at;
    Rgba colour;
    // Set for a highlighted measurement; the others get a slightly see-through pill.
    bool solid;
};

// Paints one item of the current page at a time, relative to the sheet's top-left corner, in its plain or
// highlighted look: for the painting of all items and for the selected ones painted in their place.
class ItemPainter {
public:
    // Keeps references to all its arguments, the view included, so it has to be gone before they
    // are and may be used only while the document's lock is held. It is built once per painting
    // and then called for each item.
    ItemPainter(const OpenDoc& tab, const TakeoffData& d, const CanvasColours& c, const MeasureText& measure,
                const ScreenRect& view, bool cull, bool badges, const Canvas::NumberCache& numbering)
        : tab_(tab), d_(d), c_(c), measure_(measure), view_(view), cull_(cull), badges_(badges),
          numbering_(numbering), xf_(tab, {0, 0}), zoom_(tab.zoom),
          // Dashes are made only where they can be seen (a long dashed line at a high zoom has thousands).
          dash_clip_{{view.min.x - 20, view.min.y - 20}, {view.max.x + 20, view.max.y + 20}},
          dash_view_(cull ? &dash_clip_ : nullptr) {
        std::tie(pw_, ph_) = tab.page_size(tab.page);
        // Looked up by id for every item, hence the map. The keys are views into the categories'
        // own ids, so the takeoff may not change while the painter lives.
        for (const Category& cat : d.categories) categories_.emplace(cat.id, &cat);
    }

    // Null for an item without a category and for an id that no category has; both then take the
    // default look.
    const Category* category(const std::optional<std::string>& id) const {
        if (!id) return nullptr;
        const auto it = categories_.find(*id);
        return it == categories_.end() ? nullptr : it->second;
    }

    // 1. A markup; false when it is not painted (culled).
    bool annotation(const Annotation& an, bool hl, Shapes& out) const {
        const AnnotationStyle& st = an.style;
        const float zoom = zoom_, w = std::max(static_cast<float>(st.width) * zoom, 1.0f);
        std::vector<Vec2> pts = screen_points(xf_, an.points);
        // The margin grows with the line, as thick strokes and arrow heads reach beyond the
        // points: at a width of 20 pixels it is 70, and it is never less than 60.
        if (cull_ && !visible(bounds(pts), view_, std::max(60.0f, 2 * w + 30))) return false;
        const Rgba stroke_colour = theme::hex(st.stroke).with_alpha(alpha(st.opacity));
        const Stroke stroke{w, stroke_colour};
        // The fill has half the stroke's opacity: at full opacity its alpha is 127.
        const std::optional<Rgba> fill =
            st.fill ? std::optional(theme::hex(*st.fill).with_alpha(alpha(st.opacity * 0.5))) : std::nullopt;
        std::optional<std::pair<float, float>> dash;
        if (st.line_style == LineStyle::Dashed || st.line_style == LineStyle::Dotted) {
            // Dashes follow the zoom down to 0.5 and stay at 4 on and 2.5 off below that, so that
            // they do not run together.
            dash = {8 * std::max(zoom, 0.5f), 5 * std::max(zoom, 0.5f)};
        }
        // The boxed kinds use the first two points as opposite corners, in either order. With
        // fewer points they break out of the switch without painting.
        const bool has_box = pts.size() >= 2;
        const Vec2 lo = has_box ? Vec2{std::min(pts[0].x, pts[1].x), std::min(pts[0].y, pts[1].y)} : Vec2{};
        const Vec2 hi = has_box ? Vec2{std::max(pts[0].x, pts[1].x), std::max(pts[0].y, pts[1].y)} : Vec2{};
        // A style width of 0 means no outline. It has to be asked of the style, as `w` has already
        // been raised to at least 1.
        auto outline_box = [&] {
            if (st.width > 0) stroke_path(out, box_ring(lo, hi), true, stroke, dash, dash_view_);
        };
        switch (an.kind) {
            case AnnotationKind::Text:
            case AnnotationKind::Callout:
                if (!has_box) break;
                // Without a fill of its own the box gets a nearly opaque white one, so that the
                // text stays readable over the drawing.
                out.push_back(geom::rect_filled(lo, hi, fill.value_or(Rgba{255, 255, 255, 234})));
                outline_box();
                if (an.kind == AnnotationKind::Callout && pts.size() > 2) {
                    // The third point is the callout's tip. Its leader starts at the point of the
                    // box nearest to the tip, found by clamping the tip to the box.
                    const Vec2 tip = pts[2];
                    const Vec2 from{std::clamp(tip.x, lo.x, hi.x), std::clamp(tip.y, lo.y, hi.y)};
                    out.push_back(geom::segment(from, tip, stroke));
                    out.push_back(geom::arrow_head(stroke_colour, from, tip, std::max(4 * w, 8.0f)));
                }
                break;
            case AnnotationKind::Rectangle:
                if (!has_box) break;
                if (fill) out.push_back(geom::rect_filled(lo, hi, *fill));
                outline_box();
                break;
            case AnnotationKind::Stamp:
                if (!has_box) break;
                if (fill) out.push_back(geom::rect_filled(lo, hi, *fill));
                // A stamp's frame is half again as thick as the style's line, always solid, and
                // drawn even when the style's width is 0.
                out.push_back(geom::rect(lo, hi, {1.5f * w, stroke_colour}, std::min(std::round(3 * zoom), 255.0f)));
                break;
            case AnnotationKind::Ellipse: {
                if (!has_box) break;
                auto ring = geom::ellipse_points(72, pts[0], pts[1]);
                if (fill) out.push_back(geom::fill_polygon(ring, {}, *fill));
                stroke_path(out, std::move(ring), true, stroke, dash, dash_view_);
                break;
            }
            case AnnotationKind::Highlight:
                if (!has_box) break;
                // A fixed alpha of 89, about a third, keeps the drawing readable beneath; the
                // style's opacity is not used here.
                out.push_back(geom::rect_filled(lo, hi, theme::hex(st.stroke).with_alpha(89)));
                break;
            case AnnotationKind::Line:
            case AnnotationKind::Polyline:
            case AnnotationKind::Ink: stroke_path(out, pts, false, stroke, dash, dash_view_); break;
            case AnnotationKind::Arrow:
                stroke_path(out, pts, false, stroke, dash, dash_view_);
                if (pts.size() >= 2) {
                    // The last two points give the head its direction. It grows with the line but
                    // is at least 9.
                    out.push_back(geom::arrow_head(stroke_colour, pts[pts.size() - 2], pts.back(), std::max(4 * w, 9.0f)));
                }
                break;
            case AnnotationKind::Polygon:
                if (fill) out.push_back(geom::fill_polygon(pts, {}, *fill));
                stroke_path(out, pts, true, stroke, dash, dash_view_);
                break;
            case AnnotationKind::Cloud:
                if (fill) out.push_back(geom::fill_polygon(pts, {}, *fill));
                // The bumps follow the zoom between 6 and 60 pixels. The outline is solid whatever
                // the line style.
                stroke_path(out, geom::cloud(pts, std::clamp(14 * zoom, 6.0f, 60.0f)), true, stroke, std::nullopt);
                break;
        }
        if (hl) {
            // The frame goes around the points, 4 pixels out, and takes no account of the line's
            // width.
            const Box b = bounds(pts);
            out.push_back(geom::rect({b.min.x - 4, b.min.y - 4}, {b.max.x + 4, b.max.y + 4}, {1.5f, c_.highlight}, 2));
        }
        // True even when a kind with too few points added nothing; its span is then simply empty.
        return true;
    }

    // 2. A measurement without its label; false when it is not painted (hidden, a probe, no points, culled).
    bool measurement(std::size_t index, bool hl, Shapes& out) const {
        const Measurement& m = d_.measurements[index];
        // Measurements with this prefix are left off the canvas altogether.
        if (m.id.starts_with("probe_")) return false;
        const Category* cat = category(m.category_id);
        if (cat && cat->hidden) return false;
        std::vector<Vec2> pts = screen_points(xf_, m.points);
        if (pts.empty()) return false;
        // A label reaches well beyond the points, so with badges on a measurement is kept much
        // further outside the view; otherwise its label would vanish while still partly in sight.
        if (cull_ && !visible(bounds(pts), view_, badges_ ? 160.0f : 12.0f)) return false;
        const bool area = m.type == MeasurementType::Area;
        const Rgba colour = measurement_colour(m, cat);
        const double opacity = cat && cat->opacity ? *cat->opacity : 1.0;
        // The width follows the zoom up to 6 pixels, with a lower limit that differs by look. At
        // zoom 0.5 a plain line comes to 1 and is raised to 1.8, a highlighted one to 1.5 and is
        // raised to 2.5; at zoom 2 they are 4 and 6.
        const float width = std::max(std::clamp((hl ? 3.0f : 2.0f) * zoom_, 1.0f, 6.0f), hl ? 2.5f : 1.8f);
        // The outline keeps at least 0.6 opacity, so that a very faint category can still be made
        // out; the fill and hatch below follow the category's value as it is.
        const Stroke stroke{width, colour.with_alpha(alpha(std::max(opacity, 0.6)))};
        if (area) {
            std::vector<std::vector<Vec2>> holes;
            holes.reserve(m.cutouts.size());
            for (const auto& cut : m.cutouts) holes.push_back(screen_points(xf_, cut));
            out.push_back(geom::fill_polygon(pts, holes, colour.with_alpha(alpha(opacity * 0.2))));
            if (cat && cat->hatch) {
                const Stroke line{1, colour.with_alpha(alpha(opacity * 0.55))};
                // The spacing follows the zoom between 5 and 26 pixels: 10 at zoom 1, and 26 from
                // zoom 2.6 on. The lower limit bounds the number of lines when zoomed out.
                const float spacing = std::clamp(10 * zoom_, 5.0f, 26.0f);
                switch (*cat->hatch) {
                    case Hatch::Diagonal:
                    case Hatch::Dots: geom::hatch(pts, holes, 45, spacing, line, out); break;
                    case Hatch::Cross:
                        geom::hatch(pts, holes, 45, spacing, line, out);
                        geom::hatch(pts, holes, 135, spacing, line, out);
                        break;
                    case Hatch::Grid:
                        geom::hatch(pts, holes, 0, spacing, line, out);
                        geom::hatch(pts, holes, 90, spacing, line, out);
                        break;
                }
            }
            stroke_path(out, pts, true, stroke, std::nullopt);
            // The rings of the cut-outs are moved away here, so this has to stay after the fill
            // and the hatch, which still need them.
            for (auto& hole : holes) stroke_path(out, std::move(hole), true, {1.2f, colour}, std::pair{5.0f, 3.0f}, dash_view_);
        } else if (m.type == MeasurementType::Length) {
            std::optional<std::pair<float, float>> dash;
            // These patterns are in screen pixels and do not follow the zoom, unlike those of the
            // markups.
            if (cat && cat->line_style == LineStyle::Dashed) dash = {9.0f, 5.0f};
            if (cat && cat->line_style == LineStyle::Dotted) dash = {1.5f, 4.0f};
            stroke_path(out, pts, m.closed, stroke, dash, dash_view_);
        } else {
            stroke_path(out, pts, false, stroke, std::nullopt);
        }
        // The vertices go on top of the strokes. In the highlighted look they are larger and have
        // a ring.
        for (const Vec2& p : pts) {
            out.push_back(geom::disc(p, hl ? 4.0f : 2.5f, colour));
            if (hl) out.push_back(geom::circle(p, 5.5f, {1.5f, c_.highlight}));
        }
        return true;
    }

    // The label of a painted measurement (only while the badges show).
    Label label(std::size_t index, bool hl) const {
        const Measurement& m = d_.measurements[index];
        const std::vector<Vec2> pts = screen_points(xf_, m.points);
        Vec2 at = pts[0];
        // The mean of the corners, not the true centre of the area: more corners on one side pull
        // the label that way, and in an L shape it can fall outside.
        if (m.type == MeasurementType::Area) {
            Vec2 sum{0, 0};
            for (const Vec2& p : pts) sum = add(sum, p);
            at = {sum.x / static_cast<float>(pts.size()), sum.y / static_cast<float>(pts.size())};
        } else if (pts.size() > 1) {
            // Starting at -1 lets even a segment of no length win. On a tie the first one stays.
            float longest = -1;
            for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
                const float l = std::hypot(pts[i + 1].x - pts[i].x, pts[i + 1].y - pts[i].y);
                if (l > longest) {
                    longest = l;
                    // 12 pixels above the middle of the longest segment, clear of the line: for
                    // (0, 0), (10, 0), (10, 40) that is the second segment and the label goes to
                    // (10, 8).
                    at = {(pts[i].x + pts[i + 1].x) / 2, (pts[i].y + pts[i + 1].y) / 2 - 12};
                }
            }
        }
        return {measurement_label(m, d_, numbering_.measurement_at[index], pw_, ph_), at,
                measurement_colour(m, category(m.category_id)), hl};
    }

    void pill(const Label& l, Shapes& out) const { Canvas::pill(out, measure_, l.text, l.colour, l.solid, l.at); }

    // 3. A count mark with its number badge; false when it is not painted (hidden, culled).
    bool mark(std::size_t index, bool hl, Shapes& out) const {
        const Mark& mk = d_.marks[index];
        const Category* cat = category(mk.category_id);
        if (cat && cat->hidden) return false;
        Vec2 a = xf_(mk.x, mk.y), b = xf_(mk.x + mk.w, mk.y + mk.h);
        // The two corners are used as they are, which relies on the mark's width and height not
        // being negative. The margin leaves room for the badge outside the box.
        if (cull_ && !visible({a, b}, view_, 40)) return false;
        // A mark narrower than 6 pixels becomes a 6 by 6 square around its middle, so that it can
        // still be seen when zoomed out: 100 to 104 becomes 99 to 105.
        if (b.x - a.x < 6) {
            const Vec2 centre{(a.x + b.x) / 2, (a.y + b.y) / 2};
            a = {centre.x - 3, centre.y - 3};
            b = {centre.x + 3, centre.y + 3};
        }
        const Rgba colour = theme::hex(cat ? std::string_view(cat->color) : kDefaultColour);
        const double opacity = cat && cat->opacity ? *cat->opacity : 1.0;
        out.push_back(geom::rect_filled(a, b, colour.with_alpha(alpha(opacity * 0.18)), 2));
        const Stroke outline{hl ? 2.5f : 1.6f, colour.with_alpha(alpha(std::max(opacity, 0.7)))};
        // A confirmed mark has a solid outline, one in any other state a dashed one.
        if (mk.status == MarkStatus::Confirmed) {
            out.push_back(geom::rect(a, b, outline, 2));
        } else {
            geom::dashed(box_ring(a, b), true, outline, out, 4, 3, dash_view_);
        }
        if (hl) out.push_back(geom::rect({a.x - 3, a.y - 3}, {b.x + 3, b.y + 3}, {1.5f, c_.highlight}, 3));
        if (badges_) {
            // The number is looked up by the mark's place in the whole list; 0 means no badge.
            if (const std::uint32_t n = numbering_.mark_at[index]) {
                std::string text = std::to_string(n);
                const Vec2 ts = measure_(theme::Family::Semibold, 10, text);
                // At least as wide as it is high, so a single digit sits in a circle and longer
                // numbers in a pill.
                const float bh = ts.y + 2, bw = std::max(ts.x + 8, bh);
                // The badge hangs over the box's top-left corner, mostly outside it: at 20 by 14
                // it starts 10 to the left of the corner and 10.4 above.
                const Vec2 tl{a.x - 2 - 0.4f * bw, a.y - 2 - 0.6f * bh};
                out.push_back(geom::rect_filled(tl, {tl.x + bw, tl.y + bh}, colour.with_alpha(191), std::min(bh / 2, 255.0f)));
                out.push_back(geom::text({tl.x + (bw - ts.x) / 2, tl.y + 1}, std::move(text), theme::Family::Semibold,
                                         10, kWhite));
            }
        }
        return true;
    }

    // 5. Calibration lines (preset scales have none) and 6. viewports.
    void scales_and_viewports(Shapes& out) const {
        for (const PageScale& s : d_.page_scales) {
            // This passes over scales whose line starts at the page's corner and runs along its
            // top edge.
            if (s.page != tab_.page || (s.p1 == Point{0, 0} && s.p2.y == 0)) continue;
            const Vec2 a = xf_(s.p1.x, s.p1.y), b = xf_(s.p2.x, s.p2.y);
            geom::dashed(std::vector<Vec2>{a, b}, false, {2, c_.scale}, out, 6, 4, dash_view_);
            out.push_back(geom::disc(a, 3, c_.scale));
            out.push_back(geom::disc(b, 3, c_.scale));
        }
        for (const Viewport& v : d_.viewports) {
            if (v.page != tab_.page) continue;
            const Vec2 a = xf_(v.x, v.y), b = xf_(v.x + v.w, v.y + v.h);
            geom::dashed(box_ring(a, b), true, {1.5f, c_.scale}, out, 8, 5, dash_view_);
            out.push_back(geom::text({a.x + 6, a.y + 4}, viewport_label(v), theme::Family::Medium, 11, c_.scale));
        }
    }

private:
    // The measurement's own colour comes first, then its category's, then the default for its
    // type.
    static Rgba measurement_colour(const Measurement& m, const Category* cat) {
        return theme::hex(m.color ? *m.color
                          : cat   ? cat->color
                          : m.type == MeasurementType::Area ? kDefaultAreaColour
                                                            : kDefaultColour);
    }

    const OpenDoc& tab_;
    const TakeoffData& d_;
    const CanvasColours& c_;
    const MeasureText& measure_;
    // A reference, not a copy: the rectangle passed in has to outlive the painter.
    const ScreenRect& view_;
    bool cull_, badges_;
    const Canvas::NumberCache& numbering_;
    ScreenXf xf_;
    float zoom_;
    double pw_ = 0, ph_ = 0;
    std::pair<Vec2, Vec2> dash_clip_;
    // Points at dash_clip_ in this same object, or is null when nothing is culled and whole lines
    // are dashed. A copied painter would still point into the one it was copied from.
    const std::pair<Vec2, Vec2>* dash_view_;
    std::unordered_map<std::string_view, const Category*> categories_;
};

}  // namespace

// Paints the items directly, without the cache, with selected and recent ones highlighted in the
// same list, at absolute screen positions.
void Canvas::paint_items(OpenDoc& tab, const CanvasColours& c, Clock::time_point now, const MeasureText& measure,
                         Shapes& out) {
    const Vec2 o = sheet_origin(tab);
    // `out` may already hold shapes of the caller; only those added from here on are shifted.
    const std::size_t first = out.size();
    {
        auto g = tab.doc->lock();
        paint_items_of(*g, tab, c, now, measure, moved(tab.canvas_rect, {-o.x, -o.y}), true, out, nullptr);
    }
    for (std::size_t i = first; i < out.size(); ++i) geom::translate(out[i], o);
}

// Paints the page's items in layers, so that labels lie over all marks and scales over everything.
// The caller holds the document's lock. `selection` says whether selected items are highlighted
// here. With `spans`, the stretch of shapes each item took is noted, which paint_selected needs to
// swap single items.
void Canvas::paint_items_of(const Document& doc, OpenDoc& tab, const CanvasColours& c, Clock::time_point now,
                            const MeasureText& measure, const ScreenRect& view, bool selection, Shapes& out,
                            std::vector<ItemSpan>* spans) {
    const TakeoffData& d = doc.data;
    const bool recent_live = recent && now - recent->second < kRecentHighlight;
    auto highlighted = [&](const std::string& id) {
        return (selection && tab.selection.contains(id)) || (recent_live && recent->first.contains(id));
    };
    // Only the page's items are painted: only their numbers are worked out (sorting the page's items alone).
    if (!numbering || numbering->changes != doc.changes || numbering->page != tab.page) {
        // Kept until the document or the page changes, since numbers do not depend on zoom or pan.
        // It has to be up to date before the painter below takes a reference to it.
        numbering = NumberCache{doc.changes, tab.page, numbering::mark_numbers_on(d.marks, tab.page),
                                numbering::measurement_numbers_on(d.measurements, tab.page)};
    }
    // A rough guess at the number of shapes, to save the list from growing over and over; being
    // wrong costs only time.
    out.reserve(out.size() + 6 * d.marks.size() + 8 * d.measurements.size() + 4 * d.annotations.size() + 64);
    const ItemPainter painter(tab, d, c, measure, view, cull, show_badges, *numbering);
    // Called straight after an item is painted, as the span runs from `begin` to the current end
    // of the list.
    auto note = [&](SpanKind kind, std::size_t index, std::size_t begin) {
        if (spans) spans->push_back({kind, static_cast<std::uint32_t>(index), begin, out.size()});
    };

    // 1. Markups.
    for (std::size_t i = 0; i < d.annotations.size(); ++i) {
        const Annotation& an = d.annotations[i];
        if (an.page != tab.page || an.points.empty()) continue;
        const std::size_t begin = out.size();
        // A culled item gets no span, so it is not painted as a selected one either.
        if (painter.annotation(an, highlighted(an.id), out)) note(SpanKind::Annotation, i, begin);
    }

    // 2. Measurements, their labels kept for step 4.
    std::vector<std::pair<std::size_t, Label>> labels;
    for (std::size_t i = 0; i < d.measurements.size(); ++i) {
        const Measurement& m = d.measurements[i];
        if (m.page != tab.page) continue;
        const bool hl = highlighted(m.id);
        const std::size_t begin = out.size();
        if (!painter.measurement(i, hl, out)) continue;
        note(SpanKind::Measurement, i, begin);
        // Only for painted measurements: hidden ones should show no label, and label() needs a
        // point.
        if (show_badges) labels.emplace_back(i, painter.label(i, hl));
    }

    // 3. Count marks with their number badges.
    for (std::size_t i = 0; i < d.marks.size(); ++i) {
        const Mark& mk = d.marks[i];
        if (mk.page != tab.page) continue;
        const std::size_t begin = out.size();
        if (painter.mark(i, highlighted(mk.id), out)) note(SpanKind::Mark, i, begin);
    }

    // 4. Measurement labels.
    for (const auto& [index, label] : labels) {
        // The label gets a span of its own, apart from its measurement's, since the two lie in
        // different layers. A selected measurement is therefore replaced in two places.
        const std::size_t begin = out.size();
        painter.pill(label, out);
        note(SpanKind::Label, index, begin);
    }

    // 5. Calibration lines and 6. viewports.
    painter.scales_and_viewports(out);
}

// Paints the selected items again in their highlighted look and builds the runs that put them in
// place of their plain shapes. It works from the spans and numbers left by paint_items_of, so that
// has to come first. With 10 item shapes and a selected item at 4 to 7, the runs are plain 0 to 4,
// the selected shapes, then plain 7 to 10.
void Canvas::paint_selected(const Document& doc, OpenDoc& tab, const CanvasColours& c, const MeasureText& measure) {
    // Nothing to do while both the items and the selection are those of the last call.
    if (selected_key_ && selected_key_->first == items_generation_ && selected_key_->second == tab.selection) return;
    selected_.clear();
    runs_.clear();
    std::size_t next = 0;  // the first item shape not in a run yet
    if (!tab.selection.empty()) {
        const TakeoffData& d = doc.data;
        // Culls against the reach the items were painted with, not this frame's view, so that an
        // item with a span is not dropped here.
        const ItemPainter painter(tab, d, c, measure, items_reach_, cull, show_badges, *numbering);
        // The span's index goes into the list that fits its kind. Labels share the measurements'
        // ids, so selecting a measurement highlights both.
        auto id_of = [&](const ItemSpan& s) -> const std::string& {
            switch (s.kind) {
                case SpanKind::Annotation: return d.annotations[s.index].id;
                case SpanKind::Mark: return d.marks[s.index].id;
                case SpanKind::Measurement:
                case SpanKind::Label: break;
            }
            return d.measurements[s.index].id;
        };
        // The spans are in the order of the shapes and do not overlap, so one pass is enough and
        // `next` only moves forward.
        for (const ItemSpan& s : item_spans_) {
            if (!tab.selection.contains(id_of(s))) continue;
            const std::size_t begin = selected_.size();
            switch (s.kind) {
                case SpanKind::Annotation: painter.annotation(d.annotations[s.index], true, selected_); break;
                case SpanKind::Measurement: painter.measurement(s.index, true, selected_); break;
                case SpanKind::Label: painter.pill(painter.label(s.index, true), selected_); break;
                case SpanKind::Mark: painter.mark(s.index, true, selected_); break;
            }
            // The plain shapes between the last selected item and this one, left out when the two
            // are neighbours.
            if (s.begin > next) runs_.push_back({false, next, s.begin});
            runs_.push_back({true, begin, selected_.size()});
            // Skips the plain look of the item just painted.
            next = s.end;
        }
    }
    // What is left after the last selected item. There is always at least one run, even on a page
    // without items, where it is empty.
    if (next < items_.size() || runs_.empty()) runs_.push_back({false, next, items_.size()});
    selected_generation_ = next_generation();
    // Holds a copy of the selection, to be compared with the tab's on the next frame.
    selected_key_ = {items_generation_, tab.selection};
}

// The text of the page's markups, painted afresh each frame at absolute positions and not kept
// with the cached items. Any kind with text and at least two points gets it; the first two points
// are the corners of its box.
void Canvas::paint_annotation_text(OpenDoc& tab, const MeasureText& measure, Shapes& out) {
    const ScreenXf xf(tab);
    auto g = tab.doc->lock();
    for (const Annotation& an : g->data.annotations) {
        if (an.page != tab.page || an.points.size() < 2 || !an.text || an.text->empty()) continue;
        // The markup whose text is being edited is left out.
        if (text_edit && *text_edit == an.id) continue;
        const float s = std::clamp(static_cast<float>(an.style.font_size) * tab.zoom, 4.0f, 200.0f);
        // Too small to read. The clamp above lifts small sizes to 4, which falls below this limit:
        // a 12 point text at zoom 0.3 gives 3.6, becomes 4 and is skipped, while at zoom 0.5 it is
        // 6 and is painted.
        if (s < 4.5f) continue;
        const Vec2 p0 = xf(an.points[0].x, an.points[0].y);
        const Vec2 p1 = xf(an.points[1].x, an.points[1].y);
        const Vec2 lo{std::min(p0.x, p1.x), std::min(p0.y, p1.y)}, hi{std::max(p0.x, p1.x), std::max(p0.y, p1.y)};
        // No margin is needed, as the text is clipped to its box.
        if (cull && !visible({lo, hi}, tab.canvas_rect, 0)) continue;
        geom::Shape t;
        // A stamp's text is bold, a fifth larger, in the stroke's colour and centred in the box;
        // it does not wrap.
        if (an.kind == AnnotationKind::Stamp) {
            const Vec2 ts = measure(theme::Family::Bold, 1.2f * s, *an.text);
            t = geom::text({(lo.x + hi.x - ts.x) / 2, (lo.y + hi.y - ts.y) / 2}, *an.text, theme::Family::Bold, 1.2f * s,
                           theme::hex(an.style.stroke).with_alpha(alpha(an.style.opacity)));
        } else {
            t = geom::text({lo.x + 0.3f * s, lo.y + 0.3f * s}, *an.text, theme::Family::Proportional, s, kMarkupText);
            // The box's width less the room of 0.3 of the size on both sides: 94 for a box of 100
            // and a size of 10. The lower limit keeps the wrap width positive in a very narrow
            // box.
            t.wrap = std::max(hi.x - lo.x - 0.6f * s, 10.0f);
        }
        // Text longer than its box is cut off at the edges and does not run over the drawing.
        t.clipped = true;
        t.clip_min = lo;
        t.clip_max = hi;
        out.push_back(std::move(t));
    }
}

}  // namespace plenk
