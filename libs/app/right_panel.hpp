// The right panel's state and what its Takeoff and Properties tabs do to the takeoff, apart from the drawing:
// the scale texts, costs, the takeoff items' edits (new, from the tool chest, rename, confirm, delete), page
// scales from presets, the selected item, notes and custom values. Nothing here calls the GUI toolkit; every
// function locks the tab's document only for one read or one edit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/canvas.hpp"
#include "app/docstate.hpp"
#include "app/settings.hpp"
#include "core/list.hpp"
#include "core/model.hpp"
#include "core/units.hpp"

namespace plenk {

// A panel field in the middle of an edit: the document's gesture it opened (one undo step for the whole
// gesture, see field_gesture.hpp) and the toolkit id of the field holding it.
struct FieldHold {
    std::weak_ptr<SharedDocument> doc;
    std::uint32_t owner = 0;
};

// The right panel's state kept between frames; the shown tab is `VavivirEra::right_tab`.
struct RightPanel {
    std::optional<std::string> renaming;  // the takeoff item whose name field is open
    std::string rename_text;
    std::optional<FieldHold> hold;
    // Where the named fields were drawn in the last frame (screen points), by label.
    std::vector<std::pair<std::string, ScreenRect>> fields;

    bool focus_rename = false;  // the name field asks for the keyboard until it has it

    // The Takeoff tab's quantity summary, worked out once per state of the document shown (its lines cover the
    // whole takeoff, whatever the page).
    struct Summary {
        std::weak_ptr<SharedDocument> doc;
        std::uint64_t serial = 0;
        std::uint64_t changes = 0;
        std::vector<SummaryLine> lines;
    };
    std::optional<Summary> summary;
    // The summaries of the drawings shown before (most recent first, a few at most): switching back to a tab
    // works out nothing while its takeoff did not change.
    std::vector<Summary> kept_summaries;
    static constexpr std::size_t kKeptSummaries = 3;
    // On a large takeoff the summary after a change is worked out on a thread of its own from the shared takeoff
    // (right_panel.cpp); the lines last worked out stay shown until it is done.
    static constexpr std::size_t kInlineSummaryItems = 20000;
    struct SummaryBuild;
    std::shared_ptr<SummaryBuild> summary_build;

    // The field's rectangle of the last frame, if it was drawn.
    [[nodiscard]] std::optional<ScreenRect> field(std::string_view label) const;

    // The Takeoff tab (page scale, takeoff items, costs) and the Properties tab (the selection, or the
    // defaults of the markup tool in use), each in a vertical scroll area of the current window.
    void takeoff(OpenDoc& tab, Canvas& canvas, Settings& settings, const Palette& p);
    // Brings `summary` up to the takeoff shown (at once, or by a build on another thread).
    void refresh_summary(OpenDoc& tab);
    void properties(OpenDoc& tab, Canvas& canvas, const Palette& p);
};

// Twelve colours offered for markups and takeoff items, and the stamp texts of the style editor.
inline constexpr std::string_view kSwatchColours[12] = {"#E8531A", "#F87171", "#FBBF24", "#A3E635",
                                                         "#34D399", "#22D3EE", "#4CC2FF", "#3B82F6",
                                                         "#A78BFA", "#F472B6", "#64748B", "#111827"};
inline constexpr std::string_view kStampTexts[7] = {"APPROVED",        "REVIEWED",        "REVISE",         "REJECTED",
                                                    "VERIFY IN FIELD", "NOT IN CONTRACT", "FOR INFORMATION"};

// The name of a page scale: a preset's label when the scale matches one within 0.2 %, else the calibrated
// ratio ("1\" = 4.24' (calibrated)", "1 in paper = 4.000 m (calibrated)"); "Invalid scale" for a line of no
// length. Page size in PDF points.
std::string describe_scale(const PageScale& scale, double page_width, double page_height);

// A sum of money with two decimals and thousands grouped, without the currency sign: "1,234.50".
std::string money(double value);

// The creation time as "2025-03-01 14:05:09".
std::string created_text(std::int64_t ms);

// The volume of a summary line in cubic units ("12.40 ft³"), always decimal with two decimals.
std::string volume_text(const SummaryLine& line, const DisplaySettings& display);

// The lines of a measurement's quantity box below its value: "Perimeter {p}", "Volume {v}", "= {x} yd³".
std::vector<std::string> quantity_details(const Quantity& q, const DisplaySettings& display);

// The takeoff tool of an item's kind; a length item keeps Perimeter when that is the tool already.
Tool tool_for(std::optional<CategoryKind> kind, Tool current);
// Whether the takeoff item is the canvas's active item under one of the takeoff tools.
bool item_active(const Canvas& canvas, std::string_view id);
// A click on an item row: makes it the active item with its tool, or, when it is active, goes back to Select.
void toggle_item(Canvas& canvas, OpenDoc& tab, const Category& item);

// Edits of the Takeoff tab, each one undoable step with its label.
std::string new_item(OpenDoc& tab, Canvas& canvas, RightPanel& panel, CategoryKind kind);  // "New item"
void add_from_chest(OpenDoc& tab, Canvas& canvas, const Category& entry);                  // "Add from Tool Chest"
// Saves a copy without its legend to the tool chest, replacing entries of the same name; the takeoff is unchanged.
void save_to_chest(Settings& settings, const Category& item);
void delete_item(OpenDoc& tab, Canvas& canvas, const std::string& id);             // "Delete item"
void confirm_item_marks(OpenDoc& tab, const std::string& id);                      // "Confirm AI marks"
// "Rename item": false, and no step, for a blank name or the name the item has.
bool rename_item(OpenDoc& tab, const std::string& id, std::string_view text);
void set_preset_scale(OpenDoc& tab, const ScalePreset& preset);                     // "Set scale"
void scale_all_pages(OpenDoc& tab);                                                 // "Scale all pages"
// The marks and measurements of the item on the current page become the selection.
void select_item_on_page(OpenDoc& tab, const std::string& id);

// The one selected item, copied out; when its id names nothing any more the selection is emptied.
using SelectedItem = std::variant<Mark, Measurement, Annotation>;
std::optional<SelectedItem> selected_item(OpenDoc& tab);

// Changes of the note and of a custom value of the item with that id, to run inside the edits "Note" and
// "Field": a blank note is none, an empty value removes the field's entry. An id that names nothing changes
// nothing.
void change_note(TakeoffData& d, const std::string& id, const std::string& text);
void change_field(TakeoffData& d, const std::string& id, const std::string& field, const std::string& text);

}  // namespace plenk
