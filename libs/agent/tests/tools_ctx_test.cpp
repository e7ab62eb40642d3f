/*
 * Exercises the tool context end to end: a fixture PDF is opened as a drawing and joined with a
 * shared, lockable document, and the tests then work on that context. Registered views get ids
 * under which they are found again, and their region, size and dialect turn locations read off an
 * image into fractions of the page. Other tests check which operations need the document lock, how
 * layers, events and edits pass between context, drawing and document, and how a tool call is
 * refused by name or by arguments. Contexts are built afresh in each test, so view numbers and
 * change counts start over.
 */
#include "plenk_build_paths.hpp"
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "agent/tools/ctx.hpp"
#include "agent/tools/dispatch.hpp"

namespace plenk::tools {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::filesystem::path fixture(const char* name) { return std::filesystem::path(PLENK_FIXTURES_DIR) / name; }

// With no arguments the document has no recorded page sizes and no hidden layers; tests that
// depend on either pass their own.
SharedDoc make_doc(std::vector<PageSize> sizes = {}, std::vector<std::string> hidden = {}) {
  TakeoffData data;
  data.hidden_layers = std::move(hidden);
  return std::make_shared<SharedDocument>(Document(std::move(data), std::move(sizes), "Ada"));
}

// The default document is created anew at each call, so two contexts share one only when a test
// passes it in. A fixture that won't open throws, because the function returns a value and
// GoogleTest's fatal assertions work only in functions returning void.
ToolCtx make_ctx(const char* pdf, std::string_view model = "gpt-4o", SharedDoc doc = make_doc()) {
  auto drawing = Drawing::open(fixture(pdf));
  if (!drawing) throw std::runtime_error(drawing.error().message());
  return ToolCtx(std::move(doc), std::move(*drawing), model, std::nullopt);
}

// The defaults cover the whole page at 800x600 under the id v1; the error texts expected further
// down quote that id and size.
View view_of(Dialect dialect, FracRect region = {0, 0, 1, 1}, std::uint32_t w = 800, std::uint32_t h = 600) {
  return View{"v1", 1, region, w, h, dialect};
}

// Runs `f` on another thread while this test holds nothing and a third thread holds the document
// lock; true when `f` finished without waiting for that lock.
template <class F>
bool runs_while_document_locked(const SharedDoc& doc, F&& f) {
  // The first promise tells the caller that the lock is held, the second tells the holder to let
  // it go.
  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    auto guard = doc->lock();
    locked.set_value();
    release.get_future().wait();
  });
  // Without this wait `f` could run before the holder has the lock, and the result would prove
  // nothing.
  locked.get_future().wait();
  auto done = std::async(std::launch::async, std::forward<F>(f));
  // The limit turns a wait for the lock into a false result instead of a hung test.
  const bool finished = done.wait_for(10s) == std::future_status::ready;
  // The release has to come before both waits: the holder ends only after it, and an `f` stuck on
  // the lock can finish only once the guard is gone. Waiting for `f` before returning also keeps
  // what it captured by reference alive.
  release.set_value();
  holder.join();
  done.wait();
  return finished;
}

TEST(ViewRegistry, NumbersViewsAndKeepsTheNewest64) {
  auto ctx = make_ctx("text.pdf");
  EXPECT_EQ(ctx.register_view(1, {0, 0, 1, 1}, 100, 100).id, "v1");
  // With the view above this makes 65 registrations, v1 to v65, so exactly one has to go and it is
  // the oldest.
  for (int i = 0; i < 64; ++i) ctx.register_view(1, {0, 0, 1, 1}, 100, 100);
  ASSERT_EQ(ctx.views().size(), 64u);
  EXPECT_EQ(ctx.views().front().id, "v2");
  EXPECT_EQ(ctx.views().back().id, "v65");
  auto gone = ctx.view("v1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(),
            "unknown view 'v1' (recent views: v65, v64, v63, v62, v61, v60). Render with `view` first and pass the id "
            "shown in its caption.");
  // Numbers run on after old views are dropped, so an id the model quoted earlier never comes to
  // mean another view.
  EXPECT_EQ(ctx.register_view(1, {0, 0, 1, 1}, 100, 100).id, "v66");
}

