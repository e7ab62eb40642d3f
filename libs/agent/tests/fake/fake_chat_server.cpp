/*
 * Serves scripted chat-completion and model-list replies over HTTP on the loopback address, so
 * that a client can be tested against exact streams, delays and broken connections. A test queues
 * replies, each a list of steps; a request is recorded first, then takes the next reply from its
 * queue, and the steps are played in order. Handlers run on the HTTP library's threads and share
 * one state with the test under a mutex, with a condition variable that announces new requests,
 * released stalls and shutdown. Replies should be queued before the client asks, since an empty
 * queue gets a default answer at once.
 */
#include "agent/tests/fake/fake_chat_server.hpp"

#include <algorithm>
#include <cctype>

#include <httplib.h>

namespace plenk::fake {

using nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Replies and chunks

Reply Reply::events(const std::vector<json>& chunks, bool done) {
  // Turns each chunk into one send step. With done false the closing marker is left out, which
  // scripts a stream that ends without it.
  Reply r;
  for (const json& c : chunks) r.steps.push_back(Step::send(sse::event(c)));
  if (done) r.steps.push_back(Step::send(sse::kDone));
  return r;
}

Reply Reply::json_body(const nlohmann::json& body, int status) {
  return text(status, body.dump(), "application/json");
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.steps.push_back(Step::send(std::move(body)));
  return r;
}

// Builds a whole streamed reply in the order text, calls, finish reason, usage, end marker. Text
// with two calls gives six steps, and the calls get the ids call_1 and call_2.
Reply Reply::answer(const std::string& text, const std::vector<std::pair<std::string, std::string>>& calls,
                    std::uint64_t prompt_tokens, std::uint64_t completion_tokens) {
  std::vector<json> chunks;
  if (!text.empty()) chunks.push_back(sse::content(text));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    chunks.push_back(sse::tool_call(static_cast<int>(i), "call_" + std::to_string(i + 1), calls[i].first,
                                    calls[i].second));
  }
  chunks.push_back(sse::finish(calls.empty() ? "stop" : "tool_calls"));
  chunks.push_back(sse::usage(prompt_tokens, completion_tokens));
  return events(chunks);
}

// Reads a reply from a script. "chunks" takes precedence over "body", and "steps" are added after
// whichever of them was present.
Reply Reply::from_json(const nlohmann::json& s) {
  Reply r;
  int status = s.value("status", 200);
  if (auto it = s.find("chunks"); it != s.end()) {
    r = events(it->get<std::vector<nlohmann::json>>(), s.value("done", true));
  } else if (auto body = s.find("body"); body != s.end()) {
    r = body->is_string() ? text(status, body->get<std::string>()) : json_body(*body, status);
  }
  if (auto steps = s.find("steps"); steps != s.end()) {
    for (const nlohmann::json& step : *steps) {
      // One step object may hold several keys. They take effect in the order of these lines,
      // whatever their order in the script.
      if (step.contains("data")) r.steps.push_back(Step::send(sse::event(step["data"])));
      // Sent as it stands, without the event framing, so a script can produce split or malformed
      // events.
      if (step.contains("raw")) r.steps.push_back(Step::send(step["raw"].get<std::string>()));
      if (step.contains("pause_ms")) r.steps.push_back(Step::wait(std::chrono::milliseconds(step["pause_ms"].get<int>())));
      if (step.value("stall", false)) r.steps.push_back(Step::stall());
      if (step.value("close", false)) r.steps.push_back(Step::close());
    }
  }
  // Set again here because events() builds its reply with the default status.
  r.status = status;
  if (auto it = s.find("content_type"); it != s.end()) r.content_type = it->get<std::string>();
  return r;
}

