/*
 * Pins down what normalize::normalize does in place to a takeoff, first on fixed cases and then on
 * random input. The small builders make records that need no repair unless the caller passes a bad
 * value, and names, texts or positions serve as fingerprints where ids change. For the random
 * part, Messy produces a takeoff, kept_counts predicts how many records must remain, and
 * expect_invariants checks the repaired copy. Repairing that copy a second time must then change
 * nothing.
 */
#include "core/normalize.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace plenk {
namespace {

// NaN compares unequal even to itself, so one left in a repaired takeoff would make the
// whole-takeoff comparisons below fail even when nothing changed.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The default box needs no repair: 0.1 + 0.05 stays well inside the page, whose sides run from 0
// to 1, and both sizes are above the 0.0005 minimum. The category is left unset.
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

// Points have no default because the number needed depends on the type: a length survives with
// two, the other types need three.
Measurement measurement(std::string id, MeasurementType type, std::vector<Point> points) {
  Measurement m;
  m.id = std::move(id);
  m.page = 1;
  m.type = type;
  m.points = std::move(points);
  return m;
}

// Both reference points lie on the page, so whether a scale made here is kept depends on its page
// and distance alone.
PageScale scale(std::uint32_t page, double distance, std::string unit = "ft") {
  PageScale s;
  s.page = page;
  s.p1 = {0.1, 0.1};
  s.p2 = {0.5, 0.1};
  s.distance = distance;
  s.unit = std::move(unit);
  return s;
}

// No opacity is a state of its own and is not the same as 0. The name is the same for every
// category, so tests that must tell them apart after a rename overwrite it.
Category category(std::string id, std::optional<double> opacity = {}) {
  Category c;
  c.id = std::move(id);
  c.name = "Outlet";
  c.color = "#4CC2FF";
  c.opacity = opacity;
  return c;
}

// Keeps the order of the list, so a comparison with the result also checks that the repair did not
// reorder the records.
std::vector<std::string> ids_of(const auto& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.id);
  return out;
}

TEST(Normalize, ReviewTypeAndCategories) {
  TakeoffData t;
  t.review_type = "markup";
  // Opacity is held to 0.15 to 1: 0.05 is raised to 0.15 and 1.7 lowered to 1, while the absent
  // one of c4 must stay absent and not be filled in.
  t.categories = {category("c1", 0.05), category("c2", 1.7), category("c3", kNaN), category("c4")};
  t.marks = {mark("m1"), mark("m2")};
  t.marks[0].category_id = "c2";
  t.marks[1].category_id = "gone";
  normalize::normalize(t);
  EXPECT_EQ(t.review_type, "takeoff");
  EXPECT_EQ(ids_of(t.categories), (std::vector<std::string>{"c1", "c2", "c3", "c4"}));
  // Comparing an optional with a plain double also fails when the optional is empty, so these
  // lines check presence as well as value.
  EXPECT_EQ(t.categories[0].opacity, 0.15);
  EXPECT_EQ(t.categories[1].opacity, 1.0);
  EXPECT_EQ(t.categories[2].opacity, 1.0);  // not finite becomes 1
  EXPECT_FALSE(t.categories[3].opacity);
  EXPECT_EQ(t.marks[0].category_id, "c2");
  EXPECT_FALSE(t.marks[1].category_id);  // the mark stays, without a category
}

// A unit cost outside the item cost field's range, 0 to 1e9, is no price: the item keeps everything else and goes
// without one (clamping would make up a price of 0 or 1e9); one within the range stays as it is.
TEST(Normalize, AUnitCostOutsideItsRangeIsLeftOut) {
  // Both ends of the range count as inside, hence 0 and 1e9 stay. Doubles near 1e9 are about
  // 1.2e-7 apart, so 1e9 + 0.01 really is a value above the limit.
  const std::vector<std::pair<double, std::optional<double>>> cases = {
      {-5, std::nullopt},    {-0.001, std::nullopt}, {1e308, std::nullopt}, {1e9 + 0.01, std::nullopt},
      {kInf, std::nullopt},  {-kInf, std::nullopt},  {kNaN, std::nullopt},  {0, 0.0},
      {0.01, 0.01},          {12.5, 12.5},           {1e9, 1e9}};
  TakeoffData t;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // An id of its own for each case keeps the renaming rule out of this test, and the index then
    // links a category to its case.
    t.categories.push_back(category("c" + std::to_string(i), 0.5));
    t.categories.back().unit_cost = cases[i].first;
  }
  normalize::normalize(t);
  ASSERT_EQ(t.categories.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(t.categories[i].unit_cost, cases[i].second);
    EXPECT_EQ(t.categories[i].opacity, 0.5);
    EXPECT_EQ(t.categories[i].name, "Outlet");
  }
}

