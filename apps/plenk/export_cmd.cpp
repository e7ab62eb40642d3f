// export: the flattened marked-up PDF and the two CSV texts of the takeoff. The takeoff file itself is only read.
#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/doc.hpp"
#include "core/list.hpp"
#include "core/sidecar.hpp"
#include "pdf/export.hpp"
#include "pdf/lib.hpp"

#include "common.hpp"
#include "handlers.hpp"
#include "output.hpp"

namespace plenk::cli {
namespace {

// Writes the text over whatever is at `path` (in place, not through a temporary file).
Result write_text(const std::string& path, const std::string& text) {
    errno = 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) return std::unexpected(io_error_text(errno != 0 ? errno : EIO));
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() || std::fflush(file.get()) != 0)
        return std::unexpected(io_error_text(errno != 0 ? errno : EIO));
    if (std::fclose(file.release()) != 0) return std::unexpected(io_error_text(errno != 0 ? errno : EIO));
    return {};
}

}  // namespace

Result run_export(Export a) {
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
