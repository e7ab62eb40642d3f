// Whether a process has ended, for tests that watch children and the children they leave behind.
#pragma once

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace plenk::testing {

// Gone, or a zombie that only waits for its (new) parent to reap it.
inline bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // After the command's closing parenthesis: a space and the state.
    const auto paren = stat.rfind(')');
    return paren == std::string::npos || (paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

}  // namespace plenk::testing
