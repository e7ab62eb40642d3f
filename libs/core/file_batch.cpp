#include "core/file_batch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace plenk {

std::expected<void, safe_file::Error> FileBatch::add(safe_file::AtomicFile file) {
    // Start writing the data back now, without waiting: by the time it is synced, most of it is on disk.
    ::sync_file_range(file.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    waiting_.push_back(std::move(file));
    if (waiting_.size() >= kMaxPending) return commit();
    return {};
}

bool FileBatch::waiting_for(const std::filesystem::path& target) const {
    return std::any_of(waiting_.begin(), waiting_.end(),
                       [&](const safe_file::AtomicFile& f) { return f.target() == target; });
}

std::expected<void, safe_file::Error> FileBatch::commit() {
    std::vector<safe_file::AtomicFile> files = std::move(waiting_);
    waiting_.clear();
    // One sync of the file system writes every waiting file's data (and all else waiting there); should it fail,
    // each file is synced on its own, which also says which one failed.
    const bool synced = files.size() >= kSyncWholeFileSystem && ::syncfs(files.front().fd()) == 0;
    for (auto& file : files) {
        if (!synced) {
            if (auto r = file.sync(); !r) return r;
        }
        if (auto r = file.install(); !r) return r;
        folders_.insert(file.target().parent_path());
    }
    return {};
}

std::expected<void, safe_file::Error> FileBatch::finish() {
    if (auto r = commit(); !r) return r;
    for (const auto& folder : folders_)
        if (auto r = safe_file::sync_folder(folder / "."); !r) return r;
    folders_.clear();
    return {};
}

}  // namespace plenk
