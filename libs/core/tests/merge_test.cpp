/*
 * Checks the three-way merge of takeoff data: a base, the other program's copy ("theirs") and the
 * local copy ("ours") go in, and merged data plus a report of what was decided come out. Most
 * tests are tables of cases: each case edits its own copies of one base through small functions,
 * and one loop merges them and compares data and report. The first half keeps the pages fixed and
 * covers changes, deletions, id clashes and kept categories. The second half also passes old and
 * new page sizes, so records have to be carried to new page numbers, turned, or dropped before
 * they are merged. Ids and list positions of the base are relied on throughout.
 */
#include "core/merge.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/pages.hpp"

namespace {

using namespace plenk;

// Size and y are fixed, so two calls with the same arguments give equal marks. That lets a test
// build an expected mark separately and compare coordinates exactly.
Mark mark(std::string id, std::uint32_t page, double x, std::optional<std::string> category = std::nullopt) {
  return Mark{.id = std::move(id), .category_id = std::move(category), .page = page, .x = x, .y = 0.2, .w = 0.05, .h = 0.04};
}

// A vertical line of two points at `x`, from y 0.1 to y 0.6; a case that changes its shape can
// move `points[1]`.
Measurement length(std::string id, std::uint32_t page, double x) {
  return Measurement{.id = std::move(id), .page = page, .points = {{x, 0.1}, {x, 0.6}}};
}

// Three pages, two categories, two marks on each page, a scale on page 1.
TakeoffData start() {
  // Built anew on each call, so the two sides can be edited independently while the merge still
  // gets an unedited base from another call.
  TakeoffData d;
  d.categories = {{.id = "c1", .name = "Doors", .color = "#f00"}, {.id = "c2", .name = "Windows", .color = "#0f0"}};
  // The order is m1a, m1b, m2a, m2b, m3a, m3b, and cases index into it: `marks[1]` is m1b, and the
  // first mark appended after the base is `marks[6]`. The "a" marks are under c1 and the "b" marks
  // under c2.
  for (std::uint32_t p = 1; p <= 3; ++p) {
    d.marks.push_back(mark("m" + std::to_string(p) + "a", p, 0.1, "c1"));
    d.marks.push_back(mark("m" + std::to_string(p) + "b", p, 0.5, "c2"));
  }
  // The scale's fields are page, two points, distance and unit. Cases reach it as `page_scales[0]`
  // and change its distance from 20.
  d.page_scales = {{1, {0.1, 0.1}, {0.6, 0.1}, 20.0, "ft"}};
  d.hidden_layers = {"B"};
  return d;
}

// Returns a pointer into the vector, or null when no mark has the id. Adding or erasing marks can
// invalidate it, so cases use it at once. It takes a mutable takeoff, which is why checks on a
// const result copy `r.data` first.
Mark* find(TakeoffData& d, std::string_view id) {
  auto it = std::find_if(d.marks.begin(), d.marks.end(), [&](const Mark& m) { return m.id == id; });
  return it == d.marks.end() ? nullptr : &*it;
}

// Keeps list order, so comparing the result checks where the merge put records as well as which
// ones survived.
std::vector<std::string> mark_ids(const TakeoffData& d) {
  std::vector<std::string> ids;
  for (const auto& m : d.marks) ids.push_back(m.id);
  return ids;
}

using Edit = std::function<void(TakeoffData&)>;

// Both edits start from the same base and do not see each other's changes; `expect` gets the merge
// of the two.
struct Case {
  const char* name;
  Edit theirs;
  Edit ours;
  std::function<void(const merge::Result&)> expect;
};

TEST(ThreeWayMerge, KeepsBothSidesAndTakesOursOnlyWhereBothChangedOneRecord) {
  const Case cases[] = {
      {"nothing changed", [](TakeoffData&) {}, [](TakeoffData&) {},
       [](const merge::Result& r) {
         // The whole takeoff is compared, so an unedited merge may not reorder, rename or drop
         // anything.
         EXPECT_EQ(r.data, start());
         EXPECT_EQ(r.report.conflicts, 0u);
         EXPECT_EQ(r.report.from_theirs, 0u);
       }},
      {"new records on both sides", [](TakeoffData& d) { d.marks.push_back(mark("t1", 2, 0.3)); },
       [](TakeoffData& d) { d.marks.push_back(mark("o1", 3, 0.3)); },
       [](const merge::Result& r) {
         // Base records come first in their order, then the additions of theirs, then those of
         // ours: t1 stands before o1.
         EXPECT_EQ(mark_ids(r.data),
                   (std::vector<std::string>{"m1a", "m1b", "m2a", "m2b", "m3a", "m3b", "t1", "o1"}));
         EXPECT_EQ(r.report.conflicts, 0u);
         // Only a count above zero is asked for, so the test does not fix how the merge counts
         // what it took from the other side.
         EXPECT_GT(r.report.from_theirs, 0u);
       }},
      {"theirs deletes what ours changed", [](TakeoffData& d) { std::erase_if(d.marks, [](auto& m) { return m.id == "m1a"; }); },
       [](TakeoffData& d) { find(d, "m1a")->note = "mine"; },
       [](const merge::Result& r) { EXPECT_EQ(r.data.marks.size(), 5u); }},
      {"ours deletes what theirs changed", [](TakeoffData& d) { find(d, "m1a")->note = "theirs"; },
       [](TakeoffData& d) { std::erase_if(d.marks, [](auto& m) { return m.id == "m1a"; }); },
       [](const merge::Result& r) {
         // Six marks less m1a. A deletion by ours wins over a change by theirs, and is not counted
         // as a conflict.
         EXPECT_EQ(r.data.marks.size(), 5u);
         EXPECT_EQ(r.report.conflicts, 0u);
       }},
      {"different records changed", [](TakeoffData& d) { find(d, "m1a")->note = "theirs"; },
       [](TakeoffData& d) { find(d, "m2b")->x = 0.7; },
       [](const merge::Result& r) {
         // The result is const and `find` needs a mutable takeoff, hence the copy.
         TakeoffData d = r.data;
         EXPECT_EQ(find(d, "m1a")->note, "theirs");
         EXPECT_EQ(find(d, "m2b")->x, 0.7);
         EXPECT_EQ(r.report.conflicts, 0u);
       }},
      {"one record changed on both sides", [](TakeoffData& d) { find(d, "m1a")->note = "theirs"; },
       [](TakeoffData& d) { find(d, "m1a")->x = 0.3; },
       [](const merge::Result& r) {
         TakeoffData d = r.data;
         // `three_way` decides by whole record: though the sides touched different fields, m1a is
         // taken from ours, so x is 0.3 and the note of theirs is lost. That loss is what the one
         // conflict counts.
         EXPECT_EQ(find(d, "m1a")->x, 0.3);
         EXPECT_FALSE(find(d, "m1a")->note);
         EXPECT_EQ(r.report.conflicts, 1u);
       }},
      {"one record changed alike on both sides", [](TakeoffData& d) { find(d, "m1a")->x = 0.3; },
       [](TakeoffData& d) { find(d, "m1a")->x = 0.3; },
       [](const merge::Result& r) { EXPECT_EQ(r.report.conflicts, 0u); }},
      {"an id both programs made", [](TakeoffData& d) { d.marks.push_back(mark("m_k_1", 1, 0.3)); },
       [](TakeoffData& d) { d.marks.push_back(mark("m_k_1", 2, 0.4)); },
       [](const merge::Result& r) {
         // Six base marks plus two new ones: the equal ids must not make the merge treat them as
         // one record. This is an ASSERT because the next lines index positions 6 and 7.
         ASSERT_EQ(r.data.marks.size(), 8u);
         EXPECT_EQ(r.data.marks[6].id, "m_k_1");
         EXPECT_EQ(r.data.marks[6].page, 1u);
         // The record of theirs keeps the id and the one of ours gets a fresh one; page 2 shows
         // that it is still the mark of ours.
         EXPECT_NE(r.data.marks[7].id, "m_k_1");
         EXPECT_EQ(r.data.marks[7].page, 2u);
         ASSERT_EQ(r.report.renamed.size(), 1u);
         // Each entry of `renamed` is the old id followed by the new one, and the new id must be
         // the one the mark really carries.
         EXPECT_EQ(r.report.renamed[0].first, "m_k_1");
         EXPECT_EQ(r.report.renamed[0].second, r.data.marks[7].id);
         // The fresh id keeps the "m_" that the old one began with.
         EXPECT_TRUE(r.report.renamed[0].second.starts_with("m_"));
       }},
      {"an id made for a measurement there and a mark here",
       [](TakeoffData& d) { d.measurements.push_back(length("x_1", 1, 0.2)); },
       [](TakeoffData& d) { d.marks.push_back(mark("x_1", 1, 0.2)); },
       [](const merge::Result& r) {
         ASSERT_EQ(r.data.measurements.size(), 1u);
         // Ids are shared between marks and measurements, so a clash across the two lists also has
         // to be resolved: theirs keeps x_1 and the mark of ours is renamed.
         EXPECT_EQ(r.data.measurements[0].id, "x_1");
         EXPECT_NE(r.data.marks.back().id, "x_1");
       }},
      {"a category both made under one name",
       [](TakeoffData& d) { d.categories.push_back({.id = "c_t", .name = "Outlets", .color = "#00f"}); },
       [](TakeoffData& d) {
         // Same name and colour as the category of theirs but another id, with a mark that refers
         // to it by that id.
         d.categories.push_back({.id = "c_o", .name = "Outlets", .color = "#00f"});
         d.marks.push_back(mark("o1", 1, 0.8, "c_o"));
       },
       [](const merge::Result& r) {
         // c1, c2 and one "Outlets": the two are joined under the id of theirs. The mark of ours
         // must then be pointed from c_o to c_t, or it would name a category that is not in the
         // result.
         ASSERT_EQ(r.data.categories.size(), 3u);
         EXPECT_EQ(r.data.categories[2].id, "c_t");
         EXPECT_EQ(r.data.marks.back().category_id, "c_t");
         EXPECT_EQ(r.report.conflicts, 0u);
       }},
      {"a category theirs deleted under a new mark of ours",
       [](TakeoffData& d) {
         // Theirs removes c2 and clears it from m1b, m2b and m3b, so on that side nothing refers
         // to the category any more.
         std::erase_if(d.categories, [](auto& c) { return c.id == "c2"; });
         for (auto& m : d.marks)
           if (m.category_id == "c2") m.category_id.reset();
       },
       [](TakeoffData& d) { d.marks.push_back(mark("o1", 1, 0.8, "c2")); },
       [](const merge::Result& r) {
         // The category stays with the mark; the marks theirs took off it stay off it.
         ASSERT_EQ(r.data.categories.size(), 2u);
         EXPECT_EQ(r.data.categories[1].id, "c2");
         EXPECT_EQ(r.data.marks.back().id, "o1");
         EXPECT_EQ(r.data.marks.back().category_id, "c2");
         // `marks[1]` is m1b, which ours left alone, so the cleared category of theirs holds for
         // it even though c2 itself comes back for o1.
         EXPECT_FALSE(r.data.marks[1].category_id);
         ASSERT_EQ(r.report.kept_items.size(), 1u);
         // The flag tells which side deleted the category; here it was theirs.
         EXPECT_FALSE(r.report.kept_items[0].ours_deleted);
       }},
      {"categories reordered here, one added there",
       [](TakeoffData& d) { d.categories.push_back({.id = "c3", .name = "Lights", .color = "#ff0"}); },
       [](TakeoffData& d) { std::swap(d.categories[0], d.categories[1]); },
       [](const merge::Result& r) {
         // The order c2, c1 set by ours is kept, and c3, which ours has not seen, follows after
         // it.
         ASSERT_EQ(r.data.categories.size(), 3u);
         EXPECT_EQ(r.data.categories[0].id, "c2");
         EXPECT_EQ(r.data.categories[1].id, "c1");
         EXPECT_EQ(r.data.categories[2].id, "c3");
       }},
      {"scales of two pages, and of one page twice",
       [](TakeoffData& d) {
         d.page_scales.push_back({2, {0, 0}, {1, 0}, 10.0, "m"});
         // Page 1's scale goes from 20 to 30 here and from 20 to 40 on the other side, the one
         // real clash in this case.
         d.page_scales[0].distance = 30.0;
       },
       [](TakeoffData& d) {
         d.page_scales.push_back({3, {0, 0}, {1, 0}, 5.0, "m"});
         d.page_scales[0].distance = 40.0;
       },
       [](const merge::Result& r) {
         // Scales are matched by page: pages 2 and 3 were each added by one side and are both
         // kept, and page 1 has a single entry. Ours wins it with 40, counted as one conflict.
         ASSERT_EQ(r.data.page_scales.size(), 3u);
         EXPECT_EQ(r.data.page_scales[0].distance, 40.0);
         EXPECT_EQ(r.report.conflicts, 1u);
       }},
      {"hidden layers and display settings field by field",
       [](TakeoffData& d) {
         d.hidden_layers.push_back("A");
         d.display.precision = 3;
       },
       [](TakeoffData& d) {
         d.hidden_layers.clear();
         d.display.length_format = LengthFormat::FeetInches;
       },
       [](const merge::Result& r) {
         // From {B}, theirs went to {B, A} and ours to an empty list. Each layer is merged on its
         // own, so the removal of B and the addition of A both hold.
         EXPECT_EQ(r.data.hidden_layers, std::vector<std::string>{"A"});
         // Each side changed a different display setting, so both changes survive without a
         // conflict, unlike two changes to one mark.
         EXPECT_EQ(r.data.display.precision, 3);
         EXPECT_EQ(r.data.display.length_format, LengthFormat::FeetInches);
         EXPECT_EQ(r.report.conflicts, 0u);
       }},
      {"layers and custom fields by key",
       [](TakeoffData& d) {
         d.layers.push_back({"E-100", std::nullopt});
         d.custom_fields.push_back({"f_1", "Circuit"});
       },
       [](TakeoffData& d) {
         d.layers.push_back({"A-200", "walls"});
         d.custom_fields.push_back({"f_1", "Panel"});
         // The value is stored under the field's id, so it has to follow if the merge gives the
         // field another id.
         find(d, "m1a")->fields = FieldValues{{"f_1", "P2"}};
       },
       [](const merge::Result& r) {
         ASSERT_EQ(r.data.layers.size(), 2u);
         // Both sides made f_1 with different names, so they are two fields. Theirs keeps the id
         // and ours gets a new one.
         ASSERT_EQ(r.data.custom_fields.size(), 2u);
         EXPECT_EQ(r.data.custom_fields[0].id, "f_1");
         const std::string moved = r.data.custom_fields[1].id;
         EXPECT_NE(moved, "f_1");
         // The value P2 must be filed under the new id; left under f_1 it would show up as a value
         // of "Circuit" instead of "Panel".
         EXPECT_EQ(r.data.marks[0].fields, (FieldValues{{moved, "P2"}}));
       }},
  };
  for (const Case& c : cases) {
    // Adds the case name to failure messages, since all the cases fail from the same few lines.
    SCOPED_TRACE(c.name);
    TakeoffData theirs = start();
    TakeoffData ours = start();
    c.theirs(theirs);
    c.ours(ours);
    // The argument order is base, theirs, ours. It matters: swapping the last two would turn
    // around which side wins a clash.
    c.expect(merge::three_way(start(), theirs, ours));
  }
}

// The report lists a change in `deleted_there` when ours changed a record that theirs deleted. A
// record that ours left alone, or deleted too, is not listed, as nothing of ours is lost with it.
TEST(ThreeWayMerge, ChangesOfOursToRecordsTheOtherSideDeletedAreDroppedAndNamed) {
  const auto drop_m1a = [](TakeoffData& d) { std::erase_if(d.marks, [](auto& m) { return m.id == "m1a"; }); };
  struct DropCase {
    const char* name;
    Edit theirs;
    Edit ours;
    // In sorted order, because the loop sorts the reported names before comparing.
    std::vector<std::string> dropped;
  };
  const DropCase cases[] = {
      {"a changed note", drop_m1a, [](TakeoffData& d) { find(d, "m1a")->note = "mine"; }, {"m1a"}},
      {"a drag, ours also reordering the list", drop_m1a,
       [](TakeoffData& d) {
         find(d, "m1a")->x = 0.9;
         // Reversing the list moves every record, so this shows that changes are found by id and
         // not by position, and that the move alone does not get the other marks listed.
         std::reverse(d.marks.begin(), d.marks.end());
       },
       {"m1a"}},
      {"untouched here", drop_m1a, [](TakeoffData& d) { find(d, "m2a")->note = "other"; }, {}},
      {"deleted on both sides", drop_m1a, drop_m1a, {}},
      {"ours deleted what theirs changed", [](TakeoffData& d) { find(d, "m1a")->note = "theirs"; }, drop_m1a, {}},
      {"a category and a page's scale",
       [](TakeoffData& d) {
         // Removes c2, the last category, while the marks that refer to it stay as they are.
         d.categories.pop_back();
         d.page_scales.clear();
       },
       [](TakeoffData& d) {
         // Ours recolours c2 but adds or changes no record under it, so the category is not kept
         // and the recolouring is listed as dropped. A scale is listed by its page, as "page 1
         // scale".
         d.categories.back().color = "#123";
         d.page_scales[0].distance = 30.0;
       },
       {"c2", "page 1 scale"}},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.name);
    TakeoffData theirs = start();
    TakeoffData ours = start();
    c.theirs(theirs);
    c.ours(ours);
    const auto r = merge::three_way(start(), theirs, ours);
    auto dropped = r.report.deleted_there;
    std::sort(dropped.begin(), dropped.end());
    EXPECT_EQ(dropped, c.dropped);
    TakeoffData d = r.data;
    // Each name is tried both as a mark and as a category. The scale's name matches neither kind,
    // so the check after this loop covers it.
    for (const auto& id : c.dropped) {  // the deletion stands
      EXPECT_EQ(find(d, id), nullptr) << id;
      for (const auto& cat : d.categories) EXPECT_NE(cat.id, id);
    }
    // Two dropped names occur only in the case with the scale. Another case with two names would
    // also have to end up without page scales, or this condition must change.
    if (c.dropped.size() == 2) {
      EXPECT_TRUE(d.page_scales.empty());
    }
    // A change dropped because of a deletion is told through `deleted_there` and is not counted as
    // a conflict as well.
    EXPECT_EQ(r.report.conflicts, 0u);
  }
}

