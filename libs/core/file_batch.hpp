#pragma once
// New files made durable in batches. Writing many files that must all be on disk when an operation returns costs
// a wait for the disk per file when each is synced on its own, and on a busy disk each wait queues behind everyone
// else's writes. A batch takes files already written to their temporary siblings (their write-back is started at
// once), and when it commits: syncs their data, renames each over its target, and later syncs each folder once.
// A large batch syncs its data with one sync of the whole file system instead of one per file: a single wait,
// whatever else is being written; a small one syncs file by file, so it never waits for unrelated writes.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <set>
#include <vector>

namespace plenk {

class FileBatch {
public:
    /// Files are put in place at the latest when this many are waiting (each holds a file descriptor till then).
    static constexpr std::size_t kMaxPending = 128;
    /// From this many waiting files on, their data is synced with one sync of the file system.
    static constexpr std::size_t kSyncWholeFileSystem = 16;

    FileBatch() = default;
    FileBatch(const FileBatch&) = delete;
    FileBatch& operator=(const FileBatch&) = delete;
    /// Files still waiting are closed and left as their temporary siblings.
    ~FileBatch();

    /// Takes over `fd`, open for writing on `temporary`, whose whole content is written; it becomes `target`.
    /// May put the waiting files in place (see `commit`).
    std::expected<void, std::error_code> add(int fd, std::filesystem::path temporary, std::filesystem::path target);

    /// Whether a file waiting in the batch is to become `target`.
    bool waiting_for(const std::filesystem::path& target) const;

    /// Syncs the data of every waiting file and renames it over its target, in the order added; stops at the first
    /// failure (that file and the ones after it stay temporary).
    std::expected<void, std::error_code> commit();

    /// `commit`, then one sync of every folder a file was put in: every file added is durable when it succeeds.
    std::expected<void, std::error_code> finish();

private:
    struct Waiting {
        int fd;
        std::filesystem::path temporary, target;
    };
    std::vector<Waiting> waiting_;
    std::set<std::filesystem::path> folders_;
};

/// Syncs a folder, so that the names created or renamed in it are durable ("." for an empty path).
std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder);

}  // namespace plenk
