// The rules behind exports, page tools, merge and split that need no window: default file names, the page
// order of a moved page, the ranges typed for a split, and the page image export's file work.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model.hpp"

namespace plenk {

// The save dialog's default name of an export of `pdf`: `what` is "quantities", "markups", "pdf", "png" (of
// `page`) or "json".
std::string export_default_name(const std::filesystem::path& pdf, std::string_view what, std::uint32_t page);

// The default name of extracted pages: "{name} p{page}.pdf" for one page, else "{name} extract.pdf".
std::string extract_default_name(const std::filesystem::path& pdf, const std::vector<std::uint32_t>& pages);

// Pages 1..count with `from` taken out and put in at position `to` (0 or beyond the end: last).
std::vector<std::uint32_t> move_order(std::uint32_t count, std::uint32_t from, std::uint32_t to);

// The typed ranges of a split ("1-3, 5, , 7-9"): one (first, last) range per non-empty entry, or the message to
// show ("Type at least one range" when there is none).
std::expected<std::vector<std::pair<std::uint32_t, std::uint32_t>>, std::string> split_ranges(std::string_view text,
                                                                                             std::uint32_t count);

// The file a page image export writes for the name chosen in the save dialog: the image is PNG, so a name that
// does not end in ".png" (in any letter case) gets ".png" added.
std::filesystem::path page_image_path(const std::filesystem::path& chosen);

// Renders page `page` of `pdf` whole at 200 dpi (at most 8000 pixels on the longer side) with the takeoff's
// hidden layers left out and its items burned in, and writes it as PNG to `target`; the toast text or the error.
std::expected<std::string, std::string> write_page_image(const std::filesystem::path& pdf, const TakeoffData& data,
                                                         std::uint32_t page, const std::filesystem::path& target);

}  // namespace plenk
