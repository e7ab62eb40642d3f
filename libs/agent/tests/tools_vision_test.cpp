/*
 * Tests one by one the steps that vision sweeps are built from: choosing the model and its
 * dialect, resolving the scope, cutting it into tiles, running work in a pool, and sending and
 * reading a request. The tile tests render real PDF pages, with the page size taken from the
 * document and not from the drawing. Only the last test talks to a server, a scripted one; the
 * other addresses are there to fill in the configuration.
 */
#include "plenk_build_paths.hpp"
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/tests/fake/fake_chat_server.hpp"
#include "agent/tests/fake/fake_vision_server.hpp"
#include "agent/tools/vision.hpp"
#include "core/geometry.hpp"

namespace plenk::tools::vision {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr double kSheetW = 2592, kSheetH = 1728;

std::filesystem::path fixture(const char* name) { return std::filesystem::path(PLENK_FIXTURES_DIR) / name; }

// Without sizes the document knows no page size, and tiling then falls back to 612 x 792 points.
SharedDoc make_doc(std::vector<PageSize> sizes = {}) {
  return std::make_shared<SharedDocument>(Document(TakeoffData{}, std::move(sizes), "Ada"));
}

// The model argument is the chat model and is separate from the one in the vision configuration,
// so tests can make the two differ.
ToolCtx make_ctx(const char* pdf, std::optional<agent::ProviderConfig> vision, SharedDoc doc = make_doc(),
                 std::string_view model = "gpt-4o") {
  auto drawing = Drawing::open(fixture(pdf));
  if (!drawing) throw std::runtime_error(drawing.error().message());
  return ToolCtx(std::move(doc), std::move(*drawing), model, std::move(vision));
}

agent::ProviderConfig vision_at(const std::string& base_url, const std::string& model) {
  return agent::ProviderConfig{base_url, model, std::nullopt, 32000, true};
}

// ---- Engine ---------------------------------------------------------------------------------

TEST(SweepEngine, NamesTheMissingVisionModel) {
  auto none = make_ctx("text.pdf", std::nullopt);
  EXPECT_EQ(vision_config(none).error(), "no model is configured for vision sweeps");
  auto blind = vision_at("http://127.0.0.1:9/v1", "gpt-4o");
  blind.vision = false;
  // The chat model is a Gemini one while the vision model is gpt-4o. Only this mismatch can show
  // which of the two decides the dialect.
  auto ctx = make_ctx("text.pdf", blind, make_doc(), "gemini-2.5-pro");
  EXPECT_EQ(vision_config(ctx).error(),
            "the selected model has no vision, so it can't run this sweep — pick a vision model");
  // The dialect follows the vision model, whatever its vision flag; without one, the chat model.
  EXPECT_EQ(vision_dialect(ctx), Dialect::Pixels);
  EXPECT_EQ(vision_dialect(none), Dialect::Pixels);
  auto gemini_chat = make_ctx("text.pdf", std::nullopt, make_doc(), "gemini-2.5-pro");
  EXPECT_EQ(vision_dialect(gemini_chat), Dialect::Box2d);
  // A model on the local machine gets 2 workers, a remote one 6.
  EXPECT_EQ(workers_for(vision_at("http://localhost:8080/v1", "m")), 2u);
  EXPECT_EQ(workers_for(vision_at("https://api.example.com/v1", "m")), 6u);
}

TEST(SweepEngine, TileStartsStopAtTheScopeWithoutShiftingEdgeTiles) {
  // The tile at 800 reaches 1800 and so covers the end at 1700. It is not pulled back to 700 to
  // end flush, and the overlap stays at 200.
  EXPECT_EQ(tile_starts(0, 1700, 1000, 800), (std::vector<double>{0, 800}));
  EXPECT_EQ(tile_starts(0, 2200, 1000, 800), (std::vector<double>{0, 800, 1600}));
  EXPECT_EQ(tile_starts(0, 1000, 1000, 800), (std::vector<double>{0}));
  // One pixel past a full tile is enough to need a second one.
  EXPECT_EQ(tile_starts(0, 1001, 1000, 800), (std::vector<double>{0, 800}));
  EXPECT_EQ(tile_starts(0, 4800, 1000, 800).size() * tile_starts(0, 7200, 1000, 800).size(), 54u);
  EXPECT_EQ(tile_starts(5, 10, 1000, 800), (std::vector<double>{5}));
}

TEST(SweepEngine, CountsTilesWithoutBuildingThem) {
  struct Case {
    double from, to;
    std::uint64_t count;
  };
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  // The count is one tile plus the rest divided by the step, rounded up: for 1.7e11 that is
  // (1.7e11 - 1000) / 800 = 212499998.75, so 212499999 + 1. An empty or negative span still gives
  // one tile, while infinite, NaN and huge spans give kMostStarts.
  for (const auto& [from, to, count] :
       {Case{0, 1700, 2}, Case{0, 1000, 1}, Case{0, 1001, 2}, Case{0, 4800, 6}, Case{5, 10, 1}, Case{0, -50, 1},
        Case{0, 1.7e11, 212500000}, Case{0, 1e300, kMostStarts}, Case{0, inf, kMostStarts},
        Case{-inf, 0, kMostStarts}, Case{0, nan, kMostStarts}}) {
    SCOPED_TRACE(to);
    EXPECT_EQ(tile_count(from, to, 1000, 800), count);
    // The list is only built for small counts, since the larger ones would need gigabytes of
    // memory.
    if (count < 100) {
      EXPECT_EQ(tile_starts(from, to, 1000, 800).size(), count);
    }
  }
  // Starts that land off the exact grid still agree with the end rule.
  for (double to : {1000.0000001, 1800.0, 1800.0000001, 0.1 * 3 * 8000 + 1000}) {
    const auto starts = tile_starts(0.3, to, 1000, 800);
    // The end rule in two halves: the last tile reaches the end of the span, and the tile before
    // it does not. Together they rule out both a gap and a tile too many.
    EXPECT_GE(starts.back() + 1000, to) << to;
    if (starts.size() > 1) {
      EXPECT_LT(starts[starts.size() - 2] + 1000, to) << to;
    }
  }
}

TEST(SweepEngine, RefusesAScopeFarPastThePageBeforeBuildingItsTiles) {
  auto ctx = make_ctx("text.pdf", vision_at("http://127.0.0.1:9/v1", "gpt-4o"), make_doc({{612, 792}}));
  struct Case {
    FracRect scope;
    const char* tiles;
  };
  // At 200 pixels per inch the page is 1700 x 2200 pixels. A scope 1e7 pages wide gives 21250000
  // columns, times 3 rows. The largest count is 2^31 each way, and the product of 2^62 still fits
  // in 64 bits.
  for (const auto& [scope, count] : {Case{{0, 0, 1e7, 1}, "63750000"}, Case{{0, 0, 1e8, 1}, "637500000"},
                                     Case{{0, 0, 1e308, 1e308}, "4611686018427387904"},
                                     Case{{-1e308, 0, 1e308, 1}, "6442450944"}}) {
    auto made = tiles(ctx, 1, scope, 140, 200, 1000, 800);
    ASSERT_FALSE(made) << count;
    EXPECT_EQ(made.error(), fmt::format("that scope needs {} tiles (max 140 per call). Narrow it: one region or page "
                                        "at a time.",
                                        count));
  }
}

TEST(SweepEngine, TilesALetterPageInRowsFromTheTop) {
  auto ctx = make_ctx("text.pdf", vision_at("http://127.0.0.1:9/v1", "gpt-4o"), make_doc({{612, 792}}));
  auto made = tiles(ctx, 1, {0, 0, 1, 1}, 140, 200, 1000, 800);
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(made->size(), 6u);
  // The letter page in pixels: 612 / 72 x 200 and 792 / 72 x 200.
  const double W = 1700, H = 2200;
  const std::pair<double, double> origins[] = {{0, 0}, {800, 0}, {0, 800}, {800, 800}, {0, 1600}, {800, 1600}};
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const Tile& t = (*made)[i];
    EXPECT_NEAR(t.region.x * W, origins[i].first, 1.0);
    EXPECT_NEAR(t.region.y * H, origins[i].second, 1.0);
    // Edge tiles are clipped to the page: the right column starts at 800 and has 900 pixels left
    // of 1700, and the bottom row starts at 1600 and has 600 left of 2200.
    EXPECT_NEAR(t.w, i % 2 == 0 ? 1000 : 900, 1);
    EXPECT_NEAR(t.h, i >= 4 ? 600 : 1000, 1);
    EXPECT_GT(t.image.size(), 8u);
    // A PNG file starts with one byte outside ASCII followed by these three letters.
    EXPECT_EQ(std::string(t.image.begin() + 1, t.image.begin() + 4), "PNG");
  }
  // A scope narrower than a tile is one tile covering only the scope.
  auto one = tiles(ctx, 1, {0.25, 0.25, 0.1, 0.1}, 140, 200, 1000, 800);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_NEAR((*one)[0].region.w, 0.1, 0.001);
}

