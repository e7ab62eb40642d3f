// export: the flattened marked-up PDF and the two CSV texts of the takeoff. The takeoff file itself is only read;
// every output is written through a temporary file and a rename.
#include <filesystem>
#include <vector>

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

// Writes the text through a temporary sibling renamed over `path`, so a failed write leaves the old file whole.
Result write_text(const std::string& path, const std::string& text) {
    const std::string ext = std::filesystem::path(path).extension().string();
    const std::string temp = ext.size() > 1 ? ext.substr(1) + ".tmp" : std::string("tmp");
    if (auto r = safe_file::write_atomic(path, temp, text); !r) return std::unexpected(r.error().text);
    return {};
}

}  // namespace

Result run_export(Export a) {
    // No output may land on the drawing or its takeoff file, checked before anything is written.
    std::vector<std::filesystem::path> outputs;
    for (const auto* out : {&a.pdf_out, &a.csv, &a.summary})
        if (*out) outputs.emplace_back(**out);
    if (auto r = safe_file::check_outputs(outputs, {a.pdf, sidecar::sidecar_path(a.pdf)}); !r)
        return std::unexpected(r.error());
    std::vector<std::pair<std::filesystem::path, sidecar::LockMode>> wanted{{a.pdf, sidecar::LockMode::Shared}};
    if (a.pdf_out) wanted.emplace_back(*a.pdf_out, sidecar::LockMode::Exclusive);
    auto locks = sidecar::lock_drawings(wanted);
    if (!locks) return fail(locks.error());
    auto takeoff = sidecar::load(a.pdf);
    if (!takeoff) return fail(takeoff.error());
    if (!a.pdf_out && !a.csv && !a.summary)
        return std::unexpected(std::string("say what to export: --pdf-out, --csv and/or --summary"));

    if (a.pdf_out) {
        auto marked = pdf_export::export_flattened(a.pdf, *takeoff, *a.pdf_out);
        if (!marked) return fail(marked.error());
        outln("{} ({} marked-up pages)", *a.pdf_out, *marked);
    }

    auto drawing = Drawing::open(a.pdf);
    if (!drawing) return fail(drawing.error());
    Document doc(std::move(*takeoff), page_sizes(*drawing), kAuthor);

    if (a.csv) {
        auto rows = list::rows(doc);
        if (auto written = write_text(*a.csv, list::rows_csv(doc.data, rows)); !written) return written;
        outln("{}", *a.csv);
    }
    if (a.summary) {
        auto lines = list::summary(doc);
        if (auto written = write_text(*a.summary, list::summary_csv(lines)); !written) return written;
        outln("{}", *a.summary);
    }
    return {};
}

}  // namespace plenk::cli
