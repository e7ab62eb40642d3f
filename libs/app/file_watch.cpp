/*
 * Watches the folders of the given files through inotify and wakes the caller when one of the
 * named files changes. start fills in the descriptors and the list of folders, then starts a
 * thread on run, which sleeps in poll until a folder has events or the destructor signals stop_.
 * The atomic changed_ carries the news to whoever calls take.
 */
#include "app/file_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

namespace plenk {

namespace fs = std::filesystem;

std::unique_ptr<FileWatch> FileWatch::start(const std::vector<fs::path>& files, std::function<void()> wake) {
    std::unique_ptr<FileWatch> w(new FileWatch());
    w->inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    w->stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w->inotify_ < 0 || w->stop_ < 0) return nullptr;
    constexpr std::uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB;
    for (const auto& file : files) {
        fs::path folder = file.parent_path();
        if (folder.empty()) folder = ".";
        // The kernel returns the same descriptor for a folder it already watches, so two files in
        // one folder end up as two names under one Watched entry.
        const int wd = ::inotify_add_watch(w->inotify_, folder.c_str(), kMask | IN_ONLYDIR);
        if (wd < 0) continue;
        auto it = std::find_if(w->watched_.begin(), w->watched_.end(), [wd](const Watched& x) { return x.wd == wd; });
        if (it == w->watched_.end()) it = w->watched_.insert(w->watched_.end(), Watched{wd, {}});
        it->names.push_back(file.filename().string());
    }
    if (w->watched_.empty()) return nullptr;
    w->wake_ = std::move(wake);
    // The thread comes last: it reads watched_ and wake_ without a lock, so both must be complete
    // before it runs and stay unaltered afterwards.
    w->thread_ = std::thread([raw = w.get()] { raw->run(); });
    return w;
}

FileWatch::~FileWatch() {
    if (thread_.joinable()) {
        // The written count makes stop_ readable and ends the endless poll; the descriptors are
        // closed only after the join, while nobody polls them.
        const std::uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        thread_.join();
    }
    if (inotify_ >= 0) ::close(inotify_);
    if (stop_ >= 0) ::close(stop_);
}

void FileWatch::run() {
    alignas(inotify_event) char buf[16384];
    for (;;) {
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        bool hit = false;
        // The descriptor does not block, so reading until it fails empties the queue, and a burst
        // of events leads to a single wake.
        for (;;) {
            const ssize_t n = ::read(inotify_, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                // Records vary in length: a header, then len bytes of padded name.
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                // The kernel dropped events here, so a change to one of the files has to be
                // assumed.
                if ((e->mask & IN_Q_OVERFLOW) != 0) {
                    hit = true;
                    continue;
                }
                if (e->len == 0) continue;
                const std::string name(e->name);
                for (const Watched& w : watched_) {
                    if (w.wd == e->wd && std::find(w.names.begin(), w.names.end(), name) != w.names.end()) hit = true;
                }
            }
        }
        if (hit) {
            // Set before the wake, so that a take prompted by it finds the flag.
            changed_.store(true);
            if (wake_) wake_();
        }
    }
}

}  // namespace plenk
