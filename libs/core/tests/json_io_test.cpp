/*
 * Pins down the JSON reader and writer for takeoff files: exact output text, exact error text with
 * line and column, and what survives a read followed by a write. Most tests feed a literal through
 * `error_of` or `rewrite`, then compare the result with a literal, passing pretty output through
 * `squeeze` so that indentation drops out. `kRoot` and `kMarkBody` are fragments with known
 * lengths, which lets an expected column be counted by hand. The tests share only constants, so
 * they can run in any order; the closing round trip takes its data from `rich_takeoff`.
 */
#include "core/json_io.hpp"

#include "rich_takeoff.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace plenk;

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A successful read yields a sentinel instead of an empty string, so a test expecting an error
// fails with a readable difference.
template <class T>
std::string error_of(std::string_view text) {
  auto r = json_io::read<T>(text);
  if (r) return "(read without error)";
  return r.error().text();
}

// Both halves report failure in the returned text, each under its own prefix. A table row
// therefore shows whether reading or writing went wrong, without the caller touching an
// expected-style result.
template <class T>
std::string rewrite(std::string_view text) {
  auto r = json_io::read<T>(text);
  if (!r) return "(error) " + r.error().text();
  auto w = json_io::write(*r);
  if (!w) return "(write error) " + w.error().text();
  return *w;
}

// The compact body of the pretty text: easier to compare in tables.
std::string squeeze(const std::string& pretty) {
  std::string out;
  // Spaces and newlines may be dropped only outside string literals; without this flag a name such
  // as "a b" would lose its space. An error text returned by `rewrite` passes through here too,
  // and shows up with its unquoted spaces removed.
  bool in_string = false;
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    const char c = pretty[i];
    if (in_string) {
      out.push_back(c);
      // The character after a backslash is copied unseen, so the quote in `\"` does not end the
      // string. This needs a character to follow the backslash, which holds in complete JSON text.
      if (c == '\\') out.push_back(pretty[++i]);
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c != ' ' && c != '\n') {
      out.push_back(c);
    }
  }
  return out;
}

// The required keys of a mark, without the braces, so that tests can put other keys before or
// after them. It is 41 bytes long: after an opening brace, a following comma sits in column 43.
// Changing its length shifts the expected columns in the mark tests.
const std::string kMarkBody = R"("id":"a","page":1,"x":0,"y":0,"w":0,"h":0)";

// ---------------------------------------------------------------------------------------------------------------
// Malformed input: exact messages with the line and column where reading stopped.

struct Malformed {
  // Member order matters: the tables fill this struct by position, input first and expected
  // message second. The category error table uses it as well.
  std::string input;
  std::string text;
};

// Has no state of its own; it exists to give the parameterized test its parameter type.
class MalformedTakeoff : public ::testing::TestWithParam<Malformed> {};

// The comparison covers the whole message, so the point where the reader stops is part of what is
// tested. The input is added to a failure because the generated test names do not show it.
TEST_P(MalformedTakeoff, FailsWithTheReadersMessageAndPlace) {
  EXPECT_EQ(error_of<TakeoffData>(GetParam().input), GetParam().text) << GetParam().input;
}

const std::string kRoot = R"({"version":1,"reviewType":"takeoff",)";  // 36 bytes

