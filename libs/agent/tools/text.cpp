/*
 * Writes numbers, lower-cased words and string lists for the answers of the tools, without
 * depending on a locale.
 */
#include "agent/tools/text.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace plenk::tools::text {

std::string plain(double value) {
  // Infinity and NaN have no decimal digits, so they are written as words.
  if (!std::isfinite(value)) return fmt::format("{}", value);
  // Fixed notation without a precision gives the shortest digits that read back as the value.
  char buf[400];
  // Room for the longest cases: the largest double has 309 digits before the point.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf, end);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  quoted.reserve(items.size());
  for (const std::string& item : items) {
    // Invalid UTF-8 becomes the replacement character; the default handler would throw instead.
    quoted.push_back(nlohmann::json(item).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

}  // namespace plenk::tools::text
