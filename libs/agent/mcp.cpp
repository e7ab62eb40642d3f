#include "agent/mcp.hpp"

#include <algorithm>
#include <charconv>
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


// The end of the JSON value that starts at `at` of a line the reader took (a string, a number, a literal, an array or
// an object): the position just past it.
std::size_t value_end(std::string_view line, std::size_t at) {
  if (at >= line.size()) return line.size();
  if (line[at] == '"') {
    for (std::size_t i = at + 1; i < line.size(); ++i) {
      if (line[i] == '\\') ++i;
      else if (line[i] == '"') return i + 1;
    }
    return line.size();
  }
  if (line[at] == '{' || line[at] == '[') {
    std::size_t depth = 0;
    for (std::size_t i = at; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '"') {
        i = value_end(line, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return line.size();
  }
  std::size_t i = at;
  while (i < line.size() && std::string_view(",}] \t\r\n").find(line[i]) == std::string_view::npos) ++i;
  return i;
}

std::size_t skip_blanks(std::string_view line, std::size_t at) {
  while (at < line.size() && std::string_view(" \t\r\n").find(line[at]) != std::string_view::npos) ++at;
  return at;
}

// Where the value of the message's member "id" stands in the line, as written (the last of several, as the reader
// keeps it); none when the line is no object or has no such member. For a line the reader took.
std::optional<std::pair<std::size_t, std::size_t>> id_span(std::string_view line) {
  std::size_t at = skip_blanks(line, 0);
  if (at >= line.size() || line[at] != '{') return std::nullopt;
  std::optional<std::pair<std::size_t, std::size_t>> found;
  for (at = skip_blanks(line, at + 1); at < line.size() && line[at] == '"';) {
    const std::size_t key_end = value_end(line, at);
    const json key = json::parse(line.substr(at, key_end - at), nullptr, /*allow_exceptions=*/false);
    at = skip_blanks(line, key_end);
    if (at >= line.size() || line[at] != ':') return std::nullopt;
    const std::size_t value = skip_blanks(line, at + 1);
    const std::size_t end = value_end(line, value);
    if (key.is_string() && key.get_ref<const std::string&>() == "id") found.emplace(value, end);
    at = skip_blanks(line, end);
    if (at >= line.size() || line[at] != ',') break;
    at = skip_blanks(line, at + 1);
  }
  return found;
}

// A UTF-16 surrogate as the three bytes its code point would take in UTF-8 (as WTF-8 writes it): never valid UTF-8,
// so it can't be taken for a character, and `line_of` writes it back as the escape it came as.
void append_surrogate(std::string& out, char32_t unit) {
  out += static_cast<char>(0xE0 | (unit >> 12));
  out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (unit & 0x3F));
}

// The request's id as it came, when it is a string that holds an escape of a lone surrogate (which the reader was
// given as U+FFFD, `mended`): its text with each such half kept as `append_surrogate` writes it. None otherwise.
std::optional<std::string> exact_id(std::string_view line, std::string_view mended) {
  const auto span = id_span(mended);
  if (!span || mended[span->first] != '"') return std::nullopt;
  const std::string_view written = line.substr(span->first + 1, span->second - span->first - 2);
  const std::string_view read = mended.substr(span->first + 1, span->second - span->first - 2);
  std::string out;
  std::size_t from = 0;
  const auto decode = [&](std::size_t to) {
    if (to == from) return true;
    const json part = json::parse("\"" + std::string(written.substr(from, to - from)) + "\"", nullptr, false);
    if (!part.is_string()) return false;
    out += part.get_ref<const std::string&>();
    return true;
  };
  // The mending kept every escape at its place and length, so the two texts are walked together, one escape at a
  // time: "\\", "\"" and the like are two bytes, "\uXXXX" six.
  for (std::size_t i = 0; i < written.size();) {
    if (written[i] != '\\') {
      ++i;
    } else if (i + 1 >= written.size() || written[i + 1] != 'u') {
      i += 2;
    } else if (written.substr(i, 6) != read.substr(i, 6)) {
      // Only the escapes of lone halves were mended: the rest decode as the reader read them.
      if (!decode(i)) return std::nullopt;
      std::uint32_t unit = 0;
      const std::string_view hex = written.substr(i + 2, 4);
      if (hex.size() != 4 || std::from_chars(hex.data(), hex.data() + 4, unit, 16).ptr != hex.data() + 4)
        return std::nullopt;
      append_surrogate(out, static_cast<char32_t>(unit));
      i += 6;
      from = i;
    } else {
      i += 6;
    }
  }
  if (!decode(written.size())) return std::nullopt;
  return out;
}

// The length of a surrogate written as `append_surrogate` does at `at` of `text`, 0 when none stands there.
std::size_t surrogate_at(std::string_view text, std::size_t at) {
  if (at + 3 > text.size()) return 0;
  const auto b0 = static_cast<unsigned char>(text[at]), b1 = static_cast<unsigned char>(text[at + 1]),
             b2 = static_cast<unsigned char>(text[at + 2]);
  return b0 == 0xED && b1 >= 0xA0 && b1 <= 0xBF && (b2 & 0xC0) == 0x80 ? 3 : 0;
}

bool holds_surrogate(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (surrogate_at(text, i) != 0) return true;
  return false;
}

// A JSON string of a text that holds surrogates (`exact_id`): each written back as its escape, the rest as the
// JSON writer writes it.
std::string string_with_surrogates(std::string_view text) {
  std::string out = "\"";
  std::size_t from = 0;
  const auto flush = [&](std::size_t to) {
    if (to == from) return;
    const std::string part =
        json(std::string(text.substr(from, to - from))).dump(-1, ' ', false, json::error_handler_t::replace);
    out.append(part, 1, part.size() - 2);
  };
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = surrogate_at(text, i); n != 0) {
      flush(i);
      const auto unit = static_cast<char32_t>(((static_cast<unsigned char>(text[i]) & 0x0F) << 12) |
                                              ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                                              (static_cast<unsigned char>(text[i + 2]) & 0x3F));
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(unit));
      i += n;
      from = i;
    } else {
      ++i;
    }
  }
  flush(text.size());
  out += '"';
  return out;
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

