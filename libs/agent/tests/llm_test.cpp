#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "agent/agent.hpp"
#include "agent/llm.hpp"
#include "core/base64.hpp"
#include "agent/tests/fake/fake_chat_server.hpp"

namespace plenk::llm {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace sse = fake::sse;
using fake::Reply;
using fake::Step;

// ---------------------------------------------------------------------------------------------
// One stream, line by line

std::vector<Delta> feed(StreamAssembler& a, const std::vector<json>& chunks) {
  std::vector<Delta> all;
  for (const json& c : chunks) {
    auto r = a.line(sse::event(c).substr(0, sse::event(c).size() - 1));
    EXPECT_FALSE(r.done);
    all.insert(all.end(), r.deltas.begin(), r.deltas.end());
  }
  return all;
}

TEST(StreamAssembler, RecognisesTheEndMarkerAndIgnoresOtherLines) {
  struct Case {
    const char* line;
    bool done;
  };
  for (auto [line, done] : {Case{"data: [DONE]\n", true}, Case{"data:[DONE]", true}, Case{"data:   [DONE]  \r\n", true},
                            Case{": keep-alive", false}, Case{"event: message", false}, Case{"", false},
                            Case{"data", false}, Case{"data: {not json", false}, Case{"DATA: [DONE]", false}}) {
    StreamAssembler a;
    auto r = a.line(line);
    EXPECT_EQ(r.done, done) << line;
    EXPECT_TRUE(r.deltas.empty()) << line;
  }
}

TEST(StreamAssembler, TextAndReasoningBecomeDeltasInOrder) {
  StreamAssembler a;
  auto deltas = feed(a, {sse::reasoning("Look"), sse::reasoning("ing", "reasoning"), sse::content("Hel"),
                         sse::content(""), sse::content("lo"),
                         json{{"choices", {{{"delta", {{"reasoning_content", "A"}, {"reasoning", "B"}}}}}}}});
  std::vector<Delta> want{{Delta::Kind::Thinking, "Look"},
                          {Delta::Kind::Thinking, "ing"},
                          {Delta::Kind::Text, "Hel"},
                          {Delta::Kind::Text, "lo"},
                          {Delta::Kind::Thinking, "A"}};
  EXPECT_EQ(deltas, want);
  Completion c = a.finish();
  EXPECT_EQ(c.text, "Hello");
  EXPECT_EQ(c.reasoning, "LookingA");
  EXPECT_TRUE(c.tool_calls.empty());
}

TEST(StreamAssembler, WholeMessageChunkReadsLikeADelta) {
  StreamAssembler a;
  feed(a, {json{{"choices", {{{"message", {{"content", "all at once"}}}, {"finish_reason", "stop"}}}}}});
  Completion c = a.finish();
  EXPECT_EQ(c.text, "all at once");
  EXPECT_EQ(c.finish_reason, "stop");
}

TEST(StreamAssembler, UsageOnlyChunkUpdatesOnlyTheCounts) {
  StreamAssembler a;
  feed(a, {sse::content("x"), sse::usage(120, 7), json{{"choices", json::array()}, {"usage", {{"completion_tokens", 9}}}}});
  Completion c = a.finish();
  EXPECT_EQ(c.text, "x");
  EXPECT_EQ(c.prompt_tokens, 120u);
  EXPECT_EQ(c.completion_tokens, 9u);
  EXPECT_FALSE(c.finish_reason);
}

TEST(StreamAssembler, ToolCallsAssembleAcrossChunks) {
  StreamAssembler a;
  auto deltas = feed(a, {sse::tool_call(0, "call_a", "view", ""), sse::tool_call(1, "call_b", "list_", "{\"x\""),
                         sse::tool_call(0, "", "", "{\"page\":"), sse::tool_call(1, "", "items", ":1}"),
                         sse::tool_call(0, "", "", " 2}"), sse::finish("stop")});
  EXPECT_TRUE(deltas.empty());
  Completion c = a.finish();
  ASSERT_EQ(c.tool_calls.size(), 2u);
  EXPECT_EQ(c.tool_calls[0], (ToolCall{"call_a", "view", "{\"page\": 2}"}));
  EXPECT_EQ(c.tool_calls[1], (ToolCall{"call_b", "list_items", "{\"x\":1}"}));
  EXPECT_EQ(c.finish_reason, "tool_calls");
  EXPECT_FALSE(a.unusable());
}

TEST(StreamAssembler, CallsWithoutIndexAreAddressedByTheirPositionInTheChunk) {
  StreamAssembler a;
  json two_in_one = {{"choices",
                      {{{"delta",
                         {{"tool_calls",
                           {{{"function", {{"name", "first"}}}}, {{"function", {{"name", "second"}}}}}}}}}}}};
  feed(a, {sse::tool_call(-1, "", "view", ""), sse::tool_call(-1, "", "", "{\"a\":1}"), two_in_one});
  Completion c = a.finish();
  ASSERT_EQ(c.tool_calls.size(), 2u);
  EXPECT_EQ(c.tool_calls[0].name, "viewfirst");
  EXPECT_EQ(c.tool_calls[0].arguments, "{\"a\":1}");
  EXPECT_EQ(c.tool_calls[1].name, "second");
  EXPECT_EQ(c.tool_calls[1].arguments, "{}");
  EXPECT_TRUE(c.tool_calls[0].id.starts_with("call_1_")) << c.tool_calls[0].id;
  EXPECT_TRUE(c.tool_calls[1].id.starts_with("call_2_")) << c.tool_calls[1].id;
}

TEST(StreamAssembler, NamelessCallsAreDroppedAndObjectArgumentsKeptAsText) {
  StreamAssembler a;
  json object_args = {
      {"choices", {{{"delta", {{"tool_calls", {{{"index", 1}, {"function", {{"name", "set_scale"}, {"arguments", {{"b", 2}, {"a", 1}}}}}}}}}}}}}};
  feed(a, {sse::tool_call(0, "orphan", "", "{\"lost\":true}"), object_args, sse::tool_call(7000000, "", "huge", ""),
           sse::finish("length")});
  Completion c = a.finish();
  // Dropped from the reply, but the reply is no answer: the model asked for a call that can't be made.
  EXPECT_EQ(a.unusable(), "the reply held a tool call without a name");
  ASSERT_EQ(c.tool_calls.size(), 2u);
  EXPECT_EQ(c.tool_calls[0].name, "set_scale");
  EXPECT_EQ(c.tool_calls[0].arguments, "{\"a\":1,\"b\":2}");
  // A call far out in the stream's numbering is a call like any other, in index order.
  EXPECT_EQ(c.tool_calls[1].name, "huge");
  EXPECT_EQ(c.tool_calls[1].arguments, "{}");
  EXPECT_EQ(c.finish_reason, "length");
}

// Calls are counted by their distinct indexes: pieces of one call count once, however high its index, and the call
// past the limit is not taken (nor anything after it).
TEST(StreamAssembler, CountsCallsByTheirDistinctIndexes) {
  agent::ModelLimits limits;
  limits.tool_calls = 3;
  StreamAssembler a(limits);
  feed(a, {sse::tool_call(9000, "c1", "view", ""), sse::tool_call(9000, "", "", "{}"), sse::tool_call(4, "c2", "summary", ""),
           sse::tool_call(2000000000, "c3", "get_drawing", ""), sse::tool_call(9000, "", "", " ")});
  EXPECT_FALSE(a.overflow());
  Completion three = a.finish();
  ASSERT_EQ(three.tool_calls.size(), 3u);
  EXPECT_EQ(three.tool_calls[0].name, "summary");
  EXPECT_EQ(three.tool_calls[1].name, "view");
  EXPECT_EQ(three.tool_calls[1].arguments, "{} ");
  EXPECT_EQ(three.tool_calls[2].name, "get_drawing");
  const std::size_t held = a.assembled();
  a.line(sse::event(sse::tool_call(12, "c4", "delete_items", "{}")));
  ASSERT_TRUE(a.overflow());
  EXPECT_EQ(*a.overflow(), "the reply held more than 3 tool calls");
  EXPECT_EQ(a.assembled(), held);
  EXPECT_EQ(a.finish().tool_calls.size(), 3u);
}

TEST(StreamAssembler, ErrorChunksSetAnErrorFinishReason) {
  struct Case {
    json error;
    std::string reason;
  };
  for (const auto& [error, reason] :
       {Case{{{"message", "context too long"}, {"code", 400}}, "error: context too long"},
        Case{"overloaded", "error: \"overloaded\""}, Case{nullptr, "error: null"},
        Case{{{"code", 7}}, "error: {\"code\":7}"}}) {
    StreamAssembler a;
    feed(a, {sse::content("partial"), json{{"error", error}}});
    EXPECT_EQ(a.finish().finish_reason, reason);
  }
  StreamAssembler later;
  feed(later, {json{{"error", "x"}}, sse::finish("stop")});
  EXPECT_EQ(later.finish().finish_reason, "stop");
}

TEST(StreamAssembler, TakesNothingPastItsLimits) {
  agent::ModelLimits limits;
  limits.text = 10;
  limits.arguments = 8;
  limits.calls = 12;
  struct Case {
    const char* name;
    std::vector<json> chunks;
    std::string overflow;
  };
  const std::vector<Case> cases{
      {"text", {sse::content("hello"), sse::content("world"), sse::content("!")}, "the reply's text passed 10 bytes"},
      {"reasoning", {sse::reasoning("0123456789"), sse::reasoning("x", "reasoning")},
       "the reply's reasoning passed 10 bytes"},
      {"one call", {sse::tool_call(0, "c1", "view", "{\"a\""), sse::tool_call(0, "", "", ":1}")},
       "a tool call's name and arguments passed 8 bytes"},
      {"all calls",
       {sse::tool_call(0, "c1", "ab", "{}"), sse::tool_call(1, "c2", "cd", "[1,2]"), sse::tool_call(2, "c3", "ef", "")},
       "the reply's tool calls passed 12 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamAssembler a(limits);
    std::vector<Delta> deltas;
    for (const json& chunk : c.chunks) {
      auto d = a.line(sse::event(chunk)).deltas;
      deltas.insert(deltas.end(), d.begin(), d.end());
    }
    ASSERT_TRUE(a.overflow());
    EXPECT_EQ(*a.overflow(), c.overflow);
    // What passed the limit was not taken, and nothing is taken after it.
    const std::size_t held = a.assembled();
    a.line(sse::event(sse::content("more")));
    EXPECT_EQ(a.assembled(), held);
    std::size_t shown = 0;
    for (const Delta& d : deltas) shown += d.text.size();
    EXPECT_LE(shown, limits.text);
    const Completion done = a.finish();
    EXPECT_LE(done.text.size(), limits.text);
    EXPECT_LE(done.reasoning.size(), limits.text);
    for (const ToolCall& call : done.tool_calls) EXPECT_LE(call.name.size() + call.arguments.size(), 8u);
  }
}

// Only what adds to the reply keeps a stream from counting as stalled.
TEST(StreamAssembler, OnlyPiecesOfTheReplyCountAsProgress) {
  StreamAssembler a;
  for (std::string line : {std::string(": keep-alive"), std::string(""), std::string("event: ping"),
                           std::string("data: {}"), std::string("data: not json"), sse::event(sse::usage(5, 1)),
                           sse::event(sse::content("")), sse::event(sse::finish("length")),
                           sse::event(json{{"error", "x"}})}) {
    a.line(line);
    EXPECT_EQ(a.assembled(), 0u) << line;
  }
  a.line(sse::event(sse::content("ab")));
  EXPECT_EQ(a.assembled(), 2u);
  a.line(sse::event(sse::reasoning("cde")));
  EXPECT_EQ(a.assembled(), 5u);
  a.line(sse::event(sse::tool_call(0, "id", "view", "{}")));
  EXPECT_EQ(a.assembled(), 11u);
}

// Lines are decoded by a fast parser; whatever the text, the outcome must equal reading the
// fully parsed chunk.
TEST(StreamAssembler, LineDecodingAgreesWithTheGeneralParser) {
  const char* payloads[] = {
      R"({"id":"x","choices":[{"index":0,"delta":{"content":"caf\u00e9 \ud83d\ude00 \"q\""},"logprobs":null}]})",
      R"({"choices":[{"delta":{"content":"first"}},{"delta":{"content":"second"}}]})",
      R"({"choices":[{"delta":{"content":"a"},"delta":{"content":"b"}}],"choices":[{"delta":{"reasoning":"c"}}]})",
      R"({"choices":{"delta":{"content":"not a list"}}})",
      R"({"choices":[],"usage":{"prompt_tokens":-5,"completion_tokens":3.0}})",
      R"({"choices":[],"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":99999999999999999999999}})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"n","arguments":{"z":[1,2.5,-3,true,null],"a":"\u0041"}}}]}}]})",
      R"({"error":{"message":"bad","type":"x"}})",
      R"({"error":[1,{"b":2}]})",
      R"([{"choices":[{"delta":{"content":"root is a list"}}]}])",
      R"("just text")",
      R"({"choices":[{"finish_reason":"length","message":{"content":"m"}}]})",
  };
  for (const char* payload : payloads) {
    StreamAssembler by_line;
    auto result = by_line.line(std::string("data: ") + payload);
    StreamAssembler by_value;
    auto deltas = by_value.chunk(json::parse(payload));
    EXPECT_EQ(result.deltas, deltas) << payload;
    Completion a = by_line.finish(), b = by_value.finish();
    EXPECT_EQ(a.text, b.text) << payload;
    EXPECT_EQ(a.reasoning, b.reasoning) << payload;
    EXPECT_EQ(a.finish_reason, b.finish_reason) << payload;
    EXPECT_EQ(a.prompt_tokens, b.prompt_tokens) << payload;
    EXPECT_EQ(a.completion_tokens, b.completion_tokens) << payload;
    ASSERT_EQ(a.tool_calls.size(), b.tool_calls.size()) << payload;
    for (std::size_t i = 0; i < a.tool_calls.size(); ++i) {
      EXPECT_EQ(a.tool_calls[i].name, b.tool_calls[i].name) << payload;
      EXPECT_EQ(a.tool_calls[i].arguments, b.tool_calls[i].arguments) << payload;
    }
  }
  // Text that is not JSON, or not valid UTF-8, gives nothing.
  for (std::string bad : {std::string("data: {\"choices\":[}"), std::string("data: {\"a\":1} x"),
                          std::string("data: {\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}")}) {
    StreamAssembler a;
    EXPECT_TRUE(a.line(bad).deltas.empty()) << bad;
    EXPECT_EQ(a.finish().text, "") << bad;
  }
}

