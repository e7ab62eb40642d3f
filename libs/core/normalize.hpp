// Repair of a loaded takeoff, so that editing and measuring can rely on its invariants.
#pragma once

#include "core/model.hpp"

namespace plenk::normalize {

// Repairs `data` in place: one review type, unique non-empty ids, category references that
// resolve, boxes and points on the page, shapes with enough points, usable scales and viewports,
// no hidden layer twice. What cannot be repaired is dropped silently; the order of what remains
// is kept. Repairing a repaired takeoff changes nothing.
//
// Ids are repaired without dropping a record: of several records of one kind that hold one id
// (marks, measurements and annotations count as one kind) the first keeps it and each later one is
// given a fresh id, its old one followed by "_2", "_3", ... (a mark, measurement, annotation or
// category without an id gets the kind's prefix followed by "_1", "_2", ...). The same takeoff is
// repaired to the same ids wherever it is read. A mark or measurement naming an id that several
// categories held goes to the first of them that collects it (count items take marks, length and
// area items the measurements of their type), else to the first of them; custom field values stay
// with the first field of their id.
void normalize(TakeoffData& data);

}  // namespace plenk::normalize
