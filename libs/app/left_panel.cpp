// The left panel: page list, bookmarks, layers and search of the active drawing.
#include "app/left_panel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "app/app.hpp"
#include "app/dialog_ui.hpp"
#include "app/icons.hpp"
#include "app/widgets.hpp"
#include "core/utf8.hpp"

namespace plenk {

namespace left_panel {

// Turns clicks, drags and typing in the side panel into calls on the open drawing or into one page
// action handed back to the caller. The free functions at the top hold the rules without any
// ImGui, and the panel's methods below draw the widgets and feed them. `ui` runs once per frame,
// settles which tab is shown and passes control to that tab's method. The page tab returns its
// request as a `PageAction`, which `left_panel_ui` carries out once drawing is over; the other
// tabs change the document directly. The document lock is held just long enough to read item
// counts or layer descriptions.
std::vector<std::uint32_t> selected_pages(const std::set<std::uint32_t>& picked, std::uint32_t current,
                                          std::uint32_t count) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t p : picked) {
        if (p >= 1 && p <= count) out.push_back(p);
    }
    if (out.empty()) out.push_back(current);
    return out;
}

// Inserting goes behind the highest picked page: with pages 2 and 5 selected, `after` is 6. This
// leans on `selected` being ascending, which holds because `selected_pages` walks a sorted set.
// Split and Merge take no pages from the selection.
std::optional<PageAction> tool_action(PageTool tool, const std::vector<std::uint32_t>& selected, std::uint32_t count) {
    if (selected.empty()) return std::nullopt;
    const std::uint32_t after = selected.back() + 1;
    switch (tool) {
    case PageTool::RotateCw: return page_action::Rotate{selected, 1};
    // Turns are counted in clockwise quarters, so one step counter-clockwise is written as three.
    case PageTool::RotateCcw: return page_action::Rotate{selected, 3};
    case PageTool::InsertBlank: return page_action::InsertBlank{after};
    case PageTool::InsertFrom: return page_action::InsertFrom{after};
    case PageTool::Extract: return page_action::Extract{selected};
    case PageTool::Split: return page_action::Split{};
    case PageTool::Merge: return page_action::Merge{};
    case PageTool::Delete:
        // On a PDF of one page the current page alone already fills the document, so Delete yields
        // no action there.
        if (selected.size() >= count) return std::nullopt;
        return page_action::Delete{selected};
    }
    return std::nullopt;
}

// Counts whole rows between the card's top and the release point, dropping the fraction. With rows
// of 300, page 3 released at 650 moves two rows to page 5, while 250 or -250 leaves it in place.
// Past either end the target is clamped to the first or last page.
std::optional<PageAction> drop_action(std::uint32_t page, float dy, float row, std::uint32_t count) {
    // Written as `!(row > 0)` so that a NaN height is refused along with zero and negative ones
    // before the division.
    if (count == 0 || !(row > 0)) return std::nullopt;
    // Signed 64-bit arithmetic lets an upward drag go below page 1 without wrapping around; the
    // clamp then brings it back.
    const auto rows = static_cast<std::int64_t>(std::trunc(dy / row));
    const auto target =
        static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::int64_t(page) + rows, 1, std::int64_t(count)));
    if (target == page) return std::nullopt;
    return page_action::Move{page, target};
}

std::string pages_hint(std::size_t picked, std::uint32_t count) {
    if (picked > 0) return std::to_string(picked) + " of " + std::to_string(count) + " picked \u00b7 Esc to clear";
    return std::to_string(count) + " page" + (count == 1 ? "" : "s") +
           ". \u00b7 click a thumbnail's corner to pick several";
}

// A page 3 labelled "A-101" reads "3 · A-101"; one labelled "Page 3" reads just "3", so the number
// isn't shown twice.
std::string caption(std::uint32_t page, const std::string& label) {
    if (label.starts_with("Page ")) return std::to_string(page);
    return std::to_string(page) + " \u00b7 " + label;
}

