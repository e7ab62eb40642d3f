// The sweeps against the scripted vision model, on the generated vision sheet (36 x 24 in).
#include "plenk_build_paths.hpp"
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "agent/tests/fake/fake_chat_server.hpp"
#include "agent/tests/fake/fake_vision_server.hpp"
#include "agent/tools/vision.hpp"
#include "core/geometry.hpp"

namespace plenk::tools::vision {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The page size in points, 36 x 72 and 24 x 72, and the side of a square. Marks and traces hold
// fractions of the page, so the tests multiply by kW and kH before comparing.
constexpr double kW = 2592, kH = 1728, kSide = 18;
// Top-left corners of the squares of vision-sheet.pdf, in points.
const std::vector<std::pair<double, double>> kRed = {{100, 100}, {280, 150},  {350, 400},   {594, 300},
                                                     {860, 860}, {1140, 570}, {1500, 200},  {1720, 1000},
                                                     {2000, 700}, {2300, 1200}, {2430, 290}, {640, 1280}};
const std::vector<std::pair<double, double>> kBlue = {{200, 600},   {570, 570},  {1000, 300}, {1300, 1150},
                                                      {1860, 420}, {2200, 150}, {2450, 1100}};
// The two ends of a wall in points. Their order matters: the trace test looks up a wall by its
// (x0, y0) end only.
struct Wall {
  double x0, y0, x1, y1;
};
const std::vector<Wall> kWalls = {{120, 1000, 420, 1000}, {900, 1100, 900, 1400}, {1300, 700, 1600, 700},
                                  {2150, 500, 2150, 850}};

// The dialect in which a model gives coordinates follows from its name, so the sweeps are repeated
// for each of these names.
const char* const kModels[] = {"gemini-2.5-flash", "qwen3-vl-8b-instruct", "gpt-4o"};

// The document author is "Ada", which lets the mark checks tell that marks from a sweep are signed
// "AI" and not with the user's name.
SharedDoc sheet_doc() {
  return std::make_shared<SharedDocument>(Document(TakeoffData{}, {{kW, kH}}, "Ada"));
}

// The default argument is evaluated at each call, so every context gets a fresh document unless
// the test passes its own. A drawing that does not open throws, because ASSERT can only be used in
// functions returning void. The context holds the server's address, so the server has to outlive
// any sweep run with it.
ToolCtx sheet_ctx(const fake::VisionServer& server, std::string_view model, SharedDoc doc = sheet_doc()) {
  auto drawing = Drawing::open(std::filesystem::path(PLENK_FIXTURES_DIR) / "vision-sheet.pdf");
  if (!drawing) throw std::runtime_error(drawing.error().message());
  return ToolCtx(std::move(doc), std::move(*drawing), model,
                 agent::ProviderConfig{server.base_url(), std::string(model), std::nullopt, 32000, true});
}

// Returns copies made under the lock, so a test can go on reading them after the lock is released.
// They keep document order, which the letter case test relies on when it compares notes.
std::vector<Mark> marks_of(const ToolCtx& ctx, const std::string& category_id) {
  auto guard = ctx.doc->lock();
  std::vector<Mark> out;
  for (const auto& m : guard->data.marks) {
    if (m.category_id == category_id) out.push_back(m);
  }
  return out;
}

// A name that is not there gives an empty id and no failure at this point; the count checks on the
// marks are what bring it to light.
std::string category_id(const ToolCtx& ctx, std::string_view name) {
  auto guard = ctx.doc->lock();
  for (const auto& c : guard->data.categories) {
    if (c.name == name) return c.id;
  }
  return {};
}

std::vector<std::string> undo_labels(const ToolCtx& ctx) {
  auto guard = ctx.doc->lock();
  std::vector<std::string> out;
  for (const auto& s : guard->undo_stack) out.push_back(s.label);
  return out;
}

// Every mark sits on its own square: its centre inside the square, one mark per square.
void expect_one_mark_per_square(const std::vector<Mark>& marks, const std::vector<std::pair<double, double>>& squares) {
  // ASSERT leaves only this helper, and the calling test goes on. Equal counts are also what makes
  // the hit check at the end complete: a square hit twice would leave another with none.
  ASSERT_EQ(marks.size(), squares.size());
  std::vector<int> hits(squares.size(), 0);
  for (const auto& m : marks) {
    // The centre in points. A perfect mark on the square at (100, 100) has its centre at (109,
    // 109), since half of 18 is 9.
    const double cx = (m.x + m.w / 2) * kW, cy = (m.y + m.h / 2) * kH;
    const auto it = std::find_if(squares.begin(), squares.end(), [&](const auto& s) {
      // One point of slack on each side absorbs rounding from pixels to fractions. The squares
      // within a list lie much further apart than that, so a centre cannot match two of them.
      return cx >= s.first - 1 && cx <= s.first + kSide + 1 && cy >= s.second - 1 && cy <= s.second + kSide + 1;
    });
    ASSERT_NE(it, squares.end()) << "mark at " << cx << ", " << cy << " is on no square";
    ++hits[it - squares.begin()];
    EXPECT_NEAR(m.w * kW, kSide, 2.0);
    EXPECT_NEAR(m.h * kH, kSide, 2.0);
    EXPECT_EQ(m.source, Source::Ai);
    EXPECT_EQ(m.status, MarkStatus::Pending);
    EXPECT_EQ(m.meta.author, "AI");
  }
  for (int h : hits) EXPECT_EQ(h, 1);
}

TEST(DetectSweep, CountsEverySymbolOnceInEachDialect) {
  for (const char* model : kModels) {
    SCOPED_TRACE(model);
    // A new server for each model starts the request count at zero, which the exact check on 54
    // needs.
    fake::VisionServer server;
    auto ctx = sheet_ctx(server, model);
    DetectArgs args;
    args.category = "Outlets";
    args.symbol_hint = "red square";
    auto out = detect(ctx, args);
    ASSERT_TRUE(out) << out.error();
    // One request per tile. At 200 pixels per inch the sheet is 7200 x 4800 pixels, and tiles of
    // 1000 pixels starting every 800 make 9 columns by 6 rows. Neighbours share 200 pixels, or 72
    // points, so an 18 point square is whole in at least one tile but may be seen by several, and
    // the repeats must be merged to arrive at 12.
    EXPECT_EQ(server.requests(), 54u);
    EXPECT_NE(out->text.find("Swept 54 tile(s) on page 1. "), std::string::npos) << out->text;
    EXPECT_NE(out->text.find("  Outlets: +12 pending mark(s)\n"), std::string::npos) << out->text;
    expect_one_mark_per_square(marks_of(ctx, category_id(ctx, "Outlets")), kRed);
    // The marks of a whole sweep form one undo step, so a single undo takes back all 12.
    EXPECT_EQ(undo_labels(ctx).back(), "AI: detect 12 mark(s)");
    ASSERT_EQ(out->images.size(), 1u);  // the swept area with the new marks, registered as a view
    EXPECT_EQ(ctx.view(out->images[0].view)->page, 1u);
  }
}

TEST(DetectSweep, SortsSeveralTargetsByLabel) {
  fake::VisionServer server;
  auto ctx = sheet_ctx(server, "gpt-4o");
  DetectArgs args;
  args.targets = std::vector<DetectTarget>{{"Outlets", "red square"}, {"Switches", "blue square"}};
  auto out = detect(ctx, args);
  ASSERT_TRUE(out) << out.error();
  // The lines follow the order of the targets, and both counts are checked as one string to pin
  // that order.
  EXPECT_NE(out->text.find("  Outlets: +12 pending mark(s)\n  Switches: +7 pending mark(s)\n"), std::string::npos)
      << out->text;
  expect_one_mark_per_square(marks_of(ctx, category_id(ctx, "Outlets")), kRed);
  expect_one_mark_per_square(marks_of(ctx, category_id(ctx, "Switches")), kBlue);
  // The same sweep again adds nothing and says why.
  auto again = detect(ctx, args);
  ASSERT_TRUE(again);
  // The 19 are the 12 outlets and 7 switches of the first sweep. Marks that are still pending
  // count as already marked, so repeating a sweep does not double them.
  EXPECT_NE(again->text.find(", 19 already marked."), std::string::npos) << again->text;
  EXPECT_NE(again->text.find("  Outlets: +0 pending mark(s)"), std::string::npos);
  EXPECT_EQ(marks_of(ctx, category_id(ctx, "Outlets")).size(), 12u);
}

// A model that writes the item keys of a multi-target sweep in its own letter case, beyond ASCII too.
TEST(DetectSweep, MatchesLabelsToTargetsWhateverTheirLetterCase) {
  // This test uses the plain chat server with one queued reply, because it needs exact labels that
  // the scripted vision model would not produce.
  fake::Server server;
  // The boxes are 30 pixels wide and at least 60 pixels apart, so none is merged with a neighbour
  // and the drop from 6 to 5 comes from the label alone.
  const json boxes = json::array({
      {{"box", {10, 10, 40, 40}}, {"label", "éclairage"}},                 // the key, lower-cased
      {{"box", {100, 10, 130, 40}}, {"label", "ÉCLAIRAGE MAYBE"}},         // upper-cased, hedged
      {{"box", {200, 10, 230, 40}}, {"label", "luminaire, Éclairage"}},    // the key inside the label
      {{"box", {10, 100, 40, 130}}, {"label", "ŒIL-DE-BŒUF"}},             // the second target
      {{"box", {100, 100, 130, 130}}, {"label", "œil-de-bœuf? PARTIAL"}},  // hedged
      {{"box", {200, 100, 230, 130}}, {"label", "sortie"}},                // no target: dropped
  });
  server.push(fake::Reply::json_body(fake::sse::completion(boxes.dump())));
  auto drawing = Drawing::open(std::filesystem::path(PLENK_FIXTURES_DIR) / "vision-sheet.pdf");
  ASSERT_TRUE(drawing);
  ToolCtx ctx(sheet_doc(), std::move(*drawing), "gpt-4o",
              agent::ProviderConfig{server.base_url(), "gpt-4o", std::nullopt, 32000, true});
  DetectArgs args;
  args.targets = std::vector<DetectTarget>{{"Éclairage", "lamp symbol"}, {"Œil-de-bœuf", "round window"}};
  // A twentieth of the sheet each way is 360 x 240 pixels at 200 pixels per inch. That fits in one
  // tile, so the single queued reply is enough, and all the boxes above lie inside it.
  args.region = render::RegionArg{0.1, 0.1, 0.05, 0.05};
  auto out = detect(ctx, args);
  ASSERT_TRUE(out) << out.error();
  EXPECT_NE(out->text.find("Swept 1 tile(s) on page 1. 6 raw find(s) → 5 after dedup."), std::string::npos)
      << out->text;
  EXPECT_NE(out->text.find("  Éclairage: +3 pending mark(s)\n  Œil-de-bœuf: +2 pending mark(s)\n"),
            std::string::npos)
      << out->text;
  std::vector<std::string> notes;
  for (const auto& name : {"Éclairage", "Œil-de-bœuf"}) {
    // A dash stands for a mark without a note, so that the position of each mark in the list is
    // kept.
    for (const Mark& m : marks_of(ctx, category_id(ctx, name))) notes.push_back(m.note.value_or("-"));
  }
  // Only the hedged labels, those with MAYBE or PARTIAL, leave a note, and the note is the label
  // as the model wrote it. A label that merely holds the key among other words, such as the third
  // box, gets none.
  EXPECT_EQ(notes, (std::vector<std::string>{"-", "ÉCLAIRAGE MAYBE", "-", "-", "œil-de-bœuf? PARTIAL"}));
}

TEST(DetectSweep, FindsTheLegendSymbol) {
  fake::VisionServer server;
  auto ctx = sheet_ctx(server, "gpt-4o");
  // The view shows the whole page at 2592 x 1728 pixels, so one pixel of the view is one point of
  // the sheet and the legend box can be given in points.
  const View legend = ctx.register_view(1, {0, 0, 1, 1}, 2592, 1728);
  DetectArgs args;
  args.category = "Outlets";
  args.legend_view = legend.id;
  // Takes in the red square that runs from 100 to 118 both ways, with 2 points of margin. No
  // symbol_hint is given, so the sample alone has to describe the symbol. The sample is itself the
  // first square of kRed and is marked like the others.
  args.legend_box = json::array({98, 98, 120, 120});
  auto out = detect(ctx, args);
  ASSERT_TRUE(out) << out.error();
  expect_one_mark_per_square(marks_of(ctx, category_id(ctx, "Outlets")), kRed);
  const auto labels = undo_labels(ctx);
  // Storing the legend is an undo step of its own, apart from the marks. It is searched for in the
  // whole stack because its position is not part of what is tested.
  EXPECT_NE(std::find(labels.begin(), labels.end(), "AI: legend"), labels.end());
}

TEST(DetectSweep, ReportsAFailingTileAndSavesTheRest) {
  fake::VisionScenario scenario;
  // Four replies go wrong in four ways, but only the HTTP error is counted as a failed tile in the
  // text below. The other three may cost finds without being reported as failures.
  scenario.faults = {{3, fake::VisionFault::Kind::Status, 500, {}},
                     {5, fake::VisionFault::Kind::Malformed, 0, {}},
                     {7, fake::VisionFault::Kind::Partial, 0, {}},
                     {9, fake::VisionFault::Kind::Prose, 0, {}}};
  fake::VisionServer server(scenario);
  auto ctx = sheet_ctx(server, "gpt-4o");
  DetectArgs args;
  args.category = "Outlets";
  args.symbol_hint = "red square";
  auto out = detect(ctx, args);
  ASSERT_TRUE(out) << out.error();
  EXPECT_NE(out->text.find("Swept 54 tile(s) on page 1 (1 failed: model server returned 500 Internal Server Error: "
                           "injected failure). "),
            std::string::npos)
      << out->text;
  const auto marks = marks_of(ctx, category_id(ctx, "Outlets"));
  // The result is a range because a spoilt tile may hold a square or none, and a square lost there
  // can still be found in the overlap of a neighbouring tile.
  EXPECT_GE(marks.size(), 8u);
  EXPECT_LE(marks.size(), 12u);
}

TEST(DetectSweep, CancelEndsRequestsInFlightAndWritesNoMarks) {
  fake::VisionScenario scenario;
  scenario.faults = {{0, fake::VisionFault::Kind::Stall, 0, {}}};
  fake::VisionServer server(scenario);
  auto ctx = sheet_ctx(server, "gpt-4o");
  // The flag has to be in place before the sweep starts on its own thread. After that only the
  // atomic value changes, not the pointer that the other thread reads.
  ctx.cancel = std::make_shared<std::atomic<bool>>(false);
  DetectArgs args;
  args.category = "Outlets";
  args.symbol_hint = "red square";
  auto running = std::async(std::launch::async, [&] { return detect(ctx, args); });
  // Waiting for two requests makes sure the cancel meets requests in flight and not a sweep that
  // has yet to begin.
  ASSERT_TRUE(server.wait_for_requests(2, 30s));
  ctx.cancel->store(true);
  // The stalled requests would hold the sweep for minutes; the cancel flag ends them.
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  auto out = running.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "cancelled");
  // No new tiles are handed out after the cancel, so the count stays near the size of the worker
  // pool and far below the 54 of a full sweep.
  EXPECT_LE(server.requests(), 6u);
  auto guard = ctx.doc->lock();
  EXPECT_TRUE(guard->data.marks.empty());
  // Other undo steps may remain from the preparation of the sweep; only a step that writes marks
  // is ruled out.
  for (const auto& s : guard->undo_stack) EXPECT_FALSE(s.label.starts_with("AI: detect"));
}

