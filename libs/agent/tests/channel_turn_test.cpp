// Whole outside-tool turns with fake Claude Code and Codex programs that start the real bridge relay
// (the built desktop program) and call the drawing tools through the tool port.
#include "plenk_build_paths.hpp"
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/channel_turn.hpp"
#include "agent/turn.hpp"
#include "process_gone.hpp"

namespace plenk::channel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// turn() joins this folder with program(c), so each fake must carry the program name of the
// channel it stands in for.
const fs::path kFakes = PLENK_FAKE_BIN;

// A file that is missing or cannot be read yields an empty string instead of an error. The /proc
// scan relies on that, since a process may vanish between listing and reading. NUL bytes inside
// the file are kept.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What collect() gathers from one turn. done_steps stays empty when no Done arrived, which differs
// from a Done that reports 0 steps, and done_last is true only when nothing came after Done.
struct Collected {
  std::vector<agent::AgentEvent> events;
  std::string text;
  std::vector<std::string> errors;
  std::vector<std::string> steps;  // "start id name" / "done id name summary ok"
  std::optional<std::uint32_t> done_steps;
  bool done_last = false;
};

// Drains the turn's events until Done, a closed channel or the 90 s deadline. Running out of time
// is not a failure here: the result just has done_last false, so a test has to check that itself.
// The callback sees each event before it is moved into the list, and runs on the calling thread.
Collected collect(agent::TurnHandle& handle, std::function<void(const agent::AgentEvent&)> each = {}) {
  Collected c;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    // An empty result can mean a quiet 200 ms or a closed channel, so disconnected() decides
    // between going on and stopping.
    auto e = handle.events.recv_for(200ms);
    if (!e) {
      if (handle.events.disconnected()) break;
      continue;
    }
    // Worked out now because the event is moved away before the flag is used.
    const bool done = std::holds_alternative<agent::ev::Done>(*e);
    if (each) each(*e);
    if (auto* t = std::get_if<agent::ev::Text>(&*e)) c.text += t->text;
    if (auto* s = std::get_if<agent::ev::ToolStart>(&*e)) c.steps.push_back("start " + s->id + " " + s->name);
    if (auto* d = std::get_if<agent::ev::ToolDone>(&*e))
      c.steps.push_back("done " + d->id + " " + d->name + " " + d->summary + (d->ok ? " ok" : " failed"));
    if (auto* er = std::get_if<agent::ev::Error>(&*e)) c.errors.push_back(er->text);
    if (c.done_steps) c.done_last = false;
    if (auto* d = std::get_if<agent::ev::Done>(&*e)) {
      c.done_steps = d->steps;
      c.done_last = true;
    }
    c.events.push_back(std::move(*e));
    if (done) {
      // Nothing may follow Done: the channel closes once the turn thread has let go of it.
      for (int i = 0; i < 1500 && !handle.events.disconnected(); ++i) std::this_thread::sleep_for(20ms);
      // The wait above lasts up to 1500 times 20 ms, which is 30 s. An event still queued after it
      // means Done was not the last one.
      if (auto more = handle.events.try_recv()) c.done_last = false;
      EXPECT_TRUE(handle.events.disconnected()) << "the turn's channel stayed open after Done";
      break;
    }
  }
  return c;
}

// Gives every test its own temporary folder, drawing document, tool port and chat. The fakes are
// steered through environment variables, which child processes inherit, so a test must set them
// before it calls start_turn.
class OutsideTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a string literal.
    char templ[] = "/tmp/plenk-turn-XXXXXX";
    dir = mkdtemp(templ);
    setenv("PLENK_TEST_FAKE_LOG", (dir / "log").c_str(), 1);
    setenv("PLENK_BRIDGE_EXE", PLENK_QUORBEL_PATH, 1);
    // Test cases may share one process, so a mode or call list set by an earlier test would
    // otherwise steer this one.
    unsetenv("PLENK_TEST_FAKE_MODE");
    unsetenv("PLENK_TEST_FAKE_CALLS");
    unsetenv("PLENK_TEST_FAKE_RELEASE");
    unsetenv("PLENK_BRIDGE_TOKEN");
  }
  void TearDown() override {
    // With an error code the removal cannot throw, so a folder that resists deletion does not fail
    // the test.
    std::error_code ec;
    fs::remove_all(dir, ec);
    unsetenv("PLENK_API_KEY");
    unsetenv("ANTHROPIC_API_KEY");
  }

  // An empty model leaves the choice to the tool: the first test checks that no --model is passed
  // then. The page number comes back in the "[Viewer: page 1 of " line of the prompt.
  ChannelTurn turn(Channel c, std::string model = "") {
    ChannelTurn t;
    t.exe = kFakes / std::string(program(c));
    t.channel = c;
    t.model = std::move(model);
    t.workdir = dir / "caddow";
    t.page = 1;
    return t;
  }

  // Runs are numbered from 0 in the order the tool was started within the test, so a retry inside
  // one turn takes a number too. A missing or half-written log makes the parse throw, which fails
  // the test.
  json run_log(int n) { return json::parse(read_file(dir / "log" / ("run-" + std::to_string(n) + ".json"))); }

  fs::path dir;
  SharedDoc doc = std::make_shared<SharedDocument>(Document(TakeoffData{}, {}, "Ada"));
  // Started from doc, so it must stay declared after it: members are initialised in declaration
  // order.
  ToolHost host = ToolHost::start(doc, fs::path(PLENK_FIXTURES_DIR) / "drawing-set.pdf").value();
  session::SharedSession chat = std::make_shared<session::GuardedSession>();
};

