// The bar over the canvas's bottom-left corner while the drawing is compared with another revision.
#include <imgui.h>

#include "app/app.hpp"
#include "app/dialog_ui.hpp"
#include "app/icons.hpp"

namespace plenk {

using dialog_ui::vec;

// Draws the comparison's bar as a small window of its own and reports whether Close was clicked in
// this frame. A tab without a comparison gets no bar and false. The Overlay checkbox writes
// straight into the tab's comparison state, while closing is only returned, so ending the
// comparison is left to the caller.
bool VavivirEra::compare_bar(OpenDoc& tab) {
    if (!tab.compare) return false;
    CompareState& c = *tab.compare;
    const Palette& p = palette();
    bool close = false;
    // Set anew on every frame, so the bar follows the canvas when that moves or changes size: a
    // canvas bottom at 800 puts the bar's top at 748.
    ImGui::SetNextWindowPos(ImVec2(tab.canvas_rect.min.x + 12, tab.canvas_rect.max.y - 52));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 8));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 6);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
    if (ImGui::Begin("compare-bar", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoNav |
                         ImGuiWindowFlags_NoFocusOnAppearing)) {
        ImGui::PushFont(theme::font(theme::Family::Icons, 14));
        ImGui::PushStyleColor(ImGuiCol_Text, vec(p.accent));
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(icons::git_compare_arrows);
        ImGui::PopStyleColor();
        ImGui::PopFont();
        ImGui::SameLine();
        ImGui::PushFont(theme::font(theme::Family::Semibold, 12.5f));
        ImGui::TextUnformatted(menus::comparing_text(c.other_path, c.other_page).c_str());
        ImGui::PopFont();
        ImGui::PushFont(theme::font(theme::Family::Proportional, 12));
        ImGui::SameLine();
        ImGui::TextColored(vec(rgb(0xE62828)), "\u25A0 only here");
        ImGui::SameLine();
        ImGui::TextColored(vec(rgb(0x285AE6)), "\u25A0 only there");
        // The text about changes needs an overlay; without one the bar shows just the two legend
        // entries.
        if (c.overlay) {
            ImGui::SameLine();
            ImGui::TextColored(vec(p.muted), "%s", menus::changed_text(c.changed).c_str());
        }
        ImGui::PopFont();
        ImGui::SameLine();
        ImGui::Checkbox("Overlay", &c.show_overlay);
        remember_click("compare-overlay");
        ImGui::SameLine();
        close = ImGui::Button((std::string(icons::x) + " Close").c_str());
        remember_click("compare-close");
    }
    // End is due whatever Begin returned, and the three style values pushed above come off here on
    // both paths.
    ImGui::End();
    ImGui::PopStyleVar(3);
    return close;
}

}  // namespace plenk
