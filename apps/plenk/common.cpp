#include "common.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/drawing_lock.hpp"
#include "core/page_looks.hpp"
#include "core/placement.hpp"
#include "core/safe_file.hpp"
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

// The document following `drawing`, opened (stamp `stamp`, page sizes `sizes`) as another version of its PDF than the
// one the document follows: the new pages told from the old by what the document knew of those (what each was made
// of, and what they showed where that decides something). `pdf_changed`: the drawing at the path is not the one
// opened any more.
std::expected<sidecar::SharedOutcome, std::string> follow_drawing(SharedDocument& doc, const std::string& pdf,
                                                                  const Drawing& drawing,
                                                                  const sidecar::FileStamp& stamp,
                                                                  const std::vector<PageSize>& sizes) {
    // The new PDF's pages as they are told apart from the old ones: what each is made of, and the prints of those
    // made of what no old page was made of (the others are the old pages they are made like).
    std::shared_ptr<const pages::Identities> ids;
    if (auto read = fingerprint::identities(drawing); read && read->size() == sizes.size())
        ids = std::make_shared<const pages::Identities>(std::move(*read));
    std::shared_ptr<const pages::Prints> prints;
    std::vector<std::uint32_t> wanted;
    if (ids) {
        wanted = sidecar::new_pages_to_read(*doc.lock(), *ids);
    } else {
        for (std::uint32_t p = 1; p <= sizes.size(); ++p) wanted.push_back(p);
    }
    if (auto read = fingerprint::of(drawing, wanted); read && read->size() == sizes.size())
        prints = std::make_shared<const pages::Prints>(std::move(*read));
    auto outcome = sidecar::refresh_shared(doc, pdf, &sizes, &stamp, std::move(prints), std::move(ids));
    if (!outcome) return fail(outcome.error());
    return std::move(*outcome);
}

// What an attempt to open the drawing read of the version it opened, before another program wrote over it in place:
// which version that was (its stamp, and the PDF's stamp as a takeoff file names its bytes, where those were read
// whole), the takeoff file read beside it, and, where the sizes of its pages were read whole, the takeoff held for
// those pages with what else was read whole of them (what each is made of, what some show) and what placing it on
// them told.
struct ReadBefore {
    sidecar::FileStamp pdf;
    std::optional<std::string> bytes;
    sidecar::DiskVersion takeoff;
    std::optional<Document> document;
    merge::Report placed;
};

bool same_takeoff(const sidecar::DiskVersion& a, const sidecar::DiskVersion& b) {
    return a.takeoff.exists && a.takeoff == b.takeoff && a.hash == b.hash;
}

