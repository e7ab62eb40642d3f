// Where the records of a takeoff file go on the PDF it is met with. Every program that meets a takeoff file beside a
// PDF (opening the drawing, a reader, a page tool, a take-in of another program's save) asks this one question, with
// all the evidence it holds: what the file says of its pages (their looks, sketches, sizes and what each was made
// of, and whether it names the very bytes of the PDF), and what is known of the PDF's pages (their sizes, the prints
// read of them, what each is made of). The answer is the same wherever it is asked. Evidence that contradicts itself
// decides nothing; where the pages cannot be told, the records stay at their numbers, marked and named as a guess.
// Pure functions; prints are read through a function the caller gives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/disk_version.hpp"
#include "core/doc.hpp"
#include "core/merge.hpp"
#include "core/model.hpp"
#include "core/page_match.hpp"

namespace plenk::placement {

// A takeoff file as it was met: its records (numbered as the file numbers them), what its page records say of
// their pages (`looks::of_takeoff`: null when they say nothing) and list (`looks::listed_in`: null for none), whether
// it says it was written for the very bytes of the PDF met (its stamp), and whether it says it was written for other
// bytes (`written_for_other`: the PDF changed since).
struct File {
    const TakeoffData* data = nullptr;
    const sidecar::PageLooks* looks = nullptr;
    const sidecar::PageLooks* listed = nullptr;
    bool for_pdf = false;
    bool other_pdf = false;
};

// Whether a takeoff file whose stamp is `stamp` (`TakeoffData::pdf_stamp`) and that was not written for the PDF met
// (`for_pdf` false) says it was written for other bytes: its stamp names them by their bytes alone (a stamp of the form
// earlier builds wrote names the PDF's time too, which changes with no byte of the PDF).
bool written_for_other(const std::optional<std::string>& stamp, bool for_pdf);

// The same read off the takeoff itself (its looks and list taken from its page records).
struct FileOf {
    explicit FileOf(const TakeoffData& data, bool for_pdf);
    [[nodiscard]] File file() const { return File{data_, looks_.get(), listed_.get(), for_pdf_, other_pdf_}; }

private:
    const TakeoffData* data_;
    std::shared_ptr<const sidecar::PageLooks> looks_, listed_;
    bool for_pdf_;
    bool other_pdf_;
};

// What is known of the PDF's pages: their sizes in points (one per page), the prints read of them (one per page,
// some unknown; null for none) and what each is made of (null where not known), the pages whose prints were asked
// for already (read or not: those not read can't be), and what a takeoff file written for these very bytes said of
// each page (`said`, one per page: taken where a page's print is not known).
struct Pdf {
    const std::vector<PageSize>* sizes = nullptr;
    const pages::Prints* prints = nullptr;
    const pages::Identities* ids = nullptr;
    const std::vector<bool>* asked = nullptr;
    const sidecar::PageLooks* said = nullptr;
};

// Reads the prints of some pages of the PDF (numbered from 1): one per page, those not asked for or not read
// unknown; none where nothing can be read.
using Read = std::function<std::optional<pages::Prints>(std::span<const std::uint32_t>)>;

// The pages whose prints are to be read next to tell where the file's records go: none where what is known decides
// (then `decide`). Asked in turn as the prints come in: first the pages whose record says what they showed and that
// are not made of what it says they were made of; then, where such a page shows just what its record says, the page
// that is made of it (the record may contradict itself); then, where the file does not describe the pages, those
// that what the pages are made of does not pair.
std::vector<std::uint32_t> to_read(const File& file, const Pdf& pdf);

// Where the file's records go, decided by what is known.
struct Outcome {
    // The file's records where they go, with its page list one record per page of the PDF carrying the guess
    // marks: set where that differs from the file as it was met (records moved or went, pages marked as holding
    // records kept there on a guess). Unset: the records stay as they are.
    std::optional<TakeoffData> placed;
    // What to tell: the records put on the pages that show their sheets (`file_repaged`), the pages holding records
    // kept there on a guess, now or by whoever wrote the file (`guessed_pages`, `ordered_pages`, `unsure_pages`),
    // saved records that went with their page.
    merge::Report report;
};
Outcome decide(const File& file, const Pdf& pdf);

// The prints of the pages `to_read` asks for, read through `read` round after round until it asks for none, with
// those known before (one per page).
pages::Prints learn(const File& file, const Pdf& pdf, const Read& read);

// `to_read` and `decide` in turn, the prints read through `read` (none: decided by what is known). The prints known
// then (one per page) go to `learnt` when given, so that the caller keeps what was learnt.
Outcome place(const File& file, const Pdf& pdf, const Read& read, pages::Prints* learnt = nullptr);

// What the page records of `looks` say where what is known of the PDF's pages shows them to contradict themselves:
// a record that says its page showed one thing and was made of what a page that shows another thing is made of says
// nothing of what its page was made of.
sidecar::PageLooks sound(const sidecar::PageLooks& looks, const Pdf& pdf);

}  // namespace plenk::placement
