#pragma once
// A benchmark's side of a `plenk mcp` session: its requests and answers, the view a call opened, and the server's
// time and peak memory. Whatever goes wrong ends the benchmark, saying what (a figure of a failed session means
// nothing).

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mcp_child.hpp"

namespace plenk::bench {

using Clock = std::chrono::steady_clock;

inline double since_ms(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A fresh copy of the drawing `source` as `name` in `folder`, alone there: what a session of one run works on.
inline std::filesystem::path fresh_copy(const std::filesystem::path& source, const std::filesystem::path& folder,
                                        const std::string& name) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::filesystem::path pdf = folder / name;
    std::filesystem::copy_file(source, pdf);
    return pdf;
}

// The peak memory of the running process `pid` so far, in megabytes (VmHWM).
inline double peak_mb(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// The server's answer to `request` (waiting up to ten minutes for it).
inline nlohmann::json answered(test::McpChild& server, const nlohmann::json& request) {
    if (!server.send(request.dump())) {
        std::fprintf(stderr, "bench: plenk mcp took no request\n%s", server.err().c_str());
        std::exit(1);
    }
    auto line = server.read_line(std::chrono::minutes(10));
    if (!line) {
        std::fprintf(stderr, "bench: plenk mcp gave no answer\n%s", server.err().c_str());
        std::exit(1);
    }
    return nlohmann::json::parse(*line);
}

// The session's opening (initialize), answered.
inline void initialized(test::McpChild& server) {
    (void)answered(server, {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", nlohmann::json::object()}});
}

// The request of the tool `name` with `arguments`.
inline nlohmann::json call(int id, const std::string& name, nlohmann::json arguments) {
    return {{"jsonrpc", "2.0"},
            {"id", id},
            {"method", "tools/call"},
            {"params", {{"name", name}, {"arguments", std::move(arguments)}}}};
}

// The id of the view that the answer `view` of a view call opened ("View <id> ...").
inline std::string view_id(const nlohmann::json& view) {
    std::string id;
    for (const auto& c : view["result"]["content"]) {
        if (c.value("type", "") != "text") continue;
        const std::string text = c["text"];
        if (text.rfind("View ", 0) == 0) id = text.substr(5, text.find(' ', 5) - 5);
    }
    if (id.empty()) {
        std::fprintf(stderr, "bench: no view id in %s\n", view.dump().substr(0, 2000).c_str());
        std::exit(1);
    }
    return id;
}

// The answer `answer` of the tool `tool`, which must have done its work.
inline void succeeded(const char* tool, const nlohmann::json& answer) {
    if (answer["result"].value("isError", true)) {
        std::fprintf(stderr, "bench: %s failed: %s\n", tool, answer.dump().substr(0, 2000).c_str());
        std::exit(1);
    }
}

// Ends the session, which must end well.
inline void finished(test::McpChild& server) {
    if (server.finish() != 0) {
        std::fprintf(stderr, "bench: plenk mcp failed\n%s", server.err().c_str());
        std::exit(1);
    }
}

}  // namespace plenk::bench
