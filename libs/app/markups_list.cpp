// The markups list below the canvas: the control bar, the custom columns menu and the table.
#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "app/app.hpp"
#include "app/icons.hpp"
#include "app/item_editors.hpp"
#include "app/widgets.hpp"

namespace plenk {

using editors::text;
using theme::Family;

namespace {

// The height is shared by the table rows, the list clipper and the text centring in `cell`. The
// clipper works out scroll positions from it, so a row that grew taller than this would put the
// visible range out of step with the scrollbar.
constexpr float kRowHeight = 24;
constexpr float kHeaderHeight = 22;

// One table cell's text in a font and colour; a truncated cell ends in an ellipsis where the column is too
// narrow and shows the whole text as a tooltip.
void cell(Family family, float size, Rgba colour, std::string_view s, bool truncate) {
    if (s.empty()) return;
    theme::want_glyphs(s);
    ImFont* f = theme::font(family, size);
    const ImVec2 extent = f->CalcTextSizeA(size, FLT_MAX, 0, s.data(), s.data() + s.size());
    const float avail = ImGui::GetContentRegionAvail().x;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // The cursor sits one cell padding below the row's top, so the padding is taken off again
    // after centring in the full row. Text 13 high gets floor(5.5) = 5 below the row's top, which
    // with a padding of 2 is 3 below the cursor; the floor keeps the offset whole.
    const float y = at.y + std::floor((kRowHeight - extent.y) * 0.5f) - ImGui::GetStyle().CellPadding.y;
    if (!truncate || extent.x <= avail) {
        ImGui::GetWindowDrawList()->AddText(f, size, ImVec2(at.x, y), colour.packed(), s.data(), s.data() + s.size());
        // Text put straight into the draw list takes up no layout space, so a dummy item stands
        // for it. It is 1 high so that it can't stretch the row, and no wider than the cell (but
        // at least 1).
        ImGui::Dummy(ImVec2(std::min(extent.x, std::max(avail, 1.0f)), 1));
        return;
    }
    // `RenderTextEllipsis` takes its font and colour from ImGui's current state rather than as
    // arguments, hence the two pushes, which are undone right after the call.
    ImGui::PushFont(f);
    ImGui::PushStyleColor(ImGuiCol_Text, editors::vec(colour));
    const ImVec2 max(at.x + avail, y + extent.y);
    ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), ImVec2(at.x, y), max, max.x, max.x, s.data(),
                              s.data() + s.size(), &extent);
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::Dummy(ImVec2(avail, 1));
    // The hover test uses the text's rectangle because the dummy is just 1 high. The window test
    // keeps the tooltip away while another window or a popup covers the table.
    if (ImGui::IsMouseHoveringRect(ImVec2(at.x, y), max) && ImGui::IsWindowHovered()) {
        // The view need not end in a NUL, so its length is passed along, and the text goes in as
        // an argument so that a percent sign in it is not read as a format.
        ImGui::SetTooltip("%.*s", static_cast<int>(s.size()), s.data());
    }
}

struct KindLook {
    std::string_view icon, name;
};

// Measurements have a fixed icon and name here; an annotation leaves the switch and takes its name
// from `type_text`.
KindLook kind_look(const RowKind& kind) {
    switch (kind.tag) {
    case RowKind::Count: return {icons::hash, "Count"};
    case RowKind::Length: return {icons::ruler, "Length"};
    case RowKind::Perimeter: return {icons::waypoints, "Perimeter"};
    case RowKind::Area: return {icons::pentagon, "Area"};
    case RowKind::Angle: return {icons::triangle_right, "Angle"};
    case RowKind::Annotation: break;
    }
    return {icons::pen_line, type_text(kind)};
}

// The match is exact, case included. A status outside the listed ones, the empty one among them,
// gets the muted colour.
Rgba status_colour(const Palette& p, std::string_view status) {
    if (status == "Pending") return p.accent;
    if (status == "Accepted" || status == "Confirmed" || status == "Completed") return p.success;
    if (status == "Rejected") return p.danger;
    return p.muted;
}

// The fixed columns before the custom ones; the Note column comes last.
struct Column {
    const char* title;
    // Without a value the header is drawn as plain text and can't be clicked to sort.
    std::optional<SortColumn> sort;
    float width;
    bool fixed;
};
// The order here is a contract with the row loop in `ui`, which fills these ten columns by the
// literal indices 0 to 9 and starts the custom ones at 10. Inserting or moving an entry means
// renumbering the cells there too.
constexpr Column kColumns[] = {
    {"Page", SortColumn::Page, 44, true},        {"Type", SortColumn::Type, 90, false},
    {"Subject", SortColumn::Subject, 170, false}, {"#", std::nullopt, 36, true},
    {"Label", std::nullopt, 120, false},          {"Quantity", SortColumn::Quantity, 110, false},
    {"Details", std::nullopt, 120, false},        {"Status", SortColumn::Status, 90, false},
    {"Author", SortColumn::Author, 90, false},    {"Date", SortColumn::Date, 80, false},
};

