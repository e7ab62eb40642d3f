// The menu bar: the program's mark, the menus, one tab per open drawing and the buttons at its right end.
#include <imgui.h>

#include "app/app.hpp"

namespace plenk {

void VavivirEra::menu_bar() {
    ImGui::Dummy(ImVec2(0, 0));
    tab_strip();
}

}  // namespace plenk
