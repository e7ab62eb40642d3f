#include "core/normalize.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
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

std::size_t points_needed(MeasurementType type) {
  return type == MeasurementType::Length ? 2 : 3;
}

// The ids of one kind of record (or of several kinds that share their ids), made unique without losing a record:
// the first record that holds an id keeps it, and a later one that holds it too (or that holds none, where an id
// may not be empty) is given a fresh id: its own followed by "_2" ("_3", ... while that one is taken), or the
// kind's prefix followed by "_1", "_2", ... for a record without an id. Every id the file holds is reserved before
// any is given, so no record loses its own id to another's new one; and a file is repaired the same way wherever it
// is read, so that programs working on one drawing agree on the ids of what they read.
class IdSpace {
 public:
  explicit IdSpace(bool empty_allowed = false) : empty_allowed_(empty_allowed) {}

  // An id some record holds, before any record claims its id. The record must outlive this and keep its id until
  // it is claimed; the first record of each id keeps it.
  void reserve(const std::string& id) {
    if (!ids_.try_emplace(id, false).second || (id.empty() && !empty_allowed_)) clean_ = false;
  }

  // Whether every id reserved was there once and may stay as it is: then no record needs claiming.
  [[nodiscard]] bool clean() const { return clean_; }

  // Keeps a record's id, or gives it a fresh one. A record keeping its id keeps its very text, which the id's key
  // may be a view of.
  void claim(std::string& id, std::string_view prefix) {
    if (!id.empty() || empty_allowed_) {
      auto held = ids_.find(id);
      if (held != ids_.end() && !held->second) {
        held->second = true;
        return;
      }
    }
    const std::string base = id.empty() ? std::string(prefix) : id;
    const auto next = next_.try_emplace(base, id.empty() ? 1 : 2).first;
    for (;;) {
      std::string candidate = base + "_" + std::to_string(next->second++);
      if (!ids_.contains(candidate)) {
        ids_.try_emplace(given_.emplace_back(candidate), true);
        id = std::move(candidate);
        return;
      }
    }
  }

 private:
  bool empty_allowed_;
  bool clean_ = true;
  // Every id held or given, and whether a record is kept under it yet. The keys are the records' own ids (the
  // first holder's, which keeps it) or those in `given_`.
  std::unordered_map<std::string_view, bool> ids_;
  std::deque<std::string> given_;
  std::unordered_map<std::string, std::size_t> next_;  // per base, the next number to try
};

// Whether a category of this kind collects the item: count items take marks, length and area items the
// measurements of their type.
bool collects(const Category& c, const Mark&) { return c.kind.value_or(CategoryKind::Count) == CategoryKind::Count; }
bool collects(const Category& c, const Measurement& m) {
  const CategoryKind kind = c.kind.value_or(CategoryKind::Count);
  return (m.type == MeasurementType::Length && kind == CategoryKind::Length) ||
         (m.type == MeasurementType::Area && kind == CategoryKind::Area);
}

// The categories after their ids were repaired, and for every id that several categories held (or an empty one),
// which categories held it, in order.
struct Categories {
  const std::vector<Category>& list;
  std::unordered_set<std::string> known;
  std::unordered_map<std::string, std::vector<std::size_t>> shared;

  // An item's category reference afterwards. A reference to an id several categories held goes to the first of
  // them that collects such items, else to the first of them (which kept the id); one that names no category is
  // cleared.
  template <class Item>
  void resolve(Item& item) const {
    std::optional<std::string>& ref = item.category_id;
    if (!ref) return;
    if (auto group = shared.find(*ref); group != shared.end()) {
      const auto& holders = group->second;
      const auto fits = std::find_if(holders.begin(), holders.end(),
                                     [&](std::size_t i) { return collects(list[i], item); });
      ref = list[fits != holders.end() ? *fits : holders.front()].id;
      return;
    }
    if (!known.contains(*ref)) ref.reset();
  }
};

}  // namespace

