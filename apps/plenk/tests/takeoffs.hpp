// Takeoff files for the tests, written with the takeoff library itself.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/model.hpp"
#include "core/sidecar.hpp"
#include "core/sidecar_sync.hpp"
#include "pdf/fingerprint.hpp"
#include "pdf/lib.hpp"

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

// One mark on every sheet of the 12-sheet set, each in a takeoff item named after its sheet ("Sheet 06").
inline TakeoffData a_mark_per_sheet() {
    TakeoffData d;
    for (std::uint32_t sheet = 1; sheet <= 12; ++sheet) {
        const std::string id = fmt::format("c{}", sheet);
        d.categories.push_back(Category{.id = id, .name = fmt::format("Sheet {:02}", sheet), .color = "#D83A3A"});
        d.marks.push_back(Mark{.id = fmt::format("m_sheet{:02}", sheet), .category_id = id, .page = sheet, .x = 0.2,
                               .y = 0.3, .w = 0.05, .h = 0.05, .status = MarkStatus::Confirmed});
    }
    return d;
}

// What a copy of the drawing's pair made elsewhere holds: `pdf` and its takeoff copied into `folder`.
inline std::filesystem::path copy_pair(const std::filesystem::path& pdf, const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const auto to = folder / pdf.filename();
    std::filesystem::copy_file(pdf, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(sidecar::sidecar_path(pdf), sidecar::sidecar_path(to),
                               std::filesystem::copy_options::overwrite_existing);
    return to;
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

// `data` saved beside `pdf` as a program of ours saves it: its page records say what each page shows and is made of,
// and the file says which version of the PDF it was written for.
inline void saved_with_looks(const std::filesystem::path& pdf, const TakeoffData& data) {
    auto drawing = Drawing::open(pdf);
    ASSERT_TRUE(drawing);
    std::vector<PageSize> sizes;
    for (int p = 1; p <= drawing->page_count(); ++p) {
        const auto size = drawing->page_size_pt(static_cast<std::uint32_t>(p));
        ASSERT_TRUE(size);
        sizes.emplace_back(size->first, size->second);
    }
    const auto prints = fingerprint::of(*drawing);
    const auto ids = fingerprint::identities(*drawing);
    ASSERT_TRUE(prints && ids);
    const TakeoffData held = sidecar::as_held(data, sizes);
    ASSERT_TRUE(sidecar::save_tracked(pdf, sidecar::DiskVersion{}, held, held, sizes, &*prints, &*ids));
    const TakeoffData saved = load_takeoff(pdf);
    ASSERT_TRUE(std::all_of(saved.pages.begin(), saved.pages.end(), [](const PageInfo& p) { return p.digest; }));
}

inline std::vector<std::uint32_t> mark_pages(const TakeoffData& data) {
    std::vector<std::uint32_t> pages;
    for (const auto& m : data.marks) pages.push_back(m.page);
    return pages;
}

}  // namespace plenk::test
