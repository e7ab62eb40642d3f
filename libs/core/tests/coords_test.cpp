/*
 * Pins down how model names and model replies are turned into image coordinates. A model name
 * gives a family and a dialect; the family sets how far an image is scaled down, and the dialect
 * words the prompt and decides how numbers in the reply are read. Reply text goes through array
 * extraction and box parsing to raw boxes, which are then checked against the image bounds and
 * turned into fractions of the image. The tests share no state and can run in any order.
 */
#include "core/coords.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

namespace plenk::coords {
namespace {

TEST(CoordsFamily, NamesMapToFamiliesAndDialects) {
    struct Case {
        const char* name;
        ModelFamily family;
        Dialect::Value dialect;
    };
    // Rows that look alike mark the edges of the matching. Upper and lower case are equal, "o4xyz"
    // counts by its beginning while "foo-o3" does not, and "claude-qwen3-mix" shows that Claude
    // wins over Qwen. Gemma is in the Gemini family with the "google/" prefix but not in the bare
    // "gemma-3-12b".
    const Case cases[] = {
        {"Gemini-2.5-Pro", ModelFamily::Gemini, Dialect::Box2d},
        {"google/gemma-3-27b", ModelFamily::Gemini, Dialect::Box2d},
        {"gemma-3-12b", ModelFamily::Other, Dialect::Pixels},
        {"qwen2.5-vl-7b", ModelFamily::Qwen25, Dialect::Pixels},
        {"Qwen2_5-VL", ModelFamily::Qwen25, Dialect::Pixels},
        {"Qwen3-VL-8B", ModelFamily::Qwen3, Dialect::Bbox2d},
        {"qwen-3-vl", ModelFamily::Qwen3, Dialect::Bbox2d},
        {"o3-mini", ModelFamily::Gpt, Dialect::Pixels},
        {"openai/gpt-4.1", ModelFamily::Gpt, Dialect::Pixels},
        {"gpt-5", ModelFamily::Gpt, Dialect::Pixels},
        {"o1", ModelFamily::Gpt, Dialect::Pixels},
        {"o4xyz", ModelFamily::Gpt, Dialect::Pixels},
        {"foo-o3", ModelFamily::Other, Dialect::Pixels},
        {"claude-qwen3-mix", ModelFamily::Claude, Dialect::Pixels},
        {"Sonnet", ModelFamily::Claude, Dialect::Pixels},
        {"anthropic/whatever", ModelFamily::Claude, Dialect::Pixels},
        {"HAIKU-4", ModelFamily::Claude, Dialect::Pixels},
        {"llava", ModelFamily::Other, Dialect::Pixels},
        {"", ModelFamily::Other, Dialect::Pixels},
        {"HAI\u212AU-4", ModelFamily::Claude, Dialect::Pixels},  // the Kelvin sign is a capital K
    };
    for (const auto& c : cases) {
        EXPECT_EQ(family_of(c.name), c.family) << c.name;
        EXPECT_EQ(dialect_for(c.name), c.dialect) << c.name;
    }
    EXPECT_TRUE(wants_original_detail("gpt-5"));
    EXPECT_FALSE(wants_original_detail("claude-sonnet"));
}

TEST(CoordsImageSize, SafeMaxEdgePerFamily) {
    // The result is a cap, not a target: a longest edge already below the family's limit comes
    // back unchanged, as 3000 and 800 do below. The 1260 for Qwen is 45 x 28 and so already lies
    // on the 28-pixel steps used by image_fit.
    EXPECT_EQ(safe_max_edge("gemini-2.5-flash", 9000), 9000u);
    EXPECT_EQ(safe_max_edge("gpt-5", 9000), 6000u);
    EXPECT_EQ(safe_max_edge("gpt-5", 3000), 3000u);
    EXPECT_EQ(safe_max_edge("qwen3-vl", 2000), 1260u);
    EXPECT_EQ(safe_max_edge("qwen2.5-vl", 2000), 1260u);
    EXPECT_EQ(safe_max_edge("claude-opus", 2000), 1092u);
    EXPECT_EQ(safe_max_edge("llava", 2000), 1092u);
    EXPECT_EQ(safe_max_edge("llava", 800), 800u);
}

TEST(CoordsImageSize, ImageFitPerFamily) {
    using Size = std::pair<std::uint32_t, std::uint32_t>;
    struct Case {
        const char* model;
        std::uint32_t w, h;
        Size want;
    };
    // For 8000 x 2000 the edge cap decides: 6000 / 8000 = 0.75, so the height becomes 1500. Qwen
    // sides are rounded down, not to the nearest step: 1000 / 28 = 35.7 gives 35 x 28 = 980, where
    // rounding to nearest would give 1008.
    const Case cases[] = {
        {"gemini-2.5-pro", 9000, 7000, {9000, 7000}},
        {"gpt-5", 8000, 2000, {6000, 1500}},
        {"gpt-5", 4000, 4000, {3200, 3200}},  // area cap: sqrt(10.24M / 16M) = 0.8
        {"gpt-5", 3000, 3000, {3000, 3000}},
        {"Qwen3-VL-8B", 1000, 1000, {980, 980}},
        {"qwen2.5-vl-7b", 1000, 1000, {980, 980}},
        {"Qwen3-VL-8B", 2000, 2000, {1260, 1260}},  // scaled to 1264 x 1264, then down to 28s
        {"Qwen3-VL-8B", 10, 5000, {28, 4984}},  // no scaling below the area cap; 28 at least
        {"claude-sonnet-4", 3000, 2000, {1344, 896}},
        {"llava", 1000, 800, {1000, 800}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(image_fit(c.model, c.w, c.h), c.want) << c.model << " " << c.w << "x" << c.h;
    }
}

TEST(CoordsImageSize, ClaudeTileBudget) {
    using Size = std::pair<std::uint32_t, std::uint32_t>;
    EXPECT_EQ(claude_resized_size(1000, 800), Size(1000, 800));
    // The 1568 edge limit alone would give 1568 x 1045, so the area is bounded as well. The result
    // is 48 x 28 by 32 x 28 and keeps the 3:2 shape; the next line swaps the sides to show that
    // orientation does not matter.
    EXPECT_EQ(claude_resized_size(3000, 2000), Size(1344, 896));
    EXPECT_EQ(claude_resized_size(2000, 3000), Size(896, 1344));
    EXPECT_EQ(claude_resized_size(1700, 2200), Size(952, 1232));
    EXPECT_EQ(claude_resized_size(1568, 1), Size(1568, 1));
    // Extreme shapes stay defined: the short side never drops below one pixel.
    EXPECT_EQ(claude_resized_size(100000, 1), Size(1568, 1));
    EXPECT_EQ(claude_resized_size(0, 5000).first, 1u);
    // The largest 32-bit sides must neither wrap around nor distort the shape: a square stays a
    // square.
    auto [w, h] = claude_resized_size(4294967295u, 4294967295u);
    EXPECT_LE(w, 1568u);
    EXPECT_EQ(w, h);
}

TEST(CoordsPrompts, SentencesPerDialect) {
    // The wording is compared in full, so any edit to a prompt has to be repeated here. The two
    // 0-1000 dialects leave the image size out of the text; only the pixel dialect needs it.
    EXPECT_EQ(Dialect(Dialect::Box2d).box_request(640, 480),
              R"(Express each location as {"box_2d": [ymin, xmin, ymax, xmax]} with box_2d on the 0-1000 scale of the image.)");
    EXPECT_EQ(Dialect(Dialect::Bbox2d).box_request(640, 480),
              R"(Express each location as {"bbox_2d": [x1, y1, x2, y2]} on the 0-1000 scale of the image (x1,y1 = top-left, x2,y2 = bottom-right).)");
    EXPECT_EQ(Dialect(Dialect::Pixels).box_request(640, 480),
              R"(The image is 640x480 pixels. Express each location as {"box": [x1, y1, x2, y2]} in absolute pixel coordinates of this image (origin top-left, x right, y down; x1,y1 = top-left corner, x2,y2 = bottom-right corner).)");
    EXPECT_EQ(Dialect(Dialect::Box2d).reading_rule(640, 480),
              "Locations you read from this image are box_2d [y1,x1,y2,x2] on ITS 0-1000 grid");
    EXPECT_EQ(Dialect(Dialect::Bbox2d).reading_rule(640, 480),
              "Locations you read from this image are bbox_2d [x1,y1,x2,y2] on ITS 0-1000 grid");
    EXPECT_EQ(Dialect(Dialect::Pixels).reading_rule(1092, 844),
              "This image is 1092x844 pixels. Locations you read from it are [x1,y1,x2,y2] in ITS absolute pixel "
              "coordinates (origin top-left)");
}

TEST(CoordsReplies, ExtractArrayTakesFirstOpenToLastClose) {
    EXPECT_EQ(extract_array("Here: [1, 2, \"x\"] done").size(), 3u);
    EXPECT_TRUE(extract_array("no array here").empty());
    EXPECT_TRUE(extract_array("] before [").empty());
    // The span from the first "[" to the last "]" includes the words between the arrays, so it is
    // not valid JSON and even the first array is lost.
    EXPECT_TRUE(extract_array("[1, 2] and then [3]").empty());
    EXPECT_TRUE(extract_array("[1, 2").empty());
    EXPECT_TRUE(extract_array("[]").empty());
    // The last "]" has to be used here, since stopping at the first one would cut the text inside
    // the nested [1].
    EXPECT_EQ(extract_array("```json\n[{\"a\": [1]}]\n```").size(), 1u);
    // A hostile reply nested a hundred thousand deep is read without exhausting the stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(extract_array(deep).size(), 1u);
    // The single element of the outer array is itself an array, not an object with a box, so no
    // box results.
    EXPECT_TRUE(Dialect(Dialect::Pixels).parse_boxes(deep).empty());
}

TEST(CoordsReplies, ParseBoxesByDialect) {
    // Both dialects get the same reply. The dialect, not the key, sets the order: Box2d reads y
    // first, so 100, 200, 300, 400 becomes x 200 to 400 and y 100 to 300, while Bbox2d accepts the
    // "box_2d" key but reads x first.
    const std::string reply =
        R"(Sure! Here are the doors: [{"box_2d": [100, 200, 300, 400], "label": "door"}] Hope that helps.)";
    auto gem = Dialect(Dialect::Box2d).parse_boxes(reply);
    ASSERT_EQ(gem.size(), 1u);
    EXPECT_EQ(gem[0], (RawBox{"door", 200, 100, 400, 300}));
    auto qwen = Dialect(Dialect::Bbox2d).parse_boxes(reply);
    ASSERT_EQ(qwen.size(), 1u);
    EXPECT_EQ(qwen[0], (RawBox{"door", 100, 200, 300, 400}));
}

TEST(CoordsReplies, ParseBoxesSkipsBadEntriesKeepsOthers) {
    const std::string reply = R"([
        {"box": [1, 2, 3, 4, 5]},
        {"box": ["NaN", 2, 3, 4]},
        {"label": "no box"},
        {"box": [" 10 ", "20", 30.5, 40], "label": 7, "text": "ignored"},
        42,
        {"box_2d": "not an array", "bbox": [5, 6, 7, 8], "text": "t"},
        {"box": [1, 2, 3, "inf"]},
        {"box": [1, 2, 3, null]},
        {"box": [9, 8, 7, 6], "label": ""},
        {"box": [0, 0, 1, 1], "text": "note"}
    ])";
    auto boxes = Dialect(Dialect::Pixels).parse_boxes(reply);
    // Four of the ten entries survive, in reply order. Numeric strings are trimmed and converted,
    // and an unusable "box_2d" falls through to "bbox". A label of 7 gives no label and does not
    // fall back to "text", whereas a missing label does. Reversed corners are kept as they came.
    ASSERT_EQ(boxes.size(), 4u);
    EXPECT_EQ(boxes[0], (RawBox{std::nullopt, 10, 20, 30.5, 40}));
    EXPECT_EQ(boxes[1], (RawBox{"t", 5, 6, 7, 8}));
    EXPECT_EQ(boxes[2], (RawBox{std::nullopt, 9, 8, 7, 6}));
    EXPECT_EQ(boxes[3], (RawBox{"note", 0, 0, 1, 1}));
}

TEST(CoordsReplies, TwoArraysWithWordsBetweenYieldNothing) {
    EXPECT_TRUE(Dialect(Dialect::Pixels).parse_boxes(R"([{"box":[1,2,3,4]}] and also [{"box":[5,6,7,8]}])").empty());
}

TEST(CoordsGeometry, BoundsUseGridWithOnePercentMargin) {
    const Dialect gem(Dialect::Box2d);
    // On the grid the margin is 10 units, whatever the image size; 50 x 50 plays no part. In
    // pixels it follows the image, so a height of 480 allows 484.8 and 490 fails.
    EXPECT_TRUE(gem.box_in_bounds(RawBox{std::nullopt, 0, 0, 1010, 1000}, 50, 50));
    EXPECT_FALSE(gem.box_in_bounds(RawBox{std::nullopt, 0, 0, 1010.1, 1000}, 50, 50));
    EXPECT_TRUE(gem.box_in_bounds(RawBox{std::nullopt, -10, 0, 10, 10}, 50, 50));
    EXPECT_FALSE(gem.box_in_bounds(RawBox{std::nullopt, -10.5, 0, 10, 10}, 50, 50));
    const Dialect px(Dialect::Pixels);
    EXPECT_TRUE(px.box_in_bounds(RawBox{std::nullopt, 0, 0, 640, 480}, 640, 480));
    EXPECT_FALSE(px.box_in_bounds(RawBox{std::nullopt, 0, 0, 640, 490}, 640, 480));
    // Every ordered comparison with NaN is false, so a check that only looks for values outside
    // the limits would let this box through.
    EXPECT_FALSE(px.box_in_bounds(RawBox{std::nullopt, std::nan(""), 0, 1, 1}, 640, 480));
}

TEST(CoordsGeometry, PairsReadInDialectOrder) {
    using nlohmann::json;
    EXPECT_EQ(Dialect(Dialect::Box2d).pair_to_point(json::parse("[100, 200]")), (GridPoint{200, 100}));
    EXPECT_EQ(Dialect(Dialect::Bbox2d).pair_to_point(json::parse("[100, 200]")), (GridPoint{100, 200}));
    EXPECT_EQ(Dialect(Dialect::Pixels).pair_to_point(json::parse(R"([" 1.5", "2 "])")), (GridPoint{1.5, 2}));
    EXPECT_FALSE(Dialect(Dialect::Pixels).pair_to_point(json::parse("[1, 2, 3]")));
    EXPECT_FALSE(Dialect(Dialect::Pixels).pair_to_point(json::parse(R"([1, "nan"])")));
    EXPECT_FALSE(Dialect(Dialect::Pixels).pair_to_point(json::parse(R"([1, "x"])")));
    EXPECT_FALSE(Dialect(Dialect::Pixels).pair_to_point(json::parse(R"({"x": 1, "y": 2})")));
    EXPECT_FALSE(Dialect(Dialect::Pixels).pair_to_point(json::parse("[1, null]")));
}

TEST(CoordsGeometry, FractionsDivideByGridWithoutReordering) {
    // Width is (300 - 100) / 1000 = 0.2. Dividing first would compute 0.3 - 0.1, which in doubles
    // falls just short of 0.2.
    EXPECT_EQ(Dialect(Dialect::Bbox2d).box_to_fractions(RawBox{std::nullopt, 100, 200, 300, 600}, 640, 480),
              (ImageRect{0.1, 0.2, 0.2, 0.4}));
    // Reversed corners give a negative width, (160 - 320) / 640 = -0.25, so callers cannot assume
    // a positive one.
    EXPECT_EQ(Dialect(Dialect::Pixels).box_to_fractions(RawBox{std::nullopt, 320, 240, 160, 480}, 640, 480),
              (ImageRect{0.5, 0.5, -0.25, 0.5}));
}

}  // namespace
}  // namespace plenk::coords
