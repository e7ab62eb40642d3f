/*
 * Feeds JSON argument values to the argument decoder of the tools and compares the outcome with
 * "ok" or the exact error sentence. A lookup table maps a tool name to a function that hides the
 * tool's own record type, so one list of rows can mix tools whose arguments differ. Cases start as
 * JSON text or as built JSON values, pass through parse and come back as a single string. Tests
 * that care about decoded field values call parse directly and look at the record. No tool is run
 * here, so no document or drawing is needed.
 */
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "agent/tools/dispatch.hpp"
#include "agent/tools/items.hpp"
#include "agent/tools/pages.hpp"
#include "agent/tools/render.hpp"
#include "agent/tools/scale.hpp"
#include "agent/tools/vision.hpp"

namespace plenk::tools {
namespace {

using nlohmann::json;

// Decodes the arguments of a tool; "ok" when they decode.
using Check = std::function<std::string(json)>;

// Ties a record type to a plain function from JSON to text. The decoded record is dropped and only
// success is reported, so a look at field values needs a direct call to parse.
template <class R>
Check check(std::string_view name) {
  // The closure stores a string_view, not a copy, so the name must outlive it. The string literals
  // passed in records() last for the whole program; a temporary std::string would leave the view
  // dangling.
  return [name](json args) {
    auto decoded = parse<R>(name, std::move(args));
    return decoded ? std::string("ok") : decoded.error();
  };
}

// Builds the table on first use and hands out the same object afterwards. The transparent
// comparator std::less<> lets contains() take the string_view names from tool_names() without
// first making a std::string.
const std::map<std::string, Check, std::less<>>& records() {
  // The name stands twice in an entry: as the key used for lookup and as the text that parse puts
  // into its errors. The two must agree, or the error rows of that tool fail on their prefix.
  static const std::map<std::string, Check, std::less<>> all = {
      {"view", check<render::ViewArgs>("view")},
      {"read_items", check<items::ReadItemsArgs>("read_items")},
      {"find_items_at", check<items::FindArgs>("find_items_at")},
      {"add_marks", check<items::AddMarksArgs>("add_marks")},
      {"add_measurements", check<items::AddMeasurementsArgs>("add_measurements")},
      {"update_items", check<items::UpdateItemsArgs>("update_items")},
      {"delete_items", check<items::DeleteArgs>("delete_items")},
      {"create_category", check<items::CreateCategoryArgs>("create_category")},
      {"update_category", check<items::UpdateCategoryArgs>("update_category")},
      {"summary", check<items::SummaryArgs>("summary")},
      {"add_annotation", check<items::AnnotationArgs>("add_annotation")},
      {"set_scale", check<scale::SetScaleArgs>("set_scale")},
      {"set_scale_preset", check<scale::PresetArgs>("set_scale_preset")},
      {"check_scale", check<scale::CheckScaleArgs>("check_scale")},
      {"calibrate", check<vision::CalibrateArgs>("calibrate")},
      {"detect", check<vision::DetectArgs>("detect")},
      {"trace", check<vision::TraceArgs>("trace")},
      {"read_text", check<pages::ReadTextArgs>("read_text")},
      {"search_text", check<pages::SearchArgs>("search_text")},
      {"set_hidden_layers", check<pages::HiddenLayersArgs>("set_hidden_layers")},
      {"follow_line", check<scale::FollowArgs>("follow_line")},
      {"set_viewport", check<pages::ViewportArgs>("set_viewport")},
  };
  return all;
}

struct Row {
  const char* tool;
  // Kept as text because spelling matters: 2.0 and 1e3 must reach the decoder as floating point
  // numbers although both are whole.
  const char* args;  // JSON text of the arguments value
  // Compared in full, so a change of wording, quoting or backticks in an error breaks the row.
  const char* expected;
};

// Every tool but get_drawing (which takes no record) has a record.
TEST(ToolArguments, EveryDispatchedToolHasARecord) {
  // Catches a tool that was added to the dispatcher without an entry in the table.
  for (std::string_view name : tool_names()) {
    if (name == "get_drawing") continue;
    EXPECT_TRUE(records().contains(name)) << name;
  }
  // Covers the opposite direction: an entry for a name the dispatcher does not know passes the
  // loop unnoticed but raises this count.
  EXPECT_EQ(records().size(), 22u);
}

// Rows also fix which of several mistakes is reported. [2.5,1] has a bad first element and one
// element too many, and the answer is the type error, so elements are decoded from the left before
// the surplus is looked at. With [null,1] the first element is fine and the length error appears.
// The same holds for check_scale with "x" in fourth place and a sixth value.
TEST(ToolArguments, DecodeToTheModelFacingTexts) {
  // Integer limits are tested at their edge: 4294967295 is 2^32 - 1, the largest u32, and
  // 4294967296 is refused, while 18446744073709551615 is 2^64 - 1 and still fits a usize. An
  // integer out of range is an invalid value. A number written with a fraction or an exponent is
  // an invalid type, even when it is whole.
  const Row rows[] = {
      // Absent and null values, the three forms.
      {"summary", "null", "ok"},
      {"summary", "{}", "ok"},
      {"summary", "[null]", "ok"},
      {"summary", R"({"page":null})", "ok"},
      {"summary", "[]", "bad arguments for summary: invalid length 0, expected struct SummaryArgs with 1 element"},
      {"summary", "[null,1]", "bad arguments for summary: invalid length 2, expected fewer elements in array"},
      {"summary", "[2.5,1]", "bad arguments for summary: invalid type: floating point `2.5`, expected u32"},
      // Whole numbers.
      {"summary", R"({"page":2.0})", "bad arguments for summary: invalid type: floating point `2.0`, expected u32"},
      {"summary", R"({"page":1e3})", "bad arguments for summary: invalid type: floating point `1000.0`, expected u32"},
      {"summary", R"({"page":-1})", "bad arguments for summary: invalid value: integer `-1`, expected u32"},
      {"summary", R"({"page":4294967296})",
       "bad arguments for summary: invalid value: integer `4294967296`, expected u32"},
      {"summary", R"({"page":4294967295})", "ok"},
      {"summary", R"({"page":"2"})", R"(bad arguments for summary: invalid type: string "2", expected u32)"},
      {"summary", R"({"page":true})", "bad arguments for summary: invalid type: boolean `true`, expected u32"},
      {"summary", R"({"page":{}})", "bad arguments for summary: invalid type: map, expected u32"},
      {"summary", R"({"page":[1]})", "bad arguments for summary: invalid type: sequence, expected u32"},
      {"summary", R"({"page":"a\"b\n\t\\"})",
       R"(bad arguments for summary: invalid type: string "a\"b\n\t\\", expected u32)"},
      {"summary", R"({"page":"\u0001é"})",
       R"(bad arguments for summary: invalid type: string "\u{1}é", expected u32)"},
      // Counts.
      {"read_text", R"({"limit":18446744073709551615})", "ok"},
      {"read_text", R"({"limit":-5})", "bad arguments for read_text: invalid value: integer `-5`, expected usize"},
      {"read_text", R"({"limit":2.5})",
       "bad arguments for read_text: invalid type: floating point `2.5`, expected usize"},
      {"read_items", R"({"offset":"3"})", R"(bad arguments for read_items: invalid type: string "3", expected usize)"},
      // Real numbers, flags, texts, lists.
      {"check_scale", R"({"view":"v1","p1":[1,2],"p2":[3,4],"expected":12})", "ok"},
      {"check_scale", R"({"view":"v1","p1":[1,2],"p2":[3,4],"expected":"12"})",
       R"(bad arguments for check_scale: invalid type: string "12", expected f64)"},
      {"check_scale", R"({"view":"v1","p1":[1,2],"p2":[3,4],"snap":1})",
       "bad arguments for check_scale: invalid type: integer `1`, expected a boolean"},
      {"find_items_at", R"({"view":3})", "bad arguments for find_items_at: invalid type: integer `3`, expected a string"},
      {"search_text", R"({"query":null})", "bad arguments for search_text: invalid type: null, expected a string"},
      {"set_hidden_layers", R"({"hidden":null})",
       "bad arguments for set_hidden_layers: invalid type: null, expected a sequence"},
      {"set_hidden_layers", R"({"hidden":"Walls"})",
       R"(bad arguments for set_hidden_layers: invalid type: string "Walls", expected a sequence)"},
      {"view", R"({"categories":["a",1,null]})", "bad arguments for view: invalid type: integer `1`, expected a string"},
      // Key order: the first bad key in byte order, then the first missing field in declaration order.
      {"view", R"({"zoom_view":5,"page":-1})", "bad arguments for view: invalid value: integer `-1`, expected u32"},
      {"set_scale", "{}", "bad arguments for set_scale: missing field `view`"},
      {"set_scale", R"({"view":"v1","unit":"ft"})", "bad arguments for set_scale: missing field `p1`"},
      {"set_scale", R"({"distance":"far"})",
       R"(bad arguments for set_scale: invalid type: string "far", expected f64)"},
      {"set_scale", R"({"view":"v1","p1":null,"p2":{"x":1},"distance":3,"unit":"ft"})", "ok"},
      {"set_scale", R"({"view":"v1","p1":[1,2],"p2":[3,4],"distance":null,"unit":"ft"})",
       "bad arguments for set_scale: invalid type: null, expected f64"},
      // Unknown keys are ignored, whatever they hold.
      {"view", R"({"_raw":"not json","unknown":[1,{"a":null}]})", "ok"},
      // Argument texts: one level is unwrapped; text that is not JSON counts as null.
      {"delete_items", R"("{\"ids\":[\"a\"]}")", "ok"},
      {"delete_items", R"("[[\"a\",\"b\"]]")", "ok"},
      {"delete_items", R"("{\"ids\":[\"a\"]} trailing")", "bad arguments for delete_items: missing field `ids`"},
      {"delete_items", R"("not json")", "bad arguments for delete_items: missing field `ids`"},
      {"delete_items", R"("\"x\"")", R"(bad arguments for delete_items: invalid type: string "x", expected struct DeleteArgs)"},
      {"delete_items", R"("5")", "bad arguments for delete_items: invalid type: integer `5`, expected struct DeleteArgs"},
      // Anything but an object, an array or null is not a record.
      {"view", "5", "bad arguments for view: invalid type: integer `5`, expected struct ViewArgs"},
      {"view", "false", "bad arguments for view: invalid type: boolean `false`, expected struct ViewArgs"},
      {"calibrate", "-2.5", "bad arguments for calibrate: invalid type: floating point `-2.5`, expected struct CalibrateArgs"},
      // Positional forms must give every field, optional ones too.
      {"view", "[null,null,null,null,null,null,null,null,null,null]", "ok"},
      {"view", "[1]", "bad arguments for view: invalid length 1, expected struct ViewArgs with 10 elements"},
      {"check_scale", R"(["v1",[1,2],[3,4],null,null])", "ok"},
      {"check_scale", R"(["v1",[1,2],[3,4],null,null,7])",
       "bad arguments for check_scale: invalid length 6, expected fewer elements in array"},
      {"check_scale", R"(["v1",[1,2],[3,4],"x",null,7])",
       R"(bad arguments for check_scale: invalid type: string "x", expected f64)"},
      {"trace", R"(["length","walls",null,null,null,null,null])",
       "bad arguments for trace: invalid length 7, expected struct TraceArgs with 8 elements"},
      {"follow_line", R"("[\"v1\"]")",
       "bad arguments for follow_line: invalid length 1, expected struct FollowArgs with 4 elements"},
      {"set_scale_preset", R"([null,"1:100",null])", "ok"},
      {"set_scale_preset", R"([null,null,null])",
       "bad arguments for set_scale_preset: invalid type: null, expected a string"},
      {"set_viewport", R"([null,null,[0,0,1,1],"Here"])", "ok"},
      // Nested records, in either form, with their own names.
      {"view", R"({"region":{"x":0,"y":0,"w":1}})", "bad arguments for view: missing field `h`"},
      {"view", R"({"region":[0,0,1]})",
       "bad arguments for view: invalid length 3, expected struct RegionArg with 4 elements"},
      {"view", R"({"region":"whole"})",
       R"(bad arguments for view: invalid type: string "whole", expected struct RegionArg)"},
      {"view", R"({"region":{"x":0,"y":0,"w":1,"h":"1"}})",
       R"(bad arguments for view: invalid type: string "1", expected f64)"},
      {"add_measurements", R"({"view":"v1","items":[{"type":"length"}]})",
       "bad arguments for add_measurements: missing field `points`"},
      {"add_measurements", R"({"view":"v1","items":[["length",[[1,2],[3,4]]]]})",
       "bad arguments for add_measurements: invalid length 2, expected struct MeasurementArg with 6 elements"},
      {"add_measurements", R"({"view":"v1","items":[["length",[[1,2],[3,4]],null,null,null,true]]})", "ok"},
      {"add_measurements", R"({"view":"v1","items":5})",
       "bad arguments for add_measurements: invalid type: integer `5`, expected a sequence"},
      {"add_measurements", R"({"view":"v1","items":[null]})",
       "bad arguments for add_measurements: invalid type: null, expected struct MeasurementArg"},
      {"add_measurements", R"({"view":"v1","items":[{"type":"area","points":[],"closed":"yes"},{"type":1}]})",
       R"(bad arguments for add_measurements: invalid type: string "yes", expected a boolean)"},
      {"update_items", R"({"items":[{"id":"m1","box":null,"points":null,"depth":2}]})", "ok"},
      {"update_items", R"({"items":[{"id":"m1","points":[1,null,"x"]}]})", "ok"},
      {"update_items", R"({"items":[{"id":"m1","points":7}]})",
       "bad arguments for update_items: invalid type: integer `7`, expected a sequence"},
      {"detect", R"({"targets":[{"category":"a"}]})", "bad arguments for detect: missing field `hint`"},
      {"detect", R"({"targets":[["a"]]})",
       "bad arguments for detect: invalid length 1, expected struct DetectTarget with 2 elements"},
      {"detect", R"({"targets":[["a","round"]],"legend_box":"anything"})", "ok"},
      {"add_marks", R"({"view":"v1","boxes":[[1,2,3,4],{"box_2d":[1,2,3,4]},null],"category":"Door"})", "ok"},
      {"add_annotation", R"(["v1","cloud",null,null,null,null])", "ok"},
      {"add_annotation", R"(["v1","cloud",null,null,null,null,null])",
       "bad arguments for add_annotation: invalid length 7, expected fewer elements in array"},
      {"create_category", R"({"kind":"area"})", "bad arguments for create_category: missing field `name`"},
      {"update_category", R"({"category":"a","legend_box":[1,2]})", "ok"},
  };
  for (const Row& row : rows) {
    // Rows whose text is a quoted string become a JSON string here; the unwrapping happens later,
    // inside parse. For the row "5" with its quotes, this line yields a string and parse turns it
    // into the integer 5, which is then refused as not being a record. Malformed row text throws
    // and so fails the test.
    const json args = json::parse(row.args);
    // at() throws for a tool without an entry. Tool and arguments are streamed because the rows
    // have no names of their own.
    EXPECT_EQ(records().at(row.tool)(args), row.expected) << row.tool << " " << row.args;
  }
}

// A string argument is bounded by its kind: names, ids, views and a search query 4 KiB, free text 64 KiB, each
// name of a list too. A refused or mistyped value is named by its start only.
TEST(ToolArguments, StringsBeyondTheirKindsBoundAreRefusedAndNamedByTheirStart) {
  // Exactly at the limit for names, so this is the longest one that still decodes.
  const std::string name_max(4096, 'q');
  // The é takes two bytes in UTF-8, so the text is 4098 bytes long and crosses the limit with its
  // last character.
  const std::string name_over = std::string(4096, 'e') + "\u00e9";  // a character across the bound counts whole
  const std::string text_max(65536, 't');
  // One byte more than text_max, so the pair pins the limit for free text exactly.
  const std::string text_over(65537, 't');
  // A refusal for length quotes the first 32 characters. The ellipsis stands outside the closing
  // quote, which sets a cut value apart from one that itself ends in an ellipsis.
  const std::string start_e = "\"" + std::string(32, 'e') + "\"…";
  const std::string start_t = "\"" + std::string(32, 't') + "\"…";
  struct Case {
    const char* tool;
    // A JSON value and not text, since the long strings are built at run time. Some rows spell out
    // json::array or json::object, because nlohmann turns a braced list of pairs that start with a
    // string into an object and other lists into an array.
    json args;
    std::string expected;
  };
  // The last two rows show that length is checked before type. A page of 65537 letters is refused
  // as longer than 4096 bytes although a page is a number. One of 100 letters is under that limit,
  // so it gets the type error, which quotes 64 characters and not 32. The positional row for
  // search_text shows that the error names `query` even though the array holds no key.
  const std::vector<Case> cases = {
      {"search_text", {{"query", name_max}}, "ok"},
      {"search_text", {{"query", name_over}},
       "bad arguments for search_text: `query` is longer than 4096 bytes: " + start_e},
      {"search_text", json::array({name_over}),
       "bad arguments for search_text: `query` is longer than 4096 bytes: " + start_e},
      {"set_hidden_layers", json::object({{"hidden", json::array({"A", name_over})}}),
       "bad arguments for set_hidden_layers: `hidden` is longer than 4096 bytes: " + start_e},
      {"delete_items", json::object({{"ids", json::array({name_max})}}), "ok"},
      {"add_annotation", {{"view", "v1"}, {"kind", "text"}, {"box", {0, 0, 1, 1}}, {"text", text_max}}, "ok"},
      {"add_annotation", {{"view", "v1"}, {"kind", "text"}, {"box", {0, 0, 1, 1}}, {"text", text_over}},
       "bad arguments for add_annotation: `text` is longer than 65536 bytes: " + start_t},
      {"update_items", json::object({{"items", json::array({json::object({{"id", "a"}, {"note", text_over}})})}}),
       "bad arguments for update_items: `note` is longer than 65536 bytes: " + start_t},
      {"summary", {{"page", text_over}},
       "bad arguments for summary: `page` is longer than 4096 bytes: " + start_t},
      {"summary", {{"page", std::string(100, 'p')}},
       "bad arguments for summary: invalid type: string \"" + std::string(64, 'p') + "\"…, expected u32"},
  };
  for (const Case& c : cases) {
    // The arguments are left out of the message; some of them are larger than 64 KiB.
    EXPECT_EQ(records().at(c.tool)(c.args), c.expected) << c.tool;
  }
}

// Both texts describe the same view. The named form has its keys out of declaration order, at the
// top and inside region. The positional form follows that order: page, region, zoom_view,
// zoom_box, categories, show_marks, then three nulls and max_px. The four region numbers differ
// from one another, so a swap of two of them would fail a check.
TEST(ToolArguments, NamedAndPositionalFormsDecodeAlike) {
  auto named = parse<render::ViewArgs>(
      "view", json::parse(R"({"max_px":900,"zoom_box":[1,"2",null],"zoom_view":"v2","page":0,
                             "region":{"h":0.5,"w":0.25,"x":0.1,"y":0.2},"categories":["Doors"],"show_marks":false})"));
  auto positional = parse<render::ViewArgs>(
      "view", json::parse(R"([0,[0.1,0.2,0.25,0.5],"v2",[1,"2",null],["Doors"],false,null,null,null,900])"));
  // ASSERT stops the test here, since the loop below dereferences both results and may do so only
  // when they hold a record.
  ASSERT_TRUE(named) << named.error();
  ASSERT_TRUE(positional) << positional.error();
  for (const render::ViewArgs* a : {&*named, &*positional}) {
    EXPECT_EQ(a->page, 0u);
    ASSERT_TRUE(a->region);
    // Exact comparison works because the JSON text and the C++ literal spell the same decimal and
    // so round to the same double.
    EXPECT_EQ(a->region->x, 0.1);
    EXPECT_EQ(a->region->y, 0.2);
    EXPECT_EQ(a->region->w, 0.25);
    EXPECT_EQ(a->region->h, 0.5);
    EXPECT_EQ(a->zoom_view, "v2");
    // zoom_box stays raw JSON: its mix of number, text and null passes decoding unchanged.
    EXPECT_EQ(a->zoom_box, json::parse(R"([1,"2",null])"));
    EXPECT_EQ(a->categories, std::vector<std::string>{"Doors"});
    EXPECT_EQ(a->show_marks, false);
    // Left out of the named form and null in the positional one, with the same outcome.
    EXPECT_FALSE(a->show_measurements);
    EXPECT_FALSE(a->hidden_layers);
    EXPECT_EQ(a->max_px, 900u);
  }
}

// For a required field, null and absence differ. p1 takes a value of any kind, so its null is
// kept, whereas leaving p1 out is a missing field and a null distance, which must be a number, is
// a type error. For an optional field such as snap, both mean that nothing was given.
TEST(ToolArguments, NullMeansAbsentOnlyWhereTheFieldIsOptional) {
  auto scale_args = parse<scale::SetScaleArgs>(
      "set_scale", json::parse(R"({"view":"v1","p1":null,"p2":[1,2],"distance":3,"unit":"ft","snap":null})"));
  ASSERT_TRUE(scale_args) << scale_args.error();
  EXPECT_TRUE(scale_args->p1.is_null());  // a required value of any kind keeps its null
  EXPECT_EQ(scale_args->distance, 3.0);   // an integer is a real number too
  EXPECT_FALSE(scale_args->snap);

  // The same rule one level down, for a record inside a list.
  auto patch = parse<items::UpdateItemsArgs>("update_items",
                                             json::parse(R"({"items":[{"id":"a","box":null,"points":[null]}]})"));
  ASSERT_TRUE(patch) << patch.error();
  // Guards the index access that follows.
  ASSERT_EQ(patch->items.size(), 1u);
  EXPECT_FALSE(patch->items[0].box);  // an optional value given as null is absent
  ASSERT_TRUE(patch->items[0].points);
  EXPECT_EQ(patch->items[0].points->size(), 1u);  // list elements of any kind keep theirs
}

// json::parse settles the duplicate before the decoder runs: the second value replaces the first,
// so the text "x" is gone and causes no type error.
TEST(ToolArguments, ADuplicateKeyKeepsItsLastValue) {
  auto args = parse<items::SummaryArgs>("summary", json::parse(R"({"page":"x","page":4})"));
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->page, 4u);
}

}  // namespace
}  // namespace plenk::tools
