/*
 * Turns a frame's pointer, wheel and key input into zooming, panning, selecting and placing items
 * on a drawing page. PointerGestures::update reduces raw buttons to clicks and drags;
 * Canvas::update takes that response, zooms or pans the tab, then passes it to interact, which
 * runs the chosen tool or, for Select, select_frame. Work that spans frames is held in `points`,
 * `drag` and `pending_callout`, while selection, pan and zoom belong to the tab. Page positions
 * are fractions from 0 to 1, whereas hit tests compare screen points. The takeoff is read and
 * changed under the document's lock.
 */
#include "app/canvas.hpp"

#include <algorithm>
#include <cmath>

#include "core/time.hpp"

namespace plenk {

namespace {

constexpr std::string_view kPointsHint = "Click points · double-click to finish";
constexpr std::string_view kDragHint = "Drag to place";
constexpr std::string_view kLengthHint =
    "Click points · double-click or Enter to finish · Backspace removes a point · Shift = 45°";
constexpr std::string_view kAreaHint = "Click the corners · double-click or Enter to close";

// tool_info indexes this table with the enumerator's value, so the rows must stand in the order of
// Tool's enumerators; a row out of place gives two tools each other's key, label and hint.
constexpr std::array<ToolInfo, 25> kTools{{
    {Tool::TextBox, 'T', "Text Box", kDragHint, "type"},
    {Tool::Callout, 'Q', "Callout", "Drag the text box, then click where the leader points", "message-square-text"},
    {Tool::Cloud, 'O', "Cloud", kPointsHint, "cloud"},
    {Tool::Rectangle, 'R', "Rectangle", kDragHint, "square"},
    {Tool::Ellipse, 'E', "Ellipse", kDragHint, "circle"},
    {Tool::Line, 'N', "Line", kDragHint, "minus"},
    {Tool::Arrow, 'W', "Arrow", kDragHint, "move-up-right"},
    {Tool::Polyline, 'Y', "Polyline", kPointsHint, "waypoints"},
    {Tool::Polygon, 'J', "Polygon", kPointsHint, "hexagon"},
    {Tool::Highlight, 'I', "Highlight", kDragHint, "highlighter"},
    {Tool::Pen, 'D', "Pen", "Draw freehand", "pen-line"},
    {Tool::Stamp, 'M', "Stamp", kDragHint, "stamp"},
    {Tool::Select, 'V', "Select", "Click to select, drag to move, drag on empty space to box-select",
     "mouse-pointer-2"},
    {Tool::Pan, 'H', "Pan", "Drag to pan. Tip: hold Space with any tool", "hand"},
    {Tool::Count, 'C', "Count", "Click each symbol to count it", "hash"},
    {Tool::Length, 'L', "Length", kLengthHint, "ruler"},
    {Tool::Perimeter, 'P', "Perimeter", kLengthHint, "waypoints"},
    {Tool::Area, 'A', "Area", kAreaHint, "pentagon"},
    {Tool::RectangleArea, 'B', "Rectangle Area", "Drag a rectangle", "square-dashed"},
    {Tool::Volume, 'U', "Volume", kAreaHint, "box"},
    {Tool::Cutout, 'X', "Cutout", "Select an area first, then click the hole's corners", "scissors"},
    {Tool::Angle, 'G', "Angle", "Click arm, vertex, arm", "triangle-right"},
    {Tool::Calibrate, 'K', "Calibrate", "Click both ends of a known dimension", "scaling"},
    {Tool::Viewport, 'Z', "Viewport", "Drag around a detail drawn at a different scale", "frame"},
    {Tool::FollowLine, 'F', "Follow Line", "Click a line on the drawing to measure the whole run", "spline"},
}};

// Tools that gather clicks in `points` until finish_points takes them. A tool listed here gets
// Enter, Backspace and double-click handling in interact.
bool point_tool(Tool t) {
    switch (t) {
        case Tool::Length:
        case Tool::Perimeter:
        case Tool::Area:
        case Tool::Volume:
        case Tool::Cutout:
        case Tool::Angle:
        case Tool::Calibrate:
        case Tool::Cloud:
        case Tool::Polyline:
        case Tool::Polygon: return true;
        default: return false;
    }
}

// Tools whose item is given by the two ends of one drag: opposite corners for the boxes, start and
// tip for Line and Arrow.
bool rectangle_tool(Tool t) {
    switch (t) {
        case Tool::RectangleArea:
        case Tool::Viewport:
        case Tool::TextBox:
        case Tool::Rectangle:
        case Tool::Ellipse:
        case Tool::Line:
        case Tool::Arrow:
        case Tool::Highlight:
        case Tool::Stamp: return true;
        default: return false;
    }
}

// Tools whose points jump to nearby drawing geometry. The text, stamp, highlight, cloud and
// freehand tools are left out, as are Rectangle and Ellipse, so their points stay under the
// pointer.
bool snapping_tool(Tool t) {
    switch (t) {
        case Tool::Count:
        case Tool::Length:
        case Tool::Perimeter:
        case Tool::Area:
        case Tool::RectangleArea:
        case Tool::Volume:
        case Tool::Cutout:
        case Tool::Angle:
        case Tool::Calibrate:
        case Tool::Viewport:
        case Tool::Line:
        case Tool::Arrow:
        case Tool::Polyline:
        case Tool::Polygon: return true;
        default: return false;
    }
}

// Kinds whose first two points are opposite corners of a box; handle_at offers those two as resize
// corners instead of plain vertices.
bool box_kind(AnnotationKind k) {
    switch (k) {
        case AnnotationKind::Text:
        case AnnotationKind::Callout:
        case AnnotationKind::Rectangle:
        case AnnotationKind::Ellipse:
        case AnnotationKind::Highlight:
        case AnnotationKind::Stamp: return true;
        default: return false;
    }
}

float dist(Vec2 a, Vec2 b) { return std::hypot(a.x - b.x, a.y - b.y); }

bool contains(const ScreenRect& r, Vec2 p) {
    // The edges count as inside.
    return p.x >= r.min.x && p.x <= r.max.x && p.y >= r.min.y && p.y <= r.max.y;
}

// Even-odd test of a point in a polygon.
bool inside(std::span<const Vec2> poly, Vec2 q) {
    // Each edge that a ray to the right of `q` crosses flips the answer. In the square (0,0)
    // (10,0) (10,10) (0,10) with q = (5,5), the left edge gives 5 < 0 and no flip, the right edge
    // 5 < 10 and one flip: inside. An empty polygon never enters the loop, so the wrapped `j` is
    // not used.
    bool in = false;
    for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
        const Vec2 a = poly[i], b = poly[j];
        // The first test also guards the division: the ends lie on different sides of q.y, so b.y
        // - a.y cannot be zero, and horizontal edges are skipped.
        if ((a.y > q.y) != (b.y > q.y) && q.x < (b.x - a.x) * (q.y - a.y) / (b.y - a.y) + a.x) in = !in;
    }
    return in;
}

std::vector<Vec2> to_screen(const OpenDoc& tab, const std::vector<Point>& pts) {
    std::vector<Vec2> out;
    out.reserve(pts.size());
    for (const Point& p : pts) out.push_back(tab.to_screen(p.x, p.y));
    return out;
}

bool hidden_category(const TakeoffData& d, const std::optional<std::string>& id) {
    // An item without a category, or with an id the takeoff doesn't know, counts as visible.
    if (!id) return false;
    const Category* c = d.category(*id);
    return c && c->hidden;
}

// Keeps a position on the page, whose width and height both run from 0 to 1 whatever its real
// proportions.
Point clamp_point(Point p) { return {std::clamp(p.x, 0.0, 1.0), std::clamp(p.y, 0.0, 1.0)}; }

Point page_point(const OpenDoc& tab, Vec2 screen) {
    const auto [x, y] = tab.to_page(screen);
    return {x, y};
}

}  // namespace

