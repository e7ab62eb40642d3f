#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "agent/line_reader.hpp"
#include "agent/mcp.hpp"
#include "agent/tools/defs.hpp"

namespace plenk::mcp {
namespace {

// A backend that lists one tool and answers a call with its name and arguments, counting calls.
struct Recorder {
  int calls = 0;
  Backend backend() {
    return Backend{
        [] { return json{{"tools", json::array({json{{"name", "t"}}})}}; },
        [this](const std::string& name, json arguments) {
          ++calls;
          return text_result(name + " " + arguments.dump(), false);
        },
    };
  }
};

struct Exchange {
  const char* request;
  const char* response;  // empty: no response
};

TEST(McpReply, AnswersEachRequestAsTheTableSays) {
  const std::vector<Exchange> table = {
      {R"({"id":"a","method":"ping"})", R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":-3,"method":"ping"})", R"({"id":-3,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1.5,"method":"ping"})", R"({"id":1.5,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":18446744073709551615,"method":"ping"})",
       R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":true,"method":"ping"})", R"({"id":true,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":{"b":1,"a":[2]},"method":"ping"})", R"({"id":{"a":[2],"b":1},"jsonrpc":"2.0","result":{}})"},
      {R"({"id":[1,"x"],"method":"ping","jsonrpc":"1.0"})", R"({"id":[1,"x"],"jsonrpc":"2.0","result":{}})"},
      // Notifications and other values get no answer (a batch never gets here: `answer` refuses it).
      {R"({"method":"ping"})", ""},
      {R"({"method":"notifications/initialized"})", ""},
      {R"([{"id":1,"method":"ping"}])", ""},
      {R"("ping")", ""},
      {R"(null)", ""},
      // Unknown, missing and mistyped methods; methods match exactly.
      {R"({"id":7,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":8,"method":5})", R"({"error":{"code":-32601,"message":"method not found: "},"id":8,"jsonrpc":"2.0"})"},
      {R"({"id":9})", R"({"error":{"code":-32601,"message":"method not found: "},"id":9,"jsonrpc":"2.0"})"},
      {R"({"id":10,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"method not found: Ping"},"id":10,"jsonrpc":"2.0"})"},
      // tools/list and tools/call go to the backend.
      {R"({"id":11,"method":"tools/list"})", R"({"id":11,"jsonrpc":"2.0","result":{"tools":[{"name":"t"}]}})"},
      {R"({"id":12,"method":"tools/call","params":{"name":"view"}})",
       R"({"id":12,"jsonrpc":"2.0","result":{"content":[{"text":"view {}","type":"text"}],"isError":false}})"},
      {R"({"id":13,"method":"tools/call","params":{"name":"view","arguments":null}})",
       R"({"id":13,"jsonrpc":"2.0","result":{"content":[{"text":"view null","type":"text"}],"isError":false}})"},
      {R"({"id":14,"method":"tools/call","params":{"name":"view","arguments":[1,"p"]}})",
       R"({"id":14,"jsonrpc":"2.0","result":{"content":[{"text":"view [1,\"p\"]","type":"text"}],"isError":false}})"},
      {R"({"id":15,"method":"tools/call","params":{"name":3,"arguments":{"page":2}}})",
       R"({"id":15,"jsonrpc":"2.0","result":{"content":[{"text":" {\"page\":2}","type":"text"}],"isError":false}})"},
      {R"({"id":16,"method":"tools/call","params":[1]})",
       R"({"id":16,"jsonrpc":"2.0","result":{"content":[{"text":" {}","type":"text"}],"isError":false}})"},
  };
  Recorder recorder;
  const Backend backend = recorder.backend();
  for (const Exchange& e : table) {
    auto answer = reply(json::parse(e.request), backend);
    if (*e.response == '\0') {
      EXPECT_FALSE(answer.has_value()) << e.request;
    } else {
      ASSERT_TRUE(answer.has_value()) << e.request;
      EXPECT_EQ(line_of(*answer), std::string(e.response) + "\n") << e.request;
    }
  }
  EXPECT_EQ(recorder.calls, 5);
}

