#include "agent/tools/render.hpp"

#include "agent/tools/pending.hpp"

namespace plenk::tools::render {

Result<ToolOutput> view(ToolCtx&, ViewArgs) { return not_available("view"); }

Result<std::pair<ViewImage, View>> render_view(ToolCtx&, RenderSpec) { return not_available("view"); }

std::optional<ViewImage> evidence(ToolCtx&, std::uint32_t, const std::vector<std::string>&, std::string_view) {
  return std::nullopt;
}

}  // namespace plenk::tools::render
