// The right panel: takeoff items, properties of the selection and the agent's tab.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "app/app.hpp"
#include "app/background.hpp"
#include "app/icons.hpp"
#include "app/item_editors.hpp"
#include "app/widgets.hpp"
#include "core/utf8.hpp"

namespace plenk {

using editors::space;
using editors::text;
using theme::Family;

namespace {

// Content drawn in a frame: filled, outlined, corner radius 4, with inner margins. `body` gets the inner width.
// Returns the frame's rectangle.
ScreenRect boxed(Rgba fill, Rgba stroke, float mx, float my, const std::function<void(float)>& body) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float width = std::max(40.0f, ImGui::GetContentRegionAvail().x);
    // The frame's height is known only after the body has run, yet the frame must lie behind it.
    // So the body is drawn first into channel 1, the frame afterwards into channel 0, and the
    // merge puts channel 0 underneath. ImGui does not allow nested splits of one draw list, so a
    // body must not call boxed() again in the same window.
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    ImGui::SetCursorScreenPos(ImVec2(start.x + mx, start.y + my));
    ImGui::BeginGroup();
    ImGui::PushItemWidth(width - 2 * mx);
    body(width - 2 * mx);
    ImGui::PopItemWidth();
    ImGui::EndGroup();
    // The right edge comes from the available width and only the bottom from the group's measured
    // content, so a body wider than its inner width sticks out of the frame instead of stretching
    // it.
    const ImVec2 end(start.x + width, ImGui::GetItemRectMax().y + my);
    dl->ChannelsSetCurrent(0);
    dl->AddRectFilled(start, end, fill.packed(), 4);
    dl->AddRect(start, end, stroke.packed(), 4, 0, 1);
    dl->ChannelsMerge();
    // The cursor goes back to the start and one Dummy claims the whole frame, margins included.
    // Without it the next item would begin right below the content, over the bottom margin. It
    // also makes the frame the last item for the caller.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, end.y - start.y));
    return {{start.x, start.y}, {end.x, end.y}};
}

float text_width(Family family, float size, std::string_view s) {
    // Measures with the font that is passed in, not the one pushed at the moment, and with wrap
    // width 0, so the result is the width of unbroken text.
    return theme::font(family, size)->CalcTextSizeA(size, FLT_MAX, 0, s.data(), s.data() + s.size()).x;
}

// Text on the current line ending at `right` (screen x).
void right_text(float right, Family family, float size, Rgba colour, std::string_view s) {
    ImGui::SameLine();
    // The text never starts left of the cursor. With `right` at 300 and a text 40 wide it starts
    // at 260; if the line already reaches 270 it starts there and runs to 310, past `right` but
    // not over what is before it.
    ImGui::SetCursorScreenPos(ImVec2(std::max(ImGui::GetCursorScreenPos().x, right - text_width(family, size, s)),
                                     ImGui::GetCursorScreenPos().y));
    text(family, size, colour, s);
}

std::string_view kind_icon(std::optional<CategoryKind> kind) {
    // An item without a kind counts as a Count item, here as in the item menu. The return after
    // the switch covers a value outside the enumerators.
    switch (kind.value_or(CategoryKind::Count)) {
    case CategoryKind::Count: return icons::hash;
    case CategoryKind::Length: return icons::ruler;
    case CategoryKind::Area: return icons::pentagon;
    }
    return icons::hash;
}

// Depends on the order of Tool: each value up to and including Stamp is a markup tool.
// RightPanel::properties casts such a tool straight to AnnotationKind, so the two enums must keep
// the same order up to there.
bool markup_tool(Tool t) { return static_cast<std::uint8_t>(t) <= static_cast<std::uint8_t>(Tool::Stamp); }

// A button whose text is in the palette's danger colour.
bool danger_button(const Palette& p, const std::string& label) {
    ImGui::PushStyleColor(ImGuiCol_Text, editors::vec(p.danger));
    const bool clicked = ImGui::Button(label.c_str());
    ImGui::PopStyleColor();
    return clicked;
}

void details(const Palette& p, const ItemMeta& meta, std::string_view fallback_author) {
    space(8);
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6, 2));
    if (ImGui::BeginTable("meta", 2, ImGuiTableFlags_SizingFixedFit)) {
        auto row = [&](std::string_view key, std::string_view value) {
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            text(Family::Proportional, 12, p.muted, key);
            ImGui::TableNextColumn();
            text(Family::Proportional, 12, p.text, value);
        };
        // The fallback is used only when no author is stored; callers pass "AI" for marks and
        // measurements the AI made and an empty string otherwise. The Created row is left out when
        // there is no time.
        row("Author", meta.author ? std::string_view(*meta.author) : fallback_author);
        if (meta.created_at) row("Created", created_text(*meta.created_at));
        ImGui::EndTable();
    }
    // Stands outside the `if` because the style was pushed whether or not the table opened,
    // whereas EndTable may be called only after BeginTable returned true.
    ImGui::PopStyleVar();
}

// Replaces the item of that id in its list with `item`.
template <class T>
void replace_item(std::vector<T>& list, const T& item) {
    // An id that is no longer in the list changes nothing, so an item deleted in the meantime is
    // not brought back by a late edit.
    for (T& x : list) {
        if (x.id == item.id) x = item;
    }
}

}  // namespace

// ---- Properties ------------------------------------------------------------------------------------------------