namespace {
// Folds byte by byte, so letters that take several bytes in UTF-8 are not folded as whole
// characters.
std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char matters: `std::tolower` is undefined for the negative values a
    // plain char can hold.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}
}  // namespace

// An empty filter is found at position 0 of every name, so the full list comes back without a
// special case.
std::vector<std::string> filter_layers(const std::vector<std::string>& names, const std::string& filter) {
    const std::string f = lower(filter);
    std::vector<std::string> out;
    for (const auto& n : names) {
        if (lower(n).find(f) != std::string::npos) out.push_back(n);
    }
    return out;
}

// Typing "A1" waits for Enter, while "A10" starts at once. The length is in bytes, so a letter
// outside ASCII counts for two or more. Enter has no minimum length.
bool search_starts(const std::string& query, bool changed, bool enter_on_leave) {
    return enter_on_leave || (changed && query.size() >= 3);
}

}  // namespace left_panel

namespace {

using dialog_ui::vec;
using left_panel::PageTool;

ImU32 col(Rgba c) { return c.packed(); }

// `KeyMap` translates ImGui's key into the backend's index, and a negative entry means that the
// backend mapped no such key. Repeat is off, so holding the key down counts once.
bool key_pressed(ImGuiKey k) {
    const ImGuiIO& io = ImGui::GetIO();
    return io.KeyMap[k] >= 0 && ImGui::IsKeyPressed(io.KeyMap[k], false);
}

// The text goes to ImGui as a begin and end pointer, so a view without a closing NUL is fine. Its
// glyphs are requested from the theme before it is drawn.
void text_at(ImDrawList* dl, theme::Family family, float size, ImVec2 at, Rgba colour, std::string_view text) {
    theme::want_glyphs(text);
    dl->AddText(theme::font(family, size), size, at, col(colour), text.data(), text.data() + text.size());
}

// Measures with no width limit and no wrapping, using the same font and size as `text_at`, so that
// callers can centre or right-align what they draw.
ImVec2 text_size(theme::Family family, float size, std::string_view text) {
    return theme::font(family, size)->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
}

// One entry of the page tools row: what is drawn, and the tool handed to `tool_action` when it is
// clicked.
struct ToolButton {
    PageTool tool;
    std::string_view icon;
    const char* tip;
};

}  // namespace

void LeftPanel::open(LeftTab t) {
    // The old tab has to be compared before it is overwritten. `ui` calls this each frame with the
    // tab already shown, and without the comparison the search field would ask for the focus each
    // time.
    if (t == LeftTab::Search && tab != LeftTab::Search) focus_search = true;
    tab = t;
}

std::optional<PageAction> LeftPanel::ui(OpenDoc& doc, const Palette& p) {
    // The Search tab takes the focus once each time it opens, whichever way it was opened.
    if (tab == LeftTab::Search && shown != LeftTab::Search) focus_search = true;
    // The enum value doubles as the index into the tab strip, so the order of `LeftTab` and of
    // `items` must stay the same.
    std::size_t selected = static_cast<std::size_t>(tab);
    const std::array<std::pair<std::string_view, std::string_view>, 4> items{{{icons::images, "Pages"},
                                                                               {icons::bookmark, ""},
                                                                               {icons::layers, ""},
                                                                               {icons::search, ""}}};
    widgets::tabs(p, items, selected);
    open(static_cast<LeftTab>(selected));
    ImGui::Separator();
    // Recorded only after the test at the top of the method has compared it with `tab`; set any
    // earlier, it would hide that the Search tab was just opened.
    shown = tab;
    switch (tab) {
    case LeftTab::Pages: return pages(doc, p);
    case LeftTab::Bookmarks: bookmarks(doc, p); break;
    case LeftTab::Layers: layers(doc, p); break;
    case LeftTab::Search: search(doc, p); break;
    }
    return std::nullopt;
}

