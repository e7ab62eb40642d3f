// Fit and zoom commands of the active tab, shared by the keyboard and the View menu.
#include <algorithm>
#include <cmath>

#include "app/app.hpp"

namespace plenk {

namespace {
// Limits shared by the three commands below, so fitting and stepping give the same range.
constexpr float kMinZoom = 0.02f, kMaxZoom = 64.0f;
// The canvas has been laid out at least once.
bool laid_out(const ScreenRect& r) { return std::isfinite(r.width()) && std::isfinite(r.height()); }
}

void VavivirEra::fit_page() {
    OpenDoc* tab = active_doc();
    if (!tab) return;
    const auto [w, h] = tab->page_size(tab->page);
    if (!laid_out(tab->canvas_rect)) return;
    const float W = tab->canvas_rect.width(), H = tab->canvas_rect.height();
    // A margin of 24 on each side. A 1048 by 848 canvas leaves 1000 by 800; a 2000 by 1000 page
    // then gets min(0.5, 0.8) = 0.5 and a pan of (24, 174).
    const double cw = W - 48, ch = H - 48;
    if (cw <= 0 || ch <= 0) return;
    tab->zoom = std::clamp(static_cast<float>(std::min(cw / w, ch / h)), kMinZoom, kMaxZoom);
    tab->pan = Vec2{static_cast<float>((W - w * tab->zoom) / 2), static_cast<float>((H - h * tab->zoom) / 2)};
    tab->view_changed();
}

void VavivirEra::fit_width() {
    OpenDoc* tab = active_doc();
    if (!tab) return;
    if (!laid_out(tab->canvas_rect)) return;
    const float W = tab->canvas_rect.width();
    const double w = tab->page_size(tab->page).first;
    tab->zoom = std::clamp(static_cast<float>((W - 48) / w), kMinZoom, kMaxZoom);
    // Centred across, with the top of the page 24 below the canvas edge.
    tab->pan = Vec2{static_cast<float>((W - w * tab->zoom) / 2), 24};
    tab->view_changed();
}

void VavivirEra::zoom_by(float factor) {
    OpenDoc* tab = active_doc();
    if (!tab) return;
    if (!laid_out(tab->canvas_rect)) return;
    const float zoom = std::clamp(tab->zoom * factor, kMinZoom, kMaxZoom);
    const Vec2 c{tab->canvas_rect.width() / 2, tab->canvas_rect.height() / 2};
    // Taken from the clamped zoom, not from factor: at a limit k is 1 and the page stays still.
    const float k = zoom / tab->zoom;
    // Keeps the page point at the canvas centre in place: centre 500, pan 100 and k 2 give -300.
    tab->pan = Vec2{c.x - (c.x - tab->pan.x) * k, c.y - (c.y - tab->pan.y) * k};
    tab->zoom = zoom;
    tab->view_changed();
}

}  // namespace plenk
