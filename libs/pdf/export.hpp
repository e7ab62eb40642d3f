#pragma once
// A copy of a PDF drawing with its takeoff drawn into the pages as ordinary path and text objects, so that it
// prints and displays the same everywhere and can no longer be edited as a takeoff.
// (`export` is a keyword, hence the namespace's name.)

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/model.hpp"
#include "pdf/error.hpp"
#include "pdf/tools.hpp"

namespace plenk::pdf_export {

/// What an export drew: the number of pages it drew on, and what of the takeoff it couldn't draw (items on pages
/// the PDF lacks), told page by page for the user; empty when it drew every item.
struct Flattened {
    std::uint32_t pages = 0;
    std::string not_drawn;
};

/// Writes `source` with the takeoff's marks, measurements and markups drawn in to `output` (through a temporary
/// file beside it and a rename, or staged in the target's slot for the caller to put in place). A new output is
/// no more open than `source`. A takeoff with items none of which can be drawn fails the export ("nothing was
/// drawn: …"); one without items gives a copy.
/// A file our own reader reads (an encrypted one too, opened without a password) is copied byte for byte with an
/// update after it, encrypted as the file is, in which each drawn page draws its own content as a form and then the
/// markup; a damaged one is written by PDFium, which frames the page's content and appends the markup. Either way a
/// page's own content stays as it was and the markup starts from the state the page began with. What is written is
/// read back through PDFium first: a page whose markup isn't there, or that can't be marked up so, fails the export
/// with a message that names the page and says why, and nothing is written. So does an encrypted copy PDFium
/// wrote whose streams don't all read back as the drawing's do and can't be written again so.
std::expected<Flattened, PdfError> export_flattened(const std::filesystem::path& source,
                                                    const TakeoffData& takeoff,
                                                    const tools::Target& output);

}  // namespace plenk::pdf_export
