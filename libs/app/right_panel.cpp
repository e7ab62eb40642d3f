// The right panel: takeoff items, properties of the selection and the agent's tab.
#include <imgui.h>

#include "app/app.hpp"
#include "app/widgets.hpp"
#include "app/icons.hpp"

namespace plenk {

void VavivirEra::right_panel_ui(FrameIO& io) {
    (void)io;
    const Palette& p = palette();
    const std::pair<std::string_view, std::string_view> tabs[] = {
        {icons::sigma, "Takeoff"}, {icons::list, "Properties"}, {icons::sparkles, "AI"}};
    widgets::tabs(p, tabs, right_tab);
    ImGui::Separator();
    if (right_tab == 2) ai.ui(active_doc(), canvas, settings, p);
}

}  // namespace plenk
