#pragma once
// Child processes: started with their output on pipes, optionally as leader of a process group of their own.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace plenk::models::process {

struct Child {
    pid_t pid = -1;
    int out = -1;  // read ends of the child's standard output and standard error
    int err = -1;
};

/// Starts the program with standard input on /dev/null and its output on two pipes. With `own_group` the child
/// leads a new process group, whose id is its process id. The error is the system's text.
std::expected<Child, std::string> spawn(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                        bool own_group);

struct Output {
    std::string out;
    std::string err;
};

/// Runs the program to its end and returns what it wrote; nothing when it cannot be started or is still
/// running at the time-out (it is then killed with its process group).
std::optional<Output> capture(const std::filesystem::path& exe, const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout);

/// "exit status: 3", "signal: 9 (SIGKILL)".
std::string describe_status(int wait_status);

}  // namespace plenk::models::process
