// Recovery copies: where the window keeps a takeoff that it could not write beside its drawing when it closed (the
// drawing held by another program for too long, a full disk), so that no edit is lost. The next opening of the
// drawing takes the copies in, merged like another program's save, and removes them once that is written.
//
// In the folder "recovered" of the data folder, per drawing (named after its file name and a hash of its full
// path): "{name} {hash}.plenk.json", the takeoff in the takeoff file's form (it can also be put beside the drawing
// by hand), and "{name} {hash}.recovery.json", what a merge needs besides: the drawing's path, the takeoff as the
// window last read or wrote it beside the drawing, and the PDF it was held for. Every window that keeps a copy of
// one drawing writes a name of its own ("{name} {hash} (2).plenk.json" and on), claimed before it is written, so
// that two windows never write over each other's copy.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/disk_version.hpp"
#include "core/doc.hpp"
#include "core/model.hpp"

namespace plenk::recovery {

// The first name of a recovery copy of the drawing at `pdf` in the data folder `data_dir` (the takeoff file).
std::filesystem::path copy_path(const std::filesystem::path& data_dir, const std::filesystem::path& pdf);

// Every recovery copy of the drawing at `pdf`: the first name, then the numbered ones in order. Whatever stands at
// those names is listed (reading refuses what is not a copy).
std::vector<std::filesystem::path> copies_of(const std::filesystem::path& data_dir, const std::filesystem::path& pdf);

struct Kept {
    TakeoffData takeoff;             // as it was in memory
    TakeoffData base;                // as last read or written beside the drawing (empty when unknown)
    sidecar::FileStamp pdf;          // the PDF both are held for (`exists` false when unknown)
    std::vector<PageSize> sizes;     // its page sizes in points
};

// Writes a new copy of the drawing at `pdf` under a name no other copy has; its path, or the error's text.
std::expected<std::filesystem::path, std::string> write_new(const std::filesystem::path& data_dir,
                                                            const std::filesystem::path& pdf, const Kept& kept);
// Writes over the copy at `copy`, one this program wrote (its companion first, the takeoff last, each through a
// temporary file); the error's text.
std::expected<void, std::string> write(const std::filesystem::path& copy, const std::filesystem::path& pdf,
                                       const Kept& kept);
// The copy at `copy`; none when there is none. Only a regular file of this user is read: a symbolic link, a folder,
// a FIFO or another user's file is refused (the error says which) and left as it is. A companion that is missing or
// cannot be read leaves the base empty and the PDF unknown (every item of the copy then counts as the window's own).
std::expected<std::optional<Kept>, std::string> read(const std::filesystem::path& copy);
// Removes the copy and its companion.
void remove(const std::filesystem::path& copy);

// A copy whose drawing is no longer where it was when the copy was kept (moved or renamed since).
struct Stray {
    std::filesystem::path copy;
    std::filesystem::path drawing;  // where the drawing was
};
// The copies in the data folder whose drawing is not at the path they were kept for, by name.
std::vector<Stray> strays(const std::filesystem::path& data_dir);
// Makes the copy at `copy` one of the drawing now at `pdf`: written as a new copy of it, the old one removed. The new
// copy's path, or the error's text (the old copy stays then).
std::expected<std::filesystem::path, std::string> move_to(const std::filesystem::path& copy,
                                                          const std::filesystem::path& data_dir,
                                                          const std::filesystem::path& pdf);

}  // namespace plenk::recovery
