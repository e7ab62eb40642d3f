#include "core/normalize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace plenk {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Mark mark(std::string id, double x = 0.1, double y = 0.1, double w = 0.05, double h = 0.05) {
  Mark m;
  m.id = std::move(id);
  m.page = 1;
  m.x = x;
  m.y = y;
  m.w = w;
  m.h = h;
  return m;
}

Measurement measurement(std::string id, MeasurementType type, std::vector<Point> points) {
  Measurement m;
  m.id = std::move(id);
  m.page = 1;
  m.type = type;
  m.points = std::move(points);
  return m;
}

PageScale scale(std::uint32_t page, double distance, std::string unit = "ft") {
  PageScale s;
  s.page = page;
  s.p1 = {0.1, 0.1};
  s.p2 = {0.5, 0.1};
  s.distance = distance;
  s.unit = std::move(unit);
  return s;
}

Category category(std::string id, std::optional<double> opacity = {}) {
  Category c;
  c.id = std::move(id);
  c.name = "Outlet";
  c.color = "#4CC2FF";
  c.opacity = opacity;
  return c;
}

std::vector<std::string> ids_of(const auto& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.id);
  return out;
}

TEST(Normalize, ReviewTypeAndCategories) {
  TakeoffData t;
  t.review_type = "markup";
  t.categories = {category("c1", 0.05), category(""), category("c1", 0.5), category("c2", 1.7),
                  category("c3", kNaN), category("c4")};
  t.marks = {mark("m1"), mark("m2")};
  t.marks[0].category_id = "c2";
  t.marks[1].category_id = "gone";
  normalize::normalize(t);
  EXPECT_EQ(t.review_type, "takeoff");
  EXPECT_EQ(ids_of(t.categories), (std::vector<std::string>{"c1", "c2", "c3", "c4"}));
  EXPECT_EQ(t.categories[0].opacity, 0.15);  // the first c1 wins, with its own opacity
  EXPECT_EQ(t.categories[1].opacity, 1.0);
  EXPECT_EQ(t.categories[2].opacity, 1.0);  // not finite becomes 1
  EXPECT_FALSE(t.categories[3].opacity);
  EXPECT_EQ(t.marks[0].category_id, "c2");
  EXPECT_FALSE(t.marks[1].category_id);  // the mark stays, without a category
}

TEST(Normalize, MarkBoxesEndUpOnThePage) {
  struct Case {
    Mark in;
    double x, y, w, h;
  };
  const std::vector<Case> cases = {
      {mark("a", 0.1, 0.1, -0.2, 0.1), 0.1, 0.1, 0.2, 0.1},
      {mark("b", 0.1, 0.1, 0.0, 0.1), 0.1, 0.1, 0.0005, 0.1},
      {mark("c", 0.95, 0.1, 0.1, 0.1), 0.9, 0.1, 0.1, 0.1},
      {mark("d", -0.3, 0.1, 0.1, 0.1), 0.0, 0.1, 0.1, 0.1},
      {mark("e", 0.5, 0.5, 3.0, -4.0), 0.0, 0.0, 1.0, 1.0},
      {mark("f", 0.2, 2.0, 0.1, 0.25), 0.2, 0.75, 0.1, 0.25},
  };
  TakeoffData t;
  for (const auto& c : cases) t.marks.push_back(c.in);
  normalize::normalize(t);
  ASSERT_EQ(t.marks.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].in.id);
    EXPECT_DOUBLE_EQ(t.marks[i].x, cases[i].x);
    EXPECT_DOUBLE_EQ(t.marks[i].y, cases[i].y);
    EXPECT_DOUBLE_EQ(t.marks[i].w, cases[i].w);
    EXPECT_DOUBLE_EQ(t.marks[i].h, cases[i].h);
  }
}

