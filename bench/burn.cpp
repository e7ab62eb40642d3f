// Burning a large takeoff onto page renders: 5,000 marks and 1,000 measurements onto a 1700 x 2200 image (a letter
// page at 200 dpi), a 6000 x 4000 image (a 36 x 24 in sheet at the agent's largest view) and an 8000 px image, in one
// pass and in bands on the workers, wall and CPU time.
//   bench-burn [band counts...]   (0: the default bands)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cpu_time.hpp"
#include "pdf/burn.hpp"

using namespace plenk;
using plenk::bench::cpu_ms;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> pos(0.02, 0.95);
    TakeoffData t;
    for (int c = 0; c < 8; ++c) {
        Category cat;
        cat.id = "c" + std::to_string(c);
        cat.name = cat.id;
        cat.color = c % 2 ? "#F59E0B" : "#34D399";
        if (c == 3) cat.hatch = Hatch::Diagonal;
        t.categories.push_back(cat);
    }
    for (int i = 0; i < 5000; ++i) {
        Mark m;
        m.id = "m" + std::to_string(i);
        m.category_id = "c" + std::to_string(i % 8);
        m.page = 1;
        m.x = pos(rng);
        m.y = pos(rng);
        m.w = m.h = 0.01;
        m.status = i % 3 ? MarkStatus::Confirmed : MarkStatus::Pending;
        t.marks.push_back(m);
    }
    for (int i = 0; i < 1000; ++i) {
        Measurement m;
        m.id = "ms" + std::to_string(i);
        m.category_id = "c" + std::to_string(i % 8);
        m.page = 1;
        m.type = i % 2 ? MeasurementType::Length : MeasurementType::Area;
        const double x = pos(rng), y = pos(rng);
        m.points = {{x, y}, {x + 0.03, y}, {x + 0.03, y + 0.02}, {x, y + 0.03}};
        m.value = 12.5 * i;
        m.unit = i % 2 ? "ft" : "ft²";
        t.measurements.push_back(m);
    }
    // One pass over the whole image (1 band), bands on the workers (0: the default), or the counts given.
    std::vector<std::size_t> counts{1, 0};
    if (argc > 1) {
        counts.clear();
        for (int i = 1; i < argc; ++i) counts.push_back(static_cast<std::size_t>(std::atoi(argv[i])));
    }
    for (auto [w, h] : {std::pair{1700u, 2200u}, {6000u, 4000u}, {6182u, 8000u}}) {
        Rendered img;
        img.width = w;
        img.height = h;
        img.rgba.assign(std::size_t(w) * h * 4, 255);
        for (std::size_t bands : counts) {
            std::vector<double> ms, cpu;
            for (int run = 0; run < 5; ++run) {
                auto copy = img;
                const auto start = Clock::now();
                const double c0 = cpu_ms();
                burn::burn_in_bands(copy, {0, 0, 1, 1}, t, 1, {}, bands);
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                cpu.push_back(cpu_ms() - c0);
            }
            std::sort(ms.begin(), ms.end());
            std::sort(cpu.begin(), cpu.end());
            std::printf("burn 5000 marks + 1000 measurements onto %u x %u, %s: median %.1f ms (min %.1f), cpu %.1f ms\n",
                        w, h, bands == 0 ? "bands on the workers" : (std::to_string(bands) + " band(s)").c_str(), ms[2],
                        ms[0], cpu[2]);
        }
    }
}
