#include "common.hpp"

#include <fmt/format.h>

#include "core/drawing_lock.hpp"
#include "core/page_looks.hpp"
#include "pdf/fingerprint.hpp"

#include "output.hpp"

namespace plenk::cli {

namespace {

std::unexpected<std::string> changed_while_read(const Drawing& drawing) {
    return std::unexpected(fmt::format("{} was changed by another program while it was read; nothing was written",
                                       drawing.path().string()));
}

}  // namespace

Result check_intact(const Drawing& drawing) {
    if (drawing.intact()) return {};
    return changed_while_read(drawing);
}

PageSize page_size_or_letter(const Drawing& drawing, std::uint32_t page) {
    auto size = drawing.page_size_pt(page);
    if (!size) return {612.0, 792.0};
    return {size->first, size->second};
}

std::vector<PageSize> page_sizes(const Drawing& drawing) {
    const auto n = static_cast<std::uint32_t>(drawing.page_count());
    std::vector<PageSize> sizes;
    sizes.reserve(n);
    for (std::uint32_t p = 1; p <= n; ++p) sizes.push_back(page_size_or_letter(drawing, p));
    return sizes;
}

std::expected<std::vector<std::uint32_t>, std::string> pages(const tools::Input& pdf, const std::string& spec) {
    return pages::parse_page_ranges(spec, pdf.page_count());
}

std::expected<Drawing, PdfError> open_drawing(const sidecar::DrawingLock& lock) {
    if (lock.folder()) return Drawing::open_in(lock.folder(), lock.name(), lock.pdf());
    return Drawing::open(lock.pdf());
}

std::expected<TakeoffData, SidecarError> load_takeoff(const sidecar::DrawingLock& lock) {
    if (lock.folder()) return sidecar::load(lock);
    return sidecar::load(lock.pdf());
}

std::expected<Opening, std::string> open_tracked(const std::string& pdf, std::string author, bool answer_first) {
    auto lock = sidecar::lock_drawing(pdf, sidecar::LockMode::Shared);
    if (!lock) return fail(lock.error());
    auto drawing = open_drawing(*lock);
    if (!drawing) return fail(drawing.error());
    auto sizes = page_sizes(*drawing);
    if (auto whole = check_intact(*drawing); !whole) return std::unexpected(whole.error());
    auto takeoff = sidecar::load_tracked(pdf);
    if (!takeoff) return fail(takeoff.error());
    // Which PDF the takeoff was written for, and the version the session holds, were read of the file at the
    // drawing's name: that is the very file opened, or the drawing changed while it was read.
    if (!fingerprint::opened_from(*drawing, takeoff->version.pdf)) return changed_while_read(*drawing);
    Document document(std::move(takeoff->data), std::move(sizes), std::move(author));
    sidecar::track(document, takeoff->version);
    // What the session knows of the pages is read now, off the bytes it opened, before another program could write
    // over them: a takeoff written for other pages is put on its sheets, and the pages its records lie on are seen.
    // What each page is made of decides nothing until another program changes the pages: it may be read while the
    // program answers.
    std::optional<fingerprint::Identifying> identifying;
    if (answer_first) identifying = fingerprint::Identifying::start(document, *drawing);
    if (!identifying) fingerprint::identify(document, *drawing);
    fingerprint::tell(document, *drawing);
    merge::Report placed = sidecar::place(document);
    fingerprint::see(document, *drawing);
    return Opening{std::move(*drawing), std::move(document), std::move(placed), sidecar::place_of(*lock),
                   std::move(identifying)};
}

namespace {

// The prints of the drawing's pages that tell where the pages a takeoff file's records were made on are (`file`:
// what the file says they showed): those that what the pages are made of (`ids`) does not tell. None where they
// can't be read.
std::optional<pages::Prints> told_prints(const Drawing& drawing, const looks::PageLooks& file,
                                         const pages::Identities& ids) {
    const std::size_t count = static_cast<std::size_t>(drawing.page_count());
    auto prints = fingerprint::of(drawing, looks::to_check(file, ids));
    if (!prints || prints->size() != count) return std::nullopt;
    if (looks::describes(file, looks::of_prints(&*prints, page_sizes(drawing), ids.empty() ? nullptr : &ids)))
        return prints;
    auto more = fingerprint::of(drawing, looks::to_pair(file, ids, count));
    if (!more || more->size() != count) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) {
        if (!(*prints)[i].known()) (*prints)[i] = std::move((*more)[i]);
    }
    return prints;
}

}  // namespace

