// The scale tools and the follow-line tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "agent/tools/ctx.hpp"
#include "agent/tools/decode.hpp"

namespace plenk::tools::scale {

using decode::field;

// Arguments of `set_scale`. The two points stay raw JSON because only the view they were read from
// tells how to turn them into page positions.
struct SetScaleArgs {
  std::string view;
  nlohmann::json p1;
  nlohmann::json p2;
  // The default of 0 is refused by `set_scale`.
  double distance = 0;
  std::string unit;
  // Only echoed in the answer; it is not stored with the scale.
  std::optional<std::string> label;
  // Missing counts as true.
  std::optional<bool> snap;

  static constexpr std::string_view kName = "SetScaleArgs";
  static constexpr auto fields() {
    using A = SetScaleArgs;
    return std::tuple{field("view", &A::view), field("p1", &A::p1),       field("p2", &A::p2),
                      field("distance", &A::distance), field("unit", &A::unit), field("label", &A::label),
                      field("snap", &A::snap)};
  }
};

struct CheckScaleArgs {
  std::string view;
  nlohmann::json p1;
  nlohmann::json p2;
  // In the unit of the page scale. Without a positive value the check reports the measured length
  // and gives no verdict.
  std::optional<double> expected;
  std::optional<bool> snap;

  static constexpr std::string_view kName = "CheckScaleArgs";
  static constexpr auto fields() {
    using A = CheckScaleArgs;
    return std::tuple{field("view", &A::view), field("p1", &A::p1), field("p2", &A::p2),
                      field("expected", &A::expected), field("snap", &A::snap)};
  }
};

// Arguments of `set_scale_preset`, where `all_pages` takes precedence over `page`.
struct PresetArgs {
  std::optional<std::uint32_t> page;
  std::string preset;
  std::optional<bool> all_pages;

  static constexpr std::string_view kName = "PresetArgs";
  static constexpr auto fields() {
    return std::tuple{field("page", &PresetArgs::page), field("preset", &PresetArgs::preset),
                      field("all_pages", &PresetArgs::all_pages)};
  }
};

// Arguments of `follow_line`.
struct FollowArgs {
  std::string view;
  nlohmann::json point;
  // The category that receives the run; without it the run is measured but not saved.
  std::optional<std::string> add_to;
  // Used only when the run is saved.
  std::optional<std::string> label;

  static constexpr std::string_view kName = "FollowArgs";
  static constexpr auto fields() {
    return std::tuple{field("view", &FollowArgs::view), field("point", &FollowArgs::point),
                      field("add_to", &FollowArgs::add_to), field("label", &FollowArgs::label)};
  }
};

// Replaces the scale of the view's page, then returns the calibrated span drawn on a render.
Result<ToolOutput> set_scale(ToolCtx& ctx, SetScaleArgs args);
// Preset names written for matching: no white space, typographic quotes and primes as plain ones, lower case.
std::string norm(std::string_view text);
// Matches the preset by its `norm` form, on one page or on all of them.
Result<ToolOutput> set_scale_preset(ToolCtx& ctx, PresetArgs args);
// Leaves the takeoff unchanged.
Result<ToolOutput> check_scale(ToolCtx& ctx, CheckScaleArgs args);
Result<ToolOutput> follow_line(ToolCtx& ctx, FollowArgs args);

}  // namespace plenk::tools::scale