namespace sse {

// The blank line ends the event. dump() without indentation escapes line breaks inside strings, so
// the chunk stays on one data line.
std::string event(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

static json choice_delta(json delta) {
  return {{"object", "chat.completion.chunk"},
          {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", nullptr}}})}};
}

json content(const std::string& text) { return choice_delta({{"content", text}}); }

// The caller names the field, so the same helper serves clients that expect different keys for
// reasoning text.
json reasoning(const std::string& text, const std::string& key) { return choice_delta({{key, text}}); }

// Leaves out a negative index and empty strings, so a call can be split over chunks: the first
// carries id and name, a later one only the index and more of the arguments.
json tool_call(int index, const std::string& id, const std::string& name, const std::string& arguments) {
  json call = json::object();
  if (index >= 0) call["index"] = index;
  if (!id.empty()) {
    call["id"] = id;
    call["type"] = "function";
  }
  json function = json::object();
  if (!name.empty()) function["name"] = name;
  if (!arguments.empty()) function["arguments"] = arguments;
  call["function"] = std::move(function);
  return choice_delta({{"tool_calls", json::array({std::move(call)})}});
}

json finish(const std::string& reason) {
  return {{"object", "chat.completion.chunk"},
          {"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", reason}}})}};
}

// The choices are empty here, so a client must not expect a first choice in every chunk. 123
// prompt and 7 completion tokens give a total of 130.
json usage(std::uint64_t prompt_tokens, std::uint64_t completion_tokens) {
  return {{"object", "chat.completion.chunk"},
          {"choices", json::array()},
          {"usage",
           {{"prompt_tokens", prompt_tokens},
            {"completion_tokens", completion_tokens},
            {"total_tokens", prompt_tokens + completion_tokens}}}};
}

json completion(const std::string& text, std::uint64_t prompt_tokens, std::uint64_t completion_tokens) {
  return {{"object", "chat.completion"},
          {"choices", json::array({{{"index", 0},
                                    {"message", {{"role", "assistant"}, {"content", text}}},
                                    {"finish_reason", "stop"}}})},
          {"usage", {{"prompt_tokens", prompt_tokens}, {"completion_tokens", completion_tokens}}}};
}

}  // namespace sse

// Compares names without regard to case, as HTTP requires, and returns the first match. The length
// check must come first because std::equal reads as many characters from name as key has.
std::optional<std::string> Recorded::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](unsigned char a, unsigned char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return value;
    }
  }
  return std::nullopt;
}

// A body that is not valid JSON gives a discarded value instead of an exception.
json Recorded::json() const { return nlohmann::json::parse(body, nullptr, false); }

// ---------------------------------------------------------------------------------------------
// The server

struct Server::State {
  httplib::Server http;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<Reply> chat;
  std::deque<Reply> models;
  std::vector<Recorded> requests;
  bool loop = false;
  bool stopping = false;
  std::uint64_t release_generation = 0;

  // Takes the front reply, or nothing when the queue is empty. With loop on, a copy goes to the
  // back, so A and B are served as A, B, A, B.
  std::optional<Reply> next(std::deque<Reply>& queue) {
    std::lock_guard lock(mutex);
    if (queue.empty()) return std::nullopt;
    Reply r = std::move(queue.front());
    queue.pop_front();
    if (loop) queue.push_back(r);
    return r;
  }

  // Copies the request before taking the lock, then wakes wait_for_requests().
  void record(const httplib::Request& req) {
    Recorded r{req.method, req.path, {}, req.body};
    for (const auto& [key, value] : req.headers) r.headers.emplace_back(key, value);
    {
      std::lock_guard lock(mutex);
      requests.push_back(std::move(r));
    }
    changed.notify_all();
  }

  // Waits until the stall ends (release, stop or the client going away); true to go on.
  bool stall(httplib::DataSink& sink) {
    std::unique_lock lock(mutex);
    // Remembering the number means a release ends only the stalls already waiting; one that begins
    // later needs a release of its own.
    std::uint64_t generation = release_generation;
    while (!stopping && generation == release_generation) {
      // A client that goes away notifies nobody, so the wait wakes every 20 ms to look at the
      // connection.
      changed.wait_for(lock, std::chrono::milliseconds(20));
      if (!sink.is_writable()) return false;
    }
    return !stopping;
  }

