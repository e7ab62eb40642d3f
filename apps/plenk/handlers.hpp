// The subcommand handlers of plenk and the dispatcher over them.
#pragma once

#include <expected>
#include <string>

#include "cli.hpp"

namespace plenk::cli {

// Success, or the error text printed after "plenk: " (an empty text: the handler has told the failure already).
using Result = std::expected<void, std::string>;

Result run(Cmd cmd);

Result run_info(Info args);
Result run_render(Render args);
Result run_text(Text args);
Result run_search(Search args);
Result run_layers(Layers args);
Result run_split(Split args);
Result run_merge(Merge args);
Result run_extract(Extract args);
Result run_delete(Delete args);
Result run_rotate(Rotate args);
Result run_export(Export args);
Result run_models(Models args);
Result run_agent(Agent args);
Result run_mcp(Mcp args);

}  // namespace plenk::cli