TEST(SweepEngine, RefusesTooManyTilesBeforeRendering) {
  auto ctx = make_ctx("text.pdf", vision_at("http://127.0.0.1:9/v1", "gpt-4o"), make_doc({{612, 792}}));
  // The limit is inclusive: the page needs 6 tiles and passes with a limit of 6, but not with 5.
  EXPECT_TRUE(tiles(ctx, 1, {0, 0, 1, 1}, 6, 200, 1000, 800));
  auto over = tiles(ctx, 1, {0, 0, 1, 1}, 5, 200, 1000, 800);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "that scope needs 6 tiles (max 5 per call). Narrow it: one region or page at a time.");
  // A page the document has no size for is tiled as 612 x 792 points.
  auto unknown = make_ctx("text.pdf", vision_at("http://127.0.0.1:9/v1", "gpt-4o"));
  EXPECT_EQ(tiles(unknown, 1, {0, 0, 1, 1}, 140, 200, 1000, 800)->size(), 6u);
  // A scope wholly off the page is the render's error.
  auto off = tiles(ctx, 1, {2, 2, 0.5, 0.5}, 140, 200, 1000, 800);
  // Only the presence of a message is checked, as its wording belongs to the renderer.
  ASSERT_FALSE(off);
  EXPECT_FALSE(off.error().empty());
}

