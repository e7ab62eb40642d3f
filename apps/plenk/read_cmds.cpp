// The subcommands that only read a drawing: info, render, text, search and layers. None of them writes the
// takeoff file.
#include <algorithm>
#include <iterator>
#include <set>

#include "core/doc.hpp"
#include "core/drawing_lock.hpp"
#include "core/list.hpp"
#include "core/normalize.hpp"
#include "core/safe_file.hpp"
#include "core/sidecar.hpp"
#include "core/utf8.hpp"
#include "pdf/burn.hpp"
#include "pdf/lib.hpp"

#include "common.hpp"
#include "handlers.hpp"
#include "output.hpp"
#include "util.hpp"

namespace plenk::cli {

Result run_info(Info a) {
    // Shared with other readers; an edit of the drawing waits, so the PDF and takeoff read here belong together.
    auto lock = sidecar::lock_drawing(a.pdf, sidecar::LockMode::Shared);
    if (!lock) return fail(lock.error());
    auto drawing = open_drawing(*lock);
    if (!drawing) return fail(drawing.error());
    // The answer is printed only once it is whole: a run that fails prints nothing but its error.
    std::string out;
    auto line = [&out]<typename... Args>(fmt::format_string<Args...> format, Args&&... args) {
        fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
        out += '\n';
    };
    const auto n = static_cast<std::uint32_t>(drawing->page_count());
    line("{}: {} pages", shown(a.pdf), n);

    std::vector<PageSize> sizes;
    sizes.reserve(n);
    const std::uint32_t listed = std::min<std::uint32_t>(n, 500);
    for (std::uint32_t p = 1; p <= listed; ++p) {
        auto size = drawing->page_size_pt(p);
        if (!size) {
            // A page PDFium can't find (a page tree that leads back to itself) is marked; the others still read.
            line("  p{:<4} unreadable: {}", p, size.error().message());
            sizes.emplace_back(612.0, 792.0);
            continue;
        }
        auto label = drawing->page_label(p);
        std::string text = label && *label ? **label : std::string();
        line("  p{:<4} {:>5.1f} × {:<5.1f} in  {}", p, size->first / 72.0, size->second / 72.0, shown(text));
        sizes.emplace_back(size->first, size->second);
    }

    auto layers = drawing->layer_names();
    line("layers: {}", layers.empty() ? std::string("none") : std::to_string(layers.size()));
    line("bookmarks: {}", drawing->outline_size());

    auto takeoff = load_takeoff(*lock);
    if (!takeoff) return fail(takeoff.error());
    place_for_reading(*drawing, *takeoff);
    leave_out_missing(*drawing, *takeoff);
    // The sizes of the pages not listed only matter to the quantities of measurements on them; reading them
    // costs PDFium a parse of every page's dictionary, so a takeoff without such measurements does without.
    const bool needs_sizes = std::ranges::any_of(takeoff->measurements, [&](const auto& m) { return m.page > listed; });
    for (std::uint32_t p = listed + 1; p <= n; ++p)
        sizes.push_back(needs_sizes ? page_size_or_letter(*drawing, p) : PageSize{612.0, 792.0});
    Document doc(std::move(*takeoff), std::move(sizes), kAuthor);
    // Everything was read from the drawing: the page lines belong to the version opened, or the run fails.
    if (auto whole = check_intact(*drawing); !whole) return whole;
    auto lines = list::summary(doc);
    if (lines.empty()) {
        line("takeoff: empty");
    } else {
        line("takeoff:");
        for (const auto& l : lines) {
            std::string note = l.note ? ", " + *l.note : std::string();
            line("  {} {}  ({} items{})", pad(utf8::escape_controls(l.name), 28, true), pad(l.quantity_text, 14, false),
                 l.count, note);
        }
    }
    write_out(out);
    return {};
}

namespace {

// The render's line, printed once the image is written and before it is put in place: standard output that can't
// take it leaves no image behind.
BeforeInstall tell_rendered(const std::string& out, std::uint32_t width, std::uint32_t height) {
    return [line = fmt::format("{} ({}×{})\n", shown(out), width, height)] { return print_before_install(line); };
}

// The PNG of a render written as the page is drawn, band by band, so that the whole image is never held, with the
// takeoff burned into each band when one is given. True when the file is written; false when the image must be
// made whole after all (a see-through page). A grey page whose colour shows only further down is drawn again for
// an RGB file; one with the takeoff drawn on it is RGB from the start, as the takeoff's colours make it.
// A render shows the drawing's content, and with the markups its takeoff's: it is no more open than they are, as
// they were read.
safe_file::Openness image_mode(const Drawing& drawing, const Render& a) {
    return drawing.mode() & (a.markups ? sidecar::takeoff_mode(a.pdf) : safe_file::kAnyMode);
}

std::expected<bool, std::string> render_png_in_bands(const Drawing& drawing, const Render& a, const FracRect& region,
                                                     const TakeoffData* takeoff) {
    bool colour = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::optional<BandedPng> png;
        std::optional<burn::BandBurner> burner;
        bool see_through = false;
        std::string cannot_burn;  // the painter's libraries could not be loaded
        auto drawn = drawing.render_bands(
            a.page, region, a.dpi, [&](const Rendered& facts, std::span<std::uint8_t> rows, std::uint32_t first) {
                if (see_through || !cannot_burn.empty()) return;
                if (takeoff != nullptr && !burner) {
                    burner.emplace(facts.width, facts.height, facts.rect, *takeoff, a.page, BurnOptions{});
                    if (!burner->error().empty()) {
                        cannot_burn = burner->error();
                        return;
                    }
                    colour = colour || burner->draws();
                }
                if (burner && !burner->draw(rows, first)) {
                    see_through = true;
                    return;
                }
                if (!png) png.emplace(a.out, colour, image_mode(drawing, a));
                png->add(facts.width, facts.height, rows, first);
            });
        if (!drawn) return fail(drawn.error());
        if (!cannot_burn.empty()) return std::unexpected(cannot_burn);
        if (see_through || !png || png->outcome() == BandedPng::Outcome::Translucent) return false;
        if (png->outcome() == BandedPng::Outcome::Written) {
            if (takeoff != nullptr)
                if (auto size = drawing.page_size_pt(a.page); !size) return fail(size.error());
            // The image is put in place only when all of it came from the version of the file opened.
            if (auto whole = check_intact(drawing); !whole) return std::unexpected(whole.error());
            if (auto saved = png->finish(tell_rendered(a.out, drawn->width, drawn->height)); !saved)
                return std::unexpected(saved.error());
            return true;
        }
        colour = true;
    }
    return false;
}

}  // namespace

