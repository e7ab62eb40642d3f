// The vision sweeps: detect, trace and calibrate.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/ctx.hpp"
#include "agent/tools/decode.hpp"
#include "agent/tools/render.hpp"

namespace plenk::tools::vision {

using decode::field;

struct CalibrateArgs {
  std::optional<std::uint32_t> page;
  std::optional<bool> replace;
  std::optional<std::vector<std::string>> hidden_layers;

  static constexpr std::string_view kName = "CalibrateArgs";
  static constexpr auto fields() {
    return std::tuple{field("page", &CalibrateArgs::page), field("replace", &CalibrateArgs::replace),
                      field("hidden_layers", &CalibrateArgs::hidden_layers)};
  }
};

// One symbol to sweep for.
struct DetectTarget {
  std::string category;
  std::string hint;

  static constexpr std::string_view kName = "DetectTarget";
  static constexpr auto fields() {
    return std::tuple{field("category", &DetectTarget::category), field("hint", &DetectTarget::hint)};
  }
};

struct DetectArgs {
  std::optional<std::string> category;
  std::optional<std::string> symbol_hint;
  std::optional<std::vector<DetectTarget>> targets;
  std::optional<std::string> legend_view;
  std::optional<nlohmann::json> legend_box;
  std::optional<std::uint32_t> page;
  std::optional<render::RegionArg> region;
  std::optional<std::string> view;
  std::optional<nlohmann::json> box;
  std::optional<std::vector<std::string>> hidden_layers;

  static constexpr std::string_view kName = "DetectArgs";
  static constexpr auto fields() {
    using A = DetectArgs;
    return std::tuple{field("category", &A::category),       field("symbol_hint", &A::symbol_hint),
                      field("targets", &A::targets),         field("legend_view", &A::legend_view),
                      field("legend_box", &A::legend_box),   field("page", &A::page),
                      field("region", &A::region),           field("view", &A::view),
                      field("box", &A::box),                 field("hidden_layers", &A::hidden_layers)};
  }
};

struct TraceArgs {
  std::string kind;
  std::string target;
  std::optional<std::string> category;
  std::optional<std::uint32_t> page;
  std::optional<render::RegionArg> region;
  std::optional<std::string> view;
  std::optional<nlohmann::json> box;
  std::optional<std::vector<std::string>> hidden_layers;

