/*
 * Runs one chat turn through an outside agent tool started as a child process, and turns its event
 * stream into chat messages and live events. start_turn hands the work to a detached thread;
 * run_turn builds the prompt, writes the bridge token and attaches the turn to the tool port, then
 * run_cli starts the child and reads it to its end. The session is shared with other threads, so
 * the code here touches its chat only under the session mutex. The token folder must outlive the
 * child, whose bridge relay reads it, so it goes only when run_turn returns; folders left by dead
 * processes are cleared before the next one is made.
 */
#include "agent/channel_turn.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent/line_reader.hpp"
#include "agent/turn.hpp"
#include "core/io_error.hpp"
#include "core/safe_file.hpp"
#include "core/utf8.hpp"
#include "pdf/lib.hpp"

namespace plenk::channel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool blank(std::string_view text) { return utf8::trim_spaces(text).empty(); }

// What a turn keeps of the drawing's tool port.
struct PortRef {
  std::string addr;
  // Shared ownership keeps this state alive for the detached thread of start_turn, which holds no
  // reference to the ToolHost itself.
  std::shared_ptr<Shared> shared;
};

struct RunOutcome {
  // Set together with `failed`; a cancelled run clears it, so that stopping a turn is not reported
  // as an error.
  std::optional<std::string> error;
  std::uint32_t steps = 0;
  // True once a tool call was seen. run_turn then no longer starts over, because a repeated call
  // could change the drawing a second time.
  bool progressed = false;
  bool failed = false;
};

// Mostly references to locals of run_turn, so it must not outlive that call.
struct TurnState {
  const ChannelTurn& turn;
  const Bridge& bridge;
  const std::string& system;
  session::SharedSession session;
  const Link& link;
};

