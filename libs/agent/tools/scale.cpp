#include "agent/tools/scale.hpp"

#include "agent/tools/pending.hpp"

namespace plenk::tools::scale {

Result<ToolOutput> set_scale(ToolCtx&, SetScaleArgs) { return not_available("set_scale"); }
Result<ToolOutput> set_scale_preset(ToolCtx&, PresetArgs) { return not_available("set_scale_preset"); }
Result<ToolOutput> check_scale(ToolCtx&, CheckScaleArgs) { return not_available("check_scale"); }
Result<ToolOutput> follow_line(ToolCtx&, FollowArgs) { return not_available("follow_line"); }

}  // namespace plenk::tools::scale
