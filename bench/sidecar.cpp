// Load and save of a large takeoff file, side by side with python3's json.load and json.dump(indent=2) of the
// same file in the same run.
//   build/bench/bench-sidecar [marks measurements annotations]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json_io.hpp"
#include "core/sidecar.hpp"

namespace fs = std::filesystem;
using namespace plenk;

namespace {

// The same three counts give the same takeoff on each run, as the seed, base time and index
// arithmetic are fixed. Optional fields are set on some items and left out on others, so the timed
// file holds both shapes. A count of zero skips its loop, while the 40 pages and 60 categories
// stay.
TakeoffData make_takeoff(int marks, int measurements, int annotations) {
  TakeoffData d;
  d.last_updated = "2025-01-01T00:00:00Z";
  for (std::uint32_t p = 1; p <= 40; ++p) d.pages.push_back({p, 7200.0, 4800.0});
  for (int c = 0; c < 60; ++c)
    d.categories.push_back({.id = fmt::format("c_m0k{}_{}", c, c + 1),
                            .name = fmt::format("Item {} — fixture", c),
                            .color = "#4CC2FF",
                            .kind = static_cast<CategoryKind>(c % 3),
                            .opacity = c % 2 ? std::optional<double>(0.35) : std::nullopt,
                            .unit_cost = 12.75 + c});
  std::uint64_t seed = 12345;
  // The unsigned product wraps modulo 2^64, as the generator needs. The shift keeps the top 53
  // bits, as many as a double holds exactly, and dividing by 2^53 gives a value from 0 up to but
  // not including 1.
  auto rnd = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(seed >> 11) / 9007199254740992.0;
  };
  const std::int64_t t0 = 1'700'000'000'000LL;
  for (int i = 0; i < marks; ++i) {
    // The category id must repeat the format used for the categories above, or the mark would
    // point to none: i = 61 gives 61 % 60 = 1, so "c_m0k1_2", the category of c = 1. For i = 0
    // both remainders are zero, which makes an Ai mark that is Pending.
    Mark m{.id = fmt::format("m_{}_{}", radix36(static_cast<std::uint64_t>(t0 + i)), radix36(i + 1)),
           .category_id = fmt::format("c_m0k{}_{}", i % 60, i % 60 + 1),
           .page = static_cast<std::uint32_t>(i % 40 + 1),
           .x = rnd(),
           .y = rnd(),
           .w = 0.0125,
           .h = 0.01875,
           .source = i % 3 ? Source::User : Source::Ai,
           .status = i % 5 ? MarkStatus::Confirmed : MarkStatus::Pending};
    if (i % 10 == 0) m.note = "Check with the electrical engineer";
    if (i % 7 == 0) m.tile = TileRef{static_cast<std::uint32_t>(i % 4), static_cast<std::uint32_t>(i % 5)};
    m.meta = {.author = "Estimator", .created_at = t0 + i, .modified_at = t0 + 2 * i};
    d.marks.push_back(std::move(m));
  }
  for (int i = 0; i < measurements; ++i) {
    Measurement m{.id = fmt::format("ms_{}_{}", radix36(static_cast<std::uint64_t>(t0 + i)), radix36(i + 1)),
                  .page = static_cast<std::uint32_t>(i % 40 + 1),
                  .type = static_cast<MeasurementType>(i % 3),
                  .category_id = fmt::format("c_m0k{}_{}", i % 60, i % 60 + 1)};
    // Three to eight points: i = 10 gives 3 + 4 = 7. The value below is drawn at random, not
    // worked out from these points.
    const int n = 3 + i % 6;
    for (int k = 0; k < n; ++k) m.points.push_back({rnd(), rnd()});
    m.value = rnd() * 1000.0;
    m.unit = i % 3 == 1 ? "sf" : "ft";
    if (i % 4 == 0) m.label = "Wall run";
    m.meta = {.author = "Estimator", .created_at = t0 + i, .modified_at = t0 + i};
    d.measurements.push_back(std::move(m));
  }
  for (int i = 0; i < annotations; ++i) {
    Annotation a{.id = fmt::format("an_{}_{}", radix36(static_cast<std::uint64_t>(t0 + i)), radix36(i + 1)),
                 .page = static_cast<std::uint32_t>(i % 40 + 1),
                 .kind = static_cast<AnnotationKind>(i % 12),
                 .points = {{rnd(), rnd()}, {rnd(), rnd()}}};
    // The quotes must be escaped on writing and unescaped on reading, so the timings cover that
    // path too.
    if (i % 2 == 0) a.text = "Verify \"clearance\" on site";
    a.meta = {.author = "Reviewer", .created_at = t0 + i, .review = "Accepted"};
    d.annotations.push_back(std::move(a));
  }
  return d;
}

