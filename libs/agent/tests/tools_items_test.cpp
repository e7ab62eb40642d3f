/*
 * Runs the tools that read and edit a takeoff through the dispatcher on an in-memory document,
 * then compares reply texts, stored data, undo labels and Changed events. A fixture opens a
 * generated PDF and registers its first page as a view, so test coordinates are view pixels while
 * stored positions are page fractions. Tests seed items by writing to the document directly, which
 * adds no undo step and no event, so what they find afterwards comes from the tool calls. Refused
 * calls are followed by checks that nothing was written. A few tests call the helpers behind the
 * tools directly.
 */
#include "plenk_build_paths.hpp"
#include <filesystem>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "agent/tools/ctx.hpp"
#include "agent/tools/dispatch.hpp"
#include "agent/tools/items.hpp"
#include "pdf/image.hpp"

namespace plenk::tools {
namespace {

using nlohmann::json;

std::filesystem::path fixture(const char* name) { return std::filesystem::path(PLENK_FIXTURES_DIR) / name; }

// A tool context on a generated drawing with a takeoff of the given page sizes, listening to the
// turn's events, and one whole-page view "v1" whose pixels are the page's points.
class ItemTools : public ::testing::Test {
 protected:
  // Sets up a fresh context: document, drawing, event channel and view v1. Tests call it again to
  // change the drawing, the page sizes or the model, and then start without earlier items, undo
  // steps or events. The model name decides how boxes are read: under the default a box is [x0,
  // y0, x1, y1] in pixels of the view, while the test with a gemini model gives [ymin, xmin, ymax,
  // xmax] on a 0-1000 grid.
  void open(const char* pdf, std::vector<PageSize> sizes, std::string_view model = "gpt-4o") {
    auto doc = std::make_shared<SharedDocument>(Document(TakeoffData{}, sizes, "Ada"));
    auto drawing = Drawing::open(fixture(pdf));
    // Throws because a failed ASSERT in a helper leaves only the helper; the exception ends the
    // whole test before ctx_ is used.
    if (!drawing) throw std::runtime_error(drawing.error().message());
    ctx_.emplace(std::move(doc), std::move(*drawing), model, std::nullopt);
    // The context gets the sending end and the fixture keeps the receiving end, from which
    // changed_events() reads.
    auto [tx, rx] = make_channel<agent::AgentEvent>();
    ctx_->events = tx;
    rx_.emplace(std::move(rx));
    // The view takes the size of the first page; an empty list of sizes falls back to 612 x 792.
    const auto [w, h] = sizes.empty() ? PageSize{612, 792} : sizes.front();
    // The region is the whole page in fractions and the pixel size equals the page size in points,
    // so on a 612 x 792 page the pixel (306, 396) is the fraction (0.5, 0.5). Views are numbered
    // in order of registration, which makes this one v1 and the next one v2.
    ctx_->register_view(1, {0, 0, 1, 1}, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  }
  void SetUp() override { open("text.pdf", {{612, 792}}); }

  ToolCtx& ctx() { return *ctx_; }
  Result<ToolOutput> call(std::string_view name, json args) { return tools::call(*ctx_, name, std::move(args)); }
  // The text of a call that must succeed.
  std::string ok(std::string_view name, json args) {
    // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. After a
    // failure the empty string goes back to the caller, whose own comparison then fails as well.
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
    return r ? r->text : std::string();
  }
  // The mirror image of ok(): returns the error text, and shows the reply in the failure message
  // if the call went through.
  std::string fails(std::string_view name, json args) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r) << name << " succeeded: " << (r ? r->text : "");
    return r ? std::string() : r.error();
  }
  // Returns a copy taken under the lock, so a later tool call does not change a result already
  // held. Copy an element out of the temporary, as in const Mark m = data().marks.at(0); a
  // reference to it would dangle.
  TakeoffData data() { return ctx_->doc->lock()->data; }
  std::vector<std::string> undo_labels() {
    std::vector<std::string> out;
    for (const auto& step : ctx_->doc->lock()->undo_stack) out.push_back(step.label);
    return out;
  }
  template <class F>
  void change(F&& f) {
    // The guard covers both the edit and recompute(), which has to come second so that what the
    // document derives from its data follows the seeded items.
    auto guard = ctx_->doc->lock();
    f(guard->data);
    guard->recompute();
  }
  // How many Changed events arrived since the last look.
  int changed_events() {
    // Empties the channel: events of other kinds are taken out and dropped as well. A second call
    // therefore counts only what came in between, and a call whose result is ignored resets the
    // count.
    int n = 0;
    while (auto e = rx_->try_recv()) n += std::holds_alternative<agent::ev::Changed>(*e) ? 1 : 0;
    return n;
  }

