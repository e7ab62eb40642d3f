// The catalogue of the drawing tools as models and MCP clients see them: names, descriptions
// written for the model, and JSON schemas of the arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/ctx.hpp"

namespace plenk::tools::defs {

// The 23 tools in catalogue order, built afresh on every call.
[[nodiscard]] std::vector<ToolDef> definitions();

// One tool: its parameters are {"type": "object", "properties": properties, "required": required,
// "additionalProperties": false}.
[[nodiscard]] ToolDef def(std::string_view name, std::string_view description, nlohmann::json properties,
                          const std::vector<std::string_view>& required);

// Schemas that several tools share.
[[nodiscard]] nlohmann::json bx();       // a box read off a view
[[nodiscard]] nlohmann::json pt();       // a point read off a view
[[nodiscard]] nlohmann::json region();   // part of a page in page fractions
[[nodiscard]] nlohmann::json view_id();  // the id of a registered view
[[nodiscard]] nlohmann::json layers();   // layer names hidden for one call

}  // namespace plenk::tools::defs