TEST(SweepEngine, ResamplesToTheModelsSize) {
  auto ctx = make_ctx("text.pdf", vision_at("http://127.0.0.1:9/v1", "qwen3-vl-8b"), make_doc({{612, 792}}));
  auto made = tiles(ctx, 1, {0, 0, 1, 1}, 140, 200, 1000, 800);
  ASSERT_TRUE(made);
  // A tile of 1000 pixels becomes 35 x 28 = 980. The picture is decoded below because the size
  // reported for a tile must be that of the image sent, or the model's coordinates would be scaled
  // wrongly.
  EXPECT_EQ((*made)[0].w, 980u);  // Qwen takes sides in steps of 28 pixels
  fake::Picture decoded;
  ASSERT_TRUE(fake::decode_png(std::string((*made)[0].image.begin(), (*made)[0].image.end()), decoded));
  EXPECT_EQ(decoded.width, 980u);
  EXPECT_EQ(decoded.height, 980u);
}

TEST(SweepEngine, ScopeComesFromTheViewOrThePage) {
  auto ctx = make_ctx("drawing-set.pdf", vision_at("http://127.0.0.1:9/v1", "gpt-4o"));
  // Page 0 is taken as page 1 and is not refused.
  EXPECT_EQ(scope_of(ctx, 0, std::nullopt, std::nullopt, std::nullopt)->page, 1u);
  // A box without a view has nothing to refer to and is ignored; the region alone sets the scope.
  auto p3 = scope_of(ctx, 3, render::RegionArg{0.1, 0.2, 0.3, 0.4}, std::nullopt, json::array({1, 2, 3, 4}));
  ASSERT_TRUE(p3);
  EXPECT_EQ(p3->page, 3u);
  EXPECT_DOUBLE_EQ(p3->rect.w, 0.3);
  EXPECT_EQ(scope_of(ctx, 7, std::nullopt, std::nullopt, std::nullopt).error(),
            "page 7 does not exist (the drawing has 6 pages)");
  auto one_page = make_ctx("text.pdf", vision_at("http://127.0.0.1:9/v1", "gpt-4o"));
  EXPECT_EQ(scope_of(one_page, 7, std::nullopt, std::nullopt, std::nullopt).error(),
            "page 7 does not exist (the drawing has 1 page)");
  const View v = ctx.register_view(2, {0.5, 0.5, 0.5, 0.5}, 1000, 1000);
  // The view wins over both the page and the region given with it: the scope is on page 2, not 3.
  auto whole = scope_of(ctx, 3, render::RegionArg{0, 0, 1, 1}, v.id, std::nullopt);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->page, 2u);
  EXPECT_DOUBLE_EQ(whole->rect.x, 0.5);
  auto boxed = scope_of(ctx, std::nullopt, std::nullopt, v.id, json::array({0, 0, 500, 500}));
  ASSERT_TRUE(boxed);
  // The box is in pixels of the view: 500 of 1000 is half of a view that is itself half the page
  // wide, so a quarter of the page.
  EXPECT_NEAR(boxed->rect.w, 0.25, 1e-9);
  EXPECT_FALSE(scope_of(ctx, std::nullopt, std::nullopt, std::string("v99"), std::nullopt));
}

