/*
 * Makes the PDFs and takeoffs the tests start from, and reads a PDF's sheet order back. The PDFs
 * are cut from one fixture whose pages carry their number as text, so the order can be checked
 * from the text alone. A takeoff's marks are built once, then saved directly or through an open
 * tab.
 */
#include "plenk_build_paths.hpp"
#include "left_shell.hpp"

#include <fmt/format.h>

#include "pdf/lib.hpp"
#include "pdf/tools.hpp"

namespace plenk::test {

void sheets(const std::filesystem::path& to, std::uint32_t pages) {
    std::vector<std::uint32_t> list;
    for (std::uint32_t p = 1; p <= pages; ++p) list.push_back(p);
    auto r = tools::extract_pages(std::filesystem::path(PLENK_FIXTURES_DIR) / "set-12.pdf", list, to);
    // A failed ASSERT returns from this helper only; the calling test runs on.
    ASSERT_TRUE(r.has_value()) << r.error().message();
}

std::vector<int> sheet_order(const std::filesystem::path& pdf) {
    std::vector<int> out;
    auto d = Drawing::open(pdf);
    if (!d) return out;
    for (int p = 1; p <= d->page_count(); ++p) {
        int sheet = 0;
        // A page whose text can't be read keeps 0, so later pages stay at their index.
        if (auto runs = d->text_runs(static_cast<std::uint32_t>(p), std::nullopt, 200)) {
            for (const auto& r : *runs) {
                if (auto at = r.text.find("SHEET "); at != std::string::npos) {
                    // Skips the six characters of "SHEET "; atoi stops at the next space, so
                    // "SHEET 03 OF 12" gives 3.
                    sheet = std::atoi(r.text.c_str() + at + 6);
                    break;
                }
            }
        }
        out.push_back(sheet);
    }
    return out;
}

void write_counts(const std::filesystem::path& pdf, const std::vector<std::uint32_t>& counts, bool looks) {
    TakeoffData data;
    data.categories.push_back({.id = "c_doors", .name = "Doors", .color = "#D83A3A", .unit_cost = 2.5});
    for (std::uint32_t p = 1; p <= counts.size(); ++p) {
        for (std::uint32_t i = 0; i < counts[p - 1]; ++i) {
            // Fifteen marks to a row: i = 16 lands at x 0.11, y 0.26.
            data.marks.push_back({.id = fmt::format("{}_{}_{}", pdf.stem().string(), p, i), .category_id = "c_doors", .page = p,
                                  .x = 0.05 + 0.06 * (i % 15), .y = 0.2 + 0.06 * (i / 15), .w = 0.02, .h = 0.02,
                                  .status = MarkStatus::Confirmed});
        }
    }
    if (!looks) {
        auto saved = sidecar::save(pdf, data);
        ASSERT_TRUE(saved.has_value()) << saved.error().text();
        return;
    }
    TabServices services;
    services.textures = std::make_shared<CountingTextures>();
    auto tab = OpenDoc::open(pdf, "Tester", services);
    ASSERT_TRUE(tab.has_value()) << tab.error();
    // The edit waits until polling has brought in page_ids.
    ASSERT_TRUE(step_until([&] { tab->poll(); }, [&] { return tab->doc->lock()->page_ids != nullptr; }));
    tab->doc->lock()->edit("Count", [&](TakeoffData& d) {
        d.categories = data.categories;
        d.marks = data.marks;
    });
    tab->save_now();
    // The save finishes under poll(), so unsaved() is asked only once the disk is idle.
    ASSERT_TRUE(step_until([&] { tab->poll(); }, [&] { return !tab->disk_busy(); }));
    ASSERT_FALSE(tab->unsaved()) << tab->save_error.value_or("");
}

}  // namespace plenk::test
