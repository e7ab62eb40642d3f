#pragma once
// Keeps the document-level parts of a PDF that name pages by position or by page object in step after pages were
// deleted, inserted or moved inside the document: page labels move with their pages, and bookmarks whose page is
// gone lose their destination (they stay in the outline, leading nowhere, as their title still means something).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pdf/cos.hpp"

namespace plenk::page_refs {

// For each page of the edited document (0-based, in the new order), the 0-based page of the original document it
// came from; nullopt for a page that is new (inserted blank or from another PDF).
using Origins = std::vector<std::optional<std::uint32_t>>;

// Given the whole edited document as PDFium wrote it (read from the file it was written to, only the parts needed)
// and the origins of its pages, returns the incremental update to append to it that rewrites the page labels and
// clears the destinations of bookmarks leading to pages no longer in the document; in an encrypted document (read
// with its empty user password) the update is encrypted as the rest of the file. Empty when nothing needs it, or
// the structure or the encryption cannot be read.
std::string update(std::shared_ptr<const cos::FileBytes> written, const Origins& origins, std::uint32_t old_count);

}  // namespace plenk::page_refs
