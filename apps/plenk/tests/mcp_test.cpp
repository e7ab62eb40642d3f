#include "plenk_build_paths.hpp"
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/mcp.hpp"
#include "agent/tools/dispatch.hpp"
#include "core/drawing_lock.hpp"
#include "core/sidecar.hpp"
#include "mcp.hpp"
#include "id_forms.hpp"
#include "mcp_child.hpp"
#include "run_plenk.hpp"
#include "takeoffs.hpp"

namespace plenk::test {
namespace {

using nlohmann::json;

constexpr const char* kMarker = R"({"id":"marker","method":"ping"})";
constexpr const char* kMarkerAnswer = R"({"id":"marker","jsonrpc":"2.0","result":{}})";
constexpr const char* kNoDrawing = "No drawing is open. Call open_drawing with a PDF path first.";

// Sends `request` followed by a ping and returns every line answered before the ping's answer.
std::vector<std::string> answers_to(McpChild& child, const std::string& request) {
    EXPECT_TRUE(child.write(request + "\n" + kMarker + "\n"));
    std::vector<std::string> lines;
    while (auto line = child.read_line()) {
        if (*line == kMarkerAnswer) return lines;
        lines.push_back(*line);
    }
    ADD_FAILURE() << "no answer to the ping after " << request;
    return lines;
}

std::string tool_answer(int id, const std::string& text, bool is_error) {
    return json{{"id", id}, {"jsonrpc", "2.0"}, {"result", plenk::mcp::text_result(text, is_error)}}.dump();
}

std::string call(int id, const std::string& name, const std::string& arguments) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + name +
           "\"" + (arguments.empty() ? "" : ",\"arguments\":" + arguments) + "}}";
}

class McpServer : public ::testing::Test {
protected:
    McpChild start(const std::vector<std::string>& extra = {},
                   const std::map<std::string, std::optional<std::string>>& env = {}) {
        std::vector<std::string> args{"mcp"};
        args.insert(args.end(), extra.begin(), extra.end());
        return McpChild(PLENK_CLI_PATH, args, env);
    }
    TempDir dir;
};

TEST_F(McpServer, AnswersRequestsAsTheTableSays) {
    struct Exchange {
        std::string request;
        std::vector<std::string> answers;
    };
    const std::string parse_error_open =
        R"({"error":{"code":-32700,"message":"parse error: syntax error while parsing object key - unexpected end of input; expected string literal at line 1 column 2"},"id":null,"jsonrpc":"2.0"})";
    const std::vector<Exchange> table = {
        {"{", {parse_error_open}},
        {R"({"id":1,"method":"ping"} trailing)",
         {R"({"error":{"code":-32700,"message":"parse error: syntax error while parsing value - invalid literal; last read: '\"ping\"} tra'; expected end of input at line 1 column 28"},"id":null,"jsonrpc":"2.0"})"}},
        {std::string(200, '[') + std::string(200, ']'),
         {R"({"error":{"code":-32700,"message":"parse error: recursion limit exceeded at line 1 column 129"},"id":null,"jsonrpc":"2.0"})"}},
        {"", {}},
        {" \t ", {}},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}},
        {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"open_drawing","arguments":{"path":"/x.pdf"}}})", {}},
        {R"({"jsonrpc":"2.0","id":"a","method":"ping"})", {R"({"id":"a","jsonrpc":"2.0","result":{}})"}},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", {R"({"id":null,"jsonrpc":"2.0","result":{}})"}},
        {R"({"jsonrpc":"2.0","id":-12,"method":"ping"})", {R"({"id":-12,"jsonrpc":"2.0","result":{}})"}},
        {R"({"jsonrpc":"2.0","id":2.5,"method":"ping"})", {R"({"id":2.5,"jsonrpc":"2.0","result":{}})"}},
        {R"({"jsonrpc":"2.0","id":false,"method":"ping"})", {R"({"id":false,"jsonrpc":"2.0","result":{}})"}},
        {R"({"jsonrpc":"2.0","id":{"z":1,"k":[true]},"method":"ping"})",
         {R"({"id":{"k":[true],"z":1},"jsonrpc":"2.0","result":{}})"}},
        {R"({"jsonrpc":"2.0","id":[3,"x"],"method":"ping"})", {R"({"id":[3,"x"],"jsonrpc":"2.0","result":{}})"}},
        {"{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}\r", {R"({"id":3,"jsonrpc":"2.0","result":{}})"}},
        {R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})",
         {R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":7,"jsonrpc":"2.0"})"}},
        {R"({"jsonrpc":"2.0","id":8,"method":5})",
         {R"({"error":{"code":-32601,"message":"method not found: "},"id":8,"jsonrpc":"2.0"})"}},
        {R"({"jsonrpc":"2.0","id":9,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{}}})",
         {json{{"id", 9},
               {"jsonrpc", "2.0"},
               {"result",
                {{"capabilities", {{"tools", json::object()}}},
                 {"instructions", std::string(plenk::mcp::kInstructions)},
                 {"protocolVersion", "2024-11-05"},
                 {"serverInfo", {{"name", "quorbel"}, {"version", "0.0.2"}}}}}}
              .dump()}},
        {call(10, "get_drawing", ""), {tool_answer(10, kNoDrawing, true)}},
        {call(11, "view", "null"), {tool_answer(11, kNoDrawing, true)}},
        {call(12, "open_drawing", ""), {tool_answer(12, "path is required", true)}},
        {call(13, "open_drawing", "null"), {tool_answer(13, "path is required", true)}},
        {call(14, "open_drawing", R"({"path":5})"), {tool_answer(14, "path is required", true)}},
        {call(15, "open_drawing", R"({"path":""})"), {tool_answer(15, "io: an empty path names no drawing", true)}},
        // Valid JSON with a number no double holds: invalid params, answered to the request's id.
        {R"({"jsonrpc":"2.0","id":77,"method":"tools/call","params":{"name":"view","arguments":{"page":1e400}}})",
         {R"({"error":{"code":-32602,"message":"invalid params: a number is out of range"},"id":77,"jsonrpc":"2.0"})"}},
        {R"({"jsonrpc":"2.0","id":"k","method":"ping","params":[-2E+999,"1e400 \"1e400\""]})",
         {R"({"error":{"code":-32602,"message":"invalid params: a number is out of range"},"id":"k","jsonrpc":"2.0"})"}},
        {R"({"jsonrpc":"2.0","method":"ping","params":{"page":1e400}})", {}},
        {R"({"jsonrpc":"2.0","id":78,"method":"ping","params":{"tiny":1e-400,"text":"1e400"}})",
         {R"({"id":78,"jsonrpc":"2.0","result":{}})"}},
    };
    auto child = start();
    for (const Exchange& e : table) EXPECT_EQ(answers_to(child, e.request), e.answers) << e.request;
    EXPECT_EQ(child.finish(), 0) << child.err();
    EXPECT_EQ(child.rest(), "");
    EXPECT_EQ(child.err(), "");
}

