/*
 * Checks a chat session in its four forms: the JSON it is stored as, the message list built for
 * the model, the transcript rows and the token estimate. The builders below make image bytes, a
 * tool result and a four-message conversation, which several tests take as their start and then
 * extend or compare by position. Pixels live only in memory: the JSON keeps the captions alone, so
 * a session read back meets the model with placeholders, just as images do that are too old to be
 * sent.
 */
#include <gtest/gtest.h>

#include "agent/session.hpp"

namespace plenk::session {
namespace {

using nlohmann::json;

// Copies the bytes, so a temporary string may be passed. They need not be a real PNG: the tests
// only look at whether a picture is there.
Png png_of(std::string_view bytes) { return std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()); }

// With `with_pixels` false the message has captions but no images, as after a read from JSON,
// though the thumb is still set.
msg::Tool tool_msg(std::string id, std::string text, std::vector<std::string> captions, bool with_pixels = true) {
  msg::Tool t;
  t.call_id = std::move(id);
  t.name = "view";
  t.text = std::move(text);
  for (const auto& c : captions) {
    if (with_pixels) t.images.push_back({c, png_of("png:" + c)});
    t.image_captions.push_back(c);
  }
  t.thumb = png_of("thumb");
  return t;
}

// The tests address these messages by index (0 user, 1 assistant, 2 tool, 3 assistant), so a new
// one belongs at the end. "call_1" ties the tool result to the call in message 1.
ChatSession sample() {
  ChatSession s;
  s.messages.push_back(msg::User{"count the doors", "Viewing page 2"});
  s.messages.push_back(msg::Assistant{"Looking.", "I should render", {{"call_1", "view", "{\"page\":2}"}}});
  s.messages.push_back(tool_msg("call_1", "v1 · page 2\nrest", {"v1 · page 2 · whole page"}));
  s.messages.push_back(msg::Assistant{"There are 3 doors.", "", {}});
  s.summary = "earlier: scale set";
  s.prompt_tokens = 1234;
  s.completion_tokens = 56;
  s.external = ExternalThread{"claude", "sess-9"};
  return s;
}

TEST(ChatSessionJson, WritesCompactlyInFieldOrderAndReadsBack) {
  ChatSession s = sample();
  std::string text = s.to_json();
  // The text is compared byte for byte, so key order counts, and so does what is left out: the
  // last reply has neither a "reasoning" nor a "tool_calls" key, because both are empty.
  EXPECT_EQ(text,
            R"({"messages":[{"role":"user","text":"count the doors","context":"Viewing page 2"},)"
            R"({"role":"assistant","text":"Looking.","reasoning":"I should render","tool_calls":[{"id":"call_1","name":"view","arguments":"{\"page\":2}"}]},)"
            R"({"role":"tool","call_id":"call_1","name":"view","text":"v1 · page 2\nrest","image_captions":["v1 · page 2 · whole page"],"ok":true},)"
            R"({"role":"assistant","text":"There are 3 doors."}],)"
            R"("summary":"earlier: scale set","prompt_tokens":1234,"completion_tokens":56,"external":{"channel":"claude","id":"sess-9"}})");

  auto back = ChatSession::from_json(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->to_json(), text);
  EXPECT_EQ(back->summary, s.summary);
  EXPECT_EQ(back->external, s.external);
  const auto& tool = std::get<msg::Tool>(back->messages[2]);
  EXPECT_TRUE(tool.images.empty());
  EXPECT_FALSE(tool.thumb);
  EXPECT_EQ(tool.image_captions, std::vector<std::string>{"v1 · page 2 · whole page"});

  // The images are gone after the round trip: the model now gets a placeholder.
  json after = back->api_messages("sys", "qwen3-vl", true);
  // Entry 4 follows system, user, assistant and tool; its part 0 is the heading. The placeholder
  // keeps the first two parts of the caption: "v1 · page 2 · whole page" becomes "v1 · page 2".
  EXPECT_EQ(after[4]["content"][1]["text"], "[image no longer in context: v1 · page 2 — run view again to see it]");
  EXPECT_FALSE(back->transcript()[2].thumb);
}

