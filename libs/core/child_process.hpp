#pragma once
// Starting child programs (llama-server, the outside agent tools, the small commands they need): each leads a
// process group of its own, gets an environment without this program's secrets, and is killed by the system
// when this program ends, however it ends (a crash or kill -9 too).

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plenk::child {

// Which inherited variables a child is not given.
enum class Secrets {
    // This program's own: the agent's API key and the tool port's token. For programs that sign in with the
    // user's other credentials (an outside agent tool).
    Ours,
    // Also every variable whose name says it holds a credential (…KEY…, …TOKEN…, …SECRET…, …PASSWORD…, …PASSWD…,
    // …CREDENTIAL…, …AUTH…). For programs that need none (llama-server).
    Any,
};

// True when a child given `drop` is not given the variable `name`.
[[nodiscard]] bool withheld(std::string_view name, Secrets drop);

// This process's environment without what `drop` withholds and without the names in `set`, then `set`, as
// "NAME=value" entries.
[[nodiscard]] std::vector<std::string> environment(Secrets drop,
                                                   const std::vector<std::pair<std::string, std::string>>& set = {});

struct Spec {
    std::filesystem::path program;
    std::vector<std::string> args;  // after the program's own name
    std::vector<std::string> env;   // the whole environment, "NAME=value"
    std::optional<std::filesystem::path> cwd;
    // Descriptors the child gets as its standard input, output and error; -1 gives it /dev/null. They stay the
    // caller's to close.
    int in = -1, out = -1, err = -1;
};

// Starts the program as the leader of a new process group (its id is the child's process id), with no signal
// blocked or ignored. The system sends the child SIGKILL when this process ends: the parent-death signal follows
// the thread that forked, so children are forked from one thread that lives as long as the process. The error
// is the number of the failed fork, chdir or exec.
std::expected<pid_t, int> start(const Spec& spec);

}  // namespace plenk::child
