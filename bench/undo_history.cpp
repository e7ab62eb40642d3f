// The undo history on a takeoff of 120,000 items (100,000 marks, 15,000 measurements, 5,000 annotations over 20
// pages): the memory that 200 mark / undo / redo cycles add, and the time of placing a mark, of undo and of redo at
// the Document level; then the same after another program's changes were taken in (undo applies the step's own
// changes onto the takeoff as it is).
// Runs without a window: build/release/bench/bench-undo_history
#include <malloc.h>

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
using Ms = std::chrono::duration<double, std::milli>;

constexpr std::uint32_t kPages = 20;

// The generator's seed is fixed, so runs of the same build draw the same coordinates and their
// timings can be compared.
TakeoffData takeoff_120k() {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> frac(0.05, 0.9);
  TakeoffData t;
  for (int c = 0; c < 40; ++c) {
    plenk::Category cat;
    cat.id = "c" + std::to_string(c);
    cat.name = "Item " + std::to_string(c);
    cat.color = "#4CC2FF";
    cat.kind = static_cast<plenk::CategoryKind>(c % 3);
    t.categories.push_back(cat);
  }
  for (std::uint32_t p = 1; p <= kPages; ++p) {
    // One scale for each page: two points 0.3 apart in x stand for 30 ft.
    plenk::PageScale s;
    s.page = p;
    s.p1 = {0.1, 0.1};
    s.p2 = {0.4, 0.1};
    s.distance = 30;
    s.unit = "ft";
    t.page_scales.push_back(s);
  }
  for (int i = 0; i < 100'000; ++i) {
    plenk::Mark m;
    m.id = plenk::new_id("m");
    // Category and page both follow from `i`: mark 0 goes to c0 on page 1, mark 20 to c20 on page
    // 1 again, mark 40 back to c0. That makes 2,500 marks for each category and 5,000 for each
    // page, and since 40 is a multiple of 20, a category's marks all lie on one page.
    m.category_id = t.categories[static_cast<std::size_t>(i % 40)].id;
    m.page = 1 + static_cast<std::uint32_t>(i) % kPages;
    m.x = frac(rng);
    m.y = frac(rng);
    m.w = m.h = 0.01;
    m.meta.author = "Estimator";
    m.meta.created_at = m.meta.modified_at = 1'700'000'000'000;
    t.marks.push_back(std::move(m));
  }
  for (int i = 0; i < 15'000; ++i) {
    plenk::Measurement m;
    m.id = plenk::new_id("ms");
    m.page = 1 + static_cast<std::uint32_t>(i) % kPages;
    m.type = static_cast<plenk::MeasurementType>(i % 3);
    m.category_id = t.categories[static_cast<std::size_t>(i % 40)].id;
    // An angle gets exactly three points; the other types get 4 to 8, for example 6 when `i` % 5
    // is 2.
    const int n = m.type == plenk::MeasurementType::Angle ? 3 : 4 + i % 5;
    for (int k = 0; k < n; ++k) m.points.push_back({frac(rng), frac(rng)});
    m.meta.author = "Estimator";
    t.measurements.push_back(std::move(m));
  }
  for (int i = 0; i < 5'000; ++i) {
    plenk::Annotation a;
    a.id = plenk::new_id("an");
    a.page = 1 + static_cast<std::uint32_t>(i) % kPages;
    a.kind = plenk::AnnotationKind::Text;
    a.points = {{frac(rng), frac(rng)}};
    a.text = "Note " + std::to_string(i);
    t.annotations.push_back(std::move(a));
  }
  return t;
}

// Counts the bytes malloc has handed out and not got back, not the size of the process, so freed
// memory that the allocator keeps does not show as growth.
std::size_t heap_bytes() { return mallinfo2().uordblks; }

struct Stats {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  // Sorts the samples in place, so their order of arrival is lost. With an even count it takes the
  // upper of the two middle values: index 100 of 200. Like `max`, it needs at least one sample.
  double median() {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  double max() { return *std::max_element(v.begin(), v.end()); }
};

template <class F>
double time_ms(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return Ms(std::chrono::steady_clock::now() - t0).count();
}

// Goes through `Document::edit`, so the mark becomes a step that `undo` and `redo` in the main
// loop can take back and bring again. The marks lie side by side on page 3; with `i` up to 199, x
// runs from 0 to 0.199.
void place_mark(Document& doc, int i) {
  doc.edit("Count", [&](TakeoffData& t) {
    plenk::Mark m;
    m.id = plenk::new_id("m");
    m.category_id = "c1";
    m.page = 3;
    m.x = 0.001 * (i % 800);
    m.y = 0.5;
    m.w = m.h = 0.01;
    m.meta = doc.new_meta();
    t.marks.push_back(std::move(m));
  });
}

}  // namespace

