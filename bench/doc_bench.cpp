// Cost of one undo snapshot and one full recompute on a large takeoff:
// 50,000 marks and 10,000 measurements over 20 pages with page scales and viewports.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/doc.hpp"

namespace {

using plenk::Document;
using plenk::TakeoffData;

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

}  // namespace

int main() {
  std::vector<plenk::PageSize> sizes(20, {2592.0, 1728.0});  // 36 x 24 inch sheets
  Document doc(big_takeoff(), sizes, "Estimator");
  std::printf("takeoff: %zu marks, %zu measurements, %zu viewports\n", doc.data.marks.size(),
              doc.data.measurements.size(), doc.data.viewports.size());

  int step = 0;
  const double snapshot = median_ms(25, [&] {
    doc.push_undo("Step " + std::to_string(step++));
  });
  // A typical edit between snapshots: one mark moves.
  const double edit = median_ms(25, [&] {
    doc.edit("Move", [](TakeoffData& t) { t.translate_ids({t.marks[100].id}, 0.001, 0.0); });
  });
  const double recompute = median_ms(25, [&] { doc.recompute(); });
  const double undo = median_ms(10, [&] { doc.undo(); });

  std::printf("push_undo (one snapshot):        %8.3f ms (median of 25; target < 20 ms)\n", snapshot);
  std::printf("recompute (all measurements):    %8.3f ms (median of 25; target < 10 ms)\n", recompute);
  std::printf("edit (snapshot + move + recompute): %5.3f ms (median of 25)\n", edit);
  std::printf("undo:                            %8.3f ms (median of 10)\n", undo);
  std::printf("undo steps held: %zu\n", doc.undo_stack.size());
  return 0;
}
