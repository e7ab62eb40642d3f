// Which pages a takeoff file was written for. Every page record of the file carries what its page showed
// (`pages::look_of` of its print), so a program that meets the file beside another PDF than the one its records
// were made on (another program changed the pages meanwhile, the files landed in another order, a backup pair was
// restored) tells which pages the records belong to by the file itself, and puts them on the PDF's pages by what
// the pages show: never by the file's times, nor by which program wrote it. Pure functions; nothing here touches
// files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/disk_version.hpp"
#include "core/merge.hpp"
#include "core/model.hpp"
#include "core/page_match.hpp"

namespace plenk::looks {

using sidecar::PageLooks;

// What the page records of `data` say each page showed; null when none says.
std::shared_ptr<const PageLooks> of_takeoff(const TakeoffData& data);

// What each page of a PDF shows, from its pages' prints (empty without them).
PageLooks of_prints(const pages::Prints* prints);

// The page list to write for a takeoff held for a PDF whose pages' prints are `prints`: `pages` with each page's
// look, or `pages` as they are where the prints are unknown or belong to another number of pages.
std::vector<PageInfo> with_looks(const std::vector<PageInfo>& pages, const pages::Prints* prints);

// The page list of a takeoff after its PDF's pages were edited into `new_count` pages, page p of the old PDF now
// page `to(p)` (0: gone): each page's record goes with its page, so that what it says the page showed stays true;
// a page new to the PDF has a record that says nothing of it (and no size). A list that says nothing of what its
// pages showed is left as it is. `turned`: pages (new numbers) the edit turned by `turns` clockwise quarter turns
// (a page listed twice, twice).
void follow_pages(std::vector<PageInfo>& list, std::uint32_t new_count,
                  const std::function<std::uint32_t(std::uint32_t)>& to, const std::vector<std::uint32_t>& turned = {},
                  std::uint32_t turns = 1);

// Whether a file whose pages showed `file` was written for the PDF whose pages show `pdf`: as many pages, and each
// page the file says something of shows that now (a page either side does not know is no evidence against it).
bool describes(const PageLooks& file, const PageLooks& pdf);

// Where each page of a file written for pages that showed `file` is on the PDF whose pages show `now`: a page whose
// look only one page shows now is that page; pages that look alike, as many on both sides, go in order (a guess
// that cannot be bettered, they look the same); a page the PDF of `old` (whose pages go to `now` by `old_to_now`)
// shows once goes where that page went. Any other page cannot be told: its records go nowhere else.
merge::PageMap pair(const PageLooks& file, const PageLooks& now, const PageLooks* old = nullptr,
                    const merge::PageMap* old_to_now = nullptr);

// `first` followed by `then` (`first`'s new pages are `then`'s old ones).
merge::PageMap chain(const std::vector<pages::Placement>& first, const merge::PageMap& then);

// Pages of the new PDF holding page-bound records of `data` (numbered as the file numbers them) whose sheet may
// not be the one at that number before the change `map` describes: what a file that does not say which pages it
// was written for may have on other sheets. Ascending, each once.
std::vector<std::uint32_t> pages_off(const TakeoffData& data, const merge::PageMap& map);

// Whether the page-bound records of `after` are those of `before` where they were (none moved, none went).
bool same_places(const TakeoffData& before, const TakeoffData& after);

}  // namespace plenk::looks
