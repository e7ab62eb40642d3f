// Page tools of the active drawing, and the split, merge and page-change dialogs.
#include "app/app.hpp"

namespace plenk {

void VavivirEra::page_action(PageAction action) { (void)action; }

bool VavivirEra::page_dialog(Dialog& current, bool& keep_open) {
    (void)current, (void)keep_open;
    return false;
}

}  // namespace plenk
