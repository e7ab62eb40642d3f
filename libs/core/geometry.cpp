/*
 * Measures takeoff shapes from page-fraction points and reduces unit text to a comparable key. The
 * distance, perimeter and area helpers multiply x by sx and y by sy before doing any geometry, so
 * their results are in scaled units. measurement_quantity chooses the helpers by measurement type,
 * turns their results into real units with the factor from scale_units_per_px, and passes every
 * quantity it builds through finite_only. Nothing here keeps state between calls.
 */
#include "core/geometry.hpp"

#include "core/utf8.hpp"

#include <cmath>
#include <numbers>

namespace plenk::geometry {

double point_distance_px(const Point& a, const Point& b, double sx, double sy) {
  return std::hypot((b.x - a.x) * sx, (b.y - a.y) * sy);
}

double polyline_length_px(std::span<const Point> points, double sx, double sy) {
  double total = 0;
  for (std::size_t i = 1; i < points.size(); ++i) {
    total += point_distance_px(points[i - 1], points[i], sx, sy);
  }
  return total;
}

double perimeter_px(std::span<const Point> points, double sx, double sy) {
  double total = polyline_length_px(points, sx, sy);
  if (points.size() > 2) total += point_distance_px(points.back(), points.front(), sx, sy);
  return total;
}

double polygon_area_px(std::span<const Point> points, double sx, double sy) {
  if (points.size() < 2) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    // The modulo pairs the last point with the first, closing the outline. For scaled corners
    // (0,0), (2,0), (2,3), (0,3) the terms are 0, 6, 6, 0: sum 12, area 6. The sign depends on
    // winding, hence the fabs below.
    const Point& a = points[i];
    const Point& b = points[(i + 1) % points.size()];
    sum += (a.x * sx) * (b.y * sy) - (b.x * sx) * (a.y * sy);
  }
  return std::fabs(sum / 2.0);
}

double point_segment_distance_px(const Point& p, const Point& a, const Point& b, double sx,
                                 double sy) {
  const double px = p.x * sx, py = p.y * sy;
  const double ax = a.x * sx, ay = a.y * sy;
  const double dx = b.x * sx - ax, dy = b.y * sy - ay;
  const double len2 = dx * dx + dy * dy;
  // With a and b at the same place t stays 0, avoiding a division by zero and giving the distance
  // to a. Otherwise, for a (0,0), b (10,0), p (13,4), t is 1.3, clamped to 1, and the result is 5.
  double t = 0;
  if (len2 > 0) {
    t = ((px - ax) * dx + (py - ay) * dy) / len2;
    // Below 0 becomes 0, then above 1 becomes 1 (also defined for a NaN t).
    if (t < 0) t = 0;
    if (t > 1) t = 1;
  }
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

std::optional<double> scale_units_per_px(const PageScale& scale, double sx, double sy) {
  const double g = point_distance_px(scale.p1, scale.p2, sx, sy);
  // Written as negated comparisons so that NaN is refused along with zero and negative values.
  if (!(g > 0) || !(scale.distance > 0)) return std::nullopt;
  return scale.distance / g;
}

namespace {

// Nothing that is not finite may reach a stored value (the takeoff file can't hold it).
std::optional<Quantity> finite_only(Quantity q) {
  if (!std::isfinite(q.value)) return std::nullopt;
  if (q.perimeter && !std::isfinite(*q.perimeter)) q.perimeter.reset();
  if (q.volume && !std::isfinite(*q.volume)) q.volume.reset();
  return q;
}

}  // namespace

std::optional<Quantity> measurement_quantity(const Measurement& m, const PageScale* scale,
                                             double sx, double sy) {
  if (!(sx > 0) || !(sy > 0) || !std::isfinite(sx) || !std::isfinite(sy)) return std::nullopt;
  const std::span<const Point> pts = m.points;
  if (pts.size() < 2) return std::nullopt;

  // Angles are handled before the scale is looked at, so they work on an uncalibrated page. The
  // middle point is the vertex.
  if (m.type == MeasurementType::Angle) {
    if (pts.size() != 3) return std::nullopt;
    const double ux = (pts[0].x - pts[1].x) * sx, uy = (pts[0].y - pts[1].y) * sy;
    const double vx = (pts[2].x - pts[1].x) * sx, vy = (pts[2].y - pts[1].y) * sy;
    const double degrees =
        std::fabs(std::atan2(ux * vy - uy * vx, ux * vx + uy * vy)) * 180.0 / std::numbers::pi;
    return finite_only(Quantity{degrees, "°", "°", std::nullopt, std::nullopt});
  }

  if (scale == nullptr) return std::nullopt;
  const auto f = scale_units_per_px(*scale, sx, sy);
  if (!f) return std::nullopt;
  if (m.type == MeasurementType::Length) {
    const double px = m.closed ? perimeter_px(pts, sx, sy) : polyline_length_px(pts, sx, sy);
    return finite_only(Quantity{*f * px, scale->unit, scale->unit, std::nullopt, std::nullopt});
  }

  // Area: the outline less its cutouts (those of 3 points or more), never below 0.
  if (pts.size() == 2) return std::nullopt;
  const double outline = polygon_area_px(pts, sx, sy);
  double cut = 0;
  for (const auto& hole : m.cutouts) {
    if (hole.size() >= 3) cut += polygon_area_px(hole, sx, sy);
  }
  const double net = outline - cut;
  // The factor applies once per axis: at 0.05 units per scaled unit, a net 10000 becomes 25.
  const double area = *f * *f * (net > 0 ? net : 0.0);
  std::optional<double> volume;
  if (m.depth && *m.depth > 0) volume = area * *m.depth;
  return finite_only(
      Quantity{area, scale->unit + "²", scale->unit, *f * perimeter_px(pts, sx, sy), volume});
}

std::string unit_key(std::string_view unit) {
  const std::string lower = utf8::lower_case(unit);
  std::string s;
  s.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size();) {
    const std::size_t start = i;
    const char32_t c = utf8::next(lower, i);
    if (c == U'.' || utf8::is_space(c)) continue;
    // Copies the character's whole byte sequence, so a multi-byte "²" survives for the suffix test
    // below.
    s.append(lower, start, i - start);
  }
  // Runs after dots and spaces are gone: "Sq. Ft" is "sqft" by now and becomes "ft2".
  if (s.size() >= 2 && s.starts_with("sq")) s = s.substr(2) + "2";
  if (s.size() >= 2 && s.ends_with("²")) s = s.substr(0, s.size() - std::string_view("²").size()) + "2";
  if (s == "sf") return "ft2";
  if (s == "sm") return "m2";
  if (s == "each") return "ea";
  return s;
}

}  // namespace plenk::geometry
