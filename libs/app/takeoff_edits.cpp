// What the right panel does to the takeoff, apart from drawing it.
#include <algorithm>
#include <cmath>
#include <type_traits>

#include <fmt/format.h>

#include "app/right_panel.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"

namespace plenk {

namespace {

// Calls `fn` with the mark, measurement or annotation of that id, if there is one.
template <class Fn>
void with_item(TakeoffData& d, std::string_view id, Fn&& fn) {
    // The three lists hold different types, so the search is a generic lambda; it returns whether
    // it found the id.
    auto visit = [&](auto& list) {
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& x) { return x.id == id; });
        if (it == list.end()) return false;
        fn(*it);
        return true;
    };
    // The && stops at the first list holding the id, so `fn` runs at most once, and an id found
    // among the marks is not looked for in the other lists.
    if (!visit(d.marks) && !visit(d.measurements)) visit(d.annotations);
}

}  // namespace

std::optional<ScreenRect> RightPanel::field(std::string_view label) const {
    for (const auto& [name, rect] : fields) {
        if (name == label) return rect;
    }
    return std::nullopt;
}

// Names the preset that a page's scale agrees with, or spells out the calibrated ratio when none
// of the same unit does.
std::string describe_scale(const PageScale& scale, double page_width, double page_height) {
    // The scale's points are fractions of the page, so each axis is multiplied by its own page
    // side before the length is taken.
    const double dx = page_width * (scale.p2.x - scale.p1.x), dy = page_height * (scale.p2.y - scale.p1.y);
    const double length = std::sqrt(dx * dx + dy * dy);
    // Two coinciding points would make the division below one by zero.
    if (length == 0) return "Invalid scale";
    // 72 page units make an inch: points 144 apart that stand for 8 ft are 2 inches of paper, so 4
    // ft per inch.
    const double per_inch = scale.distance / (length / 72);
    for (const ScalePreset& preset : ScalePreset::all()) {
        if (preset.unit != scale.unit) continue;
        const double r = preset.real_units / preset.paper_inches;
        // The tolerance is relative, 0.2 %: against a preset of 4 ft per inch, a measured 4.007
        // still gets its label and 4.01 does not. The first preset that fits wins.
        if (std::abs(r - per_inch) / per_inch < 0.002) return std::string(preset.label);
    }
    if (scale.unit == "ft") return fmt::format("1\" = {:.2f}' (calibrated)", per_inch);
    return fmt::format("1 in paper = {:.3f} {} (calibrated)", per_inch, scale.unit);
}

std::string money(double value) { return units::group_thousands(list::cost_text(value)); }

// Only the text is reshaped, with no change of time zone: "2024-05-01T08:30:00Z" would read
// "2024-05-01 08:30:00".
std::string created_text(std::int64_t ms) {
    std::string t = time::iso_from_ms(ms);
    std::replace(t.begin(), t.end(), 'T', ' ');
    if (t.ends_with('Z')) t.pop_back();
    return t;
}

std::string volume_text(const SummaryLine& line, const DisplaySettings& display) {
    // The line's unit may be an area: "ft²" is cut back to "ft" here and becomes "ft³" below. The
    // sign takes more than one byte, hence the cut by its size.
    std::string unit = line.unit;
    while (unit.ends_with("²")) unit.resize(unit.size() - std::string_view("²").size());
    // Works on a copy, so volumes read as decimals with two places whatever length format the user
    // has set.
    DisplaySettings decimal = display;
    decimal.length_format = LengthFormat::Decimal;
    decimal.precision = 2;
    return units::format_quantity(unit + "³", decimal, line.volume.value_or(0));
}

std::vector<std::string> quantity_details(const Quantity& q, const DisplaySettings& display) {
    std::vector<std::string> out;
    if (q.perimeter) {
        out.push_back("Perimeter " + units::group_thousands(units::format_quantity(q.length_unit, display, *q.perimeter)));
    }
    if (q.volume) {
        out.push_back("Volume " + units::group_thousands(units::format_quantity(q.length_unit + "³", display, *q.volume)));
        // A cubic yard is 3 × 3 × 3 = 27 cubic feet, so 54 ft³ adds the line "= 2.00 yd³".
        if (q.length_unit == "ft") out.push_back(fmt::format("= {:.2f} yd³", *q.volume / 27));
    }
    return out;
}

