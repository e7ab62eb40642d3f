// Three-way merge of takeoffs, for several programs working on one drawing: the takeoff as this program last read
// or wrote it (base), as it is on disk now (theirs) and as it is in memory (ours). Records are matched by id
// (marks, measurements, annotations, categories, custom fields, viewports), by page (page scales), by name (layers)
// or by value (hidden layers); the root fields and display settings one by one.
//
// For each record: new on either side is kept; deleted on either side stays deleted; changed on one side takes
// that change; changed on both sides to different values takes ours and counts as a conflict. Ids that two
// programs made independently and that collide are given a fresh id on our side; two new categories of the same
// name become one. Pure functions; nothing here touches files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/model.hpp"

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
};

struct Result {
    TakeoffData data;
    Report report;
};

// Merges the changes of `theirs` and `ours` since `base`; all three in the same page numbering and repaired as a
// Document holds them. In the result no record names a category that is gone.
Result three_way(const TakeoffData& base, const TakeoffData& theirs, const TakeoffData& ours);

// The same after the PDF's pages were edited by another program between `base` and `theirs`: `base` and `ours`
// are numbered after the PDF of `old_sizes`, `theirs` after the PDF of `new_sizes`. How pages moved, turned or
// went is read off the records both `base` and `theirs` hold; our new and changed records follow their page,
// and those on a page that moved, turned, went or cannot be told are kept on an existing page and named in
// `check_pages`.
Result three_way_repaged(const TakeoffData& base, const TakeoffData& theirs, const TakeoffData& ours,
                         const Sizes& old_sizes, const Sizes& new_sizes);

// How the pages of the old PDF map onto the new one, as read off the records of `base` and `theirs`.
struct PageMap {
    struct Page {
        std::uint32_t to = 0;   // new page number; 0 when the page went or cannot be told
        std::uint32_t turns = 0;  // clockwise quarter turns the page's records made (when known)
        bool same = false;       // proven the same page at the same number, not turned
    };
    std::vector<Page> pages;  // index 0 = old page 1
    std::uint32_t new_count = 0;
};
PageMap infer_page_map(const TakeoffData& base, const TakeoffData& theirs, const Sizes& old_sizes,
                       const Sizes& new_sizes);

}  // namespace plenk::merge