TEST(ViewRegistry, LooksViewsUpByTheIdTheModelQuotes) {
  auto ctx = make_ctx("text.pdf");
  auto missing = ctx.view("3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "unknown view 'v3' (recent views: ). Render with `view` first and pass the id shown in its caption.");
  // View n shows page n here, so the page number found below proves which view was returned.
  for (int i = 0; i < 7; ++i) ctx.register_view(static_cast<std::uint32_t>(i + 1), {0, 0, 1, 1}, 10, 10);
  // A missing "v" is added and surrounding blanks are dropped, the no-break space U+00A0 included.
  for (const char* id : {"7", "v7", " v7 ", "\u00a0v7\t"}) {
    auto v = ctx.view(id);
    ASSERT_TRUE(v) << id;
    EXPECT_EQ(v->page, 7u);
  }
  // Only a lower-case "v" counts as the prefix, so "V7" gets another one in front. The lengths 20
  // and 18 cut the message just after the opening bracket, leaving out the list of recent views.
  EXPECT_EQ(ctx.view("V7").error().substr(0, 20), "unknown view 'vV7' (");
  EXPECT_EQ(ctx.view("").error().substr(0, 18), "unknown view 'v' (");
}

TEST(ViewRegistry, AViewKeepsTheDialectOfItsModel) {
  auto ctx = make_ctx("text.pdf", "gemini-2.5-pro");
  EXPECT_EQ(ctx.dialect(), Dialect::Box2d);
  const View first = ctx.register_view(1, {0, 0, 1, 1}, 100, 100);
  // Changing the model affects only views registered afterwards. The first view's image was read
  // in the old dialect, so its numbers must still be converted that way.
  ctx.set_model("qwen3-vl-32b");
  const View second = ctx.register_view(1, {0, 0, 1, 1}, 100, 100);
  EXPECT_EQ(ctx.view(first.id)->dialect, Dialect::Box2d);
  EXPECT_EQ(second.dialect, Dialect::Bbox2d);
  EXPECT_EQ(ctx.model(), "qwen3-vl-32b");
}

TEST(ViewConversions, BoxesInEachDialect) {
  struct Case {
    View view;
    const char* box;
    FracRect expected;
  };
  // The top right quarter of the page, so offset and scale both show in the results. For Box2d,
  // [100,200,300,400] is top, left, bottom, right: x = 0.5 + 0.2 * 0.5 = 0.6 and y = 0.1 * 0.5 =
  // 0.05. Bbox2d puts x first, which gives 0.55 and 0.1.
  const FracRect right_top{0.5, 0, 0.5, 0.5};
  // In the last case the left edge, -8/800 * 0.5 = -0.005, is moved to 0 while the width stays
  // 400/800 * 0.5 = 0.25. The box without width is given 0.0005, so that it isn't empty.
  const Case cases[] = {
      {view_of(Dialect::Box2d, right_top), "[100,200,300,400]", {0.6, 0.05, 0.1, 0.1}},
      {view_of(Dialect::Bbox2d, right_top), "[100,200,300,400]", {0.55, 0.1, 0.1, 0.1}},
      {view_of(Dialect::Pixels, right_top), "[80,60,160,120]", {0.55, 0.05, 0.05, 0.05}},
      // Swapped corners, numbers as texts, elements that are no numbers skipped.
      {view_of(Dialect::Bbox2d), R"([300,"400",null,100,200])", {0.1, 0.2, 0.2, 0.2}},
      {view_of(Dialect::Bbox2d), R"([10," 20 ",true,30,40])", {0.01, 0.02, 0.02, 0.02}},
      // The 1% margin, a degenerate box and a box over the page's left edge.
      {view_of(Dialect::Pixels), "[0,0,808,606]", {0, 0, 1.01, 1.01}},
      {view_of(Dialect::Box2d), "[0,0,1010,1010]", {0, 0, 1.01, 1.01}},
      {view_of(Dialect::Pixels), "[400,300,400,360]", {0.5, 0.5, 0.0005, 0.1}},
      {view_of(Dialect::Pixels, {0, 0, 0.5, 1}), "[-8,0,392,60]", {0, 0, 0.25, 0.1}},
  };
  for (const Case& c : cases) {
    auto r = view_box_to_page(c.view, json::parse(c.box));
    ASSERT_TRUE(r) << c.box << ": " << r.error();
    EXPECT_NEAR(r->x, c.expected.x, 1e-12) << c.box;
    EXPECT_NEAR(r->y, c.expected.y, 1e-12) << c.box;
    EXPECT_NEAR(r->w, c.expected.w, 1e-12) << c.box;
    EXPECT_NEAR(r->h, c.expected.h, 1e-12) << c.box;
  }
}

TEST(ViewConversions, BoxErrorsNameTheViewAndItsScale) {
  struct Case {
    Dialect dialect;
    const char* box;
    const char* error;
  };
  // The margin is 1% of the scale on each side: 808 passes and 809 fails at 800 pixels wide, -6
  // passes and -7 fails at 600 high, and 1010 is the last value accepted on the 0-1000 grid. The
  // text "inf" doesn't count as a number, which leaves three.
  const Case cases[] = {
      {Dialect::Pixels, R"({"box":[1,2,3,4]})", "box must be an array of 4 numbers"},
      {Dialect::Pixels, "[10,20,30]", "box must be an array of 4 numbers, got [10,20,30]"},
      {Dialect::Pixels, "[1,2,3,4,5]", "box must be an array of 4 numbers, got [1,2,3,4,5]"},
      {Dialect::Pixels, R"([1,2,3,"inf"])", R"(box must be an array of 4 numbers, got [1,2,3,"inf"])"},
      {Dialect::Pixels, "[0,0,809,10]",
       "box [0,0,809,10] is outside view v1 (800x600 px). Read locations off that view's image."},
      {Dialect::Pixels, "[0,-7,10,10]",
       "box [0,-7,10,10] is outside view v1 (800x600 px). Read locations off that view's image."},
      {Dialect::Box2d, "[0,0,1011,10]",
       "box [0,0,1011,10] is outside view v1 (0-1000). Read locations off that view's image."},
      {Dialect::Bbox2d, "[0,0,10,1011]",
       "box [0,0,10,1011] is outside view v1 (0-1000). Read locations off that view's image."},
  };
  for (const Case& c : cases) {
    auto r = view_box_to_page(view_of(c.dialect), json::parse(c.box));
    ASSERT_FALSE(r) << c.box;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ViewConversions, PointsInEachDialect) {
  struct Case {
    Dialect dialect;
    const char* point;
    double x, y;
  };
  // Points in the margin are pulled onto the view's edge, so [808,-6] gives (1, 0), whereas a box
  // reaching to 808 keeps its 1.01.
  const Case cases[] = {
      {Dialect::Box2d, "[5,7]", 0.007, 0.005},     {Dialect::Bbox2d, "[5,7]", 0.005, 0.007},
      {Dialect::Pixels, "[400,150]", 0.5, 0.25},   {Dialect::Pixels, R"([" 400","150 "])", 0.5, 0.25},
      {Dialect::Pixels, "[808,-6]", 1.0, 0.0},     {Dialect::Bbox2d, "[1010,500]", 1.0, 0.5},
  };
  for (const Case& c : cases) {
    auto r = view_point_to_page(view_of(c.dialect), json::parse(c.point));
    ASSERT_TRUE(r) << c.point << ": " << r.error();
    EXPECT_NEAR(r->x, c.x, 1e-12) << c.point;
    EXPECT_NEAR(r->y, c.y, 1e-12) << c.point;
  }
}

TEST(ViewConversions, PointErrorsNameThePairOrder) {
  struct Case {
    Dialect dialect;
    const char* point;
    const char* error;
  };
  // The order named in the message follows the view's dialect, [y, x] for Box2d and [x, y] for the
  // others, so that the model can correct its call.
  const Case cases[] = {
      {Dialect::Box2d, "[1,2,3]", "point must be [y, x] — got [1,2,3]"},
      {Dialect::Pixels, R"([1,null])", "point must be [x, y] — got [1,null]"},
      {Dialect::Bbox2d, R"({"x":1,"y":2})", R"(point must be [x, y] — got {"x":1,"y":2})"},
      {Dialect::Pixels, "[809,0]",
       "point [809,0] is outside view v1 (800x600 px). Read both points off that view's image; if the span runs off "
       "it, zoom out and view again."},
      {Dialect::Box2d, "[1011,0]",
       "point [1011,0] is outside view v1 (its 0-1000 grid, pairs [y, x]). Read both points off that view's image; "
       "if the span runs off it, zoom out and view again."},
      {Dialect::Bbox2d, "[0,-11]",
       "point [0,-11] is outside view v1 (its 0-1000 grid, pairs [x, y]). Read both points off that view's image; "
       "if the span runs off it, zoom out and view again."},
  };
  for (const Case& c : cases) {
    auto r = view_point_to_page(view_of(c.dialect), json::parse(c.point));
    ASSERT_FALSE(r) << c.point;
    EXPECT_EQ(r.error(), c.error);
  }
}

// The stroked rectangle of vector.pdf (a 2592 x 1728 point page) runs from (200, 200) to (600, 500)
// in PDF points, 3 points wide. A render of the area round its top-left corner shows that corner;
// read off the image in each dialect, it must land on the rectangle's corner on the page.
TEST(ViewConversions, LocationsReadOffARenderLandOnThePage) {
  constexpr double kPageW = 2592, kPageH = 1728;
  // PDF points count up from the page's bottom, fractions down from its top. The area spans x 150
  // to 300 and PDF y 560 down to 440, which is 1168 to 1288 points from the top.
  const FracRect around_corner{150 / kPageW, (kPageH - 560) / kPageH, 150 / kPageW, 120 / kPageH};
  // The outer edge of the stroke at the corner, in points from the page's top-left.
  constexpr double kCornerX = 200 - 1.5, kCornerY = kPageH - 500 - 1.5;

  for (const char* model : {"gpt-4o", "gemini-2.5-flash", "qwen3-vl-8b"}) {
    auto ctx = make_ctx("vector.pdf", model);
    auto img = ctx.drawing.render(1, around_corner, false, 0, 144.0f);
    ASSERT_TRUE(img) << img.error().message();
    // The first dark row and column of the image: the corner's two stroked edges.
    std::uint32_t top = img->height, left = img->width;
    // The scan covers the whole image, as the topmost and the leftmost dark pixel need not be the
    // same one. Four bytes make a pixel, and the first of them is enough to tell dark strokes from
    // light paper.
    for (std::uint32_t y = 0; y < img->height; ++y) {
      for (std::uint32_t x = 0; x < img->width; ++x) {
        if (img->rgba[(std::size_t{y} * img->width + x) * 4] < 128) {
          top = std::min(top, y);
          left = std::min(left, x);
        }
      }
    }
    // The corner lies 58.5 points into the 120 point height and 48.5 into the 150 point width,
    // just inside the first half both ways. If no dark pixel was found, top and left still hold
    // the full size and fail here.
    ASSERT_LT(top, img->height / 2) << model;
    ASSERT_LT(left, img->width / 2) << model;

    // The view takes the rectangle reported with the image, since the conversion has to start from
    // the area the image shows.
    const View v = ctx.register_view(1, img->rect, img->width, img->height);
    auto in_dialect = [&](double px, double py) {
      if (v.dialect == Dialect::Pixels) return std::pair{px, py};
      return std::pair{px / v.width * 1000.0, py / v.height * 1000.0};
    };
    // Half a pixel is added to aim at the middle of the pixel found, not its upper left corner.
    const auto [cx, cy] = in_dialect(left + 0.5, top + 0.5);
    // The box ends at the image's bottom right corner, so its far side must come out at the
    // rendered area's own limits, x 300 and 1288 points from the top.
    const auto [ex, ey] = in_dialect(img->width, img->height);
    const bool yx = v.dialect == Dialect::Box2d;
    const json point = yx ? json{cy, cx} : json{cx, cy};
    const json box = yx ? json{cy, cx, ey, ex} : json{cx, cy, ex, ey};

    auto p = view_point_to_page(v, point);
    ASSERT_TRUE(p) << model << ": " << p.error();
    EXPECT_NEAR(p->x * kPageW, kCornerX, 1.0) << model;
    EXPECT_NEAR(p->y * kPageH, kCornerY, 1.0) << model;

    auto b = view_box_to_page(v, box);
    ASSERT_TRUE(b) << model << ": " << b.error();
    EXPECT_NEAR(b->x * kPageW, kCornerX, 1.0) << model;
    EXPECT_NEAR(b->y * kPageH, kCornerY, 1.0) << model;
    EXPECT_NEAR((b->x + b->w) * kPageW, 300, 1.0) << model;
    EXPECT_NEAR((b->y + b->h) * kPageH, kPageH - 440, 1.0) << model;
  }
}

TEST(ToolContext, ChecksPagesAgainstTheDrawing) {
  auto one = make_ctx("text.pdf");
  // Page 0 stands for no current page, and the check then falls back to page 1. A requested page 0
  // is treated like no request.
  one.page = 0;
  EXPECT_EQ(one.check_page(std::nullopt), 1u);
  EXPECT_EQ(one.check_page(0u), 1u);
  EXPECT_EQ(one.check_page(3u).error(), "page 3 does not exist (the drawing has 1 page)");
  auto six = make_ctx("drawing-set.pdf");
  six.page = 4;
  EXPECT_EQ(six.check_page(std::nullopt), 4u);
  EXPECT_EQ(six.check_page(6u), 6u);
  EXPECT_EQ(six.check_page(7u).error(), "page 7 does not exist (the drawing has 6 pages)");
}

TEST(ToolContext, BuildsOneSnapIndexPerPageWithoutHoldingTheLock) {
  // Only page 1 has a recorded size although the drawing has six pages, so page 3 has to get its
  // size some other way.
  auto ctx = make_ctx("drawing-set.pdf", "gpt-4o", make_doc({{612, 792}}));
  auto first = ctx.snap_index(3);  // beyond the recorded sizes
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)->page_w(), 612.0);
  EXPECT_EQ((*first)->page_h(), 792.0);
  EXPECT_FALSE((*first)->empty());
  auto recorded = ctx.snap_index(1);
  ASSERT_TRUE(recorded);
  EXPECT_EQ((*recorded)->page_w(), 612.0);

  // Page 3 was indexed above, so this call must return the same object, compared by pointer, while
  // another thread holds the document lock.
  EXPECT_TRUE(runs_while_document_locked(ctx.doc, [&] {
    auto again = ctx.snap_index(3);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), first->get());
  }));

  auto missing = ctx.snap_index(9);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
}

