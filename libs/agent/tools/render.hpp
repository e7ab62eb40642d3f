// The view tool: renders of the drawing with the takeoff drawn on them, registered as views.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/ctx.hpp"
#include "agent/tools/decode.hpp"
#include "pdf/burn.hpp"

namespace plenk::tools::render {

// A rectangle of a page in page fractions, as tools take it.
struct RegionArg {
  double x = 0, y = 0, w = 0, h = 0;

  static constexpr std::string_view kName = "RegionArg";
  static constexpr auto fields() {
    using decode::field;
    return std::tuple{field("x", &RegionArg::x), field("y", &RegionArg::y), field("w", &RegionArg::w),
                      field("h", &RegionArg::h)};
  }
};

struct ViewArgs {
  std::optional<std::uint32_t> page;
  std::optional<RegionArg> region;
  std::optional<std::string> zoom_view;
  std::optional<nlohmann::json> zoom_box;
  std::optional<std::vector<std::string>> categories;
  std::optional<bool> show_marks;
  std::optional<bool> show_measurements;
  std::optional<bool> show_annotations;
  std::optional<std::vector<std::string>> hidden_layers;
  std::optional<std::uint32_t> max_px;

  static constexpr std::string_view kName = "ViewArgs";
  static constexpr auto fields() {
    using decode::field;
    return std::tuple{field("page", &ViewArgs::page),
                      field("region", &ViewArgs::region),
                      field("zoom_view", &ViewArgs::zoom_view),
                      field("zoom_box", &ViewArgs::zoom_box),
                      field("categories", &ViewArgs::categories),
                      field("show_marks", &ViewArgs::show_marks),
                      field("show_measurements", &ViewArgs::show_measurements),
                      field("show_annotations", &ViewArgs::show_annotations),
                      field("hidden_layers", &ViewArgs::hidden_layers),
                      field("max_px", &ViewArgs::max_px)};
  }
};

// The "view" tool.
Result<ToolOutput> view(ToolCtx& ctx, ViewArgs args);

// What one agent render shows.
struct RenderSpec {
  std::optional<std::vector<std::string>> hidden_layers;  // none: the document's hidden layers
  BurnOptions burn;
  FracRect region;
  std::uint32_t page = 1;
  std::uint32_t max_px = 2000;
};

// The one render step of every agent image: renders, burns the takeoff in, registers the view,
// encodes the PNG and tells the viewer where the agent looks. The document is locked only to copy
// its takeoff; `extra` measurements are drawn as if they were part of it, without ever entering it.
Result<std::pair<ViewImage, View>> render_view(ToolCtx& ctx, RenderSpec spec,
                                               const std::vector<Measurement>& extra = {});

// The check render a writing tool attaches: the area around `ids` with those items drawn bold, on
// the page they are on now (`page` where none of them is in the takeoff). `ids` may name `extra`
// measurements, which are shown but never stored (see render_view). Never fails: any failure gives
// no image.
std::optional<ViewImage> evidence(ToolCtx& ctx, std::uint32_t page, const std::vector<std::string>& ids,
                                  std::string_view label, const std::vector<Measurement>& extra = {});

}  // namespace plenk::tools::render
