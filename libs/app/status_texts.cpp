// The texts of the status bar and the page bar.
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "app/right_panel.hpp"
#include "app/status_bar.hpp"
#include "core/geometry.hpp"
#include "core/sidecar.hpp"
#include "core/utf8.hpp"

namespace plenk {

StatusTexts status_texts(OpenDoc& tab, const Canvas& canvas) {
    StatusTexts out;
    const auto [w, h] = tab.page_size(tab.page);
    {
        const Point at = canvas.hover.value_or(Point{0.5, 0.5});
        auto g = tab.doc->lock();
        if (const PageScale* s = g->data.scale_at(tab.page, at.x, at.y)) {
            out.scale = describe_scale(*s, w, h);
            if (canvas.hover) {
                if (auto u = geometry::scale_units_per_px(*s, w, h)) {
                    const auto& display = g->data.display;
                    out.position = "x " + units::format_length(s->unit, display, w * canvas.hover->x * *u) + "  y " +
                                   units::format_length(s->unit, display, h * canvas.hover->y * *u);
                }
            }
        }
    }
    if (tab.save_error) {
        out.save = SaveState::NotSaved;
        out.save_tip = *tab.save_error;
    } else {
        auto g = tab.doc->lock();
        // Saved from the moment the file is in place (the save's outcome is taken in at the next frame's start).
        const bool saved = g->changes == g->saved_changes || tab.written_at() == g->changes;
        out.save = saved ? SaveState::Saved : SaveState::Saving;
        out.save_tip = "Takeoff saved next to the PDF:\n" + sidecar::sidecar_path(tab.path).string();
    }
    // A drawing that was held when it opened waits from the start; a save says so once it has waited a moment.
    if (const auto since = tab.lock_waiting_since();
        tab.loading() || (since && Clock::now() - *since >= kLockWaitShown)) {
        out.save = SaveState::Waiting;
    }
    std::size_t marks = 0, measurements = 0, annotations = 0;
    {
        auto g = tab.doc->lock();
        if (tab.page >= 1 && tab.page <= tab.page_count()) {
            const PageItems& on = tab.page_items.of(*g, tab.page_count())[tab.page];
            marks = on.marks;
            measurements = on.measurements;
            annotations = on.annotations;
        } else {
            for (const auto& m : g->data.marks) marks += m.page == tab.page;
            for (const auto& m : g->data.measurements) measurements += m.page == tab.page;
            for (const auto& a : g->data.annotations) annotations += a.page == tab.page;
        }
    }
    out.counts = fmt::format("{} counts · {} measurements · {} markups on this page", marks, measurements, annotations);
    out.selected = tab.selection.size();
    return out;
}

std::optional<std::uint32_t> parse_page_number(std::string_view text) {
    text = utf8::trim_spaces(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

std::string zoom_text(float zoom) { return fmt::format("{}%", static_cast<long long>(std::lround(zoom * 100.0))); }

}  // namespace plenk
