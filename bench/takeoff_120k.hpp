// A big takeoff for the window's and the numbering's benchmarks: 100,000 count marks, 15,000 measurements and 5,000
// markups over 20 A1 sheets, in 40 takeoff items, placed at random (the same every run).
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "core/model.hpp"
#include "core/time.hpp"

namespace plenk::bench {

// The window benchmark builds its PDF with this many pages too, so each item's page exists in the
// drawing.
constexpr std::uint32_t kPages = 20;

// One generator with a fixed seed feeds all positions in turn, so an added or removed draw shifts
// those of the items after it.
inline TakeoffData takeoff_120k() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> frac(0.05, 0.9);
    TakeoffData t;
    for (int c = 0; c < 40; ++c) {
        Category cat;
        cat.id = "c" + std::to_string(c);
        cat.name = "Item " + std::to_string(c);
        cat.color = "#4CC2FF";
        cat.kind = c < 20 ? CategoryKind::Count : c < 30 ? CategoryKind::Length : CategoryKind::Area;
        t.categories.push_back(cat);
    }
    for (std::uint32_t p = 1; p <= kPages; ++p) {
        PageScale s;
        s.page = p;
        // The two points lie 0.3 apart in x and stand for 30 ft, so the full width of 1.0 comes to
        // 100 ft.
        s.p1 = {0.1, 0.1};
        s.p2 = {0.4, 0.1};
        s.distance = 30;
        s.unit = "ft";
        t.page_scales.push_back(s);
    }
    for (int i = 0; i < 100'000; ++i) {
        Mark m;
        m.id = new_id("m");
        // Category and page both cycle by 20, so a page holds marks of one category only: i = 0,
        // 20, 40 and so on are c0 on page 1, 5,000 in all.
        m.category_id = "c" + std::to_string(i % 20);
        m.page = 1 + static_cast<std::uint32_t>(i) % kPages;
        m.x = frac(rng);
        m.y = frac(rng);
        m.w = m.h = 0.004;
        t.marks.push_back(std::move(m));
    }
    for (int i = 0; i < 15'000; ++i) {
        Measurement m;
        m.id = new_id("ms");
        m.page = 1 + static_cast<std::uint32_t>(i) % kPages;
        m.type = i % 2 ? MeasurementType::Length : MeasurementType::Area;
        m.category_id = "c" + std::to_string(20 + i % 20);
        // The start is at most 0.9, so adding 0.02 keeps the shape within the page's 0 to 1 range.
        const double x = frac(rng), y = frac(rng);
        m.points = {{x, y}, {x + 0.02, y}, {x + 0.02, y + 0.015}};
        t.measurements.push_back(std::move(m));
    }
    for (int i = 0; i < 5'000; ++i) {
        Annotation a;
        a.id = new_id("an");
        a.page = 1 + static_cast<std::uint32_t>(i) % kPages;
        a.kind = AnnotationKind::Rectangle;
        const double x = frac(rng), y = frac(rng);
        a.points = {{x, y}, {x + 0.02, y + 0.01}};
        t.annotations.push_back(std::move(a));
    }
    return t;
}

}  // namespace plenk::bench
