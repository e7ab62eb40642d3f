/*
 * Runs agent turns against a fake chat server and checks three views of each one: the events
 * received from the turn, the requests the server got, and the messages left in the shared chat. A
 * test queues the server's replies first, in the order the turn will ask for them, then starts the
 * turn, drains its events and asserts. The turn works apart from the test's thread, so chat and
 * document are read under their locks. Tests further down call helpers such as the summary cut,
 * the viewer line and the thumbnail directly, with no server.
 */
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/tests/fake/fake_chat_server.hpp"
#include "agent/tools/ctx.hpp"
#include "agent/turn.hpp"
#include "core/sidecar.hpp"
#include "pdf/image.hpp"

namespace plenk::agent {
namespace {

using nlohmann::json;
namespace sse = fake::sse;
using fake::Reply;

const std::string kDrawing = std::string(PLENK_FIXTURES_DIR) + "/drawing-set.pdf";

SharedDoc open_doc() {
  // Six pages, to agree with the "of 6" that the viewer line and system prompt expectations below
  // contain.
  auto sizes = std::vector<PageSize>(6, PageSize{612, 792});
  return std::make_shared<SharedDocument>(Document(TakeoffData{}, sizes, "AI"));
}

Reply answer(const std::string& text, const std::vector<std::pair<std::string, std::string>>& calls = {},
             std::uint64_t prompt_tokens = 10, std::uint64_t completion_tokens = 5) {
  return Reply::answer(text, calls, prompt_tokens, completion_tokens);
}

// Chat and document are shared pointers that the turn gets too, so a test can seed them before the
// run and inspect them after it.
struct Outcome {
  std::vector<AgentEvent> events;
  session::SharedSession chat = std::make_shared<session::GuardedSession>();
  SharedDoc doc = open_doc();

  // Gives each event's position in the AgentEvent variant. The tests compare these with literal
  // numbers (0 Text, 2 ToolStart, 3 ToolDone, 6 Usage, 7 Error, 8 Done), so reordering the variant
  // breaks them.
  [[nodiscard]] std::vector<std::size_t> kinds() const {
    std::vector<std::size_t> out;
    for (const auto& e : events) out.push_back(e.index());
    return out;
  }
  // Returns copies in arrival order. Tests take single events with at(0), which throws when the
  // event is missing and so fails the test instead of reading past the end.
  template <class T>
  [[nodiscard]] std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : events) {
      if (const T* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }
  [[nodiscard]] std::string text() const {
    std::string out;
    for (const auto& t : all<ev::Text>()) out += t.text;
    return out;
  }
};

// The default window is large enough that short test conversations are not summarised; the summary
// test passes 4096 instead.
ProviderConfig provider_for(const fake::Server& server, std::uint32_t context_tokens = 100000) {
  return ProviderConfig{server.base_url(), "fake-model", std::nullopt, context_tokens, true};
}

// Starts a turn and collects every event up to Done (or the channel's end).
void run_turn(Outcome& run, const fake::Server& server, const std::string& message, std::uint32_t page = 3,
              std::uint32_t context_tokens = 100000, const std::string& pdf = kDrawing,
              const ModelLimits& limits = {}) {
  AgentContext ctx{std::nullopt, pdf, {}, provider_for(server, context_tokens), page, run.doc, limits};
  // The handle lives until the loop below sees the channel end, so events that came after Done
  // would be collected too and would show up in the exact event lists.
  TurnHandle handle = start_turn(run.chat, std::move(ctx), message);
  while (auto e = handle.events.recv()) run.events.push_back(std::move(*e));
}

TEST(Turn, StreamsTextRunsToolCallsAndFeedsTheResultsBack) {
  fake::Server server;
  // The second call's arguments are broken JSON on purpose: that must fail this one call and go
  // back to the model as its answer, without ending the turn.
  server.push(answer("Looking.", {{"get_drawing", "{}"}, {"view", "{bad json"}}));
  server.push(answer("All done."));
  Outcome run;
  run_turn(run, server, "how many doors?");

  using K = std::vector<std::size_t>;
  // Text, Usage, ToolStart, ToolDone, ToolStart, ToolDone, Text, Usage, Done (tools may add Viewport events).
  K kinds;
  // Kinds 4 and 5 depend on what the tools do, so they are dropped before the order is compared.
  for (auto k : run.kinds()) {
    if (k != 4 && k != 5) kinds.push_back(k);
  }
  EXPECT_EQ(kinds, (K{0, 6, 2, 3, 2, 3, 0, 6, 8}));
  EXPECT_EQ(run.text(), "Looking.All done.");
  EXPECT_EQ(run.all<ev::Done>().at(0).steps, 2u);

  auto starts = run.all<ev::ToolStart>();
  auto dones = run.all<ev::ToolDone>();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].id, "call_1");
  EXPECT_EQ(starts[0].args, json::object());
  // Arguments that do not parse are wrapped under "_raw", so the event still carries valid JSON
  // with the original text in it.
  EXPECT_EQ(starts[1].args, (json{{"_raw", "{bad json"}}));
  EXPECT_EQ(dones[0].id, "call_1");
  // Whether get_drawing succeeds is not what is tested here; if it fails, its summary must start
  // with the error prefix.
  if (!dones[0].ok) {
    EXPECT_EQ(dones[0].summary.rfind("Error: ", 0), 0u) << dones[0].summary;
  }
  EXPECT_FALSE(dones[1].ok);
  EXPECT_EQ(dones[1].summary, "Your arguments for view were not valid JSON: {bad json");

