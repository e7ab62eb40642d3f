// The client of OpenAI-compatible chat servers: streamed completions with tools for the agent
// loop, one-shot completions for summaries and vision sweeps, image parts and model lists.
//
// Every call blocks on the caller's thread. Failures are error texts with fixed beginnings:
// "could not reach the model server at ", "model server returned ", "stream interrupted: ",
// "model error: ", "bad response from model server: ", and "cancelled" for the user's cancel.
// The API key only ever goes into the Authorization header: never into a log or an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent.hpp"

namespace plenk::llm {

using agent::ProviderConfig;

// One tool call of a reply; `arguments` is the JSON text of the arguments as the model wrote it.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  bool operator==(const ToolCall&) const = default;
};

// The result of one model call.
struct Completion {
  std::string text;
  std::string reasoning;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> finish_reason;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
};

// One increment of a streamed reply: a fragment of the reply text or of the reasoning.
struct Delta {
  enum class Kind { Text, Thinking };
  Kind kind = Kind::Text;
  std::string text;
  bool operator==(const Delta&) const = default;
};

// The state of one streamed reply, fed one server-sent-event line at a time. What it holds stays
// within the limits: a piece that would pass one is not taken, and `overflow` says which.
class StreamAssembler {
 public:
  struct LineResult {
    std::vector<Delta> deltas;
    bool done = false;
  };

  explicit StreamAssembler(const agent::ModelLimits& limits = {}) : limits_(limits) {}

  // One line of the event stream (its line break may still be attached).
  LineResult line(std::string_view text);
  // One decoded JSON chunk of the stream; returns its text and reasoning deltas.
  std::vector<Delta> chunk(const nlohmann::json& value);
  // The reply assembled so far: calls without a name dropped, missing ids and arguments filled.
  [[nodiscard]] Completion finish() const;

  [[nodiscard]] const std::optional<std::string>& finish_reason() const { return finish_reason_; }
  // Bytes of reply taken so far (text, reasoning, tool-call names and arguments): it grows only
  // when the stream brings something of the reply, not with keep-alives or counts.
  [[nodiscard]] std::size_t assembled() const { return text_.size() + reasoning_.size() + calls_bytes_; }
  // Why the reply went past a limit ("the reply's text passed 4 MiB"), once it did.
  [[nodiscard]] const std::optional<std::string>& overflow() const { return overflow_; }
  // Why a reply that arrived whole is still no answer: no chunk held a choice, or a tool call never got a name (the
  // model asked for something that can't be run or answered). None for a usable reply.
  [[nodiscard]] std::optional<std::string> unusable() const;

 private:
  // False, noting why, when `more` bytes on top of `held` would pass `limit`.
  bool fits(std::size_t held, std::size_t more, std::size_t limit, std::string_view what);

  agent::ModelLimits limits_;
  std::size_t calls_bytes_ = 0;
  std::optional<std::string> overflow_;
  std::string text_;
  std::string reasoning_;
  std::map<std::uint64_t, ToolCall> calls_;  // by their index in the stream
  std::optional<std::string> finish_reason_;
  bool chosen_ = false;  // a chunk held a choice
  std::uint64_t prompt_tokens_ = 0;
  std::uint64_t completion_tokens_ = 0;
  std::string padded_;  // the line being decoded, with room for the parser's padding
};

// A blocking HTTP client: one connection handle with an optional overall time-out and a
// connection time-out of 20 s.
class HttpClient {
 public:
  explicit HttpClient(std::optional<std::chrono::seconds> timeout);
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // The underlying libcurl easy handle.
  [[nodiscard]] void* handle() const { return handle_; }
  [[nodiscard]] std::optional<std::chrono::seconds> timeout() const { return timeout_; }

 private:
  void* handle_ = nullptr;
  std::optional<std::chrono::seconds> timeout_;
};

// A new client; failing to build one is a fatal program error.
HttpClient client(std::optional<std::chrono::seconds> timeout);

// POSTs `body` to the endpoint's "chat/completions" and returns the body of a 2xx answer. A set
// cancel flag stops the exchange within a fraction of a second with "cancelled".
std::expected<std::string, std::string> request(const ProviderConfig& config, const nlohmann::json& body,
                                                std::optional<std::chrono::seconds> timeout,
                                                const agent::CancelFlag& cancel = {});

// One streamed model call with tools. Text and reasoning fragments are sent as `Text` and
// `Thinking` events as they arrive; the cancel flag is watched while waiting and before every
// line, and a set flag returns "cancelled" within a fraction of a second. A reply that passes a
// limit, that adds nothing for the stall time, or whose body ends before "[DONE]" or a finish
// reason came is an error, never a complete answer.
std::expected<Completion, std::string> stream(const ProviderConfig& config, const nlohmann::json& messages,
                                              const nlohmann::json& tools, const agent::CancelFlag& cancel,
                                              const agent::EventSender& events,
                                              const agent::ModelLimits& limits = {});

// The answer of a one-shot model call.
struct Reply {
  std::string text;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
};

// One non-streamed model call (time-out 600 s); a set cancel flag ends it with "cancelled". A reply
// whose text passes the text limit is an error.
std::expected<Reply, std::string> complete_with(const ProviderConfig& config, const nlohmann::json& messages,
                                                std::optional<std::uint32_t> max_tokens, bool no_thinking,
                                                const agent::CancelFlag& cancel = {});

// The content part carrying a PNG image for the given model.
nlohmann::json image_part(std::span<const std::uint8_t> png, std::string_view model);

// The model ids the endpoint lists (GET "models", time-out 20 s).
std::expected<std::vector<std::string>, std::string> models(std::string_view base_url,
                                                            const std::optional<std::string>& api_key);


// A size for messages: "4 MiB", "64 KiB" or "100 bytes".
std::string size_text(std::size_t bytes);

// An HTTP status as "401 Unauthorized"; the number alone when it has no standard reason phrase.
std::string status_text(long status);

// The base URL without its trailing "/", a "/", and the path.
std::string endpoint_url(std::string_view base_url, std::string_view path);

}  // namespace plenk::llm