// A server's JSON writer may escape half a surrogate pair alone (a piece of text cut inside a pair): the chunk is
// kept, the half read as U+FFFD, as a pair is read as its character.
TEST(StreamAssembler, AHalfOfASurrogatePairInAChunkReadsAsTheReplacementCharacter) {
  StreamAssembler a;
  std::vector<Delta> got;
  for (const char* payload : {R"({"choices":[{"delta":{"content":"Door \ud83d"}}]})",
                              R"({"choices":[{"delta":{"content":"\udeaa and \ud83d\udeaa"}}]})",
                              R"({"choices":[{"delta":{"reasoning_content":"\uDC00"}}]})"}) {
    auto r = a.line(std::string("data: ") + payload);
    got.insert(got.end(), r.deltas.begin(), r.deltas.end());
  }
  EXPECT_EQ(got, (std::vector<Delta>{{Delta::Kind::Text, "Door \ufffd"},
                                     {Delta::Kind::Text, "\ufffd and \U0001F6AA"},
                                     {Delta::Kind::Thinking, "\ufffd"}}));
  EXPECT_EQ(a.finish().text, "Door \ufffd\ufffd and \U0001F6AA");
}

// ---------------------------------------------------------------------------------------------
// Streaming from a server

struct Streamed {
  std::expected<Completion, std::string> result;
  std::vector<agent::AgentEvent> events;
};

