// The drawing overview, text reading and search, shared layer hiding and the viewer's highlight, through the
// dispatcher on generated drawings.
#include <gtest/gtest.h>

#include "tools_testing.hpp"

namespace plenk::tools {
namespace {

using namespace testing;

// Mark m2 has no category, so page 1 counts two marks while category c1 counts one. Outlets keeps
// its default kind, which the overview prints as "count". Page 2 gets an annotation but no scale,
// so its scale is expected as null.
TakeoffData overview_takeoff() {
  TakeoffData data;
  Category walls;
  walls.id = "c1";
  walls.name = "Walls";
  walls.color = "#00AA00";
  walls.kind = CategoryKind::Length;
  Category outlets;
  outlets.id = "c2";
  outlets.name = "Outlets";
  outlets.color = "#FF0000";
  outlets.description = "duplex";
  data.categories = {walls, outlets};
  Mark a;
  a.id = "m1";
  a.page = 1;
  a.category_id = "c1";
  a.w = a.h = 0.01;
  Mark b = a;
  b.id = "m2";
  b.category_id.reset();
  data.marks = {a, b};
  Measurement m;
  m.id = "ms1";
  m.page = 1;
  m.category_id = "c1";
  m.points = {{0.1, 0.1}, {0.2, 0.1}};
  data.measurements = {m};
  Annotation an;
  an.id = "an1";
  an.page = 2;
  an.points = {{0.1, 0.1}, {0.2, 0.2}};
  data.annotations = {an};
  data.page_scales = {PageScale{1, {0, 0}, {0.5, 0}, 12.5, "ft"}};
  Viewport vp;
  vp.id = "vp1";
  vp.page = 1;
  vp.name = "Detail";
  vp.w = vp.h = 0.5;
  vp.scale = PageScale{1, {0, 0}, {0.25, 0}, 0.25, "m"};
  data.viewports = {vp};
  data.hidden_layers = {"FURN"};
  return data;
}

TEST(GetDrawing, TheOverviewWithSortedKeysAtEveryLevel) {
  // The size list has one entry: 1224 / 72 gives 17.0 inches and 792 / 72 gives 11.0 for page 1.
  // Page 2 has no entry and is expected at 8.5x11.0.
  Session s("tools.pdf", "gemini-2.5-pro", make_doc(overview_takeoff(), {{1224, 792}}));
  s.ctx.page = 2;
  // The answer is compared as raw text rather than parsed JSON, so a change in key order or number
  // formatting fails the test too.
  const std::string expected =
      R"({"annotations":1,"categories":[{"color":"#00AA00","description":null,"id":"c1","kind":"length","marks":1,)"
      R"("measurements":1,"name":"Walls"},{"color":"#FF0000","description":"duplex","id":"c2","kind":"count",)"
      R"("marks":0,"measurements":0,"name":"Outlets"}],"current_page":2,"file":"tools.pdf","hidden_layers":["FURN"],)"
      R"("layers":["FURN","ELEC"],"page_list":[{"label":"A-101","marks":2,"measurements":1,"page":1,)"
      R"("scale":"12.5 ft ref","size_in":"17.0x11.0"},{"label":null,"marks":0,"measurements":0,"page":2,)"
      R"("scale":null,"size_in":"8.5x11.0"}],"pages":2,"viewports":[{"name":"Detail","page":1}]})";
  EXPECT_EQ(s.ok("get_drawing").text, expected);
  // Its arguments are never looked at.
  EXPECT_EQ(s.ok("get_drawing", 42).text, expected);
  EXPECT_EQ(s.ok("get_drawing", "not json").text, expected);
  // Reading the overview must not tell the viewer that something changed or moved.
  EXPECT_TRUE(s.drain().empty());
}

TEST(GetDrawing, ListsAtMost400Pages) {
  Session s("set-501.pdf", "gemini-2.5-pro", make_doc({}, {}));
  const std::string text = s.ok("get_drawing").text;
  // The note follows the JSON on a line of its own, so the full answer does not parse as JSON
  // until this tail is cut off.
  const std::string tail = "\n(page list truncated to 400 of 501)";
  ASSERT_GT(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  const json overview = json::parse(text.substr(0, text.size() - tail.size()));
  EXPECT_EQ(overview["pages"], 501);
  EXPECT_EQ(overview["page_list"].size(), 400u);
  // Index 399 holds page 400, so the cut keeps the first 400 pages in order, while "pages" still
  // reports the real total of 501.
  EXPECT_EQ(overview["page_list"][399]["page"], 400);
  EXPECT_EQ(overview["page_list"][0]["size_in"], "8.5x11.0");
  EXPECT_TRUE(overview["layers"].empty());
}

TEST(ReadText, RunsOfAPageARegionOrAView) {
  Session s("tools.pdf");
  const std::string all = s.ok("read_text").text;
  EXPECT_EQ(all,
            "4 text run(s) on page 1 (positions are page fractions x,y of the run's top-left):\n"
            "[0.242,0.607] 10'-0\"\n"
            "[0.167,0.683] 5'-0\"\n"
            "[0.655,0.054] GENERAL NOTES\n"
            "[0.655,0.080] SCALE: 1/4\" = 1'-0\"\n");

  // The area of a view, narrowed by a box read off it.
  const ToolOutput shown = s.ok("view");
  const View v = *s.ctx.view(shown.images.at(0).view);
  // The box starts 32 points below the top edge (792 - 760) and is 25 high, so it covers page
  // fractions 0.040 to 0.072. The notes heading at 0.054 falls inside it and the scale line at
  // 0.080 falls below it.
  const json box = box_on(v, {390.0 / 612, 1 - 760.0 / 792, 150.0 / 612, 25.0 / 792});
  // Page 2 contradicts the view, which shows page 1. The view decides, so the answer is about page
  // 1.
  const std::string boxed = s.ok("read_text", {{"view", "v1"}, {"box", box}, {"page", 2}}).text;
  EXPECT_EQ(boxed.rfind("1 text run(s) on page 1 (positions", 0), 0u) << boxed;
  EXPECT_NE(boxed.find("] GENERAL NOTES\n"), std::string::npos);
  EXPECT_EQ(boxed.find("SCALE"), std::string::npos);
  EXPECT_EQ(s.ok("read_text", {{"view", "v1"}}).text, all);
  // A box without a view is ignored.
  EXPECT_EQ(s.ok("read_text", {{"box", box}}).text, all);
  // The count in the heading is the number of runs returned after the limit, not the number on the
  // page.
  EXPECT_EQ(s.ok("read_text", {{"limit", 2}}).text.rfind("2 text run(s)", 0), 0u);

  EXPECT_EQ(s.ok("read_text", {{"region", {0.8, 0.5, 0.1, 0.1}}}).text,
            "No extractable text on page 1 in that region. Many CAD sheets draw text as line strokes (SHX fonts): "
            "read it from a zoomed view instead.");
  EXPECT_EQ(s.ok("read_text", {{"page", 2}}).text,
            "No extractable text on page 2. Many CAD sheets draw text as line strokes (SHX fonts): read it from a "
            "zoomed view instead.");
  EXPECT_EQ(s.error("read_text", {{"page", 3}}), "page 3 does not exist (the drawing has 2 pages)");
  // rfind(text, 0) == 0 tests for a prefix, so the rest of the message may change without breaking
  // this check.
  EXPECT_EQ(s.error("read_text", {{"view", "v9"}}).rfind("unknown view 'v9' (recent views: v1)", 0), 0u);
  EXPECT_EQ(s.error("read_text", {{"view", "v1"}, {"box", {1, 2}}}), "box must be an array of 4 numbers, got [1,2]");
}

TEST(SearchText, HitsAcrossPagesUpToTheLimit) {
  Session set("set-12.pdf");
  // Pages are searched in the order given, so page 9 comes before 1 to 5. One hit on each of the
  // six pages makes the total 6.
  const std::string picked = set.ok("search_text", {{"query", "door"}, {"pages", "9, 1-5"}}).text;
  EXPECT_EQ(picked.rfind("6 hit(s) for 'door':\npage 9 at x=", 0), 0u) << picked;
  std::vector<std::string> pages;
  // Collects the page number of each hit line. The marker "\npage " is 6 characters long, so the
  // number starts at at + 6 and runs to the next space; the first hit is found too because the
  // heading ends in a newline.
  for (auto at = picked.find("\npage "); at != std::string::npos; at = picked.find("\npage ", at + 1)) {
    pages.push_back(picked.substr(at + 6, picked.find(' ', at + 6) - at - 6));
  }
  EXPECT_EQ(pages, (std::vector<std::string>{"9", "1", "2", "3", "4", "5"}));
  EXPECT_NE(picked.find(": door\n"), std::string::npos);
  EXPECT_EQ(set.ok("search_text", {{"query", "door"}, {"limit", 3}}).text.rfind("3 hit(s) for 'door':\npage 1 ", 0),
            0u);
  // A limit of 0 gives the same answer as a word that is not there, not a heading with 0 hits.
  EXPECT_EQ(set.ok("search_text", {{"query", "door"}, {"limit", 0}}).text,
            "'door' not found in the text layer (text drawn as strokes can't be searched).");
  // A range that runs past the last page is refused as a whole instead of being cut back to 3-12.
  EXPECT_EQ(set.error("search_text", {{"query", "door"}, {"pages", "3-13"}}), "page range 3-13 is outside 1-12");
  EXPECT_EQ(set.error("search_text", {{"pages", "1"}}), "bad arguments for search_text: missing field `query`");

  Session text("text.pdf");
  // Returns the first word of the answer, which is the hit count when something was found.
  const auto hits = [&](json args) {
    const std::string t = text.ok("search_text", std::move(args)).text;
    return t.substr(0, t.find(' '));
  };
  // Of the 11 hits, 3 drop out when whole words are required and 5 when the letter case must
  // match, so each option is seen to filter by itself.
  EXPECT_EQ(hits({{"query", "door"}}), "11");
  EXPECT_EQ(hits({{"query", "door"}, {"whole_word", true}}), "8");
  EXPECT_EQ(hits({{"query", "door"}, {"match_case", true}}), "6");
  EXPECT_EQ(text.ok("search_text", {{"query", "window"}}).text,
            "'window' not found in the text layer (text drawn as strokes can't be searched).");
  const std::string one = text.ok("search_text", {{"query", "DOOR HARDWARE"}, {"match_case", true}}).text;
  // The position covers the matched words, but the text after it goes on past the match to "GROUP
  // 3".
  EXPECT_EQ(one, "1 hit(s) for 'DOOR HARDWARE':\npage 1 at x=0.119 y=0.166 w=0.175 h=0.011: DOOR HARDWARE GROUP 3\n");
}

TEST(SetHiddenLayers, ReplacesTheSharedListAsOneUndoStep) {
  Session s("tools.pdf");
  EXPECT_EQ(s.ok("set_hidden_layers", {{"hidden", {"FURN", "ELEC", "FURN"}}}).text,
            R"(Hidden layers set to ["FURN", "ELEC", "FURN"]. This is shared: the user sees the same layers.)");
  // The stored list keeps the order and the repeated name as given; the drawing holds a set, so
  // the repeat disappears there.
  EXPECT_EQ(s.takeoff().hidden_layers, (std::vector<std::string>{"FURN", "ELEC", "FURN"}));
  EXPECT_EQ(s.ctx.drawing.hidden_layers(), (std::set<std::string>{"ELEC", "FURN"}));
  EXPECT_EQ(s.undo_labels(), std::vector<std::string>{"AI: layers"});
  auto events = s.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<agent::ev::Changed>(events[0]));

  // Unknown names, letter case included, change nothing.
  EXPECT_EQ(s.error("set_hidden_layers", {{"hidden", {"furn", "FURN", "Walls \"A\""}}}),
            R"(unknown layer(s): ["furn", "Walls \"A\""]. Layers: ["FURN", "ELEC"])");
  // FURN in the refused call is a real layer, yet nothing of that list was applied: one unknown
  // name rejects the whole call before the write.
  EXPECT_EQ(s.takeoff().hidden_layers.size(), 3u);
  EXPECT_EQ(s.undo_labels().size(), 1u);
  EXPECT_TRUE(s.drain().empty());