// An item without a kind counts. Perimeter survives only when it is already the current tool; a
// length item picked under another tool gets Length.
Tool tool_for(std::optional<CategoryKind> kind, Tool current) {
    switch (kind.value_or(CategoryKind::Count)) {
    case CategoryKind::Count: return Tool::Count;
    case CategoryKind::Length: return current == Tool::Perimeter ? Tool::Perimeter : Tool::Length;
    case CategoryKind::Area: return Tool::Area;
    }
    return Tool::Count;
}

// Being the canvas's active item is not enough: the id can stay set while a tool such as Select is
// in hand, and the item then does not show as active.
bool item_active(const Canvas& canvas, std::string_view id) {
    if (canvas.active_item != id) return false;
    switch (canvas.tool) {
    case Tool::Count:
    case Tool::Length:
    case Tool::Perimeter:
    case Tool::Area:
    case Tool::RectangleArea:
    case Tool::Volume:
    case Tool::FollowLine: return true;
    default: return false;
    }
}

// Because of that, toggling an item that is set but has no drawing tool in hand takes its tool up
// again instead of switching it off.
void toggle_item(Canvas& canvas, OpenDoc& tab, const Category& item) {
    if (item_active(canvas, item.id)) {
        canvas.active_item.reset();
        canvas.choose(Tool::Select, &tab);
    } else {
        canvas.active_item = item.id;
        canvas.choose(tool_for(item.kind, canvas.tool), &tab);
    }
}

std::string new_item(OpenDoc& tab, Canvas& canvas, RightPanel& panel, CategoryKind kind) {
    Category c;
    {
        // One lock covers both making the category from the data and adding it; it is released
        // before the canvas chooses a tool.
        auto g = tab.doc->lock();
        c = new_category(g->data, kind);
        g->edit("New item", [&](TakeoffData& d) { d.categories.push_back(c); });
    }
    canvas.active_item = c.id;
    // Passing Select as the current tool makes a new length item start with Length, even if
    // Perimeter was in use.
    canvas.choose(tool_for(kind, Tool::Select), &tab);
    panel.renaming = c.id;
    panel.rename_text = c.name;
    panel.focus_rename = true;
    return c.id;
}

void add_from_chest(OpenDoc& tab, Canvas& canvas, const Category& entry) {
    Category c = entry;
    // Marks refer to their category by id, so a fresh one keeps two copies of the same chest entry
    // apart.
    c.id = new_id("c");
    tab.doc->lock()->edit("Add from Tool Chest", [&](TakeoffData& d) { d.categories.push_back(c); });
    canvas.active_item = c.id;
    canvas.choose(tool_for(c.kind, Tool::Select), &tab);
}

void save_to_chest(Settings& settings, const Category& item) {
    // Copied before the erase below, so the item may itself be an entry of the chest.
    Category c = item;
    c.legend_crop.reset();
    c.legend_region.reset();
    // The chest holds one entry per name: saving under a name it has replaces that entry and puts
    // the new one last.
    std::erase_if(settings.tool_chest, [&](const Category& x) { return x.name == c.name; });
    settings.tool_chest.push_back(std::move(c));
    settings.save();
}

void delete_item(OpenDoc& tab, Canvas& canvas, const std::string& id) {
    // The category goes in the same edit as its marks and measurements, so none is left pointing
    // at a missing item.
    tab.doc->lock()->edit("Delete item", [&](TakeoffData& d) {
        std::erase_if(d.categories, [&](const Category& c) { return c.id == id; });
        std::erase_if(d.marks, [&](const Mark& m) { return m.category_id == id; });
        std::erase_if(d.measurements, [&](const Measurement& m) { return m.category_id == id; });
    });
    if (canvas.active_item == id) canvas.active_item.reset();
}

// Covers the item's marks on every page, whatever their status; measurements are not touched.
void confirm_item_marks(OpenDoc& tab, const std::string& id) {
    tab.doc->lock()->edit("Confirm AI marks", [&](TakeoffData& d) {
        for (Mark& m : d.marks) {
            if (m.category_id == id) m.status = MarkStatus::Confirmed;
        }
    });
}