  // Both are empty until open() fills them, and emplace() lets it replace them within a test.
  std::optional<ToolCtx> ctx_;
  std::optional<Receiver<agent::AgentEvent>> rx_;
};

// Position and size are page fractions. Source and status keep their defaults, which read_items
// shows as user and pending; tests that need other values set them on the returned mark.
Mark mark_at(std::string id, double x, double y, double w, double h, std::optional<std::string> category = {},
             std::uint32_t page = 1) {
  Mark m;
  m.id = std::move(id);
  m.category_id = std::move(category);
  m.page = page;
  m.x = x;
  m.y = y;
  m.w = w;
  m.h = h;
  return m;
}

// The colour is a fixed value outside the palette, so a palette colour seen later was picked by
// the tool.
Category category(std::string id, std::string name, CategoryKind kind = CategoryKind::Count) {
  Category c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.color = "#123456";
  c.kind = kind;
  return c;
}

// Points are page fractions and the page is 1; a test that needs another page changes it on the
// result, as the summary test does.
Measurement measurement(std::string id, MeasurementType type, std::vector<Point> points,
                        std::optional<std::string> category = {}) {
  Measurement m;
  m.id = std::move(id);
  m.page = 1;
  m.type = type;
  m.points = std::move(points);
  m.category_id = std::move(category);
  return m;
}

// Like measurement(), on page 1 with points as page fractions.
Annotation annotation(std::string id, AnnotationKind kind, std::vector<Point> points,
                      std::optional<std::string> text = {}) {
  Annotation a;
  a.id = std::move(id);
  a.page = 1;
  a.kind = kind;
  a.points = std::move(points);
  a.text = std::move(text);
  return a;
}

// ---- read_items ---------------------------------------------------------------------------------

constexpr const char* kReadTail =
    ". Positions are page fractions (x, y, w, h) for reference only; to locate or change an item use a view.\n";

// nullptr becomes JSON null, which decodes like an empty object: no filter and no offset.
TEST_F(ItemTools, ReadItemsOfAnEmptyTakeoff) {
  EXPECT_EQ(ok("read_items", nullptr), std::string("0 item(s)") + kReadTail + "[]");
}

TEST_F(ItemTools, ReadItemsWritesEachKindAsSortedCompactJson) {
  change([](TakeoffData& d) {
    // The second mark points to the category id "gone", which no category has. It is listed as
    // ungrouped, just like the measurement that has no category at all.
    d.categories = {category("c1", "Outlets")};
    Mark m = mark_at("m1", 0.25, 0.5, 0.125, 0.0625, "c1");
    m.source = Source::Ai;
    m.note = "check";
    d.marks = {m, mark_at("m2", 0.5, 0.5, 0.1, 0.1, "gone")};
    d.measurements = {measurement("ms1", MeasurementType::Length, {{0, 0}, {0.5, 0}, {0.5, 0.5}})};
    d.measurements[0].label = "run";
    d.annotations = {annotation("an1", AnnotationKind::Ink, {{0.1, 0.1}}, "hi")};
  });
  // The order is marks, measurements, annotations, and keys are sorted within an entry. A
  // measurement gives its number of points, not their positions, and its value and unit are null
  // because the page has no scale. An annotation shows the label of its kind, Pen for Ink.
  EXPECT_EQ(ok("read_items", json::object()),
            std::string("4 item(s)") + kReadTail +
                R"([{"at":[0.25,0.5,0.125,0.0625],"badge":1,"category":"Outlets","id":"m1","kind":"mark",)"
                R"("note":"check","page":1,"source":"ai","status":"pending"},)"
                R"({"at":[0.5,0.5,0.1,0.1],"badge":1,"category":"ungrouped","id":"m2","kind":"mark","note":null,)"
                R"("page":1,"source":"user","status":"pending"},)"
                R"({"badge":1,"category":"ungrouped","id":"ms1","kind":"length","label":"run","note":null,)"
                R"("page":1,"points":3,"unit":null,"value":null},)"
                R"({"id":"an1","kind":"Pen","page":1,"text":"hi"}])");
}

// The page size is 200 entries. With 450 items the first call leaves 250 and names offset 200 as
// the next one, offset 400 returns the last 50 without a hint to go on, and offset 1000 lies past
// the end and gives an empty list, not an error.
TEST_F(ItemTools, ReadItemsPagesThroughManyItems) {
  change([](TakeoffData& d) {
    for (int i = 0; i < 450; ++i) d.marks.push_back(mark_at("m" + std::to_string(i), 0.001 * i, 0.1, 0.01, 0.01));
  });
  // A reply is one header line followed by a JSON array, so everything after the first line break
  // is parsed.
  const auto count = [](const std::string& text) { return json::parse(text.substr(text.find('\n') + 1)).size(); };
  std::string first = ok("read_items", nullptr);
  EXPECT_TRUE(first.starts_with("450 item(s) — 250 more, call again with offset 200. Positions")) << first;
  EXPECT_EQ(count(first), 200u);
  std::string last = ok("read_items", {{"offset", 400}});
  EXPECT_TRUE(last.starts_with("450 item(s). Positions")) << last;
  EXPECT_EQ(count(last), 50u);
  EXPECT_EQ(ok("read_items", {{"offset", 1000}}), std::string("450 item(s)") + kReadTail + "[]");
}

TEST_F(ItemTools, ReadItemsFiltersByCategoryKindAndPage) {
  change([](TakeoffData& d) {
    d.categories = {category("c1", "Outlets"), category("c2", "Doors")};
    d.marks = {mark_at("m1", 0.1, 0.1, 0.1, 0.1, "c1"), mark_at("m2", 0.2, 0.2, 0.1, 0.1, "c2"),
               mark_at("m3", 0.3, 0.3, 0.1, 0.1, "c1", 2)};
    d.measurements = {measurement("ms1", MeasurementType::Area, {{0, 0}, {1, 0}, {1, 1}}, "c1")};
    d.annotations = {annotation("an1", AnnotationKind::Cloud, {{0, 0}, {1, 1}})};
  });
  // Collects the ids in reply order, so the comparisons below check the order too.
  const auto ids = [&](json args) {
    std::string text = ok("read_items", std::move(args));
    std::vector<std::string> out;
    for (const auto& e : json::parse(text.substr(text.find('\n') + 1))) out.push_back(e["id"]);
    return out;
  };
  using V = std::vector<std::string>;
  // A category filter keeps every annotation.
  EXPECT_EQ(ids({{"category", "OUTLETS"}}), (V{"m1", "m3", "ms1", "an1"}));
  // The filter takes an id as well as a name. Filters combine: m2 is the only mark of c2, and the
  // annotation stays because it is on page 1.
  EXPECT_EQ(ids({{"category", "c2"}, {"page", 1}}), (V{"m2", "an1"}));
  EXPECT_EQ(ids({{"kind", "measurements"}}), (V{"ms1"}));
  // A shortened word is enough to select the annotations.
  EXPECT_EQ(ids({{"kind", "annot"}}), (V{"an1"}));
  // Case matters for the kind, and a word that fits none gives an empty list instead of an error.
  EXPECT_EQ(ids({{"kind", "Mark"}}), V{});
  // An empty kind filters nothing, so the page alone decides.
  EXPECT_EQ(ids({{"kind", ""}, {"page", 2}}), (V{"m3"}));
  // Case is ignored for a category name, but spaces around it are not trimmed here, unlike in
  // update_category.
  EXPECT_EQ(fails("read_items", {{"category", " Outlets"}}), "no category ' Outlets'");
}

// ---- find_items_at ------------------------------------------------------------------------------

TEST_F(ItemTools, FindItemsAtRanksOverlapThenContainingAreasThenNearness) {
  // Of the items, the mark named "other page" sits at the queried spot but on page 2, and "far" is
  // out of reach, which leaves four hits. "near" is much closer than the edge of the area and
  // still comes last, since an area that contains the point ranks above an item that is merely
  // nearby.
  change([](TakeoffData& d) {
    d.categories = {category("c1", "Outlets")};
    d.marks = {mark_at("near", 0.52, 0.5, 0.01, 0.01, "c1"),  // 12 pt to the right
               mark_at("big", 0.0, 0.0, 1.0, 1.0),            // the point box is a tiny part of it
               mark_at("far", 0.9, 0.9, 0.01, 0.01),
               mark_at("other page", 0.5, 0.5, 0.1, 0.1, "c1", 2)};
    // A square round the point whose nearest edge is 100 pt away.
    const double dx = 100.0 / 612, dy = 100.0 / 792;
    // In points from the queried spot the corners are (-100, -100), (100, -100), (100, 300) and
    // (-300, 300). The top and right edges are exactly 100 away, the slanted left edge about 134
    // and the bottom edge 300, so the reply must say 100.0.
    d.measurements = {measurement("room", MeasurementType::Area,
                                  {{0.505 - dx, 0.505 - dy}, {0.505 + dx, 0.505 - dy}, {0.505 + dx, 0.505 + dy * 3},
                                   {0.505 - dx * 3, 0.505 + dy * 3}})};
    d.annotations = {annotation("note", AnnotationKind::Rectangle, {{0.5, 0.5}, {0.51, 0.51}})};
  });
  // The point (0.505, 0.505) of the page, in the pixels of v1.
  const std::string text = ok("find_items_at", {{"view", "v1"}, {"point", {0.505 * 612, 0.505 * 792}}});
  ASSERT_TRUE(text.starts_with("Items at that location, best match first:\n")) << text;
  const json hits = json::parse(text.substr(text.find('\n') + 1));
  ASSERT_EQ(hits.size(), 4u) << text;
  EXPECT_EQ(hits[0]["id"], "note");  // the point box lies wholly inside it: the most overlap
  // The overlap is rounded for the reply. "big" and "near" both print 0.0, yet "big" comes second
  // because its unrounded share is above zero. A mark without a category shows null here, where
  // read_items writes ungrouped.
  EXPECT_EQ(hits[1].dump(), R"({"badge":1,"category":null,"id":"big","kind":"mark","overlap":0.0})");
  EXPECT_EQ(hits[2].dump(), R"({"distance_pt":100.0,"id":"room","kind":"area"})");
  EXPECT_EQ(hits[3]["id"], "near");
  EXPECT_EQ(hits[3]["category"], "Outlets");
  EXPECT_EQ(hits[3]["overlap"], 0.0);
}

TEST_F(ItemTools, FindItemsAtIgnoresTheClosingEdgeOfAnOpenChainAndCapsTheHits) {
  change([](TakeoffData& d) {
    // Triangle whose closing edge runs from (0.8, 0.2) back to (0.2, 0.2); the point lies 45 pt above it.
    d.measurements = {measurement("tri", MeasurementType::Area, {{0.2, 0.2}, {0.5, 0.8}, {0.8, 0.2}})};
  });
  // The corner height 0.2 * 792 is 158.4 pt, so the point is at 113.4 pt. The two drawn sides are
  // about 187 pt away, so only the closing edge, 45 pt away, could have made this a hit.
  const double y = 0.2 * 792 - 45;
  EXPECT_EQ(ok("find_items_at", {{"view", "v1"}, {"point", {0.5 * 612, y}}}), "No items at that location.");
  change([](TakeoffData& d) {
    // Twenty identical marks, all of which cover the queried box.
    for (int i = 0; i < 20; ++i) d.marks.push_back(mark_at("m" + std::to_string(i), 0.4, 0.4, 0.2, 0.2));
  });
  const std::string text = ok("find_items_at", {{"view", "v1"}, {"box", {0.45 * 612, 0.45 * 792, 0.55 * 612, 0.55 * 792}}});
  // The list is cut at 12 hits.
  EXPECT_EQ(json::parse(text.substr(text.find('\n') + 1)).size(), 12u);
}

TEST_F(ItemTools, FindItemsAtNeedsAKnownViewAndALocation) {
  EXPECT_EQ(fails("find_items_at", {{"view", "v1"}}), "give box or point (read off the view)");
  // Compares the first 19 characters only, up to the opening bracket; the text that follows is
  // left open.
  EXPECT_EQ(fails("find_items_at", {{"view", "v9"}, {"point", {1, 1}}}).substr(0, 19), "unknown view 'v9' (");
  EXPECT_EQ(fails("find_items_at", {{"view", "v1"}, {"point", {1, 2, 3}}}), "point must be [x, y] — got [1,2,3]");
}

// ---- summary ------------------------------------------------------------------------------------

TEST_F(ItemTools, SummaryOfAnEmptyTakeoff) {
  EXPECT_EQ(ok("summary", nullptr),
            "Takeoff summary (whole drawing):\n  nothing taken off yet\nPages with no scale: 1\n");
}

// Page 1 has no scale, page 2 has one and page 3 holds nothing but an annotation, which gives the
// three ways a page can appear in the text.
TEST_F(ItemTools, SummaryPerPageWithAndWithoutScale) {
  open("text.pdf", {{612, 792}, {612, 792}, {612, 792}});
  change([](TakeoffData& d) {
    d.categories = {category("c1", "Outlets"), category("c2", "Walls", CategoryKind::Length)};
    // A confirmed mark next to a pending one makes the two counts differ: 2 items, 1 pending
    // review.
    Mark confirmed = mark_at("m2", 0.3, 0.3, 0.01, 0.01, "c1");
    confirmed.status = MarkStatus::Confirmed;
    d.marks = {mark_at("m1", 0.1, 0.1, 0.01, 0.01, "c1"), confirmed, mark_at("m3", 0.5, 0.5, 0.01, 0.01)};
    // Runs across the full width of the page, so its length is whatever the scale gives to that
    // width.
    Measurement wall = measurement("ms1", MeasurementType::Length, {{0, 0.5}, {1, 0.5}}, "c2");
    Measurement scaled = wall;
    scaled.id = "ms2";
    scaled.page = 2;
    d.measurements = {wall, scaled};
    // The span from (0, 0) to (1, 0), the full width of page 2, stands for 34 ft, so the wall
    // there measures 34.00 ft. The same wall on page 1 has no value, adds nothing to the total and
    // is counted as not scaled.
    d.page_scales = {PageScale{2, {0, 0}, {1, 0}, 34, "ft"}};
    d.annotations = {annotation("an1", AnnotationKind::Text, {{0, 0}, {1, 1}})};
    d.annotations[0].page = 3;
  });
  EXPECT_EQ(ok("summary", nullptr),
            "Takeoff summary (whole drawing):\n"
            "  Outlets [count]: 2 ea (2 items, 1 pending review)\n"
            "  Walls [length]: 34.00 ft (2 items) — 1 not scaled\n"
            "  Ungrouped [count]: 1 ea (1 item, 1 pending review)\n"
            "Page 1 (NO SCALE — measurements have no values):\n"
            "  Outlets: 2 ea (1 pending, 1 confirmed)\n"
            "  Walls: 1 measurement(s), 0.00 \n"
            "  ungrouped: 1 ea (1 pending, 0 confirmed)\n"
            "Page 2:\n"
            "  Walls: 1 measurement(s), 34.00 ft\n"
            "Pages with no scale: 1, 3\n");
  // A page holding only annotations has no section of its own.
  const std::string page3 = ok("summary", {{"page", 3}});
  // The trailing space matters: "Page " matches a page heading but not the closing line, which
  // starts with "Pages".
  EXPECT_EQ(page3.find("Page "), std::string::npos) << page3;
  EXPECT_TRUE(page3.ends_with("Pages with no scale: 1, 3\n"));
}

TEST_F(ItemTools, SummaryCountsLongListsOfUnscaledPages) {
  // Up to 40 page numbers are written out; from 41 on, the line gives the number of pages alone.
  for (std::size_t pages : {40u, 41u}) {
    open("text.pdf", std::vector<PageSize>(pages, PageSize{612, 792}));
    const std::string text = ok("summary", nullptr);
    if (pages == 41) {
      EXPECT_TRUE(text.ends_with("\n41 pages have no scale\n")) << text;
    } else {
      EXPECT_TRUE(text.ends_with(", 39, 40\n")) << text;
    }
  }
}

// ---- categories ---------------------------------------------------------------------------------

TEST_F(ItemTools, CreateCategoryTakesKindsInAnyCaseAndPaletteColours) {
  struct Case {
    json kind;
    // Empty for a kind that must be refused, in which case the error text is compared instead.
    std::optional<CategoryKind> made;
    std::string error;
  };
  // A null kind counts as absent and gives Count, and Linear is accepted as a word for Length.
  // Spaces are not trimmed from a kind. The refused Á comes back as á, so the error shows the
  // lower-cased word, and that lower-casing reaches beyond ASCII.
  const Case cases[] = {
      {nullptr, CategoryKind::Count, ""},
      {"Linear", CategoryKind::Length, ""},
      {"AREA", CategoryKind::Area, ""},
      {" count", std::nullopt, "unknown kind ' count' (count, length, area)"},
      {"ÁREA", std::nullopt, "unknown kind 'área' (count, length, area)"},
  };
  // Numbers the names, because a second category with a name already taken would be refused.
  int n = 0;
  for (const Case& c : cases) {
    json args = {{"name", "Item " + std::to_string(n++)}, {"kind", c.kind}};
    if (!c.made) {
      EXPECT_EQ(fails("create_category", args), c.error);
      continue;
    }
    const std::string text = ok("create_category", args);
    const Category made = data().categories.back();
    EXPECT_EQ(made.kind, c.made);
    EXPECT_EQ(text, fmt::format("Created {} item '{}' (id {}).", display_name(*c.made), made.name, made.id));
    EXPECT_TRUE(made.id.starts_with("c_"));
  }
  // Three categories now: the fourth palette colour; eight: the first again.
  EXPECT_EQ(data().categories.back().color, "#FBBF24");
  ok("create_category", {{"name", "Fourth"}});
  EXPECT_EQ(data().categories.back().color, "#A78BFA");
  // With the three from the table and "Fourth", these four make eight categories. The ninth then
  // has index 8, and 8 mod 8 = 0 leads back to the start of the palette.
  for (int i = 0; i < 4; ++i) ok("create_category", {{"name", "More " + std::to_string(i)}});
  ok("create_category", {{"name", "Ninth"}});
  EXPECT_EQ(data().categories.back().color, "#4CC2FF");
  // A given colour is stored as it stands; a word such as tomato passes without being turned into
  // a hex value.
  ok("create_category", {{"name", "Own colour"}, {"color", "tomato"}, {"icon", "plug"}, {"description", "d"}});
  const Category own = data().categories.back();
  EXPECT_EQ(own.color, "tomato");
  EXPECT_EQ(own.icon, "plug");
  EXPECT_EQ(own.description, "d");
  EXPECT_EQ(undo_labels().back(), "AI: new item Own colour");
  // One event per category made: 3 in the table, then 1, 4, 1 and 1. The two refused kinds sent
  // none.
  EXPECT_EQ(changed_events(), 10);
}

TEST_F(ItemTools, CreateCategoryRefusesATakenNameAndStoresTheLegend) {
  ok("create_category", {{"name", "  Duplex Outlet  "}});
  EXPECT_EQ(data().categories.back().name, "Duplex Outlet");
  // The comparison ignores case and outer spaces, while the error quotes the name exactly as
  // given.
  EXPECT_EQ(fails("create_category", {{"name", " duplex OUTLET "}}),
            "a category named ' duplex OUTLET ' already exists — use update_category");
  // The right edge 700 lies beyond the 612 pixels of the view. The call is refused as a whole, so
  // the name Sink is still free for the next one.
  EXPECT_EQ(fails("create_category", {{"name", "Sink"}, {"legend_view", "v1"}, {"legend_box", {0, 0, 700, 10}}}),
            "box [0,0,700,10] is outside view v1 (612x792 px). Read locations off that view's image.");
  ok("create_category", {{"name", "Sink"}, {"legend_view", "v1"}, {"legend_box", {61.2, 79.2, 122.4, 158.4}}});
  const auto legend = data().categories.back().legend_region;
  ASSERT_TRUE(legend);
  EXPECT_EQ(legend->page, 1u);
  // 61.2 / 612 = 0.1, and the height is (158.4 - 79.2) / 792 = 0.1. The tolerance absorbs rounding
  // in these divisions.
  EXPECT_NEAR(legend->x, 0.1, 1e-12);
  EXPECT_NEAR(legend->h, 0.1, 1e-12);
  ok("create_category", {{"name", "Tub"}, {"legend_view", "v1"}});  // half a legend: ignored
  EXPECT_FALSE(data().categories.back().legend_region);
  // Duplex Outlet, Sink and Tub: neither refused call left a category behind.
  EXPECT_EQ(data().categories.size(), 3u);
}

TEST_F(ItemTools, UpdateCategoryChangesOnlyWhatIsGiven) {
  EXPECT_EQ(fails("update_category", {{"category", "Doors"}}), "no category 'Doors'. Existing: none");
  // The second category has the id of the first as its name, so "c1" could mean either; the reply
  // below shows that the first one is taken.
  change([](TakeoffData& d) { d.categories = {category("c1", "Doors"), category("c2", "c1")}; });
  // A call that gives no new value still succeeds and records an undo step.
  EXPECT_EQ(ok("update_category", {{"category", "c1"}}), "Updated item c1.");
  EXPECT_EQ(undo_labels(), std::vector<std::string>{"AI: update item"});
  // Spaces and case are ignored when looking the category up, and the new name is trimmed before
  // it is stored.
  ok("update_category", {{"category", " doors "}, {"name", " Entry doors "}, {"color", "#000000"}});
  const Category c = data().categories[0];
  EXPECT_EQ(c.name, "Entry doors");
  EXPECT_EQ(c.color, "#000000");
  EXPECT_EQ(c.kind, CategoryKind::Count);
  // The list of existing names shows the new name of the first category, each with its id in
  // brackets.
  EXPECT_EQ(fails("update_category", {{"category", "Windows"}}),
            "no category 'Windows'. Existing: Entry doors (c1), c1 (c2)");
}

TEST_F(ItemTools, ResolveCategoryFindsByIdOrNameBeforeCreating) {
  // "Lights" is the name of the first category and the id of the second. The first one wins,
  // because an id does not take precedence over a name across the list.
  change([](TakeoffData& d) { d.categories = {category("x", "Lights"), category("Lights", "Other")}; });
  // Each category is tested by id and by name before the next.
  EXPECT_EQ(items::resolve_category(ctx(), "Lights", CategoryKind::Count, false, std::nullopt), "x");
  // The flag true allows creation when nothing matches; the lookup above passes false. The name is
  // trimmed, and the last argument becomes the description.
  auto made = items::resolve_category(ctx(), "  Fans ", CategoryKind::Area, true, "round");
  ASSERT_TRUE(made);
  // The second request finds the category by name. Its kind Count is ignored, so the stored kind
  // stays Area.
  EXPECT_EQ(items::resolve_category(ctx(), "FANS", CategoryKind::Count, true, std::nullopt), *made);
  const Category fans = data().categories.back();
  EXPECT_EQ(fans.name, "Fans");
  EXPECT_EQ(fans.kind, CategoryKind::Area);
  EXPECT_EQ(fans.description, "round");
  // Two categories existed before, so the new one gets the third palette colour.
  EXPECT_EQ(fans.color, "#FBBF24");
  // The lookups add no undo step; the creation adds one.
  EXPECT_EQ(undo_labels(), std::vector<std::string>{"AI: new item Fans"});
  EXPECT_EQ(changed_events(), 0);  // the calling tool reports the change
}

// Names the model or a client gives reach terminals, lists and exports: one holding a control character, or an
// invisible one that makes it read as another name or reorders what follows it, is refused by every tool that would
// store it, and nothing is changed.
TEST_F(ItemTools, NamesWithControlOrInvisibleCharactersAreRefused) {
  change([](TakeoffData& d) { d.categories = {category("c1", "Doors")}; });
  // name goes to the tools, shown is how the error prints it with escapes, and code is the hex
  // number of the character in at least four digits. invisible chooses between the two error
  // texts.
  struct Case {
    std::string name;
    std::string shown;
    const char* code;
    bool invisible = false;
  };
  // The explicit length 4 keeps the part after the NUL, where a plain C string would end. The
  // literal is split before "2J" because a \x escape takes in all hex digits that follow, and 2 is
  // one. U+009B is two bytes in UTF-8, so the check works on characters, not on bytes. Where a
  // name holds two such characters, as with U+2066 and U+2069, the error names the first.
  const Case cases[] = {
      {"\x1b[31mRed", "\\e[31mRed", "001B"},
      {"Bell\x07", "Bell\\u{7}", "0007"},
      {std::string("N\0UL", 4), "N\\u{0}UL", "0000"},
      {"Two\nlines", "Two\\nlines", "000A"},
      {"Car\rriage", "Car\\rriage", "000D"},
      {"C1 \xc2\x9b" "2J", "C1 \\u{9b}2J", "009B"},
      {"Door \u202Eexe.fdp", "Door \\u{202e}exe.fdp", "202E", true},     // right-to-left override
      {"Do\u200Bors", "Do\\u{200b}ors", "200B", true},                    // zero-width space: "Doors" twice
      {"Outlet\u2066x\u2069", "Outlet\\u{2066}x\\u{2069}", "2066", true},  // isolate
      {"Line\u2028break", "Line\\u{2028}break", "2028", true},
      {"Para\u2029graph", "Para\\u{2029}graph", "2029", true},
      {"\uFEFFBOM", "\\u{feff}BOM", "FEFF", true},
      {"Tag\U000E0041", "Tag\\u{e0041}", "E0041", true},
  };
  for (const auto& c : cases) {
    // Adds the escaped name to the output of failures in this round of the loop.
    SCOPED_TRACE(c.shown);
    const std::string error =
        c.invisible ? std::string("the name \"") + c.shown + "\" holds the invisible character U+" + c.code +
                          ": a name may not hold invisible or direction-changing characters"
                    : std::string("the name \"") + c.shown + "\" holds the control character U+" + c.code +
                          ": a name may not hold control characters";
    EXPECT_EQ(fails("create_category", {{"name", c.name}}), error);
    EXPECT_EQ(fails("update_category", {{"category", "c1"}, {"name", c.name}}), error);
    // The box is valid, so the name is the sole reason for the refusal.
    EXPECT_EQ(fails("add_marks", {{"view", "v1"}, {"boxes", {{10, 10, 40, 40}}}, {"category", c.name}}), error);
    // The shared lookup refuses the name too when it is called directly, outside a tool.
    auto made = items::resolve_category(ctx(), c.name, CategoryKind::Count, true, std::nullopt);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), error);
  }
  // The 13 names were tried in four ways, and none of the 52 attempts left a category, a mark or
  // an undo step.
  EXPECT_EQ(data().categories.size(), 1u);
  EXPECT_EQ(data().categories[0].name, "Doors");
  EXPECT_TRUE(data().marks.empty());
  EXPECT_TRUE(undo_labels().empty());
  // Spaces around a name are trimmed as before, and text beyond ASCII is no control character.
  ok("create_category", {{"name", " Caf\xc3\xa9 \xe2\x80\x94 2\xc2\xa0m "}});
  // The é, the dash and the no-break space inside the name are stored unchanged.
  EXPECT_EQ(data().categories.back().name, "Caf\xc3\xa9 \xe2\x80\x94 2\xc2\xa0m");
}