TEST_F(McpServer, ListsOpenDrawingFirstThenEveryCatalogueTool) {
    auto child = start();
    auto line = child.ask(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    ASSERT_TRUE(line);
    const json tools = json::parse(*line)["result"]["tools"];
    ASSERT_EQ(tools.size(), 24u);
    EXPECT_EQ(tools[0], plenk::cli::mcp::open_drawing_tool());
    EXPECT_EQ(tools[0]["name"], "open_drawing");
    for (std::size_t i = 0; i < plenk::tools::tool_names().size(); ++i)
        EXPECT_EQ(tools[i + 1]["name"], plenk::tools::tool_names()[i]);
    EXPECT_EQ(child.finish(), 0);
}

TEST_F(McpServer, OpenDrawingConfirmsAndSwitchesDrawings) {
    const auto first = copy_fixture("drawing-set.pdf", dir.path());
    const auto second = copy_fixture("set-12.pdf", dir.path());
    auto child = start();
    const std::string missing = (dir / "missing.pdf").string();
    auto failed = json::parse(*child.ask(call(1, "open_drawing", json{{"path", missing}}.dump())))["result"];
    EXPECT_EQ(failed["isError"], true);
    EXPECT_TRUE(failed["content"][0]["text"].get<std::string>().starts_with("pdfium: ")) << failed;
    EXPECT_EQ(*child.ask(call(2, "get_drawing", "{}")), tool_answer(2, kNoDrawing, true));

    EXPECT_EQ(*child.ask(call(3, "open_drawing", json{{"path", first.string()}}.dump())),
              tool_answer(3, "Opened " + first.string() + " (6 pages). Takeoff saves to " + first.string() + ".plenk.json",
                          false));
    // A drawing is open: the call reaches the drawing tools.
    auto reached = json::parse(*child.ask(call(4, "get_drawing", "")))["result"];
    EXPECT_NE(reached["content"][0]["text"], kNoDrawing);
    EXPECT_EQ(*child.ask(call(5, "no_such_tool", "{}")), tool_answer(5, "unknown tool 'no_such_tool'", true));

    EXPECT_EQ(*child.ask(call(6, "open_drawing", json{{"path", second.string()}}.dump())),
              tool_answer(6, "Opened " + second.string() + " (12 pages). Takeoff saves to " + second.string() +
                                 ".plenk.json",
                          false));
    EXPECT_EQ(child.finish(), 0);
    // Nothing was changed, so nothing was written.
    EXPECT_FALSE(std::filesystem::exists(first.string() + ".plenk.json"));
    EXPECT_FALSE(std::filesystem::exists(second.string() + ".plenk.json"));
}

// The system reads a path only up to a NUL: "plan.pdf\0x" would open plan.pdf, and read plan.pdf itself as its
// takeoff file ("plan.pdf\0x.plenk.json"). Such a path is refused and nothing is opened.
TEST_F(McpServer, APathHoldingANulIsRefused) {
    const auto pdf = copy_fixture("drawing-set.pdf", dir.path());
    auto child = start();
    const std::string cut = pdf.string() + std::string("\0x", 2);
    EXPECT_EQ(*child.ask(call(1, "open_drawing", json{{"path", cut}}.dump())),
              tool_answer(1, "path holds a NUL character, which no file name can hold", true));
    EXPECT_EQ(*child.ask(call(2, "get_drawing", "{}")), tool_answer(2, kNoDrawing, true));
    EXPECT_EQ(child.finish(), 0);
    EXPECT_FALSE(std::filesystem::exists(pdf.string() + ".plenk.json"));
}

TEST_F(McpServer, ABrokenTakeoffLeavesTheSessionAsItWas) {
    const auto good = copy_fixture("drawing-set.pdf", dir.path());
    const auto broken = copy_fixture("set-12.pdf", dir.path());
    write_file(broken.string() + ".plenk.json", "{ not json");
    auto child = start({good.string()});
    auto answer = json::parse(*child.ask(call(1, "open_drawing", json{{"path", broken.string()}}.dump())))["result"];
    EXPECT_EQ(answer["isError"], true);
    EXPECT_TRUE(answer["content"][0]["text"].get<std::string>().starts_with("bad takeoff file: ")) << answer;
    // Still on the drawing given at start.
    auto reached = json::parse(*child.ask(call(2, "get_drawing", "")))["result"];
    EXPECT_NE(reached["content"][0]["text"], kNoDrawing);
    // A sound takeoff after a byte order mark: the mark is named.
    save_takeoff(broken, marks_on({1}));
    const std::string marked = "\xEF\xBB\xBF" + read_file(broken.string() + ".plenk.json");
    write_file(broken.string() + ".plenk.json", marked);
    answer = json::parse(*child.ask(call(3, "open_drawing", json{{"path", broken.string()}}.dump())))["result"];
    EXPECT_EQ(answer["isError"], true);
    EXPECT_EQ(answer["content"][0]["text"],
              "bad takeoff file: " + broken.string() + ".plenk.json: a UTF-8 byte order mark starts the file (a "
              "takeoff file is plain UTF-8: save it without one) at line 1 column 1")
        << answer;
    EXPECT_EQ(child.finish(), 0);
    EXPECT_EQ(read_file(broken.string() + ".plenk.json"), marked);
}

// Page text holds no NUL: a query with one is refused instead of being cut short at it and matching its start.
TEST_F(McpServer, ASearchQueryHoldingANulIsRefused) {
    const auto pdf = copy_fixture("set-12.pdf", dir.path());
    auto child = start({pdf.string()});
    auto found = json::parse(*child.ask(call(1, "search_text", R"({"query":"SHEET"})")))["result"];
    ASSERT_EQ(found["isError"], false) << found;
    EXPECT_EQ(*child.ask(call(2, "search_text", R"({"query":"SH\u0000EET"})")),
              tool_answer(2, "the query holds a NUL character, which no page text holds", true));
    EXPECT_EQ(child.finish(), 0) << child.err();
}

// A takeoff file that is a link to no file (as an unpacked archive can hold) is an error naming it: the drawing is
// not opened as if it had no takeoff, and nothing is ever written where the link points.
TEST_F(McpServer, ATakeoffLinkToNoFileIsAnError) {
    const auto pdf = copy_fixture("set-12.pdf", dir.path());
    const auto victim = dir / "victim.txt";
    std::filesystem::create_symlink(victim, pdf.string() + ".plenk.json");
    auto child = start();
    auto answer = json::parse(*child.ask(call(1, "open_drawing", json{{"path", pdf.string()}}.dump())))["result"];
    EXPECT_EQ(answer["isError"], true);
    EXPECT_EQ(answer["content"][0]["text"], "io: cannot read " + pdf.string() + ".plenk.json: it is a symbolic link to " +
                                                victim.string() + ", which does not exist");
    EXPECT_EQ(*child.ask(call(2, "add_marks", R"({"view":"v1","boxes":[[0,0,10,10]]})")),
              tool_answer(2, kNoDrawing, true));
    EXPECT_EQ(child.finish(), 0);
    EXPECT_FALSE(std::filesystem::exists(victim));
}

TEST_F(McpServer, ADrawingThatCannotOpenAtStartEndsWithStatusOne) {
    const auto pdf = copy_fixture("drawing-set.pdf", dir.path());
    write_file(pdf.string() + ".plenk.json", "[");
    struct Case {
        std::string pdf;
        std::string prefix;
    };
    for (const Case& c : {Case{(dir / "missing.pdf").string(), "plenk: pdfium: "},
                          Case{pdf.string(), "plenk: bad takeoff file: "}}) {
        auto child = start({c.pdf});
        EXPECT_EQ(child.finish(), 1) << c.pdf;
        EXPECT_EQ(child.rest(), "");
        EXPECT_TRUE(child.err().starts_with(c.prefix)) << child.err();
    }
}

// A line that is not valid UTF-8 is no message: it is answered with a parse error and the server reads on. A batch
// (which this protocol version does not have) is answered with one error instead of silence, which would leave a
// client waiting for ever. After each, a request is still answered.
TEST_F(McpServer, LinesThatAreNotOneUtf8MessageAreAnsweredAndTheServerGoesOn) {
    const std::string not_utf8 =
        R"({"error":{"code":-32700,"message":"parse error: the message is not valid UTF-8"},"id":null,"jsonrpc":"2.0"})";
    const std::string batch =
        R"({"error":{"code":-32600,"message":"invalid request: batches are not supported in this protocol version; )"
        R"(send one message per line"},"id":null,"jsonrpc":"2.0"})";
    struct Case {
        const char* why;
        std::string line;
        std::string answer;
    };
    const Case cases[] = {
        {"a byte that never starts a character", "{\"id\":2,\"method\":\"p\xffng\"}", not_utf8},
        {"a continuation byte alone", "{\"id\":3,\"method\":\"\x80\"}", not_utf8},
        {"an overlong form of '/'", "{\"id\":4,\"method\":\"\xc0\xaf\"}", not_utf8},
        {"an encoded surrogate", "{\"id\":5,\"method\":\"\xed\xa0\x80\"}", not_utf8},
        {"a character cut short", "{\"id\":6,\"method\":\"\xe2\x82\"}", not_utf8},
        {"beyond U+10FFFF", "{\"id\":7,\"method\":\"\xf4\x90\x80\x80\"}", not_utf8},
        {"outside any string", "\xfe{\"id\":8,\"method\":\"ping\"}", not_utf8},
        {"a batch of two requests", R"([{"id":9,"method":"ping"},{"id":10,"method":"ping"}])", batch},
        {"an empty batch", "[]", batch},
        {"a batch of one notification", R"([{"method":"notifications/initialized"}])", batch},
        {"a batch with a number no double holds", R"([{"id":11,"method":"ping","params":[1e400]}])", batch},
        {"a batch with an over-long string",
         R"([{"id":12,"method":")" + std::string(plenk::mcp::kMaxStringBytes + 1, 'x') + R"("}])", batch},
    };
    auto child = start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(answers_to(child, c.line), std::vector<std::string>{c.answer});
    }
    EXPECT_EQ(*child.ask(R"({"jsonrpc":"2.0","id":"last","method":"ping"})"),
              R"({"id":"last","jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(child.finish(), 0);
    EXPECT_EQ(child.err(), "");
}