// The reply texts of the chat's assistant messages, in order. Reply text streamed just before a
// drawing-tool call may reach the chat before or after that call (the call comes over the port, the text
// over the tool's output), so tests look at the text as a whole.
std::string assistant_text(const session::ChatSession& chat) {
  std::string text;
  for (const auto& m : chat.messages)
    if (auto* a = std::get_if<session::msg::Assistant>(&m)) text += a->text;
  return text;
}

// Takes no lock: the caller holds chat->mutex for as long as it uses the reference. A wrong index
// or another kind of message throws, which fails the test and names the mismatch.
template <class M>
const M& msg_at(const session::SharedSession& chat, std::size_t i) {
  return std::get<M>(chat->chat.messages.at(i));
}

// Runs two turns on one chat. The first must leave the tool's conversation id in the chat, and the
// second must hand that id back to the tool.
TEST_F(OutsideTurn, ClaudeCodeCallsTheDrawingToolsThroughTheBridgeAndResumes) {
  setenv("PLENK_API_KEY", "sk-plenk-4711", 1);
  setenv("ANTHROPIC_API_KEY", "sk-user-4712", 1);
  auto handle = start_turn(host, chat, turn(Channel::Claude), "Count the doors.");
  auto got = collect(handle);
  // The streamed part is evaluated only when the check fails, so front() is never called on an
  // empty list.
  ASSERT_TRUE(got.errors.empty()) << got.errors.front();
  ASSERT_TRUE(got.done_last);
  EXPECT_EQ(got.done_steps, 2u);  // one drawing tool, one of the tool's own
  EXPECT_EQ(got.text, "Looking at the sheet.\n\nDone: marks placed.");
  // Two calls with a start and a done each. The drawing call arrives through the port and gets a
  // plenk_ id, while the tool's own call keeps the id own_1.
  ASSERT_EQ(got.steps.size(), 4u);
  EXPECT_EQ(got.steps[0], "start plenk_1 get_drawing");
  EXPECT_TRUE(got.steps[1].starts_with("done plenk_1 get_drawing ")) << got.steps[1];
  EXPECT_EQ(got.steps[2], "start own_1 TodoWrite");
  EXPECT_EQ(got.steps[3], "done own_1 TodoWrite Todos updated ok");

  {
    std::lock_guard lock(chat->mutex);
    // The order is user, drawing call, its result, own call, its result, closing text, which gives
    // indexes 0 to 5.
    ASSERT_EQ(chat->chat.messages.size(), 6u);
    const auto& user = msg_at<session::msg::User>(chat, 0);
    EXPECT_EQ(user.text, "Count the doors.");
    EXPECT_TRUE(user.context.value_or("").starts_with("[Viewer: page 1 of ")) << *user.context;
    EXPECT_EQ(assistant_text(chat->chat), "Looking at the sheet.\n\nDone: marks placed.");
    EXPECT_EQ(msg_at<session::msg::Assistant>(chat, 1).tool_calls.at(0).id, "plenk_1");
    EXPECT_EQ(msg_at<session::msg::Tool>(chat, 2).call_id, "plenk_1");
    EXPECT_EQ(msg_at<session::msg::Assistant>(chat, 3).tool_calls.at(0).arguments, R"({"todos":[]})");
    EXPECT_EQ(msg_at<session::msg::Tool>(chat, 4).text, "Todos updated");
    EXPECT_TRUE(msg_at<session::msg::Assistant>(chat, 5).text.ends_with("Done: marks placed."));
    // Without this record the next turn would have no conversation to resume.
    ASSERT_TRUE(chat->chat.external.has_value());
    EXPECT_EQ(chat->chat.external->channel, "claude");
    EXPECT_EQ(chat->chat.prompt_tokens, 123u);
    EXPECT_EQ(chat->chat.completion_tokens, 7u);
  }
  const std::string session_id = chat->chat.external->id;
  auto first_run = run_log(0);
  const auto& argv = first_run["argv"];
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--resume"), argv.end());
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--model"), argv.end());
  // The chat was empty before this turn, so the prompt begins with the viewer line and has no
  // transcript in front.
  EXPECT_TRUE(first_run["stdin"].get<std::string>().starts_with("[Viewer: page 1 of "));
  // Both sides are resolved first, because the temporary folder may be reached through a symbolic
  // link.
  EXPECT_EQ(fs::canonical(first_run["cwd"].get<std::string>()), fs::canonical(dir / "caddow"));
  // The tool signs in with the user's own credentials; this program's key stays behind.
  const std::vector<std::string> env_names = first_run["env_names"];
  EXPECT_EQ(std::count(env_names.begin(), env_names.end(), "PLENK_API_KEY"), 0);
  EXPECT_EQ(std::count(env_names.begin(), env_names.end(), "ANTHROPIC_API_KEY"), 1);

  // The next turn continues the tool's own conversation and sends no transcript.
  auto again = start_turn(host, chat, turn(Channel::Claude, "sonnet"), "And the windows?");
  auto second = collect(again);
  ASSERT_TRUE(second.errors.empty()) << second.errors.front();
  auto resumed = run_log(1);
  const std::vector<std::string> args = resumed["argv"];
  auto at = std::find(args.begin(), args.end(), "--resume");
  ASSERT_NE(at, args.end());
  EXPECT_EQ(*(at + 1), session_id);
  EXPECT_NE(std::find(args.begin(), args.end(), "sonnet"), args.end());
  EXPECT_EQ(resumed["stdin"].get<std::string>().find("<earlier_in_this_chat>"), std::string::npos);
  std::lock_guard lock(chat->mutex);
  // The first turn left messages 0 to 5. The new user message is 6, the drawing call 7 and its
  // result 8. The call number goes on from the first turn instead of starting again at plenk_1.
  EXPECT_EQ(std::get<session::msg::Tool>(chat->chat.messages.at(8)).call_id, "plenk_2");
}

