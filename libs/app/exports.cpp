// Exports of the active drawing through the system's save dialog.
#include "app/app.hpp"

namespace plenk {

void VavivirEra::export_pdf() {}
void VavivirEra::export_png() {}
void VavivirEra::export_csv(bool summary) { (void)summary; }
void VavivirEra::export_json() {}

}  // namespace plenk
