#include "agent/tools/items.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "agent/tools/render.hpp"
#include "agent/tools/text.hpp"
#include "core/geometry.hpp"
#include "core/list.hpp"
#include "core/numbering.hpp"
#include "core/snap.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"

namespace plenk::tools::items {
namespace {

using nlohmann::json;

// Colours of new categories, taken in turn by the number of categories already there.
constexpr std::array<std::string_view, 8> kPalette{"#4CC2FF", "#34D399", "#FBBF24", "#A78BFA",
                                                   "#F87171", "#F472B6", "#22D3EE", "#A3E635"};

constexpr std::size_t kReadPage = 200;       // entries per read_items call
constexpr double kPointHalf = 0.002;         // half side of the box round a queried point
constexpr double kNearPt = 40.0;             // a non-overlapping item is a hit closer than this
constexpr std::size_t kMaxHits = 12;         // hits written by find_items_at
constexpr std::size_t kNoScaleListed = 40;   // unscaled pages named one by one
constexpr double kSnapTolerancePt = 6.0;     // how far add_measurements moves a vertex onto line work
constexpr double kDuplicateIou = 0.5;        // overlap above this repeats a mark
constexpr double kDuplicateCentre = 0.004;   // centres closer than this repeat a mark
constexpr std::size_t kMaxPatches = 50;      // update_items

// Equal texts, A-Z matching a-z, every other byte exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

// The first category whose id is `text` or whose name is `text` in any ASCII letter case.
const Category* category_by_id_or_name(const TakeoffData& data, std::string_view text) {
  for (const Category& c : data.categories) {
    if (c.id == text || ascii_iequal(c.name, text)) return &c;
  }
  return nullptr;
}

// The name of an item's category, or none when it has none or the id names no category.
const std::string* category_name(const TakeoffData& data, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  const Category* c = data.category(*id);
  return c ? &c->name : nullptr;
}

json name_or(const TakeoffData& data, const std::optional<std::string>& id, json fallback) {
  const std::string* name = category_name(data, id);
  return name ? json(*name) : fallback;
}

json number_of(const numbering::Numbers& numbers, const std::string& id) {
  auto it = numbers.find(id);
  return it == numbers.end() ? json(nullptr) : json(it->second);
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

std::string_view kind_label(AnnotationKind kind) { return type_text(RowKind{RowKind::Annotation, kind}); }

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Intersection over union of two boxes in page fractions; 0 unless they overlap both ways.
double iou(const FracRect& a, const FracRect& b) {
  const double ix = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x);
  const double iy = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
  if (ix <= 0 || iy <= 0) return 0.0;
  const double inter = ix * iy;
  return inter / (a.w * a.h + b.w * b.h - inter);
}

// Distance in points between the centres of two boxes.
double centre_distance_pt(const FracRect& a, const FracRect& b, double pw, double ph) {
  return std::hypot(pw * ((a.x + a.w / 2) - (b.x + b.w / 2)), ph * ((a.y + a.h / 2) - (b.y + b.h / 2)));
}

FracRect bounds_of(const std::vector<Point>& points) {
  double x0 = points.front().x, x1 = x0, y0 = points.front().y, y1 = y0;
  for (const Point& p : points) {
    x0 = std::min(x0, p.x);
    x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

// Even-odd test of a point against a polygon.
bool inside_polygon(const std::vector<Point>& poly, double cx, double cy) {
  bool inside = false;
  for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
    const Point& pi = poly[i];
    const Point& pj = poly[j];
    if ((pi.y > cy) != (pj.y > cy) && cx < pi.x + (cy - pi.y) * (pj.x - pi.x) / (pj.y - pi.y)) inside = !inside;
  }
  return inside;
}

// The duplicate rule for one pair of boxes (see is_duplicate).
bool repeats(const FracRect& m, const FracRect& b) {
  const double ix = std::min(m.x + m.w, b.x + b.w) - std::max(m.x, b.x);
  const double iy = std::min(m.y + m.h, b.y + b.h) - std::max(m.y, b.y);
  if (ix > 0 && iy > 0) {
    const double inter = ix * iy;
    if (inter / (b.w * b.h + m.w * m.h - inter) > kDuplicateIou) return true;
  }
  return std::hypot((m.x + m.w / 2) - (b.x + b.w / 2), (m.y + m.h / 2) - (b.y + b.h / 2)) < kDuplicateCentre;
}

FracRect box_of(const Mark& m) { return {m.x, m.y, m.w, m.h}; }

// The boxes of one page and category, searchable by centre: the answers of `repeats` against every
// box, without walking them all. Two boxes can only repeat each other when their centres lie closer
// on x than half their widths together, or than the centre distance of the rule.
class DuplicateIndex {
 public:
  void add(const FracRect& box) {
    const double cx = box.x + box.w / 2;
    boxes_.insert(std::upper_bound(boxes_.begin(), boxes_.end(), cx, [](double v, const Entry& e) { return v < e.cx; }),
                  Entry{cx, box});
    widest_ = std::max(widest_, box.w);
  }
  void build(std::vector<FracRect> boxes) {
    boxes_.clear();
    boxes_.reserve(boxes.size());
    for (const FracRect& b : boxes) {
      boxes_.push_back({b.x + b.w / 2, b});
      widest_ = std::max(widest_, b.w);
    }
    std::sort(boxes_.begin(), boxes_.end(), [](const Entry& a, const Entry& b) { return a.cx < b.cx; });
  }
  [[nodiscard]] bool repeated(const FracRect& box) const {
    const double cx = box.x + box.w / 2;
    // A little slack for the rounding of the centres; the exact rule decides.
    const double reach = std::max((box.w + widest_) / 2, kDuplicateCentre) + 1e-9;
    auto it = std::lower_bound(boxes_.begin(), boxes_.end(), cx - reach,
                               [](const Entry& e, double v) { return e.cx < v; });
    for (; it != boxes_.end() && it->cx <= cx + reach; ++it) {
      if (repeats(it->box, box)) return true;
    }
    return false;
  }

 private:
  struct Entry {
    double cx;
    FracRect box;
  };
  std::vector<Entry> boxes_;
  double widest_ = 0;
};

// A location of a patch or markup read off a view.
Result<std::vector<Point>> points_off(const View& view, const std::vector<json>& values) {
  std::vector<Point> out;
  out.reserve(values.size());
  for (const json& v : values) {
    auto p = view_point_to_page(view, v);
    if (!p) return std::unexpected(std::move(p.error()));
    out.push_back(*p);
  }
  return out;
}

// A legend box read off a view, when both halves are given.
Result<std::optional<Region>> legend_region(const ToolCtx& ctx, const std::optional<std::string>& view_id,
                                            const std::optional<json>& box) {
  if (!view_id || !box) return std::optional<Region>();
  auto view = ctx.view(*view_id);
  if (!view) return std::unexpected(std::move(view.error()));
  auto r = view_box_to_page(*view, *box);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<Region>(Region{view->page, r->x, r->y, r->w, r->h});
}

}  // namespace

// ---- reading ------------------------------------------------------------------------------------

Result<ToolOutput> read_items(ToolCtx& ctx, ReadItemsArgs args) {
  auto guard = ctx.doc->lock();
  const TakeoffData& data = guard->data;

  std::optional<std::string> filter;
  if (args.category) {
    const Category* c = category_by_id_or_name(data, *args.category);
    if (!c) return std::unexpected(fmt::format("no category '{}'", *args.category));
    filter = c->id;
  }
  const auto mark_numbers = numbering::mark_seq(data.marks);
  const auto measurement_numbers = numbering::measurement_seq(data.measurements);

  const std::string kind = args.kind.value_or("");
  const bool marks = kind.empty() || kind.starts_with("mark");
  const bool measurements = kind.empty() || kind.starts_with("measure");
  const bool annotations = kind.empty() || kind.starts_with("annot");
  const auto on_page = [&](std::uint32_t p) { return !args.page || *args.page == p; };
  const auto in_category = [&](const std::optional<std::string>& id) { return !filter || id == filter; };

  // Entries are counted first and built only for the requested slice.
  const std::uint64_t offset = args.offset.value_or(0);
  std::uint64_t total = 0;
  json shown = json::array();
  const auto take = [&](auto&& make) {
    if (total >= offset && shown.size() < kReadPage) shown.push_back(make());
    ++total;
  };
  if (marks) {
    for (const Mark& m : data.marks) {
      if (!on_page(m.page) || !in_category(m.category_id)) continue;
      take([&] {
        return json{{"at", {m.x, m.y, m.w, m.h}},
                    {"badge", number_of(mark_numbers, m.id)},
                    {"category", name_or(data, m.category_id, "ungrouped")},
                    {"id", m.id},
                    {"kind", "mark"},
                    {"note", optional_text(m.note)},
                    {"page", m.page},
                    {"source", json_text(m.source)},
                    {"status", json_text(m.status)}};
      });
    }
  }
  if (measurements) {
    for (const Measurement& m : data.measurements) {
      if (!on_page(m.page) || !in_category(m.category_id)) continue;
      take([&] {
        return json{{"badge", number_of(measurement_numbers, m.id)},
                    {"category", name_or(data, m.category_id, "ungrouped")},
                    {"id", m.id},
                    {"kind", json_text(m.type)},
                    {"label", optional_text(m.label)},
                    {"note", optional_text(m.note)},
                    {"page", m.page},
                    {"points", m.points.size()},
                    {"unit", optional_text(m.unit)},
                    {"value", m.value ? json(*m.value) : json(nullptr)}};
      });
    }
  }
  if (annotations) {
    for (const Annotation& a : data.annotations) {
      if (!on_page(a.page)) continue;
      take([&] {
        return json{{"id", a.id}, {"kind", kind_label(a.kind)}, {"page", a.page}, {"text", optional_text(a.text)}};
      });
    }
  }
  const std::uint64_t start = std::min(offset, total);
  const std::uint64_t next = start + shown.size();
  const std::string more =
      next < total ? fmt::format(" — {} more, call again with offset {}", total - next, next) : std::string();
  return ToolOutput{fmt::format("{} item(s){}. Positions are page fractions (x, y, w, h) for reference only; to "
                                "locate or change an item use a view.\n{}",
                                total, more, compact(shown)),
                    {}};
}

Result<ToolOutput> find_items_at(ToolCtx& ctx, FindArgs args) {
  auto view = ctx.view(args.view);
  if (!view) return std::unexpected(std::move(view.error()));
  FracRect q;
  if (args.box) {
    auto r = view_box_to_page(*view, *args.box);
    if (!r) return std::unexpected(std::move(r.error()));
    q = *r;
  } else if (args.point) {
    auto p = view_point_to_page(*view, *args.point);
    if (!p) return std::unexpected(std::move(p.error()));
    q = {p->x - kPointHalf, p->y - kPointHalf, 2 * kPointHalf, 2 * kPointHalf};
  } else {
    return std::unexpected(std::string("give box or point (read off the view)"));
  }

  auto guard = ctx.doc->lock();
  const TakeoffData& data = guard->data;
  const auto [pw, ph] = page_size_of(*guard, view->page);
  const Point centre{q.x + q.w / 2, q.y + q.h / 2};
  const auto mark_numbers = numbering::mark_seq(data.marks);

  struct Hit {
    double score;
    json entry;
  };
  std::vector<Hit> hits;
  for (const Mark& m : data.marks) {
    if (m.page != view->page) continue;
    const FracRect box = box_of(m);
    const double overlap = iou(q, box);
    double score = -overlap;
    if (overlap <= 0) {
      score = centre_distance_pt(q, box, pw, ph);
      if (!(score < kNearPt)) continue;
    }
    hits.push_back({score, json{{"badge", number_of(mark_numbers, m.id)},
                                {"category", name_or(data, m.category_id, nullptr)},
                                {"id", m.id},
                                {"kind", "mark"},
                                {"overlap", round3(overlap)}}});
  }
  for (const Measurement& m : data.measurements) {
    if (m.page != view->page || m.points.size() < 2) continue;
    double d = std::numeric_limits<double>::infinity();
    for (std::size_t i = 1; i < m.points.size(); ++i) {
      d = std::min(d, geometry::point_segment_distance_px(centre, m.points[i - 1], m.points[i], pw, ph));
    }
    const bool inside =
        m.type == MeasurementType::Area && m.points.size() >= 3 && inside_polygon(m.points, centre.x, centre.y);
    if (!inside && !(d < kNearPt)) continue;
    hits.push_back({inside ? 0.0 : d, json{{"distance_pt", round3(d)}, {"id", m.id}, {"kind", json_text(m.type)}}});
  }
  for (const Annotation& a : data.annotations) {
    if (a.page != view->page || a.points.empty()) continue;
    const FracRect box = bounds_of(a.points);
    const double overlap = iou(q, box);
    double score = -overlap;
    if (overlap <= 0) {
      score = centre_distance_pt(q, box, pw, ph);
      if (!(score < kNearPt)) continue;
    }
    hits.push_back({score, json{{"id", a.id}, {"kind", kind_label(a.kind)}}});
  }
  if (hits.empty()) return ToolOutput{"No items at that location.", {}};
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score < b.score; });
  json best = json::array();
  for (std::size_t i = 0; i < hits.size() && i < kMaxHits; ++i) best.push_back(std::move(hits[i].entry));
  return ToolOutput{"Items at that location, best match first:\n" + compact(best), {}};
}