  // True once the full time has passed, false as soon as the server is stopping.
  bool pause(std::chrono::milliseconds ms) {
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, ms, [&] { return stopping; });
  }

  void answer(const Reply& reply, httplib::Response& res) {
    res.status = reply.status;
    // A single send goes out as an ordinary body with a known length. Anything else is streamed in
    // chunks.
    bool plain = reply.steps.size() == 1 && reply.steps[0].kind == Step::Kind::Send;
    if (plain) {
      res.set_content(reply.steps[0].bytes, reply.content_type.c_str());
      return;
    }
    // The steps are copied because the library calls this function after the handler has returned
    // and its reply is gone.
    res.set_chunked_content_provider(reply.content_type, [this, steps = reply.steps](std::size_t, httplib::DataSink& sink) {
      for (const Step& step : steps) {
        switch (step.kind) {
          case Step::Kind::Send:
            // In chunked encoding a chunk of length zero marks the end of the body, so empty bytes
            // are not written.
            if (!step.bytes.empty() && !sink.write(step.bytes.data(), step.bytes.size())) return false;
            break;
          case Step::Kind::Pause:
            if (!pause(step.pause)) return false;
            break;
          case Step::Kind::Stall:
            if (!stall(sink)) return false;
            break;
          case Step::Kind::Close:
            // Returning false breaks the connection off without the final chunk, so the client
            // sees a truncated reply.
            return false;
        }
      }
      sink.done();
      return true;
    });
  }
};

// The handlers keep a plain pointer to the state, which holds because the destructor joins the
// listening thread before the state is released. Port 0 picks a free port. If binding fails the
// port is -1 and no thread starts.
Server::Server(int port) : state_(std::make_shared<State>()) {
  State* s = state_.get();
  s->http.Post(R"(.*/chat/completions)", [s](const httplib::Request& req, httplib::Response& res) {
    s->record(req);
    if (auto reply = s->next(s->chat)) {
      s->answer(*reply, res);
    } else {
      // An unscripted request gets a 500 with a clear message, so it shows up in the test instead
      // of hanging.
      s->answer(Reply::json_body({{"error", {{"message", "no scripted reply"}}}}, 500), res);
    }
  });
  s->http.Get(R"(.*/models)", [s](const httplib::Request& req, httplib::Response& res) {
    s->record(req);
    if (auto reply = s->next(s->models)) {
      s->answer(*reply, res);
    } else {
      s->answer(Reply::json_body({{"object", "list"}, {"data", json::array({{{"id", "fake-model"}}})}}), res);
    }
  });
  if (port == 0) {
    port_ = s->http.bind_to_any_port("127.0.0.1");
  } else {
    port_ = s->http.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ > 0) {
    thread_ = std::thread([s] { s->http.listen_after_bind(); });
    while (!s->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Server::~Server() {
  {
    std::lock_guard lock(state_->mutex);
    // Set and announced before the HTTP server is stopped. Otherwise a handler in a stall would
    // keep waiting, and the join below with it.
    state_->stopping = true;
  }
  state_->changed.notify_all();
  state_->http.stop();
  if (thread_.joinable()) thread_.join();
}

std::string Server::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

void Server::push(Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->chat.push_back(std::move(reply));
}

void Server::push_models(Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->models.push_back(std::move(reply));
}

void Server::set_loop(bool loop) {
  std::lock_guard lock(state_->mutex);
  state_->loop = loop;
}

std::vector<Recorded> Server::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// Counts every request since the start, model lists included, so it returns at once if enough have
// already arrived. False means the time ran out.
bool Server::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

void Server::release_stalls() {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->release_generation;
  }
  state_->changed.notify_all();
}

}  // namespace plenk::fake
