// Runs the built plenk program as a child process and collects its exit status, standard output and error.
#pragma once

#include "temp_dir.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <sys/types.h>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <cstdint>
#include <vector>

namespace plenk::test {

struct Outcome {
    int status = -1;  // exit status, or 128 + signal when killed by one
    bool timed_out = false;  // killed (SIGKILL) for running past RunOptions::time_limit
    std::string out;
    std::string err;
    bool paused = false;
};

struct RunOptions {
    // Variables set (a value) or removed (nullopt) in the child's environment.
    std::map<std::string, std::optional<std::string>> env;
    // When set, the child's standard output is a pipe whose reading end is closed after this many bytes were read
    // (0: closed before the child writes anything).
    std::optional<std::size_t> close_stdout_after;
    std::filesystem::path cwd;
    // Standard error goes into the same pipe as standard output (as with 2>&1); `err` stays empty.
    bool merge_stderr = false;
    // The largest file the child may write, in bytes (RLIMIT_FSIZE, as `ulimit -f` sets it: a write past it raises
    // SIGXFSZ, whose default ends the program; plenk ignores it, so that the write fails with EFBIG).
    std::optional<std::uint64_t> file_size_limit;
    // The child is killed by SIGALRM after this many seconds, so a command that hangs fails the test instead.
    std::optional<unsigned> timeout_seconds;
    // Standard output goes to this file (opened for writing, e.g. /dev/full) instead of a pipe; `out` stays empty.
    std::filesystem::path stdout_file;
    // The child's address space limit in bytes (RLIMIT_AS).
    std::optional<std::uint64_t> memory_limit;
    // Wall-clock seconds after which the child is killed.
    std::optional<int> time_limit;
    // Descriptors closed in the child before it starts (1 as `>&-` closes standard output); `out` stays empty.
    std::vector<int> closed;
    // Standard output is a terminal (a pseudo-terminal in raw mode, so that what is written arrives unchanged).
    bool terminal = false;
    // The child's file-creation mask.
    std::optional<mode_t> umask;
    // The child runs as this user and group (and in no other group but `groups`), as another user of the machine
    // would.
    std::optional<std::pair<uid_t, gid_t>> user;
    std::vector<gid_t> groups;
    // The child stops itself at this step (PLENK_TEST_PAUSE_AT, see safe_file::pause_point); `while_paused` runs
    // then, and the child is let go on. `paused` in the outcome tells whether it got there.
    std::string pause_at;
    std::function<void(pid_t)> while_paused;
};

Outcome run_plenk(const std::vector<std::string>& args, const RunOptions& options = {});

using TempDir = plenk::testing::TempDir;

std::filesystem::path fixture(const std::string& name);
// Copies a fixture drawing into `dir` (optionally under another name) and returns the copy's path.
std::filesystem::path copy_fixture(const std::string& name, const std::filesystem::path& dir,
                                   const std::string& as = {});

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);
std::vector<std::string> lines_of(const std::string& text);

}  // namespace plenk::test