// At most one action leaves per frame: a later click, drop or menu entry overwrites an earlier one
// in `out`.
std::optional<PageAction> LeftPanel::pages(OpenDoc& doc, const Palette& p) {
    const std::uint32_t count = doc.page_count();
    // Taken before this frame's input is handled, so picks that change further down reach the
    // tools in the next frame.
    const auto selected = left_panel::selected_pages(doc.picked, doc.page, count);
    std::optional<PageAction> out;

    // Page tools.
    static constexpr std::array<ToolButton, 8> tools{{
        {PageTool::RotateCw, icons::rotate_cw, "Rotate clockwise"},
        {PageTool::RotateCcw, icons::rotate_ccw, "Rotate counter-clockwise"},
        {PageTool::InsertBlank, icons::file_plus, "Insert blank page after"},
        {PageTool::InsertFrom, icons::file_input, "Insert pages from a PDF after"},
        {PageTool::Extract, icons::file_output, "Extract selected pages to a new PDF"},
        {PageTool::Split, icons::split, "Split document\u2026"},
        {PageTool::Merge, icons::combine, "Merge PDFs\u2026"},
        {PageTool::Delete, icons::trash_2, "Delete selected pages"},
    }};
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(2, ImGui::GetStyle().ItemSpacing.y));
    // Measured before the first button moves the cursor, and in screen coordinates, so that it can
    // be compared with each button's right side.
    const float right_edge = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        if (widgets::icon_button(p, tools[i].icon, tools[i].tip, false).clicked) {
            // A tool that yields no action, such as deleting all pages, leaves `out` as it was.
            if (auto a = left_panel::tool_action(tools[i].tool, selected, count)) out = std::move(a);
        }
        ImGui::PopID();
        // The row wraps when the panel is too narrow for all eight.
        if (i + 1 < tools.size() && ImGui::GetItemRectMax().x + 2 + 30 <= right_edge) ImGui::SameLine();
    }
    ImGui::PopStyleVar();

    // Hint; Escape clears the picks.
    widgets::hint(p, left_panel::pages_hint(doc.picked.size(), count));
    // While a text field has the keyboard, Escape belongs to that field and the picks stay.
    if (!doc.picked.empty() && !ImGui::GetIO().WantTextInput && key_pressed(ImGuiKey_Escape)) doc.picked.clear();

    // Items per page (the counts are the tab's own, kept between frames: they may be read after the lock).
    const std::vector<PageItems>* items = nullptr;
    {
        auto g = doc.doc->lock();
        // The badge code reads this by page number counted from 1, so the vector must reach index
        // `count`. The lock ends with this block and is not held while the cards are drawn.
        items = &doc.page_items.of(*g, count);
    }

    ImGui::Dummy(ImVec2(0, 4));
    // The cards scroll in a child window of their own, which keeps the tools and the hint in place
    // above them.
    ImGui::BeginChild("thumbs", ImVec2(0, 0), false);
    const float avail = ImGui::GetContentRegionAvail().x;
    // A panel 200 wide gives cards of 164; one 300 wide stops at 220, and one 100 wide stays at
    // 80.
    const float w = std::clamp(avail - 36, 80.0f, 220.0f);
    // Height over width of a page. The fixed portrait ratio stands in when the page doesn't exist,
    // as with page 1 of an empty document, or has no width.
    auto ratio = [&](std::uint32_t page) {
        if (page < 1 || page > count) return 22.0f / 17.0f;
        const auto [pw, ph] = doc.page_size(page);
        return pw > 0 ? static_cast<float>(ph / pw) : 22.0f / 17.0f;
    };
    // The clipper needs one height for all rows, so page 1 sets it, with 30 added for the caption
    // and the gap. `drop_action` gets the same value, which keeps drags in step with the layout.
    const float row = ratio(1) * w + 30;
    const ImGuiIO& io = ImGui::GetIO();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(count), row);
    // Rows the clipper skips are not laid out at all, so labels and thumbnails are not requested
    // for the whole document each frame.
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            const auto page = static_cast<std::uint32_t>(i + 1);
            // Keeps the equally named "##card" buttons and "page-menu" popups of different rows
            // apart.
            ImGui::PushID(i);
            const ImVec2 start = ImGui::GetCursorScreenPos();
            const float x0 = start.x + std::max(0.0f, (avail - w) * 0.5f);
            const float h = ratio(page) * w;
            const ImVec2 a(x0, start.y), b(x0 + w, start.y + h);
            ImGui::SetCursorScreenPos(a);
            // The button takes the input for the whole card, and the visuals are painted over it
            // through the draw list. Those calls add no ImGui item, so the later `IsItem...`
            // checks still refer to this button.
            const bool released_over = ImGui::InvisibleButton("##card", ImVec2(w, h));
            const bool hovered = ImGui::IsItemHovered();
            const bool current = page == doc.page;
            const bool picked = doc.picked.contains(page);

            // Shadow, paper, thumbnail and border.
            dl->AddRectFilled(ImVec2(a.x, a.y + 2), ImVec2(b.x, b.y + 2), p.dark ? IM_COL32(0, 0, 0, 0x46)
                                                                               : IM_COL32(0, 0, 0, 0x14),
                              2);
            dl->AddRectFilled(a, b, IM_COL32_WHITE, 2);
            if (ImGui::IsItemVisible()) {
                // Without a texture the white paper drawn above remains as the placeholder.
                if (TextureRef t = doc.thumb(page)) {
                    dl->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(t->id)), a, b);
                }
            }
            if (current) {
                dl->AddRect(a, b, col(p.accent), 2, 0, 2.5f);
            } else {
                dl->AddRect(a, b, col(hovered ? p.muted : p.border), 2, 0, 1);
            }
            // Pick box.
            const ImVec2 pa(a.x + 6, a.y + 6), pb(a.x + 22, a.y + 22);
            if (picked) {
                dl->AddRectFilled(pa, pb, col(p.accent), 3);
                dl->AddRect(pa, pb, col(p.accent), 3, 0, 1);
                const ImVec2 s = text_size(theme::Family::Icons, 11, icons::check);
                text_at(dl, theme::Family::Icons, 11, ImVec2(pa.x + (16 - s.x) * 0.5f, pa.y + (16 - s.y) * 0.5f),
                        p.on_accent, icons::check);
            } else if (hovered) {
                dl->AddRectFilled(pa, pb, IM_COL32(220, 220, 220, 220), 3);
                dl->AddRect(pa, pb, IM_COL32(0x96, 0x96, 0x96, 255), 3, 0, 1);
            }
            // Item badge.
            if (const std::uint32_t on = (*items)[page].total(); on > 0) {
                const std::string n = std::to_string(on);
                const ImVec2 s = text_size(theme::Family::Semibold, 10, n);
                // Right-aligned, with 4 of padding on each side of the number: text 12 wide makes
                // a badge 20 wide, from `b.x - 26` to `b.x - 6`. Half the height as corner radius
                // rounds its ends fully.
                const ImVec2 ba(b.x - 6 - (s.x + 8), a.y + 6), bb(b.x - 6, a.y + 6 + s.y + 2);
                dl->AddRectFilled(ba, bb, col(p.accent), (s.y + 2) * 0.5f);
                text_at(dl, theme::Family::Semibold, 10, ImVec2(ba.x + 4, ba.y + 1), p.on_accent, n);
            }

            // Clicks, picks and drags.
            if (ImGui::IsItemDeactivated()) {
                // Compares the farthest distance since the press, squared on both sides. A card
                // dragged away and brought back therefore still counts as dragged and does not act
                // as a click.
                const bool dragged = io.MouseDragMaxDistanceSqr[0] > io.MouseDragThreshold * io.MouseDragThreshold;
                if (dragged) {
                    if (auto m = left_panel::drop_action(page, io.MousePos.y - a.y, row, count)) out = std::move(m);
                } else if (released_over) {
                    const ImVec2 m = io.MousePos;
                    // Four extra units around the box make it easier to hit than it looks: 24 by
                    // 24 instead of 16 by 16.
                    const bool in_box = m.x >= pa.x - 4 && m.x <= pb.x + 4 && m.y >= pa.y - 4 && m.y <= pb.y + 4;
                    if (in_box || io.KeyShift || io.KeyCtrl || io.KeySuper) {
                        // `erase` returns how many entries it removed; zero means the page was not
                        // picked, so it is added. Together this toggles the pick.
                        if (!doc.picked.erase(page)) doc.picked.insert(page);
                    } else {
                        doc.go_to_page(page);
                    }
                }
            }
            if (hovered && ImGui::IsMouseReleased(ImGuiMouseButton_Right)) {
                // Remembers the owner of the menu so that just this row submits the popup in later
                // frames. Opening and beginning must both happen under the same pushed ID, as
                // ImGui derives the popup's identity from it.
                menu_page = page;
                ImGui::OpenPopup("page-menu");
            }
            if (menu_page == page && ImGui::BeginPopup("page-menu")) {
                auto entry = [&](std::string_view icon, const char* text) {
                    return ImGui::MenuItem((std::string(icon) + "  " + text).c_str());
                };
                // The menu acts on the page under the pointer alone, whatever is picked; the tools
                // row is what works on the picks.
                if (entry(icons::rotate_cw, "Rotate clockwise")) out = page_action::Rotate{{page}, 1};
                if (entry(icons::file_output, "Extract page")) out = page_action::Extract{{page}};
                if (entry(icons::file_plus, "Insert blank page after")) out = page_action::InsertBlank{page + 1};
                // Offered from two pages up, the same rule as in `tool_action`: one page has to
                // remain.
                if (count >= 2 && entry(icons::trash_2, "Delete page")) out = page_action::Delete{{page}};
                ImGui::EndPopup();
            }

            // Caption.
            const std::string cap = left_panel::caption(page, doc.page_label(page));
            const auto family = current ? theme::Family::Semibold : theme::Family::Medium;
            const ImVec2 cs = text_size(family, 11.5f, cap);
            text_at(dl, family, 11.5f, ImVec2(x0 + (w - cs.x) * 0.5f, b.y + 6), current ? p.text : p.muted, cap);
            // The button has moved the cursor, so it goes back to the row's start before the row's
            // full space is claimed.
            ImGui::SetCursorScreenPos(start);
            // ImGui adds the item spacing after the dummy. Taking it off here makes each row
            // advance by exactly `row`, as the clipper was told.
            ImGui::Dummy(ImVec2(avail, row - ImGui::GetStyle().ItemSpacing.y));
            ImGui::PopID();
        }
    }
    ImGui::EndChild();
    return out;
}

