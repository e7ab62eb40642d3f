// The preferences, keyboard shortcuts and about dialogs.
#include <imgui.h>
#include <imgui_stdlib.h>

#include "app/app.hpp"
#include "app/dialog_ui.hpp"
#include "app/widgets.hpp"
#include "core/utf8.hpp"
#include "models/server.hpp"

namespace plenk {

using dialog_ui::vec;

// Each document is locked just for its own assignment and released before the next tab is visited.
// Documents that are not open at this moment are not touched.
void VavivirEra::set_author(const std::string& author) {
    for (auto& tab : docs) tab.doc->lock()->author = author;
}

// Runs when Done is clicked. The dialog's fields have by then written straight into `settings`, so
// what remains is to pass on the server path and save.
void VavivirEra::preferences_done() {
    // The launcher is told directly: the process environment is never changed while other threads run.
    const std::string_view path = utf8::trim_spaces(settings.llama_server);
    // A field holding nothing but spaces counts as empty and sets no preferred server. The
    // trimming applies here only; `settings` keeps the text as typed.
    if (!path.empty()) models::server::set_preferred(std::filesystem::path(std::string(path)));
    settings.save();
}

namespace {

// Starts a row of a two-column table. After a right-hand cell the first TableNextColumn wraps to a
// new row, so no TableNextRow is needed. The cursor is left in the right-hand cell, where the
// caller draws the control.
void label_cell(const char* text) {
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(text);
    ImGui::TableNextColumn();
}

}  // namespace

// Draws `current` and returns true when it is one of the four dialogs handled here; otherwise
// draws nothing and returns false. `keep_open` is only ever set to false, so the caller must set
// it to true beforehand.
bool VavivirEra::info_dialog(Dialog& current, bool& keep_open) {
    const Palette& p = palette();
    if (std::holds_alternative<dialog::Preferences>(current)) {
        dialog_ui::begin_scrolling("prefs-rows");
        ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 5));
        if (ImGui::BeginTable("prefs", 2, ImGuiTableFlags_SizingFixedFit)) {
            label_cell("Your name");
            ImGui::SetNextItemWidth(240);
            // InputText reports every edit, so the open documents follow the typing without
            // waiting for Done.
            if (ImGui::InputText("##author", &settings.author)) set_author(settings.author);
            label_cell("Mouse wheel");
            // The label's own size is passed because a Selectable otherwise takes the full width,
            // leaving no room for the second choice on the same row.
            if (ImGui::Selectable("Zooms", settings.wheel_zooms, 0, ImGui::CalcTextSize("Zooms"))) {
                settings.wheel_zooms = true;
            }
            ImGui::SameLine();
            const std::string scrolls = menus::keys("Scrolls (pinch / \u2318 to zoom)");
            if (ImGui::Selectable(scrolls.c_str(), !settings.wheel_zooms, 0, ImGui::CalcTextSize(scrolls.c_str()))) {
                settings.wheel_zooms = false;
            }
            label_cell("Snap to lines");
            ImGui::Checkbox("On by default (S toggles, Alt bypasses)", &settings.snap);
            label_cell("llama-server");
            ImGui::SetNextItemWidth(240);
            ImGui::InputTextWithHint("##llama-server", "auto-detect", &settings.llama_server);
            ImGui::EndTable();
        }
        // The style was pushed before BeginTable, so it is popped even when no table was drawn;
        // EndTable may only follow a BeginTable that returned true.
        ImGui::PopStyleVar();
        dialog_ui::end_scrolling("prefs-rows");
        ImGui::Dummy(ImVec2(0, 10));
        const bool done = widgets::primary_button(p, "Done").clicked;
        remember_click("Done");
        if (done) {
            preferences_done();
            keep_open = false;
        }
        return true;
    }
    if (std::holds_alternative<dialog::Shortcuts>(current)) {
        dialog_ui::begin_scrolling("keys-list");
        ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(9, 3));
        if (ImGui::BeginTable("keys", 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
            for (const auto& [key, what] : menus::shortcut_rows()) {
                ImGui::TableNextRow();
                ImGui::TableNextColumn();
                // The font and colour cover the key's cell only and are popped, last pushed first,
                // before the description is drawn.
                ImGui::PushFont(theme::font(theme::Family::Semibold, 12));
                ImGui::PushStyleColor(ImGuiCol_Text, vec(p.accent));
                ImGui::TextUnformatted(key.c_str());
                ImGui::PopStyleColor();
                ImGui::PopFont();
                ImGui::TableNextColumn();
                ImGui::TextUnformatted(what.c_str());
            }
            ImGui::EndTable();
        }
        ImGui::PopStyleVar();
        dialog_ui::end_scrolling("keys-list");
        ImGui::Dummy(ImVec2(0, 10));
        if (widgets::primary_button(p, "Close").clicked) keep_open = false;
        remember_click("Close");
        return true;
    }
    if (std::holds_alternative<dialog::About>(current)) {
        dialog_ui::begin_scrolling("about-text");
        ImGui::Text("Version %s", std::string(updates::kVersion).c_str());
        dialog_ui::muted(p, "Open-source takeoff with a native AI agent, by Velkast.");
        ImGui::PushFont(theme::font(theme::Family::Proportional, 12));
        ImGui::PushStyleColor(ImGuiCol_Text, vec(p.faint));
        // The text goes in as an argument of "%s", so a percent sign in it is not read as a
        // format.
        ImGui::TextWrapped("%s", std::string(menus::kLicences).c_str());
        ImGui::PopStyleColor();
        ImGui::PopFont();
        // A link: accent text that opens the maker's site in the browser.
        ImGui::PushStyleColor(ImGuiCol_Text, vec(p.accent));
        ImGui::TextUnformatted("Velkast");
        ImGui::PopStyleColor();
        // The item queries refer to the last item drawn, which is still the link's text, so
        // nothing may be drawn between the two.
        if (ImGui::IsItemHovered()) {
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
            ImGui::GetWindowDrawList()->AddLine(ImVec2(a.x, b.y), b, p.accent.packed(), 1);
        }
        if (ImGui::IsItemClicked() && services_.launch) services_.launch(std::string(menus::kMakerSite));
        dialog_ui::end_scrolling("about-text");
        ImGui::Dummy(ImVec2(0, 10));
        if (widgets::primary_button(p, "Close").clicked) keep_open = false;
        remember_click("Close");
        return true;
    }
    if (auto* r = std::get_if<dialog::RecoveredCopies>(&current)) {
        dialog_ui::muted(p, "These takeoffs were kept when they could not be saved beside their drawings, which are no "
                            "longer where they were. Open each drawing at its new place to take the changes in, or "
                            "discard them.");
        ImGui::Dummy(ImVec2(0, 6));
        // Clicks are noted as indices and acted on after the loop, because the handlers receive
        // the dialog itself and could change `copies` while a row is still being read.
        std::optional<std::size_t> opened, discarded;
        dialog_ui::begin_scrolling("recovered-rows");
        for (std::size_t i = 0; i < r->copies.size(); ++i) {
            const recovery::Stray& stray = r->copies[i];
            // Every row has the same button labels; the index keeps their toolkit IDs apart.
            ImGui::PushID(static_cast<int>(i));
            ImGui::PushFont(theme::font(theme::Family::Semibold, 13));
            ImGui::TextWrapped("%s", stray.copy.string().c_str());
            ImGui::PopFont();
            dialog_ui::muted(p, ("Its drawing was at " + stray.drawing.string()).c_str());
            if (dialog_ui::secondary_button(p, "Open drawing\u2026")) opened = i;
            remember_click("open-copy:" + std::to_string(i));
            ImGui::SameLine();
            if (dialog_ui::secondary_button(p, "Discard")) discarded = i;
            remember_click("discard-copy:" + std::to_string(i));
            ImGui::Dummy(ImVec2(0, 6));
            ImGui::PopID();
        }
        dialog_ui::end_scrolling("recovered-rows");
        if (r->error) {
            ImGui::PushStyleColor(ImGuiCol_Text, vec(p.danger));
            ImGui::TextWrapped("%s", r->error->c_str());
            ImGui::PopStyleColor();
        }
        ImGui::Dummy(ImVec2(0, 10));
        const bool later = widgets::primary_button(p, "Later").clicked;
        remember_click("Later");
        if (opened) open_stray_copy(*r, *opened);
        if (discarded) discard_stray_copy(*r, *discarded);
        // Tested after the handlers have run, so the dialog closes in the same frame in which the
        // list becomes empty.
        if (later || r->copies.empty()) keep_open = false;
        return true;
    }
    return false;
}

}  // namespace plenk