TEST(Normalize, ItemsDroppedForPageIdsAndPoints) {
  TakeoffData t;
  Mark page0 = mark("p0");
  page0.page = 0;
  t.marks = {mark("m1"), page0, mark("m1", 0.3), mark(""), mark("nan", kNaN), mark("inf", 0.1, 0.1, kInf)};
  t.measurements = {
      measurement("m1", MeasurementType::Length, {{0, 0}, {1, 1}}),  // id of a kept mark
      measurement("one", MeasurementType::Length, {{0, 0}}),
      measurement("len", MeasurementType::Length, {{0, 0}, {1, 1}}),
      measurement("area2", MeasurementType::Area, {{0, 0}, {1, kNaN}, {1, 1}}),
      measurement("angle", MeasurementType::Angle, {{0, 0}, {1, 0}, {1, 1}}),
      measurement("len", MeasurementType::Length, {{0, 0}, {1, 1}}),
      measurement("", MeasurementType::Length, {{0, 0}, {1, 1}}),
  };
  Annotation keep;
  keep.id = "an1";
  keep.page = 2;
  keep.points = {{1.4, -0.2}};
  Annotation empty = keep;
  empty.id = "an2";
  empty.points = {{kNaN, 0.5}};
  Annotation dup = keep;
  dup.id = "len";  // taken by a measurement
  t.annotations = {keep, empty, dup};
  normalize::normalize(t);
  EXPECT_EQ(ids_of(t.marks), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(t.marks[0].x, 0.1);  // of two marks with one id, the first stays
  EXPECT_EQ(ids_of(t.measurements), (std::vector<std::string>{"len", "angle"}));
  ASSERT_EQ(t.annotations.size(), 1u);
  EXPECT_EQ(t.annotations[0].points, (std::vector<Point>{{1, 0}}));
}

TEST(Normalize, MeasurementPointsAndCutouts) {
  TakeoffData t;
  auto m = measurement("ms1", MeasurementType::Area, {{1.4, -0.2}, {0.5, 0.5}, {kInf, 0}, {0, 1}});
  m.cutouts = {{{0.1, 0.1}, {0.2, 0.1}}, {{0.1, 0.1}, {0.2, 0.1}, {0.2, 0.2}, {kNaN, 1}},
               {{0.1, 0.1}, {kNaN, 0.1}, {0.2, 0.2}}};
  m.category_id = "nothing";
  t.measurements = {m};
  normalize::normalize(t);
  ASSERT_EQ(t.measurements.size(), 1u);
  const auto& r = t.measurements[0];
  EXPECT_EQ(r.points, (std::vector<Point>{{1, 0}, {0.5, 0.5}, {0, 1}}));
  ASSERT_EQ(r.cutouts.size(), 1u);
  EXPECT_EQ(r.cutouts[0], (std::vector<Point>{{0.1, 0.1}, {0.2, 0.1}, {0.2, 0.2}}));
  EXPECT_FALSE(r.category_id);
}

TEST(Normalize, PageScalesViewportsAndHiddenLayers) {
  TakeoffData t;
  PageScale a = scale(2, 10);
  PageScale b = scale(2, 20);
  b.p1 = {1.2, 0.5};
  b.p2 = {kNaN, -3};
  t.page_scales = {scale(1, 5), a, scale(3, 0), scale(3, -1), scale(0, 5), scale(4, kInf), b,
                   scale(5, kNaN)};
  Viewport v;
  v.id = "vp1";
  v.page = 1;
  v.w = 0.5;
  v.h = 0.5;
  v.scale = scale(1, 10);
  Viewport no_width = v;
  no_width.id = "vp2";
  no_width.w = 0;
  Viewport no_distance = v;
  no_distance.id = "vp3";
  no_distance.scale.distance = 0;
  Viewport nan_height = v;
  nan_height.id = "vp4";
  nan_height.h = kNaN;
  t.viewports = {v, no_width, no_distance, nan_height};
  t.hidden_layers = {"A", "B", "A"};
  normalize::normalize(t);
  ASSERT_EQ(t.page_scales.size(), 2u);
  EXPECT_EQ(t.page_scales[0].page, 1u);
  EXPECT_EQ(t.page_scales[1].distance, 20.0);  // the later scale of page 2
  EXPECT_EQ(t.page_scales[1].p1, (Point{1, 0.5}));
  EXPECT_EQ(t.page_scales[1].p2, (Point{0, 0}));
  EXPECT_EQ(ids_of(t.viewports), (std::vector<std::string>{"vp1"}));
  EXPECT_EQ(t.hidden_layers, (std::vector<std::string>{"A", "B"}));
}

// ---- Property: repair is idempotent and leaves the invariants, on random messy takeoffs ----

class Messy {
 public:
  explicit Messy(std::uint32_t seed) : rng_(seed) {}

  TakeoffData takeoff() {
    TakeoffData t;
    t.review_type = pick({"takeoff", "review", ""});
    for (int i = count(6); i > 0; --i) t.categories.push_back(category(id("c"), maybe_opacity()));
    for (int i = count(30); i > 0; --i) {
      Mark m = mark(id("m"), coord(), coord(), size(), size());
      m.page = page();
      m.category_id = maybe_category();
      t.marks.push_back(m);
    }
    for (int i = count(20); i > 0; --i) {
      auto m = measurement(id("ms"), static_cast<MeasurementType>(count(2)), points(5));
      m.page = page();
      m.category_id = maybe_category();
      for (int k = count(2); k > 0; --k) m.cutouts.push_back(points(5));
      t.measurements.push_back(m);
    }
    for (int i = count(10); i > 0; --i) {
      Annotation a;
      a.id = id("an");
      a.page = page();
      a.points = points(4);
      t.annotations.push_back(a);
    }
    for (int i = count(6); i > 0; --i) {
      PageScale s = scale(page(), distance());
      s.p1 = {coord(), coord()};
      s.p2 = {coord(), coord()};
      t.page_scales.push_back(s);
    }
    for (int i = count(5); i > 0; --i) {
      Viewport v;
      v.id = id("vp");
      v.page = page();
      v.x = plain(coord());  // a viewport's place is kept as read; NaN would defeat ==
      v.y = plain(coord());
      v.w = size();
      v.h = size();
      v.scale = scale(v.page, distance());
      t.viewports.push_back(v);
    }
    for (int i = count(5); i > 0; --i) t.hidden_layers.push_back(pick({"A", "B", "C"}));
    return t;
  }

 private:
  int count(int max) { return std::uniform_int_distribution<int>(0, max)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  std::string pick(std::initializer_list<const char*> options) {
    return *(options.begin() + count(static_cast<int>(options.size()) - 1));
  }
  // Ids collide often and are sometimes empty.
  std::string id(const char* prefix) {
    if (chance(0.05)) return "";
    return std::string(chance(0.1) ? "x" : prefix) + "_" + std::to_string(count(12));
  }
  std::uint32_t page() { return static_cast<std::uint32_t>(count(3)); }
  double odd() {
    switch (count(5)) {
      case 0: return kNaN;
      case 1: return kInf;
      case 2: return -kInf;
      case 3: return -0.0;
      case 4: return 1e300;
      default: return -1e-300;
    }
  }
  static double plain(double v) { return std::isnan(v) ? kInf : v; }
  double coord() {
    if (chance(0.08)) return odd();
    return std::uniform_real_distribution<double>(-0.5, 1.5)(rng_);
  }
  double size() {
    if (chance(0.08)) return odd();
    return std::uniform_real_distribution<double>(-1.2, 1.2)(rng_);
  }
  double distance() {
    if (chance(0.15)) return odd();
    return std::uniform_real_distribution<double>(-5, 50)(rng_);
  }
  std::optional<double> maybe_opacity() {
    if (chance(0.3)) return std::nullopt;
    if (chance(0.1)) return odd();
    return std::uniform_real_distribution<double>(-1, 2)(rng_);
  }
  std::optional<std::string> maybe_category() {
    if (chance(0.3)) return std::nullopt;
    return (chance(0.8) ? "c_" : "y_") + std::to_string(count(12));
  }
  std::vector<Point> points(int max) {
    std::vector<Point> out;
    for (int i = count(max); i > 0; --i) out.push_back({coord(), coord()});
    return out;
  }

  std::mt19937 rng_;
};

void expect_invariants(const TakeoffData& t) {
  EXPECT_EQ(t.review_type, "takeoff");
  std::unordered_set<std::string> cats;
  for (const auto& c : t.categories) {
    EXPECT_FALSE(c.id.empty());
    EXPECT_TRUE(cats.insert(c.id).second);
    if (c.opacity) {
      EXPECT_GE(*c.opacity, 0.15);
      EXPECT_LE(*c.opacity, 1.0);
    }
  }
  std::unordered_set<std::string> ids;
  const auto on_page = [](const Point& p) { return p.x >= 0 && p.x <= 1 && p.y >= 0 && p.y <= 1; };
  for (const auto& m : t.marks) {
    EXPECT_TRUE(!m.id.empty() && ids.insert(m.id).second);
    EXPECT_GE(m.page, 1u);
    EXPECT_TRUE(m.w >= 0.0005 && m.w <= 1 && m.h >= 0.0005 && m.h <= 1);
    EXPECT_TRUE(m.x >= 0 && m.x <= 1 - m.w && m.y >= 0 && m.y <= 1 - m.h);
    if (m.category_id) {
      EXPECT_TRUE(cats.contains(*m.category_id));
    }
  }
  for (const auto& m : t.measurements) {
    EXPECT_TRUE(!m.id.empty() && ids.insert(m.id).second);
    EXPECT_GE(m.page, 1u);
    EXPECT_GE(m.points.size(), m.type == MeasurementType::Length ? 2u : 3u);
    for (const auto& p : m.points) EXPECT_TRUE(on_page(p));
    for (const auto& hole : m.cutouts) {
      EXPECT_GE(hole.size(), 3u);
      for (const auto& p : hole) EXPECT_TRUE(on_page(p));
    }
    if (m.category_id) {
      EXPECT_TRUE(cats.contains(*m.category_id));
    }
  }
  for (const auto& a : t.annotations) {
    EXPECT_TRUE(!a.id.empty() && ids.insert(a.id).second);
    EXPECT_GE(a.page, 1u);
    EXPECT_FALSE(a.points.empty());
    for (const auto& p : a.points) EXPECT_TRUE(on_page(p));
  }
  std::unordered_set<std::uint32_t> pages;
  for (const auto& s : t.page_scales) {
    EXPECT_GE(s.page, 1u);
    EXPECT_TRUE(pages.insert(s.page).second);
    EXPECT_TRUE(std::isfinite(s.distance) && s.distance > 0);
    EXPECT_TRUE(on_page(s.p1) && on_page(s.p2));
  }
  for (const auto& v : t.viewports) EXPECT_TRUE(v.w > 0 && v.h > 0 && v.scale.distance > 0);
  std::unordered_set<std::string> layers;
  for (const auto& name : t.hidden_layers) EXPECT_TRUE(layers.insert(name).second);
}

TEST(Normalize, IdempotentOnRandomTakeoffs) {
  Messy gen(20261214);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    TakeoffData once = gen.takeoff();
    normalize::normalize(once);
    expect_invariants(once);
    TakeoffData twice = once;
    normalize::normalize(twice);
    ASSERT_EQ(once, twice);
  }
}

}  // namespace
}  // namespace plenk