namespace {

void mark_properties(RightPanel& panel, OpenDoc& tab, const Palette& p, const Mark& m) {
    editors::header(p, icons::hash, "Count mark", m.source == Source::Ai ? "Found by AI" : "Placed by you");
    widgets::section_label(p, "Item");
    if (auto choice = editors::category_picker(*tab.doc, CategoryKind::Count, m.category_id)) {
        // The edit looks the mark up by id in the data it is handed instead of writing through
        // `m`, which is const and only describes what is drawn. The same pattern is used for
        // measurements, annotations and categories below.
        tab.doc->lock()->edit("Change item", [&](TakeoffData& d) {
            for (Mark& x : d.marks) {
                if (x.id == m.id) x.category_id = *choice;
            }
        });
    }
    space(6);
    // Shared by both buttons; `label` names the edit, `status` is the value written. Only one of
    // the buttons is drawn at a time, depending on the present status.
    auto set_status = [&](std::string_view label, MarkStatus status) {
        tab.doc->lock()->edit(label, [&](TakeoffData& d) {
            for (Mark& x : d.marks) {
                if (x.id == m.id) x.status = status;
            }
        });
    };
    ImGui::AlignTextToFramePadding();
    if (m.status == MarkStatus::Confirmed) {
        text(Family::Proportional, 13, p.success, "Confirmed");
        ImGui::SameLine();
        if (ImGui::Button("Mark pending")) set_status("Status", MarkStatus::Pending);
    } else {
        text(Family::Proportional, 13, p.accent, "Pending review");
        ImGui::SameLine();
        if (widgets::primary_button(p, "Confirm").clicked) set_status("Confirm", MarkStatus::Confirmed);
    }
    editors::note_editor(panel, p, tab, m.id, m.note);
    editors::fields_editor(panel, p, tab, m.id, m.fields);
    details(p, m.meta, m.source == Source::Ai ? "AI" : "");
}

void measurement_properties(RightPanel& panel, OpenDoc& tab, Canvas& canvas, const Palette& p, const Measurement& m) {
    std::optional<Quantity> q;
    DisplaySettings display;
    {
        // Quantity and display settings are copied out and the lock is given up at the end of this
        // block, since the controls below lock the document again for their edits.
        auto g = tab.doc->lock();
        q = g->quantity(m);
        display = g->data.display;
    }
    const bool by_ai = m.source == Source::Ai;
    const std::string_view subtitle = by_ai ? "Measured by AI" : "Measured by you";
    switch (m.type) {
    case MeasurementType::Angle: editors::header(p, icons::triangle_right, "Angle", subtitle); break;
    case MeasurementType::Area: editors::header(p, icons::pentagon, "Area", subtitle); break;
    case MeasurementType::Length:
        // A closed length is the same measurement type as an open one; only the `closed` flag, set
        // by the checkbox below, turns its title into Perimeter.
        editors::header(p, m.closed ? icons::waypoints : icons::ruler, m.closed ? "Perimeter" : "Length", subtitle);
        break;
    }
    boxed(p.raised, p.border, 10, 10, [&](float) {
        // Without a quantity there is no number to show, so the box offers calibration in its
        // place. The vertex and cutout counts below need no scale and are shown in both cases.
        if (!q) {
            text(Family::Proportional, 13, p.warning, "No scale on this page");
            if (ImGui::Button("Calibrate…")) canvas.choose(Tool::Calibrate, &tab);
        } else {
            text(Family::Bold, 20, p.text, units::group_thousands(units::format_quantity(q->unit, display, q->value)));
            for (const std::string& line : quantity_details(*q, display)) text(Family::Proportional, 12.5f, p.muted, line);
        }
        std::string count = fmt::format("{} vertices", m.points.size());
        if (!m.cutouts.empty()) count += fmt::format(" · {} cutout(s)", m.cutouts.size());
        text(Family::Proportional, 11.5f, p.faint, count);
    });
    if (m.type != MeasurementType::Angle) {
        space(6);
        widgets::section_label(p, "Item");
        // The picker is limited to items of the matching kind: an area can go only to an Area
        // item, a length or perimeter only to a Length item. Angles belong to no item and skip
        // this section.
        const CategoryKind kind = m.type == MeasurementType::Area ? CategoryKind::Area : CategoryKind::Length;
        if (auto choice = editors::category_picker(*tab.doc, kind, m.category_id)) {
            tab.doc->lock()->edit("Change item", [&](TakeoffData& d) {
                for (Measurement& x : d.measurements) {
                    if (x.id == m.id) x.category_id = *choice;
                }
            });
        }
    }
    // Values that are dragged or typed go through editors::edit_field with the panel, while single
    // choices such as the item or the closed flag call edit on the document directly. Keep a new
    // control on the matching path.
    auto edit_this = [&](std::string_view label, const std::function<void(Measurement&)>& change) {
        editors::edit_field(panel, tab, label, [&](TakeoffData& d) {
            for (Measurement& x : d.measurements) {
                if (x.id == m.id) change(x);
            }
        });
    };
    if (m.type == MeasurementType::Area) {
        space(6);
        widgets::section_label(p, "Depth (for volume)");
        // A missing depth is shown as 0, and a depth of 0 is stored as missing, so dragging back
        // to 0.000 removes it. AlwaysClamp holds typed values to the range 0 to 1,000,000 as well
        // as dragged ones.
        double depth = m.depth.value_or(0);
        const double lo = 0, hi = 1'000'000;
        ImGui::SetNextItemWidth(110);
        if (ImGui::DragScalar("##depth", ImGuiDataType_Double, &depth, 0.05f, &lo, &hi, "%.3f",
                              ImGuiSliderFlags_AlwaysClamp)) {
            edit_this("Depth", [&](Measurement& x) {
                x.depth = depth > 0 ? std::optional<double>(depth) : std::nullopt;
            });
        }
        editors::remember(panel, "Depth");
        ImGui::SameLine();
        ImGui::AlignTextToFramePadding();
        // The unit comes from the computed quantity, so on a page without a scale the depth field
        // stands without one.
        ImGui::TextUnformatted(q ? q->length_unit.c_str() : "");
        ImGui::SameLine();
        if (ImGui::SmallButton((std::string(icons::scissors) + " Add cutout").c_str())) canvas.choose(Tool::Cutout, &tab);
    }
    if (m.type == MeasurementType::Length) {
        bool closed = m.closed;
        if (ImGui::Checkbox("Closed (perimeter)", &closed)) {
            tab.doc->lock()->edit("Perimeter", [&](TakeoffData& d) {
                for (Measurement& x : d.measurements) {
                    if (x.id == m.id) x.closed = closed;
                }
            });
        }
    }
    space(6);
    widgets::section_label(p, "Label");
    // The field edits a local copy that is read again from the measurement in each frame. Text of
    // spaces alone clears the label, but other text is stored exactly as typed: "  " becomes no
    // label, while " A " keeps its outer spaces.
    std::string label = m.label.value_or("");
    ImGui::SetNextItemWidth(-FLT_MIN);
    if (ImGui::InputTextWithHint("##label", "e.g. Corridor 2F", &label)) {
        edit_this("Label", [&](Measurement& x) {
            x.label = utf8::trim_spaces(label).empty() ? std::nullopt : std::optional<std::string>(label);
        });
    }
    editors::remember(panel, "Label");
    editors::note_editor(panel, p, tab, m.id, m.note);
    editors::fields_editor(panel, p, tab, m.id, m.fields);
    details(p, m.meta, by_ai ? "AI" : "");
}

void annotation_properties(RightPanel& panel, OpenDoc& tab, Canvas& canvas, const Palette& p, const Annotation& a) {
    const std::string_view name = editors::kind_name(a.kind);
    editors::header(p, editors::kind_icon(a.kind), name, a.source == Source::Ai ? "Added by AI" : "Markup");
    auto edit_this = [&](std::string_view label, const std::function<void(Annotation&)>& change) {
        editors::edit_field(panel, tab, label, [&](TakeoffData& d) {
            for (Annotation& x : d.annotations) {
                if (x.id == a.id) change(x);
            }
        });
    };
    if (a.kind == AnnotationKind::Text || a.kind == AnnotationKind::Callout || a.kind == AnnotationKind::Stamp) {
        widgets::section_label(p, "Text");
        std::string t = a.text.value_or("");
        theme::want_glyphs(t);
        // Room for three lines of text plus the frame's padding above and below.
        const float h = ImGui::GetTextLineHeight() * 3 + ImGui::GetStyle().FramePadding.y * 2;
        if (ImGui::InputTextMultiline("##text", &t, ImVec2(-FLT_MIN, h))) {
            edit_this("Edit text", [&](Annotation& x) { x.text = t; });
        }
        editors::remember(panel, "Text");
        if (ImGui::SmallButton((std::string(icons::pencil) + " Edit on drawing").c_str())) {
            canvas.start_text_edit(tab, a.id);
        }
    }
    // The style editor changes these copies, and the document is touched only when it reports a
    // change. Highlight colour and stamp text are handed over separately because the same editor
    // also serves the canvas defaults, which keep them apart from the style.
    AnnotationStyle style = a.style;
    std::string highlight = a.style.stroke;
    std::string stamp = a.text.value_or("");
    if (editors::style_editor(p, style, a.kind, highlight, stamp)) {
        edit_this("Style", [&](Annotation& x) {
            // The whole style is assigned first and the highlight's stroke after it; the other way
            // round the assignment would overwrite the chosen colour. The stamp text is written
            // for stamps only, so a style change leaves the text of other kinds alone.
            x.style = style;
            if (x.kind == AnnotationKind::Highlight) x.style.stroke = highlight;
            if (x.kind == AnnotationKind::Stamp) x.text = stamp;
        });
    }
    space(6);
    widgets::section_label(p, "Subject");
    // With no subject stored, the field shows the name of the kind, which is not written until the
    // user types. A subject cleared by hand is stored as an empty string, so the name of the kind
    // does not come back.
    std::string subject = a.subject.value_or(std::string(name));
    ImGui::SetNextItemWidth(-FLT_MIN);
    if (ImGui::InputText("##subject", &subject)) edit_this("Subject", [&](Annotation& x) { x.subject = subject; });
    editors::remember(panel, "Subject");
    widgets::section_label(p, "Status");
    ImGui::SetNextItemWidth(-FLT_MIN);
    // No review status is shown as "None". A stored status that is not in the list below still
    // appears here as the combo's text, but then no entry is marked as current.
    if (ImGui::BeginCombo("##review", a.meta.review ? a.meta.review->c_str() : "None")) {
        for (const char* entry : {"None", "Accepted", "Rejected", "Completed", "Cancelled", "Marked"}) {
            const bool current = a.meta.review ? *a.meta.review == entry : std::string_view(entry) == "None";
            if (ImGui::Selectable(entry, current)) {
                const std::string value = entry;
                tab.doc->lock()->edit("Status", [&](TakeoffData& d) {
                    for (Annotation& x : d.annotations) {
                        if (x.id != a.id) continue;
                        // "None" removes the status instead of storing the word, which keeps the
                        // test above, value or no value, meaningful.
                        if (value == "None") {
                            x.meta.review.reset();
                        } else {
                            x.meta.review = value;
                        }
                    }
                });
            }
        }
        ImGui::EndCombo();
    }
    details(p, a.meta, "");
}

}  // namespace

