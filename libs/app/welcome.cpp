// What the central area shows while no drawing is open.
#include <algorithm>

#include <imgui.h>

#include "app/app.hpp"
#include "app/icons.hpp"
#include "app/widgets.hpp"

namespace plenk {

void VavivirEra::welcome() {
    ImGui::Dummy(ImVec2(0, std::max(30.0f, ImGui::GetContentRegionAvail().y * 0.16f)));
    widgets::empty_state(palette(), icons::ruler, "Quorbel", "Quantity takeoff with an AI that can see your drawings.");
}

}  // namespace plenk
