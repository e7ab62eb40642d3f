// A running "plenk mcp" child process with pipes on its standard input and output: requests are
// written one line at a time and responses read back one line at a time, each read bounded by a
// time-out so that a silent server fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <sys/types.h>
#include <vector>

namespace plenk::test {

// This process's environment with variables set (a value) or removed (nullopt), as "NAME=value" entries.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes);

class McpChild {
public:
    // Starts `program` with `args` (e.g. {"mcp"}); standard error goes to a file read by err(). `become`, when
    // given, runs in the child before the program starts (to act as another user: system calls only); the child
    // ends at once when it fails.
    McpChild(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::optional<std::string>>& env = {},
             const std::function<bool()>& become = {});
    ~McpChild();
    McpChild(const McpChild&) = delete;
    McpChild& operator=(const McpChild&) = delete;

    // Writes the text as it is (add the line feed yourself); false when the child stopped reading.
    bool write(std::string_view text);
    // Writes `line` and a line feed.
    bool send(std::string_view line) { return write(std::string(line) + "\n"); }
    // The next line of standard output without its line feed; none at its end or after the time-out.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Sends a request and reads one line.
    std::optional<std::string> ask(std::string_view line) {
        if (!send(line)) return std::nullopt;
        return read_line();
    }
    // Stops reading standard output: the child's next write to it fails.
    void close_output();
    // Closes standard input, reads standard output to its end and waits for the exit status
    // (128 + signal when killed by one).
    int finish();
    // The same within `timeout`: none when the child has not ended by then (it is killed when this ends).
    std::optional<int> finish_within(std::chrono::milliseconds timeout);
    // What is left of standard output after finish(), unread by read_line.
    const std::string& rest() const { return buffer_; }
    // Standard error so far.
    std::string err() const;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::filesystem::path err_path_;
    std::string buffer_;
    int status_ = -1;
};

}  // namespace plenk::test
