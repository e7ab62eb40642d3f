#include "core/doc.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/normalize.hpp"

namespace plenk {

namespace {

constexpr double kLetterW = 612.0;
constexpr double kLetterH = 792.0;

// Below lo becomes lo, then above hi becomes hi. Unlike std::clamp this is defined when the
// bounds cross (a box wider than the page ends at 1 - w).
double clamp_into(double v, double lo, double hi) {
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  return v;
}

// An offset that is not a number moves nothing along its axis.
double usable_offset(double d) { return std::isnan(d) ? 0.0 : d; }

void move_box(Mark& m, double dx, double dy) {
  m.x = clamp_into(m.x + dx, 0.0, 1.0 - m.w);
  m.y = clamp_into(m.y + dy, 0.0, 1.0 - m.h);
}

void move_points(std::vector<Point>& points, double dx, double dy) {
  for (Point& p : points) {
    p.x = clamp_into(p.x + dx, 0.0, 1.0);
    p.y = clamp_into(p.y + dy, 0.0, 1.0);
  }
}

void move_shape(Measurement& m, double dx, double dy) {
  move_points(m.points, dx, dy);
  for (auto& hole : m.cutouts) move_points(hole, dx, dy);
}

// Page size in points for a 1-based page; US Letter for a page without a recorded size.
PageSize page_size(const std::vector<PageSize>& sizes, std::uint32_t page) {
  const std::size_t i = page == 0 ? 0 : page - 1;
  return i < sizes.size() ? sizes[i] : PageSize{kLetterW, kLetterH};
}

// Pixels at 200 dots per inch of a length in points, a whole number (halves away from zero).
// A size that is not finite has no pixels: 0, so the takeoff file stays readable.
double pixels_at_200dpi(double points) {
  const double px = std::round(points * 200.0 / 72.0);
  return std::isfinite(px) ? px : 0.0;
}

}  // namespace

// ---- Item operations on a takeoff -------------------------------------------------------------

std::size_t TakeoffData::delete_ids(const IdSet& ids) {
  if (ids.empty()) return 0;
  const auto doomed = [&](const auto& item) { return !item.meta.locked && ids.contains(item.id); };
  return std::erase_if(marks, doomed) + std::erase_if(measurements, doomed) +
         std::erase_if(annotations, doomed);
}

void TakeoffData::translate_ids(const IdSet& ids, double dx, double dy) {
  if (ids.empty()) return;
  dx = usable_offset(dx);
  dy = usable_offset(dy);
  const std::int64_t now = model::now_ms();
  const auto named = [&](const auto& item) { return !item.meta.locked && ids.contains(item.id); };
  for (Mark& m : marks) {
    if (!named(m)) continue;
    move_box(m, dx, dy);
    m.meta.modified_at = now;
  }
  for (Measurement& m : measurements) {
    if (!named(m)) continue;
    move_shape(m, dx, dy);
    m.meta.modified_at = now;
  }
  for (Annotation& a : annotations) {
    if (!named(a)) continue;
    move_points(a.points, dx, dy);
    a.meta.modified_at = now;
  }
}

Clipboard TakeoffData::clip(const IdSet& ids) const {
  Clipboard out;
  if (ids.empty()) return out;
  for (const Mark& m : marks) {
    if (ids.contains(m.id)) out.marks.push_back(m);
  }
  for (const Measurement& m : measurements) {
    if (ids.contains(m.id)) out.measurements.push_back(m);
  }
  for (const Annotation& a : annotations) {
    if (ids.contains(a.id)) out.annotations.push_back(a);
  }
  return out;
}

std::optional<ItemRef> TakeoffData::find(std::string_view id) const {
  for (const Mark& m : marks) {
    if (m.id == id) return ItemRef{ItemRef::Mark, m.id};
  }
  for (const Measurement& m : measurements) {
    if (m.id == id) return ItemRef{ItemRef::Measurement, m.id};
  }
  for (const Annotation& a : annotations) {
    if (a.id == id) return ItemRef{ItemRef::Annotation, a.id};
  }
  return std::nullopt;
}

std::vector<std::string> TakeoffData::paste(const Clipboard& clipboard, std::uint32_t page,
                                            const ItemMeta& meta, double dx, double dy) {
  dx = usable_offset(dx);
  dy = usable_offset(dy);
  std::vector<std::string> ids;
  ids.reserve(clipboard.marks.size() + clipboard.measurements.size() +
              clipboard.annotations.size());
  for (const Mark& src : clipboard.marks) {
    Mark m = src;
    m.id = model::new_id("m");
    m.page = page;
    m.meta = meta;
    move_box(m, dx, dy);
    m.source = Source::User;
    m.status = MarkStatus::Confirmed;
    ids.push_back(m.id);
    marks.push_back(std::move(m));
  }
  for (const Measurement& src : clipboard.measurements) {
    Measurement m = src;
    m.id = model::new_id("ms");
    m.page = page;
    m.meta = meta;
    move_shape(m, dx, dy);
    m.source.reset();
    ids.push_back(m.id);
    measurements.push_back(std::move(m));
  }
  for (const Annotation& src : clipboard.annotations) {
    Annotation a = src;
    a.id = model::new_id("an");
    a.page = page;
    a.meta = meta;
    move_points(a.points, dx, dy);
    ids.push_back(a.id);
    annotations.push_back(std::move(a));
  }
  return ids;
}

std::optional<std::uint32_t> TakeoffData::item_page(const ItemRef& item) const {
  const auto page_of = [&](const auto& list) -> std::optional<std::uint32_t> {
    for (const auto& it : list) {
      if (it.id == item.id) return it.page;
    }
    return std::nullopt;
  };
  switch (item.kind) {
    case ItemRef::Mark:
      return page_of(marks);
    case ItemRef::Measurement:
      return page_of(measurements);
    case ItemRef::Annotation:
      return page_of(annotations);
  }
  return std::nullopt;
}

// ---- Document ---------------------------------------------------------------------------------

Document::Document(TakeoffData takeoff, std::vector<PageSize> sizes, std::string author_name)
    : data(std::move(takeoff)), page_sizes(std::move(sizes)), author(std::move(author_name)) {
  normalize::normalize(data);
  data.pages.clear();
  data.pages.reserve(page_sizes.size());
  for (std::size_t i = 0; i < page_sizes.size(); ++i) {
    PageInfo info;
    info.page = static_cast<std::uint32_t>(i + 1);
    info.width_px = pixels_at_200dpi(page_sizes[i].first);
    info.height_px = pixels_at_200dpi(page_sizes[i].second);
    data.pages.push_back(info);
  }
  recompute();
}

void Document::push_undo(std::string_view label) {
  undo_stack.push_back(freeze(label, undo_stack.empty() ? nullptr : &undo_stack.back()));
  if (undo_stack.size() > kMaxUndo) undo_stack.pop_front();
  redo_stack.clear();
}

void Document::after_change() {
  recompute();
  ++changes;
}

void Document::begin_gesture(std::string_view label) {
  if (gesture) return;
  push_undo(label);
  gesture = true;
}

bool Document::undo() {
  gesture = false;
  if (undo_stack.empty()) return false;
  Snapshot step = std::move(undo_stack.back());
  undo_stack.pop_back();
  redo_stack.push_back(exchange(std::move(step)));
  recompute();
  ++changes;
  return true;
}

bool Document::redo() {
  if (redo_stack.empty()) return false;
  Snapshot step = std::move(redo_stack.back());
  redo_stack.pop_back();
  undo_stack.push_back(exchange(std::move(step)));
  recompute();
  ++changes;
  return true;
}

// ---- Snapshots sharing unchanged lists --------------------------------------------------------

// Visits every list of a takeoff together with its shared counterpart in a snapshot, and moves
// lists between the two forms.
struct SnapshotLists {
  static constexpr std::size_t kChunk = 256;

