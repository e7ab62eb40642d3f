// The canvas: the current page of the active tab with its zoom and pan, the active tool, the pointer's
// gestures (clicks, drags, freehand strokes, selection, moving, handles), snapping to the drawing's lines,
// and the painting of the page, the takeoff items and the previews as a plain list of shapes.
//
// Nothing here calls the GUI toolkit: the view (canvas_view.cpp) turns the toolkit's input into a
// `CanvasInput` each frame and hands the shapes to its draw list, so whole frames of canvas logic run in
// tests on a real `Document`.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/canvas_request.hpp"
#include "app/docstate.hpp"
#include "app/geom.hpp"
#include "app/theme.hpp"
#include "core/doc.hpp"
#include "core/numbering.hpp"
#include "core/snap.hpp"

namespace plenk {

class ItemsLayer;

// The active tool; 0 to 11 are the markup kinds in the order of `AnnotationKind`.
enum class Tool : std::uint8_t {
    TextBox,
    Callout,
    Cloud,
    Rectangle,
    Ellipse,
    Line,
    Arrow,
    Polyline,
    Polygon,
    Highlight,
    Pen,
    Stamp,
    Select,
    Pan,
    Count,
    Length,
    Perimeter,
    Area,
    RectangleArea,
    Volume,
    Cutout,
    Angle,
    Calibrate,
    Viewport,
    FollowLine,
};

struct ToolInfo {
    Tool tool;
    char key;
    std::string_view label;
    std::string_view hint;  // also shown in the pill over the canvas, for every tool but Select and Pan
    std::string_view icon;  // the glyph's name in the icon font
};

// Every tool in value order.
const std::array<ToolInfo, 25>& tool_table();
const ToolInfo& tool_info(Tool tool);

struct Modifiers {
    bool alt = false, ctrl = false, shift = false, command = false;
    [[nodiscard]] bool adds() const { return command || ctrl || shift; }
};

// Everything the canvas reads of the pointer and keyboard in one frame.
struct CanvasInput {
    Clock::time_point now;
    std::optional<Vec2> pointer;       // none when the pointer is not over the window
    bool primary = false;              // buttons held down
    bool secondary = false;
    bool middle = false;
    bool over_canvas = true;           // no other window or popup covers the canvas under the pointer
    Modifiers mods;
    Vec2 scroll;                       // points this frame (a wheel notch is kWheelNotch points)
    float zoom_factor = 1;             // pinch or the command key with the wheel; 1 when none
    bool space = false;                // held
    bool text_focus = false;           // a text field has keyboard focus
    bool enter = false, backspace = false, escape = false;  // pressed this frame
    // Editing keys pressed this frame: Delete, Command+A, C, X, V, D, and the arrows (1 point, 10 with Shift).
    bool del = false, select_all = false, copy = false, cut = false, paste = false, duplicate = false;
    Vec2 nudge;
    // A modal dialog is open: the canvas takes no pointer or key input at all.
    bool blocked = false;
};

// A wheel notch of the toolkit scrolls this many points.
inline constexpr float kWheelNotch = 50;
// Zoom factor of a scroll of `points` (vertical), also used for the command key with the wheel.
float wheel_zoom_factor(float points);

// The pointer's gestures over one screen area, derived from the button states of successive frames: press,
// click (release without a drag), double-click (a second click soon and near), drag start, drag, drag stop.
struct PointerResponse {
    bool hovered = false;
    bool pressed = false;         // primary went down over the area this frame
    bool released = false;        // primary went up this frame
    bool clicked = false;         // primary click over the area
    bool double_clicked = false;  // the second click of a double-click (also `clicked`)
    bool secondary_clicked = false;
    bool drag_started = false;    // primary or middle
    bool dragged = false;
    bool drag_stopped = false;
    bool middle_drag = false;     // the drag in progress is the middle button's
    std::optional<Vec2> press_pos;
    Vec2 delta;                   // pointer movement this frame
};

class PointerGestures {
public:
    static constexpr float kDragThreshold = 6;
    static constexpr std::chrono::milliseconds kDoubleClickTime{300};
    static constexpr float kDoubleClickDistance = 6;

