#include "common.hpp"

#include <fmt/format.h>

#include "core/drawing_lock.hpp"
#include "core/page_looks.hpp"
#include "pdf/fingerprint.hpp"

#include "output.hpp"

namespace plenk::cli {

Result check_intact(const Drawing& drawing) {
    if (drawing.intact()) return {};
    return std::unexpected(fmt::format("{} was changed by another program while it was read; nothing was written",
                                       drawing.path().string()));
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

std::expected<Opening, std::string> open_tracked(const std::string& pdf, std::string author) {
    auto lock = sidecar::lock_drawing(pdf, sidecar::LockMode::Shared);
    if (!lock) return fail(lock.error());
    auto drawing = open_drawing(*lock);
    if (!drawing) return fail(drawing.error());
    auto sizes = page_sizes(*drawing);
    if (auto whole = check_intact(*drawing); !whole) return std::unexpected(whole.error());
    auto takeoff = sidecar::load_tracked(pdf);
    if (!takeoff) return fail(takeoff.error());
    Document document(std::move(takeoff->data), std::move(sizes), std::move(author));
    sidecar::track(document, takeoff->version);
    if (document.disk.looks) {
        // The takeoff says which pages it was written for: told against the drawing's own pages now.
        if (auto prints = fingerprint::of(*drawing); prints && prints->size() == document.page_sizes.size())
            document.page_prints = std::make_shared<const pages::Prints>(std::move(*prints));
    }
    merge::Report placed = sidecar::place(document);
    return Opening{std::move(*drawing), std::move(document), std::move(placed), sidecar::place_of(*lock)};
}

void place_for_reading(const Drawing& drawing, TakeoffData& takeoff) {
    // A takeoff written for this very PDF file names its pages as they are: nothing to tell.
    if (takeoff.pdf_stamp && sidecar::pdf_stamp(drawing.path()) == takeoff.pdf_stamp) return;
    const auto file = looks::of_takeoff(takeoff);
    merge::Report report;
    if (!file) {
        // A takeoff that does not say which pages it was written for is read at its numbers; the pages its page list
        // lists otherwise than the PDF has them are named.
        if (const auto listed = looks::listed_in(takeoff))
            report.unsure_pages = looks::pages_unlike(*listed, takeoff, page_sizes(drawing));
    } else {
        auto prints = fingerprint::of(drawing);
        if (!prints || prints->size() != static_cast<std::size_t>(drawing.page_count())) return;
        const looks::PageLooks now = looks::of_prints(&*prints, page_sizes(drawing));
        if (looks::describes(*file, now)) return;
        const merge::PageMap map = looks::pair(*file, now, nullptr, nullptr, looks::last_page_held(takeoff));
        TakeoffData onto = merge::onto_new_pages(takeoff, map, report);
        report.file_repaged = !looks::same_places(takeoff, onto);
        report.guessed_pages = looks::guessed_pages(onto, map);
        takeoff = std::move(onto);
    }
    for (const auto& line : merge::notes(report, "this program's")) errln("plenk: {}", shown_in_message(line));
}

void keep_prints(SharedDocument& doc, const Drawing& drawing, const sidecar::FileStamp& stamp) {
    {
        auto g = doc.lock();
        if (g->page_prints || g->disk.pdf != stamp) return;
    }
    // Read off the lock: the whole file may be read.
    auto prints = fingerprint::of(drawing);
    if (!prints) return;
    auto g = doc.lock();
    if (!g->page_prints && g->disk.pdf == stamp && prints->size() == g->page_sizes.size())
        g->page_prints = std::make_shared<const pages::Prints>(std::move(*prints));
}

std::expected<Reopened, std::string> reopen_replaced(SharedDocument& doc, const std::string& pdf) {
    auto lock = sidecar::lock_drawing(pdf, sidecar::LockMode::Shared);
    if (!lock) return fail(lock.error());
    auto drawing = open_drawing(*lock);
    if (!drawing) return fail(drawing.error());
    const auto stamp = sidecar::stamp_of(pdf);
    const auto sizes = page_sizes(*drawing);
    if (auto whole = check_intact(*drawing); !whole) return std::unexpected(whole.error());
    // The new PDF's pages as they are told apart from the old ones; read on their own, so that the drawing kept
    // does not hold the whole file.
    std::shared_ptr<const pages::Prints> prints;
    if (auto read = fingerprint::of_file(pdf, drawing->page_count()); read && sidecar::stamp_of(pdf) == stamp)
        prints = std::make_shared<const pages::Prints>(std::move(*read));
    auto outcome = sidecar::refresh_shared(doc, pdf, &sizes, &stamp, std::move(prints));
    if (!outcome) return fail(outcome.error());
    if (outcome->pdf_changed) return std::unexpected(std::string("the drawing changed while it was being read"));
    return Reopened{std::move(*drawing), stamp, std::move(*outcome)};
}

std::vector<std::string> merge_notes(const merge::Report& report, std::string_view who) {
    return merge::notes(report, who);
}

}  // namespace plenk::cli
