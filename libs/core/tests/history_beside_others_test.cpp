// Undo and redo beside another program, through the drawing's files as the programs take each other's changes in:
// going through a step changes only the records the step left as they are. A record another program changed or
// deleted since keeps that program's version (or stays deleted), the document says so, and no later going-through
// puts the step's version back. Checked for every kind of record the takeoff holds, every kind of step on it, the
// other program's ways of changing it and the orders in which the steps are gone through, by the file after each.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/drawing_lock.hpp"
#include "core/sidecar.hpp"
#include "core/sidecar_sync.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plenk;
using plenk::testing::TempDir;

const std::vector<PageSize> kSizes{{612, 792}, {612, 792}};

PageScale feet(std::uint32_t page, double distance) {
  return {.page = page, .p1 = {0.1, 0.5}, .p2 = {0.5, 0.5}, .distance = distance, .unit = "ft"};
}

template <class T>
T* with_id(std::vector<T>& list, std::string_view id) {
  const auto it = std::find_if(list.begin(), list.end(), [&](const T& x) { return x.id == id; });
  return it == list.end() ? nullptr : &*it;
}
template <class T>
const T* with_id(const std::vector<T>& list, std::string_view id) {
  const auto it = std::find_if(list.begin(), list.end(), [&](const T& x) { return x.id == id; });
  return it == list.end() ? nullptr : &*it;
}

// One kind of record, the record "k" of it in four versions: 0 as the drawing starts with it, 1 as this program's
// step leaves it, 2 as another program changes it, 3 as another program makes it anew under the same key. The
// versions differ in the field the step changes.
struct Kind {
  const char* name;
  void (*put)(TakeoffData&, int version);  // adds the record, or replaces it, in that version
  void (*remove)(TakeoffData&);            // none: the record cannot be taken away (it is always there)
  std::optional<int> (*version)(const TakeoffData&);  // none: absent
  bool one_version = false;  // the record is its key alone: every version is the same
};

template <class T>
void put_record(std::vector<T>& list, T record) {
  if (T* at = with_id(list, record.id)) {
    *at = std::move(record);
  } else {
    list.push_back(std::move(record));
  }
}

template <class T, class V>
std::optional<int> version_by(const T* record, const V (&values)[4], V T::*field) {
  if (record == nullptr) return std::nullopt;
  for (int v = 0; v < 4; ++v) {
    if (record->*field == values[v]) return v;
  }
  return -1;
}

constexpr double kMarkX[4] = {0.1, 0.3, 0.5, 0.7};
const std::optional<std::string> kTexts[4] = {"v0", "v1", "v2", "v3"};
const std::string kColours[4] = {"#4CC2FF", "#E0115F", "#00AA00", "#FFAA00"};
const std::string kNames[4] = {"Floor", "Level", "Storey", "Deck"};
const std::optional<std::string> kDescriptions[4] = {"walls", "doors", "theirs", "again"};
constexpr double kDistances[4] = {40, 50, 80, 120};
constexpr std::uint8_t kPrecisions[4] = {2, 3, 4, 1};