  template <class F>
  static void each(F&& fn) {
    fn(&TakeoffData::pages, &Snapshot::pages);
    fn(&TakeoffData::categories, &Snapshot::categories);
    fn(&TakeoffData::marks, &Snapshot::marks);
    fn(&TakeoffData::custom_fields, &Snapshot::custom_fields);
    fn(&TakeoffData::page_scales, &Snapshot::page_scales);
    fn(&TakeoffData::measurements, &Snapshot::measurements);
    fn(&TakeoffData::hidden_layers, &Snapshot::hidden_layers);
    fn(&TakeoffData::layers, &Snapshot::layers);
    fn(&TakeoffData::annotations, &Snapshot::annotations);
    fn(&TakeoffData::viewports, &Snapshot::viewports);
  }

  template <class T>
  static bool same(const std::vector<T>& chunk, const std::vector<T>& list, std::size_t from) {
    return chunk.size() <= list.size() - from &&
           std::equal(chunk.begin(), chunk.end(), list.begin() + static_cast<std::ptrdiff_t>(from));
  }

  // `list` in chunks; a chunk equal to the one at the same place in `like` is shared with it.
  template <class T>
  static Snapshot::Shared<T> share(const std::vector<T>& list, const Snapshot::Shared<T>* like) {
    Snapshot::Shared<T> out;
    out.size = list.size();
    out.chunks.reserve((list.size() + kChunk - 1) / kChunk);
    for (std::size_t from = 0, c = 0; from < list.size(); from += kChunk, ++c) {
      const std::size_t n = std::min(kChunk, list.size() - from);
      if (like != nullptr && c < like->chunks.size() && like->chunks[c]->size() == n &&
          same(*like->chunks[c], list, from)) {
        out.chunks.push_back(like->chunks[c]);
      } else {
        const auto first = list.begin() + static_cast<std::ptrdiff_t>(from);
        out.chunks.push_back(
            std::make_shared<const std::vector<T>>(first, first + static_cast<std::ptrdiff_t>(n)));
      }
    }
    return out;
  }

