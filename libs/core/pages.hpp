#pragma once
// Keeping a takeoff in step with page edits of its PDF: page maps for deletions and new orders, renumbering or
// dropping page-bound records, turning the records of a page, appending a second takeoff behind a page offset, and
// reading typed page lists such as "1-3,5". Pure functions; nothing here touches files.

#include <cstdint>
#include <expected>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model.hpp"

namespace plenk::pages {

/// Old page number -> new page number after a deletion; index 0 is always empty, a deleted page is empty too.
using DeleteMap = std::vector<std::optional<std::uint32_t>>;
/// Old page number -> new page number after a reorder; pages without an entry are gone.
using ReorderMap = std::unordered_map<std::uint32_t, std::uint32_t>;

/// Pages from `first` on move by `delta` (32-bit wrap-around); earlier pages stay. Nothing is dropped.
struct Shift {
    std::uint32_t first = 1;
    std::uint32_t delta = 0;
};

/// Pages `first`..`last` become 1..; every other page is gone.
struct Range {
    std::uint32_t first = 1;
    std::uint32_t last = 0;
};

/// The map for deleting the `deleted` pages from a document of `count` pages; numbers outside 1..count are ignored.
DeleteMap delete_map(std::uint32_t count, const std::set<std::uint32_t>& deleted);

/// The map for a document whose new page k (1-based) is the old page order[k-1]. A page named again keeps its first
/// position, but later positions still count, as they do in a PDF rebuilt from that order.
ReorderMap reorder_map(const std::vector<std::uint32_t>& order);

/// Where old page `page` is under the mapping: its new number, or none when the page is gone.
std::optional<std::uint32_t> moved(Shift mapping, std::uint32_t page);
std::optional<std::uint32_t> moved(Range mapping, std::uint32_t page);
std::optional<std::uint32_t> moved(const DeleteMap& mapping, std::uint32_t page);
std::optional<std::uint32_t> moved(const ReorderMap& mapping, std::uint32_t page);

/// Renumbers every page-bound record through the mapping and drops records whose page is gone. A category keeps its
/// place but loses a legend region whose page is gone; a viewport's scale follows the viewport's page.
void remap_pages(TakeoffData& data, Shift mapping);
void remap_pages(TakeoffData& data, Range mapping);
void remap_pages(TakeoffData& data, const DeleteMap& mapping);
void remap_pages(TakeoffData& data, const ReorderMap& mapping);

/// What of `data` lies on pages outside 1..`count` (pages the PDF `pdf_name` does not have, or page 0), told page by
/// page for the user: "1 item and 1 page scale on pages a.pdf lacks (it has 12 pages): page 13: Doors 1, 1 page
/// scale". Marks and measurements are named as the markups list numbers them; legend regions by their category.
/// Empty when nothing lies there.
std::string missing_pages_text(const TakeoffData& data, std::uint32_t count, std::string_view pdf_name);

/// Takes out of `data` every page-bound record on a page outside 1..`count`, so that it can never land on another
/// PDF's sheet, and tells what it took (`missing_pages_text`). A category stays but loses a legend region on such a
/// page. Empty when nothing was taken.
std::string leave_out_missing_pages(TakeoffData& data, std::uint32_t count, std::string_view pdf_name);

/// The pages that page-bound records of `data` lie on (marks, measurements, annotations, viewports, page scales),
/// ascending.
std::set<std::uint32_t> held_pages(const TakeoffData& data);

/// The ids of the page-bound records of `data` that have one (marks, measurements, annotations, viewports), by page,
/// in list order.
std::map<std::uint32_t, std::vector<std::string>> ids_by_page(const TakeoffData& data);

/// Turns the geometry of every record on `page` by `turns` clockwise quarter turns (modulo 4).
void rotate_page_items(TakeoffData& data, std::uint32_t page, std::uint32_t turns);

/// Appends the categories and records of `src` to `dst` with every page moved up by `offset`. Categories are
/// matched by exact name; a copied category, item or viewport whose id is already taken gets a fresh id.
void append_takeoff(TakeoffData& dst, const TakeoffData& src, std::uint32_t offset);

/// The pages named by a typed list such as "1-3,5" in a document of `count` pages, in the order named, each once;
/// or the message to show.
std::expected<std::vector<std::uint32_t>, std::string> parse_page_ranges(std::string_view text, std::uint32_t count);

}  // namespace plenk::pages
