// The view tool, the render step and the check render, through the dispatcher on generated drawings.
#include <gtest/gtest.h>

#include "agent/tools/render.hpp"
#include "core/disk_version.hpp"
#include "tools_testing.hpp"

namespace plenk::tools {
namespace {

using namespace testing;

// Builds a category from its id, name and colour and leaves its other fields at their defaults.
// The colour goes in unchecked, so a test can pass a string that is no colour.
Category category(std::string id, std::string name, std::string color) {
  Category c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.color = std::move(color);
  return c;
}

// Places a mark on page 1 by its top left corner and size in page fractions. With the default
// size, x = 0.75 and y = 0.55 cover 0.75-0.80 across and 0.55-0.60 down. The status stays at its
// default, which the item list prints as "pending"; without a category the list says "ungrouped".
Mark mark(std::string id, std::optional<std::string> cat, double x, double y, double w = 0.05, double h = 0.05) {
  Mark m;
  m.id = std::move(id);
  m.category_id = std::move(cat);
  m.page = 1;
  m.x = x;
  m.y = y;
  m.w = w;
  m.h = h;
  return m;
}

// A measurement on page 1 with its kind left at the default, which the item list prints as
// "length". Its quantity is not set here: the document computes it from the points and the page
// scale.
Measurement length(std::string id, std::optional<std::string> cat, std::vector<Point> points) {
  Measurement m;
  m.id = std::move(id);
  m.page = 1;
  m.category_id = std::move(cat);
  m.points = std::move(points);
  return m;
}

// A cloud annotation on page 1. Without text, its line in the item list ends right after the id.
Annotation note(std::string id, std::optional<std::string> text, std::vector<Point> points) {
  Annotation a;
  a.id = std::move(id);
  a.page = 1;
  a.kind = AnnotationKind::Cloud;
  a.text = std::move(text);
  a.points = std::move(points);
  return a;
}

// Looks up the view that belongs to the one image of an answer. The view is returned by value, so
// a test can keep it while later renders add views to the context. Since EXPECT_EQ does not stop
// the test, at(0) throws when there is no image instead of reading past the end.
View registered(Session& s, const ToolOutput& out) {
  EXPECT_EQ(out.images.size(), 1u);
  auto v = s.ctx.view(out.images.at(0).view);
  EXPECT_TRUE(v);
  return *v;
}

// Pins the full answer of a plain view call: size, caption, tip and event. The width follows from
// the height: 612 / 792 * 2000 = 1545.45, so 1545 pixels.
TEST(ViewTool, RendersTheCurrentPageWholeWithCaptionTipAndViewerEvent) {
  Session s("tools.pdf");
  const ToolOutput out = s.ok("view");
  ASSERT_EQ(out.images.size(), 1u);
  const ViewImage& image = out.images[0];
  // 612 x 792 points with the longer side capped at 2000 pixels.
  EXPECT_EQ(image.width, 1545u);
  EXPECT_EQ(image.height, 2000u);
  EXPECT_EQ(image.view, "v1");
  // The caption is compared whole because the model takes its units from it: which box format to
  // write, on which grid, and that the image goes stale after a write.
  const std::string caption =
      "View v1 · page 1 (A-101) · region x=0.000 y=0.000 w=1.000 h=1.000 of the page · 1545x2000 px. Locations you "
      "read from this image are box_2d [y1,x1,y2,x2] on ITS 0-1000 grid. This render is a SNAPSHOT: after any write, "
      "look again.";
  EXPECT_EQ(image.caption, caption);
  EXPECT_EQ(out.text, caption +
                          "\nNothing marked in this view yet.\nTip: at whole-page scale small text and symbols are "
                          "unreadable — zoom with view(zoom_view, zoom_box) or a region before reading or marking.");
  // Decodes the PNG itself, so the size announced in the answer is checked against the real image.
  const RgbaImage img = decoded(image);
  EXPECT_EQ(img.width, 1545);
  EXPECT_EQ(img.height, 2000);
  // The wall run at y = 700 pt is drawn where the page has it; the blank area stays white.
  EXPECT_TRUE(dark(pixel_at(img, s.ctx.views().back(), 222.0 / 612, 92.0 / 792)));
  // The wall sample above turns PDF points into page fractions measured from the top: y = 700 of
  // 792 points lies 92 points below the upper edge, hence 92 / 792.
  EXPECT_TRUE(white(pixel_at(img, s.ctx.views().back(), 0.8, 0.5)));

  // Draining empties the channel, so the events are taken once and checked from this copy. Exactly
  // one event means that a render announces itself a single time.
  const auto events = s.drain();
  ASSERT_EQ(events.size(), 1u);
  const auto* seen = std::get_if<agent::ev::Viewport>(&events[0]);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->page, 1u);
  EXPECT_EQ(seen->label, "Looking at v1");
  EXPECT_DOUBLE_EQ(seen->w, 1.0);
  // Nothing of the takeoff changed.
  EXPECT_EQ(s.changes(), 0u);
  EXPECT_TRUE(s.undo_labels().empty());
}

// Each case pairs a model and its arguments with the longest side the image may have and the
// wording of its location rule. The rule differs by model: pixels, box_2d or bbox_2d.
TEST(ViewTool, FitsTheModelsLimitsAndTheAskedSize) {
  struct Case {
    const char* model;
    json args;
    std::uint32_t longest;
    const char* rule;
  };
  // In the first case no size is asked and the model's own limit applies: 1092 * 612 / 792 =
  // 843.8, so 844x1092. In the second the asked 100 pixels are raised to 256. In the third the
  // asked 700 holds.
  const Case cases[] = {
      {"claude-sonnet-4", json::object(), 1092, "This image is 844x1092 pixels. Locations you read from it are"},
      {"gemini-2.5-pro", {{"max_px", 100}}, 256, "Locations you read from this image are box_2d"},
      {"qwen3-vl-8b", {{"max_px", 700}}, 700, "Locations you read from this image are bbox_2d [x1,y1,x2,y2]"},
  };
  for (const Case& c : cases) {
    Session s("tools.pdf", c.model);
    const ToolOutput out = s.ok("view", c.args);
    ASSERT_EQ(out.images.size(), 1u) << c.model;
    const ViewImage& image = out.images[0];
    EXPECT_LE(std::max(image.width, image.height), c.longest) << c.model;
    // The longer side may fall up to 28 pixels short of the limit, so a size that is rounded down
    // still passes while a much smaller image does not.
    EXPECT_GE(std::max(image.width, image.height), c.longest - 28) << c.model;
    EXPECT_NE(image.caption.find(c.rule), std::string::npos) << image.caption;
    const RgbaImage img = decoded(image);
    EXPECT_EQ(static_cast<std::uint32_t>(img.width), image.width);
    EXPECT_EQ(static_cast<std::uint32_t>(img.height), image.height);
  }
}

// The failing calls come first on purpose: the "recent views" list in the message is blank, and
// the view list checked afterwards is still empty, because no render has succeeded yet.
TEST(ViewTool, PageChecksAndRegionErrors) {
  Session s("tools.pdf");
  EXPECT_EQ(s.error("view", {{"page", 9}}), "page 9 does not exist (the drawing has 2 pages)");
  EXPECT_EQ(s.error("view", {{"region", {{"x", 0}, {"y", 0}, {"w", 0}, {"h", 0.5}}}}),
            "region must have positive w and h (page fractions 0-1)");
  // The same check for a region written as an array [x, y, w, h] instead of an object; here the
  // negative height is refused.
  EXPECT_EQ(s.error("view", {{"region", {0.1, 0.1, 0.5, -0.2}}}),
            "region must have positive w and h (page fractions 0-1)");
  EXPECT_EQ(s.error("view", {{"zoom_view", "v7"}, {"zoom_box", {1, 2, 3, 4}}}),
            "unknown view 'v7' (recent views: ). Render with `view` first and pass the id shown in its caption.");
  EXPECT_TRUE(s.ctx.views().empty());
  // Page 0 is page 1; page 2 has no label of its own and so no suffix.
  EXPECT_NE(s.ok("view", {{"page", 0}}).images.at(0).caption.find("· page 1 (A-101) ·"), std::string::npos);
  EXPECT_NE(s.ok("view", {{"page", 2}}).images.at(0).caption.find("· page 2 · region"), std::string::npos);
}

TEST(ViewTool, GrowsSmallAndThinRegionsAroundTheirCentre) {
  struct Case {
    std::vector<PageSize> sizes;
    FracRect asked;
    FracRect grown;
  };
  const Case cases[] = {
      {{{612, 792}}, {0.5, 0.5, 0.001, 0.001}, {0.4711, 0.4778, 0.0588, 0.0455}},
      {{{2592, 1728}}, {0.05, 0.5, 0.9, 0.05}, {0.05, 0.3, 0.9, 0.45}},
      {{{2592, 1728}}, {0.95, 0.1, 0.2, 0.2}, {0.8, 0.1, 0.2, 0.2}},
  };
  for (const Case& c : cases) {
    // A new session for each case, since the page sizes belong to the document and are given when
    // it is made.
    Session s("vector.pdf", "gemini-2.5-pro", make_doc({}, c.sizes));
    // vector.pdf is 2592 x 1728 points; the document's page size decides the growth.
    const auto out = s.ok("view", {{"region", {c.asked.x, c.asked.y, c.asked.w, c.asked.h}}, {"max_px", 600}});
    const View v = registered(s, out);
    // The covered rectangle is the grown one aligned to whole pixels.
    const double px = 1.0 / std::max(v.width, v.height) * 2;
    EXPECT_NEAR(v.region.x, c.grown.x, 0.0005 + px) << c.asked.x;
    EXPECT_NEAR(v.region.y, c.grown.y, 0.0005 + px);
    EXPECT_NEAR(v.region.w, c.grown.w, 0.0005 + px);
    EXPECT_NEAR(v.region.h, c.grown.h, 0.0005 + px);
  }
}

// A zoom box is written in the units of the earlier view and has to be mapped back to the page
// through that view's region. The first view shows the whole page, so the wanted rectangle becomes
// the box [100, 100, 300, 400], y before x.
TEST(ViewTool, ZoomReadsTheBoxOffTheEarlierViewAndIgnoresPageAndRegion) {
  Session s("tools.pdf");
  const View whole = registered(s, s.ok("view"));
  // Only one of the two zoom arguments: as if no zoom were asked.
  const View half = registered(s, s.ok("view", {{"zoom_view", "v1"}, {"region", {0, 0, 0.5, 0.5}}}));
  // The region argument took effect, which shows that zoom_view without zoom_box was passed over
  // and not answered with an error.
  EXPECT_NEAR(half.region.w, 0.5, 0.002);
  const FracRect wanted{0.1, 0.1, 0.3, 0.2};
  const View zoomed =
      registered(s, s.ok("view", {{"zoom_view", "1"}, {"zoom_box", box_on(whole, wanted)}, {"page", 2},
                                  {"region", {0.5, 0.5, 0.1, 0.1}}}));
  // The id "1" was accepted for "v1". The page stays 1 although the call asked for page 2, because
  // the zoom takes its page from the earlier view.
  EXPECT_EQ(zoomed.id, "v3");
  EXPECT_EQ(zoomed.page, 1u);
  EXPECT_NEAR(zoomed.region.x, 0.1, 0.002);
  EXPECT_NEAR(zoomed.region.y, 0.1, 0.002);
  EXPECT_NEAR(zoomed.region.w, 0.3, 0.002);
  EXPECT_NEAR(zoomed.region.h, 0.2, 0.002);
  // 1200 lies beyond the 0-1000 grid of v1. The call is refused, and the message repeats the box
  // and the valid range so that the model can correct itself.
  EXPECT_EQ(s.error("view", {{"zoom_view", "v1"}, {"zoom_box", {0, 0, 1200, 1200}}}),
            "box [0,0,1200,1200] is outside view v1 (0-1000). Read locations off that view's image.");
}

// Checks one mark in two places: as red pixels on the image and as a line in the list. The mark
// covers x 0.75-0.80 and y 0.55-0.60, which on the grid, y first, reads [550, 750, 600, 800].
TEST(ViewTool, BurnsMarksWhereTheyAreAndListsThemInTheViewsUnits) {
  TakeoffData data;
  data.categories = {category("c1", "Outlets", "#FF0000")};
  data.marks = {mark("m1", "c1", 0.75, 0.55)};
  Session s("tools.pdf", "gemini-2.5-pro", make_doc(data));
  const ToolOutput out = s.ok("view");
  const View v = registered(s, out);
  EXPECT_NE(out.text.find("\nItems in this view (1; boxes in this view's units):\n  mark #1 Outlets id=m1 pending at "
                          "[550.0, 750.0, 600.0, 800.0]\nTip:"),
            std::string::npos)
      << out.text;
  const RgbaImage img = decoded(out.images[0]);
  // The mark's rectangle with a margin of 0.01 on each side, so an outline drawn on the edge is
  // counted too.
  const FracRect around{0.74, 0.54, 0.07, 0.07};
  EXPECT_GT(count_in(img, v, around, reddish), 50);
  // A control area without a mark: red here would mean that the colour was drawn in the wrong
  // place or came from the drawing itself.
  EXPECT_EQ(count_in(img, v, {0.6, 0.7, 0.1, 0.1}, reddish), 0);

  // Hidden on the image, still listed.
  const ToolOutput hidden = s.ok("view", {{"show_marks", false}});
  // The same area without red shows that show_marks = false works on the image alone; the list
  // below must still name the mark.
  EXPECT_EQ(count_in(decoded(hidden.images[0]), registered(s, hidden), around, reddish), 0);
  EXPECT_NE(hidden.text.find("  mark #1 Outlets id=m1 pending at"), std::string::npos);

  // A pixel view lists the box in pixels of its own image.
  Session px("tools.pdf", "gpt-4o", make_doc(data));
  const ToolOutput in_pixels = px.ok("view", {{"region", {0.5, 0.5, 0.5, 0.5}}, {"max_px", 1000}});
  const View pv = registered(px, in_pixels);
  // Turns a page fraction into a whole pixel of this view. With origin 0.5, size 0.5 and 1000
  // pixels, 0.75 becomes 0.25 / 0.5 * 1000 = 500. It uses the view's actual region, which may
  // differ slightly from the asked one after alignment to pixels.
  const auto expect = [&](double f, double origin, double size, std::uint32_t pixels) {
    return std::round((f - origin) / size * pixels);
  };
  // The order is x, y, x, y here, unlike the y-first boxes of the grid view above.
  EXPECT_NE(in_pixels.text.find(fmt::format("  mark #1 Outlets id=m1 pending at [{:.1f}, {:.1f}, {:.1f}, {:.1f}]",
                                            expect(0.75, pv.region.x, pv.region.w, pv.width),
                                            expect(0.55, pv.region.y, pv.region.h, pv.height),
                                            expect(0.80, pv.region.x, pv.region.w, pv.width),
                                            expect(0.60, pv.region.y, pv.region.h, pv.height))),
            std::string::npos)
      << in_pixels.text;
}

// Covers the item lines with special cases: a length with and without a scale, long and missing
// annotation text, a mark that crosses the page edge and a measurement without points.
TEST(ViewTool, ItemLinesForMeasurementsAnnotationsAndMarksStickingOut) {
  TakeoffData data;
  data.categories = {category("c1", "Walls", "#00AA00")};
  Measurement scaled = length("ms1", "c1", {{0.1, 0.1}, {0.3, 0.1}});
  Measurement unscaled = length("ms2", std::nullopt, {{0.2, 0.2}, {0.2, 0.3}});
  data.measurements = {scaled, unscaled};
  // The scale says that the full page width, from (0, 0) to (1, 0), is 612 ft long. On a page 612
  // points wide this makes 1 ft per point.
  data.page_scales = {PageScale{1, {0, 0}, {1, 0}, 612, "ft"}};
  // The texts test the cut at 40 characters. The one starting with "é" tells characters from
  // bytes: that letter takes two bytes in UTF-8, so a cut by bytes would keep 38 x's instead of
  // the expected 39.
  data.annotations = {note("an1", std::string(60, 'q'), {{0.4, 0.4}, {0.5, 0.5}}),
                      note("an2", std::nullopt, {{0.4, 0.6}, {0.5, 0.7}}),
                      note("an3", std::string("é") + std::string(45, 'x'), {{0.1, 0.6}, {0.2, 0.7}})};
  Session s("tools.pdf", "gemini-2.5-pro", make_doc(data));
  {
    // Added after the document's repair of loaded takeoffs: a mark sticking out of the page, a measurement
    // without points.
    auto guard = s.ctx.doc->lock();
    guard->edit("test", [](TakeoffData& d) {
      d.marks.push_back(mark("m1", std::nullopt, -0.001, 0.0, 0.002, 0.002));
      d.measurements.push_back(length("ms3", std::nullopt, {}));
    });
  }
  const ToolOutput out = s.ok("view");
  const std::string text = out.text;
  // The document computed the length: 0.2 of 612 points at 1 ft per point.
  EXPECT_NE(text.find("\n  length #1 Walls id=ms1 = 122.40 ft"), std::string::npos) << text;
  // A measurement without points has no place on the page, so it is neither listed nor counted.
  EXPECT_EQ(text.find("ms3"), std::string::npos);
  EXPECT_NE(text.find("\n  annotation Cloud id=an1 \"" + std::string(40, 'q') + "\"\n"), std::string::npos);
  EXPECT_NE(text.find("\n  annotation Cloud id=an2\n"), std::string::npos);
  EXPECT_NE(text.find("\n  annotation Cloud id=an3 \"é" + std::string(39, 'x') + "\""), std::string::npos);
  // The box is printed as it is, not clamped to the page: x = -0.001 becomes -1.0 on the grid, and
  // the right edge at 0.001 becomes 1.0.
  EXPECT_NE(text.find("\n  mark #1 ungrouped id=m1 pending at [0.0, -1.0, 2.0, 1.0]"), std::string::npos);
  // Two measurements, three annotations and one mark make six.
  EXPECT_NE(text.find("Items in this view (6; "), std::string::npos);

  // Without a scale the quantity is "no scale".
  {
    auto guard = s.ctx.doc->lock();
    guard->edit("test", [](TakeoffData& d) { d.page_scales.clear(); });
  }
  EXPECT_NE(s.ok("view").text.find("\n  length #1 Walls id=ms1 = no scale"), std::string::npos);
}

// A filter entry can be an id or a name in either case. Two categories share the name "Outlets" to
// show that a name selects the first one in the list and not both.
TEST(ViewTool, CategoryFilterSelectsByIdOrNameIgnoringCase) {
  TakeoffData data;
  data.categories = {category("c1", "Outlets", "#FF0000"), category("c2", "Outlets", "#0000FF"),
                     category("c3", "Lights", "#00FF00")};
  data.marks = {mark("m1", "c1", 0.75, 0.55), mark("m2", "c2", 0.75, 0.7), mark("m3", "c3", 0.6, 0.6),
                mark("m4", std::nullopt, 0.6, 0.7)};
  data.annotations = {note("an1", std::nullopt, {{0.1, 0.6}, {0.2, 0.7}})};
  Session s("tools.pdf", "gemini-2.5-pro", make_doc(data));
  const ToolOutput out = s.ok("view", {{"categories", {"OUTLETS", "c3"}}});
  // The space after the id keeps a search for m1 from matching a longer id that begins the same
  // way.
  EXPECT_NE(out.text.find("id=m1 "), std::string::npos);
  EXPECT_EQ(out.text.find("id=m2 "), std::string::npos);  // same name, later in the list
  EXPECT_NE(out.text.find("id=m3 "), std::string::npos);
  // A mark without a category is left out as soon as a filter is given, while annotations, which
  // have no category here, stay listed.
  EXPECT_EQ(out.text.find("id=m4 "), std::string::npos);
  EXPECT_NE(out.text.find("id=an1"), std::string::npos);
  EXPECT_EQ(count_in(decoded(out.images[0]), registered(s, out), {0.74, 0.54, 0.07, 0.07}, reddish) > 50, true);

  // A name that matches no category is not an error and does not fall back to showing everything:
  // the marks vanish from both the list and the image, and the annotation remains.
  const ToolOutput none = s.ok("view", {{"categories", {"Doors"}}});
  EXPECT_NE(none.text.find("Items in this view (1; boxes in this view's units):\n  annotation Cloud id=an1"),
            std::string::npos)
      << none.text;
  EXPECT_EQ(count_in(decoded(none.images[0]), registered(s, none), {0.74, 0.54, 0.07, 0.07}, reddish), 0);
}

// The header counts all 130 marks while the lines stop at 120; the closing line names the 10 left
// over and the tools that can read them.
TEST(ViewTool, ListsAtMost120ItemsAndCountsTheRest) {
  TakeoffData data;
  for (int i = 0; i < 130; ++i) data.marks.push_back(mark(fmt::format("m{}", i), std::nullopt, 0.5, 0.5, 0.01, 0.01));
  Session s("tools.pdf", "gemini-2.5-pro", make_doc(data));
  const std::string text = s.ok("view").text;
  EXPECT_NE(text.find("Items in this view (130; "), std::string::npos);
  std::size_t lines = 0;
  // Counts lines by searching for their common beginning, going on one character after each hit so
  // that the same line is not found twice.
  for (auto at = text.find("\n  mark #"); at != std::string::npos; at = text.find("\n  mark #", at + 1)) ++lines;
  EXPECT_EQ(lines, 120u);
  EXPECT_NE(text.find("\n  … 10 more (use find_items_at or read_items)\nTip:"), std::string::npos);
}

// A hidden_layers argument replaces the document's list for a single render. The document hides
// FURN, so the furniture must be missing, appear once, and be missing again.
TEST(ViewTool, HiddenLayersForOneRenderThenTheDocumentsAgain) {
  TakeoffData data;
  data.hidden_layers = {"FURN"};
  Session s("tools.pdf", "gemini-2.5-pro", make_doc(data));
  s.ctx.sync_layers(std::nullopt).value();
  // The furniture spans 460-540 points across and 110-190 points up from the bottom. Page
  // fractions count from the top, so its upper edge is 1 - 190 / 792.
  const FracRect furniture{460.0 / 612, 1 - 190.0 / 792, 80.0 / 612, 80.0 / 792};
  auto furniture_pixels = [&](const ToolOutput& out) { return count_in(decoded(out.images[0]), registered(s, out), furniture, dark); };

  const ToolOutput hidden = s.ok("view");
  EXPECT_EQ(furniture_pixels(hidden), 0);
  // An empty list means "hide nothing" and is different from leaving the argument out, which keeps
  // the document's own list.
  const ToolOutput shown = s.ok("view", {{"hidden_layers", json::array()}});
  EXPECT_GT(furniture_pixels(shown), 1000);
  // After the one render the drawing is back on the document's layers. Without that, the next
  // plain view would still show the furniture.
  EXPECT_EQ(s.ctx.drawing.hidden_layers(), std::set<std::string>{"FURN"});
  EXPECT_EQ(furniture_pixels(s.ok("view")), 0);
}

// A page area rendered again is drawn on afresh: marks added since, removed marks gone, layers the document hides
// since — each render equals that of a context that renders the page for the first time.
TEST(RenderStep, AKeptPageRenderShowsTheTakeoffAndLayersAsTheyAreNow) {
  TakeoffData data;
  data.categories = {category("c1", "Doors", "#FF0000")};
  data.marks = {mark("m1", "c1", 0.2, 0.2)};
  Session s("tools.pdf", "gemini-2.5-pro", make_doc(data));
  const json args{{"region", {{"x", 0.1}, {"y", 0.1}, {"w", 0.8}, {"h", 0.8}}}, {"max_px", 1200}};
  // Renders the given takeoff in a new session, which has no earlier render to reuse. Its pixels
  // are the reference for what the long-lived session must show.
  auto fresh = [&](const TakeoffData& now) {
    Session first("tools.pdf", "gemini-2.5-pro", make_doc(now));
    first.ctx.sync_layers(std::nullopt).value();
    return decoded(first.ok("view", args).images.at(0)).pixels;
  };
  auto now = [&] { return s.ctx.doc->lock()->data; };
  const RgbaImage first = decoded(s.ok("view", args).images.at(0));
  EXPECT_EQ(first.pixels, fresh(now()));
  {
    auto guard = s.ctx.doc->lock();
    // Replaces the mark instead of only adding one, so the next render has to lose the old mark
    // and gain the new one.
    guard->edit("test", [](TakeoffData& d) {
      d.marks.clear();
      d.marks.push_back(mark("m2", "c1", 0.6, 0.5));
    });
  }
  const RgbaImage moved = decoded(s.ok("view", args).images.at(0));
  EXPECT_EQ(moved.pixels, fresh(now()));
  // Every render here uses the same arguments and so covers the same region; this one view serves
  // to find points on both images.
  const View v = s.ctx.views().back();
  auto same = [](Rgb a, Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; };
  // The two points are the centres of the marks: 0.2 + 0.05 / 2 = 0.225 for the removed one, and
  // (0.625, 0.525) for the new one.
  EXPECT_FALSE(same(pixel_at(first, v, 0.225, 0.225), pixel_at(moved, v, 0.225, 0.225)));
  EXPECT_FALSE(same(pixel_at(first, v, 0.625, 0.525), pixel_at(moved, v, 0.625, 0.525)));
  {
    auto guard = s.ctx.doc->lock();
    guard->edit("test", [](TakeoffData& d) { d.hidden_layers = {"FURN"}; });
  }
  const RgbaImage hidden = decoded(s.ok("view", args).images.at(0));
  EXPECT_EQ(hidden.pixels, fresh(now()));
  // Guards the comparison above: if hiding the layer made no difference in this region, an
  // outdated render would equal the fresh one as well.
  EXPECT_NE(hidden.pixels, moved.pixels);
  EXPECT_EQ(s.ctx.drawing.hidden_layers(), std::set<std::string>{"FURN"});
}

// The kept renders are the most recent ones within a byte budget and a count; one larger than the budget is handed
// back without being kept.
TEST(RenderCache, KeepsTheMostRecentRendersWithinItsBudget) {
  // A stand-alone render of a chosen size; the fill byte tells which entry a lookup returned.
  auto render = [](std::size_t bytes, std::uint8_t fill) {
    Rendered r;
    r.rgba.assign(bytes, fill);
    return r;
  };
  // The hidden layers are part of the key, so page 2 with FURN hidden is a separate entry from
  // page 2 with everything shown.
  auto key = [](std::uint32_t page, std::set<std::string> hidden = {}) {
    return RenderCache::Key{nullptr, page, {0, 0, 1, 1}, 1000, "gpt-4o", std::move(hidden)};
  };
  RenderCache cache;
  // Three renders of this size just fit the budget. The extra 10 bytes of the small one push the
  // total over it, as the division drops at most 2 bytes.
  const std::size_t third = RenderCache::kMaxBytes / 3;
  EXPECT_EQ(cache.keep(key(1), render(third, 1)).rgba[0], 1);
  cache.keep(key(2), render(third, 2));
  cache.keep(key(2, {"FURN"}), render(10, 3));
  ASSERT_TRUE(cache.find(key(1)));  // now the most recent
  EXPECT_EQ(cache.find(key(1))->rgba[0], 1);
  EXPECT_FALSE(cache.find(key(3)));
  cache.keep(key(3), render(third, 4));  // over the budget: the oldest (page 2) goes
  EXPECT_FALSE(cache.find(key(2)));
  // These lookups also set the order of use. Page 1 is asked first and so becomes the least recent
  // of the three, which is why it is the one to go when the fifth render arrives.
  EXPECT_TRUE(cache.find(key(1)) && cache.find(key(3)) && cache.find(key(2, {"FURN"})));
  cache.keep(key(4), render(1, 5));
  cache.keep(key(5), render(1, 6));  // a fifth render: the least recent goes
  EXPECT_FALSE(cache.find(key(1)));
  const Rendered& huge = cache.keep(key(6), render(RenderCache::kMaxBytes + 1, 7));
  EXPECT_EQ(huge.rgba.size(), RenderCache::kMaxBytes + 1);
  EXPECT_FALSE(cache.find(key(6)));
  // The oversized render did not push out the newest kept one to make room for itself.
  EXPECT_TRUE(cache.find(key(5)));
}

// The region starts at twice the page size, so nothing of the page is in it. The failed render
// must leave no trace: no view, no event, and no FURN left hidden on the drawing from the
// override.
TEST(RenderStep, ARegionOffThePageFailsWithThePdfLayersTextAndRegistersNothing) {
  Session s("tools.pdf");
  render::RenderSpec spec;
  spec.region = {2, 2, 0.5, 0.5};
  spec.hidden_layers = std::vector<std::string>{"FURN"};
  auto r = render::render_view(s.ctx, spec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PdfError(PdfError::EmptyRegion{}).message());
  EXPECT_TRUE(s.ctx.views().empty());
  EXPECT_TRUE(s.ctx.drawing.hidden_layers().empty());
  EXPECT_TRUE(s.drain().empty());
}

// Goes from no items to small and wide ones. Without a single matching item there is no image, and
// no view or event either.
TEST(CheckRender, FramesTheItemsWithAMarginAndDrawsThemBold) {
  TakeoffData data;
  data.marks = {mark("m1", std::nullopt, 0.5, 0.5, 0.01, 0.01)};
  data.measurements = {length("ms1", std::nullopt, {{0.2, 0.3}, {0.6, 0.4}})};
  Session s("tools.pdf", "gemini-2.5-pro", make_doc(data));

  EXPECT_FALSE(render::evidence(s.ctx, 1, {}, "add_marks"));
  EXPECT_FALSE(render::evidence(s.ctx, 1, {"nothing", "here"}, "add_marks"));
  EXPECT_TRUE(s.ctx.views().empty());
  EXPECT_TRUE(s.drain().empty());

  // An unknown id beside a known one is passed over. The mark spans 0.50-0.51, and a margin of
  // 0.03 on each side gives the region 0.47 with size 0.07.
  const auto image = render::evidence(s.ctx, 1, {"m1", "unknown"}, "add_marks");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->caption.rfind("Check render after add_marks (changed items drawn bold). View v1 · page 1 (A-101) · "
                                 "region x=0.470 y=0.470 w=0.070 h=0.070 of the page · ",
                                 0),
            0u)
      << image->caption;
  EXPECT_LE(std::max(image->width, image->height), 1200u);
  const auto events = s.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<agent::ev::Viewport>(events[0]).label, "Looking at v1");

  // Items spanning 0.4 x 0.1 get a margin of 0.2.
  const auto wide = render::evidence(s.ctx, 1, {"ms1"}, "add_measurements");
  ASSERT_TRUE(wide);
  // The line runs over x 0.2-0.6 and y 0.3-0.4. With 0.2 added on every side, the region starts at
  // (0.0, 0.1) and measures 0.8 by 0.5.
  const View v = *s.ctx.view(wide->view);
  EXPECT_NEAR(v.region.x, 0.0, 0.002);
  EXPECT_NEAR(v.region.y, 0.1, 0.002);
  EXPECT_NEAR(v.region.w, 0.8, 0.002);
  EXPECT_NEAR(v.region.h, 0.5, 0.002);
}

