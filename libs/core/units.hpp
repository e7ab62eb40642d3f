// Length units, the texts of lengths and quantities, and the built-in drawing scales.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/model.hpp"

namespace plenk {

// One built-in drawing scale: `paper_inches` of paper stand for `real_units` of `unit` in reality.
struct ScalePreset {
  std::string_view label;  // as printed on drawings, e.g. 1/4" = 1'-0"
  std::string_view unit;   // "ft" or "m"
  double paper_inches = 0;
  double real_units = 0;

  // The 30 presets: 12 architectural, 9 engineering, 9 metric, in that order.
  static std::span<const ScalePreset> all();

  // A calibration for `page`: a horizontal line from the page's top-left corner that is
  // `paper_inches` long on paper. Where that line would run past the right edge of a narrow page
  // it is shortened to the page width and the distance shrunk in proportion, so the ratio is the
  // same and the calibration stays on the page.
  [[nodiscard]] PageScale to_page_scale(std::uint32_t page, double page_width_pt) const;
};

}  // namespace plenk

namespace plenk::units {

// Metres per unit for the eight known length units ("m", "ft", "in", "yd", "mi", "cm", "mm",
// "km", matched exactly); none for any other text.
[[nodiscard]] std::optional<double> metres(std::string_view unit);

// Factor turning a value in `from` into a value in `to`; none unless both are length units.
[[nodiscard]] std::optional<double> length_factor(std::string_view from, std::string_view to);

// Architectural text of a length in feet, to the nearest 1/denominator inch: 12'-6", 3'-2 3/8".
// A denominator below 2 is taken as 2. A length too large to count in such steps is written at
// the largest count; a value that is not finite is written as "nan", "inf" or "-inf".
[[nodiscard]] std::string feet_inches(std::uint32_t denominator, double feet);

// Text of a length under the display settings: feet and inches when asked for and the unit is a
// known length unit, else the value with `precision` decimals and the unit ("12.50 ft").
[[nodiscard]] std::string format_length(std::string_view unit, const DisplaySettings& display,
                                        double value);

// Text of any quantity: angles ("37.5°"), counts ("12 ea"), areas and volumes (always decimal),
// otherwise as format_length.
[[nodiscard]] std::string format_quantity(std::string_view unit, const DisplaySettings& display,
                                          double value);

// A distance written with 3 decimals, trailing zeros and a trailing point removed: 12.5, 10, 0.25.
[[nodiscard]] std::string short_decimal(double value);

// Thousands separators in the leading number of a text: "1234567.891 ft" -> "1,234,567.891 ft".
[[nodiscard]] std::string group_thousands(std::string_view text);

}  // namespace plenk::units
