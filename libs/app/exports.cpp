// Exports of the active drawing through the system's save dialog. The CSV and takeoff file exports are quick
// and run at once; the marked-up PDF and the page image render pages, so they run as page work off the UI
// thread. No export writes over the drawing or its takeoff file.
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/page_files.hpp"
#include "core/list.hpp"
#include "core/drawing_lock.hpp"
#include "core/safe_file.hpp"
#include "core/sidecar.hpp"
#include "core/utf8.hpp"
#include "pdf/burn.hpp"
#include "pdf/export.hpp"
#include "pdf/image.hpp"
#include "pdf/lib.hpp"

namespace plenk {

namespace fs = std::filesystem;

namespace {

// The PDF's file stem as text, malformed bytes replaced; empty when it has none.
std::string stem_text(const fs::path& pdf) { return utf8::encode(utf8::decode(pdf.stem().string())); }

// The chosen path, unless it would replace one of the drawing's own files (then the error text).
std::expected<void, std::string> check_target(const fs::path& target, const fs::path& pdf) {
    return safe_file::check_outputs({target}, sidecar::own_files(pdf));
}

}  // namespace

// Only suggests a name; the user may change it in the dialog. `page` matters for "png" alone: stem
// "A-101" on page 3 gives "A-101 p3.png". A `what` that matches no case, such as the "json" passed
// by `export_json`, falls through to the takeoff file name.
std::string export_default_name(const fs::path& pdf, std::string_view what, std::uint32_t page) {
    const std::string name = stem_text(pdf);
    if (what == "quantities") return name + " quantities.csv";
    if (what == "markups") return name + " markups.csv";
    if (what == "pdf") return name + " (marked up).pdf";
    if (what == "png") return fmt::format("{} p{}.png", name, page);
    return name + ".plenk.json";
}

void VavivirEra::export_csv(bool summary) {
    OpenDoc* tab = usable_doc();
    if (!tab) return;
    const auto target = platform::save_file_dialog(
        "Export CSV", export_default_name(tab->path, summary ? "quantities" : "markups", tab->page), {"CSV", {"csv"}});
    // A cancelled dialog ends the export silently, here and in the other exports.
    if (!target) return;
    // Checked after the dialog because the user can pick any path there, including the drawing
    // itself.
    if (auto ok = check_target(*target, tab->path); !ok) return toast(ok.error(), true);
    std::string text;
    {
        // The lock covers only building the text and is released at the end of this block, so
        // other holders of the document don't wait for the file write.
        auto g = tab->doc->lock();
        if (summary) {
            text = list::summary_csv(list::summary(*g));
        } else {
            text = list::rows_csv(g->data, list::rows(*g));
        }
    }
    // An export shows what the drawing holds: it is no more open than the drawing.
    if (auto w = safe_file::write_atomic(*target, "csv.tmp", text, false, safe_file::mode_of(tab->path)); !w)
        return toast(w.error().text, true);
    toast("Exported CSV", false);
}

void VavivirEra::export_json() {
    OpenDoc* tab = usable_doc();
    if (!tab) return;
    const auto target =
        platform::save_file_dialog("Export takeoff", export_default_name(tab->path, "json", tab->page), {"JSON", {"json"}});
    if (!target) return;
    if (auto ok = check_target(*target, tab->path); !ok) return toast(ok.error(), true);
    // The temporary lock lasts until the end of this statement: the data is copied under it, and
    // the file is written from the copy after it is released.
    const TakeoffData data = tab->doc->lock()->data;
    if (auto w = sidecar::save_to(*target, data, safe_file::mode_of(tab->path)); !w) return toast(w.error().text(), true);
    toast("Exported takeoff file", false);
}

void VavivirEra::export_pdf() {
    OpenDoc* tab = usable_doc();
    // Refused without a message while other page work runs, before a dialog is shown.
    if (!tab || page_work_.busy()) return;
    const auto target =
        platform::save_file_dialog("Export marked-up PDF", export_default_name(tab->path, "pdf", tab->page), {"PDF", {"pdf"}});
    if (!target) return;
    if (auto ok = check_target(*target, tab->path); !ok) return toast(ok.error(), true);
    // Only this export makes this second check: its output is itself a PDF, and opening a PDF
    // reads the takeoff file beside it.
    if (auto ok = sidecar::check_no_takeoff_beside(*target); !ok) return toast(ok.error(), true);
    TakeoffData data = tab->doc->lock()->data;
    // The work runs off the UI thread, so it captures copies of the path and the takeoff and never
    // the tab pointer. Edits made meanwhile don't reach the export. The function it returns is
    // handed the `VavivirEra` to show the outcome.
    start_page_work("Exporting the marked-up PDF\u2026",
                    [pdf = tab->path, data = std::move(data), target = *target]() -> PageWork::Finish {
                        auto n = pdf_export::export_flattened(pdf, data, target);
                        // The message is copied into the returned function because `n` is gone
                        // once the work returns.
                        if (!n) return [e = n.error().message()](VavivirEra& era) { era.toast(e, true); };
                        return [n = *n](VavivirEra& era) {
                            if (n.not_drawn.empty())
                                return era.toast(fmt::format("Exported {} marked-up page(s)", n.pages), false);
                            // The file was written, but the toast carries the error flag so that
                            // the markups left out are noticed.
                            era.toast(fmt::format("Exported {} marked-up page(s); not drawn: {}", n.pages, n.not_drawn),
                                      true);
                        };
                    });
}

// Appends rather than replaces, so a dot within the name survives: "plan.v2" becomes
// "plan.v2.png", while "plan.PNG" stays as chosen.
fs::path page_image_path(const fs::path& chosen) {
    std::string ext = chosen.extension().string();
    // The cast to unsigned char is needed because `tolower` is undefined for negative values,
    // which non-ASCII bytes can be where char is signed.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".png") return chosen;
    fs::path out = chosen;
    out += ".png";
    return out;
}

// Opens the PDF for itself instead of going through the tab's render thread. The target is touched
// only in the last step, so a failure to open, render, draw or encode leaves an existing file as
// it was.
std::expected<std::string, std::string> write_page_image(const fs::path& pdf, const TakeoffData& data,
                                                         std::uint32_t page, const fs::path& target) {
    auto drawing = Drawing::open(pdf);
    if (!drawing) return std::unexpected(drawing.error().message());
    const std::set<std::string> hidden(data.hidden_layers.begin(), data.hidden_layers.end());
    // Must come before the render, or layers hidden in the takeoff would show in the image.
    if (auto r = drawing->set_hidden_layers(hidden); !r) return std::unexpected(r.error().message());
    auto image = drawing->render(page, FracRect{0, 0, 1, 1}, true, 8000, 200);
    if (!image) return std::unexpected(image.error().message());
    // The markups are placed by the region the render reports, not by the one asked for.
    const FracRect covered = image->rect;
    if (auto drawn = burn::burn(*image, covered, data, page, BurnOptions{}); !drawn)
        return std::unexpected(drawn.error());
    auto png = image::encode_png(image->rgba, image->width, image->height, image::Alpha::Keep);
    if (!png) return std::unexpected(png.error());
    // A view into the buffer of `png`, which must outlive the write; the size is passed explicitly
    // because PNG data contains zero bytes.
    const std::string_view bytes(reinterpret_cast<const char*>(png->data()), png->size());
    if (auto w = safe_file::write_atomic(target, "png.tmp", bytes, false, safe_file::mode_of(pdf)); !w)
        return std::unexpected(w.error().text);
    return std::string("Exported page image");
}

void VavivirEra::export_png() {
    OpenDoc* tab = usable_doc();
    if (!tab || page_work_.busy()) return;
    const auto chosen =
        platform::save_file_dialog("Export page image", export_default_name(tab->path, "png", tab->page), {"PNG", {"png"}});
    if (!chosen) return;
    // The extension is settled before the check, so the path checked is the very one written.
    const auto target = std::optional(page_image_path(*chosen));
    if (auto ok = check_target(*target, tab->path); !ok) return toast(ok.error(), true);
    TakeoffData data = tab->doc->lock()->data;
    start_page_work("Exporting the page image\u2026",
                    [pdf = tab->path, data = std::move(data), page = tab->page, target = *target]() -> PageWork::Finish {
                        auto r = write_page_image(pdf, data, page, target);
                        // Success and failure both arrive as text, so one function serves both,
                        // and `ok` only sets the error flag.
                        return [ok = r.has_value(), text = r ? *r : r.error()](VavivirEra& era) {
                            era.toast(text, !ok);
                        };
                    });
}

}  // namespace plenk
