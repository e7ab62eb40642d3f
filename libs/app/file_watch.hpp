// Notices when other programs write files of an open drawing: a watch on the folders holding them (a file replaced by
// a rename is a new file, so the folder is watched, not the file), served by a thread of its own that wakes the
// window after each change. The tab then looks at the files itself; the watch only says when.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace plenk {

class FileWatch {
public:
    // Watches `files` (their folders must exist); `wake` is called from the watch's thread after changes. None
    // when the system offers no watch (the tab then still looks once a second while it draws).
    static std::unique_ptr<FileWatch> start(const std::vector<std::filesystem::path>& files,
                                            std::function<void()> wake);
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    // True once after one or more of the files were written, replaced, created or removed.
    bool take() { return changed_.exchange(false); }
    // Whether `take` would be true, without taking it.
    [[nodiscard]] bool pending() const { return changed_.load(); }

private:
    FileWatch() = default;
    void run();

    struct Watched {
        int wd = -1;
        std::vector<std::string> names;
    };
    int inotify_ = -1;
    int stop_ = -1;  // an eventfd: written to end the thread
    std::vector<Watched> watched_;
    std::function<void()> wake_;
    std::atomic<bool> changed_{false};
    std::thread thread_;
};

}  // namespace plenk
