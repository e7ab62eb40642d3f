#include "agent/mcp.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/tools/defs.hpp"
#include "core/base64.hpp"
#include "core/utf8.hpp"

namespace plenk::mcp {
namespace {

json initialize_result(const json& params) {
  json version = std::string(kProtocolVersion);
  if (params.is_object()) {
    auto asked = params.find("protocolVersion");
    if (asked != params.end() && asked->is_string()) version = *asked;
  }
  return json{{"capabilities", {{"tools", json::object()}}},
              {"instructions", std::string(kInstructions)},
              {"protocolVersion", std::move(version)},
              {"serverInfo", {{"name", std::string(kServerName)}, {"version", std::string(kServerVersion)}}}};
}

json call_tool(json& params, const Backend& backend) {
  std::string name;
  json arguments = json::object();
  if (params.is_object()) {
    auto n = params.find("name");
    if (n != params.end() && n->is_string()) name = n->get<std::string>();
    auto a = params.find("arguments");
    if (a != params.end()) arguments = std::move(*a);
  }
  return backend.call(name, std::move(arguments));
}

json text_item(std::string text) { return json{{"text", std::move(text)}, {"type", "text"}}; }

// The answer to a JSON-RPC batch (an array of messages, or none): this protocol version has no batches, and a client
// that sent one waits for an answer, so it gets one error with id null rather than silence.
json batch_refused() {
  return error(nullptr, kInvalidRequest,
               "invalid request: batches are not supported in this protocol version; send one message per line");
}

// What a scan of a line finds before the reader builds it.
struct Shape {
  // Why the reader must not build the line: a bracket that opens more than kMaxDepth levels ("recursion limit
  // exceeded at line 1 column N"), or more than kMaxValues values.
  std::optional<std::string> refused;
  // The strings longer than kMaxStringBytes: where their text starts and how long it is, as written.
  std::vector<std::pair<std::size_t, std::size_t>> long_strings;
};

// Each value but the first follows a comma or opens a container, so counting those outside strings bounds the values
// from above.
Shape scan(std::string_view line) {
  Shape shape;
  std::size_t depth = 0;
  std::size_t values = 1;
  bool in_string = false, escaped = false;
  std::size_t string_start = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        if (i - string_start > kMaxStringBytes) shape.long_strings.emplace_back(string_start, i - string_start);
      }
    } else if (c == '"') {
      in_string = true;
      string_start = i + 1;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) {
        shape.refused = fmt::format("recursion limit exceeded at line 1 column {}", i + 1);
        return shape;
      }
      ++values;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == ',') {
      ++values;
    }
    if (values > kMaxValues) {
      shape.refused = fmt::format("message holds more than {} values", kMaxValues);
      return shape;
    }
  }
  // A string left open runs to the end of the line; the reader refuses such a line anyway.
  if (in_string && line.size() - string_start > kMaxStringBytes)
    shape.long_strings.emplace_back(string_start, line.size() - string_start);
  return shape;
}

// The first bytes of a string's text as written, cut before `max` bytes where no escape or character is split.
std::string_view written_prefix(std::string_view text, std::size_t max) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t step = 1;
    if (text[i] == '\\') {
      step = i + 1 < text.size() && text[i + 1] == 'u' ? 6 : 2;
    } else {
      while (i + step < text.size() && (static_cast<unsigned char>(text[i + step]) & 0xC0) == 0x80) ++step;
    }
    if (i + step > max || i + step > text.size()) break;
    i += step;
    end = i;
  }
  return text.substr(0, end);
}

constexpr std::size_t kQuotedPrefixBytes = 32;

// The response to a message holding over-long strings, or the parse error of a line that is no message. The line is read again with each such string cut to its first
// bytes, only to learn the request's id.
std::expected<std::optional<json>, json> refuse_long_strings(std::string_view line, const Shape& shape) {
  std::string cut;
  std::size_t from = 0;
  for (const auto& [start, length] : shape.long_strings) {
    cut.append(line.substr(from, start - from));
    cut.append(written_prefix(line.substr(start, length), kQuotedPrefixBytes));
    from = start + length;
  }
  cut.append(line.substr(from));
  const auto& [start, length] = shape.long_strings.front();
  std::string why = fmt::format("a string of {} bytes is longer than {} bytes, the most a message may hold: \"{}…\"",
                                length, kMaxStringBytes, written_prefix(line.substr(start, length), kQuotedPrefixBytes));
  json message = json::parse(cut, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return std::unexpected(parse_error(why));
  if (message.is_array()) return batch_refused();
  if (!message.is_object()) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end()) return std::nullopt;
  return error(std::move(*id), kInvalidRequest, std::move(why));
}

// "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..." reads
// "syntax error ... at line 1 column 2".
// The reader's message without its "[json.exception.kind.number] " tag.
std::string_view untagged(const json::exception& e) {
  std::string_view what = e.what();
  if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string_view::npos)
    what.remove_prefix(close + 2);
  return what;
}

std::string reader_text(const json::parse_error& e) {
  std::string_view what = untagged(e);
  constexpr std::string_view kLead = "parse error at ";
  auto colon = what.find(": ");
  if (!what.starts_with(kLead) || colon == std::string_view::npos) return std::string(what);
  std::string place(what.substr(kLead.size(), colon - kLead.size()));  // "line 1, column 2"
  if (auto comma = place.find(", "); comma != std::string::npos) place.erase(comma, 1);
  return fmt::format("{} at {}", what.substr(colon + 2), place);
}

// The line as JSON, after the scan let it through.
std::expected<json, std::string> read(std::string_view line) {
  try {
    return json::parse(line);
  } catch (const json::parse_error& e) {
    return std::unexpected(reader_text(e));
  } catch (const json::exception& e) {
    return std::unexpected(std::string(untagged(e)));
  }
}