// Columns count bytes from 1. A scalar of the wrong type is reported at its last byte: in
// `{"version":-1` the minus is column 12 and the error says 13. A missing field is reported at the
// closing brace, a duplicate at the closing quote of the second key, and end of input at the last
// byte present. Numbers are quoted by value, not as typed, so `1e3` appears as `1000.0`. Marks and
// annotations refuse the array form, reported one byte before the inner bracket, while a viewport
// takes it and complains only about its length.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedTakeoff,
    ::testing::Values(
        Malformed{"", "EOF while parsing a value at line 1 column 0"},
        Malformed{"   \n  ", "EOF while parsing a value at line 2 column 2"},
        Malformed{"[]", "invalid length 0, expected struct TakeoffData with 14 elements at line 1 column 2"},
        Malformed{"[1]", "invalid length 1, expected struct TakeoffData with 14 elements at line 1 column 3"},
        Malformed{"5", "invalid type: integer `5`, expected struct TakeoffData at line 1 column 1"},
        Malformed{"\"x\"", "invalid type: string \"x\", expected struct TakeoffData at line 1 column 3"},
        Malformed{"nope", "expected ident at line 1 column 2"},
        Malformed{"{}", "missing field `version` at line 1 column 2"},
        Malformed{R"({"reviewType":"takeoff"})", "missing field `version` at line 1 column 24"},
        Malformed{R"({"version":1})", "missing field `reviewType` at line 1 column 13"},
        Malformed{R"({"version":1,"reviewType":"takeoff"} {})", "trailing characters at line 1 column 38"},
        Malformed{R"({"version":1,"reviewType":"takeoff"}x)", "trailing characters at line 1 column 37"},
        Malformed{R"({"version":1,"version":2,"reviewType":"takeoff"})",
                  "duplicate field `version` at line 1 column 22"},
        Malformed{R"({"version":"1","reviewType":"takeoff"})",
                  "invalid type: string \"1\", expected u32 at line 1 column 14"},
        Malformed{R"({"version":-1,"reviewType":"takeoff"})",
                  "invalid value: integer `-1`, expected u32 at line 1 column 13"},
        Malformed{R"({"version":1.0,"reviewType":"takeoff"})",
                  "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
        Malformed{R"({"version":1e3,"reviewType":"takeoff"})",
                  "invalid type: floating point `1000.0`, expected u32 at line 1 column 14"},
        Malformed{R"({"version":4294967296,"reviewType":"takeoff"})",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        Malformed{R"({"version":null,"reviewType":"takeoff"})",
                  "invalid type: null, expected u32 at line 1 column 15"},
        Malformed{R"({"version":1,"reviewType":7})", "invalid type: integer `7`, expected a string at line 1 column 27"},
        Malformed{"{\n  \"version\": 1,\n  \"reviewType\": \"takeoff\",\n  \"display\": {\n"
                  "    \"lengthFormat\": \"Decimal\"\n  }\n}",
                  "unknown variant `Decimal`, expected `decimal` or `feetInches` at line 5 column 29"},
        Malformed{kRoot + R"("pages":null})", "invalid type: null, expected a sequence at line 1 column 48"},
        Malformed{kRoot + R"("display":null})",
                  "invalid type: null, expected struct DisplaySettings at line 1 column 50"},
        Malformed{kRoot + R"("display":{"precision":256}})",
                  "invalid value: integer `256`, expected u8 at line 1 column 62"},
        Malformed{kRoot + R"("marks":[x]})", "expected value at line 1 column 46"},
        Malformed{kRoot + R"("marks":[[]]})", "invalid type: sequence, expected struct Mark at line 1 column 45"},
        Malformed{kRoot + R"("measurements":[7]})",
                  "invalid type: integer `7`, expected struct Measurement at line 1 column 53"},
        Malformed{kRoot + R"("annotations":[["an",1,"text",[]]]})",
                  "invalid type: sequence, expected struct Annotation at line 1 column 51"},
        Malformed{kRoot + R"("marks":[{"id":"a","page":1,"x":0,"y":0,"w":0,"h":0},{"id":"b","page":1}]})",
                  "missing field `x` at line 1 column 108"},
        Malformed{kRoot + R"("pageScales":[{"page":1,"p1":[0,0],"p2":[1,0],"distance":10}]})",
                  "missing field `unit` at line 1 column 96"},
        Malformed{kRoot + R"("viewports":[["v",1,"n",0,0,1,1]]})",
                  "invalid length 7, expected struct Viewport with 8 elements at line 1 column 68"},
        Malformed{R"({"version" 1})", "expected `:` at line 1 column 12"},
        Malformed{R"({"version":1,})", "trailing comma at line 1 column 14"},
        Malformed{R"({"version":1 "reviewType":"takeoff"})", "expected `,` or `}` at line 1 column 14"},
        Malformed{R"({version:1})", "key must be a string at line 1 column 2"},
        Malformed{R"({"version":1,"reviewType":"take)", "EOF while parsing a string at line 1 column 31"},
        Malformed{R"({"version":1)", "EOF while parsing an object at line 1 column 12"},
        Malformed{R"({"version":)", "EOF while parsing a value at line 1 column 11"},
        Malformed{kRoot + R"("lastUpdated":nul})", "expected ident at line 1 column 54"},
        Malformed{R"({"x":tru})", "expected ident at line 1 column 9"},
        Malformed{R"({"x":[1,2)", "EOF while parsing a list at line 1 column 9"},
        Malformed{R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
        Malformed{R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        Malformed{"{\"reviewType\":\"a\tb\"}",
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 17"},
        Malformed{R"({"reviewType":"\q"})", "invalid escape at line 1 column 17"},
        Malformed{R"({"reviewType":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 21"},
        Malformed{"{\"reviewType\":\"\xff\"}", "invalid unicode code point at line 1 column 17"},
        Malformed{R"({"version":01})", "invalid number at line 1 column 13"},
        Malformed{R"({"version":1.})", "invalid number at line 1 column 14"},
        Malformed{R"({"version":-})", "invalid number at line 1 column 13"}));

TEST(ReadTakeoff, OneBadElementAnywhereFailsTheWholeRead) {
  const std::string text = kRoot + R"("categories":[{"id":"c","name":"n","color":"#fff"},{"id":"d","name":"m"}],)" +
                           R"("marks":[{)" + kMarkBody + R"(}]})";
  // Column 108 is the closing brace of the second category: `kRoot` fills 36 bytes, the key with
  // its colon and bracket ends at 50, the first category at 86, the comma is 87, and the second
  // category takes the next 21. The valid mark after it does not rescue the read.
  EXPECT_EQ(error_of<TakeoffData>(text), "missing field `color` at line 1 column 108");
}

// ---------------------------------------------------------------------------------------------------------------
// Root and page records.

TEST(ReadTakeoff, VersionAndReviewTypeAloneGiveTheDefaultTakeoff) {
  auto r = json_io::read<TakeoffData>(R"({"version":1,"reviewType":"takeoff"})");
  ASSERT_TRUE(r);
  // Works because a default-constructed takeoff already holds version 1 and review type "takeoff".
  // If either default changed, this comparison would fail although the reader had not changed.
  EXPECT_EQ(*r, TakeoffData{});
}

// Empty `categories` and `marks` are still written and `display` is spelled out in full, while the
// other members vanish at their defaults. The literal also fixes the two-space indent and the lack
// of a final newline.
TEST(WriteTakeoff, DefaultTakeoffHasOnlyTheAlwaysWrittenKeys) {
  EXPECT_EQ(*json_io::write(TakeoffData{}),
            "{\n"
            "  \"version\": 1,\n"
            "  \"reviewType\": \"takeoff\",\n"
            "  \"categories\": [],\n"
            "  \"marks\": [],\n"
            "  \"display\": {\n"
            "    \"lengthFormat\": \"decimal\",\n"
            "    \"precision\": 2,\n"
            "    \"fractionDenominator\": 16\n"
            "  }\n"
            "}");
}

TEST(ReadTakeoff, DisplayKeysTakeTheirDefaultsOneByOne) {
  // The object form, the one-key form `{"feetInches":null}` and a shortened array all reach the
  // same settings. In the array, elements missing from the end take their defaults, so
  // `["feetInches"]` still gives precision 2 and denominator 16.
  const struct {
    std::string display;
    DisplaySettings expected;
  } cases[] = {
      {"", {LengthFormat::Decimal, 2, 16}},
      {R"(,"display":{})", {LengthFormat::Decimal, 2, 16}},
      {R"(,"display":{"precision":3})", {LengthFormat::Decimal, 3, 16}},
      {R"(,"display":{"precision":0})", {LengthFormat::Decimal, 0, 16}},
      {R"(,"display":{"lengthFormat":"feetInches","fractionDenominator":8})", {LengthFormat::FeetInches, 2, 8}},
      {R"(,"display":{"lengthFormat":{"feetInches":null}})", {LengthFormat::FeetInches, 2, 16}},
      {R"(,"display":["feetInches"])", {LengthFormat::FeetInches, 2, 16}},
  };
  for (const auto& c : cases) {
    // The fixed part leaves the root object open and the loop closes it, so a non-empty row must
    // begin with its own comma.
    auto r = json_io::read<TakeoffData>(R"({"version":1,"reviewType":"takeoff")" + c.display + "}");
    ASSERT_TRUE(r) << c.display << ": " << r.error().text();
    EXPECT_EQ(r->display, c.expected) << c.display;
  }
  // The precision must fit 8 bits: 256 is one past the largest value, 255. Null is refused too,
  // because a member with a default may be left out but not set to null.
  for (const char* bad : {"256", "-1", "2.5", "null", "\"2\""})
    EXPECT_FALSE(json_io::read<DisplaySettings>(std::string(R"({"precision":)") + bad + "}")) << bad;
}

// `lastUpdated` is optional, so null means none. `marks` may be left out but is a plain list, and
// `reviewType` is required; for both of these null is a type error.
TEST(ReadTakeoff, NullReadsAsAbsentOnlyForOptionalValues) {
  auto r = json_io::read<TakeoffData>(R"({"version":1,"reviewType":"takeoff","lastUpdated":null})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->last_updated);
  EXPECT_FALSE(json_io::read<TakeoffData>(R"({"version":1,"reviewType":"takeoff","marks":null})"));
  EXPECT_FALSE(json_io::read<TakeoffData>(R"({"version":1,"reviewType":null})"));
}

TEST(ReadTakeoff, UnknownKeysAtAnyDepthAreSkippedAndDropped) {
  // With 200000 nested arrays, a skipper that made one call per level would risk running out of
  // stack. The same value is placed at the root and inside a mark, so both levels of skipping are
  // exercised.
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  // `zz` appears twice in the mark and is accepted, since duplicates are refused only for known
  // keys. `version` and `reviewType` come after skipped values, which shows that reading resumes
  // at the right place.
  const std::string text = R"({"extra":{"a":[1,-2.5e3,true,false,null,"s\"\u00e9"],"b":{}},"version":1,"deep":)" + deep +
                           R"(,"reviewType":"takeoff","marks":[{"id":"m","nested":)" + deep +
                           R"(,"page":1,"x":0,"y":0,"w":0,"h":0,"zz":1,"zz":2}]})";
  auto r = json_io::read<TakeoffData>(text);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->marks.size(), 1u);
  const std::string out = *json_io::write(*r);
  // Unknown content is not carried along: reading a file and writing it back loses these keys for
  // good.
  EXPECT_EQ(out.find("extra"), std::string::npos);
  EXPECT_EQ(out.find("deep"), std::string::npos);
  EXPECT_EQ(out.find("nested"), std::string::npos);
  EXPECT_EQ(out.find("zz"), std::string::npos);
}

// What a page record says its page showed (its look and sketch) and the stamp of the PDF the file was written for:
// a value of another type than text says nothing, in either form of a page record; the file is read all the same.
TEST(ReadTakeoff, LooksAndStampsOfAnotherTypeSayNothing) {
  // `1e400` is too large for a double and fails as a coordinate, yet it passes here because the
  // value is discarded without being converted.
  for (const char* odd : {"7", "-2.5", "1e400", "true", "false", "{}", R"({"a":[1,{"b":null}]})", "[]", "[1,\"x\"]"}) {
    SCOPED_TRACE(odd);
    // Three pages: an object with odd values, the same record as an array with the odd values in
    // its fourth and fifth places, and an object with proper texts. The third shows that ignoring
    // a bad value does not disturb the records behind it.
    const std::string text = std::string(R"({"version":1,"reviewType":"takeoff","pages":[)") +
                             R"({"page":1,"widthPx":1700,"heightPx":2200,"digest":)" + odd + R"(,"sketch":)" + odd +
                             R"(},[2,1700,2200,)" + odd + "," + odd + R"(],)" +
                             R"({"page":3,"widthPx":1700,"heightPx":2200,"digest":"0123456789abcde0","sketch":"AQ=="}],)" +
                             R"("pdfStamp":)" + odd + R"(,"marks":[{)" + kMarkBody + "}]}";
    auto r = json_io::read<TakeoffData>(text);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->pages.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
      // Comparing the whole record checks two things at once: digest and sketch are unset, and
      // page number and size were still read.
      EXPECT_EQ(r->pages[i], (PageInfo{.page = static_cast<std::uint32_t>(i + 1), .width_px = 1700, .height_px = 2200}));
    }
    EXPECT_EQ(r->pages[2].digest, "0123456789abcde0");
    EXPECT_EQ(r->pages[2].sketch, "AQ==");
    EXPECT_FALSE(r->pdf_stamp);
    EXPECT_EQ(r->marks.size(), 1u);
  }
  // Null is none; a value that is no JSON is still an error.
  EXPECT_TRUE(json_io::read<TakeoffData>(R"({"version":1,"reviewType":"takeoff","pdfStamp":null})"));
  EXPECT_FALSE(json_io::read<TakeoffData>(R"({"version":1,"reviewType":"takeoff","pdfStamp":tru})"));
  EXPECT_FALSE(json_io::read<PageInfo>(R"({"page":1,"widthPx":1,"heightPx":1,"sketch":[1,})"));
}