// ---- add_marks ----------------------------------------------------------------------------------

TEST_F(ItemTools, AddMarksMakesPendingAiMarksInOneStep) {
  // A box may be a bare array or an object with the key "box"; the call mixes both. The category
  // does not exist yet, so it is created on the way with kind Count and the given description.
  const std::string text = ok("add_marks", {{"view", "v1"},
                                            {"boxes", {{61.2, 79.2, 122.4, 158.4}, {{"box", {306, 396, 312, 402}}}}},
                                            {"category", "Duplex Outlet"},
                                            {"description", "circle with two lines"},
                                            {"note", "from the legend"}});
  EXPECT_EQ(text,
            "Added 2 pending mark(s) — Duplex Outlet now has 2 on page 1. Check the render below; fix misplaced marks "
            "by location (find_items_at), not by badge.");
  const TakeoffData d = data();
  ASSERT_EQ(d.categories.size(), 1u);
  EXPECT_EQ(d.categories[0].name, "Duplex Outlet");
  EXPECT_EQ(d.categories[0].kind, CategoryKind::Count);
  EXPECT_EQ(d.categories[0].description, "circle with two lines");
  ASSERT_EQ(d.marks.size(), 2u);
  // The properties every mark of the call shares: the note and the category are given once and
  // copied to both.
  for (const Mark& m : d.marks) {
    EXPECT_TRUE(m.id.starts_with("m_"));
    EXPECT_EQ(m.category_id, d.categories[0].id);
    EXPECT_EQ(m.page, 1u);
    EXPECT_EQ(m.source, Source::Ai);
    EXPECT_EQ(m.status, MarkStatus::Pending);
    EXPECT_EQ(m.note, "from the legend");
    EXPECT_EQ(m.meta.author, "AI");
    // Checks first that a time is set, since two empty optionals would compare equal as well.
    EXPECT_TRUE(m.meta.created_at && m.meta.created_at == m.meta.modified_at);
    EXPECT_FALSE(m.meta.locked);
  }
  EXPECT_NEAR(d.marks[0].x, 0.1, 1e-12);
  EXPECT_NEAR(d.marks[0].h, 0.1, 1e-12);
  EXPECT_NEAR(d.marks[1].x, 0.5, 1e-12);
  // The new category is an undo step of its own and comes before the marks, so the marks can be
  // undone alone. A single Changed event covers both.
  EXPECT_EQ(undo_labels(), (std::vector<std::string>{"AI: new item Duplex Outlet", "AI: add 2 mark(s)"}));
  EXPECT_EQ(changed_events(), 1);
}

