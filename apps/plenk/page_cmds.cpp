// The subcommands that write PDFs: split, merge and extract write new files, each with its own takeoff file;
// delete and rotate change the PDF in place after a one-time backup and then rewrite its takeoff file.
#include <algorithm>
#include <filesystem>
#include <iterator>

#include "core/drawing_lock.hpp"
#include "core/pages.hpp"
#include "core/safe_file.hpp"
#include "core/sidecar.hpp"
#include "pdf/lib.hpp"
#include "pdf/ops.hpp"

#include "common.hpp"
#include "handlers.hpp"
#include "output.hpp"

namespace plenk::cli {
namespace {

std::string_view trim(std::string_view s) {
    const char* blanks = " \t\n\r\f\v";
    auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// One (first, last) pair per comma-separated part of the ranges text: its smallest and largest page.
std::expected<std::vector<std::pair<std::uint32_t, std::uint32_t>>, std::string> split_ranges(const tools::Input& pdf,
                                                                                              std::string_view text) {
    const std::uint32_t count = pdf.page_count();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    for (;;) {
        auto comma = text.find(',');
        auto part = trim(text.substr(0, comma));
        if (!part.empty()) {
            auto pages = pages::parse_page_ranges(part, count);
            if (!pages) return std::unexpected(pages.error());
            auto [lo, hi] = std::minmax_element(pages->begin(), pages->end());
            ranges.emplace_back(*lo, *hi);
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // A ranges text with no part at all selects nothing, like an empty page list.
    if (ranges.empty()) return std::unexpected(std::string("no pages selected"));
    return ranges;
}


// The pages a page list names in the opened PDF. A list that names pages the PDF lacks because another program was
// writing it over while it was read fails as such.
std::expected<std::vector<std::uint32_t>, std::string> listed_pages(const tools::Input& pdf, const std::string& spec) {
    auto list = pages(pdf, spec);
    if (!list) {
        if (auto changed = changed_reason(pdf.bytes(), pdf.path())) return fail(*changed);
    }
    return list;
}

// The drawing's PDF, read in the folder its lock reached (never by the path again), or by its path where the lock
// holds no folder (a reader that went through a link of someone else's).
std::expected<tools::Input, PdfError> open_locked(const sidecar::DrawingLock* lock, const std::string& pdf) {
    if (lock != nullptr && lock->folder()) return tools::Input::open_in(lock->folder(), lock->name(), pdf);
    return tools::Input::open(pdf);
}

// Its takeoff, read the same way.
std::expected<TakeoffData, SidecarError> load_locked(const sidecar::DrawingLock* lock, const std::string& pdf) {
    if (lock != nullptr && lock->folder()) return sidecar::load(*lock);
    return sidecar::load(pdf);
}

// What placing a takeoff written for other pages did, on standard error.
void tell(const std::vector<std::string>& notes) {
    for (const auto& line : notes) errln("plenk: {}", shown_in_message(line));
}

// delete and rotate: the drawing stays locked from reading its page count to writing the PDF and its takeoff, so
// two edits at once run one after the other and both take effect. The one-time backup is made by the edit, of the
// revision it edited, when the edit goes in (worded as the takeoff file's own errors are: "io: …").
template <class MakeEdit>
Result edit_pages(const std::string& pdf, const std::string& spec, MakeEdit make_edit) {
    auto lock = sidecar::lock_drawing(pdf, sidecar::LockMode::Exclusive);
    if (!lock) return fail(lock.error());
    auto edited = [&]() -> Result {
        // Opened once: counted here, edited below.
        auto input = open_locked(&*lock, pdf);
        if (!input) return fail(input.error());
        auto list = listed_pages(*input, spec);
        if (!list) return std::unexpected(list.error());
        std::vector<std::string> notes;
        auto takeoff = load_locked(&*lock, pdf);
        if (takeoff) ops::place_read(*input, *takeoff, notes);
        if (!takeoff) return fail(takeoff.error());
        auto status =
            ops::edit_in_place(*lock, std::move(*input), *takeoff, make_edit(std::move(*list)), ops::Backup::Once);
        if (!status) return fail(status.error());
        tell(notes);
        outln("{}", shown(*status));
        return {};
    }();
    // A failed edit (of a file that is no PDF, a folder, pages it lacks) leaves no lock file of its own behind.
    if (!edited) lock->unused();
    return edited;
}

}  // namespace

Result run_split(Split a) {
    auto lock = sidecar::lock_drawing(a.pdf, sidecar::LockMode::Shared);
    if (!lock) return fail(lock.error());
    std::optional<SplitMode> mode;
    std::optional<tools::Input> input;  // opened here when the ranges need the page count, else by the split
    if (a.bookmarks) {
        mode.emplace(SplitMode::Bookmarks{});
    } else if (a.ranges) {
        auto opened = open_locked(&*lock, a.pdf);
        if (!opened) return fail(opened.error());
        input.emplace(std::move(*opened));
        auto ranges = split_ranges(*input, *a.ranges);
        if (!ranges) {
            if (auto changed = changed_reason(input->bytes(), input->path())) return fail(*changed);
            return std::unexpected(ranges.error());
        }
        mode.emplace(SplitMode::Ranges{std::move(*ranges)});
    } else {
        mode.emplace(SplitMode::Every{a.every.value_or(1)});
    }
    std::vector<std::string> notes;
    auto takeoff = load_locked(&*lock, a.pdf);
    if (!takeoff) return fail(takeoff.error());
    if (!input) {
        auto opened = open_locked(&*lock, a.pdf);
        if (!opened) return fail(opened.error());
        input.emplace(std::move(*opened));
    }
    ops::place_read(*input, *takeoff, notes);
    std::string left_out;
    auto parts = ops::split(*input, *takeoff, *mode, a.out_dir, &left_out, &notes);
    if (!parts) return fail(parts.error());
    tell(notes);
    for (const auto& part : *parts)
        outln("{}  (pages {}-{})", shown((std::filesystem::path(a.out_dir) / part.path.filename()).string()),
              part.first, part.last);
    if (!left_out.empty()) errln("plenk: left out: {}", shown(left_out));
    return {};
}

Result run_merge(Merge a) {
    if (a.inputs.size() < 2) return std::unexpected(std::string("merge needs at least two PDFs"));
    std::vector<std::filesystem::path> inputs(a.inputs.begin(), a.inputs.end());
    // Nor may the output land on an input's lock file or journal.
    std::vector<std::filesystem::path> theirs;
    for (const auto& input : inputs) std::ranges::copy(sidecar::own_files(input), std::back_inserter(theirs));
    if (auto r = safe_file::check_outputs(ops::with_takeoffs({a.out}), theirs); !r) return std::unexpected(r.error());
    std::vector<std::string> notes;
    auto merged = ops::merge(inputs, a.out, &notes);
    if (!merged) return fail(merged.error());
    tell(notes);
    outln("{}", shown(a.out));
    for (const auto& words : *merged) errln("plenk: left out: {}", shown(words));
    return {};
}

Result run_extract(Extract a) {
    if (auto r = safe_file::check_outputs(ops::with_takeoffs({a.out}), sidecar::own_files(a.pdf)); !r)
        return std::unexpected(r.error());
    // The output first: its slot is the one always filled (an output that is the input was refused above).
    auto locks = sidecar::lock_drawings({{a.out, sidecar::LockMode::Output}, {a.pdf, sidecar::LockMode::Shared}});
    if (!locks) return fail(locks.error());
    // Opened once: counted here, its pages copied below.
    const sidecar::DrawingLock* source = (*locks)[1] ? &*(*locks)[1] : nullptr;
    auto input = open_locked(source, a.pdf);
    if (!input) return fail(input.error());
    auto list = listed_pages(*input, a.pages);
    if (!list) return std::unexpected(list.error());
    std::vector<std::string> notes;
    auto takeoff = load_locked(source, a.pdf);
    if (takeoff) ops::place_read(*input, *takeoff, notes);
    if (!takeoff) return fail(takeoff.error());
    if (auto written = ops::extract(*locks->front(), *input, *takeoff, *list, &notes); !written)
        return fail(written.error());
    tell(notes);
    outln("{} ({} pages)", shown(a.out), list->size());
    return {};
}

Result run_delete(Delete a) {
    return edit_pages(a.pdf, a.pages, [](std::vector<std::uint32_t> list) { return PageEdit::Delete{std::move(list)}; });
}

Result run_rotate(Rotate a) {
    // Whole turns change nothing; reducing first keeps a large count from wrapping into the other direction.
    const auto turns = static_cast<std::int32_t>(a.turns % 4);
    return edit_pages(a.pdf, a.pages,
                      [turns](std::vector<std::uint32_t> list) { return PageEdit::Rotate{turns, std::move(list)}; });
}

}  // namespace plenk::cli