// The line with every number too large for a double (the reader refuses "1e400") written as null, so that the rest
// of the message can be read; none when the line holds no such number.
std::optional<std::string> without_huge_numbers(std::string_view line) {
  std::string out;
  bool found = false, in_string = false, escaped = false;
  std::size_t from = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    std::size_t end = i;
    while (end < line.size() && std::string_view("+-0123456789.eE").find(line[end]) != std::string_view::npos) ++end;
    const std::string number(line.substr(i, end - i));
    errno = 0;
    const double value = std::strtod(number.c_str(), nullptr);
    if (errno == ERANGE && std::isinf(value)) {
      out.append(line.substr(from, i - from));
      out.append("null");
      from = end;
      found = true;
    }
    i = end - 1;
  }
  if (!found) return std::nullopt;
  out.append(line.substr(from));
  return out;
}

// The response to a line that is valid JSON but holds a number too large for a double: invalid params with the
// request's id (none for a notification). None when that is not why the line could not be read.
std::optional<std::optional<json>> refuse_huge_numbers(std::string_view line) {
  auto readable = without_huge_numbers(line);
  if (!readable) return std::nullopt;
  json message = json::parse(*readable, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return std::nullopt;
  if (message.is_array()) return std::optional<json>(batch_refused());
  if (!message.is_object()) return std::optional<json>();
  auto id = message.find("id");
  if (id == message.end()) return std::optional<json>();
  return std::optional<json>(error(std::move(*id), kInvalidParams, "invalid params: a number is out of range"));
}

}  // namespace

std::optional<json> reply(json message, const Backend& backend) {
  if (!message.is_object()) return std::nullopt;
  auto found = message.find("id");
  if (found == message.end()) return std::nullopt;
  json id = std::move(*found);

  std::string method;
  if (auto m = message.find("method"); m != message.end() && m->is_string()) method = m->get<std::string>();
  json params;
  if (auto p = message.find("params"); p != message.end()) params = std::move(*p);

  if (method == "ping") return result(std::move(id), json::object());
  if (method == "initialize") return result(std::move(id), initialize_result(params));
  if (method == "tools/list") return result(std::move(id), backend.list());
  if (method == "tools/call") return result(std::move(id), call_tool(params, backend));
  // A name is quoted at most in part: it can be as long as a message's string.
  if (const std::string_view head = utf8::first_chars(method, kQuotedPrefixBytes); head.size() < method.size())
    return error(std::move(id), kMethodNotFound, fmt::format("method not found: {}…", head));
  return error(std::move(id), kMethodNotFound, "method not found: " + method);
}

json result(json id, json value) {
  return json{{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(value)}};
}

json error(json id, std::int64_t code, std::string message) {
  return json{{"error", {{"code", code}, {"message", std::move(message)}}}, {"id", std::move(id)}, {"jsonrpc", "2.0"}};
}

json text_result(std::string text, bool is_error) {
  return json{{"content", json::array({text_item(std::move(text))})}, {"isError", is_error}};
}

json output_result(const tools::ToolOutput& output) {
  json content = json::array({text_item(output.text)});
  for (const tools::ViewImage& image : output.images) {
    content.push_back(text_item(image.caption));
    content.push_back(json{{"data", base64::encode(image.png)}, {"mimeType", "image/png"}, {"type", "image"}});
  }
  return json{{"content", std::move(content)}, {"isError", false}};
}

json tool_list(const std::vector<json>& first, const std::vector<std::string>& leave_out) {
  json list = json::array();
  for (const json& tool : first) list.push_back(tool);
  for (tools::ToolDef& def : tools::defs::definitions()) {
    if (std::find(leave_out.begin(), leave_out.end(), def.name) != leave_out.end()) continue;
    list.push_back(json{{"description", std::move(def.description)},
                        {"inputSchema", std::move(def.parameters)},
                        {"name", std::move(def.name)}});
  }
  return json{{"tools", std::move(list)}};
}

std::expected<json, std::string> parse(std::string_view line) {
  std::string mended;
  line = utf8::json_readable(line, mended);
  if (auto why = scan(line).refused) return std::unexpected(std::move(*why));
  return read(line);
}

std::expected<std::optional<json>, json> answer(std::string_view line, const Backend& backend) {
  // The reader would take some malformed bytes inside strings; a message is UTF-8 throughout or no message.
  if (!utf8::valid(line)) return std::unexpected(parse_error("the message is not valid UTF-8"));
  // A string cut inside a surrogate pair (as some clients' JSON writers escape it) is no reason to leave a request
  // unanswered: its lone half reads as U+FFFD.
  std::string mended;
  line = utf8::json_readable(line, mended);
  const Shape shape = scan(line);
  if (shape.refused) return std::unexpected(parse_error(*shape.refused));
  if (!shape.long_strings.empty()) {
    auto refusal = refuse_long_strings(line, shape);
    if (!refusal) return std::unexpected(std::move(refusal.error()));
    return std::move(*refusal);
  }
  auto message = read(line);
  if (!message) {
    if (auto refusal = refuse_huge_numbers(line)) return std::move(*refusal);
    return std::unexpected(parse_error(message.error()));
  }
  if (message->is_array()) return batch_refused();
  return reply(std::move(*message), backend);
}

json parse_error(std::string_view why) { return error(nullptr, kParseError, fmt::format("parse error: {}", why)); }

std::string line_of(const json& response) {
  std::string text = response.dump(-1, ' ', false, json::error_handler_t::replace);
  text += '\n';
  return text;
}

}  // namespace plenk::mcp