TEST(DetectSweep, ChecksItsArgumentsInOrder) {
  fake::VisionServer server;
  auto ctx = sheet_ctx(server, "gpt-4o");
  DetectArgs nine;
  nine.targets = std::vector<DetectTarget>(9, DetectTarget{"X", "red square"});
  EXPECT_EQ(detect(ctx, nine).error(), "at most 8 targets per sweep");
  DetectArgs none;
  // An empty list counts as no targets at all, and a symbol_hint without a category does not make
  // up for it.
  none.targets = std::vector<DetectTarget>{};
  none.symbol_hint = "red square";
  EXPECT_EQ(detect(ctx, none).error(), "give category (+ symbol_hint or legend) or targets");
  DetectArgs blank;
  blank.category = "Outlets";
  // Blanks alone count as no description.
  blank.symbol_hint = "   ";
  EXPECT_EQ(detect(ctx, blank).error(),
            "describe the symbol (symbol_hint) or point at its legend sample (legend_view + legend_box)");
  // All three refusals come before the first request, so a bad call costs no model time.
  EXPECT_EQ(server.requests(), 0u);
}

// ---- Trace ------------------------------------------------------------------------------------

TEST(TraceSweep, TracesKnownWallsInEachDialect) {
  for (const char* model : kModels) {
    SCOPED_TRACE(model);
    fake::VisionServer server;
    auto ctx = sheet_ctx(server, model);
    TraceArgs args;
    // The capital letter is deliberate input: the kind is compared without regard to letter case.
    args.kind = "Length";
    args.target = "green walls";
    auto out = trace(ctx, args);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(server.requests(), 24u);
    EXPECT_EQ(out->text,
              "Traced 4 shape(s) over 24 tile(s) (page has no scale — no values yet). Check the render: traced "
              "vertices are approximate — adjust or snap them before relying on the total.");
    auto guard = ctx.doc->lock();
    // Exactly four shapes, so a wall that is cut by a tile edge has to come back as one piece and
    // not as two.
    ASSERT_EQ(guard->data.measurements.size(), 4u);
    for (const auto& wall : kWalls) {
      const double drawn = std::hypot(wall.x1 - wall.x0, wall.y1 - wall.y0);
      const auto it = std::find_if(guard->data.measurements.begin(), guard->data.measurements.end(), [&](const auto& m) {
        // A wall is recognised by its first point, within 5 points each way. A trace that ran from
        // the other end would not be found.
        return std::abs(m.points.front().x * kW - wall.x0) < 5 && std::abs(m.points.front().y * kH - wall.y0) < 5;
      });
      ASSERT_NE(it, guard->data.measurements.end()) << "no trace of the wall at " << wall.x0 << ", " << wall.y0;
      EXPECT_EQ(it->type, MeasurementType::Length);
      // One percent is 3 points for the walls of 300 and 3.5 points for the one of 350.
      EXPECT_NEAR(geometry::polyline_length_px(it->points, kW, kH), drawn, drawn * 0.01);
    }
    EXPECT_EQ(guard->undo_stack.back().label, "AI: trace 4 shape(s)");
    EXPECT_EQ(out->images.size(), 1u);
  }
}