// Runs the tool once. Three threads share the work: this one reads standard output, one drains
// standard error, and one enforces cancellation and the time limit. Both helpers are joined before
// returning, as they use locals of this function.
RunOutcome run_cli(const TurnState& st, const std::optional<std::string>& resume, const std::string& prompt) {
  const ChannelTurn& turn = st.turn;
  const std::string_view name = display_name(turn.channel);
  Command cmd = command(turn.exe, turn.channel);
  cmd.cwd = turn.workdir;
  CliCall call = cli_call(turn, st.bridge, st.system, resume);
  cmd.args = std::move(call.args);
  cmd.env.insert(cmd.env.end(), call.env.begin(), call.env.end());

  RunOutcome outcome;
  auto started = Child::start(cmd);
  if (!started) {
    outcome.error = fmt::format("could not start {}: {}", name, started.error());
    outcome.failed = true;
    return outcome;
  }
  Child child = std::move(*started);
  // Closing standard input after the prompt is what tells the tool that the prompt is complete.
  child.feed(prompt);

  auto stderr_text = std::make_shared<std::string>();
  // Standard error is drained in parallel: a child blocked on a full error pipe would stop writing
  // events while this function waits for them. The text is handed over once at the end and read
  // only after the join.
  std::thread collector([fd = child.err, stderr_text] {
    std::string text;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Only the last lines are shown: keep a bounded end of a chatty error stream.
      text.append(buf, static_cast<std::size_t>(n));
      // Cutting to half the limit keeps the costly shift rare. For example, 1,048,000 bytes plus a
      // read of 8,192 make 1,056,192; the first 531,904 are dropped and 524,288 stay.
      if (text.size() > (1u << 20)) text.erase(0, text.size() - (1u << 19));
    }
    *stderr_text = std::move(text);
  });

  std::mutex child_mutex;
  std::atomic<bool> done{false};
  std::atomic<bool> timed_out{false};
  // The main loop may sit in a blocking read, so it can't watch the clock itself. Killing the
  // whole group closes the pipe ends that the child and its helpers hold, which ends that read.
  std::thread watchdog([&] {
    const auto begin = std::chrono::steady_clock::now();
    while (!done.load()) {
      const bool cancelled = st.link.cancel->load(std::memory_order_relaxed);
      const bool late = std::chrono::steady_clock::now() - begin > turn.limit;
      if (cancelled || late) {
        // Set even when the turn was cancelled as well; the check after the loop looks at
        // cancellation first, so that wins.
        if (late) timed_out.store(true);
        std::lock_guard lock(child_mutex);
        child.kill_group();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  });

  auto parser = make_parser(turn.channel);
  // Calls started but not finished, matched by id when their result arrives.
  std::vector<ev::ToolStart> pending;
  bool finished = false;
  const std::string key_text(key(turn.channel));
  agent::LineReader reader(child.out, agent::kMaxLineBytes, 8192);
  for (;;) {
    auto line = reader.next();
    // Leaving the loop says nothing about success; that is judged below from the Done and Error
    // events seen.
    if (!line || !*line) break;
    // An over-long line is dropped with its events, and the run goes on.
    if ((*line)->too_long) continue;
    for (Ev& e : parser->line((*line)->text)) {
      if (auto* t = std::get_if<ev::Text>(&e)) {
        // Appended first, because the send moves the string away. The collected text later becomes
        // part of a stored assistant message.
        st.link.append_text(t->text);
        st.link.events.send(agent::ev::Text{std::move(t->text)});
      } else if (auto* th = std::get_if<ev::Thinking>(&e)) {
        st.link.events.send(agent::ev::Thinking{std::move(th->text)});
      } else if (auto* se = std::get_if<ev::Session>(&e)) {
        std::lock_guard lock(st.session->mutex);
        // Stored with the channel key, so that a later turn resumes the thread only with the same
        // tool.
        st.session->chat.external = session::ExternalThread{key_text, se->id};
      } else if (std::holds_alternative<ev::OwnTool>(e)) {
        // A tool of the agent's own counts as a step and as progress, but leaves no message and
        // sends no event.
        ++outcome.steps;
        outcome.progressed = true;
      } else if (auto* ts = std::get_if<ev::ToolStart>(&e)) {
        pending.push_back(*ts);
        st.link.events.send(agent::ev::ToolStart{ts->id, ts->name, ts->input});
        ++outcome.steps;
        outcome.progressed = true;
      } else if (auto* td = std::get_if<ev::ToolDone>(&e)) {
        auto it = std::find_if(pending.begin(), pending.end(), [&](const auto& p) { return p.id == td->id; });
        // A result without a pending start, including a second result for the same id, is ignored.
        if (it == pending.end()) continue;
        ev::ToolStart started_call = std::move(*it);
        pending.erase(it);
        // Text collected up to this point goes into the same assistant message as the call. Since
        // this happens when the result arrives, a call that never finishes leaves no message, and
        // its text stays for run_turn to store.
        const std::string before = st.link.take_text();
        {
          // Call and result are added under one lock, so other holders of the mutex never see a
          // call without its result.
          std::lock_guard lock(st.session->mutex);
          auto& messages = st.session->chat.messages;
          messages.push_back(session::msg::Assistant{
              before, "", {llm::ToolCall{started_call.id, started_call.name, started_call.input.dump()}}});
          messages.push_back(session::msg::Tool{started_call.id, started_call.name, td->summary, {}, {}, nullptr, td->ok});
        }
        st.link.events.send(agent::ev::ToolDone{td->id, started_call.name, td->summary, td->ok, std::nullopt});
      } else if (auto* us = std::get_if<ev::Usage>(&e)) {
        {
          std::lock_guard lock(st.session->mutex);
          auto& chat = st.session->chat;
          // The prompt count keeps the largest value while completions add up: reports of (1000,
          // 50) and (1400, 30) on a new chat give 1400 and 80.
          chat.prompt_tokens = std::max(chat.prompt_tokens, us->prompt);
          chat.completion_tokens += us->completion;
        }
        st.link.events.send(agent::ev::Usage{us->prompt, us->completion});
      } else if (auto* er = std::get_if<ev::Error>(&e)) {
        // Reading continues after an error; a later error replaces this one, and a later Done does
        // not clear it.
        outcome.error = std::move(er->text);
        outcome.failed = true;
      } else if (std::holds_alternative<ev::Done>(e)) {
        finished = true;
      }
    }
  }
  // The watchdog must be gone before wait reaps the child: after that the process id may be
  // reused, and a late kill could hit a stranger's group. The join can take one 150 ms sleep.
  done.store(true);
  watchdog.join();
  std::optional<int> code;
  {
    std::lock_guard lock(child_mutex);
    code = child.wait();
  }
  // Joined after wait, which kills what is left of the group; a surviving helper could otherwise
  // hold the error pipe open and block this join.
  collector.join();

  // Checked before the time-out and the missing Done, since a killed child would otherwise look
  // like a failure.
  if (st.link.cancel->load(std::memory_order_relaxed)) {
    outcome.error.reset();
    return outcome;
  }
  if (timed_out.load()) {
    outcome.error = fmt::format("{}: timed out after {}s", name, turn.limit.count());
    outcome.failed = true;
    return outcome;
  }
  // The stream ended without Done or an error. The last four non-blank error lines explain it if
  // there are some; otherwise the text names the exit code, which is left out when a signal ended
  // the child.
  if (!outcome.error && !finished) {
    const std::string lines = tail(*stderr_text, 4);
    if (!lines.empty())
      outcome.error = fmt::format("{}: {}", name, lines);
    else
      outcome.error = fmt::format("{} stopped without finishing{}", name,
                                  code ? fmt::format(" (exit code {})", *code) : std::string());
    outcome.failed = true;
  }
  return outcome;
}

// Returns the steps of all attempts and reports errors as events. A failure before the user
// message is stored returns 0 and leaves the chat as it was.
std::uint32_t run_turn(const PortRef& host, session::SharedSession session, const ChannelTurn& turn,
                       const std::string& message, const agent::EventSender& events, const agent::CancelFlag& cancel) {
  const Shared& shared = *host.shared;
  std::string viewer, system;
  {
    // Opened only to build the viewer line and read the page count; it is closed again before the
    // child starts.
    auto drawing = Drawing::open(shared.path);
    if (!drawing) {
      events.send(agent::ev::Error{"could not open the drawing: " + drawing.error().message()});
      return 0;
    }
    viewer = agent::viewer_line(shared.document, *drawing, turn.page, turn.viewer, turn.selected);
    const std::string file_name = shared.path.filename().string();
    system = system_prompt(turn.channel, utf8::valid(file_name) ? file_name : "", drawing->page_count(),
                           turn.vision.has_value());
  }

  fs::path bridge_exe;
  // The variable names another relay program; unset or empty, the running executable serves as its
  // own relay, started with --mcp-bridge.
  if (const char* exe = std::getenv("PLENK_BRIDGE_EXE"); exe && *exe) {
    bridge_exe = exe;
  } else {
    std::error_code ec;
    bridge_exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
      events.send(agent::ev::Error{"could not find Quorbel's own executable for the tool bridge: " +
                                   io_error_text(ec)});
      return 0;
    }
  }
  (void)safe_file::private_folder(turn.workdir);
  // The token reaches the bridge relay only through a private file, never on a command line.
  auto token_file = TokenFile::write(shared.token);
  // `token_file` stays in scope to the end of the function, so the file is there for both
  // attempts.
  if (!token_file) {
    events.send(agent::ev::Error{token_file.error()});
    return 0;
  }

  std::size_t user_index = 0;
  {
    std::lock_guard lock(session->mutex);
    // Index of the new user message, so that transcript_block covers only what came before it.
    user_index = session->chat.messages.size();
    session->chat.messages.push_back(session::msg::User{message, viewer});
  }
  Link link;
  link.events = events;
  link.session = session;
  link.cancel = cancel;
  link.model = !turn.model.empty() ? turn.model : (turn.channel == Channel::Claude ? "claude" : "gpt");
  link.vision = turn.vision;
  link.page = turn.page;
  // Must come before the child starts, because its tool calls arrive through this shared state.
  host.shared->attach_turn(link);

  const Bridge bridge{bridge_exe, host.addr, token_file->path()};

  std::optional<std::string> resume;
  {
    std::lock_guard lock(session->mutex);
    const auto& external = session->chat.external;
    // A thread of the other tool can't be resumed: after a Codex turn, a Claude turn starts a new
    // thread and gets the transcript instead.
    if (external && external->channel == key(turn.channel)) resume = external->id;
  }
  const TurnState st{turn, bridge, system, session, link};
  std::uint32_t steps = 0;
  RunOutcome outcome;
  // The second attempt exists only for a resumed thread that failed before any tool call. It runs
  // without `resume`, so it can't lead to a third.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string earlier;
    // A resumed thread already holds the earlier turns; only a new one needs them in the prompt.
    if (!resume) {
      std::lock_guard lock(session->mutex);
      earlier = transcript_block(session->chat, user_index);
    }
    std::string prompt;
    // cli_call passes the system prompt as an option only for Claude Code, so for Codex it travels
    // in the message.
    if (turn.channel == Channel::Codex)
      prompt = "<quorbel_instructions>\n" + system + "\n</quorbel_instructions>\n\n";
    prompt += earlier + viewer + "\n\n" + message;
    outcome = run_cli(st, resume, prompt);
    steps += outcome.steps;
    const bool retry = resume && attempt == 0 && outcome.failed && !outcome.progressed &&
                       !cancel->load(std::memory_order_relaxed);
    if (!retry) break;
    {
      std::lock_guard lock(session->mutex);
      // Forgets the thread that failed, so later turns don't try it again; the new run stores its
      // own id through its Session event.
      session->chat.external.reset();
    }
    resume.reset();
  }
  // Only the last attempt's error is sent; the failure that led to the retry stays silent.
  if (outcome.error) events.send(agent::ev::Error{*outcome.error});
  // Text after the last finished call, also what a cancelled or failed run had written so far.
  const std::string rest = link.take_text();
  if (!blank(rest)) {
    std::lock_guard lock(session->mutex);
    session->chat.messages.push_back(session::msg::Assistant{rest, "", {}});
  }
  return steps;
}

}  // namespace

