#include "app/memory.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

#include "core/safe_file.hpp"

namespace plenk {

namespace {

void* read_open(ImGuiContext*, ImGuiSettingsHandler* h, const char* name) {
    return std::strcmp(name, "Window") == 0 ? h->UserData : nullptr;
}

void read_line(ImGuiContext*, ImGuiSettingsHandler*, void* entry, const char* line) {
    auto* m = static_cast<WindowMemory*>(entry);
    int a = 0, b = 0;
    float l = 0, r = 0, k = 0;
    if (std::sscanf(line, "Pos=%d,%d", &a, &b) == 2) {
        m->pos = std::pair(a, b);
    } else if (std::sscanf(line, "Size=%d,%d", &a, &b) == 2) {
        if (a > 0 && b > 0) m->size = std::pair(a, b);
    } else if (std::sscanf(line, "Panels=%f,%f,%f", &l, &r, &k) == 3) {
        m->panels = PanelSizes{l, r, k}.clamped();
    }
}

void write_all(ImGuiContext*, ImGuiSettingsHandler* h, ImGuiTextBuffer* out) {
    const auto* m = static_cast<const WindowMemory*>(h->UserData);
    out->appendf("[%s][Window]\n", h->TypeName);
    if (m->pos) out->appendf("Pos=%d,%d\n", m->pos->first, m->pos->second);
    if (m->size) out->appendf("Size=%d,%d\n", m->size->first, m->size->second);
    out->appendf("Panels=%g,%g,%g\n", m->panels.left, m->panels.right, m->panels.markups);
    out->append("\n");
}

}  // namespace

WindowPlacement place_window(const WindowMemory& memory, const std::vector<ScreenArea>& work_areas,
                             FrameExtents frame) {
    WindowPlacement out;
    out.size = kWindowSize;
    if (memory.size) {
        out.size = {std::max(memory.size->first, kWindowMinSize.first),
                    std::max(memory.size->second, kWindowMinSize.second)};
    }
    out.pos = memory.pos;
    out.min_size = kWindowMinSize;
    if (work_areas.empty()) return out;

    // The monitor the remembered window lay on most, frame included.
    const ScreenArea* on = &work_areas.front();
    if (memory.pos) {
        const ScreenArea was{memory.pos->first - frame.left, memory.pos->second - frame.top,
                             out.size.first + frame.left + frame.right, out.size.second + frame.top + frame.bottom};
        long long best = 0;
        for (const ScreenArea& a : work_areas) {
            const long long w = std::min(was.x + was.w, a.x + a.w) - std::max(was.x, a.x);
            const long long h = std::min(was.y + was.h, a.y + a.h) - std::max(was.y, a.y);
            if (w > 0 && h > 0 && w * h > best) {
                best = w * h;
                on = &a;
            }
        }
    }
    // The inner area the window may take on that monitor.
    const int left = on->x + frame.left, top = on->y + frame.top;
    const int room_w = std::max(1, on->w - frame.left - frame.right);
    const int room_h = std::max(1, on->h - frame.top - frame.bottom);
    out.size = {std::min(out.size.first, room_w), std::min(out.size.second, room_h)};
    out.min_size = {std::min(kWindowMinSize.first, room_w), std::min(kWindowMinSize.second, room_h)};
    if (memory.pos) {
        out.pos = std::pair(std::clamp(memory.pos->first, left, left + room_w - out.size.first),
                            std::clamp(memory.pos->second, top, top + room_h - out.size.second));
    }
    return out;
}

void register_window_memory(WindowMemory& memory) {
    ImGuiSettingsHandler h;
    h.TypeName = "Quorbel";
    h.TypeHash = ImHashStr("Quorbel");
    h.ReadOpenFn = read_open;
    h.ReadLineFn = read_line;
    h.WriteAllFn = write_all;
    h.UserData = &memory;
    ImGui::GetCurrentContext()->SettingsHandlers.push_back(h);
}

std::filesystem::path window_memory_path(const std::filesystem::path& data_dir) { return data_dir / "window.ini"; }

void load_window_memory(const std::filesystem::path& data_dir) {
    // Far larger than what the window writes: a file that is not what it wrote is not taken in whole.
    constexpr std::size_t kLargest = 1 << 20;
    auto text = safe_file::read_own(window_memory_path(data_dir), kLargest);
    if (text && *text) ImGui::LoadIniSettingsFromMemory((*text)->data(), (*text)->size());
}

void save_window_memory(const std::filesystem::path& data_dir) {
    std::size_t size = 0;
    const char* text = ImGui::SaveIniSettingsToMemory(&size);
    ImGui::GetIO().WantSaveIniSettings = false;
    (void)safe_file::write_own(window_memory_path(data_dir), "ini.tmp", std::string_view(text, size));
}

}  // namespace plenk