// Marks placed through the bridge land in the shared takeoff, and the chat records both calls.
TEST_F(OutsideTurn, MarksPlacedThroughTheBridgeAppearInTheTakeoff) {
  // Each entry is a tool name with its arguments, called in this order. view has to come first
  // because add_marks refers to v1. The two boxes in fracs are the two marks counted below.
  setenv("PLENK_TEST_FAKE_CALLS",
         R"([["view",{}],["add_marks",{"view":"v1","fracs":[[0.6,0.1,0.65,0.14],[0.7,0.1,0.75,0.14]],)"
         R"("category":"Door"}]])",
         1);
  for (Channel c : {Channel::Claude, Channel::Codex}) {
    SCOPED_TRACE(std::string(display_name(c)));
    // Each channel gets a fresh chat, document and port, so the counts below start from zero and
    // the second pass does not see the first one's marks.
    auto fresh = std::make_shared<session::GuardedSession>();
    auto takeoff = std::make_shared<SharedDocument>(Document(TakeoffData{}, {}, "Ada"));
    auto port = ToolHost::start(takeoff, fs::path(PLENK_FIXTURES_DIR) / "drawing-set.pdf").value();
    bool changed = false;
    std::optional<agent::Thumb> view_thumb;
    auto handle = start_turn(port, fresh, turn(c), "Mark the doors.");
    auto got = collect(handle, [&](const agent::AgentEvent& e) {
      changed = changed || std::holds_alternative<agent::ev::Changed>(e);
      if (auto* d = std::get_if<agent::ev::ToolDone>(&e); d && d->name == "view") view_thumb = d->thumb;
    });
    ASSERT_TRUE(view_thumb.has_value());
    // The longer side is scaled to 480 pixels and each pixel takes four bytes: a 480 by 320
    // thumbnail would need 614400 bytes.
    EXPECT_EQ(std::max(view_thumb->width, view_thumb->height), 480u);
    EXPECT_EQ(view_thumb->rgba.size(), std::size_t{4} * view_thumb->width * view_thumb->height);
    ASSERT_TRUE(got.errors.empty()) << got.errors.front();
    EXPECT_EQ(got.done_steps, 3u);  // view, add_marks and one of the tool's own
    EXPECT_TRUE(changed);
    {
      // This guard is released at the end of the block, before the chat's mutex is taken, so the
      // two locks are not held together.
      auto guard = takeoff->lock();
      EXPECT_EQ(guard->data.marks.size(), 2u);
      ASSERT_EQ(guard->data.categories.size(), 1u);
      EXPECT_EQ(guard->data.categories[0].name, "Door");
    }
    std::lock_guard lock(fresh->mutex);
    const auto& m = fresh->chat.messages;
    // The indexes 2 and 4 below are not range-checked, so the test must stop here if the chat is
    // shorter: user, call, result, call, result.
    ASSERT_GE(m.size(), 5u);
    const auto& view = std::get<session::msg::Tool>(m[2]);
    EXPECT_EQ(view.name, "view");
    EXPECT_TRUE(view.ok);
    EXPECT_EQ(view.image_captions.size(), 1u);
    // The chat keeps the caption and the thumbnail of a view but not the full image.
    EXPECT_TRUE(view.images.empty());
    EXPECT_TRUE(view.thumb && !view.thumb->empty());
    const auto& marks = std::get<session::msg::Tool>(m[4]);
    EXPECT_EQ(marks.name, "add_marks");
    EXPECT_TRUE(marks.text.starts_with("Added 2 pending mark(s)")) << marks.text;
  }
}

