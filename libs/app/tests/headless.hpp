// Whole frames of the GUI toolkit without a window: a context with a display size, input fed by hand and
// the draw lists inspected after Render.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <imgui.h>
#include <imgui_internal.h>

namespace plenk::test {

inline constexpr int kEscapeKey = 256;

class Headless {
public:
    Headless() : ctx_(ImGui::CreateContext()) {
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(1440, 900);
        io.DeltaTime = 1.0f / 60.0f;
        io.IniFilename = nullptr;
        io.KeyMap[ImGuiKey_Escape] = kEscapeKey;
    }
    ~Headless() { ImGui::DestroyContext(ctx_); }
    Headless(const Headless&) = delete;
    Headless& operator=(const Headless&) = delete;

    // One frame: NewFrame, `body`, Render.
    void frame(const std::function<void()>& body) {
        ImGui::NewFrame();
        body();
        ImGui::Render();
    }

    void mouse_at(float x, float y) { ImGui::GetIO().MousePos = ImVec2(x, y); }
    void mouse_down(bool down) { ImGui::GetIO().MouseDown[0] = down; }
    void key_down(int key, bool down) { ImGui::GetIO().KeysDown[key] = down; }

private:
    ImGuiContext* ctx_;
};

// Whether any vertex of `list` has exactly this packed colour.
inline bool has_colour(const ImDrawList* list, ImU32 colour) {
    if (!list) return false;
    for (const auto& v : list->VtxBuffer) {
        if (v.col == colour) return true;
    }
    return false;
}

inline const ImDrawList* window_list(const char* name) {
    ImGuiWindow* w = ImGui::FindWindowByName(name);
    return w ? w->DrawList : nullptr;
}

// Runs `step` (a frame, a poll) until `done` holds, at most `limit`; whether it held.
template <class Step, class Done>
bool step_until(Step step, Done done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        step();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// A clock the test moves by hand; other threads (a tab's file thread) may read it meanwhile.
struct ManualClock {
    using time_point = std::chrono::steady_clock::time_point;
    std::shared_ptr<std::atomic<time_point::rep>> t = std::make_shared<std::atomic<time_point::rep>>(
        std::chrono::duration_cast<time_point::duration>(std::chrono::hours(1)).count());
    std::function<time_point()> fn() const {
        return [t = t] { return time_point(time_point::duration(t->load())); };
    }
    void advance(std::chrono::milliseconds d) {
        t->fetch_add(std::chrono::duration_cast<time_point::duration>(d).count());
    }
};

}  // namespace plenk::test
