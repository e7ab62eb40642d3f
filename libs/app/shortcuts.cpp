// The window-wide keyboard: shortcuts and tool letters.
#include "app/app.hpp"

namespace plenk {

void VavivirEra::keyboard(FrameIO& io) { (void)io; }

}  // namespace plenk
