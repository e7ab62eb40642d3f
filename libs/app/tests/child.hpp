// Child processes for the tests: start a program with pipes and environment changes, read its output, wait
// for it with a time limit.
#pragma once

#include "temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace plenk::test {

struct ChildSpec {
    std::vector<std::string> argv;
    // Variables to set (a value) or remove (none) in the child's copy of this process's environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    bool pipe_stdin = true;
};

class Child {
public:
    explicit Child(const ChildSpec& spec);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void write_stdin(const std::string& data);
    void close_stdin();
    // Reads standard output until it ends.
    std::string read_stdout();
    std::string read_stderr();
    // The exit status, or none when the time ran out (the child is then killed) or it died of a signal.
    std::optional<int> wait(std::chrono::milliseconds limit);
    bool running();
    int stdout_fd() const { return out_; }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool reaped_ = false;
};

using TempDir = plenk::testing::TempDir;

std::string read_text(const std::filesystem::path& p);
void write_text(const std::filesystem::path& p, const std::string& text);

}  // namespace plenk::test
