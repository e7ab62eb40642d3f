// One agent turn run inside an outside agent tool (Claude Code or Codex): the tool runs as a child
// process, reaches the drawing tools through the bridge relay and the drawing's tool port, and its
// JSON event stream becomes the turn's events and chat messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.hpp"
#include "agent/channel.hpp"
#include "agent/session.hpp"
#include "agent/tool_host.hpp"

namespace plenk::channel {

// The inputs of one outside-tool turn.
struct ChannelTurn {
  std::optional<agent::ViewRegion> viewer;
  std::filesystem::path exe;
  std::string model;  // empty: the tool's default
  std::filesystem::path workdir;
  std::vector<std::string> selected;
  std::optional<agent::ProviderConfig> vision;
  std::uint32_t page = 1;
  Channel channel = Channel::Claude;
  // The longest a run of the tool may take before it is ended with its process group.
  std::chrono::seconds limit{4 * 3600};
};

// What the tool needs to start the bridge relay. The token itself stays in a private file.
struct Bridge {
  std::filesystem::path exe;
  std::string addr;
  std::filesystem::path token_file;
};

// The token in a file readable only by this user, in a folder of its own; both go with the object.
// The folder also holds a file "lock" that the object keeps locked: a folder whose lock nobody holds
// was left by a program that could not clean up (killed with kill -9), and the next `write` of any
// program removes it.
class TokenFile {
 public:
  static std::expected<TokenFile, std::string> write(std::string_view token);
  TokenFile(TokenFile&& other) noexcept
      : dir_(std::exchange(other.dir_, {})), lock_(std::exchange(other.lock_, -1)) {}
  TokenFile& operator=(TokenFile&&) = delete;
  TokenFile(const TokenFile&) = delete;
  ~TokenFile();
  [[nodiscard]] std::filesystem::path path() const { return dir_ / "token"; }

  // Removes the folders of every token file of this process that is still there, for a program that ends without
  // dropping them (a turn still running when the window closes, or is told to end by SIGTERM or SIGINT).
  static void remove_all();

 private:
  explicit TokenFile(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
  int lock_ = -1;
};

// The arguments and added environment of one run of the tool.
struct CliCall {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};
[[nodiscard]] CliCall cli_call(const ChannelTurn& turn, const Bridge& bridge, std::string_view system_prompt,
                               const std::optional<std::string>& resume);

// Text as a TOML basic string (a JSON string literal).
[[nodiscard]] std::string toml_str(std::string_view text);

// The "<earlier_in_this_chat>" block of the first `count` messages; empty when there is nothing.
[[nodiscard]] std::string transcript_block(const session::ChatSession& chat, std::size_t count);

// The system prompt of a turn in the tool.
[[nodiscard]] std::string system_prompt(Channel c, std::string_view file_name, int page_count, bool vision);

// Starts the turn on its own thread; the handle receives its events, `Done` last.
agent::TurnHandle start_turn(const ToolHost& host, session::SharedSession session, ChannelTurn turn,
                             std::string message);

}  // namespace plenk::channel
