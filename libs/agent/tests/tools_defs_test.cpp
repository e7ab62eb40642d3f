/*
 * Compares the tool definitions with a stored catalogue, one JSON object per line, and with the
 * dispatcher's list of names. Definitions are serialised with sorted keys, so one comparison
 * covers wording, schema and tool order. Further checks pick schema parts by index into the list
 * and therefore depend on the tools keeping their order.
 */
#include "plenk_build_paths.hpp"
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/tools/defs.hpp"
#include "agent/tools/dispatch.hpp"

namespace plenk::tools {
namespace {

using nlohmann::json;

// Binary mode keeps a carriage return in the line, so a file with CRLF endings fails the byte
// comparison. If the file cannot be opened the result is empty, and the caller's check for 23
// lines fails.
std::vector<std::string> expected_lines() {
  std::ifstream in(std::string(PLENK_SOURCE_DIR) + "/libs/agent/tests/data/catalogue.jsonl", std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// nlohmann's default object sorts its keys, so dump() writes description, name, parameters
// whatever the order of these assignments.
std::string serialised(const ToolDef& def) {
  json entry = json::object();
  entry["name"] = def.name;
  entry["description"] = def.description;
  entry["parameters"] = def.parameters;
  return entry.dump();
}

TEST(ToolCatalogue, MatchesTheStoredCatalogueByteForByte) {
  const auto expected = expected_lines();
  const auto defs = defs::definitions();
  // Both sizes are asserted first, because the loop indexes the two lists together.
  ASSERT_EQ(expected.size(), 23u);
  ASSERT_EQ(defs.size(), 23u);
  for (std::size_t i = 0; i < defs.size(); ++i) EXPECT_EQ(serialised(defs[i]), expected[i]) << defs[i].name;
}

TEST(ToolCatalogue, NamesFollowTheDispatcherInOrder) {
  const auto defs = defs::definitions();
  ASSERT_EQ(defs.size(), tool_names().size());
  for (std::size_t i = 0; i < defs.size(); ++i) EXPECT_EQ(defs[i].name, tool_names()[i]);

  // Left out by name, the three sweeps leave 20 tools in the same relative order.
  std::vector<std::string> rest;
  for (const auto& d : defs) {
    if (d.name != "detect" && d.name != "calibrate" && d.name != "trace") rest.push_back(d.name);
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"get_drawing", "view", "read_items", "find_items_at", "add_marks",
                                            "add_measurements", "update_items", "delete_items", "create_category",
                                            "update_category", "summary", "add_annotation", "set_scale",
                                            "set_scale_preset", "check_scale", "read_text", "search_text",
                                            "set_hidden_layers", "follow_line", "set_viewport"}));
}

TEST(ToolCatalogue, SerialisesKeysInByteOrderAndCountsAsIntegers) {
  const auto defs = defs::definitions();
  EXPECT_EQ(defs[0].parameters.dump(),
            R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
  EXPECT_EQ(defs::bx().dump(),
            R"j({"description":"4 numbers exactly as you read them off that view's image, in the convention its )j"
            R"j(caption states (never page fractions, never converted)","items":{"type":"number"},"maxItems":4,)j"
            R"j("minItems":4,"type":"array"})j");
  // Required and enum arrays keep their declared order.
  EXPECT_EQ(defs[12].parameters["required"].dump(), R"(["view","p1","p2","distance","unit"])");
  // Index 5 is add_measurements, and 12 above is set_scale. The path leads through the schema of
  // the items list to the type field of one element.
  EXPECT_EQ(defs[5].parameters["properties"]["items"]["items"]["properties"]["type"]["enum"].dump(),
            R"(["length","perimeter","area","angle"])");
  // Only the top level forbids other members.
  for (const auto& d : defs) {
    EXPECT_EQ(d.parameters["additionalProperties"], false) << d.name;
    for (const auto& [key, schema] : d.parameters["properties"].items()) {
      EXPECT_FALSE(schema.contains("additionalProperties")) << d.name << "." << key;
      if (schema.contains("items")) {
        EXPECT_FALSE(schema["items"].contains("additionalProperties")) << d.name;
      }
    }
  }
}

TEST(ToolCatalogue, EveryCallReturnsItsOwnValues) {
  auto first = defs::definitions();
  // Edits a nested schema value and a plain string in the first result; storage shared between
  // calls would carry the edits into the second.
  first[1].parameters["properties"]["zoom_box"]["description"] = "changed";
  first[1].description.clear();
  const auto second = defs::definitions();
  EXPECT_EQ(second[1].parameters["properties"]["zoom_box"], defs::bx());
  EXPECT_FALSE(second[1].description.empty());
}

}  // namespace
}  // namespace plenk::tools
