#include "core/doc.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/pages.hpp"
#include "core/sidecar.hpp"

namespace plenk {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

PageScale feet(std::uint32_t page, double distance) {
  // The calibration line runs across the whole page width.
  PageScale s;
  s.page = page;
  s.p1 = {0, 0};
  s.p2 = {1, 0};
  s.distance = distance;
  s.unit = "ft";
  return s;
}

Measurement line(std::string id, std::uint32_t page, Point a, Point b) {
  Measurement m;
  m.id = std::move(id);
  m.page = page;
  m.type = MeasurementType::Length;
  m.points = {a, b};
  return m;
}

Mark mark(std::string id, double x = 0.1) {
  Mark m;
  m.id = std::move(id);
  m.page = 1;
  m.x = x;
  m.y = 0.1;
  m.w = 0.02;
  m.h = 0.02;
  return m;
}

// A one-page takeoff where the page width is 100 ft and one length spans half of it.
Document half_page_line() {
  TakeoffData t;
  t.page_scales = {feet(1, 100)};
  t.measurements = {line("ms_1", 1, {0, 0.5}, {0.5, 0.5})};
  return Document(std::move(t), {{612, 792}}, "Ada");
}

std::vector<std::string> undo_labels(const Document& d) {
  std::vector<std::string> out;
  for (const auto& s : d.undo_stack) out.push_back(s.label);
  return out;
}

TEST(Document, NewRepairsRebuildsPagesAndMeasures) {
  TakeoffData t;
  t.review_type = "old";
  t.pages = {PageInfo{1, 1, 1}, PageInfo{2, 1, 1}, PageInfo{3, 1, 1}};
  t.page_scales = {feet(1, 100)};
  t.measurements = {line("ms_1", 1, {0, 0.5}, {0.5, 0.5}), line("", 1, {0, 0}, {1, 1})};
  t.measurements[0].value = 1;
  t.measurements[0].unit = "stale";
  Document d(std::move(t), {{612, 792}, {595.28, 841.89}}, "Ada");
  EXPECT_EQ(d.data.review_type, "takeoff");
  ASSERT_EQ(d.data.pages.size(), 2u);
  EXPECT_EQ(d.data.pages[0], (PageInfo{1, 1700, 2200}));
  EXPECT_EQ(d.data.pages[1], (PageInfo{2, 1654, 2339}));  // 1653.56 and 2338.58 rounded
  ASSERT_EQ(d.data.measurements.size(), 2u);  // the one without an id is given one
  EXPECT_EQ(d.data.measurements[1].id, "ms_2");
  EXPECT_DOUBLE_EQ(*d.data.measurements[0].value, 50.0);
  EXPECT_EQ(d.data.measurements[0].unit, "ft");
  EXPECT_EQ(d.changes, 0u);
  EXPECT_EQ(d.saved_changes, 0u);
  EXPECT_FALSE(d.gesture);
  EXPECT_TRUE(d.undo_stack.empty());
  EXPECT_TRUE(d.redo_stack.empty());
}

TEST(Document, PageSizesThatAreNotNumbersGiveNoPixelsAndNoQuantities) {
  TakeoffData t;
  t.page_scales = {feet(1, 100), feet(2, 100)};
  t.measurements = {line("a", 1, {0, 0}, {1, 0}), line("b", 2, {0, 0}, {1, 0})};
  Document d(std::move(t), {{kNaN, 792}, {612, kInf}}, "Ada");
  EXPECT_EQ(d.data.pages[0].width_px, 0.0);
  EXPECT_EQ(d.data.pages[1].height_px, 0.0);
  for (const auto& m : d.data.measurements) {
    EXPECT_FALSE(m.value);
    EXPECT_FALSE(m.unit);
  }
}

TEST(Document, PagesWithoutARecordedSizeAreLetter) {
  // Page 5 of three known pages, and a document without sizes, measure on 612 x 792 points.
  PageScale diagonal = feet(5, 1000);
  diagonal.p2 = {1, 1};  // hypot(612, 792) points = 1000 ft
  TakeoffData t;
  t.page_scales = {diagonal};
  t.measurements = {line("a", 5, {0, 0}, {1, 1})};
  for (const std::vector<PageSize>& sizes :
       {std::vector<PageSize>{{100, 100}, {200, 200}, {300, 300}}, std::vector<PageSize>{}}) {
    Document d(t, sizes, "Ada");
    EXPECT_EQ(d.data.pages.size(), sizes.size());
    EXPECT_NEAR(*d.data.measurements[0].value, 1000.0, 1e-9);
    // A Letter page distinguishes itself from the square ones through the calibration's slant.
    const auto q = d.quantity(line("x", 5, {0, 0}, {1, 0}));
    ASSERT_TRUE(q);
    EXPECT_NEAR(q->value, 1000.0 * 612.0 / std::hypot(612.0, 792.0), 1e-9);
  }
}

TEST(Document, EditRecordsOneLabelledStepAndRecomputes) {
  Document d = half_page_line();
  d.edit("Move", [](TakeoffData& t) { t.measurements[0].points[1].x = 0.75; });
  EXPECT_EQ(d.changes, 1u);
  EXPECT_EQ(undo_labels(d), std::vector<std::string>{"Move"});
  EXPECT_DOUBLE_EQ(*d.data.measurements[0].value, 75.0);
  EXPECT_DOUBLE_EQ(*d.undo_stack.back().data().measurements[0].value, 50.0);

  // Taking the scale away leaves the measurement without value and unit.
  d.edit("Set scale", [](TakeoffData& t) { t.page_scales.clear(); });
  EXPECT_FALSE(d.data.measurements[0].value);
  EXPECT_FALSE(d.data.measurements[0].unit);
  EXPECT_EQ(d.changes, 2u);
}

TEST(Document, UndoRedoSequence) {
  Document d = half_page_line();
  d.edit("Count", [](TakeoffData& t) { t.marks.push_back(mark("m_1")); });
  d.edit("Count", [](TakeoffData& t) { t.marks.push_back(mark("m_2")); });
  d.push_undo("Scale");
  d.data.page_scales[0].distance = 200;
  d.after_change();
  EXPECT_DOUBLE_EQ(*d.data.measurements[0].value, 100.0);
  EXPECT_EQ(d.changes, 3u);

  ASSERT_TRUE(d.undo());
  EXPECT_DOUBLE_EQ(*d.data.measurements[0].value, 50.0);  // recomputed under the old scale
  ASSERT_TRUE(d.undo());
  EXPECT_EQ(d.data.marks.size(), 1u);
  EXPECT_EQ(d.changes, 5u);
  ASSERT_EQ(d.redo_stack.size(), 2u);
  EXPECT_EQ(d.redo_stack.back().label, "Count");

  ASSERT_TRUE(d.redo());
  EXPECT_EQ(d.data.marks.size(), 2u);
  EXPECT_EQ(undo_labels(d), (std::vector<std::string>{"Count", "Count"}));
  ASSERT_TRUE(d.redo());
  EXPECT_DOUBLE_EQ(*d.data.measurements[0].value, 100.0);
  EXPECT_FALSE(d.redo());
  EXPECT_EQ(d.changes, 7u);

  // A new step after an undo empties the redo history.
  ASSERT_TRUE(d.undo());
  EXPECT_EQ(d.redo_stack.size(), 1u);
  d.edit("Delete", [](TakeoffData& t) { t.marks.clear(); });
  EXPECT_TRUE(d.redo_stack.empty());
  EXPECT_EQ(undo_labels(d), (std::vector<std::string>{"Count", "Count", "Delete"}));

  ASSERT_TRUE(d.undo());
  ASSERT_TRUE(d.undo());
  ASSERT_TRUE(d.undo());
  EXPECT_TRUE(d.data.marks.empty());
  EXPECT_EQ(d.data, half_page_line().data);  // back to the start
  EXPECT_EQ(d.saved_changes, 0u);            // only the owner sets it
}

TEST(Document, UndoWithNothingToUndoStillEndsTheGesture) {
  Document d = half_page_line();
  d.gesture = true;
  EXPECT_FALSE(d.undo());
  EXPECT_FALSE(d.gesture);
  EXPECT_EQ(d.changes, 0u);
  EXPECT_FALSE(d.redo());
  EXPECT_EQ(d.changes, 0u);
}

TEST(Document, UndoHistoryKeepsTheNewest200) {
  Document d = half_page_line();
  for (int i = 0; i < 201; ++i) d.push_undo("step " + std::to_string(i));
  ASSERT_EQ(d.undo_stack.size(), 200u);
  EXPECT_EQ(d.undo_stack.front().label, "step 1");
  EXPECT_EQ(d.undo_stack.back().label, "step 200");
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(d.undo());
  EXPECT_FALSE(d.undo());
  // Redo moves every step back, and the undo list never passes the cap.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(d.redo());
  EXPECT_EQ(d.undo_stack.size(), 200u);
  EXPECT_EQ(d.undo_stack.back().label, "step 200");
}

TEST(Document, GestureFoldsADragIntoOneStep) {
  Document d = half_page_line();
  d.edit("Count", [](TakeoffData& t) { t.marks.push_back(mark("m_1", 0.1)); });
  const TakeoffData before = d.data;

  d.begin_gesture("Move");
  EXPECT_TRUE(d.gesture);
  d.begin_gesture("Edit shape");  // already open: records nothing
  for (int i = 0; i < 3; ++i) {
    d.edit("Move", [](TakeoffData& t) {
      t.translate_ids({"m_1", "ms_1"}, 0.1, 0.0);
    });
  }
  EXPECT_EQ(undo_labels(d), (std::vector<std::string>{"Count", "Move"}));
  EXPECT_EQ(d.changes, 4u);  // every edit counts
  EXPECT_NEAR(d.data.marks[0].x, 0.4, 1e-12);
  EXPECT_NEAR(*d.data.measurements[0].value, 50.0, 1e-9);  // moved, still recomputed

  d.gesture = false;  // the owner ends the drag
  d.edit("Delete", [](TakeoffData& t) { t.marks.clear(); });
  EXPECT_EQ(undo_labels(d), (std::vector<std::string>{"Count", "Move", "Delete"}));

  ASSERT_TRUE(d.undo());
  ASSERT_TRUE(d.undo());
  EXPECT_EQ(d.data, before);
  ASSERT_TRUE(d.redo());
  EXPECT_NEAR(d.data.marks[0].x, 0.4, 1e-12);
}

TEST(Document, NewMetaStampsAuthorAndTime) {
  Document d(TakeoffData{}, {}, "");
  const std::int64_t t0 = now_ms();
  const ItemMeta meta = d.new_meta();
  ASSERT_TRUE(meta.author);
  EXPECT_EQ(*meta.author, "");  // present even when empty
  ASSERT_TRUE(meta.created_at);
  EXPECT_GE(*meta.created_at, t0);
  EXPECT_EQ(meta.created_at, meta.modified_at);
  EXPECT_FALSE(meta.layer);
  EXPECT_FALSE(meta.review);
  EXPECT_FALSE(meta.locked);
}

TEST(Document, QuantitiesFollowTheViewportAtTheFirstPoint) {
  TakeoffData t;
  t.page_scales = {feet(1, 100)};
  Viewport detail;
  detail.id = "vp_1";
  detail.page = 1;
  detail.x = 0.5;
  detail.y = 0.5;
  detail.w = 0.5;
  detail.h = 0.5;
  detail.scale = feet(1, 10);  // ten times finer
  t.viewports = {detail};
  t.measurements = {line("out", 1, {0.1, 0.1}, {0.3, 0.1}), line("in", 1, {0.6, 0.6}, {0.8, 0.6}),
                    line("edge", 1, {0.5, 0.5}, {0.7, 0.5}), line("p2", 2, {0.6, 0.6}, {0.8, 0.6})};
  Document d(std::move(t), {{612, 792}}, "Ada");
  EXPECT_NEAR(*d.data.measurements[0].value, 20.0, 1e-9);
  EXPECT_NEAR(*d.data.measurements[1].value, 2.0, 1e-9);
  EXPECT_NEAR(*d.data.measurements[2].value, 2.0, 1e-9);  // the edge belongs to the viewport
  EXPECT_FALSE(d.data.measurements[3].value);            // page 2 has no scale
}

TEST(Document, AStoredValueChangesOnlyWhenItsShapeDoes) {
  // Lengths of awkward slopes on a page turned a quarter turn: worked out again from the turned points they may
  // come out in another last digit, but they are the same lengths.
  TakeoffData t;
  t.page_scales = {feet(1, 97)};
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> at(0.05, 0.95);
  for (int i = 0; i < 200; ++i)
    t.measurements.push_back(line("l" + std::to_string(i), 1, {at(rng), at(rng)}, {at(rng), at(rng)}));
  Document before(std::move(t), {{612, 792}}, "Ada");
  TakeoffData turned = before.data;
  pages::rotate_page_items(turned, 1, 1);
  Document after(turned, {{792, 612}}, "Ada");
  for (std::size_t i = 0; i < after.data.measurements.size(); ++i)
    EXPECT_EQ(after.data.measurements[i].value, before.data.measurements[i].value) << i;
  // A shape that changed gets its new value.
  turned.measurements[0].points[1].x = turned.measurements[0].points[0].x;
  turned.measurements[0].points[1].y = turned.measurements[0].points[0].y + 0.5;
  Document moved(turned, {{792, 612}}, "Ada");
  EXPECT_NE(moved.data.measurements[0].value, before.data.measurements[0].value);
}

TEST(Document, NoNonFiniteQuantityIsEverStored) {
  // Repair keeps a viewport whose distance is infinite (it is above 0); its quantities must not
  // become infinite values that the takeoff file could not hold.
  TakeoffData t;
  Viewport v;
  v.id = "vp_1";
  v.page = 1;
  v.w = 1;
  v.h = 1;
  v.scale = feet(1, kInf);
  t.viewports = {v};
  t.measurements = {line("ms_1", 1, {0.1, 0.1}, {0.3, 0.1})};
  t.measurements[0].value = 3;
  t.measurements[0].unit = "ft";
  Document d(std::move(t), {{612, 792}}, "Ada");
  EXPECT_FALSE(d.data.measurements[0].value);
  EXPECT_FALSE(d.data.measurements[0].unit);
  EXPECT_FALSE(d.quantity(d.data.measurements[0]));
}

TEST(Document, RecomputedTakeoffAlwaysSavesReadably) {
  // Stale values that are not numbers, a page whose size is not a number and a viewport whose
  // calibration makes lengths overflow: after the document has measured everything, the file it
  // writes reads back as the same takeoff.
  TakeoffData t;
  t.page_scales = {feet(1, 100), feet(2, 100)};
  Viewport v;
  v.id = "vp_1";
  v.page = 3;
  v.w = 1;
  v.h = 1;
  v.scale = feet(3, 1e308);
  v.scale.p2 = {1e-12, 0};
  t.viewports = {v};
  t.measurements = {line("a", 1, {0, 0}, {1, 0}), line("b", 2, {0, 0}, {1, 0}),
                    line("c", 3, {0, 0}, {1, 0})};
  for (auto& m : t.measurements) m.value = kNaN;
  Document d(std::move(t), {{612, 792}, {kNaN, 792}, {612, 792}}, "Ada");
  d.edit("Move", [](TakeoffData& data) { data.translate_ids({"a", "b", "c"}, 0.0, 0.1); });

  const auto dir = std::filesystem::temp_directory_path() /
                   ("plenk-doc-test-" + std::to_string(now_ms()) + "-" + new_id("t"));
  std::filesystem::create_directories(dir);
  const auto file = dir / "plan.pdf.plenk.json";
  ASSERT_TRUE(sidecar::save_to(file, d.data));
  auto back = sidecar::load_from(file);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(back) << back.error().text();
  back->last_updated = d.data.last_updated;
  EXPECT_EQ(*back, d.data);
  EXPECT_DOUBLE_EQ(*back->measurements[0].value, 100.0);
  EXPECT_FALSE(back->measurements[1].value);
  EXPECT_FALSE(back->measurements[2].value);
  EXPECT_EQ(back->pages[1].width_px, 0.0);
}

// ---- Undo and redo against a plain model that copies the whole takeoff on every step ----------

struct PlainHistory {
  TakeoffData data;
  std::vector<std::pair<std::string, TakeoffData>> undo, redo;
  bool gesture = false;

