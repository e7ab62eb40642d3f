// The one entry through which every drawing tool runs: decode the model's arguments into the
// tool's argument record, run the tool, hand back its result unchanged.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/tools/ctx.hpp"
#include "agent/tools/decode.hpp"

namespace plenk::tools {

// The names of the tools in catalogue order.
[[nodiscard]] const std::array<std::string_view, 23>& tool_names();

// Runs the tool `name` with the model's arguments (an object, an array, or a text holding either).
// First the tools' PDF follows the document (`ToolCtx::follow_pdf`); beyond that it keeps no state, takes no
// lock and sends no event: all of that is the tool's own work.
Result<ToolOutput> call(ToolCtx& ctx, std::string_view name, nlohmann::json args);

// Decodes a tool's arguments into its record, or "bad arguments for {name}: {why}".
template <decode::Record R>
Result<R> parse(std::string_view name, nlohmann::json args) {
  nlohmann::json value = decode::normalize(std::move(args));
  auto decoded = decode::record<R>(value);
  if (!decoded) return std::unexpected(fmt::format("bad arguments for {}: {}", name, decoded.error()));
  return std::move(*decoded);
}

}  // namespace plenk::tools
