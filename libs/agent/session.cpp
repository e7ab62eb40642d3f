/*
 * Converts a chat session to and from its saved JSON, into rows for display and into the message
 * list of a model request, and estimates the token cost of such a list. Loading goes from
 * `from_json` through the `read_*` helpers, which throw at the first mismatch; saving goes from
 * `to_json` through `write_message`, whose keys and role names must stay in step with
 * `read_message`. Saving keeps the captions of images but not their pixels, so after a reload
 * `api_messages` can only send placeholders for them.
 */
#include "agent/session.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace plenk::session {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Limit on the text of a tool row, counted in steps of `utf8::next` rather than bytes; the
// ellipsis comes on top of it.
constexpr std::size_t kTranscriptChars = 240;

// ---------------------------------------------------------------------------------------------
// Reading the chat-file form. A failure anywhere makes the whole text unreadable.

struct Unreadable {
  // Thrown by the readers below and caught in `from_json`, which returns this text as its error.
  std::string text;
};

// The pointer leads into `object` and is valid only while that value lives unchanged. A key
// holding null is found, so callers that accept null must test for it themselves.
const json* field(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const json& required(const json& object, const char* key) {
  const json* v = field(object, key);
  if (!v) throw Unreadable{std::string("missing key \"") + key + "\""};
  return *v;
}

std::string as_string(const json& v, const char* key) {
  if (!v.is_string()) throw Unreadable{std::string("\"") + key + "\" is not a string"};
  return v.get<std::string>();
}

// The parser stores non-negative integers as unsigned, so 12 passes while -1 and 12.0 are refused.
// An integer too large for 64 bits is parsed as a double and refused as well.
std::uint64_t as_count(const json& v, const char* key) {
  if (!v.is_number_unsigned()) throw Unreadable{std::string("\"") + key + "\" is not an unsigned integer"};
  return v.get<std::uint64_t>();
}

bool as_bool(const json& v, const char* key) {
  if (!v.is_boolean()) throw Unreadable{std::string("\"") + key + "\" is not a boolean"};
  return v.get<bool>();
}

const json& as_array(const json& v, const char* key) {
  if (!v.is_array()) throw Unreadable{std::string("\"") + key + "\" is not an array"};
  return v;
}

const json& as_object(const json& v, const char* what) {
  if (!v.is_object()) throw Unreadable{std::string(what) + " is not an object"};
  return v;
}

std::string required_string(const json& o, const char* key) { return as_string(required(o, key), key); }

// An optional text: missing or null is absent.
std::optional<std::string> optional_string(const json& o, const char* key) {
  const json* v = field(o, key);
  if (!v || v->is_null()) return std::nullopt;
  return as_string(*v, key);
}

// Only a missing key gives the empty string; null is refused here, unlike in `optional_string`.
std::string string_or_empty(const json& o, const char* key) {
  const json* v = field(o, key);
  return v ? as_string(*v, key) : std::string();
}

llm::ToolCall read_tool_call(const json& v) {
  const json& o = as_object(v, "a tool call");
  return {required_string(o, "id"), required_string(o, "name"), required_string(o, "arguments")};
}

// Picks the variant by "role", which must be one of the three that `write_message` writes. Keys it
// does not look for are ignored.
Msg read_message(const json& v) {
  const json& o = as_object(v, "a message");
  const json* role = field(o, "role");
  if (!role) throw Unreadable{"a message has no \"role\""};
  std::string r = as_string(*role, "role");
  if (r == "user") return msg::User{required_string(o, "text"), optional_string(o, "context")};
  if (r == "assistant") {
    msg::Assistant a{string_or_empty(o, "text"), string_or_empty(o, "reasoning"), {}};
    if (const json* calls = field(o, "tool_calls")) {
      for (const json& c : as_array(*calls, "tool_calls")) a.tool_calls.push_back(read_tool_call(c));
    }
    return a;
  }
  if (r == "tool") {
    msg::Tool t;
    t.call_id = required_string(o, "call_id");
    t.name = required_string(o, "name");
    t.text = required_string(o, "text");
    t.ok = as_bool(required(o, "ok"), "ok");
    // Only captions come back from the file; `images` is not filled, which `api_messages` allows
    // for when it counts.
    if (const json* captions = field(o, "image_captions")) {
      for (const json& c : as_array(*captions, "image_captions")) t.image_captions.push_back(as_string(c, "image_captions"));
    }
    return t;
  }
  throw Unreadable{"unknown message role \"" + r + "\""};
}

ChatSession read_session(const json& v) {
  const json& o = as_object(v, "the chat");
  ChatSession s;
  for (const json& m : as_array(required(o, "messages"), "messages")) s.messages.push_back(read_message(m));
  s.summary = optional_string(o, "summary");
  if (const json* n = field(o, "prompt_tokens")) s.prompt_tokens = as_count(*n, "prompt_tokens");
  if (const json* n = field(o, "completion_tokens")) s.completion_tokens = as_count(*n, "completion_tokens");
  // Null counts as absent, but an object must hold both strings or the whole chat is refused.
  if (const json* e = field(o, "external"); e && !e->is_null()) {
    const json& eo = as_object(*e, "\"external\"");
    s.external = ExternalThread{required_string(eo, "channel"), required_string(eo, "id")};
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Writing

ordered_json write_message(const Msg& m) {
  ordered_json o;
  if (const auto* u = std::get_if<msg::User>(&m)) {
    o["role"] = "user";
    o["text"] = u->text;
    if (u->context) o["context"] = *u->context;
  } else if (const auto* a = std::get_if<msg::Assistant>(&m)) {
    o["role"] = "assistant";
    o["text"] = a->text;
    if (!a->reasoning.empty()) o["reasoning"] = a->reasoning;
    if (!a->tool_calls.empty()) {
      ordered_json calls = ordered_json::array();
      for (const auto& c : a->tool_calls) {
        calls.push_back({{"id", c.id}, {"name", c.name}, {"arguments", c.arguments}});
      }
      o["tool_calls"] = std::move(calls);
    }
  } else {
    const auto& t = std::get<msg::Tool>(m);
    o["role"] = "tool";
    o["call_id"] = t.call_id;
    o["name"] = t.name;
    o["text"] = t.text;
    if (!t.image_captions.empty()) o["image_captions"] = t.image_captions;
    o["ok"] = t.ok;
  }
  return o;
}

// ---------------------------------------------------------------------------------------------
// Message list helpers

// The first two " · " parts of a caption (the view id and the page).
std::string short_caption(std::string_view label) {
  constexpr std::string_view kSep = " · ";
  std::size_t first = label.find(kSep);
  if (first == std::string_view::npos) return std::string(label);
  // With a single separator `second` is npos and `substr` takes the whole label: "v3 · page 2"
  // stays as it is, while "v3 · page 2 · left half" loses its last part.
  std::size_t second = label.find(kSep, first + kSep.size());
  return std::string(label.substr(0, second));
}

std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  // Text with CRLF line ends leaves a carriage return before the line feed that was cut at.
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = utf8::trim_spaces(line);
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < line.size() && chars < kTranscriptChars) {
    utf8::next(line, i);
    ++chars;
  }
  // Reaching the end means nothing was cut, so a line of exactly 240 characters gets no ellipsis.
  // Later lines of the text are dropped without a mark.
  if (i >= line.size()) return std::string(line);
  return std::string(line.substr(0, i)) + "…";
}

}  // namespace

