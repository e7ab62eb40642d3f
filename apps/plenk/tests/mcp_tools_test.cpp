// The drawing tools end to end through a `plenk mcp` child process: exact answers, renders sent as PNG, and the
// takeoff file written after each writing call.
#include "plenk_build_paths.hpp"
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/sidecar.hpp"
#include "mcp_child.hpp"
#include "run_plenk.hpp"

namespace plenk::test {
namespace {

using nlohmann::json;

// Each test gets its own folder, its own copy of the drawing and its own child process, so view
// ids and saved takeoffs start afresh. Tests go through `call` for the raw result or `text` for
// its first text, and use `saved` to see what reached the disk.
class McpTools : public ::testing::Test {
protected:
    void SetUp() override {
        pdf = copy_fixture("tools.pdf", dir.path());
        // The child starts with no drawing named, so open_drawing has to succeed before a test can
        // use the other tools. A failed ASSERT here keeps the test body from running.
        child = std::make_unique<McpChild>(PLENK_CLI_PATH, std::vector<std::string>{"mcp"},
                                           std::map<std::string, std::optional<std::string>>{
                                               {"PLENK_MCP_MODEL", "gemini-2.5-pro"}});
        ASSERT_EQ(call("open_drawing", {{"path", pdf.string()}})["isError"], false);
    }

    // The result of one tool call.
    json call(const std::string& name, const json& arguments) {
        // The id goes up with each request and one request is asked at a time, so the check on the
        // reply's id catches an answer that belongs to an earlier call.
        const json request{{"jsonrpc", "2.0"},
                           {"id", ++id},
                           {"method", "tools/call"},
                           {"params", {{"name", name}, {"arguments", arguments}}}};
        auto line = child->ask(request.dump());
        if (!line) {
            ADD_FAILURE() << "no answer to " << name;
            return json::object();
        }
        const json answer = json::parse(*line);
        EXPECT_EQ(answer["id"], id);
        return answer["result"];
    }
    // The text of a call that must succeed, or of one that must fail.
    std::string text(const std::string& name, const json& arguments, bool error = false) {
        const json result = call(name, arguments);
        // The dump is cut to 300 characters because a result may carry a whole Base64 image.
        EXPECT_EQ(result["isError"], error) << result.dump().substr(0, 300);
        return result["content"][0]["text"].get<std::string>();
    }
    // Reads the file in the test process, not through the child, so it shows what is on disk while
    // the server is still running. A failed load is recorded and gives an empty takeoff.
    TakeoffData saved() {
        auto loaded = sidecar::load(pdf);
        if (!loaded) ADD_FAILURE() << "the takeoff file does not load";
        return loaded ? *loaded : TakeoffData{};
    }
    // A point of page 1 (PDF points, y up) on the whole-page view v1: [y, x] on the 0-1000 grid.
    static json at(double x, double y) { return json::array({(1 - y / 792) * 1000, x / 612 * 1000}); }

