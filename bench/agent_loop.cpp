// The built-in agent loop's own cost per step: a whole turn of 200 model calls, each asking for
// one tool, against a scripted server on 127.0.0.1 that answers at once. The model's share is
// measured by sending the very same requests again with the chat client alone; what is left is
// the loop: building and estimating the message list, the chat bookkeeping, the tool dispatch
// and its result handling, and the events. Both sides are measured as CPU time of the whole
// process (server included, the same work on both sides) and as wall time.
//   bench-agent_loop [tool] [runs]      tool: a catalogue name (default get_drawing)
#include "plenk_build_paths.hpp"
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/llm.hpp"
#include "agent/tests/fake/fake_chat_server.hpp"
#include "agent/turn.hpp"

using namespace plenk;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string tool = argc > 1 ? argv[1] : "get_drawing";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string pdf = std::string(PLENK_FIXTURES_DIR) + "/drawing-set.pdf";

  std::vector<double> turn_ms, model_ms, overhead_us, turn_cpu, model_cpu, overhead_cpu_us;
  std::uint32_t steps = 0;
  for (int run = 0; run < runs; ++run) {
    fake::Server server;
    if (!server.listening()) {
      std::fprintf(stderr, "could not start the chat server\n");
      return 1;
    }
    server.push(fake::Reply::answer("Checking.", {{tool, "{}"}}, 1200, 20));
    server.set_loop(true);
    agent::ProviderConfig config{server.base_url(), "bench-model", std::nullopt, 1000000, true};
    auto doc = std::make_shared<SharedDocument>(Document(TakeoffData{}, std::vector<PageSize>(6, {612, 792}), "AI"));
    auto chat = std::make_shared<session::GuardedSession>();

    auto t0 = Clock::now();
    const double cpu0 = process_cpu_ms();
    agent::TurnHandle handle =
        agent::start_turn(chat, agent::AgentContext{std::nullopt, pdf, {}, config, 1, doc}, "count the doors");
    while (auto e = handle.events.recv()) {
      if (auto* done = std::get_if<agent::ev::Done>(&*e)) steps = done->steps;
    }
    const double turn = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const double turn_cpu_ms = process_cpu_ms() - cpu0;

    // The same requests through the client alone: the model's share of the turn.
    std::vector<json> bodies;
    for (const auto& r : server.requests()) bodies.push_back(r.json());
    auto [tx, rx] = make_channel<agent::AgentEvent>();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto m0 = Clock::now();
    const double mcpu0 = process_cpu_ms();
    for (const json& body : bodies) {
      auto reply = llm::stream(config, body["messages"], body["tools"], cancel, tx);
      if (!reply) {
        std::fprintf(stderr, "replay failed: %s\n", reply.error().c_str());
        return 1;
      }
      rx.drain();
    }
    const double model = std::chrono::duration<double, std::milli>(Clock::now() - m0).count();
    const double model_cpu_ms = process_cpu_ms() - mcpu0;
    turn_cpu.push_back(turn_cpu_ms);
    model_cpu.push_back(model_cpu_ms);
    overhead_cpu_us.push_back((turn_cpu_ms - model_cpu_ms) * 1000.0 / std::max<std::uint32_t>(steps, 1));
    turn_ms.push_back(turn);
    model_ms.push_back(model);
    overhead_us.push_back((turn - model) * 1000.0 / std::max<std::uint32_t>(steps, 1));
  }
  std::printf("tool per step: %s, steps per turn: %u, runs: %d\n", tool.c_str(), steps, runs);
  std::printf("whole turn:         %.1f ms wall, %.1f ms CPU (medians)\n", median(turn_ms), median(turn_cpu));
  std::printf("model calls alone:  %.1f ms wall, %.1f ms CPU (medians, the same requests replayed)\n",
              median(model_ms), median(model_cpu));
  std::printf("loop overhead:      %.3f ms wall, %.3f ms CPU per step (medians)\n", median(overhead_us) / 1000.0,
              median(overhead_cpu_us) / 1000.0);
  std::printf("whole step:         %.3f ms wall (median turn / steps, model call included)\n",
              median(turn_ms) / std::max<std::uint32_t>(steps, 1));
  return 0;
}
