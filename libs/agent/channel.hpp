// Outside agent tools (Claude Code and Codex): where they live, how a child run of one is started
// and bounded, whether it is installed and signed in, which models it offers, and the parsers of
// their JSON event streams.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/child_process.hpp"

namespace plenk::channel {

using nlohmann::json;

// ---------------------------------------------------------------------------------------------------------------
// The tools.

enum class Channel { Claude, Codex };

// "claude" / "codex": the settings key, the model key prefix and the chat link's channel.
[[nodiscard]] std::string_view key(Channel c);
// The program name searched for.
[[nodiscard]] std::string_view program(Channel c);
// "Claude Code" / "Codex".
[[nodiscard]] std::string_view display_name(Channel c);
// Exactly "claude" or "codex"; anything else none.
[[nodiscard]] std::optional<Channel> from_key(std::string_view key);

// The text at a JSON pointer; empty when absent or not a string.
[[nodiscard]] std::string s(const json& value, const char* pointer);
// The unsigned integer at a JSON pointer; 0 when absent or not an unsigned integer.
[[nodiscard]] std::uint64_t u(const json& value, const char* pointer);

// ---------------------------------------------------------------------------------------------------------------
// Child processes. Every child leads a process group of its own, so that ending it also ends
// whatever it started (the bridge relay of a turn, for one); it gets the variables of the environment
// that the tool reads (an allow list) and is killed when this program ends, however it ends
// (core/child_process.hpp).

// A prepared child command: program, arguments, added environment and working folder.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the inherited environment
  std::optional<std::filesystem::path> cwd;
  child::Allow allow;  // what of the inherited environment the child gets besides what every child gets
};

// A started child with pipes on its standard input, output and error.
class Child {
 public:
  static std::expected<Child, std::string> start(const Command& command);

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the process group of a child still running and reaps it.
  ~Child();

  [[nodiscard]] pid_t pid() const { return pid_; }
  int in = -1, out = -1, err = -1;  // owned; -1 once closed

  // Writes the bytes to standard input (errors ignored) and closes it.
  void feed(std::string_view input);
  // True once the child has exited (it is not reaped yet, so its group id stays its own).
  [[nodiscard]] bool exited() const;
  // Kills the child's whole process group.
  void kill_group() const;
  // Waits for the child, kills what is left of its group, reaps it; the exit code when it exited
  // normally, none when a signal ended it or it could not be waited for.
  std::optional<int> wait();

 private:
  void close_fds();
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// What one finished child run produced.
struct Ran {
  std::string stdout_text;
  std::string stderr_text;
  bool ok = false;  // exited normally with status 0
};

// Folders searched for the tools, in order, without duplicates; empty and relative PATH entries are left out.
[[nodiscard]] std::vector<std::filesystem::path> search_dirs();
// The tool's executable, or none.
[[nodiscard]] std::optional<std::filesystem::path> find_exe(Channel c);
// What the tool is documented to read from the environment besides what every child gets: its settings and
// sign-in, the clouds it can run on, proxies and certificates, and the Node.js installations it runs from; for
// Codex also the variables that its configuration names as a provider's key (`env_key`).
[[nodiscard]] child::Allow environment_of(Channel c);
// A command for the executable with PATH set to its own folder and the search folders, given what `c` reads of
// the environment (without a tool, only what every child gets).
[[nodiscard]] Command command(const std::filesystem::path& exe, std::optional<Channel> c = std::nullopt);
// Runs the command with the input on standard input; "timed out after {}s" once the time-out has
// passed (the child's group is killed first); a start failure's text.
std::expected<Ran, std::string> run(const Command& command, std::string_view input, std::chrono::seconds timeout);
// The executable answers "--version" within 8 s with some text.
[[nodiscard]] bool runs(const std::filesystem::path& exe, std::optional<Channel> c = std::nullopt);
// The last n non-blank lines of a text, joined with a line feed.
[[nodiscard]] std::string tail(std::string_view text, std::size_t n);

enum class Tri { Unknown, Yes, No };

struct ChannelStatus {
  std::optional<std::string> path;
  std::optional<std::string> version;
  std::optional<std::string> account;
  std::optional<std::string> error;
  Tri logged_in = Tri::Unknown;
};

struct ChannelModel {
  std::string id;  // empty: the tool's default, no model option passed
  std::string name;
  std::string description;
  bool operator==(const ChannelModel&) const = default;
};

[[nodiscard]] ChannelStatus status(Channel c);
// Status of an executable already found (no search).
[[nodiscard]] ChannelStatus status_of(Channel c, const std::filesystem::path& exe);
std::expected<std::vector<ChannelModel>, std::string> models(Channel c, const std::filesystem::path& exe);
// Sends one short prompt to the model; "Works" (with the models used, for Claude Code) or the error.
std::expected<std::string, std::string> test_model(Channel c, const std::filesystem::path& exe, std::string_view model,
                                                   const std::filesystem::path& workdir);

// ---------------------------------------------------------------------------------------------------------------
// Event parsers: one JSON line of a tool's output becomes zero or more events.

namespace ev {
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Thinking {
  std::string text;
  bool operator==(const Thinking&) const = default;
};
struct Session {
  std::string id;
  bool operator==(const Session&) const = default;
};
struct OwnTool {
  bool operator==(const OwnTool&) const = default;
};
struct ToolStart {
  std::string id;
  std::string name;
  json input;
  bool operator==(const ToolStart&) const = default;
};
struct ToolDone {
  std::string id;
  std::string summary;
  bool ok = true;
  bool operator==(const ToolDone&) const = default;
};
struct Usage {
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
  bool operator==(const Usage&) const = default;
};
struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};
struct Done {
  bool operator==(const Done&) const = default;
};
}  // namespace ev

using Ev = std::variant<ev::Text, ev::Thinking, ev::Session, ev::OwnTool, ev::ToolStart, ev::ToolDone, ev::Usage,
                        ev::Error, ev::Done>;

// The first `chars` characters (not bytes) of a text.
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t chars);
// The first line of a text, without a carriage return before its line feed.
[[nodiscard]] std::string_view first_line(std::string_view text);
// Names the calling thread (at most 15 bytes show).
void name_this_thread(const char* name);

// The first line of a text (without a carriage return before its line feed), cut to 300 characters.
[[nodiscard]] std::string summary_of(std::string_view text);

class Parser {
 public:
  virtual ~Parser() = default;
  virtual std::vector<Ev> line(std::string_view text) = 0;
};

class ClaudeParser final : public Parser {
 public:
  std::vector<Ev> line(std::string_view text) override;

 private:
  bool text_seen_ = false;
};

class CodexParser final : public Parser {
 public:
  std::vector<Ev> line(std::string_view text) override;
  // The part of an item's text not emitted yet, or none.
  std::optional<std::string> item_text(const json& item);

 private:
  std::optional<std::string> last_error_;
  std::map<std::string, std::size_t> emitted_;
  bool text_seen_ = false;
  bool finished_ = false;
};

[[nodiscard]] std::unique_ptr<Parser> make_parser(Channel c);

}  // namespace plenk::channel