Streamed run_stream(const ProviderConfig& config, const json& tools = json::array(),
                    agent::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false)) {
  auto [tx, rx] = make_channel<agent::AgentEvent>();
  Streamed out{stream(config, json::array({{{"role", "user"}, {"content", "hi"}}}), tools, cancel, tx), {}};
  tx.reset();
  while (auto e = rx.recv()) out.events.push_back(std::move(*e));
  return out;
}

ProviderConfig config_for(const fake::Server& server, std::optional<std::string> key = "sk-secret-123") {
  return {server.base_url(), "test-model", std::move(key), 32768, true};
}

TEST(Stream, DeliversDeltasAsEventsAndAssemblesTheReply) {
  fake::Server server;
  ASSERT_TRUE(server.listening());
  server.push(Reply::events({sse::reasoning("plan"), sse::content("Hi "), sse::content("there"),
                             sse::tool_call(0, "call_9", "view", "{\"page\""), sse::tool_call(0, "", "", ":1}"),
                             sse::finish("tool_calls"), sse::usage(50, 12)}));
  json tools = json::array({{{"type", "function"}, {"function", {{"name", "view"}}}}});
  auto s = run_stream(config_for(server), tools);
  ASSERT_TRUE(s.result) << s.result.error();
  EXPECT_EQ(s.result->text, "Hi there");
  EXPECT_EQ(s.result->reasoning, "plan");
  ASSERT_EQ(s.result->tool_calls.size(), 1u);
  EXPECT_EQ(s.result->tool_calls[0], (ToolCall{"call_9", "view", "{\"page\":1}"}));
  EXPECT_EQ(s.result->finish_reason, "tool_calls");
  EXPECT_EQ(s.result->prompt_tokens, 50u);
  EXPECT_EQ(s.result->completion_tokens, 12u);

  ASSERT_EQ(s.events.size(), 3u);
  EXPECT_EQ(std::get<agent::ev::Thinking>(s.events[0]).text, "plan");
  EXPECT_EQ(std::get<agent::ev::Text>(s.events[1]).text, "Hi ");
  EXPECT_EQ(std::get<agent::ev::Text>(s.events[2]).text, "there");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-secret-123");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  json body = requests[0].json();
  EXPECT_EQ(body["model"], "test-model");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"], json({{"include_usage", true}}));
  EXPECT_EQ(body["tools"], tools);
  EXPECT_EQ(body["tool_choice"], "auto");
  // 127.0.0.1 is a local endpoint: the local-only keys are there, thinking off by default.
  EXPECT_EQ(body["max_tokens"], 8192);
  EXPECT_EQ(body["chat_template_kwargs"], json({{"enable_thinking", false}}));
  // Keys are written in byte order.
  EXPECT_TRUE(requests[0].body.starts_with("{\"chat_template_kwargs\":")) << requests[0].body;
}

