// The preferences, keyboard shortcuts and about dialogs.
#include "app/app.hpp"

namespace plenk {

bool VavivirEra::info_dialog(Dialog& current, bool& keep_open) {
    (void)current, (void)keep_open;
    return false;
}

}  // namespace plenk
