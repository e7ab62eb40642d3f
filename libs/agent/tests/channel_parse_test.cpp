// The event parsers of Claude Code and Codex, fed tables of event lines, and the small readers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/channel.hpp"

namespace plenk::channel {
namespace {

using nlohmann::json;

std::vector<Ev> feed(Parser& parser, const std::vector<std::string>& lines) {
  std::vector<Ev> out;
  for (const auto& line : lines) {
    auto evs = parser.line(line);
    out.insert(out.end(), evs.begin(), evs.end());
  }
  return out;
}

struct Case {
  const char* what;
  std::vector<std::string> lines;
  std::vector<Ev> expected;
};

std::string delta(const char* text) {
  return json{{"type", "stream_event"},
              {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}}}
      .dump();
}
const std::string kTextStart =
    R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text"}}})";

TEST(ClaudeParser, TurnsEventLinesIntoEvents) {
  const std::vector<Case> cases = {
      {"two text blocks get one paragraph break between them and none before the first",
       {kTextStart, delta("Hel"), delta("lo"), delta(""), kTextStart, delta("Again")},
       {ev::Text{"Hel"}, ev::Text{"lo"}, ev::Text{"\n\n"}, ev::Text{"Again"}}},
      {"thinking deltas pass also when empty",
       {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":""}}})"},
       {ev::Thinking{""}}},
      {"a drawing tool is the port's own; another tool starts with its input",
       {R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"},{"type":"tool_use","id":"a","name":"mcp__plenk__view","input":{"page":1}},{"type":"tool_use","id":"b","name":"Read","input":{"file":"f"}},{"type":"tool_use","id":"c","name":"Grep"}]}})"},
       {ev::OwnTool{}, ev::ToolStart{"b", "Read", json{{"file", "f"}}}, ev::ToolStart{"c", "Grep", nullptr}}},
      {"a tool result of text elements is summarised by its first line",
       {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"b","content":[{"type":"text","text":"first\nsecond"},{"type":"text","text":"third"}]},{"type":"tool_result","tool_use_id":"c","content":"bad\r\nx","is_error":true}]}})"},
       {ev::ToolDone{"b", "first", true}, ev::ToolDone{"c", "bad", false}}},
      {"init gives the session and a failed plenk server; later entries are not looked at",
       {R"({"type":"system","subtype":"init","session_id":"s-1","mcp_servers":[{"name":"other","status":"failed"},{"name":"plenk","status":"failed"},{"name":"plenk","status":"connected"}]})"},
       {ev::Session{"s-1"}, ev::Error{"The drawing tools did not connect to Claude Code (MCP status: failed)."}}},
      {"a connected server gives only the session",
       {R"({"type":"system","subtype":"init","session_id":"s-2","mcp_servers":[{"name":"plenk","status":"connected"}]})"},
       {ev::Session{"s-2"}}},
      {"a successful result counts cached input tokens",
       {R"({"type":"result","subtype":"success","is_error":false,"usage":{"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":2,"output_tokens":3}})"},
       {ev::Usage{17, 3}, ev::Done{}}},
      {"an error subtype without texts names the subtype",
       {R"({"type":"result","subtype":"error_max_turns","is_error":false})"},
       {ev::Usage{0, 0}, ev::Error{"Claude Code: error max turns"}, ev::Done{}}},
      {"an error result prefers its result text",
       {R"({"type":"result","subtype":"success","is_error":true,"result":"Session gone","errors":["a"]})"},
       {ev::Usage{0, 0}, ev::Error{"Claude Code: Session gone"}, ev::Done{}}},
      {"then the string errors joined",
       {R"({"type":"result","subtype":"error_during_execution","result":"","errors":["a",3,"b"]})"},
       {ev::Usage{0, 0}, ev::Error{"Claude Code: a; b"}, ev::Done{}}},
      {"half a surrogate pair, as Node's JSON.stringify escapes a string cut inside a pair, reads as U+FFFD",
       {kTextStart, R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Door \ud83d"}}})",
        R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"\udeaa!"}}})"},
       {ev::Text{"Door \ufffd"}, ev::Text{"\ufffd!"}}},
      {"plain text, broken JSON and odd values give nothing",
       {"hello there", "{\"type\":", "[1,2]", R"({"type":"assistant","message":{"content":"x"}})", "",
        R"({"type":"stream_event"})"},
       {}},
  };
  for (const auto& c : cases) {
    ClaudeParser parser;
    EXPECT_EQ(feed(parser, c.lines), c.expected) << c.what;
  }
}