Result<ToolOutput> summary(ToolCtx& ctx, std::optional<std::uint32_t> page) {
  auto guard = ctx.doc->lock();
  const Document& doc = *guard;
  const TakeoffData& data = doc.data;

  std::string out = "Takeoff summary (whole drawing):\n";
  const auto lines = list::summary(doc);
  if (lines.empty()) out += "  nothing taken off yet\n";
  for (const SummaryLine& l : lines) {
    out += fmt::format("  {} [{}]: {} ({} item{}{}){}\n", l.name, json_text(l.kind), l.quantity_text, l.count,
                       l.count == 1 ? "" : "s",
                       l.pending != 0 ? fmt::format(", {} pending review", l.pending) : std::string(),
                       l.note ? " — " + *l.note : std::string());
  }

  // One pass over the takeoff counts every page's items by category; the pages are then written in order.
  struct Tally {
    std::size_t marks = 0, pending = 0, measured = 0;
    double total = 0;
    std::string unit;
  };
  struct PageTally {
    std::unordered_map<std::string, Tally> by_category;
    Tally ungrouped;
    Tally& of(const std::optional<std::string>& id) { return id ? by_category[*id] : ungrouped; }
  };
  std::map<std::uint32_t, PageTally> pages;
  for (const Mark& m : data.marks) {
    Tally& t = pages[m.page].of(m.category_id);
    ++t.marks;
    if (m.status == MarkStatus::Pending) ++t.pending;
  }
  for (const Measurement& m : data.measurements) {
    Tally& t = pages[m.page].of(m.category_id);
    ++t.measured;
    if (m.value && m.unit) {
      t.total += *m.value;
      t.unit = *m.unit;
    }
  }
  // Items on pages the drawing lacks are on no sheet: in no count, and named.
  std::vector<std::uint32_t> lacking;
  for (const auto& [p, tallies] : pages) {
    if (page && *page != p) continue;
    if (!doc.page_sizes.empty() && (p < 1 || p > doc.page_sizes.size())) {
      lacking.push_back(p);
      continue;
    }
    out += fmt::format("Page {}{}:\n", p,
                       data.scale_for(p) ? "" : " (NO SCALE — measurements have no values)");
    const auto group = [&](std::string_view name, const Tally& t) {
      if (t.marks > 0)
        out += fmt::format("  {}: {} ea ({} pending, {} confirmed)\n", name, t.marks, t.pending, t.marks - t.pending);
      if (t.measured > 0) out += fmt::format("  {}: {} measurement(s), {:.2f} {}\n", name, t.measured, t.total, t.unit);
    };
    for (const Category& c : data.categories) {
      if (auto found = tallies.by_category.find(c.id); found != tallies.by_category.end()) group(c.name, found->second);
    }
    group("ungrouped", tallies.ungrouped);
  }
  if (!lacking.empty())
    out += fmt::format("Left out: the items on page(s) {}, which the drawing lacks (it has {} pages)\n",
                       fmt::join(lacking, ", "), doc.page_sizes.size());

  std::vector<std::uint32_t> unscaled;
  for (std::uint32_t p = 1; p <= doc.page_sizes.size(); ++p) {
    if (!data.scale_for(p)) unscaled.push_back(p);
  }
  if (unscaled.size() > kNoScaleListed) {
    out += fmt::format("{} pages have no scale\n", unscaled.size());
  } else if (!unscaled.empty()) {
    out += fmt::format("Pages with no scale: {}\n", fmt::join(unscaled, ", "));
  }
  return ToolOutput{std::move(out), {}};
}

