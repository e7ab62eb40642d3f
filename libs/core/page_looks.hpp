// Which pages a takeoff file was written for. Every page record of the file carries what its page showed: its look
// (`pages::look_of` of its print, the same for every reading of a page that looks the same) and a small sketch of
// what it showed (a sample of its words and shapes, and its text), so that a program that meets the file beside
// another PDF than the one its records were made on (another program changed the pages meanwhile, the files landed
// in another order, a backup pair was restored, a revised issue of the set was put in place) tells which pages the
// records belong to by the file itself, and pairs the file's pages with the PDF's by how alike they look, as it
// pairs two versions of a PDF: never by the file's times, nor by which program wrote it. Pure functions; nothing
// here touches files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/disk_version.hpp"
#include "core/doc.hpp"
#include "core/merge.hpp"
#include "core/model.hpp"
#include "core/page_match.hpp"

namespace plenk::looks {

using sidecar::PageLook;
using sidecar::PageLooks;

// How many of the hashes of the words and of the shapes a page shows its sketch keeps: the smallest ones, so that
// two sketches are samples of the same features, as the prints' own samples are. With the low byte of each cell of
// the page's look, as many as tell sheets alike but for their number (typical floors) as a reading of the whole PDF
// tells them.
inline constexpr std::size_t kSketchWords = 48;
inline constexpr std::size_t kSketchShapes = 16;

// The sketch of what a page shows, as a takeoff file's page record keeps it: its text, and the smallest hashes of
// the words and of the shapes of its print. None for a page that could not be read, or that shows none of these.
std::optional<std::string> sketch_of(const pages::Print& print);

// What the page records of `data` say each page showed: one entry per page record (numbered 1 to their count; a
// record numbered otherwise, or a second one of a number, says nothing), a look or sketch that is not of the form
// our writers write said nothing. Null when no record says anything.
std::shared_ptr<const PageLooks> of_takeoff(const TakeoffData& data);
// The same, where the records say nothing of their pages but list them (their sizes): null when there is none.
std::shared_ptr<const PageLooks> listed_in(const TakeoffData& data);
// `listed` (as `listed_in` made it) where it says anything of a page, as `of_takeoff` tells it; else null.
std::shared_ptr<const PageLooks> saying(std::shared_ptr<const PageLooks> listed);

// What each page of a PDF shows, from its pages' prints and sizes (in points), and what each is made of (`ids`);
// empty without either, or with them for another number of pages. A page whose print is not known says only what it
// is made of.
PageLooks of_prints(const pages::Prints* prints, const std::vector<PageSize>& sizes,
                    const pages::Identities* ids = nullptr);

// The pages of `looks` as `pages::align` weighs them (a look that pages showing different things share is no look
// of theirs).
pages::Prints prints_of(const PageLooks& looks);

// What each page of `looks` is made of, as far as they say (not known elsewhere).
pages::Identities identities_of(const PageLooks& looks);

// The page list to write for a takeoff held for a PDF whose pages' prints are `prints` (some may not be known):
// `pages` with each page's look and sketch where its print is known, and what each page is made of (`ids`). What
// `written` says of a page (a file written for these very pages, one per page) is taken where its print is not
// known, or gives the look the print does. A page marked as holding records kept there on a guess keeps its mark and
// what it says their page showed: the guess is never written down as this page's; where it says nothing of their
// page, it says what this page is made of (`objects`), so that they go with this page when the pages move later
// (`pair`), a guess still.
std::vector<PageInfo> with_looks(const std::vector<PageInfo>& pages, const pages::Prints* prints,
                                 const PageLooks* written = nullptr, const pages::Identities* ids = nullptr);
// The same where the prints are not known yet but a takeoff file written for these very pages says what they show
// (`known`, one per page): what it says.
std::vector<PageInfo> with_looks(const std::vector<PageInfo>& pages, const PageLooks& known);

// The page list of a takeoff after its PDF's pages were edited into `new_count` pages, page p of the old PDF now
// page `to(p)` (0: gone): each page's record goes with its page, so that what it says the page showed stays true,
// and so does its guess mark; a page new to the PDF has a record that says nothing of it (and no size). A list that
// says nothing of what its pages showed and marks none is left as it is. `turned`: pages (new numbers) the edit turned by `turns` clockwise quarter turns
// (a page listed twice, twice).
void follow_pages(std::vector<PageInfo>& list, std::uint32_t new_count,
                  const std::function<std::uint32_t(std::uint32_t)>& to, const std::vector<std::uint32_t>& turned = {},
                  std::uint32_t turns = 1);

// The records of `from` (a takeoff's page list for `from_count` pages) put on pages `offset` + 1 to `offset` +
// `from_count` of `list`, the page list of a PDF of `count` pages that took those pages in: they went with their pages
// (a record numbered past them, or a second one of a number, goes nowhere). Where `from` says nothing of its pages
// and marks none, `list` is left as it is; where `list` is not one record per page, it is made so, its records saying
// nothing.
void put_pages(std::vector<PageInfo>& list, std::uint32_t count, const std::vector<PageInfo>& from,
               std::uint32_t from_count, std::uint32_t offset);

// Whether a file whose pages showed `file` was written for the PDF whose pages show `pdf`: as many pages, and each
// page the file says something of shows that now, in a page of that size (a page either side does not know, or that
// the file marks as holding records kept there on a guess, is no evidence against it). A marked page that shows now
// what the file says the records' own page showed is not: the file is to be told anew (`pair`), and the guess may
// turn out to be none; nor is one that says only what the page they were kept on was made of, where another page
// stands at its number now.
bool describes(const PageLooks& file, const PageLooks& pdf);

// Where each page of a file written for pages that showed `file` is on the PDF whose pages show `now`, told as two
// versions of a PDF are told apart (`pages::align`), from what the file keeps of each page: its look, its sketch and
// its size. A page that only one page shows now is that page; a revised sheet is found by what it still shares;
// what cannot be told keeps its place among the pages (a guess, named); a page goes only where the PDF has fewer
// pages and the pairing names it, never one its record says nothing of. A page whose record gives no look of it
// (none, or one set aside as shared by pages that show different things) supplies no turn. A page the PDF of `old` (whose pages go to `now` by `old_to_now`) shows once, and
// that the pairing could not tell, goes where that page went.
// `held`: the last page that records of the file's takeoff lie on; pages past those its page records list, up to
// it, are pages the file says nothing of (no evidence either way), not pages it lacks.
merge::PageMap pair(const PageLooks& file, const PageLooks& now, const PageLooks* old = nullptr,
                    const merge::PageMap* old_to_now = nullptr, std::uint32_t held = 0);

// The last page that page-bound records of `data` lie on (0: none).
std::uint32_t last_page_held(const TakeoffData& data);

// `first` followed by `then` (`first`'s new pages are `then`'s old ones).
merge::PageMap chain(const std::vector<pages::Placement>& first, const merge::PageMap& then);

// Pages of the new PDF holding page-bound records of `data` (numbered as the file numbers them) whose sheet may
// not be the one at that number before the change `map` describes: what a file that does not say which pages it
// was written for may have on other sheets. Ascending, each once.
std::vector<std::uint32_t> pages_off(const TakeoffData& data, const merge::PageMap& map);

// Pages whose page record in `data` carries the guess mark (`PageInfo::guess`: its records were kept there on a
// guess, by whoever wrote or held the takeoff) and that hold page-bound records. A second record of a number marks
// nothing. Ascending, each once.
std::vector<std::uint32_t> guesses(const TakeoffData& data);

// Marks `pages` in the page list of `data` (one record per page of its PDF, numbered 1 to their count) as holding
// records kept there on a guess; what the records' own page showed is not known, so the records say nothing of it.
void mark_guesses(TakeoffData& data, const std::vector<std::uint32_t>& pages);

// Takes the guess mark off the records of `list` whose page holds no page-bound record of `data` (none is left to
// be a guess), or none of the records the mark names (`PageInfo::kept`), and what they said the records' page showed
// with it; a mark names only those of its records still there.
void drop_idle_guesses(std::vector<PageInfo>& list, const TakeoffData& data);

// The marks of `list` (the page list written for `data`) as they are written: each names the records it holds
// (`PageInfo::kept`) where its page holds others too (made on the sheet at its number since the takeoff was read or
// written as `base`, or placed there for sure), and says what that sheet is made of (`ids`, one per page, where known);
// one that holds every record on its page names none.
void hold_guesses(std::vector<PageInfo>& list, const TakeoffData& data, const TakeoffData* base,
                  const pages::Identities* ids);

// Where the records of the marked pages of `data` that are not held on the guess go (`PageInfo::kept`): with the
// sheet at their number, to the one page of the PDF (whose pages show `now`) made of what that sheet was made of;
// where there is none, or more than one, they stay at their number, a guess. By record id.
merge::SheetMoves sheets_went(const TakeoffData& data, const PageLooks& now);

// Pages holding page-bound records of a takeoff file `file` that does not say which pages it was written for, whose
// page list (`listed`, as read; null for none) does not list the PDF's pages of `sizes` (in points) as they are:
// where it lists a page at another size, or another number of pages, the PDF is another than the one it was written
// for and pages may have moved anywhere: every page. A file that lists no pages says nothing, unless records of it
// lie past the PDF's last page: pages went then, and every page holding records is named. Ascending, each once.
std::vector<std::uint32_t> pages_unlike(const PageLooks* listed, const TakeoffData& file,
                                        const std::vector<PageSize>& sizes);

// Pages of a PDF made of `ids` (numbered from 1) whose prints tell whether a takeoff file whose pages showed `file`
// was written for it: those the file says something of that are not made of what the file says they were made of.
std::vector<std::uint32_t> to_check(const PageLooks& file, const pages::Identities& ids);
// Pages of that PDF whose prints are needed to pair the file's pages with its own: those made of what no page of the
// file was made of. Every page where what they are made of is not known.
std::vector<std::uint32_t> to_pair(const PageLooks& file, const pages::Identities& ids, std::size_t count);

// Whether the page-bound records of `after` are those of `before` where they were (none moved, none went).
bool same_places(const TakeoffData& before, const TakeoffData& after);

}  // namespace plenk::looks
