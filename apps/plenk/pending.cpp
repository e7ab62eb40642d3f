// Subcommands whose libraries are not part of this build yet.
#include "handlers.hpp"

namespace plenk::cli {

Result run_models(Models) { return not_built("models"); }
Result run_agent(Agent) { return not_built("agent"); }

}  // namespace plenk::cli
