#include "core/units.hpp"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace plenk {

namespace {

constexpr double kMetrePaperInches = 39.37007874015748;  // 1 / 0.0254

constexpr std::array<ScalePreset, 30> kPresets{{
    // Architectural: paper inches to one foot.
    {"1/32\" = 1'-0\"", "ft", 0.03125, 1},
    {"1/16\" = 1'-0\"", "ft", 0.0625, 1},
    {"3/32\" = 1'-0\"", "ft", 0.09375, 1},
    {"1/8\" = 1'-0\"", "ft", 0.125, 1},
    {"3/16\" = 1'-0\"", "ft", 0.1875, 1},
    {"1/4\" = 1'-0\"", "ft", 0.25, 1},
    {"3/8\" = 1'-0\"", "ft", 0.375, 1},
    {"1/2\" = 1'-0\"", "ft", 0.5, 1},
    {"3/4\" = 1'-0\"", "ft", 0.75, 1},
    {"1\" = 1'-0\"", "ft", 1, 1},
    {"1 1/2\" = 1'-0\"", "ft", 1.5, 1},
    {"3\" = 1'-0\"", "ft", 3, 1},
    // Engineering: one inch to so many feet.
    {"1\" = 10'", "ft", 1, 10},
    {"1\" = 20'", "ft", 1, 20},
    {"1\" = 30'", "ft", 1, 30},
    {"1\" = 40'", "ft", 1, 40},
    {"1\" = 50'", "ft", 1, 50},
    {"1\" = 60'", "ft", 1, 60},
    {"1\" = 80'", "ft", 1, 80},
    {"1\" = 100'", "ft", 1, 100},
    {"1\" = 200'", "ft", 1, 200},
    // Metric: one metre of paper to so many metres.
    {"1:1", "m", kMetrePaperInches, 1},
    {"1:5", "m", kMetrePaperInches, 5},
    {"1:10", "m", kMetrePaperInches, 10},
    {"1:20", "m", kMetrePaperInches, 20},
    {"1:50", "m", kMetrePaperInches, 50},
    {"1:100", "m", kMetrePaperInches, 100},
    {"1:200", "m", kMetrePaperInches, 200},
    {"1:500", "m", kMetrePaperInches, 500},
    {"1:1000", "m", kMetrePaperInches, 1000},
}};

constexpr double kLetterWidthPt = 612.0;

}  // namespace

std::span<const ScalePreset> ScalePreset::all() { return kPresets; }

PageScale ScalePreset::to_page_scale(std::uint32_t page, double page_width_pt) const {
  // A page without a usable width is measured as US Letter elsewhere too.
  const double width = std::isfinite(page_width_pt) && page_width_pt > 0 ? page_width_pt
                                                                          : kLetterWidthPt;
  double x2 = paper_inches * 72.0 / width;
  double distance = real_units;
  if (x2 > 1.0) {
    // The paper length is wider than the page: calibrate on the page width instead.
    distance = real_units / x2;
    x2 = 1.0;
  }
  PageScale scale;
  scale.page = page;
  scale.p1 = Point{0.0, 0.0};
  scale.p2 = Point{x2, 0.0};
  scale.distance = distance;
  scale.unit = std::string(unit);
  return scale;
}

}  // namespace plenk

namespace plenk::units {

std::optional<double> metres(std::string_view unit) {
  struct Row {
    std::string_view unit;
    double metres;
  };
  static constexpr std::array<Row, 8> kUnits{{{"m", 1.0},
                                              {"ft", 0.3048},
                                              {"in", 0.0254},
                                              {"yd", 0.9144},
                                              {"mi", 1609.344},
                                              {"cm", 0.01},
                                              {"mm", 0.001},
                                              {"km", 1000.0}}};
  for (const auto& row : kUnits) {
    if (row.unit == unit) return row.metres;
  }
  return std::nullopt;
}

std::optional<double> length_factor(std::string_view from, std::string_view to) {
  const auto a = metres(from);
  const auto b = metres(to);
  if (!a || !b) return std::nullopt;
  return *a / *b;
}

std::string feet_inches(std::uint32_t denominator, double feet) {
  const std::uint64_t d = denominator < 2 ? 2 : denominator;
  const char* sign = feet < 0 ? "-" : "";
  if (!std::isfinite(feet)) return std::isnan(feet) ? std::string("nan") : fmt::format("{}inf", sign);

  // Count the length in steps of 1/d inch, halves away from zero. The count saturates at the
  // largest 64-bit value (some 10^17 feet in sixteenths) instead of overflowing.
  const double steps = std::round(std::fabs(feet) * 12.0 * static_cast<double>(d));
  constexpr double kLimit = 18446744073709551616.0;  // 2^64, exactly representable
  const std::uint64_t n = steps >= kLimit ? std::numeric_limits<std::uint64_t>::max()
                                          : static_cast<std::uint64_t>(steps);
  const std::uint64_t whole = n / d;
  std::uint64_t r = n % d;
  std::uint64_t den = d;
  const std::uint64_t ft = whole / 12;
  const std::uint64_t in = whole % 12;
  while (r != 0 && r % 2 == 0 && den % 2 == 0) {
    r /= 2;
    den /= 2;
  }
  if (r == 0) return fmt::format("{}{}'-{}\"", sign, ft, in);
  return fmt::format("{}{}'-{} {}/{}\"", sign, ft, in, r, den);
}

std::string short_decimal(double value) {
  std::string s = fmt::format("{:.3f}", value);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

std::string format_length(std::string_view unit, const DisplaySettings& display, double value) {
  if (display.length_format == LengthFormat::FeetInches) {
    if (const auto m = metres(unit)) {
      const std::uint32_t d = display.fraction_denominator > 2 ? display.fraction_denominator : 2;
      return feet_inches(d, value * *m / 0.3048);
    }
  }
  return fmt::format("{:.{}f} {}", value, static_cast<int>(display.precision), unit);
}

std::string format_quantity(std::string_view unit, const DisplaySettings& display, double value) {
  if (unit == "°") return fmt::format("{:.1f}°", value);
  if (unit == "ea") return fmt::format("{:.0f} ea", value);
  if (unit.size() >= 2 && (unit.ends_with("²") || unit.ends_with("³"))) {
    return fmt::format("{:.{}f} {}", value, static_cast<int>(display.precision), unit);
  }
  return format_length(unit, display, value);
}

std::string group_thousands(std::string_view text) {
  std::size_t run = 0;
  while (run < text.size() && ((text[run] >= '0' && text[run] <= '9') || text[run] == '-')) ++run;
  if (run == 0) return std::string(text);

  std::string out;
  out.reserve(text.size() + run / 3 + 1);
  std::string_view part = text.substr(0, run);
  if (part.front() == '-') {
    out.push_back('-');
    part.remove_prefix(1);
  }
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (i > 0 && (part.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(part[i]);
  }
  out.append(text.substr(run));
  return out;
}

}  // namespace plenk::units
