// The tool port over real loopback sockets: the token gate, MCP line by line, tool calls recorded
// in the attached turn's chat, and the bounds on what a peer can make it hold.
#include "plenk_build_paths.hpp"
#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/channel.hpp"
#include "agent/tool_host.hpp"
#include "core/sidecar_sync.hpp"
#include "id_forms.hpp"
#include "temp_dir.hpp"

namespace plenk::channel {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::filesystem::path fixture(const char* name) { return std::filesystem::path(PLENK_FIXTURES_DIR) / name; }

SharedDoc make_doc() { return std::make_shared<SharedDocument>(Document(TakeoffData{}, {}, "Ada")); }

// One client connection with a read time-out, so that a test never hangs on a silent port.
class Conn {
 public:
  explicit Conn(std::uint16_t port) {
    // SOCK_CLOEXEC keeps this socket out of the bridge processes that some tests start; a copy
    // held there would keep the connection open after `close`.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // A failed connect is only noted, because the test of a dropped host waits for exactly that.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // After 30 seconds without data `recv` fails with EAGAIN. `closed_by_port` then says false and
    // `line` gives none, so a silent port fails a test instead of blocking it.
    timeval limit{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The moved-from object is left with -1, so that its destructor does not close the descriptor
  // now owned by the new one.
  Conn(Conn&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_), buffer_(std::move(other.buffer_)) {}
  Conn(const Conn&) = delete;

  bool connected() const { return connected_; }
  // True when the port closes the connection before the read time-out, with nothing sent.
  bool closed_by_port() const {
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    // Closing a TCP socket that still has unread input may send a reset instead of a normal end,
    // so ECONNRESET counts as closed too. A byte that arrives gives false, which is how the tests
    // notice an answer where none is allowed.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  void send(std::string_view text) const {
    while (!text.empty()) {
      // `send` may take only part of the text, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error; without it SIGPIPE would end the test process. The error
      // is dropped, since several tests write to a port that is about to close.
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The next line; none when the port closed the connection (or nothing came in time).
  std::optional<std::string> line() {
    for (;;) {
      // The buffer is searched before the socket is read: one `recv` can bring several lines, and
      // reading first would wait for data that is already here.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string out = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return out;
      }
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Takes the next line as the answer without looking at its id, so answers to earlier `send`
  // calls must be read first. A closed connection gives a null value, which the retry loop in
  // RefusesConnectionsBeyondItsMaximum relies on.
  json request(const std::string& method, json params = json::object(), int id = 1) {
    send(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump() + "\n");
    auto answer = line();
    return answer ? json::parse(*answer) : json();
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

std::vector<std::string> tool_names(const json& listed) {
  std::vector<std::string> names;
  for (const auto& t : listed["result"]["tools"]) names.push_back(t["name"]);
  return names;
}

bool lists(const std::vector<std::string>& names, const char* name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class ToolPort : public ::testing::Test {
 protected:
  // Must stand before `host`: members are initialized in this order and the host is started with
  // the document. They are destroyed in reverse, so the host goes first.
  SharedDoc doc = make_doc();
  ToolHost host = ToolHost::start(doc, fixture("drawing-set.pdf")).value();

  // The token line itself gets no answer, so the first line read from the connection belongs to
  // the first request. No turn is attached yet.
  Conn open() {
    Conn c(host.port());
    c.send(host.shared()->token + "\n");
    return c;
  }
};

TEST(ToolPortToken, Is32LowerHexDigitsAndFreshEachTime) {
  const std::string a = make_token(), b = make_token();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  // Different halves rule out a token made by writing one 16-digit value twice, which the checks
  // above would let through.
  EXPECT_NE(a.substr(0, 16), a.substr(16));
}

TEST_F(ToolPort, AddressIsLoopbackWithTheChosenPort) {
  EXPECT_NE(host.port(), 0);
  EXPECT_EQ(host.addr(), "127.0.0.1:" + std::to_string(host.port()));
}

TEST_F(ToolPort, ClosesAWrongOrMissingTokenSilently) {
  // Besides a wrong word and an empty line, the real token with one character too many and with
  // its first one missing: only the whole token counts.
  for (std::string first : {std::string("nope\n"), std::string("\n"), host.shared()->token + "x\n",
                            host.shared()->token.substr(1) + "\n"}) {
    Conn c(host.port());
    // The ping goes out together with the bad token. Were it answered, `closed_by_port` would read
    // a byte of the answer and say false.
    c.send(first + json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}.dump() + "\n");
    EXPECT_TRUE(c.closed_by_port()) << first;
  }
}

TEST_F(ToolPort, AcceptsTheTokenWithBlanksAndAnswersLineByLine) {
  Conn c(host.port());
  c.send(" \t" + host.shared()->token + "  \r\n");
  auto init = c.request("initialize", {{"protocolVersion", "2025-03-26"}});
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "quorbel");
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-03-26");

  // The empty and the blank line get no answer, so the next line read is already the error for
  // "not json". Its id is null, as no id could be read, and the ping after it shows that the
  // connection goes on.
  c.send("\n   \nnot json\n");
  auto bad = json::parse(c.line().value());
  EXPECT_EQ(bad["error"]["code"], -32700);
  EXPECT_TRUE(bad["id"].is_null());
  EXPECT_TRUE(bad["error"]["message"].get<std::string>().starts_with("parse error: "));
  EXPECT_EQ(c.request("ping", {}, 7)["id"], 7);

  // Half a surrogate pair, as some clients' JSON writers escape it, is read as U+FFFD: the request is answered.
  c.send(R"({"jsonrpc":"2.0","id":8,"method":"ping","params":{"name":"Door \ud83d"}})" "\n");
  EXPECT_EQ(json::parse(c.line().value()), json({{"id", 8}, {"jsonrpc", "2.0"}, {"result", json::object()}}));
  // An id holding such a half comes back as it came: the client matches the answer by it.
  c.send(R"({"jsonrpc":"2.0","id":"k\ud83d","method":"ping"})" "\n");
  EXPECT_EQ(c.line().value(), R"({"id":"k\ud83d","jsonrpc":"2.0","result":{}})");
}

// Whatever stands beside a lone half in a string id (each escape JSON has, a pair, a raw character), the id comes
// back as the client sent it, in a result, a tool's answer and an error alike.
TEST_F(ToolPort, EveryStringIdComesBackAsItCameWhateverStandsBesideALoneHalf) {
  Conn c = open();
  // One method for each kind of answer: a result, a tool's answer and an error. No turn is
  // attached, so the tool call gets the answer that the turn has ended, and its id must still be
  // right.
  const std::vector<std::string> methods = {R"("method":"ping")",
                                            R"("method":"tools/call","params":{"name":"view","arguments":{"page":0}})",
                                            R"("method":"nope")"};
  int wrong = 0;
  const std::vector<std::string> forms = plenk::testing::id_forms();
  for (const std::string& form : forms) {
    for (const std::string& method : methods) {
      // The request is put together as text, because the JSON library does not accept the escape
      // of a lone half and could not write it out.
      c.send(R"({"jsonrpc":"2.0","id":)" + form + "," + method + "}\n");
      const auto line = c.line();
      ASSERT_TRUE(line) << "no answer to the id " << form << " with " << method;
      const auto id = plenk::testing::member_text(*line, "id");
      const auto sent = plenk::testing::json_string_units(form);
      const auto got = id ? plenk::testing::json_string_units(*id) : std::nullopt;
      ASSERT_TRUE(sent) << form;
      // A wrong id is counted and the loop goes on, so one run shows all the forms that fail. A
      // missing answer ends the test at once, as each further one could cost the full read
      // time-out.
      if (!got || *got != *sent) {
        ++wrong;
        ADD_FAILURE() << "sent the id " << form << " with " << method << ", answered " << *line;
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "of " << forms.size() * methods.size() << " answers";
}

// The same through the bridge relay, which carries the bytes as they are.
TEST(ToolPortBridge, AnIdHoldingHalfASurrogatePairComesBackAsItCame) {
  auto host = ToolHost::start(make_doc(), fixture("drawing-set.pdf")).value();
  Command bridge;
  bridge.program = PLENK_QUORBEL_PATH;
  bridge.args = {"--mcp-bridge", host.addr()};
  bridge.env = {{"PLENK_BRIDGE_TOKEN", host.shared()->token}};
  // The input holds the request but no token line: the relay gets the token from its environment.
  // Its output must be the answer line and nothing else.
  auto ran = run(bridge, R"({"jsonrpc":"2.0","id":"k\ud83d","method":"ping"})" "\n", 60s);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_TRUE(ran->ok) << ran->stderr_text;
  EXPECT_EQ(ran->stdout_text, R"({"id":"k\ud83d","jsonrpc":"2.0","result":{}})" "\n");
}

TEST_F(ToolPort, ListsTheVisionToolsOnlyForATurnWithAVisionModel) {
  Conn c = open();
  auto before = tool_names(c.request("tools/list"));
  EXPECT_FALSE(lists(before, "detect") || lists(before, "calibrate") || lists(before, "trace"));
  EXPECT_TRUE(lists(before, "get_drawing"));

  Link link;
  link.vision = agent::ProviderConfig{"http://127.0.0.1:1", "m", std::nullopt, 4096, true};
  // The turn is attached while the connection is open, and the same connection then sees a longer
  // list: the tools are worked out for each request, not once per connection.
  host.shared()->attach_turn(link);
  auto with = tool_names(c.request("tools/list"));
  EXPECT_TRUE(lists(with, "detect") && lists(with, "calibrate") && lists(with, "trace"));
  EXPECT_EQ(with.size(), before.size() + 3);
}

json call(Conn& c, const char* name, json args = json::object()) {
  return c.request("tools/call", {{"name", name}, {"arguments", std::move(args)}});
}

// Reads the first content block only. A note about an unsaved takeoff comes in the last one.
std::string text_of(const json& answer) { return answer["result"]["content"][0]["text"]; }

TEST_F(ToolPort, AnswersThatTheTurnEndedWhenNoTurnIsAttached) {
  Conn c = open();
  auto answer = call(c, "get_drawing");
  // The right token alone does not let a client work on the document. Without a turn the call is
  // answered as failed and the connection stays open.
  EXPECT_EQ(text_of(answer), "The Quorbel turn has ended; nothing was changed.");
  EXPECT_EQ(answer["result"]["isError"], true);
}

TEST_F(ToolPort, RecordsEachCallInTheTurnsChatAndReportsItsSteps) {
  auto [tx, rx] = make_channel<agent::AgentEvent>();
  Link link;
  link.events = tx;
  link.session = std::make_shared<session::GuardedSession>();
  link.cancel = std::make_shared<std::atomic<bool>>(false);
  link.model = "claude";
  link.append_text("Looking first.");
  host.shared()->attach_turn(link);

  Conn c = open();
  call(c, "get_drawing");
  auto second = call(c, "no_such_tool", {{"a", 1}});
  EXPECT_EQ(second["result"]["isError"], true);
  EXPECT_EQ(text_of(second), "Error: unknown tool 'no_such_tool'");

  {
    // The port records from another thread, so the chat is read under its mutex. The block ends
    // before the calls further down, so that the port is not kept waiting for a lock held here.
    std::lock_guard lock(link.session->mutex);
    const auto& m = link.session->chat.messages;
    // Each call leaves two messages, an assistant one with the call and a tool one with its
    // result. Text appended before a call goes into that call's assistant message and is used up:
    // the second one has none.
    ASSERT_EQ(m.size(), 4u);
    const auto& a1 = std::get<session::msg::Assistant>(m[0]);
    EXPECT_EQ(a1.text, "Looking first.");
    ASSERT_EQ(a1.tool_calls.size(), 1u);
    EXPECT_EQ(a1.tool_calls[0].id, "plenk_1");
    EXPECT_EQ(a1.tool_calls[0].name, "get_drawing");
    EXPECT_EQ(a1.tool_calls[0].arguments, "{}");
    EXPECT_EQ(std::get<session::msg::Tool>(m[1]).call_id, "plenk_1");
    const auto& a2 = std::get<session::msg::Assistant>(m[2]);
    EXPECT_EQ(a2.text, "");
    EXPECT_EQ(a2.tool_calls[0].id, "plenk_2");
    EXPECT_EQ(a2.tool_calls[0].arguments, R"({"a":1})");
    const auto& t2 = std::get<session::msg::Tool>(m[3]);
    EXPECT_FALSE(t2.ok);
    EXPECT_EQ(t2.text, "Error: unknown tool 'no_such_tool'");
    EXPECT_TRUE(t2.image_captions.empty());
  }
  std::vector<agent::AgentEvent> events;
  // Both calls have been answered by now, and the four steps must already be in the channel: a
  // step is sent before the answer goes out.
  for (auto& e : rx.drain()) events.push_back(std::move(e));
  std::vector<std::string> steps;
  for (const auto& e : events) {
    if (auto* s = std::get_if<agent::ev::ToolStart>(&e)) steps.push_back("start " + s->id + " " + s->name);
    if (auto* d = std::get_if<agent::ev::ToolDone>(&e)) {
      steps.push_back("done " + d->id + (d->ok ? " ok" : " failed"));
      EXPECT_FALSE(d->thumb.has_value());
    }
  }
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0], "start plenk_1 get_drawing");
  EXPECT_EQ(steps[2], "start plenk_2 no_such_tool");
  EXPECT_EQ(steps[3], "done plenk_2 failed");

  // A cancelled turn and a detached one change nothing and record nothing.
  link.cancel->store(true);
  EXPECT_EQ(text_of(call(c, "get_drawing")), "Cancelled by the user.");
  host.shared()->end();
  // The flag is still set, yet the answer is that the turn has ended: a missing turn is looked at
  // before a cancelled one.
  EXPECT_EQ(text_of(call(c, "get_drawing")), "The Quorbel turn has ended; nothing was changed.");
  std::lock_guard lock(link.session->mutex);
  EXPECT_EQ(link.session->chat.messages.size(), 4u);
}

// While the window can't save the takeoff (its save failed, `Document::save_failure`), every answer says so and why,
// failed calls too, and the turn's chat records it; once a save succeeded, nothing more is said.
TEST_F(ToolPort, EveryAnswerSaysTheTakeoffIsNotSavedUntilASaveSucceeds) {
  Link link;
  link.session = std::make_shared<session::GuardedSession>();
  link.cancel = std::make_shared<std::atomic<bool>>(false);
  link.model = "claude";
  host.shared()->attach_turn(link);
  const std::string why = "io: cannot write /d/plan.pdf.plenk.json: No space left on device (os error 28)";
  // The lock lasts only to the end of this statement. Kept in a variable, it would still be held
  // when the calls below need the document.
  doc->lock()->save_failure = why;
  const std::string note = tools::unsaved_note(why);
  EXPECT_NE(note.find("not saved: " + why), std::string::npos) << note;

  Conn c = open();
  for (const char* name : {"create_category", "no_such_tool"}) {
    SCOPED_TRACE(name);
    const json answer = call(c, name, {{"name", "Doors"}});
    const json& content = answer["result"]["content"];
    ASSERT_FALSE(content.empty()) << answer.dump();
    // The client gets the note as a content block of its own at the end. In the chat it is joined
    // to the tool's text after a newline, as checked below.
    EXPECT_EQ(content.back(), (json{{"text", note}, {"type", "text"}}));
  }
  {
    std::lock_guard lock(link.session->mutex);
    for (const auto& m : link.session->chat.messages) {
      if (const auto* tool = std::get_if<session::msg::Tool>(&m)) { EXPECT_TRUE(tool->text.ends_with("\n" + note)); }
    }
  }
  doc->lock()->save_failure.reset();
  const json saved = call(c, "get_drawing");
  EXPECT_EQ(saved.dump().find("not saved"), std::string::npos) << saved.dump();
}

TEST_F(ToolPort, ASweepOverARegionFarPastThePageIsRefusedAndTheConnectionGoesOn) {
  Link link;
  link.session = std::make_shared<session::GuardedSession>();
  link.cancel = std::make_shared<std::atomic<bool>>(false);
  link.vision = agent::ProviderConfig{"http://127.0.0.1:1/v1", "gpt-4o", std::nullopt, 4096, true};
  host.shared()->attach_turn(link);
  Conn c = open();
  // The first region is 1e8 wide and 1 high, the second 1e300 both ways. Converting a double that
  // large to an integer is undefined in C++, so the count must be bounded first: the figure
  // expected for it is 2 to the power of 62, which still fits a signed 64-bit integer.
  for (const auto& [w, tiles] : {std::pair{1e8, "637500000"}, std::pair{1e300, "4611686018427387904"}}) {
    auto answer = call(c, "detect",
                       {{"category", "Door"}, {"symbol_hint", "a door swing"}, {"page", 1},
                        {"region", {{"x", 0}, {"y", 0}, {"w", w}, {"h", w == 1e8 ? 1.0 : w}}}});
    EXPECT_EQ(answer["result"]["isError"], true);
    // The error is about tiles and not about a failed connection to the model's address, so the
    // scope is refused before the model matters.
    EXPECT_EQ(text_of(answer), std::string("Error: that scope needs ") + tiles +
                                   " tiles (max 140 per call). Narrow it: one region or page at a time.");
  }
  EXPECT_EQ(c.request("ping", {}, 5)["id"], 5);
}

TEST_F(ToolPort, AToolThatThrowsFailsOnlyItsCall) {
  auto [tx, rx] = make_channel<agent::AgentEvent>();
  Link link;
  link.events = tx;
  link.session = std::make_shared<session::GuardedSession>();
  link.cancel = std::make_shared<std::atomic<bool>>(false);
  host.shared()->attach_turn(link);
  // Stands in for the real tools. It is set before the connection is opened, so the calls below
  // all run through it.
  host.shared()->run_tool = [](tools::ToolCtx&, std::string_view name, json) -> tools::Result<tools::ToolOutput> {
    if (name == "view") throw std::bad_alloc();
    // An int is no `std::exception` and has no `what()`, so its answer is the bare "internal
    // error", while `bad_alloc` adds its own text.
    if (name == "summary") throw 7;
    return tools::ToolOutput{"fine", {}};
  };
  Conn c = open();
  auto view = call(c, "view");
  EXPECT_EQ(view["result"]["isError"], true);
  EXPECT_EQ(text_of(view), "Error: internal error: std::bad_alloc");
  EXPECT_EQ(text_of(call(c, "summary")), "Error: internal error");
  // The port, the connection and the turn go on.
  EXPECT_EQ(text_of(call(c, "get_drawing")), "fine");
  std::vector<std::string> done;
  for (auto& e : rx.drain()) {
    if (auto* d = std::get_if<agent::ev::ToolDone>(&e)) done.push_back(d->name + (d->ok ? " ok" : " failed"));
  }
  // A call that throws still reports its end and leaves its two messages, 3 × 2 = 6 in all.
  // Without them a started step would never finish and the chat would hold a call with no result.
  EXPECT_EQ(done, (std::vector<std::string>{"view failed", "summary failed", "get_drawing ok"}));
  std::lock_guard lock(link.session->mutex);
  EXPECT_EQ(link.session->chat.messages.size(), 6u);
}

TEST_F(ToolPort, NumbersCallsOnAcrossTurnsAndConnections) {
  Link first;
  first.session = std::make_shared<session::GuardedSession>();
  first.cancel = std::make_shared<std::atomic<bool>>(false);
  host.shared()->attach_turn(first);
  {
    Conn c = open();
    call(c, "get_drawing");
  }
  // The copy shares the cancel flag with the first turn; only the session is new. The next call is
  // plenk_2 although both turn and connection changed, so the count belongs to the host, and ids
  // stay distinct across turns.
  Link second = first;
  second.session = std::make_shared<session::GuardedSession>();
  host.shared()->attach_turn(second);
  Conn c = open();
  call(c, "get_drawing");
  std::lock_guard lock(second.session->mutex);
  EXPECT_EQ(std::get<session::msg::Tool>(second.session->chat.messages.at(1)).call_id, "plenk_2");
}

TEST(ToolPortDrawing, ReportsADrawingThatCannotBeOpened) {
  // Starting succeeds even with a file that is no PDF. The failure shows only in the answer to a
  // tool call.
  auto host = ToolHost::start(make_doc(), fixture("not-a-pdf.pdf")).value();
  Link link;
  link.session = std::make_shared<session::GuardedSession>();
  link.cancel = std::make_shared<std::atomic<bool>>(false);
  host.shared()->attach_turn(link);
  Conn c(host.port());
  c.send(host.shared()->token + "\n");
  const std::string text = text_of(call(c, "get_drawing"));
  EXPECT_TRUE(text.starts_with("could not open the drawing: ")) << text;
}

TEST(ToolPortDisk, ACallWorksOnWhatAnotherProgramSavedMeanwhile) {
  plenk::testing::TempDir dir;
  const auto pdf = dir.path() / "plan.pdf";
  std::filesystem::copy_file(fixture("drawing-set.pdf"), pdf);
  auto loaded = sidecar::load_tracked(pdf);
  ASSERT_TRUE(loaded.has_value());
  Document tracked(std::move(loaded->data), {}, "Ada");
  // The version that came with the load is handed to the document, so that it can be told apart
  // from a later state of the file.
  sidecar::track(tracked, loaded->version);
  auto doc = std::make_shared<SharedDocument>(std::move(tracked));
  auto host = ToolHost::start(doc, pdf).value();
  Link link;
  link.session = std::make_shared<session::GuardedSession>();
  link.cancel = std::make_shared<std::atomic<bool>>(false);
  host.shared()->attach_turn(link);
  // The window's tab has an unsaved mark; another program saves one of its own.
  doc->lock()->edit("Count", [](TakeoffData& d) {
    d.marks.push_back(Mark{.id = "m_window", .page = 1, .x = 0.1, .y = 0.1, .w = 0.01, .h = 0.01});
  });
  TakeoffData other;
  other.marks.push_back(Mark{.id = "m_other", .page = 2, .x = 0.5, .y = 0.5, .w = 0.01, .h = 0.01});
  // This save goes past `doc` and holds only m_other, so the file and the open document now each
  // have a mark that the other lacks.
  ASSERT_TRUE(sidecar::save(pdf, other).has_value());
  Conn c(host.port());
  c.send(host.shared()->token + "\n");
  // Nothing else happens between the save and the checks, so it is this call that brings the
  // file's mark in. The mark from the file comes first and the window's unsaved one after it.
  call(c, "get_drawing");
  auto g = doc->lock();
  ASSERT_EQ(g->data.marks.size(), 2u);
  EXPECT_EQ(g->data.marks[0].id, "m_other");
  EXPECT_EQ(g->data.marks[1].id, "m_window");
  EXPECT_NE(g->changes, g->saved_changes);  // the window's mark is still to be saved
}

TEST(ToolPortLimits, BoundsWhatAPeerCanMakeItHold) {
  PortLimits limits;
  // Far below the 30 seconds that the client waits, so a close seen here comes from the port.
  limits.token_timeout = 300ms;
  limits.max_line = 1024;
  limits.max_connections = 4;
  auto host = ToolHost::start(make_doc(), fixture("drawing-set.pdf"), limits).value();

  // A peer that never sends its token is let go.
  {
    Conn silent(host.port());
    EXPECT_TRUE(silent.closed_by_port());
  }
  // A first line without an end is not collected for ever.
  {
    Conn endless(host.port());
    // Four times `max_line`, without a newline and without a valid token.
    endless.send(std::string(4096, 'a'));
    EXPECT_TRUE(endless.closed_by_port());
  }
  // A line longer than the bound is answered as unreadable and the connection goes on.
  {
    Conn c(host.port());
    // The client writes the whole 1 MiB before it reads, so the port has to take in and drop the
    // rest of the line. If it stopped reading at 1024 bytes, this `send` could block once the
    // socket buffers are full. The ping that follows is read from the start of the next line.
    c.send(host.shared()->token + "\n" + std::string(1 << 20, 'x') + "\n");
    auto answer = json::parse(c.line().value());
    EXPECT_EQ(answer["error"]["code"], -32700);
    EXPECT_NE(answer["error"]["message"].get<std::string>().find("longer than 1024 bytes"), std::string::npos);
    EXPECT_EQ(c.request("ping", {}, 3)["id"], 3);
  }
}

TEST(ToolPortLimits, RefusesConnectionsBeyondItsMaximum) {
  PortLimits limits;
  limits.max_connections = 4;
  auto host = ToolHost::start(make_doc(), fixture("drawing-set.pdf"), limits).value();
  const std::string token = host.shared()->token;
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Conn>(host.port()));
    held.back()->send(token + "\n");
    // A connect can succeed before the port has taken the connection. Only the answer proves that
    // each of the four holds a place before the flood begins.
    EXPECT_EQ(held.back()->request("ping", {}, i)["id"], i);  // each is served
  }
  for (int i = 0; i < 20; ++i) {
    Conn flood(host.port());
    // These connections have the right token, so what turns them away is the maximum alone.
    flood.send(token + "\n" + json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}.dump() + "\n");
    EXPECT_TRUE(flood.closed_by_port());
  }
  held.clear();
  // Closed connections free their places.
  json answer;
  // The port notices the closed connections in its own time, so an early try may still be refused
  // and give a null answer. The pauses allow at least 1500 × 20 ms = 30 seconds.
  for (int tries = 0; tries < 1500 && answer.is_null(); ++tries) {
    Conn again(host.port());
    again.send(token + "\n");
    answer = again.request("ping", {}, 9);
    if (answer.is_null()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(answer["id"], 9);
}

// A local user without the token opens many connections and sends nothing: the real bridge relay, and any
// client with the token, still get in and are served.
TEST(ToolPortLimits, IdleConnectionsWithoutTheTokenDoNotKeepTheBridgeOut) {
  auto host = ToolHost::start(make_doc(), fixture("drawing-set.pdf")).value();
  const PortLimits limits;
  std::vector<std::unique_ptr<Conn>> idle;
  // Three times as many as the default limits can serve and keep waiting together, so the idle
  // connections overflow the waiting places. They stay open here until the test ends.
  for (std::size_t i = 0; i < 3 * (limits.max_connections + limits.max_waiting); ++i)
    idle.push_back(std::make_unique<Conn>(host.port()));

  Conn client(host.port());
  client.send(host.shared()->token + "\n");
  // Had idle connections counted against the places for served ones, there would be none left for
  // this client.
  EXPECT_EQ(client.request("ping", {}, 1)["id"], 1);

  Command bridge;
  bridge.program = PLENK_QUORBEL_PATH;
  bridge.args = {"--mcp-bridge", host.addr()};
  bridge.env = {{"PLENK_BRIDGE_TOKEN", host.shared()->token}};
  for (int i = 0; i < 3; ++i) {
    auto ran = run(bridge, json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "ping"}}.dump() + "\n", 60s);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_TRUE(ran->ok) << ran->stderr_text;
    EXPECT_NE(ran->stdout_text.find(R"("id":7)"), std::string::npos) << ran->stdout_text;
  }
}

TEST(ToolPortLimits, WaitingConnectionsArePushedOutOldestFirst) {
  PortLimits limits;
  // Longer than the 30-second read time-out of the client, so the close of the oldest connection
  // cannot come from the token time-out.
  limits.token_timeout = 120s;
  limits.max_waiting = 2;
  auto host = ToolHost::start(make_doc(), fixture("drawing-set.pdf"), limits).value();
  // Connections are taken in the order they came.
  Conn oldest(host.port()), middle(host.port()), newest(host.port());
  // Checked before the others send their tokens: a connection that is let in no longer waits, and
  // then the oldest might not have to make room. With two waiting places the third connection
  // pushes out the first.
  EXPECT_TRUE(oldest.closed_by_port());
  for (Conn* c : {&middle, &newest}) c->send(host.shared()->token + "\n");
  EXPECT_EQ(middle.request("ping", {}, 3)["id"], 3);
  EXPECT_EQ(newest.request("ping", {}, 4)["id"], 4);
}

TEST(ToolPortLifetime, StopsAcceptingWhenDropped) {
  std::uint16_t port = 0;
  {
    auto host = ToolHost::start(make_doc(), fixture("drawing-set.pdf")).value();
    port = host.port();
  }
  bool refused = false;
  // The port may stop listening a little after the host is gone, so the connect is repeated for up
  // to 1500 × 20 ms = 30 seconds until it is refused.
  for (int tries = 0; tries < 1500 && !refused; ++tries) {
    Conn c(port);
    refused = !c.connected();
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace plenk::channel
