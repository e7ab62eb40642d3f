/*
 * Talks to a model server over HTTP with libcurl, in the chat-completions format. A request body
 * goes through `post` and `perform` to a sink, which either collects the whole answer or cuts it
 * into lines for the `StreamAssembler`. The assembler joins the pieces of text, reasoning and tool
 * calls into one completion while the new pieces go out as events. An `Exchange` carries the state
 * of one transfer between curl's callbacks and the code that judges the outcome. The outcome
 * checks depend on their order, because a sink that stops the transfer also leaves a curl error
 * behind.
 */
#include "agent/llm.hpp"

#include "core/base64.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <utility>

#include <time.h>

#include <curl/curl.h>
#include <simdjson.h>

#include "core/coords.hpp"
#include "core/time.hpp"
#include "core/url.hpp"
#include "core/utf8.hpp"

namespace plenk::llm {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectTimeout = 20s;
// This bounds a whole one-shot reply, from connecting to the last byte. A streamed reply has no
// such limit and is watched for stalls instead.
constexpr auto kCompleteTimeout = 600s;
constexpr auto kModelsTimeout = 20s;
// How often a streamed transfer looks at the cancel flag while nothing arrives.
constexpr int kCancelPollMs = 50;
// Bounds on what a misbehaving server can make us hold. A whole body (a one-shot reply, a model
// list) has room for a reply of the longest text with its JSON around it.
constexpr std::size_t kErrorBodyCap = 1 << 20;
constexpr std::size_t kBodyCap = std::size_t{16} << 20;
constexpr std::size_t kLineCap = std::size_t{16} << 20;
constexpr std::size_t kErrorMessageChars = 600;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "plenk: %s\n", what);
  std::abort();
}

void global_init() {
  // The library's global setup has to come before any handle is made, and clients may be created
  // on several threads, so it runs exactly once.
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal("http client");
  });
}

// Invalid UTF-8 in a string becomes U+FFFD here; the default handler of `dump` would throw
// instead.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The result points into `object`, so it lasts no longer than that value. A value that is no
// object, including a discarded parse, has no keys, which lets callers chain lookups without
// checking types first.
const json* find(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_at(const json& object, const char* key) {
  const json* v = find(object, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// A negative number, a fraction or a number written as a string counts as absent. `copy_value`
// keeps its integers in the form this test expects.
std::optional<std::uint64_t> unsigned_at(const json& object, const char* key) {
  const json* v = find(object, key);
  if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
  return std::nullopt;
}

// A decoding error's text without the library's "[json.exception...] " tag.
std::string parse_error_text(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}


// Redirects are not followed, so a 3xx answer counts as a failure too.
bool success(long status) { return status >= 200 && status <= 299; }

// A monotonic clock for the stall watch, read for every piece of a stream: its few milliseconds of
// resolution cost a fraction of reading the precise one.
std::chrono::nanoseconds coarse_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A time limit for messages: "600 s", or "250 ms" when it is no whole number of seconds.
std::string duration_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }
  // Appending copies the text and returns null on failure without touching the old list, so `list`
  // is replaced only once the result is known.
  void add(const std::string& header) {
    curl_slist* grown = curl_slist_append(list, header.c_str());
    if (!grown) fatal("http client");
    list = grown;
  }
};

// Receives the bytes of a 2xx body as they arrive; returns false to stop reading.
using Sink = std::function<bool(std::string_view)>;

// Asked while a transfer runs, also while nothing arrives; true ends the transfer.
using Watch = std::function<bool()>;

// One HTTP exchange and what came of it.
struct Exchange {
  CURL* easy = nullptr;
  const Sink* sink = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  const Watch* watch = nullptr;
  // Stays 0 until an answer's status is known; after the transfer, 0 means that the server gave
  // none.
  long status = 0;
  std::string error_body;
  bool stopped = false;    // the sink asked to stop
  bool cancelled = false;  // the cancel flag stopped the transfer
  bool halted = false;     // the watch stopped the transfer
  CURLcode code = CURLE_OK;
  // Curl writes its detailed message here during the transfer, so the exchange must stay in place
  // while `perform` runs.
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  [[nodiscard]] bool cancel_requested() const { return cancel && cancel->load(std::memory_order_relaxed); }
  [[nodiscard]] bool watched() const { return cancel || watch; }

  // True when the transfer must end now: the user cancelled, or the watch says so.
  bool must_stop() {
    // Cancelling is looked at first, so it wins when the watch would end the transfer at the same
    // moment.
    if (cancel_requested()) {
      cancelled = true;
      return true;
    }
    if (watch && (*watch)()) {
      halted = true;
      return true;
    }
    return false;
  }

  [[nodiscard]] std::string transport_error() const {
    // The buffer holds the specific reason when curl gave one; otherwise the general text of the
    // code has to do.
    if (error_buffer[0] != '\0') return std::string(error_buffer.data());
    return curl_easy_strerror(code);
  }
};

// Curl's callback for body bytes. The status decides where they go: a 2xx body to the sink, any
// other into `error_body`. Returning fewer bytes than were given makes curl end the transfer with
// a write error, which is how each early stop here works.
std::size_t on_write(char* data, std::size_t, std::size_t size, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  if (x.status == 0) curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &x.status);
  if (!success(x.status)) {
    // Enough of an error body for its message; an endless one is cut off.
    std::size_t room = kErrorBodyCap - x.error_body.size();
    // With 1,048,000 bytes held, the room is 576: of 1,000 new bytes 576 are kept and the transfer
    // ends. The status is still outside 2xx, so `post` reports the server's error and not the
    // broken transfer.
    x.error_body.append(data, std::min(room, size));
    return size <= room ? size : 0;
  }
  if (x.cancel_requested()) {
    x.cancelled = true;
    return 0;
  }
  if (!(*x.sink)(std::string_view(data, size))) {
    x.stopped = true;
    return 0;
  }
  return size;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero result makes curl abort the transfer.
  return static_cast<Exchange*>(user)->must_stop() ? 1 : 0;
}

