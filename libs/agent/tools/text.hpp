// How values are written into the tools' answers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plenk::tools::text {

// A number in the shortest decimal form that reads back as the same value, never with an exponent and without a
// fractional part when it is whole: 10.0 is "10", 2.5 is "2.5".
std::string plain(double value);

// The text with the ASCII letters A-Z lower-cased; every other byte kept.
std::string ascii_lower(std::string_view text);

// Texts written as a bracketed list of double-quoted, escaped strings: ["a", "b"]; an empty list is [].
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace plenk::tools::text
