// The scripted chat server, run by hand to point the programs at it.
//   bench-fake_chat_server [--port N] [--scenario file.json]
// The scenario file holds {"chat": [reply, ...], "models": [reply, ...], "loop": true}; each reply is
// in the form fake::Reply::from_json reads. Without a scenario every chat request is answered with a
// short streamed greeting. Runs until interrupted.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/tests/fake/fake_chat_server.hpp"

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
  json scenario = {{"loop", true},
                   {"chat", json::array({{{"chunks", json::array({fake::sse::content("Hello from the fake "),
                                                                  fake::sse::content("chat server."),
                                                                  fake::sse::usage(10, 5)})}}})}};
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

  fake::Server server(port);
  if (!server.listening()) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  try {
    server.set_loop(scenario.value("loop", true));
    for (const json& r : scenario.value("chat", json::array())) server.push(fake::Reply::from_json(r));
    for (const json& r : scenario.value("models", json::array())) server.push_models(fake::Reply::from_json(r));
  } catch (const json::exception& e) {
    std::fprintf(stderr, "bad scenario: %s\n", e.what());
    return 1;
  }
  std::printf("%s\n", server.base_url().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop_signals, &signal);
  std::printf("%zu requests served\n", server.requests().size());
  return 0;
}