// JSON's grammar allows an escape of half a surrogate pair, and clients' JSON writers (Python's json.dumps,
// JavaScript's JSON.stringify) make one from a string cut inside a pair: such a request is answered by its id, the
// half read as U+FFFD, and the server goes on.
TEST_F(McpServer, ARequestHoldingHalfASurrogatePairIsAnsweredByItsId) {
    auto child = start();
    const std::string missing = (dir / "Door \\ud83d.pdf").string();
    auto opened = child.ask(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"open_drawing",)"
                            R"("arguments":{"path":")" + missing + R"("}}})");
    ASSERT_TRUE(opened);
    const json answer = json::parse(*opened);
    EXPECT_EQ(answer["id"], 7);
    EXPECT_EQ(answer["result"]["isError"], true);
    EXPECT_NE(answer["result"]["content"][0]["text"].get<std::string>().find("Door \ufffd.pdf"), std::string::npos)
        << *opened;
    EXPECT_EQ(*child.ask(R"({"jsonrpc":"2.0","id":8,"method":"ping","params":{"s":"\udc00"}})"),
              R"({"id":8,"jsonrpc":"2.0","result":{}})");
    // An id that holds such a half comes back as it came: the client matches the answer by it.
    EXPECT_EQ(*child.ask(R"({"jsonrpc":"2.0","id":"k\ud83d","method":"ping"})"),
              R"({"id":"k\ud83d","jsonrpc":"2.0","result":{}})");
    const auto called = child.ask(R"({"jsonrpc":"2.0","id":"c\udc00","method":"tools/call","params":{"name":"view"}})");
    ASSERT_TRUE(called);
    EXPECT_TRUE(called->starts_with(R"({"id":"c\udc00","jsonrpc":"2.0","result":{"content":[{"text":")")) << *called;
    EXPECT_EQ(child.finish(), 0);
}