TEST(ChatSessionJson, MissingOptionalKeysReadAsDefaults) {
  // An assistant message needs nothing but its role, unknown keys are passed over at both levels,
  // and a null context reads like a missing one.
  auto s = ChatSession::from_json(R"({"messages":[{"role":"assistant","extra":1},{"role":"user","text":"hi","context":null}],"unknown":[1]})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->prompt_tokens, 0u);
  EXPECT_EQ(s->completion_tokens, 0u);
  EXPECT_FALSE(s->summary);
  EXPECT_FALSE(s->external);
  ASSERT_EQ(s->messages.size(), 2u);
  EXPECT_EQ(std::get<msg::Assistant>(s->messages[0]).text, "");
  EXPECT_FALSE(std::get<msg::User>(s->messages[1]).context);
  // An empty reply makes no row.
  auto rows = s->transcript();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].role, Role::User);
}

// Unlike an assistant's text, a user's text is required, and so are a tool call's arguments and
// the external thread's id. A negative count or one given as text fails the whole read instead of
// becoming 0.
TEST(ChatSessionJson, BrokenFilesDoNotRead) {
  for (const char* text : {
           R"({"summary":"no messages"})",
           R"({"messages":[{"text":"no role"}]})",
           R"({"messages":[{"role":"system","text":"x"}]})",
           R"({"messages":[{"role":"user"}]})",
           R"({"messages":[{"role":"tool","call_id":"c","name":"n","text":"t"}]})",
           R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c","name":"n"}]}]})",
           R"({"messages":[],"prompt_tokens":-1})",
           R"({"messages":[],"completion_tokens":"5"})",
           R"({"messages":[],"external":{"channel":"codex"}})",
           R"({"messages":{}})",
           R"({"messages":[] )",
           R"([])",
       }) {
    EXPECT_FALSE(ChatSession::from_json(text)) << text;
  }
}

TEST(ApiMessages, SystemPromptSummaryContextAndToolCalls) {
  ChatSession s = sample();
  json m = s.api_messages("You are Caddow.", "qwen3-vl", false);
  ASSERT_EQ(m.size(), 5u);
  // The summary is joined to the system prompt and is no message of its own, so four session
  // messages give five entries.
  EXPECT_EQ(m[0], json({{"role", "system"},
                        {"content", "You are Caddow.\n\n# Earlier in this conversation (summary)\nearlier: scale set"}}));
  EXPECT_EQ(m[1], json({{"role", "user"}, {"content", "Viewing page 2\n\ncount the doors"}}));
  EXPECT_EQ(m[2], json::parse(R"({"role":"assistant","content":"Looking.","tool_calls":[{"id":"call_1","type":"function","function":{"name":"view","arguments":"{\"page\":2}"}}]})"));
  EXPECT_EQ(m[3], json({{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "v1 · page 2\nrest"}}));
  // Without vision there are neither pictures nor placeholders.
  EXPECT_EQ(m[4], json({{"role", "assistant"}, {"content", "There are 3 doors."}}));
}

// Counted from the end, v8 down to v3 are the six that keep their pixels; v1 and v2 fall out,
// although v3 came from the same tool call.
TEST(ApiMessages, OnlyTheSixNewestImagesTravelAsPixels) {
  ChatSession s;
  s.messages.push_back(msg::User{"go", std::nullopt});
  s.messages.push_back(msg::Assistant{"", "", {{"a", "view", "{}"}}});
  s.messages.push_back(tool_msg("a", "three", {"v1 · p1 · x", "v2 · p1", "v3 · p1 · y"}));
  s.messages.push_back(msg::Assistant{"", "", {{"b", "view", "{}"}, {"c", "view", "{}"}}});
  s.messages.push_back(tool_msg("b", "two", {"v4 · p2", "v5 · p2"}));
  s.messages.push_back(tool_msg("c", "three more", {"v6 · p3", "v7 · p3", "v8 · p3"}));
  json m = s.api_messages("sys", "qwen3-vl", true);
  // system, user, assistant, tool a, renders, assistant, tool b, tool c, renders
  ASSERT_EQ(m.size(), 9u);
  const json& first = m[4]["content"];
  // One heading, two placeholders of one part each, then caption and picture for v3: 5 parts.
  ASSERT_EQ(first.size(), 1u + 2u + 2u);
  EXPECT_EQ(first[0]["text"], "Renders returned by the tool calls above:");
  EXPECT_EQ(first[1]["text"], "[image no longer in context: v1 · p1 — run view again to see it]");
  EXPECT_EQ(first[2]["text"], "[image no longer in context: v2 · p1 — run view again to see it]");
  EXPECT_EQ(first[3]["text"], "v3 · p1 · y");
  EXPECT_EQ(first[4]["type"], "image_url");
  // Calls b and c were made in one assistant message, so both results come directly after it and
  // their pictures follow together; the chat format wants tool calls answered before another
  // message comes.
  EXPECT_EQ(m[6]["role"], "tool");
  EXPECT_EQ(m[7]["role"], "tool");
  const json& second = m[8]["content"];
  ASSERT_EQ(second.size(), 1u + 5u * 2u);
  // After the heading, captions stand at odd indexes and pictures at even ones: i = 0 looks at
  // part 2, i = 4 at part 10, the last of 11.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(second[2 + 2 * i]["type"], "image_url") << i;
  EXPECT_EQ(second[1]["text"], "v4 · p2");
  // 6 images at 1600, the rest by text length.
  EXPECT_GE(estimate_tokens(m), 6u * 1600u);
  EXPECT_LT(estimate_tokens(m), 7u * 1600u);
}