const Kind kKinds[] = {
    {"mark",
     [](TakeoffData& t, int v) {
       put_record(t.marks, Mark{.id = "k", .page = 1, .x = kMarkX[v], .y = 0.2, .w = 0.02, .h = 0.02});
     },
     [](TakeoffData& t) { std::erase_if(t.marks, [](const Mark& m) { return m.id == "k"; }); },
     [](const TakeoffData& t) { return version_by(with_id(t.marks, "k"), kMarkX, &Mark::x); }},
    {"measurement",
     [](TakeoffData& t, int v) {
       Measurement m{.id = "k", .page = 1, .type = MeasurementType::Length};
       m.points = {{0.1, 0.4}, {kMarkX[v] + 0.2, 0.4}};
       put_record(t.measurements, std::move(m));
     },
     [](TakeoffData& t) { std::erase_if(t.measurements, [](const Measurement& m) { return m.id == "k"; }); },
     [](const TakeoffData& t) -> std::optional<int> {
       const Measurement* m = with_id(t.measurements, "k");
       if (m == nullptr) return std::nullopt;
       for (int v = 0; v < 4; ++v) {
         if (m->points.size() == 2 && m->points[1].x == kMarkX[v] + 0.2) return v;
       }
       return -1;
     }},
    {"annotation",
     [](TakeoffData& t, int v) {
       Annotation a{.id = "k", .page = 1, .kind = AnnotationKind::Text};
       a.points = {{0.6, 0.6}, {0.8, 0.7}};
       a.text = kTexts[v];
       put_record(t.annotations, std::move(a));
     },
     [](TakeoffData& t) { std::erase_if(t.annotations, [](const Annotation& a) { return a.id == "k"; }); },
     [](const TakeoffData& t) { return version_by(with_id(t.annotations, "k"), kTexts, &Annotation::text); }},
    {"takeoff item",
     [](TakeoffData& t, int v) {
       Category c{.id = "k", .name = v >= 2 ? "Doors (theirs)" : "Count 1", .color = kColours[v]};
       if (v >= 2) c.unit_cost = 42;
       put_record(t.categories, std::move(c));
     },
     [](TakeoffData& t) { std::erase_if(t.categories, [](const Category& c) { return c.id == "k"; }); },
     [](const TakeoffData& t) { return version_by(with_id(t.categories, "k"), kColours, &Category::color); }},
    {"column", [](TakeoffData& t, int v) { put_record(t.custom_fields, FieldDef{.id = "k", .name = kNames[v]}); },
     [](TakeoffData& t) { std::erase_if(t.custom_fields, [](const FieldDef& f) { return f.id == "k"; }); },
     [](const TakeoffData& t) { return version_by(with_id(t.custom_fields, "k"), kNames, &FieldDef::name); }},
    {"viewport",
     [](TakeoffData& t, int v) {
       put_record(t.viewports, Viewport{.id = "k", .page = 1, .name = kNames[v], .x = 0.1, .y = 0.1, .w = 0.3,
                                        .h = 0.3, .scale = feet(1, 20)});
     },
     [](TakeoffData& t) { std::erase_if(t.viewports, [](const Viewport& v) { return v.id == "k"; }); },
     [](const TakeoffData& t) { return version_by(with_id(t.viewports, "k"), kNames, &Viewport::name); }},
    {"layer",
     [](TakeoffData& t, int v) {
       const auto it = std::find_if(t.layers.begin(), t.layers.end(), [](const LayerInfo& l) { return l.name == "k"; });
       LayerInfo l{.name = "k", .description = kDescriptions[v]};
       if (it != t.layers.end()) {
         *it = l;
       } else {
         t.layers.push_back(l);
       }
     },
     [](TakeoffData& t) { std::erase_if(t.layers, [](const LayerInfo& l) { return l.name == "k"; }); },
     [](const TakeoffData& t) {
       const auto it = std::find_if(t.layers.begin(), t.layers.end(), [](const LayerInfo& l) { return l.name == "k"; });
       return version_by(it == t.layers.end() ? nullptr : &*it, kDescriptions, &LayerInfo::description);
     }},
    {"page scale",
     [](TakeoffData& t, int v) {
       std::erase_if(t.page_scales, [](const PageScale& s) { return s.page == 1; });
       t.page_scales.push_back(feet(1, kDistances[v]));
     },
     [](TakeoffData& t) { std::erase_if(t.page_scales, [](const PageScale& s) { return s.page == 1; }); },
     [](const TakeoffData& t) { return version_by(t.scale_for(1), kDistances, &PageScale::distance); }},
    {"hidden layer",
     [](TakeoffData& t, int) {
       if (std::find(t.hidden_layers.begin(), t.hidden_layers.end(), "k") == t.hidden_layers.end())
         t.hidden_layers.push_back("k");
     },
     [](TakeoffData& t) { std::erase(t.hidden_layers, "k"); },
     [](const TakeoffData& t) -> std::optional<int> {
       if (std::find(t.hidden_layers.begin(), t.hidden_layers.end(), "k") == t.hidden_layers.end()) return std::nullopt;
       return 0;
     },
     true},
    {"display settings", [](TakeoffData& t, int v) { t.display.precision = kPrecisions[v]; }, nullptr,
     [](const TakeoffData& t) { return version_by(&t.display, kPrecisions, &DisplaySettings::precision); }},
};

