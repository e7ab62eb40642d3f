// Page fingerprints: what each page of a drawing shows, as a digest that another version of the same file gives
// too. A page's digest covers its content read token by token (numbers by value, strings by the bytes they stand
// for, names decoded; white space, comments and the q/Q pairs that tools add or drop left out), with every name
// that stands for a resource (a font, an image or form, a graphics state, a colour space, a pattern, a shading)
// counted as what that resource is, forms read the same way; its media and crop boxes; and its annotations (kind,
// rectangle, text and appearance). Its rotation is kept beside it, and so are the digest of the text it shows (in
// its content and the forms it draws, in order) and samples of the words it shows (its annotations' appearances
// too) and of the shapes it draws (a path where it is painted, an image, shading or form where it is placed),
// which tell a sheet that changed from one that another took the place of, and a sketch of how the page looks (each
// painted segment where it lies on the page, each word, image and box), which stays when the content is written anew
// in other operators, numbers and matrices. Object numbers, compression, object
// streams, the order of dictionary entries, how content is laid out and resources the content doesn't use do not
// count, so a file rewritten whole, or with its content reformatted, gives the same fingerprints. Pages are read
// on several threads at once, with the file reader of this module (not PDFium).
#pragma once

#include <filesystem>
#include <future>
#include <optional>
#include <span>
#include <stop_token>

#include "core/page_match.hpp"
#include "core/placement.hpp"
#include "core/shared_doc.hpp"
#include "pdf/lib.hpp"
#include "pdf/structure.hpp"

namespace plenk::fingerprint {

// The fingerprints of the `page_count` pages of a file read by our own reader. Absent when the file can't be read
// that way (it needs repair, it is encrypted, or its page tree holds another number of pages). A page that can't be
// read has an unknown digest, and so has one that a reading can't afford: a reading (this one, and each below) costs
// at most in proportion to the file, whatever its shape.
std::optional<pages::Prints> of(const cos::CosFile& file, int page_count);

// The prints of some pages of it (`only`, numbered from 1); the others are unknown.
std::optional<pages::Prints> of(const cos::CosFile& file, int page_count, std::span<const std::uint32_t> only);

// The same of the bytes the drawing was opened from (also when another program has replaced the file since: the
// drawing keeps reading the file it opened). What is read is kept with the drawing. Call on the thread that owns it.
std::optional<pages::Prints> of(const Drawing& drawing);

// The prints of some pages of it (`only`, numbered from 1); the others are unknown. Read where they decide
// something: a page made of what a known page was made of is that page (`identities`).
std::optional<pages::Prints> of(const Drawing& drawing, std::span<const std::uint32_t> only);

// What each page of a file read by our own reader is made of (`pages::Identity`): cheap, read on several threads at
// once. Absent when the file can't be read that way, or changed in place while it was read; unknown for a page that
// can't be read, or that the reading can't afford.
std::optional<pages::Identities> identities(const cos::CosFile& file, int page_count);
// The same of the bytes the drawing was opened from.
std::optional<pages::Identities> identities(const Drawing& drawing);

// The same of the file at `path` read on its own, whose pages PDFium counted `page_count`; nothing of it is kept.
// Absent when the file changed while it was read, or once `stop` is asked for.
std::optional<pages::Prints> of_file(const std::filesystem::path& path, int page_count, std::stop_token stop = {});
// The prints of some pages of the file at `path` (`only`, numbered from 1), read on its own; the others unknown.
std::optional<pages::Prints> of_file(const std::filesystem::path& path, int page_count,
                                     std::span<const std::uint32_t> only);

// The PDF's stamp as a takeoff file records it (`sidecar::pdf_stamp`), of the bytes the drawing was opened from (not
// of the file at its path, which may be another by now); whether a takeoff file's stamp names them.
std::optional<std::string> stamp(const Drawing& drawing);
bool stamp_matches(std::string_view written, const Drawing& drawing);
// The same of the bytes a file was opened with (a page tool's input).
bool stamp_matches(std::string_view written, const cos::FileBytes& bytes);

// What a document opened with `drawing` (its PDF, the version `doc.disk.pdf` names) knows of its pages from the start,
// before another program could write over them: what each page is made of, as a takeoff file written for these very
// pages says, else read now (or on a thread with `Identifying`).
void identify(Document& doc, const Drawing& drawing);
// Reads the prints of some pages of the bytes the drawing was opened from, for `placement::place` (and
// `sidecar::place`): they tell where the records of a takeoff file read unchecked go. The drawing outlives it.
placement::Read reader(const Drawing& drawing);
// What each page of a drawing is made of, read on a thread of its own off the bytes the drawing was opened from, so
// that a program can answer while it is read; and the leaves of its page tree, walked on the way (the first page
// the program loads needs them), also where what the pages are made of is known already. `finish` waits for it:
// call it before the document is taken in, saved or told anything of its pages, so that nothing depends on how far
// the reading got; and whenever it is `done`, so that nothing walks the page tree again.
class Identifying {
public:
    // Starts reading, where the document has to read what its pages are made of (`identify` would read it) and
    // nothing else it does at opening needs it first (a takeoff file read unchecked is told with it at once), or
    // where that is known (a takeoff file written for these very pages says it) and only the page tree is walked.
    // None where there is nothing to read so, or no thread to read on: `identify` then.
    static std::optional<Identifying> start(Document& doc, const Drawing& drawing);
    // Whether the reading is over (`finish` then waits for nothing).
    [[nodiscard]] bool done() const;
    // Waits for the reading; gives the document what each page is made of (where it still follows the version of
    // the PDF it opened, and has none yet) and the drawing the leaves of its page tree walked on the way.
    void finish(Document& doc, const Drawing& drawing);

    struct Read {
        std::optional<pages::Identities> ids;
        std::vector<structure::PageLeaf> leaves;
        bool whole = false;  // the leaves were walked over bytes read whole
    };

private:
    explicit Identifying(std::future<Read> reading, sidecar::FileStamp opened)
        : reading_(std::move(reading)), opened_(std::move(opened)) {}
    std::future<Read> reading_;
    sidecar::FileStamp opened_;
};

// For a document shared between threads, where `drawing` is the version of the PDF it follows (`opened`): the prints
// that tell where the records of a takeoff file read unchecked go (`placement::learn`), read off the document's lock
// and added to what it knows, so that `sidecar::place` then decides with them.
void tell(SharedDocument& doc, const Drawing& drawing, const sidecar::FileStamp& opened);

// Reads the prints of the pages that the document's records lie on and that nothing tells (`sidecar::unseen_pages`)
// off the bytes `drawing` was opened from, where that is the version of the PDF the document follows (`opened`:
// its stamp when it was opened). Locks the document briefly; reads off the lock.
void see(SharedDocument& doc, const Drawing& drawing, const sidecar::FileStamp& opened,
         std::span<const std::uint32_t> also = {});
void see(Document& doc, const Drawing& drawing);
// The same off the file at `pdf`, where it is still the version the document follows (by its stamp, before and after).
void see(SharedDocument& doc, const std::filesystem::path& pdf);

}  // namespace plenk::fingerprint