// ---- categories ---------------------------------------------------------------------------------

Result<void> check_name(std::string_view name) {
  const std::optional<char32_t> c = utf8::first_hidden(name);
  if (!c) return {};
  if (utf8::is_control(*c))
    return std::unexpected(fmt::format("the name \"{}\" holds the control character U+{:04X}: a name may not hold "
                                       "control characters",
                                       utf8::escape_controls(name), static_cast<std::uint32_t>(*c)));
  return std::unexpected(fmt::format("the name \"{}\" holds the invisible character U+{:04X}: a name may not hold "
                                     "invisible or direction-changing characters",
                                     utf8::escape_controls(name), static_cast<std::uint32_t>(*c)));
}

Result<std::string> resolve_category(ToolCtx& ctx, std::string_view text, CategoryKind kind, bool create,
                                     std::optional<std::string> description) {
  const std::string_view trimmed = utf8::trim_spaces(text);
  auto guard = ctx.doc->lock();
  TakeoffData& data = guard->data;
  for (const Category& c : data.categories) {
    if (c.id == text || ascii_iequal(c.name, trimmed)) return c.id;
  }
  if (!create) {
    std::vector<std::string> existing;
    for (const Category& c : data.categories) existing.push_back(fmt::format("{} ({})", c.name, c.id));
    return std::unexpected(fmt::format("no category '{}'. Existing: {}", text,
                                       existing.empty() ? std::string("none") : fmt::format("{}", fmt::join(existing, ", "))));
  }
  if (auto plain = check_name(trimmed); !plain) return std::unexpected(std::move(plain.error()));
  Category made;
  made.id = new_id("c");
  made.name = std::string(trimmed);
  made.color = std::string(kPalette[data.categories.size() % kPalette.size()]);
  made.kind = kind;
  made.description = std::move(description);
  std::string id = made.id;
  guard->edit(fmt::format("AI: new item {}", made.name),
              [&](TakeoffData& d) { d.categories.push_back(std::move(made)); });
  return id;
}