void place_for_reading(const Drawing& drawing, TakeoffData& takeoff) {
    const auto n = static_cast<std::uint32_t>(drawing.page_count());
    merge::Report report;
    // A takeoff written for this very PDF file (or a copy of its bytes) names its pages as they are: nothing to tell
    // of them.
    if (!takeoff.pdf_stamp || !fingerprint::stamp_matches(*takeoff.pdf_stamp, drawing)) {
        if (const auto file = looks::of_takeoff(takeoff); !file) {
            // A takeoff that does not say which pages it was written for is read at its numbers; the pages its page
            // list lists otherwise than the PDF has them are named (for a takeoff that lists none, every page once
            // its records lie past the PDF's last page). Only the number of pages counts then.
            const auto listed = looks::listed_in(takeoff);
            report.unsure_pages = looks::pages_unlike(
                listed.get(), takeoff, listed ? page_sizes(drawing) : std::vector<PageSize>(n, PageSize{612.0, 792.0}));
        } else if (const auto made = fingerprint::identities(drawing);
                   auto prints = told_prints(drawing, *file, made && made->size() == n ? *made : pages::Identities{})) {
            const pages::Identities* ids = made && made->size() == n ? &*made : nullptr;
            const looks::PageLooks now = looks::of_prints(&*prints, page_sizes(drawing), ids);
            if (!looks::describes(*file, now)) {
                const merge::PageMap map = looks::pair(*file, now, nullptr, nullptr, looks::last_page_held(takeoff));
                TakeoffData onto = merge::onto_new_pages(takeoff, map, report, nullptr, true);
                report.file_repaged = !looks::same_places(takeoff, onto);
                takeoff = std::move(onto);
            }
        }
    }
    // The pages whose records were kept there on a guess, when the pages changed now or before, are named.
    merge::Report marked;
    marked.guessed_pages = looks::guesses(takeoff);
    merge::add_report(report, std::move(marked));
    for (const auto& line : merge::notes(report, "this program's")) errln("plenk: {}", shown_in_message(line));
}

void leave_out_missing(const Drawing& drawing, TakeoffData& takeoff) {
    const auto n = static_cast<std::uint32_t>(drawing.page_count());
    const std::string left_out = pages::leave_out_missing_pages(takeoff, n, drawing.path().filename().string());
    if (!left_out.empty()) errln("plenk: left out: {}", shown(left_out));
}

std::expected<Reopened, std::string> reopen_replaced(SharedDocument& doc, const std::string& pdf) {
    auto lock = sidecar::lock_drawing(pdf, sidecar::LockMode::Shared);
    if (!lock) return fail(lock.error());
    auto drawing = open_drawing(*lock);
    if (!drawing) return fail(drawing.error());
    const auto stamp = sidecar::stamp_of(pdf);
    const auto sizes = page_sizes(*drawing);
    if (auto whole = check_intact(*drawing); !whole) return std::unexpected(whole.error());
    // The new PDF's pages as they are told apart from the old ones: what each is made of, and the prints of those
    // made of what no old page was made of (the others are the old pages they are made like).
    std::shared_ptr<const pages::Identities> ids;
    if (auto read = fingerprint::identities(*drawing); read && read->size() == sizes.size())
        ids = std::make_shared<const pages::Identities>(std::move(*read));
    std::shared_ptr<const pages::Prints> prints;
    std::vector<std::uint32_t> wanted;
    if (ids) {
        wanted = sidecar::new_pages_to_read(*doc.lock(), *ids);
    } else {
        for (std::uint32_t p = 1; p <= sizes.size(); ++p) wanted.push_back(p);
    }
    if (auto read = fingerprint::of(*drawing, wanted); read && read->size() == sizes.size())
        prints = std::make_shared<const pages::Prints>(std::move(*read));
    auto outcome = sidecar::refresh_shared(doc, pdf, &sizes, &stamp, std::move(prints), std::move(ids));
    if (!outcome) return fail(outcome.error());
    if (outcome->pdf_changed) return std::unexpected(std::string("the drawing changed while it was being read"));
    return Reopened{std::move(*drawing), stamp, std::move(*outcome)};
}

std::vector<std::string> merge_notes(const merge::Report& report, std::string_view who) {
    return merge::notes(report, who);
}

}  // namespace plenk::cli
