#include "agent/channel.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/child_process.hpp"
#include "core/io_error.hpp"
#include "core/safe_file.hpp"
#include "core/utf8.hpp"

namespace plenk::channel {

namespace fs = std::filesystem;

std::string_view key(Channel c) { return c == Channel::Claude ? "claude" : "codex"; }
std::string_view program(Channel c) { return key(c); }
std::string_view display_name(Channel c) { return c == Channel::Claude ? "Claude Code" : "Codex"; }

std::optional<Channel> from_key(std::string_view k) {
  if (k == "claude") return Channel::Claude;
  if (k == "codex") return Channel::Codex;
  return std::nullopt;
}

std::string s(const json& value, const char* pointer) {
  try {
    const json::json_pointer p(pointer);
    if (!value.contains(p)) return {};
    const json& v = value.at(p);
    return v.is_string() ? v.get<std::string>() : std::string();
  } catch (const json::exception&) {
    return {};
  }
}

std::uint64_t u(const json& value, const char* pointer) {
  try {
    const json::json_pointer p(pointer);
    if (!value.contains(p)) return 0;
    const json& v = value.at(p);
    return v.is_number_unsigned() ? v.get<std::uint64_t>() : 0;
  } catch (const json::exception&) {
    return 0;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Child processes.

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_all(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::expected<Child, std::string> Child::start(const Command& command) {
  int pin[2], pout[2], perr[2];
  if (pipe2(pin, O_CLOEXEC) != 0) return std::unexpected(io_error_text(errno));
  if (pipe2(pout, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(pin[0]), ::close(pin[1]);
    return std::unexpected(io_error_text(e));
  }
  if (pipe2(perr, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(pin[0]), ::close(pin[1]), ::close(pout[0]), ::close(pout[1]);
    return std::unexpected(io_error_text(e));
  }
  child::Spec spec;
  spec.program = command.program;
  spec.args = command.args;
  // The tool signs in with the user's own credentials: it gets what it reads, and nothing else of ours or of the
  // user's other programs.
  spec.env = child::environment(command.allow, command.env);
  spec.cwd = command.cwd;
  spec.in = pin[0];
  spec.out = pout[1];
  spec.err = perr[1];
  const auto pid = child::start(spec);
  for (int fd : {pin[0], pout[1], perr[1]}) ::close(fd);
  if (!pid) {
    for (int fd : {pin[1], pout[0], perr[0]}) ::close(fd);
    return std::unexpected(io_error_text(pid.error()));
  }
  Child started;
  started.pid_ = *pid;
  started.in = pin[1];
  started.out = pout[0];
  started.err = perr[0];
  return started;
}

Child::Child(Child&& other) noexcept
    : in(std::exchange(other.in, -1)),
      out(std::exchange(other.out, -1)),
      err(std::exchange(other.err, -1)),
      pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    this->~Child();
    in = std::exchange(other.in, -1);
    out = std::exchange(other.out, -1);
    err = std::exchange(other.err, -1);
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    kill_group();
    wait();
  }
  close_fds();
}

void Child::close_fds() {
  close_fd(in);
  close_fd(out);
  close_fd(err);
}

void Child::feed(std::string_view input) {
  if (in < 0) return;
  // A child that exits without reading its input must not end this process: SIGPIPE is held back on
  // this thread only while writing, and a pending one is taken before it is let through again.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending_before;
  sigemptyset(&pending_before);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending_before);
  const bool written = write_all(in, input);
  if (!written && errno == EPIPE && !sigismember(&pending_before, SIGPIPE)) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  close_fd(in);
}

bool Child::exited() const {
  if (pid_ <= 0 || reaped_) return true;
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
  return info.si_pid == pid_;
}

void Child::kill_group() const {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
}

std::optional<int> Child::wait() {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  // The leader is a zombie now, so its group id cannot be taken by another process: end what it left.
  ::kill(-pid_, SIGKILL);
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  if (r != pid_ || !WIFEXITED(st)) return std::nullopt;
  return WEXITSTATUS(st);
}

// ---------------------------------------------------------------------------------------------------------------
// Finding and running the tools.

std::vector<fs::path> search_dirs() {
  // An empty or relative PATH entry would let the current folder decide which program runs.
  std::vector<fs::path> dirs = child::path_folders();
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    const fs::path h(home);
    for (const char* sub : {".local/bin", ".claude/local", ".npm-global/bin", ".bun/bin", ".volta/bin", ".cargo/bin",
                            "bin"})
      dirs.push_back(h / sub);
    std::vector<fs::path> nvm;
    std::error_code ec;
    for (fs::directory_iterator it(h / ".nvm/versions/node", ec), end; !ec && it != end; it.increment(ec))
      nvm.push_back(it->path() / "bin");
    std::sort(nvm.begin(), nvm.end(), [](const fs::path& a, const fs::path& b) { return a.string() > b.string(); });
    dirs.insert(dirs.end(), nvm.begin(), nvm.end());
  }
  for (const char* d : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}) dirs.emplace_back(d);
  std::vector<fs::path> unique;
  for (auto& d : dirs)
    if (std::find(unique.begin(), unique.end(), d) == unique.end()) unique.push_back(std::move(d));
  return unique;
}

std::optional<fs::path> find_exe(Channel c) {
  std::vector<fs::path> candidates;
  for (const auto& dir : search_dirs()) candidates.push_back(dir / std::string(program(c)));
  std::vector<fs::path> roots{"/Applications"};
  if (const char* home = std::getenv("HOME"); home && *home == '/') roots.push_back(fs::path(home) / "Applications");
  for (const auto& root : roots) {
    if (c == Channel::Claude) {
      candidates.push_back(root / "Claude.app/Contents/Resources/claude");
    } else {
      candidates.push_back(root / "ChatGPT.app/Contents/Resources/codex");
      candidates.push_back(root / "Codex.app/Contents/Resources/codex");
    }
  }
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && runs(candidate, c)) return candidate;
  }
  return std::nullopt;
}