const std::array<ToolInfo, 25>& tool_table() { return kTools; }
const ToolInfo& tool_info(Tool tool) { return kTools[static_cast<std::size_t>(tool)]; }

// Exponential, so that scrolling back by the same distance restores the zoom: 40 points give
// e^0.1, about 1.105, and -40 points its inverse. No scroll gives exactly 1.
float wheel_zoom_factor(float points) { return std::exp(points / 400.0f); }

CanvasColours CanvasColours::from(const Palette& p) {
    return {.background = p.canvas,
            .text = p.text,
            .weak_text = p.faint,
            .error = p.danger,
            .accent = p.accent,
            .pill = p.raised,
            .highlight = p.info,
            .scale = p.warning};
}

// ---------------------------------------------------------------------------------------------------------------
// Gestures of the pointer.

PointerResponse PointerGestures::update(const CanvasInput& in, const ScreenRect& area) {
    // Clicks and drags are found by comparing this frame's buttons with those stored from the last
    // one, so it must run once a frame; a skipped frame can lose a press or a release.
    PointerResponse r;
    // With the pointer gone from the window, the last known position stands in, so a release there
    // can still end the gesture.
    const Vec2 pos = in.pointer ? *in.pointer : last_pos_.value_or(Vec2{});
    // Must come before last_pos_ is overwritten. The first position ever seen gives no movement.
    if (in.pointer && last_pos_) r.delta = {in.pointer->x - last_pos_->x, in.pointer->y - last_pos_->y};
    if (in.pointer) last_pos_ = in.pointer;
    const bool over = in.pointer && in.over_canvas && contains(area, *in.pointer);
    r.hovered = over;

    const bool primary_pressed = in.primary && !primary_, primary_released = !in.primary && primary_;
    const bool middle_pressed = in.middle && !middle_, middle_released = !in.middle && middle_;
    const bool secondary_pressed = in.secondary && !secondary_, secondary_released = !in.secondary && secondary_;
    primary_ = in.primary;
    middle_ = in.middle;
    secondary_ = in.secondary;

    r.pressed = primary_pressed && over;
    r.released = primary_released;
    // One button owns a gesture from press to release: 0 is the primary, 2 the middle one, -1
    // none. A second button pressed meanwhile is ignored, and of two pressed in the same frame the
    // primary wins. A press outside the canvas takes the slot too, but press_inside_ then keeps it
    // from becoming a drag or a click.
    if (press_button_ < 0 && (primary_pressed || middle_pressed)) {
        press_button_ = primary_pressed ? 0 : 2;
        press_pos_ = pos;
        press_inside_ = over;
        dragging_ = false;
    }
    const bool held = press_button_ == 0 ? in.primary : press_button_ == 2 ? in.middle : false;
    // Reported once per press, when the pointer is first kDragThreshold away from the press
    // position. From then on the gesture stays a drag even if the pointer returns to where it
    // began.
    if (press_button_ >= 0 && press_inside_ && !dragging_ && held && press_pos_ &&
        dist(pos, *press_pos_) >= kDragThreshold) {
        dragging_ = true;
        r.drag_started = true;
    }
    // False in the frame of the release, which reports drag_stopped instead.
    if (dragging_ && held) r.dragged = true;
    r.middle_drag = dragging_ && press_button_ == 2;
    r.press_pos = press_pos_;
    const bool ended = (press_button_ == 0 && primary_released) || (press_button_ == 2 && middle_released);
    if (ended) {
        if (dragging_) {
            r.drag_stopped = true;
        } else if (press_button_ == 0 && press_inside_ && over) {
            r.clicked = true;
            if (last_click_ && in.now - last_click_->first <= kDoubleClickTime &&
                dist(pos, last_click_->second) <= kDoubleClickDistance) {
                // `clicked` is set too, so tools that treat a double-click differently have to
                // test for it first. Forgetting the last click makes a quick third one start a new
                // pair instead of counting as another double-click.
                r.double_clicked = true;
                last_click_.reset();
            } else {
                last_click_ = {in.now, pos};
            }
        }
        press_button_ = -1;
        press_pos_.reset();
        press_inside_ = false;
        dragging_ = false;
    }
    // The secondary button is tracked apart from press_button_, so it can be clicked while another
    // button is held. Its flag is read before the release clears it.
    if (secondary_pressed) secondary_inside_ = over;
    if (secondary_released && secondary_inside_ && over) r.secondary_clicked = true;
    if (secondary_released) secondary_inside_ = false;
    return r;
}

