// Whether a process has ended, and which processes run, for tests that watch children and the children they leave
// behind. Processes come and go while /proc is read: nothing here throws for one that ends meanwhile.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace plenk::testing {

// The rest of an open file, read with plain reads; none when a read fails. A file under /proc whose process ended
// after it was opened fails its read with ESRCH, which a C++ file stream throws as an exception, whatever its
// exception mask says.
inline std::optional<std::string> read_rest(int fd) {
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
}

// The whole of a file under /proc, or none when it can't be opened or read (its process ended).
inline std::optional<std::string> read_proc_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto text = read_rest(fd);
    ::close(fd);
    return text;
}

// Gone, or a zombie that only waits for its (new) parent to reap it.
inline bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    // After the command's closing parenthesis: a space and the state.
    const auto paren = stat.rfind(')');
    return paren == std::string::npos || (paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

// The processes still running whose command line mentions `text`, each as "pid: command line" (arguments apart by
// blanks). One that ends while it is read is skipped; a listing that the system cut short is read again.
inline std::vector<std::string> processes_mentioning(const std::string& text) {
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    for (int attempt = 0; attempt < 10; ++attempt) {
        found.clear();
        std::error_code ec;
        for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string pid = it->path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            auto cmdline = read_proc_file(it->path() / "cmdline");
            if (!cmdline) continue;  // gone meanwhile
            for (char& c : *cmdline) {
                if (c == '\0') c = ' ';
            }
            if (cmdline->find(text) != std::string::npos) found.push_back(pid + ": " + *cmdline);
        }
        if (!ec) break;
    }
    return found;
}

}  // namespace plenk::testing
