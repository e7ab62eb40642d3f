// Item operations and lookups on a takeoff: delete, move, copy and paste, find, scales.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/doc.hpp"

namespace plenk {
namespace {

// Every mark sits on page 1 at y 0.5 with height 0.1, so a test passes only what it varies.
// modified_at starts at 7, the value a test looks for to see that a call left the time alone.
Mark mark(std::string id, double x, double w, bool locked = false) {
  Mark m;
  m.id = std::move(id);
  m.page = 1;
  m.x = x;
  m.y = 0.5;
  m.w = w;
  m.h = 0.1;
  m.meta.locked = locked;
  m.meta.modified_at = 7;
  return m;
}

Measurement shape(std::string id, std::vector<Point> points, bool locked = false) {
  Measurement m;
  m.id = std::move(id);
  m.page = 1;
  m.type = MeasurementType::Area;
  m.points = std::move(points);
  m.meta.locked = locked;
  m.meta.modified_at = 7;
  return m;
}

// Unlike mark() and shape(), this leaves modified_at unset, so a stamped annotation differs from
// an untouched one by having a time at all.
Annotation note(std::string id, std::vector<Point> points, bool locked = false) {
  Annotation a;
  a.id = std::move(id);
  a.page = 1;
  a.kind = AnnotationKind::Polyline;
  a.points = std::move(points);
  a.meta.locked = locked;
  return a;
}

// The distance doubles as a label: the scale_at test gives each scale its own and reads it back to
// see which one was picked.
PageScale scale(std::uint32_t page, double distance) {
  PageScale s;
  s.page = page;
  s.p2 = {1, 0};
  s.distance = distance;
  s.unit = "ft";
  return s;
}

Viewport viewport(std::string id, std::uint32_t page, double x, double y, double w, double h,
                  double distance) {
  Viewport v;
  v.id = std::move(id);
  v.page = page;
  v.x = x;
  v.y = y;
  v.w = w;
  v.h = h;
  v.scale = scale(page, distance);
  return v;
}

// The return value counts the items removed over all three lists, not the ids passed in; a locked
// or unknown id just isn't counted.
TEST(DeleteIds, RemovesUnlockedItemsOnly) {
  TakeoffData t;
  t.marks = {mark("a", 0.1, 0.1), mark("b", 0.2, 0.1), mark("c", 0.3, 0.1)};
  t.measurements = {shape("d", {{0, 0}, {1, 0}, {1, 1}}, true)};
  t.annotations = {note("e", {{0.5, 0.5}})};
  EXPECT_EQ(t.delete_ids({}), 0u);
  EXPECT_EQ(t.delete_ids({"a", "c", "d", "nobody"}), 2u);
  ASSERT_EQ(t.marks.size(), 1u);
  EXPECT_EQ(t.marks[0].id, "b");
  EXPECT_EQ(t.measurements.size(), 1u);  // locked: kept
  EXPECT_EQ(t.delete_ids({"e", "b"}), 2u);
  EXPECT_TRUE(t.marks.empty());
  EXPECT_TRUE(t.annotations.empty());
}

// A box is held by moving its corner into 0 to 1 - w, not by trimming it. With x 0.9, w 0.2 and dx
// 0.1 the sum is 1.0 and the bound 0.8, so x ends at 0.8.
TEST(TranslateIds, KeepsBoxesOnThePage) {
  struct Case {
    double x, w, dx, expect;
  };
  // The order of the bounds shows when w exceeds 1: 0.5 + 0.1 = 0.6 passes the lower bound 0, then
  // the upper bound 1 - 1.5 cuts it to -0.5. The other way round, the result would be 0. An
  // infinite dx ends at the upper bound, 1 - 0.1 = 0.9.
  const std::vector<Case> cases = {
      {0.9, 0.2, 0.1, 0.8},   // box kept on the page, size kept
      {0.9, 0.2, -1.0, 0.0},
      {0.5, 0.1, 0.05, 0.55},
      {0.5, 1.5, 0.1, -0.5},  // wider than the page: lower bound first, then the (crossed) upper
      {0.5, 0.1, std::numeric_limits<double>::infinity(), 0.9},
      {0.5, 0.1, std::numeric_limits<double>::quiet_NaN(), 0.5},  // not a number: no move
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dx);
    TakeoffData t;
    t.marks = {mark("m", c.x, c.w)};
    t.translate_ids({"m"}, c.dx, 0.0);
    EXPECT_DOUBLE_EQ(t.marks[0].x, c.expect);
    EXPECT_EQ(t.marks[0].w, c.w);
    EXPECT_TRUE(std::isfinite(t.marks[0].y));
  }
}

// Each point is held to 0 to 1 by itself, unlike a box, so a shape pushed over an edge is
// squeezed. Cutouts follow the same rule as the outline.
TEST(TranslateIds, FlattensShapesPointByPointAndStampsTheTime) {
  TakeoffData t;
  t.measurements = {shape("ms", {{0.95, 0.5}, {0.5, 0.5}, {0.5, 0.9}})};
  t.measurements[0].cutouts = {{{0.92, 0.1}, {0.6, 0.1}, {0.6, 0.2}}};
  t.annotations = {note("an", {{0.05, 0.05}}), note("locked", {{0.5, 0.5}}, true)};
  t.marks = {mark("mk", 0.2, 0.1, true)};
  const std::int64_t before = now_ms();
  t.translate_ids({"ms", "an", "locked", "mk"}, 0.1, -0.1);
  // Only the first point meets the edge: 0.95 + 0.1 is cut to 1 while 0.5 becomes 0.6, so the
  // outline shrinks from 0.45 to 0.4 wide.
  EXPECT_EQ(t.measurements[0].points, (std::vector<Point>{{1, 0.4}, {0.6, 0.4}, {0.6, 0.8}}));
  EXPECT_NEAR(t.measurements[0].cutouts[0][0].x, 1.0, 0);
  EXPECT_NEAR(t.measurements[0].cutouts[0][2].y, 0.1, 1e-15);
  EXPECT_NEAR(t.annotations[0].points[0].x, 0.15, 1e-15);
  EXPECT_EQ(t.annotations[0].points[0].y, 0.0);
  const auto stamp = t.measurements[0].meta.modified_at;
  ASSERT_TRUE(stamp);
  EXPECT_GE(*stamp, before);
  EXPECT_EQ(t.annotations[0].meta.modified_at, stamp);  // one clock reading per call
  // Locked items keep their place and their time.
  EXPECT_EQ(t.annotations[1].points[0], (Point{0.5, 0.5}));
  EXPECT_FALSE(t.annotations[1].meta.modified_at);
  EXPECT_EQ(t.marks[0].x, 0.2);
  EXPECT_EQ(t.marks[0].meta.modified_at, 7);
}

// clip only reads the takeoff; paste appends the copies and returns their new ids, marks before
// measurements. A pasted mark's source becomes User and its status Confirmed, while a
// measurement's source is cleared.
TEST(ClipAndPaste, FreshIdsOnTheTargetPage) {
  TakeoffData t;
  t.marks = {mark("m_a", 0.85, 0.1), mark("m_b", 0.2, 0.1, true), mark("m_c", 0.3, 0.1)};
  t.marks[0].source = Source::Ai;
  t.marks[0].status = MarkStatus::Pending;
  t.marks[0].category_id = "c_1";
  t.marks[0].note = "by the door";
  t.measurements = {shape("ms_a", {{0.5, 0.5}, {0.6, 0.5}, {0.6, 0.95}})};
  t.measurements[0].source = Source::User;
  t.measurements[0].depth = 2.0;
  t.measurements[0].value = 12.0;

  const Clipboard clip = t.clip({"m_a", "m_b", "ms_a", "nothing"});
  ASSERT_EQ(clip.marks.size(), 2u);  // locked items are copied
  ASSERT_EQ(clip.measurements.size(), 1u);
  EXPECT_TRUE(clip.annotations.empty());
  EXPECT_EQ(t.marks.size(), 3u);  // unchanged

  // locked stays at its default here, and paste puts this whole record on each copy, which is how
  // the locked m_b comes out unlocked.
  ItemMeta meta;
  meta.author = "Bea";
  meta.created_at = 42;
  meta.modified_at = 42;
  const auto ids = t.paste(clip, 3, meta, 0.1, 0.1);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_TRUE(ids[0].starts_with("m_"));
  EXPECT_TRUE(ids[1].starts_with("m_"));
  EXPECT_TRUE(ids[2].starts_with("ms_"));
  ASSERT_EQ(t.marks.size(), 5u);
  ASSERT_EQ(t.measurements.size(), 2u);
  for (int i : {3, 4}) {
    const Mark& m = t.marks[i];
    EXPECT_EQ(m.id, ids[i - 3]);
    EXPECT_EQ(m.page, 3u);
    EXPECT_EQ(m.meta, meta);  // not locked, the pasting user's metadata
    EXPECT_EQ(m.source, Source::User);
    EXPECT_EQ(m.status, MarkStatus::Confirmed);
  }
  EXPECT_DOUBLE_EQ(t.marks[3].x, 0.9);  // kept on the page
  EXPECT_EQ(t.marks[3].category_id, "c_1");
  EXPECT_EQ(t.marks[3].note, "by the door");
  const Measurement& pasted = t.measurements[1];
  EXPECT_EQ(pasted.id, ids[2]);
  EXPECT_EQ(pasted.page, 3u);
  EXPECT_FALSE(pasted.source);
  EXPECT_EQ(pasted.depth, 2.0);
  EXPECT_EQ(pasted.value, 12.0);  // stored values copied as they were
  // The last point's y, 0.95 + 0.1, is cut to 1, so the outline changed shape while the value of
  // 12 stayed: paste doesn't recompute it.
  EXPECT_EQ(pasted.points[2], (Point{0.7, 1.0}));

  // A second paste gives new ids again; an empty clipboard pastes nothing.
  const auto again = t.paste(clip, 3, meta, 0, 0);
  const std::set<std::string> first(ids.begin(), ids.end());
  for (const auto& id : again) EXPECT_FALSE(first.contains(id));
  EXPECT_TRUE(t.paste(Clipboard{}, 1, meta, 0, 0).empty());
}

TEST(Find, KindsInOrderAndPages) {
  TakeoffData t;
  t.marks = {mark("same", 0.1, 0.1)};
  t.measurements = {shape("same", {{0, 0}, {1, 0}, {1, 1}}), shape("ms", {{0, 0}, {1, 0}, {1, 1}})};
  t.measurements[1].page = 4;
  t.annotations = {note("an", {{0.5, 0.5}})};
  EXPECT_EQ(t.find("same"), (ItemRef{ItemRef::Mark, "same"}));  // marks first
  EXPECT_EQ(t.find("ms"), (ItemRef{ItemRef::Measurement, "ms"}));
  EXPECT_EQ(t.find("an"), (ItemRef{ItemRef::Annotation, "an"}));
  EXPECT_FALSE(t.find("none"));
  EXPECT_FALSE(t.find("Same"));
  EXPECT_EQ(t.item_page(ItemRef{ItemRef::Measurement, "ms"}), 4u);
  EXPECT_EQ(t.item_page(ItemRef{ItemRef::Annotation, "an"}), 1u);
  // The kind decides which list is searched: ms exists, but as a measurement, so asking for it as
  // an annotation finds no page.
  EXPECT_FALSE(t.item_page(ItemRef{ItemRef::Annotation, "ms"}));
}

// With duplicate keys the first entry wins. Pointers are compared, not contents, since the result
// points into the takeoff's own vector; growing that vector can leave it dangling.
TEST(Lookups, CategoryAndPageScale) {
  TakeoffData t;
  Category c;
  c.id = "c_1";
  t.categories = {c, c};
  t.categories[1].name = "second";
  EXPECT_EQ(t.category("c_1"), &t.categories[0]);
  EXPECT_EQ(t.category("c_2"), nullptr);
  t.page_scales = {scale(2, 10), scale(1, 20), scale(2, 30)};
  EXPECT_EQ(t.scale_for(2), &t.page_scales[0]);
  EXPECT_EQ(t.scale_for(1), &t.page_scales[1]);
  EXPECT_EQ(t.scale_for(3), nullptr);
}

// Viewports on the page are tried first, then the page's own scale, and without either the result
// is null. Area decides between overlapping viewports: at (0.2, 0.2) inner covers 0.04 and outer
// 0.36, so inner's distance 3 comes back.
TEST(Lookups, ScaleAtPicksTheSmallestViewportContainingThePoint) {
  TakeoffData t;
  t.page_scales = {scale(1, 1)};
  t.viewports = {
      viewport("outer", 1, 0.0, 0.0, 0.6, 0.6, 2),
      viewport("inner", 1, 0.1, 0.1, 0.2, 0.2, 3),
      viewport("left", 1, 0.6, 0.6, 0.2, 0.2, 4),
      viewport("right", 1, 0.8, 0.6, 0.2, 0.2, 5),  // same size, shares the edge x = 0.8
      viewport("other page", 2, 0.0, 0.0, 1.0, 1.0, 6),
  };
  struct Case {
    std::uint32_t page;
    double x, y;
    double distance;  // 0: none
  };
  const std::vector<Case> cases = {
      {1, 0.2, 0.2, 3},    // nested: the inner one
      {1, 0.5, 0.5, 2},
      {1, 0.1, 0.1, 3},    // edges are inside
      {1, 0.8, 0.7, 4},    // shared edge of equal areas: the first listed
      {1, 0.9, 0.9, 1},    // outside all viewports: the page's scale
      {2, 0.5, 0.5, 6},
      {3, 0.5, 0.5, 0},    // neither
      {1, std::nan(""), 0.2, 1},  // not a number lies in no viewport
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.page << " " << c.x << "," << c.y);
    const PageScale* s = t.scale_at(c.page, c.x, c.y);
    if (c.distance == 0) {
      EXPECT_EQ(s, nullptr);
    } else {
      // ASSERT leaves the test at once, so a null s isn't dereferenced below; the cases after it
      // don't run.
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->distance, c.distance);
    }
  }
}

}  // namespace
}  // namespace plenk