// ---------------------------------------------------------------------------------------------------------------
// Tools, view and gestures.

void Canvas::choose(Tool t, OpenDoc* tab) {
    tool = t;
    // Points gathered for one tool mean nothing to the next, so changing tools drops them along
    // with a waiting callout box and the drag under way.
    points.clear();
    pending_callout.reset();
    end_drag(tab);
}

void Canvas::escape(OpenDoc* tab) {
    // Each press undoes one level: first the text being typed, then the points or drag in
    // progress, then the selection (Select tool) or the tool itself, which falls back to Select.
    // The early returns keep one press from going through several levels.
    if (text_edit) {
        if (tab) {
            commit_text(*tab);
        } else {
            text_edit.reset();
        }
        return;
    }
    if (!points.empty() || drag || pending_callout) {
        points.clear();
        pending_callout.reset();
        end_drag(tab);
        return;
    }
    if (tool == Tool::Select) {
        if (tab) select_clear(*tab);
        return;
    }
    tool = Tool::Select;
    active_item.reset();
}

void Canvas::leave(OpenDoc* tab) {
    // As in the editor itself: a markup that is gone (the agent deleted it) takes no text and no undo step.
    if (text_edit && tab) {
        // The inner block gives the document's lock back before commit_text is called.
        bool exists = false;
        {
            auto g = tab->doc->lock();
            exists = std::ranges::any_of(g->data.annotations, [&](const Annotation& a) { return a.id == *text_edit; });
        }
        if (exists) commit_text(*tab);
    }
    // Everything tied to the old drawing goes, including hover and snap marks; a leftover position
    // or id would otherwise be applied to the next tab.
    text_edit.reset();
    text_buffer.clear();
    points.clear();
    pending_callout.reset();
    end_drag(tab);
    active_item.reset();
    recent.reset();
    snap_marker.reset();
    hover.reset();
    working.reset();
}

void Canvas::end_drag(OpenDoc* tab) {
    if (!drag) return;
    // These three drags opened a gesture on the document with begin_gesture, which has to be
    // closed again; panning, box selection, shapes and ink did not. It is worked out first because
    // the next statement empties `drag`.
    const bool document_gesture = std::holds_alternative<drag::Move>(*drag) ||
                                  std::holds_alternative<drag::Handle>(*drag) ||
                                  std::holds_alternative<drag::Resize>(*drag);
    drag.reset();
    if (document_gesture && tab) tab->doc->lock()->gesture = false;
}

void Canvas::zoom_about(OpenDoc& tab, float factor, Vec2 anchor) {
    // Moves the pan so that the page spot under `anchor` (measured from the canvas's corner) stays
    // put. With pan 20, anchor 100 and zoom going from 1 to 2, the spot is 80 from the page's
    // edge; the new pan is 100 - 80 * 2 = -60, and -60 + 160 is 100 again.
    const float old = tab.zoom;
    // The pan below uses this limited zoom, not the factor asked for, so the page doesn't drift
    // when zooming on at either limit.
    const float z = std::clamp(old * factor, kMinZoom, kMaxZoom);
    tab.pan = {anchor.x - (anchor.x - tab.pan.x) * z / old, anchor.y - (anchor.y - tab.pan.y) * z / old};
    tab.zoom = z;
    tab.view_changed();
}

