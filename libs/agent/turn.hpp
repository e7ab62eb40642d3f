// The built-in agent: one turn of a chat model working on the open drawing through the drawing
// tools, on its own thread "plenk-agent", reported to the starter as AgentEvents.
//
// Locking: the turn takes the chat lock only for short sections (building the message list,
// appending a message, replacing the summary) and the document lock only to read the hidden
// layers and the page scale; the two are never held together, and neither is held while a model
// request runs. The tools lock the document themselves for each read or edit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "agent/session.hpp"
#include "core/shared_doc.hpp"
#include "pdf/lib.hpp"

namespace plenk::agent {

// How many model calls one turn may make.
inline constexpr std::uint32_t kStepLimit = 200;
// The longest tool result that reaches the chat and the model, in characters.
inline constexpr std::size_t kToolTextCap = 16000;
// The longer side of a step's thumbnail, in pixels.
inline constexpr std::uint32_t kThumbSide = 480;

// The notice that ends a turn at the step limit.
inline constexpr std::string_view kStepLimitNotice = "Stopped after 200 steps. Say \"continue\" to carry on.";

// Starts one turn of the built-in agent on its own thread and returns at once. The thread sends
// `Done` with the number of model calls that returned a reply when the turn is over.
TurnHandle start_turn(session::SharedSession chat, AgentContext context, std::string message);

// What the user is looking at, in one line: "[Viewer: page 2 of 5 · zoomed to ... ]".
// Locks the document briefly to read the page's scale.
std::string viewer_line(const SharedDoc& doc, const Drawing& drawing, std::uint32_t page,
                        const std::optional<ViewRegion>& region, const std::vector<std::string>& selected);

// The result text cut to 16,000 characters with a note when it is longer.
std::string clip_tool_text(std::string text);

// A tool render's thumbnail: RGBA pixels for the step event and the same picture as PNG for the
// chat. None when the bytes are no image.
struct StepThumb {
  Thumb rgba;
  std::vector<std::uint8_t> png;
};
std::optional<StepThumb> thumb(std::span<const std::uint8_t> png);

// The system prompt for a drawing with `pages` pages whose file is named `file_name`.
std::string system_prompt(std::string_view file_name, std::uint32_t pages, bool vision);

// The drawing tools as a chat-completions "tools" list.
nlohmann::json tool_list();

// Thresholds of context trimming for a model window of `context_tokens`.
struct TrimLimits {
  std::uint64_t threshold = 0;  // start summarising above this many tokens
  std::uint64_t keep = 0;       // tokens of the newest messages kept whole
};
TrimLimits trim_limits(std::uint32_t context_tokens);

// Where a summary cuts the conversation: the index of the first message kept, or none when
// nothing can be summarised.
std::optional<std::size_t> summary_cut(const std::vector<session::Msg>& messages, std::uint64_t keep);

// The text the summary request is asked to summarise: the earlier summary, then the messages
// before the cut.
std::string summary_transcript(const std::optional<std::string>& earlier, std::span<const session::Msg> messages);

}  // namespace plenk::agent