TEST_F(ItemTools, AddMarksSkipsDuplicatesInTheSameCategoryAndPage) {
  change([](TakeoffData& d) {
    d.categories = {category("c1", "Outlets"), category("c2", "Switches")};
    // The mark is 0.004 wide. Shifted by 0.0035, the new box shares a strip of 0.0005 with it, an
    // overlap of 0.0005 / 0.0075 or about 0.07, so it is the closeness of the centres that makes
    // it a duplicate.
    d.marks = {mark_at("old", 0.5, 0.5, 0.004, 0.004, "c1")};
  });
  // Centre 0.0035 from the old mark's centre while barely overlapping it: a duplicate. The same box
  // twice in one call: once. Another category: not a duplicate.
  const double s = 0.004, shift = 0.0035;
  // Corners in view pixels: fractions times 612 across and 792 down.
  const json dup = {(0.5 + shift) * 612, 0.5 * 792, (0.5 + shift + s) * 612, (0.5 + s) * 792};
  const json fresh = {0.1 * 612, 0.1 * 792, 0.12 * 612, 0.12 * 792};
  // The shifted box and the second copy of the fresh one are the two skipped, so a box is also
  // compared with those added earlier in the same call. The reply repeats the category as the
  // caller wrote it, OUTLETS, and counts the old mark as well.
  EXPECT_EQ(ok("add_marks", {{"view", "v1"}, {"boxes", {dup, fresh, fresh}}, {"category", "OUTLETS"}}),
            "Added 1 pending mark(s), skipped 2 duplicate(s) of existing marks — OUTLETS now has 2 on page 1. Check "
            "the render below; fix misplaced marks by location (find_items_at), not by badge.");
  EXPECT_TRUE(ok("add_marks", {{"view", "v1"}, {"boxes", {dup}}, {"category", "c2"}}).starts_with("Added 1 pending"));
  EXPECT_EQ(undo_labels(), (std::vector<std::string>{"AI: add 1 mark(s)", "AI: add 1 mark(s)"}));
  // Empties the channel so that the check at the end sees the next call alone.
  changed_events();
  // All duplicates: nothing recorded, still reported.
  const auto changes = ctx().doc->lock()->changes;
  // The fresh box was stored by the first call, so it is now a duplicate of an existing mark.
  auto all_dup = call("add_marks", {{"view", "v1"}, {"boxes", {fresh}}, {"category", "Outlets"}});
  ASSERT_TRUE(all_dup);
  EXPECT_TRUE(all_dup->text.starts_with("Added 0 pending mark(s), skipped 1 duplicate(s) of existing marks — Outlets "
                                        "now has 2 on page 1."));
  // No check render is attached when no mark was added.
  EXPECT_TRUE(all_dup->images.empty());
  // The document's change counter stands still, so nothing was written.
  EXPECT_EQ(ctx().doc->lock()->changes, changes);
  EXPECT_EQ(undo_labels().size(), 2u);
  // The event is sent even though the document did not change.
  EXPECT_EQ(changed_events(), 1);
}