  // The first request carries the system prompt, the viewer line and the tool catalogue.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  json first = requests[0].json();
  EXPECT_EQ(first["messages"][0]["content"], system_prompt("drawing-set.pdf", 6, true));
  // The viewer line goes in front of the user's words, separated by a blank line, within the same
  // message.
  EXPECT_EQ(first["messages"][1]["content"], "[Viewer: page 3 of 6 (1) · page has no scale]\n\nhow many doors?");
  // The size of the tool catalogue: adding or removing a tool means changing this number.
  EXPECT_EQ(first["tools"].size(), 23u);
  EXPECT_EQ(first["tools"][0]["type"], "function");
  // The second carries the assistant's calls and one answer per call.
  json second = requests[1].json()["messages"];
  // Expected order: 0 system, 1 user, 2 assistant with both calls, 3 and 4 the tool answers in the
  // order of the calls.
  ASSERT_GE(second.size(), 5u);
  EXPECT_EQ(second[2]["tool_calls"].size(), 2u);
  EXPECT_EQ(second[3]["tool_call_id"], "call_1");
  EXPECT_EQ(second[4]["tool_call_id"], "call_2");
  EXPECT_EQ(second[4]["content"], "Your arguments for view were not valid JSON: {bad json");

  std::lock_guard lock(run.chat->mutex);
  const auto& messages = run.chat->chat.messages;
  // User, assistant, two tool answers, assistant. The system prompt is sent with the request but
  // not stored, so indexes here are one lower than in the request.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(std::get<session::msg::User>(messages[0]).context, "[Viewer: page 3 of 6 (1) · page has no scale]");
  EXPECT_EQ(std::get<session::msg::Tool>(messages[3]).call_id, "call_2");
  EXPECT_EQ(std::get<session::msg::Assistant>(messages[4]).text, "All done.");
  // Both replies report 10 prompt and 5 completion tokens. The prompt count is that of the latest
  // call (10), while completion tokens add up (5 + 5 = 10).
  EXPECT_EQ(run.chat->chat.prompt_tokens, 10u);
  EXPECT_EQ(run.chat->chat.completion_tokens, 10u);
}

// While the takeoff's owner can't save it (`Document::save_failure`), every tool result says so and why, after the
// result's own text, failed calls too; the model hears nothing of the kind once a save succeeded.
TEST(Turn, ToolResultsSayTheTakeoffIsNotSavedWhileItsOwnerCannotSaveIt) {
  const std::string why = "io: cannot write plan.pdf.plenk.json.tmp: No space left on device (os error 28)";
  for (const bool failing : {true, false}) {
    SCOPED_TRACE(failing ? "the last save failed" : "saved");
    fake::Server server;
    // Three kinds of call in one reply: one that changes the takeoff, one that reads, and one that
    // fails before its tool can run. The note has to reach all three.
    server.push(answer("", {{"create_category", R"({"name": "Doors"})"},
                            {"get_drawing", "{}"},
                            {"view", "{bad json"}}));
    server.push(answer("Noted."));
    Outcome run;
    // Set before the turn starts, and through the lock, since the turn shares this document.
    if (failing) run.doc->lock()->save_failure = why;
    run_turn(run, server, "add doors");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Checks the second request because it holds the tool results as the model sees them, which
    // the summaries in the events need not show in full.
    const json messages = requests[1].json()["messages"];
    int results = 0;
    for (const json& m : messages) {
      if (m["role"] != "tool") continue;
      ++results;
      const std::string text = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
      if (failing) {
        EXPECT_NE(text.find("\n" + tools::unsaved_note(why)), std::string::npos) << text.substr(0, 300);
      } else {
        EXPECT_EQ(text.find("not saved"), std::string::npos) << text.substr(0, 300);
      }
    }
    // Without this count the loop would pass even if no tool message had been sent.
    EXPECT_EQ(results, 3);
  }
}