int main() {
  // One size for each page, matching the page numbers 1 to `kPages` that the takeoff uses.
  std::vector<plenk::PageSize> sizes(kPages, {2592.0, 1728.0});
  Document doc(takeoff_120k(), sizes, "Estimator");
  std::printf("takeoff: %zu marks, %zu measurements, %zu annotations\n", doc.data.marks.size(),
              doc.data.measurements.size(), doc.data.annotations.size());
  malloc_trim(0);
  // Read after the document is built, so the growth printed later leaves out the 120,000 items
  // themselves.
  const std::size_t heap0 = heap_bytes();

  // Every other cycle the takeoff is shared between the mark and the undo, as the window's frame after the one that
  // showed the mark does; the other cycles undo at once.
  Stats edit, undo, undo_cold, redo, share;
  // Every cycle ends with a redo, so its mark stays: the takeoff grows by one mark each time and
  // the next edit follows the last step instead of replacing an undone one. After 200 cycles there
  // are 100,200 marks and 200 steps have been recorded.
  for (int i = 0; i < 200; ++i) {
    edit.add(time_ms([&] { place_mark(doc, i); }));
    if (i % 2 == 0) {
      // Timed apart from the undo that follows, so the cost of sharing does not count as undo
      // time.
      share.add(time_ms([&] { (void)doc.share(nullptr); }));
      undo.add(time_ms([&] { doc.undo(); }));
    } else {
      undo_cold.add(time_ms([&] { doc.undo(); }));
    }
    redo.add(time_ms([&] { doc.redo(); }));
    // `i` counts from 0, so these are the states after 1, 10, 50 and 200 cycles.
    if (i == 0 || i == 9 || i == 49 || i == 199) {
      std::printf("after %3d mark/undo/redo cycles: history %.1f MB more on the heap, %zu items held\n", i + 1,
                  static_cast<double>(heap_bytes() - heap0) / 1e6, doc.history_items());
    }
  }
  std::printf("place a mark (step, change, quantities): %7.2f ms median, %7.2f ms max of 200\n", edit.median(),
              edit.max());
  std::printf("sharing the takeoff after the mark:      %7.2f ms median, %7.2f ms max of 100\n", share.median(),
              share.max());
  std::printf("undo (shared before):                    %7.2f ms median, %7.2f ms max of 100\n", undo.median(),
              undo.max());
  std::printf("undo (right after the mark):             %7.2f ms median, %7.2f ms max of 100\n", undo_cold.median(),
              undo_cold.max());
  std::printf("redo:                                    %7.2f ms median, %7.2f ms max of 200\n", redo.median(),
              redo.max());
  Stats recompute;
  // Nothing changes between these calls, so they time the recomputation alone, to set against the
  // edit, undo and redo times above.
  for (int i = 0; i < 20; ++i) recompute.add(time_ms([&] { doc.recompute(); }));
  std::printf("of which quantities of every measurement: %6.2f ms median of 20\n", recompute.median());

  // Another program's mark comes in; the steps recorded before undo onto it.
  TakeoffData theirs = doc.data;
  plenk::Mark other;
  other.id = plenk::new_id("m");
  other.page = 4;
  other.x = other.y = 0.3;
  other.w = other.h = 0.01;
  theirs.marks.push_back(other);
  const double take = time_ms([&] { doc.take_in(std::move(theirs)); });
  Stats merged_undo, merged_redo;
  // All ten undos come before the first redo, so each one reaches a step further back, and the
  // redos then go forward over the same ten. The main loop, in contrast, only ever undid the
  // newest step.
  for (int i = 0; i < 10; ++i) merged_undo.add(time_ms([&] { doc.undo(); }));
  for (int i = 0; i < 10; ++i) merged_redo.add(time_ms([&] { doc.redo(); }));
  std::printf("take-in keeping the history:             %7.2f ms\n", take);
  std::printf("undo / redo of a step older than a take-in: %.2f / %.2f ms median of 10\n", merged_undo.median(),
              merged_redo.median());
  return 0;
}
