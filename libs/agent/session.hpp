// One conversation between the estimator and the agent about one drawing: its messages, the
// summary standing in for trimmed turns, token counters and the link to an outside agent tool's
// own conversation; its chat-file form, the message list sent to a chat server, the token
// estimate and the rows the agent panel shows.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/llm.hpp"

namespace plenk::session {

// PNG bytes shared between copies of a session.
using Png = std::shared_ptr<const std::vector<std::uint8_t>>;

// One image a tool returned, held in memory only.
struct ToolImage {
  std::string caption;
  Png png;
};

// The outside agent tool's conversation a chat continues.
struct ExternalThread {
  std::string channel;  // "claude" or "codex"
  std::string id;
  bool operator==(const ExternalThread&) const = default;
};

namespace msg {
struct User {
  std::string text;
  std::optional<std::string> context;  // the viewer line of the moment
};
struct Assistant {
  std::string text;
  std::string reasoning;
  std::vector<llm::ToolCall> tool_calls;
};
struct Tool {
  std::string call_id;
  std::string name;
  std::string text;  // the result as sent to the model
  std::vector<ToolImage> images;
  std::vector<std::string> image_captions;
  Png thumb;  // the small picture of the step; not stored in chat files
  bool ok = true;
};
}  // namespace msg

using Msg = std::variant<msg::User, msg::Assistant, msg::Tool>;

enum class Role { User, Assistant, Tool };

// One row of a stored conversation as the agent panel shows it.
struct TranscriptEntry {
  Role role = Role::User;
  std::string text;
  std::optional<std::string> tool;
  Png thumb;
  std::optional<bool> ok;
};

struct ChatSession {
  std::vector<Msg> messages;
  std::optional<std::string> summary;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::optional<ExternalThread> external;

  // The rows shown for the conversation, oldest first.
  [[nodiscard]] std::vector<TranscriptEntry> transcript() const;

  // The "messages" array of a chat-completions request: the system message, the conversation,
  // and the newest tool images (when the model has vision) in one user message after each run
  // of tool results.
  [[nodiscard]] nlohmann::json api_messages(std::string_view system_prompt, std::string_view model,
                                            bool vision) const;

  // The chat-file form: compact JSON, keys in field order; images and thumbnails are left out.
  [[nodiscard]] std::string to_json() const;
  // Reads the chat-file form; any wrong type or missing required key makes the text unreadable.
  static std::expected<ChatSession, std::string> from_json(std::string_view text);
};

// A session shared between the agent panel and a running turn.
struct GuardedSession {
  std::mutex mutex;
  ChatSession chat;
};
using SharedSession = std::shared_ptr<GuardedSession>;

// A rough token count of a chat-completions message list (bytes / 4, 1600 per image, 4 per message).
std::uint64_t estimate_tokens(const nlohmann::json& messages);

// How many of the newest tool images travel as pixels.
inline constexpr std::size_t kImagesInContext = 6;

}  // namespace plenk::session