// The first run tries to resume the recorded conversation and fails, and the same turn then starts
// a second run without --resume. The user sees neither an error nor a second Done.
TEST_F(OutsideTurn, AStaleClaudeConversationIsStartedAfreshWithTheTranscript) {
  {
    std::lock_guard lock(chat->mutex);
    chat->chat.messages.push_back(session::msg::User{"How many sheets?", std::nullopt});
    chat->chat.messages.push_back(session::msg::Assistant{"Three.", "", {}});
    // The id makes the turn take the resume path, and the two messages above are what the
    // transcript must later contain.
    chat->chat.external = session::ExternalThread{"claude", "gone-session"};
  }
  setenv("PLENK_TEST_FAKE_MODE", "stale", 1);
  auto handle = start_turn(host, chat, turn(Channel::Claude), "Go on.");
  auto got = collect(handle);
  EXPECT_TRUE(got.errors.empty()) << got.errors.front();
  EXPECT_TRUE(got.done_last);
  const std::vector<std::string> stale = run_log(0)["argv"];
  EXPECT_NE(std::find(stale.begin(), stale.end(), "gone-session"), stale.end());
  // The first run still counts on the tool's own memory of the conversation, so it gets no
  // transcript.
  EXPECT_EQ(run_log(0)["stdin"].get<std::string>().find("<earlier_in_this_chat>"), std::string::npos);
  auto fresh = run_log(1);
  const std::vector<std::string> args = fresh["argv"];
  EXPECT_EQ(std::find(args.begin(), args.end(), "--resume"), args.end());
  const std::string prompt = fresh["stdin"];
  // User messages become "Estimator:" lines and replies "Caddow:" lines. The block closes before
  // the viewer line of the new message.
  EXPECT_TRUE(prompt.starts_with("<earlier_in_this_chat>\nEstimator: How many sheets?\nCaddow: Three.\n"
                                 "</earlier_in_this_chat>\n\n[Viewer: "))
      << prompt;
  std::lock_guard lock(chat->mutex);
  ASSERT_TRUE(chat->chat.external.has_value());
  // The id of the fresh conversation has replaced the stale one, so a later turn does not run into
  // the same failure.
  EXPECT_NE(chat->chat.external->id, "gone-session");
}

// Three turns on one chat: Codex starts a thread, Codex resumes it, then Claude Code takes over
// and must not be given the Codex thread.
TEST_F(OutsideTurn, CodexRecordsItsOwnCommandsAndResumesItsThread) {
  auto handle = start_turn(host, chat, turn(Channel::Codex), "Count the doors.");
  auto got = collect(handle);
  ASSERT_TRUE(got.errors.empty()) << got.errors.front();
  EXPECT_EQ(got.done_steps, 2u);
  EXPECT_EQ(got.text, "Checking.\n\nAll done.");
  {
    std::lock_guard lock(chat->mutex);
    ASSERT_EQ(chat->chat.messages.size(), 6u);
    EXPECT_EQ(assistant_text(chat->chat), "Checking.\n\nAll done.");
    EXPECT_EQ(msg_at<session::msg::Assistant>(chat, 1).tool_calls.at(0).name, "get_drawing");
    const auto& shell = msg_at<session::msg::Assistant>(chat, 3);
    EXPECT_EQ(shell.tool_calls.at(0).name, "shell");
    EXPECT_EQ(shell.tool_calls.at(0).arguments, R"({"command":"ls -la"})");
    EXPECT_EQ(msg_at<session::msg::Tool>(chat, 4).text, "total 0");
    // The paragraph break belongs to the later message, which is why joining the assistant
    // messages gives exactly the streamed text.
    EXPECT_EQ(msg_at<session::msg::Assistant>(chat, 5).text, "\n\nAll done.");  // after the shell step
    EXPECT_EQ(chat->chat.external->channel, "codex");
    EXPECT_EQ(chat->chat.completion_tokens, 9u);
  }
  const std::string thread = chat->chat.external->id;
  // The session instructions reach Codex on standard input. Its argument list holds none of them,
  // as the command line test below shows.
  EXPECT_TRUE(run_log(0)["stdin"].get<std::string>().find("# This session") != std::string::npos);

  auto again = start_turn(host, chat, turn(Channel::Codex, "gpt-5"), "More.");
  auto second = collect(again);
  ASSERT_TRUE(second.errors.empty()) << second.errors.front();
  const std::vector<std::string> args = run_log(1)["argv"];
  // Codex takes resume as a plain word followed by the thread id, where Claude Code takes the
  // option --resume.
  auto at = std::find(args.begin(), args.end(), "resume");
  ASSERT_NE(at, args.end());
  EXPECT_EQ(*(at + 1), thread);
  EXPECT_EQ(*(std::find(args.begin(), args.end(), "-m") + 1), "gpt-5");

  // The other tool starts a conversation of its own, with the transcript.
  auto other = start_turn(host, chat, turn(Channel::Claude), "Now you.");
  collect(other);
  const std::string prompt = run_log(2)["stdin"];
  // The stored conversation belongs to the codex channel, so this turn cannot resume it and sends
  // the whole chat as a transcript instead.
  EXPECT_TRUE(prompt.starts_with("<earlier_in_this_chat>\nEstimator: Count the doors.\n")) << prompt;
  // A tool result appears as its name and text in brackets. The shell result "total 0" becomes
  // "(shell → total 0)".
  for (const char* line : {"\nCaddow: Checking.\n", "\n  (get_drawing → ", "\n  (shell → total 0)\n",
                           "\nEstimator: More.\n"})
    EXPECT_NE(prompt.find(line), std::string::npos) << line;
}

