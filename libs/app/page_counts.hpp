// How many count marks, measurements and markups each page of a takeoff holds, for the status bar and the page
// list: worked out once per state of the document and kept between frames.
#pragma once

#include <cstdint>
#include <vector>

#include "core/doc.hpp"

namespace plenk {

struct PageItems {
    std::uint32_t marks = 0;
    std::uint32_t measurements = 0;
    std::uint32_t annotations = 0;
    [[nodiscard]] std::uint32_t total() const { return marks + measurements + annotations; }
};

class PageItemCounts {
public:
    // The items of pages 1..`pages` of `doc`, by page (index 0 stands for no page and stays empty; items of pages
    // outside the range are not counted). Counted again only when the document, its state (serial and change
    // count) or `pages` differ from the last call.
    const std::vector<PageItems>& of(const Document& doc, std::uint32_t pages);

private:
    bool counted_ = false;
    std::uint64_t serial_ = 0;
    std::uint64_t changes_ = 0;
    std::vector<PageItems> counts_;
};

}  // namespace plenk
