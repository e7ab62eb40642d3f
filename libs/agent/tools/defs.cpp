/*
 * Builds the catalogue of drawing tools: for each one a name, an instruction text for the model
 * and a JSON Schema of its arguments. Small helpers make schema fragments, a second group gives
 * the location arguments that many tools share one wording, and `def` wraps the parts into a
 * `ToolDef`. The tools hinge on `view`, which returns an image with an id; later calls pass that
 * id together with numbers read off the image. Property names have to equal the JSON keys of the
 * argument records, because the decoder passes over keys it does not know.
 */
#include "agent/tools/defs.hpp"

#include <initializer_list>
#include <utility>

namespace plenk::tools::defs {
namespace {

using json = nlohmann::json;

// nlohmann/json reads a braced list as an object when each element is a pair starting with a
// string, so this gives {"type": "number"} for "number", not a nested array.
json typed(std::string_view type) { return json{{"type", type}}; }

json described(std::string_view type, std::string_view description) {
  return json{{"type", type}, {"description", description}};
}

json one_of(std::initializer_list<std::string_view> values) {
  json out = typed("string");
  // Set to an array first, so that `push_back` appends to a list. The values "length" and "area"
  // give {"type": "string", "enum": ["length", "area"]}.
  out["enum"] = json::array();
  for (std::string_view v : values) out["enum"].push_back(v);
  return out;
}

json array_of(json items) { return json{{"type", "array"}, {"items", std::move(items)}}; }

// The description lands on the array and leaves that of its elements alone: `boxes` in add_marks
// says one box per symbol, while each box in it still carries the text of `bx`.
json array_of(json items, std::string_view description) {
  json out = array_of(std::move(items));
  out["description"] = description;
  return out;
}

// An element object of an array argument: no description and no additionalProperties.
json object_of(json properties, std::initializer_list<std::string_view> required) {
  // Filled by `push_back` because a braced pair of strings such as {"type", "points"} could be
  // taken for a key and its value inside a larger list. It also keeps an empty list as [].
  json names = json::array();
  for (std::string_view r : required) names.push_back(r);
  return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(names)}};
}

json numbers(std::uint64_t count, std::string_view description) {
  // Equal minimum and maximum fix the length: with a count of 4, arrays of 3 or 5 numbers do not
  // satisfy the schema.
  return json{{"type", "array"},
              {"items", typed("number")},
              {"minItems", count},
              {"maxItems", count},
              {"description", description}};
}

}  // namespace

// A box means something only together with the view it was read from, since the convention is kept
// per view and `view_box_to_page` does the conversion to page fractions. A model that converted
// the numbers itself would have them converted twice, hence the firm wording.
json bx() {
  return numbers(4,
                 "4 numbers exactly as you read them off that view's image, in the convention its caption states "
                 "(never page fractions, never converted)");
}

// The counterpart of `bx` for a single location, converted by `view_point_to_page`; polylines and
// polygons are arrays of it.
json pt() { return numbers(2, "2 numbers exactly as read off that view's image, in its caption's convention"); }

// Unlike `bx` this needs no view, because it is already in page fractions: x 0.5, y 0, w 0.5, h 1
// is the right half of the page. It suits coarse areas that the model picks without having read an
// image.
json region() {
  json out = described("object", "Part of the page as fractions 0-1 of the full page (x, y = top-left).");
  out["properties"] = json{{"x", typed("number")}, {"y", typed("number")}, {"w", typed("number")},
                           {"h", typed("number")}};
  // Four plain strings in braces become a JSON array, as the first element is not itself a pair.
  out["required"] = {"x", "y", "w", "h"};
  return out;
}

// The id is what ties numbers to an image: `ToolCtx::register_view` hands it out and
// `ToolCtx::view` looks it up again.
json view_id() { return described("string", R"(View id (e.g. "v3") of the render the locations were read from.)"); }

// Used by the tools that render or sweep, where hiding applies to the one call; set_hidden_layers
// is the lasting, shared counterpart and does not use this text.
json layers() { return array_of(typed("string"), "PDF layer names to hide for this call only."); }

// Closes the top-level object to other keys, whereas the element objects from `object_of` say
// nothing about them. `properties` has to be a JSON object even for a tool without arguments, so
// callers pass `json::object()`; a default-made value would be written as null.
ToolDef def(std::string_view name, std::string_view description, json properties,
            const std::vector<std::string_view>& required) {
  json names = json::array();
  for (std::string_view r : required) names.push_back(r);
  json parameters = json::object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  parameters["required"] = std::move(names);
  parameters["additionalProperties"] = false;
  return ToolDef{std::string(name), std::string(description), std::move(parameters)};
}