TEST(DuplicateRule, IsStrictOnBothLimits) {
  // The first mark has its centre at (0.625, 0.625); the second has no category.
  const std::vector<Mark> marks = {mark_at("a", 0.5, 0.5, 0.25, 0.25, "c"), mark_at("b", 0.1, 0.1, 0.1, 0.1)};
  struct Case {
    FracRect box;
    std::uint32_t page;
    const char* category;
    bool duplicate;
  };
  // Overlap is shared area over joint area. For width 0.125 that is 0.03125 / 0.0625 = 0.5, exact
  // in binary because the sizes are powers of two, and it must not count. Width 0.15 gives 0.6 and
  // does. The box at 0.6 overlaps by 0.04 only but has the same centre; the one at 0.51 has its
  // centre at 0.535, which is 0.09 away on both axes.
  const Case cases[] = {
      {{0.5, 0.5, 0.25, 0.25}, 1, "c", true},
      {{0.5, 0.5, 0.25, 0.25}, 2, "c", false},   // another page
      {{0.5, 0.5, 0.25, 0.25}, 1, "C", false},   // categories compare byte for byte
      {{0.1, 0.1, 0.1, 0.1}, 1, "", false},      // a mark without category never matches
      {{0.5, 0.5, 0.125, 0.25}, 1, "c", false},  // overlap exactly 0.5
      {{0.5, 0.5, 0.15, 0.25}, 1, "c", true},    // overlap 0.6
      {{0.6, 0.6, 0.05, 0.05}, 1, "c", true},    // small overlap, same centre
      {{0.51, 0.51, 0.05, 0.05}, 1, "c", false}, // small overlap, centres apart
  };
  for (const Case& c : cases) {
    EXPECT_EQ(items::is_duplicate(marks, c.page, c.category, c.box), c.duplicate)
        << c.box.x << "," << c.box.y << "," << c.box.w << "," << c.box.h << " page " << c.page;
  }
  // The centre rule alone, boxes apart: just under 0.004 and above it.
  const std::vector<Mark> dots = {mark_at("d", 0.5, 0.5, 0.001, 0.001, "c")};
  EXPECT_TRUE(items::is_duplicate(dots, 1, "c", {0.5039, 0.5, 0.001, 0.001}));
  EXPECT_FALSE(items::is_duplicate(dots, 1, "c", {0.5045, 0.5, 0.001, 0.001}));
}

TEST_F(ItemTools, AddMarksChecksEveryBoxBeforeWriting) {
  EXPECT_EQ(fails("add_marks", {{"view", "v1"}, {"boxes", json::array()}, {"category", "A"}}), "boxes is empty");
  // The first box is good and the second is an object without a key the tool reads. The message
  // has no "got" part, unlike the one for an array of the wrong length.
  EXPECT_EQ(fails("add_marks", {{"view", "v1"}, {"boxes", {{1, 2, 3, 4}, {{"other", {1, 2, 3, 4}}}}}, {"category", "A"}}),
            "box must be an array of 4 numbers");
  EXPECT_EQ(fails("add_marks", {{"view", "v1"}, {"boxes", {{1, 2, 3}}}, {"category", "A"}}),
            "box must be an array of 4 numbers, got [1,2,3]");
  EXPECT_EQ(fails("add_marks", {{"view", "v2"}, {"boxes", {{1, 2, 3, 4}}}, {"category", "A"}}).substr(0, 19),
            "unknown view 'v2' (");
  EXPECT_EQ(fails("add_marks", {{"view", "v1"}, {"category", "A"}}), "bad arguments for add_marks: missing field `boxes`");
  // The category is missing too, so the boxes are checked before it is looked up or created.
  EXPECT_TRUE(data().categories.empty());
  EXPECT_TRUE(undo_labels().empty());
  EXPECT_EQ(changed_events(), 0);
}

TEST_F(ItemTools, AddMarksReadsBoxesInTheDialectOfTheirView) {
  open("text.pdf", {{612, 792}}, "gemini-2.5-pro");  // v1 is a 0-1000 grid, boxes [ymin, xmin, ymax, xmax]
  // The right half of the upper half of the page, registered second and so named v2. The grid runs
  // over the region, whatever its pixel size.
  ctx().register_view(1, {0.5, 0, 0.5, 0.5}, 100, 100);
  // On the 0-1000 grid the box is y 0.1 to 0.3 and x 0.2 to 0.4 of the view. The region starts at
  // x 0.5 and is half a page wide and high, so x = 0.5 + 0.2 * 0.5 = 0.6, y = 0.1 * 0.5 = 0.05,
  // and width and height are 0.2 * 0.5 = 0.1.
  ok("add_marks", {{"view", "v2"}, {"boxes", {{{"box_2d", {100, 200, 300, 400}}}}}, {"category", "A"}});
  const Mark m = data().marks.at(0);
  EXPECT_NEAR(m.x, 0.6, 1e-12);
  EXPECT_NEAR(m.y, 0.05, 1e-12);
  EXPECT_NEAR(m.w, 0.1, 1e-12);
  EXPECT_NEAR(m.h, 0.1, 1e-12);
}

// ---- add_measurements ---------------------------------------------------------------------------