TEST(TraceSweep, ChecksTheKindAfterTheProvider) {
  fake::VisionServer server;
  auto ctx = sheet_ctx(server, "gpt-4o");
  TraceArgs args;
  args.kind = "Perimeter";
  args.target = "walls";
  EXPECT_EQ(trace(ctx, args).error(), "kind must be length or area, got perimeter");
  // Letters beyond ASCII are lower-cased too.
  args.kind = "ÉTENDUE";
  EXPECT_EQ(trace(ctx, args).error(), "kind must be length or area, got étendue");
  // The kind is still wrong here, and yet the missing provider is what gets reported, which shows
  // that the provider is checked first.
  ctx.vision.reset();
  EXPECT_EQ(trace(ctx, args).error(), "no model is configured for vision sweeps");
}

TEST(TraceSweep, NothingFoundWritesNothing) {
  fake::VisionServer server;
  auto ctx = sheet_ctx(server, "gpt-4o");
  TraceArgs args;
  // This kind gets past the check although the error text names only length and area.
  args.kind = "polygon";
  args.target = "orange rooms";
  auto out = trace(ctx, args);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->images.empty());
  EXPECT_EQ(out->text.substr(0, 35), "Traced 0 shape(s) over 24 tile(s) (");
  // A trace without finds adds no undo step, so the user's next undo does not run into an empty
  // one.
  EXPECT_TRUE(undo_labels(ctx).empty());
}