TEST(McpReply, ToolsCallWithoutIdRunsNoTool) {
  Recorder recorder;
  EXPECT_FALSE(reply(json::parse(R"({"method":"tools/call","params":{"name":"add_marks"}})"), recorder.backend()));
  EXPECT_EQ(recorder.calls, 0);
}

TEST(McpReply, InitializeEchoesATextProtocolVersionElseTheCurrentOne) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})", "2024-11-05"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"anything"}})", "anything"},
      {R"({"id":1,"method":"initialize"})", "2025-06-18"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":20250618}})", "2025-06-18"},
      {R"({"id":1,"method":"initialize","params":"2024-11-05"})", "2025-06-18"},
  };
  Recorder recorder;
  for (const auto& [request, version] : cases) {
    auto answer = reply(json::parse(request), recorder.backend());
    ASSERT_TRUE(answer) << request;
    const json expected = {
        {"capabilities", {{"tools", json::object()}}},
        {"instructions",
         "Tools for quantity takeoff on one PDF drawing: view renders a page or region and returns an image with a "
         "view id; give positions back in that view's pixel coordinates (the server converts them). Marks you add "
         "are 'pending' until a person confirms them."},
        {"protocolVersion", version},
        {"serverInfo", {{"name", "quorbel"}, {"version", "0.0.2"}}}};
    EXPECT_EQ((*answer)["result"], expected) << request;
  }
}

TEST(McpResults, OutputGivesTextThenCaptionAndImagePerImage) {
  tools::ToolOutput output{"two views", {}};
  output.images.push_back({{0x89, 'P', 'N', 'G'}, "v1", "v1 · page 1", 4, 4});
  output.images.push_back({{'f', 'o', 'o'}, "v2", "v2 · page 2", 4, 4});
  const json expected = json::parse(R"({"content":[
      {"text":"two views","type":"text"},
      {"text":"v1 · page 1","type":"text"},
      {"data":"iVBORw==","mimeType":"image/png","type":"image"},
      {"text":"v2 · page 2","type":"text"},
      {"data":"Zm9v","mimeType":"image/png","type":"image"}],"isError":false})");
  EXPECT_EQ(output_result(output), expected);
  EXPECT_EQ(line_of(output_result({"only text", {}})),
            "{\"content\":[{\"text\":\"only text\",\"type\":\"text\"}],\"isError\":false}\n");
  EXPECT_EQ(line_of(text_result("bad", true)), "{\"content\":[{\"text\":\"bad\",\"type\":\"text\"}],\"isError\":true}\n");
}

TEST(McpResults, LinesReplaceInvalidUtf8InsteadOfFailing) {
  EXPECT_EQ(line_of(text_result("a\xff" "b", false)),
            "{\"content\":[{\"text\":\"a\xEF\xBF\xBD" "b\",\"type\":\"text\"}],\"isError\":false}\n");
}

TEST(McpToolList, PutsTheGivenToolsFirstAndLeavesOutTheNamedOnes) {
  const auto defs = tools::defs::definitions();
  const json first = {{"name", "open_drawing"}};
  const json all = tool_list({first}, {})["tools"];
  ASSERT_EQ(all.size(), defs.size() + 1);
  EXPECT_EQ(all[0], first);
  for (std::size_t i = 0; i < defs.size(); ++i) {
    const json expected = {{"description", defs[i].description}, {"inputSchema", defs[i].parameters}, {"name", defs[i].name}};
    EXPECT_EQ(all[i + 1], expected) << defs[i].name;
  }

  const json some = tool_list({}, {"detect", "calibrate", "trace"})["tools"];
  ASSERT_EQ(some.size(), defs.size() - 3);
  for (const json& tool : some) {
    EXPECT_NE(tool["name"], "detect");
    EXPECT_NE(tool["name"], "calibrate");
    EXPECT_NE(tool["name"], "trace");
  }
}