// `start()` with a length under each takeoff item: l1 under c1, l2 under c2.
TakeoffData with_lengths() {
  TakeoffData d = start();
  d.measurements = {length("l1", 1, 0.2), length("l2", 2, 0.2)};
  d.measurements[0].category_id = "c1";
  // With this c2 holds m1b, m2b, m3b and l2, the four ids expected when the item is deleted alone
  // and then kept.
  d.measurements[1].category_id = "c2";
  return d;
}

// The ids of the marks and measurements under `category`.
std::vector<std::string> under(const TakeoffData& d, std::string_view category) {
  // Marks come before measurements whatever their ids, so the caller sorts before comparing. A
  // record without a category matches none.
  std::vector<std::string> ids;
  for (const auto& m : d.marks)
    if (m.category_id == category) ids.push_back(m.id);
  for (const auto& m : d.measurements)
    if (m.category_id == category) ids.push_back(m.id);
  return ids;
}

// A takeoff item one side deletes while the other side put counts or measurements under it stays, with them: the
// merge names it, and the deleting side's own records under it go. With nothing new of the other side's under it,
// the deletion stands. Either side deleting, either merge.
TEST(ThreeWayMerge, ATakeoffItemDeletedWhileTheOtherSidePutRecordsUnderItStaysWithThem) {
  // As the window deletes an item: with its counts and measurements.
  const Edit delete_item = [](TakeoffData& d) {
    std::erase_if(d.categories, [](const Category& c) { return c.id == "c2"; });
    std::erase_if(d.marks, [](const Mark& m) { return m.category_id == "c2"; });
    std::erase_if(d.measurements, [](const Measurement& m) { return m.category_id == "c2"; });
  };
  // The item alone, its records left as they are.
  const Edit delete_item_alone = [](TakeoffData& d) {
    // The records still name c2, so compared with the base they are unchanged on this side and do
    // not count as deleted.
    std::erase_if(d.categories, [](const Category& c) { return c.id == "c2"; });
  };
  const auto measurement = [](TakeoffData& d, std::string_view id) -> Measurement& {
    // The result is dereferenced without a test, so the id must exist in `d`. The explicit
    // reference return type makes edits reach the takeoff instead of a copy.
    return *std::find_if(d.measurements.begin(), d.measurements.end(), [&](const auto& m) { return m.id == id; });
  };
  struct ItemCase {
    const char* name;
    Edit deleting;
    Edit other;
    std::vector<std::string> under_c2;  // afterwards; none: the item is gone
    // The name the kept item must have; cases in which the other side renames it override this.
    std::string name_of_c2 = "Windows";
  };
  const ItemCase cases[] = {
      {"a new count under it", delete_item, [](TakeoffData& d) { d.marks.push_back(mark("n1", 1, 0.8, "c2")); },
       {"n1"}},
      {"a new measurement under it", delete_item,
       [&](TakeoffData& d) {
         d.measurements.push_back(length("n2", 3, 0.7));
         d.measurements.back().category_id = "c2";
       },
       {"n2"}},
      {"a count of another item moved under it", delete_item, [](TakeoffData& d) { find(d, "m1a")->category_id = "c2"; },
       {"m1a"}},
      {"a measurement of another item moved under it", delete_item,
       [&](TakeoffData& d) { measurement(d, "l1").category_id = "c2"; }, {"l1"}},
      {"a count under it changed, the item deleted alone", delete_item_alone,
       [](TakeoffData& d) { find(d, "m2b")->note = "checked"; }, {"m1b", "m2b", "m3b", "l2"}},
      {"a measurement under it changed, the item deleted alone", delete_item_alone,
       [&](TakeoffData& d) { measurement(d, "l2").points[1].y = 0.9; }, {"m1b", "m2b", "m3b", "l2"}},
      {"renamed and counted under", delete_item,
       [](TakeoffData& d) {
         // The rename alone would not save the item, as a later case shows; with n1 under it the
         // item stays and carries the new name.
         d.categories[1].name = "Glazing";
         d.marks.push_back(mark("n1", 1, 0.8, "c2"));
       },
       {"n1"}, "Glazing"},
      {"nothing of the other side under it", delete_item,
       [](TakeoffData& d) {
         // Both edits concern c1, so they must not keep c2 alive.
         find(d, "m1a")->note = "checked";
         d.marks.push_back(mark("n1", 1, 0.8, "c1"));
       },
       {}},
      {"a count under it changed, the item deleted with its records", delete_item,
       [](TakeoffData& d) { find(d, "m2b")->note = "checked"; }, {}},
      {"a count moved out of it", delete_item, [](TakeoffData& d) { find(d, "m2b")->category_id = "c1"; }, {}},
      {"only renamed", delete_item, [](TakeoffData& d) { d.categories[1].name = "Glazing"; }, {}},
      {"deleted on both sides, a count of another item's added", delete_item,
       [&](TakeoffData& d) {
         // With c2 deleted on both sides there is nothing to keep, and n1 under c1 must not bring
         // it back.
         delete_item(d);
         d.marks.push_back(mark("n1", 1, 0.8, "c1"));
       },
       {}},
  };
  // Both merges take base, theirs and ours in the same order, so one loop can run each case
  // through either of them.
  const std::pair<const char*, merge::Result (*)(const TakeoffData&, const TakeoffData&, const TakeoffData&)> merges[] = {
      {"whole records", merge::three_way}, {"field by field", merge::three_way_by_field}};
  for (const ItemCase& c : cases) {
    for (const auto& [how, merged_by] : merges) {
      // With the two merges, each case runs four times; the rule must not depend on which side
      // deletes.
      for (const bool ours_deletes : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, {}, {} deleting", c.name, how, ours_deletes ? "ours" : "theirs"));
        TakeoffData deleting = with_lengths(), other = with_lengths();
        c.deleting(deleting);
        c.other(other);
        // Only the places of the two edited copies are swapped: the deleting copy is ours in one
        // run and theirs in the other.
        const merge::Result r = ours_deletes ? merged_by(with_lengths(), other, deleting)
                                             : merged_by(with_lengths(), deleting, other);
        std::vector<std::string> items;
        for (const Category& cat : r.data.categories) items.push_back(cat.id);
        auto tied = under(r.data, "c2");
        std::sort(tied.begin(), tied.end());
        auto want = c.under_c2;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(tied, want);
        const std::string who = ours_deletes ? "this program's" : "this server's";
        const auto said = merge::notes(r.report, who);
        if (c.under_c2.empty()) {
          EXPECT_EQ(items, std::vector<std::string>{"c1"});
          EXPECT_TRUE(r.report.kept_items.empty());
          // When the deletion stands, no note may mention a takeoff item, or the user would be
          // told about something that did not happen.
          for (const auto& line : said) EXPECT_EQ(line.find("takeoff item"), std::string::npos) << line;
          continue;
        }
        // Where the base had it, as the side that kept it has it.
        EXPECT_EQ(items, (std::vector<std::string>{"c1", "c2"}));
        // The check above does not stop the test when it fails, so this keeps `categories[1]` from
        // being read past the end.
        if (items.size() != 2) continue;
        EXPECT_EQ(r.data.categories[1].name, c.name_of_c2);
        EXPECT_EQ(r.data.categories[1].color, "#0f0");
        EXPECT_EQ(r.report.kept_items,
                  (std::vector<merge::Report::KeptItem>{{.id = "c2", .name = c.name_of_c2, .ours_deleted = ours_deletes}}));
        // The wording depends on who deleted. If ours did, its own deletion was dropped; if theirs
        // did, the item stays for the sake of the records of ours. The text is compared exactly,
        // so a change to the notes has to be made here too.
        const std::string line =
            ours_deletes
                ? fmt::format("1 deletion(s) of {} were dropped: another program put items under the takeoff item(s), "
                              "which stay with those items (c2 \"{}\").",
                              who, c.name_of_c2)
                : fmt::format("Another program deleted 1 takeoff item(s) that items of {} are under; they stay with "
                              "those items (c2 \"{}\").",
                              who, c.name_of_c2);
        EXPECT_NE(std::find(said.begin(), said.end(), line), said.end()) << fmt::format("{}", fmt::join(said, "\n"));
        // The takeoff changes from what the deleting side holds: a save of it takes the disk's side in.
        if (ours_deletes) {
          EXPECT_GT(r.report.from_theirs, 0u);
        }
      }
    }
  }
}