    // Members are destroyed in reverse order, so the child goes before the folder that holds its
    // drawing.
    TempDir dir;
    std::filesystem::path pdf;
    std::unique_ptr<McpChild> child;
    int id = 0;
};

TEST_F(McpTools, ViewSendsTheRenderAsAPngAfterItsCaption) {
    const json result = call("view", json::object());
    // An ASSERT, since the checks below index items 0 to 2.
    ASSERT_EQ(result["content"].size(), 3u) << result.dump().substr(0, 300);
    const std::string caption =
        "View v1 · page 1 (A-101) · region x=0.000 y=0.000 w=1.000 h=1.000 of the page · 1545x2000 px. Locations you "
        "read from this image are box_2d [y1,x1,y2,x2] on ITS 0-1000 grid. This render is a SNAPSHOT: after any write, "
        "look again.";
    // `rfind(prefix, 0) == 0` means "starts with": the caption must open the text, and whatever
    // follows the quoted part is left free.
    EXPECT_EQ(result["content"][0]["text"].get<std::string>().rfind(caption + "\nNothing marked in this view yet.", 0),
              0u);
    EXPECT_EQ(result["content"][1]["text"], caption);
    EXPECT_EQ(result["content"][2]["type"], "image");
    EXPECT_EQ(result["content"][2]["mimeType"], "image/png");
    // The PNG signature, Base64-encoded.
    EXPECT_EQ(result["content"][2]["data"].get<std::string>().rfind("iVBORw0KGgo", 0), 0u);
    EXPECT_EQ(child->finish(), 0);
    // Checked after the child has ended, so no late write can be missed: looking at a drawing
    // alone leaves no takeoff file.
    EXPECT_FALSE(std::filesystem::exists(pdf.string() + ".plenk.json"));
}

TEST_F(McpTools, WritingCallsSaveTheTakeoffBeforeTheirAnswerArrives) {
    ASSERT_EQ(call("view", json::object())["isError"], false);
    // The points are 184 pt apart, and each end snaps 2 pt inwards, which leaves 180 pt. 10 ft
    // over 180 pt is 18 pt to the foot, so an inch of paper (72 pt) is 4 ft.
    EXPECT_EQ(text("set_scale", {{"view", "v1"}, {"p1", at(70, 300)}, {"p2", at(254, 300)}, {"distance", 10},
                                 {"unit", "feet"}}),
              "Scale set on page 1: 10 ft over 180.0 pt of paper ≈ 1\" = 4.0' (no label). Endpoints snapped to line "
              "work (moved 2.0 / 2.0 pt). Now check it: measure a DIFFERENT printed dimension with check_scale — "
              "agreement within ~3% means it holds.");
    // Written before the answer: the file holds the calibration and nothing of the check render's span.
    TakeoffData after = saved();
    ASSERT_EQ(after.page_scales.size(), 1u);
    // The call said "feet"; the file holds the short form.
    EXPECT_EQ(after.page_scales[0].unit, "ft");
    EXPECT_EQ(after.page_scales[0].distance, 10);
    EXPECT_TRUE(after.measurements.empty());

    // 92 pt between the points, 90 pt once both ends snap by 1 pt: at 18 pt to the foot that is
    // exactly the expected 5 ft.
    EXPECT_EQ(text("check_scale", {{"view", "v1"}, {"p1", at(71, 240)}, {"p2", at(163, 240)}, {"expected", 5}}),
              "Measured 5.000 ft under the current scale. Endpoints snapped to line work (moved 1.0 / 1.0 pt). "
              "Expected 5 → error 0.0% (scale verified).");
    // The same scale again: 300 / 18 = 16.67 ft.
    EXPECT_EQ(text("follow_line", {{"view", "v1"}, {"point", at(222, 700)}}),
              "Followed 3 segment(s) from that point until a fork or gap: 300.0 pt of paper = 16.67 ft.");

    EXPECT_EQ(text("set_hidden_layers", {{"hidden", {"FURN"}}}),
              R"(Hidden layers set to ["FURN"]. This is shared: the user sees the same layers.)");
    EXPECT_EQ(saved().hidden_layers, std::vector<std::string>{"FURN"});
    EXPECT_EQ(text("set_scale_preset", {{"preset", "1:100"}, {"all_pages", true}}),
              "Set 1:100 on 2 page(s). A printed scale only holds if the sheet is printed at full size — verify with "
              "check_scale on a printed dimension.");
    after = saved();
    // One entry for each page: the preset replaced page 1's calibration in feet instead of adding
    // a third entry.
    ASSERT_EQ(after.page_scales.size(), 2u);
    EXPECT_EQ(after.page_scales[0].unit, "m");

    // Failures are answers marked as errors, and write nothing.
    EXPECT_EQ(text("set_scale", {{"view", "v9"}, {"p1", at(1, 1)}, {"p2", at(2, 2)}, {"distance", 1}, {"unit", "m"}},
                   true),
              "unknown view 'v9' (recent views: v2, v1). Render with `view` first and pass the id shown in its "
              "caption.");
    // Layer names are matched by case, so "furn" is not "FURN". The list saved earlier must
    // survive the refusal.
    EXPECT_EQ(text("set_hidden_layers", {{"hidden", {"furn"}}}, true),
              R"(unknown layer(s): ["furn"]. Layers: ["FURN", "ELEC"])");
    EXPECT_EQ(saved().hidden_layers, std::vector<std::string>{"FURN"});
    EXPECT_EQ(child->finish(), 0);
}

TEST_F(McpTools, TextToolsAnswerFromThePdfsOwnTextLayer) {
    // A page without text is a normal answer, not an error: `text` expects isError to be false
    // here.
    EXPECT_EQ(text("read_text", {{"page", 2}}),
              "No extractable text on page 2. Many CAD sheets draw text as line strokes (SHX fonts): read it from a "
              "zoomed view instead.");
    EXPECT_EQ(text("search_text", {{"query", "general notes"}}).rfind("1 hit(s) for 'general notes':\npage 1 at x=0.65",
                                                                      0),
              0u);
    // This tool's text is itself JSON, so it is parsed a second time, after the reply that carried
    // it.
    const json overview = json::parse(text("get_drawing", json::object()));
    EXPECT_EQ(overview["pages"], 2);
    EXPECT_EQ(overview["layers"], json::array({"FURN", "ELEC"}));
    EXPECT_EQ(overview["page_list"][0]["label"], "A-101");
    EXPECT_EQ(child->finish(), 0);
}

}  // namespace
}  // namespace plenk::test