void Canvas::update(OpenDoc& tab, const CanvasInput& in, const PointerResponse& r, bool snap, bool wheel_zooms,
                    FrameIO&) {
    // Before the early return, so a tab whose PDF isn't open yet doesn't keep the cursor of an
    // earlier frame.
    cursor.reset();
    frame_now = in.now;
    if (!tab.opened) return;
    const ScreenRect& rect = tab.canvas_rect;

    // Zoom and scroll while the canvas is hovered or dragged.
    if (r.hovered || r.dragged) {
        std::optional<float> factor;
        // A zoom factor from the input, such as a pinch, takes precedence over scrolling in the
        // same frame. Alt or Shift makes the wheel scroll even when it is set to zoom.
        if (in.zoom_factor != 1) {
            factor = in.zoom_factor;
        } else if (in.scroll.x != 0 || in.scroll.y != 0) {
            if (wheel_zooms && !in.mods.alt && !in.mods.shift) {
                factor = wheel_zoom_factor(in.scroll.y);
            } else {
                tab.pan = {tab.pan.x + in.scroll.x, tab.pan.y + in.scroll.y};
                tab.view_changed();
            }
        }
        if (factor) {
            // zoom_about counts from the canvas's corner while the pointer is in window
            // coordinates, hence the subtraction. During a drag that has left the canvas, the
            // centre is used.
            const Vec2 anchor = in.pointer && r.hovered
                                    ? Vec2{in.pointer->x - rect.min.x, in.pointer->y - rect.min.y}
                                    : Vec2{rect.width() / 2, rect.height() / 2};
            zoom_about(tab, *factor, anchor);
        }
    }

    // Panning with the Pan tool, Space or the middle button.
    const bool space = in.space && !in.text_focus;
    const bool panning = drag && std::holds_alternative<drag::Pan>(*drag);
    if (r.drag_started && (tool == Tool::Pan || space || r.middle_drag)) {
        // A handle is already grabbed on the press, before the drag counts as started; ending that
        // drag first closes its gesture on the document.
        end_drag(&tab);
        drag = drag::Pan{};
    } else if (!panning && r.hovered && (tool == Tool::Pan || space)) {
        cursor = CursorShape::Grab;
    }
    if (drag && std::holds_alternative<drag::Pan>(*drag)) {
        if (r.dragged) {
            tab.pan = {tab.pan.x + r.delta.x, tab.pan.y + r.delta.y};
            tab.view_changed();
            cursor = CursorShape::Grabbing;
        }
        // Also ends when no button is down at all, so a pan cannot stick to the pointer if the
        // stop was not reported.
        if (r.drag_stopped || (!in.primary && !in.middle && !in.secondary)) drag.reset();
    }

    // Runs after zooming and panning, so page positions are worked out with the view this frame
    // shows.
    interact(tab, in, r, snap);

    // A secondary click selects the item under the pointer when it is not selected yet; the selection's
    // context menu then opens over it.
    if (r.secondary_clicked && in.pointer) {
        if (auto id = hit(tab, *in.pointer); id && !tab.selection.contains(*id)) select_only(tab, *id);
    }
}

std::optional<Point> Canvas::anchor() const {
    // The point that Shift aligns to: the last one clicked, or the start of the shape being
    // dragged. Without either, Shift has no effect.
    if (!points.empty()) return points.back();
    if (drag) {
        if (const auto* s = std::get_if<drag::Shape>(&*drag)) return s->start;
    }
    return std::nullopt;
}

Point Canvas::snapped(OpenDoc& tab, Modifiers mods, bool snap_on, Vec2 screen) {
    Point q = page_point(tab, screen);
    // Each call replaces the marker, which then stands for the position passed in last; interact
    // saves it around its second call.
    snap_marker.reset();
    if (snap_on && !mods.alt && snapping_tool(tool)) {
        if (auto index = tab.ensure_snap()) {
            // Divided by the zoom so that the reach stays the same on screen: at zoom 2 it covers
            // half as much of the page as at zoom 1.
            if (auto hit_ = index->nearest(q.x, q.y, kSnapTolerance / tab.zoom)) {
                q = {hit_->x, hit_->y};
                snap_marker = hit_;
            }
        }
    }
    // Applied after snapping, so the alignment wins. The marker goes because the aligned point
    // need not lie on the snapped one.
    if (mods.shift) {
        if (auto a = anchor()) {
            const auto [w, h] = tab.page_size(tab.page);
            // The page's size is needed because x and y are fractions of different lengths: on a
            // page that isn't square, equal fractions don't make 45°.
            q = snap::ortho(*a, q, w, h);
            snap_marker.reset();
        }
    }
    // Alignment can push a point past the page's edge, so the limit comes last.
    return clamp_point(q);
}

