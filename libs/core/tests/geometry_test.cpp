/*
 * Pins down how points given as page fractions turn into lengths, areas and angles, and how typed
 * units turn into keys. The geometric calls take the page's width and height, which scale the
 * points before they are measured; a page scale then turns lengths and areas into real units. The
 * first tests cover the helpers for scaled space, the later ones measurement_quantity, which must
 * give finite values or leave them out. Each test builds its own data, so their order doesn't
 * matter.
 */
#include "core/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace plenk {
namespace {

// NaN makes a check for "0 or less" come out false and infinity passes a check for "above 0", so
// both get past a plain sign check.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// 100 points of the page (in a 100 x 100 scaled space, 0.1 page width) are 10 ft.
PageScale ten_feet_per_tenth() {
  // On a page 1000 wide, p1 to p2 is 100 scaled units, so the scale comes to 0.1 ft per unit. The
  // expected lengths and areas below rest on that.
  PageScale s;
  s.page = 1;
  s.p1 = {0.0, 0.0};
  s.p2 = {0.1, 0.0};
  s.distance = 10.0;
  s.unit = "ft";
  return s;
}

Measurement shape(MeasurementType type, std::vector<Point> points) {
  Measurement m;
  m.id = "ms_1";
  m.page = 1;
  m.type = type;
  m.points = std::move(points);
  return m;
}

TEST(Geometry, DistancesLiveInScaledSpace) {
  EXPECT_DOUBLE_EQ(geometry::point_distance_px({0, 0}, {0.3, 0.4}, 10, 10), 5.0);
  EXPECT_DOUBLE_EQ(geometry::point_distance_px({0, 0}, {1, 1}, 3, 4), 5.0);
  const std::vector<Point> path = {{0, 0}, {1, 0}, {1, 1}};
  EXPECT_DOUBLE_EQ(geometry::polyline_length_px(path, 2, 3), 5.0);
  EXPECT_DOUBLE_EQ(geometry::perimeter_px(path, 2, 3), 5.0 + std::hypot(2.0, 3.0));
  EXPECT_EQ(geometry::polyline_length_px(std::vector<Point>{{0.5, 0.5}}, 1, 1), 0.0);
  EXPECT_EQ(geometry::perimeter_px(std::vector<Point>{}, 1, 1), 0.0);
  // Two points: the single edge, once.
  EXPECT_DOUBLE_EQ(geometry::perimeter_px(std::vector<Point>{{0, 0}, {1, 0}}, 7, 1), 7.0);
}

// The shoelace sum is signed by the direction of the points, so the result must be its absolute
// value.
TEST(Geometry, ShoelaceAreaIgnoresWinding) {
  const std::vector<Point> cw = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const std::vector<Point> ccw = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
  EXPECT_DOUBLE_EQ(geometry::polygon_area_px(cw, 2, 3), 6.0);
  EXPECT_DOUBLE_EQ(geometry::polygon_area_px(ccw, 2, 3), 6.0);
  EXPECT_EQ(geometry::polygon_area_px(std::vector<Point>{{0, 0}, {0.5, 0.5}, {1, 1}}, 1, 1), 0.0);
  // A bow tie: the signed parts cancel (the rule, not the union).
  EXPECT_EQ(geometry::polygon_area_px(std::vector<Point>{{0, 0}, {1, 1}, {1, 0}, {0, 1}}, 1, 1),
            0.0);
}

TEST(Geometry, PointToSegment) {
  EXPECT_DOUBLE_EQ(geometry::point_segment_distance_px({0.5, 0.5}, {0, 0}, {1, 0}, 10, 10), 5.0);
  EXPECT_DOUBLE_EQ(geometry::point_segment_distance_px({2, 0}, {0, 0}, {1, 0}, 1, 1), 1.0);
  // The nearest spot on the endless line lies at x -0.3, before the segment begins, so the
  // distance runs to the end at (0, 0): hypot(0.3, 0.4) = 0.5. The endless line would give 0.4.
  EXPECT_DOUBLE_EQ(geometry::point_segment_distance_px({-0.3, 0.4}, {0, 0}, {1, 0}, 1, 1), 0.5);
  // A segment of zero length measures to its end.
  EXPECT_DOUBLE_EQ(geometry::point_segment_distance_px({0.3, 0.4}, {0, 0}, {0, 0}, 1, 1), 0.5);
}

TEST(Geometry, ScaleUnitsPerPx) {
  const auto f = geometry::scale_units_per_px(ten_feet_per_tenth(), 1000, 1000);
  ASSERT_TRUE(f);
  EXPECT_DOUBLE_EQ(*f, 0.1);
  PageScale same = ten_feet_per_tenth();
  // Equal ends make a length of 0 to divide by; the answer is none, not infinity.
  same.p2 = same.p1;
  EXPECT_FALSE(geometry::scale_units_per_px(same, 1000, 1000));
  PageScale zero = ten_feet_per_tenth();
  zero.distance = 0;
  EXPECT_FALSE(geometry::scale_units_per_px(zero, 1000, 1000));
  zero.distance = kNaN;
  EXPECT_FALSE(geometry::scale_units_per_px(zero, 1000, 1000));
}

TEST(MeasurementQuantity, Lengths) {
  const PageScale s = ten_feet_per_tenth();
  auto open = shape(MeasurementType::Length, {{0, 0}, {0.3, 0}, {0.3, 0.4}});
  auto q = geometry::measurement_quantity(open, &s, 1000, 1000);
  ASSERT_TRUE(q);
  EXPECT_NEAR(q->value, 70.0, 1e-9);
  EXPECT_EQ(q->unit, "ft");
  EXPECT_EQ(q->length_unit, "ft");
  EXPECT_FALSE(q->perimeter);
  EXPECT_FALSE(q->volume);

  auto closed = open;
  closed.closed = true;
  q = geometry::measurement_quantity(closed, &s, 1000, 1000);
  ASSERT_TRUE(q);
  // The open path is 300 + 400 units, 70 ft. Closing adds the edge back to the start, hypot(300,
  // 400) = 500 units or 50 ft.
  EXPECT_NEAR(q->value, 120.0, 1e-9);

  auto two = shape(MeasurementType::Length, {{0, 0}, {0.3, 0}});
  two.closed = true;
  q = geometry::measurement_quantity(two, &s, 1000, 1000);
  ASSERT_TRUE(q);
  EXPECT_NEAR(q->value, 30.0, 1e-9);  // the single edge once

  EXPECT_FALSE(geometry::measurement_quantity(shape(MeasurementType::Length, {{0, 0}}), &s, 1000,
                                              1000));
  EXPECT_FALSE(geometry::measurement_quantity(open, nullptr, 1000, 1000));
  EXPECT_FALSE(geometry::measurement_quantity(open, &s, 0, 1000));
  EXPECT_FALSE(geometry::measurement_quantity(open, &s, 1000, -1));
}

// The scale factor applies squared to areas: 200 x 100 units is 20000, times 0.1 x 0.1 gives 200
// sq ft. The perimeter takes it once, and the volume is the net area times the depth.
TEST(MeasurementQuantity, AreasNetOfCutoutsWithPerimeterAndVolume) {
  const PageScale s = ten_feet_per_tenth();  // 0.1 ft per scaled unit at 1000 x 1000
  auto area = shape(MeasurementType::Area, {{0, 0}, {0.2, 0}, {0.2, 0.1}, {0, 0.1}});
  area.cutouts = {{{0.05, 0.05}, {0.1, 0.05}, {0.1, 0.1}},  // 25 * 50 / 2 scaled = 12.5 sq ft
                  {{0, 0}, {0.1, 0.1}}};                     // two points: ignored
  area.depth = 2.0;
  auto q = geometry::measurement_quantity(area, &s, 1000, 1000);
  ASSERT_TRUE(q);
  EXPECT_NEAR(q->value, 200.0 - 12.5, 1e-9);
  EXPECT_EQ(q->unit, "ft²");
  EXPECT_EQ(q->length_unit, "ft");
  ASSERT_TRUE(q->perimeter);
  EXPECT_NEAR(*q->perimeter, 60.0, 1e-9);  // outline only
  ASSERT_TRUE(q->volume);
  EXPECT_NEAR(*q->volume, (200.0 - 12.5) * 2.0, 1e-9);

  // Cutouts larger than the outline: 0, never negative; volume 0 with a depth.
  auto swamped = area;
  // This cutout covers the whole page, 10000 sq ft against an outline of 200, so the difference
  // has to stop at 0.
  swamped.cutouts = {{{0, 0}, {1, 0}, {1, 1}, {0, 1}}};
  q = geometry::measurement_quantity(swamped, &s, 1000, 1000);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->value, 0.0);
  EXPECT_NEAR(*q->perimeter, 60.0, 1e-9);
  ASSERT_TRUE(q->volume);
  EXPECT_EQ(*q->volume, 0.0);

