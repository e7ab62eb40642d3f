// Cost of one undo snapshot and one full recompute on a large takeoff:
// 50,000 marks and 10,000 measurements over 20 pages with page scales and viewports.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <malloc.h>
#include <random>
#include <string>
#include <vector>

#include "core/doc.hpp"

namespace {

using plenk::Document;
using plenk::TakeoffData;

// Positions come from a fixed seed, while ids come from new_id. The categories are made first
// because marks and measurements refer to them by those generated ids.
TakeoffData big_takeoff() {
  constexpr std::uint32_t kPages = 20;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> frac(0.05, 0.9);
  TakeoffData t;
  for (int c = 0; c < 40; ++c) {
    plenk::Category cat;
    cat.id = plenk::new_id("c");
    cat.name = "Item " + std::to_string(c);
    cat.color = "#4CC2FF";
    cat.kind = static_cast<plenk::CategoryKind>(c % 3);
    t.categories.push_back(cat);
  }
  for (std::uint32_t p = 1; p <= kPages; ++p) {
    plenk::PageScale s;
    s.page = p;
    s.p1 = {0.1, 0.1};
    s.p2 = {0.4, 0.1};
    s.distance = 30;
    s.unit = "ft";
    t.page_scales.push_back(s);
    // The viewports overlap: the first spans 0 to 0.3 on both axes, the second 0.1 to 0.4. Their
    // distances run from 5 to 9 over the page's own reference points, so no viewport has the same
    // scale as its page, which uses 30.
    for (int v = 0; v < 5; ++v) {
      plenk::Viewport vp;
      vp.id = plenk::new_id("vp");
      vp.page = p;
      vp.name = "Detail " + std::to_string(v);
      vp.x = 0.1 * v;
      vp.y = 0.1 * v;
      vp.w = 0.3;
      vp.h = 0.3;
      vp.scale = s;
      vp.scale.distance = 5 + v;
      t.viewports.push_back(vp);
    }
  }
  for (int i = 0; i < 50'000; ++i) {
    plenk::Mark m;
    m.id = plenk::new_id("m");
    // Because 20 divides 40, the 2,500 marks of a page fall into just two categories: page 1 gets
    // items 0 and 20.
    m.category_id = t.categories[i % 40].id;
    m.page = 1 + i % kPages;
    m.x = frac(rng);
    m.y = frac(rng);
    m.w = 0.01;
    m.h = 0.01;
    m.source = i % 2 ? plenk::Source::Ai : plenk::Source::User;
    m.meta.author = "Estimator";
    m.meta.created_at = 1'700'000'000'000;
    m.meta.modified_at = 1'700'000'000'000;
    t.marks.push_back(std::move(m));
  }
  for (int i = 0; i < 10'000; ++i) {
    plenk::Measurement m;
    m.id = plenk::new_id("ms");
    m.page = 1 + i % kPages;
    m.type = static_cast<plenk::MeasurementType>(i % 3);
    m.category_id = t.categories[i % 40].id;
    // An angle takes exactly three points; the other types get 4 to 8, so the point lists vary in
    // length.
    const int n = m.type == plenk::MeasurementType::Angle ? 3 : 4 + i % 5;
    for (int k = 0; k < n; ++k) m.points.push_back({frac(rng), frac(rng)});
    if (m.type == plenk::MeasurementType::Area && i % 4 == 0) {
      m.cutouts.push_back({{0.2, 0.2}, {0.3, 0.2}, {0.3, 0.3}});
      m.depth = 0.5;
    }
    m.meta.author = "Estimator";
    m.meta.created_at = 1'700'000'000'000;
    t.measurements.push_back(std::move(m));
  }
  return t;
}

// Times each call of f on its own and returns the middle value; for an even count that is the
// upper of the two middle ones, such as the 11th of 20. Needs at least one run. Whatever f changes
// carries over into the next call.
template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}


// Bytes in use on the heap.
std::size_t heap_bytes() { return mallinfo2().uordblks; }

}  // namespace

// The timings share one document, so their order matters: each starts from the state and the undo
// history that the ones before it left.
int main() {
  // One size per page: the 20 has to follow kPages in big_takeoff.
  std::vector<plenk::PageSize> sizes(20, {2592.0, 1728.0});  // 36 x 24 inch sheets
  Document doc(big_takeoff(), sizes, "Estimator");
  std::printf("takeoff: %zu marks, %zu measurements, %zu viewports\n", doc.data.marks.size(),
              doc.data.measurements.size(), doc.data.viewports.size());

  // The first step has no earlier one to share with: a full copy.
  const double first = median_ms(1, [&] { doc.push_undo("First"); });

  // The usual case: a step after an edit that moved one mark.
  std::vector<double> after_move;
  // Read after the first step, which keeps its full copy out of the per-step figure.
  const std::size_t heap0 = heap_bytes();
  for (int i = 0; i < 50; ++i) {
    // The stride of 997 picks a different mark each time and ends at index 48,853, within the
    // 50,000. The move and after_change run outside the timer, so the sample is push_undo alone.
    doc.data.translate_ids({doc.data.marks[static_cast<std::size_t>(i) * 997].id}, 0.001, 0.0);
    doc.after_change();
    after_move.push_back(median_ms(1, [&] { doc.push_undo("Move"); }));
  }
  const double per_step_kb = static_cast<double>(heap_bytes() - heap0) / 50.0 / 1024.0;
  std::sort(after_move.begin(), after_move.end());

  const double recompute = median_ms(25, [&] { doc.recompute(); });
  const double edit = median_ms(25, [&] {
    doc.edit("Move", [](TakeoffData& t) { t.translate_ids({t.marks[100].id}, 0.001, 0.0); });
  });
  const double undo = median_ms(20, [&] { doc.undo(); });
  // Replays the steps that the line above has just undone, so it must come right after it and use
  // no more runs.
  const double redo = median_ms(20, [&] { doc.redo(); });

  std::printf("push_undo, first step (full copy):   %8.3f ms\n", first);
  std::printf("push_undo after a one-mark move:     %8.3f ms median, %.3f ms max of 50 (target < 20 ms)\n",
              after_move[after_move.size() / 2], after_move.back());
  std::printf("memory per such step:                %8.1f KiB\n", per_step_kb);
  std::printf("recompute (all measurements):        %8.3f ms median of 25 (target < 10 ms)\n", recompute);
  std::printf("edit (step + move + recompute):      %8.3f ms median of 25\n", edit);
  std::printf("undo / redo:                         %8.3f / %.3f ms median of 20\n", undo, redo);
  return 0;
}