// ---- Calibrate --------------------------------------------------------------------------------

TEST(CalibrateSweep, SetsTheScaleFromPrintedDimensions) {
  for (const char* model : kModels) {
    SCOPED_TRACE(model);
    fake::VisionServer server;
    auto ctx = sheet_ctx(server, model);
    auto out = calibrate(ctx, {});
    ASSERT_TRUE(out) << out.error();
    // Both agree; the first resolved wins: the 10 ft crop held its whole span at once, the 20 ft one
    // needed the wider second pass.
    EXPECT_EQ(out->text,
              "Calibrated page 1 from \"10'-0\"\" = 10 ft (text layer; 2 candidate(s), 2 resolved). Cross-check "
              "against \"20'-0\"\": 0.0% — agrees.");
    auto guard = ctx.doc->lock();
    ASSERT_EQ(guard->data.page_scales.size(), 1u);
    const PageScale& s = guard->data.page_scales[0];
    EXPECT_EQ(s.unit, "ft");
    EXPECT_EQ(s.distance, 10);
    // 1/4" = 1'-0": 18 points per foot.
    EXPECT_NEAR(geometry::point_distance_px(s.p1, s.p2, kW, kH) / s.distance, 18.0, 18.0 * 0.005);
    EXPECT_EQ(guard->undo_stack.back().label, "AI: calibrate");
    EXPECT_EQ(guard->undo_stack.size(), 1u);
    EXPECT_TRUE(guard->data.measurements.empty());  // the check render's span never reaches the document
    EXPECT_EQ(out->images.size(), 1u);
  }
}