void LeftPanel::bookmarks(OpenDoc& doc, const Palette& p) {
    if (doc.outline.empty()) {
        widgets::empty_state(p, icons::bookmark, "No bookmarks", "This PDF has no outline.");
        return;
    }
    ImGui::BeginChild("bookmarks", ImVec2(0, 0), false);
    ImGui::PushFont(theme::font(theme::Family::Proportional, 12.5f));
    ImGuiListClipper clipper;
    // No height is given, so the clipper measures the first entry and assumes the rest are equally
    // tall.
    clipper.Begin(static_cast<int>(doc.outline.size()));
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            const auto& b = doc.outline[static_cast<std::size_t>(i)];
            ImGui::PushID(i);
            // The outline is a flat list in which the depth shows only as indentation: level 2
            // starts 28 further right.
            ImGui::SetCursorPosX(ImGui::GetCursorPosX() + static_cast<float>(b.level) * 14);
            const bool here = b.page && *b.page == doc.page;
            ImGui::PushStyleColor(ImGuiCol_Text, vec(here ? p.accent : p.text));
            ImGui::TextUnformatted(b.title.c_str());
            ImGui::PopStyleColor();
            // An entry without a target page is still listed, but has no tooltip and ignores
            // clicks.
            if (b.page) {
                if (ImGui::IsItemHovered()) ImGui::SetTooltip("Page %u", *b.page);
                if (ImGui::IsItemClicked()) doc.go_to_page(*b.page);
            }
            ImGui::PopID();
        }
    }
    ImGui::PopFont();
    ImGui::EndChild();
}