TEST_F(OutsideTurn, ACodexRunThatStopsEarlyReportsItsStandardError) {
  setenv("PLENK_TEST_FAKE_MODE", "exit2", 1);
  auto handle = start_turn(host, chat, turn(Channel::Codex), "Hi.");
  auto got = collect(handle);
  ASSERT_EQ(got.errors.size(), 1u);
  // The text the program printed before it stopped is reported behind the tool's display name.
  EXPECT_EQ(got.errors[0], "Codex: quota exceeded for this month");
  EXPECT_TRUE(got.done_last);
  // Done arrives even after a failure, with 0 steps and not with an empty value.
  EXPECT_EQ(got.done_steps, 0u);
  std::lock_guard lock(chat->mutex);
  EXPECT_EQ(chat->chat.messages.size(), 1u);  // the user message stays
}

// A program that cannot be started must still end the turn in the usual way: one Error, then Done.
TEST_F(OutsideTurn, AToolThatCannotStartIsReported) {
  ChannelTurn t = turn(Channel::Claude);
  t.exe = dir / "missing-claude";
  auto handle = start_turn(host, chat, t, "Hi.");
  auto got = collect(handle);
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_TRUE(got.errors[0].starts_with("could not start Claude Code: ")) << got.errors[0];
  EXPECT_TRUE(got.done_last);
}

// Every process argument on the machine, read while the turn runs; the token must be in none.
TEST_F(OutsideTurn, NoChildEverHoldsTheTokenOnItsCommandLine) {
  // The tool holds the turn open until the scan has seen its bridge relay.
  setenv("PLENK_TEST_FAKE_MODE", "hold", 1);
  setenv("PLENK_TEST_FAKE_HOLD", "120", 1);
  // Both channels use the same port and so the same token, which is why it is read once.
  const std::string token = host.shared()->token;
  for (Channel c : {Channel::Claude, Channel::Codex}) {
    // Each channel has its own release file. A file left from the first pass would let the second
    // tool go before the scan had seen its bridge.
    const fs::path release = dir / ("release-" + std::to_string(static_cast<int>(c)));
    setenv("PLENK_TEST_FAKE_RELEASE", release.c_str(), 1);
    std::atomic<bool> running{true};
    std::set<std::string> leaks;
    int bridges_seen = 0;
    std::optional<fs::path> token_file;
    // Started before the turn so that short-lived commands can be caught too. The set, the counter
    // and the path have no lock: the main thread reads them only after join().
    std::thread scanner([&] {
      while (running.load()) {
        std::error_code ec;
        // The calls that take an error code keep a change in /proc during the walk from throwing
        // out of the thread, which would end the test program.
        for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
          const std::string name = it->path().filename();
          // Only the folders named with digits alone are processes.
          if (name.find_first_not_of("0123456789") != std::string::npos) continue;
          const std::string cmdline = read_file(it->path() / "cmdline");
          if (cmdline.find(token) != std::string::npos) leaks.insert(cmdline);
          // Matching the port's address as well keeps a bridge started by some other program or
          // test from being counted.
          if (cmdline.find("--mcp-bridge") != std::string::npos &&
              cmdline.find(host.addr()) != std::string::npos) {
            ++bridges_seen;
            const std::string environ = read_file(it->path() / "environ");
            EXPECT_EQ(environ.find(token), std::string::npos) << "the token is in the bridge's environment";
            const std::string key = "PLENK_BRIDGE_TOKEN_FILE=";
            if (auto at = environ.find(key); at != std::string::npos && !token_file) {
              // Entries in environ end with a NUL byte. The key is 24 characters long, so with the
              // key at 100 and the NUL at 150 the path starts at 124 and has 26 characters.
              const fs::path file = environ.substr(at + key.size(), environ.find('\0', at) - at - key.size());
              struct stat fst {}, dst {};
              // The path is remembered only when file and folder could both be read, so a turn
              // that is just cleaning up does not fail the checks. Modes 0600 and 0700 keep other
              // users out of both.
              if (::stat(file.c_str(), &fst) == 0 && ::stat(file.parent_path().c_str(), &dst) == 0) {
                token_file = file;
                EXPECT_EQ(fst.st_mode & 0777, 0600u);
                EXPECT_EQ(dst.st_mode & 0777, 0700u);
                EXPECT_EQ(read_file(file), token + "\n");
              }
            }
          }
        }
        // The tool may go on only after the bridge and its token file have been checked. Creating
        // the file earlier could end the turn before the scan saw them.
        if (bridges_seen > 0 && token_file && !fs::exists(release)) std::ofstream(release).close();
        std::this_thread::sleep_for(50ms);
      }
    });
    auto handle = start_turn(host, chat, turn(c), "Hi.");
    auto got = collect(handle);
    // The scanner has to be stopped and joined before its results are read, and also before the
    // variables it refers to go out of scope.
    running.store(false);
    scanner.join();
    EXPECT_TRUE(got.errors.empty()) << got.errors.front();
    EXPECT_TRUE(leaks.empty()) << *leaks.begin();
    EXPECT_GT(bridges_seen, 0) << "the scan never saw the bridge relay";
    ASSERT_TRUE(token_file.has_value());
    // The end of the turn removes the token file and the folder made for it.
    EXPECT_FALSE(fs::exists(*token_file)) << "the token file outlived the turn";
    EXPECT_FALSE(fs::exists(token_file->parent_path()));
  }
}