void Canvas::interact(OpenDoc& tab, const CanvasInput& in, const PointerResponse& r, bool snap) {
    // A pan in progress holds back all tools, so the same drag doesn't also draw or select.
    if (drag && std::holds_alternative<drag::Pan>(*drag)) return;
    if ((in.space && !in.text_focus) || tool == Tool::Pan) {
        working.reset();
        return;
    }

    std::optional<Vec2> over;  // the pointer while it is over the canvas
    if (in.pointer && r.hovered) over = in.pointer;
    Point p{};
    if (over) {
        hover = clamp_point(page_point(tab, *over));
        p = snapped(tab, in.mods, snap, *over);
        working = p;
    } else {
        hover.reset();
        working.reset();
        // A drag keeps its marker while the pointer is outside the canvas.
        if (!drag) snap_marker.reset();
        // Drags go on outside the canvas with the position clamped to the page.
        if (in.pointer) p = clamp_point(page_point(tab, *in.pointer));
    }
    // `s` is where a drag begins, `p` where the pointer is now. A drag is recognised only after
    // some travel, so a shape started at `p` would miss its first corner by that distance.
    Point s = p;
    if (r.drag_started && r.press_pos) {
        const auto marker = snap_marker;
        s = snapped(tab, in.mods, snap, *r.press_pos);
        // The marker shown belongs to the current pointer position, not to the press position just
        // looked up.
        snap_marker = marker;
    }

    // With the focus in a text field, Enter and Backspace belong to that field and leave the
    // points alone.
    if (point_tool(tool) && !points.empty() && !in.text_focus) {
        if (in.enter) {
            finish_points(tab);
        } else if (in.backspace) {
            points.pop_back();
        }
    }

    if (tool == Tool::Select) {
        // Gets the pointer even when it is outside the canvas, so that moves and box selections go
        // on there.
        select_frame(tab, in, r, in.pointer);
        return;
    }
    if (over) cursor = CursorShape::Crosshair;

    if (point_tool(tool)) {
        // Tested before the plain click, because the second click of a pair reports both and must
        // not add a point of its own.
        if (r.double_clicked && !points.empty()) {
            if (points.size() >= 2) {
                const Point& a = points[points.size() - 2];
                const Point& b = points.back();
                // Covers a double-click on the corner placed last: with A and B set, its first
                // click adds a copy of B, which is dropped here so that A and B remain. The
                // distance is taken on screen, so the zoom doesn't matter.
                if (dist(tab.to_screen(a.x, a.y), tab.to_screen(b.x, b.y)) < kDuplicatePoint) points.pop_back();
            }
            finish_points(tab);
        } else if (r.clicked && over) {
            // Checked at each corner, not just the first: if the area is deselected midway, the
            // click gives the notice and adds no point.
            if (tool == Tool::Cutout && !cutout_target(tab)) {
                requests.push_back(canvas_request::Notice{"Select an area measurement first, then draw its cutout."});
                return;
            }
            // A whole calibration line kept from its dialog: the click begins a new one.
            if (tool == Tool::Calibrate && points.size() >= 2) points.clear();
            points.push_back(p);
            // These two have a fixed number of points, so they finish by themselves: a line has
            // two ends, an angle an arm, the vertex and the other arm.
            if ((tool == Tool::Calibrate && points.size() == 2) || (tool == Tool::Angle && points.size() == 3)) {
                finish_points(tab);
            }
        }
    } else if (tool == Tool::Count) {
        if (r.clicked && over) place_count(tab, p);
    } else if (rectangle_tool(tool)) {
        if (r.drag_started && r.hovered) drag = drag::Shape{s};
        if (r.drag_stopped && drag) {
            // Taken out before finishing, so that finish_shape runs with no drag under way. A
            // release outside the canvas ends the shape at the page's edge, since `p` is limited
            // to the page there.
            Drag d = std::move(*drag);
            drag.reset();
            if (const auto* shape = std::get_if<drag::Shape>(&d)) finish_shape(tab, shape->start, p);
        } else if (r.clicked && over && (tool == Tool::TextBox || tool == Tool::Stamp)) {
            const auto [w, h] = tab.page_size(tab.page);
            // A click without a drag places a box 160 x 40 page units in size. On a page 800 wide
            // that is 0.2 of the width, so a click at x = 0.5 ends at 0.7, and one at 0.9 is cut
            // off at 1.0.
            finish_shape(tab, p, {std::min(p.x + 160 / w, 1.0), std::min(p.y + 40 / h, 1.0)});
        }
    } else if (tool == Tool::Callout) {
        // Two steps: the drag sets the text box, which waits in pending_callout, and the next
        // click sets the leader's tip. While a box waits, further drags do nothing.
        if (!pending_callout) {
            if (r.drag_started && r.hovered) drag = drag::Shape{s};
            if (r.drag_stopped && drag) {
                Drag d = std::move(*drag);
                drag.reset();
                if (const auto* shape = std::get_if<drag::Shape>(&d)) pending_callout = {{shape->start, p}};
            }
        } else if (r.clicked && over) {
            const auto box = *pending_callout;
            pending_callout.reset();
            finish_callout(tab, box, p);
        }
    } else if (tool == Tool::Pen) {
        // Starts with both the press position and the current one, so the stroke has no gap at its
        // beginning and `back()` below always has a point.
        if (r.drag_started && r.hovered) drag = drag::Ink{{s, p}};
        if (drag && r.dragged && in.pointer) {
            if (auto* ink = std::get_if<drag::Ink>(&*drag)) {
                const Point& last = ink->points.back();
                // Records a point only after the pointer has moved kInkStep on screen, which keeps
                // a slow stroke from piling up points.
                if (dist(tab.to_screen(last.x, last.y), *in.pointer) > kInkStep) {
                    ink->points.push_back(clamp_point(page_point(tab, *in.pointer)));
                }
            }
        }
        if (r.drag_stopped && drag) {
            Drag d = std::move(*drag);
            drag.reset();
            if (auto* ink = std::get_if<drag::Ink>(&d); ink && ink->points.size() >= 2) {
                finish_ink(tab, std::move(ink->points));
            }
        }
    } else if (tool == Tool::FollowLine) {
        if (r.clicked && over && hover) follow_line(tab, *hover);
    }
}