namespace {

// The variables that name a provider's key in Codex's configuration ($CODEX_HOME/config.toml, else
// ~/.codex/config.toml): lines `env_key = "NAME"`.
std::vector<std::string> codex_key_names() {
  fs::path config;
  if (const char* home = std::getenv("CODEX_HOME"); home && *home == '/') {
    config = fs::path(home) / "config.toml";
  } else if (const char* user = std::getenv("HOME"); user && *user == '/') {
    config = fs::path(user) / ".codex" / "config.toml";
  } else {
    return {};
  }
  auto text = safe_file::read_regular(config);
  if (!text || text->size() > (1u << 20)) return {};
  std::vector<std::string> names;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = utf8::trim_spaces(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("env_key")) continue;
    line = utf8::trim_spaces(line.substr(7));
    if (!line.starts_with('=')) continue;
    line = utf8::trim_spaces(line.substr(1));
    if (line.size() < 2 || (line.front() != '"' && line.front() != '\'')) continue;
    const auto close = line.find(line.front(), 1);
    if (close == std::string_view::npos) continue;
    const std::string_view name = line.substr(1, close - 1);
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
      return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
    });
    if (plain) names.emplace_back(name);
  }
  return names;
}

}  // namespace

child::Allow environment_of(Channel c) {
  // Both are Node.js or native programs that reach their service over the network.
  child::Allow allow{
      {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "no_proxy", "all_proxy",
       "SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS", "NODE_OPTIONS", "SHELL", "NVM_DIR", "NVM_BIN",
       "VOLTA_HOME", "BUN_INSTALL"},
      {}};
  if (c == Channel::Claude) {
    // Its settings and sign-in (ANTHROPIC_*, CLAUDE_*), its switches and the limits of its shell tool, and Amazon
    // Bedrock and Google Vertex AI. Not bash's own variables: BASH_ENV would run a file in every shell it starts.
    allow.names.insert(allow.names.end(), {"API_TIMEOUT_MS", "MAX_THINKING_TOKENS", "MAX_MCP_OUTPUT_TOKENS",
                                           "USE_BUILTIN_RIPGREP", "CLOUD_ML_REGION", "BASH_DEFAULT_TIMEOUT_MS",
                                           "BASH_MAX_TIMEOUT_MS", "BASH_MAX_OUTPUT_LENGTH"});
    allow.prefixes = {"ANTHROPIC_", "CLAUDE_", "DISABLE_", "ENABLE_", "MCP_", "OTEL_", "AWS_",
                      "GOOGLE_", "GCLOUD_", "CLOUDSDK_", "VERTEX_REGION_"};
  } else {
    // Its settings and sign-in (CODEX_*, OPENAI_*, Azure OpenAI), its log switch, and the keys of the providers that
    // its configuration names.
    allow.names.insert(allow.names.end(), {"RUST_LOG"});
    allow.prefixes = {"CODEX_", "OPENAI_", "AZURE_OPENAI_"};
    for (auto& name : codex_key_names()) allow.names.push_back(std::move(name));
  }
  return allow;
}

