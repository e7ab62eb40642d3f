// What differs between systems in the file calls that the safe replacement of files needs (core/safe_file.hpp):
// renaming one name over another in one step only where that name holds what the writer expects, and reading the
// file-creation mask. Everything system-specific of it sits behind these declarations (platform_files.cpp: Linux
// and macOS, and a fallback for other systems).
#pragma once

#include <optional>

struct stat;

namespace plenk::platform_files {

// Exchanges the names `a` and `b` of the folder open at `dir` in one step (Linux: renameat2 with RENAME_EXCHANGE;
// macOS: renameatx_np with RENAME_SWAP): each then names what the other named. 0, or the system's error: ENOTSUP
// where the system or the file system can't exchange names (a network file system, say), whatever it said.
int exchange_names(int dir, const char* a, const char* b);

// Renames `from` to `to` in the folder open at `dir` in one step unless a name `to` exists (Linux: RENAME_NOREPLACE;
// macOS: RENAME_EXCL; elsewhere, and where the file system can't: a hard link made at `to`, which fails where the
// name is taken, then `from` removed). 0, or the system's error: EEXIST where `to` is taken, ENOTSUP where the file
// system can do none of it (no hard links either).
int rename_unless_taken(int dir, const char* from, const char* to);

// The group a file made now in the folder of status `folder` takes (Linux: the folder's where it is setgid, else the
// process's; macOS: the folder's).
unsigned new_file_group(const struct ::stat& folder);

// The process's file-creation mask, read without changing it (a change would race other threads making files);
// none where the system can't tell.
std::optional<unsigned> creation_mask();

}  // namespace plenk::platform_files
