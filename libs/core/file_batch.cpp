#include "core/file_batch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace plenk {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

FileBatch::~FileBatch() {
    for (const auto& w : waiting_) ::close(w.fd);
}

std::expected<void, std::error_code> FileBatch::add(int fd, std::filesystem::path temporary,
                                                   std::filesystem::path target) {
    // Start writing the data back now, without waiting: by the time it is synced, most of it is on disk.
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    waiting_.push_back({fd, std::move(temporary), std::move(target)});
    if (waiting_.size() >= kMaxPending) return commit();
    return {};
}

bool FileBatch::waiting_for(const std::filesystem::path& target) const {
    return std::any_of(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.target == target; });
}

std::expected<void, std::error_code> FileBatch::commit() {
    std::size_t done = 0;
    std::error_code error;
    // One sync of the file system writes every waiting file's data (and all else waiting there); should it fail,
    // each file is synced on its own, which also says which one failed.
    const bool synced = waiting_.size() >= kSyncWholeFileSystem && ::syncfs(waiting_.front().fd) == 0;
    for (; done < waiting_.size() && !error; ++done) {
        Waiting& w = waiting_[done];
        if (!synced && ::fdatasync(w.fd) != 0) error = last_error();
        ::close(w.fd);
        if (!error && ::rename(w.temporary.c_str(), w.target.c_str()) != 0) error = last_error();
        if (!error) folders_.insert(w.target.parent_path());
    }
    for (std::size_t i = done; i < waiting_.size(); ++i) ::close(waiting_[i].fd);
    waiting_.clear();
    if (error) return std::unexpected(error);
    return {};
}

std::expected<void, std::error_code> FileBatch::finish() {
    if (auto r = commit(); !r) return r;
    for (const auto& folder : folders_)
        if (auto r = sync_folder(folder); !r) return r;
    folders_.clear();
    return {};
}

std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder) {
    const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    const bool ok = ::fsync(fd) == 0;
    const std::error_code error = ok ? std::error_code{} : last_error();
    ::close(fd);
    if (!ok) return std::unexpected(error);
    return {};
}

}  // namespace plenk