Command command(const fs::path& exe, std::optional<Channel> c) {
  Command cmd;
  cmd.program = exe;
  if (c) cmd.allow = environment_of(*c);
  std::vector<fs::path> dirs{exe.parent_path()};
  const auto more = search_dirs();
  dirs.insert(dirs.end(), more.begin(), more.end());
  std::string path;
  bool joinable = true;
  for (const auto& d : dirs) {
    const std::string text = d.string();
    if (text.find(':') != std::string::npos) joinable = false;
    if (!path.empty()) path += ':';
    path += text;
  }
  if (joinable) cmd.env.emplace_back("PATH", path);
  return cmd;
}

std::expected<Ran, std::string> run(const Command& cmd, std::string_view input, std::chrono::seconds timeout) {
  auto started = Child::start(cmd);
  if (!started) return std::unexpected(std::move(started.error()));
  Child child = std::move(*started);
  const auto begin = std::chrono::steady_clock::now();
  std::string out_text, err_text;
  std::thread out_reader([&, fd = child.out] { out_text = read_all(fd); });
  std::thread err_reader([&, fd = child.err] { err_text = read_all(fd); });
  child.feed(input);
  const auto finish = [&] {
    out_reader.join();
    err_reader.join();
  };
  for (;;) {
    if (child.exited()) break;
    if (std::chrono::steady_clock::now() - begin > timeout) {
      child.kill_group();
      child.wait();
      finish();
      return std::unexpected(fmt::format("timed out after {}s", timeout.count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Waiting also ends what the child left running, so both pipes close and the readers finish.
  const auto code = child.wait();
  finish();
  Ran ran;
  ran.stdout_text = utf8::valid(out_text) ? std::move(out_text) : std::string();
  ran.stderr_text = utf8::valid(err_text) ? std::move(err_text) : std::string();
  ran.ok = code && *code == 0;
  return ran;
}

bool runs(const fs::path& exe, std::optional<Channel> c) {
  Command cmd = command(exe, c);
  cmd.args = {"--version"};
  auto ran = run(cmd, "", std::chrono::seconds(8));
  return ran && ran->ok && !utf8::trim_spaces(ran->stdout_text).empty();
}

std::string tail(std::string_view text, std::size_t n) {
  std::vector<std::string_view> kept;
  for (;;) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!utf8::trim_spaces(line).empty()) kept.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  std::string out;
  for (std::size_t i = kept.size() > n ? kept.size() - n : 0; i < kept.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += kept[i];
  }
  return out;
}

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trimmed(std::string_view text) { return std::string(utf8::trim_spaces(text)); }

std::optional<json> parse_json(std::string_view text) {
  std::string mended;  // a lone half of a surrogate pair, as Node's JSON.stringify writes one, reads as U+FFFD
  json value = json::parse(utf8::json_readable(text, mended), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::expected<Ran, std::string> run_exe(Channel c, const fs::path& exe, std::vector<std::string> args, int seconds) {
  Command cmd = command(exe, c);
  cmd.args = std::move(args);
  return run(cmd, "", std::chrono::seconds(seconds));
}

}  // namespace

ChannelStatus status(Channel c) {
  auto exe = find_exe(c);
  if (!exe) return {};
  return status_of(c, *exe);
}

ChannelStatus status_of(Channel c, const fs::path& exe) {
  ChannelStatus st;
  st.path = exe.string();
  if (auto ran = run_exe(c, exe, {"--version"}, 20); !ran) {
    st.error = ran.error();
  } else if (!ran->ok) {
    st.error = tail(ran->stdout_text + "\n" + ran->stderr_text, 3);
  } else if (!ran->stdout_text.empty()) {
    st.version = trimmed(std::string_view(ran->stdout_text).substr(0, ran->stdout_text.find('\n')));
  }
  if (c == Channel::Claude) {
    auto ran = run_exe(c, exe, {"auth", "status", "--json"}, 20);
    if (!ran) return st;
    auto value = parse_json(ran->stdout_text);
    if (!value) return st;
    if (value->is_object()) {
      if (auto it = value->find("loggedIn"); it != value->end() && it->is_boolean())
        st.logged_in = it->get<bool>() ? Tri::Yes : Tri::No;
    }
    std::string plan = s(*value, "/subscriptionType");
    if (!plan.empty()) {
      if (plan[0] >= 'a' && plan[0] <= 'z') plan[0] = static_cast<char>(plan[0] - 'a' + 'A');
      st.account = plan + " plan";
    } else if (lower(s(*value, "/authMethod")).find("key") != std::string::npos) {
      st.account = "API key (billed per token)";
    }
    return st;
  }
  auto ran = run_exe(c, exe, {"login", "status"}, 20);
  if (!ran) return st;
  if (!ran->ok) {
    st.logged_in = Tri::No;
    return st;
  }
  const std::string text = ran->stdout_text + "\n" + ran->stderr_text;
  st.logged_in = lower(text).find("logged in") != std::string::npos ? Tri::Yes : Tri::No;
  std::string_view rest(text);
  for (;;) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (lower(line).find("logged in") != std::string::npos) {
      std::string account = trimmed(line);
      for (std::string_view lead : {"Logged in using ", "Logged in with "})
        if (account.starts_with(lead)) account.erase(0, lead.size());
      st.account = account;
      break;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return st;
}

std::expected<std::vector<ChannelModel>, std::string> models(Channel c, const fs::path& exe) {
  if (c == Channel::Claude) {
    return std::vector<ChannelModel>{
        {"", "Default", "Whatever your plan uses by default"},
        {"fable", "Fable", "Largest model"},
        {"opus", "Opus", "Strongest for careful takeoffs"},
        {"sonnet", "Sonnet", "Fast and capable"},
        {"haiku", "Haiku", "Fastest, lightest"},
    };
  }
  auto ran = run_exe(c, exe, {"debug", "models"}, 45);
  if (!ran) return std::unexpected(ran.error());
  if (!ran->ok) return std::unexpected(tail(ran->stderr_text, 3));
  json value;
  try {
    std::string mended;
    value = json::parse(utf8::json_readable(ran->stdout_text, mended));
  } catch (const json::parse_error& e) {
    return std::unexpected(fmt::format("unexpected model list: {}", e.what()));
  }
  struct Entry {
    ChannelModel model;
    std::int64_t priority;
  };
  std::vector<Entry> entries;
  const json* list = value.is_object() && value.contains("models") ? &value["models"] : nullptr;
  if (list && list->is_array()) {
    for (const json& m : *list) {
      if (!m.is_object()) continue;
      if (auto v = m.find("visibility"); v != m.end() && v->is_string() && *v != "list") continue;
      if (auto mod = m.find("input_modalities"); mod != m.end() && mod->is_array() &&
                                                  std::find(mod->begin(), mod->end(), "image") == mod->end())
        continue;
      auto slug = m.find("slug");
      if (slug == m.end() || !slug->is_string()) continue;
      Entry e;
      e.model.id = slug->get<std::string>();
      auto name = m.find("display_name");
      e.model.name = name != m.end() && name->is_string() ? name->get<std::string>() : e.model.id;
      auto desc = m.find("description");
      e.model.description = desc != m.end() && desc->is_string() ? desc->get<std::string>() : "";
      e.priority = 999;
      if (auto p = m.find("priority"); p != m.end() && p->is_number_integer()) {
        if (p->is_number_unsigned()) {
          const auto v = p->get<std::uint64_t>();
          if (v <= static_cast<std::uint64_t>(INT64_MAX)) e.priority = static_cast<std::int64_t>(v);
        } else {
          e.priority = p->get<std::int64_t>();
        }
      }
      entries.push_back(std::move(e));
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.priority < b.priority; });
  std::vector<ChannelModel> out{{"", "Default", "The model set in your Codex config"}};
  for (auto& e : entries) out.push_back(std::move(e.model));
  return out;
}

std::expected<std::string, std::string> test_model(Channel c, const fs::path& exe, std::string_view model,
                                                   const fs::path& workdir) {
  (void)safe_file::private_folder(workdir);
  Command cmd = command(exe, c);
  cmd.cwd = workdir;
  if (c == Channel::Claude) {
    cmd.args = {"-p", "--output-format", "json", "--no-session-persistence", "--tools", ""};
  } else {
    cmd.args = {"exec", "--json", "--skip-git-repo-check", "--ephemeral", "-s", "read-only"};
  }
  if (!model.empty()) {
    cmd.args.emplace_back(c == Channel::Claude ? "--model" : "-m");
    cmd.args.emplace_back(model);
  }
  if (c == Channel::Codex) cmd.args.emplace_back("-");
  auto ran = run(cmd, "Reply with the single word OK.", std::chrono::seconds(120));
  if (!ran) return std::unexpected(ran.error());
  if (c == Channel::Claude) {
    auto value = parse_json(utf8::trim_spaces(ran->stdout_text));
    if (!value) return std::unexpected(tail(ran->stdout_text + "\n" + ran->stderr_text, 3));
    if (value->is_object() && value->value("is_error", json()) == json(true)) {
      auto r = value->find("result");
      return std::unexpected(r != value->end() && r->is_string() ? r->get<std::string>() : "error");
    }
    if (value->is_object()) {
      if (auto usage = value->find("modelUsage"); usage != value->end() && usage->is_object() && !usage->empty()) {
        std::vector<std::string> names;
        for (auto it = usage->begin(); it != usage->end(); ++it) names.push_back(it.key());
        std::sort(names.begin(), names.end());
        return "Works · " + fmt::format("{}", fmt::join(names, ", "));
      }
    }
    return std::string("Works");
  }
  CodexParser parser;
  std::optional<std::string> error;
  bool done = false;
  std::string_view rest(ran->stdout_text);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    for (auto& e : parser.line(rest.substr(0, nl))) {
      if (auto* err = std::get_if<ev::Error>(&e)) error = err->text;
      if (std::holds_alternative<ev::Done>(e)) done = true;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (error) return std::unexpected(*error);
  if (done) return std::string("Works");
  return std::unexpected(tail(ran->stderr_text, 3));
}

// ---------------------------------------------------------------------------------------------------------------
// Parsers.

std::string_view first_chars(std::string_view text, std::size_t chars) { return utf8::first_chars(text, chars); }

std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

std::string summary_of(std::string_view text) { return std::string(first_chars(first_line(text), 300)); }

namespace {

const json& member(const json& value, const char* name) {
  static const json null;
  if (!value.is_object()) return null;
  auto it = value.find(name);
  return it == value.end() ? null : *it;
}

std::optional<json> line_json(std::string_view text) {
  text = utf8::trim_spaces(text);
  if (text.empty()) return std::nullopt;
  return parse_json(text);
}

}  // namespace

std::vector<Ev> ClaudeParser::line(std::string_view text) {
  std::vector<Ev> out;
  auto parsed = line_json(text);
  if (!parsed) return out;
  const json& v = *parsed;
  const std::string type = s(v, "/type");
  if (type == "stream_event") {
    const json& e = member(v, "event");
    const std::string etype = s(e, "/type");
    if (etype == "content_block_start") {
      if (s(e, "/content_block/type") == "text" && text_seen_) out.push_back(ev::Text{"\n\n"});
    } else if (etype == "content_block_delta") {
      const std::string dtype = s(e, "/delta/type");
      if (dtype == "text_delta") {
        std::string t = s(e, "/delta/text");
        if (!t.empty()) {
          text_seen_ = true;
          out.push_back(ev::Text{std::move(t)});
        }
      } else if (dtype == "thinking_delta") {
        out.push_back(ev::Thinking{s(e, "/delta/thinking")});
      }
    }
  } else if (type == "assistant") {
    const json& content = member(member(v, "message"), "content");
    if (content.is_array()) {
      for (const json& block : content) {
        if (s(block, "/type") != "tool_use") continue;
        const std::string name = s(block, "/name");
        if (name.starts_with("mcp__plenk__")) out.push_back(ev::OwnTool{});
        else out.push_back(ev::ToolStart{s(block, "/id"), name, member(block, "input")});
      }
    }
  } else if (type == "user") {
    const json& content = member(member(v, "message"), "content");
    if (content.is_array()) {
      for (const json& block : content) {
        if (s(block, "/type") != "tool_result") continue;
        const json& c = member(block, "content");
        std::string result;
        if (c.is_string()) {
          result = c.get<std::string>();
        } else if (c.is_array()) {
          for (std::size_t i = 0; i < c.size(); ++i) {
            if (i > 0) result += ' ';
            result += s(c[i], "/text");
          }
        }
        const bool is_error = member(block, "is_error") == json(true);
        out.push_back(ev::ToolDone{s(block, "/tool_use_id"), summary_of(result), !is_error});
      }
    }
  } else if (type == "system") {
    if (s(v, "/subtype") == "init") {
      if (const json& id = member(v, "session_id"); id.is_string()) out.push_back(ev::Session{id.get<std::string>()});
      if (const json& servers = member(v, "mcp_servers"); servers.is_array()) {
        for (const json& server : servers) {
          if (s(server, "/name") != "plenk") continue;
          const std::string st = s(server, "/status");
          if (st == "failed")
            out.push_back(ev::Error{
                fmt::format("The drawing tools did not connect to Claude Code (MCP status: {}).", st)});
          break;
        }
      }
    }
  } else if (type == "result") {
    const json& usage = member(v, "usage");
    out.push_back(ev::Usage{u(usage, "/input_tokens") + u(usage, "/cache_read_input_tokens") +
                                u(usage, "/cache_creation_input_tokens"),
                            u(usage, "/output_tokens")});
    const std::string subtype = s(v, "/subtype");
    if (member(v, "is_error") == json(true) || subtype.starts_with("error")) {
      std::string message = s(v, "/result");
      if (message.empty()) {
        const json& errors = member(v, "errors");
        std::vector<std::string> parts;
        if (errors.is_array())
          for (const json& e : errors)
            if (e.is_string()) parts.push_back(e.get<std::string>());
        if (!parts.empty()) {
          message = fmt::format("{}", fmt::join(parts, "; "));
        } else {
          message = subtype;
          std::replace(message.begin(), message.end(), '_', ' ');
        }
      }
      out.push_back(ev::Error{"Claude Code: " + message});
    }
    out.push_back(ev::Done{});
  }
  return out;
}

std::optional<std::string> CodexParser::item_text(const json& item) {
  const std::string id = s(item, "/id");
  const std::string text = s(item, "/text");
  std::size_t& count = emitted_[id];
  const std::size_t sent = count;
  if (sent >= text.size()) return std::nullopt;
  if ((static_cast<unsigned char>(text[sent]) & 0xC0) == 0x80) return std::nullopt;
  std::string part = text.substr(sent);
  count = text.size();
  if (sent == 0 && text_seen_ && s(item, "/type") == "agent_message") return "\n\n" + part;
  return part;
}

std::vector<Ev> CodexParser::line(std::string_view text) {
  std::vector<Ev> out;
  auto parsed = line_json(text);
  if (!parsed) return out;
  const json& v = *parsed;
  const std::string type = s(v, "/type");
  const json& item = member(v, "item");
  if (type == "thread.started") {
    if (const json& id = member(v, "thread_id"); id.is_string()) out.push_back(ev::Session{id.get<std::string>()});
  } else if (type == "turn.completed") {
    finished_ = true;
    out.push_back(ev::Usage{u(v, "/usage/input_tokens"), u(v, "/usage/output_tokens")});
    out.push_back(ev::Done{});
  } else if (type == "turn.failed") {
    finished_ = true;
    std::string message = s(v, "/error/message");
    if (message.empty()) message = last_error_.value_or("the turn failed");
    last_error_.reset();
    out.push_back(ev::Error{"Codex: " + message});
    out.push_back(ev::Done{});
  } else if (type == "error") {
    std::string message = s(v, "/message");
    last_error_ = message;
    if (!finished_ && lower(message).find("not logged in") != std::string::npos)
      out.push_back(ev::Error{"Codex: " + message});
  } else if (type == "item.started" || type == "item.updated" || type == "item.completed") {
    const std::string itype = s(item, "/type");
    const std::string id = s(item, "/id");
    const bool started = type == "item.started";
    const bool completed = type == "item.completed";
    const auto done = [&] {
      const std::string st = s(item, "/status");
      const json& code = member(item, "exit_code");
      const bool code_ok = !code.is_number_integer() || code.get<std::int64_t>() == 0;
      out.push_back(ev::ToolDone{id, summary_of(s(item, "/aggregated_output")), st != "failed" && code_ok});
    };
    if (itype == "reasoning") {
      if (auto t = item_text(item)) out.push_back(ev::Thinking{std::move(*t)});
    } else if (itype == "agent_message") {
      if (auto t = item_text(item)) {
        text_seen_ = true;
        out.push_back(ev::Text{std::move(*t)});
      }
    } else if (itype == "mcp_tool_call") {
      if (s(item, "/server") == "plenk") {
        if (started) out.push_back(ev::OwnTool{});
      } else if (started) {
        out.push_back(ev::ToolStart{id, fmt::format("{}.{}", s(item, "/server"), s(item, "/tool")),
                                    member(item, "arguments")});
      } else if (completed) {
        done();
      }
    } else if (itype == "command_execution" || itype == "web_search" || itype == "file_change") {
      if (started) {
        if (itype == "command_execution")
          out.push_back(ev::ToolStart{id, "shell", json{{"command", s(item, "/command")}}});
        else
          out.push_back(ev::ToolStart{id, itype, nullptr});
      } else if (completed) {
        done();
      }
    }
  }
  return out;
}

std::unique_ptr<Parser> make_parser(Channel c) {
  if (c == Channel::Claude) return std::make_unique<ClaudeParser>();
  return std::make_unique<CodexParser>();
}

}  // namespace plenk::channel
