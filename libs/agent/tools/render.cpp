#include "agent/tools/render.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "agent/tools/text.hpp"
#include "core/list.hpp"
#include "core/numbering.hpp"
#include "core/utf8.hpp"
#include "pdf/image.hpp"
#include "pdf/png_pieces.hpp"

namespace plenk::tools::render {
namespace {

constexpr std::uint32_t kDefaultMaxPx = 2000;
constexpr std::uint32_t kMinMaxPx = 256;
constexpr std::uint32_t kMaxMaxPx = 6000;
constexpr float kRenderDpi = 400.0f;
constexpr double kMinRegionSidePt = 36.0;
constexpr double kMaxSideRatio = 3.0;
constexpr std::size_t kListedItems = 120;
constexpr double kGrid = 1000.0;
constexpr std::size_t kAnnotationTextShown = 40;
constexpr double kTipArea = 0.5;
constexpr std::uint32_t kTipMaxEdge = 2500;
constexpr std::uint32_t kCheckMaxPx = 1200;
constexpr double kCheckMinMargin = 0.03;

// A requested region grown to at least 36 points a side and at most 3:1, around the same centre, on the page.
FracRect grow(const FracRect& r, PageSize size) {
  const auto [pw, ph] = size;
  double sw = std::max(r.w * pw, kMinRegionSidePt);
  double sh = std::max(r.h * ph, kMinRegionSidePt);
  if (sw > kMaxSideRatio * sh) {
    sh = sw / kMaxSideRatio;
  } else if (sh > kMaxSideRatio * sw) {
    sw = sh / kMaxSideRatio;
  }
  const double w = std::min(sw / pw, 1.0);
  const double h = std::min(sh / ph, 1.0);
  return FracRect{std::clamp(r.x + r.w / 2 - w / 2, 0.0, 1.0 - w), std::clamp(r.y + r.h / 2 - h / 2, 0.0, 1.0 - h), w,
                  h};
}

// The ids of the categories named by id (exactly) or by name (ignoring ASCII case), first match each.
std::set<std::string> category_filter(const TakeoffData& data, const std::vector<std::string>& wanted) {
  std::set<std::string> ids;
  for (const std::string& wanted_text : wanted) {
    const std::string name = text::ascii_lower(wanted_text);
    for (const Category& c : data.categories) {
      if (c.id == wanted_text || text::ascii_lower(c.name) == name) {
        ids.insert(c.id);
        break;
      }
    }
  }
  return ids;
}

std::string category_name(const TakeoffData& data, const std::optional<std::string>& id) {
  if (id) {
    if (const Category* c = data.category(*id)) return c->name;
  }
  return "ungrouped";
}

// The smallest rectangle round the points (x0, y0, x1, y1); none without points.
struct Bounds {
  double x0, y0, x1, y1;
};
std::optional<Bounds> bounds_of(const std::vector<Point>& points) {
  if (points.empty()) return std::nullopt;
  Bounds b{points[0].x, points[0].y, points[0].x, points[0].y};
  for (const Point& p : points) {
    b.x0 = std::min(b.x0, p.x);
    b.y0 = std::min(b.y0, p.y);
    b.x1 = std::max(b.x1, p.x);
    b.y1 = std::max(b.y1, p.y);
  }
  return b;
}

bool touches(const Bounds& b, const FracRect& v) {
  return b.x1 >= v.x && b.y1 >= v.y && b.x0 <= v.x + v.w && b.y0 <= v.y + v.h;
}

// A mark's box in the units of the view the model reads it off.
std::string mark_position(const Mark& m, const View& view) {
  const FracRect& v = view.region;
  const auto [gw, gh] = view.dialect.grid(view.width, view.height);
  const double x1 = (m.x - v.x) / v.w, y1 = (m.y - v.y) / v.h;
  const double x2 = x1 + m.w / v.w, y2 = y1 + m.h / v.h;
  const double a = std::round(x1 * gw), b = std::round(y1 * gh), c = std::round(x2 * gw), d = std::round(y2 * gh);
  if (view.dialect == Dialect::Box2d) return fmt::format(" at [{:.1f}, {:.1f}, {:.1f}, {:.1f}]", b, a, d, c);
  return fmt::format(" at [{:.1f}, {:.1f}, {:.1f}, {:.1f}]", a, b, c, d);
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) utf8::next(text, i);
  return std::string(text.substr(0, i));
}

// The lines naming every item of the view's page that the view shows.
std::string items_in_view(const TakeoffData& data, const View& view, const std::optional<std::set<std::string>>& only) {
  const auto mark_numbers = numbering::mark_seq(data.marks);
  const auto measurement_numbers = numbering::measurement_seq(data.measurements);
  auto number = [](const numbering::Numbers& numbers, const std::string& id) {
    auto it = numbers.find(id);
    return it == numbers.end() ? 0u : it->second;
  };
  auto filtered_out = [&](const std::optional<std::string>& category) {
    return only && (!category || !only->contains(*category));
  };
  std::vector<std::string> lines;
  std::size_t count = 0;
  auto add = [&](auto&& line) {
    ++count;
    if (count <= kListedItems) lines.push_back(line());
  };
  for (const Mark& m : data.marks) {
    if (m.page != view.page || filtered_out(m.category_id)) continue;
    if (!touches(Bounds{m.x, m.y, m.x + m.w, m.y + m.h}, view.region)) continue;
    add([&] {
      return fmt::format("  mark #{} {} id={} {}{}", number(mark_numbers, m.id), category_name(data, m.category_id),
                         m.id, json_text(m.status), mark_position(m, view));
    });
  }
  for (const Measurement& m : data.measurements) {
    if (m.page != view.page || filtered_out(m.category_id)) continue;
    const auto b = bounds_of(m.points);
    if (!b || !touches(*b, view.region)) continue;
    add([&] {
      const std::string quantity =
          m.value && m.unit ? fmt::format("{:.2f} {}", *m.value, *m.unit) : std::string("no scale");
      return fmt::format("  {} #{} {} id={} = {}", json_text(m.type), number(measurement_numbers, m.id),
                         category_name(data, m.category_id), m.id, quantity);
    });
  }
  for (const Annotation& a : data.annotations) {
    if (a.page != view.page) continue;
    const auto b = bounds_of(a.points);
    if (!b || !touches(*b, view.region)) continue;
    add([&] {
      std::string text;
      if (a.text) text = fmt::format(" \"{}\"", first_chars(*a.text, kAnnotationTextShown));
      return fmt::format("  annotation {} id={}{}", type_text(RowKind{RowKind::Annotation, a.kind}), a.id,
                         text);
    });
  }
  if (count == 0) return "Nothing marked in this view yet.";
  if (count > kListedItems) {
    lines.push_back(fmt::format("  … {} more (use find_items_at or read_items)", count - kListedItems));
  }
  return fmt::format("Items in this view ({}; boxes in this view's units):\n{}", count, fmt::join(lines, "\n"));
}

// The page label in brackets after the page number, when the PDF gives one that differs from the number.
std::string label_suffix(const Drawing& drawing, std::uint32_t page) {
  auto label = drawing.page_label(page);
  if (!label || !label->has_value() || **label == std::to_string(page)) return {};
  return fmt::format(" ({})", **label);
}

// A copy of the document's takeoff, plus items drawn for one render alone. The lock is held for the copy only.
TakeoffData takeoff_copy(ToolCtx& ctx, const std::vector<Measurement>& extra) {
  TakeoffData copy;
  {
    auto guard = ctx.doc->lock();
    copy = guard->data;
  }
  copy.measurements.insert(copy.measurements.end(), extra.begin(), extra.end());
  return copy;
}

// The takeoff a render of `page` draws (see burn::page_part), plus items drawn for one render alone. The lock is
// held for the copy only. Items drawn for one render alone take part in the numbering of the measurements beside
// them, so with any of those the whole takeoff is copied and numbered as it is drawn.
TakeoffData page_takeoff(ToolCtx& ctx, std::uint32_t page, const std::vector<Measurement>& extra, BurnOptions& burn) {
  if (!extra.empty()) return takeoff_copy(ctx, extra);
  auto guard = ctx.doc->lock();
  return burn::page_part(guard->data, page, burn);
}

}  // namespace