TEST(Stream, RemoteEndpointGetsNoLocalKeysAndNoToolsWhenThereAreNone) {
  fake::Server server;
  server.push(Reply::events({sse::content("ok"), sse::finish("stop")}, /*done=*/false));
  // "127.1" reaches the same loopback address without spelling a local name.
  ProviderConfig config = config_for(server, std::string());
  config.base_url = "http://127.1:" + std::to_string(server.port()) + "/v1///";
  auto s = run_stream(config);
  ASSERT_TRUE(s.result) << s.result.error();
  EXPECT_EQ(s.result->text, "ok");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_FALSE(requests[0].header("Authorization"));
  json body = requests[0].json();
  for (const char* key : {"tools", "tool_choice", "max_tokens", "chat_template_kwargs"}) {
    EXPECT_FALSE(body.contains(key)) << key;
  }
}

TEST(Stream, LocalThinkingSwitchReachesTheRequest) {
  fake::Server server;
  server.push(Reply::events({sse::content("ok")}));
  agent::set_local_thinking(true);
  auto s = run_stream(config_for(server));
  agent::set_local_thinking(false);
  ASSERT_TRUE(s.result) << s.result.error();
  EXPECT_EQ(server.requests().at(0).json()["chat_template_kwargs"], json({{"enable_thinking", true}}));
}