// The size is settled first: its sign is dropped and it is held to 0.0005 to 1. The position is
// then held to 0 to 1 minus that size, so the whole box fits, not just its corner.
TEST(Normalize, MarkBoxesEndUpOnThePage) {
  struct Case {
    Mark in;
    double x, y, w, h;
  };
  // In "a" the width -0.2 becomes 0.2 while x stays at 0.1, so the box is not mirrored to the
  // left. In "c" x moves from 0.95 to 1 - 0.1 = 0.9. In "e" both sizes end at 1, which leaves 0 as
  // the one possible position.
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
    // The limit 1 - w is worked out in floating point and may differ from the literal in its last
    // bits, so the comparison allows a few units of rounding.
    EXPECT_DOUBLE_EQ(t.marks[i].x, cases[i].x);
    EXPECT_DOUBLE_EQ(t.marks[i].y, cases[i].y);
    EXPECT_DOUBLE_EQ(t.marks[i].w, cases[i].w);
    EXPECT_DOUBLE_EQ(t.marks[i].h, cases[i].h);
  }
}

TEST(Normalize, ItemsDroppedForTheirPageOrPoints) {
  TakeoffData t;
  Mark page0 = mark("p0");
  page0.page = 0;
  // A finite number out of range is moved into range, but a box with a value that is not finite
  // has no sensible place, so the whole mark goes, as does one on page 0.
  t.marks = {mark("m1"), page0, mark("nan", kNaN), mark("inf", 0.1, 0.1, kInf)};
  // Points are filtered before they are counted: "area2" starts with three, loses the one holding
  // NaN and fails the minimum of three, while "angle" keeps exactly three.
  t.measurements = {
      measurement("one", MeasurementType::Length, {{0, 0}}),
      measurement("len", MeasurementType::Length, {{0, 0}, {1, 1}}),
      measurement("area2", MeasurementType::Area, {{0, 0}, {1, kNaN}, {1, 1}}),
      measurement("angle", MeasurementType::Angle, {{0, 0}, {1, 0}, {1, 1}}),
  };
  Annotation keep;
  keep.id = "an1";
  keep.page = 2;
  // One finite point is enough for an annotation. This one lies off the page and is moved to the
  // corner (1, 0) instead of being dropped.
  keep.points = {{1.4, -0.2}};
  Annotation empty = keep;
  empty.id = "an2";
  empty.points = {{kNaN, 0.5}};
  t.annotations = {keep, empty};
  normalize::normalize(t);
  EXPECT_EQ(ids_of(t.marks), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(ids_of(t.measurements), (std::vector<std::string>{"len", "angle"}));
  ASSERT_EQ(t.annotations.size(), 1u);
  EXPECT_EQ(t.annotations[0].points, (std::vector<Point>{{1, 0}}));
}

// Records that share an id, or have none, are all kept: the first keeps the id and each later one gets the id
// followed by "_2", "_3", ... (never one that another record of the file holds), one without an id the kind's
// prefix and a number. Marks, measurements and annotations share one id space; categories, custom fields and
// viewports have one each.
TEST(Normalize, RecordsThatShareAnIdAreAllKeptUnderIdsOfTheirOwn) {
  TakeoffData t;
  // The second "m1" cannot become "m1_2", which the third mark holds, so it takes "m1_3", and the
  // last takes "m1_4". A held id counts even when its record comes later in the list.
  t.marks = {mark("m1", 0.1), mark("m1", 0.2), mark("m1_2", 0.3), mark("", 0.4), mark("m1", 0.5)};
  // Marks are numbered before measurements and measurements before annotations: "m1" here finds
  // the suffixes up to 4 taken and gets "m1_5", and the annotation "len" gets "len_3" after
  // "len_2" went to a measurement.
  t.measurements = {measurement("m1", MeasurementType::Length, {{0, 0}, {0.1, 0}}),
                    measurement("len", MeasurementType::Length, {{0, 0}, {0.2, 0}}),
                    measurement("len", MeasurementType::Length, {{0, 0}, {0.3, 0}}),
                    measurement("", MeasurementType::Length, {{0, 0}, {0.4, 0}})};
  Annotation a;
  a.page = 1;
  a.points = {{0.5, 0.5}};
  t.annotations = {a, a, a};
  t.annotations[0].id = "len";
  t.annotations[1].id = "an1";
  t.annotations[2].id = "an1";
  t.annotations[0].text = "first";
  t.annotations[2].text = "third";
  // The same search runs in the categories' own id space: the second "c1" skips the held "c1_2"
  // for "c1_3", and the two without an id become "c_1" and "c_2".
  t.categories = {category("c1"), category("c1"), category(""), category("c1_2"), category("")};
  for (std::size_t i = 0; i < t.categories.size(); ++i) t.categories[i].name = "item " + std::to_string(i);
  t.custom_fields = {{"f1", "Room"}, {"f1", "Floor"}, {"", "Note"}, {"", "Code"}};
  Viewport v;
  v.page = 1;
  v.w = v.h = 0.3;
  v.scale = scale(1, 10);
  t.viewports = {v, v, v};
  t.viewports[0].id = "vp1";
  t.viewports[1].id = "vp1";
  t.viewports[2].id = "vp1";
  t.viewports[2].name = "third";
  normalize::normalize(t);

  EXPECT_EQ(ids_of(t.marks), (std::vector<std::string>{"m1", "m1_3", "m1_2", "m_1", "m1_4"}));
  ASSERT_EQ(t.marks.size(), 5u);
  // The x values 0.1 to 0.5 show which original mark stands at each place, so a swap of two
  // records would be noticed even with the right ids.
  for (std::size_t i = 0; i < t.marks.size(); ++i) EXPECT_DOUBLE_EQ(t.marks[i].x, 0.1 * double(i + 1));
  EXPECT_EQ(ids_of(t.measurements), (std::vector<std::string>{"m1_5", "len", "len_2", "ms_1"}));
  EXPECT_EQ(ids_of(t.annotations), (std::vector<std::string>{"len_3", "an1", "an1_2"}));
  EXPECT_EQ(t.annotations[0].text, "first");
  EXPECT_EQ(t.annotations[2].text, "third");
  EXPECT_EQ(ids_of(t.categories), (std::vector<std::string>{"c1", "c1_3", "c_1", "c1_2", "c_2"}));
  for (std::size_t i = 0; i < t.categories.size(); ++i) EXPECT_EQ(t.categories[i].name, "item " + std::to_string(i));
  // A field or viewport may have an empty id; a second one of it is renamed like any other.
  EXPECT_EQ(ids_of(t.custom_fields), (std::vector<std::string>{"f1", "f1_2", "", "f_1"}));
  EXPECT_EQ(t.custom_fields[1].name, "Floor");
  EXPECT_EQ(ids_of(t.viewports), (std::vector<std::string>{"vp1", "vp1_2", "vp1_3"}));
  EXPECT_EQ(t.viewports[2].name, "third");

  // Read again, or elsewhere, the file repairs to the same ids.
  TakeoffData again = t;
  // Suffixed ids must not be taken for duplicates on the next pass, or they would grow with every
  // read and break the references to them.
  normalize::normalize(again);
  EXPECT_EQ(again, t);
}

// Items naming an id that several categories held go to the first of them that collects their kind (marks to a
// count item, lengths to a length item, areas to an area item), else to the first of them, which kept the id.
TEST(Normalize, ItemsOfACategoryIdSharedByCategoriesGoToTheOneThatCollectsThem) {
  TakeoffData t;
  // The name survives the repair while the id may not, so the test finds out by name which
  // category an item ended up in.
  auto item = [](std::string id, std::string name, std::optional<CategoryKind> kind) {
    Category c = category(std::move(id));
    c.name = std::move(name);
    c.kind = kind;
    return c;
  };
  // A category without a kind collects marks: "Outlets" comes before "Switches" and so receives
  // the mark, although only the latter says Count. "Conduit" is first and keeps the id "c1".
  t.categories = {item("c1", "Conduit", CategoryKind::Length), item("c1", "Outlets", std::nullopt),
                  item("c1", "Slab", CategoryKind::Area), item("c1", "Switches", CategoryKind::Count),
                  item("c2", "Walls", CategoryKind::Length), item("c2", "Floors", CategoryKind::Area),
                  item("", "Unnamed", CategoryKind::Count)};
  struct Case {
    const char* item;
    std::optional<MeasurementType> measured;  // none: a mark
    std::string category;
    std::string goes_to;
  };
  // No category here collects angles and none of "c2" collects marks, so those two items fall back
  // to the first holder of the id. The empty id is matched like any other, and the mark follows
  // "Unnamed" to its new id.
  const std::vector<Case> cases = {
      {"mark", std::nullopt, "c1", "Outlets"},
      {"length", MeasurementType::Length, "c1", "Conduit"},
      {"area", MeasurementType::Area, "c1", "Slab"},
      {"angle", MeasurementType::Angle, "c1", "Conduit"},
      {"mark of no count item", std::nullopt, "c2", "Walls"},
      {"area of c2", MeasurementType::Area, "c2", "Floors"},
      {"mark of the empty id", std::nullopt, "", "Unnamed"},
  };
  for (const Case& c : cases) {
    if (c.measured) {
      // Three points satisfy every type used in the table, so no measurement is dropped before its
      // category can be looked at.
      Measurement m = measurement(c.item, *c.measured, {{0, 0}, {0.5, 0}, {0.5, 0.5}});
      m.category_id = c.category;
      t.measurements.push_back(m);
    } else {
      Mark m = mark(c.item);
      m.category_id = c.category;
      t.marks.push_back(m);
    }
  }
  normalize::normalize(t);
  ASSERT_EQ(t.categories.size(), 7u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    // Stays empty both when the item has vanished and when it lost its category; the assertion
    // below catches either.
    std::optional<std::string> ref;
    for (const auto& m : t.marks)
      if (m.id == c.item) ref = m.category_id;
    for (const auto& m : t.measurements)
      if (m.id == c.item) ref = m.category_id;
    ASSERT_TRUE(ref);
    const Category* cat = t.category(*ref);
    ASSERT_NE(cat, nullptr);
    EXPECT_EQ(cat->name, c.goes_to);
  }
}

TEST(Normalize, MeasurementPointsAndCutouts) {
  TakeoffData t;
  // The point with an infinite x is dropped and (1.4, -0.2) is moved to (1, 0), leaving the three
  // points an area needs.
  auto m = measurement("ms1", MeasurementType::Area, {{1.4, -0.2}, {0.5, 0.5}, {kInf, 0}, {0, 1}});
  // Cutouts follow the same filter with a minimum of three points. The second loses its NaN point
  // and keeps three; the first and third have two left and go, without taking the measurement with
  // them.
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
  // Unlike a measurement's point, a scale's reference point is never dropped: the NaN coordinate
  // becomes 0 and -3 is raised to 0.
  b.p2 = {kNaN, -3};
  // Of these only page 1 and page 2 remain: pages 3, 4 and 5 have distances that are not positive
  // and finite, and page 0 does not exist. For page 2, b replaces a.
  t.page_scales = {scale(1, 5), a, scale(3, 0), scale(3, -1), scale(0, 5), scale(4, kInf), b,
                   scale(5, kNaN)};
  Viewport v;
  v.id = "vp1";
  v.page = 1;
  v.w = 0.5;
  v.h = 0.5;
  v.scale = scale(1, 10);
  // Each copy spoils a single field of a good viewport, so every one of the three conditions is
  // shown to be enough to drop it.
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
  // The same seed gives the same takeoffs within one build, but the standard distributions and the
  // order in which arguments are evaluated may differ between toolchains.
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
      // The type is a raw draw from 0 to 2, so an enumerator with a higher value would not be
      // covered. With 0 to 5 points, many measurements fall short of their minimum.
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
    for (int i = count(4); i > 0; --i) t.custom_fields.push_back({chance(0.1) ? "" : id("f"), "field"});
    return t;
  }

 private:
  // Both ends can be drawn: count(6) gives 0 to 6, so empty lists occur too. The maximum must not
  // be negative, which is why pick needs at least one option.
  int count(int max) { return std::uniform_int_distribution<int>(0, max)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  std::string pick(std::initializer_list<const char*> options) {
    return *(options.begin() + count(static_cast<int>(options.size()) - 1));
  }
  // Ids collide often and are sometimes empty.
  std::string id(const char* prefix) {
    if (chance(0.05)) return "";
    // The prefix "x" is shared by all kinds, so a mark and a measurement can both be "x_3" and
    // collide across lists. With 13 numbers, 30 marks must collide.
    return std::string(chance(0.1) ? "x" : prefix) + "_" + std::to_string(count(12));
  }
  // Page 0 comes up about one time in four and gets marks, measurements, annotations and scales
  // dropped.
  std::uint32_t page() { return static_cast<std::uint32_t>(count(3)); }
  // Mixes values that are not finite with finite extremes: 1e300 must be brought into range and
  // not dropped, and -1e-300 is negative yet almost nothing.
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
  // Infinity is still an odd value but equals itself, so the comparison of two passes keeps
  // working.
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
    // Generated categories have ids starting with "c_" or "x_", so a "y_" reference starts out
    // naming none, while a "c_" one may or may not find its category.
    return (chance(0.8) ? "c_" : "y_") + std::to_string(count(12));
  }
  std::vector<Point> points(int max) {
    std::vector<Point> out;
    for (int i = count(max); i > 0; --i) out.push_back({coord(), coord()});
    return out;
  }

  // Every draw advances this one generator, so adding or moving a draw changes all the takeoffs
  // that follow.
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
  // One set serves marks, measurements and annotations and is not cleared between their loops,
  // because they share an id space.
  std::unordered_set<std::string> ids;
  // Any comparison with NaN is false, so a NaN coordinate counts as off the page without a test of
  // its own.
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
  std::unordered_set<std::string> viewports;
  for (const auto& v : t.viewports) {
    EXPECT_TRUE(v.w > 0 && v.h > 0 && v.scale.distance > 0);
    // An empty id is allowed for viewports and custom fields, but only once in each list, so only
    // uniqueness is checked.
    EXPECT_TRUE(viewports.insert(v.id).second);
  }
  std::unordered_set<std::string> fields;
  for (const auto& f : t.custom_fields) EXPECT_TRUE(fields.insert(f.id).second);
  std::unordered_set<std::string> layers;
  for (const auto& name : t.hidden_layers) EXPECT_TRUE(layers.insert(name).second);
}

