#include "app/settle.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <imgui.h>
#include <imgui_internal.h>

namespace plenk {

namespace {

// Whether the toolkit took in any input for this frame: the pointer moved, a button, the wheel, a key or a
// typed character.
bool had_input() {
    const ImGuiIO& io = ImGui::GetIO();
    if (io.MouseDelta.x != 0 || io.MouseDelta.y != 0 || io.MouseWheel != 0 || io.MouseWheelH != 0) return true;
    if (!io.InputQueueCharacters.empty()) return true;
    for (int i = 0; i < IM_ARRAYSIZE(io.MouseDown); ++i) {
        if (io.MouseClicked[i] || io.MouseReleased[i]) return true;
    }
    for (int i = 0; i < IM_ARRAYSIZE(io.KeysDown); ++i) {
        const bool pressed = io.KeysDownDuration[i] == 0.0f;
        const bool released = !io.KeysDown[i] && io.KeysDownDurationPrev[i] >= 0.0f;
        if (pressed || released) return true;
    }
    return false;
}

}  // namespace

void LayoutSettle::after_frame(FrameIO& io) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    std::vector<Seen> now;
    bool scrolling = false;
    for (ImGuiWindow* w : g.Windows) {
        if (!w->Active) continue;
        // The content as laid out in this frame; the toolkit sizes auto-sized windows and scroll bars from it in
        // the next one.
        const ImVec2 start = w->DC.CursorStartPos;
        const float cw = std::floor(std::max(w->DC.CursorMaxPos.x, w->DC.IdealMaxPos.x) - start.x);
        const float ch = std::floor(std::max(w->DC.CursorMaxPos.y, w->DC.IdealMaxPos.y) - start.y);
        now.push_back({w->ID, w->Pos.x, w->Pos.y, w->Size.x, w->Size.y, cw, ch});
        scrolling = scrolling || w->ScrollTarget.x < FLT_MAX || w->ScrollTarget.y < FLT_MAX;
    }
    std::sort(now.begin(), now.end(), [](const Seen& a, const Seen& b) { return a.id < b.id; });
    const bool changed = scrolling || now != seen_;
    seen_ = std::move(now);

    const bool modal = ImGui::GetTopMostPopupModal() != nullptr;
    const bool fading = modal ? g.DimBgRatio < 1.0f : g.DimBgRatio > 0.0f;

    if (had_input()) in_a_row_ = 0;
    settling_ = (changed || fading) && in_a_row_ < kMostFrames;
    if (!settling_) {
        if (!changed && !fading) in_a_row_ = 0;
        return;
    }
    ++in_a_row_;
    if (changed) io.settling = true;
    if (fading) io.request_repaint_after(kFadeStep);
}

}  // namespace plenk