TEST(ApiMessages, CaptionsWithoutImagesBecomePlaceholdersOnlyWithVision) {
  ChatSession s;
  msg::Tool t = tool_msg("a", "r", {}, false);
  t.image_captions = {"v9 · p4 · crop · zoom"};
  s.messages.push_back(std::move(t));
  json m = s.api_messages("sys", "m", true);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[2]["content"][1]["text"], "[image no longer in context: v9 · p4 — run view again to see it]");
  // Without vision only the system prompt and the tool result are left; with it, the renders
  // message makes three.
  EXPECT_EQ(s.api_messages("sys", "m", false).size(), 2u);
}

TEST(Transcript, RowsForUsersRepliesAndToolFirstLines) {
  ChatSession s = sample();
  // A reply of nothing but white space makes no row, so these six messages give five rows and the
  // failed tool is row 4.
  s.messages.push_back(msg::Assistant{" \n ", "", {}});
  msg::Tool failed;
  failed.name = "count";
  failed.text = "  bad page  \r\nmore";
  failed.ok = false;
  s.messages.push_back(failed);
  auto rows = s.transcript();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].text, "count the doors");
  EXPECT_EQ(rows[1].role, Role::Assistant);
  EXPECT_EQ(rows[1].text, "Looking.");
  EXPECT_EQ(rows[2].role, Role::Tool);
  EXPECT_EQ(rows[2].text, "v1 · page 2");
  EXPECT_EQ(rows[2].tool, "view");
  ASSERT_TRUE(rows[2].thumb);
  EXPECT_EQ(rows[2].ok, true);
  EXPECT_EQ(rows[4].text, "bad page");
  EXPECT_EQ(rows[4].ok, false);
}

TEST(Transcript, LongFirstLinesAreCutAt240Characters) {
  std::string exact;
  // "é" takes two bytes, so this line has 240 characters in 480 bytes: a cut counted in bytes
  // would fail here. At 240 nothing is cut; the 241st character is replaced by the ellipsis.
  for (int i = 0; i < 240; ++i) exact += "é";
  for (const auto& [line, shown] : {std::pair{exact, exact}, std::pair{exact + "x", exact + "…"}}) {
    ChatSession s;
    msg::Tool t;
    t.text = line + "\nsecond";
    s.messages.push_back(t);
    EXPECT_EQ(s.transcript().at(0).text, shown);
  }
}

TEST(EstimateTokens, CountsBytesImagesToolCallsAndMessages) {
  EXPECT_EQ(estimate_tokens(json::array()), 0u);
  // 8 three-byte characters: 24 bytes / 4 + 4.
  EXPECT_EQ(estimate_tokens(json::array({{{"role", "user"}, {"content", "€€€€€€€€"}}})), 10u);
  json parts = json::array({{{"type", "text"}, {"text", "abcdefg"}}, {{"type", "image_url"}, {"image_url", {{"url", "x"}}}}});
  // 7 bytes / 4 rounds down to 1, the picture costs a flat 1600 whatever its URL holds, and the
  // message itself adds 4: 1605.
  EXPECT_EQ(estimate_tokens(json::array({{{"role", "user"}, {"content", parts}}})), 1u + 1600u + 4u);
  json calls = json::array({{{"id", "a"}}});  // [{"id":"a"}] is 12 bytes
  EXPECT_EQ(estimate_tokens(json::array({{{"role", "assistant"}, {"content", "abc"}, {"tool_calls", calls}}})), 0u + 3u + 4u);
}

}  // namespace
}  // namespace plenk::session
