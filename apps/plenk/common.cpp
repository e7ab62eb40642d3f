#include "common.hpp"

namespace plenk::cli {

PageSize page_size_or_letter(const Drawing& drawing, std::uint32_t page) {
    auto size = drawing.page_size_pt(page);
    if (!size) return {612.0, 792.0};
    return {size->first, size->second};
}

std::vector<PageSize> page_sizes(const Drawing& drawing) {
    const auto n = static_cast<std::uint32_t>(drawing.page_count());
    std::vector<PageSize> sizes;
    sizes.reserve(n);
    for (std::uint32_t p = 1; p <= n; ++p) sizes.push_back(page_size_or_letter(drawing, p));
    return sizes;
}

std::expected<std::vector<std::uint32_t>, std::string> pages(const tools::Input& pdf, const std::string& spec) {
    return pages::parse_page_ranges(spec, pdf.page_count());
}

}  // namespace plenk::cli
