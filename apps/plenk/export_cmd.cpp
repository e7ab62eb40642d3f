// export: the flattened marked-up PDF and the two CSV texts of the takeoff. The takeoff file itself is only read;
// every output is written through a temporary file and a rename.
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/doc.hpp"
#include "core/drawing_lock.hpp"
#include "core/list.hpp"
#include "core/safe_file.hpp"
#include "core/sidecar.hpp"
#include "pdf/export.hpp"
#include "pdf/lib.hpp"

#include "common.hpp"
#include "handlers.hpp"
#include "output.hpp"

namespace plenk::cli {
namespace {

// Writes the text to the temporary sibling of `path`, synced and kept for putting in place with the other outputs.
// A new file is no more open than the drawing it comes from.
std::expected<safe_file::AtomicFile, std::string> stage_text(const std::string& path, const std::string& text,
                                                             const safe_file::Openness& like) {
    const std::string ext = std::filesystem::path(path).extension().string();
    const std::string temp = ext.size() > 1 ? ext.substr(1) + ".tmp" : std::string("tmp");
    auto file = safe_file::AtomicFile::open(path, temp, like);
    if (!file) return std::unexpected(file.error().text);
    if (auto r = file->write(text); !r) return std::unexpected(r.error().text);
    if (auto r = file->stage(); !r) return std::unexpected(r.error().text);
    return std::move(*file);
}

// The flattened PDF comes with files of its own beside it, its takeoff file above all: no other output may be one
// of them, or it would be read as the new PDF's takeoff (or taken for its lock file or journal).
Result check_not_beside(const std::string& pdf_out, const std::vector<const std::optional<std::string>*>& others) {
    const std::vector<std::filesystem::path> own = sidecar::own_files(pdf_out);  // the PDF, takeoff, lock, journal
    constexpr const char* kWhat[] = {"", "takeoff file", "lock file", "journal"};
    for (const auto* other : others) {
        if (!*other) continue;
        const auto id = safe_file::file_id(**other);
        if (!id) continue;  // through a missing folder: its writer says why
        for (std::size_t i = 1; i < own.size() && i < std::size(kWhat); ++i) {
            if (const auto companion = safe_file::file_id(own[i]); companion && *companion == *id)
                return std::unexpected(
                    fmt::format("refusing to write {}: it is the {} of {}, also written", **other, kWhat[i], pdf_out));
        }
    }
    return {};
}

}  // namespace

Result run_export(Export a) {
    // No output may land on the drawing's own files, checked before anything is written; nor may the flattened PDF
    // go where a takeoff file beside it would be read as its own.
    std::vector<std::filesystem::path> outputs;
    for (const auto* out : {&a.pdf_out, &a.csv, &a.summary})
        if (*out) outputs.emplace_back(**out);
    if (auto r = safe_file::check_outputs(outputs, sidecar::own_files(a.pdf)); !r) return std::unexpected(r.error());
    if (a.pdf_out) {
        if (auto r = check_not_beside(*a.pdf_out, {&a.csv, &a.summary}); !r) return r;
        if (auto r = sidecar::check_no_takeoff_beside(*a.pdf_out); !r) return std::unexpected(r.error());
    }
    std::vector<std::pair<std::filesystem::path, sidecar::LockMode>> wanted{{a.pdf, sidecar::LockMode::Shared}};
    if (a.pdf_out) wanted.emplace_back(*a.pdf_out, sidecar::LockMode::Output);
    auto locks = sidecar::lock_drawings(wanted);
    if (!locks) return fail(locks.error());
    const sidecar::DrawingLock& lock = *locks->front();
    auto takeoff = load_takeoff(lock);
    if (!takeoff) return fail(takeoff.error());
    if (!a.pdf_out && !a.csv && !a.summary)
        return std::unexpected(std::string("say what to export: --pdf-out, --csv and/or --summary"));
    auto drawing = open_drawing(lock);
    if (!drawing) return fail(drawing.error());
    place_for_reading(*drawing, *takeoff);

    // Every output is written and synced under its temporary name first, and all are put in place only when all
    // were written and the drawing was read whole: a failed export leaves no new file and every old one as it was.
    // The lists show the takeoff of the drawing: no more open than either, as they were read.
    const safe_file::Openness like = drawing->mode() & sidecar::takeoff_mode(a.pdf);
    std::vector<safe_file::AtomicFile> staged;
    std::vector<std::string> lines;
    if (a.pdf_out) {
        std::optional<safe_file::AtomicFile> flat;
        tools::Target into(*a.pdf_out, &flat);
        if (locks->size() > 1 && (*locks)[1]) into.record = &*(*locks)[1];
        auto marked = pdf_export::export_flattened(a.pdf, *takeoff, into);
        if (!marked) return fail(marked.error());
        if (flat) staged.push_back(std::move(*flat));
        lines.push_back(fmt::format("{} ({} marked-up pages)", *a.pdf_out, marked->pages));
        if (!marked->not_drawn.empty()) errln("plenk: not drawn: {}", marked->not_drawn);
    }

    // The lists count and list only what lies on the drawing's sheets (the flattened PDF told what it did not draw).
    if (a.csv || a.summary) leave_out_missing(*drawing, *takeoff);
    Document doc(std::move(*takeoff), page_sizes(*drawing), kAuthor);
    if (auto whole = check_intact(*drawing); !whole) return whole;

    if (a.csv) {
        auto rows = list::rows(doc);
        auto file = stage_text(*a.csv, list::rows_csv(doc.data, rows), like);
        if (!file) return std::unexpected(file.error());
        staged.push_back(std::move(*file));
        lines.push_back(*a.csv);
    }
    if (a.summary) {
        auto summary = list::summary(doc);
        auto file = stage_text(*a.summary, list::summary_csv(summary), like);
        if (!file) return std::unexpected(file.error());
        staged.push_back(std::move(*file));
        lines.push_back(*a.summary);
    }
    // What is put in place is told first: standard output that can't take it (a full disk) fails the export
    // with nothing new in place.
    std::string told;
    for (const auto& line : lines) told += shown(line) + "\n";
    if (auto r = print_before_install(told); !r) return r;
    for (auto& file : staged) {
        if (auto r = file.install(); !r) return std::unexpected(r.error().text);
        if (auto r = safe_file::sync_folder(file.folder()); !r) return std::unexpected(r.error().text);
    }
    return {};
}

}  // namespace plenk::cli
