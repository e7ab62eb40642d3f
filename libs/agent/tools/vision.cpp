/*
 * Asks a vision model to find symbols, trace shapes and read dimensions on a page, and writes the
 * results into the takeoff. The area is cut into tiles that are rendered one after another and
 * then sent in parallel; each reply is read in the model's coordinate dialect and mapped back
 * through the region of its tile to page fractions. Finds that overlap are merged before anything
 * is stored. Layers hidden for a call are applied before rendering and have to be put back on the
 * way out, on failures too. The answers end with a check render where one could be made.
 */
#include "agent/tools/vision.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "agent/llm.hpp"
#include "agent/tools/items.hpp"
#include "agent/tools/text.hpp"
#include "core/geometry.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "pdf/image.hpp"

namespace plenk::tools::vision {
namespace {

using nlohmann::json;

constexpr std::uint32_t kMaxCompletionTokens = 4096;

// A missing flag counts as not cancelled. Relaxed order is enough, since only the flag's own value
// matters and no other data is read on the strength of it.
bool cancelled(const ToolCtx& ctx) { return ctx.cancel && ctx.cancel->load(std::memory_order_relaxed); }

// Captures the flag rather than the context, so the check handed to the parallel run does not
// depend on `ctx`.
std::function<bool()> stop_check(const ToolCtx& ctx) {
  return [flag = ctx.cancel] { return flag && flag->load(std::memory_order_relaxed); };
}

// The model id that images are fitted for.
std::string fit_model(const ToolCtx& ctx) { return ctx.vision ? ctx.vision->model : ctx.model(); }

bool blank(std::string_view s) { return utf8::trim_spaces(s).empty(); }

// Puts the document's own hidden layers back after a failure while the call's were applied.
template <class E>
std::unexpected<std::string> restoring(ToolCtx& ctx, bool own_layers, E&& error) {
  // A failure to put the layers back is ignored here, so that the caller still gets the error that
  // came first.
  if (own_layers) (void)ctx.sync_layers(std::nullopt);
  return std::unexpected(std::string(std::forward<E>(error)));
}

// How a pair is written in the shape and endpoint prompts.
std::string_view pair_order(Dialect d) { return d == Dialect::Box2d ? "[y, x]" : "[x, y]"; }

// Only the pixel dialect needs the image size in words; the others share the 0-1000 wording and
// differ in axis order, which `pair_order` states separately.
std::string coordinate_phrase(Dialect d, std::uint32_t w, std::uint32_t h) {
  if (d == Dialect::Pixels) {
    return fmt::format("in absolute pixel coordinates of THIS {}x{}-pixel image (origin top-left, x right, y down)", w,
                       h);
  }
  return "on the 0-1000 scale of THIS image";
}

// A point read in the dialect of a tile, as page fractions of the tile's region (not clamped);
// none when it lies more than 1 % outside the image.
std::optional<Point> tile_point(Dialect d, const json& value, const FracRect& region, std::uint32_t w,
                                std::uint32_t h) {
  const auto p = d.pair_to_point(value);
  if (!p) return std::nullopt;
  // The grid is the coordinate range of the reply. On a grid of 1000 a value of 1010 still passes
  // and 1011 does not. With a region starting at x 0.2 and 0.1 wide, a reply of 500 becomes 0.2 +
  // 0.5 * 0.1 = 0.25.
  const auto [gw, gh] = d.grid(w, h);
  if (p->x < -0.01 * gw || p->x > 1.01 * gw || p->y < -0.01 * gh || p->y > 1.01 * gh) return std::nullopt;
  return Point{region.x + p->x / gw * region.w, region.y + p->y / gh * region.h};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The engine.

Result<agent::ProviderConfig> vision_config(const ToolCtx& ctx) {
  // The sweeps call this before anything else, so a missing or unsuitable model is reported before
  // layers, categories or marks are touched.
  if (!ctx.vision) return std::unexpected(std::string("no model is configured for vision sweeps"));
  if (!ctx.vision->vision) {
    return std::unexpected(
        std::string("the selected model has no vision, so it can't run this sweep — pick a vision model"));
  }
  return *ctx.vision;
}

// Uses the same model id as `fit_and_encode`, so the way replies are read belongs to the model the
// image was sized for.
Dialect vision_dialect(const ToolCtx& ctx) { return coords::dialect_for(fit_model(ctx)); }

// How many requests run at once: two for a local endpoint, six for a remote one.
unsigned workers_for(const agent::ProviderConfig& config) { return agent::is_local_endpoint(config.base_url) ? 2 : 6; }

// A view takes precedence over `page` and `region`, and `box` counts only together with a view. A
// JSON null as the box means the whole view. Without either a view or a region the scope is the
// full page.
Result<Scope> scope_of(const ToolCtx& ctx, std::optional<std::uint32_t> page,
                       const std::optional<render::RegionArg>& region, const std::optional<std::string>& view,
                       const std::optional<nlohmann::json>& box) {
  if (view) {
    auto v = ctx.view(*view);
    if (!v) return std::unexpected(v.error());
    if (box && !box->is_null()) {
      auto rect = view_box_to_page(*v, *box);
      if (!rect) return std::unexpected(rect.error());
      return Scope{v->page, *rect};
    }
    return Scope{v->page, v->region};
  }
  auto p = ctx.check_page(page);
  if (!p) return std::unexpected(p.error());
  FracRect rect{0, 0, 1, 1};
  if (region) rect = FracRect{region->x, region->y, region->w, region->h};
  return Scope{*p, rect};
}

// Number of tiles needed along one axis. From 0 to 2600 with tiles of 1000 every 800: (2600 -
// 1000) / 800 = 2, so the starts are 0, 800 and 1600, which makes 3, and the last tile ends
// exactly at 2600. Up to 2700 it would be 4.
std::uint64_t tile_count(double from, double to, double tile_px, double stride_px) {
  // A start at index i reaches the end of the scope when from + i * stride + tile >= to.
  const auto reaches = [&](double i) { return from + i * stride_px + tile_px >= to; };
  // A zero, negative or NaN stride, or a scope that fits in one tile, gives a single start.
  if (!(stride_px > 0) || reaches(0)) return 1;
  const double strides = std::ceil((to - tile_px - from) / stride_px);
  // The negated test also catches infinity and NaN, which must not reach the integer cast below:
  // converting a double that does not fit is undefined.
  if (!(strides < static_cast<double>(kMostStarts))) return kMostStarts;
  // The quotient may be off by one in the last bit; settle on the first start that reaches the end.
  auto last = static_cast<std::uint64_t>(std::max(strides, 1.0));
  for (int k = 0; k < 4 && last > 1 && reaches(static_cast<double>(last - 1)); ++k) --last;
  for (int k = 0; k < 4 && !reaches(static_cast<double>(last)); ++k) ++last;
  // `last` is an index, so the count is one more.
  return std::min(last + 1, kMostStarts);
}

// Takes its count from `tile_count`, so the limit checked in `tiles` holds for what is built. Each
// start is multiplied out rather than added up, which keeps rounding errors from piling up along
// the row.
std::vector<double> tile_starts(double from, double to, double tile_px, double stride_px) {
  const std::uint64_t count = tile_count(from, to, tile_px, stride_px);
  std::vector<double> starts;
  starts.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) starts.push_back(from + static_cast<double>(i) * stride_px);
  return starts;
}

std::vector<std::uint8_t> png(const Rgba& image) {
  // The sent image stays RGBA; a failed encoding leaves no bytes.
  auto bytes = image::encode_png(image.pixels, image.width, image.height, image::Alpha::Keep);
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

// Scales the render to the size accepted for the model and records that size in the tile, because
// replies are given in coordinates of the image as sent. The region is the one the render reports,
// not the one asked for, so positions map back to what was really drawn.
Tile fit_and_encode(const ToolCtx& ctx, Rendered rendered) {
  const auto [w, h] = coords::image_fit(fit_model(ctx), rendered.width, rendered.height);
  Rgba image{std::move(rendered.rgba), rendered.width, rendered.height};
  if (w != rendered.width || h != rendered.height) {
    image = Rgba{image::resize(image.pixels, image.width, image.height, w, h), w, h};
  }
  return Tile{png(image), rendered.rect, w, h};
}

// Cuts the scope into overlapping or adjoining tiles, row by row, and renders them in turn. A 36 x
// 24 inch page at 200 dpi is 7200 x 4800 px; tiles of 1000 every 800 give 9 columns and 6 rows, 54
// tiles. More than `max_tiles` is refused before rendering, and one failed render gives up the
// whole set.
Result<std::vector<Tile>> tiles(ToolCtx& ctx, std::uint32_t page, FracRect scope, unsigned max_tiles, float dpi,
                                double tile_px, double stride_px) {
  const auto [pw, ph] = ctx.page_size(page);
  const double d = static_cast<double>(dpi);
  // Page points to pixels at the asked resolution; `tile_px` and `stride_px` are in these pixels.
  const double W = pw * d / 72.0, H = ph * d / 72.0;
  const double x0 = scope.x * W, x1 = (scope.x + scope.w) * W;
  const double y0 = scope.y * H, y1 = (scope.y + scope.h) * H;
  // Counted before anything is built: a scope far beyond the page would otherwise ask for millions of starts.
  const std::uint64_t count = tile_count(x0, x1, tile_px, stride_px) * tile_count(y0, y1, tile_px, stride_px);
  if (count > max_tiles) {
    return std::unexpected(fmt::format(
        "that scope needs {} tiles (max {} per call). Narrow it: one region or page at a time.", count, max_tiles));
  }
  const auto cols = tile_starts(x0, x1, tile_px, stride_px);
  const auto rows = tile_starts(y0, y1, tile_px, stride_px);
  std::vector<Tile> out;
  out.reserve(cols.size() * rows.size());
  for (double y : rows) {
    for (double x : cols) {
      // Tiles at the right and bottom are cut at the end of the scope: in a width of 7200 the last
      // column starts at 6400 and is 800 px wide instead of 1000.
      const FracRect want{x / W, y / H, std::min(tile_px, x1 - x) / W, std::min(tile_px, y1 - y) / H};
      auto rendered = ctx.drawing.render(page, want, false, 0, dpi);
      if (!rendered) return std::unexpected(rendered.error().message());
      out.push_back(fit_and_encode(ctx, std::move(*rendered)));
    }
  }
  return out;
}

// Sends one user message with the text first and the images after it in the given order. The
// prompts rely on that order when they speak of image 1 and image 2.
Result<std::string> ask(const agent::ProviderConfig& config, const std::string& prompt,
                        const std::vector<const std::vector<std::uint8_t>*>& images, const agent::CancelFlag& cancel) {
  json content = json::array({{{"type", "text"}, {"text", prompt}}});
  for (const auto* image : images) content.push_back(llm::image_part(*image, config.model));
  const json messages = json::array({{{"role", "user"}, {"content", std::move(content)}}});
  auto reply = llm::complete_with(config, messages, kMaxCompletionTokens, agent::is_local_endpoint(config.base_url),
                                  cancel);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->text);
}

// Cuts from the first opening to the last closing brace, so prose or a code fence around the
// object does no harm. Two separate objects in one reply make a span that does not parse and give
// none, as does a reply of plain null.
std::optional<nlohmann::json> first_object(std::string_view reply) {
  const std::size_t open = reply.find('{');
  const std::size_t close = reply.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return std::nullopt;
  std::string mended;
  json value = json::parse(utf8::json_readable(reply.substr(open, close - open + 1), mended), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------------------------------------
// Detect.

namespace {

// The error text in `detect` repeats this 8.
constexpr std::size_t kMaxTargets = 8;
// Share of the tile's area above which a box is dropped: 600 x 600 on a tile of 1000 x 1000 is
// 0.36 and goes.
constexpr double kLargestFind = 0.35;
// In fractions of the tile: 4 px on a tile 1000 px wide.
constexpr double kEdgeBand = 0.004;
constexpr double kMergeIou = 0.3;
// Distance between centres in page fractions; it merges small boxes that mark the same spot but
// hardly overlap.
constexpr double kMergeCentre = 0.004;

// One find, already in page fractions. `target` indexes both the targets and their category ids;
// `edge` means that the box touches the border of its tile and may show only part of the symbol.
struct Det {
  std::optional<std::string> label;
  std::size_t target = 0;
  FracRect rect;
  bool edge = false;
};

// Shared area over united area. Two 10 x 10 boxes shifted by 5 share 50 of 150, so 0.33, which is
// above the merge limit. Boxes without a common area return early, which also keeps empty ones
// from dividing zero by zero.
double iou(const FracRect& a, const FracRect& b) {
  const double ix = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x);
  const double iy = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
  if (ix <= 0 || iy <= 0) return 0;
  const double inter = ix * iy;
  return inter / (a.w * a.h + b.w * b.h - inter);
}

// Plain substring search in the lower-cased label, so the stem "possibl" covers both possible and
// possibly. Labels that match are kept as the note of the mark.
bool hedged(std::string_view label) {
  const std::string l = utf8::lower_case(label);
  for (std::string_view word : {"?", "maybe", "possibl", "unclear", "partial", "uncertain"}) {
    if (l.find(word) != std::string::npos) return true;
  }
  return false;
}

const char* kEmptyAnswer =
    "IMPORTANT: Many sections contain NO instances at all — for those, respond with exactly []. An empty array is a "
    "correct and expected answer; NEVER guess or invent boxes just to return something. Include a box ONLY when you "
    "can clearly and unambiguously see the symbol.";

// Three wordings: a picture sample with one target, one described target, or a numbered list of
// several. With a sample only the first target is used, since `detect` refuses a legend sample for
// more. The box format comes from the dialect that later parses the reply, and the list must not
// be empty.
std::string detect_prompt(const std::vector<DetectTarget>& targets, bool sample, Dialect d, std::uint32_t w,
                          std::uint32_t h) {
  const std::string format = fmt::format(
      "Respond with ONLY a JSON array where each entry is a location plus a \"label\": \"<short note>\". {}",
      d.box_request(w, h));
  if (sample) {
    const std::string hint = targets[0].hint.empty() ? "" : fmt::format(" ({})", targets[0].hint);
    return fmt::format(
        "Image 1 shows a construction drawing symbol{}. Image 2 is a section of a construction drawing. Find EVERY "
        "instance of the image-1 symbol in image 2. {} Only report clear matches of this exact symbol. {}",
        hint, format, kEmptyAnswer);
  }
  if (targets.size() == 1) {
    return fmt::format(
        "The image is a section of a construction drawing. Find EVERY instance of this symbol/item: {}. {} Only "
        "report clear matches of the described symbol. {}",
        targets[0].hint, format, kEmptyAnswer);
  }
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // The category name serves as the key that the model has to repeat; `target_of` looks for it
    // in the label.
    lines.push_back(fmt::format("{}. \"{}\": {}", i + 1, targets[i].category, targets[i].hint));
  }
  return fmt::format(
      "The image is a section of a construction drawing. Find EVERY instance of ANY of these items:\n{}\n{} Each "
      "entry's \"label\" MUST begin with the exact key of the item it is (e.g. \"{}\"), optionally followed by a "
      "short note. Only report clear matches. {}",
      fmt::join(lines, "\n"), format, targets[0].category, kEmptyAnswer);
}

// The target a multi-target find belongs to, by its label.
std::optional<std::size_t> target_of(const std::vector<DetectTarget>& targets, std::string_view label) {
  // Looks for a key at the start of the label first, and anywhere in it only after no target
  // matched that way. With targets "Duplex" and "GFCI", the label "GFCI near duplex" goes to GFCI,
  // although "Duplex" comes first in the list.
  const std::string l = utf8::lower_case(label);
  std::vector<std::string> keys;
  for (const auto& t : targets) keys.push_back(utf8::lower_case(t.category));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (l.starts_with(keys[i])) return i;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (l.find(keys[i]) != std::string::npos) return i;
  }
  return std::nullopt;
}

}  // namespace

// Sweeps an area for symbols and adds the finds as pending marks. The order is: settle targets,
// categories and sample, render sample and tiles with the call's layers, ask the model per tile,
// merge repeats, then store what is not marked yet.
Result<ToolOutput> detect(ToolCtx& ctx, DetectArgs args) {
  auto config = vision_config(ctx);
  if (!config) return std::unexpected(config.error());
  auto scope = scope_of(ctx, args.page, args.region, args.view, args.box);
  if (!scope) return std::unexpected(scope.error());
  if (args.targets && args.targets->size() > kMaxTargets) {
    return std::unexpected(std::string("at most 8 targets per sweep"));
  }
  std::vector<DetectTarget> targets = args.targets.value_or(std::vector<DetectTarget>{});
  if (args.category) targets.push_back({*args.category, args.symbol_hint.value_or("")});
  if (targets.empty()) return std::unexpected(std::string("give category (+ symbol_hint or legend) or targets"));

  // Runs parallel to `targets`: `ids[i]` is the category of `targets[i]`, and finds refer to both
  // by the same index.
  std::vector<std::string> ids;
  for (const auto& t : targets) {
    auto id = items::resolve_category(ctx, t.category, CategoryKind::Count, true,
                                      t.hint.empty() ? std::nullopt : std::optional<std::string>(t.hint));
    if (!id) return std::unexpected(id.error());
    ids.push_back(std::move(*id));
  }

  // A legend box given in the call comes first. Otherwise a single target reuses the region stored
  // with its category, so a later sweep needs no new sample.
  std::optional<Region> sample;
  if (args.legend_view && args.legend_box) {
    auto v = ctx.view(*args.legend_view);
    if (!v) return std::unexpected(v.error());
    auto rect = view_box_to_page(*v, *args.legend_box);
    if (!rect) return std::unexpected(rect.error());
    if (targets.size() >= 2) {
      return std::unexpected(
          std::string("a legend sample works for one target; run multi-target sweeps with text hints"));
    }
    sample = Region{v->page, rect->x, rect->y, rect->w, rect->h};
  } else if (targets.size() == 1) {
    auto guard = ctx.doc->lock();
    if (const Category* cat = guard->data.category(ids[0]); cat && cat->legend_region) sample = cat->legend_region;
  }
  // Without a picture the hint is the only description that reaches the model, so every target
  // must have one.
  if (!sample) {
    for (const auto& t : targets) {
      if (blank(t.hint)) {
        return std::unexpected(std::string(
            "describe the symbol (symbol_hint) or point at its legend sample (legend_view + legend_box)"));
      }
    }
  } else {
    // Kept with the category, where the lookup above finds it on the next sweep for this symbol.
    ctx.edit("AI: legend", [&](TakeoffData& data) {
      for (auto& cat : data.categories) {
        if (cat.id == ids[0]) cat.legend_region = sample;
      }
    });
  }

  // From here until the layers are put back, an early return has to go through `restoring`, or the
  // call's hidden layers would stay in force.
  if (auto synced = ctx.sync_layers(args.hidden_layers); !synced) return std::unexpected(synced.error());
  const bool own_layers = args.hidden_layers.has_value();
  std::vector<std::uint8_t> legend;
  if (sample) {
    // Adds 15 % on each side so that a tightly drawn box does not cut the symbol: x 0.40 with
    // width 0.10 becomes x 0.385 with width 0.13.
    const FracRect grown{sample->x - 0.15 * sample->w, sample->y - 0.15 * sample->h, sample->w * 1.3,
                         sample->h * 1.3};
    auto crop = ctx.drawing.render(sample->page, grown, true, 600, 200.0f);
    if (!crop) return restoring(ctx, own_layers, crop.error().message());
    legend = png(Rgba{std::move(crop->rgba), crop->width, crop->height});
  }

  std::vector<std::string> names;
  for (const auto& t : targets) names.push_back(t.category);
  const FracRect& area = scope->rect;
  ctx.emit(agent::ev::Viewport{scope->page, area.x, area.y, area.w, area.h,
                               fmt::format("Sweeping for {}", fmt::join(names, ", "))});
  // Neighbouring tiles share 200 px, one inch at 200 dpi, so a symbol up to that size lies whole
  // in at least one of them.
  auto made = tiles(ctx, scope->page, area, 140, 200.0f, 1000, 800);
  if (!made) return restoring(ctx, own_layers, made.error());
  // The images are encoded by now, so the layers can go back before the slow part, the questions
  // to the model.
  if (own_layers) {
    if (auto back = ctx.sync_layers(std::nullopt); !back) return std::unexpected(back.error());
  }
  const Dialect dialect = vision_dialect(ctx);
  const bool multi = targets.size() >= 2;

  // The workers only read the shared targets, legend and tiles. Slot i holds the reply for tile i,
  // which the loop below needs to place the boxes.
  const auto slots = parallel(*made, workers_for(*config), stop_check(ctx), [&](const Tile& tile) {
    std::vector<const std::vector<std::uint8_t>*> images;
    if (sample) images.push_back(&legend);
    images.push_back(&tile.image);
    return ask(*config, detect_prompt(targets, sample.has_value(), dialect, tile.w, tile.h), images, ctx.cancel);
  });

  std::vector<Det> finds;
  std::size_t raw = 0, failed = 0;
  std::string first_error;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // An empty slot carries no reply at all and is passed over; a slot with an error counts as a
    // failed tile, and the first such error is quoted in the answer.
    if (!slots[i]) continue;
    if (!*slots[i]) {
      if (failed++ == 0) first_error = slots[i]->error();
      continue;
    }
    const Tile& tile = (*made)[i];
    for (const auto& box : dialect.parse_boxes(**slots[i])) {
      if (!dialect.box_in_bounds(box, tile.w, tile.h)) continue;
      // Counted before the size and target filters, so the raw number in the answer may exceed
      // what went into merging.
      ++raw;
      const auto f = dialect.box_to_fractions(box, tile.w, tile.h);
      if (f.w <= 0 || f.h <= 0 || f.w * f.h > kLargestFind) continue;
      std::size_t target = 0;
      if (multi) {
        auto t = target_of(targets, box.label.value_or(""));
        // In a sweep for several targets a box whose label names none of them cannot be assigned
        // and is dropped.
        if (!t) continue;
        target = *t;
      }
      Det det;
      det.target = target;
      det.edge = f.x <= kEdgeBand || f.x + f.w >= 1 - kEdgeBand || f.y <= kEdgeBand || f.y + f.h >= 1 - kEdgeBand;
      const FracRect& r = tile.region;
      // From fractions of the tile to fractions of the page: in a tile at x 0.5 with width 0.1, a
      // box at 0.3 lands at 0.53.
      det.rect = FracRect{r.x + f.x * r.w, r.y + f.y * r.h, f.w * r.w, f.h * r.h};
      if (box.label && hedged(*box.label)) det.label = box.label;
      finds.push_back(std::move(det));
    }
  }
  // Checked before storing, so a half-finished sweep adds no marks.
  if (cancelled(ctx)) return std::unexpected(std::string("cancelled"));