// Colour strings reach the renderer as they were stored, so malformed ones must neither throw nor
// spoil the PNG. Some are not even valid UTF-8, such as a lone 0xff byte or a three-byte character
// that lacks its last byte.
TEST(CheckRender, ColoursFromTheModelThatAreNoColoursStillDraw) {
  TakeoffData data;
  data.categories = {category("c1", "Odd", "not a colour ✗"), category("c2", "Empty", "")};
  data.marks = {mark("m1", "c1", 0.5, 0.5, 0.02, 0.02), mark("m2", "c2", 0.6, 0.5, 0.02, 0.02)};
  Measurement m = length("ms1", "c1", {{0.2, 0.3}, {0.4, 0.3}});
  m.color = "#GGGGGGGGGGGGGGGGGGGGGGGG\xff";
  data.measurements = {m};
  Annotation a = note("an1", "hi", {{0.3, 0.5}, {0.4, 0.6}});
  a.style.stroke = "\xe2\x82";
  a.style.fill = "#12";
  data.annotations = {a};
  Session s("tools.pdf", "gemini-2.5-pro", make_doc(data));
  const auto image = render::evidence(s.ctx, 1, {"m1", "m2", "ms1", "an1"}, "update_items");
  ASSERT_TRUE(image);
  EXPECT_NO_THROW(decoded(*image));
  EXPECT_TRUE(s.ok("view").images.size() == 1);
}