TEST(McpParse, ReportsTheReaderErrorWithItsPlace) {
  auto broken = parse("{");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(),
            "syntax error while parsing object key - unexpected end of input; expected string literal at line 1 column 2");
  EXPECT_FALSE(parse(R"({"id":1} x)"));
  auto huge = parse(R"({"id":1e400})");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "number overflow parsing '1e400'");
  EXPECT_EQ(line_of(parse_error(broken.error())),
            "{\"error\":{\"code\":-32700,\"message\":\"parse error: syntax error while parsing object key - unexpected "
            "end of input; expected string literal at line 1 column 2\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n");
}

TEST(McpParse, RefusesNestingDeeperThanTheLimit) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(kMaxDepth)));
  auto deep = parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 129");
  // Brackets inside strings are text.
  EXPECT_TRUE(parse("{\"id\":\"" + std::string(1000, '[') + "\\\"\",\"method\":\"ping\"}"));
  EXPECT_FALSE(parse(std::string(1'000'000, '[')));
}

// A line of many tiny values would cost the reader many times its length: more than the limit is refused before
// anything is built. Commas and brackets inside strings are text.
TEST(McpParse, RefusesMoreValuesThanTheLimit) {
  auto numbers = [](std::size_t n) {
    std::string out = "[0";
    for (std::size_t i = 1; i < n; ++i) out += ",0";
    return out + "]";
  };
  EXPECT_TRUE(parse(numbers(kMaxValues - 1)));
  auto many = parse(numbers(kMaxValues));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), "message holds more than 1000000 values");
  EXPECT_TRUE(parse("{\"id\":\"" + std::string(2 * kMaxValues, ',') + "\",\"method\":\"ping\"}"));
}

// A string beyond any use in a message is refused before the message is built, with the request's id and the
// string's first bytes only; an escape or a character is never cut. Other lines are read and answered as ever.
TEST(McpAnswer, RefusesAStringBeyondTheBoundWithTheRequestsIdAndItsStart) {
  const std::string at_bound(kMaxStringBytes, 'a');
  const std::string over = std::string(31, 'b') + "\\u00e9" + std::string(kMaxStringBytes, 'c');
  const std::string refusal = std::string("a string of ") + std::to_string(over.size()) + " bytes is longer than " +
                              std::to_string(kMaxStringBytes) + " bytes, the most a message may hold: ";
  struct Row {
    std::string line;
    std::string response;  // empty: no response
  };
  const std::vector<Row> rows = {
      {R"({"id":1,"method":"ping","params":{"pad":")" + at_bound + R"("}})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":2,"method":"ping","params":{"pad":")" + over + R"("}})",
       R"({"error":{"code":-32600,"message":")" + refusal + R"(\")" + std::string(31, 'b') +
           R"(…\""},"id":2,"jsonrpc":"2.0"})"},
      // The id may come after the string; a long key counts as well; the tool is never called.
      {R"({"method":"tools/call","params":{"name":"t","arguments":{")" + over + R"(":1}},"id":"x"})",
       R"({"error":{"code":-32600,"message":")" + refusal + R"(\")" + std::string(31, 'b') +
           R"(…\""},"id":"x","jsonrpc":"2.0"})"},
      // A notification gets no answer; a line that is no message gets a parse error.
      {R"({"method":"ping","params":{"pad":")" + over + R"("}})", ""},
      {R"({"id":3,"method":")" + over + R"(")",
       R"({"error":{"code":-32700,"message":"parse error: )" + refusal + R"(\")" + std::string(31, 'b') +
           R"(…\""},"id":null,"jsonrpc":"2.0"})"},
      // A method that is not known is named by its start.
      {R"({"id":4,"method":")" + std::string(40, 'm') + R"("})",
       R"({"error":{"code":-32601,"message":"method not found: )" + std::string(32, 'm') +
           R"(…"},"id":4,"jsonrpc":"2.0"})"},
  };
  Recorder recorder;
  const Backend backend = recorder.backend();
  for (const Row& row : rows) {
    auto answered = answer(row.line, backend);
    const std::string got = answered ? (*answered ? line_of(**answered) : "") : line_of(answered.error());
    EXPECT_EQ(got, row.response.empty() ? "" : row.response + "\n") << row.line.substr(0, 80);
  }
  EXPECT_EQ(recorder.calls, 0);
  // The shape limits hold in `answer` as in `parse`.
  auto deep = answer(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'), backend);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error()["error"]["message"], "parse error: recursion limit exceeded at line 1 column 129");
}

