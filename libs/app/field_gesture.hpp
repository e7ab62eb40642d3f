// Sliders and drag fields that edit the takeoff record one undo step per gesture, from the moment the field
// is taken hold of to its release, not one per frame of the drag.
#pragma once

#include <string_view>

#include "core/shared_doc.hpp"

namespace plenk {

// Call every frame right after drawing the field, before applying its change, with the toolkit's item state: `activated` opens the document's gesture
// with the undo step `label` (edits then record none of their own), `deactivated` ends it.
inline void field_gesture(SharedDocument& doc, std::string_view label, bool activated, bool deactivated) {
    if (!activated && !deactivated) return;
    auto g = doc.lock();
    if (activated) g->begin_gesture(label);
    if (deactivated) g->gesture = false;
}

}  // namespace plenk