Result run_render(Render a) {
    if (auto r = safe_file::check_outputs({a.out}, sidecar::own_files(a.pdf)); !r) return std::unexpected(r.error());
    auto lock = sidecar::lock_drawing(a.pdf, sidecar::LockMode::Shared);
    if (!lock) return fail(lock.error());
    auto drawing = open_drawing(*lock);
    if (!drawing) return fail(drawing.error());
    std::set<std::string> hidden(a.hide_layer.begin(), a.hide_layer.end());
    if (auto r = drawing->set_hidden_layers(hidden); !r) return fail(r.error());
    auto rect = region(a.region);
    if (!rect) return std::unexpected(rect.error());
    // With the takeoff drawn on: read before drawing, so that each band is burned as it comes. One that cannot be
    // read fails below, after the render, as with any image.
    std::optional<std::expected<TakeoffData, SidecarError>> takeoff;
    if (a.markups) {
        takeoff = load_takeoff(*lock);
        // Drawn as a program opening it shows it: records that share an id told apart and numbered each.
        if (*takeoff) {
            normalize::normalize(**takeoff);
            place_for_reading(*drawing, **takeoff);
        }
    }
    if (BandedPng::writes(a.out) && (!takeoff || *takeoff)) {
        if (auto written = render_png_in_bands(*drawing, a, frac(*rect), takeoff ? &**takeoff : nullptr); !written)
            return std::unexpected(written.error());
        else if (*written)
            return {};
    }
    auto image = drawing->render(a.page, frac(*rect), false, 0, a.dpi);
    if (!image) return fail(image.error());
    if (a.markups) {
        if (!*takeoff) return fail(takeoff->error());
        if (auto size = drawing->page_size_pt(a.page); !size) return fail(size.error());
        const FracRect covered = image->rect;
        if (auto drawn = burn::burn(*image, covered, **takeoff, a.page, BurnOptions{}); !drawn)
            return std::unexpected(drawn.error());
    }
    if (auto whole = check_intact(*drawing); !whole) return whole;
    // A render shows the drawing's content: it is no more open than the drawing.
    if (auto saved = save_image(a.out, image->rgba, image->width, image->height, image_mode(*drawing, a),
                                tell_rendered(a.out, image->width, image->height));
        !saved)
        return std::unexpected(saved.error());
    return {};
}

