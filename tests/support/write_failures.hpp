// Writes that fail, and the temporary files writes leave, for tests of what a failed or cut-short write leaves.
// Every writer of ours writes through a temporary file under a name of its own (safe_file::unique_temp_name), so no
// file or folder planted at a name can stand in its way: a write is made to fail by the system's limit on the size
// of the files a process writes (RLIMIT_FSIZE, as `ulimit -f` sets it), as a full disk fails it, also for root.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/safe_file.hpp"

namespace plenk::testing {

// While it lives, a write that would make a file of the calling process larger than `bytes` fails with "File too
// large" (SIGXFSZ is ignored meanwhile, as the programs ignore it).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        handler_ = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, old_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    void (*handler_)(int) = SIG_DFL;
};

// The names of the temporary files of ours in the folder of `target` that a write of `target` through the temporary
// extension `extension` made ("pdf.tmp" for a PDF, "json.tmp" for a takeoff file), sorted.
inline std::vector<std::string> temp_files_of(const std::filesystem::path& target, std::string_view extension) {
    std::vector<std::string> out;
    std::error_code ec;
    const std::string name = target.filename().string();
    for (std::filesystem::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string found = it->path().filename().string();
        if (safe_file::is_temp_name(found, name, extension)) out.push_back(found);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace plenk::testing
