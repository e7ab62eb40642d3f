// The view tool end to end on a 36 x 24 in sheet (sample-plan.pdf, 2592 x 1728 points) at the largest view size
// (max_px 6000), with its sample takeoff and with 5,000 marks and 1,000 measurements on the page, for three model
// families (6000 px sent as rendered, 6000 px fitted to 3919 px, 1092 px): wall time per call, once with the page
// render kept from the call before (the takeoff changes, the drawing does not) and once rendering the page afresh,
// the steps of the render (PDF render, resampling, burning in one band and in bands on the workers, PNG encoding)
// on their own, and how long another thread (the desktop program's interface) has to wait for the document lock
// while the tool runs.
//   bench-tools_view [rounds]
#include "plenk_build_paths.hpp"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "agent/tools/dispatch.hpp"
#include "core/sidecar.hpp"
#include "pdf/burn.hpp"
#include "pdf/image.hpp"
#include "pdf/png_pieces.hpp"
#include "busy_takeoff.hpp"
#include "cpu_time.hpp"

using namespace plenk;
using plenk::bench::cpu_ms;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The busy takeoff with a scale on its page, so that the views' measurements carry lengths.
TakeoffData busy_takeoff() {
  TakeoffData t = bench::busy_takeoff();
  t.page_scales = {PageScale{1, {0, 0}, {18.0 / 2592, 0}, 1, "ft"}};
  return t;
}

// Waits for the document lock again and again, as the interface thread does every frame, and keeps the longest
// wait.
struct LockWatcher {
  SharedDoc doc;
  std::atomic<bool> stop = false;
  std::vector<double> waits_ms;
  std::thread thread;

  explicit LockWatcher(SharedDoc d) : doc(std::move(d)) {
    thread = std::thread([this] {
      while (!stop) {
        // Only a lock that is taken counts; the time this thread itself waits for a processor does not.
        if (!doc->try_lock()) {
          const auto t0 = Clock::now();
          { auto guard = doc->lock(); }
          waits_ms.push_back(ms_since(t0));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  double finish() {
    stop = true;
    thread.join();
    return waits_ms.empty() ? 0 : *std::max_element(waits_ms.begin(), waits_ms.end());
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  const auto pdf = std::filesystem::path(PLENK_FIXTURES_DIR) / "sample-plan.pdf";
  auto sample = sidecar::load(pdf);
  if (!sample) {
    std::fprintf(stderr, "bench-tools_view: the sample takeoff does not load\n");
    return 1;
  }
  std::printf("view of page 1 of %s (2592 x 1728 pt), max_px 6000, median of %d calls\n", pdf.filename().c_str(),
              rounds);
  for (const bool busy : {false, true}) {
    std::printf("%s\n", busy ? "5,000 marks and 1,000 measurements on the page" : "the sample takeoff (20 marks)");
    for (const char* model : {"gemini-2.5-pro", "gpt-4o", "claude-sonnet-4"}) {
      auto drawing = Drawing::open(pdf);
      if (!drawing) {
        std::fprintf(stderr, "bench-tools_view: %s\n", drawing.error().message().c_str());
        return 1;
      }
      auto doc = std::make_shared<SharedDocument>(Document(busy ? busy_takeoff() : *sample, {{2592, 1728}}, "bench"));
      tools::ToolCtx ctx(doc, std::move(*drawing), model, std::nullopt);
      const json args{{"max_px", 6000}};
      (void)tools::call(ctx, "view", args);  // warm-up: fonts, PDFium's caches

      std::vector<double> calls, cpu, fresh;
      LockWatcher watcher(doc);
      std::uint32_t w = 0, h = 0;
      std::size_t png_bytes = 0;
      for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        const double c0 = cpu_ms();
        auto out = tools::call(ctx, "view", args);
        calls.push_back(ms_since(t0));
        cpu.push_back(cpu_ms() - c0);
        if (!out) {
          std::fprintf(stderr, "bench-tools_view: %s\n", out.error().c_str());
          return 1;
        }
        w = out->images[0].width;
        h = out->images[0].height;
        png_bytes = out->images[0].png.size();
        // The same call without the kept page render (as for another page area).
        ctx.render_cache().forget();
        const auto t1 = Clock::now();
        auto again = tools::call(ctx, "view", args);
        fresh.push_back(ms_since(t1));
        if (!again || again->images[0].png != out->images[0].png) {
          std::fprintf(stderr, "bench-tools_view: the fresh render gave another image\n");
          return 1;
        }
      }
      const double longest_wait = watcher.finish();

      // The steps on their own.
      std::vector<double> render_ms, resize_ms, copy_ms, burn_one_ms, burn_ms, burn_cpu, encode_ms, encode_cpu, zlib_ms;
      for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        auto img = ctx.drawing.render(1, {0, 0, 1, 1}, true, coords::safe_max_edge(model, 6000), 400.0f);
        render_ms.push_back(ms_since(t0));
        const auto [fw, fh] = coords::image_fit(model, img->width, img->height);
        t0 = Clock::now();
        if (fw != img->width || fh != img->height) {
          img->rgba = image::resize(img->rgba, img->width, img->height, fw, fh);
          img->width = fw;
          img->height = fh;
        }
        resize_ms.push_back(ms_since(t0));
        t0 = Clock::now();
        TakeoffData copy = doc->lock()->data;
        copy_ms.push_back(ms_since(t0));
        Rendered one = *img;
        t0 = Clock::now();
        burn::burn_in_bands(one, one.rect, copy, 1, {}, 1);
        burn_one_ms.push_back(ms_since(t0));
        t0 = Clock::now();
        double c0 = cpu_ms();
        burn::burn(*img, img->rect, copy, 1, {});
        burn_ms.push_back(ms_since(t0));
        burn_cpu.push_back(cpu_ms() - c0);
        if (one.rgba != img->rgba) {
          std::fprintf(stderr, "bench-tools_view: the bands drew other pixels than one pass\n");
          return 1;
        }
        t0 = Clock::now();
        c0 = cpu_ms();
        auto png = png_pieces::encode_rgba(img->rgba, img->width, img->height);
        encode_ms.push_back(ms_since(t0));
        encode_cpu.push_back(cpu_ms() - c0);
        t0 = Clock::now();
        auto general = image::encode_png(img->rgba, img->width, img->height, image::Alpha::Keep);
        zlib_ms.push_back(ms_since(t0));
        if (!png || !general) {
          std::fprintf(stderr, "bench-tools_view: PNG encoding failed\n");
          return 1;
        }
      }
      std::printf(
          "%-16s %4ux%-4u png %5.1f MB  view %7.1f ms (cpu %7.1f), rendering afresh %7.1f ms  (render %6.1f, "
          "resample %5.1f, copy under lock %4.2f, burn one band %5.1f / bands %5.1f (cpu %5.1f), png %6.1f (cpu "
          "%5.1f; zlib strips %6.1f))  longest wait for the lock %5.2f ms\n",
          model, w, h, static_cast<double>(png_bytes) / 1e6, median(calls), median(cpu), median(fresh),
          median(render_ms), median(resize_ms), median(copy_ms), median(burn_one_ms), median(burn_ms),
          median(burn_cpu), median(encode_ms), median(encode_cpu), median(zlib_ms), longest_wait);
    }
  }
  return 0;
}