Result<ToolOutput> create_category(ToolCtx& ctx, CreateCategoryArgs args) {
  const std::string kind_text = utf8::lower_case(args.kind.value_or("count"));
  CategoryKind kind;
  if (kind_text == "count") {
    kind = CategoryKind::Count;
  } else if (kind_text == "length" || kind_text == "linear") {
    kind = CategoryKind::Length;
  } else if (kind_text == "area") {
    kind = CategoryKind::Area;
  } else {
    return std::unexpected(fmt::format("unknown kind '{}' (count, length, area)", kind_text));
  }
  const std::string name(utf8::trim_spaces(args.name));
  if (auto plain = check_name(name); !plain) return std::unexpected(std::move(plain.error()));
  {
    auto guard = ctx.doc->lock();
    for (const Category& c : guard->data.categories) {
      if (ascii_iequal(c.name, name)) {
        return std::unexpected(
            fmt::format("a category named '{}' already exists — use update_category", args.name));
      }
    }
  }
  auto region = legend_region(ctx, args.legend_view, args.legend_box);
  if (!region) return std::unexpected(std::move(region.error()));

  Category made;
  made.id = new_id("c");
  made.name = name;
  made.kind = kind;
  made.icon = std::move(args.icon);
  made.description = std::move(args.description);
  made.legend_region = *region;
  const std::string id = made.id;
  ctx.edit(fmt::format("AI: new item {}", name), [&](TakeoffData& d) {
    made.color = args.color ? *args.color : std::string(kPalette[d.categories.size() % kPalette.size()]);
    d.categories.push_back(std::move(made));
  });
  return ToolOutput{fmt::format("Created {} item '{}' (id {}).", display_name(kind), name, id), {}};
}

