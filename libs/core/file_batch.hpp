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

#include "core/safe_file.hpp"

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
    /// Files still waiting are dropped: their temporary siblings are removed and their targets left alone.
    ~FileBatch() = default;

    /// Takes over a file whose whole content is written to its temporary sibling; it becomes its target when the
    /// batch commits. May put the waiting files in place (see `commit`).
    std::expected<void, safe_file::Error> add(safe_file::AtomicFile file);

    /// Whether a file waiting in the batch is to become `target`.
    bool waiting_for(const std::filesystem::path& target) const;

    /// Syncs the data of every waiting file and renames it over its target, in the order added; stops at the first
    /// failure (that file and the ones after it are dropped, their targets untouched).
    std::expected<void, safe_file::Error> commit();

    /// `commit`, then one sync of every folder a file was put in: every file added is durable when it succeeds.
    std::expected<void, safe_file::Error> finish();

private:
    std::vector<safe_file::AtomicFile> waiting_;
    std::set<std::filesystem::path> folders_;
};

}  // namespace plenk
