#pragma once
// Runs a local model with llama.cpp's llama-server as a supervised child process on the loopback address.

#include "models/fit.hpp"
#include "models/store.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plenk::models {

struct ServerState {
    enum class Kind { Starting, Ready, Failed, Stopped };
    Kind kind = Kind::Starting;
    std::string failure;  // Failed: how the child ended, with its last output lines

    static ServerState starting() { return {Kind::Starting, {}}; }
    static ServerState ready() { return {Kind::Ready, {}}; }
    static ServerState failed(std::string text) { return {Kind::Failed, std::move(text)}; }
    static ServerState stopped() { return {Kind::Stopped, {}}; }

    /// "Starting", "Ready", "Stopped", or Failed("...") with the text as a quoted, escaped literal.
    std::string debug_text() const;
    bool operator==(const ServerState&) const = default;
};

struct ServerOptions {
    std::uint32_t parallel = 1;
    bool reasoning = false;
    /// The llama-server program to run; none: the first of `server::candidates()` that exists.
    std::optional<std::filesystem::path> exe;
};

class LlamaServer {
public:
    static constexpr std::size_t kLogLines = 400;

    static std::expected<LlamaServer, std::string> start(const InstalledModel& model, std::uint32_t context,
                                                         KvCacheType cache);
    static std::expected<LlamaServer, std::string> start_with(const InstalledModel& model, std::uint32_t context,
                                                              KvCacheType cache, ServerOptions options);

    LlamaServer(LlamaServer&& other) noexcept;
    LlamaServer& operator=(LlamaServer&& other) noexcept;
    LlamaServer(const LlamaServer&) = delete;
    LlamaServer& operator=(const LlamaServer&) = delete;
    ~LlamaServer();

    /// The current state, after looking whether the child has exited and, while starting, whether it answers.
    ServerState state();
    /// The state once it is no longer Starting, or Starting when the time-out passed.
    ServerState wait_ready(std::chrono::milliseconds timeout);
    /// Ends the child's whole process group: SIGTERM, then SIGKILL after 5 s.
    void stop();

    std::string base_url() const;
    std::string model_id() const { return model_id_; }
    std::uint16_t port() const { return port_; }
    /// The child's process id (its process group id too), or none once it is gone.
    std::optional<pid_t> pid() const;
    std::vector<std::string> log_tail(std::size_t n) const;

    struct Log;
    struct StateSlot;

private:
    LlamaServer() = default;

    std::string model_id_;
    std::optional<pid_t> child_;
    std::shared_ptr<Log> log_;
    std::shared_ptr<StateSlot> state_;
    std::uint16_t port_ = 0;
};

namespace server {

/// The llama-server the user chose (the desktop program's preferences), looked at before every other place.
/// Any thread may call it: the choice is kept here under a lock, never in the process environment, which
/// other threads may be reading at the same time. An empty path forgets the choice.
void set_preferred(const std::filesystem::path& exe);
std::optional<std::filesystem::path> preferred();

/// Where llama-server is looked for, in order: `exe` when given, the preferred one, PLENK_LLAMA_SERVER, beside
/// this program, the usual install folders and the PATH.
std::vector<std::filesystem::path> candidates(const std::optional<std::filesystem::path>& exe = std::nullopt);
/// The first candidate that is a regular file.
std::optional<std::filesystem::path> find_llama_server(const std::optional<std::filesystem::path>& exe = std::nullopt);
/// The arguments llama-server is started with.
std::vector<std::string> command_line(const InstalledModel& model, std::uint32_t context, KvCacheType cache,
                                      ServerOptions options, std::uint16_t port);

}  // namespace server
}  // namespace plenk::models
