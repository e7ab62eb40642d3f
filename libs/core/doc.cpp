#include "core/doc.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <iterator>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <type_traits>
#include <utility>

#include "core/merge.hpp"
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

// What a record of a list is known by in the other versions of the takeoff: its id, a layer's name, a hidden
// layer's name, a page scale's page (its number's bytes). Viewed in place: the records outlive every use of it.
std::string_view key_of(const Mark& m) { return m.id; }
std::string_view key_of(const Measurement& m) { return m.id; }
std::string_view key_of(const Annotation& a) { return a.id; }
std::string_view key_of(const Category& c) { return c.id; }
std::string_view key_of(const FieldDef& f) { return f.id; }
std::string_view key_of(const Viewport& v) { return v.id; }
std::string_view key_of(const LayerInfo& l) { return l.name; }
std::string_view key_of(const std::string& hidden_layer) { return hidden_layer; }
std::string_view key_of(const PageScale& s) { return {reinterpret_cast<const char*>(&s.page), sizeof s.page}; }

// A list whose records are told apart by a key (all but the page sizes).
template <class T>
concept Keyed = requires(const T& record) { key_of(record); };

// A set of record keys, looked up by a view of the key.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};
using Keys = std::unordered_set<std::string, KeyHash, std::equal_to<>>;

// Records by key.
template <class T>
std::unordered_map<std::string_view, const T*> index_by_id(const std::vector<T>& list) {
  std::unordered_map<std::string_view, const T*> at;
  at.reserve(list.size());
  for (const T& item : list) at.emplace(key_of(item), &item);
  return at;
}

// Takes the records with these keys out of `list`.
template <class T>
void erase_keys(std::vector<T>& list, const Keys& keys) {
  if (keys.empty()) return;
  std::erase_if(list, [&](const T& item) { return keys.contains(key_of(item)); });
}

// Before the changes of a step from `origin` to `target` are merged onto `now`: a record the step adds or removes
// whole whose version another program changed since is no longer the step's to change. One the step removes
// (undoing its creation, say) that the other program changed stays as that program has it; one the step adds that
// is there already in another version (the other program made one of the same key, or changed it after an earlier
// going-through kept it) stays too. They are taken out of the step's ends so that the merge leaves them as they
// are, and their keys added to `kept`; returns how many. One the step adds that is there as the step has it is
// no new record on both sides: it joins `origin`.
template <class T>
std::size_t refuse_changed(std::vector<T>& origin, std::vector<T>& target, const std::vector<T>& now, Keys& kept) {
  Keys out_of_origin, out_of_target;
  std::vector<T> unchanged;
  {
    const auto in_origin = index_by_id(origin);
    const auto in_target = index_by_id(target);
    const auto in_now = index_by_id(now);
    for (const T& item : origin) {
      if (in_target.contains(key_of(item))) continue;
      const auto n = in_now.find(key_of(item));
      if (n != in_now.end() && !(*n->second == item)) out_of_origin.emplace(key_of(item));
    }
    for (const T& item : target) {
      if (in_origin.contains(key_of(item))) continue;
      const auto n = in_now.find(key_of(item));
      if (n == in_now.end()) continue;
      if (*n->second == item) {
        unchanged.push_back(item);
      } else {
        out_of_target.emplace(key_of(item));
      }
    }
  }
  erase_keys(origin, out_of_origin);
  erase_keys(target, out_of_target);
  origin.insert(origin.end(), std::make_move_iterator(unchanged.begin()), std::make_move_iterator(unchanged.end()));
  const std::size_t refused = out_of_origin.size() + out_of_target.size();
  kept.merge(out_of_origin);
  kept.merge(out_of_target);
  return refused;
}

// Before the changes of a step from `origin` to `target` are merged onto `now`: records the step changes (or
// removes) that another program deleted since are no longer the step's to change. They are taken out of both
// ends, so that the merge leaves them deleted; returns their keys. The same for every kind of record: a mark, a
// takeoff item, a column, a viewport, a page's scale, a layer or a hidden layer.
template <class T>
Keys drop_deleted(std::vector<T>& origin, std::vector<T>& target, const std::vector<T>& now) {
  Keys gone;
  {
    const auto in_now = index_by_id(now);
    const auto in_target = index_by_id(target);
    for (const T& item : origin) {
      if (in_now.contains(key_of(item))) continue;
      const auto t = in_target.find(key_of(item));
      if (t != in_target.end() && *t->second == item) continue;  // not changed by the step
      gone.emplace(key_of(item));
    }
  }
  if (!gone.empty()) {
    const auto named = [&](const T& item) { return gone.contains(key_of(item)); };
    std::erase_if(origin, named);
    std::erase_if(target, named);
  }
  return gone;
}