  // Finds clear of a tile border go first, because the merge below keeps whichever comes first:
  // the whole symbol then wins over its cut copy from the neighbouring tile. The stable sort
  // leaves tile order alone otherwise.
  std::stable_sort(finds.begin(), finds.end(), [](const Det& a, const Det& b) { return !a.edge && b.edge; });
  std::vector<Det> kept;
  for (auto& d : finds) {
    // Only finds of the same target are merged; two kinds of symbol at one spot both stay.
    const bool repeat = std::any_of(kept.begin(), kept.end(), [&](const Det& k) {
      if (k.target != d.target) return false;
      const double dx = (k.rect.x + k.rect.w / 2) - (d.rect.x + d.rect.w / 2);
      const double dy = (k.rect.y + k.rect.h / 2) - (d.rect.y + d.rect.h / 2);
      return iou(k.rect, d.rect) > kMergeIou || std::hypot(dx, dy) < kMergeCentre;
    });
    if (!repeat) kept.push_back(std::move(d));
  }

  std::vector<std::size_t> per_target(targets.size(), 0);
  std::size_t already = 0;
  {
    // The lock covers both the comparison with existing marks and the insertion, so the list
    // cannot change between the two.
    auto guard = ctx.doc->lock();
    const std::vector<Mark> existing = guard->data.marks;
    std::vector<Mark> added;
    for (const auto& d : kept) {
      // Compared with the marks that were there before this sweep; repeats among the new ones were
      // merged above.
      if (items::is_duplicate(existing, scope->page, ids[d.target], d.rect)) {
        ++already;
        continue;
      }
      Mark m;
      m.id = model::new_id("m");
      m.category_id = ids[d.target];
      m.page = scope->page;
      m.x = d.rect.x;
      m.y = d.rect.y;
      m.w = d.rect.w;
      m.h = d.rect.h;
      m.source = Source::Ai;
      m.status = MarkStatus::Pending;
      m.note = d.label;
      m.meta = items::ai_meta();
      added.push_back(std::move(m));
      ++per_target[d.target];
    }
    // A sweep that adds nothing makes no edit.
    if (!added.empty()) {
      guard->edit(fmt::format("AI: detect {} mark(s)", added.size()), [&](TakeoffData& data) {
        data.marks.insert(data.marks.end(), std::make_move_iterator(added.begin()),
                          std::make_move_iterator(added.end()));
      });
    }
  }
  // The marks went in through the guard rather than `ctx.edit`, so the context is told separately,
  // once the lock is released.
  ctx.edited();