Result<ToolOutput> update_category(ToolCtx& ctx, UpdateCategoryArgs args) {
  if (args.name) {
    if (auto plain = check_name(utf8::trim_spaces(*args.name)); !plain) return std::unexpected(std::move(plain.error()));
  }
  auto id = resolve_category(ctx, args.category, CategoryKind::Count, false, std::nullopt);
  if (!id) return std::unexpected(std::move(id.error()));
  auto region = legend_region(ctx, args.legend_view, args.legend_box);
  if (!region) return std::unexpected(std::move(region.error()));
  ctx.edit("AI: update item", [&](TakeoffData& d) {
    for (Category& c : d.categories) {
      if (c.id != *id) continue;
      if (args.name) c.name = std::string(utf8::trim_spaces(*args.name));
      if (args.color) c.color = *args.color;
      if (args.icon) c.icon = *args.icon;
      if (args.description) c.description = *args.description;
      if (*region) c.legend_region = *region;
      break;
    }
  });
  return ToolOutput{fmt::format("Updated item {}.", *id), {}};
}

// ---- marks and measurements ---------------------------------------------------------------------

ItemMeta ai_meta() {
  ItemMeta meta;
  meta.author = "AI";
  meta.created_at = meta.modified_at = now_ms();
  return meta;
}

bool is_duplicate(const std::vector<Mark>& marks, std::uint32_t page, std::string_view category_id,
                  const FracRect& box) {
  for (const Mark& m : marks) {
    if (m.page != page || !m.category_id || *m.category_id != category_id) continue;
    if (repeats(box_of(m), box)) return true;
  }
  return false;
}