// Runs the exchange to its end. With a cancel flag or a watch, waits in short slices and stops as
// soon as the flag is set or the watch says so, even while the server sends nothing.
void perform(Exchange& x) {
  CURL* easy = x.easy;
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, x.error_buffer.data());
  // With nothing to watch, a plain blocking call will do; its length is then bounded only by the
  // handle's own timeouts.
  if (!x.watched()) {
    x.code = curl_easy_perform(easy);
  } else {
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &x);
    CURLM* multi = curl_multi_init();
    if (!multi) fatal("http client");
    curl_multi_add_handle(multi, easy);
    int running = 1;
    x.code = CURLE_OK;
    bool finished = false;
    while (!finished) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        // A failure of the multi handle itself yields no result for the transfer, so a code is set
        // here to keep it from passing as a success.
        x.code = CURLE_OUT_OF_MEMORY;
        break;
      }
      int queued = 0;
      // `curl_multi_perform` reports only on the multi handle. The transfer's own result arrives
      // through this queue, so it is read before the loop may end on `running`.
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          x.code = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      // Leaving here keeps `code` at `CURLE_OK`, since no result was queued. Callers must
      // therefore look at `cancelled` and `halted`, or at their own flags, before they trust the
      // code.
      if (x.must_stop()) break;
      // Returns early when the socket has something to do, so the slice delays only the next look
      // at the flags and not the data.
      curl_multi_poll(multi, nullptr, 0, kCancelPollMs, nullptr);
    }
    // The easy handle belongs to the `HttpClient` and outlives this multi handle, so it is
    // detached before the cleanup.
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
  }
  // An answer without a body never reaches `on_write`, so its status is fetched here. It remains 0
  // when no answer came.
  if (x.status == 0) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &x.status);
  // The handle may outlive the exchange, so it must not keep a pointer to the exchange's buffer.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
}

void add_bearer(HeaderList& headers, const std::optional<std::string>& api_key) {
  if (api_key && !api_key->empty()) headers.add("Authorization: Bearer " + *api_key);
}

// "model server returned {status}: {message}" for an answer outside 2xx.
std::string server_error(const Exchange& x) {
  std::string message;
  std::string mended;
  // Parsing without exceptions turns a body that is no JSON into a discarded value, in which
  // `find` sees no keys. An HTML error page thus falls through to its first 600 characters. A 404
  // with {"error":{"message":"no such model"}} gives "model server returned 404 Not Found: no such
  // model".
  json body = json::parse(utf8::json_readable(x.error_body, mended), nullptr, false);
  const json* error = find(body, "error");
  if (const std::string* text = error ? string_at(*error, "message") : nullptr) {
    message = *text;
  } else {
    message = std::string(utf8::first_chars(x.error_body, kErrorMessageChars));
  }
  return "model server returned " + status_text(x.status) + ": " + message;
}

std::string unreachable(const ProviderConfig& config, const Exchange& x) {
  return "could not reach the model server at " + url::without_secrets(config.base_url) + ": " + x.transport_error();
}

