// Which version of a drawing's files a program holds: the identity of the PDF and of its takeoff file as stat sees
// them, and a hash of the takeoff file's bytes. Every save replaces a file by a rename, so a new version has a new
// inode; the hash also tells apart two versions that share inode, size and time (an inode used again within one
// tick of the file system's clock).
#pragma once

#include <cstdint>
#include <filesystem>

namespace plenk::sidecar {

struct FileStamp {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` (symbolic links followed); `exists` is false when there is none to stat.
FileStamp stamp_of(const std::filesystem::path& path);

struct DiskVersion {
    FileStamp pdf;
    FileStamp takeoff;
    std::uint64_t hash = 0;  // of the takeoff file's bytes; 0 when there is no takeoff file
    std::uint64_t head = 0;  // of the takeoff file's first bytes (they hold the time of its save); 0 when none
    bool operator==(const DiskVersion&) const = default;
};

}  // namespace plenk::sidecar
