// A busy takeoff on page 1 for the view and PNG benchmarks: 5,000 small count marks and 1,000 three-point
// measurements in eight items, placed at random (the same every run).
#pragma once

#include <random>
#include <string>

#include "core/model.hpp"

namespace plenk::bench {

inline TakeoffData busy_takeoff() {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> pos(0.05, 0.9);
    TakeoffData t;
    for (int c = 0; c < 8; ++c) {
        Category cat;
        cat.id = "c" + std::to_string(c);
        cat.name = "Item " + std::to_string(c);
        cat.color = c % 2 ? "#F59E0B" : "#34D399";
        t.categories.push_back(cat);
    }
    for (int i = 0; i < 5000; ++i) {
        Mark m;
        m.id = "m_" + std::to_string(i);
        m.category_id = "c" + std::to_string(i % 8);
        m.page = 1;
        m.x = pos(rng);
        m.y = pos(rng);
        m.w = m.h = 0.005;
        t.marks.push_back(m);
    }
    for (int i = 0; i < 1000; ++i) {
        Measurement m;
        m.id = "ms_" + std::to_string(i);
        m.category_id = "c" + std::to_string(i % 8);
        m.page = 1;
        const double x = pos(rng), y = pos(rng);
        m.points = {{x, y}, {x + 0.03, y}, {x + 0.03, y + 0.02}};
        t.measurements.push_back(m);
    }
    return t;
}

}  // namespace plenk::bench