TEST(ThreeWayMerge, OursUnchangedGivesTheirsAndTheirsUnchangedGivesOurs) {
  TakeoffData theirs = start();
  theirs.marks.push_back(mark("t1", 1, 0.9));
  auto r = merge::three_way(start(), theirs, start());
  EXPECT_EQ(r.data, theirs);
  TakeoffData ours = start();
  // Removes m1a. With theirs equal to the base, the result must equal ours in full, the deletion
  // included, with nothing counted as taken from theirs.
  ours.marks.erase(ours.marks.begin());
  r = merge::three_way(start(), start(), ours);
  EXPECT_EQ(r.data, ours);
  EXPECT_EQ(r.report.from_theirs, 0u);
}

// ---- The PDF's pages edited by another program meanwhile -------------------------------------------------------

const merge::Sizes kThree{{612, 792}, {612, 792}, {612, 792}};
// One size per page, so the length of the list is also the page count; going from `kThree` to
// `kTwo` says that one page went.
const merge::Sizes kTwo{{612, 792}, {612, 792}};

// What `plenk delete --pages 1` makes of the takeoff.
TakeoffData page_one_deleted(TakeoffData d) {
  // `d` was passed by value, so the remapping changes this copy and not the caller's takeoff.
  pages::remap_pages(d, pages::delete_map(3, {1}));
  return d;
}