  static constexpr std::string_view kName = "TraceArgs";
  static constexpr auto fields() {
    using A = TraceArgs;
    return std::tuple{field("kind", &A::kind),         field("target", &A::target), field("category", &A::category),
                      field("page", &A::page),         field("region", &A::region), field("view", &A::view),
                      field("box", &A::box),           field("hidden_layers", &A::hidden_layers)};
  }
};

// ---- Reading printed dimension texts.

// A printed dimension read as a length.
struct DimValue {
  std::string unit;  // "ft", "in", "mm", "cm" or "m"
  double value = 0;  // greater than 0, rounded to 4 decimals
  bool explicit_unit = false;  // the text showed its unit; false for a bare number whose unit is assumed
  bool operator==(const DimValue&) const = default;
};

enum class DimFamily { Imperial, Metric, Unitless };

// True when the text is nothing but a dimension (digits, feet and inch marks, metric unit).
[[nodiscard]] bool is_pure_dimension(std::string_view text);
// The length a dimension text gives, or none.
[[nodiscard]] std::optional<DimValue> parse_dimension_text(std::string_view text);
// The length in its family's base unit (feet, metres, or the bare number as written).
[[nodiscard]] std::optional<std::pair<DimFamily, double>> comparable(const DimValue& dim);

// ---- The sweep engine.

// One rendered tile of a sweep.
struct Tile {
  std::vector<std::uint8_t> image;  // PNG bytes as sent
  FracRect region;                  // the page rectangle the image covers exactly
  std::uint32_t w = 0;              // size of the image as sent
  std::uint32_t h = 0;
};

// An 8-bit RGBA image.
struct Rgba {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The model configuration every sweep request goes to, or why there is none.
[[nodiscard]] Result<agent::ProviderConfig> vision_config(const ToolCtx& ctx);
// How the vision model writes locations.
[[nodiscard]] Dialect vision_dialect(const ToolCtx& ctx);

// Page and page rectangle that a sweep covers.
struct Scope {
  std::uint32_t page = 1;
  FracRect rect;
};
[[nodiscard]] Result<Scope> scope_of(const ToolCtx& ctx, std::optional<std::uint32_t> page,
                                     const std::optional<render::RegionArg>& region,
                                     const std::optional<std::string>& view, const std::optional<nlohmann::json>& box);

// The scope cut into tiles (row by row, left to right), rendered and fitted to the vision model.
[[nodiscard]] Result<std::vector<Tile>> tiles(ToolCtx& ctx, std::uint32_t page, FracRect scope, unsigned max_tiles,
                                              float dpi, double tile_px, double stride_px);
// The most column (or row) starts `tile_count` reports; a scope needing more is far past any cap.
inline constexpr std::uint64_t kMostStarts = std::uint64_t{1} << 31;
// How many columns (or rows) a tiling from `from` to `to` in pixels needs, at least 1 and at most
// kMostStarts (also for a scope that is not a finite number of pixels).
[[nodiscard]] std::uint64_t tile_count(double from, double to, double tile_px, double stride_px);
// Column (or row) starts of a tiling from `from` to `to` in pixels; `tile_count` of them.
[[nodiscard]] std::vector<double> tile_starts(double from, double to, double tile_px, double stride_px);

// PNG bytes of an RGBA image.
[[nodiscard]] std::vector<std::uint8_t> png(const Rgba& image);
// A render fitted to the vision model and encoded: PNG bytes and the size sent.
[[nodiscard]] Tile fit_and_encode(const ToolCtx& ctx, Rendered rendered);

// One vision request: the prompt and the images in one user message; the reply text or an error
// text. A set cancel flag ends a request in flight with "cancelled".
[[nodiscard]] Result<std::string> ask(const agent::ProviderConfig& config, const std::string& prompt,
                                      const std::vector<const std::vector<std::uint8_t>*>& images,
                                      const agent::CancelFlag& cancel = {});

// The JSON object that a reply carries between its first "{" and its last "}", if that is one.
[[nodiscard]] std::optional<nlohmann::json> first_object(std::string_view reply);

// Workers for a vision endpoint: 2 for a local server, 6 for a remote one.
[[nodiscard]] unsigned workers_for(const agent::ProviderConfig& config);

// Runs `body` over the items on up to `workers` threads, handing items out in order; a slot stays
// empty for an item never started because `stop` said so. Returns one slot per item, in order.
template <class Item, class Body>
auto parallel(const std::vector<Item>& items, unsigned workers, const std::function<bool()>& stop, Body&& body)
    -> std::vector<std::optional<std::invoke_result_t<Body&, const Item&>>> {
  using Out = std::invoke_result_t<Body&, const Item&>;
  std::vector<std::optional<Out>> slots(items.size());
  std::mutex lock;
  std::atomic<std::size_t> next{0};
  const std::size_t count = std::min<std::size_t>(std::max<std::size_t>(items.size(), 1), std::max(workers, 1u));
  {
    std::vector<std::jthread> threads;
    threads.reserve(count);
    for (std::size_t t = 0; t < count; ++t) {
      threads.emplace_back([&] {
        for (;;) {
          const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
          if (i >= items.size()) return;
          if (stop && stop()) return;
          Out out = body(items[i]);
          std::lock_guard guard(lock);
          slots[i] = std::move(out);
        }
      });
    }
  }
  return slots;
}

Result<ToolOutput> calibrate(ToolCtx& ctx, CalibrateArgs args);
Result<ToolOutput> detect(ToolCtx& ctx, DetectArgs args);
Result<ToolOutput> trace(ToolCtx& ctx, TraceArgs args);

}  // namespace plenk::tools::vision
