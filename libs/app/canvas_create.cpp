// Turning the canvas's finished gestures into takeoff items, and the edits of the selection.
#include <algorithm>
#include <array>
#include <cmath>

#include "app/canvas.hpp"
#include "core/time.hpp"

namespace plenk {

namespace {

// Stores finished pointer gestures as marks, measurements and annotations in the open document,
// and applies selection commands to them. A gesture fills `points`, runs the `on_create` hook
// where one is set, finds or makes a category if the item needs one, then adds the item through
// `edit` on the locked document. Helpers such as `category_for` and `new_annotation` take the
// document lock themselves, so they are called before the caller takes its own. Coordinates are
// fractions of the page, turned into page units by multiplying with the page size. Questions and
// messages for the user are queued in `requests`.
constexpr std::array<std::string_view, 8> kItemColours{"#4CC2FF", "#34D399", "#FBBF24", "#A78BFA",
                                                       "#F87171", "#F472B6", "#22D3EE", "#A3E635"};

// A category without a kind is treated as Count, so it can receive marks but not lengths or areas.
CategoryKind kind_of(const Category& c) { return c.kind.value_or(CategoryKind::Count); }

std::string_view kind_name(CategoryKind k) {
    switch (k) {
        case CategoryKind::Count: return "Count";
        case CategoryKind::Length: return "Length";
        case CategoryKind::Area: return "Area";
    }
    return "Count";
}

// Relies on the markup tools coming first in `Tool`, with Stamp last among them. A tool added
// before Stamp becomes a markup tool by that alone.
bool markup_tool(Tool t) { return static_cast<std::uint8_t>(t) <= static_cast<std::uint8_t>(Tool::Stamp); }

// The cast carries the number over unchanged, so the markup tools must stay in the same order as
// the values of `AnnotationKind`. Use it only for tools that pass `markup_tool`.
AnnotationKind annotation_kind(Tool t) { return static_cast<AnnotationKind>(static_cast<std::uint8_t>(t)); }

// A separate copy of the selection, so it stays valid when the selection itself is cleared.
IdSet id_set(const OpenDoc& tab) { return {tab.selection.begin(), tab.selection.end()}; }

}  // namespace

// Tries the active item first, then the first category of the right kind, and only then creates
// one. The last two cases also make the result active: with a Count item active, drawing a length
// switches to a Length item, and the next length reuses it. The id is returned by value, so it
// outlives the lock.
std::string Canvas::category_for(OpenDoc& tab, CategoryKind kind) {
    {
        auto g = tab.doc->lock();
        const TakeoffData& d = g->data;
        if (active_item) {
            if (const Category* c = d.category(*active_item); c && kind_of(*c) == kind) return c->id;
        }
        for (const Category& c : d.categories) {
            if (kind_of(c) == kind) {
                active_item = c.id;
                return c.id;
            }
        }
    }
    // One lock covers both building and adding the category, so its number and colour are worked
    // out from the same list it joins.
    auto g = tab.doc->lock();
    Category c = new_category(g->data, kind);
    g->edit("New item", [&](TakeoffData& d) { d.categories.push_back(c); });
    active_item = c.id;
    return c.id;
}

// Only builds the category; the caller has to add it to the data. The number counts categories of
// the same kind: with two Count items present, the next is "Count 3".
Category new_category(const TakeoffData& d, CategoryKind kind) {
    Category c;
    c.id = new_id("c");
    const auto same = std::count_if(d.categories.begin(), d.categories.end(),
                                    [&](const Category& x) { return kind_of(x) == kind; });
    c.name = std::string(kind_name(kind)) + " " + std::to_string(same + 1);
    // The colour follows the total over all kinds, not the number in the name. With 8 colours, the
    // ninth category (size 8, 8 % 8 = 0) starts again at the first.
    c.color = kItemColours[d.categories.size() % kItemColours.size()];
    c.kind = kind;
    return c;
}

// Builds the annotation without storing it. It starts from the canvas's current style, then
// overrides what differs by kind: highlights use their own colour, text has no stroke width, and
// stamps carry the stamp text.
Annotation Canvas::new_annotation(OpenDoc& tab, std::uint32_t page, AnnotationKind kind,
                                  std::vector<Point> pts) const {
    Annotation a;
    a.id = new_id("an");
    a.page = page;
    a.kind = kind;
    a.points = std::move(pts);
    a.style = style;
    if (kind == AnnotationKind::Highlight) a.style.stroke = highlight_color;
    if (kind == AnnotationKind::Text) a.style.width = 0;
    if (kind == AnnotationKind::Stamp) a.text = stamp_text;
    a.meta = tab.doc->lock()->new_meta();
    return a;
}

// The hook sees the click in `points`, but the mark is built from `p`, so changes the hook makes
// to `points` do not move it.
void Canvas::place_count(OpenDoc& tab, Point p) {
    points = {p};
    if (on_create) on_create(*this, tab, "count");
    points.clear();
    const std::string category = category_for(tab, CategoryKind::Count);
    const auto [pw, ph] = tab.page_size(tab.page);
    Mark m;
    m.id = new_id("m");
    m.category_id = category;
    m.page = tab.page;
    // The mark is 18 page units square whatever the page size. On a page 600 wide, `w` is 18 / 600
    // = 0.03.
    m.w = 18 / pw;
    m.h = 18 / ph;
    // Centres the mark on the click but keeps it on the page: with w = 0.03, a click at x = 0.005
    // gives -0.01, clamped to 0. The inner max keeps the upper bound from dropping below 0 on a
    // page smaller than the mark, which `std::clamp` does not allow.
    m.x = std::clamp(p.x - m.w / 2, 0.0, std::max(0.0, 1 - m.w));
    m.y = std::clamp(p.y - m.h / 2, 0.0, std::max(0.0, 1 - m.h));
    m.source = Source::User;
    m.status = MarkStatus::Confirmed;
    auto g = tab.doc->lock();
    m.meta = g->new_meta();
    g->edit("Count", [&](TakeoffData& d) { d.marks.push_back(std::move(m)); });
}

// Ends a gesture made of separate points. The hook runs before the points are taken, so its
// changes to them count. Outside calibration, a gesture with too few points is dropped and its
// points are still cleared.
void Canvas::finish_points(OpenDoc& tab) {
    if (on_create && tool != Tool::Calibrate) on_create(*this, tab, "points");
    // A whole calibration line stays on the canvas while its dialog asks for its length, and after Cancel; setting the
    // scale clears it.
    std::vector<Point> pts = tool == Tool::Calibrate && points.size() == 2 ? points : std::exchange(points, {});
    // Counted before `pts` is moved into an item, since its size can't be relied on afterwards.
    const std::size_t n = pts.size();
    // Consumes `pts`, so it can run once per gesture. The category is settled before the lock is
    // taken, and the id is copied before the measurement is moved away. Callers check the point
    // count first, so a gesture that is too short creates no category either.
    auto measure = [&](MeasurementType type, std::optional<CategoryKind> kind, bool closed, std::string_view label) {
        Measurement m;
        if (kind) m.category_id = category_for(tab, *kind);
        m.id = new_id("ms");
        m.page = tab.page;
        m.type = type;
        m.points = std::move(pts);
        m.closed = closed;
        auto g = tab.doc->lock();
        m.meta = g->new_meta();
        const std::string id = m.id;
        g->edit(label, [&](TakeoffData& d) { d.measurements.push_back(std::move(m)); });
        return id;
    };
    auto markup = [&](Tool t) {
        Annotation a = new_annotation(tab, tab.page, annotation_kind(t), std::move(pts));
        tab.doc->lock()->edit(tool_info(t).label, [&](TakeoffData& d) { d.annotations.push_back(std::move(a)); });
    };
    switch (tool) {
        case Tool::Length:
        case Tool::Perimeter:
            if (n >= 2) {
                // Both tools store a Length; Perimeter differs only in being closed, so two points
                // are enough for either.
                measure(MeasurementType::Length, CategoryKind::Length, tool == Tool::Perimeter, tool_info(tool).label);
            }
            break;
        case Tool::Area:
        case Tool::Volume:
            if (n >= 3) {
                const std::string id =
                    measure(MeasurementType::Area, CategoryKind::Area, false, tool_info(tool).label);
                // A volume is stored as an area at once. The request carries its id so that the
                // depth can be asked for afterwards.
                if (tool == Tool::Volume) requests.push_back(canvas_request::Depth{id});
            }
            break;
        case Tool::Angle:
            // An angle needs exactly three points and belongs to no category.
            if (n == 3) measure(MeasurementType::Angle, std::nullopt, false, "Angle");
            break;
        case Tool::Cutout:
            if (n >= 3) {
                // The outline is added to an existing measurement rather than stored as its own
                // item. With no target, it is dropped without an edit.
                if (const auto target = cutout_target(tab)) {
                    tab.doc->lock()->edit("Cutout", [&](TakeoffData& d) {
                        for (Measurement& m : d.measurements) {
                            if (m.id == *target) m.cutouts.push_back(std::move(pts));
                        }
                    });
                }
            }
            break;
        case Tool::Calibrate:
            if (n == 2) requests.push_back(canvas_request::Calibrate{tab.page, pts[0], pts[1]});
            break;
        case Tool::Cloud:
        case Tool::Polygon:
            if (n >= 3) markup(tool);
            break;
        case Tool::Polyline:
            if (n >= 2) markup(tool);
            break;
        default:
            break;
    }
}

void Canvas::finish_shape(OpenDoc& tab, Point a, Point b) {
    const auto [w, h] = tab.page_size(tab.page);
    // Ignores an accidental click or tiny drag, but only if both sides are under 2 page units, so
    // a long flat line still passes. On a 600 by 800 page, a drag of 0.003 by 0.002 is 1.8 by 1.6
    // units and is dropped. Text boxes and stamps are exempt, so a plain click places them.
    if (std::abs(b.x - a.x) * w < 2 && std::abs(b.y - a.y) * h < 2 && tool != Tool::TextBox && tool != Tool::Stamp) {
        return;
    }
    points = {a, b};
    if (on_create) on_create(*this, tab, "shape");
    points.clear();
    const double left = std::min(a.x, b.x), top = std::min(a.y, b.y);
    const double right = std::max(a.x, b.x), bottom = std::max(a.y, b.y);
    if (tool == Tool::RectangleArea) {
        Measurement m;
        m.category_id = category_for(tab, CategoryKind::Area);
        m.id = new_id("ms");
        m.page = tab.page;
        m.type = MeasurementType::Area;
        m.points = {{left, top}, {right, top}, {right, bottom}, {left, bottom}};
        auto g = tab.doc->lock();
        m.meta = g->new_meta();
        g->edit("Area", [&](TakeoffData& d) { d.measurements.push_back(std::move(m)); });
    } else if (tool == Tool::Viewport) {
        requests.push_back(canvas_request::NewViewport{tab.page, left, top, right - left, bottom - top});
    } else if (markup_tool(tool)) {
        const bool line = tool == Tool::Line || tool == Tool::Arrow;
        // Lines and arrows keep the start and end as drawn, because sorting the corners would lose
        // their direction and slope. Other shapes are stored as top left and bottom right,
        // whichever way they were dragged.
        std::vector<Point> pts = line ? std::vector<Point>{a, b} : std::vector<Point>{{left, top}, {right, bottom}};
        Annotation an = new_annotation(tab, tab.page, annotation_kind(tool), std::move(pts));
        const std::string id = an.id;
        tab.doc->lock()->edit(tool_info(tool).label, [&](TakeoffData& d) { d.annotations.push_back(std::move(an)); });
        // The annotation must already be stored, because `start_text_edit` looks it up by id.
        if (tool == Tool::TextBox) start_text_edit(tab, id);
    }
}

// The point order is fixed: the two box corners, then the tip. They are read back from `points`
// after the hook, so its changes are kept.
void Canvas::finish_callout(OpenDoc& tab, std::pair<Point, Point> box, Point tip) {
    points = {box.first, box.second, tip};
    if (on_create) on_create(*this, tab, "callout");
    Annotation an = new_annotation(tab, tab.page, AnnotationKind::Callout, std::exchange(points, {}));
    const std::string id = an.id;
    tab.doc->lock()->edit("Callout", [&](TakeoffData& d) { d.annotations.push_back(std::move(an)); });
    start_text_edit(tab, id);
}

void Canvas::finish_ink(OpenDoc& tab, std::vector<Point> stroke) {
    points = std::move(stroke);
    if (on_create) on_create(*this, tab, "ink");
    // Checked after the hook, which may have changed the stroke. A single point is not stored.
    if (points.size() < 2) {
        points.clear();
        return;
    }
    Annotation an = new_annotation(tab, tab.page, AnnotationKind::Ink, std::exchange(points, {}));
    tab.doc->lock()->edit("Pen", [&](TakeoffData& d) { d.annotations.push_back(std::move(an)); });
}

// Makes a length from a line already in the drawing. Each early return comes before
// `category_for`, so a failed click leaves no empty category behind.
void Canvas::follow_line(OpenDoc& tab, Point p) {
    points = {p};
    if (on_create) on_create(*this, tab, "follow");
    points.clear();
    const auto index = tab.ensure_snap();
    // No index yet means the lines are still being read, which differs from an index that is ready
    // but empty.
    if (!index) {
        requests.push_back(canvas_request::Notice{"Reading the drawing\u2019s lines\u2026"});
        return;
    }
    if (index->empty()) {
        requests.push_back(canvas_request::Notice{"This sheet has no vector lines (scanned?). Use Length instead."});
        return;
    }
    // Dividing by the zoom keeps the reach about the same on screen: 15 at zoom 1, 5 at zoom 3.
    const auto hit = index->nearest(p.x, p.y, 1.5 * 10 / tab.zoom);
    if (!hit) {
        requests.push_back(canvas_request::Notice{"No drawing line there. Click right on a line."});
        return;
    }
    std::vector<Point> traced = index->follow(hit->segment, 0.75);
    if (traced.size() < 2) return;
    Measurement m;
    m.category_id = category_for(tab, CategoryKind::Length);
    m.id = new_id("ms");
    m.page = tab.page;
    m.type = MeasurementType::Length;
    m.points = std::move(traced);
    m.label = "Followed line";
    const std::string id = m.id;
    {
        auto g = tab.doc->lock();
        m.meta = g->new_meta();
        g->edit("Follow line", [&](TakeoffData& d) { d.measurements.push_back(std::move(m)); });
    }
    recent = {{id}, frame_now};
}

// ---------------------------------------------------------------------------------------------------------------
// Editing the selection.

void Canvas::select_all(OpenDoc& tab) {
    select_clear(tab);
    auto g = tab.doc->lock();
    const TakeoffData& d = g->data;
    for (const Mark& m : d.marks) {
        if (m.page == tab.page) select_add(tab, m.id);
    }
    for (const Measurement& m : d.measurements) {
        if (m.page == tab.page) select_add(tab, m.id);
    }
    for (const Annotation& a : d.annotations) {
        if (a.page == tab.page) select_add(tab, a.id);
    }
}

// The clipboard belongs to the canvas, not the tab, so a copy from one document can be pasted into
// another.
void Canvas::copy(OpenDoc& tab) { clipboard = tab.doc->lock()->data.clip(id_set(tab)); }

// Pastes onto the tab's current page, with one shared meta for the whole batch. The copies replace
// the selection, so a following nudge moves them and not the originals.
void Canvas::paste(OpenDoc& tab, bool offset) {
    if (clipboard.empty()) return;
    std::vector<std::string> made;
    {
        auto g = tab.doc->lock();
        const ItemMeta meta = g->new_meta();
        // An offset of one hundredth of the page each way keeps a duplicate from hiding its
        // original.
        const double o = offset ? 0.01 : 0;
        g->edit("Paste", [&](TakeoffData& d) { made = d.paste(clipboard, tab.page, meta, o, o); });
    }
    select_clear(tab);
    for (const std::string& id : made) select_add(tab, id);
}

void Canvas::nudge(OpenDoc& tab, float dx, float dy) {
    if (tab.selection.empty()) return;
    const auto [w, h] = tab.page_size(tab.page);
    // Turns a screen distance into a page fraction: 3 pixels on a page 600 wide at zoom 2 is 3 /
    // 1200 = 0.0025. The same key press therefore moves items less on the page when zoomed in.
    const double fx = dx / (w * tab.zoom), fy = dy / (h * tab.zoom);
    const IdSet ids = id_set(tab);
    tab.doc->lock()->edit("Nudge", [&](TakeoffData& d) { d.translate_ids(ids, fx, fy); });
}

void Canvas::delete_selection(OpenDoc& tab) {
    if (tab.selection.empty()) return;
    const IdSet ids = id_set(tab);
    std::size_t removed = 0;
    tab.doc->lock()->edit("Delete", [&](TakeoffData& d) { removed = d.delete_ids(ids); });
    select_clear(tab);
    // Compares with the copied ids, since the selection is already empty here. Kept items lose
    // their selection too.
    if (removed < ids.size()) requests.push_back(canvas_request::Notice{"Locked items were kept."});
}

// Only marks have a status to confirm; selected measurements and annotations are left as they are.
void Canvas::confirm_selection(OpenDoc& tab) {
    tab.doc->lock()->edit("Confirm", [&](TakeoffData& d) {
        for (Mark& m : d.marks) {
            if (tab.selection.contains(m.id)) m.status = MarkStatus::Confirmed;
        }
    });
}

void Canvas::move_selection_to(OpenDoc& tab, const std::string& category_id) {
    auto g = tab.doc->lock();
    const Category* c = g->data.category(category_id);
    if (!c) return;
    // The kind is copied out before the edit, so the change does not depend on a pointer into data
    // being edited.
    const CategoryKind kind = kind_of(*c);
    g->edit("Change item", [&](TakeoffData& d) {
        if (kind == CategoryKind::Count) {
            for (Mark& m : d.marks) {
                if (tab.selection.contains(m.id)) m.category_id = category_id;
            }
            return;
        }
        // Only measurements of the matching type move. With a length and an area selected,
        // choosing an Area item changes the area alone; angles match neither type and stay put.
        const MeasurementType type = kind == CategoryKind::Length ? MeasurementType::Length : MeasurementType::Area;
        for (Measurement& m : d.measurements) {
            if (tab.selection.contains(m.id) && m.type == type) m.category_id = category_id;
        }
    });
}

bool Canvas::any_locked(OpenDoc& tab) {
    auto g = tab.doc->lock();
    const TakeoffData& d = g->data;
    auto locked = [&](const auto& list) {
        return std::any_of(list.begin(), list.end(),
                           [&](const auto& x) { return x.meta.locked && tab.selection.contains(x.id); });
    };
    return locked(d.marks) || locked(d.measurements) || locked(d.annotations);
}

bool Canvas::any_pending(OpenDoc& tab) {
    auto g = tab.doc->lock();
    return std::any_of(g->data.marks.begin(), g->data.marks.end(), [&](const Mark& m) {
        return m.status == MarkStatus::Pending && tab.selection.contains(m.id);
    });
}

void Canvas::toggle_lock(OpenDoc& tab) {
    // One locked item is enough to make this an unlock: with one of three locked, all three end
    // unlocked, and a second call locks all three. It is decided before the edit, because
    // `any_locked` takes the lock itself and the answer must not shift as items change.
    const bool lock = !any_locked(tab);
    tab.doc->lock()->edit("Lock", [&](TakeoffData& d) {
        auto set = [&](auto& list) {
            for (auto& x : list) {
                if (tab.selection.contains(x.id)) x.meta.locked = lock;
            }
        };
        set(d.marks);
        set(d.measurements);
        set(d.annotations);
    });
}

// Loads the current text into the buffer; an annotation without text, or an unknown id, gives an
// empty one.
void Canvas::start_text_edit(OpenDoc& tab, const std::string& id) {
    text_buffer.clear();
    {
        auto g = tab.doc->lock();
        for (const Annotation& a : g->data.annotations) {
            if (a.id == id) text_buffer = a.text.value_or("");
        }
    }
    text_edit = id;
}

void Canvas::commit_text(OpenDoc& tab) {
    if (!text_edit) return;
    // Ends the edit before anything else, so a second call does nothing and every later return
    // leaves the editor closed.
    const std::string id = *std::exchange(text_edit, std::nullopt);
    std::string text = std::exchange(text_buffer, {});
    // An empty buffer counts as blank too, and blank text is stored as no text. Otherwise the text
    // is kept as typed, including outer spaces. The `unsigned char` matters because `std::isspace`
    // is undefined for negative values, which UTF-8 bytes can give.
    const bool blank = std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
    const std::optional<std::string> typed = blank ? std::nullopt : std::optional<std::string>(text);
    auto g = tab.doc->lock();
    // A text left as it was is no step.
    const auto it = std::find_if(g->data.annotations.begin(), g->data.annotations.end(),
                                 [&](const Annotation& a) { return a.id == id; });
    if (it == g->data.annotations.end() || it->text == typed) return;
    const std::int64_t now = g->new_meta().modified_at.value_or(0);
    g->edit("Edit text", [&](TakeoffData& d) {
        for (Annotation& a : d.annotations) {
            if (a.id != id) continue;
            a.text = typed;
            a.meta.modified_at = now;
        }
    });
}

// The order matters: select all comes before copy, and copy before delete, so a cut still has
// items to copy. Duplicate is a copy followed by an offset paste, so it also replaces the
// clipboard.
void Canvas::keys(OpenDoc& tab, const CanvasInput& in) {
    if (in.blocked || in.text_focus || !tab.opened) return;
    if (in.escape) escape(&tab);
    if (in.select_all) select_all(tab);
    if (in.copy || in.cut || in.duplicate) copy(tab);
    // While points are being placed, the Delete key leaves the selection alone; a cut is not held
    // back by them.
    if (in.cut || (in.del && points.empty())) delete_selection(tab);
    if (in.paste) paste(tab, false);
    if (in.duplicate) paste(tab, true);
    if (in.nudge.x != 0 || in.nudge.y != 0) nudge(tab, in.nudge.x, in.nudge.y);
}

void Canvas::fit_page(OpenDoc& tab) { tab.needs_fit = true; }

}  // namespace plenk