// POSTs a chat-completions body. `sink` gets the 2xx body; the result is empty on success, else
// an error text. A transfer that broke after a 2xx answer began is left to the caller (the
// returned exchange tells).
struct Posted {
  Exchange exchange;
  std::optional<std::string> error;
};

// Fills `out` in place because curl's callbacks hold a pointer to its exchange throughout the
// transfer. No `error` means only that a 2xx answer began or that the watch ended the transfer;
// the caller still has to check `code` and whatever its sink recorded.
void post(const ProviderConfig& config, const json& body, HttpClient& http, const Sink& sink,
          const std::atomic<bool>* cancel, Posted& out, const Watch* watch = nullptr) {
  CURL* easy = static_cast<CURL*>(http.handle());
  std::string url = endpoint_url(config.base_url, "chat/completions");
  std::string payload = dump(body);
  HeaderList headers;
  headers.add("Content-Type: application/json");
  // A header with no value removes the one curl would add itself, so a large body is sent without
  // first waiting for a "100 Continue".
  headers.add("Expect:");
  add_bearer(headers, config.api_key);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  // Curl keeps this pointer and does not copy the data, so `payload` must live until `perform`
  // returns.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  Exchange& x = out.exchange;
  x.easy = easy;
  x.sink = &sink;
  x.cancel = cancel;
  x.watch = watch;
  perform(x);
  // The list is freed when this function returns, so the handle must let go of it first.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  // A transfer stopped before the server answered also has status 0. Testing the stops first keeps
  // it from being reported as an unreachable server.
  if (x.cancelled) {
    out.error = "cancelled";
  } else if (x.halted) {
    // The caller's watch ended it and says why.
  } else if (x.status == 0) {
    out.error = unreachable(config, x);
  } else if (!success(x.status)) {
    out.error = server_error(x);
  }
}

// Collects a whole body up to the cap.
struct BodyCollector {
  std::string body;
  bool overflow = false;
  bool operator()(std::string_view data) {
    // The piece that would pass the cap is refused whole, and the flag lets the caller tell this
    // stop from a network failure.
    if (body.size() + data.size() > kBodyCap) {
      overflow = true;
      return false;
    }
    body.append(data);
    return true;
  }
};

// The id given to a tool call the server sent without one.
std::string generated_call_id(std::size_t number) {
  // The number separates the calls of one reply, and the time separates those of different
  // replies.
  return "call_" + std::to_string(number) + "_" + std::to_string(now_ms());
}

// Stream lines are decoded with a fast validating parser that keeps only what a chunk is read for
// (the error, the usage and the first choice's reason, delta and message), copied into a small
// JSON value. Anything it refuses is left to the general parser, which has the last word.
simdjson::dom::parser& line_parser() {
  // Each thread keeps its own parser and so reuses its buffers from line to line. Parsed elements
  // point into the parser and are void after its next parse, which is why `decode_chunk` copies
  // what it keeps.
  thread_local simdjson::dom::parser parser;
  return parser;
}

// Copies an element with everything below it. Each unchecked getter is valid because its case has
// already settled the type. Of a key that appears twice, the last value stays.
json copy_value(simdjson::dom::element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::ARRAY: {
      json a = json::array();
      simdjson::dom::array list = e.get_array().value_unsafe();
      for (simdjson::dom::element v : list) a.push_back(copy_value(v));
      return a;
    }
    case element_type::OBJECT: {
      json o = json::object();
      simdjson::dom::object fields = e.get_object().value_unsafe();
      for (auto field : fields) o[std::string(field.key)] = copy_value(field.value);
      return o;
    }
    case element_type::INT64: {
      std::int64_t v = e.get_int64().value_unsafe();
      // The fast parser calls 5 a signed integer, while the general one stores it as unsigned.
      // Converting it here makes both paths look the same to `unsigned_at`, which would otherwise
      // ignore token counts and call indexes.
      return v >= 0 ? json(static_cast<std::uint64_t>(v)) : json(v);
    }
    case element_type::UINT64: return json(e.get_uint64().value_unsafe());
    case element_type::DOUBLE: return json(e.get_double().value_unsafe());
    case element_type::STRING: return json(std::string(e.get_string().value_unsafe()));
    case element_type::BOOL: return json(e.get_bool().value_unsafe());
    case element_type::NULL_VALUE: break;
  }
  return json(nullptr);
}