TEST_F(OutsideTurn, CancellingEndsTheToolWithoutAnError) {
  // The tool holds for longer than the collection waits: only the cancel can end the turn in time.
  setenv("PLENK_TEST_FAKE_MODE", "hold", 1);
  setenv("PLENK_TEST_FAKE_HOLD", "600", 1);
  auto handle = start_turn(host, chat, turn(Channel::Claude), "Hi.");
  // The cancel comes from a second thread because collect() occupies this one until the turn ends.
  std::thread cancel([&] {
    // Once the tool holds.
    auto holding = [&] {
      // The log folder may not exist yet. The error code then makes the loop run zero times and
      // the answer is false.
      std::error_code ec;
      for (fs::directory_iterator it(dir / "log", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("holding-")) return true;
      return false;
    };
    // Waits up to 3000 times 20 ms, about 60 s, which leaves time within the 90 s of collect().
    // Cancelling only once the tool holds makes sure that a running tool is what gets stopped.
    for (int i = 0; i < 3000 && !holding(); ++i) std::this_thread::sleep_for(20ms);
    handle.cancel();
  });
  auto got = collect(handle);
  cancel.join();
  EXPECT_TRUE(got.errors.empty()) << got.errors.front();
  EXPECT_TRUE(got.done_last);
}


// Lists the folders in which turns keep their token files. A base folder that does not exist
// throws.
std::vector<fs::path> token_folders(const fs::path& base) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(base))
    if (entry.path().filename().string().starts_with("plenk-bridge-")) found.push_back(entry.path());
  return found;
}