// Returns true only when the name changed; blank text, an unknown id and the same name leave the
// document without an edit.
bool rename_item(OpenDoc& tab, const std::string& id, std::string_view text) {
    const std::string name(utf8::trim_spaces(text));
    if (name.empty()) return false;
    // Held from the comparison through the edit, so both see the same data.
    auto g = tab.doc->lock();
    // A name left as it was (the field closed with Return or Escape as it opened) is no step.
    const Category* item = g->data.category(id);
    if (item == nullptr || item->name == name) return false;
    g->edit("Rename item", [&](TakeoffData& d) {
        for (Category& c : d.categories) {
            if (c.id == id) c.name = name;
        }
    });
    return true;
}

void set_preset_scale(OpenDoc& tab, const ScalePreset& preset) {
    const PageScale scale = preset.to_page_scale(tab.page, tab.page_size(tab.page).first);
    tab.doc->lock()->edit("Set scale", [&](TakeoffData& d) {
        // A page has one scale, so the old one goes before the new one is added.
        std::erase_if(d.page_scales, [&](const PageScale& s) { return s.page == scale.page; });
        d.page_scales.push_back(scale);
    });
}

// Copies the current page's scale to the other pages of the same size, replacing theirs; does
// nothing when this page has none.
void scale_all_pages(OpenDoc& tab) {
    const auto size = tab.page_size(tab.page);
    auto g = tab.doc->lock();
    const PageScale* own = g->data.scale_for(tab.page);
    if (!own) return;
    // `own` points into the list that the edit erases from and appends to, so the value is copied
    // first.
    const PageScale scale = *own;
    g->edit("Scale all pages", [&](TakeoffData& d) {
        for (std::uint32_t p = 1; p <= tab.page_count(); ++p) {
            // Pages count from 1 and `page_sizes` from 0: page 3 is `page_sizes[2]`. The scale's
            // points are page fractions, so on a page of another size they would span a different
            // length.
            if (p == tab.page || tab.page_sizes[p - 1] != size) continue;
            std::erase_if(d.page_scales, [&](const PageScale& s) { return s.page == p; });
            PageScale copy = scale;
            copy.page = p;
            d.page_scales.push_back(copy);
        }
    });
}

void select_item_on_page(OpenDoc& tab, const std::string& id) {
    // The ids are gathered under the lock and the selection is changed after its release. It
    // replaces the earlier selection, even when the item has nothing on this page.
    std::vector<std::string> ids;
    {
        auto g = tab.doc->lock();
        for (const Mark& m : g->data.marks) {
            if (m.page == tab.page && m.category_id == id) ids.push_back(m.id);
        }
        for (const Measurement& m : g->data.measurements) {
            if (m.page == tab.page && m.category_id == id) ids.push_back(m.id);
        }
    }
    Canvas::select_clear(tab);
    for (const auto& i : ids) Canvas::select_add(tab, i);
}

// Gives a copy, usable after the lock is gone, and only when exactly one thing is selected.
std::optional<SelectedItem> selected_item(OpenDoc& tab) {
    if (tab.selection.size() != 1) return std::nullopt;
    const std::string id = *tab.selection.begin();
    std::optional<SelectedItem> out;
    {
        auto g = tab.doc->lock();
        with_item(g->data, id, [&](const auto& item) { out = item; });
    }
    // The selected id is no longer in the document, so the stale selection is dropped.
    if (!out) Canvas::select_clear(tab);
    return out;
}

// Takes no lock and records no edit itself; that is up to the caller. Blank text removes the note,
// while other text is kept with its outer spaces.
void change_note(TakeoffData& d, const std::string& id, const std::string& text) {
    with_item(d, id, [&](auto& item) {
        if (utf8::trim_spaces(text).empty()) {
            item.note.reset();
        } else {
            item.note = text;
        }
    });
}

void change_field(TakeoffData& d, const std::string& id, const std::string& field, const std::string& text) {
    with_item(d, id, [&](auto& item) {
        // The lambda is compiled for all three types; for annotations this body is left out, so
        // their ids change nothing.
        if constexpr (!std::is_same_v<std::decay_t<decltype(item)>, Annotation>) {
            // Only truly empty text removes the field; unlike in a note, spaces alone are stored.
            if (!text.empty()) {
                if (!item.fields) item.fields.emplace();
                (*item.fields)[field] = text;
            } else if (item.fields) {
                item.fields->erase(field);
                // Removing the last field clears the whole map, so an item has either no map or
                // one with entries after a removal.
                if (item.fields->empty()) item.fields.reset();
            }
        }
    });
}

}  // namespace plenk
