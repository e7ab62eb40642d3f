#include "app/app.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/icons.hpp"
#include "app/widgets.hpp"

namespace plenk {

namespace fs = std::filesystem;

namespace {

ImVec4 vec4(Rgba c) { return ImGui::ColorConvertU32ToFloat4(c.packed()); }

enum class Side { Top, Bottom, Left, Right };

// The part of the window not yet taken by a panel.
struct FreeArea {
    ImVec2 min, max;
    float w() const { return max.x - min.x; }
    float h() const { return max.y - min.y; }
};

// Opens a borderless, fixed window for one panel on `side` of the free area and takes its space.
// `size` is the panel's extent across the side (height for top and bottom, width for left and right),
// `mx`/`my` its inner margins.
void begin_panel(const char* id, Side side, float size, FreeArea& free, float mx, float my, bool separator,
                 const Palette& p) {
    ImVec2 pos = free.min;
    ImVec2 sz(free.w(), free.h());
    switch (side) {
    case Side::Top:
        sz.y = size;
        free.min.y += size;
        break;
    case Side::Bottom:
        pos.y = free.max.y - size;
        sz.y = size;
        free.max.y -= size;
        break;
    case Side::Left:
        sz.x = size;
        free.min.x += size;
        break;
    case Side::Right:
        pos.x = free.max.x - size;
        sz.x = size;
        free.max.x -= size;
        break;
    }
    ImGui::SetNextWindowPos(pos);
    ImGui::SetNextWindowSize(sz);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(mx, my));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, vec4(p.surface));
    ImGui::Begin(id, nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    if (separator) {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        ImVec2 a = pos;
        ImVec2 b(pos.x + sz.x, pos.y + sz.y);
        ImU32 c = p.border.packed();
        dl->PushClipRectFullScreen();
        switch (side) {
        // The toolkit puts lines on pixel centres itself.
        case Side::Top: dl->AddLine(ImVec2(a.x, b.y - 1), ImVec2(b.x, b.y - 1), c, 1); break;
        case Side::Bottom: dl->AddLine(ImVec2(a.x, a.y), ImVec2(b.x, a.y), c, 1); break;
        case Side::Left: dl->AddLine(ImVec2(b.x - 1, a.y), ImVec2(b.x - 1, b.y), c, 1); break;
        case Side::Right: dl->AddLine(ImVec2(a.x, a.y), ImVec2(a.x, b.y), c, 1); break;
        }
        dl->PopClipRect();
    }
}

void end_panel() {
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
}

// Splits a path into its components with empty and "." components dropped, so that a//b and a/./b equal a/b.
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        auto s = c.string();
        if (s.empty() || s == ".") continue;
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

VavivirEra::VavivirEra(Settings s, Services services) : settings(std::move(s)), services_(std::move(services)) {
    theme::install_fonts(*ImGui::GetIO().Fonts);
    const bool dark = wanted_dark();
    theme::apply(dark);
    applied_dark = dark;
}

bool VavivirEra::wanted_dark() const {
    switch (settings.theme) {
    case Theme::Light: return false;
    case Theme::Dark: return true;
    case Theme::System: break;
    }
    return services_.system_dark().value_or(true);
}

void VavivirEra::follow_theme() {
    const bool dark = wanted_dark();
    if (!applied_dark || *applied_dark != dark) {
        theme::apply(dark);
        applied_dark = dark;
    }
}

bool VavivirEra::is_pdf_drop(const fs::path& path) {
    if (path.empty()) return false;
    auto ext = path.extension().string();
    if (ext.size() != 4) return false;
    std::string lower;
    for (char c : ext.substr(1)) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return lower == "pdf";
}

std::vector<fs::path> VavivirEra::drawing_args(int argc, const char* const* argv) {
    std::vector<fs::path> out;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        fs::path p(argv[i]);
        if (fs::exists(p, ec) && !ec) out.push_back(p);
    }
    return out;
}