json copy_choice(simdjson::dom::element choice) {
  // A choice of the wrong type is passed on as it is, so `chunk` treats it just as it would after
  // the general parser.
  if (!choice.is_object()) return copy_value(choice);
  json o = json::object();
  simdjson::dom::object fields = choice.get_object().value_unsafe();
  for (auto field : fields) {
    if (field.key == "finish_reason" || field.key == "delta" || field.key == "message") {
      o[std::string(field.key)] = copy_value(field.value);
    }
  }
  return o;
}

// The parts of one chunk that the assembler reads; false when the fast parser refuses the text.
bool decode_chunk(std::string_view payload, std::string& padded, json& out) {
  // The parser reads in wide blocks and may touch bytes past the text. It is told not to make its
  // own padded copy, so the string must have that spare capacity. The caller passes the same
  // string each time, which saves allocating for every line.
  padded.reserve(payload.size() + simdjson::SIMDJSON_PADDING);
  padded.assign(payload);
  simdjson::dom::element root;
  if (line_parser().parse(padded.data(), padded.size(), false).get(root) != simdjson::SUCCESS) return false;
  // Valid JSON that is no object becomes null: `chunk` finds nothing in it, and the general parser
  // need not try again.
  if (!root.is_object()) {
    out = nullptr;
    return true;
  }
  out = json::object();
  simdjson::dom::object fields = root.get_object().value_unsafe();
  for (auto field : fields) {
    if (field.key == "error" || field.key == "usage") {
      out[std::string(field.key)] = copy_value(field.value);
    } else if (field.key == "choices") {
      json& choices = out["choices"];
      if (!field.value.is_array()) {
        choices = copy_value(field.value);
        continue;
      }
      choices = json::array();
      simdjson::dom::array list = field.value.get_array().value_unsafe();
      // Only the first choice is read later, so the others are not copied. An empty list stays
      // empty and does not count as a choice.
      if (list.begin() != list.end()) choices.push_back(copy_choice(*list.begin()));
    }
  }
  return true;
}