void Canvas::select_frame(OpenDoc& tab, const CanvasInput& in, const PointerResponse& r, std::optional<Vec2> pointer) {
    const bool adds = in.mods.adds();
    // 1. Grab a handle of the one selected item.
    if (r.pressed && !drag && !text_edit && pointer) {
        // Taken on the press, not at the start of a drag. With `drag` set, step 2 is skipped, so
        // pulling a corner doesn't move the whole item.
        if (auto h = handle_at(tab, *pointer)) {
            tab.doc->lock()->begin_gesture("Edit shape");
            drag = std::move(h);
        }
    }
    // 2. Start moving, or a box selection on empty page.
    if (r.drag_started && !drag) {
        // Looks where the button went down, because the pointer may have left a small item by the
        // time the drag is recognised.
        const Vec2 start = r.press_pos ? *r.press_pos : pointer.value_or(Vec2{});
        if (auto id = hit(tab, start)) {
            // Dragging an item that is already selected keeps the selection, so all selected items
            // move together. An unselected one replaces the selection first, or joins it with the
            // modifier held.
            if (!tab.selection.contains(*id)) {
                if (!adds) select_clear(tab);
                select_add(tab, *id);
            }
            tab.doc->lock()->begin_gesture("Move");
            // With the press position as origin, the first step includes the distance travelled
            // before the drag was recognised.
            drag = drag::Move{page_point(tab, start)};
        } else {
            if (!adds) select_clear(tab);
            drag = drag::BoxSelect{start};
        }
    }
    // 3. The gesture in progress.
    if (drag && pointer) {
        const Point q = page_point(tab, *pointer);
        // Vertices and corners use the limited `wp`. Moves use `q`, so their offset follows the
        // pointer past the page's edge as well.
        const Point wp = clamp_point(q);
        if (auto* mv = std::get_if<drag::Move>(&*drag)) {
            if (r.dragged) {
                const double dx = q.x - mv->origin.x, dy = q.y - mv->origin.y;
                // A frame in which the pointer rests makes no edit.
                if (dx != 0 || dy != 0) {
                    const IdSet ids(tab.selection.begin(), tab.selection.end());
                    tab.doc->lock()->edit("Move", [&](TakeoffData& d) { d.translate_ids(ids, dx, dy); });
                    // Each edit adds only the step since the last one. From 0.20 to 0.25 to 0.30
                    // the item moves 0.05 twice; with a fixed origin the second edit would add
                    // 0.10, for 0.15 in all.
                    mv->origin = q;
                }
                cursor = CursorShape::Grabbing;
            }
        } else if (auto* h = std::get_if<drag::Handle>(&*drag)) {
            // While the button is down the handle follows at once, even before the movement counts
            // as a drag.
            if (r.dragged || in.primary) {
                const std::int64_t stamp = now_ms();
                tab.doc->lock()->edit("Edit shape", [&](TakeoffData& d) {
                    for (Measurement& m : d.measurements) {
                        if (m.id != h->id) continue;
                        std::vector<Point>* ring = &m.points;
                        // Cutout and point numbers are checked again in every frame, since the
                        // item may have changed since it was grabbed; one that no longer exists is
                        // left out.
                        if (h->cutout) ring = *h->cutout < m.cutouts.size() ? &m.cutouts[*h->cutout] : nullptr;
                        if (ring && h->index < ring->size()) {
                            (*ring)[h->index] = wp;
                            m.meta.modified_at = stamp;
                        }
                    }
                    for (Annotation& a : d.annotations) {
                        if (a.id == h->id && h->index < a.points.size()) {
                            a.points[h->index] = wp;
                            a.meta.modified_at = stamp;
                        }
                    }
                });
            }
        } else if (auto* rs = std::get_if<drag::Resize>(&*drag)) {
            if (r.dragged || in.primary) {
                const std::int64_t stamp = now_ms();
                tab.doc->lock()->edit("Resize", [&](TakeoffData& d) {
                    for (Annotation& a : d.annotations) {
                        // A box markup's corners may cross, which hit allows for by sorting them.
                        // A mark stores a width and height instead, so its branch below stops the
                        // corner short of the opposite side.
                        if (a.id == rs->id && static_cast<std::size_t>(rs->corner) < a.points.size()) {
                            a.points[static_cast<std::size_t>(rs->corner)] = wp;
                            a.meta.modified_at = stamp;
                        }
                    }
                    for (Mark& m : d.marks) {
                        if (m.id != rs->id) continue;
                        if (rs->corner == 1) {
                            m.w = std::max(wp.x - m.x, 0.001);
                            m.h = std::max(wp.y - m.y, 0.001);
                        } else {
                            // The far corner stays fixed while the near one moves. With x = 0.4
                            // and w = 0.2 the right side is 0.6; dragged to 0.7, x stops at 0.599
                            // and the width becomes 0.001, never negative.
                            const double right = m.x + m.w, bottom = m.y + m.h;
                            m.x = std::min(wp.x, right - 0.001);
                            m.y = std::min(wp.y, bottom - 0.001);
                            m.w = right - m.x;
                            m.h = bottom - m.y;
                        }
                        m.meta.modified_at = stamp;
                    }
                });
            }
        }
    }
    // 4. End of the gesture.
    if ((r.released || r.drag_stopped) && drag) {
        Drag d = std::move(*drag);
        drag.reset();
        if (std::holds_alternative<drag::Move>(d) || std::holds_alternative<drag::Handle>(d) ||
            std::holds_alternative<drag::Resize>(d)) {
            tab.doc->lock()->gesture = false;
        } else if (const auto* box = std::get_if<drag::BoxSelect>(&d)) {
            const Vec2 end = pointer.value_or(box->start);
            const Vec2 lo{std::min(box->start.x, end.x), std::min(box->start.y, end.y)};
            const Vec2 hi{std::max(box->start.x, end.x), std::max(box->start.y, end.y)};
            // One side longer than the minimum is enough, so a long flat box counts, while a tiny
            // one selects nothing.
            if (hi.x - lo.x > kBoxSelectMin || hi.y - lo.y > kBoxSelectMin) {
                const ScreenRect area{lo, hi};
                auto all_in = [&](const std::vector<Point>& pts) {
                    return !pts.empty() && std::all_of(pts.begin(), pts.end(), [&](const Point& p) {
                        return contains(area, tab.to_screen(p.x, p.y));
                    });
                };
                std::vector<std::string> found;
                {
                    auto g = tab.doc->lock();
                    for (const Mark& m : g->data.marks) {
                        // A mark counts by its centre, but measurements and markups need every
                        // point in the box. Items on other pages are passed over.
                        if (m.page == tab.page && contains(area, tab.to_screen(m.x + m.w / 2, m.y + m.h / 2))) {
                            found.push_back(m.id);
                        }
                    }
                    for (const Measurement& m : g->data.measurements) {
                        if (m.page == tab.page && all_in(m.points)) found.push_back(m.id);
                    }
                    for (const Annotation& a : g->data.annotations) {
                        if (a.page == tab.page && all_in(a.points)) found.push_back(a.id);
                    }
                }
                // Adds to what is selected: step 2 has already cleared the selection unless the
                // modifier was held.
                for (const auto& id : found) select_add(tab, id);
            }
        } else {
            drag = std::move(d);
        }
    }
    // 5. Click.
    if (r.clicked && pointer) {
        if (auto id = hit(tab, *pointer)) {
            // With the modifier, a click on an item toggles it and a click on empty page keeps the
            // selection, so a near miss doesn't lose it.
            if (adds) {
                select_toggle(tab, *id);
            } else {
                select_only(tab, *id);
            }
        } else if (!adds) {
            select_clear(tab);
        }
    }
    // 6. Double-click on a markup with text starts editing it in place.
    if (r.double_clicked && r.hovered && pointer) {
        if (auto id = hit(tab, *pointer)) {
            auto g = tab.doc->lock();
            for (const Annotation& a : g->data.annotations) {
                if (a.id == *id && (a.kind == AnnotationKind::Text || a.kind == AnnotationKind::Callout ||
                                    a.kind == AnnotationKind::Stamp)) {
                    // Markups without text yet start with an empty buffer; the other kinds ignore
                    // the double-click.
                    text_edit = a.id;
                    text_buffer = a.text.value_or("");
                }
            }
        }
    }
    // 7. Cursor.
    if (!drag && pointer && r.hovered) {
        // Asks in the same order as steps 1 and 2, so the cursor tells what a press here would do.
        if (handle_at(tab, *pointer)) {
            cursor = CursorShape::Crosshair;
        } else if (hit(tab, *pointer)) {
            cursor = CursorShape::PointingHand;
        }
    } else if (drag && std::holds_alternative<drag::Move>(*drag)) {
        cursor = CursorShape::Grabbing;
    }
}