TEST_F(ItemTools, AddMeasurementsChecksKindsAndVertexCounts) {
  struct Case {
    json item;
    std::string error;
  };
  // Valid for a length, one vertex short for an area or an angle.
  const json two = {{10, 10}, {20, 20}};
  // An unknown type is quoted in lower case, while the errors about vertex counts keep the
  // caller's spelling, as in Polygon. An angle takes exactly 3 points, so 4 are refused with a
  // text of their own.
  const Case cases[] = {
      {{{"type", "Volume"}, {"points", two}}, "unknown measurement type 'volume' (length, perimeter, area, angle)"},
      {{{"type", "Polygon"}, {"points", two}}, "Polygon needs at least 3 points"},
      {{{"type", "angle"}, {"points", two}}, "angle needs at least 3 points"},
      {{{"type", "ANGLE"}, {"points", {{1, 1}, {2, 2}, {3, 3}, {4, 4}}}}, "angle needs exactly 3 points: arm end, vertex, arm end"},
      {{{"type", "length"}, {"points", {{1, 1}}}}, "length needs at least 2 points"},
      {{{"type", "length"}, {"points", {{1, 1}, {2000, 1}}}},
       "point [2000,1] is outside view v1 (612x792 px). Read both points off that view's image; if the span runs off "
       "it, zoom out and view again."},
  };
  for (const Case& c : cases) {
    // A good item first: nothing is written when a later one fails.
    EXPECT_EQ(fails("add_measurements", {{"view", "v1"}, {"items", {{{"type", "length"}, {"points", two}}, c.item}},
                                         {"category", "Walls"}}),
              c.error);
  }
  EXPECT_TRUE(data().measurements.empty());
  // The category Walls would have been new, and its absence shows that it is not created before
  // all items have passed.
  EXPECT_TRUE(data().categories.empty());
  EXPECT_TRUE(undo_labels().empty());
}

TEST_F(ItemTools, AddMeasurementsStoresShapesAndReportsTheirValues) {
  // 1 pt is 1 px in v1 and 1/8 ft under this scale.
  change([](TakeoffData& d) { d.page_scales = {PageScale{1, {0, 0}, {1, 0}, 612.0 / 8, "ft"}}; });
  // 80 px are 10 ft. The area is 10 * 10 = 100 and does not include the depth of 2. The perimeter
  // adds the closing side: 10 + 10 + 14.14 = 34.14. The closed polyline has just two points and
  // stays at 10, without a way back. The angle is in degrees and does not depend on the scale.
  const std::string text = ok(
      "add_measurements",
      {{"view", "v1"},
       {"category", "Rooms"},
       {"items",
        {{{"type", "Area"}, {"points", {{0, 0}, {80, 0}, {80, 80}, {0, 80}}}, {"depth", 2}, {"label", "Kitchen"}},
         {{"type", "perimeter"}, {"points", {{0, 0}, {80, 0}, {80, 80}}}},
         {{"type", "polyline"}, {"points", {{0, 0}, {80, 0}}}, {"closed", true}, {"note", "n"}},
         {{"type", "angle"}, {"points", {{80, 0}, {0, 0}, {0, 80}}}}}}});
  const TakeoffData d = data();
  ASSERT_EQ(d.measurements.size(), 4u);
  const auto& ms = d.measurements;
  EXPECT_EQ(text, fmt::format("Added 4 measurement(s).\n{}: 100.00 ft²\n{}: 34.14 ft\n{}: 10.00 ft\n{}: 90.00 °",
                              ms[0].id, ms[1].id, ms[2].id, ms[3].id));
  EXPECT_EQ(ms[0].type, MeasurementType::Area);
  // An area is stored without the closed flag, although its value is that of the closed shape.
  EXPECT_FALSE(ms[0].closed);
  EXPECT_EQ(ms[0].depth, 2.0);
  EXPECT_EQ(ms[0].label, "Kitchen");
  // The perimeter is marked closed without being asked to, the polyline after it because the call
  // said so.
  EXPECT_TRUE(ms[1].closed);
  EXPECT_TRUE(ms[2].closed);
  EXPECT_EQ(ms[2].note, "n");
  EXPECT_EQ(ms[3].type, MeasurementType::Angle);
  for (const Measurement& m : ms) {
    EXPECT_TRUE(m.id.starts_with("ms_"));
    EXPECT_EQ(m.source, Source::Ai);
    EXPECT_EQ(m.meta.author, "AI");
    EXPECT_EQ(m.category_id, d.categories.at(0).id);
  }
  // The new category's kind follows the first item.
  EXPECT_EQ(d.categories[0].kind, CategoryKind::Area);
  // As with marks, the new category is a step of its own before the items, and one event covers
  // both.
  EXPECT_EQ(undo_labels(), (std::vector<std::string>{"AI: new item Rooms", "AI: add 4 measurement(s)"}));
  EXPECT_EQ(changed_events(), 1);
}

