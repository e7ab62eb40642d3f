// The status bar at the window's foot.
#include "app/app.hpp"

namespace plenk {

void VavivirEra::status_bar_ui(FrameIO& io) { (void)io; }

}  // namespace plenk
