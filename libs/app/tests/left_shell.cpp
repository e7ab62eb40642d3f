#include "plenk_build_paths.hpp"
#include "left_shell.hpp"

#include "pdf/lib.hpp"
#include "pdf/tools.hpp"

namespace plenk::test {

void sheets(const std::filesystem::path& to, std::uint32_t pages) {
    std::vector<std::uint32_t> list;
    for (std::uint32_t p = 1; p <= pages; ++p) list.push_back(p);
    auto r = tools::extract_pages(std::filesystem::path(PLENK_FIXTURES_DIR) / "set-12.pdf", list, to);
    ASSERT_TRUE(r.has_value()) << r.error().message();
}

std::vector<int> sheet_order(const std::filesystem::path& pdf) {
    std::vector<int> out;
    auto d = Drawing::open(pdf);
    if (!d) return out;
    for (int p = 1; p <= d->page_count(); ++p) {
        int sheet = 0;
        if (auto runs = d->text_runs(static_cast<std::uint32_t>(p), std::nullopt, 200)) {
            for (const auto& r : *runs) {
                if (auto at = r.text.find("SHEET "); at != std::string::npos) {
                    sheet = std::atoi(r.text.c_str() + at + 6);
                    break;
                }
            }
        }
        out.push_back(sheet);
    }
    return out;
}

}  // namespace plenk::test