// Builds a new list on each call, in the order of the calls below. A new tool needs its entry
// here, and its `required` names have to appear among its properties.
std::vector<ToolDef> definitions() {
  std::vector<ToolDef> out;
  // Matches the number of entries below; it only saves reallocations, so a further tool works
  // without changing it.
  out.reserve(23);

  // Takes no arguments: the schema has {} as properties and [] as required.
  out.push_back(def("get_drawing",
                    "Overview of the loaded drawing: pages (labels, paper sizes, scale set or not, item counts), "
                    "takeoff items (categories) with counts, PDF layers and which are hidden.",
                    json::object(), {}));

  // The area can be given in two ways, `region` alone or `zoom_view` with `zoom_box`, or left out
  // for the whole page. For that reason nothing is required, and the description explains which
  // way is coarse and which is precise.
  out.push_back(def(
      "view",
      "Render part of a page with the takeoff drawn on it (numbered badges per item) and look at it. Returns the "
      "image with a view id; every location you hand back to other tools is read off a view and passed with its "
      "id. Whole sheets are unreadable at full-page scale: zoom with region (page fractions, coarse) or zoom_view + "
      "zoom_box (a box read off an earlier view, precise).",
      json{{"page", described("integer", "1-based page (default: the page the user is on).")},
           {"region", region()},
           {"zoom_view", view_id()},
           {"zoom_box", bx()},
           {"categories", array_of(typed("string"), "Only draw these items (ids or names).")},
           {"show_marks", typed("boolean")},
           {"show_measurements", typed("boolean")},
           {"show_annotations", typed("boolean")},
           {"hidden_layers", layers()},
           {"max_px", described("integer", "Long edge of the render (default 2000, capped for the model).")}},
      {}));

  // `offset` reaches what lies beyond the 200 items of one answer; the other arguments narrow the
  // list.
  out.push_back(def("read_items", "List takeoff items (200 per call) with ids, badges, categories, status, values.",
                    json{{"page", typed("integer")},
                         {"category", typed("string")},
                         {"kind", one_of({"mark", "measurement", "annotation"})},
                         {"offset", typed("integer")}},
                    {}));

  // Either `box` or `point` gives the location, so neither is required by itself, but both depend
  // on `view`.
  out.push_back(def("find_items_at",
                    "Which items are at a location (box or point read off a view). Use it before correcting or "
                    "deleting: correct by LOCATION, never by badge number.",
                    json{{"view", view_id()}, {"box", bx()}, {"point", pt()}}, {"view"}));

  // `boxes` is an array of arrays, so one symbol is still given as [[a, b, c, d]]. One `view`
  // serves the whole call, which means that all boxes have to be read off the same image.
  out.push_back(def(
      "add_marks",
      "Mark counted symbols: one box per instance, read off a view. Saved as PENDING for the user to confirm. "
      "Duplicates of existing marks in the same category are skipped. Attaches a check render.",
      json{{"view", view_id()},
           {"boxes", array_of(bx(), "One box per symbol instance.")},
           {"category", described("string", R"(Takeoff item id or name (created if new), e.g. "Duplex outlet".)")},
           {"description", described("string", "What the symbol looks like (stored on a new item).")},
           {"note", typed("string")}},
      {"view", "boxes", "category"}));

  // Each item has its own type and points, but `view` stands outside the list, so the vertices of
  // all items come from one image. How many points a type takes, such as three for an angle, is
  // told in the description rather than in the schema.
  out.push_back(def(
      "add_measurements",
      "Measure lengths (polylines), perimeters, areas (polygons) or angles (3 points: arm, vertex, arm) with "
      "vertices read off a view. Values come from the page scale. snap: true fits vertices onto the drawing's own "
      "lines (vector PDFs).",
      json{{"view", view_id()},
           {"items", array_of(object_of(
                         json{{"type", one_of({"length", "perimeter", "area", "angle"})},
                              {"points", array_of(pt())},
                              {"label", typed("string")},
                              {"note", typed("string")},
                              {"depth", described("number", "Area only: depth in the scale unit (gives a volume).")}},
                         {"type", "points"}))},
           {"category", typed("string")},
           {"snap", typed("boolean")}},
      {"view", "items"}));

  // Here each item carries its own `view`, so one call can move items that were read off different
  // images. Only `id` is required: a change of status or note needs no location, while a new box
  // or new points need their view beside them.
  out.push_back(def("update_items",
                    "Change up to 50 items: move/resize (new box or points + the view they were read from), "
                    "recategorise, set status (pending|confirmed — only when the user asks), note, label, text, "
                    "depth.",
                    json{{"items", array_of(object_of(json{{"id", typed("string")},
                                                           {"view", view_id()},
                                                           {"box", bx()},
                                                           {"points", array_of(pt())},
                                                           {"category", typed("string")},
                                                           {"status", one_of({"pending", "confirmed"})},
                                                           {"note", typed("string")},
                                                           {"label", typed("string")},
                                                           {"text", typed("string")},
                                                           {"depth", typed("number")}},
                                                      {"id"}))}},
                    {"items"}));

  out.push_back(def("delete_items",
                    "Delete items by id (get ids from find_items_at or a view's index). Items the user locked are "
                    "kept.",
                    json{{"ids", array_of(typed("string"))}}, {"ids"}));

  // `kind` says what the category collects and differs from the types of add_measurements, which
  // also know perimeter and angle. `legend_view` and `legend_box` belong together, as the box is
  // read off that view.
  out.push_back(def("create_category", "Create a takeoff item (what is being counted or measured).",
                    json{{"name", typed("string")},
                         {"kind", one_of({"count", "length", "area"})},
                         {"color", described("string", "#RRGGBB")},
                         {"icon", typed("string")},
                         {"description", typed("string")},
                         {"legend_view", view_id()},
                         {"legend_box", bx()}},
                    {"name"}));

  // `category` picks the item to change and `name` is its new name, so a rename gives both. There
  // is no `kind` here, unlike in create_category.
  out.push_back(def("update_category", "Rename or restyle a takeoff item, or store where its legend symbol is.",
                    json{{"category", typed("string")},
                         {"name", typed("string")},
                         {"color", typed("string")},
                         {"icon", typed("string")},
                         {"description", typed("string")},
                         {"legend_view", view_id()},
                         {"legend_box", bx()}},
                    {"category"}));

  // The description sends the model here for its figures, so that totals come from the stored
  // takeoff and not from what it believes it saw in an image.
  out.push_back(def("summary",
                    "Totals per item and per page × item (counts, pending vs confirmed, summed lengths/areas), and "
                    "pages with no scale. Report numbers from here, never by counting yourself.",
                    json{{"page", typed("integer")}}, {}));

  // Which geometry is needed depends on `kind`: a rectangle takes a box, an arrow takes points,
  // and a callout takes a box and its tip point. A flat list of required names cannot say this, so
  // only `view` and `kind` are in it.
  out.push_back(def("add_annotation",
                    "Add a review markup (not a quantity): text box, callout (box + leader tip point), cloud, "
                    "rectangle, ellipse, line, arrow, polyline, polygon, highlight. Use for questions and flags to "
                    "the user.",
                    json{{"view", view_id()},
                         {"kind", one_of({"text", "callout", "cloud", "rectangle", "ellipse", "line", "arrow",
                                          "polyline", "polygon", "highlight"})},
                         {"box", bx()},
                         {"points", array_of(pt())},
                         {"text", typed("string")},
                         {"color", typed("string")}},
                    {"view", "kind"}));

  // The printed value is split into a plain number and a unit, so 12'-6" is given as distance 12.5
  // with unit ft. Both points share one `view`, which keeps them in one convention.
  out.push_back(def("set_scale",
                    "Set the page scale from a printed dimension: p1, p2 = the two arrowhead/tick points where the "
                    "dimension line meets its extension lines (NOT the ends of the text), read off a zoomed view; "
                    "distance + unit = the printed value. Points snap to line work by default. Then verify with "
                    "check_scale on a DIFFERENT dimension.",
                    json{{"view", view_id()},
                         {"p1", pt()},
                         {"p2", pt()},
                         {"distance", typed("number")},
                         {"unit", one_of({"ft", "in", "m", "cm", "mm"})},
                         {"label", typed("string")},
                         {"snap", typed("boolean")}},
                    {"view", "p1", "p2", "distance", "unit"}));

  // The first part is a raw string because the examples hold inch marks. It ends at the first `)`
  // directly followed by a quote, so example text must not contain that pair.
  out.push_back(def("set_scale_preset",
                    R"(Set a printed scale exactly from the sheet's paper size (e.g. 1/4" = 1'-0", 1" = 20', 1:100). )"
                    "Only valid if the PDF is at full print size — verify with check_scale.",
                    json{{"page", typed("integer")}, {"preset", typed("string")}, {"all_pages", typed("boolean")}},
                    {"preset"}));

  // Takes the same view and points as set_scale but writes nothing. With `expected` 20, a measured
  // 20.4 is 2% off and within the 3% that the description allows.
  out.push_back(def("check_scale",
                    "Measure between two points under the current scale without writing anything (measure-back "
                    "check). Give expected to get the error %; within ~3% the scale holds.",
                    json{{"view", view_id()},
                         {"p1", pt()},
                         {"p2", pt()},
                         {"expected", typed("number")},
                         {"snap", typed("boolean")}},
                    {"view", "p1", "p2"}));

  // Needs no view or points, because the tool finds the dimensions itself; set_scale is the way to
  // give them by hand.
  out.push_back(def("calibrate",
                    "Automatic scale: finds printed dimensions on the page (text layer, else a vision sweep), pins "
                    "their endpoints, sets the scale and cross-checks it against a second dimension.",
                    json{{"page", typed("integer")}, {"replace", typed("boolean")}, {"hidden_layers", layers()}},
                    {}));

  // One symbol is given by `category` with `symbol_hint` or a legend sample, several by `targets`,
  // where each element needs its own category and hint. The area has two forms as well, `page`
  // with `region` or `view` with `box`. Since every argument has an alternative, none is required.
  out.push_back(def(
      "detect",
      "Sweep for one symbol (or up to 8 at once via targets) across a page or region: the area is tiled at working "
      "resolution, each tile is read by the vision model, finds are deduplicated and saved as PENDING marks. "
      "Re-sweeping is safe (existing marks are skipped). Best with a legend sample (legend_view + legend_box); "
      "otherwise describe the symbol. Scope with page + region, or view (+ box).",
      json{{"category", typed("string")},
           {"symbol_hint", typed("string")},
           {"targets",
            array_of(object_of(json{{"category", typed("string")}, {"hint", typed("string")}}, {"category", "hint"}))},
           {"legend_view", view_id()},
           {"legend_box", bx()},
           {"page", typed("integer")},
           {"region", region()},
           {"view", view_id()},
           {"box", bx()},
           {"hidden_layers", layers()}},
      {}));

  // `target` describes what to look for and is required, while `category` only names where the
  // result goes. The two kinds decide the shape: length gives polylines, area gives polygons.
  out.push_back(def("trace",
                    "Vision trace of linear runs (kind length → polylines) or areas (kind area → polygons) matching "
                    "a description, across a page or region. Saved as measurements; vertices are approximate — "
                    "check and adjust.",
                    json{{"kind", one_of({"length", "area"})},
                         {"target", typed("string")},
                         {"category", typed("string")},
                         {"page", typed("integer")},
                         {"region", region()},
                         {"view", view_id()},
                         {"box", bx()},
                         {"hidden_layers", layers()}},
                    {"kind", "target"}));

  // The place is a page, a region of it, or a view with an optional box, so that text can be read
  // exactly where an image was hard to read.
  out.push_back(def("read_text",
                    "Read the PDF's own text (exact, with positions) on a page, a region, or the area of a view "
                    "(optionally a box in it). Title blocks, schedules, notes, dimension strings. CAD text drawn as "
                    "strokes has no text layer — read it from a view then.",
                    json{{"page", typed("integer")},
                         {"region", region()},
                         {"view", view_id()},
                         {"box", bx()},
                         {"limit", typed("integer")}},
                    {}));

  // `pages` is one string with ranges, so "1-5, 9" covers six pages. Neither it nor `query` is
  // among the free-text keys of `max_string_bytes`, so each is bounded at 4096 bytes.
  out.push_back(def("search_text", "Find text across pages (sheet numbers, tags, spec references).",
                    json{{"query", typed("string")},
                         {"pages", described("string", R"(e.g. "1-5, 9")")},
                         {"match_case", typed("boolean")},
                         {"whole_word", typed("boolean")},
                         {"limit", typed("integer")}},
                    {"query"}));

  // The list replaces the former one: to hide B while A stays hidden, the call gives both. It is
  // required so that showing all layers takes an explicit [] and not a forgotten argument.
  out.push_back(def("set_hidden_layers",
                    "Hide PDF layers for everyone (SHARED: the user sees it too). Give the complete list to hide; [] "
                    "shows all. For one sweep only, use hidden_layers on view/detect/trace instead.",
                    json{{"hidden", array_of(typed("string"))}}, {"hidden"}));

  // Takes a single start point and finds the rest of the run itself. Without `add_to` the length
  // is only reported.
  out.push_back(def("follow_line",
                    "From a point on a drawn line, follow the connected line work until a fork or gap (vector PDFs) "
                    "and report its length; add_to saves it as a length measurement.",
                    json{{"view", view_id()},
                         {"point", pt()},
                         {"add_to", described("string", "Category to save the run in.")},
                         {"label", typed("string")}},
                    {"view", "point"}));

  // The place is either a view or a page with an optional region, hence no required names.
  out.push_back(def("set_viewport", "Show the user where you are working (their viewer highlights it).",
                    json{{"view", view_id()}, {"page", typed("integer")}, {"region", region()}, {"label", typed("string")}},
                    {}));

  return out;
}

}  // namespace plenk::tools::defs