void LeftPanel::layers(OpenDoc& doc, const Palette& p) {
    if (doc.layer_names.empty()) {
        widgets::empty_state(p, icons::layers, "No layers", "This PDF has no optional-content layers.");
        return;
    }
    // All edits go to this copy, which is handed back once at the end and only if something
    // changed.
    std::set<std::string> hidden = doc.hidden_layers();
    bool changed = false;
    ImGui::SetNextItemWidth(-1);
    ImGui::InputTextWithHint("##layer-filter", (std::string(icons::filter) + " Filter layers").c_str(), &layer_filter);
    widgets::hint(p, std::to_string(doc.layer_names.size()) + " layers \u00b7 " + std::to_string(hidden.size()) +
                         " hidden \u00b7 the AI sees the same layers");
    // Descriptions are copied out under the lock, so the rows below can show tooltips without
    // holding it. They are keyed by name, so of several layers sharing one name the last
    // description wins.
    std::map<std::string, std::string> descriptions;
    {
        auto g = doc.doc->lock();
        for (const auto& l : g->data.layers) {
            if (l.description) descriptions[l.name] = *l.description;
        }
    }
    if (ImGui::SmallButton((std::string(icons::eye) + " Show all").c_str())) {
        hidden.clear();
        changed = true;
    }
    ImGui::SameLine();
    if (ImGui::SmallButton((std::string(icons::eye_off) + " Hide all").c_str())) {
        // Takes the full list of names, so both buttons reach layers that the filter currently
        // leaves out.
        hidden = std::set<std::string>(doc.layer_names.begin(), doc.layer_names.end());
        changed = true;
    }
    ImGui::BeginChild("layers", ImVec2(0, 0), false);
    const auto shown_layers = left_panel::filter_layers(doc.layer_names, layer_filter);
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(shown_layers.size()));
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            const std::string& name = shown_layers[static_cast<std::size_t>(i)];
            const bool is_hidden = hidden.contains(name);
            ImGui::PushID(i);
            // Kept because the name is placed relative to the top of the row after its button has
            // been drawn.
            const float row_y = ImGui::GetCursorPosY();
            // The icon shows the present state, while the tooltip names what a click will do.
            if (widgets::icon_button(p, is_hidden ? icons::eye_off : icons::eye, is_hidden ? "Show layer" : "Hide layer",
                                     false)
                    .clicked) {
                if (is_hidden) {
                    hidden.erase(name);
                } else {
                    hidden.insert(name);
                }
                changed = true;
            }
            ImGui::SameLine();
            ImGui::PushFont(theme::font(theme::Family::Proportional, 12.5f));
            ImGui::PushStyleColor(ImGuiCol_Text, vec(is_hidden ? p.faint : p.text));
            // The name on the middle of its eye button.
            ImGui::SetCursorPosY(row_y + std::floor((ImGui::GetItemRectSize().y - ImGui::GetTextLineHeight()) * 0.5f));
            ImGui::TextUnformatted(name.c_str());
            ImGui::PopStyleColor();
            ImGui::PopFont();
            if (auto it = descriptions.find(name); it != descriptions.end() && ImGui::IsItemHovered()) {
                // Passed through "%s" so that a percent sign in a description is not read as a
                // format.
                ImGui::SetTooltip("%s", it->second.c_str());
            }
            ImGui::PopID();
        }
    }
    ImGui::EndChild();
    if (changed) doc.set_hidden_layers(hidden);
}

