/*
 * Checks how printed dimension text becomes a number with a unit, and how such values are made
 * comparable. Text goes through parse_dimension_text, and what it yields goes on to comparable,
 * which turns feet and inches into feet and metric units into metres but leaves a bare number as
 * it is. A separate table covers is_pure_dimension, which judges whether a text is nothing but a
 * dimension.
 */
#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent/tools/vision.hpp"

namespace plenk::tools::vision {
namespace {

// One row of the table. When value is empty, compared is empty too and is not looked at, because
// the loop moves on once nothing was read.
struct Reading {
  const char* text;
  std::optional<DimValue> value;
  std::optional<std::pair<DimFamily, double>> compared;
};

constexpr auto I = DimFamily::Imperial;
constexpr auto M = DimFamily::Metric;
constexpr auto U = DimFamily::Unitless;

TEST(DimensionText, ReadsPrintedDimensions) {
  const Reading table[] = {
      {"22\u2032-6\u2033", DimValue{"ft", 22.5, true}, std::pair{I, 22.5}},
      {"22'-6\"", DimValue{"ft", 22.5, true}, std::pair{I, 22.5}},
      {"22\u2019-6\u201D", DimValue{"ft", 22.5, true}, std::pair{I, 22.5}},
      {"10\u2032 6 1/2\u2033", DimValue{"ft", 10.5417, true}, std::pair{I, 10.5417}},
      {"3\u2032-0 1/2\u2033", DimValue{"ft", 3.0417, true}, std::pair{I, 3.0417}},
      {"0\u2032-6\u2033", DimValue{"ft", 0.5, true}, std::pair{I, 0.5}},
      {"12\u20326", DimValue{"ft", 12, true}, std::pair{I, 12.0}},
      {"12''", DimValue{"in", 12, true}, std::pair{I, 1.0}},
      {"6 1/2\u2033", DimValue{"in", 6.5, true}, std::pair{I, 6.5 / 12}},
      {"1/2\u2033", DimValue{"in", 0.5, true}, std::pair{I, 0.5 / 12}},
      {"2400 mm", DimValue{"mm", 2400, true}, std::pair{M, 2.4}},
      {"2400MM", DimValue{"mm", 2400, true}, std::pair{M, 2.4}},
      {"90 cm", DimValue{"cm", 90, true}, std::pair{M, 0.9}},
      {"3.5m", DimValue{"m", 3.5, true}, std::pair{M, 3.5}},
      {"2,5 m", DimValue{"m", 2.5, true}, std::pair{M, 2.5}},
      {"3600", DimValue{"mm", 3600, false}, std::pair{U, 3600.0}},
      {"24", DimValue{"ft", 24, false}, std::pair{U, 24.0}},
      {"1,200", DimValue{"ft", 1.2, false}, std::pair{U, 1.2}},
      {"12 000", DimValue{"mm", 12000, false}, std::pair{U, 12000.0}},
      {"0", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      // Only digits and full stops make the feet number; metric and bare numbers take decimal commas.
      {"1,5\u2032", DimValue{"ft", 5, true}, std::pair{I, 5.0}},
      // A unit followed by a letter is no unit; a unit without a number moves on.
      {"5 mi", DimValue{"ft", 5, false}, std::pair{U, 5.0}},
      {"mm 5", DimValue{"ft", 5, false}, std::pair{U, 5.0}},
      // A matched unit whose number does not read gives nothing.
      {"1.2.3 m", std::nullopt, std::nullopt},
      {"approx 1200", std::nullopt, std::nullopt},
      {"~1200", DimValue{"mm", 1200, false}, std::pair{U, 1200.0}},
      {"-5 m", DimValue{"m", 5, true}, std::pair{M, 5.0}},
      {"0 mm", std::nullopt, std::nullopt},
      {"0\u2032-0\u2033", std::nullopt, std::nullopt},
      {"-3\"", std::nullopt, std::nullopt},
      {"1/0\"", std::nullopt, std::nullopt},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.text);
    const auto got = parse_dimension_text(row.text);
    EXPECT_EQ(got, row.value);
    if (!got) continue;
    const auto c = comparable(*got);
    // ASSERT guards the dereferences below, and a failure here ends the whole test, not just this
    // row.
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(row.compared.has_value());
    EXPECT_EQ(c->first, row.compared->first);
    EXPECT_NEAR(c->second, row.compared->second, 1e-9);
  }
}

TEST(DimensionText, TellsPureDimensionsFromOtherText) {
  // The length limit shows in the two digit strings: 16 digits pass and 17 do not. U+2019, the
  // right quote, counts as a foot mark while U+2018, the left one, does not.
  const std::pair<const char*, bool> table[] = {
      {"22\u2032-6\u2033", true},   {"22'-6\"", true},     {"2400 mm", true},      {"3.5m", true},
      {"1 1/2\u2033", true},        {"  24  ", true},      {"12,5 cm", true},      {"R12", false},
      {"12 x 24", false},           {"EL. 100\u2032", false}, {"5 m\u00b2", false}, {"", false},
      {"'", false},                 {"12345678901234567", false}, {"1234567890123456", true},
      {"12\u2018", false},          {"12\u2019", true},    {"12\u2032", true},
  };
  for (const auto& [text, pure] : table) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_pure_dimension(text), pure);
  }
}

TEST(DimensionText, ComparesOnlyWrittenUnits) {
  EXPECT_FALSE(comparable(DimValue{"yd", 3, true}).has_value());
  // The unit is mm but was not written in the text, so the value stays unitless at 3600 instead of
  // becoming 3.6 m.
  EXPECT_EQ(comparable(DimValue{"mm", 3600, false})->first, DimFamily::Unitless);
}

}  // namespace
}  // namespace plenk::tools::vision