  // A volume needs a depth above 0. Unset, zero and negative depths drop the volume but still give
  // the area.
  for (const std::optional<double> depth : {std::optional<double>{}, std::optional<double>{0.0},
                                            std::optional<double>{-1.0}}) {
    auto flat = area;
    flat.depth = depth;
    q = geometry::measurement_quantity(flat, &s, 1000, 1000);
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->volume);
  }

  EXPECT_FALSE(geometry::measurement_quantity(shape(MeasurementType::Area, {{0, 0}, {1, 1}}), &s,
                                              1000, 1000));
  // The number of points decides, not the size: three points in a line make an area of 0, while
  // two points give no result.
  q = geometry::measurement_quantity(
      shape(MeasurementType::Area, {{0, 0}, {0.5, 0.5}, {1, 1}}), &s, 1000, 1000);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->value, 0.0);
}

// The second point is the corner. Page width and height scale its arms, but no real-world scale
// enters, so a null one is fine.
TEST(MeasurementQuantity, AnglesNeedNoScale) {
  const auto right = shape(MeasurementType::Angle, {{1, 0}, {0, 0}, {0, 1}});
  auto q = geometry::measurement_quantity(right, nullptr, 612, 792);
  ASSERT_TRUE(q);
  EXPECT_NEAR(q->value, 90.0, 1e-12);
  EXPECT_EQ(q->unit, "°");
  EXPECT_EQ(q->length_unit, "°");
  EXPECT_FALSE(q->perimeter);

  const auto straight = shape(MeasurementType::Angle, {{0.1, 0.5}, {0.5, 0.5}, {0.9, 0.5}});
  EXPECT_NEAR(geometry::measurement_quantity(straight, nullptr, 612, 792)->value, 180.0, 1e-12);

  // Right in scaled space, not in fractions: on a 2:1 page the fraction vectors (0.5, 0) and
  // (0, 1) and (0.25, 0.5) make angles that only the scaled space gets right.
  const auto skew = shape(MeasurementType::Angle, {{0.5, 0}, {0, 0}, {0.25, 0.25}});
  // The fractions (0.25, 0.25) alone would give 45°; at 100 x 200 the arm becomes (25, 50), about
  // 63.4°.
  EXPECT_NEAR(geometry::measurement_quantity(skew, nullptr, 100, 200)->value,
              std::atan2(50.0, 25.0) * 180 / std::numbers::pi, 1e-9);

  // A scale with distance 0 yields no factor for lengths, yet the angle still comes out because it
  // doesn't use one.
  PageScale broken = ten_feet_per_tenth();
  broken.distance = 0;
  EXPECT_TRUE(geometry::measurement_quantity(right, &broken, 612, 792));
  EXPECT_FALSE(geometry::measurement_quantity(
      shape(MeasurementType::Angle, {{1, 0}, {0, 0}}), nullptr, 612, 792));
  EXPECT_FALSE(geometry::measurement_quantity(
      shape(MeasurementType::Angle, {{1, 0}, {0, 0}, {0, 1}, {1, 1}}), nullptr, 612, 792));
}

