// What the handlers share: error texts of the libraries, page sizes for a Document, page lists.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "core/doc.hpp"
#include "core/io_error.hpp"
#include "core/drawing_lock.hpp"
#include "core/pages.hpp"
#include "core/sidecar.hpp"
#include "core/sidecar_sync.hpp"
#include "pdf/fingerprint.hpp"
#include "pdf/lib.hpp"
#include "pdf/tools.hpp"

#include "handlers.hpp"
#include "util.hpp"

namespace plenk::cli {

// The author of items made by this program.
inline constexpr const char* kAuthor = "cli";

inline std::unexpected<std::string> fail(const PdfError& e) { return std::unexpected(e.message()); }

inline std::unexpected<std::string> fail(const SidecarError& e) { return std::unexpected(e.text()); }


inline FracRect frac(const Region& r) { return FracRect{r.x, r.y, r.w, r.h}; }

// Fails with "{pdf} was changed by another program while it was read; nothing was written" once anything read
// from the drawing's file came from a version other than the one opened (the file was written in place), so that
// no answer is given from parts of two versions.
Result check_intact(const Drawing& drawing);

// The drawing's PDF and its takeoff, read in the folders its lock reached, never by the path again (a folder of the
// path swapped meanwhile leads nowhere else); by the path where the lock holds no folder (a reader that went through
// a link of someone else's, which takes no lock).
std::expected<Drawing, PdfError> open_drawing(const sidecar::DrawingLock& lock);
std::expected<TakeoffData, SidecarError> load_takeoff(const sidecar::DrawingLock& lock);

// The page's size in points, or US Letter when it cannot be read.
PageSize page_size_or_letter(const Drawing& drawing, std::uint32_t page);
// Every page's size in points, for a Document.
std::vector<PageSize> page_sizes(const Drawing& drawing);

// The pages a page-list text names in the opened PDF, in the order named, each once.
std::expected<std::vector<std::uint32_t>, std::string> pages(const tools::Input& pdf, const std::string& spec);

// A drawing's PDF and its takeoff read together (under the drawing's shared lock), the takeoff as a Document that
// knows the version it was read from, for `author`.
// A takeoff whose page records say it was written for other pages than the drawing's has its records put on the
// pages that show their sheets (`placed` says so), to be written there by the next save.
struct Opening {
    Drawing drawing;
    Document document;
    merge::Report placed;
    // The folders the drawing was opened in (none when its path goes through a link of someone else's).
    std::optional<sidecar::DrawingPlace> place;
    // What each page is made of, still being read (with `answer_first`): finish it before the document is taken in
    // or saved.
    std::optional<fingerprint::Identifying> identifying;
};
std::expected<Opening, std::string> open_tracked(const std::string& pdf, std::string author, bool answer_first = false);

// For a command that reads the takeoff beside `drawing` and writes nothing to it: a takeoff whose page records say
// it was written for other pages than the drawing's has its records put on the pages that show their sheets, and
// standard error says so; it names the pages whose records were kept there on a guess, and those that may hold
// records of other sheets.
void place_for_reading(const Drawing& drawing, TakeoffData& takeoff);

// For a command that counts or lists the takeoff's records: those on pages the drawing lacks are on no sheet, and
// are left out of `takeoff`; standard error says which ("left out: ...").
void leave_out_missing(const Drawing& drawing, TakeoffData& takeoff);

// After another program's page tool replaced the PDF: the PDF opened again and the document following it, its
// takeoff taken from disk with its unsaved changes put onto it.
struct Reopened {
    Drawing drawing;
    sidecar::FileStamp stamp;
    sidecar::SharedOutcome outcome;
};
std::expected<Reopened, std::string> reopen_replaced(SharedDocument& doc, const std::string& pdf);


// Lines telling what a merge with other programs' changes did (`merge::notes`). None when there is nothing to tell.
std::vector<std::string> merge_notes(const merge::Report& report, std::string_view who);

}  // namespace plenk::cli
