// The answer of a tool whose module is not built yet. Goes away once every module has landed.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "agent/tools/ctx.hpp"

namespace plenk::tools {

inline std::unexpected<std::string> not_available(std::string_view tool) {
  return std::unexpected("the " + std::string(tool) + " tool is not available in this build");
}

}  // namespace plenk::tools