TEST(Turn, RendersGoBackAsPicturesAndComeOutAsThumbnails) {
  fake::Server server;
  server.push(answer("", {{"view", R"({"page": 3})"}}));
  server.push(answer("Seen."));
  Outcome run;
  run_turn(run, server, "look at the plan");
  auto dones = run.all<ev::ToolDone>();
  ASSERT_EQ(dones.size(), 1u);
  ASSERT_TRUE(dones[0].ok) << dones[0].summary;
  ASSERT_TRUE(dones[0].thumb);
  // The render's longer side is shrunk to exactly the thumbnail limit; the pixel buffer then holds
  // four bytes per pixel.
  EXPECT_EQ(std::max(dones[0].thumb->width, dones[0].thumb->height), kThumbSide);
  EXPECT_EQ(dones[0].thumb->rgba.size(), std::size_t{dones[0].thumb->width} * dones[0].thumb->height * 4);

  // The picture follows the tool's answer in one user message of the next request.
  json messages = server.requests().at(1).json()["messages"];
  // System, user, assistant with the call, tool answer, and then a separate user message that
  // holds the pictures.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[3]["role"], "tool");
  EXPECT_EQ(messages[4]["role"], "user");
  EXPECT_EQ(messages[4]["content"][0]["text"], "Renders returned by the tool calls above:");
  // Entry 0 of the content is the heading and entry 2 the picture itself, as a PNG data URL.
  EXPECT_EQ(messages[4]["content"][2]["image_url"]["url"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);

  std::lock_guard lock(run.chat->mutex);
  // Index 2 in the chat is index 3 in the request, because the system prompt is not stored.
  const auto& tool = std::get<session::msg::Tool>(run.chat->chat.messages.at(2));
  ASSERT_EQ(tool.images.size(), 1u);
  EXPECT_EQ(tool.image_captions.at(0), tool.images[0].caption);
  EXPECT_NE(tool.image_captions.at(0).find("v1"), std::string::npos) << tool.image_captions.at(0);
  ASSERT_TRUE(tool.thumb);
  // The stored thumbnail is a PNG that already fits the limit, so passing it through thumb again
  // keeps its width.
  auto again = thumb(*tool.thumb);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rgba.width, dones[0].thumb->width);
}

// Needs the calls in two separate replies: add_marks names the view "v1", which exists once the
// first call has rendered it.
TEST(Turn, MarksPlacedByToolsLandInTheSharedDocument) {
  fake::Server server;
  server.push(answer("", {{"view", R"({"page": 3})"}}));
  server.push(answer("", {{"add_marks", R"({"view": "v1", "boxes": [[10, 10, 40, 40]], "category": "Door"})"}}));
  server.push(answer("Marked one door."));
  Outcome run;
  run_turn(run, server, "mark the door");
  auto dones = run.all<ev::ToolDone>();
  ASSERT_EQ(dones.size(), 2u);
  EXPECT_TRUE(dones[0].ok) << dones[0].summary;
  EXPECT_TRUE(dones[1].ok) << dones[1].summary;
  ASSERT_TRUE(dones[0].thumb);
  EXPECT_LE(std::max(dones[0].thumb->width, dones[0].thumb->height), kThumbSide);
  EXPECT_FALSE(run.all<ev::Changed>().empty());
  auto guard = run.doc->lock();
  EXPECT_EQ(guard->data.marks.size(), 1u);
  // Differing counters mean the document holds a change that has not been saved yet; the turn
  // itself leaves it so.
  EXPECT_NE(guard->changes, guard->saved_changes);
}

