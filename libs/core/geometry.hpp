// Lengths, perimeters, areas, volumes and angles of takeoff shapes.
//
// Points are page fractions. `sx` and `sy` stretch them into a common scaled space (x times sx,
// y times sy); the document passes the page size in PDF points. A `PageScale` says how many real
// units one scaled unit is worth.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/model.hpp"

namespace plenk {

// The measured amount of one measurement.
struct Quantity {
  double value = 0;         // length units, square units (net of cutouts) or degrees
  std::string unit;         // "ft", "ft²", "°" ...
  std::string length_unit;  // the scale's unit ("°" for an angle)
  std::optional<double> perimeter;  // areas: outer boundary, closing edge included
  std::optional<double> volume;     // areas with a depth above 0

  bool operator==(const Quantity&) const = default;
};

}  // namespace plenk

namespace plenk::geometry {

[[nodiscard]] double point_distance_px(const Point& a, const Point& b, double sx, double sy);

// Sum of the distances of consecutive points; 0 for fewer than 2 points.
[[nodiscard]] double polyline_length_px(std::span<const Point> points, double sx, double sy);

// As polyline_length_px plus the closing edge when there are more than 2 points.
[[nodiscard]] double perimeter_px(std::span<const Point> points, double sx, double sy);

// Shoelace area of the outline, never negative. Call with at least 2 points.
[[nodiscard]] double polygon_area_px(std::span<const Point> points, double sx, double sy);

[[nodiscard]] double point_segment_distance_px(const Point& p, const Point& a, const Point& b,
                                               double sx, double sy);

// Real units per scaled unit; none when the calibration line or its distance is not above 0.
[[nodiscard]] std::optional<double> scale_units_per_px(const PageScale& scale, double sx,
                                                       double sy);

// The quantity of a measurement under a scale (may be null), or none when it cannot be
// measured. A result is always finite: anything that would come out as NaN or infinite (a page
// size or calibration that is not finite, say) gives no quantity, and a perimeter or volume
// that is not finite is left out.
[[nodiscard]] std::optional<Quantity> measurement_quantity(const Measurement& m,
                                                           const PageScale* scale, double sx,
                                                           double sy);

// Unit text reduced for comparison: "Sq. Ft", "SF" and "ft²" all give "ft2".
[[nodiscard]] std::string unit_key(std::string_view unit);

}  // namespace plenk::geometry
