/*
 * Turns point pairs that a model picked on a view into page scales, scale checks and followed
 * lines. A picked point goes from view coordinates to page fractions and may then be moved onto
 * drawn line work; lengths come from those fractions and the page size in points. The two setters
 * check their input first and then replace the old scales of the affected pages in one `ctx.edit`,
 * while the check only reads under the document lock. Following a line changes the takeoff only
 * when a category is named.
 */
#include "agent/tools/scale.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "agent/tools/items.hpp"
#include "agent/tools/render.hpp"
#include "agent/tools/text.hpp"
#include "core/geometry.hpp"
#include "core/time.hpp"
#include "core/units.hpp"
#include "core/utf8.hpp"

namespace plenk::tools::scale {
namespace {

constexpr double kSnapTolerancePt = 6.0;
// A short span magnifies picking errors: on 10 pt of paper, an end that is 1 pt off already shifts
// the scale by 10 %.
constexpr double kMinSpanPt = 10.0;
// In percent of the expected value; the closing text of `set_scale` names the same 3 % in words,
// so both change together.
constexpr double kAgreementPercent = 3.0;
// The error text of `follow_line` repeats this 12 as a literal.
constexpr double kFollowRadiusPt = 12.0;
constexpr double kJoinTolerancePt = 0.75;
// `unit_code` accepts exactly these, and `set_scale` lists them in this order when it refuses a
// unit.
constexpr std::array<std::string_view, 5> kUnits{"ft", "in", "m", "cm", "mm"};

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The unit code of a unit word ("Feet", " ft ", "'", "\"", "metres"...), or none outside the five codes.
std::optional<std::string> unit_code(std::string_view text) {
  // Trimmed and lower-cased first, so " FT " is already the code "ft" and needs none of the
  // mappings below.
  const std::string word = text::ascii_lower(utf8::trim_spaces(text));
  std::string code = word;
  if (word == "feet" || word == "foot" || word == "'") code = "ft";
  if (word == "inch" || word == "inches" || word == "\"") code = "in";
  if (word == "meter" || word == "metre" || word == "meters" || word == "metres") code = "m";
  // Words that no mapping touched arrive here unchanged: "cm" passes, "yards" gives none.
  if (std::find(kUnits.begin(), kUnits.end(), code) == kUnits.end()) return std::nullopt;
  return code;
}

struct Snapped {
  Point p1, p2;
  std::string note;  // empty, or a sentence starting with a blank
};

// Both calibration points moved onto the page's line work within 6 points, when there is line work.
Snapped snap_pair(ToolCtx& ctx, std::uint32_t page, Point p1, Point p2) {
  // A missing or empty index is no error here, unlike in `follow_line`: on a scanned sheet the
  // points are used just as they were read.
  auto index = ctx.snap_index(page);
  if (!index || (*index)->empty()) return {p1, p2, {}};
  const auto fitted = snap::fit_points(**index, {p1, p2}, kSnapTolerancePt);
  std::string note;
  // One moved end is enough for the note; the other is then reported as 0.0.
  if (fitted.distances[0] > 0 || fitted.distances[1] > 0) {
    note = fmt::format(" Endpoints snapped to line work (moved {:.1f} / {:.1f} pt).", fitted.distances[0],
                       fitted.distances[1]);
  }
  return {fitted.points[0], fitted.points[1], std::move(note)};
}

// The two points of a check read off a view, snapped unless asked not to.
Result<std::pair<View, Snapped>> read_pair(ToolCtx& ctx, const std::string& view_id, const nlohmann::json& a,
                                           const nlohmann::json& b, std::optional<bool> snap) {
  auto v = ctx.view(view_id);
  if (!v) return fail(v.error());
  auto p1 = view_point_to_page(*v, a);
  if (!p1) return fail(p1.error());
  auto p2 = view_point_to_page(*v, b);
  if (!p2) return fail(p2.error());
  Snapped pair{*p1, *p2, {}};
  // Snapping is on unless the call says false. The view is still needed for its page here, so it
  // is moved out only in the return below.
  if (snap.value_or(true)) pair = snap_pair(ctx, v->page, *p1, *p2);
  return std::pair{std::move(*v), std::move(pair)};
}

}  // namespace

// Works on code points rather than bytes, because the typographic quotes and primes take several
// bytes in UTF-8. Preset labels and the asked name both pass through here, so a label with spaces
// and curly quotes still equals one typed plainly.
std::string norm(std::string_view text) {
  std::u32string out;
  for (char32_t c : utf8::decode(text)) {
    if (utf8::is_space(c)) continue;
    if (c == 0x2018 || c == 0x2019 || c == 0x2032) c = U'\'';
    if (c == 0x201C || c == 0x201D || c == 0x2033) c = U'"';
    out.push_back(c);
  }
  return text::ascii_lower(utf8::encode(out));
}

// Checks unit, distance and span before the edit, so a refused call leaves the old scale of the
// page in place.
Result<ToolOutput> set_scale(ToolCtx& ctx, SetScaleArgs args) {
  auto v = ctx.view(args.view);
  if (!v) return fail(v.error());
  const auto unit = unit_code(args.unit);
  if (!unit) {
    return fail("unit must be one of " + text::quoted_list(std::vector<std::string>(kUnits.begin(), kUnits.end())));
  }
  // Written as a negation so that NaN is refused along with zero and negative distances.
  if (!(args.distance > 0)) return fail("distance must be positive");
  auto read = read_pair(ctx, args.view, args.p1, args.p2, args.snap);
  if (!read) return fail(read.error());
  const std::uint32_t page = v->page;
  const auto& [p1, p2, note] = read->second;

  const auto [w, h] = ctx.page_size(page);
  const double span = geometry::point_distance_px(p1, p2, w, h);
  // A span of exactly 10 points read off a view may come out a hair shorter after the conversions.
  if (!(span >= kMinSpanPt - 1e-9)) {
    return fail(fmt::format(
        "the two points are only {:.1f} pt apart — pick the dimension's two arrowhead/tick points, not the text", span));
  }
  bool replaced = false;
  {
    // Asked before the edit, which removes the old entry; the block ends the lock before
    // `ctx.edit` runs.
    auto guard = ctx.doc->lock();
    replaced = guard->data.scale_for(page) != nullptr;
  }
  const PageScale scale{page, p1, p2, args.distance, *unit};
  ctx.edit("AI: set scale", [&](TakeoffData& data) {
    // Removes every scale entry of the page, so exactly the new one remains for it.
    std::erase_if(data.page_scales, [&](const PageScale& s) { return s.page == page; });
    data.page_scales.push_back(scale);
  });

  // Feet of building per inch of paper, for the answer only. With 20 ft over 360 pt: 360 / 72 = 5
  // inches, 20 / 5 = 4, written as 1" = 4.0'.
  const double factor = units::length_factor(*unit, "ft").value_or(1.0);
  const double paper_inches = span / 72.0;
  const double feet_per_inch = paper_inches > 0 ? args.distance * factor / paper_inches : 0.0;
  ToolOutput out;
  out.text = fmt::format(
      "Scale {} on page {}: {} {} over {:.1f} pt of paper ≈ 1\" = {:.1f}' ({}).{} Now check it: measure a DIFFERENT "
      "printed dimension with check_scale — agreement within ~3% means it holds.",
      replaced ? "replaced" : "set", page, text::plain(args.distance), *unit, span, feet_per_inch,
      args.label.value_or("no label"), note);

  // The calibrated span is shown as a plain length drawn into the render alone: it never enters the shared
  // takeoff, its history, its change counter or a save made meanwhile.
  Measurement probe;
  probe.id = new_id("probe");
  probe.page = page;
  probe.type = MeasurementType::Length;
  probe.points = {p1, p2};
  // The scale is already stored at this point, so a failed render only leaves the image out.
  if (auto image = render::evidence(ctx, page, {probe.id}, "set_scale", {probe})) {
    out.images.push_back(std::move(*image));
  }
  return out;
}

Result<ToolOutput> check_scale(ToolCtx& ctx, CheckScaleArgs args) {
  auto read = read_pair(ctx, args.view, args.p1, args.p2, args.snap);
  if (!read) return fail(read.error());
  const std::uint32_t page = read->first.page;
  const auto& [p1, p2, note] = read->second;

  // Held until the return, because `scale` points into the guarded data.
  auto guard = ctx.doc->lock();
  const auto [w, h] = page_size_of(*guard, page);
  // Looked up at the midpoint of the pair, so that spot decides which scale measures the whole
  // span.
  const PageScale* scale = guard->data.scale_at(page, (p1.x + p2.x) / 2, (p1.y + p2.y) / 2);
  if (!scale) return fail("this page has no scale yet");
  const auto per_point = geometry::scale_units_per_px(*scale, w, h);
  if (!per_point) return fail("the page scale is degenerate");
  // Units per point times points: a scale of 20 ft over 360 pt makes a span of 180 pt measure
  // 10.000 ft.
  const double measured = *per_point * geometry::point_distance_px(p1, p2, w, h);
  std::string text = fmt::format("Measured {:.3f} {} under the current scale.{}", measured, scale->unit, note);
  // A missing, zero or negative expectation skips the comparison, which also keeps the division
  // below defined. The expected value is taken in the unit of the scale, without conversion.
  // Measuring 9.8 against 10 gives 2.0 % and passes; an error of exactly 3 % passes too.
  if (args.expected && *args.expected > 0) {
    const double error = std::abs(measured - *args.expected) / *args.expected * 100;
    text += fmt::format(" Expected {} → error {:.1f}% ({}).", text::plain(*args.expected), error,
                        error > kAgreementPercent ? "DOES NOT AGREE — recheck the points or the scale"
                                                  : "scale verified");
  }
  return ToolOutput{std::move(text), {}};
}

Result<ToolOutput> set_scale_preset(ToolCtx& ctx, PresetArgs args) {
  const std::string key = norm(args.preset);
  // Lets 1/4"=1'-0" and 1/4"=1' match by dropping the zero inches from both sides. It expects text
  // that `norm` has already stripped of blanks and curly quotes.
  auto without_foot_zero = [](std::string s) {
    for (auto at = s.find("-0\""); at != std::string::npos; at = s.find("-0\"")) s.erase(at, 3);
    return s;
  };
  const ScalePreset* preset = nullptr;
  std::vector<std::string_view> names;
  // Runs to the end even after a match, since `names` must be complete for the error text; the
  // first matching preset wins.
  for (const ScalePreset& p : ScalePreset::all()) {
    names.push_back(p.label);
    const std::string name = norm(p.label);
    if (!preset && (name == key || without_foot_zero(name) == without_foot_zero(key))) preset = &p;
  }
  if (!preset) return fail(fmt::format("unknown preset '{}'. Known: {}", args.preset, fmt::join(names, ", ")));

  std::vector<std::uint32_t> pages;
  // With `all_pages` the `page` argument is neither used nor checked. Pages count from 1.
  if (args.all_pages.value_or(false)) {
    for (int p = 1; p <= ctx.drawing.page_count(); ++p) pages.push_back(static_cast<std::uint32_t>(p));
  } else {
    auto checked = ctx.check_page(args.page);
    if (!checked) return fail(checked.error());
    pages.push_back(*checked);
  }
  std::vector<PageScale> scales;
  {
    auto guard = ctx.doc->lock();
    // Each page gets its own scale, computed from its width, as sheets in one document may differ
    // in size.
    for (std::uint32_t p : pages) scales.push_back(preset->to_page_scale(p, page_size_of(*guard, p).first));
  }
  ctx.edit("AI: scale preset", [&](TakeoffData& data) {
    std::erase_if(data.page_scales, [&](const PageScale& s) {
      return std::find(pages.begin(), pages.end(), s.page) != pages.end();
    });
    data.page_scales.insert(data.page_scales.end(), scales.begin(), scales.end());
  });
  return ToolOutput{fmt::format("Set {} on {} page(s). A printed scale only holds if the sheet is printed at full "
                                "size — verify with check_scale on a printed dimension.",
                                preset->label, pages.size()),
                    {}};
}

Result<ToolOutput> follow_line(ToolCtx& ctx, FollowArgs args) {
  auto v = ctx.view(args.view);
  if (!v) return fail(v.error());
  auto p = view_point_to_page(*v, args.point);
  if (!p) return fail(p.error());
  const std::uint32_t page = v->page;
  auto index = ctx.snap_index(page);
  // Without line work there is nothing to follow, so a failed index ends the call here.
  if (!index) return fail(index.error());
  if ((*index)->empty()) {
    return fail("no drawing lines on this page (scanned sheet) — trace the run with add_measurements instead");
  }
  const auto hit = (*index)->nearest(p->x, p->y, kFollowRadiusPt);
  if (!hit) return fail("no drawing line within 12 pt of that point");
  std::vector<Point> run = (*index)->follow(hit->segment, kJoinTolerancePt);

  double paper = 0;
  std::optional<std::pair<double, std::string>> real;
  {
    auto guard = ctx.doc->lock();
    const auto [w, h] = page_size_of(*guard, page);
    paper = geometry::polyline_length_px(run, w, h);
    // The scale is looked up at the picked point and applied to the whole run, even where the run
    // leads elsewhere on the page.
    if (const PageScale* scale = guard->data.scale_at(page, p->x, p->y)) {
      if (auto per_point = geometry::scale_units_per_px(*scale, w, h)) real = {*per_point * paper, scale->unit};
    }
  }
  // A run of n points has n - 1 segments; the test keeps an empty run from wrapping around in
  // unsigned arithmetic.
  const std::size_t segments = run.size() < 2 ? 0 : run.size() - 1;
  ToolOutput out;
  out.text = fmt::format("Followed {} segment(s) from that point until a fork or gap: {:.1f} pt of paper{}.", segments,
                         paper, real ? fmt::format(" = {:.2f} {}", real->first, real->second) : " (no scale yet)");
  // Without a category the call is a pure measurement: no edit and no image.
  if (!args.add_to) return out;

  auto category = items::resolve_category(ctx, *args.add_to, CategoryKind::Length, true, std::nullopt);
  if (!category) return fail(category.error());
  Measurement m;
  m.id = new_id("ms");
  m.page = page;
  m.type = MeasurementType::Length;
  m.points = std::move(run);
  m.category_id = *category;
  m.label = args.label;
  m.source = Source::Ai;
  m.meta = items::ai_meta();
  // Copied because the measurement is moved away in the edit, while the answer and the render
  // still need its id.
  const std::string id = m.id;
  ctx.edit("AI: follow line", [&](TakeoffData& data) { data.measurements.push_back(std::move(m)); });
  out.text += fmt::format(" Saved as {} in {}.", id, *args.add_to);
  if (auto image = render::evidence(ctx, page, {id}, "follow_line")) out.images.push_back(std::move(*image));
  return out;
}

}  // namespace plenk::tools::scale