namespace {

constexpr std::string_view kTokenFolderPrefix = "plenk-bridge-";

// The token folders of this process that are still there.
std::mutex g_token_mutex;
std::vector<fs::path> g_token_folders;

// Deletes only the names that TokenFile::write creates. The folder itself goes only when empty,
// and errors are ignored, so a repeated call does no harm. Callers hold g_token_mutex.
void remove_token_folder(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir / "token", ec);
  fs::remove(dir / "lock", ec);
  fs::remove(dir / "lock.new", ec);
  fs::remove(dir, ec);
}

// Removes the token folders of this user in `base` whose lock nobody holds any more.
void remove_abandoned(const fs::path& base) {
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    if (!dir.filename().string().starts_with(kTokenFolderPrefix)) continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link with a matching name is skipped, as are
    // folders of other users.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A folder without a lock is still being made, or was made by a version that kept none: it stays.
    const int fd = ::open((dir / "lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // The kernel drops a flock when its holder ends, even by a crash, so getting it without
    // waiting proves the owner gone. Live folders, this process's own included, refuse it.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      fs::remove(dir / "token", ignored);
      fs::remove(dir / "lock", ignored);
      fs::remove(dir, ignored);
    }
    ::close(fd);
  }
}

}  // namespace

// Makes a private folder holding the token and a held lock. On a failure after the folder exists,
// the destructor of `file` removes it again.
std::expected<TokenFile, std::string> TokenFile::write(std::string_view token) {
  fs::path base;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && fs::path(runtime).is_absolute()) {
    std::error_code ec;
    if (fs::is_directory(runtime, ec)) base = runtime;
  }
  if (base.empty()) {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  remove_abandoned(base);
  std::string templ = (base / (std::string(kTokenFolderPrefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X in place, so `templ` then holds the real folder name.
  if (::mkdtemp(templ.data()) == nullptr)  // made readable by this user only (0700)
    return std::unexpected("could not write the tool bridge's token: " + io_error_text(errno));
  TokenFile file{fs::path(templ)};
  {
    std::lock_guard lock(g_token_mutex);
    // Registered before anything is written, so remove_all also finds a half-made folder.
    g_token_folders.push_back(file.dir_);
  }
  // The lock is taken before it gets its name, so that no other program ever sees it free.
  const std::string unnamed = (file.dir_ / "lock.new").string();
  // The lock belongs to the open file, not to its name, so it survives the rename. It is held
  // until the destructor closes the descriptor.
  file.lock_ = ::open(unnamed.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file.lock_ < 0 || ::flock(file.lock_, LOCK_EX) != 0 ||
      ::rename(unnamed.c_str(), (file.dir_ / "lock").c_str()) != 0)
    return std::unexpected("could not write the tool bridge's token: " + io_error_text(errno));
  const std::string path = file.path().string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("could not write the tool bridge's token: " + io_error_text(errno));
  std::string line = std::string(token) + "\n";
  std::string_view rest(line);
  int error = 0;
  // A write may take only part of the line, so the rest is sent again. A result of 0 counts as an
  // I/O error, which keeps the loop from spinning.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // A failed close can mean lost data, so it counts, but it does not hide an earlier write error.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return std::unexpected("could not write the tool bridge's token: " + io_error_text(error));
  return file;
}

// The lock is closed last, so that remove_abandoned in another process can't take the folder while
// it is being removed. After remove_all there is nothing left to delete, and only the lock is
// closed.
TokenFile::~TokenFile() {
  if (dir_.empty()) return;
  {
    std::lock_guard lock(g_token_mutex);
    std::erase(g_token_folders, dir_);
    remove_token_folder(dir_);
  }
  if (lock_ >= 0) ::close(lock_);
}

// A detached turn thread that is cut off at process exit runs no destructors, so folders still
// registered are removed here. Their locks are left alone.
void TokenFile::remove_all() {
  std::lock_guard lock(g_token_mutex);
  for (const auto& dir : g_token_folders) remove_token_folder(dir);
  g_token_folders.clear();
}

// The escapes of a JSON string also hold in a TOML basic string: a"b becomes "a\"b". Invalid UTF-8
// is replaced, where a plain dump would throw.
std::string toml_str(std::string_view text) { return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace); }

// Builds the arguments that offer the drawing tools over MCP and start or resume a thread. Only
// the path of the token file appears in them, and the prompt itself comes over standard input.
CliCall cli_call(const ChannelTurn& turn, const Bridge& bridge, std::string_view system_prompt,
                 const std::optional<std::string>& resume) {
  const Channel c = turn.channel;
  const std::string_view model = turn.model;
  CliCall call;
  auto& a = call.args;
  const std::string exe = bridge.exe.string();
  const std::string token_file = bridge.token_file.string();
  if (c == Channel::Codex) {
    a = {"exec", "--json", "--skip-git-repo-check", "-s", "read-only", "-C", turn.workdir.string()};
    // Nobody can answer an approval question in this run, so none may be asked.
    a.insert(a.end(), {"-c", "approval_policy=\"never\""});
    a.insert(a.end(), {"-c", "mcp_servers.plenk.command=" + toml_str(exe)});
    a.insert(a.end(), {"-c", "mcp_servers.plenk.args=[" + toml_str("--mcp-bridge") + ", " + toml_str(bridge.addr) + "]"});
    a.insert(a.end(), {"-c", "mcp_servers.plenk.env={ PLENK_BRIDGE_TOKEN_FILE = " + toml_str(token_file) + " }"});
    a.insert(a.end(), {"-c", "mcp_servers.plenk.tool_timeout_sec=900"});
    a.insert(a.end(), {"-c", "mcp_servers.plenk.startup_timeout_sec=30"});
    if (!model.empty()) a.insert(a.end(), {"-m", std::string(model)});
    if (resume) a.insert(a.end(), {"resume", *resume});
    // "-" makes Codex read the prompt from standard input; it has to follow the resume id.
    a.emplace_back("-");
    return call;
  }
  const json config = {{"mcpServers",
                        {{"plenk",
                          {{"args", json::array({"--mcp-bridge", bridge.addr})},
                           {"command", exe},
                           {"env", {{"PLENK_BRIDGE_TOKEN_FILE", token_file}}},
                           {"type", "stdio"}}}}}};
  // The empty --tools value switches the built-in tools off, the strict option ignores MCP servers
  // configured elsewhere, and dontAsk refuses what is not allowed instead of asking.
  a = {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages", "--input-format", "text",
       "--system-prompt", std::string(system_prompt), "--tools", "", "--mcp-config",
       config.dump(-1, ' ', false, json::error_handler_t::replace), "--strict-mcp-config", "--allowedTools",
       "mcp__plenk", "--permission-mode", "dontAsk"};
  if (!model.empty()) a.insert(a.end(), {"--model", std::string(model)});
  if (resume) a.insert(a.end(), {"--resume", *resume});
  // Milliseconds here, seconds for Codex: both tools get 900 s per tool call and 30 s to start the
  // server.
  call.env = {{"MCP_TOOL_TIMEOUT", "900000"}, {"MCP_TIMEOUT", "30000"}};
  return call;
}

// Renders the first `count` messages and the chat's summary as a block for a thread that has not
// seen them; empty when there is neither.
std::string transcript_block(const session::ChatSession& chat, std::size_t count) {
  count = std::min(count, chat.messages.size());
  if (count == 0 && !chat.summary) return {};
  std::string lines;
  const auto add = [&](std::string line) {
    if (!lines.empty()) lines += '\n';
    lines += line;
  };
  for (std::size_t i = 0; i < count; ++i) {
    const auto& m = chat.messages[i];
    if (auto* user = std::get_if<session::msg::User>(&m)) {
      add("Estimator: " + user->text);
    } else if (auto* assistant = std::get_if<session::msg::Assistant>(&m)) {
      // A message that only carries a tool call has blank text and gets no line; the call shows
      // through its result below.
      if (!blank(assistant->text)) add("Caddow: " + assistant->text);
    } else if (auto* tool = std::get_if<session::msg::Tool>(&m)) {
      add(fmt::format("  ({} → {})", tool->name, first_chars(first_line(tool->text), 160)));
    }
  }
  constexpr std::size_t kCap = 8000;
  if (lines.size() > kCap) {
    // Keeps the end, as the newest messages matter most, and skips continuation bytes so that no
    // character is split. With 8,300 bytes the cut is at 300; if bytes 300 and 301 continue a
    // character, it moves to 302. The summary is not counted.
    std::size_t start = lines.size() - kCap;
    while (start < lines.size() && (static_cast<unsigned char>(lines[start]) & 0xC0) == 0x80) ++start;
    lines = "…" + lines.substr(start);
  }
  std::string block = "<earlier_in_this_chat>\n";
  if (chat.summary) block += "Summary of earlier turns:\n" + *chat.summary + "\n\n";
  block += lines + "\n</earlier_in_this_chat>\n\n";
  return block;
}

std::string system_prompt(Channel c, std::string_view file_name, int page_count, bool vision) {
  // The built-in agent's prompt, always with the paragraph for a model that sees images, then this session's part.
  std::string prompt = agent::system_prompt(file_name, static_cast<std::uint32_t>(std::max(page_count, 0)), true);
  prompt += fmt::format(
      "\n\n# This session\n\nYou are running in {} on the estimator's own subscription. Your drawing tools come from "
      "the MCP server \"{}\"{}. Use only those tools: no shell, files or web. Each message starts with a [Viewer: …] "
      "line saying what the estimator is looking at.",
      display_name(c), "plenk",
      c == Channel::Claude ? " (here they are named mcp__plenk__view, mcp__plenk__add_marks and so on)" : "");
  if (!vision)
    prompt +=
        " detect, calibrate and trace are not available in this session (they need a Velkast or local vision model "
        "selected in Quorbel): find symbols yourself in zoomed views and place them with add_marks, region by region "
        "on busy sheets.";
  return prompt;
}

// Returns at once; progress and errors arrive through the handle's events, and its cancel flag
// stops the run.
agent::TurnHandle start_turn(const ToolHost& host, session::SharedSession session, ChannelTurn turn,
                             std::string message) {
  auto [tx, rx] = make_channel<agent::AgentEvent>();
  agent::TurnHandle handle;
  handle.events = std::move(rx);
  PortRef parts{host.addr(), host.shared()};
  std::thread([parts = std::move(parts), session = std::move(session), turn = std::move(turn),
               message = std::move(message), events = std::move(tx), cancel = handle.cancel_flag]() mutable {
    name_this_thread("plenk-channel");
    const std::uint32_t steps = run_turn(parts, session, turn, message, events, cancel);
    // Ended before Done is sent, so a receiver that starts the next turn on Done finds this one
    // already detached. Done comes last on every path, also after an early error.
    parts.shared->end();
    events.send(agent::ev::Done{steps});
  }).detach();
  return handle;
}

}  // namespace plenk::channel