  template <class T>
  static std::vector<T> flatten(const Snapshot::Shared<T>& shared) {
    std::vector<T> out;
    out.reserve(shared.size);
    for (const auto& chunk : shared.chunks) out.insert(out.end(), chunk->begin(), chunk->end());
    return out;
  }

  // Makes `list` hold the items of `incoming` and returns its former items, shared with
  // `incoming` where they are the same. Only chunks that differ are copied.
  template <class T>
  static Snapshot::Shared<T> swap(std::vector<T>& list, Snapshot::Shared<T> incoming) {
    if (incoming.size != list.size()) {
      Snapshot::Shared<T> old;
      old.size = list.size();
      for (std::size_t from = 0; from < list.size(); from += kChunk) {
        const auto first = list.begin() + static_cast<std::ptrdiff_t>(from);
        const auto last = first + static_cast<std::ptrdiff_t>(std::min(kChunk, list.size() - from));
        old.chunks.push_back(std::make_shared<const std::vector<T>>(
            std::make_move_iterator(first), std::make_move_iterator(last)));
      }
      list = flatten(incoming);
      return old;
    }
    // Same length: the chunks line up (every chunk but the last holds kChunk items).
    Snapshot::Shared<T> old;
    old.size = list.size();
    old.chunks.reserve(incoming.chunks.size());
    std::size_t from = 0;
    for (auto& chunk : incoming.chunks) {
      const std::size_t n = chunk->size();
      const auto first = list.begin() + static_cast<std::ptrdiff_t>(from);
      const auto last = first + static_cast<std::ptrdiff_t>(n);
      if (same(*chunk, list, from)) {
        old.chunks.push_back(std::move(chunk));
      } else {
        old.chunks.push_back(std::make_shared<const std::vector<T>>(std::make_move_iterator(first),
                                                                    std::make_move_iterator(last)));
        std::copy(chunk->begin(), chunk->end(), first);
      }
      from += n;
    }
    return old;
  }
};

TakeoffData Snapshot::data() const {
  TakeoffData t;
  t.version = version;
  t.review_type = review_type;
  t.last_updated = last_updated;
  t.display = display;
  SnapshotLists::each([&](auto list, auto shared) { t.*list = SnapshotLists::flatten(this->*shared); });
  return t;
}

Snapshot Document::freeze(std::string_view label, const Snapshot* like) const {
  Snapshot s;
  s.label = std::string(label);
  s.version = data.version;
  s.review_type = data.review_type;
  s.last_updated = data.last_updated;
  s.display = data.display;
  SnapshotLists::each([&](auto list, auto shared) {
    s.*shared = SnapshotLists::share(data.*list, like != nullptr ? &(like->*shared) : nullptr);
  });
  return s;
}

Snapshot Document::exchange(Snapshot step) {
  Snapshot old;
  old.label = std::move(step.label);
  old.version = std::exchange(data.version, step.version);
  old.review_type = std::exchange(data.review_type, std::move(step.review_type));
  old.last_updated = std::exchange(data.last_updated, std::move(step.last_updated));
  old.display = std::exchange(data.display, step.display);
  SnapshotLists::each([&](auto list, auto shared) {
    old.*shared = SnapshotLists::swap(data.*list, std::move(step.*shared));
  });
  return old;
}

ItemMeta Document::new_meta() const {
  ItemMeta meta;
  meta.author = author;
  const std::int64_t now = model::now_ms();
  meta.created_at = now;
  meta.modified_at = now;
  return meta;
}

std::optional<Quantity> Document::quantity(const Measurement& m) const {
  const auto [w, h] = page_size(page_sizes, m.page);
  const double x = m.points.empty() ? 0.5 : m.points.front().x;
  const double y = m.points.empty() ? 0.5 : m.points.front().y;
  return geometry::measurement_quantity(m, data.scale_at(m.page, x, y), w, h);
}

void Document::recompute() {
  // Only the measurements change below, so the scales found stay valid.
  std::vector<const PageScale*> scales;
  scales.reserve(data.measurements.size());
  for (const Measurement& m : data.measurements) {
    const double x = m.points.empty() ? 0.5 : m.points.front().x;
    const double y = m.points.empty() ? 0.5 : m.points.front().y;
    scales.push_back(data.scale_at(m.page, x, y));
  }
  for (std::size_t i = 0; i < data.measurements.size(); ++i) {
    Measurement& m = data.measurements[i];
    const auto [w, h] = page_size(page_sizes, m.page);
    if (auto q = geometry::measurement_quantity(m, scales[i], w, h)) {
      m.value = q->value;
      m.unit = std::move(q->unit);
    } else {
      m.value.reset();
      m.unit.reset();
    }
  }
}

}  // namespace plenk
