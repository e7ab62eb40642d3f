// Subcommands whose libraries are not part of this build yet.
#include "handlers.hpp"

namespace plenk::cli {

Result run_info(Info) { return not_built("info"); }
Result run_export(Export) { return not_built("export"); }
Result run_models(Models) { return not_built("models"); }
Result run_agent(Agent) { return not_built("agent"); }
Result run_mcp(Mcp) { return not_built("mcp"); }

}  // namespace plenk::cli