enum class StepKind { Add, Change, Delete };
enum class Action { Change, Delete, Anew };

struct Sequence {
  const char* name;
  std::vector<Action> actions;
};
const Sequence kSequences[] = {
    {"change", {Action::Change}},
    {"delete", {Action::Delete}},
    {"change then delete", {Action::Change, Action::Delete}},
    {"delete then the same key anew", {Action::Delete, Action::Anew}},
    {"the same key anew", {Action::Anew}},
};

// The order of events after the step: 'U' undo, 'R' redo, 'O' the other program's next action, taken in.
struct Order {
  const char* name;
  const char* events;
  bool between;  // the other program's actions fall between goings-through (only for sequences of two)
};
const Order kOrders[] = {
    {"undo after", "OOURU", false},
    {"redo after", "UOORUR", false},
    {"undo between", "OUORU", true},
    {"redo between", "UOROUR", true},
};

// The drawing's files and the window's document, as the programs hold them.
struct Drawing {
  TempDir dir;
  fs::path pdf = dir / "plan.pdf";
  std::unique_ptr<SharedDocument> window;

  explicit Drawing(const TakeoffData& start) {
    {
      FILE* f = std::fopen(pdf.c_str(), "wb");
      std::fputs("%PDF-1.7 two pages\n%%EOF\n", f);
      std::fclose(f);
    }
    EXPECT_TRUE(sidecar::save(pdf, start).has_value());
    auto loaded = sidecar::load_tracked(pdf);
    EXPECT_TRUE(loaded.has_value());
    Document doc(std::move(loaded->data), kSizes, "me");
    sidecar::track(doc, loaded->version);
    window = std::make_unique<SharedDocument>(std::move(doc));
  }

  TakeoffData file() const {
    auto d = sidecar::load(pdf);
    EXPECT_TRUE(d.has_value());
    return d ? *d : TakeoffData{};
  }

  void save() { ASSERT_TRUE(sidecar::save_shared(*window, pdf).has_value()); }

  // Another program changes the takeoff (as `plenk mcp` does: read, edit, save under the drawing's lock); the window
  // takes the change in.
  void other(const std::function<void(TakeoffData&)>& change) {
    auto loaded = sidecar::load_tracked(pdf);
    ASSERT_TRUE(loaded.has_value());
    Document theirs(std::move(loaded->data), kSizes, "them");
    sidecar::track(theirs, loaded->version);
    theirs.edit("Theirs", change);
    auto saved = sidecar::save_tracked(pdf, theirs.disk, *theirs.disk_base, theirs.data, theirs.page_sizes);
    ASSERT_TRUE(saved.has_value());
    auto taken = sidecar::refresh_shared(*window, pdf);
    ASSERT_TRUE(taken.has_value());
    ASSERT_TRUE(taken->took_in);
  }
};

// What the rule says the record is after each going-through of the one step.
struct Expected {
  std::optional<int> file;          // the record's version in the file (none: absent)
  std::optional<int> ends[2];       // before the step, after it
  int at = 1;                       // the end the takeoff is on while the step is not touched by another program
  bool given_up = false;            // the step found the record changed by another program: it is theirs now
  bool dropped = false;             // the step left the history
  bool one_version = false;

  bool same(std::optional<int> a, std::optional<int> b) const {
    if (one_version) return a.has_value() == b.has_value();
    return a == b;
  }
};

