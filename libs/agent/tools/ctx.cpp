#include "agent/tools/ctx.hpp"

#include "pdf/fingerprint.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/sidecar_sync.hpp"
#include "core/utf8.hpp"

namespace plenk::tools {
namespace {

constexpr std::size_t kViewsNamedInErrors = 6;
constexpr double kMinBoxSide = 0.0005;

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

std::string compact(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// How the size of a view is named in the box error.
std::string box_scale(const View& view) {
  if (view.dialect == Dialect::Pixels) return fmt::format("{}x{} px", view.width, view.height);
  return "0-1000";
}

// How the size and pair order of a view are named in the point error.
std::string point_scale(const View& view) {
  switch (view.dialect) {
    case Dialect::Box2d: return "its 0-1000 grid, pairs [y, x]";
    case Dialect::Bbox2d: return "its 0-1000 grid, pairs [x, y]";
    case Dialect::Pixels: break;
  }
  return fmt::format("{}x{} px", view.width, view.height);
}

}  // namespace

PageSize page_size_of(const Document& doc, std::uint32_t page) {
  const std::size_t index = page == 0 ? 0 : page - 1;
  if (index < doc.page_sizes.size()) return doc.page_sizes[index];
  return {kDefaultPageWidth, kDefaultPageHeight};
}

ToolCtx::ToolCtx(SharedDoc document, Drawing opened, std::string_view model,
                 std::optional<agent::ProviderConfig> vision_config)
    : doc(std::move(document)),
      drawing(std::move(opened)),
      pdf_stamp(drawing.opened_stamp().value_or(sidecar::FileStamp{})),
      vision(std::move(vision_config)),
      model_(model),
      dialect_(coords::dialect_for(model)) {}

void ToolCtx::follow_pdf(std::optional<Drawing> opened, sidecar::FileStamp opened_stamp) {
  sidecar::FileStamp wanted;
  std::optional<std::vector<pages::Placement>> moved;
  const auto old_count = static_cast<std::uint32_t>(std::max(drawing.page_count(), 0));
  {
    auto guard = doc->lock();
    wanted = guard->disk.pdf;
    if (wanted.exists && wanted != pdf_stamp) moved = sidecar::moves_since(*guard, pdf_stamp, old_count);
  }
  if (!wanted.exists || wanted == pdf_stamp) return;
  if (opened && opened_stamp == wanted) {
    drawing = std::move(*opened);
  } else {
    // Only the very version the document follows (the file opened, by its descriptor): a file replaced once more is
    // followed once the document is.
    auto reopened = Drawing::open(drawing.path());
    if (!reopened || reopened->opened_stamp() != wanted) return;
    drawing = std::move(*reopened);
  }
  pdf_stamp = wanted;
  // A view shows one page as it was: it goes with the page, unless the page went, was turned or can't be told.
  // A view whose sheet is told apart but shows something else now still goes with it; the answer names it.
  std::map<std::uint32_t, std::pair<pages::Placement, std::vector<std::string>>> told;  // old page -> where, views
  std::deque<View> kept;
  for (View& v : views_) {
    const pages::Placement* p = moved && v.page >= 1 && v.page <= moved->size() ? &(*moved)[v.page - 1] : nullptr;
    if (p == nullptr || !p->sure || p->to == 0 || p->turns != 0 || p->changed) {
      auto& [where, ids] = told[v.page];
      where = p != nullptr ? *p : pages::Placement{};
      ids.push_back(v.id);
    }
    if (p != nullptr && p->to != 0 && p->turns == 0 && p->sure) {
      if (p->changed && v.changed_from == 0) v.changed_from = v.page;
      v.page = p->to;
      kept.push_back(std::move(v));
    } else {
      stale_views_.emplace_back(v.id, v.page);
    }
  }
  views_ = std::move(kept);
  while (stale_views_.size() > kMaxViews) stale_views_.pop_front();
  for (const auto& [old, seen] : told) note_moved_views(old, seen.first, seen.second);
  // The viewer's page goes with its page, or, where that can't be told among identical pages, to one that shows
  // the same.
  if (moved && page >= 1 && page <= moved->size() && (*moved)[page - 1].seen_at() != 0)
    page = (*moved)[page - 1].seen_at();
  snap_cache_.clear();
  render_cache_.forget();
  (void)sync_layers(std::nullopt);
}

void ToolCtx::note_moved_views(std::uint32_t old, const pages::Placement& p, const std::vector<std::string>& ids) const {
  noted_views_.insert(ids.begin(), ids.end());
  const bool one = ids.size() == 1;
  const std::string views = fmt::format("{} {}", one ? "view" : "views", fmt::join(ids, ", "));
  const std::string refused = fmt::format("{} of it {} refused", views, one ? "is" : "are");
  if (p.sure && p.to != 0 && p.turns == 0) {
    notes_.push_back(fmt::format("Another program changed the PDF: the sheet of {} (page {} then) is page {} now "
                                 "and what it shows changed; check page {}.",
                                 views, old, p.to, p.to));
  } else if (p.sure && p.to != 0) {
    notes_.push_back(fmt::format("Another program turned page {} of the PDF (page {} now): {}; render it again "
                                 "with `view`.",
                                 old, p.to, refused));
  } else if (p.sure) {
    notes_.push_back(fmt::format("Page {} was deleted by another program: {}.", old, refused));
  } else {
    const std::uint32_t twin = p.to != 0 ? p.to : p.twin;
    notes_.push_back(fmt::format(
        "Another program changed the pages and page {} cannot be told on the new PDF: {}{}.", old, refused,
        twin != 0 ? fmt::format(" (page {} shows what it showed; render it with `view` to work there)", twin)
                  : std::string()));
  }
}

void ToolCtx::renamed(const std::vector<std::pair<std::string, std::string>>& renames) {
  renames_.insert(renames_.end(), renames.begin(), renames.end());
}

std::string ToolCtx::id_now(std::string_view id) const {
  std::string now(id);
  // A record renamed once more after a later merge: the renames are followed in the order they were made.
  for (const auto& [was, is] : renames_) {
    if (was == now) now = is;
  }
  return now;
}

std::string unsaved_note(std::string_view why) {
  return fmt::format(
      "The takeoff is not saved: {}. The changes since its last save are held in memory only and are written when a "
      "save succeeds; they need not be made again.",
      why);
}

std::optional<std::string> ToolCtx::unsaved_note() const {
  std::optional<std::string> why;
  {
    auto guard = doc->lock();
    why = guard->save_failure;
  }
  if (!why) return std::nullopt;
  return tools::unsaved_note(*why);
}

void ToolCtx::edited() {
  emit(agent::ev::Changed{});
  // The pages the edit put records on are seen while they are the pages the records were made on: what they show
  // tells them when another program changes the pages later, also by writing over the PDF in place.
  fingerprint::see(*doc, drawing, pdf_stamp);
  if (settle) settle();
  follow_pdf();
}

std::optional<std::uint32_t> ToolCtx::page_of(std::string_view id) const {
  const std::string now = id_now(id);
  auto guard = doc->lock();
  const auto item = guard->data.find(now);
  if (!item) return std::nullopt;
  return guard->data.item_page(*item);
}

void ToolCtx::set_model(std::string_view model) {
  model_ = model;
  dialect_ = coords::dialect_for(model);
}

void ToolCtx::emit(agent::AgentEvent event) const {
  // A send only fails when nobody listens any more; the event is then dropped.
  (void)events.send(std::move(event));
}

View ToolCtx::register_view(std::uint32_t view_page, FracRect region, std::uint32_t width, std::uint32_t height) {
  // The page a view shows is one the model may put records on through it: it is seen now, while it is the page the
  // view shows, so that the view follows its sheet when another program changes the pages.
  const std::uint32_t seen[] = {view_page};
  fingerprint::see(*doc, drawing, pdf_stamp, seen);
  View v{fmt::format("v{}", next_view_), view_page, region, width, height, dialect_};
  ++next_view_;
  views_.push_back(v);
  while (views_.size() > kMaxViews) views_.pop_front();
  return v;
}

Result<View> ToolCtx::view(std::string_view id) const {
  const std::string_view trimmed = utf8::trim_spaces(id);
  const std::string key =
      !trimmed.empty() && trimmed.front() == 'v' ? std::string(trimmed) : fmt::format("v{}", trimmed);
  for (auto it = views_.rbegin(); it != views_.rend(); ++it) {
    if (it->id != key) continue;
    // A view whose sheet changed since it was rendered: the answer says so, naming the page it is now.
    if (it->changed_from != 0 && !noted_views_.contains(it->id))
      note_moved_views(it->changed_from, pages::Placement{it->page, 0, true, true}, {it->id});
    return *it;
  }
  const auto stale = std::find_if(stale_views_.begin(), stale_views_.end(),
                                  [&](const auto& s) { return s.first == key; });
  if (stale != stale_views_.end()) {
    return std::unexpected(fmt::format(
        "view {} shows page {} of the PDF as it was before another program changed the PDF's pages; that page is "
        "gone or moved in a way the view can't follow. Render the page again with `view` and use the new id.",
        key, stale->second));
  }
  std::vector<std::string_view> recent;
  for (auto it = views_.rbegin(); it != views_.rend() && recent.size() < kViewsNamedInErrors; ++it) {
    recent.push_back(it->id);
  }
  return std::unexpected(fmt::format(
      "unknown view '{}' (recent views: {}). Render with `view` first and pass the id shown in its caption.", key,
      fmt::join(recent, ", ")));
}

Result<std::uint32_t> ToolCtx::check_page(std::optional<std::uint32_t> wanted) const {
  std::uint32_t p = wanted.value_or(page);
  if (p == 0) p = 1;
  const auto count = static_cast<std::uint32_t>(std::max(drawing.page_count(), 0));
  if (p > count) {
    return std::unexpected(
        fmt::format("page {} does not exist (the drawing has {} page{})", p, count, count == 1 ? "" : "s"));
  }
  return p;
}

PageSize ToolCtx::page_size(std::uint32_t of_page) const {
  auto guard = doc->lock();
  return page_size_of(*guard, of_page);
}

Result<std::shared_ptr<const SnapIndex>> ToolCtx::snap_index(std::uint32_t of_page) {
  if (auto it = snap_cache_.find(of_page); it != snap_cache_.end()) return it->second;
  // The segments are read without the document lock: reading the PDF may take a while.
  auto segments = drawing.segments(of_page);
  if (!segments) return std::unexpected(segments.error().message());
  const auto [w, h] = page_size(of_page);
  auto index = std::make_shared<const SnapIndex>(std::move(*segments), w, h);
  snap_cache_[of_page] = index;
  return index;
}

std::set<std::string> ToolCtx::layers_to_hide(const std::optional<std::vector<std::string>>& hidden) const {
  if (hidden) return {hidden->begin(), hidden->end()};
  auto guard = doc->lock();
  return {guard->data.hidden_layers.begin(), guard->data.hidden_layers.end()};
}

Result<void> ToolCtx::hide_layers(const std::set<std::string>& names) {
  if (auto done = drawing.set_hidden_layers(names); !done) return std::unexpected(done.error().message());
  return {};
}

Result<void> ToolCtx::sync_layers(const std::optional<std::vector<std::string>>& hidden) {
  // Reloading the drawing with other layers hidden happens after the lock is released.
  return hide_layers(layers_to_hide(hidden));
}

Result<FracRect> view_box_to_page(const View& view, const nlohmann::json& box) {
  if (!box.is_array()) return std::unexpected(std::string("box must be an array of 4 numbers"));
  std::vector<double> n;
  for (const auto& element : box) {
    if (auto v = coords::json_number(element)) n.push_back(*v);
  }
  if (n.size() != 4 || !std::all_of(n.begin(), n.end(), [](double v) { return std::isfinite(v); })) {
    return std::unexpected(fmt::format("box must be an array of 4 numbers, got {}", compact(box)));
  }
  // Corners in x, y order; swapped corners are taken as they come.
  const bool yx = view.dialect == Dialect::Box2d;
  const double xa = yx ? n[1] : n[0], ya = yx ? n[0] : n[1];
  const double xb = yx ? n[3] : n[2], yb = yx ? n[2] : n[3];
  const coords::RawBox corners{std::nullopt, std::min(xa, xb), std::min(ya, yb), std::max(xa, xb),
                               std::max(ya, yb)};
  const double w = view.width, h = view.height;
  if (!view.dialect.box_in_bounds(corners, w, h)) {
    return std::unexpected(fmt::format("box {} is outside view {} ({}). Read locations off that view's image.",
                                       compact(box), view.id, box_scale(view)));
  }
  const coords::ImageRect f = view.dialect.box_to_fractions(corners, w, h);
  const FracRect& r = view.region;
  return FracRect{clamp01(r.x + r.w * f.x), clamp01(r.y + r.h * f.y), std::max(r.w * f.w, kMinBoxSide),
                  std::max(r.h * f.h, kMinBoxSide)};
}

Result<Point> view_point_to_page(const View& view, const nlohmann::json& point) {
  const auto p = view.dialect.pair_to_point(point);
  if (!p) {
    return std::unexpected(fmt::format("point must be {} — got {}",
                                       view.dialect == Dialect::Box2d ? "[y, x]" : "[x, y]", compact(point)));
  }
  if (!view.dialect.box_in_bounds(coords::RawBox{std::nullopt, p->x, p->y, p->x, p->y}, view.width, view.height)) {
    return std::unexpected(fmt::format(
        "point {} is outside view {} ({}). Read both points off that view's image; if the span runs off it, zoom "
        "out and view again.",
        compact(point), view.id, point_scale(view)));
  }
  const auto [gw, gh] = view.dialect.grid(view.width, view.height);
  const FracRect& r = view.region;
  return Point{clamp01(r.x + r.w * (p->x / gw)), clamp01(r.y + r.h * (p->y / gh))};
}

}  // namespace plenk::tools