TEST(Stream, FailuresGiveTheirErrorTexts) {
  std::string long_body(1000, 'x');
  long_body.replace(0, 3, "€");  // a three-byte character counts as one
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // exact, or a prefix when it ends with "*"
  };
  std::vector<Case> cases{
      {"json error body", Reply::json_body({{"error", {{"message", "invalid api key"}}}}, 401),
       "model server returned 401 Unauthorized: invalid api key"},
      {"plain body", Reply::text(500, long_body),
       "model server returned 500 Internal Server Error: " + long_body.substr(0, 602)},
      {"unknown status", Reply::text(599, "odd"), "model server returned 599: odd"},
      {"error in stream", Reply::events({sse::content("part"), json{{"error", {{"message", "boom"}}}}}),
       "model error: boom"},
      {"early close", Reply{200, "text/event-stream", {Step::send(sse::event(sse::content("par"))), Step::close()}},
       "stream interrupted: *"},
      // Whole replies that hold nothing to show or run.
      {"no choices", Reply::events({sse::usage(3, 0)}), "bad response from model server: the reply held no choices"},
      {"nameless call", Reply::events({sse::tool_call(0, "call_1", "", "{}"), sse::finish("tool_calls")}),
       "bad response from model server: the reply held a tool call without a name"},
  };
  for (auto& c : cases) {
    fake::Server server;
    server.push(c.reply);
    auto s = run_stream(config_for(server));
    ASSERT_FALSE(s.result) << c.name;
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(s.result.error().starts_with(c.error.substr(0, c.error.size() - 1))) << c.name << ": " << s.result.error();
    } else {
      EXPECT_EQ(s.result.error(), c.error) << c.name;
    }
    EXPECT_EQ(s.result.error().find("sk-secret"), std::string::npos) << c.name;
  }
}

// The base URL is named with the password of its user information masked, and without the key.
TEST(Stream, UnreachableServerNamesTheBaseUrlButNotTheKey) {
  int port = 0;
  {
    fake::Server closed;  // a port that was free a moment ago and is closed now
    port = closed.port();
  }
  const std::string at = "127.0.0.1:" + std::to_string(port) + "/v1/";
  ProviderConfig config{"http://" + at, "m", "sk-secret-123", 0, false};
  auto s = run_stream(config);
  ASSERT_FALSE(s.result);
  EXPECT_TRUE(s.result.error().starts_with("could not reach the model server at http://" + at + ": "))
      << s.result.error();
  EXPECT_EQ(s.result.error().find("sk-secret"), std::string::npos);

  config.base_url = "http://estimator:pa55word@" + at;
  auto masked = run_stream(config);
  ASSERT_FALSE(masked.result);
  EXPECT_TRUE(masked.result.error().starts_with("could not reach the model server at http://estimator:***@" + at + ": "))
      << masked.result.error();
  EXPECT_EQ(masked.result.error().find("pa55word"), std::string::npos);
  auto listed = models("http://estimator:pa55word@127.0.0.1:1/v1", std::nullopt);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().starts_with("could not reach http://estimator:***@127.0.0.1:1/v1/models: "))
      << listed.error();
  EXPECT_EQ(listed.error().find("pa55word"), std::string::npos);
}