void normalize(TakeoffData& data) {
  // 1. One review type.
  data.review_type = "takeoff";

  // 2-4. Categories: every one kept, with a non-empty id of its own; opacity within 0.15..1, a unit cost within its
  // range or none.
  Categories categories{data.categories, {}, {}};
  {
    IdSpace ids;
    std::unordered_map<std::string, std::vector<std::size_t>> holders;
    for (std::size_t i = 0; i < data.categories.size(); ++i) {
      ids.reserve(data.categories[i].id);
      holders[data.categories[i].id].push_back(i);
    }
    for (auto& [id, held] : holders) {
      if (held.size() > 1 || id.empty()) categories.shared.emplace(id, std::move(held));
    }
    if (!ids.clean()) {
      for (Category& c : data.categories) ids.claim(c.id, "c");
    }
    for (const Category& c : data.categories) categories.known.insert(c.id);
  }
  for (Category& c : data.categories) {
    // A unit cost outside the cost field's range is no price: the item goes without one rather than with a
    // made-up one.
    if (c.unit_cost && !unit_cost_in_range(*c.unit_cost)) c.unit_cost.reset();
    if (!c.opacity) continue;
    c.opacity = std::isfinite(*c.opacity) ? clamp_into(*c.opacity, 0.15, 1.0) : 1.0;
  }

  // 5, 7-10. Items: marks with finite boxes, measurements and annotations with enough points after cleaning, all
  // on a real page.
  std::erase_if(data.marks, [](const Mark& m) {
    const bool finite = std::isfinite(m.x) && std::isfinite(m.y) && std::isfinite(m.w) &&
                        std::isfinite(m.h);
    return !finite || m.page == 0;
  });
  for (Measurement& m : data.measurements) {
    clean_points(m.points);
    for (auto& hole : m.cutouts) clean_points(hole);
    std::erase_if(m.cutouts, [](const std::vector<Point>& hole) { return hole.size() < 3; });
  }
  std::erase_if(data.measurements, [](const Measurement& m) {
    return m.page == 0 || m.points.size() < points_needed(m.type);
  });
  for (Annotation& a : data.annotations) clean_points(a.points);
  std::erase_if(data.annotations, [](const Annotation& a) { return a.page == 0 || a.points.empty(); });

  // Their ids, one space for all three kinds: in takeoff order marks, measurements, then annotations.
  {
    IdSpace ids;
    for (const Mark& m : data.marks) ids.reserve(m.id);
    for (const Measurement& m : data.measurements) ids.reserve(m.id);
    for (const Annotation& a : data.annotations) ids.reserve(a.id);
    if (!ids.clean()) {
      for (Mark& m : data.marks) ids.claim(m.id, "m");
      for (Measurement& m : data.measurements) ids.claim(m.id, "ms");
      for (Annotation& a : data.annotations) ids.claim(a.id, "an");
    }
  }

  // 6. Mark boxes kept on the page; item categories that resolve.
  for (Mark& m : data.marks) {
    m.w = clamp_into(std::fabs(m.w), 0.0005, 1.0);
    m.h = clamp_into(std::fabs(m.h), 0.0005, 1.0);
    m.x = clamp_into(m.x, 0.0, 1.0 - m.w);
    m.y = clamp_into(m.y, 0.0, 1.0 - m.h);
    categories.resolve(m);
  }
  for (Measurement& m : data.measurements) categories.resolve(m);

  // Custom fields: ids of their own. Items' values stay with the first field of an id they name, as they cannot
  // tell which of the fields they were meant for.
  {
    IdSpace ids(true);
    for (const FieldDef& f : data.custom_fields) ids.reserve(f.id);
    if (!ids.clean()) {
      for (FieldDef& f : data.custom_fields) ids.claim(f.id, "f");
    }
  }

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

  // 12. Viewports with an area and a usable distance, each with an id of its own.
  std::erase_if(data.viewports, [](const Viewport& v) {
    return !(v.w > 0) || !(v.h > 0) || !(v.scale.distance > 0);
  });
  {
    IdSpace ids(true);
    for (const Viewport& v : data.viewports) ids.reserve(v.id);
    if (!ids.clean()) {
      for (Viewport& v : data.viewports) ids.claim(v.id, "vp");
    }
  }

  // 13. Hidden layer names once each, first kept.
  {
    std::unordered_set<std::string> seen;
    std::erase_if(data.hidden_layers,
                  [&](const std::string& name) { return !seen.insert(name).second; });
  }
}

}  // namespace plenk::normalize
