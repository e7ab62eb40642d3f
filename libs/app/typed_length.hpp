// Lengths as estimators type them: feet and inches with fractions (22'-6", 6 1/2"), plain numbers (12.5)
// or a number with a unit word (3.2 m, 1,250 mm).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace plenk {

// The value and unit of a typed length; none when the text is not a length. `default_unit` is used when no
// unit is typed. Values are not converted between units, except that the feet-and-inches form gives feet
// (inches when the default unit is exactly "in"). A result that is not finite is no length.
[[nodiscard]] std::optional<std::pair<double, std::string>> parse_length(std::string_view text,
                                                                         std::string_view default_unit);

}  // namespace plenk