TEST(RepagedMerge, UnsavedChangesFollowTheirPagesAndDeletedPagesStayDeleted) {
  TakeoffData ours = start();
  ours.marks.push_back(mark("o3", 3, 0.8));   // page 3 is page 2 now
  find(ours, "m2a")->note = "checked";       // page 2 is page 1 now
  // Base and ours use the old page numbers while theirs already uses the new ones. The two size
  // lists, old then new, go with them.
  const auto r = merge::three_way_repaged(start(), page_one_deleted(start()), ours, kThree, kTwo);
  TakeoffData d = r.data;
  for (const Mark& m : d.marks) EXPECT_LE(m.page, 2u) << m.id;
  EXPECT_EQ(find(d, "m1a"), nullptr);
  EXPECT_EQ(find(d, "m1b"), nullptr);
  ASSERT_NE(find(d, "o3"), nullptr);
  EXPECT_EQ(find(d, "o3")->page, 2u);
  EXPECT_EQ(find(d, "m2a")->page, 1u);
  EXPECT_EQ(find(d, "m2a")->note, "checked");
  EXPECT_EQ(find(d, "m3b")->page, 2u);
  EXPECT_TRUE(d.page_scales.empty());  // page 1's scale went with page 1
  // These are new page numbers: m2a, changed by ours, landed on page 1, and o3, added by ours, on
  // page 2.
  EXPECT_EQ(r.report.check_pages, (std::vector<std::uint32_t>{1, 2}));
}

