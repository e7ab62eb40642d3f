// Round trips through a running "plenk mcp": a ping, and get_drawing on the 200-page set, each a
// request line written to the server's standard input and its answer read back from its output.
// Targets: ping under 1 ms, get_drawing under 5 ms.
//   bench-mcp_roundtrip [round trips]
#include "plenk_build_paths.hpp"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "mcp_child.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
  double median_us = 0;
  double p90_us = 0;
  double min_us = 0;
};

Stats stats(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 9 / 10], us.front()};
}

// The wall time of `n` round trips of `request`, after a few unmeasured ones.
Stats round_trips(plenk::test::McpChild& server, const std::string& request, int n, std::string* answer = nullptr) {
  for (int i = 0; i < 5; ++i) {
    if (!server.ask(request)) {
      std::fprintf(stderr, "no answer to %s\n", request.c_str());
      std::exit(1);
    }
  }
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    auto line = server.ask(request);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!line) std::exit(1);
    if (answer) *answer = *line;
  }
  return stats(std::move(us));
}

void print(const char* what, const Stats& s, double target_us) {
  std::printf("%-34s median %8.1f us   p90 %8.1f us   min %8.1f us   target < %.0f us: %s\n", what, s.median_us,
              s.p90_us, s.min_us, target_us, s.median_us < target_us ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (std::getenv("PLENK_PDFIUM_DIR") == nullptr) setenv("PLENK_PDFIUM_DIR", PLENK_PDFIUM_DEV_DIR, 1);

  // A copy, so that the fixture never gets a takeoff file.
  const auto dir = std::filesystem::temp_directory_path() / ("plenk-bench-mcp-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto pdf = dir / "set-200.pdf";
  std::filesystem::copy_file(std::filesystem::path(PLENK_FIXTURES_DIR) / "set-200.pdf", pdf,
                             std::filesystem::copy_options::overwrite_existing);

  std::string answer;
  {
    const auto start = Clock::now();
    plenk::test::McpChild server(PLENK_CLI_PATH, std::vector<std::string>{"mcp", pdf.string()});
    auto first = server.ask(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    const double startup_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!first) return 1;
    std::printf("start with set-200.pdf to the initialize answer: %.1f ms\n", startup_ms);

    print("ping round trip", round_trips(server, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", n), 1000);
    print("get_drawing round trip (200 pages)",
          round_trips(server, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_drawing","arguments":{}}})",
                      std::max(1, n / 10), &answer),
          5000);
    server.finish();
  }
  std::printf("get_drawing answered %zu bytes: %.120s\n", answer.size(), answer.c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
