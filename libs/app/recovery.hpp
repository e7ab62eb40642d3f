// Recovery copies: where the window keeps a takeoff that it could not write beside its drawing when it closed (the
// drawing held by another program for too long, a full disk), so that no edit is lost. The next opening of the
// drawing takes the copy in, merged like another program's save, and removes it once that is written.
//
// In the folder "recovered" of the data folder, per drawing (named after its file name and a hash of its full
// path): "{name} {hash}.plenk.json", the takeoff in the takeoff file's form (it can also be put beside the drawing
// by hand), and "{name} {hash}.recovery.json", what a merge needs besides: the takeoff as the window last read or
// wrote it beside the drawing, and the PDF it was held for.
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

// The recovery copy of the drawing at `pdf` in the data folder `data_dir` (the takeoff file).
std::filesystem::path copy_path(const std::filesystem::path& data_dir, const std::filesystem::path& pdf);

struct Kept {
    TakeoffData takeoff;             // as it was in memory
    TakeoffData base;                // as last read or written beside the drawing (empty when unknown)
    sidecar::FileStamp pdf;          // the PDF both are held for (`exists` false when unknown)
    std::vector<PageSize> sizes;     // its page sizes in points
};

// Writes the copy (its companion first, the takeoff last, each through a temporary file); the error's text.
std::expected<void, std::string> write(const std::filesystem::path& copy, const std::filesystem::path& pdf,
                                       const Kept& kept);
// The copy at `copy`; none when there is none. A companion that is missing or cannot be read leaves the base empty
// and the PDF unknown (every item of the copy then counts as the window's own).
std::expected<std::optional<Kept>, std::string> read(const std::filesystem::path& copy);
// Removes the copy and its companion.
void remove(const std::filesystem::path& copy);

}  // namespace plenk::recovery
