// Streaming cost of the chat client: a scripted server on 127.0.0.1 sends a long reply of small
// server-sent-event chunks; the client parses every line, forwards each fragment as an event to a
// consumer thread, and the reply goes into a chat session whose request list is then rebuilt.
// The consumer either blocks on the channel like the command-line agent ("blocking") or drains it
// every 16 ms like the desktop program's frame ("frame").
//   bench-llm_stream [chunks] [runs] [blocking|frame]
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/llm.hpp"
#include "agent/session.hpp"
#include "agent/tests/fake/fake_chat_server.hpp"

using namespace plenk;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double process_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A reply like a hosted model's: mostly short text fragments, some reasoning, a tool call split
// over many chunks, then the usage chunk.
fake::Reply long_reply(std::size_t chunks) {
  std::vector<json> events;
  events.reserve(chunks + 2);
  for (std::size_t i = 0; i < chunks; ++i) {
    if (i % 10 == 0) {
      events.push_back(fake::sse::reasoning(" think"));
    } else if (i % 50 == 7) {
      events.push_back(fake::sse::tool_call(static_cast<int>(i / 5000), i % 5000 == 7 ? "call_x" : "",
                                            i % 5000 == 7 ? "count" : "", "{\"k\":1}"));
    } else {
      events.push_back(fake::sse::content(" word"));
    }
  }
  events.push_back(fake::sse::finish("stop"));
  events.push_back(fake::sse::usage(1000, chunks));
  // The fields a hosted service puts into every chunk.
  for (json& e : events) {
    e["id"] = "chatcmpl-9abcDEFghiJKLmnoPQRstu";
    e["created"] = 1700000000;
    e["model"] = "gpt-4o-mini-2024-07-18";
    e["system_fingerprint"] = "fp_44709d6fcb";
    if (!e["choices"].empty()) e["choices"][0]["logprobs"] = nullptr;
  }
  return fake::Reply::events(events);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t chunks = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  const bool frame_consumer = argc > 3 && std::string(argv[3]) == "frame";

  fake::Server server;
  if (!server.listening()) {
    std::fprintf(stderr, "could not start the chat server\n");
    return 1;
  }
  agent::ProviderConfig config{server.base_url(), "bench-model", std::string("sk-bench"), 32768, true};
  session::ChatSession chat;
  chat.messages.push_back(session::msg::User{"count the doors", std::nullopt});

  std::vector<double> client_us, consumer_us, process_us, wall_ms;
  std::size_t events_seen = 0;
  for (int run = 0; run < runs; ++run) {
    server.push(long_reply(chunks));
    auto [tx, rx] = make_channel<agent::AgentEvent>();
    double consumer_cpu = 0;
    std::size_t seen = 0;
    std::thread consumer([&, receiver = std::move(rx)]() mutable {
      double c0 = thread_cpu_us();
      std::string text;
      auto take = [&](const agent::AgentEvent& e) {
        if (auto* t = std::get_if<agent::ev::Text>(&e)) text += t->text;
        ++seen;
      };
      if (frame_consumer) {
        while (!receiver.disconnected()) {
          for (const auto& e : receiver.drain()) take(e);
          std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
      } else {
        while (auto e = receiver.recv()) take(*e);
      }
      consumer_cpu = thread_cpu_us() - c0;
    });
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    double p0 = process_cpu_us();
    auto t0 = Clock::now();
    double c0 = thread_cpu_us();
    json messages = chat.api_messages("You are a bench.", config.model, true);
    auto completion = llm::stream(config, messages, json::array(), cancel, tx);
    if (!completion) {
      std::fprintf(stderr, "stream failed: %s\n", completion.error().c_str());
      return 1;
    }
    {
      session::ChatSession next = chat;
      next.messages.push_back(session::msg::Assistant{completion->text, completion->reasoning, completion->tool_calls});
      next.completion_tokens += completion->completion_tokens;
      volatile std::uint64_t estimate = session::estimate_tokens(next.api_messages("You are a bench.", config.model, true));
      (void)estimate;
    }
    double c1 = thread_cpu_us();
    tx.reset();
    consumer.join();
    wall_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    process_us.push_back(process_cpu_us() - p0);
    client_us.push_back(c1 - c0);
    consumer_us.push_back(consumer_cpu);
    events_seen = seen;
  }
  // The line parser alone, on the same lines.
  std::vector<double> parse_us;
  {
    auto reply = long_reply(chunks);
    for (int run = 0; run < runs; ++run) {
      llm::StreamAssembler assembler;
      std::size_t deltas = 0;
      double c0 = thread_cpu_us();
      for (const auto& step : reply.steps) deltas += assembler.line(step.bytes).deltas.size();
      volatile std::size_t sink = deltas + assembler.finish().tool_calls.size();
      (void)sink;
      parse_us.push_back(thread_cpu_us() - c0);
    }
  }
  const double n = static_cast<double>(chunks);
  std::printf("chunks per reply: %zu, events per reply: %zu, runs: %d, consumer: %s\n", chunks, events_seen, runs,
              frame_consumer ? "frame" : "blocking");
  std::printf("client thread CPU:   %.2f us/chunk (median)\n", median(client_us) / n);
  std::printf("consumer thread CPU: %.2f us/chunk (median)\n", median(consumer_us) / n);
  std::printf("whole process CPU:   %.2f us/chunk (median, includes the server)\n", median(process_us) / n);
  std::printf("line parsing alone:   %.2f us/chunk (median)\n", median(parse_us) / n);
  std::printf("wall time:           %.1f ms per reply (median)\n", median(wall_ms));
  return 0;
}