TEST(Turn, AFailedModelCallIsRetriedOnceAfterAPause) {
  fake::Server server;
  server.push(Reply::json_body(json{{"error", {{"message", "overloaded"}}}}, 503));
  server.push(answer("Hello."));
  Outcome run;
  auto start = std::chrono::steady_clock::now();
  run_turn(run, server, "hi");
  // Only a lower bound is checked, so a slow machine cannot fail the test. The first failure
  // leaves no Error event, because the retry succeeded.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
  EXPECT_TRUE(run.all<ev::Error>().empty());
  EXPECT_EQ(run.text(), "Hello.");
  // The server saw two requests, yet steps is 1: a failed model call is not counted.
  EXPECT_EQ(run.all<ev::Done>().at(0).steps, 1u);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(Turn, ASecondFailureOfOneCallEndsTheTurnWithItsError) {
  fake::Server server;
  server.push(Reply::json_body(json{{"error", {{"message", "overloaded"}}}}, 503));
  server.push(Reply::json_body(json{{"error", {{"message", "still overloaded"}}}}, 503));
  Outcome run;
  run_turn(run, server, "hi");
  // Error, then Done. Done follows a failure too, so a receiver can wait for it in both cases.
  EXPECT_EQ(run.kinds(), (std::vector<std::size_t>{7, 8}));
  // The text comes from the second failure ("still overloaded"); the first one is not reported.
  EXPECT_EQ(run.all<ev::Error>().at(0).text, "model server returned 503 Service Unavailable: still overloaded");
  EXPECT_EQ(run.all<ev::Done>().at(0).steps, 0u);
  std::lock_guard lock(run.chat->mutex);
  EXPECT_EQ(run.chat->chat.messages.size(), 1u);  // the user's message only
}

TEST(Turn, ADrawingThatDoesNotOpenEndsTheTurnWithoutTouchingTheChat) {
  fake::Server server;
  Outcome run;
  run_turn(run, server, "hi", 1, 100000, std::string(PLENK_FIXTURES_DIR) + "/not-a-pdf.pdf");
  ASSERT_EQ(run.kinds(), (std::vector<std::size_t>{7, 8}));
  EXPECT_EQ(run.all<ev::Error>().at(0).text.rfind("could not open the drawing: pdfium: ", 0), 0u);
  EXPECT_EQ(run.all<ev::Done>().at(0).steps, 0u);
  // No request and an empty chat together show that the drawing is opened before the user's
  // message is stored and before the model is asked.
  EXPECT_TRUE(server.requests().empty());
  std::lock_guard lock(run.chat->mutex);
  EXPECT_TRUE(run.chat->chat.messages.empty());
}

// An earlier conversation of 6 messages whose second message is large.
void seed_conversation(session::ChatSession& chat) {
  using namespace session::msg;
  // A summary from an earlier cut, which must be fed into the next one and then replaced.
  chat.summary = "S0";
  chat.messages.push_back(User{"first job", "[Viewer: page 1 of 6]"});
  chat.messages.push_back(Assistant{std::string(6000, 'x'), "thinking", {{"c1", "get_drawing", "{}"}}});
  chat.messages.push_back(Tool{"c1", "get_drawing", std::string(700, 'r'), {}, {}, nullptr, true});
  chat.messages.push_back(Assistant{"Done.", "", {}});
  chat.messages.push_back(User{"second job", std::nullopt});
  chat.messages.push_back(Assistant{"ok", "", {}});
}

// With a window of 4096 the seeded chat is over the threshold, so the turn makes two requests:
// first one for a summary, then the real one. The queued replies must keep that order. The cut
// falls on "second job", index 4, so the first four messages go and the rest stay word for word.
TEST(Turn, AContextOverTheThresholdIsSummarisedOnce) {
  struct Case {
    Reply summary_reply;
    std::string summary;
  };
  // A usable summary, a blank one and a failed request. The last two fall back to a fixed note
  // with the number of dropped messages, so a failing summary does not stop the turn.
  const std::vector<Case> cases = {
      {Reply::json_body(sse::completion("SUMMARY TEXT")), "SUMMARY TEXT"},
      {Reply::json_body(sse::completion("  \n")),
       "(Earlier turns were dropped to fit the model's context. 4 messages removed.)"},
      {Reply::text(500, "boom"), "(Earlier turns were dropped to fit the model's context. 4 messages removed.)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    fake::Server server;
    server.push(c.summary_reply);
    server.push(answer("Continuing.", {}, 900, 7));
    Outcome run;
    seed_conversation(run.chat->chat);
    run_turn(run, server, "third job", 1, 4096);

    auto requests = server.requests();
    // Two in the failed case as well: a summary request that fails is not tried again.
    ASSERT_EQ(requests.size(), 2u);
    json ask = requests[0].json();
    // The summary is asked for as one plain answer, with a token cap and with thinking turned off,
    // unlike the turn's own streamed calls.
    EXPECT_EQ(ask["stream"], false);
    EXPECT_EQ(ask["max_tokens"], 1200);
    EXPECT_EQ(ask["chat_template_kwargs"]["enable_thinking"], false);
    EXPECT_EQ(ask["messages"][0]["content"].get<std::string>().rfind("Summarise the conversation so far", 0), 0u);
    // The transcript starts with the old summary and ends before "second job". The viewer line and
    // the assistant's thinking are left out, and the tool result is cut from 700 to 600
    // characters, while the 6000 characters of the assistant's text stay whole.
    EXPECT_EQ(ask["messages"][1]["content"], "Earlier summary:\nS0\n\nESTIMATOR: first job\nCADDOW: " +
                                                 std::string(6000, 'x') + "\n  call get_drawing({})\n  get_drawing → " +
                                                 std::string(600, 'r') + "\nCADDOW: Done.\n");
    json system = requests[1].json()["messages"][0]["content"];
    // The new summary travels inside the system message, under its own heading, not as a chat
    // message.
    EXPECT_NE(system.get<std::string>().find("\n\n# Earlier in this conversation (summary)\n" + c.summary),
              std::string::npos);

    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(std::get<ev::Text>(run.events.front()).text, "");  // the empty text after a summary comes first
    std::lock_guard lock(run.chat->mutex);
    const auto& chat = run.chat->chat;
    EXPECT_EQ(chat.summary, c.summary);
    // Six seeded messages and the new one make seven; four are removed and the reply is added,
    // which leaves four.
    ASSERT_EQ(chat.messages.size(), 4u);  // second job, ok, third job, Continuing.
    EXPECT_EQ(std::get<session::msg::User>(chat.messages[0]).text, "second job");
    EXPECT_EQ(chat.prompt_tokens, 900u);
  }
}

TEST(SummaryCut, KeepsTheNewestUserMessagesThatFitTheBudget) {
  using namespace session::msg;
  std::vector<session::Msg> five(5, session::Msg{User{"q", std::nullopt}});
  // Cut at the oldest user message that still fits; the first message is never a cut.
  EXPECT_EQ(summary_cut(five, 1000), std::nullopt);
  // A cut of 3 keeps the messages at 3 and 4: two of them fit a budget of 10, a third does not.
  EXPECT_EQ(summary_cut(five, 10), 3u);
  std::vector<session::Msg> big = {User{"a", std::nullopt}, Assistant{"b", "", {}},
                                   User{std::string(4000, 'z'), std::nullopt}};
  // The newest user message alone is over the budget: everything before it goes.
  EXPECT_EQ(summary_cut(big, 100), 2u);
  // A cut has to fall on a user message, so without one there is no cut, however small the budget.
  std::vector<session::Msg> no_user = {Assistant{"b", "", {}}, Assistant{"c", "", {}}};
  EXPECT_EQ(summary_cut(no_user, 1), std::nullopt);
  // An image weighs 1600 whatever its size.
  std::vector<session::Msg> images = {User{"a", std::nullopt}, User{"b", std::nullopt},
                                      Tool{"c", "view", "", {{"v1", nullptr}}, {}, nullptr, true}};
  EXPECT_EQ(summary_cut(images, 1600), 1u);  // 1604 > 1600: no cut recorded, so the newest user message
  EXPECT_EQ(summary_cut(images, 1620), std::nullopt);  // everything fits down to the first message
}

// The threshold is 70% of the window, rounded down, but counts a window of at least 4096: 2048
// gives 2867 (70% of 4096), 32768 gives 22937. The part to keep is 35% of the real window, with no
// floor: 2048 gives 716.
TEST(TrimLimits, SmallWindowsStillUseTheFloorForTheThreshold) {
  EXPECT_EQ(trim_limits(2048).threshold, 2867u);
  EXPECT_EQ(trim_limits(2048).keep, 716u);
  EXPECT_EQ(trim_limits(32768).threshold, 22937u);
  EXPECT_EQ(trim_limits(32768).keep, 11468u);
}

TEST(Turn, StopsAfterTwoHundredModelCallsWithANotice) {
  fake::Server server;
  server.push(answer("", {{"get_drawing", "{}"}}, 0, 0));
  // In loop mode the one queued reply answers each request. As it asks for a tool every time, the
  // turn would not end by itself.
  server.set_loop(true);
  Outcome run;
  run_turn(run, server, "go on forever");
  EXPECT_EQ(server.requests().size(), 200u);
  ASSERT_GE(run.events.size(), 2u);
  // The notice comes as an Error event directly before the final Done; the size check above makes
  // the index valid.
  EXPECT_EQ(std::get<ev::Error>(run.events[run.events.size() - 2]).text, kStepLimitNotice);
  EXPECT_EQ(std::get<ev::Done>(run.events.back()).steps, 200u);
  // The tool call of the last permitted reply is still run, so no call is left without an answer.
  EXPECT_EQ(run.all<ev::ToolDone>().size(), 200u);
}

TEST(Turn, StopsOnceWhatItAddedToTheConversationPassesTheLimit) {
  fake::Server server;
  // Arguments that are no JSON are answered with a short fixed text, so every step adds about 3.4 KiB.
  server.push(answer("", {{"get_drawing", "{" + std::string(3000, 'x')}}, 0, 0));
  server.set_loop(true);
  Outcome run;
  ModelLimits limits;
  // One step adds about 3.4 KiB, which is under 4 KiB, so the turn goes on; the second brings it
  // to about 6.8 KiB and the turn stops after two requests.
  limits.turn = 4 << 10;
  run_turn(run, server, "go on forever", 3, 100000, kDrawing, limits);
  EXPECT_EQ(server.requests().size(), 2u);
  ASSERT_GE(run.events.size(), 2u);
  EXPECT_EQ(std::get<ev::Error>(run.events[run.events.size() - 2]).text,
            "Stopped: the model's replies and the tool results of this turn passed 4 KiB. Say \"continue\" to "
            "carry on.");
  EXPECT_EQ(std::get<ev::Done>(run.events.back()).steps, 2u);
  // Every call the turn kept has its answer.
  std::lock_guard lock(run.chat->mutex);
  // The user's message plus two pairs of assistant call and tool answer.
  EXPECT_EQ(run.chat->chat.messages.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<session::msg::Tool>(run.chat->chat.messages.back()));
}

TEST(Turn, AReplyPastTheModelLimitsFailsLikeAnyBadAnswer) {
  fake::Server server;
  // Each reply breaks a different limit: 2000 bytes of text against 1 KiB, then over 2000 bytes of
  // arguments against 1 KiB. The first failure uses up the retry, so the error reported is the one
  // about the arguments.
  server.push(answer(std::string(2000, 'a')));
  server.push(answer("", {{"get_drawing", json{{"pad", std::string(2000, 'b')}}.dump()}}));
  Outcome run;
  ModelLimits limits;
  limits.text = 1 << 10;
  limits.arguments = 1 << 10;
  run_turn(run, server, "hi", 3, 100000, kDrawing, limits);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(run.all<ev::Error>().at(0).text,
            "bad response from model server: a tool call's name and arguments passed 1 KiB");
  EXPECT_EQ(run.all<ev::Done>().at(0).steps, 0u);
  EXPECT_TRUE(run.all<ev::ToolStart>().empty());
  std::lock_guard lock(run.chat->mutex);
  // Neither oversized reply is stored; the user's message alone remains.
  EXPECT_EQ(run.chat->chat.messages.size(), 1u);
}

// A reply of more tool calls than the limit is a bad answer as a whole (retried once, then the turn ends with the
// reason): a server that sends a thousand calls in each reply runs none of them. A reply at the limit runs them all.
// Calls are counted by their distinct indexes in the stream, whatever those are.
TEST(Turn, AReplyOfMoreToolCallsThanTheLimitRunsNone) {
  struct Case {
    std::size_t calls;
    int first_index;  // the calls' indexes in the stream follow on from it
    std::size_t requests;
    std::size_t tools_run;
    std::string error;  // empty: none
  };
  const ModelLimits defaults;
  // The 128 is written out here while the cases take the limit from the defaults, so a new default
  // needs a new text.
  const std::string too_many = "bad response from model server: the reply held more than 128 tool calls";
  // The pairs with high first indexes show that number and position are separate: five calls at
  // indexes 1020 to 1024 all run, while 129 calls are refused whether they start at 0 or at 5000.
  // Two requests are expected throughout, the second being either the follow-up with the tool
  // results or the retry.
  const Case cases[] = {
      {defaults.tool_calls, 0, 2, defaults.tool_calls, ""},
      {defaults.tool_calls + 1, 0, 2, 0, too_many},
      {1000, 0, 2, 0, too_many},
      {defaults.tool_calls + 1, 5000, 2, 0, too_many},
      {5, 1020, 2, 5, ""},
      {defaults.tool_calls, 1'000'000, 2, defaults.tool_calls, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.calls) + " calls from index " + std::to_string(c.first_index));
    std::vector<json> chunks;
    for (std::size_t i = 0; i < c.calls; ++i) {
      chunks.push_back(sse::tool_call(c.first_index + static_cast<int>(i), "call_" + std::to_string(i + 1),
                                      "get_drawing", "{}"));
    }
    chunks.push_back(sse::finish("tool_calls"));
    fake::Server server;
    server.push(Reply::events(chunks));
    // A bad reply is queued twice so that the retry fails in the same way and the turn ends with
    // the reason.
    server.push(c.error.empty() ? answer("done") : Reply::events(chunks));
    Outcome run;
    run_turn(run, server, "count everything");
    EXPECT_EQ(server.requests().size(), c.requests);
    EXPECT_EQ(run.all<ev::ToolStart>().size(), c.tools_run);
    EXPECT_EQ(run.all<ev::ToolDone>().size(), c.tools_run);
    const auto errors = run.all<ev::Error>();
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(run.all<ev::Done>().at(0).steps, 2u);
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].text, c.error);
      EXPECT_EQ(run.all<ev::Done>().at(0).steps, 0u);
    }
  }
}