TEST(CalibrateSweep, KeepsAnExistingScaleUnlessToldToReplaceIt) {
  fake::VisionServer server;
  auto doc = sheet_doc();
  // The lock is a temporary that ends with this statement, so it is free again before calibrate
  // runs. The scale put in says 100 ft over half the page width, which is easy to tell from the 10
  // ft read from the sheet.
  doc->lock()->data.page_scales.push_back(PageScale{1, {0, 0}, {0.5, 0}, 100, "ft"});
  auto ctx = sheet_ctx(server, "gpt-4o", doc);
  EXPECT_EQ(calibrate(ctx, {}).error(), "page 1 already has a scale; pass replace: true to recalibrate");
  // An explicit false behaves like leaving the argument out.
  EXPECT_EQ(calibrate(ctx, CalibrateArgs{std::nullopt, false, std::nullopt}).error(),
            "page 1 already has a scale; pass replace: true to recalibrate");
  EXPECT_EQ(server.requests(), 0u);
  ASSERT_TRUE(calibrate(ctx, CalibrateArgs{std::nullopt, true, std::nullopt}));
  auto guard = ctx.doc->lock();
  // Still one entry: the new scale takes the place of the old one for that page and is not added
  // beside it.
  ASSERT_EQ(guard->data.page_scales.size(), 1u);
  EXPECT_EQ(guard->data.page_scales[0].distance, 10);
  EXPECT_EQ(calibrate(ctx, CalibrateArgs{2, true, std::nullopt}).error(),
            "page 2 does not exist (the drawing has 1 page)");
}

