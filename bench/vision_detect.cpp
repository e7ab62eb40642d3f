// A detect sweep of a 36 x 24 in sheet (54 tiles at 200 dpi) against the scripted vision model with a
// fixed latency per request: tile preparation time, requests in flight and total time against the
// ideal for the worker count.
//   bench-vision_detect [latency_ms=500] [runs=3]
#include "plenk_build_paths.hpp"
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "agent/tests/fake/fake_vision_server.hpp"
#include "agent/tools/vision.hpp"

using namespace plenk;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

tools::ToolCtx sheet_ctx(const std::string& base_url) {
  auto drawing = Drawing::open(std::filesystem::path(PLENK_FIXTURES_DIR) / "vision-sheet.pdf");
  if (!drawing) {
    std::fprintf(stderr, "cannot open the vision sheet: %s\n", drawing.error().message().c_str());
    std::exit(1);
  }
  auto doc = std::make_shared<SharedDocument>(Document(TakeoffData{}, {{2592, 1728}}, "Bench"));
  return tools::ToolCtx(doc, std::move(*drawing), "gpt-4o",
                        agent::ProviderConfig{base_url, "gpt-4o", std::nullopt, 32000, true});
}

}  // namespace

int main(int argc, char** argv) {
  const int latency_ms = argc > 1 ? std::atoi(argv[1]) : 500;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  fake::VisionScenario scenario;
  scenario.latency = std::chrono::milliseconds(latency_ms);

  // Tile preparation alone: render, fit and PNG-encode every tile.
  {
    fake::VisionServer server(scenario);
    auto ctx = sheet_ctx(server.base_url());
    std::vector<double> per_tile;
    std::size_t bytes = 0, count = 0;
    for (int r = 0; r < runs; ++r) {
      const auto t = Clock::now();
      auto made = tools::vision::tiles(ctx, 1, {0, 0, 1, 1}, 140, 200, 1000, 800);
      if (!made) return std::fprintf(stderr, "%s\n", made.error().c_str()), 1;
      count = made->size();
      bytes = 0;
      for (const auto& tile : *made) bytes += tile.image.size();
      per_tile.push_back(seconds_since(t) / static_cast<double>(count));
    }
    std::printf("tiles: %zu, preparation median %.1f ms per tile, %.0f KiB PNG per tile\n", count,
                median(per_tile) * 1000, bytes / 1024.0 / static_cast<double>(count));
  }

  // Whole sweeps. "127.1" reaches the same server but does not read as a local endpoint, so it gets
  // the remote worker count.
  for (const char* host : {"127.0.0.1", "127.1"}) {
    std::vector<double> totals;
    std::size_t in_flight = 0, requests = 0;
    double prep = 0;
    for (int r = 0; r < runs; ++r) {
      fake::VisionServer server(scenario);
      const std::string url = "http://" + std::string(host) + ":" + std::to_string(server.port()) + "/v1";
      auto ctx = sheet_ctx(url);
      const auto tp = Clock::now();
      (void)tools::vision::tiles(ctx, 1, {0, 0, 1, 1}, 140, 200, 1000, 800);
      prep = seconds_since(tp);
      tools::vision::DetectArgs args;
      args.category = "Outlets";
      args.symbol_hint = "red square";
      const auto t = Clock::now();
      auto out = tools::vision::detect(ctx, args);
      totals.push_back(seconds_since(t));
      if (!out) return std::fprintf(stderr, "detect failed: %s\n", out.error().c_str()), 1;
      in_flight = server.most_in_flight();
      requests = server.requests();
    }
    const unsigned workers = agent::is_local_endpoint(std::string("http://") + host) ? 2 : 6;
    const double waves = std::ceil(static_cast<double>(requests) / workers);
    const double ideal = prep + waves * latency_ms / 1000.0;
    const double total = median(totals);
    std::printf("%s: %u workers, %zu requests, most in flight %zu, total median %.2f s, ideal %.2f s "
                "(tiles %.2f s + %.0f waves x %d ms), ratio %.3f\n",
                host, workers, requests, in_flight, total, ideal, prep, waves, latency_ms, total / ideal);
  }
  return 0;
}