TEST(Turn, CancelWhileStreamingEndsTheTurnQuietly) {
  fake::Server server;
  Reply slow;
  // The stall keeps the reply open after "Hel", so the turn cannot finish because the stream
  // ended; the cancel has to end it.
  slow.steps = {fake::Step::send(sse::event(sse::content("Hel"))), fake::Step::stall()};
  server.push(slow);
  Outcome run;
  AgentContext ctx{std::nullopt, kDrawing, {}, provider_for(server), 1, run.doc};
  TurnHandle handle = start_turn(run.chat, std::move(ctx), "hi");
  // Waiting for the first text makes sure the cancel lands in mid-stream. The time limit turns a
  // hang into a failed test.
  auto first = handle.events.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<ev::Text>(*first).text, "Hel");
  handle.cancel();
  while (auto e = handle.events.recv_for(std::chrono::seconds(10))) run.events.push_back(std::move(*e));
  // Released after the events are drained, so the Done checked below arrived while the server was
  // still holding the reply back.
  server.release_stalls();
  // Just Done, since "Hel" was taken off the channel above: a cancel raises no Error event.
  EXPECT_EQ(run.kinds(), (std::vector<std::size_t>{8}));
  EXPECT_EQ(std::get<ev::Done>(run.events.back()).steps, 0u);
  std::lock_guard lock(run.chat->mutex);
  // The half-received reply is dropped; the chat keeps the user's message.
  EXPECT_EQ(run.chat->chat.messages.size(), 1u);
}