// A window killed with kill -9 in the middle of a turn: its outside tool ends with it, and the token folder it
// could not remove is removed by the next turn of any program. The window is this test program run again.
TEST_F(OutsideTurn, AKilledWindowTakesItsToolAlongAndItsTokenFolderGoesWithTheNextTurn) {
  // Only the second copy of this program has the variable set, and it stays in this branch until
  // it is killed. SetUp has run there too, so its own temporary folder is removed now: SIGKILL
  // leaves no chance for TearDown.
  if (const char* log = std::getenv("PLENK_TEST_WINDOW_LOG")) {
    fs::remove_all(dir);  // the window works in the test's folder, which the test removes
    dir = fs::path(log).parent_path();
    setenv("PLENK_TEST_FAKE_LOG", log, 1);
    setenv("PLENK_TEST_FAKE_MODE", "hold", 1);
    setenv("PLENK_TEST_FAKE_HOLD", "300", 1);
    auto handle = start_turn(host, chat, turn(Channel::Claude), "Hi.");
    for (;;) std::this_thread::sleep_for(1s);
  }
  // A runtime folder of its own means the token folders counted below can only come from this
  // test.
  const fs::path runtime = dir / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  Command window;
  window.program = fs::read_symlink("/proc/self/exe");
  // The filter has to match this test's name exactly. After a rename without this line, the second
  // copy would run no test and no log would appear.
  window.args = {"--gtest_filter=OutsideTurn.AKilledWindowTakesItsToolAlongAndItsTokenFolderGoesWithTheNextTurn"};
  window.env = {{"PLENK_TEST_WINDOW_LOG", (dir / "log").string()}, {"XDG_RUNTIME_DIR", runtime.string()}};
  auto started = Child::start(window);
  ASSERT_TRUE(started.has_value()) << started.error();
  Child child = std::move(*started);  // what it prints stays unread in its pipes
  const fs::path first_run = dir / "log" / "run-0.json";
  for (int i = 0; i < 6000 && !fs::exists(first_run); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(first_run));
  json logged;
  // The log may be seen while it is still being written. A parse that fails yields a discarded
  // value, which is turned back into null so that the loop tries again for up to 30 s.
  for (int i = 0; i < 3000 && logged.is_null(); ++i) {
    logged = json::parse(read_file(first_run), nullptr, false);
    if (logged.is_discarded()) logged = json();
    if (logged.is_null()) std::this_thread::sleep_for(10ms);
  }
  const pid_t tool = logged.value("pid", 0);
  // The pid is passed to kill() further down, where 0 would signal this program's own process
  // group.
  ASSERT_GT(tool, 0);
  // Once it holds, the tool writes nothing that could end it when the window is gone.
  const fs::path holding = dir / "log" / ("holding-" + std::to_string(tool));
  for (int i = 0; i < 6000 && !fs::exists(holding); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(holding));
  ASSERT_EQ(token_folders(runtime).size(), 1u);

  ::kill(child.pid(), SIGKILL);
  // Collects the dead window so that it does not remain as a zombie process.
  child.wait();
  for (int i = 0; i < 6000 && !plenk::testing::process_gone(tool); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(plenk::testing::process_gone(tool)) << "the outside tool outlived the window";
  // If the check above failed, the held tool would otherwise go on running after the test.
  if (!plenk::testing::process_gone(tool)) ::kill(tool, SIGKILL);

  const auto left = token_folders(runtime);
  // The killed window's folder must still be there, or its later removal would prove nothing. The
  // check also guards left[0].
  ASSERT_EQ(left.size(), 1u);
  const char* runtime_before = std::getenv("XDG_RUNTIME_DIR");
  // Copied into a string because the setenv below may invalidate the pointer that getenv returned.
  const std::optional<std::string> restore = runtime_before ? std::optional<std::string>(runtime_before) : std::nullopt;
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  {
    // Writing a token file clears folders left by dead programs. Two are open at once to show that
    // the second write removes the dead window's folder but leaves the first one, whose owner
    // still runs.
    auto live = TokenFile::write("live").value();
    auto next = TokenFile::write("next").value();
    EXPECT_FALSE(fs::exists(left[0]));
    EXPECT_TRUE(fs::exists(live.path())) << "a turn still running keeps its token";
    EXPECT_EQ(read_file(next.path()), "next\n");
  }
  // Both token files went out of scope at the end of the block and took their folders with them.
  EXPECT_TRUE(token_folders(runtime).empty());
  if (restore)
    setenv("XDG_RUNTIME_DIR", restore->c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
}

// The official MCP TypeScript SDK client drives the built bridge relay against this tool port.
TEST_F(OutsideTurn, TheOfficialMcpClientWorksThroughTheBridge) {
#if defined(PLENK_NODE) && defined(PLENK_MCP_CLIENT_DIR)
  // On a CI machine the test goes on without the packages and fails, so a broken setup is not
  // hidden behind a skip.
  if (!fs::exists(fs::path(PLENK_MCP_CLIENT_DIR) / "node_modules") && !std::getenv("CI"))
    GTEST_SKIP() << "the MCP client packages are not installed: run scripts/dev.sh setup";
  // No turn is started here. The link is attached by hand so that calls arriving at the port have
  // a chat to be recorded in.
  Link link;
  link.session = chat;
  link.cancel = std::make_shared<std::atomic<bool>>(false);
  host.shared()->attach_turn(link);
  // Has to stay in scope until the client has finished, because the file is deleted together with
  // this object.
  auto token_file = TokenFile::write(host.shared()->token).value();
  Command cmd;
  cmd.program = PLENK_NODE;
  cmd.args = {std::string(PLENK_SOURCE_DIR) + "/tests/mcp-client/bridge.mjs", PLENK_QUORBEL_PATH, host.addr(),
              token_file.path().string(), PLENK_MCP_CLIENT_DIR};
  auto ran = run(cmd, "", std::chrono::seconds(120));
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_TRUE(ran->ok) << ran->stdout_text << ran->stderr_text;
  std::lock_guard lock(chat->mutex);
  // Only the call and its result: with no start_turn there is no user message.
  ASSERT_EQ(chat->chat.messages.size(), 2u);
  EXPECT_EQ(std::get<session::msg::Tool>(chat->chat.messages[1]).name, "get_drawing");
#else
  GTEST_SKIP() << "node was not found when the build was set up";
#endif
}

// Checks the empty chat, a summary without messages, and a chat that is too long, where the oldest
// lines give way.
TEST(OutsideTurnParts, TheTranscriptKeepsTheNewestEightThousandBytes) {
  session::ChatSession chat;
  EXPECT_EQ(transcript_block(chat, 0), "");
  chat.summary = "Earlier: doors.";
  EXPECT_EQ(transcript_block(chat, 0),
            "<earlier_in_this_chat>\nSummary of earlier turns:\nEarlier: doors.\n\n\n</earlier_in_this_chat>\n\n");
  chat.summary.reset();
  // A line such as "Estimator: question number 123" takes 31 bytes with its newline. All 400 come
  // to 12290 bytes, well over the limit, so the first ones must drop out.
  for (int i = 0; i < 400; ++i) chat.messages.push_back(session::msg::User{"question number " + std::to_string(i), {}});
  // Only the first line of a tool result enters the transcript, cut to 160 characters: 160 of the
  // 200 y remain and "rest" is gone.
  chat.messages.push_back(session::msg::Tool{"c", "view", std::string(200, 'y') + "\nrest", {}, {}, nullptr, true});
  const std::string block = transcript_block(chat, chat.messages.size());
  // The ellipsis marks that earlier text was cut off.
  EXPECT_TRUE(block.starts_with("<earlier_in_this_chat>\n…")) << block.substr(0, 60);
  EXPECT_NE(block.find("  (view → " + std::string(160, 'y') + ")\n</earlier"), std::string::npos);
  EXPECT_EQ(block.find("question number 0\n"), std::string::npos);
}

TEST(OutsideTurnParts, CommandLinesNameTheTokenFileAndNeverTheToken) {
  ChannelTurn t;
  t.workdir = "/data/caddow";
  // The space and the quotes in the path test the escaping, which has to hold both in the settings
  // for Codex and in the JSON for Claude Code.
  const Bridge bridge{"/opt/quorbel \"x\"", "127.0.0.1:4242", "/run/user/1/plenk-bridge-a/token"};
  t.channel = Channel::Codex;
  // Without a model and a session id, neither -m nor resume may appear. The final "-" makes Codex
  // read the prompt from standard input.
  auto codex = cli_call(t, bridge, "SYSTEM", std::nullopt);
  const std::vector<std::string> expected = {
      "exec", "--json", "--skip-git-repo-check", "-s", "read-only", "-C", "/data/caddow",
      "-c", "approval_policy=\"never\"",
      "-c", R"(mcp_servers.plenk.command="/opt/quorbel \"x\"")",
      "-c", R"(mcp_servers.plenk.args=["--mcp-bridge", "127.0.0.1:4242"])",
      "-c", R"(mcp_servers.plenk.env={ PLENK_BRIDGE_TOKEN_FILE = "/run/user/1/plenk-bridge-a/token" })",
      "-c", "mcp_servers.plenk.tool_timeout_sec=900",
      "-c", "mcp_servers.plenk.startup_timeout_sec=30", "-"};
  EXPECT_EQ(codex.args, expected);
  t.channel = Channel::Claude;
  t.model = "opus";
  auto claude = cli_call(t, bridge, "SYSTEM", std::string("s-1"));
  // The position is fixed, so an argument added before the server configuration shifts it. The
  // keys are in alphabetical order because that is how nlohmann::json stores objects.
  EXPECT_EQ(claude.args.at(12),
            R"({"mcpServers":{"plenk":{"args":["--mcp-bridge","127.0.0.1:4242"],"command":"/opt/quorbel \"x\"",)"
            R"("env":{"PLENK_BRIDGE_TOKEN_FILE":"/run/user/1/plenk-bridge-a/token"},"type":"stdio"}}})");
  const std::vector<std::string> tail_args(claude.args.end() - 4, claude.args.end());
  EXPECT_EQ(tail_args, (std::vector<std::string>{"--model", "opus", "--resume", "s-1"}));
}