void VavivirEra::open(const fs::path& path) {
    // Drawing tabs come with the canvas and open documents; until then there is nothing to switch to
    // and nothing that can show a drawing, so the request is dropped here.
    (void)components(path);
}

void VavivirEra::toast(std::string text, bool error) {
    toast_slot = Toast{std::move(text), services_.now(), error};
}

std::array<float, 4> VavivirEra::clear_color() const {
    const Rgba c = Palette::for_mode(theme::dark_mode()).surface;
    return {c.r / 255.f, c.g / 255.f, c.b / 255.f, c.a / 255.f};
}

void VavivirEra::on_exit() {
    // Open tabs write their unsaved takeoffs and the local model server stops here once they exist.
    settings.save();
}

void VavivirEra::take_canvas_requests() {
    while (!canvas_requests.empty()) {
        CanvasRequest req = std::move(canvas_requests.front());
        canvas_requests.pop_front();
        std::visit(
            [this](auto& r) {
                using T = std::decay_t<decltype(r)>;
                if constexpr (std::is_same_v<T, canvas_request::Calibrate>) {
                    // The unit of the page's recorded scale comes from the active tab; without one it is feet.
                    dialog = dialog::Calibrate{.text = {}, .unit = "ft", .error = std::nullopt, .p1 = r.p1,
                                               .p2 = r.p2, .page = r.page, .same_size = false};
                } else if constexpr (std::is_same_v<T, canvas_request::NewViewport>) {
                    dialog = dialog::NewViewport{.name = "Detail 1", .x = r.x, .y = r.y, .w = r.w, .h = r.h,
                                                 .preset = 5, .page = r.page};
                } else if constexpr (std::is_same_v<T, canvas_request::Depth>) {
                    dialog = dialog::Depth{.id = r.id, .text = {}};
                } else {
                    toast(r.text, false);
                }
            },
            req);
    }
}

void VavivirEra::layout(FrameIO&) {
    const Palette& p = palette();
    ImGuiViewport* vp = ImGui::GetMainViewport();
    FreeArea free{vp->WorkPos, ImVec2(vp->WorkPos.x + vp->WorkSize.x, vp->WorkPos.y + vp->WorkSize.y)};

    // Menu bar with the tab strip of the open drawings.
    const float menu_h = std::max(20.0f, ImGui::GetFrameHeight()) + 8;
    begin_panel("menu", Side::Top, menu_h, free, 8, 4, true, p);
    end_panel();

    // Toolbar, update banner, status bar, side panels and markups list belong to an open drawing; without
    // tabs the central area shows the welcome screen.
    ImGui::SetNextWindowPos(free.min);
    ImGui::SetNextWindowSize(ImVec2(free.w(), free.h()));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 8));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, vec4(p.surface));
    ImGui::Begin("central", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::Dummy(ImVec2(0, std::max(30.0f, ImGui::GetContentRegionAvail().y * 0.16f)));
    widgets::empty_state(p, icons::ruler, "Quorbel", "Quantity takeoff with an AI that can see your drawings.");
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
}

void VavivirEra::dialogs() {
    Dialog current = std::move(*dialog);
    dialog.reset();
    bool keep_open = true;
    bool dismissed = false;

    ImGuiContext& g = *ImGui::GetCurrentContext();
    if (!ImGui::IsPopupOpen("dialog")) ImGui::OpenPopup("dialog");
    ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18, 18));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 8);
    const Palette& p = palette();
    if (ImGui::BeginPopupModal("dialog", nullptr,
                               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove)) {
        // The modal is topmost when no popup (an open combo box, say) sits above it.
        const bool topmost = !g.OpenPopupStack.empty() && g.OpenPopupStack.back().Window == ImGui::GetCurrentWindow();
        const float width = dialog_width(current);
        ImGui::Dummy(ImVec2(width, 0));
        ImGui::PushFont(theme::font(theme::Family::Semibold, 16));
        ImGui::PushStyleColor(ImGuiCol_Text, vec4(p.text));
        ImGui::TextUnformatted(dialog_title(current).data(),
                               dialog_title(current).data() + dialog_title(current).size());
        ImGui::PopStyleColor();
        ImGui::PopFont();
        ImGui::Dummy(ImVec2(0, 10));
        // The bodies of the dialogs come with their own parts of the program.

        const ImGuiIO& io = ImGui::GetIO();
        const bool escape = io.KeyMap[ImGuiKey_Escape] >= 0 && ImGui::IsKeyPressed(io.KeyMap[ImGuiKey_Escape], false);
        const bool click_outside =
            ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
            !ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows | ImGuiHoveredFlags_AllowWhenBlockedByPopup);
        if (topmost && (escape || click_outside)) dismissed = true;
        if (dismissed || !keep_open || dialog) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    ImGui::PopStyleVar(2);
    if (!dismissed && keep_open && !dialog) dialog = std::move(current);
}