// The server holds the stream open and sends nothing until the test lets it go: the call can only return while the
// stall lasts if the cancel interrupted the waiting read. The bound on the wait is only there so that a read the
// cancel does not reach fails the test (the stall is then let go) instead of hanging it.
TEST(Stream, CancelInterruptsAStalledRead) {
  fake::Server server;
  server.push(Reply{200, "text/event-stream", {Step::send(sse::event(sse::content("first"))), Step::stall()}});
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = make_channel<agent::AgentEvent>();
  auto config = config_for(server);
  agent::ModelLimits limits;
  limits.stall = std::chrono::hours(1);  // no stall watch ends the call meanwhile
  auto future = std::async(std::launch::async, [&, sender = tx] {
    return stream(config, json::array(), json::array(), cancel, sender, limits);
  });
  // Whatever ends the test early, the call is let go before its future is waited for.
  struct LetGo {
    fake::Server& server;
    std::shared_ptr<std::atomic<bool>> cancel;
    ~LetGo() {
      cancel->store(true);
      server.release_stalls();
    }
  } let_go{server, cancel};
  tx.reset();
  auto first = rx.recv_for(60s);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<agent::ev::Text>(*first).text, "first");
  cancel->store(true);
  const bool returned_while_stalled = future.wait_for(120s) == std::future_status::ready;
  if (!returned_while_stalled) server.release_stalls();
  auto result = future.get();
  EXPECT_TRUE(returned_while_stalled) << "the call waited for the stalled server";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled");
}

TEST(Stream, AnEndlessErrorBodyIsCutOffInsteadOfReadForever) {
  fake::Server server;
  server.push(Reply{500, "text/plain", {Step::send(std::string(2 << 20, 'x')), Step::stall()}});
  auto s = run_stream(config_for(server));
  ASSERT_FALSE(s.result);
  EXPECT_EQ(s.result.error(), "model server returned 500 Internal Server Error: " + std::string(600, 'x'));
}

TEST(Stream, CancelBetweenLinesStopsBeforeTheNextOne) {
  fake::Server server;
  server.push(Reply::events({sse::content("a"), sse::content("b")}));
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  auto s = run_stream(config_for(server), json::array(), cancel);
  ASSERT_FALSE(s.result);
  EXPECT_EQ(s.result.error(), "cancelled");
  EXPECT_TRUE(s.events.empty());
}

Streamed run_stream_with(const ProviderConfig& config, const agent::ModelLimits& limits) {
  auto [tx, rx] = make_channel<agent::AgentEvent>();
  Streamed out{stream(config, json::array({{{"role", "user"}, {"content", "hi"}}}), json::array(),
                      std::make_shared<std::atomic<bool>>(false), tx, limits),
               {}};
  tx.reset();
  while (auto e = rx.recv()) out.events.push_back(std::move(*e));
  return out;
}

TEST(Stream, ABodyThatEndsBeforeTheReplyIsFinishedIsNoAnswer) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> text;  // the reply, or none for the cut-off error
  };
  const std::vector<Case> cases{
      {"no end marker, no finish reason", Reply::events({sse::content("half a rep")}, false), std::nullopt},
      {"nothing at all", Reply::events({}, false), std::nullopt},
      {"last line without its break", Reply{200, "text/event-stream", {Step::send("data: {\"choices\": [")}},
       std::nullopt},
      {"a finish reason", Reply::events({sse::content("whole"), sse::finish("stop")}, false), "whole"},
      {"the end marker", Reply::events({sse::content("whole")}, true), "whole"},
      {"the end marker without its break", Reply{200, "text/event-stream",
                                                 {Step::send(sse::event(sse::content("whole"))),
                                                  Step::send("data: [DONE]")}},
       "whole"},
  };
  for (const auto& c : cases) {
    fake::Server server;
    server.push(c.reply);
    auto s = run_stream(config_for(server));
    if (c.text) {
      ASSERT_TRUE(s.result) << c.name << ": " << s.result.error();
      EXPECT_EQ(s.result->text, *c.text) << c.name;
    } else {
      ASSERT_FALSE(s.result) << c.name;
      EXPECT_EQ(s.result.error(), "stream interrupted: the reply ended before it was finished") << c.name;
    }
  }
}