Result<ToolOutput> add_marks(ToolCtx& ctx, AddMarksArgs args) {
  auto view = ctx.view(args.view);
  if (!view) return std::unexpected(std::move(view.error()));
  if (args.boxes.empty()) return std::unexpected(std::string("boxes is empty"));
  std::vector<FracRect> boxes;
  boxes.reserve(args.boxes.size());
  for (const json& element : args.boxes) {
    const json* box = &element;
    if (element.is_object()) {
      for (const char* key : {"box", "box_2d", "bbox_2d"}) {
        if (auto it = element.find(key); it != element.end()) {
          box = &*it;
          break;
        }
      }
    }
    auto r = view_box_to_page(*view, *box);
    if (!r) return std::unexpected(std::move(r.error()));
    boxes.push_back(*r);
  }
  auto category = resolve_category(ctx, args.category, CategoryKind::Count, true, std::move(args.description));
  if (!category) return std::unexpected(std::move(category.error()));

  // The new marks are made ready before the lock; the lock covers the duplicate check and the edit.
  const ItemMeta meta = ai_meta();
  std::vector<Mark> made;
  made.reserve(boxes.size());
  for (const FracRect& b : boxes) {
    Mark m;
    m.id = new_id("m");
    m.category_id = *category;
    m.page = view->page;
    m.x = b.x;
    m.y = b.y;
    m.w = b.w;
    m.h = b.h;
    m.source = Source::Ai;
    m.status = MarkStatus::Pending;
    m.note = args.note;
    m.meta = meta;
    made.push_back(std::move(m));
  }
  std::vector<std::string> ids;
  std::size_t skipped = 0;
  {
    auto guard = ctx.doc->lock();
    std::vector<FracRect> existing;
    for (const Mark& m : guard->data.marks) {
      if (m.page == view->page && m.category_id == *category) existing.push_back(box_of(m));
    }
    DuplicateIndex known;
    known.build(std::move(existing));
    DuplicateIndex placed;
    std::vector<Mark> added;
    added.reserve(made.size());
    for (Mark& m : made) {
      const FracRect b = box_of(m);
      if (known.repeated(b) || placed.repeated(b)) {
        ++skipped;
        continue;
      }
      placed.add(b);
      ids.push_back(m.id);
      added.push_back(std::move(m));
    }
    if (!added.empty()) {
      guard->edit(fmt::format("AI: add {} mark(s)", added.size()), [&](TakeoffData& d) {
        d.marks.insert(d.marks.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
      });
    }
  }
  ctx.edited();
  // Where the marks are now, and under which item: another program may have moved the PDF's pages meanwhile, and a
  // merge with its changes may have given them (or their item) other ids; the marks that went with their page are
  // named in the notes.
  std::uint32_t page = view->page;
  std::optional<std::string> item = *category;
  std::size_t kept = 0, now_there = 0;
  {
    std::unordered_set<std::string> mine;
    for (const std::string& id : ids) mine.insert(ctx.id_now(id));
    auto guard = ctx.doc->lock();
    for (const Mark& m : guard->data.marks) {
      if (!mine.contains(m.id)) continue;
      if (kept++ == 0) {
        page = m.page;
        item = m.category_id;
      }
    }
    for (const Mark& m : guard->data.marks) {
      if (m.page == page && m.category_id == item) ++now_there;
    }
  }
  const std::string skipped_text =
      skipped > 0 ? fmt::format(", skipped {} duplicate(s) of existing marks", skipped) : std::string();
  ToolOutput out{
      !ids.empty() && kept == 0
          ? fmt::format("Added {} pending mark(s){}, but none is in the takeoff now: another program changed the "
                        "PDF's pages before they were saved (see the notes).",
                        ids.size(), skipped_text)
          : fmt::format("Added {} pending mark(s){} — {} now has {} on page {}. Check the render below; fix "
                        "misplaced marks by location (find_items_at), not by badge.",
                        ids.size(), skipped_text, args.category, now_there, page),
      {}};
  if (auto image = render::evidence(ctx, page, ids, "add_marks")) out.images.push_back(std::move(*image));
  return out;
}

namespace {

struct KindWord {
  std::string_view word;
  MeasurementType type;
  std::size_t min_points;
};

constexpr std::array<KindWord, 7> kKindWords{{{"length", MeasurementType::Length, 2},
                                              {"linear", MeasurementType::Length, 2},
                                              {"polyline", MeasurementType::Length, 2},
                                              {"perimeter", MeasurementType::Length, 2},
                                              {"area", MeasurementType::Area, 3},
                                              {"polygon", MeasurementType::Area, 3},
                                              {"angle", MeasurementType::Angle, 3}}};

}  // namespace

Result<ToolOutput> add_measurements(ToolCtx& ctx, AddMeasurementsArgs args) {
  auto view = ctx.view(args.view);
  if (!view) return std::unexpected(std::move(view.error()));

  struct Shape {
    MeasurementType type;
    bool closed;
    std::vector<Point> points;
  };
  std::vector<Shape> shapes;
  shapes.reserve(args.items.size());
  for (const MeasurementArg& item : args.items) {
    const std::string word = utf8::lower_case(item.type);
    const auto kind = std::find_if(kKindWords.begin(), kKindWords.end(),
                                   [&](const KindWord& k) { return k.word == word; });
    if (kind == kKindWords.end()) {
      return std::unexpected(fmt::format("unknown measurement type '{}' (length, perimeter, area, angle)", word));
    }
    auto points = points_off(*view, item.points);
    if (!points) return std::unexpected(std::move(points.error()));
    if (points->size() < kind->min_points) {
      return std::unexpected(fmt::format("{} needs at least {} points", item.type, kind->min_points));
    }
    if (kind->type == MeasurementType::Angle && points->size() > 3) {
      return std::unexpected(std::string("angle needs exactly 3 points: arm end, vertex, arm end"));
    }
    // Only the plain length words read `closed`; a perimeter is always closed.
    const bool closed =
        kind->word == "perimeter" || (kind->type == MeasurementType::Length && item.closed == true);
    shapes.push_back({kind->type, closed, std::move(*points)});
  }

  std::string snap_note;
  if (args.snap == true) {
    auto index = ctx.snap_index(view->page);
    if (!index || (*index)->empty()) {
      snap_note = " No drawing lines here (scanned sheet?) — vertices kept as given.";
    } else {
      std::size_t moved = 0, total = 0;
      double furthest = 0;
      for (Shape& s : shapes) {
        snap::Fitted fitted = snap::fit_points(**index, s.points, kSnapTolerancePt);
        for (double d : fitted.distances) {
          ++total;
          if (d > 0) ++moved;
          furthest = std::max(furthest, d);
        }
        s.points = std::move(fitted.points);
      }
      snap_note = fmt::format(" Snapped {}/{} vertices to drawing lines (max move {:.1f} pt).", moved, total, furthest);
    }
  }

  std::optional<std::string> category;
  if (args.category) {
    const CategoryKind kind =
        !shapes.empty() && shapes.front().type == MeasurementType::Area ? CategoryKind::Area : CategoryKind::Length;
    auto id = resolve_category(ctx, *args.category, kind, true, std::nullopt);
    if (!id) return std::unexpected(std::move(id.error()));
    category = std::move(*id);
  }

  const ItemMeta meta = ai_meta();
  std::vector<Measurement> made;
  std::vector<std::string> ids;
  made.reserve(shapes.size());
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    Measurement m;
    m.id = new_id("ms");
    m.page = view->page;
    m.type = shapes[i].type;
    m.closed = shapes[i].closed;
    m.points = std::move(shapes[i].points);
    m.category_id = category;
    m.label = std::move(args.items[i].label);
    m.note = std::move(args.items[i].note);
    m.depth = args.items[i].depth;
    m.source = Source::Ai;
    m.meta = meta;
    ids.push_back(m.id);
    made.push_back(std::move(m));
  }
  std::vector<std::string> lines;
  {
    auto guard = ctx.doc->lock();
    guard->edit(fmt::format("AI: add {} measurement(s)", made.size()), [&](TakeoffData& d) {
      d.measurements.insert(d.measurements.end(), std::make_move_iterator(made.begin()),
                            std::make_move_iterator(made.end()));
    });
    // The new measurements stand at the end of the list, in order, unless the takeoff's repair moved them.
    const auto& all = guard->data.measurements;
    for (const std::string& id : ids) {
      auto it = std::find_if(all.rbegin(), all.rend(), [&](const Measurement& m) { return m.id == id; });
      if (it != all.rend() && it->value && it->unit) {
        lines.push_back(fmt::format("{}: {:.2f} {}", id, *it->value, *it->unit));
      } else {
        lines.push_back(fmt::format("{}: no value (page {} has no scale yet)", id, view->page));
      }
    }
  }
  ctx.edited();
  ToolOutput out{fmt::format("Added {} measurement(s).{}\n{}", ids.size(), snap_note, fmt::join(lines, "\n")), {}};
  if (auto image = render::evidence(ctx, view->page, ids, "add_measurements")) out.images.push_back(std::move(*image));
  return out;
}

