// Repair of a loaded takeoff, so that editing and measuring can rely on its invariants.
#pragma once

#include "core/model.hpp"

namespace plenk::normalize {

// Repairs `data` in place: one review type, unique non-empty ids, category references that
// resolve, boxes and points on the page, shapes with enough points, usable scales and viewports,
// no hidden layer twice. What cannot be repaired is dropped silently; the order of what remains
// is kept. Repairing a repaired takeoff changes nothing.
void normalize(TakeoffData& data);

}  // namespace plenk::normalize