// Both transports answer what `answer` gives: a batch gets one error with id null (this protocol version has no
// batches, and a client that sent one waits for an answer), a line that is not UTF-8 a parse error; no tool runs.
TEST(McpAnswer, RefusesBatchesAndLinesThatAreNotUtf8) {
  Recorder recorder;
  const Backend backend = recorder.backend();
  const json batch = error(nullptr, kInvalidRequest,
                           "invalid request: batches are not supported in this protocol version; send one message "
                           "per line");
  for (const char* line : {R"([{"id":1,"method":"tools/call","params":{"name":"t"}}])", "[]", R"([{"method":"ping"}])"}) {
    auto answered = answer(line, backend);
    ASSERT_TRUE(answered) << line;
    ASSERT_TRUE(*answered) << line;
    EXPECT_EQ(**answered, batch) << line;
  }
  auto bad = answer("{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"t\xff\"}}", backend);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), parse_error("the message is not valid UTF-8"));
  EXPECT_EQ(recorder.calls, 0);
}

// JSON's grammar allows an escape of half a surrogate pair, and clients' JSON writers make one from a string cut inside
// a pair. Such a request is answered by its id, the half read as U+FFFD; pairs, escaped backslashes and other escapes
// stay as they are, also in a line that is refused for its size or a number out of range. An id holding such a half
// is answered as it came (see the next test).
TEST(McpAnswer, ALoneHalfOfASurrogatePairReadsAsTheReplacementCharacterAndTheRequestIsAnsweredByItsId) {
  Recorder recorder;
  const Backend backend = recorder.backend();
  const std::vector<Exchange> exchanges = {
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"t","arguments":{"name":"Door \ud83d"}}})",
       R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"t {\"name\":\"Door �\"}","type":"text"}],"isError":false}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"t","arguments":{"name":"\uDE00 low"}}})",
       R"({"id":8,"jsonrpc":"2.0","result":{"content":[{"text":"t {\"name\":\"� low\"}","type":"text"}],"isError":false}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"t","arguments":{"name":"\ud83d\ud83d\udeaa"}}})",
       R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"t {\"name\":\"�🚪\"}","type":"text"}],"isError":false}})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"t","arguments":{"name":"\\ud83d"}}})",
       R"({"id":10,"jsonrpc":"2.0","result":{"content":[{"text":"t {\"name\":\"\\\\ud83d\"}","type":"text"}],"isError":false}})"},
      {R"({"jsonrpc":"2.0","id":11,"method":"ping","params":{"n":1e400,"s":"\ud800"}})",
       R"({"error":{"code":-32602,"message":"invalid params: a number is out of range"},"id":11,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"ping","params":{"s":"\ud800"}})", ""},
      {R"({"jsonrpc":"2.0","id":12,"method":"ping","params":{"s":"\ud83"}})",
       R"({"error":{"code":-32700,"message":"parse error: syntax error while parsing value - invalid string: '\\u' must be followed by 4 hex digits; last read: '\"\\ud83\"' at line 1 column 62"},"id":null,"jsonrpc":"2.0"})"},
  };
  for (const Exchange& e : exchanges) {
    auto answered = answer(e.request, backend);
    const std::string got = answered ? (*answered ? line_of(**answered) : "") : line_of(answered.error());
    EXPECT_EQ(got, *e.response ? std::string(e.response) + "\n" : "") << e.request;
  }
  EXPECT_EQ(recorder.calls, 4);
  const std::string long_name = std::string(kMaxStringBytes + 1, 'n');
  auto refused = answer(R"({"id":13,"method":"ping","params":{"s":"\ud800)" + long_name + R"("}})", backend);
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ((**refused)["id"], 13);
  EXPECT_EQ((**refused)["error"]["code"], kInvalidRequest);
}