    PointerResponse update(const CanvasInput& in, const ScreenRect& area);

private:
    std::optional<Vec2> last_pos_;
    bool primary_ = false, secondary_ = false, middle_ = false;
    std::optional<Vec2> press_pos_;  // of the button whose gesture runs
    int press_button_ = -1;          // 0 primary, 2 middle
    bool press_inside_ = false;
    bool dragging_ = false;
    bool secondary_inside_ = false;
    std::optional<std::pair<Clock::time_point, Vec2>> last_click_;
};

namespace drag {
struct Pan {};
struct Move {
    Point origin;
};
struct BoxSelect {
    Vec2 start;
};
struct Handle {
    std::string id;
    std::optional<std::size_t> cutout;  // none: the outline (or the markup's points)
    std::size_t index = 0;
};
struct Resize {
    std::string id;
    int corner = 0;  // 0 first point (top-left of a mark), 1 second point (bottom-right)
};
struct Shape {
    Point start;
};
struct Ink {
    std::vector<Point> points;
};
}  // namespace drag
using Drag = std::variant<drag::Pan, drag::Move, drag::BoxSelect, drag::Handle, drag::Resize, drag::Shape, drag::Ink>;

struct AgentFocus {
    std::string label;
    std::uint32_t page = 1;
    FracRect region;
    Clock::time_point since;
};

// How long items just made by Follow Line stay highlighted, and how long the agent's focus shows.
inline constexpr std::chrono::milliseconds kRecentHighlight{1600};
inline constexpr std::chrono::seconds kAgentFocusLife{30};
inline constexpr std::chrono::milliseconds kAgentFocusRepaint{60};

// The size of text in a font family, given by the view (the toolkit's fonts) or by tests.
using MeasureText = std::function<Vec2(theme::Family family, float size, std::string_view text)>;

// Colours the canvas paints with, taken from the palette.
struct CanvasColours {
    Rgba background, text, weak_text, error, accent, pill, highlight, scale;
    static CanvasColours from(const Palette& p);
};

struct Canvas {
    // Tolerances in screen points.
    static constexpr float kSnapTolerance = 10;
    static constexpr float kHandleGrab = 7;
    static constexpr float kBoxMargin = 3;
    static constexpr float kLineHit = 6;
    static constexpr float kLeaderHit = 12;
    static constexpr float kDuplicatePoint = 4;
    static constexpr float kInkStep = 2;
    static constexpr float kBoxSelectMin = 3;
    static constexpr float kMinZoom = 0.02f, kMaxZoom = 64;

    Tool tool = Tool::Select;
    std::vector<Point> points;
    std::optional<Drag> drag;
    std::optional<Point> hover;
    std::optional<Point> working;  // the snapped pointer position of the frame, while over the canvas
    std::optional<std::pair<Point, Point>> pending_callout;
    AnnotationStyle style;
    std::string highlight_color = "#FFD60A";
    std::string stamp_text = "APPROVED";
    std::optional<std::string> text_edit;
    std::string text_buffer;
    std::deque<CanvasRequest> requests;
    std::optional<std::string> active_item;
    std::optional<SnapHit> snap_marker;
    std::optional<std::pair<std::set<std::string>, Clock::time_point>> recent;
    Clock::time_point frame_now;  // the time of the frame being handled
    std::optional<AgentFocus> agent_focus;
    struct NumberCache {
        std::uint64_t changes = 0;
        std::uint32_t page = 0;
        // The numbers of the page's marks and measurements by position in the takeoff's lists (0: none or
        // another page), valid for the same change count and page.
        std::vector<std::uint32_t> mark_at, measurement_at;
    };
    std::optional<NumberCache> numbering;
    bool show_badges = true;

    PointerGestures gestures;
    // Set by the frame: the cursor the canvas wants over it, none for the toolkit's own.
    std::optional<CursorShape> cursor;
    // Painting skips items wholly outside the canvas rectangle (off only to check that culling changes nothing).
    bool cull = true;
    // The view's copy of the drawn items, kept between frames (canvas_view.cpp).
    std::shared_ptr<ItemsLayer> items_layer;

    // Chooses a tool: drops the shape in progress, the pending callout and any gesture; the selection stays.
    void choose(Tool t, OpenDoc* tab);
    // Escape: commits the text being edited in place, else drops the shape in progress and any gesture, else
    // empties the selection (Select tool), else goes back to the Select tool and clears the active item.
    void escape(OpenDoc* tab);
    // Drops the gesture in progress; a dropped Move, Handle or Resize also ends the document's gesture.
    void end_drag(OpenDoc* tab);
    // The drawing `tab` leaves the canvas (another tab comes to the front, it closes, the window closes): the
    // text typed in place is committed to it, the shape in progress, the pending callout and any gesture are
    // dropped, and the active takeoff item and the items just made, which belong to it, are forgotten. The
    // tool stays.
    void leave(OpenDoc* tab);

    // One frame of view handling (zoom, scroll, pan; steps 5 to 7 of the frame) and pointer handling. Call
    // after the tab's canvas rectangle and renders were updated. Returns the frame's repaint wish.
    void update(OpenDoc& tab, const CanvasInput& in, const PointerResponse& r, bool snap, bool wheel_zooms,
                FrameIO& io);

