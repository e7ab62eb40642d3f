// The texts of the status bar and the page bar.
#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "app/icons.hpp"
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
        // With no pointer over the page the scale is looked up at the page's centre, so the bar
        // still names one; the position is only filled in for a real hover.
        const Point at = canvas.hover.value_or(Point{0.5, 0.5});
        auto g = tab.doc->lock();
        if (const PageScale* s = g->data.scale_at(tab.page, at.x, at.y)) {
            out.scale = describe_scale(*s, w, h);
            if (canvas.hover) {
                // The hover point is a fraction of the page, so it is multiplied by the page size
                // and then by the units per px: a width of 600, x at 0.5 and 0.02 units per px
                // give 6 units.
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
        // Set last, so waiting replaces whichever state was found above, an error included;
        // `save_tip` keeps its text.
        out.save = SaveState::Waiting;
    }
    std::size_t marks = 0, measurements = 0, annotations = 0;
    {
        auto g = tab.doc->lock();
        // The per-page items are indexed by the page number itself, counted from 1. A page outside
        // the range, as when the drawing has no pages, is counted item by item instead of being
        // looked up.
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
    out.short_counts = fmt::format("{} {}  {} {}  {} {}", icons::hash, marks, icons::ruler, measurements,
                                   icons::message_square_text, annotations);
    out.selected = tab.selection.size();
    out.notices = tab.notes.size();
    return out;
}

std::string notices_text(std::size_t n, bool short_form) {
    if (short_form) return fmt::format("{} {}", icons::circle_alert, n);
    return fmt::format("{} {} {}", icons::circle_alert, n, n == 1 ? "notice" : "notices");
}

std::string save_text(SaveState state, bool short_form) {
    switch (state) {
    case SaveState::NotSaved: return fmt::format("{} Not saved", icons::circle_alert);
    case SaveState::Saved: return fmt::format("{} Saved", icons::check);
    case SaveState::Waiting:
        return short_form ? std::string("Waiting…") : std::string("Waiting for another program to release the drawing…");
    case SaveState::Saving: break;
    }
    return "Saving…";
}

// With room 400, controls 200, scale 150, position 100 and tails 200/150/100, the sum falls from
// 650 to 600 and 550 as the tail shortens, then to 450 without the position; the scale is at last
// cut to the 100 left.
StatusFit fit_status(const StatusWidths& w) {
    StatusFit fit;
    const auto fits = [&] {
        return w.controls + std::max(fit.scale, 0.0f) + (fit.position ? w.position : 0) + w.tail[fit.tail_form] <=
               w.room;
    };
    fit.scale = w.scale;
    while (!fits() && fit.tail_form + 1 < w.tail.size()) ++fit.tail_form;
    if (!fits()) fit.position = false;
    if (!fits()) {
        const float left = w.room - w.controls - w.tail[fit.tail_form];
        // A scale text narrower than kMinScaleText keeps its own width as the lower bound. This is
        // reached only when the full width does not fit, so the result never exceeds `w.scale`,
        // which the bar compares it with to tell whether the text was cut.
        fit.scale = std::max(std::min(w.scale, kMinScaleText), std::floor(left));
    }
    return fit;
}

std::optional<std::uint32_t> parse_page_number(std::string_view text) {
    text = utf8::trim_spaces(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    // Tested after the one "+" is gone, so "++5" and "+ 5" give none; the empty check must come
    // before `front()`.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Parsing has to reach the end of the text: "12a" stops early and 4294967296 overflows, and
    // both give none. Zero passes, as the page range is not checked here.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// Rounded to the nearest whole percent: 0.333 reads "33%".
std::string zoom_text(float zoom) { return fmt::format("{}%", static_cast<long long>(std::lround(zoom * 100.0))); }

}  // namespace plenk
