/*
 * Tallies a document's items by page in one pass per list, then reuses the tallies until the key
 * fields change.
 */
#include "app/page_counts.hpp"

namespace plenk {

const std::vector<PageItems>& PageItemCounts::of(const Document& doc, std::uint32_t pages) {
    // The vector's size stands for the last `pages`: 3 pages leave 4 entries, so asking for 5
    // recounts.
    if (counted_ && serial_ == doc.serial && changes_ == doc.changes && counts_.size() == std::size_t{pages} + 1) {
        return counts_;
    }
    // Zeroes the old tallies, which the increments below would otherwise add to.
    counts_.assign(std::size_t{pages} + 1, PageItems{});
    auto at = [&](std::uint32_t page) -> PageItems* { return page >= 1 && page <= pages ? &counts_[page] : nullptr; };
    for (const auto& m : doc.data.marks) {
        if (PageItems* c = at(m.page)) ++c->marks;
    }
    for (const auto& m : doc.data.measurements) {
        if (PageItems* c = at(m.page)) ++c->measurements;
    }
    for (const auto& a : doc.data.annotations) {
        if (PageItems* c = at(a.page)) ++c->annotations;
    }
    counted_ = true;
    serial_ = doc.serial;
    changes_ = doc.changes;
    return counts_;
}

}  // namespace plenk
