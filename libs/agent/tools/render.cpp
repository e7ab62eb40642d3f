#include "agent/tools/render.hpp"

#include "agent/tools/pending.hpp"

namespace plenk::tools::render {

Result<ToolOutput> view(ToolCtx&, ViewArgs) { return not_available("view"); }

}  // namespace plenk::tools::render
