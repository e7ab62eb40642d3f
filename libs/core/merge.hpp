// Three-way merge of takeoffs, for several programs working on one drawing: the takeoff as this program last read
// or wrote it (base), as it is on disk now (theirs) and as it is in memory (ours). Records are matched by id
// (marks, measurements, annotations, categories, custom fields, viewports), by page (page scales), by name (layers)
// or by value (hidden layers); the root fields and display settings one by one.
//
// For each record: new on either side is kept; deleted on either side stays deleted (a change of ours to it is
// dropped and named in the report); changed on one side takes that change; changed on both sides to different
// values takes ours and counts as a conflict. One exception: a category (takeoff item) that one side deleted while
// the other side put counts or measurements under it (new ones, ones moved there from another item, or ones it
// changed under it) stays, so that those keep their item; the report names it. Ids that two programs made
// independently and that collide are given a fresh id on our side; two new categories of the same name become one.
// Pure functions; nothing here touches files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_map>
#include <vector>

#include "core/disk_version.hpp"
#include "core/model.hpp"
#include "core/page_match.hpp"

namespace plenk::merge {

// Page size in points, index 0 = page 1.
using Sizes = std::vector<std::pair<double, double>>;

struct Report {
    std::size_t conflicts = 0;   // records changed on both sides; ours was kept
    std::size_t from_theirs = 0;  // records (or fields) taken from the disk's side: 0 when the result is ours
    // Our new records whose id was also made by the other program: (old id, new id).
    std::vector<std::pair<std::string, std::string>> renamed;
    // Pages (new numbering) holding changes of ours that were made on a page whose identity changed: the PDF's
    // pages were edited meanwhile and the change may sit at the wrong place. Ascending, each once.
    std::vector<std::uint32_t> check_pages;
    // Records that ours changed and the other program deleted: the deletion stands and our change is dropped. Their
    // ids (a layer's or hidden layer's name, "page N scale" for a page's scale), in list order.
    std::vector<std::string> deleted_there;
    // Categories (takeoff items) that one side deleted while the other side put counts or measurements under them
    // since: the deletion did not stand, and those records keep their item. In list order.
    struct KeptItem {
        std::string id;
        std::string name;
        bool ours_deleted = false;  // this program deleted it (the other program's records are under it); else the
                                    // other program did (ours are under it)
        bool operator==(const KeptItem&) const = default;
    };
    std::vector<KeptItem> kept_items;
    // A page that the other program deleted while ours had new or changed records on it: they went with the page.
    struct DroppedPage {
        std::uint32_t page = 0;        // its number before the deletion
        bool unsure = false;           // pages went, but whether this one did cannot be told: its number is past
                                       // the new last page and no record shows where it went
        std::size_t added = 0;         // new records of ours that were not kept
        std::size_t changed = 0;       // records (or the page's scale) whose changes of ours were dropped
        // Records saved in the takeoff file, written there for the old pages, that went with the page.
        std::size_t saved = 0;
        std::vector<std::string> ids;  // of those records, a scale as "page N scale"
    };
    std::vector<DroppedPage> dropped_pages;  // ascending by page, each once
    // The takeoff file read was written for other pages than the PDF's (as its page records say): its records were
    // put on the pages that show their sheets now.
    bool file_repaged = false;
    // Pages (new numbering) holding records of a takeoff file that does not say which pages it was written for, read
    // where the drawing's pages changed: the records stay at their numbers, where another sheet may be now.
    // Ascending, each once.
    std::vector<std::uint32_t> unsure_pages;
    // Those were named because records of the file lie past the PDF's last page (its page list lists none): not
    // because the pages are known to have changed.
    bool unsure_past_end = false;
    // Pages (new numbering) holding records that the takeoff file marks as kept there on a guess by whoever wrote it,
    // when the pages changed before: they may belong to other sheets still. Ascending, each once.
    std::vector<std::uint32_t> marked_pages;
    // Pages (new numbering) holding saved records of a page that the drawing's pages changed past telling (it was
    // revised past telling, another took its place, or alike pages went): the records kept their place among the
    // pages (at their number, or by their order), where another sheet may be now. Ascending, each once.
    std::vector<std::uint32_t> guessed_pages;
    // Of those, the pages that hold such records put there from another page number: placed by their order among
    // the pages told apart around them. Ascending, each once.
    std::vector<std::uint32_t> ordered_pages;

