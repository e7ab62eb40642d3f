// The markups list below the canvas.
#include "app/app.hpp"

namespace plenk {

void VavivirEra::markups_list_ui(FrameIO& io) { (void)io; }

}  // namespace plenk
