#pragma once
// Layers of pages copied into another PDF. PDFium copies a page with everything it draws, the optional-content
// groups its content is marked with among it, but not the document's optional-content configuration: in the copy no
// group is listed, so every layer shows, those the source keeps hidden too. And every import copies the groups
// again, so pages copied one at a time (or a file merged with itself) would each bring copies of their own. This
// finds each copied group in the file written (by walking the source pages and their copies side by side), keeps
// one copy of each group per source, shared by its pages as in the source, and gives the file an optional-content
// configuration in which every group has the state it has in its source.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pdf/cos.hpp"

namespace plenk::layer_copy {

// The pages copied from one source into the written file: the source as our own reader reads it (decrypted where
// it is encrypted, so that the names of its layers read as text), and for each page copied its dictionary there
// (as it stands in the page tree) and its 0-based place in the written file. Sources read from one file (the same
// bytes: a file merged with itself) are one source, whose groups are copied once.
struct Source {
    cos::CosFile file;
    std::vector<std::pair<cos::Dict, std::uint32_t>> copied;
    // The written file is this source itself, rewritten with its objects' numbers kept: its pages copied again
    // use the groups it has already.
    bool rewritten = false;
};

// Whether the file has layers to carry: its catalog names an optional-content configuration that lists groups or
// hides any. A configuration there that can't be read counts as layers (the copy then finds out and says so).
bool has_layers(const cos::CosFile& file);

// The incremental update to append to the written file (`written`, holding `page_count` pages as PDFium counts
// them) that gives every group copied from the sources the state it has there, one copy of each per source;
// empty when none is needed. In an encrypted file (read with its empty user password) the update is encrypted as
// the rest of the file. Fails (with the reason) when a group the sources keep hidden can't be found in the written
// file, or the written file can't be read for it.
std::expected<std::string, std::string> update(std::shared_ptr<const cos::FileBytes> written, std::uint32_t page_count,
                                               const std::vector<Source>& sources);

}  // namespace plenk::layer_copy
