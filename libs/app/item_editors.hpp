// The small editors the right panel's tabs are made of: a selected item's header row, the takeoff item
// picker, the note, markup style and custom column editors, the colour row, and the fields that edit the
// takeoff one undo step per gesture. Drawn with the GUI toolkit into the current window.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/field_gesture.hpp"
#include "app/right_panel.hpp"
#include "app/theme.hpp"

namespace plenk::editors {

ImVec4 vec(Rgba c);
// Vertical space of `h` points before the next item.
void space(float h);
// A label in a font family, size and colour.
void text(theme::Family family, float size, Rgba colour, std::string_view s);
// Records the last item's rectangle under `label` (RightPanel::fields).
void remember(RightPanel& panel, std::string_view label);

// Ends the gesture of a field the toolkit no longer holds (let go, or no longer drawn).
void settle(RightPanel& panel);

// Applies a change of the field just drawn as the edit `label`. While the field is held (typing, dragging)
// the first change opens the document's gesture with that undo step and later ones join it, so the whole
// gesture is one step; a change made by a single click is its own step.
template <class Change>
void edit_field(RightPanel& panel, OpenDoc& tab, std::string_view label, Change&& change) {
    const ImGuiID held = ImGui::GetActiveID();
    if (panel.hold && (panel.hold->owner != held || panel.hold->doc.lock() != tab.doc)) settle(panel);
    if (held != 0) {
        field_gesture(*tab.doc, label, true, false);
        panel.hold = FieldHold{tab.doc, held};
    }
    tab.doc->lock()->edit(label, std::forward<Change>(change));
}

void header(const Palette& p, std::string_view icon, std::string_view title, std::string_view subtitle);

// The takeoff item drop-down: nothing, or the choice (none for "Ungrouped").
std::optional<std::optional<std::string>> category_picker(SharedDocument& doc, CategoryKind kind,
                                                          const std::optional<std::string>& current);

void note_editor(RightPanel& panel, const Palette& p, OpenDoc& tab, const std::string& id,
                 const std::optional<std::string>& note);

// The style controls of a markup kind; true when anything changed this frame.
bool style_editor(const Palette& p, AnnotationStyle& style, AnnotationKind kind, std::string& highlight_color,
                  std::string& stamp_text);

void fields_editor(RightPanel& panel, const Palette& p, OpenDoc& tab, const std::string& id,
                   const std::optional<FieldValues>& fields);

// The twelve swatches and a colour picker; the colour chosen this frame.
std::optional<std::string> color_row(const Palette& p, const std::string& current);

// A markup kind's name and icon glyph, as its tool shows them.
std::string_view kind_name(AnnotationKind kind);
std::string_view kind_icon(AnnotationKind kind);

}  // namespace plenk::editors