// The ids of the items of `a` and `b` (copies: the lists change meanwhile).
template <class T>
std::unordered_set<std::string> ids_of(const std::vector<T>& a, const std::vector<T>& b) {
  std::unordered_set<std::string> ids;
  ids.reserve(a.size() + b.size());
  for (const T& item : a) ids.insert(item.id);
  for (const T& item : b) ids.insert(item.id);
  return ids;
}

// The items of `list` whose id is one of `ids`.
template <class T>
std::vector<T> with_ids(const std::vector<T>& list, const std::unordered_set<std::string>& ids) {
  std::vector<T> out;
  for (const T& item : list) {
    if (ids.contains(item.id)) out.push_back(item);
  }
  return out;
}

// Puts `merged` in place of the items of `list` whose id is one of `ids`: an item still there takes its
// place, one gone leaves, one new comes last.
template <class T>
void splice(std::vector<T>& list, const std::unordered_set<std::string>& ids, std::vector<T> merged) {
  std::unordered_map<std::string, std::size_t> at;  // copies: the items are moved out meanwhile
  at.reserve(merged.size());
  for (std::size_t i = 0; i < merged.size(); ++i) at.try_emplace(merged[i].id, i);
  std::vector<bool> placed(merged.size(), false);
  std::vector<T> out;
  out.reserve(list.size() + merged.size());
  for (T& item : list) {
    if (!ids.contains(item.id)) {
      out.push_back(std::move(item));
      continue;
    }
    const auto it = at.find(item.id);
    if (it == at.end() || placed[it->second]) continue;
    placed[it->second] = true;
    out.push_back(std::move(merged[it->second]));
  }
  for (std::size_t i = 0; i < merged.size(); ++i) {
    if (!placed[i]) out.push_back(std::move(merged[i]));
  }
  list = std::move(out);
}

// Whether two lists hold the same items, in any order.
template <class T>
bool same_items(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  const auto in_b = index_by_id(b);
  return std::all_of(a.begin(), a.end(), [&](const T& item) {
    const auto it = in_b.find(item.id);
    return it != in_b.end() && *it->second == item;
  });
}

