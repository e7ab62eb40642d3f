/*
 * Answers the agent's questions about the open drawing (a JSON summary, text extraction, text
 * search) and carries out two actions, hiding layers and highlighting an area for the viewer.
 * Reading and highlighting first settle on a page and a region, taken from an earlier view or from
 * page fractions. The drawing supplies text and layer names, while counts, scales and categories
 * come from the document under its lock. Hiding layers is the one action here that edits the
 * document. Failures return as error text for the caller.
 */
#include "agent/tools/pages.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "agent/tools/text.hpp"
#include "core/pages.hpp"
#include "core/units.hpp"
#include "core/utf8.hpp"

namespace plenk::tools::pages {
namespace {

using nlohmann::json;

// Pages past this number are left out of the page list; the "pages" field still gives the full
// count.
constexpr std::uint32_t kListedPages = 400;
// The defaults apply when no limit is given, and a larger request is lowered to the maximum
// instead of being refused.
constexpr std::uint64_t kReadDefault = 400, kReadMax = 2000;
constexpr std::uint64_t kSearchDefault = 60, kSearchMax = 500;
constexpr double kPointsPerInch = 72.0;

// The unexpected value converts to a Result of whatever type the calling function returns, so
// helpers and handlers share one form of error.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

FracRect to_rect(const render::RegionArg& r) { return FracRect{r.x, r.y, r.w, r.h}; }

}  // namespace

Result<ToolOutput> get_drawing(ToolCtx& ctx) {
  // A negative page count becomes 0 here; cast directly it would wrap to a huge unsigned number.
  const auto count = static_cast<std::uint32_t>(std::max(ctx.drawing.page_count(), 0));
  const std::string file = utf8::encode(utf8::decode(ctx.drawing.path().filename().string()));

  // The lock is held until the function returns, because data refers into the document and the
  // keys of per_category are views of its strings.
  auto guard = ctx.doc->lock();
  const Document& doc = *guard;
  const TakeoffData& data = doc.data;

  // Both lists are tallied once up front, so the loops below only look their counts up. A page or
  // category without items gets 0 and 0 from operator[].
  std::map<std::uint32_t, std::pair<std::size_t, std::size_t>> per_page;  // marks, measurements
  std::map<std::string_view, std::pair<std::size_t, std::size_t>> per_category;
  for (const Mark& m : data.marks) {
    ++per_page[m.page].first;
    // An item without a category counts for its page only, so the category counts can add up to
    // less than the page counts.
    if (m.category_id) ++per_category[*m.category_id].first;
  }
  for (const Measurement& m : data.measurements) {
    ++per_page[m.page].second;
    if (m.category_id) ++per_category[*m.category_id].second;
  }

  json pages = json::array();
  for (std::uint32_t p = 1; p <= std::min(count, kListedPages); ++p) {
    const auto [w, h] = page_size_of(doc, p);
    json label = nullptr;
    // The label stays null when the lookup fails, when the page has none, or when it only repeats
    // the number: page 3 labelled "3" gives null, labelled "A-101" it gives "A-101".
    if (auto l = ctx.drawing.page_label(p); l && l->has_value() && **l != std::to_string(p)) label = **l;
    json scale = nullptr;
    if (const PageScale* s = data.scale_for(p)) scale = fmt::format("{} {} ref", units::short_decimal(s->distance), s->unit);
    const auto counts = per_page[p];
    // Sizes go from points to inches: 612 by 792 points is written as "8.5x11.0".
    pages.push_back({{"label", label},
                     {"marks", counts.first},
                     {"measurements", counts.second},
                     {"page", p},
                     {"scale", scale},
                     {"size_in", fmt::format("{:.1f}x{:.1f}", w / kPointsPerInch, h / kPointsPerInch)}});
  }
  json categories = json::array();
  for (const Category& c : data.categories) {
    const auto counts = per_category[c.id];
    categories.push_back({{"color", c.color},
                          {"description", c.description ? json(*c.description) : json(nullptr)},
                          {"id", c.id},
                          {"kind", json_text(c.kind.value_or(CategoryKind::Count))},
                          {"marks", counts.first},
                          {"measurements", counts.second},
                          {"name", c.name}});
  }
  json viewports = json::array();
  for (const Viewport& v : data.viewports) viewports.push_back({{"name", v.name}, {"page", v.page}});

  const json overview{{"annotations", data.annotations.size()},
                      {"categories", std::move(categories)},
                      {"current_page", ctx.page},
                      {"file", file},
                      {"hidden_layers", data.hidden_layers},
                      {"layers", ctx.drawing.layer_names()},
                      {"page_list", std::move(pages)},
                      {"pages", count},
                      {"viewports", std::move(viewports)}};
  // Written on one line. With the replace handler, malformed UTF-8 in a name or label becomes a
  // replacement character; the default handler would throw.
  std::string text = overview.dump(-1, ' ', false, json::error_handler_t::replace);
  // The note follows the JSON, so for a drawing of 450 pages the answer as a whole is text and not
  // one JSON value.
  if (count > kListedPages) text += fmt::format("\n(page list truncated to {} of {})", kListedPages, count);
  return ToolOutput{std::move(text), {}};
}

// A view settles both page and region, and args.page and args.region are then ignored. The box is
// read only together with a view, since its coordinates are in that view's units.
Result<ToolOutput> read_text(ToolCtx& ctx, ReadTextArgs args) {
  std::uint32_t page = 1;
  std::optional<FracRect> region;
  if (args.view) {
    auto v = ctx.view(*args.view);
    if (!v) return fail(v.error());
    page = v->page;
    region = v->region;
    if (args.box) {
      auto box = view_box_to_page(*v, *args.box);
      if (!box) return fail(box.error());
      // The box replaces the view's region, already converted to page fractions like every region
      // passed to text_runs.
      region = *box;
    }
  } else {
    auto checked = ctx.check_page(args.page);
    if (!checked) return fail(checked.error());
    page = *checked;
    if (args.region) region = to_rect(*args.region);
  }
  // No limit gives 400, 5000 is lowered to 2000, and 50 stays 50.
  const std::uint64_t limit = args.limit ? std::min(*args.limit, kReadMax) : kReadDefault;
  auto runs = ctx.drawing.text_runs(page, region, static_cast<std::size_t>(limit));
  if (!runs) return fail(runs.error().message());
  // An empty result counts as success, so the agent gets the hint to read a zoomed view and not an
  // error.
  if (runs->empty()) {
    return ToolOutput{fmt::format("No extractable text on page {}{}. Many CAD sheets draw text as line strokes (SHX "
                                  "fonts): read it from a zoomed view instead.",
                                  page, region ? " in that region" : ""),
                      {}};
  }
  std::string text = fmt::format(
      "{} text run(s) on page {} (positions are page fractions x,y of the run's top-left):\n", runs->size(), page);
  for (const search::TextRun& run : *runs) {
    text += fmt::format("[{:.3f},{:.3f}] {}\n", run.rect.x, run.rect.y, run.text);
  }
  return ToolOutput{std::move(text), {}};
}

// Hits are gathered page by page in the order of the page list until the limit is reached, so a
// low limit cuts off the later pages.
Result<ToolOutput> search_text(ToolCtx& ctx, SearchArgs args) {
  // Page text holds no NUL; the search engine would stop reading the query there and find its first part.
  if (args.query.find('\0') != std::string::npos)
    return fail("the query holds a NUL character, which no page text holds");
  const auto count = static_cast<std::uint32_t>(std::max(ctx.drawing.page_count(), 0));
  std::vector<std::uint32_t> pages;
  if (args.pages) {
    auto parsed = plenk::pages::parse_page_ranges(*args.pages, count);
    if (!parsed) return fail(parsed.error());
    pages = std::move(*parsed);
  } else {
    for (std::uint32_t p = 1; p <= count; ++p) pages.push_back(p);
  }
  const std::uint64_t limit = args.limit ? std::min(*args.limit, kSearchMax) : kSearchDefault;
  std::vector<search::Hit> hits;
  for (std::uint32_t p : pages) {
    // Stopping here keeps limit - hits.size() above zero for the next page: with a limit of 60 and
    // 45 hits so far, that page may add 15.
    if (hits.size() >= limit) break;
    auto found = ctx.drawing.search_page(p, args.query, args.match_case.value_or(false),
                                         args.whole_word.value_or(false), limit - hits.size());
    // An error on one page fails the whole search and drops the hits already gathered.
    if (!found) return fail(found.error().message());
    hits.insert(hits.end(), std::make_move_iterator(found->begin()), std::make_move_iterator(found->end()));
  }
  if (hits.empty()) {
    return ToolOutput{
        fmt::format("'{}' not found in the text layer (text drawn as strokes can't be searched).", args.query), {}};
  }
  std::string text = fmt::format("{} hit(s) for '{}':\n", hits.size(), args.query);
  for (const search::Hit& hit : hits) {
    text += fmt::format("page {} at x={:.3f} y={:.3f} w={:.3f} h={:.3f}: {}\n", hit.page, hit.rect.x, hit.rect.y,
                        hit.rect.w, hit.rect.h, hit.text);
  }
  return ToolOutput{std::move(text), {}};
}

// The given list replaces the hidden layers as a whole, so a layer left out is shown again and an
// empty list hides none.
Result<ToolOutput> set_hidden_layers(ToolCtx& ctx, HiddenLayersArgs args) {
  const std::vector<std::string> names = ctx.drawing.layer_names();
  if (names.empty()) return fail("this PDF has no layers");
  // The set holds views of the strings in names, which must stay unchanged while the set is in
  // use.
  const std::unordered_set<std::string_view> known(names.begin(), names.end());
  // Unknown names are all collected before anything is edited, so one wrong name leaves the
  // document as it was and the error lists every wrong one.
  std::vector<std::string> unknown;
  for (const std::string& name : args.hidden) {
    if (!known.contains(name)) unknown.push_back(name);
  }
  if (!unknown.empty()) {
    return fail(fmt::format("unknown layer(s): {}. Layers: {}", text::quoted_list(unknown), text::quoted_list(names)));
  }
  {
    // The lock ends with this block, before the layers are synced and the event goes out.
    auto guard = ctx.doc->lock();
    guard->edit("AI: layers", [&](TakeoffData& data) { data.hidden_layers = args.hidden; });
  }
  // The tools' own drawing follows at once; the event goes out only once it does.
  if (auto synced = ctx.sync_layers(std::nullopt); !synced) return fail(synced.error());
  ctx.edited();
  return ToolOutput{fmt::format("Hidden layers set to {}. This is shared: the user sees the same layers.",
                                text::quoted_list(args.hidden)),
                    {}};
}

// Sends the viewer an event and leaves the document alone. As in read_text, a view wins over page
// and region; with neither view nor region the whole page is shown.
Result<ToolOutput> set_viewport(ToolCtx& ctx, ViewportArgs args) {
  std::uint32_t page = 1;
  FracRect region{0, 0, 1, 1};
  if (args.view) {
    auto v = ctx.view(*args.view);
    if (!v) return fail(v.error());
    page = v->page;
    region = v->region;
  } else {
    auto checked = ctx.check_page(args.page);
    if (!checked) return fail(checked.error());
    page = *checked;
    if (args.region) region = to_rect(*args.region);
  }
  ctx.emit(agent::ev::Viewport{page, region.x, region.y, region.w, region.h, args.label.value_or("Working here")});
  return ToolOutput{"Shown to the user.", {}};
}

}  // namespace plenk::tools::pages
