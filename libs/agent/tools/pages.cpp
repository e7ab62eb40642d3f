#include "agent/tools/pages.hpp"

#include "agent/tools/pending.hpp"

namespace plenk::tools::pages {

Result<ToolOutput> get_drawing(ToolCtx&) { return not_available("get_drawing"); }
Result<ToolOutput> read_text(ToolCtx&, ReadTextArgs) { return not_available("read_text"); }
Result<ToolOutput> search_text(ToolCtx&, SearchArgs) { return not_available("search_text"); }
Result<ToolOutput> set_hidden_layers(ToolCtx&, HiddenLayersArgs) { return not_available("set_hidden_layers"); }
Result<ToolOutput> set_viewport(ToolCtx&, ViewportArgs) { return not_available("set_viewport"); }

}  // namespace plenk::tools::pages