void LeftPanel::search(OpenDoc& doc, const Palette& p) {
    // An earlier search or typed text keeps the field from taking the focus. The request is
    // cleared either way, so it can't fire in some later frame.
    const bool want_focus = focus_search && !doc.search && query.empty();
    focus_search = false;
    // Applies to the next widget submitted, so nothing focusable may come between this and the
    // search field.
    if (want_focus) ImGui::SetKeyboardFocusHere();
    theme::want_glyphs(query);
    ImGui::SetNextItemWidth(-1);
    const bool changed = ImGui::InputTextWithHint(
        "##search", (std::string(icons::search) + "  Search drawing text").c_str(), &query);
    // Refers to the last item, so it must be read before the checkboxes are submitted.
    const bool enter = ImGui::IsItemDeactivated() && dialog_ui::enter_pressed();
    bool restart = false;
    // Changing an option reruns any query that has text, even one too short to start by typing.
    if (ImGui::Checkbox("Match case", &match_case)) restart = !query.empty();
    ImGui::SameLine();
    if (ImGui::Checkbox("Whole words", &whole_words)) restart = !query.empty();
    if (left_panel::search_starts(query, changed, enter) || restart) doc.start_search(query, match_case, whole_words);

    if (!doc.search) {
        widgets::hint(p, "Finds text across every sheet: notes, tags, room names, title blocks.");
        return;
    }
    SearchState& s = *doc.search;
    widgets::hint(p, std::to_string(s.hits.size()) + (s.done ? " results" : " results so far\u2026"));
    ImGui::BeginChild("hits", ImVec2(0, 0), false);
    const float label_h = text_size(theme::Family::Semibold, 11, "Ag").y;
    const float text_h = text_size(theme::Family::Proportional, 12, "Ag").y;
    // Two lines of text with 4 above and below: sizes 11 and 12 make a row of 31.
    const float row = 4 + label_h + text_h + 4;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The choice is acted on after the loop, once the list has been drawn in full.
    std::optional<std::size_t> clicked;
    ImGuiListClipper clipper;
    // The spacing is added because the buttons are `row` tall and ImGui puts the gap after each of
    // them.
    clipper.Begin(static_cast<int>(s.hits.size()), row + ImGui::GetStyle().ItemSpacing.y);
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            const auto& hit = s.hits[static_cast<std::size_t>(i)];
            ImGui::PushID(i);
            const ImVec2 a = ImGui::GetCursorScreenPos();
            const float w = ImGui::GetContentRegionAvail().x;
            if (ImGui::InvisibleButton("##hit", ImVec2(w, row))) clicked = static_cast<std::size_t>(i);
            const ImVec2 b(a.x + w, a.y + row);
            if (s.selected == static_cast<std::size_t>(i)) dl->AddRectFilled(a, b, col(p.hover), 4);
            // Cuts long text at the row's edge. Intersecting with the current clip keeps rows that
            // are half scrolled out inside the list.
            dl->PushClipRect(a, b, true);
            text_at(dl, theme::Family::Semibold, 11, ImVec2(a.x + 6, a.y + 4), p.muted, doc.page_label(hit.page));
            text_at(dl, theme::Family::Proportional, 12, ImVec2(a.x + 6, a.y + 4 + label_h), p.text, hit.text);
            dl->PopClipRect();
            ImGui::PopID();
        }
    }
    ImGui::EndChild();
    if (clicked) {
        s.selected = clicked;
        const auto hit = s.hits[*clicked];
        // Leaves a margin of 0.05 on each side: a hit at x 0.40 with width 0.10 is shown from 0.35
        // with width 0.20.
        doc.zoom_to(hit.page, FracRect{hit.rect.x - 0.05, hit.rect.y - 0.05, hit.rect.w + 0.1, hit.rect.h + 0.1});
    }
}

void VavivirEra::left_panel_ui(FrameIO& io) {
    (void)io;
    OpenDoc* tab = active_doc();
    if (!tab) return;
    // The action runs only after `ui` has returned, so pages are not changed while the panel is
    // still drawing them.
    if (auto action = left.ui(*tab, palette())) page_action(std::move(*action));
}

// Applies the same rule as the page tools, so both agree on the pages meant. With no active tab it
// falls back to page 1, which keeps the list from being empty.
std::vector<std::uint32_t> VavivirEra::page_list() const {
    if (!has_active_tab()) return {1};
    const OpenDoc& tab = docs[active];
    return left_panel::selected_pages(tab.picked, tab.page, tab.page_count());
}

}  // namespace plenk
