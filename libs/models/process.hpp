#pragma once
// Child processes: started with their output on pipes, each as leader of a process group of its own, without
// credentials in their environment, and ended by the system with this program (core/child_process.hpp).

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

/// Starts the program with standard input on /dev/null and its output on two pipes. The child leads a new process
/// group, whose id is its process id. The error is the system's text.
std::expected<Child, std::string> spawn(const std::filesystem::path& exe, const std::vector<std::string>& args);

struct Output {
    std::string out;
    std::string err;
};

/// Runs the program to its end and returns what it wrote; nothing when it cannot be started or is still
/// running at the time-out (it is then killed with its process group).
std::optional<Output> capture(const std::filesystem::path& exe, const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout);

/// Ends a child's process group with async-signal-safe calls only, so that a signal handler may use it: SIGTERM to
/// the group, then SIGKILL when anything of it is left after `grace`; the leader is reaped unless someone else did.
void end_group(pid_t group, std::chrono::milliseconds grace) noexcept;

/// "exit status: 3", "signal: 9 (SIGKILL)".
std::string describe_status(int wait_status);

}  // namespace plenk::models::process
