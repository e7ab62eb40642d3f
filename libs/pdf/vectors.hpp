#pragma once
// The line work of a page: every stroked path, also inside form XObjects, as straight segments in page fractions.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pdf/lib.hpp"
#include "pdf/types.hpp"

namespace plenk::vectors {

/// Maps PDF user space (points, y up, before the page's rotation and crop box) to page fractions of the page as
/// displayed: (u, v) goes to origin + u * dx + v * dy.
struct PageAffine {
    std::pair<double, double> origin{0, 0};
    std::pair<double, double> dx{0, 0};
    std::pair<double, double> dy{0, 0};

    /// The largest width or height in points of a page that is mapped (about 13,889 inches).
    static constexpr double kMaxSide = 1'000'000;
    /// The map of the page; a page wider or higher than kMaxSide is refused, with its size and that limit.
    static std::expected<PageAffine, std::string> for_page(const LoadedPage& page);

    [[nodiscard]] std::pair<double, double> map(double u, double v) const {
        return {origin.first + u * dx.first + v * dy.first, origin.second + u * dx.second + v * dy.second};
    }
    /// The user-space point that maps to the page fraction (x, y); absent when the map is degenerate.
    [[nodiscard]] std::optional<std::pair<double, double>> unmap(double x, double y) const;
};

/// A PDF matrix (a b c d e f): a point (x, y) goes to (a x + c y + e, b x + d y + f).
struct Matrix {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
    /// This transform followed by `then`.
    [[nodiscard]] Matrix then(const Matrix& t) const {
        return {a * t.a + b * t.c, a * t.b + b * t.d, c * t.a + d * t.c,
                c * t.b + d * t.d, e * t.a + f * t.c + t.e, e * t.b + f * t.d + t.f};
    }
    [[nodiscard]] std::pair<double, double> apply(double x, double y) const {
        return {a * x + c * y + e, b * x + d * y + f};
    }
};

/// Most segments read from one page; reading stops after the object that reaches it.
inline constexpr std::size_t kMaxSegments = 2'000'000;
/// Form XObjects nested deeper than this are not entered.
inline constexpr std::uint32_t kMaxFormDepth = 8;

/// The segments of a loaded page in content order, or the error of building its affine map.
std::expected<std::vector<Segment>, std::string> page_segments(const LoadedPage& page);

/// Appends the segments of one page object (a path, or a form's contents) under the parent's transform.
void collect(const Pdfium& api, fpdf::FPDF_PAGEOBJECT object, const std::optional<Matrix>& parent,
             const PageAffine& affine, std::vector<Segment>& out, std::uint32_t depth);

}  // namespace plenk::vectors