// Moves the text out of the deltas, so their strings must not be used afterwards.
void send_deltas(const agent::EventSender& events, std::vector<Delta>& deltas) {
  for (Delta& d : deltas) {
    if (d.kind == Delta::Kind::Text) {
      events.send(agent::ev::Text{std::move(d.text)});
    } else {
      events.send(agent::ev::Thinking{std::move(d.text)});
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Streamed replies

StreamAssembler::LineResult StreamAssembler::line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // Blank lines, comments and other event-stream fields lead to an empty result. In "data: [DONE]"
  // the payload after the prefix is the end marker.
  if (text.size() < 5 || !text.starts_with("data:")) return {};
  std::string_view payload = utf8::trim_spaces(text.substr(5));
  if (payload == "[DONE]") return {{}, true};
  // A piece of text cut inside a surrogate pair (some servers' JSON writers escape its half alone) keeps the rest of
  // the chunk: the half reads as U+FFFD.
  std::string mended;
  payload = utf8::json_readable(payload, mended);
  json value;
  if (!decode_chunk(payload, padded_, value)) {
    value = json::parse(payload, nullptr, false);
    // A line neither parser can read is skipped, and the stream goes on with the next one.
    if (value.is_discarded()) return {};
  }
  return {chunk(value), false};
}

bool StreamAssembler::fits(std::size_t held, std::size_t more, std::size_t limit, std::string_view what) {
  // Written as a subtraction so that `held + more` cannot wrap around. With a limit of 10 and 8
  // held, 2 more fit, while 3 fail because 8 is greater than 10 - 3.
  if (more <= limit && held <= limit - more) return true;
  // The first limit passed is the one reported.
  if (!overflow_) overflow_ = std::string(what) + " passed " + size_text(limit);
  return false;
}

// Adds one decoded chunk to the reply and returns just the new text and reasoning, for showing at
// once. Tool calls are only gathered, since their arguments arrive in fragments that can't be used
// before the end. Each piece is checked with `fits` before it is added, and a refusal ends the
// chunk with the deltas gathered so far.
std::vector<Delta> StreamAssembler::chunk(const json& value) {
  std::vector<Delta> deltas;
  // Past a limit the reply is lost anyway; nothing more is taken.
  if (overflow_) return deltas;
  if (const json* error = find(value, "error")) {
    const std::string* message = string_at(*error, "message");
    // An error inside the stream travels as a finish reason with this prefix, by which `stream`
    // recognises it after the reply has ended.
    finish_reason_ = "error: " + (message ? *message : dump(*error));
  }
  if (const json* usage = find(value, "usage"); usage && !usage->is_null()) {
    // Counts replace earlier ones and are not summed, so the last chunk that carries a count
    // decides.
    if (auto n = unsigned_at(*usage, "prompt_tokens")) prompt_tokens_ = *n;
    if (auto n = unsigned_at(*usage, "completion_tokens")) completion_tokens_ = *n;
  }
  const json* choices = find(value, "choices");
  // A chunk that carries only usage commonly has an empty list of choices; it ends here and does
  // not mark the reply as having one.
  if (!choices || !choices->is_array() || choices->empty()) return deltas;
  chosen_ = true;
  const json& first = (*choices)[0];
  // Chunks before the last usually carry null here, which is no string and leaves the stored
  // reason alone.
  if (const std::string* reason = string_at(first, "finish_reason")) finish_reason_ = *reason;
  const json* inc = find(first, "delta");
  // A server may send a whole message in place of a delta; it is then taken in the same way.
  if (!inc || !inc->is_object()) inc = find(first, "message");
  if (!inc || !inc->is_object()) return deltas;

  if (const std::string* content = string_at(*inc, "content"); content && !content->empty()) {
    if (!fits(text_.size(), content->size(), limits_.text, "the reply's text")) return deltas;
    text_ += *content;
    deltas.push_back({Delta::Kind::Text, *content});
  }
  const std::string* thinking = string_at(*inc, "reasoning_content");
  // The second field is read only when the first gives nothing, so a server that fills both does
  // not get its reasoning doubled.
  if (!thinking || thinking->empty()) thinking = string_at(*inc, "reasoning");
  if (thinking && !thinking->empty()) {
    if (!fits(reasoning_.size(), thinking->size(), limits_.text, "the reply's reasoning")) return deltas;
    reasoning_ += *thinking;
    deltas.push_back({Delta::Kind::Thinking, *thinking});
  }
  const json* calls = find(*inc, "tool_calls");
  if (!calls || !calls->is_array()) return deltas;
  for (std::size_t k = 0; k < calls->size(); ++k) {
    const json& entry = (*calls)[k];
    // An entry without an index takes its place in this chunk's list, so two such entries become
    // calls 0 and 1. Later pieces with the same index join the same call.
    const std::uint64_t index = unsigned_at(entry, "index").value_or(k);
    // Calls are told apart by their index, whatever its value; a reply of more calls than a model makes at once
    // is refused as a whole, never run in part.
    auto at = calls_.find(index);
    if (at == calls_.end()) {
      if (calls_.size() >= limits_.tool_calls) {
        if (!overflow_) overflow_ = "the reply held more than " + std::to_string(limits_.tool_calls) + " tool calls";
        return deltas;
      }
      at = calls_.emplace(index, ToolCall{}).first;
    }
    ToolCall& call = at->second;
    if (const std::string* id = string_at(entry, "id"); id && !id->empty()) {
      // An id replaces the earlier one and is not appended, so its own size is all that counts
      // against the limit.
      if (!fits(0, id->size(), limits_.arguments, "a tool call's id")) return deltas;
      call.id = *id;
    }
    const json* function = find(entry, "function");
    if (!function) continue;
    // A piece of the call's name or arguments, within the call's limit and the reply's.
    const auto take = [&](std::string& field, std::string_view piece) {
      // Name and arguments share one limit per call, and `calls_bytes_` adds up all calls of the
      // reply. Both checks come before the append, so a refused piece changes neither the field
      // nor the sum.
      if (!fits(call.name.size() + call.arguments.size(), piece.size(), limits_.arguments,
                "a tool call's name and arguments") ||
          !fits(calls_bytes_, piece.size(), limits_.calls, "the reply's tool calls")) {
        return false;
      }
      field += piece;
      calls_bytes_ += piece.size();
      return true;
    };
    // Fragments are joined as they come: "get_" followed by "view" makes "get_view".
    if (const std::string* name = string_at(*function, "name"); name && !take(call.name, *name)) return deltas;
    if (const json* args = find(*function, "arguments")) {
      if (args->is_string()) {
        if (!take(call.arguments, args->get_ref<const std::string&>())) return deltas;
      } else if (!args->is_null()) {
        // Some servers send the arguments as an object and not as text. A call holds them as text,
        // so they are written back to JSON.
        if (!take(call.arguments, dump(*args))) return deltas;
      }
    }
  }
  return deltas;
}

// Tells why a finished reply can't be used, or nothing when it can. `finish` silently leaves out
// calls without a name, so `stream` needs this check to notice them.
std::optional<std::string> StreamAssembler::unusable() const {
  if (!chosen_) return "the reply held no choices";
  if (std::ranges::any_of(calls_, [](const auto& call) { return call.second.name.empty(); }))
    return "the reply held a tool call without a name";
  return std::nullopt;
}

// Builds the completion from copies, leaving the assembler as it was, so `unusable` can still be
// asked afterwards.
Completion StreamAssembler::finish() const {
  Completion out;
  out.text = text_;
  out.reasoning = reasoning_;
  out.finish_reason = finish_reason_;
  out.prompt_tokens = prompt_tokens_;
  out.completion_tokens = completion_tokens_;
  for (const auto& [index, call] : calls_) {
    if (call.name.empty()) continue;
    ToolCall kept = call;
    // Numbering starts at 1 and counts the calls already kept, so a skipped call leaves no gap.
    if (kept.id.empty()) kept.id = generated_call_id(out.tool_calls.size() + 1);
    // A call without parameters may come with no arguments at all; an empty object keeps the text
    // valid JSON.
    if (utf8::trim_spaces(kept.arguments).empty()) kept.arguments = "{}";
    out.tool_calls.push_back(std::move(kept));
  }
  // Some servers end with "stop", or give no reason, although the reply holds calls. Other
  // reasons, such as "length", are kept because they say something about the reply that would be
  // lost.
  if (!out.tool_calls.empty() && (!out.finish_reason || *out.finish_reason == "stop")) {
    out.finish_reason = "tool_calls";
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Clients and requests

HttpClient::HttpClient(std::optional<std::chrono::seconds> timeout) : timeout_(timeout) {
  global_init();
  CURL* easy = curl_easy_init();
  if (!easy) fatal("http client");
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // The address comes from the configuration; curl would otherwise also accept schemes such as
  // file.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout / 1ms));
  if (timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(*timeout / 1ms));
  handle_ = easy;
}

// The source is left without a handle, so its destructor has nothing to free and the handle has
// one owner.
HttpClient::HttpClient(HttpClient&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), timeout_(other.timeout_) {}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
  // The handle held until now passes to `other` and is freed with it. Swapping also makes
  // assignment to itself harmless.
  std::swap(handle_, other.handle_);
  std::swap(timeout_, other.timeout_);
  return *this;
}

HttpClient::~HttpClient() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

HttpClient client(std::optional<std::chrono::seconds> timeout) { return HttpClient(timeout); }

std::expected<std::string, std::string> request(const ProviderConfig& config, const json& body,
                                                std::optional<std::chrono::seconds> timeout,
                                                const agent::CancelFlag& cancel) {
  HttpClient http = client(timeout);
  BodyCollector collector;
  // A `Sink` stores a copy of what it is given. The reference makes it write into this collector,
  // whose body and overflow flag are read below.
  Sink sink = std::ref(collector);
  Posted posted;
  post(config, body, http, sink, cancel.get(), posted);
  if (posted.error) return std::unexpected(std::move(*posted.error));
  const Exchange& x = posted.exchange;
  // An overflow stops the transfer and so also leaves a write error in `code`; checking it first
  // gives the real reason.
  if (collector.overflow) return std::unexpected("bad response from model server: response too large");
  if (x.code != CURLE_OK) return std::unexpected("bad response from model server: " + x.transport_error());
  return std::move(collector.body);
}

// Runs one streamed reply. The sink cuts the body into lines, `take_line` feeds each to the
// assembler and sends its deltas on, and the watch ends a stream that makes no progress. Events
// already sent are not taken back, so a call that returns an error may have shown part of a reply.
std::expected<Completion, std::string> stream(const ProviderConfig& config, const json& messages,
                                              const json& tools, const agent::CancelFlag& cancel,
                                              const agent::EventSender& events, const agent::ModelLimits& limits) {
  json body = {{"model", config.model},
               {"messages", messages},
               {"stream", true},
               {"stream_options", {{"include_usage", true}}}};
  if (tools.is_array() && !tools.empty()) {
    body["tools"] = tools;
    body["tool_choice"] = "auto";
  }
  // These two settings go only to a local server: a cap of 8192 tokens on the reply and the switch
  // for thinking, which is a field outside the common request format.
  if (agent::is_local_endpoint(config.base_url)) {
    body["max_tokens"] = 8192;
    body["chat_template_kwargs"] = {{"enable_thinking", agent::local_thinking()}};
  }

  HttpClient http = client(std::nullopt);

  const std::atomic<bool>* flag = cancel.get();
  StreamAssembler assembler(limits);
  std::string line;
  bool done = false;
  bool too_long = false;
  bool cancelled = false;
  // The reply has no overall time limit, but a stream that adds nothing to it for the stall time
  // (silent, or only keep-alives, comments and counts) has stalled.
  std::chrono::nanoseconds last_progress = coarse_now();
  std::size_t progress = 0;
  bool stalled = false;
  const Watch watch = [&] {
    // Once set, the flag stays set, so the reason is still known after the transfer has ended.
    stalled = stalled || coarse_now() - last_progress >= limits.stall;
    return stalled;
  };
  // Handles the complete line in `line` and empties it. False stops the stream for one of three
  // reasons: cancelled, end marker reached or a limit passed. The code after the transfer tells
  // them apart by their own flags.
  auto take_line = [&] {
    if (flag && flag->load(std::memory_order_relaxed)) {
      cancelled = true;
      return false;
    }
    auto result = assembler.line(line);
    line.clear();
    send_deltas(events, result.deltas);
    done = result.done;
    // Only a growing reply moves the clock forward, so a server that sends a comment each second
    // still runs into the stall limit.
    if (assembler.assembled() != progress) {
      progress = assembler.assembled();
      last_progress = coarse_now();
    }
    return !done && !assembler.overflow();
  };
  Sink sink = [&](std::string_view data) {
    if (watch()) return false;
    // Pieces of the body do not end where lines do. From "data: a\nda" the first line is taken at
    // once, and "da" waits in `line` for the next piece.
    while (!data.empty()) {
      std::size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        line.append(data);
        // Without this bound, a body that never sends a line feed would grow `line` without end.
        if (line.size() > kLineCap) {
          too_long = true;
          return false;
        }
        return true;
      }
      line.append(data.substr(0, nl + 1));
      data.remove_prefix(nl + 1);
      if (!take_line()) return false;
    }
    return true;
  };
  Posted posted;
  post(config, body, http, sink, flag, posted, &watch);
  if (posted.error) return std::unexpected(std::move(*posted.error));
  const Exchange& x = posted.exchange;
  auto past_limit = [&] { return std::unexpected("bad response from model server: " + *assembler.overflow()); };
  // `take_line` noticed this cancel and stopped through the sink, so `post` saw only a sink that
  // wanted no more and set no error.
  if (cancelled) return std::unexpected("cancelled");
  if (assembler.overflow()) return past_limit();
  if (stalled) {
    return std::unexpected("stream interrupted: nothing new from the model server for " + duration_text(limits.stall));
  }
  if (too_long) return std::unexpected("stream interrupted: line too long");
  // Stopping at the end marker also leaves a write error in `code`, so a finished reply must not
  // be judged by it. The stops tested above would show up here as a vague transport error if this
  // came first.
  if (x.code != CURLE_OK && !done) return std::unexpected("stream interrupted: " + x.transport_error());
  // The body may end without a final line break.
  if (!done && !line.empty() && !take_line()) {
    if (cancelled) return std::unexpected("cancelled");
    if (assembler.overflow()) return past_limit();
  }
  // A body that ends before the end marker or a finish reason was cut off: half a reply is no answer.
  if (!done && !assembler.finish_reason()) {
    return std::unexpected(std::string("stream interrupted: the reply ended before it was finished"));
  }

  Completion completion = assembler.finish();
  if (completion.finish_reason && completion.finish_reason->starts_with("error: ")) {
    // The prefix is 7 characters long, so "error: overloaded" becomes "model error: overloaded".
    return std::unexpected("model error: " + completion.finish_reason->substr(7));
  }
  // A reply with nothing in it, or with a call that can't be run, fails like any bad answer (and is asked for
  // once more) rather than ending the turn as if the model had finished.
  if (auto why = assembler.unusable()) return std::unexpected("bad response from model server: " + *why);
  return completion;
}

// Asks for one whole reply without streaming, so nothing is shown while it runs. Only the first
// choice's text and the token counts are kept. An answer without them is no error here: the counts
// become 0, and the text stays as a new `Reply` has it.
std::expected<Reply, std::string> complete_with(const ProviderConfig& config, const json& messages,
                                                std::optional<std::uint32_t> max_tokens, bool no_thinking,
                                                const agent::CancelFlag& cancel) {
  json body = {{"model", config.model}, {"messages", messages}, {"stream", false}, {"temperature", 0.1}};
  if (max_tokens) body["max_tokens"] = *max_tokens;
  if (no_thinking) body["chat_template_kwargs"] = {{"enable_thinking", false}};
  auto text = request(config, body, kCompleteTimeout, cancel);
  if (!text) return std::unexpected(std::move(text.error()));
  json value;
  try {
    std::string mended;
    // Unlike the stream, which skips a bad line, this has a single body, so a parse failure ends
    // the call with the parser's message.
    value = json::parse(utf8::json_readable(*text, mended));
  } catch (const json::exception& e) {
    return std::unexpected("bad response from model server: " + parse_error_text(e));
  }
  Reply reply;
  const json* choices = find(value, "choices");
  if (choices && choices->is_array() && !choices->empty()) {
    const json* message = find((*choices)[0], "message");
    if (const std::string* content = message ? string_at(*message, "content") : nullptr) reply.text = *content;
  }
  if (const json* usage = find(value, "usage")) {
    reply.prompt_tokens = unsigned_at(*usage, "prompt_tokens").value_or(0);
    reply.completion_tokens = unsigned_at(*usage, "completion_tokens").value_or(0);
  }
  // The caller passes no limits, so the default text limit applies; the cap on the body bounds
  // only the JSON as a whole.
  if (const std::size_t limit = agent::ModelLimits{}.text; reply.text.size() > limit) {
    return std::unexpected("bad response from model server: the reply's text passed " + size_text(limit));
  }
  return reply;
}

// Puts the picture into the message itself as a data URL, so the server need not fetch it. Base64
// adds a third to the size: 300 bytes of PNG become 400 characters.
json image_part(std::span<const std::uint8_t> png, std::string_view model) {
  json image = {{"url", "data:image/png;base64," + base64::encode(png)}};
  if (coords::wants_original_detail(model)) image["detail"] = "original";
  return {{"type", "image_url"}, {"image_url", std::move(image)}};
}

// Lists the names a server offers. There is no cancel flag or watch, so the calling thread blocks
// until the answer is complete or the 20 seconds are over.
std::expected<std::vector<std::string>, std::string> models(std::string_view base_url,
                                                            const std::optional<std::string>& api_key) {
  const std::string address = endpoint_url(base_url, "models");
  HttpClient http = client(kModelsTimeout);
  CURL* easy = static_cast<CURL*>(http.handle());
  HeaderList headers;
  add_bearer(headers, api_key);
  curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  BodyCollector collector;
  Sink sink = std::ref(collector);
  Exchange x;
  x.easy = easy;
  x.sink = &sink;
  perform(x);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  // The address appears in the error texts below, so it is first stripped of secrets it may
  // contain.
  const std::string shown = url::without_secrets(address);
  if (x.status == 0) return std::unexpected("could not reach " + shown + ": " + x.transport_error());
  if (!success(x.status)) return std::unexpected(shown + " returned " + status_text(x.status));
  // As in `request`, the overflow comes before `code`, because it causes a curl error of its own.
  if (collector.overflow) return std::unexpected(shown + ": response too large");
  if (x.code != CURLE_OK) return std::unexpected("could not reach " + shown + ": " + x.transport_error());

  json value;
  try {
    std::string mended;
    value = json::parse(utf8::json_readable(collector.body, mended));
  } catch (const json::exception& e) {
    return std::unexpected(parse_error_text(e));
  }
  const json* list = find(value, "data");
  // Servers differ in the key that holds the list. When neither key holds an array, the result is
  // an empty list and not an error.
  if (!list) list = find(value, "models");
  std::vector<std::string> ids;
  if (!list || !list->is_array()) return ids;
  for (const json& entry : *list) {
    // The first of these keys that is present decides, even when its value is no string; the entry
    // is then left out. An entry with id "a" and name "b" gives "a".
    for (const char* key : {"id", "name", "model"}) {
      if (const json* v = find(entry, key)) {
        if (v->is_string()) ids.push_back(v->get<std::string>());
        break;
      }
    }
  }
  return ids;
}

// ---------------------------------------------------------------------------------------------
// Small helpers

std::string size_text(std::size_t bytes) {
  // Uses a larger unit only when it divides evenly, so no size is rounded: 16777216 gives "16
  // MiB", 2048 gives "2 KiB" and 1536 gives "1536 bytes". Zero divides evenly by everything and is
  // excluded, or it would read "0 MiB".
  if (bytes != 0 && bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes != 0 && bytes % (std::size_t{1} << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string status_text(long status) {
  static constexpr std::pair<long, const char*> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + reason;
  }
  // A code outside the table is shown as the bare number, for example "599".
  return std::to_string(status);
}

std::string endpoint_url(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  // With its trailing slashes gone, a base ending in "/v1//" joined with "models" ends in
  // "/v1/models". `path` is given without a leading slash, as one is added here.
  std::string url(base_url);
  url += '/';
  url += path;
  return url;
}

}  // namespace plenk::llm
