// The toolbar below the menu bar: undo and redo, every canvas tool by group, the snap and badge switches and
// the agent button. What its buttons do is plain state change (tested without a window); the drawing is thin.
#include <imgui.h>

#include "app/app.hpp"
#include "app/menu_model.hpp"
#include "app/icons.hpp"
#include "app/widgets.hpp"

namespace plenk {

namespace {

ImVec4 vec(Rgba c) { return ImVec4(c.r / 255.f, c.g / 255.f, c.b / 255.f, c.a / 255.f); }

Rect last_item() {
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    return {a.x, a.y, b.x - a.x, b.y - a.y};
}

void separator(Rgba colour) {
    ImGui::SameLine(0, 4);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float y = at.y + (30 - 22) * 0.5f;
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(at.x, y), ImVec2(at.x + 1, y + 22), colour.packed());
    ImGui::Dummy(ImVec2(1, 30));
    ImGui::SameLine(0, 4);
}

void group_label(Rgba colour, const char* text) {
    ImGui::PushFont(theme::font(theme::Family::Proportional, 10.5f));
    ImGui::PushStyleColor(ImGuiCol_Text, vec(colour));
    ImGui::AlignTextToFramePadding();
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 7);
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::SameLine();
}

}  // namespace

std::string undo_tip(OpenDoc* tab) {
    if (tab) {
        auto g = tab->doc->lock();
        if (!g->undo_stack.empty()) return "Undo " + g->undo_stack.back().label + " (" + menus::keys("\u2318Z") + ")";
    }
    return "Nothing to undo";
}

std::string redo_tip(OpenDoc* tab) {
    if (tab) {
        auto g = tab->doc->lock();
        if (!g->redo_stack.empty()) return "Redo " + g->redo_stack.back().label + " (" + menus::keys("\u21E7\u2318Z") + ")";
    }
    return "Nothing to redo";
}

std::string tool_tip(Tool tool) {
    const ToolInfo& t = tool_info(tool);
    return std::string(t.label) + " (" + t.key + ")\n" + std::string(t.hint);
}

void VavivirEra::choose_tool(Tool tool) {
    OpenDoc* tab = active_doc();
    canvas.choose(tool, tab);
    if (static_cast<std::uint8_t>(tool) <= static_cast<std::uint8_t>(Tool::Stamp)) {
        settings.right_panel = true;
        if (tab && tab->selection.empty()) right_tab = 1;
    }
}

void VavivirEra::undo_redo(bool redo) {
    if (OpenDoc* tab = active_doc()) {
        auto g = tab->doc->lock();
        if (redo) {
            g->redo();
        } else {
            g->undo();
        }
    }
}

void VavivirEra::toggle_snap() {
    settings.snap = !settings.snap;
    settings.save();
}

void VavivirEra::toggle_badges() {
    canvas.show_badges = !canvas.show_badges;
    settings.show_badges = canvas.show_badges;
    settings.save();
}

void VavivirEra::agent_button() {
    if (settings.right_panel && right_tab == 2) {
        right_tab = 0;
    } else {
        settings.right_panel = true;
        right_tab = 2;
    }
}

void VavivirEra::toolbar() {
    const Palette& p = palette();
    OpenDoc* tab = active_doc();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(2, ImGui::GetStyle().ItemSpacing.y));
    toolbar_buttons.clear();
    if (widgets::icon_button(p, icons::undo_2, undo_tip(tab), false).clicked) undo_redo(false);
    toolbar_buttons.emplace_back("Undo", last_item());
    ImGui::SameLine();
    if (widgets::icon_button(p, icons::redo_2, redo_tip(tab), false).clicked) undo_redo(true);
    toolbar_buttons.emplace_back("Redo", last_item());
    auto tool_button = [&](Tool t) {
        ImGui::PushID(static_cast<int>(t));
        if (widgets::icon_button(p, icons::by_name(tool_info(t).icon), tool_tip(t), canvas.tool == t).clicked) {
            choose_tool(t);
        }
        toolbar_buttons.emplace_back(std::string(tool_info(t).label), last_item());
        ImGui::PopID();
        ImGui::SameLine();
    };
    separator(p.border);
    for (Tool t : {Tool::Select, Tool::Pan}) tool_button(t);
    separator(p.border);
    group_label(p.faint, "Measure");
    for (Tool t : {Tool::Count, Tool::Length, Tool::Perimeter, Tool::Area, Tool::RectangleArea, Tool::Volume,
                   Tool::Cutout, Tool::Angle, Tool::FollowLine, Tool::Calibrate, Tool::Viewport}) {
        tool_button(t);
    }
    separator(p.border);
    group_label(p.faint, "Markup");
    for (Tool t : {Tool::TextBox, Tool::Callout, Tool::Cloud, Tool::Rectangle, Tool::Ellipse, Tool::Line, Tool::Arrow,
                   Tool::Polyline, Tool::Polygon, Tool::Highlight, Tool::Pen, Tool::Stamp}) {
        tool_button(t);
    }
    separator(p.border);
    const char* snap_tip = settings.snap ? "Snap to drawing lines: on (S) \u00b7 hold Alt to bypass"
                                         : "Snap to drawing lines: off (S)";
    if (widgets::icon_button(p, icons::magnet, snap_tip, settings.snap).clicked) toggle_snap();
    ImGui::SameLine();
    if (widgets::icon_button(p, icons::hash, canvas.show_badges ? "Hide number badges" : "Show number badges",
                             canvas.show_badges)
            .clicked) {
        toggle_badges();
    }
    ImGui::PopStyleVar();

    // The agent button at the right end.
    const bool on = settings.right_panel && right_tab == 2;
    const std::string label = std::string(ai.busy() ? icons::loader : icons::sparkles) + "  AI";
    ImGui::PushFont(theme::font(theme::Family::Semibold, 12.5f));
    const ImVec2 size(ImGui::CalcTextSize(label.c_str()).x + 20, 28);
    ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - size.x));
    ImGui::PushStyleColor(ImGuiCol_Text, vec(on ? p.on_accent : p.accent));
    ImGui::PushStyleColor(ImGuiCol_Button, on ? vec(p.accent) : ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Border, vec(p.accent));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4);
    if (ImGui::Button(label.c_str(), size)) agent_button();
    toolbar_buttons.emplace_back("AI", last_item());
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(3);
    ImGui::PopFont();
    widgets::delayed_tooltip("Ask the drawing agent (" + menus::keys("\u2318J") + ")");
}

}  // namespace plenk
