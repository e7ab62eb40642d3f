#include "agent/tools/vision.hpp"

#include "agent/tools/pending.hpp"

namespace plenk::tools::vision {

Result<ToolOutput> calibrate(ToolCtx&, CalibrateArgs) { return not_available("calibrate"); }
Result<ToolOutput> detect(ToolCtx&, DetectArgs) { return not_available("detect"); }
Result<ToolOutput> trace(ToolCtx&, TraceArgs) { return not_available("trace"); }

}  // namespace plenk::tools::vision
