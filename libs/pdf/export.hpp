#pragma once
// A copy of a PDF drawing with its takeoff drawn into the pages as ordinary path and text objects, so that it
// prints and displays the same everywhere and can no longer be edited as a takeoff.
// (`export` is a keyword, hence the namespace's name.)

#include <cstdint>
#include <expected>
#include <filesystem>

#include "core/model.hpp"
#include "pdf/error.hpp"
#include "pdf/tools.hpp"

namespace plenk::pdf_export {

/// Writes `source` with the takeoff's marks, measurements and markups drawn in to `output` (through its
/// ".pdf.tmp" sibling and a rename, or staged in the target's slot for the caller to put in place). A new output is
/// no more open than `source`. Returns the number of pages drawn on.
/// A file our own reader reads is copied byte for byte with an update after it that adds the markup to the drawn
/// pages; an encrypted or damaged one is written by PDFium, which appends the markup to those pages. Either way a
/// page's own content stays as it was and the markup starts from the state the page began with; a page where that
/// can't be done fails the export with a message that says why.
std::expected<std::uint32_t, PdfError> export_flattened(const std::filesystem::path& source,
                                                        const TakeoffData& takeoff,
                                                        const tools::Target& output);

}  // namespace plenk::pdf_export
