// A "plenk mcp" server on a drawing, a real process spoken to line by line: the other program beside the window.
#pragma once

#include "plenk_build_paths.hpp"
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child.hpp"

namespace plenk::test {

// Each object owns one child process and carries on one exchange at a time: call sends a JSON line
// to the child's stdin and blocks until a line comes back, and add_marks is two such calls in a
// row. Bytes read past a newline stay in buffer_ for the next call.
class Server {
public:
    explicit Server(const std::filesystem::path& pdf) : child_(spec(pdf)) {}

    nlohmann::json call(const std::string& name, const nlohmann::json& arguments) {
        // The id rises with each request, but call takes the next full line as the answer without
        // comparing ids, so it relies on one line per request, in order.
        const nlohmann::json request = {{"jsonrpc", "2.0"},
                                        {"id", ++id_},
                                        {"method", "tools/call"},
                                        {"params", {{"name", name}, {"arguments", arguments}}}};
        child_.write_stdin(request.dump() + "\n");
        // The deadline is set once, so all partial reads of one answer share the 60 seconds.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            // The buffer is searched before polling, because an earlier read may already have
            // brought the whole line.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                const nlohmann::json reply = nlohmann::json::parse(buffer_.substr(0, nl));
                buffer_.erase(0, nl + 1);
                return reply["result"];
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{child_.stdout_fd(), POLLIN, 0};
            // The time left is tested first, since poll takes a negative timeout as waiting
            // without end.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char chunk[65536];
            const ssize_t n = ::read(child_.stdout_fd(), chunk, sizeof chunk);
            if (n <= 0) break;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        ADD_FAILURE() << "no answer from plenk mcp: " << child_.read_stderr();
        return nlohmann::json::object();
    }

    // Two marks `side` wide on `page` at (x, y) in page fractions, in the takeoff item `category`; how many it
    // acknowledged.
    int add_marks(std::uint32_t page, double x, double y, double side = 0.015, const std::string& category = "Agent") {
        const nlohmann::json view = call("view", {{"page", page}});
        std::smatch m;
        const std::string caption = view["content"][1]["text"];
        if (!std::regex_search(caption, m, std::regex(R"(View (v\d+) · .*· (\d+)x(\d+) px\.)"))) {
            ADD_FAILURE() << caption;
            return 0;
        }
        const double w = std::stod(m[2]), h = std::stod(m[3]);
        // With x 0.1, side 0.015 and w 1000 the boxes span 100 to 115 and 130 to 145, one side
        // apart.
        const nlohmann::json boxes = {{x * w, y * h, (x + side) * w, (y + side) * h},
                                      {(x + 2 * side) * w, y * h, (x + 3 * side) * w, (y + side) * h}};
        const nlohmann::json r =
            call("add_marks", {{"view", std::string(m[1])}, {"boxes", boxes}, {"category", category}});
        std::smatch added;
        const std::string text = r["content"][0]["text"];
        // A reply without isError counts as an error.
        if (r.value("isError", true) || !std::regex_search(text, added, std::regex(R"(^Added (\d+) pending mark)"))) {
            ADD_FAILURE() << text;
            return 0;
        }
        return std::stoi(added[1]);
    }

    int finish() {
        // Closing stdin gives the server its end of input, so this must come before the wait.
        child_.close_stdin();
        return child_.wait(std::chrono::seconds(30)).value_or(-1);
    }

private:
    static ChildSpec spec(const std::filesystem::path& pdf) {
        ChildSpec s;
        s.argv = {PLENK_CLI_PATH, "mcp", pdf.string()};
        return s;
    }
    Child child_;
    std::string buffer_;
    int id_ = 0;
};

}  // namespace plenk::test