Result<std::pair<ViewImage, View>> render_view(ToolCtx& ctx, RenderSpec spec, const std::vector<Measurement>& extra) {
  const bool own_layers = spec.hidden_layers.has_value();
  std::set<std::string> hidden = ctx.layers_to_hide(spec.hidden_layers);
  const std::uint32_t budget = coords::safe_max_edge(ctx.model(), std::clamp(spec.max_px, kMinMaxPx, kMaxMaxPx));
  RenderCache::Key key{ctx.drawing.raw_document(), spec.page, spec.region, budget, ctx.model(), std::move(hidden)};

  // A page area rendered before with the same layers for the same model is drawn on again: only the takeoff
  // burned into it can have changed.
  const Rendered* page_image = ctx.render_cache().find(key);
  if (page_image) {
    // The drawing follows the document's layers after the step, as after a render.
    auto synced = own_layers ? ctx.sync_layers(std::nullopt) : ctx.hide_layers(key.hidden_layers);
    if (!synced) return std::unexpected(synced.error());
  } else {
    if (auto synced = ctx.hide_layers(key.hidden_layers); !synced) return std::unexpected(synced.error());
    auto rendered = ctx.drawing.render(spec.page, spec.region, true, budget, kRenderDpi);
    // The drawing follows the document's layers again whatever the render gave.
    if (own_layers) {
      auto back = ctx.sync_layers(std::nullopt);
      if (!rendered) return std::unexpected(rendered.error().message());
      if (!back) return std::unexpected(back.error());
    }
    if (!rendered) return std::unexpected(rendered.error().message());

    Rendered fitted = std::move(*rendered);
    const auto [fit_w, fit_h] = coords::image_fit(ctx.model(), fitted.width, fitted.height);
    if (fit_w != fitted.width || fit_h != fitted.height) {
      fitted.rgba = image::resize(fitted.rgba, fitted.width, fitted.height, fit_w, fit_h);
      fitted.width = fit_w;
      fitted.height = fit_h;
    }
    page_image = &ctx.render_cache().keep(std::move(key), std::move(fitted));
  }
  const FracRect covered = page_image->rect;

  // The document lock is held only to copy the page's part of the takeoff; the drawing happens on the copy.
  const TakeoffData takeoff = page_takeoff(ctx, spec.page, extra, spec.burn);
  // Drawn on a copy of the kept render, in the pixel buffer of the render before.
  Rendered image;
  image.rgba = ctx.render_cache().buffer(page_image->rgba.size());
  if (auto drawn = burn::burn_copy(*page_image, image, covered, takeoff, spec.page, spec.burn); !drawn) {
    ctx.render_cache().give_back(std::move(image.rgba));
    return std::unexpected(drawn.error());
  }

  View view = ctx.register_view(spec.page, covered, image.width, image.height);
  auto png = png_pieces::encode_rgba(image.rgba, image.width, image.height);
  ctx.render_cache().give_back(std::move(image.rgba));
  if (!png) return std::unexpected(png.error());

  std::string caption = fmt::format(
      "View {} · page {}{} · region x={:.3f} y={:.3f} w={:.3f} h={:.3f} of the page · {}x{} px. {}. This render is a "
      "SNAPSHOT: after any write, look again.",
      view.id, spec.page, label_suffix(ctx.drawing, spec.page), covered.x, covered.y, covered.w, covered.h,
      image.width, image.height, view.dialect.reading_rule(image.width, image.height));
  ctx.emit(agent::ev::Viewport{spec.page, covered.x, covered.y, covered.w, covered.h,
                               fmt::format("Looking at {}", view.id)});
  ViewImage out{std::move(*png), view.id, std::move(caption), image.width, image.height};
  return std::pair{std::move(out), std::move(view)};
}

