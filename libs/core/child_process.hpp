#pragma once
// Starting child programs (llama-server, the outside agent tools, the small commands they need): each leads a
// process group of its own, gets only the variables of the environment it needs (an allow list), and is killed by
// the system when this program ends, however it ends (a crash or kill -9 too).

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plenk::child {

// The variables of this program's environment that a child is given: what every child gets (`kCommon`), and those
// named in `names` or beginning with one of `prefixes`: what that child is documented to read. Nothing else is passed
// on: not this program's own secrets (the agent's API key, the tool port's token) and none of the user's variables
// that the child has no use for (keys and passwords of other programs among them).
struct Allow {
    std::vector<std::string> names;
    std::vector<std::string> prefixes;
};

// What every child gets: where programs and the home folder are, the user, the language (LANG, LANGUAGE, LC_*) and
// time zone, the user's folders (XDG_*), the temporary folder, the sanitizers' options of a test build, and the
// test suite's hooks (PLENK_TEST_*, never set in use).
extern const Allow kCommon;

// What a program with a window is given besides (a file dialog, the system launcher): the display, the session
// bus and the desktop's settings.
extern const Allow kDesktop;

// True when a child allowed `allow` is given the inherited variable `name`. Never for the variables that make a shell
// run code of their own choosing (BASH_ENV, ENV, exported bash functions BASH_FUNC_*), whatever `allow` says.
[[nodiscard]] bool passed(std::string_view name, const Allow& allow = {});

// This process's environment as far as `allow` passes it, without the names in `set`, then `set`, as "NAME=value"
// entries.
[[nodiscard]] std::vector<std::string> environment(const Allow& allow = {},
                                                   const std::vector<std::pair<std::string, std::string>>& set = {});

// The folders of PATH in order, each once, leaving out empty and relative entries: those would let the current
// folder decide which program runs.
[[nodiscard]] std::vector<std::filesystem::path> path_folders();

// The first regular file named `program` that may be run, in the folders of `path_folders`; none when there is none.
[[nodiscard]] std::optional<std::filesystem::path> find_program(std::string_view program);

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
