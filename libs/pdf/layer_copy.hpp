#pragma once
// Layers of pages copied into another PDF. PDFium copies a page with everything it draws, the optional-content
// groups its content is marked with among it, but not the document's optional-content configuration: in the copy no
// group is listed, so every layer shows, those the source keeps hidden too. This finds each copied group in the file
// written (by walking the source page and its copy side by side) and gives the file an optional-content
// configuration in which every group has the state it has in its source.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pdf/cos.hpp"

namespace plenk::layer_copy {

// The pages copied from one source into the written file: the source as our own reader reads it, and for each page
// copied its dictionary there (as it stands in the page tree) and its 0-based place in the written file.
struct Source {
    cos::CosFile file;
    std::vector<std::pair<cos::Dict, std::uint32_t>> copied;
};

// Whether the file has optional-content groups (its catalog names an optional-content configuration).
bool has_layers(const cos::CosFile& file);

// The incremental update to append to the written file (`written`, holding `page_count` pages as PDFium counts
// them) that gives every group copied from the sources the state it has there; empty when none is needed. Fails
// (with the reason) when a group the sources keep hidden can't be found in the written file, or the written file
// can't be read for it.
std::expected<std::string, std::string> update(std::shared_ptr<const cos::FileBytes> written, std::uint32_t page_count,
                                               const std::vector<Source>& sources);

}  // namespace plenk::layer_copy
