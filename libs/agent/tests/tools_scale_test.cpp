// The scale tools and the follow-line tool, through the dispatcher on tools.pdf: dimensions at 1/4" = 1'-0"
// (18 points per foot) and line work of known topology.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "agent/tools/items.hpp"
#include "agent/tools/scale.hpp"
#include "core/units.hpp"
#include "tools_testing.hpp"

namespace plenk::tools {
namespace {

using namespace testing;

// Closing advice shared by the set_scale answers below, kept in one place because they are
// compared in full.
constexpr const char* kCheckIt =
    " Now check it: measure a DIFFERENT printed dimension with check_scale — agreement within ~3% means it holds.";

// A session on tools.pdf with the whole of page 1 registered as v1 (box_2d, points [y, x] on 0-1000).
struct Plan : Session {
  View v;
  // Renders page 1 first so that the id v1 exists for the tests, keeps a copy of that view for
  // at(), and then drains the event the render sent. Tests can therefore count their own events
  // from zero, and the next render gets the id v2.
  explicit Plan(SharedDoc doc = make_doc(), const char* pdf = "tools.pdf") : Session(pdf, "gemini-2.5-pro", std::move(doc)) {
    ok("view");
    v = *ctx.view("v1");
    drain();
  }
  // Takes points measured from the left and bottom edges of the sheet, whereas stored fractions
  // count y from the top. For example, y = 300 on the 792 point sheet is stored as 492 / 792.
  json at(double x_pt, double y_pt) const { return point_on(v, x_pt, y_pt); }
};

// The two ends span the full page width, which is 612 points, and stand for 612 feet, so lengths
// in points read directly as feet.
PageScale one_foot_per_point() { return PageScale{1, {0, 0}, {1, 0}, 612, "ft"}; }

TEST(SetScale, CalibratesFromADimensionAndReplacesThePagesScale) {
  Plan s;
  const auto before = s.changes();
  // Both points are given 2 points outside the ends of the dimension at x = 72 and 252, and
  // snapping pulls them back. The 180 points between them stand for 10 feet, so one inch of paper,
  // 72 points, is 4.0 feet.
  const ToolOutput out = s.ok("set_scale", {{"view", "v1"}, {"p1", s.at(70, 300)}, {"p2", s.at(254, 300)},
                                            {"distance", 10}, {"unit", "ft"}});
  EXPECT_EQ(out.text, std::string("Scale set on page 1: 10 ft over 180.0 pt of paper ≈ 1\" = 4.0' (no label). "
                                  "Endpoints snapped to line work (moved 2.0 / 2.0 pt).") +
                          kCheckIt);
  const TakeoffData t = s.takeoff();
  ASSERT_EQ(t.page_scales.size(), 1u);
  const PageScale& scale = t.page_scales[0];
  EXPECT_EQ(scale.page, 1u);
  EXPECT_NEAR(scale.p1.x, 72.0 / 612, 1e-6);
  EXPECT_NEAR(scale.p1.y, 492.0 / 792, 1e-6);
  EXPECT_NEAR(scale.p2.x, 252.0 / 612, 1e-6);
  EXPECT_NEAR(scale.p2.y, 492.0 / 792, 1e-6);
  EXPECT_EQ(scale.distance, 10);
  EXPECT_EQ(scale.unit, "ft");
  EXPECT_EQ(s.undo_labels(), std::vector<std::string>{"AI: set scale"});
  // A single change to the document shows that the span drawn in the check render was not written
  // and then removed again.
  EXPECT_EQ(s.changes(), before + 1);
  EXPECT_TRUE(t.measurements.empty());

  // One edit event and one look at the check render.
  const auto events = s.drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<agent::ev::Changed>(events[0]));
  EXPECT_EQ(std::get<agent::ev::Viewport>(events[1]).label, "Looking at v2");