namespace {

// `answer` of a line the reader can take whole (lone surrogates mended).
std::expected<std::optional<json>, json> answer_read(std::string_view line, const Backend& backend) {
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

}  // namespace

std::expected<std::optional<json>, json> answer(std::string_view line, const Backend& backend) {
  // The reader would take some malformed bytes inside strings; a message is UTF-8 throughout or no message.
  if (!utf8::valid(line)) return std::unexpected(parse_error("the message is not valid UTF-8"));
  // A string cut inside a surrogate pair (as some clients' JSON writers escape it) is no reason to leave a request
  // unanswered: its lone half reads as U+FFFD. The id is answered as it came all the same: the client matches the
  // answer to its request by it.
  std::string mended;
  const std::string_view written = line;
  line = utf8::json_readable(line, mended);
  auto answered = answer_read(line, backend);
  if (answered && *answered && line.data() != written.data()) {
    json& response = **answered;
    if (auto id = response.find("id"); id != response.end() && id->is_string()) {
      if (auto exact = exact_id(written, line)) *id = std::move(*exact);
    }
  }
  return answered;
}

json parse_error(std::string_view why) { return error(nullptr, kParseError, fmt::format("parse error: {}", why)); }

std::string line_of(const json& response) {
  std::string text;
  const auto id = response.is_object() ? response.find("id") : response.end();
  if (id != response.end() && id->is_string() && holds_surrogate(id->get_ref<const std::string&>())) {
    // An id that came with an escape of a lone surrogate goes back with it (`answer`); the members in the writer's
    // order.
    text = "{";
    for (auto it = response.begin(); it != response.end(); ++it) {
      if (it != response.begin()) text += ',';
      text += json(it.key()).dump(-1, ' ', false, json::error_handler_t::replace);
      text += ':';
      text += it == id ? string_with_surrogates(it->get_ref<const std::string&>())
                       : it->dump(-1, ' ', false, json::error_handler_t::replace);
    }
    text += '}';
  } else {
    text = response.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  text += '\n';
  return text;
}

}  // namespace plenk::mcp
