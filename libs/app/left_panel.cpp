// The left panel: page list, bookmarks, layers and search of the active drawing.
#include "app/app.hpp"

namespace plenk {

void VavivirEra::left_panel_ui(FrameIO& io) { (void)io; }

std::vector<std::uint32_t> VavivirEra::page_list() const {
    if (!has_active_tab()) return {1};
    return {docs[active].page};
}

}  // namespace plenk