// Whatever stands beside a lone half in a string id (each escape JSON has, a pair, a raw character), the id comes
// back as the client sent it, in a result, a tool's refusal and an error alike, and the server goes on.
TEST_F(McpServer, EveryStringIdComesBackAsItCameWhateverStandsBesideALoneHalf) {
    auto child = start();
    const std::vector<std::string> forms = plenk::testing::id_forms();
    const std::vector<std::string> methods = {
        R"("method":"ping")", R"("method":"tools/call","params":{"name":"view"})", R"("method":"nope")"};
    int wrong = 0;
    for (const std::string& form : forms) {
        std::string requests;
        for (const std::string& method : methods) requests += R"({"jsonrpc":"2.0","id":)" + form + "," + method + "}\n";
        ASSERT_TRUE(child.write(requests)) << form;
        for (const std::string& method : methods) {
            const auto line = child.read_line();
            ASSERT_TRUE(line) << "no answer to the id " << form << " with " << method << "; " << child.err();
            const auto id = plenk::testing::member_text(*line, "id");
            const auto sent = plenk::testing::json_string_units(form);
            const auto got = id ? plenk::testing::json_string_units(*id) : std::nullopt;
            ASSERT_TRUE(sent) << form;
            if (!got || *got != *sent) {
                ++wrong;
                ADD_FAILURE() << "sent the id " << form << " with " << method << ", answered " << *line;
            }
        }
    }
    EXPECT_EQ(wrong, 0) << "of " << forms.size() * methods.size() << " answers";
    EXPECT_EQ(*child.ask(R"({"jsonrpc":"2.0","id":"last","method":"ping"})"),
              R"({"id":"last","jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(child.finish(), 0);
    EXPECT_EQ(child.err(), "");
}

TEST_F(McpServer, AnOutputThatCannotBeWrittenEndsTheServerWithStatusOne) {
    auto child = start();
    ASSERT_TRUE(child.ask(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
    child.close_output();
    ASSERT_TRUE(child.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
    EXPECT_EQ(child.finish(), 1);
    EXPECT_EQ(child.err(), "plenk: Broken pipe (os error 32)\n");
}

TEST_F(McpServer, AnOverLongLineIsAnsweredAndSkippedWithoutBeingKept) {
    auto child = start();
    // 256 MiB without a line feed, then a request on the same stream.
    const std::string block(1 << 20, 'x');
    ASSERT_TRUE(child.write("{\"id\":1,\"method\":\""));
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(child.write(block));
    ASSERT_TRUE(child.write("\"}\n"));
    EXPECT_EQ(answers_to(child, R"({"id":2,"method":"ping"})"),
              (std::vector<std::string>{
                  R"({"error":{"code":-32700,"message":"parse error: message longer than 67108864 bytes"},"id":null,"jsonrpc":"2.0"})",
                  R"({"id":2,"jsonrpc":"2.0","result":{}})"}));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The server never held the whole line: its peak memory stays well below it (the sanitizers keep freed memory in
    // quarantine or shadow it, so this is measured in plain builds only).
    std::ifstream status("/proc/" + std::to_string(child.pid()) + "/status");
    std::size_t peak_kib = 0;
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) peak_kib = std::stoul(line.substr(6));
    EXPECT_GT(peak_kib, 0u);
    EXPECT_LT(peak_kib, 192u * 1024u);
#endif
    EXPECT_EQ(child.finish(), 0);
}

// A line of tiny values costs the reader many times its length once built: such a line is refused before it is
// built, and the server's peak memory stays a small multiple of the line (it was 33 times a 60 MB line).
TEST_F(McpServer, ALineOfMillionsOfValuesIsRefusedWithoutBuildingIt) {
    auto child = start();
    const std::size_t values = 20'000'000;
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"view","arguments":{"x":[0)";
    line.reserve(line.size() + 2 * values + 8);
    for (std::size_t i = 1; i < values; ++i) line += ",0";
    line += "]}}}";
    EXPECT_EQ(answers_to(child, line),
              (std::vector<std::string>{
                  R"({"error":{"code":-32700,"message":"parse error: message holds more than 1000000 values"},"id":null,"jsonrpc":"2.0"})"}));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    std::ifstream status("/proc/" + std::to_string(child.pid()) + "/status");
    std::size_t peak_kib = 0;
    for (std::string l; std::getline(status, l);)
        if (l.starts_with("VmHWM:")) peak_kib = std::stoul(l.substr(6));
    EXPECT_GT(peak_kib, 0u);
    EXPECT_LT(peak_kib * 1024, 4 * line.size());
#endif
    EXPECT_EQ(child.finish(), 0);
}

// Arguments far beyond any use are refused, quoting their start only: a string beyond what a message may hold
// before the line is built (with the request's id), a search query beyond its own bound by the tool; a path by
// open_drawing. The session goes on.
TEST_F(McpServer, ArgumentsFarBeyondAnyUseAreRefusedNamingTheirStart) {
    const auto pdf = copy_fixture("set-12.pdf", dir.path());
    auto child = start({pdf.string()});
    const std::string huge(plenk::mcp::kMaxStringBytes + 1, 'a');
    const std::string start_a = std::string(32, 'a');
    EXPECT_EQ(answers_to(child, call(1, "search_text", json{{"query", huge}}.dump())),
              (std::vector<std::string>{json{{"error",
                                              {{"code", -32600},
                                               {"message", "a string of 4194305 bytes is longer than 4194304 bytes, "
                                                           "the most a message may hold: \"" +
                                                               start_a + "…\""}}},
                                             {"id", 1},
                                             {"jsonrpc", "2.0"}}
                                            .dump()}));
    EXPECT_EQ(*child.ask(call(2, "search_text", json{{"query", std::string(5000, 'a')}}.dump())),
              tool_answer(2, "bad arguments for search_text: `query` is longer than 4096 bytes: \"" + start_a + "\"…",
                          true));
    EXPECT_EQ(*child.ask(call(3, "open_drawing", json{{"path", "/" + std::string(5000, 'a')}}.dump())),
              tool_answer(3, "`path` is longer than 4096 bytes: \"/" + std::string(31, 'a') + "\"…", true));
    // The drawing stayed open.
    auto still = json::parse(*child.ask(call(4, "search_text", json{{"query", "no such words"}}.dump())))["result"];
    EXPECT_EQ(still["isError"], false) << still;
    EXPECT_EQ(child.finish(), 0);
}

// A FIFO named as the drawing is refused at once; the session goes on.
TEST_F(McpServer, OpeningAFifoIsRefusedNotWaitedOn) {
    const auto fifo = dir / "f.pdf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto child = start();
    EXPECT_EQ(*child.ask(call(1, "open_drawing", json{{"path", fifo.string()}}.dump())),
              tool_answer(1, "pdfium: " + fifo.string() + " is not a regular file", true));
    EXPECT_EQ(child.finish(), 0);
}

TEST_F(McpServer, ModelNameComesFromTheEnvironmentOrIsClaude) {
    const auto pdf = copy_fixture("drawing-set.pdf", dir.path());
    struct Case {
        std::optional<std::string> value;
        std::string model;
    };
    for (const Case& c : {Case{std::nullopt, "claude"}, Case{"gemini-2.5-pro", "gemini-2.5-pro"},
                          Case{"qwen\xff", "claude"}}) {
        if (c.value) setenv("PLENK_MCP_MODEL", c.value->c_str(), 1);
        else unsetenv("PLENK_MCP_MODEL");
        plenk::cli::mcp::Session session;
        ASSERT_TRUE(session.open(pdf.string()));
        EXPECT_EQ(session.ctx->model(), c.model);
    }
    unsetenv("PLENK_MCP_MODEL");
}

// The in-process session: a changed document is written at the end of the input, and only then.
class McpSession : public McpServer {
protected:
    void SetUp() override {
        pdf = copy_fixture("drawing-set.pdf", dir.path());
        ASSERT_TRUE(session.open(pdf.string()));
    }
    void change() {
        auto guard = session.doc->lock();
        guard->edit("AI: add an item", [](TakeoffData& data) {
            Category c;
            c.id = "c9";
            c.name = "Outlets";
            c.color = "#3366FF";
            data.categories.push_back(c);
        });
    }
    // Serves the given input to its end; the responses are returned in `out`.
    std::expected<void, std::string> serve(const std::string& input, std::string& out) {
        int in_pipe[2], out_pipe[2];
        EXPECT_EQ(pipe(in_pipe), 0);
        EXPECT_EQ(pipe(out_pipe), 0);
        EXPECT_EQ(::write(in_pipe[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        close(in_pipe[1]);
        auto result = plenk::cli::mcp::serve_lines(session, in_pipe[0], out_pipe[1]);
        close(in_pipe[0]);
        close(out_pipe[1]);
        char chunk[4096];
        for (ssize_t n; (n = ::read(out_pipe[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
        close(out_pipe[0]);
        return result;
    }
    std::filesystem::path takeoff() const { return pdf.string() + ".plenk.json"; }

    std::filesystem::path pdf;
    plenk::cli::mcp::Session session;
};

TEST_F(McpSession, AFailedToolCallSavesNothingAndTheEndOfInputSavesTheChange) {
    change();
    auto failed = plenk::cli::mcp::call(session, "summary", json{{"page", "x"}});
    EXPECT_EQ(failed["isError"], true);
    EXPECT_FALSE(std::filesystem::exists(takeoff()));

    std::string out;
    ASSERT_TRUE(serve(R"({"id":1,"method":"ping"})" "\n", out));
    EXPECT_EQ(out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
    auto saved = sidecar::load(pdf);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->categories.size(), 1u);
    EXPECT_EQ(saved->categories[0].name, "Outlets");

    // Nothing unsaved now: the next end of input writes nothing.
    std::filesystem::remove(takeoff());
    ASSERT_TRUE(serve("", out));
    EXPECT_FALSE(std::filesystem::exists(takeoff()));
}

TEST_F(McpSession, SaveWritesOnlyUnsavedChangesAndRetriesAfterAFailure) {
    EXPECT_TRUE(session.save());
    EXPECT_FALSE(std::filesystem::exists(takeoff()));

    change();
    // A folder at the name of the drawing's journal makes the write fail; the change stays unsaved.
    std::filesystem::create_directory(sidecar::journal_path(pdf));
    auto failed = session.save();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("io: ")) << failed.error();
    EXPECT_FALSE(std::filesystem::exists(takeoff()));
    std::string out;
    auto ended = serve("", out);
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().starts_with("could not save the takeoff: io: ")) << ended.error();

    std::filesystem::remove(sidecar::journal_path(pdf));
    EXPECT_TRUE(session.save());
    auto saved = sidecar::load(pdf);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->categories.size(), 1u);
}

TEST_F(McpSession, ViewIdsGoOnCountingWhenAnotherDrawingOpens) {
    using plenk::cli::mcp::call;
    const json first = call(session, "view", json{{"page", 1}});
    ASSERT_EQ(first["isError"], false) << first.dump();
    EXPECT_TRUE(first["content"][0]["text"].get<std::string>().starts_with("View v1 ")) << first.dump();
    const auto other = copy_fixture("set-12.pdf", dir.path());
    ASSERT_EQ(call(session, "open_drawing", json{{"path", other.string()}})["isError"], false);
    // The first drawing's view is no view of this one.
    const json refused = call(session, "add_marks",
                              json{{"view", "v1"}, {"boxes", {{10, 10, 20, 20}}}, {"category", "Doors"}});
    EXPECT_EQ(refused["isError"], true);
    EXPECT_NE(refused.dump().find("unknown view 'v1'"), std::string::npos) << refused.dump();
    EXPECT_TRUE(session.doc->lock()->data.marks.empty());
    const json next = call(session, "view", json{{"page", 2}});
    EXPECT_TRUE(next["content"][0]["text"].get<std::string>().starts_with("View v2 ")) << next.dump();
}

TEST_F(McpSession, ReopeningReplacesTheSessionWithoutSaving) {
    change();
    const auto other = copy_fixture("set-12.pdf", dir.path());
    auto old_doc = session.doc;
    ASSERT_TRUE(session.open(other.string()));
    EXPECT_NE(session.doc, old_doc);
    EXPECT_EQ(*session.path, other);
    EXPECT_EQ(session.doc->lock()->page_sizes.size(), 12u);
    EXPECT_FALSE(session.open((dir / "missing.pdf").string()));
    EXPECT_EQ(*session.path, other);
    EXPECT_FALSE(std::filesystem::exists(takeoff()));
}

}  // namespace
}  // namespace plenk::test