TEST(OutsideTurnParts, TheSystemPromptNamesTheSessionAndTheMissingVisionTools) {
  // One page and no vision tools: the page count must be in the singular, and the prompt has to
  // say which tools are unavailable.
  const std::string claude = system_prompt(Channel::Claude, "plan.pdf", 1, false);
  EXPECT_NE(claude.find("\"plan.pdf\" (1 page)."), std::string::npos);
  // The built-in agent's whole prompt comes first, with the paragraph for a model that sees images.
  EXPECT_EQ(claude.rfind(agent::system_prompt("plan.pdf", 1, true), 0), 0u);
  EXPECT_NE(claude.find("Correct by LOCATION, never by badge number."), std::string::npos);
  EXPECT_NE(claude.find("You are running in Claude Code on the estimator's own subscription. Your drawing tools come "
                        "from the MCP server \"plenk\" (here they are named mcp__plenk__view, mcp__plenk__add_marks "
                        "and so on)."),
            std::string::npos);
  EXPECT_NE(claude.find("line saying what the estimator is looking at. detect, calibrate and trace are not available"),
            std::string::npos);
  // The opposite case: several pages give the plural, and with the vision tools present the
  // sentence about missing ones must be gone. The Codex text also leaves out the mcp__plenk__
  // names.
  const std::string codex = system_prompt(Channel::Codex, "plan.pdf", 3, true);
  EXPECT_NE(codex.find("(3 pages)"), std::string::npos);
  EXPECT_NE(codex.find("from the MCP server \"plenk\". Use only"), std::string::npos);
  EXPECT_EQ(codex.find("detect, calibrate and trace are not available"), std::string::npos);
}

}  // namespace
}  // namespace plenk::channel
