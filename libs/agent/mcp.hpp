// Answers to Model Context Protocol messages (JSON-RPC 2.0): initialize, ping, tools/list and
// tools/call. Knows nothing of transports: a transport decodes one message, asks `reply` for the
// answer and writes it back as compact JSON (keys in byte order) on one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/ctx.hpp"

namespace plenk::mcp {

using nlohmann::json;

// The error codes of the JSON-RPC errors this system sends.
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;

// The protocol version answered when the client names none.
inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kServerName = "quorbel";
inline constexpr std::string_view kServerVersion = "0.0.2";
inline constexpr std::string_view kInstructions =
    "Tools for quantity takeoff on one PDF drawing: view renders a page or region and returns an image with a view "
    "id; give positions back in that view's pixel coordinates (the server converts them). Marks you add are "
    "'pending' until a person confirms them.";

// Messages nested deeper than this are refused by `parse`, so that no later step recurses without bound.
inline constexpr std::size_t kMaxDepth = 128;
// Messages of more values than this (numbers, strings, arrays, objects; a tool call needs a few hundred) are
// refused by `parse`: each value costs the reader far more memory than its text, so a long line of tiny values
// would otherwise take many times its own size.
inline constexpr std::size_t kMaxValues = 1'000'000;
// A string in a message longer than this, as written (4 MiB; tools bound their own arguments far lower), refuses
// the message in `answer` before it is read: the reader would hold several copies of it.
inline constexpr std::size_t kMaxStringBytes = std::size_t{4} << 20;

// The tools a program serves: the list operation answers tools/list, the call operation runs one
// tool (name, arguments) and answers with a tool result value, never with an error response.
struct Backend {
  std::function<json()> list;
  std::function<json(const std::string& name, json arguments)> call;
};

// The one response to a decoded message, or none for a notification (no "id", or not an object). The message's
// parts are handed on, not copied.
[[nodiscard]] std::optional<json> reply(json message, const Backend& backend);

// {"id": id, "jsonrpc": "2.0", "result": value}
[[nodiscard]] json result(json id, json value);
// {"error": {"code": code, "message": message}, "id": id, "jsonrpc": "2.0"}
[[nodiscard]] json error(json id, std::int64_t code, std::string message);
// A tool result with one text item.
[[nodiscard]] json text_result(std::string text, bool is_error);
// A tool result of a tool's output: its text, then a caption and an image item per image.
[[nodiscard]] json output_result(const tools::ToolOutput& output);
// {"tools": [...]}: `first` in order, then the catalogue without the tools named in `leave_out`.
[[nodiscard]] json tool_list(const std::vector<json>& first, const std::vector<std::string>& leave_out);

// Reads one message line as JSON, or gives the reader's error text (without the "parse error: "
// that the transports put in front of it). An escape of a lone surrogate reads as U+FFFD.
[[nodiscard]] std::expected<json, std::string> parse(std::string_view line);

// The one response to a message line (none for a notification), or the parse error response of a line that is not
// one message (not JSON, or not valid UTF-8). A batch (a JSON array) is refused with one -32600 error, id null: this
// protocol version has none. A message holding a string longer than kMaxStringBytes is refused (-32600 with the request's id)
// without being read whole; one holding a number too large for a double (1e400) is valid JSON with invalid
// params (-32602 with the request's id). A string holding an escape of a lone surrogate (half of a pair, which names no
// character) is read with U+FFFD in its place and the request answered as any other; an id that holds one is answered
// as it came (`line_of` writes the half back as its escape).
[[nodiscard]] std::expected<std::optional<json>, json> answer(std::string_view line, const Backend& backend);

// The error response of a line that could not be read: id null, -32700, "parse error: " + why.
[[nodiscard]] json parse_error(std::string_view why);

// A response as it goes on the wire: compact JSON and a line feed. Text that is not valid UTF-8
// is written with replacement characters rather than failing, but for the halves of surrogate pairs that `answer`
// kept in an id, which are written as the escapes they came as.
[[nodiscard]] std::string line_of(const json& response);

}  // namespace plenk::mcp