  void push(const std::string& label) {
    undo.emplace_back(label, data);
    if (undo.size() > Document::kMaxUndo) undo.erase(undo.begin());
    redo.clear();
  }
  bool step(std::vector<std::pair<std::string, TakeoffData>>& from,
            std::vector<std::pair<std::string, TakeoffData>>& to) {
    if (from.empty()) return false;
    auto s = std::move(from.back());
    from.pop_back();
    std::swap(s.second, data);
    to.push_back(std::move(s));
    return true;
  }
};

TEST(Document, SharedSnapshotsBehaveAsFullCopies) {
  // Large enough for the lists to span several shared chunks.
  TakeoffData start;
  for (int i = 0; i < 900; ++i) start.marks.push_back(mark("m_" + std::to_string(i), 0.001 * i));
  for (int i = 0; i < 300; ++i) {
    start.measurements.push_back(line("ms_" + std::to_string(i), 1, {0.1, 0.1}, {0.2, 0.002 * i}));
  }
  Document doc(std::move(start), {{612, 792}}, "Ada");
  PlainHistory plain{doc.data, {}, {}, false};

  std::mt19937 rng(1214);
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  int fresh = 0;
  // One random change, applied alike to both.
  const auto change = [&](int kind, std::size_t at) {
    return [kind, at, &fresh](TakeoffData& t) {
      switch (kind) {
        case 0:
          if (!t.marks.empty()) t.marks[at % t.marks.size()].x = 0.5;
          break;
        case 1:
          t.marks.push_back(mark("new_" + std::to_string(fresh++)));
          break;
        case 2:
          t.marks.insert(t.marks.begin(), mark("front_" + std::to_string(fresh++)));
          break;
        case 3:
          if (!t.marks.empty()) t.marks.erase(t.marks.begin() + static_cast<long>(at % t.marks.size()));
          break;
        case 4:
          if (!t.measurements.empty()) t.measurements[at % t.measurements.size()].points[0].y = 0.9;
          break;
        case 5:
          t.display.precision = static_cast<std::uint8_t>(at % 5);
          break;
        case 6:
          t.hidden_layers.push_back("layer " + std::to_string(at));
          break;
        default:
          t.marks.resize(t.marks.size() / 2);
          break;
      }
    };
  };

  for (int round = 0; round < 1500; ++round) {
    SCOPED_TRACE(round);
    // 10: the takeoff is shared (as the window's save and markups list do), which the next edit, undo and redo
    // then start from.
    const int op = pick(11);
    const std::string label = "L" + std::to_string(round);
    if (op <= 3) {
      const int kind = pick(8);
      const std::size_t at = static_cast<std::size_t>(pick(2000));
      int saved = fresh;
      doc.edit(label, change(kind, at));
      fresh = saved;
      if (!plain.gesture) plain.push(label);
      change(kind, at)(plain.data);
    } else if (op == 4) {
      doc.begin_gesture(label);
      if (!plain.gesture) {
        plain.push(label);
        plain.gesture = true;
      }
    } else if (op == 5) {
      doc.gesture = plain.gesture = false;
    } else if (op <= 7) {
      plain.gesture = false;
      ASSERT_EQ(doc.undo(), plain.step(plain.undo, plain.redo));
    } else if (op == 10) {
      const auto shared = doc.share(nullptr);
      ASSERT_TRUE(doc.shared_now());
      ASSERT_EQ(doc.share(nullptr), shared);
      ASSERT_EQ(shared->data(), plain.data);
    } else {
      ASSERT_EQ(doc.redo(), plain.step(plain.redo, plain.undo));
    }
    // The plain model leaves quantities alone; this takeoff has no scale, so neither changes them.
    ASSERT_EQ(doc.data, plain.data);
    ASSERT_EQ(doc.undo_stack.size(), plain.undo.size());
    ASSERT_EQ(doc.redo_stack.size(), plain.redo.size());
    ASSERT_EQ(doc.gesture, plain.gesture);
    if (round % 50 == 0) {
      for (std::size_t i = 0; i < plain.undo.size(); ++i) {
        ASSERT_EQ(doc.undo_stack[i].label, plain.undo[i].first);
        ASSERT_EQ(doc.undo_stack[i].data(), plain.undo[i].second);
      }
      for (std::size_t i = 0; i < plain.redo.size(); ++i) {
        ASSERT_EQ(doc.redo_stack[i].label, plain.redo[i].first);
        ASSERT_EQ(doc.redo_stack[i].data(), plain.redo[i].second);
      }
    }
  }
}

TEST(Document, TheSharedTakeoffIsAlwaysTheCurrentOne) {
  // Shared once, then changed in each way the takeoff changes: shared again it is the takeoff as it is now, and the
  // history still goes back to where it was.
  struct Case {
    const char* name;
    void (*change)(Document&);
  };
  const Case cases[] = {
      {"edit", [](Document& d) { d.edit("Count", [](TakeoffData& t) { t.marks.push_back(mark("n", 0.4)); }); }},
      {"undo", [](Document& d) { ASSERT_TRUE(d.undo()); }},
      {"undo and redo", [](Document& d) { ASSERT_TRUE(d.undo()); ASSERT_TRUE(d.redo()); }},
      {"written, then counted", [](Document& d) {
         d.data.marks.front().x = 0.6;
         d.after_change();
       }},
      {"display", [](Document& d) { d.data.display.precision = 4; }},
      {"quantities", [](Document& d) {
         d.page_sizes.front().first *= 2;  // the stored lengths of the undo step no longer hold
         ASSERT_TRUE(d.undo());
       }},
      {"taken in", [](Document& d) {
         TakeoffData t = d.data;
         t.marks.push_back(mark("theirs", 0.7));
         (void)d.take_in(std::move(t));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TakeoffData start;
    start.page_scales = {feet(1, 10)};
    start.marks = {mark("a", 0.1), mark("b", 0.2)};
    start.measurements = {line("l", 1, {0.1, 0.1}, {0.3, 0.1})};
    Document d(std::move(start), {{612, 792}}, "Ada");
    const TakeoffData first = d.data;
    d.edit("Move", [](TakeoffData& t) { t.measurements.front().points.back().x = 0.5; });
    (void)d.share(nullptr);
    c.change(d);
    const auto shared = d.share(nullptr);
    EXPECT_EQ(shared->data(), d.data);
    while (d.undo()) {
    }
    TakeoffData back = d.data;
    back.marks.erase(std::remove_if(back.marks.begin(), back.marks.end(),
                                    [](const Mark& m) { return m.id == "theirs"; }),
                     back.marks.end());
    back.display = first.display;
    if (std::string_view(c.name) != "quantities") {
      EXPECT_EQ(back, first);
    }
  }
}

}  // namespace
}  // namespace plenk

namespace plenk {
namespace {

// A document of `n` marks on page 1.
Document many_marks(int n) {
  TakeoffData t;
  for (int i = 0; i < n; ++i) t.marks.push_back(mark("m_" + std::to_string(i), 0.00001 * i));
  return Document(std::move(t), {{612, 792}}, "Ada");
}

TEST(DocumentHistory, EachStepHoldsWhatItChangedOnly) {
  // Whatever an edit does to the list, wherever it falls, the history holds one full copy and a
  // few chunks per step, also after undo and redo moved the steps back and forth.
  constexpr int kMarks = 20000;
  constexpr int kSteps = 30;
  struct Case {
    const char* name;
    void (*change)(TakeoffData&, int);
  };
  const Case cases[] = {
      {"append", [](TakeoffData& t, int i) { t.marks.push_back(mark("new_" + std::to_string(i))); }},
      {"insert at the front", [](TakeoffData& t, int i) { t.marks.insert(t.marks.begin(), mark("f_" + std::to_string(i))); }},
      {"delete in the middle", [](TakeoffData& t, int i) { t.marks.erase(t.marks.begin() + 7000 + 13 * i); }},
      {"change in the middle", [](TakeoffData& t, int i) { t.marks[9000 + 17 * static_cast<std::size_t>(i)].x = 0.7; }},
      {"change two far apart", [](TakeoffData& t, int i) {
         t.marks[100 + static_cast<std::size_t>(i)].y = 0.3;
         t.marks[19000 - static_cast<std::size_t>(i)].y = 0.3;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document d = many_marks(kMarks);
    for (int i = 0; i < kSteps; ++i) {
      d.edit("Edit", [&](TakeoffData& t) { c.change(t, i); });
      if (i % 2 == 0) {
        TakeoffData now = d.data;
        ASSERT_TRUE(d.undo());
        ASSERT_TRUE(d.redo());
        ASSERT_EQ(d.data, now);
      }
    }
    ASSERT_EQ(d.undo_stack.size(), static_cast<std::size_t>(kSteps));
    // A full copy per step would be kSteps * kMarks.
    EXPECT_LE(d.history_items(), static_cast<std::size_t>(kMarks + kSteps * 1024));
    // And the history still takes the takeoff back to where it began.
    while (d.undo()) {
    }
    EXPECT_EQ(d.data, many_marks(kMarks).data);
  }
}

// Items of `list` by id.
template <class T>
const T* by_id(const std::vector<T>& list, const std::string& id) {
  for (const T& x : list) {
    if (x.id == id) return &x;
  }
  return nullptr;
}

std::vector<std::string> mark_ids(const TakeoffData& t) {
  std::vector<std::string> out;
  for (const Mark& m : t.marks) out.push_back(m.id);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DocumentHistory, UndoAndRedoAfterATakeInKeepTheOtherProgramsChanges) {
  // This program counts w1; another program's mark m comes in; undo takes w1 away and keeps m,
  // redo brings w1 back, and the history goes on working with later steps of either kind.
  TakeoffData start;
  start.marks = {mark("a", 0.1)};
  Document d(std::move(start), {{612, 792}}, "Ada");
  d.edit("Count", [](TakeoffData& t) { t.marks.push_back(mark("w1", 0.2)); });
  d.edit("Count", [](TakeoffData& t) { t.marks.push_back(mark("w2", 0.3)); });
  ASSERT_TRUE(d.undo());  // w2 waits on the redo list across the take-in

  TakeoffData theirs = d.data;
  theirs.marks.push_back(mark("m", 0.4));
  const std::uint64_t before = d.changes;
  d.take_in(theirs);
  EXPECT_GT(d.changes, before);
  ASSERT_EQ(d.undo_stack.size(), 1u);
  ASSERT_EQ(d.redo_stack.size(), 1u);

  using Ids = std::vector<std::string>;
  ASSERT_TRUE(d.redo());
  EXPECT_EQ(mark_ids(d.data), (Ids{"a", "m", "w1", "w2"}));
  ASSERT_TRUE(d.undo());
  ASSERT_TRUE(d.undo());
  EXPECT_EQ(mark_ids(d.data), (Ids{"a", "m"}));
  EXPECT_EQ(d.missed, 0u);
  EXPECT_FALSE(d.undo());
  ASSERT_TRUE(d.redo());
  EXPECT_EQ(mark_ids(d.data), (Ids{"a", "m", "w1"}));
  EXPECT_EQ(d.redo_stack.back().label, "Count");

  // A new step after the take-in is undone as any other, then the older one on top of it.
  d.edit("Move", [](TakeoffData& t) { t.translate_ids({"m"}, 0.1, 0); });
  ASSERT_TRUE(d.undo());
  EXPECT_NEAR(by_id(d.data.marks, "m")->x, 0.4, 1e-12);
  ASSERT_TRUE(d.undo());
  EXPECT_EQ(mark_ids(d.data), (Ids{"a", "m"}));
  ASSERT_TRUE(d.redo());
  ASSERT_TRUE(d.redo());
  EXPECT_EQ(mark_ids(d.data), (Ids{"a", "m", "w1"}));
  EXPECT_NEAR(by_id(d.data.marks, "m")->x, 0.5, 1e-12);

  // A second take-in keeps it all once more.
  theirs = d.data;
  theirs.marks.push_back(mark("m2", 0.6));
  d.take_in(theirs);
  while (d.undo()) {
  }
  EXPECT_EQ(mark_ids(d.data), (Ids{"a", "m", "m2"}));
  EXPECT_NEAR(by_id(d.data.marks, "m")->x, 0.4, 1e-12);
}

TEST(DocumentHistory, AStepAnotherProgramTouchedSinceIsUndoneAsFarAsItApplies) {
  struct Case {
    const char* name;
    void (*step)(TakeoffData&);
    void (*other)(TakeoffData&);
    std::size_t missed;   // on undo and again on redo
    std::size_t deleted;  // on undo; the step no longer holds them on redo
    void (*check_undone)(const TakeoffData&);
  };
  const Case cases[] = {
      {"both moved a", [](TakeoffData& t) { t.marks[0].x = 0.5; }, [](TakeoffData& t) { t.marks[0].y = 0.6; }, 1, 0,
       [](const TakeoffData& t) {
         // The other program's version stays whole; b's change is undone.
         EXPECT_DOUBLE_EQ(by_id(t.marks, "a")->y, 0.6);
         EXPECT_DOUBLE_EQ(by_id(t.marks, "b")->x, 0.2);
       }},
      {"the other deleted a", [](TakeoffData& t) { t.marks[0].x = 0.5; }, [](TakeoffData& t) { t.marks.erase(t.marks.begin()); }, 0, 1,
       [](const TakeoffData& t) {
         EXPECT_EQ(by_id(t.marks, "a"), nullptr);
         EXPECT_DOUBLE_EQ(by_id(t.marks, "b")->x, 0.2);
       }},
      {"the step added n, the other moved it", [](TakeoffData& t) { t.marks.push_back(mark("n", 0.4)); },
       [](TakeoffData& t) { t.marks.back().y = 0.7; }, 1, 0,
       [](const TakeoffData& t) {
         ASSERT_NE(by_id(t.marks, "n"), nullptr);
         EXPECT_DOUBLE_EQ(by_id(t.marks, "n")->y, 0.7);
         EXPECT_DOUBLE_EQ(by_id(t.marks, "b")->x, 0.2);
       }},
      {"the step deleted a, the other moved c", [](TakeoffData& t) { t.marks.erase(t.marks.begin()); },
       [](TakeoffData& t) { t.marks.back().x = 0.9; }, 0, 0,
       [](const TakeoffData& t) {
         ASSERT_NE(by_id(t.marks, "a"), nullptr);
         EXPECT_DOUBLE_EQ(by_id(t.marks, "c")->x, 0.9);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TakeoffData start;
    start.marks = {mark("a", 0.1), mark("b", 0.2), mark("c", 0.3)};
    Document d(std::move(start), {{612, 792}}, "Ada");
    d.edit("Step", [&](TakeoffData& t) {
      c.step(t);
      if (auto b = std::find_if(t.marks.begin(), t.marks.end(), [](const Mark& m) { return m.id == "b"; });
          b != t.marks.end()) {
        b->x = 0.25;
      }
    });
    TakeoffData theirs = d.data;
    c.other(theirs);
    d.take_in(theirs);
    ASSERT_TRUE(d.undo());
    EXPECT_EQ(d.missed, c.missed);
    EXPECT_EQ(d.deleted, c.deleted);
    c.check_undone(d.data);
    ASSERT_TRUE(d.redo());
    EXPECT_EQ(d.missed, c.missed);
    EXPECT_EQ(d.deleted, 0u);
    EXPECT_DOUBLE_EQ(by_id(d.data.marks, "b")->x, 0.25);
    if (c.missed == 0) {
      EXPECT_EQ(by_id(d.data.marks, "a"), nullptr);
    }
  }
}

void erase(TakeoffData& t, const char* id) {
  std::erase_if(t.marks, [&](const Mark& m) { return m.id == id; });
}

TEST(DocumentHistory, AStepWhoseItemsAnotherProgramDeletedNeverBringsThemBack) {
  // Another program deletes items of one of this program's steps; the deletion comes in. Going through the step
  // (either way) leaves them deleted, changes what else the step holds, and the step no longer holds them: going
  // back through it does not bring them back. A step left with nothing to change leaves both lists, and the takeoff
  // and its change count stay as they are.
  struct Case {
    const char* name;
    bool redo;                    // the step waits on the redo list (undone before the other program's change)
    void (*step)(TakeoffData&);   // the step
    void (*other)(TakeoffData&);  // the other program's change
    std::size_t deleted;
    bool took_effect;
  };
  const Case cases[] = {
      {"I counted n, they deleted it", false, [](TakeoffData& t) { t.marks.push_back(mark("n", 0.4)); },
       [](TakeoffData& t) { erase(t, "n"); }, 1, false},
      {"I moved a, they deleted it", false, [](TakeoffData& t) { t.marks[0].x = 0.5; },
       [](TakeoffData& t) { erase(t, "a"); }, 1, false},
      {"I pasted n and p, they deleted n", false,
       [](TakeoffData& t) {
         t.marks.push_back(mark("n", 0.4));
         t.marks.push_back(mark("p", 0.5));
       },
       [](TakeoffData& t) { erase(t, "n"); }, 1, true},
      {"I moved a and b, they deleted a", false,
       [](TakeoffData& t) {
         t.marks[0].x = 0.5;
         t.marks[1].x = 0.6;
       },
       [](TakeoffData& t) { erase(t, "a"); }, 1, true},
      {"I moved a and undid it, they deleted it", true, [](TakeoffData& t) { t.marks[0].x = 0.5; },
       [](TakeoffData& t) { erase(t, "a"); }, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TakeoffData start;
    start.marks = {mark("a", 0.1), mark("b", 0.2)};
    Document d(std::move(start), {{612, 792}}, "Ada");
    d.edit("Step", c.step);
    if (c.redo) {
        ASSERT_TRUE(d.undo());
    }
    TakeoffData theirs = d.data;
    c.other(theirs);
    d.take_in(theirs);
    const TakeoffData after_take_in = d.data;
    const std::uint64_t changes = d.changes;
    const std::size_t undo_steps = d.undo_stack.size(), redo_steps = d.redo_stack.size();

    ASSERT_TRUE(c.redo ? d.redo() : d.undo());
    EXPECT_EQ(d.deleted, c.deleted);
    EXPECT_EQ(d.missed, 0u);
    EXPECT_EQ(d.took_effect, c.took_effect);
    EXPECT_EQ(d.last_step, "Step");
    for (const char* id : {"a", "n"}) {
      if (!by_id(after_take_in.marks, id)) {
        EXPECT_EQ(by_id(d.data.marks, id), nullptr) << id;
      }
    }
    if (!c.took_effect) {
      // Nothing changed, nothing to save, and the step is gone from both lists.
      EXPECT_EQ(d.data, after_take_in);
      EXPECT_EQ(d.changes, changes);
      EXPECT_EQ(d.undo_stack.size(), c.redo ? undo_steps : undo_steps - 1);
      EXPECT_EQ(d.redo_stack.size(), c.redo ? redo_steps - 1 : redo_steps);
      EXPECT_FALSE(c.redo ? d.undo() : d.redo());
      continue;
    }
    EXPECT_GT(d.changes, changes);
    // Back through the step: what it still holds is redone, the deleted item stays deleted.
    ASSERT_TRUE(d.redo());
    EXPECT_EQ(d.deleted, 0u);
    EXPECT_TRUE(d.took_effect);
    EXPECT_EQ(by_id(d.data.marks, "a") == nullptr, by_id(after_take_in.marks, "a") == nullptr);
    EXPECT_EQ(by_id(d.data.marks, "n"), nullptr);
    EXPECT_EQ(d.data, after_take_in);
    ASSERT_TRUE(d.undo());
    EXPECT_EQ(d.deleted, 0u);
    EXPECT_EQ(by_id(d.data.marks, "n"), nullptr);
    EXPECT_EQ(by_id(d.data.marks, "p"), nullptr);
    EXPECT_DOUBLE_EQ(by_id(d.data.marks, "b")->x, 0.2);
  }
}

// One kind of record the history holds, under the key "k": how a step (or another program) adds, changes and
// deletes it.
struct RecordKind {
  const char* name;
  void (*add)(TakeoffData&);
  void (*change)(TakeoffData&);  // none: the record has nothing to change but its presence
  void (*remove)(TakeoffData&);
  bool (*has)(const TakeoffData&);
};

template <class T, class Key>
bool holds_key(const std::vector<T>& list, Key key) {
  return std::any_of(list.begin(), list.end(), [&](const T& x) { return key(x); });
}

const RecordKind kRecordKinds[] = {
    {"mark", [](TakeoffData& t) { t.marks.push_back(mark("k", 0.4)); },
     [](TakeoffData& t) { t.marks.back().x = 0.6; },
     [](TakeoffData& t) { erase(t, "k"); }, [](const TakeoffData& t) { return by_id(t.marks, "k") != nullptr; }},
    {"measurement", [](TakeoffData& t) { t.measurements.push_back(line("k", 1, {0.1, 0.1}, {0.3, 0.1})); },
     [](TakeoffData& t) { t.measurements.back().points.back().x = 0.6; },
     [](TakeoffData& t) { std::erase_if(t.measurements, [](const Measurement& m) { return m.id == "k"; }); },
     [](const TakeoffData& t) { return by_id(t.measurements, "k") != nullptr; }},
    {"annotation",
     [](TakeoffData& t) {
       Annotation a;
       a.id = "k";
       a.page = 1;
       a.points = {{0.2, 0.2}};
       t.annotations.push_back(a);
     },
     [](TakeoffData& t) { t.annotations.back().text = "changed"; },
     [](TakeoffData& t) { std::erase_if(t.annotations, [](const Annotation& a) { return a.id == "k"; }); },
     [](const TakeoffData& t) { return by_id(t.annotations, "k") != nullptr; }},
    {"takeoff item", [](TakeoffData& t) { t.categories.push_back({.id = "k", .name = "Doors", .color = "#E0115F"}); },
     [](TakeoffData& t) { t.categories.back().color = "#0000FF"; },
     [](TakeoffData& t) { std::erase_if(t.categories, [](const Category& c) { return c.id == "k"; }); },
     [](const TakeoffData& t) { return by_id(t.categories, "k") != nullptr; }},
    {"column", [](TakeoffData& t) { t.custom_fields.push_back({.id = "k", .name = "Floor"}); },
     [](TakeoffData& t) { t.custom_fields.back().name = "Level"; },
     [](TakeoffData& t) { std::erase_if(t.custom_fields, [](const FieldDef& f) { return f.id == "k"; }); },
     [](const TakeoffData& t) { return by_id(t.custom_fields, "k") != nullptr; }},
    {"viewport",
     [](TakeoffData& t) {
       t.viewports.push_back({.id = "k", .page = 1, .name = "Detail", .x = 0.1, .y = 0.1, .w = 0.3, .h = 0.3,
                              .scale = feet(1, 20)});
     },
     [](TakeoffData& t) { t.viewports.back().name = "Detail 2"; },
     [](TakeoffData& t) { std::erase_if(t.viewports, [](const Viewport& v) { return v.id == "k"; }); },
     [](const TakeoffData& t) { return by_id(t.viewports, "k") != nullptr; }},
    {"layer", [](TakeoffData& t) { t.layers.push_back({.name = "k"}); },
     [](TakeoffData& t) { t.layers.back().description = "walls"; },
     [](TakeoffData& t) { std::erase_if(t.layers, [](const LayerInfo& l) { return l.name == "k"; }); },
     [](const TakeoffData& t) { return holds_key(t.layers, [](const LayerInfo& l) { return l.name == "k"; }); }},
    {"page scale", [](TakeoffData& t) { t.page_scales.push_back(feet(2, 50)); },
     [](TakeoffData& t) { t.page_scales.back().distance = 80; },
     [](TakeoffData& t) { std::erase_if(t.page_scales, [](const PageScale& s) { return s.page == 2; }); },
     [](const TakeoffData& t) { return t.scale_for(2) != nullptr; }},
    {"hidden layer", [](TakeoffData& t) { t.hidden_layers.push_back("k"); }, nullptr,
     [](TakeoffData& t) { std::erase(t.hidden_layers, "k"); },
     [](const TakeoffData& t) { return std::find(t.hidden_layers.begin(), t.hidden_layers.end(), "k") != t.hidden_layers.end(); }},
};

TEST(DocumentHistory, NoRecordAnotherProgramDeletedComesBackThroughTheHistory) {
  // For every kind of record the takeoff holds and every kind of step on it: another program deletes the record
  // and the deletion is taken in. Going through the step (the way it waits) changes nothing, says the record was
  // deleted by another program and drops the step, so that nothing in either list brings the record back; a step
  // that also holds other changes makes them and keeps them, without the record.
  struct Scenario {
    const char* name;
    bool starts_with_record;
    bool needs_change;
    // The steps of this program before the other program's deletion (undoing some of them leaves them to redo).
    void (*steps)(Document&, const RecordKind&);
    bool also_other;  // the last step also counted mark "j"
    // The first going-through after the take-in: redo (true) or undo.
    bool redo_first;
    std::vector<const char*> said;  // labels of the steps that say "deleted by another program", in order
  };
  const Scenario scenarios[] = {
      {"made it", false, false, [](Document& d, const RecordKind& k) { d.edit("New", k.add); }, false, false, {"New"}},
      {"made it, then changed it", false, true,
       [](Document& d, const RecordKind& k) {
         d.edit("New", k.add);
         d.edit("Change", k.change);
       },
       false, false, {"Change", "New"}},
      {"changed it", true, true, [](Document& d, const RecordKind& k) { d.edit("Change", k.change); }, false, false,
       {"Change"}},
      {"changed it and undid that", true, true,
       [](Document& d, const RecordKind& k) {
         d.edit("Change", k.change);
         ASSERT_TRUE(d.undo());
       },
       false, true, {"Change"}},
      {"deleted it and undid that", true, false,
       [](Document& d, const RecordKind& k) {
         d.edit("Delete", k.remove);
         ASSERT_TRUE(d.undo());
       },
       false, true, {"Delete"}},
      {"made it and counted j in one step", false, false,
       [](Document& d, const RecordKind& k) {
         d.edit("Both", [&](TakeoffData& t) {
           k.add(t);
           t.marks.push_back(mark("j", 0.8));
         });
       },
       true, false, {}},
  };
  for (const RecordKind& kind : kRecordKinds) {
    for (const Scenario& sc : scenarios) {
      if (sc.needs_change && kind.change == nullptr) continue;
      SCOPED_TRACE(std::string(kind.name) + ": " + sc.name);
      TakeoffData start;
      start.marks = {mark("a", 0.1)};
      if (sc.starts_with_record) kind.add(start);
      Document d(std::move(start), {{612, 792}, {612, 792}}, "Ada");
      ASSERT_EQ(kind.has(d.data), sc.starts_with_record);
      sc.steps(d, kind);
      ASSERT_TRUE(kind.has(d.data));

      TakeoffData theirs = d.data;
      kind.remove(theirs);
      d.take_in(theirs);
      const TakeoffData after_take_in = d.data;
      const std::uint64_t changes = d.changes;

      if (sc.also_other) {
        // The step's other change is undone and redone; the record stays deleted each time.
        ASSERT_TRUE(d.undo());
        EXPECT_TRUE(d.took_effect);
        EXPECT_EQ(d.deleted, 1u);
        EXPECT_EQ(by_id(d.data.marks, "j"), nullptr);
        EXPECT_FALSE(kind.has(d.data));
        ASSERT_TRUE(d.redo());
        EXPECT_EQ(d.deleted, 0u);
        EXPECT_NE(by_id(d.data.marks, "j"), nullptr);
        EXPECT_FALSE(kind.has(d.data));
        EXPECT_EQ(d.data, after_take_in);
        ASSERT_TRUE(d.undo());
        EXPECT_FALSE(kind.has(d.data));
        EXPECT_FALSE(d.undo());
        continue;
      }
      // Each step on the record says so once and leaves the history; nothing else changes.
      for (const char* label : sc.said) {
        ASSERT_TRUE(sc.redo_first ? d.redo() : d.undo()) << label;
        EXPECT_EQ(d.last_step, label);
        EXPECT_EQ(d.deleted, 1u) << label;
        EXPECT_EQ(d.missed, 0u) << label;
        EXPECT_FALSE(d.took_effect) << label;
        EXPECT_EQ(d.data, after_take_in) << label;
        EXPECT_EQ(d.changes, changes) << label;
      }
      // Nothing is left in either list to bring the record back.
      EXPECT_TRUE(d.undo_stack.empty());
      EXPECT_TRUE(d.redo_stack.empty());
      EXPECT_FALSE(d.undo());
      EXPECT_FALSE(d.redo());
      EXPECT_FALSE(kind.has(d.data));
    }
  }
}

TEST(DocumentHistory, ANewItemAndItsCountDeletedByAnotherProgramStayDeleted) {
  // The window makes takeoff item "Count 1" with its first count in two steps; another program deletes both. Each
  // undo says the step's record was deleted by another program, and no redo brings the item or its mark back.
  Document d(TakeoffData{}, {{612, 792}}, "Ada");
  d.edit("New item", [](TakeoffData& t) { t.categories.push_back({.id = "c_1", .name = "Count 1", .color = "#E0115F"}); });
  d.edit("Count", [](TakeoffData& t) {
    Mark m = mark("m_1");
    m.category_id = "c_1";
    t.marks.push_back(m);
  });
  d.take_in(TakeoffData{});
  for (const char* label : {"Count", "New item"}) {
    ASSERT_TRUE(d.undo());
    EXPECT_EQ(d.last_step, label);
    EXPECT_EQ(d.deleted, 1u);
    EXPECT_FALSE(d.took_effect);
  }
  EXPECT_FALSE(d.undo());
  EXPECT_FALSE(d.redo());
  EXPECT_TRUE(d.data.categories.empty());
  EXPECT_TRUE(d.data.marks.empty());
}

TEST(DocumentHistory, AnUndoThatChangesNothingLeavesNothingUnsaved) {
  // Both programs recoloured the item: undo keeps the other's colour, changes nothing and raises no change count.
  TakeoffData start;
  start.categories.push_back({.id = "c1", .name = "Doors", .color = "#E0115F"});
  Document d(std::move(start), {{612, 792}}, "Ada");
  d.edit("Item color", [](TakeoffData& t) { t.categories[0].color = "#0000FF"; });
  TakeoffData theirs = d.data;
  theirs.categories[0].color = "#00FF00";
  d.take_in(theirs);
  d.saved_changes = d.changes;
  ASSERT_TRUE(d.undo());
  EXPECT_FALSE(d.took_effect);
  EXPECT_EQ(d.missed, 1u);
  EXPECT_EQ(d.changes, d.saved_changes);
  EXPECT_EQ(d.data.categories[0].color, "#00FF00");
}

TEST(DocumentHistory, AStepIsUndoneFieldByFieldOnItemsAnotherProgramChangedSince) {
  // The step changes one field of an item, another program another field of the same item: undo takes the step's
  // change back and keeps the other's, redo puts it back. Where both changed one field (or the other deleted the
  // item) nothing of it can be undone, and the document says so.
  struct Case {
    const char* name;
    void (*step)(TakeoffData&);
    void (*other)(TakeoffData&);
    std::size_t missed;
    bool took_effect;
    void (*check_undone)(const TakeoffData&);
    void (*check_redone)(const TakeoffData&);
  };
  const Case cases[] = {
      {"my cost, their colour", [](TakeoffData& t) { t.categories[0].unit_cost = 12.5; },
       [](TakeoffData& t) { t.categories[0].color = "#00FF00"; }, 0, true,
       [](const TakeoffData& t) {
         EXPECT_FALSE(t.categories[0].unit_cost.has_value());
         EXPECT_EQ(t.categories[0].color, "#00FF00");
       },
       [](const TakeoffData& t) {
         EXPECT_EQ(t.categories[0].unit_cost, 12.5);
         EXPECT_EQ(t.categories[0].color, "#00FF00");
       }},
      {"my move, their note and later change time",
       [](TakeoffData& t) {
         t.marks[0].x = 0.5;
         t.marks[0].meta.modified_at = 2000;
       },
       [](TakeoffData& t) {
         t.marks[0].note = "check";
         t.marks[0].meta.modified_at = 3000;
       },
       0, true,
       [](const TakeoffData& t) {
         EXPECT_DOUBLE_EQ(t.marks[0].x, 0.1);
         EXPECT_EQ(t.marks[0].note, "check");
         EXPECT_EQ(t.marks[0].meta.modified_at, 3000);
       },
       [](const TakeoffData& t) {
         EXPECT_DOUBLE_EQ(t.marks[0].x, 0.5);
         EXPECT_EQ(t.marks[0].note, "check");
       }},
      {"my shape, their label", [](TakeoffData& t) { t.measurements[0].points[1] = {0.9, 0.5}; },
       [](TakeoffData& t) { t.measurements[0].label = "Wall"; }, 0, true,
       [](const TakeoffData& t) {
         EXPECT_DOUBLE_EQ(t.measurements[0].points[1].x, 0.5);
         EXPECT_EQ(t.measurements[0].label, "Wall");
         // Measured again for the shape it has now.
         ASSERT_TRUE(t.measurements[0].value.has_value());
         EXPECT_NEAR(*t.measurements[0].value, 50, 1e-9);
       },
       [](const TakeoffData& t) {
         EXPECT_NEAR(*t.measurements[0].value, 90, 1e-9);
         EXPECT_EQ(t.measurements[0].label, "Wall");
       }},
      {"my stroke, their text", [](TakeoffData& t) { t.annotations[0].style.stroke = "#112233"; },
       [](TakeoffData& t) { t.annotations[0].text = "theirs"; }, 0, true,
       [](const TakeoffData& t) {
         EXPECT_EQ(t.annotations[0].style.stroke, AnnotationStyle{}.stroke);
         EXPECT_EQ(t.annotations[0].text, "theirs");
       },
       [](const TakeoffData& t) { EXPECT_EQ(t.annotations[0].style.stroke, "#112233"); }},
      {"both recoloured", [](TakeoffData& t) { t.categories[0].color = "#0000FF"; },
       [](TakeoffData& t) { t.categories[0].color = "#00FF00"; }, 1, false,
       [](const TakeoffData& t) { EXPECT_EQ(t.categories[0].color, "#00FF00"); },
       [](const TakeoffData& t) { EXPECT_EQ(t.categories[0].color, "#00FF00"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TakeoffData start;
    start.categories.push_back({.id = "c1", .name = "Doors", .color = "#E0115F"});
    start.marks = {mark("a")};
    start.marks[0].meta.modified_at = 1000;
    start.page_scales = {feet(1, 100)};
    start.measurements = {line("ms_1", 1, {0, 0.5}, {0.5, 0.5})};
    Annotation note;
    note.id = "an_1";
    note.page = 1;
    note.points = {{0.2, 0.2}};
    start.annotations = {note};
    Document d(std::move(start), {{612, 792}}, "Ada");
    d.edit("Step", c.step);
    TakeoffData theirs = d.data;
    c.other(theirs);
    d.take_in(theirs);
    ASSERT_TRUE(d.undo());
    EXPECT_EQ(d.missed, c.missed);
    EXPECT_EQ(d.took_effect, c.took_effect);
    c.check_undone(d.data);
    ASSERT_TRUE(d.redo());
    EXPECT_EQ(d.missed, c.missed);
    EXPECT_EQ(d.took_effect, c.took_effect);
    c.check_redone(d.data);
  }
}

}  // namespace
}  // namespace plenk

namespace plenk {
namespace {

TEST(DocumentHistory, UndoAfterATakeInOnALargeTakeoffTouchesTheStepsItemsOnly) {
  // The step changes, deletes and adds marks in different runs of a long list; another program changes
  // marks elsewhere, one of the step's too, and adds its own. Undo and redo apply the step's changes alone.
  TakeoffData start;
  for (int i = 0; i < 2000; ++i) start.marks.push_back(mark("m_" + std::to_string(i), 0.0001 * i));
  Document d(std::move(start), {{612, 792}}, "Ada");
  const Mark deleted = d.data.marks[1000];
  d.edit("Step", [](TakeoffData& t) {
    t.marks[10].y = 0.5;
    t.marks[20].y = 0.5;
    t.marks.erase(t.marks.begin() + 1000);
    t.marks.push_back(mark("w", 0.9));
  });
  TakeoffData theirs = d.data;
  theirs.marks[20].x = 0.7;   // also changed by the step
  std::find_if(theirs.marks.begin(), theirs.marks.end(), [](const Mark& m) { return m.id == "m_1500"; })->x = 0.7;
  theirs.marks.push_back(mark("m", 0.8));
  d.take_in(theirs);

  ASSERT_TRUE(d.undo());
  EXPECT_EQ(d.missed, 1u);
  EXPECT_EQ(d.data.marks.size(), 2001u);
  EXPECT_DOUBLE_EQ(by_id(d.data.marks, "m_10")->y, 0.1);
  EXPECT_DOUBLE_EQ(by_id(d.data.marks, "m_20")->x, 0.7);  // the other program's version, whole
  EXPECT_DOUBLE_EQ(by_id(d.data.marks, "m_20")->y, 0.5);
  ASSERT_NE(by_id(d.data.marks, "m_1000"), nullptr);
  EXPECT_EQ(*by_id(d.data.marks, "m_1000"), deleted);
  EXPECT_DOUBLE_EQ(by_id(d.data.marks, "m_1500")->x, 0.7);
  EXPECT_EQ(by_id(d.data.marks, "w"), nullptr);
  ASSERT_NE(by_id(d.data.marks, "m"), nullptr);
  // Untouched marks keep their order.
  EXPECT_EQ(d.data.marks[0].id, "m_0");
  EXPECT_EQ(d.data.marks[1999 - 1].id, "m_1999");

  ASSERT_TRUE(d.redo());
  EXPECT_EQ(d.missed, 1u);
  EXPECT_EQ(d.data.marks.size(), 2001u);
  EXPECT_DOUBLE_EQ(by_id(d.data.marks, "m_10")->y, 0.5);
  EXPECT_EQ(by_id(d.data.marks, "m_1000"), nullptr);
  EXPECT_NE(by_id(d.data.marks, "w"), nullptr);
  EXPECT_NE(by_id(d.data.marks, "m"), nullptr);
  EXPECT_DOUBLE_EQ(by_id(d.data.marks, "m_1500")->x, 0.7);
}

TEST(DocumentHistory, UndoingANewItemAfterATakeInKeepsTheItemAnotherProgramCountedUnder) {
  // The step made a takeoff item and a count of it; another program counted one more of it. Undo takes the step's
  // count away; the item stays with the other program's count under it, and the undo says it kept that program's
  // version.
  TakeoffData start;
  for (int i = 0; i < 600; ++i) start.marks.push_back(mark("m_" + std::to_string(i)));
  Document d(std::move(start), {{612, 792}}, "Ada");
  d.edit("Item", [](TakeoffData& t) {
    t.categories.push_back(Category{.id = "c_new", .name = "Doors", .color = "#000000"});
    Mark m = mark("w");
    m.category_id = "c_new";
    t.marks.push_back(m);
  });
  TakeoffData theirs = d.data;
  Mark other = mark("m");
  other.category_id = "c_new";
  theirs.marks.insert(theirs.marks.begin(), other);
  d.take_in(theirs);
  ASSERT_TRUE(d.undo());
  ASSERT_EQ(d.data.categories.size(), 1u);
  EXPECT_EQ(d.data.categories[0].id, "c_new");
  EXPECT_EQ(d.missed, 1u);
  EXPECT_TRUE(d.took_effect);
  EXPECT_EQ(by_id(d.data.marks, "w"), nullptr);
  ASSERT_NE(by_id(d.data.marks, "m"), nullptr);
  EXPECT_EQ(by_id(d.data.marks, "m")->category_id, "c_new");
}

}  // namespace
}  // namespace plenk