// Finds the item under a screen position on the shown page: marks first, then measurements, then
// markups, and within each list the last entry first. Marks and measurements of a hidden category
// can't be hit. It takes the document's lock itself.
std::optional<std::string> Canvas::hit(OpenDoc& tab, Vec2 q) {
    auto g = tab.doc->lock();
    const TakeoffData& d = g->data;
    for (auto it = d.marks.rbegin(); it != d.marks.rend(); ++it) {
        if (it->page != tab.page || hidden_category(d, it->category_id)) continue;
        const Vec2 a = tab.to_screen(it->x, it->y), b = tab.to_screen(it->x + it->w, it->y + it->h);
        // The margin is in screen points, so a small mark stays as easy to hit when zoomed far
        // out.
        if (q.x >= a.x - kBoxMargin && q.x <= b.x + kBoxMargin && q.y >= a.y - kBoxMargin && q.y <= b.y + kBoxMargin) {
            return it->id;
        }
    }
    for (auto it = d.measurements.rbegin(); it != d.measurements.rend(); ++it) {
        if (it->page != tab.page || hidden_category(d, it->category_id)) continue;
        const auto pts = to_screen(tab, it->points);
        const bool area = it->type == MeasurementType::Area;
        // An area's outline includes the edge from its last point back to the first, whether or
        // not it is stored as closed.
        if (geom::dist_to_polyline(pts, it->closed || area, q) <= kLineHit) return it->id;
        if (area && pts.size() >= 3 && inside(pts, q)) return it->id;
    }
    for (auto it = d.annotations.rbegin(); it != d.annotations.rend(); ++it) {
        if (it->page != tab.page || it->points.empty()) continue;
        const auto pts = to_screen(tab, it->points);
        switch (it->kind) {
            case AnnotationKind::Line:
            case AnnotationKind::Arrow:
            case AnnotationKind::Polyline:
            case AnnotationKind::Ink:
                if (geom::dist_to_polyline(pts, false, q) <= kLineHit) return it->id;
                break;
            case AnnotationKind::Cloud:
            case AnnotationKind::Polygon:
                if ((pts.size() >= 3 && inside(pts, q)) || geom::dist_to_polyline(pts, true, q) <= kLineHit) {
                    return it->id;
                }
                break;
            default: {
                if (pts.size() >= 2) {
                    // The two corners can be stored in either order, so they are sorted before the
                    // margin is added.
                    const float x0 = std::min(pts[0].x, pts[1].x) - kBoxMargin;
                    const float x1 = std::max(pts[0].x, pts[1].x) + kBoxMargin;
                    const float y0 = std::min(pts[0].y, pts[1].y) - kBoxMargin;
                    const float y1 = std::max(pts[0].y, pts[1].y) + kBoxMargin;
                    if (q.x >= x0 && q.x <= x1 && q.y >= y0 && q.y <= y1) return it->id;
                }
                // A callout's third point is the tip of its leader, which may lie far outside the
                // text box.
                if (it->kind == AnnotationKind::Callout && pts.size() > 2 && dist(pts[2], q) <= kLeaderHit) {
                    return it->id;
                }
            }
        }
    }
    return std::nullopt;
}

