#pragma once
// The text layer of a page: occurrences of a query with the words around them, and the page's text rectangles.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "pdf/lib.hpp"
#include "pdf/types.hpp"

namespace plenk::search {

/// Hits of `query` on the loaded page in page order, at most `limit`; empty when the page has no usable text.
std::vector<Hit> search_page(const LoadedPage& page, std::uint32_t page_number, std::string_view query,
                             bool match_case, bool whole_words, std::size_t limit);

/// The page's text rectangles with their text, at most `limit`; with a region only those whose centre lies in it.
std::vector<TextRun> text_runs(const LoadedPage& page, std::optional<FracRect> region, std::size_t limit);

}  // namespace plenk::search
