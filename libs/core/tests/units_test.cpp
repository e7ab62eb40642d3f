#include "core/units.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/geometry.hpp"

namespace plenk {
namespace {

DisplaySettings decimal(std::uint8_t precision = 2) {
  DisplaySettings d;
  d.length_format = LengthFormat::Decimal;
  d.precision = precision;
  return d;
}

DisplaySettings feet_and_inches(std::uint32_t denominator = 16) {
  DisplaySettings d;
  d.length_format = LengthFormat::FeetInches;
  d.fraction_denominator = denominator;
  return d;
}

TEST(FeetInches, WritesFeetInchesAndReducedFractions) {
  struct Case {
    std::uint32_t d;
    double feet;
    const char* text;
  };
  const std::vector<Case> cases = {
      {16, 12.5, "12'-6\""},
      {16, 3.2, "3'-2 3/8\""},
      {16, 0.0, "0'-0\""},
      {16, 0.99999, "1'-0\""},      // rounds up into a whole foot
      {16, -1.5, "-1'-6\""},        // sign in front of the feet
      {64, 1.0 + 0.5 / 12, "1'-0 1/2\""},  // 32/64 reduced by halving
      {64, 1.0 / 12 / 64, "0'-0 1/64\""},
      {10, 0.5 / 12, "0'-0 5/10\""},  // only factors of two are removed
      {12, 1.0 / 12 / 3, "0'-0 1/3\""},
      {2, 1.0 / 24, "0'-0 1/2\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(units::feet_inches(c.d, c.feet), c.text);
  }
}

TEST(FeetInches, HalvesOnlyWhileBothAreEven) {
  // 3/12 inch: 3 is odd, so the fraction stays 3/12.
  EXPECT_EQ(units::feet_inches(12, 0.25 / 12), "0'-0 3/12\"");
  // 6/12 becomes 3/6 and stops there.
  EXPECT_EQ(units::feet_inches(12, 0.5 / 12), "0'-0 3/6\"");
}

TEST(FeetInches, HugeAndNonFiniteLengthsAreDefined) {
  // Far beyond what 64-bit steps can count: saturates instead of overflowing.
  const std::string huge = units::feet_inches(16, 1e300);
  EXPECT_FALSE(huge.empty());
  EXPECT_EQ(huge, units::feet_inches(16, std::numeric_limits<double>::max()));
  EXPECT_EQ(huge.front(), '9');
  EXPECT_EQ(units::feet_inches(16, -1e300), "-" + huge);
  EXPECT_EQ(units::feet_inches(16, std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(units::feet_inches(16, -std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(units::feet_inches(16, std::nan("")), "nan");
  // A denominator below 2 counts halves rather than dividing by zero.
  EXPECT_EQ(units::feet_inches(0, 1.0 / 24), "0'-0 1/2\"");
  EXPECT_EQ(units::feet_inches(1, 1.0 / 24), "0'-0 1/2\"");
}

TEST(FormatLength, DecimalAndFeetInches) {
  struct Case {
    const char* unit;
    DisplaySettings display;
    double value;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"ft", decimal(), 12.5, "12.50 ft"},
      {"m", decimal(3), 2.0, "2.000 m"},
      {"ft", decimal(0), 12.5, "12 ft"},
      {"ft", feet_and_inches(), 12.5, "12'-6\""},
      {"m", feet_and_inches(), 3.048, "10'-0\""},
      {"in", feet_and_inches(), 18.0, "1'-6\""},
      {"FT", feet_and_inches(), 12.5, "12.50 FT"},       // not a known unit: decimal
      {"ft²", feet_and_inches(), 12.5, "12.50 ft²"},     // not a length unit
      {"ft", feet_and_inches(1), 1.0 / 24, "0'-0 1/2\""},  // 0, 1 and 2 all give halves
      {"ft", feet_and_inches(0), 1.0 / 24, "0'-0 1/2\""},
      {"ft", feet_and_inches(64), 1.0 + 0.5 / 12, "1'-0 1/2\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(units::format_length(c.unit, c.display, c.value), c.text);
  }
}

TEST(FormatQuantity, ChoosesTheFormByUnit) {
  struct Case {
    const char* unit;
    DisplaySettings display;
    double value;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"°", decimal(4), 37.54, "37.5°"},  // precision plays no part
      {"ea", decimal(3), 11.6, "12 ea"},
      {"ft²", decimal(), 1250.0, "1250.00 ft²"},
      {"ft²", feet_and_inches(), 1250.0, "1250.00 ft²"},
      {"yd³", feet_and_inches(), 3.5, "3.50 yd³"},  // volumes stay decimal
      {"ft", feet_and_inches(), 12.5, "12'-6\""},
      {"ft", decimal(1), 12.54, "12.5 ft"},
      {"lf", feet_and_inches(), 4.0, "4.00 lf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(units::format_quantity(c.unit, c.display, c.value), c.text);
  }
}

TEST(GroupThousands, GroupsTheLeadingNumberOnly) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"999", "999"},
      {"1000", "1,000"},
      {"1234567.891 ft", "1,234,567.891 ft"},
      {"-1234", "-1,234"},
      {"-123", "-123"},
      {"-", "-"},
      {"", ""},
      {"abc", "abc"},
      {"1234'-6\"", "1,234'-6\""},
      {"100000 ea", "100,000 ea"},
      {"12.3456", "12.3456"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(units::group_thousands(in), out);
  }
}

TEST(LengthFactor, KnownUnitsOnly) {
  ASSERT_TRUE(units::length_factor("ft", "in"));
  EXPECT_NEAR(*units::length_factor("ft", "in"), 12.0, 1e-12);
  EXPECT_NEAR(*units::length_factor("mi", "ft"), 5280.0, 1e-9);
  EXPECT_NEAR(*units::length_factor("km", "mm"), 1e6, 1e-6);
  EXPECT_NEAR(*units::length_factor("yd", "m"), 0.9144, 1e-15);
  EXPECT_FALSE(units::length_factor("ft", "ft²"));
  EXPECT_FALSE(units::length_factor("feet", "m"));
  EXPECT_FALSE(units::length_factor("M", "m"));
  EXPECT_FALSE(units::metres(" m"));
  EXPECT_EQ(units::metres("cm"), 0.01);
}

TEST(ScalePresets, TheThirtyPresetsInOrder) {
  struct Row {
    const char* label;
    const char* unit;
    double paper;
    double real;
  };
  const double metre = 39.37007874015748;
  const std::vector<Row> rows = {
      {"1/32\" = 1'-0\"", "ft", 0.03125, 1}, {"1/16\" = 1'-0\"", "ft", 0.0625, 1},
      {"3/32\" = 1'-0\"", "ft", 0.09375, 1}, {"1/8\" = 1'-0\"", "ft", 0.125, 1},
      {"3/16\" = 1'-0\"", "ft", 0.1875, 1},  {"1/4\" = 1'-0\"", "ft", 0.25, 1},
      {"3/8\" = 1'-0\"", "ft", 0.375, 1},    {"1/2\" = 1'-0\"", "ft", 0.5, 1},
      {"3/4\" = 1'-0\"", "ft", 0.75, 1},     {"1\" = 1'-0\"", "ft", 1, 1},
      {"1 1/2\" = 1'-0\"", "ft", 1.5, 1},    {"3\" = 1'-0\"", "ft", 3, 1},
      {"1\" = 10'", "ft", 1, 10},            {"1\" = 20'", "ft", 1, 20},
      {"1\" = 30'", "ft", 1, 30},            {"1\" = 40'", "ft", 1, 40},
      {"1\" = 50'", "ft", 1, 50},            {"1\" = 60'", "ft", 1, 60},
      {"1\" = 80'", "ft", 1, 80},            {"1\" = 100'", "ft", 1, 100},
      {"1\" = 200'", "ft", 1, 200},          {"1:1", "m", metre, 1},
      {"1:5", "m", metre, 5},                {"1:10", "m", metre, 10},
      {"1:20", "m", metre, 20},              {"1:50", "m", metre, 50},
      {"1:100", "m", metre, 100},            {"1:200", "m", metre, 200},
      {"1:500", "m", metre, 500},            {"1:1000", "m", metre, 1000},
  };
  const auto all = ScalePreset::all();
  ASSERT_EQ(all.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].label);
    EXPECT_EQ(all[i].label, rows[i].label);
    EXPECT_EQ(all[i].unit, rows[i].unit);
    EXPECT_EQ(all[i].paper_inches, rows[i].paper);
    EXPECT_EQ(all[i].real_units, rows[i].real);
  }
}

TEST(ScalePresets, PageScaleIsAHorizontalLineFromTheCorner) {
  const ScalePreset& quarter = ScalePreset::all()[5];
  ASSERT_EQ(quarter.label, "1/4\" = 1'-0\"");
  const PageScale s = quarter.to_page_scale(3, 1224.0);
  EXPECT_EQ(s.page, 3u);
  EXPECT_EQ(s.p1.x, 0.0);
  EXPECT_EQ(s.p1.y, 0.0);
  EXPECT_DOUBLE_EQ(s.p2.x, 18.0 / 1224.0);  // 0.0147...: 18 points of paper
  EXPECT_EQ(s.p2.y, 0.0);
  EXPECT_EQ(s.distance, 1.0);
  EXPECT_EQ(s.unit, "ft");
}

TEST(ScalePresets, EveryPresetGivesItsRatioOnAnyPage) {
  // One point of paper is worth real / (paper * 72) units, whatever the page width, and the
  // calibration line always stays on the page (so repair on the next load keeps it).
  for (const double width : {612.0, 595.28, 1224.0, 3370.0}) {
    for (const ScalePreset& p : ScalePreset::all()) {
      SCOPED_TRACE(std::string(p.label) + " on " + std::to_string(width));
      const PageScale s = p.to_page_scale(1, width);
      EXPECT_GE(s.p2.x, 0.0);
      EXPECT_LE(s.p2.x, 1.0);
      const auto f = geometry::scale_units_per_px(s, width, 792.0);
      ASSERT_TRUE(f);
      EXPECT_NEAR(*f, p.real_units / (p.paper_inches * 72.0), 1e-12 * *f);
    }
  }
}

TEST(ScalePresets, UnusablePageWidthFallsBackToLetter) {
  const ScalePreset& p = ScalePreset::all()[9];  // 1" = 1'-0"
  for (const double width : {0.0, -5.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    const PageScale s = p.to_page_scale(1, width);
    EXPECT_DOUBLE_EQ(s.p2.x, 72.0 / 612.0);
    EXPECT_TRUE(std::isfinite(s.distance));
  }
}

}  // namespace
}  // namespace plenk