Result run_text(Text a) {
    auto drawing = Drawing::open(a.pdf);
    if (!drawing) return fail(drawing.error());
    std::optional<FracRect> clip;
    if (a.region) {
        auto rect = region(a.region);
        if (!rect) return std::unexpected(rect.error());
        clip = frac(*rect);
    }
    auto runs = drawing->text_runs(a.page, clip, 5000);
    if (auto whole = check_intact(*drawing); !whole) return whole;
    if (!runs) return fail(runs.error());
    if (!a.json) {
        for (const auto& run : *runs) outln("{}", run.text);
        return {};
    }
    if (runs->empty()) {
        outln("[]");
        return {};
    }
    std::string json = "[\n";
    for (std::size_t i = 0; i < runs->size(); ++i) {
        const auto& run = (*runs)[i];
        json += "  {\n";
        json += "    \"h\": " + json_number(run.rect.h) + ",\n";
        json += "    \"text\": " + json_string(run.text) + ",\n";
        json += "    \"w\": " + json_number(run.rect.w) + ",\n";
        json += "    \"x\": " + json_number(run.rect.x) + ",\n";
        json += "    \"y\": " + json_number(run.rect.y) + "\n";
        json += i + 1 < runs->size() ? "  },\n" : "  }\n";
    }
    json += "]\n";
    write_out(json);
    return {};
}

Result run_search(Search a) {
    auto drawing = Drawing::open(a.pdf);
    if (!drawing) return fail(drawing.error());
    const auto n = static_cast<std::uint32_t>(drawing->page_count());
    std::size_t count = 0;
    std::vector<std::uint32_t> skipped;
    std::string out;  // the hits, printed once every page was searched
    for (std::uint32_t p = 1; p <= n && drawing->intact(); ++p) {
        auto hits = drawing->search_page(p, a.query, a.match_case, a.whole_word, 500);
        if (!hits && !drawing->intact()) break;  // said once, below
        if (!hits) {
            // One page that can't be read leaves the others to search; the run still fails at its end.
            errln("plenk: skipped page {}: {}", p, hits.error().message());
            skipped.push_back(p);
            continue;
        }
        for (const auto& hit : *hits)
            fmt::format_to(std::back_inserter(out), "p{:<4} ({:.3f},{:.3f})  {}\n", hit.page, hit.rect.x, hit.rect.y,
                           shown(hit.text));
        count += hits->size();
        safe_file::pause_point("page-searched");
    }
    // A file changed in place meanwhile fails the run with no hit printed: none of them would be known to belong to
    // the drawing as it is. A page that could not be searched leaves the others' hits, and fails the run after them.
    if (auto whole = check_intact(*drawing); !whole) return whole;
    write_out(out);
    errln("{} hits", count);
    if (skipped.size() == 1) return std::unexpected(fmt::format("page {} could not be searched", skipped.front()));
    if (!skipped.empty()) return std::unexpected(fmt::format("{} pages could not be searched", skipped.size()));
    return {};
}

Result run_layers(Layers a) {
    auto drawing = Drawing::open(a.pdf);
    if (!drawing) return fail(drawing.error());
    auto off_names = drawing->default_off_layers();
    std::set<std::string> off(off_names.begin(), off_names.end());
    const auto names = drawing->layer_names();
    if (auto whole = check_intact(*drawing); !whole) return whole;
    for (const auto& name : names) outln("{}{}", off.contains(name) ? "(off) " : "", shown(name));
    return {};
}

}  // namespace plenk::cli