  std::string text = fmt::format("Swept {} tile(s) on page {}", made->size(), scope->page);
  if (failed > 0) text += fmt::format(" ({} failed: {})", failed, first_error);
  text += fmt::format(". {} raw find(s) → {} after dedup", raw, kept.size());
  if (already > 0) text += fmt::format(", {} already marked", already);
  text += ".\n";
  for (std::size_t i = 0; i < targets.size(); ++i) {
    text += fmt::format("  {}: +{} pending mark(s)\n", targets[i].category, per_target[i]);
  }
  text +=
      "A count you have not looked at is not a count: check the render below, zoom into dense areas, add what was "
      "missed and delete false finds (by location).";

  ToolOutput out{std::move(text), {}};
  render::RenderSpec spec;
  // Limits the burned-in marks to the categories of this sweep, so the render is not crowded by
  // the rest of the takeoff.
  spec.burn.categories = std::set<std::string>(ids.begin(), ids.end());
  spec.region = area;
  spec.page = scope->page;
  spec.max_px = 2000;
  // The marks are stored already; if the render fails, the answer simply comes without an image.
  if (auto shown = render::render_view(ctx, std::move(spec))) out.images.push_back(std::move(shown->first));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Trace.

namespace {

// A longer shape is dropped whole, not thinned out.
constexpr std::size_t kMaxVertices = 100;

// Corner form, with the far edges stored directly, where `FracRect` has a width and a height.
struct Box {
  double x0, y0, x1, y1;
};

// Bounds of a shape with at least 0.002 of the page in each direction. A level line has no height,
// so its overlap with a second trace of the same line would come out as 0; at y 0.5 it is widened
// to 0.499 to 0.501. The list must hold at least one point.
Box widened_bounds(const std::vector<Point>& pts) {
  Box b{1e300, 1e300, -1e300, -1e300};
  for (const auto& p : pts) {
    b.x0 = std::min(b.x0, p.x);
    b.y0 = std::min(b.y0, p.y);
    b.x1 = std::max(b.x1, p.x);
    b.y1 = std::max(b.y1, p.y);
  }
  auto widen = [](double& lo, double& hi) {
    if (hi - lo < 0.002) {
      const double mid = (lo + hi) / 2;
      lo = mid - 0.001;
      hi = mid + 0.001;
    }
  };
  widen(b.x0, b.x1);
  widen(b.y0, b.y1);
  return b;
}

// The same measure as `iou`, for the corner form.
double box_iou(const Box& a, const Box& b) {
  const double ix = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
  const double iy = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
  if (ix <= 0 || iy <= 0) return 0;
  const double inter = ix * iy;
  return inter / ((a.x1 - a.x0) * (a.y1 - a.y0) + (b.x1 - b.x0) * (b.y1 - b.y0) - inter);
}

// The candidate shapes of one trace reply.
std::vector<json> shapes_of(std::string_view reply) {
  // Accepts an object with "shapes", a single object with "points", or a bare array. An array of
  // several objects fails in `first_object`, as the cut between the outer braces is not valid
  // JSON, and so reaches `extract_array`.
  if (auto obj = first_object(reply)) {
    if (auto it = obj->find("shapes"); it != obj->end() && it->is_array()) return std::vector<json>(it->begin(), it->end());
    if (obj->contains("points")) return {*obj};
    return {};
  }
  return coords::extract_array(reply);
}

// Doubled braces are how fmt writes a literal brace; the sample JSON in the text depends on them.
std::string trace_prompt(const std::string& target, bool closed, Dialect d, std::uint32_t w, std::uint32_t h) {
  return fmt::format(
      "The image is a section of a construction drawing. Find EVERY element matching: {}. {} Place vertices exactly "
      "on the corners — use as few vertices as capture each shape (a straight run is just 2 points). Respond with "
      "ONLY JSON: {{\"shapes\": [{{\"points\": [{}, ...]}}, ...]}} with all coordinates {}. Include a shape ONLY "
      "when you clearly see the element; if none match, respond {{\"shapes\": []}}. Never invent shapes.",
      target,
      closed ? "For each one, give the ordered boundary vertices of its polygon, walking the outline once (do NOT "
               "repeat the first point)."
             : "For each one, give the ordered vertices of a polyline that follows it end to end.",
      pair_order(d), coordinate_phrase(d, w, h));
}

}  // namespace

// Traces lines or outlines that match a description and stores them as measurements. Like `detect`
// it renders with the call's layers, puts them back and only then asks the model; the overlap test
// uses the bounds of whole shapes.
Result<ToolOutput> trace(ToolCtx& ctx, TraceArgs args) {
  auto config = vision_config(ctx);
  if (!config) return std::unexpected(config.error());
  const std::string kind = utf8::lower_case(args.kind);
  // Decides the wording of the prompt, the fewest vertices, the category kind, the measurement
  // type and the squared unit.
  bool closed = false;
  if (kind == "area" || kind == "polygon") {
    closed = true;
  } else if (kind != "length" && kind != "linear" && kind != "polyline") {
    return std::unexpected("kind must be length or area, got " + kind);
  }
  auto scope = scope_of(ctx, args.page, args.region, args.view, args.box);
  if (!scope) return std::unexpected(scope.error());
  if (auto synced = ctx.sync_layers(args.hidden_layers); !synced) return std::unexpected(synced.error());
  const bool own_layers = args.hidden_layers.has_value();
  const FracRect& area = scope->rect;
  ctx.emit(agent::ev::Viewport{scope->page, area.x, area.y, area.w, area.h, "Tracing " + args.target});
  // Tiles overlap by half, 800 px or about 5.3 inches at 150 dpi, so a run up to that length lies
  // whole in at least one tile.
  auto made = tiles(ctx, scope->page, area, 24, 150.0f, 1600, 800);
  if (!made) return restoring(ctx, own_layers, made.error());
  if (own_layers) {
    if (auto back = ctx.sync_layers(std::nullopt); !back) return std::unexpected(back.error());
  }
  const Dialect dialect = vision_dialect(ctx);
  const auto slots = parallel(*made, workers_for(*config), stop_check(ctx), [&](const Tile& tile) {
    return ask(*config, trace_prompt(args.target, closed, dialect, tile.w, tile.h), {&tile.image}, ctx.cancel);
  });

  // Fewer points than this enclose no area, or make no line.
  const std::size_t fewest = closed ? 3 : 2;
  std::vector<std::vector<Point>> shapes;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // Tiles without a reply and failed ones are passed over alike.
    if (!slots[i] || !*slots[i]) continue;
    const Tile& tile = (*made)[i];
    for (const json& shape : shapes_of(**slots[i])) {
      const json* list = &shape;
      // An entry may be an object with "points" or the point list itself.
      if (shape.is_object()) {
        auto it = shape.find("points");
        if (it == shape.end()) continue;
        list = &*it;
      }
      if (!list->is_array()) continue;
      std::vector<Point> pts;
      for (const json& v : *list) {
        auto p = tile_point(dialect, v, tile.region, tile.w, tile.h);
        // One unreadable or far-off vertex is left out, while the rest of the shape goes on.
        if (!p) continue;
        // `tile_point` lets a vertex lie slightly outside its image, which at the border of the
        // sheet would be outside the page.
        const Point q{std::clamp(p->x, 0.0, 1.0), std::clamp(p->y, 0.0, 1.0)};
        // Drops a vertex that repeats the one before it, so that doubled points do not count
        // towards the fewest needed.
        if (!pts.empty() && std::abs(pts.back().x - q.x) <= 0.0001 && std::abs(pts.back().y - q.y) <= 0.0001) continue;
        pts.push_back(q);
      }
      if (pts.size() >= fewest && pts.size() <= kMaxVertices) shapes.push_back(std::move(pts));
    }
  }
  // Shapes with more vertices go first, so the more detailed of two overlapping traces is the one
  // that stays.
  std::stable_sort(shapes.begin(), shapes.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::vector<std::vector<Point>> accepted;
  std::vector<Box> boxes;
  for (auto& s : shapes) {
    const Box b = widened_bounds(s);
    // Compares bounds, not outlines. Two 10 x 10 boxes shifted by 2 share 80 of 120, 0.67, and the
    // later one goes; shifted by 3 they share 70 of 130, 0.54, and both stay.
    if (std::any_of(boxes.begin(), boxes.end(), [&](const Box& o) { return box_iou(b, o) > 0.6; })) continue;
    boxes.push_back(b);
    accepted.push_back(std::move(s));
  }

  std::optional<std::string> category_id;
  // Without a category the shapes are stored unassigned.
  if (args.category) {
    auto id = items::resolve_category(ctx, *args.category, closed ? CategoryKind::Area : CategoryKind::Length, true,
                                      args.target);
    if (!id) return std::unexpected(id.error());
    category_id = std::move(*id);
  }
  std::vector<std::string> new_ids;
  {
    auto guard = ctx.doc->lock();
    std::vector<Measurement> added;
    for (auto& pts : accepted) {
      Measurement m;
      m.id = model::new_id("ms");
      m.page = scope->page;
      m.type = closed ? MeasurementType::Area : MeasurementType::Length;
      m.points = std::move(pts);
      m.category_id = category_id;
      m.source = Source::Ai;
      m.meta = items::ai_meta();
      // Noted before the measurement is moved away; the total and the render find the new shapes
      // by these ids.
      new_ids.push_back(m.id);
      added.push_back(std::move(m));
    }
    if (!added.empty()) {
      guard->edit(fmt::format("AI: trace {} shape(s)", added.size()), [&](TakeoffData& data) {
        data.measurements.insert(data.measurements.end(), std::make_move_iterator(added.begin()),
                                 std::make_move_iterator(added.end()));
      });
    }
  }
  ctx.edited();

  double total = 0;
  std::optional<std::string> unit;
  {
    auto guard = ctx.doc->lock();
    for (const auto& m : guard->data.measurements) {
      // Summed from the stored measurements after `ctx.edited()`; one that has no value is left
      // out.
      if (m.value && std::find(new_ids.begin(), new_ids.end(), m.id) != new_ids.end()) total += *m.value;
    }
  }
  {
    auto guard = ctx.doc->lock();
    // The page's scale gives the unit of the total; without one the answer says that there are no
    // values yet.
    if (const PageScale* s = guard->data.scale_for(scope->page)) unit = s->unit + (closed ? "²" : "");
  }
  const std::string note =
      unit ? fmt::format(", total {:.2f} {}", total, *unit) : std::string(" (page has no scale — no values yet)");
  ToolOutput out{fmt::format("Traced {} shape(s) over {} tile(s){}. Check the render: traced vertices are approximate "
                             "— adjust or snap them before relying on the total.",
                             new_ids.size(), made->size(), note),
                 {}};
  if (!new_ids.empty()) {
    if (auto image = render::evidence(ctx, scope->page, new_ids, "trace")) out.images.push_back(std::move(*image));
  }
  return out;
}


// ---------------------------------------------------------------------------------------------
// Calibrate.

namespace {

// A dimension text with its parsed value; centre, width and height are in page fractions and
// describe the text, not the span it measures.
struct DimCandidate {
  std::string text;
  DimValue dim;
  Point centre;
  double w = 0, h = 0;
};

// A candidate whose two end points were found; the points are page fractions, `span` is their
// distance in points of paper.
struct Resolved {
  DimCandidate cand;
  Point p1, p2;
  double span = 0;
};

// One crop to ask about. `candidate` indexes the picked list, since the second round has fewer
// jobs than candidates.
struct EndpointJob {
  std::vector<std::uint8_t> image;
  std::size_t candidate = 0;
  FracRect rect;
  std::uint32_t w = 0, h = 0;
};

constexpr std::size_t kMaxPicked = 4;
// In page fractions; candidates closer together than this count as the same place.
constexpr double kPickApart = 0.05;
// Relative difference, the same 3 % that the cross-check in the report writes as 3.0.
constexpr double kAgree = 0.03;

// Asks for a box around the text alone, because `calibrate` derives the size of the endpoint crop
// from it.
std::string dimension_prompt(Dialect d, std::uint32_t w, std::uint32_t h) {
  return "The image is a section of a construction drawing. Find every DIMENSION TEXT in it: a measurement number "
         "written on or next to a dimension line or dimensional callout (like 22'-6\" or 3600 or 24 — the number may "
         "be unit-less). Respond with ONLY a JSON array, one entry per dimension text, each a location plus "
         "\"text\": \"<the text exactly as written>\". " +
         d.box_request(w, h) +
         " The box tightly encloses JUST THE TEXT. Skip radius/diameter/angle callouts, elevation tags, "
         "sheet/grid/room numbers, and text cut off by the section edge. Many sections contain none — respond with "
         "exactly [] for those; never invent entries.";
}

// The model is told to answer null unless both ends are visible. `first_object` finds no object in
// that, so the candidate stays open for the wider crop of the second round.
std::string endpoint_prompt(const std::string& text, Dialect d, std::uint32_t w, std::uint32_t h) {
  return fmt::format(
      "Near the center of this construction-drawing crop is a linear dimension whose text reads approximately "
      "\"{}\". A dimension is drawn |<---->| : two thin EXTENSION LINES project out from the structure, and the "
      "dimension line runs BETWEEN them, terminated by an arrowhead (or tick slash) AT each extension line; the text "
      "sits above or beside the line and its width is NOT the span. Locate the two ENDPOINTS of the span this number "
      "measures — the exact points where the arrowheads/ticks touch the two extension lines (for a leader callout, "
      "the two feature points it labels). The endpoints are NEVER the ends of the text, and the true span is usually "
      "much wider than the text. Respond with ONLY JSON: {{\"p1\": {}, \"p2\": {}, \"text\": \"<the dimension text "
      "exactly as written>\"}} with coordinates {}. If both endpoints are NOT fully visible in this image, respond "
      "with null.",
      text, pair_order(d), pair_order(d), coordinate_phrase(d, w, h));
}

// Sort key for candidates; a value that cannot be compared counts as 0 and goes last.
double compared(const DimValue& d) {
  auto c = comparable(d);
  return c ? c->second : 0.0;
}

}  // namespace

// Sets the page scale from printed dimensions. It collects dimension texts, from the text layer if
// that yields enough and otherwise by a sweep, picks a few large ones, has the model locate the
// ends of each, and takes the one whose ratio of real length to paper the most others share.
Result<ToolOutput> calibrate(ToolCtx& ctx, CalibrateArgs args) {
  auto config = vision_config(ctx);
  if (!config) return std::unexpected(config.error());
  auto checked = ctx.check_page(args.page);
  if (!checked) return std::unexpected(checked.error());
  const std::uint32_t page = *checked;
  {
    // An existing scale stops the call here, before layers change or the model is asked.
    auto guard = ctx.doc->lock();
    if (guard->data.scale_for(page) && !args.replace.value_or(false)) {
      return std::unexpected(fmt::format("page {} already has a scale; pass replace: true to recalibrate", page));
    }
  }
  if (auto synced = ctx.sync_layers(args.hidden_layers); !synced) return std::unexpected(synced.error());
  // Puts the layers back on each failure, whether or not the call named any, as they were synced
  // above in either case.
  auto fail = [&](std::string error) -> std::unexpected<std::string> {
    return restoring(ctx, true, std::move(error));
  };
  const auto [pw, ph] = ctx.page_size(page);
  ctx.emit(agent::ev::Viewport{page, 0, 0, 1, 1, "Reading dimensions"});
  const Dialect dialect = vision_dialect(ctx);

  std::vector<DimCandidate> found;
  // A page without readable text is no error; the list stays empty and the sweep below takes over.
  if (auto runs = ctx.drawing.text_runs(page, std::nullopt, 20000)) {
    for (const auto& run : *runs) {
      if (!(run.rect.w > 0) || !is_pure_dimension(run.text)) continue;
      if (auto dim = parse_dimension_text(run.text)) {
        found.push_back({run.text, *dim, {run.rect.x + run.rect.w / 2, run.rect.y + run.rect.h / 2}, run.rect.w,
                         run.rect.h});
      }
    }
  }
  std::vector<DimCandidate> cands;
  const auto explicit_count =
      std::count_if(found.begin(), found.end(), [](const DimCandidate& c) { return c.dim.explicit_unit; });
  for (auto& c : found) {
    // Numbers without a unit are let in only when fewer than two texts state one, and then only
    // from 100 up: 3600 is taken, 24 is not, as small bare numbers are often something else.
    if (c.dim.explicit_unit || (explicit_count < 2 && c.dim.value >= 100)) cands.push_back(std::move(c));
  }
  std::string source = "text layer";
  // Two are needed for a cross-check. The sweep adds to what the text layer gave and does not
  // replace it.
  if (cands.size() < 2) {
    source = "vision sweep";
    // Stride and tile are equal, so no area is sent twice: a 36 x 24 inch page at 150 dpi gives 6
    // x 4 = 24 tiles.
    auto made = tiles(ctx, page, FracRect{0, 0, 1, 1}, 60, 150.0f, 1000, 1000);
    if (!made) return fail(made.error());
    const auto slots = parallel(*made, workers_for(*config), stop_check(ctx), [&](const Tile& tile) {
      return ask(*config, dimension_prompt(dialect, tile.w, tile.h), {&tile.image}, ctx.cancel);
    });
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!slots[i] || !*slots[i]) continue;
      const Tile& tile = (*made)[i];
      const FracRect& r = tile.region;
      for (const auto& box : dialect.parse_boxes(**slots[i])) {
        if (!box.label || !is_pure_dimension(*box.label)) continue;
        auto dim = parse_dimension_text(*box.label);
        if (!dim) continue;
        const auto f = dialect.box_to_fractions(box, tile.w, tile.h);
        cands.push_back({*box.label, *dim, {r.x + r.w * (f.x + f.w / 2), r.y + r.h * (f.y + f.h / 2)}, r.w * f.w,
                         r.h * f.h});
      }
      // Tested after each tile, so the list can end with more than 12. The replies are all in by
      // then; this only bounds the candidates.
      if (cands.size() > 11) break;
    }
  }
  // Nothing to calibrate from: the layers go back first, then the advice to do it by hand.
  if (cands.empty()) {
    if (auto back = ctx.sync_layers(std::nullopt); !back) return std::unexpected(back.error());
    return std::unexpected(fmt::format(
        "No readable dimension annotations found on page {}. Set the scale by hand: view a dimension, then set_scale "
        "with its two arrowhead points and value.",
        page));
  }

  // Large dimensions first: on a longer span the same error of a point or two matters less.
  std::stable_sort(cands.begin(), cands.end(),
                   [](const DimCandidate& a, const DimCandidate& b) { return compared(a.dim) > compared(b.dim); });
  std::vector<DimCandidate> picked;
  for (auto& c : cands) {
    if (picked.size() >= kMaxPicked) break;
    // Skips a text near one already picked, so that the few candidates come from different places.
    const bool near = std::any_of(picked.begin(), picked.end(), [&](const DimCandidate& p) {
      return std::hypot(p.centre.x - c.centre.x, p.centre.y - c.centre.y) < kPickApart;
    });
    if (!near) picked.push_back(std::move(c));
  }

  const std::uint32_t max_edge = coords::safe_max_edge(fit_model(ctx), 1400);
  if (auto synced = ctx.sync_layers(args.hidden_layers); !synced) return fail(synced.error());
  // Stays null when there is no index; the end points are then used as the model gave them.
  std::shared_ptr<const SnapIndex> snap;
  if (auto index = ctx.snap_index(page)) snap = *index;
  std::vector<bool> done(picked.size(), false);
  std::vector<Resolved> resolved;
  // The second round repeats only what the first left open, with a crop 2.5 times as large, for
  // spans that ran out of the first image.
  for (double factor : {1.0, 2.5}) {
    std::vector<EndpointJob> jobs;
    for (std::size_t i = 0; i < picked.size(); ++i) {
      if (done[i]) continue;
      const auto& c = picked[i];
      const double cw = std::clamp(factor * 10 * std::max(c.w, c.h * pw / ph), 0.06, 0.6);
      // Makes the crop square on paper: a width of 0.2 on a page of 2592 x 1728 pt is 518.4 pt,
      // and 0.2 * 2592 / 1728 = 0.3 of the height is 518.4 pt as well. It is capped at the full
      // height.
      const double ch = std::min(cw * pw / ph, 1.0);
      auto rendered = ctx.drawing.render(page, FracRect{c.centre.x - cw / 2, c.centre.y - ch / 2, cw, ch}, true,
                                         max_edge, 400.0f);
      if (!rendered) return fail(rendered.error().message());
      Tile t = fit_and_encode(ctx, std::move(*rendered));
      jobs.push_back({std::move(t.image), i, t.region, t.w, t.h});
    }
    if (jobs.empty()) break;
    const auto slots = parallel(jobs, workers_for(*config), stop_check(ctx), [&](const EndpointJob& job) {
      return ask(*config, endpoint_prompt(picked[job.candidate].text, dialect, job.w, job.h), {&job.image},
                 ctx.cancel);
    });
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      // This and the other skips below leave `done` false, so the candidate gets its second round.
      if (!slots[j] || !*slots[j]) continue;
      const auto obj = first_object(**slots[j]);
      if (!obj || !obj->contains("p1") || !obj->contains("p2")) continue;
      const auto a = dialect.pair_to_point(obj->at("p1"));
      const auto b = dialect.pair_to_point(obj->at("p2"));
      if (!a || !b) continue;
      const EndpointJob& job = jobs[j];
      const auto [gw, gh] = dialect.grid(job.w, job.h);
      // From the grid of the reply to fractions of the page, through the region of this crop.
      std::vector<Point> ends{{job.rect.x + a->x / gw * job.rect.w, job.rect.y + a->y / gh * job.rect.h},
                              {job.rect.x + b->x / gw * job.rect.w, job.rect.y + b->y / gh * job.rect.h}};
      // Moves the ends onto line work up to 5 pt away.
      if (snap && !snap->empty()) ends = snap::fit_points(*snap, ends, 5.0).points;
      const double span = geometry::point_distance_px(ends[0], ends[1], pw, ph);
      const auto& c = picked[job.candidate];
      // A span hardly longer than the text suggests that the model marked the ends of the text. A
      // text 0.02 wide on a page of 2592 pt covers 51.8 pt, so a span below 57 pt is refused.
      if (span < 12 || span < 1.1 * pw * std::max(c.w, c.h)) continue;
      done[job.candidate] = true;
      resolved.push_back({c, ends[0], ends[1], span});
    }
  }
  // The last crop is rendered, so the layers go back before the results are weighed.
  if (auto back = ctx.sync_layers(std::nullopt); !back) return std::unexpected(back.error());
  if (resolved.empty()) {
    return std::unexpected(fmt::format(
        "Found {} dimension text(s) on page {} ({}) but couldn't pin down their endpoints. View a dimension and "
        "set_scale by hand.",
        picked.size(), page, source));
  }

  auto family = [](const Resolved& r) { return comparable(r.cand.dim); };
  // Real length per point of paper. Ratios are compared only between dimensions of the same
  // family, where the values share a base.
  auto ratio = [&](const Resolved& r) { return family(r).value_or(std::pair{DimFamily::Unitless, 0.0}).second / r.span; };
  // Each result counts those of its family within 3 % of its own ratio, itself included. With
  // 0.0500, 0.0510 and 0.0700 the first two count 2 and the third 1; the first one wins, as a tie
  // does not replace the leader.
  std::size_t best = 0, best_agreement = 0;
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    const auto fi = family(resolved[i]);
    std::size_t agreement = 0;
    for (const auto& s : resolved) {
      const auto fs = family(s);
      if (fi && fs && fi->first == fs->first && std::abs(ratio(s) - ratio(resolved[i])) / ratio(resolved[i]) <= kAgree) {
        ++agreement;
      }
    }
    if (agreement > best_agreement) {
      best_agreement = agreement;
      best = i;
    }
  }
  const Resolved& chosen = resolved[best];
  // The first other result of the same family, whether it agrees or not, so that the report can
  // also show a disagreement.
  std::optional<std::size_t> second;
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    const auto fb = family(chosen), fi = family(resolved[i]);
    if (i != best && fb && fi && fb->first == fi->first) {
      second = i;
      break;
    }
  }

  // Keeps the value and unit as the dimension states them, with no conversion.
  const PageScale scale{page, chosen.p1, chosen.p2, chosen.cand.dim.value, chosen.cand.dim.unit};
  ctx.edit("AI: calibrate", [&](TakeoffData& data) {
    // Clears the entries of this page only, so one scale is left for it.
    std::erase_if(data.page_scales, [&](const PageScale& s) { return s.page == page; });
    data.page_scales.push_back(scale);
  });

  std::string report = fmt::format("Calibrated page {} from \"{}\" = {} {} ({}; {} candidate(s), {} resolved).", page,
                                 chosen.cand.text, text::plain(chosen.cand.dim.value),
                                 chosen.cand.dim.unit, source, picked.size(), resolved.size());
  if (!second) {
    report += " No second dimension to cross-check: verify with check_scale on another printed dimension.";
  } else {
    // Difference relative to the chosen ratio: 0.0510 against 0.0500 is 2.0 %, which agrees.
    const double diff = std::abs(ratio(resolved[*second]) - ratio(chosen)) / ratio(chosen) * 100.0;
    report += fmt::format(" Cross-check against \"{}\": {:.1f}{}", resolved[*second].cand.text, diff,
                        diff <= 3.0 ? "% — agrees." : "% — DOES NOT AGREE; verify with check_scale before measuring.");
  }
  if (!chosen.cand.dim.explicit_unit) {
    report += fmt::format(" The dimension had no unit; assumed {} — correct it if wrong.", chosen.cand.dim.unit);
  }

  ToolOutput out{std::move(report), {}};
  // The check render shows the calibrated span from a private copy of the takeoff: the shared
  // document never holds the probe, so no save or other reader can see it.
  Measurement probe;
  probe.id = model::new_id("probe");
  probe.page = page;
  probe.type = MeasurementType::Length;
  probe.points = {chosen.p1, chosen.p2};
  // Holds the shared document while `ctx.doc` points at the copy. Nothing between here and the
  // line that puts it back may return early, or the context would go on working on the copy.
  SharedDoc shared = ctx.doc;
  {
    // Locked through `shared`, because `ctx.doc` is replaced while this guard is alive. The block
    // ends before the render, which therefore runs without the lock.
    auto guard = shared->lock();
    TakeoffData copy = guard->data;
    copy.measurements.push_back(probe);
    ctx.doc = std::make_shared<SharedDocument>(Document(std::move(copy), guard->page_sizes, guard->author));
  }
  auto image = render::evidence(ctx, page, {probe.id}, "calibrate");
  ctx.doc = std::move(shared);
  if (image) out.images.push_back(std::move(*image));
  return out;
}

}  // namespace plenk::tools::vision
