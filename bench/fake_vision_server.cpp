// The scripted vision model, run by hand to point the programs at it.
//   bench-fake_vision_server [--port N] [--scenario file.json]
// The scenario file holds {"latency_ms": 500, "faults": [{"request": 3, "kind": "status", "status": 503}, ...]}
// (see fake::VisionScenario::from_json). Runs until interrupted.

#include <cstdio>
#include <variant>

#include "fake_server_main.hpp"
#include "agent/tests/fake/fake_vision_server.hpp"

using nlohmann::json;
namespace fake = plenk::fake;

int main(int argc, char** argv) {
  auto parsed = fake_main::parse(argc, argv, json::object());
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const int port = std::get<fake_main::Options>(parsed).port;
  const json scenario = std::get<fake_main::Options>(parsed).scenario;
  const fake_main::StopSignals stop_signals;  // before the server starts, so its threads inherit the mask

  fake::VisionServer server(fake::VisionScenario::from_json(scenario), port);
  if (!server.listening()) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("%s\n", server.base_url().c_str());
  std::fflush(stdout);
  stop_signals.wait();
  std::printf("%zu requests, at most %zu at once\n", server.requests(), server.most_in_flight());
  return 0;
}
