// What the scale, viewport and depth dialogs do: their first values and their main actions.
#include "app/dialogs.hpp"


#include "app/canvas.hpp"
#include "app/docstate.hpp"
#include "app/typed_length.hpp"
#include "core/time.hpp"
#include "core/units.hpp"

namespace plenk {

// Turns a canvas request into a dialog's first values, and later applies what the user confirmed
// to the takeoff. Each action changes the data through one named edit under the document's lock.
// Without a tab the defaults stand (unit "ft", viewport number 1) and no takeoff is changed. A
// false from an action tells the dialog's body to stay open.
std::optional<Dialog> dialog_for(const CanvasRequest& request, OpenDoc* tab) {
    if (const auto* r = std::get_if<canvas_request::Calibrate>(&request)) {
        std::string unit = "ft";
        if (tab) {
            auto g = tab->doc->lock();
            if (const PageScale* s = g->data.scale_for(r->page)) unit = s->unit;
        }
        return dialog::Calibrate{.text = {}, .unit = std::move(unit), .error = std::nullopt, .p1 = r->p1,
                                 .p2 = r->p2, .page = r->page, .same_size = false};
    }
    if (const auto* r = std::get_if<canvas_request::NewViewport>(&request)) {
        std::size_t n = 1;
        if (tab) n = tab->doc->lock()->data.viewports.size() + 1;
        return dialog::NewViewport{.name = "Detail " + std::to_string(n), .x = r->x, .y = r->y, .w = r->w, .h = r->h,
                                   .preset = 5, .page = r->page};
    }
    if (const auto* r = std::get_if<canvas_request::Depth>(&request)) return dialog::Depth{.id = r->id, .text = {}};
    return std::nullopt;
}

bool set_scale(dialog::Calibrate& d, OpenDoc* tab, Canvas& canvas) {
    const auto length = parse_length(d.text, d.unit);
    // Written as a negated comparison so that a NaN is refused along with zero and negative
    // lengths.
    if (!length || !(length->first > 0)) {
        d.error = "Type a length like 22'-6\", 12.5 or 3.2 m";
        return false;
    }
    d.error.reset();
    if (tab) {
        const auto size = tab->page_size(d.page);
        std::vector<std::uint32_t> pages;
        if (d.same_size) {
            for (std::size_t i = 0; i < tab->page_sizes.size(); ++i) {
                // Page numbers start at 1 and the size list at 0: matches at indexes 0 and 2 give
                // pages 1 and 3.
                if (tab->page_sizes[i] == size) pages.push_back(static_cast<std::uint32_t>(i + 1));
            }
        }
        // Without the same-size option, or when no listed size matches, the scale still goes to
        // the dialog's own page.
        if (pages.empty()) pages.push_back(d.page);
        tab->doc->lock()->edit("Calibrate", [&](TakeoffData& data) {
            for (const std::uint32_t page : pages) {
                // Earlier scales of the page go first, so it ends up with exactly one.
                std::erase_if(data.page_scales, [&](const PageScale& s) { return s.page == page; });
                data.page_scales.push_back(PageScale{page, d.p1, d.p2, length->first, length->second});
            }
        });
    }
    canvas.choose(Tool::Select, tab);
    return true;
}

void create_viewport(const dialog::NewViewport& d, OpenDoc* tab) {
    if (!tab) return;
    const auto presets = ScalePreset::all();
    // An index past the end picks the last preset; this relies on the list not being empty.
    const ScalePreset& preset = presets[std::min(d.preset, presets.size() - 1)];
    Viewport v;
    v.id = new_id("vp");
    v.page = d.page;
    v.name = d.name;
    v.x = d.x;
    v.y = d.y;
    v.w = d.w;
    v.h = d.h;
    v.scale = preset.to_page_scale(d.page, tab->page_size(d.page).first);
    // The viewport is moved into the takeoff, so `v` must not be read after this.
    tab->doc->lock()->edit("Viewport", [&](TakeoffData& data) { data.viewports.push_back(std::move(v)); });
}

bool set_depth(const dialog::Depth& d, OpenDoc* tab) {
    std::string unit = "ft";
    if (tab) {
        auto g = tab->doc->lock();
        if (const PageScale* s = g->data.scale_for(tab->page)) unit = s->unit;
    }
    const auto length = parse_length(d.text, unit);
    if (!length) return false;
    if (tab) {
        tab->doc->lock()->edit("Depth", [&](TakeoffData& data) {
            for (Measurement& m : data.measurements) {
                // Matched by id, so a measurement deleted meanwhile is simply not found, and the
                // dialog still closes.
                if (m.id == d.id) m.depth = length->first;
            }
        });
    }
    return true;
}

}  // namespace plenk