TEST(ToolContext, SyncsLayersWithTheDocumentOrForOneCall) {
  auto ctx = make_ctx("layers.pdf", "gpt-4o", make_doc({}, {"Walls"}));
  // Without a list the hidden layers come from the document, here "Walls".
  ASSERT_TRUE(ctx.sync_layers(std::nullopt));
  EXPECT_EQ(ctx.drawing.hidden_layers(), (std::set<std::string>{"Walls"}));
  // A list for one call needs no document lock.
  EXPECT_TRUE(runs_while_document_locked(ctx.doc, [&] {
    ASSERT_TRUE(ctx.sync_layers(std::vector<std::string>{"Furniture", "Annotations"}));
  }));
  EXPECT_EQ(ctx.drawing.hidden_layers(), (std::set<std::string>{"Annotations", "Furniture"}));
  // The list given for one call replaced the drawing's layers but not the document's, so the next
  // sync without a list brings "Walls" back.
  ASSERT_TRUE(ctx.sync_layers(std::nullopt));
  EXPECT_EQ(ctx.drawing.hidden_layers(), (std::set<std::string>{"Walls"}));
}

TEST(ToolContext, EmitsEventsOnlyWhileSomeoneListens) {
  auto ctx = make_ctx("text.pdf");
  ctx.emit(agent::ev::Changed{});  // no sender: dropped
  auto [tx, rx] = make_channel<agent::AgentEvent>();
  ctx.events = tx;
  ctx.emit(agent::ev::Viewport{2, 0.1, 0.2, 0.3, 0.4, "Looking at v1"});
  auto got = rx.try_recv();
  // The event sent before a sender was set isn't queued for later, so the first one received is
  // the viewport.
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<agent::ev::Viewport>(*got).label, "Looking at v1");
  rx.close();
  ctx.emit(agent::ev::Changed{});  // nobody listens: dropped
}