// Whether a merge of a step's items left `now` (those items and the takeoff's other lists) as it was.
bool same_takeoff(const TakeoffData& merged, const TakeoffData& now) {
  if (!same_items(merged.marks, now.marks) || !same_items(merged.measurements, now.measurements) ||
      !same_items(merged.annotations, now.annotations))
    return false;
  TakeoffData a = merged, b = now;
  for (TakeoffData* t : {&a, &b}) {
    t->marks.clear();
    t->measurements.clear();
    t->annotations.clear();
  }
  return a == b;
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

std::vector<PageInfo> page_records(const std::vector<PageSize>& sizes) {
  std::vector<PageInfo> out;
  out.reserve(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    PageInfo info;
    info.page = static_cast<std::uint32_t>(i + 1);
    info.width_px = pixels_at_200dpi(sizes[i].first);
    info.height_px = pixels_at_200dpi(sizes[i].second);
    out.push_back(info);
  }
  return out;
}

std::vector<PageInfo> page_records(const std::vector<PageSize>& sizes, const std::vector<PageInfo>& kept) {
  std::vector<PageInfo> out = page_records(sizes);
  std::vector<bool> seen(out.size(), false);
  for (const PageInfo& p : kept) {
    if (p.page < 1 || p.page > out.size() || seen[p.page - 1]) continue;
    seen[p.page - 1] = true;
    if (!p.guess) continue;
    PageInfo& to = out[p.page - 1];
    to.digest = p.digest;
    to.sketch = p.sketch;
    to.guess = true;
    to.kept = p.kept;
    to.sheet = p.sheet;
  }
  return out;
}

// ---- Document ---------------------------------------------------------------------------------

Document::Document(TakeoffData takeoff, std::vector<PageSize> sizes, std::string author_name)
    : data(std::move(takeoff)), page_sizes(std::move(sizes)), author(std::move(author_name)) {
  static std::atomic<std::uint64_t> built{0};
  serial = ++built;
  normalize::normalize(data);
  // Which PDF file the page records were written for is a fact of the file read, not of the takeoff held.
  data.pdf_stamp.reset();
  if (page_sizes.empty()) {
    // The pages are not known yet: the marks of pages whose records were kept there on a guess wait for them.
    std::erase_if(data.pages, [](const PageInfo& p) { return !p.guess; });
  } else {
    data.pages = page_records(page_sizes, data.pages);
  }
  recompute();
}

void Document::push_undo(std::string_view label) {
  Snapshot step = *share(nullptr);
  step.label = std::string(label);
  undo_stack.push_back(std::move(step));
  if (undo_stack.size() > kMaxUndo) {
    // Undo now ends at the oldest step kept, before it reaches the place where the history was cut.
    undo_stack.pop_front();
    undo_cut = false;
  }
  redo_stack.clear();
  redo_cut = false;
}

void Document::cut_history() {
  undo_cut = undo_cut || !undo_stack.empty();
  redo_cut = redo_cut || !redo_stack.empty();
  undo_stack.clear();
  redo_stack.clear();
}

void Document::after_change() {
  recompute();
  ++changes;
  frozen_ = {};  // no longer the takeoff: let go of what only it held
}

void Document::begin_gesture(std::string_view label) {
  if (gesture) return;
  push_undo(label);
  gesture = true;
}

bool Document::undo() {
  gesture = false;
  if (undo_stack.empty()) return false;
  go(undo_stack, redo_stack);
  return true;
}

bool Document::redo() {
  if (redo_stack.empty()) return false;
  go(redo_stack, undo_stack);
  return true;
}

TakeoffData Document::take_in(TakeoffData merged) {
  gesture = false;
  pin(undo_stack);
  pin(redo_stack);
  TakeoffData old = std::exchange(data, std::move(merged));
  after_change();
  return old;
}

// ---- Snapshots sharing unchanged lists --------------------------------------------------------

// Visits every list of a takeoff together with its shared counterpart in a snapshot, and moves
// lists between the two forms.
//
// A list and a snapshot of a neighbouring state are matched by their common head and tail: the
// snapshot's chunks equal to the list's items at the same place from the start, then those equal
// at the same place from the end. Only the part in between (where an edit inserted, deleted or
// changed items) is copied, so one edit costs a chunk or two, wherever in the list it fell.
struct SnapshotLists {
  static constexpr std::size_t kChunk = 256;
  // Where the takeoff items' list is in the order of `each`.
  static constexpr std::size_t kCategories = 1;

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
  using Chunk = std::shared_ptr<const std::vector<T>>;

  template <class T>
  static bool same(const std::vector<T>& chunk, const std::vector<T>& list, std::size_t from) {
    return from <= list.size() && chunk.size() <= list.size() - from &&
           std::equal(chunk.begin(), chunk.end(), list.begin() + static_cast<std::ptrdiff_t>(from));
  }

  // How `list` and `like` agree: `like`'s first `head` chunks hold the list's first `head_items`
  // items, its last `tail` chunks the list's last `tail_items` items.
  struct Match {
    std::size_t head = 0, head_items = 0, tail = 0, tail_items = 0;
  };

  template <class T>
  static Match match(const std::vector<T>& list, const Snapshot::Shared<T>& like) {
    Match m;
    const auto& cs = like.chunks;
    while (m.head < cs.size() && same(*cs[m.head], list, m.head_items)) m.head_items += cs[m.head++]->size();
    if (m.head == cs.size() && m.head_items == list.size()) return m;
    while (m.head + m.tail < cs.size()) {
      const auto& c = *cs[cs.size() - 1 - m.tail];
      const std::size_t left = list.size() - m.head_items - m.tail_items;
      if (c.size() > left || !same(c, list, list.size() - m.tail_items - c.size())) break;
      m.tail_items += c.size();
      ++m.tail;
    }
    // A short chunk beside the changed part goes into the copy, so that repeated edits at one place
    // (items added at the end one by one) do not leave ever more tiny chunks behind.
    if (m.head > 0 && cs[m.head - 1]->size() < kChunk / 2) m.head_items -= cs[--m.head]->size();
    if (m.tail > 0 && cs[cs.size() - m.tail]->size() < kChunk / 2) m.tail_items -= cs[cs.size() - m.tail--]->size();
    return m;
  }

  // Whether the chunks between the matched head and tail of `like` line up with the list's items
  // between them (an edit that changed items in place, wherever they are).
  template <class T>
  static bool aligned(const std::vector<T>& list, const Snapshot::Shared<T>& like, const Match& m) {
    std::size_t n = 0;
    for (std::size_t c = m.head; c < like.chunks.size() - m.tail; ++c) n += like.chunks[c]->size();
    return n == list.size() - m.head_items - m.tail_items;
  }

  // The items [first, last) as new chunks of at most kChunk items (moved when the iterators move).
  template <class T, class It>
  static void add_fresh(std::vector<Chunk<T>>& out, It first, It last) {
    while (first != last) {
      const auto n = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(kChunk), last - first);
      out.push_back(std::make_shared<const std::vector<T>>(first, first + n));
      first += n;
    }
  }

  // `list` in chunks, sharing every chunk of `like` that holds the same items.
  template <class T>
  static Snapshot::Shared<T> share(const std::vector<T>& list, const Snapshot::Shared<T>* like) {
    Snapshot::Shared<T> out;
    out.size = list.size();
    if (like == nullptr) {
      out.chunks.reserve((list.size() + kChunk - 1) / kChunk);
      add_fresh<T>(out.chunks, list.begin(), list.end());
      return out;
    }
    const auto& cs = like->chunks;
    const Match m = match(list, *like);
    out.chunks.assign(cs.begin(), cs.begin() + static_cast<std::ptrdiff_t>(m.head));
    const auto begin = list.begin();
    std::size_t at = m.head_items;
    if (aligned(list, *like, m)) {
      for (std::size_t c = m.head; c < cs.size() - m.tail; ++c) {
        const std::size_t n = cs[c]->size();
        if (same(*cs[c], list, at)) {
          out.chunks.push_back(cs[c]);
        } else {
          const auto first = begin + static_cast<std::ptrdiff_t>(at);
          out.chunks.push_back(std::make_shared<const std::vector<T>>(first, first + static_cast<std::ptrdiff_t>(n)));
        }
        at += n;
      }
    } else {
      add_fresh<T>(out.chunks, begin + static_cast<std::ptrdiff_t>(at),
                   begin + static_cast<std::ptrdiff_t>(list.size() - m.tail_items));
    }
    out.chunks.insert(out.chunks.end(), cs.end() - static_cast<std::ptrdiff_t>(m.tail), cs.end());
    return out;
  }

  // Makes `list`, which holds the items of `from`, hold those of `to`. Only where the two do not share a chunk are
  // items copied.
  template <class T>
  static void replace(std::vector<T>& list, const Snapshot::Shared<T>& from, const Snapshot::Shared<T>& to) {
    if (list.size() != from.size) {
      list = flatten(to);
      return;
    }
    const auto& a = from.chunks;
    const auto& b = to.chunks;
    std::size_t head = 0, head_items = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head]) head_items += a[head++]->size();
    std::size_t tail = 0, tail_items = 0;
    while (head + tail < a.size() && head + tail < b.size() && a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
      tail_items += a[a.size() - 1 - tail++]->size();
    const std::size_t old_middle = list.size() - head_items - tail_items;
    std::size_t new_middle = 0;
    for (std::size_t c = head; c < b.size() - tail; ++c) new_middle += b[c]->size();
    if (old_middle == new_middle) {
      // Item for item in place, skipping the chunks that `from` holds at the same place.
      std::size_t ia = head, from_at = head_items, at = head_items;
      for (std::size_t c = head; c < b.size() - tail; ++c) {
        while (ia < a.size() - tail && from_at < at) from_at += a[ia++]->size();
        const bool kept = ia < a.size() - tail && from_at == at && a[ia] == b[c];
        if (!kept) std::copy(b[c]->begin(), b[c]->end(), list.begin() + static_cast<std::ptrdiff_t>(at));
        at += b[c]->size();
      }
      return;
    }
    std::vector<T> middle;
    middle.reserve(new_middle);
    for (std::size_t c = head; c < b.size() - tail; ++c) middle.insert(middle.end(), b[c]->begin(), b[c]->end());
    const auto first = list.begin() + static_cast<std::ptrdiff_t>(head_items);
    const auto pos = list.erase(first, first + static_cast<std::ptrdiff_t>(old_middle));
    list.insert(pos, std::make_move_iterator(middle.begin()), std::make_move_iterator(middle.end()));
  }

  // The items of `a` in chunks that `b` does not hold as well: all that can differ between the two.
  template <class T>
  static std::vector<T> apart(const Snapshot::Shared<T>& a, const Snapshot::Shared<T>& b) {
    std::unordered_set<const void*> in_b;
    in_b.reserve(b.chunks.size());
    for (const auto& chunk : b.chunks) in_b.insert(chunk.get());
    std::vector<T> out;
    for (const auto& chunk : a.chunks) {
      if (!in_b.contains(chunk.get())) out.insert(out.end(), chunk->begin(), chunk->end());
    }
    return out;
  }

  // The takeoff of `s` with only those marks, measurements and annotations that may differ from `other`'s.
  static TakeoffData apart(const Snapshot& s, const Snapshot& other) {
    TakeoffData t = s.data_without_items();
    t.marks = apart(s.marks, other.marks);
    t.measurements = apart(s.measurements, other.measurements);
    t.annotations = apart(s.annotations, other.annotations);
    return t;
  }

  // Takes the records with these keys out of `shared`; only the chunks that hold one are copied. (A list without
  // keys has none to take out.)
  template <class T>
  static void erase_ids(Snapshot::Shared<T>& shared, const Keys& ids) {
    if constexpr (Keyed<T>) erase_keys(shared, ids);
  }

  template <Keyed T>
  static void erase_keys(Snapshot::Shared<T>& shared, const Keys& ids) {
    if (ids.empty()) return;
    std::vector<Chunk<T>> out;
    out.reserve(shared.chunks.size());
    std::size_t size = 0;
    const auto named = [&](const T& item) { return ids.contains(key_of(item)); };
    for (auto& chunk : shared.chunks) {
      if (std::none_of(chunk->begin(), chunk->end(), named)) {
        size += chunk->size();
        out.push_back(std::move(chunk));
        continue;
      }
      std::vector<T> kept;
      std::copy_if(chunk->begin(), chunk->end(), std::back_inserter(kept), [&](const T& item) { return !named(item); });
      if (kept.empty()) continue;
      size += kept.size();
      out.push_back(std::make_shared<const std::vector<T>>(std::move(kept)));
    }
    shared.chunks = std::move(out);
    shared.size = size;
  }

  template <class T>
  static std::vector<T> flatten(const Snapshot::Shared<T>& shared) {
    std::vector<T> out;
    out.reserve(shared.size);
    for (const auto& chunk : shared.chunks) out.insert(out.end(), chunk->begin(), chunk->end());
    return out;
  }

  // Makes `list` hold the items of `incoming` and returns its former items, shared with
  // `incoming` where they are the same. Only the items that differ are copied or moved.
  template <class T>
  static Snapshot::Shared<T> swap(std::vector<T>& list, Snapshot::Shared<T> incoming) {
    auto& cs = incoming.chunks;
    const Match m = match(list, incoming);
    Snapshot::Shared<T> old;
    old.size = list.size();
    old.chunks.assign(cs.begin(), cs.begin() + static_cast<std::ptrdiff_t>(m.head));
    const std::size_t mid_end = list.size() - m.tail_items;
    std::size_t at = m.head_items;
    if (aligned(list, incoming, m)) {
      for (std::size_t c = m.head; c < cs.size() - m.tail; ++c) {
        const std::size_t n = cs[c]->size();
        const auto first = list.begin() + static_cast<std::ptrdiff_t>(at);
        if (same(*cs[c], list, at)) {
          old.chunks.push_back(cs[c]);
        } else {
          old.chunks.push_back(std::make_shared<const std::vector<T>>(
              std::make_move_iterator(first), std::make_move_iterator(first + static_cast<std::ptrdiff_t>(n))));
          std::copy(cs[c]->begin(), cs[c]->end(), first);
        }
        at += n;
      }
    } else {
      const auto first = list.begin() + static_cast<std::ptrdiff_t>(at);
      const auto last = list.begin() + static_cast<std::ptrdiff_t>(mid_end);
      add_fresh<T>(old.chunks, std::make_move_iterator(first), std::make_move_iterator(last));
      std::vector<T> middle;
      for (std::size_t c = m.head; c < cs.size() - m.tail; ++c) middle.insert(middle.end(), cs[c]->begin(), cs[c]->end());
      const auto pos = list.erase(first, last);
      list.insert(pos, std::make_move_iterator(middle.begin()), std::make_move_iterator(middle.end()));
    }
    old.chunks.insert(old.chunks.end(), cs.end() - static_cast<std::ptrdiff_t>(m.tail), cs.end());
    return old;
  }
};

