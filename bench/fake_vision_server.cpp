// The scripted vision model, run by hand to point the programs at it.
//   bench-fake_vision_server [--port N] [--scenario file.json]
// The scenario file holds {"latency_ms": 500, "faults": [{"request": 3, "kind": "status", "status": 503}, ...]}
// (see fake::VisionScenario::from_json). Runs until interrupted.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/tests/fake/fake_vision_server.hpp"

using nlohmann::json;
namespace fake = plenk::fake;

int main(int argc, char** argv) {
  int port = 0;
  std::string scenario_path;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--port") && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--scenario") && i + 1 < argc) {
      scenario_path = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--scenario file.json]\n", argv[0]);
      return 2;
    }
  }
  json scenario = json::object();
  if (!scenario_path.empty()) {
    std::ifstream in(scenario_path);
    std::stringstream text;
    text << in.rdbuf();
    scenario = json::parse(text.str(), nullptr, false);
    if (!in || scenario.is_discarded() || !scenario.is_object()) {
      std::fprintf(stderr, "cannot read the scenario %s\n", scenario_path.c_str());
      return 1;
    }
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // the server's threads inherit the mask

  fake::VisionServer server(fake::VisionScenario::from_json(scenario), port);
  if (!server.listening()) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("%s\n", server.base_url().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop_signals, &signal);
  std::printf("%zu requests, at most %zu at once\n", server.requests(), server.most_in_flight());
  return 0;
}