TEST(HistoryBesideAnotherProgram, EveryKindOfRecordStepAndOrderKeepsTheOtherProgramsVersion) {
  int scenarios = 0;
  for (const Kind& kind : kKinds) {
    for (const StepKind step : {StepKind::Add, StepKind::Change, StepKind::Delete}) {
      if (step != StepKind::Change && kind.remove == nullptr) continue;
      if (step == StepKind::Change && kind.one_version) continue;
      for (const Sequence& seq : kSequences) {
        for (const Order& order : kOrders) {
          if (order.between != (seq.actions.size() == 2)) continue;
          const char* step_name = step == StepKind::Add ? "add" : step == StepKind::Change ? "change" : "delete";
          const std::string scenario =
              std::string(kind.name) + ", step " + step_name + ", other: " + seq.name + ", " + order.name;
          Expected e;
          e.one_version = kind.one_version;
          if (step != StepKind::Add) e.ends[0] = 0;
          if (step != StepKind::Delete) e.ends[1] = 1;
          e.file = e.ends[1];

          TakeoffData start;
          start.marks.push_back(Mark{.id = "w", .page = 2, .x = 0.5, .y = 0.5, .w = 0.02, .h = 0.02});
          if (step != StepKind::Add) kind.put(start, 0);
          Drawing d(start);
          SCOPED_TRACE(scenario);
          d.window->lock()->edit("Step", [&](TakeoffData& t) {
            if (step == StepKind::Delete) {
              kind.remove(t);
            } else {
              kind.put(t, 1);
            }
          });
          d.save();
          ASSERT_TRUE(e.same(kind.version(d.file()), e.file));

          bool applicable = true;
          std::size_t next_action = 0;
          for (const char* ev = order.events; *ev != '\0' && applicable; ++ev) {
            if (*ev == 'O') {
              if (next_action == seq.actions.size()) continue;
              const Action a = seq.actions[next_action++];
              // A change or deletion needs the record there, a record anew its key free.
              const bool there = e.file.has_value();
              bool can = a == Action::Anew ? !there : there;
              if (a == Action::Change && kind.one_version) can = false;
              if (a == Action::Delete && kind.remove == nullptr) can = false;
              if (!can) {
                applicable = false;
                break;
              }
              d.other([&](TakeoffData& t) {
                if (a == Action::Change) kind.put(t, 2);
                if (a == Action::Delete) kind.remove(t);
                if (a == Action::Anew) kind.put(t, 3);
              });
              e.file = a == Action::Change ? std::optional<int>(2)
                       : a == Action::Anew ? std::optional<int>(3)
                                           : std::nullopt;
              if (kind.one_version && e.file) e.file = 0;
              ASSERT_TRUE(e.same(kind.version(d.window->lock()->data), e.file)) << "taken in";
              continue;
            }
            const bool redo = *ev == 'R';
            SCOPED_TRACE(std::string(redo ? "redo" : "undo") + " at event " + std::to_string(ev - order.events));
            std::size_t missed = 0, deleted = 0;
            bool went = false, took_effect = false;
            {
              auto g = d.window->lock();
              went = redo ? g->redo() : g->undo();
              missed = g->missed;
              deleted = g->deleted;
              took_effect = g->took_effect;
            }
            d.save();
            const TakeoffData file = d.file();
            EXPECT_NE(with_id(file.marks, "w"), nullptr) << "a record the step never held was touched";
            if (e.dropped) {
              EXPECT_FALSE(went) << "a step that let go of its record is still in the history";
              EXPECT_TRUE(e.same(kind.version(file), e.file));
              continue;
            }
            ASSERT_TRUE(went);
            const int from = e.at, to = 1 - e.at;
            if (!e.given_up && e.same(e.file, e.ends[from])) {
              // As the step left it: the step's change is made.
              e.file = e.ends[to];
              EXPECT_EQ(missed, 0u);
              EXPECT_EQ(deleted, 0u);
              EXPECT_TRUE(took_effect);
            } else if (!e.given_up && e.file && e.same(e.file, e.ends[to])) {
              // Already as the step would make it (a record that is its key alone, made again by the other
              // program): nothing to do, and nothing to say.
              EXPECT_EQ(missed, 0u);
              EXPECT_EQ(deleted, 0u);
              EXPECT_FALSE(took_effect);
            } else if (e.file) {
              // Another program's version: kept, and said.
              e.given_up = true;
              EXPECT_EQ(missed, 1u);
              EXPECT_EQ(deleted, 0u);
              EXPECT_FALSE(took_effect);
            } else {
              // Deleted by another program: stays deleted, said, and the step goes.
              e.dropped = true;
              EXPECT_EQ(missed, 0u);
              EXPECT_EQ(deleted, 1u);
              EXPECT_FALSE(took_effect);
            }
            e.at = to;
            EXPECT_TRUE(e.same(kind.version(file), e.file))
                << "the file holds version " << kind.version(file).value_or(-9) << ", the rule "
                << e.file.value_or(-9);
          }
          if (applicable) ++scenarios;
        }
      }
    }
  }
  // Every kind of record is met in the cases that apply to it.
  EXPECT_GT(scenarios, 150);
}