std::optional<Drag> Canvas::handle_at(OpenDoc& tab, Vec2 q) {
    // Handles exist only while exactly one item is selected; with several, a press on a corner
    // moves them all.
    if (tab.selection.size() != 1) return std::nullopt;
    const std::string& id = *tab.selection.begin();
    auto near = [&](const Point& p) { return dist(tab.to_screen(p.x, p.y), q) <= kHandleGrab; };
    auto g = tab.doc->lock();
    const TakeoffData& d = g->data;
    for (const Measurement& m : d.measurements) {
        if (m.id != id) continue;
        for (std::size_t i = 0; i < m.points.size(); ++i) {
            if (near(m.points[i])) return drag::Handle{id, std::nullopt, i};
        }
        for (std::size_t c = 0; c < m.cutouts.size(); ++c) {
            for (std::size_t i = 0; i < m.cutouts[c].size(); ++i) {
                if (near(m.cutouts[c][i])) return drag::Handle{id, c, i};
            }
        }
        return std::nullopt;
    }
    for (const Annotation& a : d.annotations) {
        if (a.id != id) continue;
        for (std::size_t i = 0; i < a.points.size(); ++i) {
            if (!near(a.points[i])) continue;
            // The first two points of a box markup resize it. A callout's third point, the
            // leader's tip, moves freely like a vertex.
            if (i < 2 && box_kind(a.kind)) return drag::Resize{id, static_cast<int>(i)};
            return drag::Handle{id, std::nullopt, i};
        }
        return std::nullopt;
    }
    for (const Mark& m : d.marks) {
        if (m.id != id) continue;
        // A mark has two handles: corner 0 at its origin and corner 1 diagonally opposite, as the
        // resize step expects.
        if (near({m.x, m.y})) return drag::Resize{id, 0};
        if (near({m.x + m.w, m.y + m.h})) return drag::Resize{id, 1};
        return std::nullopt;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------------
// Selection.

void Canvas::select_only(OpenDoc& tab, const std::string& id) {
    // `id` must not refer to a string inside the tab's own selection: clearing destroys that
    // string before it is added again.
    select_clear(tab);
    select_add(tab, id);
}

void Canvas::select_add(OpenDoc& tab, const std::string& id) {
    tab.selection.insert(id);
    // Adding an id again moves it to the end, so the order holds each id once with the newest
    // last, which cutout_target relies on.
    std::erase(tab.selection_order, id);
    tab.selection_order.push_back(id);
}

void Canvas::select_toggle(OpenDoc& tab, const std::string& id) {
    // `erase` tells whether the id was selected, which saves a separate lookup; both containers
    // have to change together.
    if (tab.selection.erase(id)) {
        std::erase(tab.selection_order, id);
    } else {
        select_add(tab, id);
    }
}

void Canvas::select_clear(OpenDoc& tab) {
    tab.selection.clear();
    tab.selection_order.clear();
}

std::optional<std::string> Canvas::cutout_target(OpenDoc& tab) {
    auto g = tab.doc->lock();
    auto is_area = [&](const std::string& id) {
        return std::any_of(g->data.measurements.begin(), g->data.measurements.end(), [&](const Measurement& m) {
            return m.id == id && m.page == tab.page && m.type == MeasurementType::Area;
        });
    };
    // The newest selected area; ids selected elsewhere without an order follow in the takeoff's own order.
    for (auto it = tab.selection_order.rbegin(); it != tab.selection_order.rend(); ++it) {
        // The order may still list an id that has left the selection, so membership is checked
        // too. Areas on other pages don't qualify.
        if (tab.selection.contains(*it) && is_area(*it)) return *it;
    }
    for (const Measurement& m : g->data.measurements) {
        if (tab.selection.contains(m.id) && m.page == tab.page && m.type == MeasurementType::Area) return m.id;
    }
    return std::nullopt;
}

}  // namespace plenk
