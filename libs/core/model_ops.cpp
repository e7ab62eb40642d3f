// Lookups on a takeoff: the category of an id and the scale in force at a place.
#include "core/model.hpp"

namespace plenk {

const Category* TakeoffData::category(std::string_view id) const {
  for (const Category& c : categories) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

const PageScale* TakeoffData::scale_for(std::uint32_t page) const {
  for (const PageScale& s : page_scales) {
    if (s.page == page) return &s;
  }
  return nullptr;
}

const PageScale* TakeoffData::scale_at(std::uint32_t page, double x, double y) const {
  // The smallest viewport containing the point (edges included); the first of equal ones.
  // A coordinate that is not a number fails every comparison and lies in no viewport.
  const Viewport* best = nullptr;
  double best_area = 0;
  for (const Viewport& v : viewports) {
    if (v.page != page) continue;
    if (!(v.x <= x && x <= v.x + v.w && v.y <= y && y <= v.y + v.h)) continue;
    const double area = v.w * v.h;
    if (best == nullptr || area < best_area) {
      best = &v;
      best_area = area;
    }
  }
  return best != nullptr ? &best->scale : scale_for(page);
}

}  // namespace plenk