TEST(ToolContext, AnEditIsOneUndoableStepMadeUnderTheLockAndReported) {
  auto ctx = make_ctx("text.pdf");
  auto [tx, rx] = make_channel<agent::AgentEvent>();
  ctx.events = tx;
  // The guard is a temporary that ends with this statement; held any longer, it would block the
  // edit below.
  const auto before = ctx.doc->lock()->changes;
  ctx.edit("AI: layers", [&](TakeoffData& data) {
    // Held while the change runs (asked from another thread: this one must not take it again).
    EXPECT_FALSE(std::async(std::launch::async, [&] { return ctx.doc->try_lock().has_value(); }).get());
    data.hidden_layers = {"Walls"};
  });
  auto guard = ctx.doc->try_lock();
  ASSERT_TRUE(guard);  // released afterwards
  EXPECT_EQ((*guard)->changes, before + 1);
  ASSERT_EQ((*guard)->undo_stack.size(), 1u);
  EXPECT_EQ((*guard)->undo_stack.back().label, "AI: layers");
  EXPECT_EQ((*guard)->data.hidden_layers, std::vector<std::string>{"Walls"});
  // The listener hears of the edit without the test asking for it: `edit` itself sends the event.
  auto event = rx.try_recv();
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<agent::ev::Changed>(*event));
}