TEST(Stream, AnEndlessReplyIsCutOffAtItsLimits) {
  // With the limits every turn uses: a tool call's arguments that never end.
  {
    fake::Server server;
    std::vector<Step> steps{Step::send(sse::event(sse::tool_call(0, "c1", "add_marks", "{\"boxes\":[")))};
    for (int i = 0; i < 40; ++i) steps.push_back(Step::send(sse::event(sse::tool_call(0, "", "", std::string(32 << 10, '1')))));
    steps.push_back(Step::stall());
    server.push(Reply{200, "text/event-stream", steps});
    auto s = run_stream(config_for(server));
    ASSERT_FALSE(s.result);
    EXPECT_EQ(s.result.error(), "bad response from model server: a tool call's name and arguments passed 1 MiB");
  }
  // Text, with smaller limits: what was shown stays within them.
  fake::Server server;
  std::vector<Step> steps;
  for (int i = 0; i < 1000; ++i) steps.push_back(Step::send(sse::event(sse::content(std::string(1000, 't')))));
  steps.push_back(Step::stall());
  server.push(Reply{200, "text/event-stream", steps});
  agent::ModelLimits limits;
  limits.text = 16 << 10;
  auto s = run_stream_with(config_for(server), limits);
  ASSERT_FALSE(s.result);
  EXPECT_EQ(s.result.error(), "bad response from model server: the reply's text passed 16 KiB");
  std::size_t shown = 0;
  for (const auto& e : s.events) shown += std::get<agent::ev::Text>(e).text.size();
  EXPECT_EQ(shown, 16000u);
}

TEST(Stream, AStreamThatAddsNothingToTheReplyStalls) {
  agent::ModelLimits limits;
  limits.stall = 200ms;
  // Keep-alives, empty chunks and counts, for far longer than the stall time, then silence.
  std::vector<Step> busy{Step::send(sse::event(sse::content("a")))};
  for (int i = 0; i < 3000; ++i) {
    busy.push_back(Step::send(i % 3 == 0   ? std::string(": keep-alive\n\n")
                              : i % 3 == 1 ? sse::event(sse::usage(1, 1))
                                           : sse::event(sse::content(""))));
    busy.push_back(Step::wait(10ms));
  }
  busy.push_back(Step::stall());
  const std::vector<Step> silent{Step::stall()};
  for (const auto& steps : {busy, silent}) {
    fake::Server server;
    server.push(Reply{200, "text/event-stream", steps});
    auto s = run_stream_with(config_for(server), limits);
    ASSERT_FALSE(s.result);
    EXPECT_EQ(s.result.error(), "stream interrupted: nothing new from the model server for 200 ms");
  }
}

TEST(Stream, PausesWithinTheStreamAreWaitedFor) {
  fake::Server server;
  server.push(Reply{200,
                    "text/event-stream",
                    {Step::send("data: {\"choices\":[{\"delta\":{\"content\":\"sp"), Step::wait(150ms),
                     Step::send("lit\"}}]}\n\n: comment\n\ndata: [DONE]"), Step::wait(50ms)}});
  auto s = run_stream(config_for(server));
  ASSERT_TRUE(s.result) << s.result.error();
  EXPECT_EQ(s.result->text, "split");
}

// ---------------------------------------------------------------------------------------------
// One-shot requests

TEST(CompleteWith, SendsTheOneShotBodyAndReadsTheReply) {
  fake::Server server;
  server.push(Reply::json_body(sse::completion("three doors", 900, 40)));
  json messages = json::array({{{"role", "user"}, {"content", "count"}}});
  auto reply = complete_with(config_for(server), messages, 4096, true);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->text, "three doors");
  EXPECT_EQ(reply->prompt_tokens, 900u);
  EXPECT_EQ(reply->completion_tokens, 40u);
  std::string body = server.requests().at(0).body;
  EXPECT_EQ(body,
            "{\"chat_template_kwargs\":{\"enable_thinking\":false},\"max_tokens\":4096,\"messages\":[{\"content\":"
            "\"count\",\"role\":\"user\"}],\"model\":\"test-model\",\"stream\":false,\"temperature\":0.1}");
}