TEST(RepagedMerge, ChangesOnADeletedPageGoWithItAndAreCountedNeverMovedToAnotherPage) {
  // `dropped` uses old page numbers, since such a page has no new one; `kept` and `check` use the
  // new numbers.
  struct PageCase {
    const char* name;
    TakeoffData base;
    std::function<void(TakeoffData&)> page_tool;  // what the other program did to the takeoff
    std::function<void(TakeoffData&)> ours;
    merge::Sizes old_sizes, new_sizes;
    std::vector<merge::Report::DroppedPage> dropped;
    std::vector<std::pair<std::string, std::uint32_t>> kept;  // mark id -> page it must be on
    std::vector<std::uint32_t> check;
  };
  TakeoffData twelve;  // marks on pages 1 to 11, none on page 12
  for (std::uint32_t p = 1; p <= 11; ++p) twelve.marks.push_back(mark("b" + std::to_string(p), p, 0.1));
  TakeoffData all_twelve = twelve;  // and one on page 12
  all_twelve.marks.push_back(mark("b12", 12, 0.1));
  const merge::Sizes kTwelve(12, {612, 792}), kEleven(11, {612, 792});
  const PageCase cases[] = {
      {"the last page deleted under new, changed and scale edits of ours", start(),
       [](TakeoffData& d) { pages::remap_pages(d, pages::delete_map(3, {3})); },
       [](TakeoffData& d) {
         // The new mark and the new scale count as two added, and the note on m3a as one changed.
         // All three go with page 3 and are listed by name.
         d.marks.push_back(mark("o3", 3, 0.8));
         find(d, "m3a")->note = "mine";
         d.page_scales.push_back({3, {0, 0}, {1, 0}, 7.0, "m"});
       },
       kThree, kTwo, {{.page = 3, .added = 2, .changed = 1, .ids = {"o3", "m3a", "page 3 scale"}}},
       {{"m2a", 2}, {"m1a", 1}}, {}},
      {"the first page deleted: ours on it goes, ours on page 3 follows to page 2", start(),
       [](TakeoffData& d) { pages::remap_pages(d, pages::delete_map(3, {1})); },
       [](TakeoffData& d) {
         // o1 sits on the deleted page and is dropped. o3 moves from page 3 to page 2, so page 2
         // is named for checking.
         d.marks.push_back(mark("o1", 1, 0.8));
         d.marks.push_back(mark("o3", 3, 0.8));
       },
       kThree, kTwo, {{.page = 1, .added = 1, .changed = 0, .ids = {"o1"}}}, {{"o3", 2}, {"m3a", 2}}, {2}},
      {"a takeoff without records: no page can be told once one went, so none of ours lands on another sheet",
       TakeoffData{},
       [](TakeoffData&) {},
       [](TakeoffData& d) {
         // Added in reverse page order, while the report is expected to list page 1 before page 3.
         d.marks.push_back(mark("o3", 3, 0.8));
         d.marks.push_back(mark("o1", 1, 0.8));
       },
       kThree, kTwo,
       {{.page = 1, .unsure = true, .added = 1, .changed = 0, .ids = {"o1"}},
        {.page = 3, .unsure = true, .added = 1, .changed = 0, .ids = {"o3"}}},
       {}, {}},
      {"a takeoff without records: a page inserted ahead of ours may have moved it, so it is not kept at its number",
       TakeoffData{},
       [](TakeoffData&) {},
       [](TakeoffData& d) { d.marks.push_back(mark("o2", 2, 0.8)); },
       kTwo, kThree, {{.page = 2, .unsure = true, .added = 1, .changed = 0, .ids = {"o2"}}}, {}, {}},
      {"a takeoff without records whose page count stayed: ours keeps its page, named for checking", TakeoffData{},
       [](TakeoffData&) {},
       [](TakeoffData& d) { d.marks.push_back(mark("o2", 2, 0.8)); },
       kThree, {{792, 612}, {612, 792}, {612, 792}}, {}, {{"o2", 2}}, {2}},
      {"a page deleted under four new marks on page 12 of 12, the records left where they were: which page went "
       "cannot be told",
       twelve,
       [](TakeoffData&) {},
       [](TakeoffData& d) {
         // No record differs between base and theirs, so the drop from twelve pages to eleven
         // cannot be pinned to a page. The marks of ours are dropped as unsure, while the saved
         // b11 keeps its number.
         for (int i = 0; i < 4; ++i) d.marks.push_back(mark("o" + std::to_string(i), 12, 0.1 + 0.1 * i));
       },
       kTwelve, kEleven, {{.page = 12, .unsure = true, .added = 4, .changed = 0, .ids = {"o0", "o1", "o2", "o3"}}},
       {{"b11", 11}}, {}},
      {"page 12 of 12 deleted under four new marks by a page tool that deleted its records", all_twelve,
       [](TakeoffData& d) { pages::remap_pages(d, pages::delete_map(12, {12})); },
       [](TakeoffData& d) {
         // The same edit as in the case before, but here b12 was removed by the page tool, which
         // shows that page 12 is the one that went, so the drop is not marked unsure.
         for (int i = 0; i < 4; ++i) d.marks.push_back(mark("o" + std::to_string(i), 12, 0.1 + 0.1 * i));
       },
       kTwelve, kEleven, {{.page = 12, .added = 4, .changed = 0, .ids = {"o0", "o1", "o2", "o3"}}},
       {{"b11", 11}}, {}},
      {"a page emptied by another program while no page went can't be told by the records: ours on it goes, told",
       start(),
       [](TakeoffData& d) {
         // Page 2 loses its records although the page count stays at three, while the turned page
         // 1 shows that the other program did work on the pages.
         std::erase_if(d.marks, [](const Mark& m) { return m.page == 2; });
         pages::rotate_page_items(d, 1, 1);
       },
       [](TakeoffData& d) { d.marks.push_back(mark("o2", 2, 0.8)); },
       kThree, {{792, 612}, {612, 792}, {612, 792}},
       {{.page = 2, .unsure = true, .added = 1, .changed = 0, .ids = {"o2"}}}, {{"m3a", 3}}, {}},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    TakeoffData theirs = c.base;
    c.page_tool(theirs);
    TakeoffData ours = c.base;
    c.ours(ours);
    const auto r = merge::three_way_repaged(c.base, theirs, ours, c.old_sizes, c.new_sizes);
    TakeoffData d = r.data;
    // The loop below indexes both lists together, so their lengths have to agree first.
    ASSERT_EQ(r.report.dropped_pages.size(), c.dropped.size());
    for (std::size_t i = 0; i < c.dropped.size(); ++i) {
      EXPECT_EQ(r.report.dropped_pages[i].page, c.dropped[i].page);
      EXPECT_EQ(r.report.dropped_pages[i].unsure, c.dropped[i].unsure);
      EXPECT_EQ(r.report.dropped_pages[i].added, c.dropped[i].added);
      EXPECT_EQ(r.report.dropped_pages[i].changed, c.dropped[i].changed);
      // The order of ids within a page is left open, so both lists are sorted.
      auto ids = r.report.dropped_pages[i].ids, want = c.dropped[i].ids;
      std::sort(ids.begin(), ids.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(ids, want);
      for (const auto& id : want) EXPECT_EQ(find(d, id), nullptr) << id;
    }
    for (const auto& [id, page] : c.kept) {
      // Stops the test before the null pointer would be dereferenced on the next line.
      ASSERT_NE(find(d, id), nullptr) << id;
      EXPECT_EQ(find(d, id)->page, page) << id;
    }
    EXPECT_EQ(r.report.check_pages, c.check);
    // No record may stay on a number past the new last page, whether it was moved, kept or merged
    // in.
    for (const Mark& m : d.marks) EXPECT_LE(m.page, c.new_sizes.size()) << m.id;
    for (const auto& s : d.page_scales) EXPECT_LE(s.page, c.new_sizes.size());
    // Changes lost with their page are told through `dropped_pages` and must not be told a second
    // time as deleted records.
    EXPECT_TRUE(r.report.deleted_there.empty());
  }
}

// The takeoff file's records put on the new pages: a record goes only with a page known gone; where its page cannot
// be told (or lies past the pages the map knows) it stays at its number; a record placed by a guess is named, where
// it was kept at its number and where its order among the pages put it on another one. Of two scales on one page,
// that of the sheet known to be there stays; the other goes, named.
TEST(RepagedMerge, ASavedRecordGoesOnlyWithAPageKnownGone) {
  using Page = merge::PageMap::Page;
  // Written by hand rather than inferred, so that each kind of page occurs in one map, including
  // pages that are placed without being known.
  merge::PageMap map;
  map.old_count = 6;
  map.new_count = 5;
  // Entry i describes old page i + 1. Page 1 is known to stay, 2 is gone, 3 has no target, 4 and 5
  // have a target but nothing that confirms it, and 6 is on page 3 after one turn.
  map.pages = {Page{.to = 1, .same = true}, Page{.gone = true},          Page{},
               Page{.to = 2},               Page{.to = 5},               Page{.to = 3, .turns = 1, .changed = true}};
  TakeoffData saved;
  saved.categories = {{.id = "c2", .name = "On 2", .color = "#f00", .legend_region = Region{2, 0, 0, 0.1, 0.1}},
                      {.id = "c3", .name = "On 3", .color = "#0f0", .legend_region = Region{3, 0, 0, 0.1, 0.1}}};
  for (std::uint32_t p = 1; p <= 6; ++p) saved.marks.push_back(mark("m" + std::to_string(p), p, 0.1));
  // Page 9 lies past the six pages in the map, so there is no entry to look up for it.
  saved.marks.push_back(mark("m9", 9, 0.1));
  // Both scales end on page 3: the first stays there because its page cannot be told, the second
  // arrives from page 6. The one from page 6, with distance 30, is expected to win.
  saved.page_scales = {{3, {0.1, 0.1}, {0.6, 0.1}, 20.0, "ft"}, {6, {0.2, 0.2}, {0.7, 0.2}, 30.0, "ft"}};
  merge::Report report;
  TakeoffData d = merge::onto_new_pages(saved, map, report);
  // Only m2 is missing, since page 2 is the only one marked gone.
  EXPECT_EQ(mark_ids(d), (std::vector<std::string>{"m1", "m3", "m4", "m5", "m6", "m9"}));
  for (const auto& [id, page] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"m1", 1}, {"m3", 3}, {"m4", 2}, {"m5", 5}, {"m6", 3}, {"m9", 9}})
    EXPECT_EQ(find(d, id)->page, page) << id;
  // The expected position of m6 comes from the page tool itself, so the test holds the merge to
  // the same turn without repeating the arithmetic.
  TakeoffData turned = saved;
  pages::rotate_page_items(turned, 6, 1);
  EXPECT_EQ(find(d, "m6")->x, find(turned, "m6")->x);
  ASSERT_EQ(d.page_scales.size(), 1u);
  EXPECT_EQ(d.page_scales[0].distance, 30.0);
  // The category stays although its legend lay on the deleted page; just the region is cleared.
  // The other region, on page 3 that cannot be told, is kept at its number.
  EXPECT_FALSE(d.categories[0].legend_region);
  ASSERT_TRUE(d.categories[1].legend_region);
  EXPECT_EQ(d.categories[1].legend_region->page, 3u);
  ASSERT_EQ(report.dropped_pages.size(), 2u);
  EXPECT_EQ(report.dropped_pages[0].page, 2u);
  EXPECT_FALSE(report.dropped_pages[0].unsure);
  EXPECT_EQ(report.dropped_pages[0].ids, std::vector<std::string>{"m2"});
  EXPECT_EQ(report.dropped_pages[1].page, 3u);
  // Page 3 is listed for its scale alone. The scale is marked unsure because it gave way to the
  // other one, not because its page was known gone, and m3 stayed.
  EXPECT_TRUE(report.dropped_pages[1].unsure);
  EXPECT_EQ(report.dropped_pages[1].ids, std::vector<std::string>{"page 3 scale"});
  // New page numbers holding records placed by a guess: m4 on 2, m3 on 3, m5 on 5 and m9 on 9.
  EXPECT_EQ(report.guessed_pages, (std::vector<std::uint32_t>{2, 3, 5, 9}));
  // The part of the guesses where the number changed, here old page 4 moved to 2. The first note
  // below names the rest, 3, 5 and 9, and the second one names page 2.
  EXPECT_EQ(report.ordered_pages, std::vector<std::uint32_t>{2});
  // What was done is said: the records kept at their numbers, and those put on another page by their order.
  const auto said = merge::notes(report, "this program's");
  EXPECT_NE(std::find(said.begin(), said.end(),
                      "The drawing's pages changed and page(s) 3, 5, 9 could not be told for sure: their items were "
                      "kept in their place among the pages and may belong to other sheets; check them."),
            said.end())
      << fmt::format("{}", fmt::join(said, "\n"));
  EXPECT_NE(std::find(said.begin(), said.end(),
                      "The drawing's pages changed and page(s) 2 could not be told for sure: items were moved there "
                      "from other page numbers by their order between the pages that were told apart, and may belong "
                      "to other sheets; check them."),
            said.end())
      << fmt::format("{}", fmt::join(said, "\n"));
}