TEST(ReadTakeoff, PageSizesWrittenAsIntegersComeBackAsDoubles) {
  // `page` is an integer member and stays `2`, while the sizes are doubles and gain `.0` when
  // written. A file holding integer sizes therefore changes its text on the first save, though not
  // its values.
  EXPECT_EQ(squeeze(rewrite<PageInfo>(R"({"page":2,"widthPx":1700,"heightPx":2200})")),
            R"({"page":2,"widthPx":1700.0,"heightPx":2200.0})");
}

TEST(ReadRecords, OptionalTextsAndArrayForms) {
  const struct {
    // Each row carries its own instantiation of `rewrite`, so one table can cover several record
    // types.
    std::string (*run)(std::string_view);
    std::string input;
    std::string output;
  } cases[] = {
      {rewrite<LayerInfo>, R"({"name":"E","description":null})", R"({"name":"E"})"},
      {rewrite<LayerInfo>, R"(["E","d"])", R"({"name":"E","description":"d"})"},
      {rewrite<LayerInfo>, R"(["E"])", R"({"name":"E"})"},
      {rewrite<TileRef>, "[3, 4]", R"({"row":3,"col":4})"},
      {rewrite<PageScale>, R"([1,{"x":0,"y":0},[1,0.5],12.5,"ft"])",
       R"({"page":1,"p1":{"x":0.0,"y":0.0},"p2":{"x":1.0,"y":0.5},"distance":12.5,"unit":"ft"})"},
      {rewrite<AnnotationStyle>, R"(["#fff",null,2,0.5])", R"({"stroke":"#fff","width":2.0,"opacity":0.5,"fontSize":10.0})"},
      {rewrite<AnnotationStyle>, R"({"stroke":"#fff","width":2,"opacity":1,"lineStyle":{"dotted":null}})",
       R"({"stroke":"#fff","width":2.0,"opacity":1.0,"fontSize":10.0,"lineStyle":"dotted"})"},
  };
  // An array may stop early only where the remaining members have defaults. The style
  // `["#fff",null,2,0.5]` gives four of six: null leaves the second unset, font size becomes 10
  // and the line style is absent. The page scale row mixes both point forms in a single record.
  for (const auto& c : cases) EXPECT_EQ(squeeze(c.run(c.input)), c.output) << c.input;

  // A short array is reported at its closing bracket, a long one at the first surplus element: in
  // `[3,4,5]` the `5` is column 6.
  EXPECT_EQ(error_of<TileRef>("[3]"), "invalid length 1, expected struct TileRef with 2 elements at line 1 column 3");
  EXPECT_EQ(error_of<TileRef>("[3,4,5]"), "trailing characters at line 1 column 6");
  // One element fewer than the accepted style row above. Opacity, the fourth member, has no
  // default, so three elements are not enough.
  EXPECT_EQ(error_of<AnnotationStyle>(R"(["#fff",null,1])"),
            "invalid length 3, expected struct AnnotationStyle with 6 elements at line 1 column 15");
  EXPECT_EQ(error_of<AnnotationStyle>(R"({"width":1,"opacity":1})"), "missing field `stroke` at line 1 column 23");
  EXPECT_EQ(error_of<Viewport>(R"({"id":"v","page":1,"name":"n","x":0,"y":0,"w":1,"h":1})"),
            "missing field `scale` at line 1 column 54");
  EXPECT_EQ(error_of<TileRef>("true"), "invalid type: boolean `true`, expected struct TileRef at line 1 column 4");
}

// ---------------------------------------------------------------------------------------------------------------
// Items.

TEST(ReadMark, SourceAndStatusDefaultToUserAndPendingAndAreAlwaysWritten) {
  EXPECT_EQ(squeeze(rewrite<Mark>("{" + kMarkBody + "}")),
            R"({"id":"a","page":1,"x":0.0,"y":0.0,"w":0.0,"h":0.0,"source":"user","status":"pending"})");
}

// An enumeration value can be a plain string or an object whose single key is the name and whose
// value is null; both read alike. Names are case-sensitive.
TEST(ReadMark, EnumerationFormsAndErrors) {
  auto ai = json_io::read<Mark>("{" + kMarkBody + R"(,"source":{"ai":null},"status":"confirmed"})");
  ASSERT_TRUE(ai);
  EXPECT_EQ(ai->source, Source::Ai);
  EXPECT_EQ(ai->status, MarkStatus::Confirmed);
  // The brace and `kMarkBody` end at column 42, the comma is 43, `"source"` runs to 51, the colon
  // is 52, and `"User"` fills 53 to 58.
  EXPECT_EQ(error_of<Mark>("{" + kMarkBody + R"(,"source":"User"})"),
            "unknown variant `User`, expected `ai` or `user` at line 1 column 58");
  // Leaving `source` out gives the default, but null does not. The column is where the value
  // starts, since null is neither a string nor an object.
  EXPECT_EQ(error_of<Mark>("{" + kMarkBody + R"(,"source":null})"), "expected value at line 1 column 53");
  EXPECT_EQ(error_of<Mark>("{" + kMarkBody + R"(,"source":{"ai":1}})"),
            "invalid type: integer `1`, expected unit at line 1 column 59");
}

// The type is the only limit on the page number: 0 is accepted and 4294967296, which is 2 to the
// power 32, is one too many. `1.0` is refused although it is a whole number.
TEST(ReadMark, PageMustBeAnUnsigned32BitInteger) {
  EXPECT_TRUE(json_io::read<Mark>(R"({"id":"a","page":0,"x":0,"y":0,"w":0,"h":0})"));
  EXPECT_EQ(error_of<Mark>(R"({"id":"a","page":1.0,"x":0,"y":0,"w":0,"h":0})"),
            "invalid type: floating point `1.0`, expected u32 at line 1 column 20");
  EXPECT_EQ(error_of<Mark>(R"({"id":"a","page":-1,"x":0,"y":0,"w":0,"h":0})"),
            "invalid value: integer `-1`, expected u32 at line 1 column 19");
  EXPECT_EQ(error_of<Mark>(R"({"id":"a","page":4294967296,"x":0,"y":0,"w":0,"h":0})"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 27");
  // Both `page` and `x` are missing, and only `page` is named. The error comes at the closing
  // brace, once the reader knows that no further key can supply it.
  EXPECT_EQ(error_of<Mark>(R"({"id":"a","y":0,"w":0,"h":0})"), "missing field `page` at line 1 column 28");
}

TEST(ReadMark, FieldsMapIsKeptSortedAndEmptyMapsSurvive) {
  // Inside this map a repeated key is no error: `"b":"2"` is replaced by the later `"b":"3"`. That
  // differs from the record's own keys, where a repeat fails the read.
  EXPECT_EQ(squeeze(rewrite<Mark>("{" + kMarkBody + R"(,"fields":{"b":"2","a":"1","b":"3"}})")),
            R"({"id":"a","page":1,"x":0.0,"y":0.0,"w":0.0,"h":0.0,"source":"user","status":"pending","fields":{"a":"1","b":"3"}})");
  EXPECT_TRUE(contains(rewrite<Mark>("{" + kMarkBody + R"(,"fields":{}})"), "\"fields\": {}"));
  // Null and empty are kept apart: a null map is absent and is not written, while an empty map or
  // an empty note is a value and is written.
  const std::string no_map = rewrite<Mark>("{" + kMarkBody + R"(,"fields":null,"note":""})");
  EXPECT_FALSE(contains(no_map, "fields"));
  EXPECT_TRUE(contains(no_map, "\"note\": \"\""));
  EXPECT_EQ(error_of<Mark>("{" + kMarkBody + R"(,"fields":{"a":1}})"),
            "invalid type: integer `1`, expected a string at line 1 column 58");
}

TEST(ReadMark, MetadataIsReadAfterTheItemAndWrittenLast) {
  // The same item with its metadata before and after its own keys. Both must read as equal, so key
  // order in the input carries no meaning, and the output has a single fixed order.
  const std::string before = R"({"locked":true,"author":"Ann","createdAt":-5,)" + kMarkBody + "}";
  const std::string after = "{" + kMarkBody + R"(,"author":"Ann","createdAt":-5,"locked":true})";
  auto a = json_io::read<Mark>(before);
  auto b = json_io::read<Mark>(after);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->meta.created_at, -5);
  EXPECT_EQ(squeeze(*json_io::write(*a)),
            R"({"id":"a","page":1,"x":0.0,"y":0.0,"w":0.0,"h":0.0,"source":"user","status":"pending",)"
            R"("author":"Ann","createdAt":-5,"locked":true})");

  // Errors in metadata are reported where the item ends, after its own keys were checked.
  EXPECT_EQ(error_of<Mark>(R"({"author":5,"id":"a","y":0,"w":0,"h":0})"),
            "missing field `page` at line 1 column 39");
  // The bad `1.5` ends at column 16, but the message gives 59, the closing brace: 17 bytes up to
  // the first comma, 41 of `kMarkBody`, then the brace.
  EXPECT_EQ(error_of<Mark>(R"({"createdAt":1.5,)" + kMarkBody + "}"),
            "invalid type: floating point `1.5`, expected i64 at line 1 column 59");
  // A repeated metadata key also waits for the closing brace, here column 69; the space after it
  // is not counted.
  EXPECT_EQ(error_of<Mark>(R"({"author":"x",)" + kMarkBody + R"(,"author":"x"} )"),
            "duplicate field `author` at line 1 column 69");
  // In contrast to metadata, a repeat of one of the item's own keys is reported at once, at the
  // closing quote of the second `"id"`.
  EXPECT_EQ(error_of<Mark>("{" + kMarkBody + R"(,"id":"b"})"), "duplicate field `id` at line 1 column 47");
  EXPECT_EQ(error_of<Mark>("{" + kMarkBody + R"(,"locked":null})"),
            "invalid type: null, expected a boolean at line 1 column 57");
}

TEST(ReadMark, FalseFlagsAndEmptyCutoutsAreNotWrittenBack) {
  // False is the default for this flag, so it is left out when writing; a missing key and an
  // explicit false give the same mark.
  EXPECT_EQ(rewrite<Mark>("{" + kMarkBody + R"(,"locked":false})").find("locked"), std::string::npos);
  // A measurement accepts `"source":null` and drops it, whereas a mark refuses it, because here
  // the source is optional rather than defaulted. The empty `points` list is still written, since
  // that key is required on reading.
  const std::string m = rewrite<Measurement>(
      R"({"id":"m","page":1,"type":"area","points":[],"closed":false,"cutouts":[],"source":null})");
  EXPECT_EQ(squeeze(m), R"({"id":"m","page":1,"type":"area","points":[]})");
}

TEST(ReadMeasurement, RequiredKeysAndTypes) {
  EXPECT_EQ(error_of<Measurement>(R"({"id":"m","page":1,"type":"volume","points":[]})"),
            "unknown variant `volume`, expected one of `length`, `area`, `angle` at line 1 column 34");
  EXPECT_EQ(error_of<Measurement>(R"({"id":"m","page":1,"type":"area"})"), "missing field `points` at line 1 column 33");
  // `cutouts` may be left out, but when present it must be a list; null does not stand for an
  // empty one.
  EXPECT_EQ(error_of<Measurement>(R"({"id":"m","page":1,"type":"area","points":[],"cutouts":null})"),
            "invalid type: null, expected a sequence at line 1 column 59");
  EXPECT_EQ(error_of<Measurement>(R"({"id":"m","page":1,"type":"area","points":[],"closed":1})"),
            "invalid type: integer `1`, expected a boolean at line 1 column 55");
}

TEST(ReadAnnotation, MissingStyleIsTheDefaultStyleWrittenInFull) {
  // The default style is written out in full, so a saved annotation keeps this look even if the
  // defaults change later.
  EXPECT_EQ(squeeze(rewrite<Annotation>(R"({"id":"an","page":1,"kind":"stamp","points":[[0.5,0.5]]})")),
            R"({"id":"an","page":1,"kind":"stamp","points":[{"x":0.5,"y":0.5}],)"
            R"("style":{"stroke":"#E8531A","width":1.5,"opacity":1.0,"fontSize":10.0}})");
  EXPECT_EQ(error_of<Annotation>(R"({"id":"an","page":1,"kind":"text","points":[],"style":null})"),
            "invalid type: null, expected struct AnnotationStyle at line 1 column 58");
  // The message lists all accepted kinds in order, so adding, renaming or reordering a kind
  // changes this text.
  EXPECT_EQ(error_of<Annotation>(R"({"id":"an","page":1,"kind":"Text","points":[]})"),
            "unknown variant `Text`, expected one of `text`, `callout`, `cloud`, `rectangle`, `ellipse`, `line`, "
            "`arrow`, `polyline`, `polygon`, `highlight`, `ink`, `stamp` at line 1 column 33");
}

// ---------------------------------------------------------------------------------------------------------------
// Categories (also the tool chest's form).

TEST(ReadCategory, ObjectAndArrayForms) {
  // The array form goes by position and follows the order in which the keys are written, from `id`
  // to `hidden`. Inserting a member in the middle would shift the meaning of existing arrays. The
  // first three elements are enough, and a nested record such as the legend region may itself be
  // an array. In the object form, input order does not affect output order.
  const struct {
    std::string input;
    std::string output;
  } cases[] = {
      {R"({"id":"c","name":"n","color":"#fff","x":[1]})", R"({"id":"c","name":"n","color":"#fff"})"},
      {R"({"id":"c","name":"n","color":"#fff","hidden":false,"lineStyle":null})", R"({"id":"c","name":"n","color":"#fff"})"},
      {R"({"hidden":true,"id":"c","name":"n","color":"#fff","kind":{"area":null},"opacity":1})",
       R"({"id":"c","name":"n","color":"#fff","kind":"area","opacity":1.0,"hidden":true})"},
      {R"(["c","n","#fff"])", R"({"id":"c","name":"n","color":"#fff"})"},
      {R"(["c","n","#fff","d","length","i","dashed","grid","ch",0.5,"lc",[2,0,0,0.5,0.25],12,true])",
       R"({"id":"c","name":"n","color":"#fff","description":"d","kind":"length","icon":"i","lineStyle":"dashed",)"
       R"("hatch":"grid","chestItemId":"ch","opacity":0.5,"legendCrop":"lc",)"
       R"("legendRegion":{"page":2,"x":0.0,"y":0.0,"w":0.5,"h":0.25},"unitCost":12.0,"hidden":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(squeeze(rewrite<Category>(c.input)), c.output) << c.input;
}

TEST(ReadCategory, Errors) {
  // The fifteen-element row puts its surplus `1` right after `hidden`, the fourteenth and last
  // member. It sits at column 73: 16 bytes for the three texts, 50 for ten nulls, 6 for `false,`.
  const Malformed cases[] = {
      {R"({"id":"c"})", "missing field `name` at line 1 column 10"},
      {R"({"id":"c","name":"n","color":"#fff","hidden":null})", "invalid type: null, expected a boolean at line 1 column 49"},
      {R"({"id":"c","name":"n","color":"#fff","kind":"Area"})",
       "unknown variant `Area`, expected one of `count`, `length`, `area` at line 1 column 49"},
      {R"({"id":"c","id":"c","name":"n","color":"#fff"})", "duplicate field `id` at line 1 column 14"},
      {R"(["c","n"])", "invalid length 2, expected struct Category with 14 elements at line 1 column 9"},
      {R"(["c","n","#fff",null,null,null,null,null,null,null,null,null,null,false,1])",
       "trailing characters at line 1 column 73"},
      {R"(7)", "invalid type: integer `7`, expected struct Category at line 1 column 1"},
      {R"({"id":"c","name":"n","color":"#fff","kind":3})", "expected value at line 1 column 44"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Category>(c.input), c.text) << c.input;
}

// JSON has no text for NaN or infinity, so an optional number holding one is written as null and
// comes back unset. The value is lost, which is why the test checks the two members instead of
// comparing whole categories.
TEST(WriteCategory, NonFiniteOptionalNumbersAreWrittenAsNullAndReadBackAbsent) {
  Category c{.id = "c", .name = "n", .color = "#fff"};
  c.opacity = std::numeric_limits<double>::quiet_NaN();
  c.unit_cost = std::numeric_limits<double>::infinity();
  auto text = json_io::write(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(squeeze(*text), R"({"id":"c","name":"n","color":"#fff","opacity":null,"unitCost":null})");
  auto back = json_io::read<Category>(*text);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->opacity);
  EXPECT_FALSE(back->unit_cost);
}

TEST(ToolChest, ListOfCategoriesSplicesAtAnyLevel) {
  std::vector<Category> chest{{.id = "c1", .name = "Outlet", .color = "#4CC2FF", .kind = CategoryKind::Count},
                              {.id = "c2", .name = "Wall", .color = "#fff", .hidden = true}};
  // The second argument is the nesting level of the list. At level 1 the elements are indented by
  // four spaces and the closing bracket by two, while the opening bracket has no indent because it
  // follows a key on the same line.
  auto text = json_io::write_categories(chest, 1);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, 8), "[\n    {\n");
  EXPECT_EQ(text->substr(text->size() - 9), "    }\n  ]");
  auto back = json_io::read_categories(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, chest);
  // An empty list stays on one line.
  EXPECT_EQ(*json_io::write_categories({}), "[]");
}

// ---------------------------------------------------------------------------------------------------------------
// Number and text forms.

TEST(FormatDouble, ShortestRoundTripTextWithDecimalPointOrExponent) {
  // The rows around each switch of notation matter most: 1e15 is written in plain digits and 1e16
  // with an exponent, 1e-5 in plain digits and 1e-6 with an exponent. Plain whole numbers gain
  // `.0`, negative zero keeps its sign, and values that are not finite become `null`.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1700.0, "1700.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {2.5e-7, "2.5e-7"},
      {1.5e300, "1.5e300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_io::format_double(c.value), c.text) << c.text;
}

TEST(FormatDouble, EveryTextReadsBackAsTheSameDouble) {
  // A fixed seed makes a failure repeatable, as the standard defines this generator's sequence.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = rng();
    double v;
    // Random bits are copied into a double instead of drawing random values, so exponents from the
    // whole range come up, including tiny and huge ones. `memcpy` does this without breaking
    // aliasing rules.
    std::memcpy(&v, &bits, sizeof v);
    // NaN and infinity are written as `null`, which a required coordinate cannot read back. About
    // one pattern in 2048 falls here, so roughly ten of the 20000 are skipped.
    if (!std::isfinite(v)) continue;
    const std::string text = json_io::format_double(v);
    auto back = json_io::read<Point>("{\"x\":" + text + ",\"y\":0}");
    ASSERT_TRUE(back) << text << ": " << back.error().text();
    // Bytes are compared because `==` treats 0.0 and -0.0 as equal and would hide a lost sign.
    ASSERT_EQ(std::memcmp(&back->x, &v, sizeof v), 0) << text;
  }
}

TEST(ReadNumbers, DoublesAcceptIntegersAndTinyValuesUnderflowToZero) {
  // Integers are accepted for a double even beyond the 64-bit range: 18446744073709551616 is 2 to
  // the power 64, one past the largest unsigned value. A magnitude too small to represent becomes
  // zero without an error.
  const struct {
    const char* text;
    double value;
  } cases[] = {{"7", 7.0},         {"-7", -7.0},          {"18446744073709551616", 18446744073709551616.0},
               {"1E2", 100.0},     {"1e-400", 0.0},       {"-9223372036854775808", -9223372036854775808.0}};
  for (const auto& c : cases) {
    auto p = json_io::read<Point>(std::string("{\"x\":") + c.text + ",\"y\":0}");
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->x, c.value) << c.text;
  }
  // Overflow is treated unlike underflow: `1e400` fails the read instead of turning into infinity,
  // which the writer could not store in a coordinate.
  EXPECT_TRUE(contains(error_of<Point>(R"({"x":1e400,"y":0})"), "number out of range"));
}

TEST(WriteText, EscapesQuotesBackslashesAndControlCharactersOnly) {
  FieldDef f{.id = "f", .name = std::string("tab\t quote\" back\\ slash/ \b\f\n\r \x01\x1f\x7f é 😀")};
  auto text = json_io::write(f);
  ASSERT_TRUE(text);
  // The expected text is split in two because 0x7f must appear as a raw byte, which a raw literal
  // cannot spell as an escape. Control characters with a short escape use it, and the others
  // become four lowercase hex digits.
  EXPECT_TRUE(contains(*text, R"("name": "tab\t quote\" back\\ slash/ \b\f\n\r \u0001\u001f)"
                               "\x7f é 😀\""));
  auto back = json_io::read<FieldDef>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);
  auto escaped = json_io::read<FieldDef>(R"({"id":"\u0066","name":"\u00e9\ud83d\ude00\/"})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->id, "f");
  EXPECT_EQ(escaped->name, "é😀/");
}

TEST(WriteText, BytesThatAreNotUtf8BecomeReplacementCharactersSoTheTextStaysReadable) {
  // Three kinds of bad input: a byte that cannot occur in UTF-8, a lead byte without its
  // continuation, and a surrogate encoded as three bytes.
  FieldDef f{.id = "f", .name = std::string("ok \xff\xc3 é \xed\xa0\x80 end")};
  auto text = json_io::write(f);
  ASSERT_TRUE(text);
  auto back = json_io::read<FieldDef>(*text);
  ASSERT_TRUE(back) << back.error().text();
  // One replacement is written per bad byte, so the encoded surrogate becomes three, while the
  // valid `é` between them is untouched. The reader refuses invalid UTF-8, so writing the bytes
  // unchanged would produce a file it could not open.
  EXPECT_EQ(back->name, "ok \uFFFD\uFFFD é \uFFFD\uFFFD\uFFFD end");
}

TEST(WriteTakeoff, RequiredNumberThatIsNotFiniteFailsNamingTheField) {
  TakeoffData d;
  // `w` is required and null would not read back, so writing has to fail here, where an optional
  // number would simply become null.
  d.marks.push_back(Mark{.id = "m", .page = 1, .w = std::numeric_limits<double>::infinity()});
  auto text = json_io::write(d);
  ASSERT_FALSE(text);
  EXPECT_TRUE(contains(text.error().text(), "`w`"));
  EXPECT_EQ(text.error().line, 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// A takeoff with every record and every optional field survives a round trip unchanged.

TEST(RoundTrip, RichTakeoffReadsBackEqualAndWritesTheSameBytes) {
  const TakeoffData d = plenk::test_data::rich_takeoff();
  auto first = json_io::write(d);
  ASSERT_TRUE(first) << first.error().text();
  auto back = json_io::read<TakeoffData>(*first);
  ASSERT_TRUE(back) << back.error().text();
  // Equality with the original catches a member that is lost or altered on the way. The byte
  // comparison below adds that a second save leaves the file text unchanged.
  EXPECT_EQ(*back, d);
  auto second = json_io::write(*back);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_NE(first->back(), '\n');
  // These last checks make sure the sample really contains the delicate cases: an empty map, a
  // number in exponent form and an enumeration away from its default. Without them the round trip
  // could pass while testing less.
  EXPECT_TRUE(contains(*first, "\"fields\": {}"));
  EXPECT_TRUE(contains(*first, "\"x\": 1e-7"));
  EXPECT_TRUE(contains(*first, "\"lengthFormat\": \"feetInches\""));
}

}  // namespace
