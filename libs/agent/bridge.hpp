// The bridge relay (of the outside-tool channel): the desktop program started with "--mcp-bridge" joins an outside agent tool's standard
// input and output to the loopback tool port of the running desktop program.
#pragma once

#include <string_view>

namespace plenk::channel {

// Connects to `address` (host:port), sends the token (from the file named by PLENK_BRIDGE_TOKEN_FILE,
// else PLENK_BRIDGE_TOKEN) as the first line, then copies
// standard input to the connection and the connection to standard output. Returns the process exit status:
// 0 when the connection ends, 1 when nothing listens at the address.
int run_bridge(std::string_view address);

}  // namespace plenk::channel