TEST(MeasurementQuantity, NothingNonFiniteComesOut) {
  const auto line = shape(MeasurementType::Length, {{0, 0}, {0.3, 0.4}});
  PageScale s = ten_feet_per_tenth();
  EXPECT_FALSE(geometry::measurement_quantity(line, &s, kNaN, 792));
  EXPECT_FALSE(geometry::measurement_quantity(line, &s, 612, kInf));
  s.distance = kInf;  // repair keeps such a viewport scale (it is above 0)
  EXPECT_FALSE(geometry::measurement_quantity(line, &s, 612, 792));
  s = ten_feet_per_tenth();
  s.p2 = {kNaN, 0};
  EXPECT_FALSE(geometry::measurement_quantity(line, &s, 612, 792));

  // A finite area with a depth so large the volume overflows: area kept, volume left out.
  auto area = shape(MeasurementType::Area, {{0, 0}, {1, 0}, {1, 1}});
  area.depth = std::numeric_limits<double>::max();
  const PageScale fine = ten_feet_per_tenth();
  const auto q = geometry::measurement_quantity(area, &fine, 1000, 1000);
  ASSERT_TRUE(q);
  // The area is 500000 square units times 0.01, or 5000 sq ft; times the largest double it
  // overflows to infinity, so only the volume is lost.
  EXPECT_TRUE(std::isfinite(q->value));
  EXPECT_FALSE(q->volume);

  const auto angle = shape(MeasurementType::Angle, {{kNaN, 0}, {0, 0}, {0, 1}});
  EXPECT_FALSE(geometry::measurement_quantity(angle, nullptr, 612, 792));
}

// Letters are lower-cased, dots and white space go, a leading sq turns into a trailing 2 and ²
// into a plain 2, so SQ. MÈTRE gives mètre2. Short forms map to the same keys, SF to ft2 and SM to
// m2, but LF stays lf and isn't merged with ft.
TEST(UnitKey, NormalisesTypedUnits) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"SF", "ft2"},   {"sq.ft.", "ft2"}, {"Sq Ft", "ft2"}, {"ft²", "ft2"}, {"SM", "m2"},
      {"sq m", "m2"},  {"m²", "m2"},      {"Each", "ea"},   {"LF", "lf"},   {"", ""},
      {"ft", "ft"},    {"Sq.\u00a0Ft", "ft2"},  // no-break space is white space too
      {"m\u2003²", "m2"},                      // em space
      {"°", "°"},
      {"PIÈCE", "pièce"},  {"Pièce", "pièce"},    // capitals beyond ASCII fold as well
      {"SQ. MÈTRE", "mètre2"}, {"ÉA", "éa"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(geometry::unit_key(in), out);
  }
}

}  // namespace
}  // namespace plenk