std::vector<TranscriptEntry> ChatSession::transcript() const {
  std::vector<TranscriptEntry> rows;
  rows.reserve(messages.size());
  for (const Msg& m : messages) {
    if (const auto* u = std::get_if<msg::User>(&m)) {
      rows.push_back({Role::User, u->text, std::nullopt, nullptr, std::nullopt});
    } else if (const auto* a = std::get_if<msg::Assistant>(&m)) {
      // An assistant turn that only calls tools has blank text and gets no row, so rows and
      // `messages` do not share indexes. The text shown is the untrimmed one.
      if (!utf8::trim_spaces(a->text).empty()) rows.push_back({Role::Assistant, a->text, std::nullopt, nullptr, std::nullopt});
    } else {
      const auto& t = std::get<msg::Tool>(m);
      rows.push_back({Role::Tool, first_line(t.text), t.name, t.thumb, t.ok});
    }
  }
  return rows;
}

json ChatSession::api_messages(std::string_view system_prompt, std::string_view model, bool vision) const {
  json out = json::array();
  std::string system(system_prompt);
  if (summary) {
    system += "\n\n# Earlier in this conversation (summary)\n";
    system += *summary;
  }
  // The summary travels inside the one system message, ahead of all turns.
  out.push_back({{"role", "system"}, {"content", std::move(system)}});

  // How many of each tool message's last images still go as pixels: the newest ones overall.
  std::vector<std::size_t> kept(messages.size(), 0);
  std::size_t budget = kImagesInContext;
  // Walks from newest to oldest so that recent images use the budget first. With a budget of 4 and
  // tool messages holding 3 and then 2 images, the later one keeps 2 and the earlier one its last
  // 2.
  for (std::size_t k = messages.size(); k-- > 0 && budget > 0;) {
    if (const auto* t = std::get_if<msg::Tool>(&messages[k])) {
      kept[k] = std::min(budget, t->images.size());
      budget -= kept[k];
    }
  }

  json pending = json::array();
  // Image parts wait in `pending` and go out as one user message after a run of tool results.
  // Sending them at once would put a user message between the results of one assistant turn, which
  // the chat format wants directly after the calls. The array is replaced afterwards because its
  // elements have been moved from.
  auto flush = [&] {
    if (pending.empty()) return;
    json content = json::array();
    content.push_back({{"type", "text"}, {"text", "Renders returned by the tool calls above:"}});
    for (json& part : pending) content.push_back(std::move(part));
    out.push_back({{"role", "user"}, {"content", std::move(content)}});
    pending = json::array();
  };

  for (std::size_t k = 0; k < messages.size(); ++k) {
    const Msg& m = messages[k];
    if (const auto* u = std::get_if<msg::User>(&m)) {
      flush();
      out.push_back({{"role", "user"}, {"content", u->context ? *u->context + "\n\n" + u->text : u->text}});
    } else if (const auto* a = std::get_if<msg::Assistant>(&m)) {
      flush();
      json message = {{"role", "assistant"}, {"content", a->text}};
      if (!a->tool_calls.empty()) {
        json calls = json::array();
        for (const auto& c : a->tool_calls) {
          calls.push_back(
              {{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
        }
        message["tool_calls"] = std::move(calls);
      }
      out.push_back(std::move(message));
    } else {
      const auto& t = std::get<msg::Tool>(m);
      out.push_back({{"role", "tool"}, {"tool_call_id", t.call_id}, {"content", t.text}});
      // Without vision neither images nor placeholders are queued, so the flushes do nothing.
      if (!vision) continue;
      // A reloaded message has captions but no images, so the larger count makes sure each caption
      // still gets its placeholder.
      std::size_t count = std::max(t.images.size(), t.image_captions.size());
      // Cannot wrap, since `kept[k]` is at most the number of images. With 3 images and 2 kept it
      // is 1: image 0 becomes a placeholder, 1 and 2 go as pixels.
      std::size_t first_kept = t.images.size() - kept[k];
      for (std::size_t i = 0; i < count; ++i) {
        const std::string empty;
        const std::string& label = i < t.images.size()          ? t.images[i].caption
                                   : i < t.image_captions.size() ? t.image_captions[i]
                                                                 : empty;
        if (i < t.images.size() && i >= first_kept && t.images[i].png) {
          pending.push_back({{"type", "text"}, {"text", label}});
          pending.push_back(llm::image_part(*t.images[i].png, model));
        } else {
          pending.push_back({{"type", "text"},
                             {"text", "[image no longer in context: " + short_caption(label) +
                                          " — run view again to see it]"}});
        }
      }
    }
  }
  // Tool results at the end of the list have no later turn to flush their images.
  flush();
  return out;
}

std::string ChatSession::to_json() const {
  ordered_json o;
  ordered_json list = ordered_json::array();
  for (const Msg& m : messages) list.push_back(write_message(m));
  o["messages"] = std::move(list);
  if (summary) o["summary"] = *summary;
  o["prompt_tokens"] = prompt_tokens;
  o["completion_tokens"] = completion_tokens;
  if (external) o["external"] = {{"channel", external->channel}, {"id", external->id}};
  // Invalid UTF-8, which tool output may contain, is written as U+FFFD; the default handler would
  // throw and the session could not be saved.
  return o.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::expected<ChatSession, std::string> ChatSession::from_json(std::string_view text) {
  // With exceptions off, a syntax error gives a discarded value, which has to be tested before
  // anything reads it.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(std::string("not valid JSON"));
  try {
    return read_session(value);
  } catch (const Unreadable& e) {
    return std::unexpected(e.text);
  }
}

// A rough figure at four bytes per token, each piece rounded down, for lists shaped like those of
// `api_messages`. A message with the 12-byte content "Hello world!" counts 12 / 4 + 4 = 7.
std::uint64_t estimate_tokens(const json& messages) {
  std::uint64_t total = 0;
  if (!messages.is_array()) return 0;
  for (const json& m : messages) {
    if (!m.is_object()) continue;
    if (auto it = m.find("content"); it != m.end()) {
      if (it->is_string()) {
        total += it->get_ref<const std::string&>().size() / 4;
      } else if (it->is_array()) {
        for (const json& part : *it) {
          if (!part.is_object()) continue;
          if (auto tx = part.find("text"); tx != part.end() && tx->is_string()) {
            total += tx->get_ref<const std::string&>().size() / 4;
          } else if (part.contains("image_url")) {
            // A flat charge per image, because the length of its URL or encoded data says little
            // about its token cost.
            total += 1600;
          }
        }
      }
    }
    if (auto it = m.find("tool_calls"); it != m.end()) {
      // Measures the calls as serialized JSON, so ids, keys and punctuation count too; replacing
      // bad UTF-8 keeps the dump from throwing.
      total += it->dump(-1, ' ', false, json::error_handler_t::replace).size() / 4;
    }
    total += 4;
  }
  return total;
}

}  // namespace plenk::session