TEST(HistoryBesideAnotherProgram, NoCountOrMeasurementGoesUnderATakeoffItemAnotherProgramDeleted) {
  // A count or measurement that a going-through would put under a takeoff item (made anew, or moved to the item)
  // that another program deleted since is not put there: it stays as it is, or absent, the document says why, and
  // the step leaves the history. Through the file, for marks and measurements, either way through the step.
  struct Quantity {
    const char* name;
    void (*put)(TakeoffData&, const char* item);  // the record "k" of item `item`
    std::optional<std::string> (*item_of)(const TakeoffData&, bool& there);
  };
  const Quantity quantities[] = {
      {"mark",
       [](TakeoffData& t, const char* item) {
         Mark m{.id = "k", .page = 1, .x = 0.3, .y = 0.3, .w = 0.02, .h = 0.02};
         m.category_id = item;
         put_record(t.marks, m);
       },
       [](const TakeoffData& t, bool& there) {
         const Mark* m = with_id(t.marks, "k");
         there = m != nullptr;
         return m ? m->category_id : std::nullopt;
       }},
      {"measurement",
       [](TakeoffData& t, const char* item) {
         Measurement m{.id = "k", .page = 1, .type = MeasurementType::Length};
         m.points = {{0.1, 0.4}, {0.5, 0.4}};
         m.category_id = item;
         put_record(t.measurements, m);
       },
       [](const TakeoffData& t, bool& there) {
         const Measurement* m = with_id(t.measurements, "k");
         there = m != nullptr;
         return m ? m->category_id : std::nullopt;
       }},
  };
  struct Case {
    const char* name;
    bool starts_in_d;    // the record is there at first, under item "d"
    const char* deleted;  // the item another program deletes
    bool undo_first;     // the step is undone before the other program's deletion, then redone
    bool quantities_go;  // the other program deletes the item's quantities with it
    bool there_after;    // whether the record is there after the going-through (under `item_after`)
    std::optional<std::string> item_after;
  };
  const Case cases[] = {
      // Counted under "c", undone; "c" deleted: the redo does not count it again without an item.
      {"made, undone, its item deleted, redone", false, "c", true, true, false, std::nullopt},
      {"made, undone, its item deleted (quantities kept), redone", false, "c", true, false, false, std::nullopt},
      // Moved from "d" to "c", undone; "c" deleted: the redo leaves it under "d".
      {"moved to c, undone, c deleted, redone", true, "c", true, false, true, "d"},
      // Moved from "d" to "c"; "d" deleted: the undo leaves it under "c".
      {"moved to c, d deleted, undone", true, "d", false, false, true, "c"},
  };
  for (const Quantity& q : quantities) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(q.name) + ": " + c.name);
      TakeoffData start;
      start.categories = {{.id = "c", .name = "Doors", .color = "#E0115F"}, {.id = "d", .name = "Walls", .color = "#0000FF"}};
      if (c.starts_in_d) q.put(start, "d");
      Drawing d(start);
      d.window->lock()->edit("Count", [&](TakeoffData& t) { q.put(t, "c"); });
      d.save();
      if (c.undo_first) {
        ASSERT_TRUE(d.window->lock()->undo());
        d.save();
      }
      d.other([&](TakeoffData& t) {
        std::erase_if(t.categories, [&](const Category& x) { return x.id == c.deleted; });
        if (c.quantities_go) {
          std::erase_if(t.marks, [&](const Mark& m) { return m.category_id == c.deleted; });
          std::erase_if(t.measurements, [&](const Measurement& m) { return m.category_id == c.deleted; });
        }
      });
      bool before_there = false;
      const auto before_item = q.item_of(d.file(), before_there);
      {
        auto g = d.window->lock();
        ASSERT_TRUE(c.undo_first ? g->redo() : g->undo());
        EXPECT_EQ(g->orphaned, 1u);
        EXPECT_EQ(g->deleted, 0u);
        EXPECT_EQ(g->missed, 0u);
        EXPECT_FALSE(g->took_effect);
        EXPECT_EQ(g->last_step, "Count");
      }
      d.save();
      bool there = false;
      const auto item = q.item_of(d.file(), there);
      EXPECT_EQ(there, c.there_after);
      EXPECT_EQ(there, before_there);
      if (there) {
        EXPECT_EQ(item, c.item_after);
        EXPECT_EQ(item, before_item);
      }
      // The step is gone: nothing brings the record back under the deleted item or takes it away.
      {
        auto g = d.window->lock();
        EXPECT_FALSE(g->undo());
        EXPECT_FALSE(g->redo());
      }
      d.save();
      const auto again = q.item_of(d.file(), there);
      EXPECT_EQ(there, c.there_after);
      if (there) {
        EXPECT_EQ(again, c.item_after);
      }
    }
  }
}

}  // namespace

