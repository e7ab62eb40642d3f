// What the central area shows while no drawing is open: the mark, the open button, the recent drawings and
// what the program does.
#include <algorithm>
#include <cfloat>
#include <system_error>

#include <imgui.h>

#include "app/app.hpp"
#include "app/dialog_ui.hpp"
#include "app/icons.hpp"
#include "app/widgets.hpp"

namespace plenk {

using dialog_ui::vec;

namespace {

// Common width of the open button, the recent rows and the feature list, so that their edges line
// up.
constexpr float kBlock = 420;

// The gap is exactly `h` only because welcome() sets the vertical item spacing to zero first.
void space(float h) { ImGui::Dummy(ImVec2(0, h)); }

// `text` in `font` centred in the column that starts at `x0` and is `width` wide.
void centred(ImFont* font, std::string_view text, Rgba colour, float x0, float width) {
    const ImVec2 size = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size());
    // Text wider than the column starts at `x0` instead of running out to the left.
    ImGui::SetCursorPosX(x0 + std::max(0.0f, (width - size.x) / 2));
    ImGui::PushFont(font);
    ImGui::PushStyleColor(ImGuiCol_Text, vec(colour));
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

// `icon` is drawn from its data pointer alone, so it must end in a zero byte, as a string literal
// does. The other two are drawn with their end given.
struct Feature {
    std::string_view icon, title, text;
};

}  // namespace

// Lays the page out from top to bottom. Item spacing stays zero until the last line, so each
// vertical gap comes from a space() call or from an item's own height.
void VavivirEra::welcome() {
    const Palette& p = palette();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float x0 = ImGui::GetCursorPosX();
    // The top gap is 16% of the height: 160 for a height of 1000, but 30 for a height of 150,
    // where the share would be only 24.
    space(std::max(30.0f, avail.y * 0.16f));

    // The mark: the ruler on a rounded accent tile.
    ImGui::SetCursorPosX(x0 + std::max(0.0f, (avail.x - 56) / 2));
    {
        // The draw list works in screen coordinates and does not move the layout. The corner is
        // read first, and the dummy after the drawing reserves the tile's 56 by 56.
        const ImVec2 a = ImGui::GetCursorScreenPos();
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->AddRectFilled(a, ImVec2(a.x + 56, a.y + 56), p.accent_fill.packed(), 10);
        ImFont* f = theme::font(theme::Family::Icons, 30);
        const ImVec2 gs = f->CalcTextSizeA(30, FLT_MAX, 0, icons::ruler);
        dl->AddText(f, 30, ImVec2(a.x + (56 - gs.x) / 2, a.y + (56 - gs.y) / 2), p.on_accent.packed(), icons::ruler);
        ImGui::Dummy(ImVec2(56, 56));
    }
    space(14);
    centred(theme::bold(28), "Quorbel", p.text, x0, avail.x);
    centred(theme::font(theme::Family::Proportional, 14), "Quantity takeoff with an AI that can see your drawings.",
            p.muted, x0, avail.x);
    space(22);

    // Left edge of the centred block in window coordinates: with `x0` 8 and 1000 available it is 8
    // + 290 = 298.
    const float left = x0 + (avail.x - kBlock) / 2;
    ImGui::SetCursorPosX(left);
    {
        const ImVec2 a = ImGui::GetCursorScreenPos();
        // The button only reports the mouse. Its look is drawn by hand afterwards, when it is
        // known whether the hover colour applies.
        const bool clicked = ImGui::InvisibleButton("open-drawing", ImVec2(kBlock, 40));
        const bool hovered = ImGui::IsItemHovered();
        // Records the button's place on screen under a name, as corner, width and height. The
        // recent rows add theirs with their index.
        click_rects.emplace_back("open-drawing", Rect{a.x, a.y, kBlock, 40});
        if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->AddRectFilled(a, ImVec2(a.x + kBlock, a.y + 40), (hovered ? p.accent_hover : p.accent_fill).packed(), 6);
        const std::string label = std::string(icons::folder_open) + "   Open a drawing\u2026";
        ImFont* f = theme::font(theme::Family::Semibold, 14);
        const ImVec2 ts = f->CalcTextSizeA(14, FLT_MAX, 0, label.c_str());
        dl->AddText(f, 14, ImVec2(a.x + (kBlock - ts.x) / 2, a.y + (40 - ts.y) / 2), p.on_accent.packed(),
                    label.c_str());
        if (clicked) open_dialog();
    }
    space(6);
    centred(theme::font(theme::Family::Proportional, 12), "or drop PDFs anywhere in this window", p.faint, left,
            kBlock);
    space(18);

    if (!settings.recent.empty()) {
        ImGui::SetCursorPosX(left);
        widgets::section_label(p, "Recent");
        space(4);
        // A copy: opening a drawing reorders the list.
        const auto recent = settings.recent;
        const std::size_t shown = std::min(recent.size(), menus::kRecentShown);
        // Set inside the loop and opened only after it, so every row is drawn before the list or
        // the active drawing can change.
        std::optional<std::filesystem::path> chosen;
        ImFont* name_font = theme::font(theme::Family::Semibold, 13);
        ImFont* folder_font = theme::font(theme::Family::Proportional, 11);
        ImFont* icon_font = theme::font(theme::Family::Icons, 16);
        // Padding, name, gap, folder, padding: fonts of 13 and 11 give 6 + 13 + 2 + 11 + 6 = 38.
        const float row_h = 6 + name_font->FontSize + 2 + folder_font->FontSize + 6;
        for (std::size_t i = 0; i < shown; ++i) {
            const auto& path = recent[i];
            std::error_code ec;
            // The overload with an error code does not throw. A path that can't be checked, such
            // as one without access, counts as missing.
            const bool exists = std::filesystem::exists(path, ec) && !ec;
            ImGui::SetCursorPosX(left);
            const ImVec2 a = ImGui::GetCursorScreenPos();
            // The rows share the label "recent", so the index is what keeps their ids apart.
            ImGui::PushID(static_cast<int>(i));
            const bool clicked = ImGui::InvisibleButton("recent", ImVec2(kBlock, row_h));
            ImGui::PopID();
            click_rects.emplace_back("recent:" + std::to_string(i), Rect{a.x, a.y, kBlock, row_h});
            if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            // A row whose file is missing is still drawn, in the faint colour, but a click on it
            // does nothing.
            if (clicked && exists) chosen = path;
            ImDrawList* dl = ImGui::GetWindowDrawList();
            const ImVec2 b(a.x + kBlock, a.y + row_h);
            dl->AddRectFilled(a, b, p.raised.packed(), 4);
            dl->AddRect(a, b, p.border.packed(), 4, 0, 1);
            const float icon_y = a.y + (row_h - icon_font->FontSize) / 2;
            dl->AddText(icon_font, 16, ImVec2(a.x + 10, icon_y), (exists ? p.accent : p.faint).packed(),
                        icons::file_text);
            const float tx = a.x + 10 + 16 + 8;
            // Cuts a long name or folder 10 short of the row's right edge. Without it the text
            // would run past the row.
            const ImVec4 clip(tx, a.y, b.x - 10, b.y);
            const std::string name = menus::file_label(path);
            // File names can hold characters the interface text never uses, so the theme is told
            // of them before the name is drawn.
            theme::want_glyphs(name);
            dl->AddText(name_font, 13, ImVec2(tx, a.y + 6), (exists ? p.text : p.faint).packed(), name.c_str(),
                        nullptr, 0, &clip);
            const std::string folder = path.parent_path().string();
            dl->AddText(folder_font, 11, ImVec2(tx, a.y + 6 + name_font->FontSize + 2), p.faint.packed(),
                        folder.c_str(), nullptr, 0, &clip);
            // The gap goes between rows only; the larger one after the loop follows the last row.
            if (i + 1 < shown) space(4);
        }
        space(18);
        if (chosen) open(*chosen);
    } else {
        space(18);
    }

    ImGui::SetCursorPosX(left);
    widgets::section_label(p, "What you can do");
    space(4);
    static constexpr Feature kFeatures[] = {
        {icons::hash, "Count, measure, mark up",
         "Counts, lengths, areas with cutouts, volumes, angles, clouds, callouts \u2014 snapped to the drawing's own "
         "lines."},
        {icons::sparkles, "Ask the drawing",
         "A local or cloud AI that sets scales, counts symbols, measures runs and reads title blocks \u2014 you "
         "review what it adds."},
        {icons::files, "Work the PDF",
         "Split, merge, extract, rotate, insert and reorder pages; export a flattened, marked-up PDF and CSV "
         "quantities."},
    };
    for (const auto& f : kFeatures) {
        ImGui::SetCursorPosX(left);
        ImGui::PushFont(theme::font(theme::Family::Icons, 16));
        ImGui::PushStyleColor(ImGuiCol_Text, vec(p.accent));
        ImGui::TextUnformatted(f.icon.data());
        ImGui::PopStyleColor();
        ImGui::PopFont();
        ImGui::SameLine(0, 10);
        // The group stacks title and text to the right of the icon and makes them one item, so the
        // next feature starts below the whole text.
        ImGui::BeginGroup();
        ImGui::PushFont(theme::font(theme::Family::Semibold, 13));
        ImGui::TextUnformatted(f.title.data(), f.title.data() + f.title.size());
        ImGui::PopFont();
        ImGui::PushFont(theme::font(theme::Family::Proportional, 12));
        ImGui::PushStyleColor(ImGuiCol_Text, vec(p.muted));
        // The wrap position is a window coordinate like `left`, so the text breaks at the right
        // edge of the button and rows above.
        ImGui::PushTextWrapPos(left + kBlock);
        ImGui::TextUnformatted(f.text.data(), f.text.data() + f.text.size());
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
        ImGui::PopFont();
        ImGui::EndGroup();
        space(6);
    }
    ImGui::PopStyleVar();
}

}  // namespace plenk
