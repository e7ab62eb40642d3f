// Cost of running a drawing tool through `tools::call` rather than calling it directly: name lookup,
// argument normalisation and decoding into the tool's record.
//   bench-tools_dispatch [calls]
#include "plenk_build_paths.hpp"
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/tools/dispatch.hpp"
#include "agent/tools/items.hpp"

using namespace plenk;
using nlohmann::json;

namespace {

// CPU time of this thread in nanoseconds: a busy machine's waits for a processor do not count.
double thread_cpu_ns() {
  // Works only for differences between two calls, since the clock counts CPU time this thread has
  // used rather than time of day.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Median over 7 rounds of the CPU time per call of `f`, in nanoseconds.
template <class F>
double per_call_ns(long calls, F&& f) {
  // Each round times the whole loop with one clock pair and divides by `calls`, so the cost of
  // reading the clock is spread over them. After sorting, index 7 / 2 = 3 is the middle of the
  // seven values, which keeps one disturbed round from moving the result.
  std::vector<double> rounds;
  for (int r = 0; r < 7; ++r) {
    const double t0 = thread_cpu_ns();
    for (long i = 0; i < calls; ++i) f();
    rounds.push_back((thread_cpu_ns() - t0) / static_cast<double>(calls));
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::atol(argv[1]) : 200'000;
  auto drawing = Drawing::open(std::filesystem::path(PLENK_FIXTURES_DIR) / "text.pdf");
  if (!drawing) {
    std::fprintf(stderr, "bench-tools_dispatch: %s\n", drawing.error().message().c_str());
    return 1;
  }
  auto doc = std::make_shared<SharedDocument>(Document(TakeoffData{}, {{612, 792}}, "bench"));
  // The context takes the drawing over by move, so `drawing` must not be used from here on. Every
  // measurement below shares this one context.
  tools::ToolCtx ctx(doc, std::move(*drawing), "gpt-4o", std::nullopt);

  const json page_args = json::parse(R"({"page":1})");
  // Built from a string without `json::parse`, so this is a JSON string holding text, not an
  // object; the call has to cope with the text form itself.
  const json text_args = json(R"({"page":1,"_raw":"ignored"})");
  const json positional_args = json::parse("[1]");
  const json measurement_args = json::parse(
      R"({"view":"v1","category":"Walls","snap":true,"items":[{"type":"length","points":[[10,20],[30,40],[50,60]],)"
      R"("label":"north wall","depth":2.5},{"type":"area","points":[[1,2],[3,4],[5,6],[7,8]],"note":"slab"}]})");

  // Adds up the size of every result, error texts included, and is printed at the end, so the
  // compiler cannot drop the measured calls as unused.
  std::size_t sink = 0;
  auto keep = [&](const tools::Result<tools::ToolOutput>& r) { sink += r ? r->text.size() : r.error().size(); };

  // The baseline: the same summary of page 1 without name lookup or argument decoding. The
  // overheads printed below are the other timings minus this one.
  const double direct = per_call_ns(calls, [&] { keep(tools::items::summary(ctx, 1u)); });
  const double named = per_call_ns(calls, [&] { keep(tools::call(ctx, "summary", page_args)); });
  const double positional = per_call_ns(calls, [&] { keep(tools::call(ctx, "summary", positional_args)); });
  const double text = per_call_ns(calls, [&] { keep(tools::call(ctx, "summary", text_args)); });
  const double unknown = per_call_ns(calls, [&] { keep(tools::call(ctx, "no_such_tool", page_args)); });
  // Only decodes the arguments and runs no tool. It gets a quarter of the calls, 50,000 a round by
  // default, and `per_call_ns` divides by that same number, so the figure is still per call.
  const double measurements = per_call_ns(calls / 4, [&] {
    auto args = tools::parse<tools::items::AddMeasurementsArgs>("add_measurements", measurement_args);
    sink += args ? args->items.size() : 0;
  });

  std::printf("tools::call dispatch, CPU per call (median of 7 rounds of %ld calls)\n", calls);
  std::printf("  summary called directly                  %8.0f ns\n", direct);
  std::printf("  summary via call, {\"page\":1}             %8.0f ns  (overhead %.0f ns)\n", named, named - direct);
  std::printf("  summary via call, [1]                    %8.0f ns  (overhead %.0f ns)\n", positional,
              positional - direct);
  std::printf("  summary via call, arguments as JSON text %8.0f ns  (overhead %.0f ns)\n", text, text - direct);
  std::printf("  unknown tool name                        %8.0f ns\n", unknown);
  std::printf("  decode add_measurements (2 items)        %8.0f ns\n", measurements);
  std::printf("(checksum %zu)\n", sink);
  return 0;
}