TEST(CompleteWith, OptionalKeysStayOutAndOddRepliesReadAsEmpty) {
  fake::Server server;
  server.push(Reply::json_body({{"choices", {{{"message", {{"content", nullptr}}}}}}, {"usage", {{"prompt_tokens", -3}}}}));
  auto reply = complete_with(config_for(server), json::array(), std::nullopt, false);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->text, "");
  EXPECT_EQ(reply->prompt_tokens, 0u);
  json body = server.requests().at(0).json();
  EXPECT_FALSE(body.contains("max_tokens"));
  EXPECT_FALSE(body.contains("chat_template_kwargs"));
}

TEST(CompleteWith, AReplyPastTheTextLimitIsRefused) {
  fake::Server server;
  server.push(Reply::json_body(sse::completion(std::string((4 << 20) + 1, 'x'))));
  server.push(Reply::json_body(sse::completion(std::string(4 << 20, 'x'))));
  server.push(Reply::text(200, std::string(17 << 20, ' ') + "{}", "application/json"));
  auto over = complete_with(config_for(server), json::array(), 10, false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "bad response from model server: the reply's text passed 4 MiB");
  auto at = complete_with(config_for(server), json::array(), 10, false);
  ASSERT_TRUE(at) << at.error();
  EXPECT_EQ(at->text.size(), std::size_t{4} << 20);
  auto huge = complete_with(config_for(server), json::array(), 10, false);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "bad response from model server: response too large");
}

TEST(CompleteWith, ErrorTexts) {
  fake::Server server;
  server.push(Reply::text(200, "<html>oops</html>", "text/html"));
  server.push(Reply::json_body({{"error", {{"message", "model not found"}}}}, 404));
  auto bad = complete_with(config_for(server), json::array(), 10, false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("bad response from model server: ")) << bad.error();
  auto missing = complete_with(config_for(server), json::array(), 10, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "model server returned 404 Not Found: model not found");
}

TEST(ImagePart, EncodesPaddedBase64AndAsksForOriginalDetailWhereTheModelTakesIt) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* encoded;
  };
  for (const auto& [bytes, encoded] :
       {Case{{}, ""}, Case{{'M'}, "TQ=="}, Case{{'M', 'a'}, "TWE="}, Case{{'M', 'a', 'n'}, "TWFu"},
        Case{{0xFF, 0xFE, 0xFD, 0x00}, "//79AA=="}}) {
    EXPECT_EQ(base64::encode(bytes), encoded);
  }
  std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G'};
  EXPECT_EQ(image_part(png, "qwen3-vl-8b").dump(),
            R"({"image_url":{"url":"data:image/png;base64,iVBORw=="},"type":"image_url"})");
  EXPECT_EQ(image_part(png, "gpt-5-mini")["image_url"]["detail"], "original");
}

// ---------------------------------------------------------------------------------------------
// Model lists

TEST(Models, ListsIdsInTheServersOrder) {
  fake::Server server;
  server.push_models(Reply::json_body(
      {{"data", {{{"id", "a-model"}}, {{"name", "b-model"}}, {{"id", 5}, {"name", "skipped"}}, {{"other", 1}}}}}));
  server.push_models(Reply::json_body({{"models", {{{"model", "c"}}}}}));
  server.push_models(Reply::json_body({{"data", "not a list"}}));
  auto first = agent::probe_models(server.base_url() + "/", std::string("key-1"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (std::vector<std::string>{"a-model", "b-model"}));
  EXPECT_EQ(server.requests().at(0).path, "/v1/models");
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer key-1");
  EXPECT_EQ(models(server.base_url(), std::nullopt).value(), std::vector<std::string>{"c"});
  EXPECT_FALSE(server.requests().at(1).header("Authorization"));
  EXPECT_TRUE(models(server.base_url(), std::nullopt).value().empty());
}

TEST(Models, ErrorTexts) {
  fake::Server server;
  server.push_models(Reply::text(404, "nope"));
  server.push_models(Reply::text(200, "not json"));
  std::string url = server.base_url() + "/models";
  EXPECT_EQ(models(server.base_url(), std::nullopt).error(), url + " returned 404 Not Found");
  auto bad = models(server.base_url(), std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().starts_with(url)) << bad.error();
  EXPECT_NE(bad.error().find("parse error"), std::string::npos) << bad.error();
  auto refused = models("http://127.0.0.1:1/v1", std::string("sk-secret"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("could not reach http://127.0.0.1:1/v1/models: ")) << refused.error();
  EXPECT_EQ(refused.error().find("sk-secret"), std::string::npos);
}

TEST(StatusText, UsesTheStandardReasonPhrase) {
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(299), "299");
}

}  // namespace
}  // namespace plenk::llm