Result<ToolOutput> view(ToolCtx& ctx, ViewArgs args) {
  std::uint32_t page = 1;
  FracRect region{0, 0, 1, 1};
  if (args.zoom_view && args.zoom_box) {
    auto zoomed = ctx.view(*args.zoom_view);
    if (!zoomed) return std::unexpected(zoomed.error());
    auto box = view_box_to_page(*zoomed, *args.zoom_box);
    if (!box) return std::unexpected(box.error());
    page = zoomed->page;
    region = *box;
  } else {
    auto checked = ctx.check_page(args.page);
    if (!checked) return std::unexpected(checked.error());
    page = *checked;
    if (args.region) region = FracRect{args.region->x, args.region->y, args.region->w, args.region->h};
  }
  if (!(region.w > 0) || !(region.h > 0)) {
    return std::unexpected(std::string("region must have positive w and h (page fractions 0-1)"));
  }
  region = grow(region, ctx.page_size(page));

  std::optional<std::set<std::string>> only;
  if (args.categories) {
    auto guard = ctx.doc->lock();
    only = category_filter(guard->data, *args.categories);
  }

  RenderSpec spec;
  spec.hidden_layers = std::move(args.hidden_layers);
  spec.burn.categories = only;
  spec.burn.show_marks = args.show_marks.value_or(true);
  spec.burn.show_measurements = args.show_measurements.value_or(true);
  spec.burn.show_annotations = args.show_annotations.value_or(true);
  spec.region = region;
  spec.page = page;
  spec.max_px = args.max_px.value_or(kDefaultMaxPx);
  auto rendered = render_view(ctx, std::move(spec));
  if (!rendered) return std::unexpected(rendered.error());
  auto& [image, shown] = *rendered;

  // The list is written from a copy of the takeoff as it stands now, so the lock is held only for the copy.
  const TakeoffData now = takeoff_copy(ctx, {});
  const std::string items = items_in_view(now, shown, only);
  std::string text = fmt::format("{}\n{}", image.caption, items);
  if (region.w * region.h > kTipArea && std::max(image.width, image.height) < kTipMaxEdge) {
    text +=
        "\nTip: at whole-page scale small text and symbols are unreadable — zoom with view(zoom_view, zoom_box) or a "
        "region before reading or marking.";
  }
  ToolOutput out{std::move(text), {}};
  out.images.push_back(std::move(image));
  return out;
}

