// The scripted chat server, run by hand to point the programs at it.
//   bench-fake_chat_server [--port N] [--scenario file.json]
// The scenario file holds {"chat": [reply, ...], "models": [reply, ...], "loop": true}; each reply is
// in the form fake::Reply::from_json reads. Without a scenario every chat request is answered with a
// short streamed greeting. Runs until interrupted.

#include <cstdio>
#include <variant>

#include "fake_server_main.hpp"
#include "agent/tests/fake/fake_chat_server.hpp"

using nlohmann::json;
namespace fake = plenk::fake;

int main(int argc, char** argv) {
  auto parsed = fake_main::parse(argc, argv, json::object({{"loop", true},
                                 {"chat", json::array({{{"chunks", json::array({fake::sse::content("Hello from the fake "),
                                                                                fake::sse::content("chat server."),
                                                                                fake::sse::usage(10, 5)})}}})}}));
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const int port = std::get<fake_main::Options>(parsed).port;
  const json scenario = std::get<fake_main::Options>(parsed).scenario;
  const fake_main::StopSignals stop_signals;  // before the server starts, so its threads inherit the mask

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
  stop_signals.wait();
  std::printf("%zu requests served\n", server.requests().size());
  return 0;
}
