#include "app/memory.hpp"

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