std::string item(const char* event, json it) { return json{{"type", event}, {"item", std::move(it)}}.dump(); }

TEST(CodexParser, TurnsEventLinesIntoEvents) {
  const json msg1_part = {{"id", "m1"}, {"type", "agent_message"}, {"text", "Hel"}};
  const json msg1 = {{"id", "m1"}, {"type", "agent_message"}, {"text", "Hello"}};
  const json msg2 = {{"id", "m2"}, {"type", "agent_message"}, {"text", "Bye"}};
  const json cmd = {{"id", "x"}, {"type", "command_execution"}, {"command", "ls"}};
  json cmd_done = cmd;
  cmd_done["aggregated_output"] = "out\nmore";
  cmd_done["exit_code"] = 1;
  cmd_done["status"] = "completed";
  json cmd_ok = cmd;
  cmd_ok["status"] = "completed";
  const json mine = {{"id", "p"}, {"type", "mcp_tool_call"}, {"server", "plenk"}, {"tool", "view"}};
  const json other = {{"id", "o"}, {"type", "mcp_tool_call"}, {"server", "git"}, {"tool", "log"},
                      {"arguments", {{"n", 1}}}, {"status", "failed"}};
  const std::vector<Case> cases = {
      {"thread id, usage and done",
       {R"({"type":"thread.started","thread_id":"t1"})",
        R"({"type":"turn.completed","usage":{"input_tokens":4,"output_tokens":2}})"},
       {ev::Session{"t1"}, ev::Usage{4, 2}, ev::Done{}}},
      {"an updated message yields only its new part; a second message starts with a paragraph break",
       {item("item.updated", msg1_part), item("item.completed", msg1), item("item.completed", msg1),
        item("item.completed", msg2)},
       {ev::Text{"Hel"}, ev::Text{"lo"}, ev::Text{"\n\nBye"}}},
      {"reasoning is thinking, without a break",
       {item("item.started", {{"id", "r"}, {"type", "reasoning"}, {"text", "a"}}),
        item("item.completed", {{"id", "r2"}, {"type", "reasoning"}, {"text", "b"}})},
       {ev::Thinking{"a"}, ev::Thinking{"b"}}},
      {"a command with exit code 1 fails; one without a code succeeds",
       {item("item.started", cmd), item("item.updated", cmd), item("item.completed", cmd_done),
        item("item.completed", cmd_ok)},
       {ev::ToolStart{"x", "shell", json{{"command", "ls"}}}, ev::ToolDone{"x", "out", false},
        ev::ToolDone{"x", "", true}}},
      {"plenk's calls are the port's own; another server's calls are reported",
       {item("item.started", mine), item("item.completed", mine), item("item.started", other),
        item("item.completed", other)},
       {ev::OwnTool{}, ev::ToolStart{"o", "git.log", json{{"n", 1}}}, ev::ToolDone{"o", "", false}}},
      {"web search and file changes are tools of their own",
       {item("item.started", {{"id", "w"}, {"type", "web_search"}}),
        item("item.completed", {{"id", "w"}, {"type", "web_search"}}),
        item("item.started", {{"id", "u"}, {"type", "todo_list"}})},
       {ev::ToolStart{"w", "web_search", nullptr}, ev::ToolDone{"w", "", true}}},
      {"a failed turn without a message takes the stored error",
       {R"({"type":"error","message":"quota exceeded"})", R"({"type":"turn.failed","error":{}})"},
       {ev::Error{"Codex: quota exceeded"}, ev::Done{}}},
      {"without any earlier error it says the turn failed",
       {R"({"type":"turn.failed"})"},
       {ev::Error{"Codex: the turn failed"}, ev::Done{}}},
      {"its own message wins",
       {R"({"type":"error","message":"x"})", R"({"type":"turn.failed","error":{"message":"rate limited"}})"},
       {ev::Error{"Codex: rate limited"}, ev::Done{}}},
      {"not logged in is an error at once, but not after the turn finished",
       {R"({"type":"error","message":"You are Not Logged In"})",
        R"({"type":"turn.completed","usage":{}})", R"({"type":"error","message":"not logged in"})"},
       {ev::Error{"Codex: You are Not Logged In"}, ev::Usage{0, 0}, ev::Done{}}},
      {"plain text gives nothing", {"Reading prompt from stdin...", "{oops"}, {}},
  };
  for (const auto& c : cases) {
    CodexParser parser;
    EXPECT_EQ(feed(parser, c.lines), c.expected) << c.what;
  }
}