TEST(Turn, CancelBeforeToolCallsAnswersThemAsCancelled) {
  fake::Server server;
  // The reply pauses after its text so that the cancel lands before the tools run.
  Reply reply = answer("", {{"get_drawing", "{}"}, {"summary", "{}"}});
  // Puts the text first and the 300 ms pause second, ahead of the reply's own steps. The text
  // wakes the test, which cancels during the pause, before the tool calls are sent.
  reply.steps.insert(reply.steps.begin(), fake::Step::send(sse::event(sse::content("wait"))));
  reply.steps.insert(reply.steps.begin() + 1, fake::Step::wait(std::chrono::milliseconds(300)));
  server.push(reply);
  Outcome run;
  AgentContext ctx{std::nullopt, kDrawing, {}, provider_for(server), 1, run.doc};
  TurnHandle handle = start_turn(run.chat, std::move(ctx), "hi");
  auto first = handle.events.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(first);
  handle.cancel();
  while (auto e = handle.events.recv_for(std::chrono::seconds(10))) run.events.push_back(std::move(*e));
  // Either the stream saw the cancel (no reply) or the calls were answered as cancelled: never run.
  EXPECT_TRUE(run.all<ev::ToolStart>().empty());
  EXPECT_TRUE(run.all<ev::Error>().empty());
  std::lock_guard lock(run.chat->mutex);
  // Checks whatever tool answers exist; there are none if the cancel already stopped the stream.
  for (const auto& m : run.chat->chat.messages) {
    if (const auto* t = std::get_if<session::msg::Tool>(&m)) {
      EXPECT_EQ(t->text, "Cancelled by the user.");
      EXPECT_FALSE(t->ok);
    }
  }
}