    // Zooms by `factor` about `anchor` (relative to the canvas's top-left corner), within 0.02 to 64.
    static void zoom_about(OpenDoc& tab, float factor, Vec2 anchor);

    // Pointer handling of one frame.
    void interact(OpenDoc& tab, const CanvasInput& in, const PointerResponse& r, bool snap);
    // The page-fraction point for the screen position after snapping, the Shift constraint and clamping.
    Point snapped(OpenDoc& tab, Modifiers mods, bool snap, Vec2 screen);
    // The item under the screen position.
    static std::optional<std::string> hit(OpenDoc& tab, Vec2 screen);
    // The handle of the one selected item under the screen position.
    static std::optional<Drag> handle_at(OpenDoc& tab, Vec2 screen);

    // Selection helpers that keep the order of selecting (the newest last).
    static void select_only(OpenDoc& tab, const std::string& id);
    static void select_add(OpenDoc& tab, const std::string& id);
    static void select_toggle(OpenDoc& tab, const std::string& id);
    static void select_clear(OpenDoc& tab);
    // The area measurement that a cutout goes into: the one selected last among the selected areas of the
    // current page.
    static std::optional<std::string> cutout_target(OpenDoc& tab);

    // Item creation; each completes the gesture the pointer handling collected, as one undoable edit.
    void finish_points(OpenDoc& tab);
    void finish_shape(OpenDoc& tab, Point a, Point b);
    void place_count(OpenDoc& tab, Point p);
    void finish_callout(OpenDoc& tab, std::pair<Point, Point> box, Point tip);
    void finish_ink(OpenDoc& tab, std::vector<Point> stroke);
    void follow_line(OpenDoc& tab, Point p);
    // Called with the gesture's points in `points` just before the item is made (tests watch gestures).
    std::function<void(Canvas&, OpenDoc&, std::string_view what)> on_create;
    // The takeoff item a new count, length or area joins: the active one when it has that kind, else the
    // first of that kind, else a new one (its own undo step "New item").
    std::string category_for(OpenDoc& tab, CategoryKind kind);
    // A markup of the current style, not yet added.
    Annotation new_annotation(OpenDoc& tab, std::uint32_t page, AnnotationKind kind, std::vector<Point> pts) const;

    // Editing the selection.
    Clipboard clipboard;
    void select_all(OpenDoc& tab);
    void copy(OpenDoc& tab);
    void paste(OpenDoc& tab, bool offset);
    void nudge(OpenDoc& tab, float dx, float dy);
    void delete_selection(OpenDoc& tab);
    void confirm_selection(OpenDoc& tab);
    void move_selection_to(OpenDoc& tab, const std::string& category_id);
    // Locks every selected item, or unlocks them all when any is locked.
    void toggle_lock(OpenDoc& tab);
    [[nodiscard]] static bool any_locked(OpenDoc& tab);
    [[nodiscard]] static bool any_pending(OpenDoc& tab);
    void start_text_edit(OpenDoc& tab, const std::string& id);
    void commit_text(OpenDoc& tab);
    // The keys of the frame: Escape, Delete, select all, copy, cut, paste, duplicate and the arrows; none
    // while a text field has the focus or a dialog is open.
    void keys(OpenDoc& tab, const CanvasInput& in);
    // Fits the page into the canvas rectangle with a margin of 24 points on each side.
    static void fit_page(OpenDoc& tab);

