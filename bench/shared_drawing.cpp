// What keeping several programs on one drawing from overwriting each other costs: the look at the disk that the
// window makes once a second (and on a change its folder watch reports) and `plenk mcp` before every tool call; a
// save under the drawing's lock that compares the disk with the version last read or written, next to the plain
// save it replaces; a save that finds another program's change and merges; and taking such a change in.
// Also the desktop tab's part of it in a frame: nothing to do between two looks, and a look that finds nothing;
// and, on takeoffs of each size, the longest frame of the window while another program's save is taken in and
// while the tab saves an edit (the file work runs on the tab's file thread; the frames only start it and swap the
// outcome in), next to the same work done in one piece on the calling thread as the window did before.
// Paired runs (the plain and the checked save alternate), medians.
//   build/bench/bench-shared_drawing [marks ...]     (default: 1000 10000 50000)
#include "plenk_build_paths.hpp"
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "app/docstate.hpp"
#include "app/markups.hpp"
#include "core/safe_file.hpp"
#include "core/sidecar.hpp"
#include "core/sidecar_sync.hpp"
#include "core/time.hpp"

namespace fs = std::filesystem;
using namespace plenk;
using Clock = std::chrono::steady_clock;

namespace {

// A takeoff of `marks` marks with a fifth as many measurements over `pages` pages, 60 categories.
TakeoffData make_takeoff(int marks, int pages = 40) {
  TakeoffData d;
  for (int c = 0; c < 60; ++c)
    d.categories.push_back({.id = fmt::format("c_{}", c), .name = fmt::format("Item {}", c), .color = "#4CC2FF"});
  std::uint64_t seed = 12345;
  auto rnd = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(seed >> 11) / 9007199254740992.0;
  };
  for (int i = 0; i < marks; ++i) {
    Mark m{.id = fmt::format("m_bench_{}", radix36(static_cast<std::uint64_t>(i) + 1)),
           .category_id = fmt::format("c_{}", i % 60),
           .page = static_cast<std::uint32_t>(i % pages + 1),
           .x = rnd() * 0.9,
           .y = rnd() * 0.9,
           .w = 0.0125,
           .h = 0.01875,
           .status = MarkStatus::Confirmed};
    if (i % 10 == 0) m.note = "Check with the electrical engineer";
    m.meta = {.author = "Estimator", .created_at = 1'700'000'000'000LL + i};
    d.marks.push_back(std::move(m));
  }
  for (int i = 0; i < marks / 5; ++i) {
    Measurement m{.id = fmt::format("ms_bench_{}", radix36(static_cast<std::uint64_t>(i) + 1)),
                  .page = static_cast<std::uint32_t>(i % pages + 1),
                  .category_id = fmt::format("c_{}", i % 60)};
    for (int k = 0; k < 4; ++k) m.points.push_back({rnd(), rnd()});
    d.measurements.push_back(std::move(m));
  }
  return d;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double time_ms(F&& f) {
  const auto t = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Keeps no images: the bench has no GPU.
struct NoImages final : TextureUploader {
  TextureRef upload(std::string_view, const RgbaImage& img) override {
    return TextureRef(new Texture{1, img.width, img.height}, [](const Texture* t) { delete t; });
  }
  int max_texture_side() const override { return 8192; }
};

Mark one_more(int n) {
  return Mark{.id = fmt::format("m_other_{}", n), .page = 3, .x = 0.5, .y = 0.5, .w = 0.01, .h = 0.01};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 10000, 50000};
  const std::vector<PageSize> pages(40, PageSize{2592, 1728});

  const fs::path dir = fs::temp_directory_path() / fmt::format("plenk-bench-shared-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path pdf = dir / "plan.pdf";
  if (auto w = safe_file::write_atomic(pdf, "pdf.tmp", "%PDF-1.7 stand-in\n%%EOF\n"); !w) return 1;

  // The look: two stats, whatever the takeoff's size.
  {
    if (!sidecar::save(pdf, make_takeoff(10))) return 1;
    auto loaded = sidecar::load_tracked(pdf);
    if (!loaded) return 1;
    constexpr int kLooks = 20000;
    std::vector<double> each;
    for (int r = 0; r < 9; ++r) {
      const auto t = Clock::now();
      for (int i = 0; i < kLooks; ++i) {
        if (sidecar::look(pdf, loaded->version) != sidecar::Drift::None) std::abort();
      }
      each.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count() / kLooks);
    }
    fmt::print("look at the disk (2 stats, per frame at most once a second, per tool call): {:.2f} us median\n",
               median(each));
  }

  // The tab's upkeep in a frame: a frame between two looks, and a look (forced) that finds nothing new.
  {
    const fs::path drawing = dir / "sheets.pdf";
    fs::copy_file(fs::path(PLENK_FIXTURES_DIR) / "set-12.pdf", drawing);
    TabServices services;
    services.textures = std::make_shared<NoImages>();
    auto tab = OpenDoc::open(drawing, "bench", services);
    if (!tab) return 1;
    for (auto end = Clock::now() + std::chrono::seconds(30); !tab->opened && Clock::now() < end;) tab->poll();
    tab->follow_disk(true);
    while (tab->disk_busy()) tab->poll();
    constexpr int kFrames = 200000;
    std::vector<double> idle, looks;
    for (int r = 0; r < 9; ++r) {
      auto t = Clock::now();
      for (int i = 0; i < kFrames; ++i) tab->follow_disk();
      idle.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t).count() / kFrames);
      t = Clock::now();
      for (int i = 0; i < 2000; ++i) {
        tab->follow_disk(true);
        while (tab->disk_busy()) tab->poll();
      }
      looks.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count() / 2000);
    }
    fmt::print("tab upkeep per frame between looks: {:.0f} ns median; a look that finds nothing (round trip through "
               "the file thread): {:.2f} us median\n",
               median(idle), median(looks));
  }

  // The window's frames on big takeoffs: the longest frame while another program's save is taken in and while
  // the tab writes an edit, against the same work done in one piece on the UI thread.
  fmt::print("\n{:>7} | {:>14} {:>14} | {:>14} {:>14}\n", "marks", "take-in before", "longest frame", "save before",
             "longest frame");
  for (const int marks : sizes) {
    const fs::path drawing = dir / fmt::format("tab-{}.pdf", marks);
    fs::copy_file(fs::path(PLENK_FIXTURES_DIR) / "set-12.pdf", drawing);
    if (!sidecar::save(drawing, make_takeoff(marks, 12))) return 1;
    TabServices services;
    services.textures = std::make_shared<NoImages>();
    auto tab = OpenDoc::open(drawing, "bench", services);
    if (!tab) return 1;
    for (auto end = Clock::now() + std::chrono::seconds(60); !tab->opened && Clock::now() < end;) tab->poll();
    // One frame of the window: its tab upkeep and the painting's hold of the document.
    auto frame = [&] {
      const auto t = Clock::now();
      tab->poll();
      tab->follow_disk();
      { auto g = tab->doc->lock(); }
      return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    };
    auto settle = [&] {
      double longest = 0;
      while (tab->disk_busy()) longest = std::max(longest, frame());
      return longest;
    };
    tab->follow_disk(true);
    settle();
    constexpr int kRuns = 5;
    std::vector<double> take_before, take_frame, save_before, save_frame, share_frame;
    for (int r = 0; r < kRuns; ++r) {
      // Another program adds a mark: taken in by the frames, then the same once more done in one piece.
      for (int k = 0; k < 2; ++k) {
        TakeoffData other = *sidecar::load(drawing);
        other.marks.push_back(one_more(1000 + 2 * r + k));
        if (!sidecar::save(drawing, other)) std::abort();
        if (k == 0) {
          tab->follow_disk(true);
          take_frame.push_back(settle());
        } else {
          take_before.push_back(time_ms([&] {
            if (!sidecar::refresh_shared(*tab->doc, drawing)) std::abort();
          }));
        }
      }
      // The tab saves an edit: through the frames, then the same once more in one piece.
      for (int k = 0; k < 2; ++k) {
        tab->doc->lock()->edit("Count", [&](TakeoffData& d) { d.marks.push_back(one_more(5000 + 2 * r + k)); });
        if (k == 0) {
          // The window's frame after the one that showed the edit shares the changed takeoff, which the save then
          // starts from.
          share_frame.push_back(time_ms([&] { (void)tab->doc->lock()->share(nullptr); }));
          const double start = frame();
          tab->save_now();
          save_frame.push_back(std::max(start, settle()));
        } else {
          save_before.push_back(time_ms([&] {
            if (!sidecar::save_shared(*tab->doc, drawing)) std::abort();
          }));
        }
      }
    }
    // Switching between this tab and a small one: the markups list's rows of this takeoff, built and kept.
    auto small = OpenDoc::open(fs::path(PLENK_FIXTURES_DIR) / "set-12.pdf", "bench", services);
    if (!small) return 1;
    MarkupsList list;
    std::vector<double> build, back;
    for (int r = 0; r < kRuns; ++r) {
      tab->doc->lock()->edit("Count", [&](TakeoffData& d) { d.marks.push_back(one_more(9000 + r)); });
      (void)tab->doc->lock()->share(nullptr);  // as the window's next frame does
      build.push_back(time_ms([&] { list.refresh(*tab); }));
      list.refresh(*small);
      back.push_back(time_ms([&] { list.refresh(*tab); }));
      list.refresh(*small);
    }
    fmt::print("{:>7} | {:>12.1f}ms {:>12.1f}ms | {:>12.1f}ms {:>12.1f}ms | markups rows on a tab switch: built "
               "{:.1f}ms, kept {:.3f}ms; sharing an edited takeoff {:.1f}ms\n",
               marks, median(take_before), median(take_frame), median(save_before), median(save_frame), median(build),
               median(back), median(share_frame));
  }

  fmt::print("\n{:>7} {:>8} | {:>10} {:>10} {:>8} | {:>12} {:>10}\n", "marks", "file MB", "plain save", "checked",
             "extra", "merging save", "take in");
  for (const int marks : sizes) {
    constexpr int kRuns = 9;
    Document doc(make_takeoff(marks), pages, "bench");
    if (!sidecar::save(pdf, doc.data)) return 1;
    auto loaded = sidecar::load_tracked(pdf);
    if (!loaded) return 1;
    sidecar::track(doc, loaded->version);
    const double mb = static_cast<double>(fs::file_size(sidecar::sidecar_path(pdf))) / 1e6;

    // Paired: the plain save of the takeoff and the checked save of the same takeoff, in turn.
    std::vector<double> plain, checked;
    for (int r = 0; r < kRuns; ++r) {
      plain.push_back(time_ms([&] {
        if (!sidecar::save(pdf, doc.data)) std::abort();
      }));
      // The plain save replaced the file: the document reads it as its version again (not timed).
      auto again = sidecar::load_tracked(pdf);
      if (!again) std::abort();
      doc.disk = again->version;
      checked.push_back(time_ms([&] {
        auto s = sidecar::save_tracked(pdf, doc.disk, *doc.disk_base, doc.data, doc.page_sizes);
        if (!s || s->pdf_changed || s->merged) std::abort();
        doc.disk = s->version;
      }));
    }

    // Another program added one mark since: the save merges; and the same change taken in without saving.
    std::vector<double> merging, taking;
    for (int r = 0; r < kRuns; ++r) {
      TakeoffData other = doc.data;
      other.marks.push_back(one_more(2 * r));
      if (!sidecar::save(pdf, other)) std::abort();
      doc.edit("Count", [&](TakeoffData& d) { d.marks.push_back(one_more(2 * r + 1)); });
      merging.push_back(time_ms([&] {
        auto s = sidecar::save_tracked(pdf, doc.disk, *doc.disk_base, doc.data, doc.page_sizes);
        if (!s || !s->merged) std::abort();
        (void)sidecar::settle(doc, std::move(*s), doc.data, doc.changes);
      }));
      other = doc.data;
      other.marks.back().note = "moved by the other program";
      if (!sidecar::save(pdf, other)) std::abort();
      taking.push_back(time_ms([&] {
        auto in = sidecar::take_in(pdf, doc.disk, *doc.disk_base, doc.data, doc.page_sizes, doc.page_sizes);
        if (!in || !in->news) std::abort();
        (void)sidecar::adopt(doc, std::move(*in), doc.data, doc.changes);
      }));
    }
    const double p = median(plain), c = median(checked);
    fmt::print("{:>7} {:>8.1f} | {:>8.1f}ms {:>8.1f}ms {:>+7.1f}% | {:>10.1f}ms {:>8.1f}ms\n", marks, mb, p, c,
               100.0 * (c - p) / p, median(merging), median(taking));
  }
  fs::remove_all(dir);
  return 0;
}