TEST(Turn, DroppingTheHandleLeavesTheTurnRunningIntoTheChat) {
  fake::Server server;
  server.push(answer("", {{"get_drawing", "{}"}}));
  server.push(answer("Finished."));
  Outcome run;
  {
    AgentContext ctx{std::nullopt, kDrawing, {}, provider_for(server), 1, run.doc};
    // The handle goes out of scope right after the start. Dropping it does not cancel: the turn
    // still has to run its tool and store both replies, though nobody receives its events.
    TurnHandle handle = start_turn(run.chat, std::move(ctx), "hi");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::size_t count = 0;
  // With no events to wait for, the test polls the chat. The lock is held just for the count, so
  // the turn can add its messages in between, and the deadline ends the wait if it never gets
  // there.
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(run.chat->mutex);
      count = run.chat->chat.messages.size();
    }
    if (count == 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(count, 4u);  // user, assistant with the call, its answer, the final reply
  std::lock_guard lock(run.chat->mutex);
  EXPECT_EQ(std::get<session::msg::Assistant>(run.chat->chat.messages[3]).text, "Finished.");
}

TEST(ViewerLine, DescribesPageLabelZoomSelectionAndScale) {
  auto drawing = Drawing::open(kDrawing);
  ASSERT_TRUE(drawing) << drawing.error().message();
  auto doc = open_doc();
  std::vector<std::string> ids;
  for (int i = 1; i <= 22; ++i) ids.push_back("m" + std::to_string(i));
  EXPECT_EQ(viewer_line(doc, *drawing, 1, std::nullopt, {}), "[Viewer: page 1 of 6 (i) · page has no scale]");
  // The label in brackets is the drawing's own and differs from the page number: page 3 is
  // labelled 1, after front pages i and ii.
  EXPECT_EQ(viewer_line(doc, *drawing, 3, ViewRegion{0.1, 0.25, 0.5, 0.5}, {"m1", "a2"}),
            "[Viewer: page 3 of 6 (1) · zoomed to x=0.10 y=0.25 w=0.50 h=0.50 · selected: m1, a2 · page has no scale]");
  // A region that shows nearly the whole page is no zoom.
  EXPECT_EQ(viewer_line(doc, *drawing, 2, ViewRegion{0, 0, 1, 0.96}, {}), "[Viewer: page 2 of 6 (ii) · page has no scale]");
  // Of the 22 selected ids the line lists the first 20, so it ends with m20 and leaves out m21 and
  // m22.
  std::string many = viewer_line(doc, *drawing, 1, std::nullopt, ids);
  EXPECT_NE(many.find("m20 · page"), std::string::npos) << many;
  EXPECT_EQ(many.find("m21"), std::string::npos);
  // The lock is released at the end of this statement, before viewer_line looks at the document
  // again.
  doc->lock()->data.page_scales.push_back(PageScale{4, {0, 0}, {1, 0}, 10, "ft"});
  EXPECT_EQ(viewer_line(doc, *drawing, 4, std::nullopt, {}), "[Viewer: page 4 of 6 (2) · page is scaled]");
}

TEST(ClipToolText, CapsAtSixteenThousandCharacters) {
  EXPECT_EQ(clip_tool_text(std::string(20000, 'a')), std::string(16000, 'a') + "\n… (truncated — narrow the request)");
  std::string wide;
  // "é" takes two bytes in UTF-8, so this text is 16000 characters but 32000 bytes. It stays
  // uncut, which shows that the cap counts characters; one more is replaced by the notice.
  for (int i = 0; i < 16000; ++i) wide += "é";
  EXPECT_EQ(clip_tool_text(wide), wide);
  EXPECT_EQ(clip_tool_text(wide + "é").size(), wide.size() + std::string("\n… (truncated — narrow the request)").size());
}

std::vector<std::uint8_t> png_of(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4, 200);
  return image::encode_png(rgba, w, h, image::Alpha::Keep).value();
}