// The client matches an answer to its request by the id: a string id that holds the escape of half a surrogate pair
// comes back with that escape, whatever the answer (a result, a tool call's, an error, a refusal), the rest of the
// id as any string is written; what the tool is given reads the half as U+FFFD.
TEST(McpAnswer, AnIdHoldingHalfASurrogatePairIsAnsweredAsItCame) {
  Recorder recorder;
  const Backend backend = recorder.backend();
  const std::vector<Exchange> exchanges = {
      {R"({"jsonrpc":"2.0","id":"k\ud83d","method":"ping"})", R"({"id":"k\ud83d","jsonrpc":"2.0","result":{}})"},
      {R"({"id" : "\uDC00" , "method":"ping"})", R"({"id":"\udc00","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a\"\ud83d\ude00\ud800\\z\u0001","method":"ping"})",
       R"({"id":"a\"😀\ud800\\z\u0001","jsonrpc":"2.0","result":{}})"},
      {R"({"id":"first","params":{"id":"\ud800"},"id":"\udbff\udbff","method":"ping"})",
       R"({"id":"\udbff\udbff","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"t\ud83d","method":"tools/call","params":{"name":"t","arguments":{"name":"\ud83d"}}})",
       R"({"id":"t\ud83d","jsonrpc":"2.0","result":{"content":[{"text":"t {\"name\":\"�\"}","type":"text"}],"isError":false}})"},
      {R"({"jsonrpc":"2.0","id":"m\ud83d","method":"nope"})",
       R"({"error":{"code":-32601,"message":"method not found: nope"},"id":"m\ud83d","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"n\ud83d","method":"ping","params":{"n":1e400}})",
       R"({"error":{"code":-32602,"message":"invalid params: a number is out of range"},"id":"n\ud83d","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"\ud83d\ude00","method":"ping"})", R"({"id":"😀","jsonrpc":"2.0","result":{}})"},
  };
  for (const Exchange& e : exchanges) {
    auto answered = answer(e.request, backend);
    ASSERT_TRUE(answered && *answered) << e.request;
    EXPECT_EQ(line_of(**answered), std::string(e.response) + "\n") << e.request;
  }
  EXPECT_EQ(recorder.calls, 1);
  const std::string long_name = std::string(kMaxStringBytes + 1, 'n');
  auto refused = answer(R"({"id":"r\ud800","method":"ping","params":{"s":")" + long_name + R"("}})", backend);
  ASSERT_TRUE(refused && *refused);
  EXPECT_TRUE(line_of(**refused).find(R"("id":"r\ud800")") != std::string::npos) << line_of(**refused);
}

// Lines written to a pipe, read back with a small chunk and bound.
std::vector<agent::LineReader::Line> read_all(const std::string& input, std::size_t max, std::size_t chunk) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  agent::LineReader reader(fds[0], max, chunk);
  std::vector<agent::LineReader::Line> lines;
  for (;;) {
    auto line = reader.next();
    EXPECT_TRUE(line);
    if (!line || !*line) break;
    lines.push_back(**line);
  }
  close(fds[0]);
  return lines;
}

TEST(LineReader, SplitsLinesAcrossChunksAndSkipsOverLongOnes) {
  for (std::size_t chunk : {1u, 3u, 7u, 64u}) {
    auto lines = read_all("abc\r\n\n0123456789\n0123456789x\nshort\nxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\nlast", 10, chunk);
    ASSERT_EQ(lines.size(), 7u) << chunk;
    EXPECT_EQ(lines[0].text, "abc");
    EXPECT_EQ(lines[1].text, "");
    EXPECT_EQ(lines[2].text, "0123456789");
    EXPECT_FALSE(lines[2].too_long);
    EXPECT_TRUE(lines[3].too_long);
    EXPECT_EQ(lines[3].text, "");
    EXPECT_EQ(lines[4].text, "short");
    EXPECT_TRUE(lines[5].too_long);
    EXPECT_EQ(lines[6].text, "last");
  }
  EXPECT_TRUE(read_all("", 10, 4).empty());
  auto unfinished = read_all("0123456789abc", 10, 4);
  ASSERT_EQ(unfinished.size(), 1u);
  EXPECT_TRUE(unfinished[0].too_long);
}

TEST(LineReader, ReportsAFailedRead) {
  agent::LineReader reader(-1);
  auto line = reader.next();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error(), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace plenk::mcp
