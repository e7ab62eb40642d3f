#pragma once
// Draws the takeoff of one page (marks, measurements, review markups, calibration lines and viewports, with item
// numbers and quantity labels) onto a page image that has already been rendered.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model.hpp"
#include "pdf/paint.hpp"
#include "pdf/types.hpp"

namespace plenk {

/// What is drawn onto a page image.
struct BurnOptions {
    /// When present, only marks and measurements of these categories are drawn (an empty set draws none);
    /// when absent, all but those of hidden categories.
    std::optional<std::set<std::string>> categories;
    /// When not empty, every other item is dimmed and these get thicker outlines.
    std::set<std::string> focus;
    /// Multiplier for every line width, marker size and text size.
    float scale = 1.0f;
    bool show_marks = true;
    bool show_measurements = true;
    bool show_annotations = true;
    bool show_overlays = true;
    bool show_labels = true;
    /// The item numbers of the takeoff's marks and of its measurements, by place in its lists, when the caller has
    /// worked them out (the takeoff drawn may then hold the page's items alone); when absent, they are worked out
    /// from the takeoff drawn, all its pages together.
    std::optional<std::vector<std::uint32_t>> mark_numbers;
    std::optional<std::vector<std::uint32_t>> measurement_numbers;
};

namespace burn {

using paint::parse_color;

/// The drawing surface of one burn: a raster of the image and the page region it shows.
class Canvas {
public:
    Canvas(paint::Raster raster, FracRect region) : raster_(std::move(raster)), region_(region) {}

    /// The pixel path of page-fraction points; none for an empty list.
    [[nodiscard]] std::optional<paint::Path> path(const std::vector<Point>& points, bool closed) const;
    [[nodiscard]] paint::Pt to_px(const Point& p) const;

    void fill(const paint::Path& path, paint::Rgb color, float opacity) {
        raster_.fill(path, color, opacity, paint::FillRule::EvenOdd);
    }
    void stroke(const paint::Path& path, paint::Rgb color, const std::vector<float>* dash, float opacity, float width);
    void text(std::string_view text, paint::Rgb color, float x, float baseline, float size) {
        raster_.text(text, color, x, baseline, size);
    }
    /// A rounded badge with the text; (x, y) is its top-left corner.
    void label(std::string_view text, paint::Rgb text_color, paint::Rgb background, float x, float y, float size);

    paint::Raster& raster() { return raster_; }

private:
    paint::Raster raster_;
    FracRect region_;
};

/// Fills the arrow head at `to` of a line coming from `from` (pixels).
void arrow_head(Canvas& canvas, paint::Rgb color, paint::Pt from, paint::Pt to, float opacity, float width);

/// Draws the takeoff's items of `page` (1-based) onto `image`, which shows `region` of the page. Fails only when the
/// painter's libraries can't be loaded (`paint::libraries`), leaving the image as it is (`burn_copy`: a copy of
/// `from`); an image that cannot be drawn on is left as it is, and unusable items are skipped.
/// Large images are drawn in horizontal bands at the same time, each band drawing only the items that reach it;
/// the pixels are those of one pass over the whole image.
std::expected<void, std::string> burn(Rendered& image, const FracRect& region, const TakeoffData& takeoff,
                                      std::uint32_t page, const BurnOptions& options = {});
/// `burn` onto a copy of `from` made in `image`, whose pixel buffer is reused: each band copies its rows from `from`
/// just before drawing on them (one pass over memory fewer than copying first).
std::expected<void, std::string> burn_copy(const Rendered& from, Rendered& image, const FracRect& region,
                                           const TakeoffData& takeoff, std::uint32_t page,
                                           const BurnOptions& options = {});
/// `burn` in about `bands` bands (0: one per thread; fewer on short images, one on see-through images).
std::expected<void, std::string> burn_in_bands(Rendered& image, const FracRect& region, const TakeoffData& takeoff,
                                               std::uint32_t page, const BurnOptions& options, std::size_t bands);

/// The part of `takeoff` that a burn of `page` draws: the page's items, with the numbers they have in the whole
/// takeoff set in `options`, and the categories, display settings, calibrations and viewports of the page. Burning it
/// with those options draws the pixels that burning the whole takeoff draws; making it takes one pass over the
/// lists and otherwise costs in proportion to the page's items.
TakeoffData page_part(const TakeoffData& takeoff, std::uint32_t page, BurnOptions& options);

struct Plan;

/// `burn` of an image that arrives a band of rows at a time, top to bottom (as `Drawing::render_bands` hands a
/// render over), so that the whole image need not be held: every band gets exactly the pixels that `burn` of the
/// whole image gives its rows. Only opaque images are drawn so (a see-through image changes how text is drawn over
/// the whole of it): a band with a pixel that is not opaque is refused. The takeoff must outlive the burner.
class BandBurner {
public:
    /// For an image of `width` x `height` pixels showing `region` of the page.
    BandBurner(std::uint32_t width, std::uint32_t height, const FracRect& region, const TakeoffData& takeoff,
               std::uint32_t page, const BurnOptions& options = {});
    BandBurner(BandBurner&&) noexcept;
    BandBurner& operator=(BandBurner&&) noexcept;
    ~BandBurner();

    /// Why nothing can be drawn (the painter's libraries could not be loaded); empty when the burner can draw.
    [[nodiscard]] const std::string& error() const { return error_; }
    /// True when some item reaches the image; otherwise every band stays as it is.
    [[nodiscard]] bool draws() const;
    /// Draws onto `rows`, whole rows of the image (4 bytes a pixel, RGBA) starting at row `first`, on the band
    /// workers. False, the rows left as they are, when some pixel of them is not opaque (or on an `error`).
    bool draw(std::span<std::uint8_t> rows, std::uint32_t first) const;

private:
    std::unique_ptr<Plan> plan_;
    std::string error_;
};

}  // namespace burn
}  // namespace plenk
