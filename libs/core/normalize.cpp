#include "core/normalize.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>

namespace plenk::normalize {

namespace {

// Below lo becomes lo, then above hi becomes hi (defined even when hi < lo).
double clamp_into(double v, double lo, double hi) {
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  return v;
}

bool finite_point(const Point& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

void clean_points(std::vector<Point>& points) {
  std::erase_if(points, [](const Point& p) { return !finite_point(p); });
  for (Point& p : points) {
    p.x = clamp_into(p.x, 0.0, 1.0);
    p.y = clamp_into(p.y, 0.0, 1.0);
  }
}

void clear_unknown_category(std::optional<std::string>& category_id,
                            const std::unordered_set<std::string>& known) {
  if (category_id && !known.contains(*category_id)) category_id.reset();
}

// Keeps an item when its id is non-empty and not yet taken; takes the id.
bool claim_id(const std::string& id, std::unordered_set<std::string>& used) {
  return !id.empty() && used.insert(id).second;
}

std::size_t points_needed(MeasurementType type) {
  return type == MeasurementType::Length ? 2 : 3;
}

}  // namespace

void normalize(TakeoffData& data) {
  // 1. One review type.
  data.review_type = "takeoff";

  // 2-4. Categories: non-empty unique ids (first wins), opacity within 0.15..1.
  std::unordered_set<std::string> categories;
  std::erase_if(data.categories,
                [&](const Category& c) { return !claim_id(c.id, categories); });
  for (Category& c : data.categories) {
    if (!c.opacity) continue;
    c.opacity = std::isfinite(*c.opacity) ? clamp_into(*c.opacity, 0.15, 1.0) : 1.0;
  }

  // 5-6. Marks: finite boxes on a real page with unique ids, then kept on the page.
  std::unordered_set<std::string> ids;
  std::erase_if(data.marks, [&](const Mark& m) {
    const bool finite = std::isfinite(m.x) && std::isfinite(m.y) && std::isfinite(m.w) &&
                        std::isfinite(m.h);
    if (!finite || m.page == 0) return true;
    return !claim_id(m.id, ids);
  });
  for (Mark& m : data.marks) {
    m.w = clamp_into(std::fabs(m.w), 0.0005, 1.0);
    m.h = clamp_into(std::fabs(m.h), 0.0005, 1.0);
    m.x = clamp_into(m.x, 0.0, 1.0 - m.w);
    m.y = clamp_into(m.y, 0.0, 1.0 - m.h);
    clear_unknown_category(m.category_id, categories);
  }

  // 7-8. Measurements: points cleaned, small cutouts gone, then enough points and unique ids.
  for (Measurement& m : data.measurements) {
    clean_points(m.points);
    for (auto& hole : m.cutouts) clean_points(hole);
    std::erase_if(m.cutouts, [](const std::vector<Point>& hole) { return hole.size() < 3; });
    clear_unknown_category(m.category_id, categories);
  }
  std::erase_if(data.measurements, [&](const Measurement& m) {
    if (m.page == 0 || m.points.size() < points_needed(m.type)) return true;
    return !claim_id(m.id, ids);
  });

  // 9-10. Annotations: points cleaned, at least one point, unique ids.
  for (Annotation& a : data.annotations) clean_points(a.points);
  std::erase_if(data.annotations, [&](const Annotation& a) {
    if (a.page == 0 || a.points.empty()) return true;
    return !claim_id(a.id, ids);
  });

  // 11. Page scales: a real page and a finite positive distance; the last scale of a page wins.
  std::erase_if(data.page_scales, [](const PageScale& s) {
    return s.page == 0 || !std::isfinite(s.distance) || !(s.distance > 0);
  });
  {
    std::unordered_set<std::uint32_t> seen;
    std::vector<PageScale> kept;
    kept.reserve(data.page_scales.size());
    for (auto it = data.page_scales.rbegin(); it != data.page_scales.rend(); ++it) {
      if (seen.insert(it->page).second) kept.push_back(std::move(*it));
    }
    std::reverse(kept.begin(), kept.end());
    data.page_scales = std::move(kept);
  }
  for (PageScale& s : data.page_scales) {
    for (Point* p : {&s.p1, &s.p2}) {
      p->x = std::isfinite(p->x) ? clamp_into(p->x, 0.0, 1.0) : 0.0;
      p->y = std::isfinite(p->y) ? clamp_into(p->y, 0.0, 1.0) : 0.0;
    }
  }

  // 12. Viewports with an area and a usable distance.
  std::erase_if(data.viewports, [](const Viewport& v) {
    return !(v.w > 0) || !(v.h > 0) || !(v.scale.distance > 0);
  });

  // 13. Hidden layer names once each, first kept.
  {
    std::unordered_set<std::string> seen;
    std::erase_if(data.hidden_layers,
                  [&](const std::string& name) { return !seen.insert(name).second; });
  }
}

}  // namespace plenk::normalize