TEST(ToolDispatch, MatchesNamesExactly) {
  auto ctx = make_ctx("text.pdf");
  // Neither case, trailing blanks nor a prefix is forgiven, and the name is quoted back as it
  // came.
  for (const char* name : {"View", "view ", "mcp_view", ""}) {
    auto r = call(ctx, name, json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("unknown tool '") + name + "'");
  }
}

TEST(ToolDispatch, DecodesBeforeRunningAndLeavesTheDocumentAloneOnBadArguments) {
  auto ctx = make_ctx("text.pdf");
  const auto before = ctx.doc->lock()->changes;
  // Each entry is valid JSON of the wrong shape: a text, a number in a list of names, an array and
  // a bare boolean. Parsing therefore succeeds, and the refusal comes from decoding for the named
  // tool.
  const std::pair<const char*, const char*> calls[] = {
      {"delete_items", R"("not json")"},
      {"set_hidden_layers", R"({"hidden":[1]})"},
      {"summary", "[]"},
      {"set_viewport", "true"},
  };
  for (auto [name, args] : calls) {
    auto r = call(ctx, name, json::parse(args));
    ASSERT_FALSE(r) << name;
    // `rfind` with position 0 matches only at the start, so this checks the prefix and leaves the
    // decoder's own wording open.
    EXPECT_EQ(r.error().rfind(std::string("bad arguments for ") + name + ": ", 0), 0u) << r.error();
  }
  // An unchanged count and an empty view list show that no tool got as far as editing or
  // registering a view.
  EXPECT_EQ(ctx.doc->lock()->changes, before);
  EXPECT_TRUE(ctx.views().empty());

  // get_drawing takes no record: whatever comes along reaches the tool.
  auto overview = call(ctx, "get_drawing", json(42));
  // The tool may still fail for a reason of its own; only a complaint about its arguments would be
  // wrong.
  if (!overview) {
    EXPECT_NE(overview.error().rfind("bad arguments", 0), 0u) << overview.error();
  }
}

}  // namespace
}  // namespace plenk::tools
