// A page tool the user asked for, from the left panel's page list or the Document menu. The shell applies it
// with `VavivirEra::page_action`, asking first when it would rewrite the PDF.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

namespace plenk {

namespace page_action {

struct Rotate {
    std::vector<std::uint32_t> pages;  // 1-based
    std::int32_t turns = 1;            // quarter turns clockwise: 1 or 3
};
struct Delete {
    std::vector<std::uint32_t> pages;
};
struct Extract {
    std::vector<std::uint32_t> pages;
};
struct InsertBlank {
    std::uint32_t at = 1;  // the number the new page will have
};
struct InsertFrom {
    std::uint32_t at = 1;  // the number the first inserted page will have
};
struct Move {
    std::uint32_t from = 1, to = 1;  // old and new 1-based number
};
struct Split {};
struct Merge {};

}  // namespace page_action

using PageAction = std::variant<page_action::Rotate, page_action::Delete, page_action::Extract,
                                page_action::InsertBlank, page_action::InsertFrom, page_action::Move,
                                page_action::Split, page_action::Merge>;

}  // namespace plenk
