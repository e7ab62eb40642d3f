// The vision sweeps: detect, trace and calibrate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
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

Result<ToolOutput> calibrate(ToolCtx& ctx, CalibrateArgs args);
Result<ToolOutput> detect(ToolCtx& ctx, DetectArgs args);
Result<ToolOutput> trace(ToolCtx& ctx, TraceArgs args);

}  // namespace plenk::tools::vision