// ---- updates and deletion -----------------------------------------------------------------------

namespace update_items_detail {

// A patch with its locations read off the view and its category looked up.
struct Resolved {
  enum class CategoryChange { Keep, Remove, Set };
  std::string id;
  std::optional<FracRect> box;
  std::optional<std::vector<Point>> points;
  CategoryChange category = CategoryChange::Keep;
  std::string category_id;
};

}  // namespace update_items_detail

Result<ToolOutput> update_items(ToolCtx& ctx, UpdateItemsArgs args) {
  using update_items_detail::Resolved;
  if (args.items.size() > kMaxPatches) return std::unexpected(std::string("at most 50 items per call"));

  std::vector<Resolved> resolved;
  resolved.reserve(args.items.size());
  std::optional<std::uint32_t> first_page;
  for (const ItemPatch& patch : args.items) {
    Resolved r;
    r.id = patch.id;
    {
      auto guard = ctx.doc->lock();
      const auto found = guard->data.find(patch.id);
      if (!found) return std::unexpected(fmt::format("no item with id {}", patch.id));
      if (!first_page) first_page = guard->data.item_page(*found).value_or(1);
    }
    std::optional<View> view;
    if (patch.view) {
      auto v = ctx.view(*patch.view);
      if (!v) return std::unexpected(std::move(v.error()));
      view = std::move(*v);
    } else if (patch.box) {
      return std::unexpected(fmt::format("{}: a new box needs the view it was read from", patch.id));
    }
    if (patch.box) {
      auto b = view_box_to_page(*view, *patch.box);
      if (!b) return std::unexpected(std::move(b.error()));
      r.box = *b;
    }
    if (patch.points) {
      if (!view) return std::unexpected(fmt::format("{}: new points need the view they were read from", patch.id));
      auto pts = points_off(*view, *patch.points);
      if (!pts) return std::unexpected(std::move(pts.error()));
      r.points = std::move(*pts);
    }
    if (patch.category) {
      if (patch.category->empty() || *patch.category == "none") {
        r.category = Resolved::CategoryChange::Remove;
      } else {
        auto id = resolve_category(ctx, *patch.category, CategoryKind::Count, false, std::nullopt);
        if (!id) return std::unexpected(std::move(id.error()));
        r.category = Resolved::CategoryChange::Set;
        r.category_id = std::move(*id);
      }
    }
    resolved.push_back(std::move(r));
  }

  const std::int64_t now = now_ms();
  ctx.edit(fmt::format("AI: update {} item(s)", resolved.size()), [&](TakeoffData& d) {
    for (std::size_t i = 0; i < resolved.size(); ++i) {
      const Resolved& r = resolved[i];
      const ItemPatch& patch = args.items[i];
      const auto set_category = [&](std::optional<std::string>& target) {
        if (r.category == Resolved::CategoryChange::Remove) target.reset();
        if (r.category == Resolved::CategoryChange::Set) target = r.category_id;
      };
      if (auto m = std::find_if(d.marks.begin(), d.marks.end(), [&](const Mark& x) { return x.id == r.id; });
          m != d.marks.end()) {
        if (r.box) {
          m->x = r.box->x;
          m->y = r.box->y;
          m->w = r.box->w;
          m->h = r.box->h;
        }
        set_category(m->category_id);
        if (patch.status == "pending") m->status = MarkStatus::Pending;
        if (patch.status == "confirmed") m->status = MarkStatus::Confirmed;
        if (patch.note) m->note = *patch.note;
        m->meta.modified_at = now;
        continue;
      }
      if (auto m = std::find_if(d.measurements.begin(), d.measurements.end(),
                                [&](const Measurement& x) { return x.id == r.id; });
          m != d.measurements.end()) {
        if (r.points) m->points = *r.points;
        set_category(m->category_id);
        if (patch.note) m->note = *patch.note;
        if (patch.label) m->label = *patch.label;
        if (patch.depth) m->depth = *patch.depth;
        m->meta.modified_at = now;
        continue;
      }
      if (auto a = std::find_if(d.annotations.begin(), d.annotations.end(),
                                [&](const Annotation& x) { return x.id == r.id; });
          a != d.annotations.end()) {
        if (r.points) {
          a->points = *r.points;
        } else if (r.box) {
          a->points = {Point{r.box->x, r.box->y}, Point{r.box->x + r.box->w, r.box->y + r.box->h}};
        }
        if (patch.note) a->note = *patch.note;
        if (patch.text) a->text = *patch.text;
        a->meta.modified_at = now;
      }
    }
  });
  ToolOutput out{fmt::format("Updated {} item(s).", resolved.size()), {}};
  if (!resolved.empty()) {
    std::vector<std::string> ids;
    for (const Resolved& r : resolved) ids.push_back(r.id);
    if (auto image = render::evidence(ctx, *first_page, ids, "update_items")) out.images.push_back(std::move(*image));
  }
  return out;
}

