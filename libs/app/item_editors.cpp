// The small editors of the right panel.
#include "app/item_editors.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <initializer_list>
#include <iterator>

#include <fmt/format.h>
#include <imgui_stdlib.h>

#include "app/icons.hpp"
#include "app/widgets.hpp"

namespace plenk::editors {

namespace {

// Compares without regard to case, so "#fff4cc" matches "#FFF4CC"; texts of different lengths
// never match. The casts matter because tolower is undefined for negative char values.
bool same_colour_text(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// A hint over an empty text field that is not being edited.
void field_hint(const Palette& p, const std::string& value, std::string_view hint) {
    // Reads the state of the last item, so it must be called before another item is drawn after
    // the field.
    if (!value.empty() || ImGui::IsItemActive()) return;
    const ImVec2 at = ImGui::GetItemRectMin();
    const ImVec2 pad = ImGui::GetStyle().FramePadding;
    // Painted through the draw list, so the hint is no item of its own: it takes no space and no
    // clicks.
    ImGui::GetWindowDrawList()->AddText(ImVec2(at.x + pad.x, at.y + pad.y), p.faint.packed(), hint.data(),
                                        hint.data() + hint.size());
}

// Selectable labels in one row; the index chosen this frame.
std::optional<std::size_t> choice_row(std::initializer_list<const char*> labels, std::size_t current) {
    std::optional<std::size_t> out;
    std::size_t i = 0;
    for (const char* label : labels) {
        if (i > 0) ImGui::SameLine();
        const ImVec2 size = ImGui::CalcTextSize(label);
        // A click on the label already chosen is not reported, so callers see real changes only.
        // The label is also the toolkit ID, so labels in one row must differ.
        if (ImGui::Selectable(label, i == current, 0, size) && i != current) out = i;
        ++i;
    }
    return out;
}

}  // namespace

ImVec4 vec(Rgba c) { return ImGui::ColorConvertU32ToFloat4(c.packed()); }

// The toolkit adds its item spacing after the dummy, so that part is taken off first: with a
// spacing of 4, `h` = 6 makes a dummy 2 high. An `h` below the spacing gives a dummy of height 0,
// not a negative one.
void space(float h) { ImGui::Dummy(ImVec2(0, std::max(0.0f, h - ImGui::GetStyle().ItemSpacing.y))); }

void text(theme::Family family, float size, Rgba colour, std::string_view s) {
    // A default-made view has a null pointer; it is swapped for an empty text so that the calls
    // below get a valid one.
    if (s.data() == nullptr) s = "";
    theme::want_glyphs(s);
    ImGui::PushFont(theme::font(family, size));
    ImGui::PushStyleColor(ImGuiCol_Text, vec(colour));
    ImGui::TextUnformatted(s.data(), s.data() + s.size());
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

// Run for a field on each frame it is drawn. A known label has its rectangle replaced, so the list
// does not grow from frame to frame; two fields with one label would share an entry, and the last
// drawn would win.
void remember(RightPanel& panel, std::string_view label) {
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    ScreenRect r{{a.x, a.y}, {b.x, b.y}};
    for (auto& [name, rect] : panel.fields) {
        if (name == label) {
            rect = r;
            return;
        }
    }
    panel.fields.emplace_back(std::string(label), r);
}

// Leaves the hold alone while its field is still the active item. Otherwise it ends the gesture,
// so the next edit starts a new undo step.
void settle(RightPanel& panel) {
    if (!panel.hold) return;
    if (panel.hold->owner != 0 && panel.hold->owner == ImGui::GetActiveID()) return;
    // The hold does not keep its document alive. If the document is gone there is no gesture to
    // end, and the hold is simply dropped.
    if (auto doc = panel.hold->doc.lock()) field_gesture(*doc, "", false, true);
    panel.hold.reset();
}

// The kind is cast straight to a Tool, so each markup kind must have the same numeric value as its
// tool.
std::string_view kind_name(AnnotationKind kind) { return tool_info(static_cast<Tool>(kind)).label; }

std::string_view kind_icon(AnnotationKind kind) { return icons::by_name(tool_info(static_cast<Tool>(kind)).icon); }

// The inner group keeps the subtitle under the title instead of back at the left edge; the outer
// one makes icon and texts a single item.
void header(const Palette& p, std::string_view icon, std::string_view title, std::string_view subtitle) {
    ImGui::BeginGroup();
    text(theme::Family::Icons, 18, p.accent, icon);
    ImGui::SameLine(0, 8);
    ImGui::BeginGroup();
    text(theme::Family::Semibold, 14.5f, p.text, title);
    text(theme::Family::Proportional, 11.5f, p.muted, subtitle);
    ImGui::EndGroup();
    ImGui::EndGroup();
    space(6);
}

// The outer optional says whether a row was clicked this frame, the inner one which item it names.
// Clicking the row already selected is reported too, unlike in choice_row.
std::optional<std::optional<std::string>> category_picker(SharedDocument& doc, CategoryKind kind,
                                                          const std::optional<std::string>& current) {
    struct Entry {
        std::string id, name;
    };
    std::vector<Entry> entries;
    {
        // The entries are copied out so that the lock is held for this block only and not while
        // the list is drawn.
        auto g = doc.lock();
        for (const Category& c : g->data.categories) {
            if (c.kind.value_or(CategoryKind::Count) == kind) entries.push_back({c.id, c.name});
        }
    }
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == current; });
    const bool known = it != entries.end();
    std::optional<std::optional<std::string>> out;
    ImGui::SetNextItemWidth(std::max(20.0f, ImGui::GetContentRegionAvail().x - 8));
    // An ID that matches no entry of this kind is shown as "Ungrouped", but the "Ungrouped" row is
    // highlighted only when there is no ID at all.
    if (ImGui::BeginCombo("##cat", known ? it->name.c_str() : "Ungrouped")) {
        if (ImGui::Selectable("Ungrouped", !current)) out = std::optional<std::string>();
        for (const Entry& e : entries) {
            ImGui::PushID(e.id.c_str());
            if (ImGui::Selectable(e.name.c_str(), e.id == current)) out = e.id;
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    return out;
}

// `value` is made afresh from the document on every frame. Typing goes back through edit_field,
// which joins the edits made while the field is held into one undo step.
void note_editor(RightPanel& panel, const Palette& p, OpenDoc& tab, const std::string& id,
                 const std::optional<std::string>& note) {
    space(6);
    widgets::section_label(p, "Note");
    std::string value = note.value_or("");
    const float h = ImGui::GetTextLineHeight() * 2 + ImGui::GetStyle().FramePadding.y * 2;
    if (ImGui::InputTextMultiline("##note", &value, ImVec2(-FLT_MIN, h))) {
        edit_field(panel, tab, "Note", [&](TakeoffData& d) { change_note(d, id, value); });
    }
    remember(panel, "Note");
    field_hint(p, value, "Size, spec, condition…");
}

// Changes are written straight into the caller's values; storing them in the takeoff is left to
// the caller. A highlight has a colour only and returns early.
bool style_editor(const Palette& p, AnnotationStyle& style, AnnotationKind kind, std::string& highlight_color,
                  std::string& stamp_text) {
    bool changed = false;
    if (kind == AnnotationKind::Highlight) {
        widgets::section_label(p, "Highlight color");
        if (auto c = color_row(p, highlight_color)) {
            highlight_color = *c;
            changed = true;
        }
        return changed;
    }
    widgets::section_label(p, "Line color");
    if (auto c = color_row(p, style.stroke)) {
        style.stroke = *c;
        changed = true;
    }
    space(4);
    ImGui::SetNextItemWidth(-FLT_MIN);
    float width = static_cast<float>(style.width);
    if (ImGui::SliderFloat("##width", &width, 0, 8, "Width (pt) %.1f")) {
        // The slider moves in steps of half a point.
        const double stepped = std::clamp(std::round(width * 2.0) / 2.0, 0.0, 8.0);
        if (stepped != style.width) {
            style.width = stepped;
            changed = true;
        }
    }
    ImGui::SetNextItemWidth(-FLT_MIN);
    float opacity = static_cast<float>(style.opacity);
    if (ImGui::SliderFloat("##opacity", &opacity, 0.1f, 1.0f, "Opacity %.2f")) {
        style.opacity = opacity;
        changed = true;
    }
    // An unset line style means solid and is shown as index 0; choosing "Solid" stores it as unset
    // again. The labels must stay in the order of LineStyle's values, since the index is cast to
    // it.
    const std::size_t line = style.line_style ? static_cast<std::size_t>(*style.line_style) : 0;
    if (auto c = choice_row({"Solid", "Dashed", "Dotted"}, line)) {
        style.line_style = *c == 0 ? std::nullopt : std::optional<LineStyle>(static_cast<LineStyle>(*c));
        changed = true;
    }
    switch (kind) {
    case AnnotationKind::Text:
    case AnnotationKind::Callout:
    case AnnotationKind::Cloud:
    case AnnotationKind::Rectangle:
    case AnnotationKind::Ellipse:
    case AnnotationKind::Polygon: {
        space(4);
        bool fill = style.fill.has_value();
        if (ImGui::Checkbox("Fill", &fill)) {
            // Ticking the box starts from this fixed colour. Unticking drops the colour, so a
            // custom fill does not come back when the box is ticked again.
            style.fill = fill ? std::optional<std::string>("#FFF4CC") : std::nullopt;
            changed = true;
        }
        if (style.fill) {
            // The line colour above uses the same colour row, so this scope keeps the IDs of the
            // two apart.
            ImGui::PushID("fill");
            if (auto c = color_row(p, *style.fill)) {
                style.fill = *c;
                changed = true;
            }
            ImGui::PopID();
        }
        break;
    }
    default: break;
    }
    if (kind == AnnotationKind::Text || kind == AnnotationKind::Callout || kind == AnnotationKind::Stamp) {
        ImGui::SetNextItemWidth(-FLT_MIN);
        float size = static_cast<float>(style.font_size);
        if (ImGui::SliderFloat("##font", &size, 5, 72, "Font size (pt) %.0f")) {
            style.font_size = size;
            changed = true;
        }
    }
    if (kind == AnnotationKind::Stamp) {
        widgets::section_label(p, "Stamp");
        const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
        for (std::size_t i = 0; i < std::size(kStampTexts); ++i) {
            const std::string label(kStampTexts[i]);
            const float w = ImGui::CalcTextSize(label.c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
            if (i > 0) {
                ImGui::SameLine();
                // SameLine first puts the cursor after the previous label, then the width is
                // tested. With the cursor at 180, a label 60 wide and the edge at 220, the label
                // would end at 240, so it moves to a new line.
                if (ImGui::GetCursorScreenPos().x + w > right) ImGui::NewLine();
            }
            if (ImGui::Selectable(label.c_str(), stamp_text == label, 0, ImVec2(w, 0)) && stamp_text != label) {
                stamp_text = label;
                changed = true;
            }
        }
        ImGui::SetNextItemWidth(-FLT_MIN);
        // Any text may be typed; one that equals a preset shows that preset as selected when the
        // row is next drawn.
        if (ImGui::InputText("##stamp", &stamp_text)) changed = true;
    }
    return changed;
}

void fields_editor(RightPanel& panel, const Palette& p, OpenDoc& tab, const std::string& id,
                   const std::optional<FieldValues>& fields) {
    // The definitions are copied and the lock is released at the end of this statement, because
    // edit_field takes the lock itself inside the loop.
    std::vector<FieldDef> defs = tab.doc->lock()->data.custom_fields;
    if (defs.empty()) return;
    space(6);
    widgets::section_label(p, "Custom columns");
    if (!ImGui::BeginTable("fields", 2, ImGuiTableFlags_SizingStretchProp)) return;
    for (const FieldDef& f : defs) {
        ImGui::PushID(f.id.c_str());
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::AlignTextToFramePadding();
        text(theme::Family::Proportional, 13, p.muted, f.name);
        ImGui::TableNextColumn();
        std::string value;
        if (fields) {
            // A column with no stored value for this item is shown as an empty field.
            if (auto it = fields->find(f.id); it != fields->end()) value = it->second;
        }
        ImGui::SetNextItemWidth(-FLT_MIN);
        if (ImGui::InputText("##value", &value)) {
            // Each column's field has its own ID, so edit_field settles the previous column's
            // gesture before starting this one, though both carry the same label.
            edit_field(panel, tab, "Field", [&](TakeoffData& d) { change_field(d, id, f.id, value); });
        }
        remember(panel, "Field " + f.name);
        ImGui::PopID();
    }
    ImGui::EndTable();
}

std::optional<std::string> color_row(const Palette& p, const std::string& current) {
    std::optional<std::string> out;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 4));
    for (std::size_t i = 0; i < std::size(kSwatchColours); ++i) {
        if (i > 0) ImGui::SameLine();
        const ImVec2 at = ImGui::GetCursorScreenPos();
        if (widgets::swatch(theme::hex(kSwatchColours[i]), 18).clicked) out = std::string(kSwatchColours[i]);
        if (same_colour_text(kSwatchColours[i], current)) {
            // The ring sits 2 points outside the 18-point swatch on each side, hence -2 and 18 + 2
            // = 20 from its corner.
            ImGui::GetWindowDrawList()->AddRect(ImVec2(at.x - 2, at.y - 2), ImVec2(at.x + 20, at.y + 20),
                                                p.text.packed(), 4, 0, 1.5f);
        }
    }
    ImGui::SameLine();
    const Rgba c = theme::hex(current);
    float rgb[3] = {c.r / 255.f, c.g / 255.f, c.b / 255.f};
    if (ImGui::ColorEdit3("##picker", rgb, ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_NoLabel)) {
        // Turns a 0 to 1 channel back into 0 to 255, clamped so that it fits two hex digits: 0.5
        // gives 127.5, rounded to 128 and written as 80.
        auto byte = [](float v) { return static_cast<unsigned>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
        out = fmt::format("#{:02X}{:02X}{:02X}", byte(rgb[0]), byte(rgb[1]), byte(rgb[2]));
    }
    ImGui::PopStyleVar();
    return out;
}

}  // namespace plenk::editors