// Keeps the shortest of the runs, since other load on the machine can only lengthen one. With no
// runs the starting 1e300 comes back.
template <class F>
double best_ms(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const auto end = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(end - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int marks = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int measurements = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int annotations = argc > 3 ? std::atoi(argv[3]) : 2000;
  const int runs = 7;

  const fs::path dir = fs::temp_directory_path() / fmt::format("plenk-bench-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path file = dir / "plan.pdf.plenk.json";
  const TakeoffData data = make_takeoff(marks, measurements, annotations);

  // This untimed save creates the file first, so its size can be read and the timed saves each
  // replace an existing file.
  if (auto r = sidecar::save_to(file, data); !r) {
    fmt::print(stderr, "save failed: {}\n", r.error().text());
    return 1;
  }
  const auto size = fs::file_size(file);

  // Builds the JSON text alone, without disk work, so the last line printed can set it against the
  // whole save.
  const double build_ms = best_ms(runs, [&] { (void)json_io::write(data); });
  const double save_ms = best_ms(runs, [&] {
    if (!sidecar::save_to(file, data)) std::abort();
  });
  // The count of marks catches a load that succeeds but comes back short. The time includes
  // freeing the loaded takeoff, as r ends inside the lambda.
  const double load_ms = best_ms(runs, [&] {
    auto r = sidecar::load_from(file);
    if (!r || r->marks.size() != data.marks.size()) std::abort();
  });

  // Python in the same run, on the same file.
  const fs::path py_out = dir / "py.json";
  const fs::path py_script = dir / "bench.py";
  {
    std::FILE* f = std::fopen(py_script.c_str(), "w");
    // The text goes through fmt, so the doubled braces come out single, as Python's f-string
    // needs. The script also takes the minimum over its runs, to match best_ms, and dumps the
    // object left by its last load.
    fmt::print(f,
               "import json, time, sys\n"
               "src, dst, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])\n"
               "load = dump = 1e300\n"
               "for _ in range(runs):\n"
               "    t = time.perf_counter()\n"
               "    with open(src, encoding='utf-8') as f: d = json.load(f)\n"
               "    load = min(load, time.perf_counter() - t)\n"
               "for _ in range(runs):\n"
               "    t = time.perf_counter()\n"
               "    with open(dst, 'w', encoding='utf-8') as f: json.dump(d, f, indent=2, ensure_ascii=False)\n"
               "    dump = min(dump, time.perf_counter() - t)\n"
               "print(f'{{load*1000:.1f}} {{dump*1000:.1f}}')\n");
    std::fclose(f);
  }
  const std::string cmd = fmt::format("python3 '{}' '{}' '{}' {}", py_script.string(), file.string(),
                                      py_out.string(), runs);
  double py_load = 0, py_dump = 0;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    // Without two numbers, for instance when python3 is missing, both go back to zero, as the
    // first may already have been read; the ratios then print as 0.0x.
    if (std::fscanf(p, "%lf %lf", &py_load, &py_dump) != 2) py_load = py_dump = 0;
    ::pclose(p);
  }

  fmt::print("takeoff: {} marks, {} measurements, {} annotations, file {:.1f} MB (best of {})\n", marks, measurements,
             annotations, static_cast<double>(size) / 1e6, runs);
  // Python's time over plenk's: 300 ms against 100 ms prints 3.0x, so above 1 plenk is faster.
  fmt::print("  load  plenk {:8.1f} ms   python json.load          {:8.1f} ms   ratio {:.1f}x\n", load_ms, py_load,
             py_load / load_ms);
  fmt::print("  save  plenk {:8.1f} ms   python json.dump(indent=2) {:7.1f} ms   ratio {:.1f}x\n", save_ms, py_dump,
             py_dump / save_ms);
  fmt::print("        (plenk save = text {:.1f} ms + locked write, data sync, rename, folder sync)\n", build_ms);
  fs::remove_all(dir);
  return 0;
}