Result<ToolOutput> delete_items(ToolCtx& ctx, DeleteArgs args) {
  const IdSet wanted(args.ids.begin(), args.ids.end());
  std::vector<std::string_view> missing;
  std::size_t removed = 0, kept = 0;
  {
    auto guard = ctx.doc->lock();
    for (const std::string& id : args.ids) {
      if (!guard->data.find(id)) missing.push_back(id);
    }
    guard->edit(fmt::format("AI: delete {} item(s)", wanted.size()),
                [&](TakeoffData& d) { removed = d.delete_ids(wanted); });
    // What is still there of the requested items was locked by the user.
    for (const std::string& id : wanted) {
      if (guard->data.find(id)) ++kept;
    }
  }
  ctx.edited();
  std::string text = fmt::format("Deleted {} item(s).", removed);
  if (!missing.empty()) text += fmt::format(" Not found: {}.", fmt::join(missing, ", "));
  if (kept > 0) text += fmt::format(" {} locked by the user and kept.", kept);
  return ToolOutput{std::move(text), {}};
}

// ---- annotations --------------------------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 12> kKindNames{"Text",    "Callout", "Cloud",     "Rectangle",
                                                      "Ellipse", "Line",    "Arrow",     "Polyline",
                                                      "Polygon", "Highlight", "Ink",     "Stamp"};

// Which locations a markup kind takes.
enum class Takes { Box, Callout, Points };

Takes takes(AnnotationKind kind) {
  switch (kind) {
    case AnnotationKind::Callout: return Takes::Callout;
    case AnnotationKind::Line:
    case AnnotationKind::Arrow:
    case AnnotationKind::Polyline:
    case AnnotationKind::Polygon:
    case AnnotationKind::Ink: return Takes::Points;
    default: return Takes::Box;
  }
}

constexpr std::string_view kHighlightStroke = "#FDE047";

}  // namespace

Result<ToolOutput> add_annotation(ToolCtx& ctx, AnnotationArgs args) {
  auto view = ctx.view(args.view);
  if (!view) return std::unexpected(std::move(view.error()));
  std::optional<AnnotationKind> kind;
  for (std::size_t i = 0; i < kKindNames.size() && !kind; ++i) {
    const auto k = static_cast<AnnotationKind>(i);
    if (ascii_iequal(args.kind, kKindNames[i]) || ascii_iequal(args.kind, kind_label(k))) kind = k;
  }
  if (!kind) return std::unexpected(fmt::format("unknown annotation kind '{}'", args.kind));

  std::vector<Point> points;
  if (args.box) {
    auto b = view_box_to_page(*view, *args.box);
    if (!b) return std::unexpected(std::move(b.error()));
    points = {Point{b->x, b->y}, Point{b->x + b->w, b->y + b->h}};
  }
  switch (takes(*kind)) {
    case Takes::Points: {
      if (!args.points) return std::unexpected(std::string("this kind needs points"));
      auto pts = points_off(*view, *args.points);
      if (!pts) return std::unexpected(std::move(pts.error()));
      if (pts->size() < 2) return std::unexpected(std::string("needs at least 2 points"));
      points = std::move(*pts);
      break;
    }
    case Takes::Callout: {
      if (!args.box) return std::unexpected(std::string("callout needs box (the text box) and points [[tip]]"));
      if (args.points) {
        auto tips = points_off(*view, *args.points);
        if (!tips) return std::unexpected(std::move(tips.error()));
        points.insert(points.end(), tips->begin(), tips->end());
      }
      break;
    }
    case Takes::Box:
      if (!args.box) return std::unexpected(std::string("this kind needs a box"));
      break;
  }

  Annotation a;
  a.id = new_id("an");
  a.page = view->page;
  a.kind = *kind;
  a.points = std::move(points);
  a.text = std::move(args.text);
  if (*kind == AnnotationKind::Highlight) a.style.stroke = std::string(kHighlightStroke);
  if (args.color) a.style.stroke = *args.color;
  a.source = Source::Ai;
  a.meta = ai_meta();
  const std::string id = a.id;
  const std::string_view label = kind_label(*kind);
  ctx.edit(fmt::format("AI: add {}", label), [&](TakeoffData& d) { d.annotations.push_back(std::move(a)); });
  ToolOutput out{fmt::format("Added {} {}.", label, id), {}};
  if (auto image = render::evidence(ctx, view->page, {id}, "add_annotation")) out.images.push_back(std::move(*image));
  return out;
}

}  // namespace plenk::tools::items
