// The item tools through "plenk mcp" as a child process: their answers, and the takeoff file that
// each writing call leaves behind before it answers.
#include "plenk_build_paths.hpp"
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp_child.hpp"
#include "run_plenk.hpp"
#include "takeoffs.hpp"

namespace plenk::test {
namespace {

using nlohmann::json;

// Drives the item tools over JSON-RPC in a real child process and checks two things: the answer
// text and the takeoff file on disk. start() sets pdf_ and must run first, since saved() reloads
// the takeoff through that path. call() sends one request and waits for its line, so the id in an
// answer has to equal the last id sent. The tests end with finish(), whose 0 also rules out a
// child killed by a signal.
class McpItems : public ::testing::Test {
 protected:
  // Starts the server on a copy of `pdf` with `takeoff` beside it.
  McpChild start(const char* pdf, const TakeoffData& takeoff) {
    pdf_ = copy_fixture(pdf, dir.path());
    save_takeoff(pdf_, takeoff);
    // McpChild can be neither copied nor moved; returning the temporary directly builds it in the
    // caller. A named local here would not compile.
    return McpChild(PLENK_CLI_PATH, {"mcp", pdf_.string()});
  }
  // The result of one tools/call.
  json call(McpChild& child, const std::string& name, const json& arguments) {
    const json request = {{"jsonrpc", "2.0"},
                          {"id", ++id_},
                          {"method", "tools/call"},
                          {"params", {{"name", name}, {"arguments", arguments}}}};
    auto line = child.ask(request.dump());
    if (!line) {
      // A fatal ASSERT needs a void function, so this records the failure and returns an empty
      // object.
      ADD_FAILURE() << "no answer to " << name << "; stderr: " << child.err();
      return json::object();
    }
    const json answer = json::parse(*line);
    EXPECT_EQ(answer["id"], id_);
    return answer["result"];
  }
  static std::string text_of(const json& result) { return result["content"][0]["text"].get<std::string>(); }
  TakeoffData saved() { return load_takeoff(pdf_); }

