// The drawing and text tools: the drawing's overview, its text layer, shared layer hiding and the
// viewer's highlight.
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

namespace plenk::tools::pages {

// Arguments of read_text. With a view, page and region are ignored; without one, box is.
struct ReadTextArgs {
  std::optional<std::uint32_t> page;
  std::optional<render::RegionArg> region;
  std::optional<std::string> view;
  // Kept as raw JSON because its numbers only gain a meaning with the view they were read off;
  // view_box_to_page converts them.
  std::optional<nlohmann::json> box;
  std::optional<std::uint64_t> limit;

  static constexpr std::string_view kName = "ReadTextArgs";
  // Pairs each argument name with its member. A new member needs an entry here as well, or code
  // that walks this tuple won't see it.
  static constexpr auto fields() {
    using decode::field;
    return std::tuple{field("page", &ReadTextArgs::page), field("region", &ReadTextArgs::region),
                      field("view", &ReadTextArgs::view), field("box", &ReadTextArgs::box),
                      field("limit", &ReadTextArgs::limit)};
  }
};

// Arguments of search_text; the query is the one member that isn't optional.
struct SearchArgs {
  std::string query;
  // Page ranges as text, parsed against the drawing's page count; without them every page is
  // searched in ascending order.
  std::optional<std::string> pages;
  // Both match_case and whole_word count as false when absent.
  std::optional<bool> match_case;
  std::optional<bool> whole_word;
  // Counts hits over all searched pages together, not for each page: 60 when absent, at most 500.
  std::optional<std::uint64_t> limit;

  static constexpr std::string_view kName = "SearchArgs";
  static constexpr auto fields() {
    using decode::field;
    return std::tuple{field("query", &SearchArgs::query), field("pages", &SearchArgs::pages),
                      field("match_case", &SearchArgs::match_case), field("whole_word", &SearchArgs::whole_word),
                      field("limit", &SearchArgs::limit)};
  }
};

struct HiddenLayersArgs {
  // The complete list of layers to hide, not an addition to those hidden before.
  std::vector<std::string> hidden;

  static constexpr std::string_view kName = "HiddenLayersArgs";
  static constexpr auto fields() { return std::tuple{decode::field("hidden", &HiddenLayersArgs::hidden)}; }
};

// Arguments of set_viewport; page and region are read only when no view is given.
struct ViewportArgs {
  std::optional<std::string> view;
  std::optional<std::uint32_t> page;
  std::optional<render::RegionArg> region;
  // Text sent along with the highlight; "Working here" when absent.
  std::optional<std::string> label;

  static constexpr std::string_view kName = "ViewportArgs";
  static constexpr auto fields() {
    using decode::field;
    return std::tuple{field("view", &ViewportArgs::view), field("page", &ViewportArgs::page),
                      field("region", &ViewportArgs::region), field("label", &ViewportArgs::label)};
  }
};

// The "get_drawing" tool; it takes no arguments.
Result<ToolOutput> get_drawing(ToolCtx& ctx);
Result<ToolOutput> read_text(ToolCtx& ctx, ReadTextArgs args);
// Finding nothing is a normal answer, not an error.
Result<ToolOutput> search_text(ToolCtx& ctx, SearchArgs args);
Result<ToolOutput> set_hidden_layers(ToolCtx& ctx, HiddenLayersArgs args);
Result<ToolOutput> set_viewport(ToolCtx& ctx, ViewportArgs args);

}  // namespace plenk::tools::pages
