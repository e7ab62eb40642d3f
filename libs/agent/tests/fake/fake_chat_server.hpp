// A scripted OpenAI-compatible chat server on 127.0.0.1 for tests and benchmarks.
//
// It answers POST ".../chat/completions" with the next queued reply (streamed as server-sent
// events in chunked transfer, or as a plain body) and GET ".../models" with the next queued model
// list, and records every request it got. A reply is a list of steps: bytes to send, pauses, a
// stall that holds the connection open without sending, and an early close that drops the
// connection in the middle of the body.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace plenk::fake {

// One step of a reply's body.
struct Step {
  enum class Kind { Send, Pause, Stall, Close };
  Kind kind = Kind::Send;
  std::string bytes;                   // Send
  std::chrono::milliseconds pause{0};  // Pause

  static Step send(std::string bytes) { return {Kind::Send, std::move(bytes), {}}; }
  static Step wait(std::chrono::milliseconds ms) { return {Kind::Pause, {}, ms}; }
  // Sends nothing more until the server stops or `release_stalls` is called, then ends the body.
  static Step stall() { return {Kind::Stall, {}, {}}; }
  // Drops the connection without ending the body.
  static Step close() { return {Kind::Close, {}, {}}; }
};

// One scripted answer.
struct Reply {
  int status = 200;
  std::string content_type = "text/event-stream";
  std::vector<Step> steps;

  // A stream of "data:" events, one per chunk, ended by "data: [DONE]" when `done`.
  static Reply events(const std::vector<nlohmann::json>& chunks, bool done = true);
  // A whole JSON body.
  static Reply json_body(const nlohmann::json& body, int status = 200);
  // A whole text body.
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  // A streamed model answer: `text` (when not empty), one tool call per (name, arguments) pair with the ids
  // "call_1", "call_2", ..., the finish reason ("tool_calls" or "stop") and the usage chunk.
  static Reply answer(const std::string& text, const std::vector<std::pair<std::string, std::string>>& calls = {},
                      std::uint64_t prompt_tokens = 10, std::uint64_t completion_tokens = 5);

  // Reads the scenario form of a reply:
  //   {"status": 200, "content_type": "...",
  //    "chunks": [chunk objects...], "done": true,          -> Reply::events
  //    "body": string or JSON value,                         -> a whole body
  //    "steps": [{"data": chunk} | {"raw": "text"} | {"pause_ms": n} | {"stall": true} | {"close": true}]}
  static Reply from_json(const nlohmann::json& scenario);
};

// Builders of stream chunks and events.
namespace sse {
// "data: " + compact JSON + "\n\n".
std::string event(const nlohmann::json& chunk);
inline constexpr const char* kDone = "data: [DONE]\n\n";
nlohmann::json content(const std::string& text);
nlohmann::json reasoning(const std::string& text, const std::string& key = "reasoning_content");
// A tool-call increment; empty texts and a negative index are left out of the chunk.
nlohmann::json tool_call(int index, const std::string& id, const std::string& name, const std::string& arguments);
nlohmann::json finish(const std::string& reason);
// The usage-only last chunk ("choices": []).
nlohmann::json usage(std::uint64_t prompt_tokens, std::uint64_t completion_tokens);
// A whole non-streamed completion.
nlohmann::json completion(const std::string& text, std::uint64_t prompt_tokens = 0,
                          std::uint64_t completion_tokens = 0);
}  // namespace sse

// A request the server got.
struct Recorded {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  [[nodiscard]] std::optional<std::string> header(const std::string& name) const;
  [[nodiscard]] nlohmann::json json() const;
};

class Server {
 public:
  // Binds a free port of 127.0.0.1 (or `port` when not 0) and starts serving.
  explicit Server(int port = 0);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] bool listening() const { return port_ > 0; }
  // "http://127.0.0.1:{port}/v1"
  [[nodiscard]] std::string base_url() const;

  // Queues the answer to the next chat-completions request. With none queued the server answers
  // 500 with an error body.
  void push(Reply reply);
  // Queues the answer to the next model-list request; with none queued the list holds "fake-model".
  void push_models(Reply reply);
  // Replays the queues in a circle instead of using each reply once (for runs by hand).
  void set_loop(bool loop);

  [[nodiscard]] std::vector<Recorded> requests() const;
  // Waits until at least `count` requests arrived; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Ends every stall now (their bodies end normally).
  void release_stalls();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace plenk::fake
