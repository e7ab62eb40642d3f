// Takeoff files for the tests, written with the takeoff library itself.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "core/sidecar.hpp"

namespace plenk::test {

// A takeoff with one count item "Doors" and one mark on each listed page.
inline TakeoffData marks_on(const std::vector<std::uint32_t>& pages, const std::string& item = "Doors") {
    TakeoffData data;
    Category c;
    c.id = "c1";
    c.name = item;
    c.color = "#D83A3A";
    data.categories.push_back(c);
    int n = 0;
    for (auto page : pages) {
        Mark m;
        m.id = "m" + std::to_string(++n);
        m.category_id = "c1";
        m.page = page;
        m.x = 0.2;
        m.y = 0.3;
        m.w = 0.05;
        m.h = 0.05;
        m.status = MarkStatus::Confirmed;
        data.marks.push_back(m);
    }
    return data;
}

inline void save_takeoff(const std::filesystem::path& pdf, const TakeoffData& data) {
    auto saved = sidecar::save(pdf, data);
    if (!saved) throw std::runtime_error(saved.error().text());
}

inline TakeoffData load_takeoff(const std::filesystem::path& pdf) {
    auto loaded = sidecar::load(pdf);
    if (!loaded) throw std::runtime_error(loaded.error().text());
    return *loaded;
}

inline std::vector<std::uint32_t> mark_pages(const TakeoffData& data) {
    std::vector<std::uint32_t> pages;
    for (const auto& m : data.marks) pages.push_back(m.page);
    return pages;
}

}  // namespace plenk::test
