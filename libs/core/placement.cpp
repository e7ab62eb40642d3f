#include "core/placement.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/doc.hpp"
#include "core/page_looks.hpp"
#include "core/pages.hpp"
#include "core/sidecar.hpp"

namespace plenk::placement {

using sidecar::PageLook;
using sidecar::PageLooks;

bool written_for_other(const std::optional<std::string>& stamp, bool for_pdf) {
    return stamp.has_value() && !for_pdf && !sidecar::stamp_form_with_time(*stamp);
}

FileOf::FileOf(const TakeoffData& data, bool for_pdf)
    : data_(&data), looks_(looks::of_takeoff(data)), listed_(looks::listed_in(data)), for_pdf_(for_pdf),
      other_pdf_(written_for_other(data.pdf_stamp, for_pdf)) {}

namespace {

std::size_t count_of(const Pdf& pdf) { return pdf.sizes != nullptr ? pdf.sizes->size() : 0; }

// What each page is made of as far as it is known (read, or said by a takeoff file written for these very bytes);
// empty where nothing is.
pages::Identities ids_of(const Pdf& pdf) {
    const std::size_t n = count_of(pdf);
    pages::Identities out = pdf.ids != nullptr && pdf.ids->size() == n ? *pdf.ids : pages::Identities{};
    if (pdf.said == nullptr || pdf.said->size() != n) return out;
    for (std::size_t j = 0; j < n; ++j) {
        if (!(*pdf.said)[j].objects) continue;
        if (out.empty()) out.resize(n);
        if (!out[j].known()) out[j] = *(*pdf.said)[j].objects;
    }
    return out;
}

const pages::Prints* prints_of(const Pdf& pdf) {
    return pdf.prints != nullptr && pdf.prints->size() == count_of(pdf) ? pdf.prints : nullptr;
}

// What a takeoff file written for these very bytes says a page showed (not a page it marks as holding records kept
// there on a guess: that says what their own page showed).
const PageLook* said_of(const Pdf& pdf, std::size_t j) {
    if (pdf.said == nullptr || pdf.said->size() != count_of(pdf)) return nullptr;
    const PageLook& l = (*pdf.said)[j];
    return !l.guess && (l.digest || l.sketch) ? &l : nullptr;
}

// Whether what page `j` shows is known: its print was read, or a file written for these very bytes says it.
bool printed(const Pdf& pdf, std::size_t j) {
    const pages::Prints* p = prints_of(pdf);
    return (p != nullptr && (*p)[j].known()) || said_of(pdf, j) != nullptr;
}

// A page whose print is known, or was asked for already (one that could not be read then can't be now).
bool settled(const Pdf& pdf, std::size_t j) {
    return printed(pdf, j) || (pdf.asked != nullptr && j < pdf.asked->size() && (*pdf.asked)[j]);
}

// What each page of the PDF shows as far as it is known; where nothing is, its size alone.
PageLooks now_of(const Pdf& pdf) {
    const std::size_t n = count_of(pdf);
    pages::Identities ids = ids_of(pdf);
    if (ids.empty()) ids.resize(n);
    PageLooks now = looks::of_prints(prints_of(pdf), *pdf.sizes, &ids);
    const pages::Prints* prints = prints_of(pdf);
    for (std::size_t j = 0; j < n; ++j) {
        if (prints != nullptr && (*prints)[j].known()) continue;
        if (const PageLook* l = said_of(pdf, j)) {
            now[j].digest = l->digest;
            now[j].sketch = l->sketch;
        }
    }
    return now;
}

std::vector<std::uint32_t> unsettled(const Pdf& pdf, const std::vector<std::uint32_t>& pages) {
    std::vector<std::uint32_t> out;
    const std::size_t n = count_of(pdf);
    for (const std::uint32_t p : pages) {
        if (p >= 1 && p <= n && !settled(pdf, p - 1)) out.push_back(p);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::uint64_t key_of(const pages::Identity& id) { return id.hash * 4 + (id.turns & 3u); }

// The pages of the PDF by what they are made of.
std::unordered_map<std::uint64_t, std::vector<std::size_t>> pages_by_identity(const pages::Identities& ids) {
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> out;
    for (std::size_t j = 0; j < ids.size(); ++j) {
        if (ids[j].known()) out[key_of(ids[j])].push_back(j);
    }
    return out;
}

// Pages whose prints tell whether a record contradicts itself: where the page at the record's number shows just what
// the record says while it is not made of what the record says, the page that is made of that.
std::vector<std::uint32_t> to_verify(const PageLooks& file, const Pdf& pdf, const PageLooks& now) {
    const pages::Identities ids = ids_of(pdf);
    std::vector<std::uint32_t> out;
    if (ids.empty()) return out;
    const auto by_identity = pages_by_identity(ids);
    for (std::size_t i = 0; i < file.size() && i < now.size(); ++i) {
        const PageLook& r = file[i];
        if (r.guess || !r.objects || !r.digest || !r.objects->known()) continue;
        if (ids[i] == *r.objects || !printed(pdf, i) || now[i].digest != r.digest) continue;
        const auto it = by_identity.find(key_of(*r.objects));
        if (it == by_identity.end()) continue;
        for (const std::size_t j : it->second) out.push_back(static_cast<std::uint32_t>(j + 1));
    }
    return out;
}

// Page records past the PDF's last page and past the records' pages (`held`) that say just what an earlier record says:
// two records claiming one sheet, where the later holds nothing. They say nothing (they hold nothing to place, and
// would only make the sheet they copy seem to have a twin).
void drop_copies_past_the_end(PageLooks& looks, std::size_t count, std::uint32_t held) {
    const std::size_t from = std::max<std::size_t>(count, held);
    std::size_t keep = looks.size();
    while (keep > from) {
        const PageLook& l = looks[keep - 1];
        const bool copy = l.says() && std::any_of(looks.begin(), looks.begin() + static_cast<std::ptrdiff_t>(keep - 1),
                                                  [&](const PageLook& o) { return o == l; });
        if (!copy) break;
        --keep;
    }
    looks.resize(keep);
}

// Whether the file describes the pages as they are known: `looks::describes`, where at least one page is known
// both ways to show (or be made of) what its record says. Where the file says what its pages showed but nothing of
// the pages can be compared with it, nothing tells. (A file that says nothing of its pages but for those it marks as
// holding records kept there on a guess is taken for the pages it is met with, its guesses with it.)
bool described(const PageLooks& file, const PageLooks& now) {
    if (!looks::describes(file, now)) return false;
    bool says = false;
    for (std::size_t i = 0; i < file.size(); ++i) {
        const PageLook& a = file[i];
        // (A page marked as holding records kept there on a guess says what their own sheet showed, not this page,
        // or else what the page they were kept on is made of.)
        const bool kept_on = a.guess && !a.digest && !a.sketch && a.objects;
        if ((a.guess && !kept_on) || !a.says()) continue;
        says = true;
        if (i >= now.size()) continue;
        const PageLook& b = now[i];
        if ((!a.guess && a.digest && b.digest) || (a.objects && b.objects)) return true;
    }
    return !says;
}

}  // namespace

PageLooks sound(const PageLooks& looks, const Pdf& pdf) {
    PageLooks out = looks;
    const pages::Identities ids = ids_of(pdf);
    if (ids.empty()) return out;
    const PageLooks now = now_of(pdf);
    const auto by_identity = pages_by_identity(ids);
    for (PageLook& r : out) {
        if (r.guess || !r.objects || !r.digest || !r.objects->known()) continue;
        const auto it = by_identity.find(key_of(*r.objects));
        if (it == by_identity.end()) continue;
        // A page made of what the record says its page was made of shows what that page showed: where it shows
        // another thing than the record says, one of the two is wrong, and the record says nothing of what its page
        // was made of (what it showed is told by the prints).
        const bool contradicted = std::any_of(it->second.begin(), it->second.end(), [&](std::size_t j) {
            return printed(pdf, j) && now[j].digest && *now[j].digest != *r.digest;
        });
        if (contradicted) r.objects.reset();
    }
    return out;
}

std::vector<std::uint32_t> to_read(const File& file, const Pdf& pdf) {
    if (file.for_pdf || file.looks == nullptr || count_of(pdf) == 0) return {};
    const pages::Identities ids = ids_of(pdf);
    if (auto want = unsettled(pdf, looks::to_check(*file.looks, ids)); !want.empty()) return want;
    const PageLooks now = now_of(pdf);
    if (auto want = unsettled(pdf, to_verify(*file.looks, pdf, now)); !want.empty()) return want;
    PageLooks told = sound(*file.looks, pdf);
    drop_copies_past_the_end(told, count_of(pdf), file.data != nullptr ? looks::last_page_held(*file.data) : 0);
    if (described(told, now)) return {};
    return unsettled(pdf, looks::to_pair(told, ids, count_of(pdf)));
}

Outcome decide(const File& file, const Pdf& pdf) {
    Outcome out;
    const std::size_t n = count_of(pdf);
    if (file.data == nullptr || n == 0) return out;
    const TakeoffData& data = *file.data;
    // The pages the file marks as holding records kept there on a guess are named, whoever wrote it.
    out.report.marked_pages = looks::guesses(data);
    if (file.for_pdf) return out;
    if (file.looks == nullptr) {
        // A file that says nothing of its pages is taken for the pages it is met with; the pages its page list
        // lists otherwise than the PDF has them are named (for a file that lists none, every page once its records
        // lie past the PDF's last page: only the number of pages counts then), and marked so for whatever is
        // written next. Records on pages the PDF lacks are on no sheet: those are left out where they are counted.
        const std::vector<PageSize> sizes =
            file.listed != nullptr ? *pdf.sizes : std::vector<PageSize>(n, PageSize{612.0, 792.0});
        std::vector<std::uint32_t> unsure = looks::pages_unlike(file.listed, data, sizes);
        out.report.unsure_past_end = file.listed == nullptr && !unsure.empty();
        // A file written for another version of the PDF that says nothing of what its pages showed (they could not be
        // read then): nothing tells where its records go on this one, whether its pages can be read or not. Every
        // page holding records may show another sheet.
        if (unsure.empty() && file.other_pdf) {
            unsure = looks::pages_off(data, merge::PageMap{});
            std::erase(unsure, 0u);
        }
        std::erase_if(unsure, [&](std::uint32_t q) { return q > n; });
        if (unsure.empty()) return out;
        TakeoffData placed = data;
        placed.pages = page_records(*pdf.sizes, data.pages);
        looks::mark_guesses(placed, unsure);
        out.report.unsure_pages = std::move(unsure);
        out.placed = std::move(placed);
        return out;
    }
    PageLooks told = sound(*file.looks, pdf);
    drop_copies_past_the_end(told, n, looks::last_page_held(data));
    const PageLooks now = now_of(pdf);
    if (described(told, now)) return out;
    const merge::PageMap map = looks::pair(told, now, nullptr, nullptr, looks::last_page_held(data));
    // The records of a marked page that are not held on the guess go with the sheet they were on.
    const merge::SheetMoves sheets = looks::sheets_went(data, now);
    TakeoffData onto = merge::onto_new_pages(data, map, out.report, &told, true, &sheets);
    out.report.file_repaged = !looks::same_places(data, onto);
    merge::Report marked;
    marked.guessed_pages = looks::guesses(onto);
    merge::add_report(out.report, std::move(marked));
    // Records on pages the PDF lacks are on no sheet: they are named as such where they are counted, not as guesses.
    for (auto* pages : {&out.report.guessed_pages, &out.report.ordered_pages})
        std::erase_if(*pages, [n](std::uint32_t q) { return q > n; });
    // What the file marked is told anew: where it is still a guess it is one of this reading's.
    out.report.marked_pages.clear();
    out.placed = std::move(onto);
    return out;
}

pages::Prints learn(const File& file, const Pdf& pdf, const Read& read) {
    const std::size_t n = count_of(pdf);
    pages::Prints known = prints_of(pdf) != nullptr ? *pdf.prints : pages::Prints(n);
    std::vector<bool> asked = pdf.asked != nullptr && pdf.asked->size() == n ? *pdf.asked : std::vector<bool>(n, false);
    const Pdf now{pdf.sizes, &known, pdf.ids, &asked};
    // Each round asks for pages not asked before: it ends.
    while (read) {
        const std::vector<std::uint32_t> want = to_read(file, now);
        if (want.empty()) break;
        for (const std::uint32_t p : want) asked[p - 1] = true;
        auto got = read(want);
        if (!got || got->size() != n) continue;
        for (std::size_t j = 0; j < n; ++j) {
            if ((*got)[j].known() && !known[j].known()) known[j] = std::move((*got)[j]);
        }
    }
    return known;
}

Outcome place(const File& file, const Pdf& pdf, const Read& read, pages::Prints* learnt) {
    pages::Prints known = learn(file, pdf, read);
    Outcome out = decide(file, Pdf{pdf.sizes, &known, pdf.ids});
    if (learnt != nullptr) *learnt = std::move(known);
    return out;
}

}  // namespace plenk::placement