TEST(CodexParser, ItemTextNeverSplitsACharacter) {
  CodexParser parser;
  EXPECT_EQ(parser.item_text(json{{"id", "a"}, {"text", "h\xC3\xA9"}}), "h\xC3\xA9");
  EXPECT_EQ(parser.item_text(json{{"id", "a"}, {"text", "h\xC3\xA9"}}), std::nullopt);
  CodexParser other;
  EXPECT_EQ(other.item_text(json{{"id", "b"}, {"text", "\xC3"}}), "\xC3");
  // The count now falls inside the character that a later text completes.
  EXPECT_EQ(other.item_text(json{{"id", "b"}, {"text", "\xC3\xA9x"}}), std::nullopt);
}

TEST(ChannelReaders, FallBackOnAbsentAndMistypedValues) {
  const json v = json::parse(R"({"a":{"b":"t","n":5,"neg":-1,"f":1.5},"arr":[1]})");
  EXPECT_EQ(s(v, "/a/b"), "t");
  EXPECT_EQ(s(v, "/a/n"), "");
  EXPECT_EQ(s(v, "/missing/x"), "");
  EXPECT_EQ(s(v, "/arr/x"), "");
  EXPECT_EQ(s(json("str"), "/x"), "");
  EXPECT_EQ(u(v, "/a/n"), 5u);
  EXPECT_EQ(u(v, "/a/neg"), 0u);
  EXPECT_EQ(u(v, "/a/f"), 0u);
  EXPECT_EQ(u(v, "/a/b"), 0u);
  EXPECT_EQ(u(v, "bad pointer"), 0u);
}

TEST(ChannelKeys, AreExact) {
  EXPECT_EQ(from_key("claude"), Channel::Claude);
  EXPECT_EQ(from_key("codex"), Channel::Codex);
  for (const char* k : {"Claude", "claude ", "codex:", "", "gpt"}) EXPECT_EQ(from_key(k), std::nullopt) << k;
  EXPECT_EQ(display_name(Channel::Claude), "Claude Code");
  EXPECT_EQ(display_name(Channel::Codex), "Codex");
}

TEST(ChannelTail, KeepsTheLastNonBlankLinesUntrimmed) {
  EXPECT_EQ(tail("a\n\n  \nb\nc", 2), "b\nc");
  EXPECT_EQ(tail(" x \r\ny\r\n", 5), " x \ny");
  EXPECT_EQ(tail("", 3), "");
}

TEST(ChannelSummary, CutsTheFirstLineToThreeHundredCharacters) {
  std::string long_line;
  for (int i = 0; i < 301; ++i) long_line += "\xC3\xA9";
  EXPECT_EQ(summary_of(long_line), long_line.substr(0, 600));
  EXPECT_EQ(summary_of("one\r\ntwo"), "one");
  EXPECT_EQ(summary_of(""), "");
}

}  // namespace
}  // namespace plenk::channel
