// add_marks of 500 marks in one call on a 36 x 24 in sheet that already holds 5,000 marks of the same
// takeoff item: the whole call through `tools::call` (view lookup, box conversion, category lookup,
// duplicate check, the undoable edit, the recount and the check render), and the longest time that
// another thread (the desktop program's frame) had to wait for the document lock meanwhile.
//   bench-add_marks [rounds]
#include "plenk_build_paths.hpp"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/tools/dispatch.hpp"
#include "agent/tools/render.hpp"
#include "cpu_time.hpp"

using namespace plenk;
using plenk::bench::cpu_ms;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kPageW = 2592, kPageH = 1728;
constexpr int kExisting = 5000;
constexpr int kAdded = 500;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// 5,000 marks of 12 x 12 pt on a 100 x 50 grid of the sheet, all in one category.
TakeoffData existing_takeoff() {
  TakeoffData data;
  Category c;
  c.id = "c_outlets";
  c.name = "Duplex Outlet";
  c.color = "#4CC2FF";
  c.kind = CategoryKind::Count;
  data.categories.push_back(c);
  for (int i = 0; i < kExisting; ++i) {
    Mark m;
    m.id = "m_old_" + std::to_string(i);
    m.category_id = c.id;
    m.page = 1;
    m.x = (20.0 + 25.0 * (i % 100)) / kPageW;
    m.y = (20.0 + 32.0 * (i / 100)) / kPageH;
    m.w = 12 / kPageW;
    m.h = 12 / kPageH;
    m.source = Source::Ai;
    m.meta.author = "AI";
    data.marks.push_back(m);
  }
  return data;
}

// 500 boxes between the existing marks (pixels of a whole-sheet view at 1 px per point).
json new_boxes() {
  json boxes = json::array();
  for (int i = 0; i < kAdded; ++i) {
    const double x = 20.0 + 25.0 * (i % 100) + 12.5;
    const double y = 20.0 + 32.0 * (i / 100) + 16;
    boxes.push_back({x, y, x + 10, y + 10});
  }
  return boxes;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  const auto pdf = std::filesystem::path(PLENK_FIXTURES_DIR) / "vector.pdf";
  const TakeoffData start = existing_takeoff();
  const json args = {{"view", "v1"}, {"boxes", new_boxes()}, {"category", "Duplex Outlet"}};

  std::vector<double> call_ms, wait_ms, check_ms, check_cpu;
  std::size_t added = 0, images = 0;
  for (int r = 0; r < rounds; ++r) {
    auto drawing = Drawing::open(pdf);
    if (!drawing) {
      std::fprintf(stderr, "bench-add_marks: %s\n", drawing.error().message().c_str());
      return 1;
    }
    auto doc = std::make_shared<SharedDocument>(Document(start, {{kPageW, kPageH}}, "bench"));
    tools::ToolCtx ctx(doc, std::move(*drawing), "gpt-4o", std::nullopt);
    ctx.register_view(1, {0, 0, 1, 1}, static_cast<std::uint32_t>(kPageW), static_cast<std::uint32_t>(kPageH));

    // Another thread takes the lock over and over, as the desktop frame does, and keeps its longest wait.
    std::atomic<bool> stop{false};
    double longest_wait = 0;
    std::thread frame([&] {
      while (!stop.load()) {
        const auto t0 = Clock::now();
        { auto guard = doc->lock(); }
        longest_wait = std::max(longest_wait, ms_since(t0));
        std::this_thread::yield();
      }
    });
    const auto t0 = Clock::now();
    auto out = tools::call(ctx, "add_marks", args);
    call_ms.push_back(ms_since(t0));
    stop = true;
    frame.join();
    wait_ms.push_back(longest_wait);
    if (!out) {
      std::fprintf(stderr, "bench-add_marks: %s\n", out.error().c_str());
      return 1;
    }
    added = doc->lock()->data.marks.size() - kExisting;
    images = out->images.size();
    // The check render alone, once more for the same marks.
    std::vector<std::string> ids;
    for (std::size_t i = kExisting; i < kExisting + added; ++i) ids.push_back(doc->lock()->data.marks[i].id);
    const auto c0 = Clock::now();
    const double cpu0 = cpu_ms();
    auto again = tools::render::evidence(ctx, 1, ids, "add_marks");
    check_ms.push_back(again ? ms_since(c0) : 0.0);
    check_cpu.push_back(cpu_ms() - cpu0);
  }
  std::printf("add_marks: %d boxes in one call onto a 36 x 24 in page holding %d marks (median of %d rounds)\n",
              kAdded, kExisting, rounds);
  std::printf("  marks added %zu, check renders %zu\n", added, images);
  std::printf("  whole call                         %8.2f ms  (target < 50 ms)\n", median(call_ms));
  std::printf("    of which the check render        %8.2f ms (cpu on all threads %.2f ms; the page render kept)\n",
              median(check_ms), median(check_cpu));
  std::printf("  longest wait of another thread     %8.2f ms  (target < 5 ms)\n", median(wait_ms));
  return 0;
}
