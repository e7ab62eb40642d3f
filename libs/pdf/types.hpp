#pragma once
// Plain values that cross the PDF layer's interface. Page geometry is always in page fractions of the page as
// displayed (after its rotation, inside its crop box): x from 0 at the left to 1 at the right, y from 0 at the top
// to 1 at the bottom.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/segment.hpp"

namespace plenk {

/// A rectangle in page fractions; (x, y) is its top-left corner.
struct FracRect {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
    friend bool operator==(const FracRect&, const FracRect&) = default;
};

/// The pixels of one render.
struct Rendered {
    std::vector<std::uint8_t> rgba;  ///< width * height * 4 bytes, RGBA, rows top to bottom
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t page_width = 0;   ///< the whole page's width in pixels at `dpi`
    std::int32_t page_height = 0;  ///< the whole page's height in pixels at `dpi`
    FracRect rect;                 ///< the part of the page the pixels cover exactly
    float dpi = 0;                 ///< the resolution used, after the cap
};

namespace outline {
/// One entry of the bookmark tree, flattened in depth-first order.
struct Bookmark {
    std::string title;
    std::optional<std::uint32_t> page;  ///< 1-based; absent when the bookmark leads to no page
    std::uint32_t level = 0;            ///< 0 for top-level entries
    friend bool operator==(const Bookmark&, const Bookmark&) = default;
};
}  // namespace outline

namespace search {
/// One occurrence of a searched text.
struct Hit {
    std::string text;  ///< the words around the occurrence on its line
    FracRect rect;
    std::uint32_t page = 0;  ///< 1-based
};

/// One rectangle of a page's text.
struct TextRun {
    std::string text;  ///< never empty, trimmed
    FracRect rect;
};
}  // namespace search

namespace vectors {
/// A straight line piece in page fractions, as snapping takes it.
using Segment = plenk::Segment;
}  // namespace vectors

}  // namespace plenk