// The document follows a new version of the PDF whose old pages are placed as `placed` says (another program
// changed the pages and the creator of the tools took the change in); the tools follow on their next call.
void pages_changed(Session& s, std::vector<pages::Placement> placed) {
  const sidecar::FileStamp now = sidecar::stamp_of(s.ctx.drawing.path());
  sidecar::FileStamp before = now;
  before.inode += 1;  // the version the views were rendered from
  s.ctx.pdf_stamp = before;
  auto g = s.ctx.doc->lock();
  g->disk.pdf = now;
  g->page_moves.push_back(PageMove{before, now, std::move(placed)});
}

// Renders four sheets, then gives each a different fate: moved with changed content, deleted, not
// recognisable, and turned. Only the first can still be written on; views of the others are
// refused.
TEST(ViewsAcrossAPageChange, AnswersSayWhatBecameOfEachViewsSheetAndWhereItIsNow) {
  std::vector<PageSize> twelve(12, {612, 792});
  Session s("set-12.pdf", "gemini-2.5-pro", make_doc({}, twelve));
  std::vector<std::string> ids;
  // Views are made before the page change, so they refer to the old numbering. ids[0] to ids[3]
  // stand for pages 2, 5, 7 and 9.
  for (const std::uint32_t page : {2u, 5u, 7u, 9u}) ids.push_back(registered(s, s.ok("view", {{"page", page}})).id);
  std::vector<pages::Placement> placed;
  for (std::uint32_t p = 1; p <= 12; ++p) placed.push_back({p, 0, true});
  placed[1] = {1, 0, true, true};         // sheet 2 is page 1 now, and shows something else
  placed[4] = {0, 0, true};               // sheet 5 went
  placed[6] = {0, 0, false, false, 8};    // sheet 7 cannot be told; page 8 shows what it showed
  placed[8] = {9, 1, true};               // sheet 9 was turned
  pages_changed(s, std::move(placed));
  const json box = json::array({json::array({400, 400, 420, 420})});

  s.ctx.begin_call();
  const ToolOutput out = s.ok("add_marks", {{"view", ids[0]}, {"boxes", box}, {"category", "Doors"}});
  // The view was rendered from page 2, yet the mark is stored on page 1, where that sheet is now.
  EXPECT_NE(out.text.find("now has 1 on page 1."), std::string::npos) << out.text;
  const std::string changed = "Another program changed the PDF: the sheet of view " + ids[0] +
                              " (page 2 then) is page 1 now and what it shows changed; check page 1.";
  // The first call after the change reports on all four views, though it used just one of them.
  // The notes follow the order in which the views were made.
  EXPECT_EQ(s.ctx.take_notes(),
            (std::vector<std::string>{
                changed,
                "Page 5 was deleted by another program: view " + ids[1] + " of it is refused.",
                "Another program changed the pages and page 7 cannot be told on the new PDF: view " + ids[2] +
                    " of it is refused (page 8 shows what it showed; render it with `view` to work there).",
                "Another program turned page 9 of the PDF (page 9 now): view " + ids[3] +
                    " of it is refused; render it again with `view`.",
            }));

  // Every later call that uses the view says so again; the views that could not follow are refused.
  s.ctx.begin_call();
  s.ok("add_marks", {{"view", ids[0]}, {"boxes", json::array({json::array({500, 500, 520, 520})})}, {"category", "Doors"}});
  EXPECT_EQ(s.ctx.take_notes(), std::vector<std::string>{changed});
  // Starts at 1 because view 0 could follow its sheet. For the refused views the reason is in the
  // error text, so no note repeats it.
  for (std::size_t i = 1; i < ids.size(); ++i) {
    s.ctx.begin_call();
    EXPECT_NE(s.error("add_marks", {{"view", ids[i]}, {"boxes", box}, {"category", "Doors"}}).find("before another program changed the PDF's pages"),
              std::string::npos);
    EXPECT_TRUE(s.ctx.take_notes().empty());
  }
  // No mark may sit on another page: the refused calls must not have written to the old page
  // numbers.
  for (const Mark& m : s.takeoff().marks) EXPECT_EQ(m.page, 1u) << m.id;
}

}  // namespace
}  // namespace plenk::tools