// How many records of each kind the repair keeps: all but those it drops for their page, box, points or scale,
// whatever their ids.
std::vector<std::size_t> kept_counts(const TakeoffData& t) {
  const auto finite = [](const Point& p) { return std::isfinite(p.x) && std::isfinite(p.y); };
  // The slots are categories, marks, measurements, annotations, custom fields and viewports. Page
  // scales and hidden layers are left out because duplicates among them are merged, so their
  // number may shrink.
  std::vector<std::size_t> n(6, 0);
  n[0] = t.categories.size();
  for (const auto& m : t.marks)
    n[1] += m.page != 0 && std::isfinite(m.x) && std::isfinite(m.y) && std::isfinite(m.w) && std::isfinite(m.h);
  for (const auto& m : t.measurements)
    n[2] += m.page != 0 && std::size_t(std::ranges::count_if(m.points, finite)) >= (m.type == MeasurementType::Length ? 2u : 3u);
  for (const auto& a : t.annotations) n[3] += a.page != 0 && std::ranges::any_of(a.points, finite);
  n[4] = t.custom_fields.size();
  // A comparison with NaN is false, so such sizes and distances count as dropped. The viewport's
  // page plays no part.
  for (const auto& v : t.viewports) n[5] += v.w > 0 && v.h > 0 && v.scale.distance > 0;
  return n;
}

TEST(Normalize, IdempotentOnRandomTakeoffs) {
  Messy gen(20261214);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const TakeoffData read = gen.takeoff();
    TakeoffData once = read;
    normalize::normalize(once);
    // On the input the function predicts how many records must remain; on the repaired copy it
    // counts those still meeting the conditions. A difference means a record was lost or kept
    // wrongly.
    EXPECT_EQ(kept_counts(once), kept_counts(read)) << "no record is dropped for its id";
    expect_invariants(once);
    TakeoffData twice = once;
    normalize::normalize(twice);
    // Stops at the first round that differs, and the trace gives its number.
    ASSERT_EQ(once, twice);
  }
}

}  // namespace
}  // namespace plenk