std::optional<ViewImage> evidence(ToolCtx& ctx, std::uint32_t page, const std::vector<std::string>& ids,
                                  std::string_view label, const std::vector<Measurement>& extra) {
  if (ids.empty()) return std::nullopt;
  std::vector<Point> points;
  // The page the items are on now (another program may have moved the PDF's pages since the tool placed them), and
  // their ids now (a merge with another program's changes gives ours anew where that program made the same ids).
  std::optional<std::uint32_t> now_on;
  std::vector<std::string> ids_now;
  ids_now.reserve(ids.size());
  for (const std::string& id : ids) ids_now.push_back(ctx.id_now(id));
  auto collect = [&](const Measurement& m) { points.insert(points.end(), m.points.begin(), m.points.end()); };
  {
    // One pass over each list: the first item of an id counts, marks before measurements before annotations.
    IdSet wanted(ids_now.begin(), ids_now.end());
    auto guard = ctx.doc->lock();
    const TakeoffData& data = guard->data;
    for (const Mark& m : data.marks) {
      if (!wanted.erase(m.id)) continue;
      points.push_back({m.x, m.y});
      points.push_back({m.x + m.w, m.y + m.h});
      if (!now_on) now_on = m.page;
    }
    for (const Measurement& m : data.measurements) {
      if (!wanted.erase(m.id)) continue;
      collect(m);
      if (!now_on) now_on = m.page;
    }
    for (const Annotation& a : data.annotations) {
      if (!wanted.erase(a.id)) continue;
      points.insert(points.end(), a.points.begin(), a.points.end());
      if (!now_on) now_on = a.page;
    }
  }
  for (const std::string& id : ids) {
    for (const Measurement& m : extra) {
      if (m.id == id) collect(m);
    }
  }
  const auto b = bounds_of(points);
  if (!b) return std::nullopt;
  const double bw = b->x1 - b->x0, bh = b->y1 - b->y0;
  const double margin = std::max(0.5 * std::max(bw, bh), kCheckMinMargin);

  RenderSpec spec;
  spec.burn.focus.insert(ids_now.begin(), ids_now.end());
  spec.region = FracRect{b->x0 - margin, b->y0 - margin, bw + 2 * margin, bh + 2 * margin};
  spec.page = now_on.value_or(page);
  spec.max_px = kCheckMaxPx;
  auto rendered = render_view(ctx, std::move(spec), extra);
  if (!rendered) return std::nullopt;
  ViewImage image = std::move(rendered->first);
  image.caption = fmt::format("Check render after {} (changed items drawn bold). {}", label, image.caption);
  return image;
}

}  // namespace plenk::tools::render