std::expected<Opening, std::string> open_once(const std::string& pdf, const std::string& author, bool answer_first,
                                              bool& changed, std::optional<ReadBefore>& before) {
    auto lock = sidecar::lock_drawing(pdf, sidecar::LockMode::Shared);
    if (!lock) return fail(lock.error());
    auto drawing = open_drawing(*lock);
    if (!drawing) {
        const auto* message = std::get_if<PdfError::Message>(&drawing.error().value);
        changed = message != nullptr && message->changed_while_read;
        // Written over in place as it was opened: nothing of the version before is known but that the takeoff file
        // read now stood beside it.
        if (changed) {
            if (auto takeoff = sidecar::load_tracked(pdf);
                takeoff && (!before || !same_takeoff(before->takeoff, takeoff->version)))
                before = ReadBefore{{}, std::nullopt, takeoff->version, std::nullopt, {}};
        }
        return fail(drawing.error());
    }
    auto sizes = page_sizes(*drawing);
    safe_file::pause_point("pages-measured");
    const sidecar::FileStamp stamp = drawing->opened_stamp().value_or(sidecar::FileStamp{});
    // The takeoff is read for the very file opened: its version is the one read (by its descriptor), and the takeoff
    // is for it where its stamp names those bytes. A version renamed in meanwhile is another program's change,
    // followed as any other.
    std::optional<sidecar::OpenedAs> opened;
    if (drawing->opened_stamp()) {
        opened.emplace(sidecar::OpenedAs{
            stamp, [&d = *drawing](std::string_view written) { return fingerprint::stamp_matches(written, d); }});
    }
    auto takeoff = sidecar::load_tracked(pdf, opened ? &*opened : nullptr);
    if (!takeoff) return fail(takeoff.error());
    // Written over in place while it was read (also where nothing was read since): what was read whole of the
    // version opened is kept for the next attempt, the evidence of the pages the takeoff was met with.
    const auto written_over = [&](std::optional<Document> document, merge::Report placed) {
        changed = true;
        if (document || !before || !same_takeoff(before->takeoff, takeoff->version))
            before = ReadBefore{stamp, fingerprint::stamp(*drawing), takeoff->version, std::move(document),
                                std::move(placed)};
        return fail(changed_while_read(drawing->path()));
    };
    if (!drawing->intact()) return written_over(std::nullopt, {});
    if (!drawing->unchanged()) {
        // The sizes were read whole: the takeoff as it was held for them.
        Document held(takeoff->data, std::move(sizes), author);
        sidecar::track(held, takeoff->version);
        merge::Report placed = sidecar::place(held, {}, true);
        return written_over(std::move(held), std::move(placed));
    }
    // A takeoff file that says nothing of its pages, met beside a version of the PDF that another program wrote over
    // in place while this one was read: the takeoff is that version's, and the change is followed as any other
    // program's (told by what was read of that version's pages, else its pages are named).
    const bool met_before = before && before->pdf != stamp && same_takeoff(before->takeoff, takeoff->version) &&
                            !takeoff->version.looks && looks::last_page_held(takeoff->data) > 0 &&
                            (!before->bytes || fingerprint::stamp(*drawing) != before->bytes);
    std::optional<Document> document;
    merge::Report placed;
    std::optional<fingerprint::Identifying> identifying;
    if (met_before && before->document) {
        SharedDocument shared(std::move(*before->document));
        auto followed = follow_drawing(shared, pdf, *drawing, stamp, sizes);
        if (!followed || followed->pdf_changed) {
            before->document = std::move(shared).take();
            if (!followed) return std::unexpected(std::move(followed.error()));
            changed = true;
            return fail(changed_while_read(drawing->path()));
        }
        document.emplace(std::move(shared).take());
        placed = std::move(before->placed);
        merge::add_report(placed, std::move(followed->report));
    } else {
        document.emplace(std::move(takeoff->data), std::move(sizes), author);
        sidecar::track(*document, takeoff->version);
        // What the session knows of the pages is read now, off the bytes it opened, before another program could
        // write over them: where the takeoff's records go is told, and the pages its records lie on are seen. What
        // each page is made of decides nothing until another program changes the pages: it may be read while the
        // program answers.
        if (answer_first) identifying = fingerprint::Identifying::start(*document, *drawing);
        if (!identifying) fingerprint::identify(*document, *drawing);
    }
    merge::add_report(placed, sidecar::place(*document, fingerprint::reader(*drawing)));
    if (met_before && !before->document) merge::add_report(placed, sidecar::met_before_a_change(*document));
    fingerprint::see(*document, *drawing);
    if (!drawing->unchanged()) {
        if (identifying) identifying->finish(*document, *drawing);
        return written_over(std::move(document), std::move(placed));
    }
    return Opening{std::move(*drawing), std::move(*document), std::move(placed), sidecar::place_of(*lock),
                   std::move(identifying)};
}

}  // namespace

std::expected<Opening, std::string> open_tracked(const std::string& pdf, std::string author, bool answer_first) {
    // A drawing that another program is writing over in place is read again once it is written (a few tries, each
    // after a longer wait): what is read is one version, never parts of two. What was read of the version before
    // is kept: the takeoff was met with it.
    constexpr int kTries = 5;
    std::chrono::milliseconds wait(40);
    std::optional<ReadBefore> before;
    for (int attempt = 1;; ++attempt) {
        bool changed = false;
        auto opened = open_once(pdf, author, answer_first, changed, before);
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
    auto outcome = follow_drawing(doc, pdf, *drawing, stamp, sizes);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (outcome->pdf_changed) return std::unexpected(std::string("the drawing changed while it was being read"));
    return Reopened{std::move(*drawing), stamp, std::move(*outcome)};
}

std::vector<std::string> merge_notes(const merge::Report& report, std::string_view who) {
    return merge::notes(report, who);
}

}  // namespace plenk::cli
