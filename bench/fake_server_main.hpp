// What the hand-run fake servers share: their command line, the scenario file and waiting for Ctrl+C.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <variant>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace fake_main {

struct Options {
  int port = 0;
  nlohmann::json scenario;  // the file's object, or the default given
};

// Reads "[--port N] [--scenario file.json]"; on a wrong command line or an unreadable scenario it says why and
// gives the exit status instead.
inline std::variant<Options, int> parse(int argc, char** argv, nlohmann::json default_scenario) {
  Options options{0, std::move(default_scenario)};
  std::string scenario_path;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--port") && i + 1 < argc) {
      options.port = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--scenario") && i + 1 < argc) {
      scenario_path = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--scenario file.json]\n", argv[0]);
      return 2;
    }
  }
  if (!scenario_path.empty()) {
    std::ifstream in(scenario_path);
    std::stringstream text;
    text << in.rdbuf();
    options.scenario = nlohmann::json::parse(text.str(), nullptr, false);
    if (!in || options.scenario.is_discarded() || !options.scenario.is_object()) {
      std::fprintf(stderr, "cannot read the scenario %s\n", scenario_path.c_str());
      return 1;
    }
  }
  return options;
}

// Blocks SIGINT and SIGTERM in this thread and every thread started after it; `wait` then returns on either.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  void wait() const {
    int signal = 0;
    sigwait(&set_, &signal);
  }

 private:
  sigset_t set_{};
};

}  // namespace fake_main