void columns_menu(MarkupsList& list, OpenDoc& tab, const Palette& p) {
    if (!ImGui::BeginPopup("columns")) return;
    widgets::section_label(p, "Custom columns");
    // The loop runs over the frame's copy of the definitions, so removing one from the document in
    // the middle of it leaves the loop intact. The removed column is still drawn in this frame and
    // goes with the next `refresh`.
    for (const FieldDef& f : list.columns) {
        // Every remove button has the same icon as its label, so the definition's id is what tells
        // their ImGui ids apart.
        ImGui::PushID(f.id.c_str());
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(f.name.c_str());
        ImGui::SameLine();
        if (ImGui::SmallButton(icons::x)) remove_column(*tab.doc, f.id);
        widgets::delayed_tooltip("Remove column");
        ImGui::PopID();
    }
    ImGui::SetNextItemWidth(140);
    ImGui::InputTextWithHint("##new-column", "New column name", &list.new_column_name);
    ImGui::SameLine();
    if (ImGui::SmallButton(icons::plus)) add_column(*tab.doc, list.new_column_name);
    ImGui::EndPopup();
}

}  // namespace

// The order of steps matters: `refresh` brings the rows and custom columns up to date, the control
// bar may then change the filter and flags, `arrange` picks the rows from those, and a row click
// is applied after the table is closed. Each early return still hands back the export asked for in
// this frame.
std::optional<bool> MarkupsList::ui(OpenDoc& tab, const Palette& p) {
    refresh(tab);
    std::optional<bool> request;

    // The control bar; in a narrow window its controls go on to a second line rather than past the edge.
    const float right_edge = ImGui::GetWindowContentRegionMax().x;
    // Call this right before drawing a control, with the width it will take. It first moves onto
    // the same line and wraps when the control would cross the edge: at x 500 with a width of 220
    // and an edge at 600, 720 is too far and a new line starts.
    auto next = [&](float width, float gap) {
        ImGui::SameLine(0, gap);
        if (ImGui::GetCursorPosX() + width > right_edge) {
            ImGui::NewLine();
            ImGui::AlignTextToFramePadding();
        }
    };
    auto button_width = [](const std::string& label) {
        return ImGui::CalcTextSize(label.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;
    };
    ImGui::AlignTextToFramePadding();
    text(Family::Semibold, 13, p.text, "Markups");
    ImGui::SameLine();
    // The number counts the rows built for the whole document, not those left by the filter.
    text(Family::Proportional, 12, p.faint, std::to_string(cache ? cache->size() : 0));
    next(220, 12);
    ImGui::SetNextItemWidth(220);
    const std::string hint = std::string(icons::filter) + "  Filter subject, label, note…";
    ImGui::InputTextWithHint("##filter", hint.c_str(), &filter);
    // The selectable gets the size of its label, as it would otherwise stretch over the rest of
    // the line and leave no room for the next control. It returns true in the frame of the click,
    // and the caller changes the flag.
    auto toggle = [&](const std::string& label, bool on) {
        const ImVec2 size = ImGui::CalcTextSize(label.c_str());
        next(size.x, ImGui::GetStyle().ItemSpacing.x);
        return ImGui::Selectable(label.c_str(), on, 0, size);
    };
    // The two toggles show one flag from both sides, so exactly one of them is lit, and clicking
    // the lit one changes nothing.
    if (toggle("All pages", all_pages)) all_pages = true;
    if (toggle("This page", !all_pages)) all_pages = false;
    if (toggle(fmt::format("{} To review", icons::sparkles), to_review)) to_review = !to_review;
    const std::string summary = fmt::format("{}  Summary CSV", icons::sigma);
    const std::string rows_label = fmt::format("{}  Export CSV", icons::file_spreadsheet);
    const std::string columns_label = fmt::format("{}  Columns", icons::table);
    next(button_width(summary), 12);
    if (ImGui::Button(summary.c_str())) request = true;
    next(button_width(rows_label), ImGui::GetStyle().ItemSpacing.x);
    if (ImGui::Button(rows_label.c_str())) request = false;
    next(button_width(columns_label), ImGui::GetStyle().ItemSpacing.x);
    if (ImGui::Button(columns_label.c_str())) ImGui::OpenPopup("columns");
    // The menu is called in every frame that gets here, not just on the click: `OpenPopup` marks
    // the popup as open, and `BeginPopup` inside the menu must look it up under the same id stack.
    columns_menu(*this, tab, p);

    // It runs after the control bar so that a filter typed or a toggle clicked in this frame
    // already counts for the rows drawn below.
    arrange(tab.page);
    // Only rows built for this tab's drawing are ever read (`refresh` lets go of any other).
    if (!cache || cache_doc.lock() != tab.doc) {
        // Emptying the list leads to the hint below, before anything reads `cache`. The record of
        // what it was made for goes with it, or the emptied list would still pass for a finished
        // arrangement.
        shown.clear();
        arranged_.reset();
    }
    if (shown.empty()) {
        widgets::hint(p, "No markups match. Everything you or the AI draw shows up here.");
        return request;
    }

    // Fixed columns, custom columns and Note: with two custom ones 10 + 2 + 1 = 13, and Note has
    // index 12.
    const int count = static_cast<int>(std::size(kColumns) + columns.size() + 1);
    const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_Resizable | ImGuiTableFlags_ScrollY |
                                  ImGuiTableFlags_ScrollX | ImGuiTableFlags_BordersInnerV |
                                  ImGuiTableFlags_SizingFixedFit;
    // The columns keep their widths and the table scrolls sideways when they are wider than the panel; the Note
    // column takes what is left, at least 80 points.
    float widths = 80;
    // The fixed columns add up to 950. With Note's 80 and two custom columns at 100 each the table
    // needs 1230, so a panel 1000 wide scrolls sideways, while one 1600 wide leaves the surplus to
    // Note.
    for (const Column& c : kColumns) widths += c.width;
    widths += 100.0f * static_cast<float>(columns.size());
    const float inner = std::max(ImGui::GetContentRegionAvail().x, widths);
    // `EndTable` may be called only when `BeginTable` returned true, so this path leaves without
    // it.
    if (!ImGui::BeginTable("markups-table", count, flags, ImVec2(0, 0), inner)) return request;
    ImGui::TableSetupScrollFreeze(0, 1);
    for (const Column& c : kColumns) {
        ImGui::TableSetupColumn(c.title, c.fixed ? ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_NoResize
                                                 : ImGuiTableColumnFlags_WidthFixed,
                                c.width);
    }
    for (const FieldDef& f : columns) {
        ImGui::PushID(f.id.c_str());
        ImGui::TableSetupColumn(f.name.c_str(), ImGuiTableColumnFlags_WidthFixed, 100);
        ImGui::PopID();
    }
    ImGui::TableSetupColumn("Note", ImGuiTableColumnFlags_WidthStretch);

    // Headers: the sortable ones are buttons showing the direction of the sort column.
    ImGui::TableNextRow(ImGuiTableRowFlags_Headers, kHeaderHeight);
    ImGui::PushFont(theme::font(Family::Semibold, 11.5f));
    for (int i = 0; i < count; ++i) {
        ImGui::TableSetColumnIndex(i);
        // A custom column may have the same name as another column, so the index keeps the header
        // ids apart.
        ImGui::PushID(i);
        const bool fixed = i < static_cast<int>(std::size(kColumns));
        const bool note = i == count - 1;
        // The indices between the fixed columns and Note belong to the custom ones: `i` = 11 is
        // `columns[1]`.
        std::string title = note ? "Note" : fixed ? kColumns[i].title : columns[i - std::size(kColumns)].name;
        if (fixed && kColumns[i].sort) {
            if (sort == *kColumns[i].sort) title += fmt::format(" {}", ascending ? icons::arrow_up : icons::arrow_down);
            ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
            ImGui::PushStyleColor(ImGuiCol_Text, editors::vec(p.muted));
            ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 2));
            ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
            if (ImGui::Button(title.c_str())) header_clicked(*kColumns[i].sort);
            ImGui::PopStyleVar(2);
            ImGui::PopStyleColor(2);
        } else {
            ImGui::AlignTextToFramePadding();
            ImGui::TextUnformatted(title.c_str());
        }
        ImGui::PopID();
    }
    ImGui::PopFont();

    // The loop merely records the click. `click_row` changes the page and the selection, which the
    // rows still to be drawn read.
    std::optional<std::pair<std::uint32_t, bool>> clicked;  // row, zoom
    const float body = theme::font(Family::Proportional, 13)->FontSize;
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(shown.size()), kRowHeight);
    while (clipper.Step()) {
        for (int n = clipper.DisplayStart; n < clipper.DisplayEnd; ++n) {
            // Two steps lead to a row: `n` is the place on screen, `shown[n]` the position in
            // `cache`.
            const std::uint32_t index = shown[static_cast<std::size_t>(n)];
            const MarkupRow& row = (*cache)[index];
            ImGui::TableNextRow(0, kRowHeight);
            ImGui::TableSetColumnIndex(0);
            // The id comes from the position in `cache`, not the place on screen, so a row keeps
            // its identity when sorting or filtering moves it.
            ImGui::PushID(static_cast<int>(index));
            const bool selected = tab.selection.contains(row.item.id);
            // The selectable covers the whole row and moves the cursor on. The position is kept so
            // that the page number can be drawn over it, and column 2 aligns its square to the
            // same top.
            const ImVec2 at = ImGui::GetCursorScreenPos();
            if (ImGui::Selectable("##row", selected,
                                  ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowDoubleClick |
                                      ImGuiSelectableFlags_AllowItemOverlap,
                                  ImVec2(0, kRowHeight - 2 * ImGui::GetStyle().CellPadding.y))) {
                clicked = std::make_pair(index, false);
            }
            // This comes after the single-click case on purpose: a double click can also make the
            // selectable report a press, and the later assignment turns zoom on.
            if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(0)) clicked = std::make_pair(index, true);
            ImGui::SetCursorScreenPos(at);
            cell(Family::Proportional, body, p.muted, std::to_string(row.page), false);

            ImGui::TableSetColumnIndex(1);
            const KindLook look = kind_look(row.kind);
            cell(Family::Proportional, 12, p.text, fmt::format("{} {}", look.icon, look.name), false);

            ImGui::TableSetColumnIndex(2);
            {
                // The item's colour as a square that leaves the click to the row.
                const ImVec2 s = ImGui::GetCursorScreenPos();
                const float top = at.y + std::floor((kRowHeight - 10) * 0.5f) - ImGui::GetStyle().CellPadding.y;
                ImDrawList* dl = ImGui::GetWindowDrawList();
                dl->AddRectFilled(ImVec2(s.x, top), ImVec2(s.x + 10, top + 10), theme::hex(row.color).packed(), 3);
                dl->AddRect(ImVec2(s.x, top), ImVec2(s.x + 10, top + 10), Rgba{0, 0, 0, 40}.packed(), 3, 0, 1);
                // The subject starts 16 to the right, past the square of 10 and a gap of 6, and at
                // the row's common height so that `cell` centres it like the others.
                ImGui::SetCursorScreenPos(ImVec2(s.x + 16, at.y));
            }
            cell(Family::Proportional, 12.5f, p.text, row.subject, true);

            ImGui::TableSetColumnIndex(3);
            cell(Family::Proportional, body, p.muted, row.number ? std::to_string(*row.number) : "", false);
            ImGui::TableSetColumnIndex(4);
            cell(Family::Proportional, 12, p.text, row.label, true);
            ImGui::TableSetColumnIndex(5);
            cell(Family::Semibold, 12, p.text, row.quantity, false);
            ImGui::TableSetColumnIndex(6);
            cell(Family::Proportional, 11.5f, p.muted, row.extra, true);
            ImGui::TableSetColumnIndex(7);
            cell(Family::Proportional, 12, status_colour(p, row.status), row.status, false);
            ImGui::TableSetColumnIndex(8);
            cell(Family::Proportional, 12, p.text, row.author, true);
            ImGui::TableSetColumnIndex(9);
            cell(Family::Proportional, 12, p.muted, row.date, false);
            // The counter goes on from the ten fixed columns, and after the loop it stands at
            // Note: with two custom columns they take 10 and 11 and Note gets 12.
            int column = 10;
            for (const FieldDef& f : columns) {
                ImGui::TableSetColumnIndex(column++);
                // The value stays empty when the item has no custom values or none for this
                // column, and `cell` then draws nothing.
                std::string_view value;
                if (row.fields) {
                    if (auto it = row.fields->find(f.id); it != row.fields->end()) value = it->second;
                }
                cell(Family::Proportional, 12, p.text, value, true);
            }
            ImGui::TableSetColumnIndex(column);
            cell(Family::Proportional, 12, p.muted, row.note, true);
            ImGui::PopID();
        }
    }
    ImGui::EndTable();

    if (clicked) {
        const ImGuiIO& io = ImGui::GetIO();
        // The row is copied out, so `click_row` can change the tab without depending on the list's
        // storage.
        const MarkupRow row = (*cache)[clicked->first];
        click_row(tab, row, clicked->second, io.KeyShift || io.KeyCtrl || io.KeySuper);
    }
    return request;
}

void VavivirEra::markups_list_ui(FrameIO& io) {
    OpenDoc* tab = active_doc();
    if (!tab) return;
    if (auto request = markups.ui(*tab, palette())) export_csv(*request);
    // Without this an idle window might not draw again until the next input, and finished rows
    // would wait unseen.
    if (markups.building()) io.request_repaint_after(std::chrono::milliseconds(30));
}

}  // namespace plenk