void VavivirEra::draw_toast(FrameIO& io) {
    if (!toast_slot) return;
    const auto age = services_.now() - toast_slot->shown_at;
    if (age > kToastLife) {
        toast_slot.reset();
        return;
    }
    io.request_repaint_after(kToastRepaint);
    const Palette& p = palette();
    ImFont* f = theme::font(theme::Family::Proportional, 13);
    const std::string& text = toast_slot->text;
    ImVec2 ts = f->CalcTextSizeA(13, FLT_MAX, 0, text.c_str());
    ImGuiViewport* vp = ImGui::GetMainViewport();
    const float w = ts.x + 28, h = ts.y + 16;
    ImVec2 min(std::floor(vp->Pos.x + (vp->Size.x - w) * 0.5f), std::floor(vp->Pos.y + vp->Size.y - 48 - h));
    ImVec2 max(min.x + w, min.y + h);
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    dl->AddRectFilled(min, max, (toast_slot->error ? p.danger : p.surface).packed(), 6);
    if (!toast_slot->error) dl->AddRect(min, max, p.border.packed(), 6, 0, 1);
    dl->AddText(f, 13, ImVec2(min.x + 14, min.y + 8), (toast_slot->error ? rgb(0xFFFFFF) : p.text).packed(),
                text.c_str());
}

void VavivirEra::frame(FrameIO& io) {
    // 1-2. Theme and palette.
    follow_theme();

    // 3. Dropped files: drawings only, in drop order.
    for (const auto& path : io.dropped) {
        if (is_pdf_drop(path)) open(path);
    }

    // 4-6. Tabs, agent panel, keyboard: their places are taken by the open drawings, the agent panel and
    // the shortcuts as they arrive.

    // 7. Requests of the canvas.
    take_canvas_requests();

    // 8. Update check: arrives with the update checker.

    // 9. Panels.
    layout(io);

    // 10. The modal dialog.
    if (dialog) dialogs();

    // 11. Models window: arrives with the agent panel.

    // 12. Toast.
    draw_toast(io);

    // A tooltip waiting for its delay needs a frame once the delay is over.
    ImGuiContext& g = *ImGui::GetCurrentContext();
    if (g.HoveredId != 0 && g.HoveredIdTimer < theme::kTooltipDelay) {
        const float left = theme::kTooltipDelay - g.HoveredIdTimer;
        io.request_repaint_after(std::chrono::milliseconds(static_cast<int>(std::ceil(left * 1000))));
    }
}

std::string_view dialog_title(const Dialog& d) {
    static constexpr std::string_view titles[] = {"Calibrate scale", "New viewport", "Depth for volume",
                                                  "Split document",  "Merge PDFs",   "Preferences",
                                                  "Keyboard shortcuts", "About Quorbel"};
    return titles[d.index()];
}

float dialog_width(const Dialog& d) {
    if (std::holds_alternative<dialog::Merge>(d)) return 520;
    if (std::holds_alternative<dialog::Shortcuts>(d)) return 560;
    return 420;
}

}  // namespace plenk