TEST_F(ItemTools, AddMeasurementsWithoutScaleOrItems) {
  // "linear" is another word for length. No category is given, so none is created and the item
  // stays without one.
  const std::string text = ok("add_measurements", {{"view", "v1"}, {"items", {{{"type", "linear"}, {"points", {{0, 0}, {9, 9}}}}}}});
  EXPECT_EQ(text, fmt::format("Added 1 measurement(s).\n{}: no value (page 1 has no scale yet)", data().measurements[0].id));
  EXPECT_FALSE(data().measurements[0].category_id);
  // An empty list is accepted, unlike the empty boxes of add_marks, and the category is still
  // created.
  auto empty = call("add_measurements", {{"view", "v1"}, {"items", json::array()}, {"category", "Runs"}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "Added 0 measurement(s).\n");
  EXPECT_TRUE(empty->images.empty());
  // With no first item to follow, the kind of the new category is Length.
  EXPECT_EQ(data().categories.at(0).kind, CategoryKind::Length);
  // A step is recorded even though no measurement was added.
  EXPECT_EQ(undo_labels().back(), "AI: add 0 measurement(s)");
}

TEST_F(ItemTools, AddMeasurementsSnapsVerticesOntoLineWork) {
  // vector.pdf: a line from (100, 100) to (1000, 100) in PDF points, y up; v1 is 1 px per point.
  open("vector.pdf", {{2592, 1728}});
  // Heights count from the top in a view, so the line at PDF height 100 is at 1728 - 100 = 1628.
  // The first item lies close to it; the second is far from any line work and must stay where it
  // is.
  const std::string text = ok("add_measurements",
                              {{"view", "v1"},
                               {"snap", true},
                               {"items",
                                {{{"type", "length"}, {"points", {{102, 1626}, {1001, 1629}}}},
                                 {{"type", "length"}, {"points", {{2000, 100}, {2100, 100}}}}}}});
  // The vertex (102, 1626) moves 2 px both ways, which is the square root of 8 or 2.83 pt; the
  // vertex (1001, 1629) moves 1.41 pt. The larger move is reported, and two of the four vertices
  // moved.
  EXPECT_TRUE(text.starts_with("Added 2 measurement(s). Snapped 2/4 vertices to drawing lines (max move 2.8 pt).\n"))
      << text;
  const auto pts = data().measurements.at(0).points;
  // The nearest point of the line would be at x = 102. The result is 100, so the end of the line
  // is preferred when it is close enough.
  EXPECT_NEAR(pts[0].x * 2592, 100, 0.01);
  EXPECT_NEAR(pts[0].y * 1728, 1628, 0.01);
  EXPECT_NEAR(pts[1].x * 2592, 1000, 0.01);
  EXPECT_NEAR(data().measurements.at(1).points[0].x * 2592, 2000, 1e-6);

  // A page without line work keeps the vertices.
  open("text.pdf", {{612, 792}});
  // Asking to snap is not an error when there is nothing to snap to; the reply says so and the
  // item is added.
  EXPECT_TRUE(ok("add_measurements", {{"view", "v1"}, {"snap", true}, {"items", {{{"type", "length"}, {"points", {{1, 1}, {5, 5}}}}}}})
                  .starts_with("Added 1 measurement(s). No drawing lines here (scanned sheet?) — vertices kept as given.\n"));
  EXPECT_NEAR(data().measurements.at(0).points[1].x * 612, 5, 1e-9);
}

// ---- update_items -------------------------------------------------------------------------------

class UpdateTools : public ItemTools {
 protected:
  void SetUp() override {
    // Must come first, because it creates the context that change() writes to.
    ItemTools::SetUp();
    change([](TakeoffData& d) {
      d.categories = {category("c1", "Outlets"), category("c2", "Switches")};
      // m1 is pending and locked, m2 is confirmed and free, and both are in c1, so a test can tell
      // a change from a value that was there before.
      Mark locked = mark_at("m1", 0.1, 0.1, 0.05, 0.05, "c1");
      locked.meta.locked = true;
      Mark done = mark_at("m2", 0.3, 0.3, 0.05, 0.05, "c1");
      done.status = MarkStatus::Confirmed;
      d.marks = {locked, done};
      d.measurements = {measurement("ms1", MeasurementType::Length, {{0, 0}, {0.5, 0}}, "c1")};
      d.annotations = {annotation("an1", AnnotationKind::Cloud, {{0, 0}, {0.2, 0.2}}, "old")};
    });
  }
};

TEST_F(UpdateTools, AppliesEveryPatchAsOneStep) {
  // One patch per kind of item. Fields that do not apply are accepted without effect, such as the
  // status given for the annotation. An empty category and the word none both take the item out of
  // its category. New positions come with the view they were read from: the box of m1 runs from
  // 306 to 367.2, which is 0.5 of the page width with a width of 0.1.
  const std::string text =
      ok("update_items",
         {{"items",
           {{{"id", "m1"}, {"view", "v1"}, {"box", {306, 396, 367.2, 475.2}}, {"status", "confirmed"}, {"category", "Switches"}},
            {{"id", "m2"}, {"status", "pending"}, {"category", ""}, {"note", ""}},
            {{"id", "ms1"}, {"view", "v1"}, {"points", {{0, 0}, {61.2, 0}, {61.2, 79.2}}}, {"label", "L"}, {"depth", 3}, {"category", "none"}},
            {{"id", "an1"}, {"view", "v1"}, {"box", {61.2, 79.2, 122.4, 158.4}}, {"text", "new"}, {"status", "confirmed"}}}}});
  EXPECT_EQ(text, "Updated 4 item(s).");
  const TakeoffData d = data();
  const Mark& m1 = d.marks[0];
  EXPECT_NEAR(m1.x, 0.5, 1e-12);
  EXPECT_NEAR(m1.w, 0.1, 1e-12);
  EXPECT_EQ(m1.status, MarkStatus::Confirmed);
  EXPECT_EQ(m1.category_id, "c2");  // locked marks are changed like any other
  // The change sets the time of modification, which the seeded mark did not have.
  EXPECT_TRUE(m1.meta.modified_at);
  EXPECT_EQ(d.marks[1].status, MarkStatus::Pending);
  EXPECT_FALSE(d.marks[1].category_id);
  // An empty note is stored as an empty text and does not remove the note, whereas an empty
  // category clears the field.
  EXPECT_EQ(d.marks[1].note, "");
  const Measurement& ms = d.measurements[0];
  EXPECT_EQ(ms.points.size(), 3u);
  EXPECT_EQ(ms.label, "L");
  EXPECT_EQ(ms.depth, 3.0);
  EXPECT_FALSE(ms.category_id);
  const Annotation& an = d.annotations[0];
  // A box given for an annotation is turned into two corner points.
  ASSERT_EQ(an.points.size(), 2u);
  EXPECT_NEAR(an.points[0].x, 0.1, 1e-12);
  EXPECT_NEAR(an.points[1].y, 0.2, 1e-12);
  EXPECT_EQ(an.text, "new");
  // The four patches can be undone together, and a single event reports them.
  EXPECT_EQ(undo_labels(), std::vector<std::string>{"AI: update 4 item(s)"});
  EXPECT_EQ(changed_events(), 1);
}

TEST_F(UpdateTools, IgnoresWordsThatAreNotExactStatuses) {
  // Neither patch is an error: "Pending" has the wrong case, and a measurement takes no status. m2
  // therefore stays confirmed.
  ok("update_items", {{"items", {{{"id", "m2"}, {"status", "Pending"}}, {{"id", "ms1"}, {"status", "pending"}}}}});
  EXPECT_EQ(data().marks[1].status, MarkStatus::Confirmed);
  // With both a box and points an annotation takes the points.
  ok("update_items", {{"items", {{{"id", "an1"}, {"view", "v1"}, {"box", {1, 1, 2, 2}}, {"points", {{0, 0}, {6.12, 7.92}, {61.2, 0}}}}}}});
  // The box would have given two points, so a count of three proves that the points were used.
  EXPECT_EQ(data().annotations[0].points.size(), 3u);
  // A capitalised None is a category name.
  EXPECT_EQ(fails("update_items", {{"items", {{{"id", "m2"}, {"category", "None"}}}}}),
            "no category 'None'. Existing: Outlets (c1), Switches (c2)");
}

TEST_F(UpdateTools, FailsWholeBeforeWriting) {
  // Would set m2 back to pending, so the confirmed status seen at the end proves that it was not
  // applied.
  const json good = {{"id", "m2"}, {"status", "pending"}};
  struct Case {
    json patch;
    std::string error;
  };
  // The patch with view v7 brings no box and no points, and its view is checked all the same. Its
  // expected text is left empty because only the start of that error is compared.
  const Case cases[] = {
      {{{"id", "nope"}}, "no item with id nope"},
      {{{"id", "m1"}, {"box", {1, 2, 3, 4}}}, "m1: a new box needs the view it was read from"},
      {{{"id", "m1"}, {"points", {{1, 2}}}}, "m1: new points need the view they were read from"},
      {{{"id", "m1"}, {"view", "v7"}}, ""},
      {{{"id", "ms1"}, {"view", "v1"}, {"box", {1, 2, 3}}}, "box must be an array of 4 numbers, got [1,2,3]"},
      {{{"id", "an1"}, {"category", "Lights"}}, "no category 'Lights'. Existing: Outlets (c1), Switches (c2)"},
  };
  for (const Case& c : cases) {
    // The good patch stands first, so writing patch by patch would leave a trace.
    const std::string error = fails("update_items", {{"items", {good, c.patch}}});
    if (c.error.empty()) {
      EXPECT_TRUE(error.starts_with("unknown view 'v7'")) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
  // array_t is a vector, so this makes 51 copies of the patch, one more than the limit.
  EXPECT_EQ(fails("update_items", {{"items", json::array_t(51, good)}}), "at most 50 items per call");
  EXPECT_EQ(data().marks[1].status, MarkStatus::Confirmed);
  EXPECT_TRUE(undo_labels().empty());
  EXPECT_EQ(changed_events(), 0);
  // The reply counts patches, not different items: all 50 change m2.
  EXPECT_EQ(ok("update_items", {{"items", json::array_t(50, good)}}), "Updated 50 item(s).");
  auto none = call("update_items", {{"items", json::array()}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->text, "Updated 0 item(s).");
  EXPECT_TRUE(none->images.empty());
  // The empty call is recorded as a step as well, although it changes nothing and attaches no
  // render.
  EXPECT_EQ(undo_labels(), (std::vector<std::string>{"AI: update 50 item(s)", "AI: update 0 item(s)"}));
}

// ---- delete_items -------------------------------------------------------------------------------

TEST_F(UpdateTools, DeleteKeepsLockedItemsAndNamesUnknownIds) {
  // m2 and an1 are deleted and m1 is kept because it is locked. The unknown id is given twice and
  // named twice.
  EXPECT_EQ(ok("delete_items", {{"ids", {"m2", "m1", "zz", "an1", "zz"}}}),
            "Deleted 2 item(s). Not found: zz, zz. 1 locked by the user and kept.");
  const TakeoffData d = data();
  ASSERT_EQ(d.marks.size(), 1u);
  EXPECT_EQ(d.marks[0].id, "m1");
  EXPECT_TRUE(d.annotations.empty());
  EXPECT_EQ(d.measurements.size(), 1u);
  // The number in the label is not the number deleted: five ids were given, four of them
  // different, and two items went.
  EXPECT_EQ(undo_labels(), std::vector<std::string>{"AI: delete 4 item(s)"});
  EXPECT_EQ(changed_events(), 1);
  // Deleting nothing succeeds and still adds a step, which the undo calls below have to pass.
  EXPECT_EQ(ok("delete_items", {{"ids", json::array()}}), "Deleted 0 item(s).");
  EXPECT_EQ(undo_labels().back(), "AI: delete 0 item(s)");
  EXPECT_EQ(fails("delete_items", "not json"), "bad arguments for delete_items: missing field `ids`");
  // The first undo takes back the empty deletion, the second one brings m2 back.
  ctx().doc->lock()->undo();
  ctx().doc->lock()->undo();
  EXPECT_EQ(data().marks.size(), 2u);
}

// ---- add_annotation -----------------------------------------------------------------------------

TEST_F(ItemTools, AddAnnotationMatchesKindsByNameOrLabel) {
  struct Case {
    const char* kind;
    std::optional<AnnotationKind> made;
    const char* label;
  };
  // A kind matches by its name or by its label, so Ink and pen mean the same. Case is ignored, but
  // the words must match whole: "textbox" without the space and " text" with one in front are
  // refused.
  const Case cases[] = {
      {"text", AnnotationKind::Text, "Text Box"},   {"TEXT", AnnotationKind::Text, "Text Box"},
      {"text box", AnnotationKind::Text, "Text Box"}, {"Ink", AnnotationKind::Ink, "Pen"},
      {"pen", AnnotationKind::Ink, "Pen"},          {"stamp", AnnotationKind::Stamp, "Stamp"},
      {"HighLight", AnnotationKind::Highlight, "Highlight"}, {"textbox", std::nullopt, ""},
      {" text", std::nullopt, ""},
  };
  // Box and points are both passed, so whichever of the two a kind needs is there and the kind
  // alone decides the outcome.
  const json box = {61.2, 79.2, 122.4, 158.4};
  const json pts = {{0, 0}, {10, 10}};
  for (const Case& c : cases) {
    auto r = call("add_annotation", {{"view", "v1"}, {"kind", c.kind}, {"box", box}, {"points", pts}});
    if (!c.made) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), fmt::format("unknown annotation kind '{}'", c.kind));
      continue;
    }
    ASSERT_TRUE(r) << c.kind << ": " << r.error();
    const Annotation a = data().annotations.back();
    EXPECT_EQ(a.kind, *c.made);
    EXPECT_EQ(r->text, fmt::format("Added {} {}.", c.label, a.id));
    EXPECT_EQ(undo_labels().back(), fmt::format("AI: add {}", c.label));
  }
  // Nine cases less the two refused ones; an event was sent for each annotation made.
  EXPECT_EQ(data().annotations.size(), 7u);
  EXPECT_EQ(changed_events(), 7);
}

TEST_F(ItemTools, AddAnnotationBuildsPointsAndStyleByKind) {
  const json box = {61.2, 79.2, 122.4, 158.4};
  // A callout stores the two corners of its text box and then the tip. The corner is at 122.4 /
  // 612 = 0.2 and the tip at 396 / 792 = 0.5.
  ok("add_annotation", {{"view", "v1"}, {"kind", "callout"}, {"box", box}, {"points", {{306, 396}}}, {"text", "Why?"}});
  Annotation a = data().annotations.back();
  ASSERT_EQ(a.points.size(), 3u);
  EXPECT_NEAR(a.points[1].x, 0.2, 1e-12);
  EXPECT_NEAR(a.points[2].y, 0.5, 1e-12);
  EXPECT_EQ(a.text, "Why?");
  // The colour used when the call gives none; a highlight has a different one.
  EXPECT_EQ(a.style.stroke, "#E8531A");
  EXPECT_EQ(a.source, Source::Ai);
  EXPECT_EQ(a.meta.author, "AI");
  EXPECT_TRUE(a.id.starts_with("an_"));
  ok("add_annotation", {{"view", "v1"}, {"kind", "callout"}, {"box", box}});
  // Without a tip the callout keeps just the corners of its box.
  EXPECT_EQ(data().annotations.back().points.size(), 2u);
  // Points of a line win over its box; a rectangle never reads points.
  ok("add_annotation", {{"view", "v1"}, {"kind", "line"}, {"box", box}, {"points", {{0, 0}, {612, 792}}}});
  a = data().annotations.back();
  EXPECT_EQ(a.points, (std::vector<Point>{{0, 0}, {1, 1}}));
  ok("add_annotation", {{"view", "v1"}, {"kind", "rectangle"}, {"box", box}, {"points", {"junk"}}, {"color", "red"}});
  EXPECT_EQ(data().annotations.back().style.stroke, "red");
  ok("add_annotation", {{"view", "v1"}, {"kind", "highlight"}, {"box", box}});
  EXPECT_EQ(data().annotations.back().style.stroke, "#FDE047");
  // Two points are enough for an annotation polygon, whereas a measured polygon needs three.
  ok("add_annotation", {{"view", "v1"}, {"kind", "polygon"}, {"points", {{0, 0}, {1, 1}}}});
  EXPECT_EQ(data().annotations.back().points.size(), 2u);
}

TEST_F(ItemTools, AddAnnotationRefusesMissingLocations) {
  struct Case {
    json args;
    std::string error;
  };
  const json box = {61.2, 79.2, 122.4, 158.4};
  // Which location is needed depends on the kind, and one given in the wrong form does not stand
  // in for the other. The line with a bad box shows that a box is checked even where the points
  // would be used. An empty list of points gets the message about their number, not the one about
  // missing points.
  const Case cases[] = {
      {{{"kind", "rectangle"}, {"points", {{0, 0}, {1, 1}}}}, "this kind needs a box"},
      {{{"kind", "line"}, {"box", box}}, "this kind needs points"},
      {{{"kind", "line"}, {"points", {{0, 0}}}}, "needs at least 2 points"},
      {{{"kind", "arrow"}, {"points", json::array()}}, "needs at least 2 points"},
      {{{"kind", "line"}, {"box", {1, 2}}, {"points", {{0, 0}, {1, 1}}}}, "box must be an array of 4 numbers, got [1,2]"},
      {{{"kind", "callout"}, {"points", {{0, 0}}}}, "callout needs box (the text box) and points [[tip]]"},
      {{{"kind", "callout"}, {"box", box}, {"points", {{0, 0, 0}}}}, "point must be [x, y] — got [0,0,0]"},
  };
  for (const Case& c : cases) {
    // Copied because the table is const; the view is the same in all cases and is added here.
    json args = c.args;
    args["view"] = "v1";
    EXPECT_EQ(fails("add_annotation", args), c.error) << c.args.dump();
  }
  EXPECT_TRUE(data().annotations.empty());
  EXPECT_TRUE(undo_labels().empty());
  EXPECT_EQ(changed_events(), 0);
}

// ---- check renders ------------------------------------------------------------------------------

// Pixels of an image near an 8-bit colour.
int pixels_near(const RgbaImage& img, int x0, int y0, int x1, int y1, std::uint32_t rgb) {
  int n = 0;
  const int r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
  // The rectangle is cut to the image, so callers may pass one that reaches over the edge, and the
  // end coordinates are excluded.
  for (int y = std::max(y0, 0); y < std::min(y1, img.height); ++y) {
    for (int x = std::max(x0, 0); x < std::min(x1, img.width); ++x) {
      // Four bytes per pixel, row after row without padding. The cast makes the product a size_t,
      // so it cannot overflow an int.
      const auto* p = &img.pixels[(static_cast<std::size_t>(y) * img.width + x) * 4];
      // Each channel may differ by up to 39, which lets in pixels slightly blended with the
      // background. Alpha is not looked at.
      if (std::abs(p[0] - r) < 40 && std::abs(p[1] - g) < 40 && std::abs(p[2] - b) < 40) ++n;
    }
  }
  return n;
}

TEST_F(ItemTools, AddMarksAttachesACheckRenderThatShowsTheNewMarks) {
  // Two marks on an empty part of text.pdf, in a new category (first palette colour #4CC2FF).
  auto out = call("add_marks", {{"view", "v1"},
                                {"boxes", {{400, 100, 430, 130}, {480, 140, 510, 170}}},
                                {"category", "Outlets"}});
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->images.size(), 1u);
  const ViewImage& image = out->images[0];
  // The render is registered as a view of its own, next after v1, so the model can read positions
  // off it.
  EXPECT_EQ(image.view, "v2");
  EXPECT_TRUE(image.caption.starts_with("Check render after add_marks (changed items drawn bold). View v2 · page 1 · "))
      << image.caption;
  // The registered view supplies the region and pixel size that to_px needs to turn page fractions
  // into pixels of the render.
  auto check = ctx().view("v2");
  ASSERT_TRUE(check);
  auto decoded = decode_png(image.png);
  ASSERT_TRUE(decoded);
  // The size stated with the image must match the PNG itself.
  ASSERT_EQ(decoded->width, static_cast<int>(image.width));
  // Each mark's outline lies where the tool put it, in the check view's pixels; the space between them is blank.
  const auto to_px = [&](double page_x, double page_y) {
    // Takes the offset from the region's corner, divides by the region's size and multiplies by
    // the pixels. In a region that starts at 0.5 and is 0.25 wide, with 800 px, the fraction 0.6
    // lands at 0.1 / 0.25 * 800 = 320.
    return std::pair{static_cast<int>((page_x - check->region.x) / check->region.w * check->width),
                     static_cast<int>((page_y - check->region.y) / check->region.h * check->height)};
  };
  for (const Mark& m : data().marks) {
    const auto [x0, y0] = to_px(m.x, m.y);
    const auto [x1, y1] = to_px(m.x + m.w, m.y + m.h);
    // The margin of 3 px leaves room for the width of the outline. More than 20 matching pixels
    // are asked for, so a few stray ones do not pass.
    EXPECT_GT(pixels_near(*decoded, x0 - 3, y0 - 3, x1 + 3, y1 + 3, 0x4CC2FF), 20) << m.id;
  }
  const auto [gx, gy] = to_px(440.0 / 612, 300.0 / 792);
  EXPECT_EQ(pixels_near(*decoded, gx - 10, gy - 10, gx + 10, gy + 10, 0x4CC2FF), 0);
}

}  // namespace
}  // namespace plenk::tools