    // Notes one of our records on `page` that went with the page.
    void drop_on_page(std::uint32_t page, bool added, std::string id, bool unsure = false);
    // Notes a saved record on `page` that went with the page.
    void drop_saved_on_page(std::uint32_t page, std::string id, bool unsure);
    // The pages of `guessed_pages` whose records were kept at their numbers: not `ordered_pages`.
    std::vector<std::uint32_t> kept_in_place() const;
    // The pages of `marked_pages` not told otherwise (not in `guessed_pages` nor `unsure_pages`).
    std::vector<std::uint32_t> marked_only() const;
};

// Adds the counts and lists of `more` to `into`.
void add_report(Report& into, Report more);

// Lines telling what a merge did, for a log or a tool's answer: records changed on both sides, changes dropped with
// the record or page another program deleted, takeoff items kept for the records under them, pages to check, ids
// given anew. `who` names this program's side as a possessive ("this server's"). None when there is nothing to tell.
std::vector<std::string> notes(const Report& report, std::string_view who);

struct Result {
    TakeoffData data;
    Report report;
};

// Merges the changes of `theirs` and `ours` since `base`; all three in the same page numbering and repaired as a
// Document holds them. In the result no record names a category that is gone.
Result three_way(const TakeoffData& base, const TakeoffData& theirs, const TakeoffData& ours);

// The same, where a record changed on both sides is merged field by field: a field that one side changed takes that
// change, and only a field both sides changed to different values keeps ours (the record counts as one conflict).
// The parts of a box or a shape change together; a record's change time follows the later change. For going through
// an undo or redo step on a takeoff that changed since: a change to one field of an item does not hold up the step's
// change to another.
Result three_way_by_field(const TakeoffData& base, const TakeoffData& theirs, const TakeoffData& ours);

// The same after the PDF's pages were edited by another program between `base` and `theirs`: `base` and `ours`
// are numbered after the PDF of `old_sizes`, `theirs` after the PDF of `new_sizes`. With the fingerprints of both
// PDFs' pages (`old_prints`, `new_prints`, one per page), how pages moved, turned or went is told by what they show
// (`page_map`); without them it is read off the records both `base` and `theirs` hold. Our new and changed records
// follow their page; those on a page whose place is a guess are kept and named in `check_pages`. Those on a page
// that went (or that cannot be placed) go with it, counted in `dropped_pages`: a record whose page cannot be placed
// is never moved to another page.
Result three_way_repaged(const TakeoffData& base, const TakeoffData& theirs, const TakeoffData& ours,
                         const Sizes& old_sizes, const Sizes& new_sizes, const pages::Prints* old_prints = nullptr,
                         const pages::Prints* new_prints = nullptr);

// How the pages of the old PDF map onto the new one, as read off the records of `base` and `theirs`. Records tell
// only where the program that changed the pages kept them in step (some moved or turned, or all of a page went as
// the PDF lost pages); otherwise every page is placed at its number as a guess while the PDF has as many pages as
// before, and cannot be told once it has another number.
struct PageMap {
    struct Page {
        std::uint32_t to = 0;   // new page number; 0 when the page went or cannot be told
        std::uint32_t turns = 0;  // clockwise quarter turns the page's records made (when known)
        bool same = false;       // proven the same page (read off records kept in step by a page tool: at the
                                 // same number, not turned)
        bool gone = false;       // proven deleted: every record of it went, or every new page is another one
        bool changed = false;    // told apart by its place or its text, but what it shows changed
        std::uint32_t twin = 0;  // for a page that cannot be told: a new page that shows what it showed, or 0
    };
    std::vector<Page> pages;  // index 0 = old page 1
    std::uint32_t new_count = 0;
    std::uint32_t old_count = 0;  // pages of the old PDF
};
PageMap infer_page_map(const TakeoffData& base, const TakeoffData& theirs, const Sizes& old_sizes,
                       const Sizes& new_sizes);

// `three_way_repaged` with the page map given. Every copy is put on the new pages from the pages it was written
// for: `base` and `ours` from the old ones, `theirs` is on the new ones already (see `onto_new_pages`).
Result three_way_repaged(const TakeoffData& base, const TakeoffData& theirs, const TakeoffData& ours,
                         const PageMap& map);

// A copy of the takeoff written for the old PDF's pages (the takeoff file as it was saved before another program
// changed the PDF's pages without moving it), put on the new pages by `map`: every record follows its page and its
// turn. A record goes only with a page known gone, named in `report` as a saved record dropped (a legend region
// there is let go); on a page that cannot be told it stays at its number, never onto another page. The pages that
// hold records placed by a guess are named in `report` (`guessed_pages`, `ordered_pages`). Its page list becomes one
// record per new page that says nothing of it (hold it for the new PDF's pages), but for the pages whose records are
// kept there on a guess, which carry the guess mark (`PageInfo::guess`) and what the records' own page showed (as the
// copy's page record says, or else `shown`, one per old page): those the map placed as a guess, and those the copy
// marked so, unless the map was told by the copy's own page records (`by_records`: their looks, the marked ones
// saying what the records' page showed) and finds that very page, looking the same. A page holding no record is
// marked by none. Each mark holds the records kept there on a guess (`PageInfo::kept`), those of every page placed so;
// the others on that page are on their sheet. `sheets`: saved records that go with the sheet at their number, not with
// their page (where one marked page of the copy held them beside records kept there on a guess), by id.
using SheetMoves = std::unordered_map<std::string, PageMap::Page>;
TakeoffData onto_new_pages(const TakeoffData& copy, const PageMap& map, Report& report,
                           const sidecar::PageLooks* shown = nullptr, bool by_records = false,
                           const SheetMoves* sheets = nullptr);

// For every old page of the map, where it is now: `sure` for a page told apart (or proven gone), `changed` for one
// told apart that shows something else now.
std::vector<pages::Placement> placements(const PageMap& map);

// How the pages of the old PDF map onto the new one: told by the pages' fingerprints where both PDFs' are given
// (one per page), the records of `base` and `theirs` that moved to another page (or that all went) breaking ties
// between identical pages, telling pages that what they show does not tell, and placing the pages that cannot be
// told; records that stayed on their numbers are no evidence. Else read off the records alone (`infer_page_map`). `same` marks a page told apart from
// every other and unchanged, wherever it went; `changed` one told apart whose content changed.
PageMap page_map(const TakeoffData& base, const TakeoffData& theirs, const Sizes& old_sizes, const Sizes& new_sizes,
                 const pages::Prints* old_prints, const pages::Prints* new_prints);

}  // namespace plenk::merge
