#include "app/memory.hpp"

#include <cstdio>
#include <cstring>

#include <imgui.h>
#include <imgui_internal.h>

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

}  // namespace plenk