TEST(RepagedMerge, ChangesOnATurnedPageTurnWithItAndUntouchedRecordsTakeTheTurn) {
  TakeoffData theirs = start();
  // One turn of page 1 by the page tool; the new sizes passed to the merge show it as a swapped
  // width and height.
  pages::rotate_page_items(theirs, 1, 1);
  TakeoffData ours = start();
  find(ours, "m1a")->note = "mine";
  ours.marks.push_back(mark("o1", 1, 0.3));
  ours.marks.push_back(mark("o2", 2, 0.3));
  const auto r = merge::three_way_repaged(start(), theirs, ours, kThree, {{792, 612}, {612, 792}, {612, 792}});
  TakeoffData d = r.data;
  TakeoffData expected = start();
  // o1 is added before the turn, so the expected takeoff gives a new mark of ours the same turn as
  // the saved ones.
  expected.marks.push_back(mark("o1", 1, 0.3));
  pages::rotate_page_items(expected, 1, 1);
  EXPECT_EQ(find(d, "m1b")->x, find(expected, "m1b")->x);
  EXPECT_EQ(find(d, "m1a")->x, find(expected, "m1a")->x);
  // The turn of theirs and the note of ours both touch m1a, and both must survive. Taking either
  // whole record as it stood would lose one of them.
  EXPECT_EQ(find(d, "m1a")->note, "mine");
  EXPECT_EQ(find(d, "o1")->x, find(expected, "o1")->x);
  EXPECT_EQ(find(d, "o1")->y, find(expected, "o1")->y);
  EXPECT_EQ(find(d, "o2")->x, 0.3);  // page 2 did not turn
  EXPECT_EQ(d.page_scales[0].p1, expected.page_scales[0].p1);
  // Page 2 also got a new mark, but it kept its number and was not turned, so it is not named.
  EXPECT_EQ(r.report.check_pages, std::vector<std::uint32_t>{1});
}

