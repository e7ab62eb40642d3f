// The bodies of the scale, viewport and depth dialogs on the GUI toolkit; their actions are in dialogs.cpp.
#include <algorithm>
#include <vector>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "app/app.hpp"
#include "app/dialog_ui.hpp"
#include "app/widgets.hpp"
#include "core/units.hpp"

namespace plenk {

namespace dialog_ui {

ImVec4 vec(Rgba c) { return ImVec4(c.r / 255.f, c.g / 255.f, c.b / 255.f, c.a / 255.f); }

void muted(const Palette& p, const char* text) {
    ImGui::PushStyleColor(ImGuiCol_Text, vec(p.muted));
    ImGui::TextWrapped("%s", text);
    ImGui::PopStyleColor();
}

bool secondary_button(const Palette& p, const char* label) {
    ImGui::PushStyleColor(ImGuiCol_Text, vec(p.text));
    ImGui::PushStyleColor(ImGuiCol_Button, vec(p.raised));
    ImGui::PushStyleColor(ImGuiCol_Border, vec(p.border));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4);
    const bool clicked = ImGui::Button(label, ImVec2(0, 28));
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(3);
    return clicked;
}

// The field after this takes the keyboard focus unless the pointer is pressing another widget just now.
void keep_focus() {
    if (!ImGui::IsMouseDown(ImGuiMouseButton_Left) && !ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
}

bool enter_pressed() {
    const ImGuiIO& io = ImGui::GetIO();
    auto pressed = [&](ImGuiKey k) { return io.KeyMap[k] >= 0 && ImGui::IsKeyPressed(io.KeyMap[k], false); };
    return pressed(ImGuiKey_Enter) || pressed(ImGuiKey_KeyPadEnter);
}

namespace {

// Free space kept between a dialog and the window's edges.
constexpr float kDialogMargin = 16;

// For each begin_scrolling not yet ended: whether it opened a scrolling region.
std::vector<bool>& scrolling_open() {
    static std::vector<bool> open;
    return open;
}

}  // namespace

void begin_scrolling(const char* name, float footer) {
    // The content's height as the previous frame measured it. Without one the content is laid out as it is and
    // measured, so that the dialog's size does not lag behind: in the dialog's first frame (not shown, and laid
    // out before the dialog has its width, so not measured) and in its second.
    if (ImGui::IsWindowAppearing()) ImGui::GetStateStorage()->SetFloat(ImGui::GetID(name), 0);
    const float content = ImGui::GetStateStorage()->GetFloat(ImGui::GetID(name), 0);
    if (content <= 0) {
        scrolling_open().push_back(false);
        ImGui::BeginGroup();
        return;
    }
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const float above = ImGui::GetCursorScreenPos().y - ImGui::GetWindowPos().y;
    const float room = vp->WorkSize.y - 2 * kDialogMargin - above - footer - ImGui::GetStyle().WindowPadding.y;
    const float height = std::max(std::min(content, room), 3 * ImGui::GetFrameHeight());
    scrolling_open().push_back(true);
    ImGui::BeginChild(name, ImVec2(ImGui::GetContentRegionAvail().x, height), false);
}

void end_scrolling(const char* name) {
    float content = 0;
    if (scrolling_open().empty()) return;
    const bool child = scrolling_open().back();
    scrolling_open().pop_back();
    if (child) {
        content = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y;
        ImGui::EndChild();
    } else {
        ImGui::EndGroup();
        content = ImGui::GetItemRectSize().y;
    }
    if (!ImGui::IsWindowAppearing()) ImGui::GetStateStorage()->SetFloat(ImGui::GetID(name), std::max(content, 1.0f));
}

}  // namespace dialog_ui

using namespace dialog_ui;

void VavivirEra::dialog_body(Dialog& current, bool& keep_open) {
    const Palette& p = palette();
    if (auto* d = std::get_if<dialog::Calibrate>(&current)) {
        muted(p, "How long is the line you drew, in real life?");
        ImGui::Dummy(ImVec2(0, 4));
        ImGui::SetNextItemWidth(220);
        keep_focus();
        ImGui::InputTextWithHint("##length", "e.g. 22'-6\"  or  12.5  or  3.2 m", &d->text);
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted("Unit if not typed");
        for (const char* u : {"ft", "in", "m", "cm", "mm"}) {
            ImGui::SameLine();
            if (ImGui::Selectable(u, d->unit == u, 0, ImGui::CalcTextSize(u))) d->unit = u;
        }
        ImGui::Checkbox("Use for all pages of the same size", &d->same_size);
        if (d->error) {
            ImGui::PushStyleColor(ImGuiCol_Text, vec(p.danger));
            ImGui::TextUnformatted(d->error->c_str());
            ImGui::PopStyleColor();
        }
        ImGui::Dummy(ImVec2(0, 8));
        const bool set = widgets::primary_button(p, "Set scale").clicked || enter_pressed();
        ImGui::SameLine();
        // Cancel leaves the canvas its tool and the line drawn.
        if (secondary_button(p, "Cancel")) keep_open = false;
        remember_click("Cancel");
        if (set && set_scale(*d, active_doc(), canvas)) keep_open = false;
    } else if (auto* v = std::get_if<dialog::NewViewport>(&current)) {
        muted(p, "Measurements inside this box use its own scale.");
        ImGui::SetNextItemWidth(240);
        ImGui::InputText("##vp-name", &v->name);
        const auto presets = ScalePreset::all();
        v->preset = std::min(v->preset, presets.size() - 1);
        ImGui::SetNextItemWidth(240);
        const bool listed = ImGui::BeginCombo("##vp-preset", std::string(presets[v->preset].label).c_str());
        remember_click("vp-preset");
        if (listed) {
            for (std::size_t i = 0; i < presets.size(); ++i) {
                ImGui::PushID(static_cast<int>(i));
                if (ImGui::Selectable(std::string(presets[i].label).c_str(), i == v->preset)) v->preset = i;
                ImGui::PopID();
            }
            ImGui::EndCombo();
        }
        ImGui::Dummy(ImVec2(0, 8));
        if (widgets::primary_button(p, "Create viewport").clicked) {
            create_viewport(*v, active_doc());
            keep_open = false;
        }
        ImGui::SameLine();
        if (secondary_button(p, "Cancel")) keep_open = false;
    } else if (auto* dp = std::get_if<dialog::Depth>(&current)) {
        muted(p, "Depth or thickness, in the page's scale unit (e.g. 0.33 for a 4\" slab in feet).");
        ImGui::SetNextItemWidth(160);
        keep_focus();
        ImGui::InputText("##depth", &dp->text);
        const bool set = widgets::primary_button(p, "Set depth").clicked || enter_pressed();
        ImGui::SameLine();
        if (secondary_button(p, "Skip")) keep_open = false;
        if (set && set_depth(*dp, active_doc())) keep_open = false;
    } else if (!page_dialog(current, keep_open)) {
        info_dialog(current, keep_open);
    }
}

}  // namespace plenk
