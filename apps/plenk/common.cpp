#include "common.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/drawing_lock.hpp"
#include "core/page_looks.hpp"
#include "core/placement.hpp"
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

namespace {

std::expected<Opening, std::string> open_once(const std::string& pdf, const std::string& author, bool answer_first,
                                              bool& changed) {
    auto lock = sidecar::lock_drawing(pdf, sidecar::LockMode::Shared);
    if (!lock) return fail(lock.error());
    auto drawing = open_drawing(*lock);
    if (!drawing) {
        const auto* message = std::get_if<PdfError::Message>(&drawing.error().value);
        changed = message != nullptr && message->changed_while_read;
        return fail(drawing.error());
    }
    auto sizes = page_sizes(*drawing);
    if (auto whole = check_intact(*drawing); !whole) {
        changed = true;
        return std::unexpected(whole.error());
    }
    // The takeoff is read for the very file opened: its version is the one read (by its descriptor), and the takeoff
    // is for it where its stamp names those bytes. A version renamed in meanwhile is another program's change,
    // followed as any other.
    std::optional<sidecar::OpenedAs> opened;
    if (auto stamp = drawing->opened_stamp()) {
        opened.emplace(sidecar::OpenedAs{
            *stamp, [&d = *drawing](std::string_view written) { return fingerprint::stamp_matches(written, d); }});
    }
    auto takeoff = sidecar::load_tracked(pdf, opened ? &*opened : nullptr);
    if (!takeoff) return fail(takeoff.error());
    Document document(std::move(takeoff->data), std::move(sizes), author);
    sidecar::track(document, takeoff->version);
    // What the session knows of the pages is read now, off the bytes it opened, before another program could write
    // over them: where the takeoff's records go is told, and the pages its records lie on are seen. What each page
    // is made of decides nothing until another program changes the pages: it may be read while the program answers.
    std::optional<fingerprint::Identifying> identifying;
    if (answer_first) identifying = fingerprint::Identifying::start(document, *drawing);
    if (!identifying) fingerprint::identify(document, *drawing);
    merge::Report placed = sidecar::place(document, fingerprint::reader(*drawing));
    fingerprint::see(document, *drawing);
    if (auto whole = check_intact(*drawing); !whole) {
        changed = true;
        return std::unexpected(whole.error());
    }
    return Opening{std::move(*drawing), std::move(document), std::move(placed), sidecar::place_of(*lock),
                   std::move(identifying)};
}

}  // namespace

std::expected<Opening, std::string> open_tracked(const std::string& pdf, std::string author, bool answer_first) {
    // A drawing that another program is writing over in place is read again once it is written (a few tries, each
    // after a longer wait): what is read is one version, never parts of two.
    constexpr int kTries = 5;
    std::chrono::milliseconds wait(40);
    for (int attempt = 1;; ++attempt) {
        bool changed = false;
        auto opened = open_once(pdf, author, answer_first, changed);
        if (opened || !changed || attempt == kTries) return opened;
        std::this_thread::sleep_for(wait);
        wait *= 2;
    }
}

void place_for_reading(const Drawing& drawing, TakeoffData& takeoff) {
    // A takeoff written for this very PDF file (or a copy of its bytes) names its pages as they are.
    const bool for_pdf = takeoff.pdf_stamp && fingerprint::stamp_matches(*takeoff.pdf_stamp, drawing);
    const placement::FileOf file(takeoff, for_pdf);
    // Only the number of pages counts for a file written for this PDF, and for one that says nothing of its pages
    // and lists none: the size of each is read only where it is compared with what the file says.
    const bool compared = !for_pdf && (file.file().looks != nullptr || file.file().listed != nullptr);
    const std::vector<PageSize> sizes =
        compared ? page_sizes(drawing)
                 : std::vector<PageSize>(static_cast<std::size_t>(std::max(drawing.page_count(), 0)), PageSize{612.0, 792.0});
    std::optional<pages::Identities> ids;
    // What the pages are made of decides where it can: read only where the file says something to compare it with.
    if (!for_pdf && file.file().looks != nullptr) ids = fingerprint::identities(drawing);
    const placement::Pdf pdf{&sizes, nullptr, ids && ids->size() == sizes.size() ? &*ids : nullptr};
    placement::Outcome out = placement::place(file.file(), pdf, fingerprint::reader(drawing));
    // Records put on the pages that show their sheets are read there (a file that says nothing of its pages keeps
    // its records where they are, and a reader writes nothing to mark them).
    if (out.placed && file.file().looks != nullptr) takeoff = std::move(*out.placed);
    for (const auto& line : merge::notes(out.report, "this program's")) errln("plenk: {}", shown_in_message(line));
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
    // The version opened, by its descriptor: a file renamed in meanwhile is followed next time.
    const auto stamp = drawing->opened_stamp().value_or(sidecar::FileStamp{});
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