  // Replaced, with a label and another unit word; still one scale for the page.
  const ToolOutput again = s.ok("set_scale", {{"view", "v1"}, {"p1", s.at(450, 400)}, {"p2", s.at(522, 400)},
                                              {"distance", 1}, {"unit", " Metres "}, {"label", "door width"},
                                              {"snap", false}});
  // 72 points are one inch of paper and stand for 1 m, which is about 3.3 feet. The unit word is
  // trimmed and matched without regard to case, and with snapping off the answer has no sentence
  // about moved endpoints.
  EXPECT_EQ(again.text,
            std::string("Scale replaced on page 1: 1 m over 72.0 pt of paper ≈ 1\" = 3.3' (door width).") + kCheckIt);
  EXPECT_EQ(s.takeoff().page_scales.size(), 1u);
  EXPECT_EQ(s.takeoff().page_scales[0].unit, "m");
  // Replacing a scale is a separate undo step, so undoing once brings back the first calibration.
  EXPECT_EQ(s.undo_labels(), (std::vector<std::string>{"AI: set scale", "AI: set scale"}));
}

TEST(SetScale, TheCheckRenderShowsTheSpanWithoutItEverEnteringTheDocument) {
  Plan s;
  // A reader that keeps looking at the shared takeoff while the tool runs, as the desktop program's autosave and
  // views do.
  std::atomic<bool> done = false;
  std::atomic<int> probes_seen = 0;
  std::atomic<int> looks = 0;
  // Each pass looks under the document lock, both at the current takeoff and at the stored undo
  // steps. The takeoff starts without measurements, so a measurement in an undo step can only be a
  // leak from the running tool.
  std::thread reader([&] {
    while (!done) {
      auto guard = s.ctx.doc->lock();
      for (const Measurement& m : guard->data.measurements) probes_seen += m.id.rfind("probe", 0) == 0 ? 1 : 0;
      for (const Snapshot& step : guard->undo_stack) probes_seen += step.data().measurements.empty() ? 0 : 1;
      ++looks;
      std::this_thread::yield();
    }
  });
  // The tool starts once the reader is looking, however late the machine lets that thread run.
  while (looks == 0) std::this_thread::yield();
  const ToolOutput out = s.ok("set_scale", {{"view", "v1"}, {"p1", s.at(72, 300)}, {"p2", s.at(252, 300)},
                                            {"distance", 10}, {"unit", "'"}});
  done = true;
  // The reader is joined before the first ASSERT, because a failed ASSERT returns from the test
  // and destroying a thread that is still joinable ends the program.
  reader.join();
  EXPECT_EQ(probes_seen.load(), 0);
  EXPECT_TRUE(s.takeoff().measurements.empty());
  ASSERT_EQ(s.undo_labels().size(), 1u);
  // The undo snapshot is checked too: a probe left there would come back into the document when
  // the user undoes the step.
  EXPECT_TRUE(s.ctx.doc->lock()->undo_stack.back().data().measurements.empty());

  ASSERT_EQ(out.images.size(), 1u);
  const ViewImage& image = out.images[0];
  EXPECT_EQ(image.caption.rfind("Check render after set_scale (changed items drawn bold). View v2 · page 1 (A-101) · ",
                                0),
            0u)
      << image.caption;
  // The span is drawn as a plain length measurement (#22D3EE) along the dimension line.
  const View check = *s.ctx.view("v2");
  EXPECT_EQ(check.page, 1u);
  // #22D3EE is 34, 211, 238. The limits leave room on every channel for edge pixels blended with
  // the paper.
  const auto cyan = [](Rgb c) { return c.r < 120 && c.g > 170 && c.b > 190; };
  const RgbaImage img = decoded(image);
  // The strip runs from x = 100 to 220 and from y = 297 to 303, a narrow band around the dimension
  // line at y = 300 that stays clear of both ends of the span.
  EXPECT_GT(count_in(img, check, {100.0 / 612, 1 - 303.0 / 792, 120.0 / 612, 6.0 / 792}, cyan), 30);
  // Without the probe nothing there is cyan.
  const ToolOutput plain = s.ok("view", {{"region", {check.region.x, check.region.y, check.region.w, check.region.h}}});
  // v3 shows the same region as the check render, now with the new scale stored, so the cyan
  // pixels came from the probe and not from the scale or the sheet.
  EXPECT_EQ(count_in(decoded(plain.images[0]), *s.ctx.view("v3"),
                     {100.0 / 612, 1 - 303.0 / 792, 120.0 / 612, 6.0 / 792}, cyan),
            0);
}

TEST(SetScale, ChecksEveryInputBeforeWriting) {
  Plan s;
  const json a = s.at(450, 400), b = s.at(500, 400);
  // Builds a call with one bad value at a time. Snapping is off so that the points are judged
  // exactly where they are given.
  auto args = [&](json p1, json p2, json distance, json unit) {
    return json{{"view", "v1"}, {"p1", std::move(p1)}, {"p2", std::move(p2)}, {"distance", std::move(distance)},
                {"unit", std::move(unit)}, {"snap", false}};
  };
  struct Case {
    json args;
    std::string error;
  };
  // Some cases carry two faults and so fix the order of the checks. An unknown view is reported
  // before the bad unit "yd", and a distance of 0 before a malformed point. The 1200 case lies
  // beyond the 1000 grid, and 9.9 points is just under the smallest accepted span.
  const Case cases[] = {
      {{{"view", "v5"}, {"p1", a}, {"p2", b}, {"distance", 1}, {"unit", "yd"}},
       "unknown view 'v5' (recent views: v1). Render with `view` first and pass the id shown in its caption."},
      {args(a, b, 1, "yd"), R"(unit must be one of ["ft", "in", "m", "cm", "mm"])"},
      {args(a, b, 1, "km"), R"(unit must be one of ["ft", "in", "m", "cm", "mm"])"},
      {args(json::array({1, 2, 3}), b, 0, "ft"), "distance must be positive"},
      {args(a, b, -5, "ft"), "distance must be positive"},
      {args(json::array({1, 2, 3}), b, 5, "ft"), "point must be [y, x] — got [1,2,3]"},
      {args(a, json::array({1200, 10}), 5, "ft"),
       "point [1200,10] is outside view v1 (its 0-1000 grid, pairs [y, x]). Read both points off that view's image; "
       "if the span runs off it, zoom out and view again."},
      {args(s.at(450, 400), s.at(459.9, 400), 5, "ft"),
       "the two points are only 9.9 pt apart — pick the dimension's two arrowhead/tick points, not the text"},
      {json{{"view", "v1"}, {"p1", a}, {"p2", b}, {"distance", 5}},
       "bad arguments for set_scale: missing field `unit`"},
  };
  for (const Case& c : cases) EXPECT_EQ(s.error("set_scale", c.args), c.error) << c.args.dump();
  // None of the refused calls may leave a scale, an undo step or an event behind.
  EXPECT_TRUE(s.takeoff().page_scales.empty());
  EXPECT_TRUE(s.undo_labels().empty());
  EXPECT_TRUE(s.drain().empty());
  // Ten points apart is enough.
  EXPECT_TRUE(s.call("set_scale", args(s.at(450, 400), s.at(460, 400), 5, "ft")));
}

TEST(SetScale, UnitWords) {
  Plan s;
  const std::pair<const char*, const char*> words[] = {{"Feet", "ft"}, {"  FT ", "ft"},   {"'", "ft"},
                                                       {"foot", "ft"}, {"\"", "in"},      {"Inches", "in"},
                                                       {"Metres", "m"}, {"meter", "m"},  {"cm", "cm"},
                                                       {"MM", "mm"}};
  // Every word calibrates the same page again and replaces its scale, so entry 0 is the one just
  // written.
  for (const auto& [word, code] : words) {
    auto out = s.call("set_scale", {{"view", "v1"}, {"p1", s.at(72, 300)}, {"p2", s.at(252, 300)}, {"distance", 3},
                                    {"unit", word}});
    ASSERT_TRUE(out) << word << ": " << out.error();
    EXPECT_EQ(s.takeoff().page_scales.at(0).unit, code) << word;
    // The text is searched from the colon on, because the first answer says "set" and the later
    // ones say "replaced".
    EXPECT_NE(out->text.find(fmt::format(": 3 {} over 180.0 pt", code)), std::string::npos) << out->text;
  }
}

TEST(CheckScale, MeasuresBackAgainstADifferentDimension) {
  Plan s;
  EXPECT_EQ(s.error("check_scale", {{"view", "v1"}, {"p1", s.at(72, 240)}, {"p2", s.at(162, 240)}}),
            "this page has no scale yet");
  s.ok("set_scale", {{"view", "v1"}, {"p1", s.at(72, 300)}, {"p2", s.at(252, 300)}, {"distance", 10}, {"unit", "ft"}});
  const auto changes = s.changes();
  s.drain();
  // Dimension B reads 5'-0".
  EXPECT_EQ(s.ok("check_scale", {{"view", "v1"}, {"p1", s.at(71, 240)}, {"p2", s.at(163, 240)}, {"expected", 5}}).text,
            "Measured 5.000 ft under the current scale. Endpoints snapped to line work (moved 1.0 / 1.0 pt). "
            "Expected 5 → error 0.0% (scale verified).");
  // Without snapping the points stay where they were read.
  EXPECT_EQ(s.ok("check_scale", {{"view", "v1"}, {"p1", s.at(71, 240)}, {"p2", s.at(163, 240)}, {"snap", false}}).text,
            "Measured 5.111 ft under the current scale.");
  // Checking leaves the document alone: the one undo step belongs to set_scale, and no event
  // reaches the viewer.
  EXPECT_EQ(s.changes(), changes);
  EXPECT_EQ(s.undo_labels().size(), 1u);
  EXPECT_TRUE(s.drain().empty());
}

TEST(CheckScale, VerdictViewportsAndDegenerateScales) {
  TakeoffData data;
  data.page_scales = {one_foot_per_point()};
  Viewport vp;
  vp.id = "vp1";
  vp.page = 1;
  vp.name = "Detail";
  // On the 612 by 792 sheet this viewport covers x from 367 to 551 points and, counted from the
  // bottom, y from 40 to 158. Spans at y = 100 therefore lie inside it and those at y = 400 above
  // it.
  vp.x = 0.6;
  vp.y = 0.8;
  vp.w = 0.3;
  vp.h = 0.15;
  vp.scale = PageScale{1, {0, 0}, {0.5, 0}, 3.06, "m"};  // 0.01 m per point
  data.viewports = {vp};
  Plan s(make_doc(data));
  // Both points share one y, so the length on paper is x1 - x0. A null expected value leaves the
  // argument out of the call altogether.
  auto check = [&](double x0, double x1, double y, json expected) {
    json args{{"view", "v1"}, {"p1", s.at(x0, y)}, {"p2", s.at(x1, y)}, {"snap", false}};
    if (!expected.is_null()) args["expected"] = expected;
    return s.ok("check_scale", args).text;
  };
  // 102.5 points measure 102.5 feet, 2.5% off the expected 100, which still passes. The next span
  // is off by 3.5% and fails, so the limit lies between the two.
  EXPECT_EQ(check(420, 522.5, 400, 100),
            "Measured 102.500 ft under the current scale. Expected 100 → error 2.5% (scale verified).");
  EXPECT_EQ(check(420, 523.5, 400, 100),
            "Measured 103.500 ft under the current scale. Expected 100 → error 3.5% (DOES NOT AGREE — recheck the "
            "points or the scale).");
  // An expected length of 0 gives no basis for a percentage and is treated as if it had not been
  // given.
  EXPECT_EQ(check(420, 520, 400, 0), "Measured 100.000 ft under the current scale.");
  EXPECT_EQ(check(420, 520, 400, nullptr), "Measured 100.000 ft under the current scale.");
  // Inside the viewport its own scale and unit apply.
  EXPECT_EQ(check(400, 500, 100, 1), "Measured 1.000 m under the current scale. Expected 1 → error 0.0% (scale verified).");

  {
    // The guard lives in its own block so that the document lock is released before the next tool
    // call.
    auto guard = s.ctx.doc->lock();
    // Both ends of the scale are the same point, so 10 feet would lie on zero points of paper and
    // no length can be derived from it.
    guard->edit("test", [](TakeoffData& d) { d.page_scales = {PageScale{1, {0.5, 0.5}, {0.5, 0.5}, 10, "ft"}}; });
  }
  EXPECT_EQ(s.error("check_scale", {{"view", "v1"}, {"p1", s.at(420, 400)}, {"p2", s.at(520, 400)}}),
            "the page scale is degenerate");
}

TEST(SetScalePreset, MatchesNamesLooselyAndSetsPages) {
  TakeoffData data;
  // Page 2 comes first in the list, so the test also shows that scales are found by page number
  // and not by position.
  data.page_scales = {PageScale{2, {0, 0}, {1, 0}, 10, "ft"}, one_foot_per_point()};
  Plan s(make_doc(data));
  const std::string tail = " A printed scale only holds if the sheet is printed at full size — verify with check_scale "
                           "on a printed dimension.";
  EXPECT_EQ(s.ok("set_scale_preset", {{"preset", "1/4\"=1'-0\""}}).text, "Set 1/4\" = 1'-0\" on 1 page(s)." + tail);
  const TakeoffData t = s.takeoff();
  ASSERT_EQ(t.page_scales.size(), 2u);
  EXPECT_EQ(t.page_scales[0].page, 2u);  // untouched
  const PageScale& quarter = t.page_scales[1];
  EXPECT_EQ(quarter.page, 1u);
  EXPECT_EQ(quarter.unit, "ft");
  // The preset's two ends are page fractions, so they are turned into points before comparing. A
  // quarter inch is 18 points and stands for one foot, which makes 1 / 18 foot per point.
  EXPECT_NEAR(quarter.distance / ((quarter.p2.x - quarter.p1.x) * 612), 1.0 / 18, 1e-12);
  EXPECT_EQ(s.undo_labels(), std::vector<std::string>{"AI: scale preset"});
  // A preset sends one event; unlike set_scale, it renders no check view. The drain also clears
  // the queue.
  ASSERT_EQ(s.drain().size(), 1u);
  // Dimension A then measures 10 feet.
  EXPECT_EQ(s.ok("check_scale", {{"view", "v1"}, {"p1", s.at(72, 300)}, {"p2", s.at(252, 300)}, {"expected", 10}}).text
                .rfind("Measured 10.000 ft under the current scale.", 0),
            0u);

  // Covers a missing inches part, curly quotes, prime signs and differing spaces. The answer names
  // the preset by its listed label, not by what was typed.
  const std::pair<const char*, const char*> names[] = {
      {"1/4\" = 1'", "1/4\" = 1'-0\""},       {"1/4” = 1’-0”", "1/4\" = 1'-0\""},
      {"1/4″ = 1′-0″", "1/4\" = 1'-0\""},      {"1 : 100", "1:100"},
      {"1\"=20'", "1\" = 20'"},                {"3\" = 1'-0\"", "3\" = 1'-0\""},
  };
  for (const auto& [given, name] : names) {
    // Page 0 is accepted and still sets a single page, rather than being refused like page 3
    // below.
    EXPECT_EQ(s.ok("set_scale_preset", {{"preset", given}, {"page", 0}}).text,
              fmt::format("Set {} on 1 page(s).{}", name, tail))
        << given;
  }
  std::vector<std::string> all;
  for (const ScalePreset& p : ScalePreset::all()) all.emplace_back(p.label);
  // The error for an unknown name lists every preset in order, so adding one changes this count as
  // well as that message.
  EXPECT_EQ(all.size(), 30u);
  EXPECT_EQ(s.error("set_scale_preset", {{"preset", "quarter inch"}}),
            fmt::format("unknown preset 'quarter inch'. Known: {}", fmt::join(all, ", ")));
  EXPECT_EQ(s.error("set_scale_preset", {{"preset", "1:100"}, {"page", 3}}),
            "page 3 does not exist (the drawing has 2 pages)");
  Session one("text.pdf");
  EXPECT_EQ(one.error("set_scale_preset", {{"preset", "1:100"}, {"page", 2}}),
            "page 2 does not exist (the drawing has 1 page)");
}

TEST(SetScalePreset, AllPagesInOneUndoStep) {
  Session s("set-12.pdf", "gemini-2.5-pro", make_doc({}, {}));
  // Page 40 does not exist in a 12 page set, but it is not looked at once all_pages is given.
  EXPECT_EQ(s.ok("set_scale_preset", {{"preset", "1:100"}, {"all_pages", true}, {"page", 40}}).text.rfind(
                "Set 1:100 on 12 page(s).", 0),
            0u);
  const TakeoffData t = s.takeoff();
  ASSERT_EQ(t.page_scales.size(), 12u);
  // The scales are expected in page order, entry p - 1 for page p, and 1:100 is stored in metres.
  for (std::uint32_t p = 1; p <= 12; ++p) {
    EXPECT_EQ(t.page_scales[p - 1].page, p);
    EXPECT_EQ(t.page_scales[p - 1].unit, "m");
  }
  EXPECT_EQ(s.undo_labels(), std::vector<std::string>{"AI: scale preset"});
}

TEST(PresetNames, NormalForm) {
  // Curly quotes and prime signs become plain ones, and white space is dropped, including the
  // no-break space, inside the name as well as at its ends.
  EXPECT_EQ(scale::norm(" 1/4\u201D \u00A0= 1\u2019-0\u2033 "), "1/4\"=1'-0\"");
  EXPECT_EQ(scale::norm("1 : 100"), "1:100");
  // Letters are lowered and a tab counts as white space.
  EXPECT_EQ(scale::norm("Quarter\tInch"), "quarterinch");
}

// A run is reported by its number of segments and its length on paper. Without a scale the length
// stays in points; with one, the real length follows.
TEST(FollowLine, FollowsConnectedLineWorkUntilAForkOrAGap) {
  Plan s;
  struct Case {
    double x, y;
    std::string text;
  };
  // The first two cases start 11 points apart and reach the same run, because the line nearest to
  // the point is followed even when the point is not on it.
  const Case cases[] = {
      {222, 700, "Followed 3 segment(s) from that point until a fork or gap: 300.0 pt of paper (no scale yet)."},
      {222, 711, "Followed 3 segment(s) from that point until a fork or gap: 300.0 pt of paper (no scale yet)."},
      {150, 600, "Followed 1 segment(s) from that point until a fork or gap: 150.0 pt of paper (no scale yet)."},
      {222, 560, "Followed 1 segment(s) from that point until a fork or gap: 80.0 pt of paper (no scale yet)."},
      {120, 450, "Followed 1 segment(s) from that point until a fork or gap: 100.0 pt of paper (no scale yet)."},
  };
  for (const Case& c : cases) {
    const ToolOutput out = s.ok("follow_line", {{"view", "v1"}, {"point", s.at(c.x, c.y)}});
    EXPECT_EQ(out.text, c.text) << c.x << "," << c.y;
    EXPECT_TRUE(out.images.empty());
  }
  // At y = 713 the point is 13 points from the run that passes y = 700, just beyond the reach of
  // 12, while 711 above was still within it.
  EXPECT_EQ(s.error("follow_line", {{"view", "v1"}, {"point", s.at(222, 713)}}),
            "no drawing line within 12 pt of that point");
  EXPECT_EQ(s.error("follow_line", {{"view", "v1"}, {"point", {1, 2, 3}}}), "point must be [y, x] — got [1,2,3]");
  // Tracing without add_to only reports: nothing is stored and the viewer is not told.
  EXPECT_EQ(s.changes(), 0u);
  EXPECT_TRUE(s.drain().empty());

  // Real lengths under the page's scale, or the viewport's at the given point.
  s.ok("set_scale_preset", {{"preset", "1/4\" = 1'-0\""}});
  // 300 points at 18 points per foot are 16.67 feet.
  EXPECT_EQ(s.ok("follow_line", {{"view", "v1"}, {"point", s.at(222, 700)}}).text,
            "Followed 3 segment(s) from that point until a fork or gap: 300.0 pt of paper = 16.67 ft.");
  {
    auto guard = s.ctx.doc->lock();
    guard->edit("test", [](TakeoffData& d) {
      Viewport vp;
      vp.id = "vp1";
      vp.page = 1;
      // The viewport covers x from 122 to 367 points and, counted from the bottom, y from 594 to
      // 752. The point (222, 700) lies inside it and (100, 700) to its left.
      vp.x = 0.2;
      vp.y = 0.05;
      vp.w = 0.4;
      vp.h = 0.2;
      // Half the page width is 306 points and stands for 3.06 m, so the 300 point run becomes 3.00
      // m.
      vp.scale = PageScale{1, {0, 0}, {0.5, 0}, 3.06, "m"};
      d.viewports.push_back(vp);
    });
  }
  EXPECT_EQ(s.ok("follow_line", {{"view", "v1"}, {"point", s.at(222, 700)}}).text,
            "Followed 3 segment(s) from that point until a fork or gap: 300.0 pt of paper = 3.00 m.");
  // The same run now reads in feet again. The starting point picks the scale, not the area that
  // the run passes through.
  EXPECT_EQ(s.ok("follow_line", {{"view", "v1"}, {"point", s.at(100, 700)}}).text,
            "Followed 3 segment(s) from that point until a fork or gap: 300.0 pt of paper = 16.67 ft.");
}

TEST(FollowLine, AScannedSheetHasNoLinesToFollow) {
  Session s("text.pdf");
  s.ok("view");
  EXPECT_EQ(s.error("follow_line", {{"view", "v1"}, {"point", {500, 500}}, {"add_to", "Walls"}}),
            "no drawing lines on this page (scanned sheet) — trace the run with add_measurements instead");
  // The missing line work is noticed before the "Walls" item would be created, so a failed call
  // leaves no empty category behind.
  EXPECT_TRUE(s.takeoff().categories.empty());
}

TEST(FollowLine, AddToSavesTheRunAsAPendingAgentLength) {
  TakeoffData data;
  Category walls;
  walls.id = "c1";
  walls.name = "Walls";
  walls.color = "#00AA00";
  walls.kind = CategoryKind::Length;
  data.categories = {walls};
  // 18 points stand for one foot, the same ratio as the quarter inch preset, written out directly.
  data.page_scales = {PageScale{1, {0, 0}, {18.0 / 612, 0}, 1, "ft"}};
  Plan s(make_doc(data));
  auto saved = s.call("follow_line", {{"view", "v1"}, {"point", s.at(222, 700)}, {"add_to", "walls"},
                                      {"label", "north wall"}});
  // Skips on this one message alone; another error still fails at the ASSERT below.
  if (!saved && saved.error() == "categories are not available in this build") {
    GTEST_SKIP() << "category resolution is not built yet";
  }
  ASSERT_TRUE(saved) << saved.error();
  const TakeoffData t = s.takeoff();
  ASSERT_EQ(t.measurements.size(), 1u);
  const Measurement& m = t.measurements[0];
  // The id is generated, so it is taken from the stored measurement. The item "Walls" is found
  // despite the small letter, while the answer repeats the name as typed.
  EXPECT_EQ(saved->text, fmt::format("Followed 3 segment(s) from that point until a fork or gap: 300.0 pt of paper = "
                                     "16.67 ft. Saved as {} in walls.",
                                     m.id));
  EXPECT_EQ(m.id.rfind("ms_", 0), 0u);
  EXPECT_EQ(m.category_id, "c1");
  EXPECT_EQ(m.type, MeasurementType::Length);
  EXPECT_FALSE(m.closed);
  // Three segments joined end to end have four points. The run is stored over its full length from
  // x = 72 to 372, although the starting point at 222 lies in the middle of it.
  EXPECT_EQ(m.points.size(), 4u);
  EXPECT_NEAR(m.points.front().x, 72.0 / 612, 1e-6);
  EXPECT_NEAR(m.points.back().x, 372.0 / 612, 1e-6);
  EXPECT_EQ(m.label, "north wall");
  EXPECT_EQ(m.source, Source::Ai);
  EXPECT_EQ(m.meta.author, "AI");
  // The value is optional, so its presence is asserted before it is read. It is held in feet: 300
  // / 18, about 16.667.
  ASSERT_TRUE(m.value);
  EXPECT_NEAR(*m.value, 300.0 / 18, 1e-6);
  EXPECT_EQ(s.undo_labels().back(), "AI: follow line");
  ASSERT_EQ(saved->images.size(), 1u);
  EXPECT_EQ(saved->images[0].caption.rfind("Check render after follow_line (changed items drawn bold). View v2 ", 0),
            0u);

  // A new item of that name is created first when there is none.
  auto created = s.call("follow_line", {{"view", "v1"}, {"point", s.at(150, 600)}, {"add_to", "Partitions"}});
  ASSERT_TRUE(created) << created.error();
  const TakeoffData after = s.takeoff();
  ASSERT_EQ(after.categories.size(), 2u);
  EXPECT_EQ(after.categories[1].name, "Partitions");
  // The second run must refer to the id of the category created in the same call, not to the
  // existing "Walls".
  EXPECT_EQ(after.measurements.at(1).category_id, after.categories[1].id);
  // This run is a single segment, so it has just its two ends.
  EXPECT_EQ(after.measurements.at(1).points.size(), 2u);
}

}  // namespace
}  // namespace plenk::tools