TEST(HistoryBesideAnotherProgram, NoStepTakesAwayATakeoffItemThatAnotherProgramsRecordsAreUnder) {
  // A step that takes takeoff item "c" away (undoing its making, redoing its deletion) leaves it when another program
  // has put counts or measurements under it since, or changed the item's own: the item stays, those records stay
  // under it, the document says the item is that program's, and no later going-through takes the tie away. An item
  // with nothing of another program's under it goes as before. Through the file, for marks and measurements, either
  // way through the step.
  struct Quantity {
    const char* name;
    void (*put)(TakeoffData&, const char* id, std::optional<std::string> item, double x);
    // The record's item; none when the record is absent.
    std::optional<std::optional<std::string>> (*item_of)(const TakeoffData&, std::string_view id);
  };
  const Quantity quantities[] = {
      {"mark",
       [](TakeoffData& t, const char* id, std::optional<std::string> item, double x) {
         put_record(t.marks, Mark{.id = id, .category_id = std::move(item), .page = 1, .x = x, .y = 0.3, .w = 0.02,
                                  .h = 0.02});
       },
       [](const TakeoffData& t, std::string_view id) -> std::optional<std::optional<std::string>> {
         const Mark* m = with_id(t.marks, id);
         if (m == nullptr) return std::nullopt;
         return m->category_id;
       }},
      {"measurement",
       [](TakeoffData& t, const char* id, std::optional<std::string> item, double x) {
         Measurement m{.id = id, .page = 1, .type = MeasurementType::Length, .category_id = std::move(item)};
         m.points = {{x, 0.4}, {x + 0.1, 0.4}};
         put_record(t.measurements, std::move(m));
       },
       [](const TakeoffData& t, std::string_view id) -> std::optional<std::optional<std::string>> {
         const Measurement* m = with_id(t.measurements, id);
         if (m == nullptr) return std::nullopt;
         return m->category_id;
       }},
  };
  const Category item_c{.id = "c", .name = "Count 2", .color = "#E0115F"};
  const Category item_d{.id = "d", .name = "Walls", .color = "#0000FF"};

  // How the window's step takes the item away. Events: 'O' the other program acts (taken in), 'u'/'r' an undo or
  // redo of another step, 'U'/'R' the undo or redo that takes the item away.
  struct Removal {
    const char* name;
    bool starts_with_item;  // the drawing starts with "c" and the window's record "k" under it
    bool counts;            // the window counts "k" under the new item (a step of its own)
    const char* events;
  };
  const Removal removals[] = {
      {"undo of its making, after a count of the window's", false, true, "OuUrruU"},
      {"undo of its making", false, false, "OUrU"},
      {"redo of its deletion", true, false, "uORuR"},
  };
  // What the other program does, and which of its records end under which item.
  struct Other {
    const char* name;
    bool needs_k;  // it changes the window's record "k"
    void (*act)(TakeoffData&, const Quantity&);
    bool item_stays;
    std::vector<std::pair<const char*, const char*>> ties;  // record id, the item it stays under
  };
  const Other others[] = {
      {"adds two under it", false,
       [](TakeoffData& t, const Quantity& q) {
         q.put(t, "t1", "c", 0.6);
         q.put(t, "t2", "c", 0.7);
       },
       true, {{"t1", "c"}, {"t2", "c"}}},
      {"moves one of the item's", true, [](TakeoffData& t, const Quantity& q) { q.put(t, "k", "c", 0.55); }, true,
       {{"k", "c"}}},
      {"puts another item's under it", false, [](TakeoffData& t, const Quantity& q) { q.put(t, "o", "c", 0.15); },
       true, {{"o", "c"}}},
      // Nothing of that program's under the item: it goes.
      {"moves another item's", false, [](TakeoffData& t, const Quantity& q) { q.put(t, "o", "d", 0.15); }, false,
       {{"o", "d"}}},
      {"adds a markup", false,
       [](TakeoffData& t, const Quantity&) {
         Annotation a{.id = "a1", .page = 1, .kind = AnnotationKind::Text, .text = "see c"};
         a.points = {{0.6, 0.6}, {0.8, 0.7}};
         t.annotations.push_back(std::move(a));
       },
       false, {{"o", "d"}}},
  };

  int scenarios = 0;
  for (const Quantity& q : quantities) {
    for (const Removal& removal : removals) {
      for (const Other& other : others) {
        if (other.needs_k && !removal.counts && !removal.starts_with_item) continue;
        SCOPED_TRACE(std::string(q.name) + ", " + removal.name + ", the other program " + other.name);
        ++scenarios;
        TakeoffData start;
        start.categories.push_back(item_d);
        q.put(start, "o", "d", 0.1);
        if (removal.starts_with_item) {
          start.categories.push_back(item_c);
          q.put(start, "k", "c", 0.3);
        }
        Drawing d(start);
        if (removal.starts_with_item) {
          d.window->lock()->edit("Delete item", [](TakeoffData& t) {
            std::erase_if(t.categories, [](const Category& c) { return c.id == "c"; });
            std::erase_if(t.marks, [](const Mark& m) { return m.category_id == "c"; });
            std::erase_if(t.measurements, [](const Measurement& m) { return m.category_id == "c"; });
          });
        } else {
          d.window->lock()->edit("New item", [&](TakeoffData& t) { t.categories.push_back(item_c); });
          if (removal.counts) d.window->lock()->edit("Count", [&](TakeoffData& t) { q.put(t, "k", "c", 0.3); });
        }
        d.save();

        bool acted = false;
        for (const char* ev = removal.events; *ev != '\0'; ++ev) {
          const std::string at = std::string("event ") + *ev + " at " + std::to_string(ev - removal.events);
          SCOPED_TRACE(at);
          if (*ev == 'O') {
            d.other([&](TakeoffData& t) { other.act(t, q); });
            acted = true;
            continue;
          }
          const bool redo = *ev == 'r' || *ev == 'R';
          const bool takes_away = *ev == 'U' || *ev == 'R';
          std::size_t missed = 0;
          {
            auto g = d.window->lock();
            ASSERT_TRUE(redo ? g->redo() : g->undo());
            missed = g->missed;
            EXPECT_EQ(g->deleted, 0u);
            EXPECT_EQ(g->orphaned, 0u);
          }
          d.save();
          const TakeoffData file = d.file();
          const bool has_c = with_id(file.categories, "c") != nullptr;
          if (takes_away) {
            if (acted && other.item_stays) {
              EXPECT_TRUE(has_c) << "the item another program's records are under went";
              EXPECT_GE(missed, 1u) << "the item was kept without a word";
            } else {
              EXPECT_FALSE(has_c) << "an item nothing of another program's is under stayed";
              EXPECT_EQ(missed, 0u);
            }
          }
          if (!acted) continue;
          for (const auto& [id, item] : other.ties) {
            const auto tie = q.item_of(file, id);
            ASSERT_TRUE(tie.has_value()) << id << " is gone";
            EXPECT_EQ(*tie, std::optional<std::string>(item)) << id << " lost its item";
            EXPECT_NE(with_id(file.categories, item), nullptr) << "the item of " << id << " is gone";
          }
        }
      }
    }
  }
  EXPECT_EQ(scenarios, 2 * (3 * 5 - 1));
}
