// The markups list below the canvas: every mark, measurement and annotation of the active tab as one row,
// filtered by text, page and review state, sorted by a column, and the custom columns of the takeoff.
//
// The rows come from the core's markups list and are rebuilt only when the document changes or another tab
// is shown. Sorting never moves rows: the list keeps the rows' order for each sort column once per rebuild,
// and each frame only picks the rows that pass the filter in that order (a stable sort of the filtered rows
// is the same order restricted to them).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/docstate.hpp"
#include "app/geom.hpp"
#include "app/theme.hpp"
#include "core/list.hpp"

namespace plenk {

enum class SortColumn : std::uint8_t { Page, Subject, Type, Quantity, Author, Date, Status };

// The key a row sorts by: the text compared byte by byte first, then the number.
struct SortKey {
    std::string text;
    double number = 0;
};
SortKey sort_key(const MarkupRow& row, SortColumn column);
// Whether `a` sorts before `b` (a comparison with NaN counts as equal).
bool sorts_before(const SortKey& a, const SortKey& b);

// The region a double-click zooms to: the item's box, or the bounding box of its points, with 0.02 of the
// page on every side; none when the item is gone or has no points.
std::optional<FracRect> item_bounds(OpenDoc& tab, const ItemRef& item);

// A click on a row: turns to its page, selects the item (added to the selection with `adds` on the same
// page) and, with `zoom`, zooms onto it.
void click_row(OpenDoc& tab, const MarkupRow& row, bool zoom, bool adds);

// Custom columns: "Add column" with the name trimmed (a blank name adds nothing and is kept; an added one
// empties `name`) and "Remove column" of every definition with that id. Values on the items stay.
bool add_column(SharedDocument& doc, std::string& name);
void remove_column(SharedDocument& doc, const std::string& id);

struct MarkupsList {
    std::string filter;
    std::string new_column_name;
    bool ascending = true;
    bool all_pages = true;
    bool to_review = false;
    SortColumn sort = SortColumn::Page;

    // The document's rows as last built, for `cache_doc` at its change count `cache_count`.
    std::optional<std::vector<MarkupRow>> cache;
    std::uint64_t cache_count = 0;
    std::weak_ptr<SharedDocument> cache_doc;
    std::uint64_t cache_openings = 0;
    std::uint64_t generation = 0;  // raised on every rebuild

    // The rows to show, as positions in `cache`, in their shown order; filled by `arrange`.
    std::vector<std::uint32_t> shown;
    // The custom columns of this frame.
    std::vector<FieldDef> columns;

    // Takeoffs of more items than this have their rows built on a thread of their own, from a copy of the
    // takeoff that shares its unchanged items with the copy before; until they arrive the rows last built show.
    static constexpr std::size_t kInlineItems = 20000;

    // Frame steps before drawing: rebuilds the rows when the document or the tab changed (or starts the
    // rebuild, or takes the rows it built), copies the custom columns, and filters and sorts for the tab's
    // current page.
    void refresh(OpenDoc& tab);
    // Whether rows are being built: the frame asks for a repaint until they arrive.
    [[nodiscard]] bool building() const { return build_ != nullptr; }
    void arrange(std::uint32_t current_page);
    // A click on a sortable header.
    void header_clicked(SortColumn column);

    // Draws the control bar and the table, applies row clicks; the export asked for: true for the summary
    // CSV, false for the markups CSV.
    std::optional<bool> ui(OpenDoc& tab, const Palette& p);

private:
    // Lower-cased searched texts of each row, joined by NUL characters.
    std::vector<std::string> haystacks_;
    // The rows' positions sorted ascending by each column, made when first asked for after a rebuild.
    std::vector<std::vector<std::uint32_t>> sorted_;
    // What `shown` was made for.
    struct Arranged {
        std::uint64_t generation = 0;
        std::string filter;
        std::uint32_t page = 0;
        SortColumn sort = SortColumn::Page;
        bool ascending = true, all_pages = true, to_review = false;
        bool operator==(const Arranged&) const = default;
    };
    std::optional<Arranged> arranged_;
    const std::vector<std::uint32_t>& sorted_by(SortColumn column);
    // Rows built on another thread (markups.cpp), and the copy of the takeoff the last one was built from.
    struct Build;
    std::shared_ptr<Build> build_;
    std::shared_ptr<const Snapshot> built_from_;
    void install(std::vector<MarkupRow> rows, std::vector<std::string> haystacks);
    // Lets go of the rows (a large set on a thread of their own) and of what they were built for.
    void drop_rows();

    // The rows of the drawings shown before, so that switching back to a tab whose takeoff did not change since
    // builds nothing (on a big takeoff the build takes many frames' time). Most recent first, a few at most.
    struct Kept {
        std::optional<std::vector<MarkupRow>> rows;
        std::uint64_t count = 0;
        std::weak_ptr<SharedDocument> doc;
        std::uint64_t openings = 0;
        std::vector<std::string> haystacks;
        std::vector<std::vector<std::uint32_t>> sorted;
    };
    static constexpr std::size_t kKept = 3;
    std::vector<Kept> kept_;
    // Puts the rows of the drawing shown until now aside; takes those of `doc` back when they are current.
    bool switch_rows(const std::shared_ptr<SharedDocument>& doc, std::uint64_t openings, std::uint64_t count);
};

}  // namespace plenk