TEST(CalibrateSweep, UnpinnedDimensionsAreReportedNotWritten) {
  fake::VisionScenario scenario;
  scenario.faults = {{0, fake::VisionFault::Kind::Prose, 0, {}}};
  fake::VisionServer server(scenario);
  auto ctx = sheet_ctx(server, "gpt-4o");
  EXPECT_EQ(calibrate(ctx, {}).error(),
            "Found 2 dimension text(s) on page 1 (text layer) but couldn't pin down their endpoints. View a dimension "
            "and set_scale by hand.");
  EXPECT_EQ(server.requests(), 4u);  // two candidates, two passes
  EXPECT_TRUE(ctx.doc->lock()->data.page_scales.empty());
}

TEST(CalibrateSweep, SweepsForDimensionTextsWhenTheTextLayerHasNone) {
  fake::VisionServer server;
  auto drawing = Drawing::open(std::filesystem::path(PLENK_FIXTURES_DIR) / "layers.pdf");
  ASSERT_TRUE(drawing);
  ToolCtx ctx(std::make_shared<SharedDocument>(Document(TakeoffData{}, {{612, 792}}, "Ada")), std::move(*drawing),
              "gpt-4o", agent::ProviderConfig{server.base_url(), "gpt-4o", std::nullopt, 32000, true});
  EXPECT_EQ(calibrate(ctx, {}).error(),
            "No readable dimension annotations found on page 1. Set the scale by hand: view a dimension, then "
            "set_scale with its two arrowhead points and value.");
  // 612 x 792 points at 150 dpi in tiles of 1000 pixels: 2 x 2.
  const auto prompts = server.prompts();
  // The page is 1275 x 1650 pixels, more than one tile each way. Four is also the total, because
  // without any text found there are no endpoints to ask for.
  ASSERT_EQ(prompts.size(), 4u);
  EXPECT_NE(prompts[0].find("Find every DIMENSION TEXT in it"), std::string::npos);
}

}  // namespace
}  // namespace plenk::tools::vision