TakeoffData Snapshot::data() const {
  TakeoffData t = data_without_items();
  t.marks = SnapshotLists::flatten(marks);
  t.measurements = SnapshotLists::flatten(measurements);
  t.annotations = SnapshotLists::flatten(annotations);
  return t;
}

TakeoffData Snapshot::data_without_items() const {
  TakeoffData t;
  t.version = version;
  t.review_type = review_type;
  t.last_updated = last_updated;
  t.display = display;
  t.pages = SnapshotLists::flatten(pages);
  t.categories = SnapshotLists::flatten(categories);
  t.custom_fields = SnapshotLists::flatten(custom_fields);
  t.page_scales = SnapshotLists::flatten(page_scales);
  t.hidden_layers = SnapshotLists::flatten(hidden_layers);
  t.layers = SnapshotLists::flatten(layers);
  t.viewports = SnapshotLists::flatten(viewports);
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

Document::Shape Document::shape() const {
  Shape out{};
  std::size_t i = 0;
  SnapshotLists::each([&](auto list, auto) {
    const auto& items = data.*list;
    out[i++] = {static_cast<const void*>(items.data()), items.size()};
  });
  return out;
}

const std::shared_ptr<const Snapshot>* Document::current() const {
  const Snapshot* s = frozen_.snapshot.get();
  if (s == nullptr || frozen_.changes != changes || frozen_.shape != shape()) return nullptr;
  if (s->version != data.version || s->review_type != data.review_type || s->last_updated != data.last_updated ||
      !(s->display == data.display))
    return nullptr;
  return &frozen_.snapshot;
}

void Document::keep(std::shared_ptr<const Snapshot> s) const {
  frozen_ = Frozen{std::move(s), changes, shape()};
}

std::shared_ptr<const Snapshot> Document::share(const Snapshot* like) const {
  if (const auto* now = current()) return *now;
  if (like == nullptr && !undo_stack.empty()) like = &undo_stack.back();
  auto s = std::make_shared<const Snapshot>(freeze({}, like));
  keep(s);
  return s;
}

template <class Stack>
void Document::pin(Stack& stack) const {
  for (std::size_t k = stack.size(); k-- > 0;) {
    Snapshot& step = stack[k];
    if (step.other) break;  // and so are the steps below it
    if (k + 1 == stack.size()) {
      step.other = share(&step);
    } else {
      Snapshot next = stack[k + 1];
      next.label.clear();
      next.other.reset();
      next.kept.reset();
      step.other = std::make_shared<const Snapshot>(std::move(next));
    }
  }
}

template <class From, class To>
void Document::go(From& from, To& to) {
  Snapshot step = std::move(from.back());
  from.pop_back();
  missed = 0;
  deleted = 0;
  orphaned = 0;
  took_effect = true;
  last_step = step.label;
  if (!step.other) {
    auto [old, now] = exchange(std::move(step));
    to.push_back(std::move(old));
    const bool refreshed = refresh_quantities();
    ++changes;
    // The takeoff is the step's now, unless its quantities were stored otherwise.
    if (!refreshed) keep(std::move(now));
    return;
  }
  // Another program's changes came in since the step: its own changes go onto the takeoff as it
  // is, item by item; where the other program changed or deleted an item meanwhile, its version stays.
  pin(to);
  // Only items in runs that the step's two ends do not share can differ between them: the merge is made of
  // those, the items of the takeoff with the same ids and the takeoff's other lists, so that its cost follows
  // what the step changed.
  TakeoffData target = SnapshotLists::apart(step, *step.other);
  TakeoffData origin = SnapshotLists::apart(*step.other, step);
  const auto mark_ids = ids_of(origin.marks, target.marks);
  const auto measurement_ids = ids_of(origin.measurements, target.measurements);
  const auto annotation_ids = ids_of(origin.annotations, target.annotations);
  TakeoffData now;
  {
    std::vector<plenk::Mark> marks = std::move(data.marks);
    std::vector<plenk::Measurement> measurements = std::move(data.measurements);
    std::vector<plenk::Annotation> annotations = std::move(data.annotations);
    now = data;
    data.marks = std::move(marks);
    data.measurements = std::move(measurements);
    data.annotations = std::move(annotations);
  }
  now.marks = with_ids(data.marks, mark_ids);
  now.measurements = with_ids(data.measurements, measurement_ids);
  now.annotations = with_ids(data.annotations, annotation_ids);
  // List by list, for every kind of record (items, takeoff items, columns, viewports, scales, layers, hidden
  // layers): the records the step changes that another program deleted since (`gone`), and those whose version
  // another program changed since, now or at an earlier going-through (`kept`). Neither is the step's to change
  // any more; only what the step left as it was is.
  std::array<Keys, std::tuple_size_v<Shape>> gone;
  std::array<Keys, std::tuple_size_v<Shape>> kept;
  {
    std::size_t i = 0;
    SnapshotLists::each([&](auto list, auto) {
      using T = typename std::remove_cvref_t<decltype(origin.*list)>::value_type;
      if constexpr (Keyed<T>) {
        if (step.kept && !(*step.kept)[i].empty()) {
          Keys before;
          for (const std::string& key : (*step.kept)[i]) before.insert(key);
          erase_keys(origin.*list, before);
          erase_keys(target.*list, before);
          // Looked up in the whole takeoff: `now` holds only the items the step's ends differ in.
          const auto in_data = index_by_id(data.*list);
          for (const std::string& key : before) {
            if (in_data.contains(key)) {
              kept[i].insert(key);
              ++missed;
            } else {
              gone[i].insert(key);
              ++deleted;
            }
          }
        }
        Keys deleted_now = drop_deleted(origin.*list, target.*list, now.*list);
        deleted += deleted_now.size();
        gone[i].merge(deleted_now);
        missed += refuse_changed(origin.*list, target.*list, now.*list, kept[i]);
      }
      ++i;
    });
  }
  // A takeoff item the step takes away (undoing its making, redoing its deletion) is held back from the merge: put
  // into the step's target where it stood, the merge sees no change to it. Once it is known which records are left
  // under it, it goes only when none is (below).
  std::vector<Category> taken;
  {
    Keys in_target;
    for (const Category& c : target.categories) in_target.emplace(c.id);
    for (const Category& c : origin.categories) {
      if (!in_target.contains(c.id)) taken.push_back(c);
    }
    if (!taken.empty()) {
      auto at = target.categories.begin();
      for (const Category& c : origin.categories) {
        if (in_target.contains(c.id)) {
          at = std::find_if(target.categories.begin(), target.categories.end(),
                            [&](const Category& x) { return x.id == c.id; }) + 1;
        } else {
          at = target.categories.insert(at, c) + 1;
        }
      }
    }
  }
  // A takeoff item another program deleted since stays deleted whatever the step puts under it (the step's counts
  // and measurements under it are refused below): taken out of the step's target too, the merge sees it deleted on
  // both sides and does not keep it for the step's records.
  {
    Keys in_now;
    for (const Category& c : now.categories) in_now.emplace(c.id);
    Keys deleted_since;
    for (const Category& c : origin.categories) {
      if (!in_now.contains(c.id)) deleted_since.emplace(c.id);
    }
    erase_keys(target.categories, deleted_since);
  }
  merge::Result merged = merge::three_way_by_field(origin, target, now);
  missed += merged.report.conflicts;
  // A takeoff item that records are still under after the step (another program put them there since, or changed
  // records of the item's that the step would take away with it) is not taken away: the item is that program's
  // now, its records stay under it, and the step no longer changes it. One with nothing left under it goes.
  if (!taken.empty()) {
    std::unordered_set<std::string_view> used;
    const auto note_items = [&](const auto& list, const std::unordered_set<std::string>* outside_of) {
      for (const auto& item : list) {
        if (item.category_id && (outside_of == nullptr || !outside_of->contains(item.id))) used.insert(*item.category_id);
      }
    };
    note_items(merged.data.marks, nullptr);
    note_items(merged.data.measurements, nullptr);
    note_items(data.marks, &mark_ids);
    note_items(data.measurements, &measurement_ids);
    Keys gone_now;
    for (const Category& c : taken) {
      if (used.contains(c.id)) {
        kept[SnapshotLists::kCategories].insert(c.id);
        ++missed;
      } else {
        gone_now.emplace(c.id);
      }
    }
    erase_keys(merged.data.categories, gone_now);
  }
  // A count or measurement the step puts in place (adds, or moves to a takeoff item) under a takeoff item that
  // another program deleted since is not put there: it stays as it is (or absent), and the step lets go of it.
  {
    std::unordered_set<std::string_view> items;
    for (const Category& c : merged.data.categories) items.insert(c.id);
    const auto refuse_orphans = [&](const auto& in_target, const auto& in_origin, const auto& in_now, auto& in_merged,
                                    Keys& refused) {
      const auto origin_at = index_by_id(in_origin);
      const auto now_at = index_by_id(in_now);
      for (const auto& item : in_target) {
        if (!item.category_id || items.contains(*item.category_id)) continue;
        const auto o = origin_at.find(item.id);
        if (o != origin_at.end() && o->second->category_id == item.category_id) continue;
        refused.insert(item.id);
        ++orphaned;
        const auto m = std::find_if(in_merged.begin(), in_merged.end(), [&](const auto& x) { return x.id == item.id; });
        const auto n = now_at.find(item.id);
        if (n != now_at.end()) {
          if (m != in_merged.end()) *m = *n->second;
        } else if (m != in_merged.end()) {
          in_merged.erase(m);
        }
      }
    };
    std::size_t i = 0;
    SnapshotLists::each([&](auto list, auto) {
      if constexpr (std::is_same_v<decltype(list), std::vector<plenk::Mark> TakeoffData::*> ||
                    std::is_same_v<decltype(list), std::vector<plenk::Measurement> TakeoffData::*>) {
        refuse_orphans(target.*list, origin.*list, now.*list, merged.data.*list, gone[i]);
      }
      ++i;
    });
  }
  took_effect = !same_takeoff(merged.data, now);
  // Through a step that changes nothing any more the takeoff stays as it is and nothing is left unsaved. A step
  // whose records another program deleted (or whose takeoff item it deleted) leaves the history once nothing else of
  // it is left: kept, it would put them back when gone through the other way.
  const auto leave = [&](Snapshot there, Snapshot back) {
    std::size_t i = 0;
    auto still = std::make_shared<Snapshot::KeptKeys>();
    bool any_kept = false;
    SnapshotLists::each([&](auto, auto shared) {
      SnapshotLists::erase_ids(there.*shared, gone[i]);
      SnapshotLists::erase_ids(back.*shared, gone[i]);
      (*still)[i].assign(kept[i].begin(), kept[i].end());
      std::sort((*still)[i].begin(), (*still)[i].end());
      any_kept = any_kept || !kept[i].empty();
      ++i;
    });
    there.label = std::move(back.label);
    back.label.clear();
    back.other.reset();
    back.kept.reset();
    there.other = std::make_shared<const Snapshot>(std::move(back));
    there.kept = any_kept ? std::shared_ptr<const Snapshot::KeptKeys>(std::move(still)) : nullptr;
    to.push_back(std::move(there));
  };
  if (!took_effect) {
    if (deleted == 0 && orphaned == 0) {
      Snapshot there = *step.other;
      leave(std::move(there), std::move(step));
    }
    return;
  }
  {
    std::vector<plenk::Mark> marks = std::move(data.marks);
    std::vector<plenk::Measurement> measurements = std::move(data.measurements);
    std::vector<plenk::Annotation> annotations = std::move(data.annotations);
    splice(marks, mark_ids, std::move(merged.data.marks));
    splice(measurements, measurement_ids, std::move(merged.data.measurements));
    splice(annotations, annotation_ids, std::move(merged.data.annotations));
    std::vector<Category> old_categories = std::move(data.categories);
    data = std::move(merged.data);
    data.marks = std::move(marks);
    data.measurements = std::move(measurements);
    data.annotations = std::move(annotations);
    // Items of the takeoff outside the merge may name a category the step's change took away.
    bool taken_away = false;
    std::unordered_set<std::string_view> categories;
    for (const Category& c : data.categories) categories.insert(c.id);
    for (const Category& c : old_categories) taken_away = taken_away || !categories.contains(c.id);
    if (taken_away) {
      const auto unless_known = [&](std::optional<std::string>& category) {
        if (category && !categories.contains(*category)) category.reset();
      };
      for (auto& m : data.marks) unless_known(m.category_id);
      for (auto& m : data.measurements) unless_known(m.category_id);
    }
  }
  Snapshot there = *step.other;
  leave(std::move(there), std::move(step));
  after_change();
}

std::size_t Document::history_items() const {
  std::unordered_set<const void*> seen;
  std::size_t items = 0;
  const auto count = [&](const Snapshot& s) {
    SnapshotLists::each([&](auto, auto shared) {
      for (const auto& chunk : (s.*shared).chunks) {
        if (seen.insert(chunk.get()).second) items += chunk->size();
      }
    });
  };
  for (const Snapshot& s : undo_stack) {
    count(s);
    if (s.other) count(*s.other);
  }
  for (const Snapshot& s : redo_stack) {
    count(s);
    if (s.other) count(*s.other);
  }
  return items;
}

std::pair<Snapshot, std::shared_ptr<const Snapshot>> Document::exchange(Snapshot step) {
  // The takeoff as last shared, when it still is: the lists then change where the two do not share a run of items,
  // found without comparing a single item.
  const auto* current_now = current();
  const std::shared_ptr<const Snapshot> was = current_now != nullptr ? *current_now : nullptr;
  Snapshot old;
  old.label = std::move(step.label);
  step.label.clear();
  old.version = std::exchange(data.version, step.version);
  old.review_type = std::exchange(data.review_type, step.review_type);
  old.last_updated = std::exchange(data.last_updated, step.last_updated);
  old.display = std::exchange(data.display, step.display);
  SnapshotLists::each([&](auto list, auto shared) {
    if (was) {
      SnapshotLists::replace(data.*list, was.get()->*shared, step.*shared);
      old.*shared = was.get()->*shared;
    } else {
      old.*shared = SnapshotLists::swap(data.*list, step.*shared);
    }
  });
  return {std::move(old), std::make_shared<const Snapshot>(std::move(step))};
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
  if (refresh_quantities()) frozen_ = {};
}

bool Document::refresh_quantities() {
  bool changed = false;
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
    std::optional<double> value;
    std::optional<std::string> unit;
    if (auto q = geometry::measurement_quantity(m, scales[i], w, h)) {
      value = q->value;
      unit = std::move(q->unit);
    }
    // A value worked out again from the same shape in another order (the shape turned with its page, say) differs
    // in its last digits only: the stored value stays, so that it changes only when the shape does.
    if (value && m.value && m.unit == unit && std::isfinite(*value) && std::isfinite(*m.value) &&
        std::fabs(*value - *m.value) <= 1e-12 * std::max(std::fabs(*value), std::fabs(*m.value)))
      value = m.value;
    // Compared as stored (a value that is not a number differs from itself, so it is stored again).
    if (m.value != value || m.unit != unit) {
      m.value = value;
      m.unit = std::move(unit);
      changed = true;
    }
  }
  return changed;
}

}  // namespace plenk