TEST(SweepEngine, PoolFillsSlotsInOrderAndStopsOnCancel) {
  std::vector<int> items(50);
  std::iota(items.begin(), items.end(), 0);
  std::atomic<int> running{0}, most{0};
  auto slots = parallel(items, 6, {}, [&](const int& i) {
    const int now = ++running;
    int seen = most.load();
    // Raises the recorded peak without a lock. When another thread got in first, the failed
    // exchange loads the newer value into seen, and the loop ends once that is no smaller than
    // now.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // The pause keeps calls overlapping, as otherwise the peak could stay low whatever the limit.
    std::this_thread::sleep_for(1ms);
    --running;
    return i * 2;
  });
  ASSERT_EQ(slots.size(), 50u);
  // Results sit at the index of their item, whichever worker finished first. An empty slot would
  // not equal the number.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(slots[i], i * 2);
  EXPECT_LE(most.load(), 6);

  // One item and six workers: one thread.
  std::set<std::thread::id> threads;
  std::mutex m;
  parallel(std::vector<int>{1}, 6, {}, [&](const int&) {
    std::lock_guard g(m);
    threads.insert(std::this_thread::get_id());
    return 0;
  });
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_TRUE(parallel(std::vector<int>{}, 6, {}, [](const int&) { return 0; }).empty());

  auto stopped = parallel(items, 2, [] { return true; }, [](const int& i) { return i; });
  EXPECT_TRUE(std::all_of(stopped.begin(), stopped.end(), [](const auto& s) { return !s; }));
}

TEST(SweepEngine, FindsTheObjectOfAReply) {
  EXPECT_EQ(first_object("Here it is:\n```json\n{\"p1\": [1, 2]}\n``` done"), (json{{"p1", {1, 2}}}));
  // Two objects in one reply give nothing, and neither one is picked.
  EXPECT_FALSE(first_object("{\"a\": 1} and {\"b\": 2}"));
  EXPECT_FALSE(first_object("[1, 2]"));
  EXPECT_FALSE(first_object("} nothing {"));
  EXPECT_FALSE(first_object("no braces"));
}

TEST(SweepEngine, AsksWithOneUserMessageAndThePngs) {
  fake::Server server;
  // Replies are handed out in the order they are queued, so these three belong to the three calls
  // of ask below.
  server.push(fake::Reply::json_body(fake::sse::completion("[]")));
  server.push(fake::Reply::json_body(json{{"choices", json::array({{{"message", json::object()}}})}}));
  server.push(fake::Reply::text(503, "{\"error\": {\"message\": \"busy\"}}", "application/json"));
  const auto config = vision_at(server.base_url(), "gpt-4o");
  // These bytes are no real pictures; ask encodes what it is given. The two lengths cover base64
  // without padding (3 bytes) and with it (2 bytes).
  const std::vector<std::uint8_t> a{1, 2, 3}, b{4, 5};
  auto reply = ask(config, "find things", {&a, &b});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "[]");
  const json body = server.requests().at(0).json();
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  const json& content = body["messages"][0]["content"];
  // The prompt comes first and the images follow in the order they were passed, which a prompt may
  // refer to.
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[0], (json{{"type", "text"}, {"text", "find things"}}));
  EXPECT_EQ(content[1]["image_url"]["url"], "data:image/png;base64,AQID");
  EXPECT_EQ(content[2]["image_url"]["url"], "data:image/png;base64,BAU=");
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_EQ(body["chat_template_kwargs"]["enable_thinking"], false);
  // A reply without content is an empty text; a failure is the client's text.
  EXPECT_EQ(ask(config, "p", {&a}).value(), "");
  EXPECT_EQ(ask(config, "p", {&a}).error(), "model server returned 503 Service Unavailable: busy");
}

}  // namespace
}  // namespace plenk::tools::vision
