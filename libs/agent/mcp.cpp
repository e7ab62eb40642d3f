#include "agent/mcp.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "agent/tools/defs.hpp"
#include "core/base64.hpp"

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

// Why the reader must not build the line: a bracket that opens more than kMaxDepth levels ("recursion limit
// exceeded at line 1 column N"), or more than kMaxValues values. Each value but the first follows a comma or opens a
// container, so counting those outside strings bounds the values from above.
std::optional<std::string> refused_shape(std::string_view line) {
  std::size_t depth = 0;
  std::size_t values = 1;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return fmt::format("recursion limit exceeded at line 1 column {}", i + 1);
      ++values;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == ',') {
      ++values;
    }
    if (values > kMaxValues) return fmt::format("message holds more than {} values", kMaxValues);
  }
  return std::nullopt;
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
  if (auto why = refused_shape(line)) return std::unexpected(std::move(*why));
  try {
    return json::parse(line);
  } catch (const json::parse_error& e) {
    return std::unexpected(reader_text(e));
  } catch (const json::exception& e) {
    return std::unexpected(std::string(untagged(e)));
  }
}

json parse_error(std::string_view why) { return error(nullptr, kParseError, fmt::format("parse error: {}", why)); }

std::string line_of(const json& response) {
  std::string text = response.dump(-1, ' ', false, json::error_handler_t::replace);
  text += '\n';
  return text;
}

}  // namespace plenk::mcp
