// What a running agent turn and whoever started it share: the turn's events, the handle the
// starter keeps, and the inputs of a built-in agent turn.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/channel.hpp"
#include "core/shared_doc.hpp"

namespace plenk::agent {

// A small RGBA picture of a tool's first image, 4 bytes per pixel, row by row.
struct Thumb {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

namespace ev {
struct Text {
  std::string text;
};
struct Thinking {
  std::string text;
};
struct ToolStart {
  std::string id;
  std::string name;
  nlohmann::json args;
};
struct ToolDone {
  std::string id;
  std::string name;
  std::string summary;
  bool ok = true;
  std::optional<Thumb> thumb;
};
struct Viewport {
  std::uint32_t page = 1;
  double x = 0, y = 0, w = 1, h = 1;
  std::string label;
};
struct Changed {};
struct Usage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
};
struct Error {
  std::string text;
};
struct Done {
  std::uint32_t steps = 0;
};
}  // namespace ev

// One event of a running turn; the order of the alternatives is part of the contract.
using AgentEvent = std::variant<ev::Text, ev::Thinking, ev::ToolStart, ev::ToolDone, ev::Viewport,
                                ev::Changed, ev::Usage, ev::Error, ev::Done>;

using EventSender = Sender<AgentEvent>;
using EventReceiver = Receiver<AgentEvent>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// What the starter of a turn keeps. Dropping it only stops listening: the turn runs to its end.
struct TurnHandle {
  EventReceiver events;
  CancelFlag cancel_flag = std::make_shared<std::atomic<bool>>(false);

  // Asks the turn to stop and returns at once.
  void cancel() const {
    if (cancel_flag) cancel_flag->store(true, std::memory_order_relaxed);
  }
};

// The model endpoint of a turn.
struct ProviderConfig {
  std::string base_url;
  std::string model;
  std::optional<std::string> api_key;
  std::uint32_t context_tokens = 0;
  bool vision = false;
};

// What a model server can make a turn hold, and how long its stream may go on without adding to
// the reply. Far above anything a working model sends: only a broken or hostile server meets them.
struct ModelLimits {
  std::size_t text = std::size_t{4} << 20;       // a reply's text, and apart from it its reasoning, in bytes
  std::size_t arguments = std::size_t{1} << 20;  // one tool call's name and arguments
  std::size_t calls = std::size_t{8} << 20;      // the names and arguments of all tool calls of a reply
  std::size_t tool_calls = 128;                  // the tool calls of one reply
  std::chrono::milliseconds stall{std::chrono::minutes(10)};  // a stream that adds nothing for this long has stalled
  std::size_t turn = std::size_t{32} << 20;      // the text one turn adds to the conversation (replies and results)
};

// A page-fraction rectangle of what the viewer shows.
struct ViewRegion {
  double x = 0, y = 0, w = 1, h = 1;
};

// The inputs of one built-in agent turn.
struct AgentContext {
  std::optional<ViewRegion> viewer_region;
  std::string pdf_path;
  std::vector<std::string> selected_ids;
  ProviderConfig provider;
  std::uint32_t page = 1;
  SharedDoc document;
  ModelLimits limits{};
};

// Lets local models think in streamed requests (process-wide, off at start).
void set_local_thinking(bool on);
[[nodiscard]] bool local_thinking();

// True when the base URL names this computer (a plain substring test on the lower-cased text).
[[nodiscard]] bool is_local_endpoint(std::string_view base_url);

// The model ids an OpenAI-compatible endpoint lists, or an error text (see llm::models).
std::expected<std::vector<std::string>, std::string> probe_models(std::string_view base_url,
                                                                  const std::optional<std::string>& api_key);

}  // namespace plenk::agent