void RightPanel::properties(OpenDoc& tab, Canvas& canvas, const Palette& p) {
    ImGui::BeginChild("properties");
    const std::size_t n = tab.selection.size();
    if (n == 0) {
        if (markup_tool(canvas.tool)) {
            // This cast is valid only behind the markup_tool() test, which keeps out the tools
            // that have no annotation kind.
            const auto kind = static_cast<AnnotationKind>(canvas.tool);
            widgets::section_label(p, std::string(editors::kind_name(kind)) + " defaults");
            // With nothing selected the editor writes straight into the canvas's own settings, so
            // these changes are no edits of the document.
            editors::style_editor(p, canvas.style, kind, canvas.highlight_color, canvas.stamp_text);
        } else {
            widgets::empty_state(p, icons::mouse_pointer_2, "Nothing selected",
                                 "Select a markup to see and edit its details.");
        }
    } else if (n >= 2) {
        text(Family::Semibold, 14, p.text, fmt::format("{} items selected", n));
        space(6);
        if (ImGui::Button((std::string(icons::check) + "  Confirm AI marks").c_str())) canvas.confirm_selection(tab);
        if (danger_button(p, std::string(icons::trash_2) + "  Delete")) canvas.delete_selection(tab);
    } else if (auto item = selected_item(tab)) {
        std::visit(
            [&](const auto& x) {
                // The field ids inside, such as "##label" or "##note", are the same for different
                // items. The item's id on the stack keeps ImGui from carrying the editing state of
                // one item over to the next one selected.
                ImGui::PushID(x.id.c_str());
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, Mark>) {
                    mark_properties(*this, tab, p, x);
                } else if constexpr (std::is_same_v<T, Measurement>) {
                    measurement_properties(*this, tab, canvas, p, x);
                } else {
                    // Everything that is neither a mark nor a measurement lands here, so another
                    // type in the variant needs its own branch above.
                    annotation_properties(*this, tab, canvas, p, x);
                }
                ImGui::PopID();
            },
            *item);
    }
    ImGui::EndChild();
}