  EXPECT_EQ(s.ok("set_hidden_layers", {{"hidden", json::array()}}).text,
            "Hidden layers set to []. This is shared: the user sees the same layers.");
  EXPECT_TRUE(s.takeoff().hidden_layers.empty());
  EXPECT_TRUE(s.ctx.drawing.hidden_layers().empty());
  // Clearing the list is an edit like the others and adds an undo step of its own.
  EXPECT_EQ(s.undo_labels(), (std::vector<std::string>{"AI: layers", "AI: layers"}));

  Session plain("text.pdf");
  // The missing layers are reported even for an empty list, which names no unknown layer.
  EXPECT_EQ(plain.error("set_hidden_layers", {{"hidden", json::array()}}), "this PDF has no layers");
}

TEST(SetViewport, PointsTheViewerAtAPageRegionOrAView) {
  Session s("tools.pdf");
  s.ctx.page = 2;
  // With no arguments the current page is shown in full: page 2, width 1.0, under the default
  // label.
  EXPECT_EQ(s.ok("set_viewport").text, "Shown to the user.");
  s.ok("set_viewport", {{"page", 1}, {"region", {0.1, 0.2, 0.3, 0.4}}, {"label", "Checking walls"}});
  s.ok("view", {{"page", 1}, {"region", {0.5, 0.5, 0.25, 0.25}}});
  // The view was rendered from page 1, so its page replaces the 2 given here, as it does in
  // read_text.
  s.ok("set_viewport", {{"view", "v1"}, {"page", 2}});
  auto events = s.drain();
  // The view call in between sends an event as well, so events[2] belongs to it and the last
  // set_viewport is events[3].
  ASSERT_EQ(events.size(), 4u);
  const auto& first = std::get<agent::ev::Viewport>(events[0]);
  EXPECT_EQ(first.page, 2u);
  EXPECT_EQ(first.label, "Working here");
  EXPECT_DOUBLE_EQ(first.w, 1.0);
  const auto& second = std::get<agent::ev::Viewport>(events[1]);
  EXPECT_EQ(second.label, "Checking walls");
  EXPECT_DOUBLE_EQ(second.y, 0.2);
  EXPECT_DOUBLE_EQ(second.h, 0.4);
  const auto& last = std::get<agent::ev::Viewport>(events[3]);
  EXPECT_EQ(last.page, 1u);
  // This region went through a rendered view, so it is compared with a small tolerance, unlike the
  // region given directly above.
  EXPECT_NEAR(last.x, 0.5, 0.002);
  EXPECT_EQ(last.label, "Working here");

  EXPECT_EQ(s.error("set_viewport", {{"page", 3}}), "page 3 does not exist (the drawing has 2 pages)");
  // With ctx.events reset to its empty value, the tool must still answer normally.
  s.ctx.events = {};
  EXPECT_EQ(s.ok("set_viewport").text, "Shown to the user.");
}

}  // namespace
}  // namespace plenk::tools