TEST(RepagedMerge, PageMapReadsMovesTurnsAndGoneOffTheRecords) {
  TakeoffData theirs = start();
  // The list gives the old page for each new place: old page 3 becomes 1, old 1 becomes 2 and old
  // 2 becomes 3. The half turn that follows is applied to new page 1, which is old page 3.
  pages::remap_pages(theirs, pages::reorder_map({3, 1, 2}));
  pages::rotate_page_items(theirs, 1, 2);
  const auto map = merge::infer_page_map(start(), theirs, kThree, kThree);
  ASSERT_EQ(map.pages.size(), 3u);
  // Entries are indexed by old page less one, so `pages[0]` tells where old page 1 went.
  EXPECT_EQ(map.pages[0].to, 2u);
  EXPECT_EQ(map.pages[1].to, 3u);
  EXPECT_EQ(map.pages[2].to, 1u);
  EXPECT_EQ(map.pages[2].turns, 2u);
  EXPECT_FALSE(map.pages[0].same);
  // Nothing moved: the records tell nothing (the program that changed the PDF may never have looked at them),
  // so every page keeps its number as a guess, also one without records.
  TakeoffData sparse = start();
  // Leaves page 2 without marks, and the only scale is on page 1, so no record can tell anything
  // about page 2.
  std::erase_if(sparse.marks, [](const Mark& m) { return m.page == 2; });
  const auto still = merge::infer_page_map(sparse, sparse, kThree, kThree);
  for (std::uint32_t p = 1; p <= 3; ++p) {
    EXPECT_EQ(still.pages[p - 1].to, p);
    // The number is kept but not confirmed, so `same` has to stay false even though both takeoffs
    // are equal.
    EXPECT_FALSE(still.pages[p - 1].same);
  }
  // Records another writer put on pages far past the PDF's make the map no longer than the pages they name.
  for (const std::uint32_t far : {13u, 60'000'000u, 4'000'000'000u}) {
    TakeoffData odd = start();
    odd.marks.push_back(mark("far", far, 0.5));
    TakeoffData gone = odd;
    // Page 3 loses its marks and the PDF loses a page, so old page 3 must be found gone in spite
    // of the mark on the far page.
    std::erase_if(gone.marks, [](const Mark& m) { return m.page == 3; });
    const auto far_map = merge::infer_page_map(odd, gone, kThree, kTwo);
    // Three PDF pages, and four pages named by records: 1, 2, 3 and the far one. A map sized by
    // the highest page number would need billions of entries for the last value.
    EXPECT_LE(far_map.pages.size(), 3u + 4u) << far;  // the PDF's pages and as many as are named
    // A target of 0 means that the page has no place in the new PDF; real pages count from 1.
    EXPECT_EQ(far_map.pages[2].to, 0u) << far;
  }
}

}  // namespace