// ---- Takeoff -------------------------------------------------------------------------------------------------

namespace {

void scale_box(OpenDoc& tab, Canvas& canvas, RightPanel& panel, const Palette& p) {
    std::optional<PageScale> scale;
    std::size_t viewports = 0;
    DisplaySettings display;
    {
        auto g = tab.doc->lock();
        // scale_for returns a pointer, with null for a page that has no scale. The value is copied
        // while the document is locked, because the drawing code below runs after the lock is
        // gone.
        if (const PageScale* s = g->data.scale_for(tab.page)) scale = *s;
        viewports = static_cast<std::size_t>(std::count_if(g->data.viewports.begin(), g->data.viewports.end(),
                                                           [&](const Viewport& v) { return v.page == tab.page; }));
        display = g->data.display;
    }
    const auto page_size = tab.page_size(tab.page);
    boxed(p.raised, p.border, 10, 10, [&](float inner) {
        const float right = ImGui::GetCursorScreenPos().x + inner;
        ImGui::AlignTextToFramePadding();
        text(Family::Icons, 15, scale ? p.success : p.warning, icons::scaling);
        ImGui::SameLine();
        ImGui::AlignTextToFramePadding();
        text(Family::Semibold, 13, p.text, "Page scale");
        ImGui::SameLine();
        const std::string calibrate = std::string(icons::ruler) + "  Calibrate";
        // The font must be pushed before the label is measured: `bw` has to be the width of the
        // button as it will be drawn, or its right edge would miss `right`.
        ImGui::PushFont(theme::font(Family::Proportional, 12));
        const float bw = ImGui::CalcTextSize(calibrate.c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
        ImGui::SetCursorScreenPos(ImVec2(std::max(ImGui::GetCursorScreenPos().x, right - bw), ImGui::GetCursorScreenPos().y));
        if (ImGui::Button(calibrate.c_str())) canvas.choose(Tool::Calibrate, &tab);
        editors::remember(panel, "Calibrate");
        widgets::delayed_tooltip("Click both ends of a known dimension (K)");
        ImGui::PopFont();
        ImGui::PushTextWrapPos(ImGui::GetCursorScreenPos().x + inner);
        if (scale) {
            text(Family::Proportional, 12.5f, p.text, describe_scale(*scale, page_size.first, page_size.second));
        } else {
            text(Family::Proportional, 12.5f, p.warning, "Not set — lengths and areas show “no scale”");
        }
        ImGui::PopTextWrapPos();
        if (viewports > 0) widgets::hint(p, fmt::format("{} viewport(s) on this page use their own scale", viewports));
        ImGui::SetNextItemWidth(150);
        if (ImGui::BeginCombo("##preset", "Preset scale")) {
            const auto presets = ScalePreset::all();
            // The groups are index ranges into ScalePreset::all(), with `to` excluded: 0 to 11, 12
            // to 20 and 21 to 29. Adding or moving a preset means adjusting them, as an entry from
            // index 30 on would not be listed. The std::min below keeps a shorter list from being
            // read past its end.
            const struct {
                const char* title;
                std::size_t from, to;
            } groups[] = {{"Architectural", 0, 12}, {"Engineering", 12, 21}, {"Metric", 21, 30}};
            for (const auto& group : groups) {
                text(Family::Semibold, 11, p.faint, group.title);
                ImGui::Separator();
                for (std::size_t i = group.from; i < std::min(group.to, presets.size()); ++i) {
                    const std::string label(presets[i].label);
                    ImGui::PushID(static_cast<int>(i));
                    if (ImGui::Selectable(label.c_str())) set_preset_scale(tab, presets[i]);
                    ImGui::PopID();
                }
            }
            ImGui::EndCombo();
        }
        if (scale) {
            ImGui::SameLine();
            if (ImGui::Button("Apply to all pages")) scale_all_pages(tab);
            widgets::delayed_tooltip("Same paper size pages only");
        }
        ImGui::AlignTextToFramePadding();
        text(Family::Proportional, 12, p.muted, "Show lengths");
        const bool decimal = display.length_format == LengthFormat::Decimal;
        // Format and precision are always written together. The clamp comes before the narrowing
        // to one byte, so -1 becomes 0 instead of 255.
        auto set_display = [&](LengthFormat format, int precision) {
            editors::edit_field(panel, tab, "Display units", [&](TakeoffData& d) {
                d.display.length_format = format;
                d.display.precision = static_cast<std::uint8_t>(std::clamp(precision, 0, 4));
            });
        };
        ImGui::SameLine();
        // The selectable stands first in the condition so that it is drawn in either state; the
        // `!decimal` after it only stops a click on the current format from making an edit. The
        // explicit size matters too, since a selectable of width 0 would fill the row and leave no
        // space for the second one.
        if (ImGui::Selectable("12.50 ft", decimal, 0, ImGui::CalcTextSize("12.50 ft")) && !decimal) {
            set_display(LengthFormat::Decimal, display.precision);
        }
        ImGui::SameLine();
        if (ImGui::Selectable("12'-6\"", !decimal, 0, ImGui::CalcTextSize("12'-6\"")) && decimal) {
            set_display(LengthFormat::FeetInches, display.precision);
        }
        // Feet and inches show no precision control, but the stored precision is passed along when
        // the format changes, so returning to decimal finds it again.
        if (decimal) {
            ImGui::SameLine();
            int precision = display.precision;
            ImGui::SetNextItemWidth(60);
            // At a speed of 0.25 a drag of four pixels moves the value by one decimal place.
            if (ImGui::DragInt("##dp", &precision, 0.25f, 0, 4, "%d dp", ImGuiSliderFlags_AlwaysClamp) &&
                precision != display.precision) {
                set_display(LengthFormat::Decimal, precision);
            }
        }
    });
}

void item_menu(RightPanel& panel, OpenDoc& tab, Canvas& canvas, Settings& settings, const Palette& p,
               const Category& c, const SummaryLine& line) {
    if (!ImGui::BeginPopup("item-menu")) return;
    // Escape closes the menu, unless a field of it has the keys (Escape leaves the field first).
    const int escape_key = ImGui::GetIO().KeyMap[ImGuiKey_Escape];
    // Read before the fields below are drawn and acted on only at the end. A text field gives up
    // its active state while handling Escape, so the same test made after the fields would find
    // nothing active and close the menu along with the field.
    const bool escape = escape_key >= 0 && ImGui::IsKeyPressed(escape_key, false) && !ImGui::IsAnyItemActive();
    // An empty item that gives the popup its least width; fields set to fill the row take their
    // width from it.
    ImGui::Dummy(ImVec2(220, 0));
    widgets::section_label(p, "Color");
    if (auto colour = editors::color_row(p, c.color)) {
        editors::edit_field(panel, tab, "Item color", [&](TakeoffData& d) {
            for (Category& x : d.categories) {
                if (x.id == c.id) x.color = *colour;
            }
        });
    }
    space(6);
    widgets::section_label(p, "Style");
    // The controls below change this copy of the whole item, and one edit at the end writes it
    // back if `changed` is set. The colour above is the exception and has an edit of its own.
    Category edited = c;
    bool changed = false;
    const CategoryKind kind = c.kind.value_or(CategoryKind::Count);
    if (kind == CategoryKind::Length) {
        // The position in the label list is the value of LineStyle, so both must keep the same
        // order. Solid is stored as no style: picking Dashed, at index 1, stores LineStyle 1, and
        // picking Solid clears the field.
        const std::size_t at = c.line_style ? static_cast<std::size_t>(*c.line_style) : 0;
        std::size_t i = 0;
        for (const char* label : {"Solid", "Dashed", "Dotted"}) {
            if (i > 0) ImGui::SameLine();
            // DontClosePopups keeps the menu open, so that several settings can be tried in one
            // visit.
            if (ImGui::Selectable(label, at == i, ImGuiSelectableFlags_DontClosePopups, ImGui::CalcTextSize(label)) &&
                at != i) {
                edited.line_style = i == 0 ? std::nullopt : std::optional<LineStyle>(static_cast<LineStyle>(i));
                changed = true;
            }
            ++i;
        }
    } else if (kind == CategoryKind::Area) {
        // Tint is no hatch; the others in the hatch's order.
        const std::size_t at = c.hatch ? static_cast<std::size_t>(*c.hatch) + 1 : 0;
        std::size_t i = 0;
        for (const char* label : {"Tint", "Diagonal", "Cross", "Grid"}) {
            if (i > 0) ImGui::SameLine();
            if (ImGui::Selectable(label, at == i, ImGuiSelectableFlags_DontClosePopups, ImGui::CalcTextSize(label)) &&
                at != i) {
                // Tint takes index 0, which shifts the hatches by one: Diagonal at index 1 is
                // stored as Hatch 0 and read back as 0 + 1 = 1.
                edited.hatch = i == 0 ? std::nullopt : std::optional<Hatch>(static_cast<Hatch>(i - 1));
                changed = true;
            }
            ++i;
        }
    }
    // An item without an opacity is shown as fully opaque. The slider ends at 0.15, not 0, so
    // dragging it cannot make an item's shapes vanish; hiding is left to the eye button.
    float opacity = static_cast<float>(c.opacity.value_or(1.0));
    ImGui::SetNextItemWidth(-FLT_MIN);
    if (ImGui::SliderFloat("##opacity", &opacity, 0.15f, 1.0f, "Opacity %.2f")) {
        edited.opacity = opacity;
        changed = true;
    }
    editors::remember(panel, "Opacity");
    space(4);
    widgets::section_label(p, "Cost");
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("$");
    ImGui::SameLine();
    // A unit cost of -0.0 (as another writer may store it) is shown as the 0.00 it is.
    double cost = std::fabs(c.unit_cost.value_or(0));
    const double lo = 0, hi = kMaxUnitCost;
    ImGui::SetNextItemWidth(100);
    if (ImGui::DragScalar("##cost", ImGuiDataType_Double, &cost, 0.1f, &lo, &hi, "%.2f",
                          ImGuiSliderFlags_AlwaysClamp)) {
        // A price of 0 is stored as no unit cost, which is also how an item without one is shown
        // here. The upper limit is kMaxUnitCost, for typed values too.
        edited.unit_cost = cost > 0 ? std::optional<double>(cost) : std::nullopt;
        changed = true;
    }
    editors::remember(panel, "Cost");
    ImGui::SameLine();
    // Count items are priced per piece; the others take the unit from their summary line, so the
    // price refers to the same unit as the quantity shown.
    ImGui::TextUnformatted(fmt::format("per {}", kind == CategoryKind::Count ? std::string("ea") : line.unit).c_str());
    space(4);
    widgets::section_label(p, "Describe it for the AI");
    std::string description = c.description.value_or("");
    const float h = ImGui::GetTextLineHeight() * 2 + ImGui::GetStyle().FramePadding.y * 2;
    if (ImGui::InputTextMultiline("##describe", &description, ImVec2(-FLT_MIN, h))) {
        edited.description = utf8::trim_spaces(description).empty() ? std::nullopt
                                                                     : std::optional<std::string>(description);
        changed = true;
    }
    // ImGui's multi-line input has no hint text, so it is painted over the empty field by hand,
    // inside the frame's padding. The item queries refer to the last item, so nothing may be put
    // between the input and this block.
    if (description.empty() && !ImGui::IsItemActive()) {
        const ImVec2 at = ImGui::GetItemRectMin();
        const ImVec2 pad = ImGui::GetStyle().FramePadding;
        ImGui::GetWindowDrawList()->AddText(ImVec2(at.x + pad.x, at.y + pad.y), p.faint.packed(),
                                            "e.g. duplex receptacle, circle with two lines");
    }
    if (changed) {
        editors::edit_field(panel, tab, "Item style", [&](TakeoffData& d) { replace_item(d.categories, edited); });
    }
    ImGui::Separator();
    if (ImGui::MenuItem((std::string(icons::pencil) + "  Rename").c_str())) {
        // Only records the request. The row draws its name before it calls this menu, so the text
        // field takes the name's place from the next frame on.
        panel.renaming = c.id;
        panel.rename_text = c.name;
        panel.focus_rename = true;
    }
    if (ImGui::MenuItem((std::string(icons::bookmark) + "  Save to Tool Chest").c_str())) save_to_chest(settings, c);
    if (ImGui::MenuItem((std::string(icons::mouse_pointer_2) + "  Select all on page").c_str())) {
        select_item_on_page(tab, c.id);
    }
    ImGui::PushStyleColor(ImGuiCol_Text, editors::vec(p.danger));
    if (ImGui::MenuItem((std::string(icons::trash_2) + "  Delete item and its quantities").c_str())) {
        delete_item(tab, canvas, c.id);
    }
    ImGui::PopStyleColor();
    if (escape) {
        ImGui::CloseCurrentPopup();
        // Taken out of the frame: the canvas, laid out later, does not act on it too.
        ImGui::GetIO().KeysDownDuration[escape_key] = std::numeric_limits<float>::min();
    }
    ImGui::EndPopup();
}

void item_row(RightPanel& panel, OpenDoc& tab, Canvas& canvas, Settings& settings, const Palette& p,
              const Category& c, const SummaryLine& line, const DisplaySettings& display) {
    const bool active = item_active(canvas, c.id);
    const Rgba fill = active ? (p.dark ? rgb(0x241C1A) : rgb(0xFFF4EF)) : p.raised;
    ImGui::PushID(c.id.c_str());
    bool name_double_clicked = false;
    const ScreenRect box = boxed(fill, active ? p.accent : p.border, 10, 8, [&](float inner) {
        const float right = ImGui::GetCursorScreenPos().x + inner;
        // The first line is as tall as its buttons (30 points): swatch, kind icon and name sit on its middle.
        const float line_y = ImGui::GetCursorPosY();
        // Centres an element of the given height in the 30-point line and rounds down to whole
        // points: a height of 14 gives an offset of 8, and 12.5 gives 8.75, so 8 as well. Each
        // element needs its own call, because SameLine returns the cursor to the line's own
        // height.
        const auto on_middle = [&](float height) {
            ImGui::SetCursorPosY(line_y + std::floor((30 - height) * 0.5f));
        };
        on_middle(14);
        widgets::swatch(theme::hex(c.color), 14);
        widgets::delayed_tooltip("Color");
        ImGui::SameLine();
        on_middle(13);
        text(Family::Icons, 13, p.muted, kind_icon(c.kind));
        ImGui::SameLine();
        if (panel.renaming == c.id) {
            on_middle(12.5f + 2 * ImGui::GetStyle().FramePadding.y);
            // Focus goes to the widget that follows, so the call must come right before the input.
            // It is repeated in each frame until the field reports itself active, and then stops,
            // as it would otherwise pull the focus back for good.
            if (panel.focus_rename) ImGui::SetKeyboardFocusHere();
            ImGui::SetNextItemWidth(120);
            ImGui::InputText("##name", &panel.rename_text);
            if (ImGui::IsItemActive()) panel.focus_rename = false;
            // Enter, Escape and a click elsewhere all end up here. On Escape ImGui puts the
            // original text back into the field first, so the rename then passes the old name.
            if (ImGui::IsItemDeactivated()) {
                rename_item(tab, c.id, panel.rename_text);
                panel.renaming.reset();
            }
        } else {
            on_middle(12.5f);
            text(Family::Semibold, 12.5f, p.text, c.name);
            // Only noted here and acted on after the box is done. While some item is being
            // renamed, a double click on another name does not start a second rename.
            name_double_clicked = !panel.renaming && ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(0);
        }
        ImGui::SameLine();
        ImGui::SetCursorPosY(line_y);
        // Leaves 64 points at the right end for the eye and menu buttons with their gap of 4. A
        // long name pushes them to the right instead of being covered.
        ImGui::SetCursorScreenPos(ImVec2(std::max(ImGui::GetCursorScreenPos().x, right - 64), ImGui::GetCursorScreenPos().y));
        const bool hidden = c.hidden;
        if (widgets::icon_button(p, hidden ? icons::eye_off : icons::eye, hidden ? "Show" : "Hide", false).clicked) {
            tab.doc->lock()->edit("Visibility", [&](TakeoffData& d) {
                for (Category& x : d.categories) {
                    if (x.id == c.id) x.hidden = !x.hidden;
                }
            });
        }
        ImGui::SameLine(0, 4);
        // OpenPopup and the BeginPopup in item_menu() must see the same id stack. Both run under
        // this row's PushID, which also keeps the menus of different items apart.
        if (widgets::icon_button(p, icons::ellipsis, "", false).clicked) ImGui::OpenPopup("item-menu");
        editors::remember(panel, "Menu " + c.id);
        item_menu(panel, tab, canvas, settings, p, c, line);

        ImGui::Indent(22);
        text(Family::Bold, 15, p.text, line.quantity_text);
        if (line.kind != CategoryKind::Count) {
            ImGui::SameLine();
            text(Family::Proportional, 11.5f, p.muted, fmt::format("· {} shapes", line.count));
        }
        if (line.volume) {
            ImGui::SameLine();
            text(Family::Proportional, 11.5f, p.muted, "· " + volume_text(line, display));
        }
        if (line.cost) right_text(right, Family::Semibold, 12.5f, p.muted, "$" + money(*line.cost));
        if (line.pending > 0) {
            text(Family::Proportional, 11.5f, p.accent, fmt::format("{} {} to review", icons::sparkles, line.pending));
            ImGui::SameLine();
            if (ImGui::SmallButton("Confirm all")) confirm_item_marks(tab, c.id);
        }
        if (line.note) text(Family::Proportional, 11.5f, p.warning, fmt::format("{} {}", icons::circle_alert, *line.note));
        ImGui::Unindent(22);
    });
    // The whole row reacts where no control of it does.
    const ImVec2 after = ImGui::GetCursorScreenPos();
    // An invisible button is laid over the finished frame, which is why `after` was saved: the
    // cursor must return there, or the next row would be placed from the wrong position.
    ImGui::SetCursorScreenPos(ImVec2(box.min.x, box.min.y));
    ImGui::InvisibleButton("##row", ImVec2(box.width(), box.height()));
    // The row's own buttons lie on top of it: under one of them only that button shows its tooltip and takes
    // the click.
    const bool row_hovered = ImGui::IsItemHovered() && ImGui::GetHoveredID() == ImGui::GetItemID();
    const bool row_clicked = row_hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    if (row_hovered) widgets::delayed_tooltip(active ? "Click again to stop (or press Esc)" : "Click to take off this item");
    ImGui::SetCursorScreenPos(after);
    if (name_double_clicked) {
        panel.renaming = c.id;
        panel.rename_text = c.name;
        panel.focus_rename = true;
    } else if (row_clicked && !ImGui::IsMouseDoubleClicked(0)) {
        toggle_item(canvas, tab, c);
    }
    ImGui::PopID();
}

void new_menu(RightPanel& panel, OpenDoc& tab, Canvas& canvas, const Settings& settings, const Palette& p) {
    if (!ImGui::BeginPopup("new-menu")) return;
    const struct {
        std::string_view icon;
        const char* label;
        CategoryKind kind;
    } kinds[] = {{icons::hash, "Count item", CategoryKind::Count},
                 {icons::ruler, "Length item", CategoryKind::Length},
                 {icons::pentagon, "Area item", CategoryKind::Area}};
    for (const auto& k : kinds) {
        if (ImGui::MenuItem(fmt::format("{}  {}", k.icon, k.label).c_str())) {
            new_item(tab, canvas, panel, k.kind);
        }
        editors::remember(panel, k.label);
    }
    if (!settings.tool_chest.empty()) {
        ImGui::Separator();
        text(Family::Semibold, 11, p.faint, "From Tool Chest");
        for (std::size_t i = 0; i < settings.tool_chest.size(); ++i) {
            const Category& entry = settings.tool_chest[i];
            // Entries of the chest may share a name and a kind, so the index tells them apart for
            // ImGui.
            ImGui::PushID(static_cast<int>(i));
            if (ImGui::MenuItem(fmt::format("{}  {}", kind_icon(entry.kind), entry.name).c_str())) {
                add_from_chest(tab, canvas, entry);
            }
            ImGui::PopID();
        }
    }
    ImGui::EndPopup();
}

}  // namespace

struct RightPanel::SummaryBuild {
    // A weak pointer, so that a running build does not keep a closed drawing alive.
    std::weak_ptr<SharedDocument> doc;
    // Together with `changes` this states which state of the document the lines belong to. Both
    // are set before the thread starts and not written afterwards.
    std::uint64_t serial = 0;
    std::uint64_t changes = 0;
    // Hands `lines` from the worker to the interface thread. They may be read only after this has
    // been seen as true.
    std::atomic<bool> done{false};
    std::vector<SummaryLine> lines;
};

// On each way out `summary` holds lines for this tab, which takeoff() relies on when it
// dereferences it. The lines may be out of date: for a large takeoff the old ones stay visible
// while a background thread works out the new ones.
void RightPanel::refresh_summary(OpenDoc& tab) {
    const auto same = [&](const std::weak_ptr<SharedDocument>& doc) {
        // Compares ownership instead of addresses. This also works for a drawing that is already
        // closed, and a new document that happens to reuse its address is not mistaken for it.
        return !doc.owner_before(tab.doc) && !tab.doc.owner_before(doc);
    };
    if (summary_build && summary_build->done.load(std::memory_order_acquire)) {
        // Taking the build out makes room for the next one. Its lines are dropped if the user has
        // switched drawings; if the document has merely changed since, they are shown and the
        // comparison of `changes` below leads to another build.
        const auto b = std::exchange(summary_build, nullptr);
        if (same(b->doc)) summary = Summary{b->doc, b->serial, b->changes, std::move(b->lines)};
    }
    if (summary && !same(summary->doc)) {
        // Another drawing's tab: its summary is kept, and this drawing's kept one comes back.
        std::erase_if(kept_summaries, [](const Summary& k) { return k.doc.expired(); });
        // The newest goes to the front, so the resize below drops the one left longest ago. This
        // drawing's own summary is searched for and taken out before that, so trimming cannot lose
        // it.
        kept_summaries.insert(kept_summaries.begin(), std::move(*summary));
        summary.reset();
        const auto it = std::find_if(kept_summaries.begin(), kept_summaries.end(),
                                     [&](const Summary& k) { return same(k.doc); });
        if (it != kept_summaries.end()) {
            summary = std::move(*it);
            kept_summaries.erase(it);
        }
        if (kept_summaries.size() > kKeptSummaries) kept_summaries.resize(kKeptSummaries);
    }
    auto g = tab.doc->lock();
    const bool same_doc = summary && same(summary->doc) && summary->serial == g->serial;
    // The usual case for a frame: nothing has changed, so the cost is one lock and two
    // comparisons.
    if (same_doc && summary->changes == g->changes) return;
    const std::size_t items = g->data.marks.size() + g->data.measurements.size() + g->data.annotations.size();
    // The sum is made at once when there are no lines of this document to show meanwhile, when the
    // takeoff is small, or when no shared copy exists or is about to. Only otherwise does it go to
    // a thread.
    if (!same_doc || items <= kInlineSummaryItems || !(g->shared_now() || share_coming(*g))) {
        // A build still running is let go, as its result would be older than these lines. The
        // thread holds its own reference and finishes without effect.
        summary_build.reset();
        summary = Summary{tab.doc, g->serial, g->changes, list::summary(*g)};
        return;
    }
    // Being worked out for this or an earlier state (one at a time; the state then is worked out after it), or the
    // takeoff is shared at the next frame's start (or once the drag ends): the lines shown stay until then.
    if (summary_build && same(summary_build->doc)) return;
    // A shared copy is coming but not here yet. Returning leaves `changes` unequal, so a later
    // frame tries again.
    if (!g->shared_now()) return;
    auto b = std::make_shared<SummaryBuild>();
    b->doc = tab.doc;
    b->serial = g->serial;
    b->changes = g->changes;
    summary_build = b;
    // The captures are made while the document is still locked. The thread then works on the
    // shared state and its own page sizes and never touches the live document, so editing can go
    // on.
    background::detach([b, from = g->share(nullptr), sizes = g->page_sizes] {
        b->lines = list::summary(*from, sizes);
        // Must stay the last step: the release store makes the finished lines visible to the
        // acquire load in refresh_summary().
        b->done.store(true, std::memory_order_release);
    });
}

void RightPanel::takeoff(OpenDoc& tab, Canvas& canvas, Settings& settings, const Palette& p) {
    ImGui::BeginChild("takeoff");
    scale_box(tab, canvas, *this, p);
    space(10);
    refresh_summary(tab);
    DisplaySettings display;
    {
        auto g = tab.doc->lock();
        display = g->data.display;
    }
    // A reference into `summary`, so refresh_summary() has to run before it is taken and must not
    // be called again while the rows are drawn.
    const std::vector<SummaryLine>& lines = summary->lines;
    const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
    ImGui::AlignTextToFramePadding();
    widgets::section_label(p, "Takeoff items");
    ImGui::SameLine();
    const std::string label = std::string(icons::plus) + "  New";
    ImGui::PushFont(theme::font(Family::Proportional, 12.5f));
    const float bw = ImGui::CalcTextSize(label.c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
    ImGui::SetCursorScreenPos(ImVec2(std::max(ImGui::GetCursorScreenPos().x, right - bw), ImGui::GetCursorScreenPos().y));
    if (ImGui::Button(label.c_str())) ImGui::OpenPopup("new-menu");
    editors::remember(*this, "New");
    ImGui::PopFont();
    new_menu(*this, tab, canvas, settings, p);

    if (lines.empty()) {
        widgets::empty_state(p, icons::sigma, "No quantities yet",
                             "Pick Count, Length or Area and click on the drawing — or ask the AI to count for you.");
    }
    std::vector<SummaryLine> priced;  // the lines shown with a cost, which the estimated cost adds up
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const SummaryLine& line = lines[i];
        // Quantities that belong to no item have nothing to rename, hide or delete, so they get a
        // plain box. With no item id to use, the index serves as the ImGui id.
        if (!line.category_id) {
            ImGui::PushID(static_cast<int>(i));
            boxed(p.raised, p.border, 10, 8, [&](float inner) {
                const float r = ImGui::GetCursorScreenPos().x + inner;
                widgets::swatch(theme::hex(line.color), 12);
                ImGui::SameLine();
                text(Family::Semibold, 12.5f, p.text, "Ungrouped");
                right_text(r, Family::Semibold, 12.5f, p.text, line.quantity_text);
            });
            ImGui::PopID();
        } else {
            std::optional<Category> c;
            {
                auto g = tab.doc->lock();
                // A copy, not the pointer, because the row's own controls can change or delete the
                // item while the rest of the row is still being drawn from it.
                if (const Category* found = g->data.category(*line.category_id)) c = *found;
            }
            // The lines can be older than the document while a build is running, so an item may
            // already be gone. Skipping it here also keeps its cost out of the total.
            if (!c) continue;
            item_row(*this, tab, canvas, settings, p, *c, line, display);
        }
        if (line.cost) priced.push_back(line);
        space(4);
    }
    // The sum of the costs as each line shows them, to the cent.
    if (const auto total = list::total_cost(priced)) {
        space(6);
        boxed(p.raised, p.border, 10, 10, [&](float inner) {
            const float r = ImGui::GetCursorScreenPos().x + inner;
            text(Family::Semibold, 13, p.text, "Estimated cost");
            right_text(r, Family::Bold, 15, p.accent, "$" + money(*total));
        });
        editors::remember(*this, "Estimated cost");
    }
    ImGui::EndChild();
}

void VavivirEra::right_panel_ui(FrameIO& io) {
    const Palette& p = palette();
    // Runs before any tab is drawn and for whichever tab is open, so it does not depend on the
    // fields of the last frame being shown again.
    editors::settle(right);
    OpenDoc* tab = active_doc();
    const std::size_t selected = tab ? tab->selection.size() : 0;
    // Needs a variable of its own: the array below holds only views, and a temporary string would
    // be gone before the tabs are drawn.
    const std::string properties = selected > 0 ? fmt::format("Properties ({})", selected) : "Properties";
    const std::pair<std::string_view, std::string_view> tabs[] = {
        {icons::sigma, "Takeoff"}, {icons::list, properties}, {icons::sparkles, "AI"}};
    widgets::tabs(p, tabs, right_tab);
    remember_click("AI tab");  // the last of the row
    ImGui::Separator();
    // The AI tab is drawn even with no drawing open and then receives a null `tab`. The other two
    // need a document and stay empty without one.
    if (right_tab == 2) {
        ai.ui(tab, canvas, settings, p);
    } else if (tab && right_tab == 1) {
        right.properties(*tab, canvas, p);
    } else if (tab && right_tab == 0) {
        right.takeoff(*tab, canvas, settings, p);
        // The worker sets only a flag and wakes nobody, and that flag is looked at only while a
        // frame is drawn. Asking for a frame every 30 ms during a build makes the new lines appear
        // without any input from the user.
        if (right.summary_build) io.request_repaint_after(std::chrono::milliseconds(30));
    }
}

}  // namespace plenk
