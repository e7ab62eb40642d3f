// The tool port: a loopback TCP listener through which an outside agent tool (by way of the bridge
// relay) reaches the drawing tools of one drawing. Every connection proves itself with the port's
// token on its first line, which the accepting thread reads, then speaks MCP line by line on a
// thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "agent/session.hpp"
#include "agent/tools/ctx.hpp"
#include "agent/tools/dispatch.hpp"
#include "core/shared_doc.hpp"

namespace plenk::channel {

// What a peer can make the port hold. A connection counts as waiting until its token line has come
// and as open once it proved itself; one without the token never takes the place of one with it.
struct PortLimits {
  // To send the token line: only against a peer that never does (a waiting one holds no thread, and a newer one
  // pushes it out), so far above what a relay takes between connecting and writing on a loaded machine.
  std::chrono::milliseconds token_timeout{30'000};
  std::size_t max_line = std::size_t{8} << 20;     // one message line, in bytes
  std::size_t max_connections = 16;                // open at once
  std::size_t max_waiting = 8;                     // waiting at once; a newer one pushes the oldest out
};

// What an attached outside-tool turn lends the port.
struct Link {
  agent::EventSender events;
  session::SharedSession session;
  agent::CancelFlag cancel;
  std::string model;
  std::optional<agent::ProviderConfig> vision;
  std::shared_ptr<std::mutex> text_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> text_so_far = std::make_shared<std::string>();
  std::uint32_t page = 1;

  // Takes the reply text streamed since the last tool call, leaving it empty.
  std::string take_text() const;
  void append_text(std::string_view text) const;
};

// Points the tool context at the link's turn: its events, cancel flag, page, vision model, model
// name (and with it the coordinate dialect) and the document's hidden layers.
void attach(tools::ToolCtx& ctx, const Link& link);

struct Shared {
  SharedDoc document;
  std::filesystem::path path;
  std::string token;
  PortLimits limits;

  std::mutex tool_ctx_mutex;
  std::optional<tools::ToolCtx> tool_ctx;
  std::mutex link_mutex;
  std::optional<Link> link;
  std::atomic<std::uint64_t> calls{0};
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> connections{0};
  // Runs one drawing tool: the dispatcher (a test puts in one that fails in ways no tool does yet).
  std::function<tools::Result<tools::ToolOutput>(tools::ToolCtx&, std::string_view, nlohmann::json)> run_tool =
      tools::call;

  // Serves one connection whose token line was taken, until it ends (takes ownership of the socket).
  void serve(int fd);
  // Runs one tool call for the attached turn; an MCP tool result. A tool that fails by throwing
  // (out of memory, no thread to be had) is that call's error, never the end of the program.
  nlohmann::json call(const std::string& name, const nlohmann::json& arguments);
  // Attaches a turn, replacing any earlier one.
  void attach_turn(Link link);
  // Detaches the turn.
  void end();
  // The tool list: the vision tools only while a turn with a vision model is attached.
  nlohmann::json list();
};

// A fresh token: 32 lower-case hexadecimal digits.
[[nodiscard]] std::string make_token();

class ToolHost {
 public:
  static std::expected<ToolHost, std::string> start(SharedDoc document, std::filesystem::path path,
                                                    PortLimits limits = {});
  ToolHost(ToolHost&& other) noexcept : port_(other.port_), shared_(std::move(other.shared_)) {}
  ToolHost& operator=(ToolHost&& other) noexcept;
  ToolHost(const ToolHost&) = delete;
  ToolHost& operator=(const ToolHost&) = delete;
  // Stops accepting; open connections go on until their peer closes.
  ~ToolHost();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "127.0.0.1:" and the port.
  [[nodiscard]] std::string addr() const;
  [[nodiscard]] const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  ToolHost() = default;
  void stop();
  std::uint16_t port_ = 0;
  std::shared_ptr<Shared> shared_;
};

}  // namespace plenk::channel