    // The picture of a frame: what lies under the items, the items (kept by the canvas and reused while
    // nothing they depend on changed), and what lies over them. The items are placed relative to the sheet's
    // top-left corner so that a pan reuses them: `items_offset` (that corner on the screen) places them;
    // `items_generation` changes whenever they are painted anew. The selection does not paint them anew: the
    // selected items are painted highlighted in `selected` (anew whenever `selected_generation` changes), and
    // `runs` give the items in painting order as pieces of the two lists, the selected items in place of
    // their unselected look.
    struct Run {
        bool selected = false;  // a piece of `selected`, else of `items`
        std::size_t begin = 0, end = 0;
    };
    struct Picture {
        geom::Shapes under;
        const geom::Shapes* items = nullptr;
        const geom::Shapes* selected = nullptr;
        std::span<const Run> runs;
        Vec2 items_offset;
        std::uint64_t items_generation = 0, selected_generation = 0;
        geom::Shapes over;
        // The shapes of `runs` in painting order, relative to the sheet's top-left corner.
        template <class Fn>
        void each_item(Fn&& fn) const {
            for (const Run& r : runs) {
                const geom::Shapes& list = r.selected ? *selected : *items;
                for (std::size_t i = r.begin; i < r.end; ++i) fn(list[i]);
            }
        }
    };
    void paint_picture(OpenDoc& tab, const CanvasColours& colours, const CanvasInput& in, const MeasureText& measure,
                       Picture& picture, FrameIO& io);
    // The whole picture of the frame as one list: background, loading view or page with its images, items, search hits,
    // the agent's focus, previews and the snap marker.
    void paint(OpenDoc& tab, const CanvasColours& colours, const CanvasInput& in, const MeasureText& measure,
               geom::Shapes& out, FrameIO& io);
    // The items of the current page (annotations, measurements, marks with badges, labels, calibration lines,
    // viewports) in screen points, under one lock of the document.
    void paint_items(OpenDoc& tab, const CanvasColours& colours, Clock::time_point now, const MeasureText& measure,
                     geom::Shapes& out);
    // The texts of text boxes, callouts and stamps.
    void paint_annotation_text(OpenDoc& tab, const MeasureText& measure, geom::Shapes& out);
    // One rounded label centred on `centre`.
    static void pill(geom::Shapes& out, const MeasureText& measure, std::string text, Rgba colour, bool solid,
                     Vec2 centre);

private:
    // What the painted items depend on besides the takeoff; the pan only moves them (see `items_reach_`).
    struct ItemsKey {
        const void* doc = nullptr;
        std::uint64_t openings = 0, changes = 0;
        std::uint32_t page = 0;
        float zoom = 0;
        ScreenRect rect;
        bool badges = true, cull = true;
        Rgba highlight, scale;
        friend bool operator==(const ItemsKey&, const ItemsKey&) = default;
    };
    std::optional<ItemsKey> items_key_;
    geom::Shapes items_;  // relative to the sheet's top-left corner on the screen
    // The area, relative to the same corner, that `items_` hold every item of (culling skipped the rest):
    // they serve any pan that keeps the canvas inside it.
    ScreenRect items_reach_;
    std::uint64_t items_generation_ = 0;
    // Where each painted item lies in `items_`: a measurement has two places, its shapes and its label.
    enum class SpanKind : std::uint8_t { Annotation, Measurement, Label, Mark };
    struct ItemSpan {
        SpanKind kind;
        std::uint32_t index;  // in the takeoff's list of that kind
        std::size_t begin, end;
    };
    std::vector<ItemSpan> item_spans_;
    // The selected items highlighted, and the runs of the picture, for the items' generation and the selection
    // they were painted for.
    geom::Shapes selected_;
    std::vector<Run> runs_;
    std::uint64_t selected_generation_ = 0;
    std::optional<std::pair<std::uint64_t, std::set<std::string>>> selected_key_;

    void cached_items(OpenDoc& tab, const CanvasColours& colours, Clock::time_point now, const MeasureText& measure,
                      Vec2 origin, Picture& picture);
    // The items relative to the sheet's top-left corner, culled to `reach` (relative to the same corner), from
    // the locked document; the selected ones highlighted only with `selection`. With `spans` it notes where each
    // item went.
    void paint_items_of(const Document& doc, OpenDoc& tab, const CanvasColours& colours, Clock::time_point now,
                        const MeasureText& measure, const ScreenRect& reach, bool selection, geom::Shapes& out,
                        std::vector<ItemSpan>* spans);
    // The selected items among the painted ones, highlighted, and the runs of the picture.
    void paint_selected(const Document& doc, OpenDoc& tab, const CanvasColours& colours, const MeasureText& measure);
    void select_frame(OpenDoc& tab, const CanvasInput& in, const PointerResponse& r, std::optional<Vec2> pointer);
    void paint_previews(OpenDoc& tab, const CanvasColours& colours, const CanvasInput& in,
                        const MeasureText& measure, geom::Shapes& out);
    std::optional<Point> anchor() const;
};

// A new takeoff item of `kind` for the takeoff `d` (not yet added): a fresh id with the prefix "c", the name
// "Count {n}", "Length {n}" or "Area {n}" numbered after the items of that kind, and the next colour of the cycle.
Category new_category(const TakeoffData& d, CategoryKind kind);

// The measurement quantity text shown in labels: the number, two spaces and the quantity.
std::string measurement_label(const Measurement& m, const TakeoffData& data, std::uint32_t number, double sx,
                              double sy);
// A viewport's label: "{name} · {distance} {unit}", the distance with at most three decimals.
std::string viewport_label(const Viewport& v);

}  // namespace plenk