  TempDir dir;
  std::filesystem::path pdf_;
  int id_ = 0;
};

TEST_F(McpItems, WritingCallsSaveTheTakeoffBeforeTheyAnswer) {
  TakeoffData start_data = marks_on({1, 1});
  // Locks m1, so the delete_items call below meets all three outcomes: m2 is deleted, m9 is
  // unknown and m1 is kept.
  start_data.marks[0].meta.locked = true;
  auto child = start("text.pdf", start_data);

  json r = call(child, "create_category", {{"name", " Light fixture "}, {"kind", "count"}});
  EXPECT_EQ(r["isError"], false);
  TakeoffData now = saved();
  ASSERT_EQ(now.categories.size(), 2u);
  // The server chooses the id, so the expected text takes it from the saved file. The name comes
  // back without its outer spaces.
  EXPECT_EQ(text_of(r), "Created Count item 'Light fixture' (id " + now.categories[1].id + ").");

  // The extra braces matter: a list of name and value pairs becomes one object, and the layer
  // around it makes "items" an array holding that object.
  r = call(child, "update_items", {{"items", {{{"id", "m2"}, {"status", "pending"}, {"note", "check"}}}}});
  EXPECT_EQ(text_of(r), "Updated 1 item(s).");
  now = saved();
  EXPECT_EQ(now.marks[1].status, MarkStatus::Pending);
  EXPECT_EQ(now.marks[1].note, "check");

  r = call(child, "delete_items", {{"ids", {"m1", "m2", "m9"}}});
  EXPECT_EQ(text_of(r), "Deleted 1 item(s). Not found: m9. 1 locked by the user and kept.");
  now = saved();
  ASSERT_EQ(now.marks.size(), 1u);
  EXPECT_EQ(now.marks[0].id, "m1");

  r = call(child, "summary", json::object());
  // Only the locked m1 is left: m2, the one pending mark, is gone, hence 0 pending and 1
  // confirmed.
  EXPECT_EQ(text_of(r),
            "Takeoff summary (whole drawing):\n"
            "  Doors [count]: 1 ea (1 item)\n"
            "  Light fixture [count]: 0 ea (0 items)\n"
            "Page 1 (NO SCALE — measurements have no values):\n"
            "  Doors: 1 ea (0 pending, 1 confirmed)\n"
            "Pages with no scale: 1\n");
  EXPECT_EQ(child.finish(), 0) << child.err();
}

TEST_F(McpItems, ToolErrorsComeBackAsErrorResultsAndWriteNothing) {
  auto child = start("text.pdf", marks_on({1}));
  const std::string before = read_file(pdf_.string() + ".plenk.json");
  struct Case {
    const char* tool;
    json args;
    std::string text;
  };
  // Nothing was rendered in this session, so v1 is unknown and the list of recent views is empty.
  // The second case names v1 too but is told about the missing field, so arguments are checked
  // before the view. 'DOORS' clashes with Doors because names are compared without regard to case.
  const Case cases[] = {
      {"add_marks", {{"view", "v1"}, {"boxes", {{1, 2, 3, 4}}}, {"category", "Doors"}},
       "unknown view 'v1' (recent views: ). Render with `view` first and pass the id shown in its caption."},
      {"add_marks", {{"view", "v1"}, {"category", "Doors"}}, "bad arguments for add_marks: missing field `boxes`"},
      {"update_items", {{"items", {{{"id", "m1"}, {"category", "Windows"}}}}}, "no category 'Windows'. Existing: Doors (c1)"},
      {"read_items", {{"category", "Windows"}}, "no category 'Windows'"},
      {"create_category", {{"name", "DOORS"}}, "a category named 'DOORS' already exists — use update_category"},
  };
  for (const Case& c : cases) {
    const json r = call(child, c.tool, c.args);
    EXPECT_EQ(r["isError"], true) << c.tool;
    EXPECT_EQ(text_of(r), c.text);
  }
  EXPECT_EQ(child.finish(), 0) << child.err();
  // Compared after the child has ended, so a write made while shutting down would show as well.
  EXPECT_EQ(read_file(pdf_.string() + ".plenk.json"), before);
}

TEST_F(McpItems, AddMarksOnAViewSavesPendingMarksAndSendsTheCheckRender) {
  auto child = start("text.pdf", TakeoffData{});
  const json view = call(child, "view", json::object());
  ASSERT_EQ(view["isError"], false);
  // The size of v1 as its caption gives it; the boxes below are in its pixels.
  std::smatch size;
  const std::string caption = view["content"][1]["text"];
  // Must stop the test on failure: std::stod throws on the empty groups of a failed match. The
  // matches also point into `caption`, which therefore has to be a named string.
  ASSERT_TRUE(std::regex_search(caption, size, std::regex(R"(· (\d+)x(\d+) px\.)"))) << caption;
  const double w = std::stod(size[1]), h = std::stod(size[2]);
  // Corners are left, top, right, bottom. On a 1000x800 render the first box would be 600, 80,
  // 650, 112.
  const json boxes = {{0.6 * w, 0.1 * h, 0.65 * w, 0.14 * h}, {0.7 * w, 0.1 * h, 0.75 * w, 0.14 * h}};

  const json r = call(child, "add_marks", {{"view", "v1"}, {"boxes", boxes}, {"category", "Smoke detector"}});
  ASSERT_EQ(r["isError"], false) << r.dump().substr(0, 300);
  EXPECT_EQ(text_of(r),
            "Added 2 pending mark(s) — Smoke detector now has 2 on page 1. Check the render below; fix misplaced marks "
            "by location (find_items_at), not by badge.");
  ASSERT_EQ(r["content"].size(), 3u);
  EXPECT_EQ(r["content"][1]["text"].get<std::string>().rfind(
                "Check render after add_marks (changed items drawn bold). View v2 · page 1 · ", 0),
            0u);
  EXPECT_EQ(r["content"][2]["mimeType"], "image/png");

  const TakeoffData now = saved();
  // The takeoff started empty, so add_marks itself created this category.
  ASSERT_EQ(now.categories.size(), 1u);
  EXPECT_EQ(now.categories[0].name, "Smoke detector");
  ASSERT_EQ(now.marks.size(), 2u);
  for (const Mark& m : now.marks) {
    EXPECT_EQ(m.status, MarkStatus::Pending);
    EXPECT_EQ(m.source, Source::Ai);
    EXPECT_EQ(m.meta.author, "AI");
    EXPECT_EQ(m.category_id, now.categories[0].id);
  }
  // Marks are stored as page fractions, so 0.6 * w pixels comes back as about 0.6; the tolerance
  // absorbs rounding.
  EXPECT_NEAR(now.marks[0].x, 0.6, 0.002);
  EXPECT_NEAR(now.marks[1].y, 0.1, 0.002);

  // The same boxes again are duplicates; the first mark is found where it was put.
  EXPECT_TRUE(text_of(call(child, "add_marks", {{"view", "v1"}, {"boxes", boxes}, {"category", "smoke DETECTOR"}}))
                  .starts_with("Added 0 pending mark(s), skipped 2 duplicate(s) of existing marks — smoke DETECTOR now "
                               "has 2 on page 1."));
  // The centre of the first box: (0.6 + 0.65) / 2 = 0.625 and (0.1 + 0.14) / 2 = 0.12. v1 still
  // works although the check render made v2.
  const json found = call(child, "find_items_at", {{"view", "v1"}, {"point", {0.625 * w, 0.12 * h}}});
  EXPECT_EQ(text_of(found).rfind("Items at that location, best match first:\n[{\"badge\":1,\"category\":\"Smoke "
                                 "detector\",\"id\":\"" + now.marks[0].id + "\",\"kind\":\"mark\"",
                                 0),
            0u)
      << text_of(found);
  EXPECT_EQ(child.finish(), 0) << child.err();
  EXPECT_EQ(saved().marks.size(), 2u);
}

}  // namespace
}  // namespace plenk::test