TEST(Thumb, ShrinksToFourHundredEightyOnTheLongerSide) {
  struct Case {
    std::uint32_t w, h, tw, th;
  };
  // The factor is 480 over the longer side, but at most 1: 1000x500 gives 0.48 and 480x240, and
  // 200x100 keeps its size. For 5000x4 the short side would be 0.384, which is cut to 0 and then
  // raised to 1.
  for (auto c : {Case{1000, 500, 480, 240}, Case{300, 2000, 72, 480}, Case{200, 100, 200, 100}, Case{5000, 4, 480, 1}}) {
    auto t = thumb(png_of(c.w, c.h));
    ASSERT_TRUE(t) << c.w << "x" << c.h;
    EXPECT_EQ(t->rgba.width, c.tw);
    EXPECT_EQ(t->rgba.height, c.th);
    EXPECT_EQ(t->rgba.rgba.size(), std::size_t{c.tw} * c.th * 4);
    // Byte 1 of the PNG signature is 'P'. Shrinking the result again must change nothing, as it
    // already fits.
    EXPECT_EQ(t->png.at(1), 'P');
    auto again = thumb(t->png);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->rgba.width, c.tw);
  }
  const std::vector<std::uint8_t> junk = {1, 2, 3, 4};
  // Bytes that are no image, and no bytes at all, give no thumbnail instead of an exception.
  EXPECT_FALSE(thumb(junk));
  EXPECT_FALSE(thumb({}));
}

TEST(SystemPrompt, FillsTheFileThePagesAndTheSightParagraph) {
  std::string one = system_prompt("plan.pdf", 1, false);
  EXPECT_EQ(one.rfind("You are the Caddow in Quorbel, made by Velkast.\n\n", 0), 0u);
  EXPECT_NE(one.find("The drawing open now: \"plan.pdf\" (1 page). It is"), std::string::npos);
  EXPECT_NE(one.find("- The model you are running on cannot see images."), std::string::npos);
  // The brackets in the file name must survive, although the template marks its own places in the
  // same style, as [SIGHT] below shows.
  std::string many = system_prompt("a [b].pdf", 12, true);
  EXPECT_NE(many.find("\"a [b].pdf\" (12 pages)"), std::string::npos);
  EXPECT_NE(many.find("- You see the drawing yourself — every view render"), std::string::npos);
  EXPECT_EQ(many.find("[SIGHT]"), std::string::npos);
  EXPECT_TRUE(many.ends_with("#22D3EE #A3E635."));
}

}  // namespace
}  // namespace plenk::agent
