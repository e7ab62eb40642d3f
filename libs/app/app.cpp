#include "app/app.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/canvas_view.hpp"
#include "app/icons.hpp"
#include "app/platform.hpp"
#include "app/update_view.hpp"
#include "core/utf8.hpp"
#include "app/widgets.hpp"

namespace plenk {

namespace fs = std::filesystem;

namespace {

ImVec4 vec4(Rgba c) { return ImGui::ColorConvertU32ToFloat4(c.packed()); }

enum class Side { Top, Bottom, Left, Right };

// Opens a borderless, fixed window for one panel at `r`, filled with the surface colour, outlined all round
// unless it is the central area, with the separator line on its inner edge (`side` is the window edge the
// panel sits against). With `scroll_bar` the panel shows its vertical scroll bar while its content scrolls.
void begin_panel(const char* id, const Rect& r, Side side, float mx, float my, bool separator, const Palette& p,
                 bool outline = true, std::optional<Rgba> fill = std::nullopt, bool scroll_bar = false) {
    ImGui::SetNextWindowPos(ImVec2(r.x, r.y));
    ImGui::SetNextWindowSize(ImVec2(r.w, r.h));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(mx, my));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, vec4(fill.value_or(p.surface)));
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
    if (scroll_bar) flags &= ~ImGuiWindowFlags_NoScrollbar;
    ImGui::Begin(id, nullptr, flags);
    if (outline) {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->PushClipRectFullScreen();
        // Inside the panel's edge: the toolkit insets a 1-point outline by half a point.
        dl->AddRect(ImVec2(r.x, r.y), ImVec2(r.x + r.w, r.y + r.h), p.border.packed(), 0, 0, 1);
        dl->PopClipRect();
    }
    if (separator) {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const ImVec2 a(r.x, r.y);
        const ImVec2 b(r.x + r.w, r.y + r.h);
        const ImU32 c = p.border.packed();
        dl->PushClipRectFullScreen();
        // The toolkit puts lines on pixel centres itself.
        switch (side) {
        case Side::Top: dl->AddLine(ImVec2(a.x, b.y - 1), ImVec2(b.x, b.y - 1), c, 1); break;
        case Side::Bottom: dl->AddLine(ImVec2(a.x, a.y), ImVec2(b.x, a.y), c, 1); break;
        case Side::Left: dl->AddLine(ImVec2(b.x - 1, a.y), ImVec2(b.x - 1, b.y), c, 1); break;
        case Side::Right: dl->AddLine(ImVec2(a.x, a.y), ImVec2(a.x, b.y), c, 1); break;
        }
        dl->PopClipRect();
    }
}

// A grip along a resizable panel's inner edge; dragging it changes `size`, starting from the size shown (less than
// `size` while the panel gives way to a small window).
void resize_grip(const char* id, const Rect& r, Side side, float& size) {
    const float t = 6;
    ImVec2 pos, extent;
    switch (side) {
    case Side::Left: pos = ImVec2(r.x + r.w - t / 2, r.y); extent = ImVec2(t, r.h); break;
    case Side::Right: pos = ImVec2(r.x - t / 2, r.y); extent = ImVec2(t, r.h); break;
    default: pos = ImVec2(r.x, r.y - t / 2); extent = ImVec2(r.w, t); break;
    }
    ImGui::SetNextWindowPos(pos);
    ImGui::SetNextWindowSize(extent);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
    ImGui::Begin(id, nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBackground);
    ImGui::InvisibleButton("##grip", extent);
    const bool horizontal = side == Side::Left || side == Side::Right;
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) {
        ImGui::SetMouseCursor(horizontal ? ImGuiMouseCursor_ResizeEW : ImGuiMouseCursor_ResizeNS);
    }
    if (ImGui::IsItemActivated()) size = horizontal ? r.w : r.h;
    if (ImGui::IsItemActive()) {
        const ImVec2 d = ImGui::GetIO().MouseDelta;
        switch (side) {
        case Side::Left: size += d.x; break;
        case Side::Right: size -= d.x; break;
        default: size -= d.y; break;
        }
    }
    ImGui::End();
    ImGui::PopStyleVar(3);
}

}  // namespace

PanelSizes PanelSizes::clamped() const {
    // A size that is no number is the default one.
    const PanelSizes d;
    const auto fit = [](float v, float fallback, float lo, float hi) { return std::clamp(std::isfinite(v) ? v : fallback, lo, hi); };
    return {fit(left, d.left, kMinLeft, 420.0f), fit(right, d.right, kMinRight, 620.0f),
            fit(markups, d.markups, kMinMarkups, 600.0f)};
}

PanelSizes PanelSizes::giving_way(float width, float height, bool left_shown, bool right_shown, bool markups_shown) const {
    PanelSizes out = clamped();
    // Side by side: each side panel gives up the same share of what it has above its smallest width.
    const float want = (left_shown ? out.left : 0) + (right_shown ? out.right : 0);
    const float least = (left_shown ? kMinLeft : 0) + (right_shown ? kMinRight : 0);
    const float allowed = std::max(least, width - kMinCanvasWidth);
    if (want > allowed && want > least) {
        const float keep = (allowed - least) / (want - least);
        out.left = std::floor(kMinLeft + (out.left - kMinLeft) * keep);
        out.right = std::floor(kMinRight + (out.right - kMinRight) * keep);
    }
    if (markups_shown) out.markups = std::floor(std::clamp(height - kMinCanvasHeight, kMinMarkups, out.markups));
    return out;
}

WindowLayout lay_out(const LayoutInput& in) {
    WindowLayout out;
    float top = 0, bottom = in.height, left = 0, right = in.width;
    auto room = [](float a, float b) { return std::max(0.0f, b - a); };
    auto take_top = [&](float h) {
        Rect r{left, top, right - left, std::min(h, room(top, bottom))};
        top += r.h;
        return r;
    };
    out.menu = take_top(in.menu_h);
    if (in.tab_open) out.tools = take_top(in.tools_h);
    if (in.banner) out.banner = take_top(in.banner_h);
    if (in.tab_open) {
        const float h = std::min(kStatusBarHeight, room(top, bottom));
        out.status = Rect{left, bottom - h, right - left, h};
        bottom -= h;
        const PanelSizes s = in.sizes.giving_way(room(left, right), room(top, bottom), in.left, in.right, in.markups);
        if (in.left) {
            const float w = std::min(s.left, room(left, right));
            out.left = Rect{left, top, w, room(top, bottom)};
            left += w;
        }
        if (in.right) {
            const float w = std::min(s.right, room(left, right));
            out.right = Rect{right - w, top, w, room(top, bottom)};
            right -= w;
        }
        if (in.markups) {
            const float mh = std::min(s.markups, room(top, bottom));
            out.markups = Rect{left, bottom - mh, right - left, mh};
            bottom -= mh;
        }
    }
    out.central = Rect{left, top, right - left, room(top, bottom)};
    return out;
}

namespace {

void end_panel() {
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
}

}  // namespace

VavivirEra::VavivirEra(Settings s, Services services) : settings(std::move(s)), services_(std::move(services)) {
    UpdaterConfig uc = services_.updates;
    uc.now = services_.now;
    uc.wake = services_.wake;
    uc.launch = services_.launch;
    updater = Updater(std::move(uc));
    ai.attach(services_.textures, services_.now, settings.home().dir);
    // The model hub's threads wake the window when they finish; its links open with the program's launcher.
    ai.hub.services.now = services_.now;
    ai.hub.services.wake = services_.wake;
    ai.hub.services.open_url = [launch = services_.launch](const std::string& url) { (void)launch(url); };
    theme::install_fonts(*ImGui::GetIO().Fonts);
    const bool dark = wanted_dark();
    theme::apply(dark);
    applied_dark = dark;
    offer_stray_copies();
}

void VavivirEra::offer_stray_copies() {
    if (auto strays = recovery::strays(settings.home().dir); !strays.empty()) {
        dialog = dialog::RecoveredCopies{std::move(strays), std::nullopt};
    }
}

void VavivirEra::open_stray_copy(dialog::RecoveredCopies& d, std::size_t index) {
    if (index >= d.copies.size()) return;
    const recovery::Stray stray = d.copies[index];
    const auto chosen = platform::open_files_dialog("Where is " + stray.drawing.filename().string() + " now?",
                                                    {"PDF drawings", {"pdf"}}, false);
    if (chosen.empty()) return;
    const fs::path& pdf = chosen.front();
    auto moved = recovery::move_to(stray.copy, settings.home().dir, pdf);
    if (!moved) {
        d.error = "Couldn't take the kept takeoff to " + pdf.string() + ": " + moved.error();
        return;
    }
    d.error.reset();
    d.copies.erase(d.copies.begin() + static_cast<std::ptrdiff_t>(index));
    // A drawing open already looks for the copy now; one opened here finds it as it opens.
    const auto open_before = std::find_if(docs.begin(), docs.end(), [&](const OpenDoc& t) { return t.path == pdf; });
    if (open_before != docs.end()) open_before->find_recovery();
    open(pdf);
}

void VavivirEra::discard_stray_copy(dialog::RecoveredCopies& d, std::size_t index) {
    if (index >= d.copies.size()) return;
    recovery::remove(d.copies[index].copy);
    d.copies.erase(d.copies.begin() + static_cast<std::ptrdiff_t>(index));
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

namespace {

// Keeps nothing: a state without a GPU still runs its tabs.
class NoTextures final : public TextureUploader {
public:
    TextureRef upload(std::string_view, const RgbaImage& image) override {
        return std::make_shared<const Texture>(Texture{0, image.width, image.height});
    }
    int max_texture_side() const override { return 16384; }
};

}  // namespace

TabServices VavivirEra::tab_services() const {
    TabServices t;
    t.now = services_.now;
    t.wake = services_.wake;
    t.textures = services_.textures ? services_.textures : std::make_shared<NoTextures>();
    t.open_pdf = services_.open_pdf;
    t.data_dir = settings.home().dir;
    return t;
}

void VavivirEra::open(const fs::path& path) {
    // Paths are compared component by component: a doubled separator names the same file.
    for (std::size_t i = 0; i < docs.size(); ++i) {
        if (docs[i].path == path) {
            switch_to(i);
            return;
        }
    }
    auto tab = OpenDoc::open(path, settings.author, tab_services());
    if (!tab) {
        toast("Couldn't open " + path.string() + ": " + tab.error(), true);
        return;
    }
    // The canvas starts afresh on the new drawing: nothing clicked on the one in front may land in it.
    canvas.leave(active_doc());
    canvas.tool = Tool::Select;
    docs.push_back(std::move(*tab));
    active = docs.size() - 1;
    settings.push_recent(path);
    settings.save();
}

void VavivirEra::switch_to(std::size_t index) {
    if (index >= docs.size() || index == active) return;
    canvas.leave(active_doc());
    active = index;
}

void VavivirEra::open_dialog() {
    for (const auto& p : platform::open_files_dialog("Open drawings", {"PDF drawings", {"pdf"}}, true)) open(p);
}

void VavivirEra::close_active() {
    if (!has_active_tab()) return;
    canvas.leave(&docs[active]);
    OpenDoc tab = std::move(docs[active]);
    docs.erase(docs.begin() + static_cast<std::ptrdiff_t>(active));
    // A takeoff still waiting for another program to let its drawing go has nothing to write unless it was edited.
    if (tab.unsaved() || (tab.disk_busy() && !tab.loading())) {
        if (tab.unsaved()) tab.save_now();
        closing.push_back(std::move(tab));
    }
    active = docs.empty() ? 0 : std::min(active, docs.size() - 1);
    // Releasing the tab closes its render thread's queue; a render in progress finishes on its own.
}

// A takeoff that changed before the last frame ended (and so was painted as it is) is shared (frozen) at this
// frame's start: the save, the markups list, the quantity summary, the next edit's undo step and the next undo then
// start from it at no cost, and the frame that shows a change does not also pay for it. Only once there is a
// history, which holds most of it already; not during a drag, which changes the takeoff every frame.
static bool share_pending(const OpenDoc& tab, const Document& doc) {
    return share_coming(doc) && !doc.gesture && tab.state_at_frame_end == std::pair{doc.serial, doc.changes};
}

void VavivirEra::upkeep_tabs(FrameIO& io) {
    for (auto& tab : docs) {
        if (tab.doc) {
            auto g = tab.doc->lock();
            if (share_pending(tab, *g)) (void)g->share(nullptr);
        }
        tab.poll();
        tab.follow_disk();
        tab.autosave(io);
        tab.update_compare();
        take_notices(tab);
    }
    // A takeoff read after another program let its drawing go that could not be read: as when it cannot be read at
    // once, the tab goes, unless it was edited meanwhile.
    for (std::size_t i = 0; i < docs.size();) {
        auto failure = docs[i].take_open_failure();
        if (!failure) {
            ++i;
            continue;
        }
        toast(std::move(*failure), true);
        if (docs[i].unsaved()) {
            ++i;
            continue;
        }
        if (i == active) canvas.leave(&docs[i]);
        docs.erase(docs.begin() + static_cast<std::ptrdiff_t>(i));
        if (i < active) --active;
        active = docs.empty() ? 0 : std::min(active, docs.size() - 1);
    }
    // Closed tabs go once their takeoff is written; a failed save is tried again as the autosave does.
    for (auto& tab : closing) {
        tab.poll();
        tab.autosave(io);
        for (auto& n : tab.take_notices()) toast(std::move(n.text), n.error);
    }
    std::erase_if(closing, [](const OpenDoc& tab) { return !tab.disk_busy() && !tab.unsaved(); });
}

void VavivirEra::toast(std::string text, bool error) { show(ToastLine{std::move(text), error, {}, {}, std::nullopt}); }

void VavivirEra::take_notices(OpenDoc& tab) {
    for (auto& n : tab.take_notices()) show(ToastLine{std::move(n.text), n.error, tab.name, tab.path, std::nullopt});
}

namespace {

// The toast's text: its lines in order, each drawing's after the drawing's name where more than one drawing speaks.
void restate(Toast& t) {
    // Drawings are told apart by their paths: two of one name in different folders speak as two.
    const fs::path* first = nullptr;
    bool several = false;
    for (const ToastLine& l : t.lines) {
        if (l.path.empty()) continue;
        if (first == nullptr) first = &l.path;
        else if (l.path != *first) several = true;
    }
    t.text.clear();
    t.error = false;
    for (const ToastLine& l : t.lines) {
        if (!t.text.empty()) t.text += '\n';
        if (several && !l.path.empty()) t.text += l.drawing + ": ";
        t.text += l.text;
        t.error = t.error || l.error;
    }
}

}  // namespace

void VavivirEra::show(ToastLine line) {
    if (!toast_slot) toast_slot.emplace();
    std::vector<ToastLine>& lines = toast_slot->lines;
    // A newer message of the window's own replaces the one before it; a drawing's notice, which tells what was done
    // with the user's work, stays until its time is up (so every notice raised in one frame shows together).
    if (line.path.empty()) std::erase_if(lines, [](const ToastLine& l) { return l.path.empty(); });
    lines.push_back(std::move(line));
    if (lines.size() > kToastLines) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kToastLines));
    restate(*toast_slot);
}

void VavivirEra::send_feedback() {
    if (!services_.launch || !services_.launch(updates::feedback_mailto(settings.model))) {
        toast("No email app found — write to " + std::string(updates::kFeedbackAddress), true);
    }
}

void VavivirEra::check_for_updates() {
    updater.update_check_requested = true;
    updater.check();
}

void VavivirEra::announce_update_check() {
    if (!updater.update_check_requested || updater.busy() || !updater.done()) return;
    updater.update_check_requested = false;
    // A version the user skipped is offered too: they asked.
    if (auto r = updater.available("")) {
        updater.update_banner_dismissed = false;
        toast("Quorbel " + r->version + " is available", false);
    } else if (auto e = updater.error()) {
        toast("Couldn't check for updates: " + utf8::encode(utf8::decode(*e).substr(0, 120)), true);
    } else {
        toast("You're up to date (v" + std::string(updates::kVersion) + ")", false);
    }
}

std::optional<updates::Release> VavivirEra::banner_release() const {
    auto r = updater.available(settings.skipped_update);
    if (!r || (updater.update_banner_dismissed && !r->critical)) return std::nullopt;
    return r;
}

void VavivirEra::update_banner(const updates::Release& release) {
    using update_view::BannerAction;
    const auto state = updater.download_state();
    switch (update_view::banner(palette(), release, state)) {
    case BannerAction::None: break;
    case BannerAction::Skip:
        settings.skipped_update = release.version;
        settings.save();
        break;
    case BannerAction::Later: updater.update_banner_dismissed = true; break;
    case BannerAction::WhatsNew: update_window_open = true; break;
    case BannerAction::Download: updater.download_and_open(release); break;
    case BannerAction::OpenInstaller:
        if (const auto* done = std::get_if<updates::download_state::Done>(&state)) updater.open_installer(done->installer);
        break;
    case BannerAction::OpenPage: updater.open_page(release); break;
    }
}

std::array<float, 4> VavivirEra::clear_color() const {
    const Rgba c = Palette::for_mode(theme::dark_mode()).surface;
    return {c.r / 255.f, c.g / 255.f, c.b / 255.f, c.a / 255.f};
}

bool VavivirEra::ready_to_close(bool leaving) {
    bool ready = true;
    std::vector<OpenDoc*> failed;
    for (auto* tabs : {&docs, &closing}) {
        for (auto& tab : *tabs) {
            tab.poll();
            // A look at the disk under way holds nothing up; a save does (its change stays unsaved until taken in).
            const bool unsaved = tab.unsaved();
            if (!unsaved) continue;
            if (!tab.disk_busy() && !tab.save_error) tab.save_now();
            if (!tab.save_error) {
                ready = false;
            } else {
                // Its save failed: the takeoff is kept in its recovery copy; the window stays until asked again.
                if (!tab.kept()) failed.push_back(&tab);
                if (!leaving) ready = false;
            }
        }
    }
    if (!failed.empty()) tell_kept(keep(failed), false);
    return ready;
}

void VavivirEra::leave() {
    std::vector<OpenDoc*> unsaved;
    for (auto* tabs : {&docs, &closing}) {
        for (auto& tab : *tabs) {
            if (tab.unsaved() && !tab.kept()) unsaved.push_back(&tab);
        }
    }
    if (!unsaved.empty()) tell_kept(keep(unsaved), true);
}

std::vector<std::pair<OpenDoc*, std::expected<fs::path, std::string>>> VavivirEra::keep(
    const std::vector<OpenDoc*>& tabs) {
    std::vector<std::pair<OpenDoc*, std::expected<fs::path, std::string>>> out;
    for (OpenDoc* tab : tabs) out.emplace_back(tab, tab->keep_copy());
    return out;
}

void VavivirEra::tell_kept(const std::vector<std::pair<OpenDoc*, std::expected<fs::path, std::string>>>& kept,
                           bool leaving) {
    for (const auto& [tab, copy] : kept) {
        if (!copy) {
            toast("Couldn't keep the unsaved takeoff of " + tab->name + " anywhere: " + copy.error(), true);
            return;
        }
    }
    if (kept.empty()) return;
    const OpenDoc& tab = *kept.front().first;
    const fs::path& copy = *kept.front().second;
    if (kept.size() == 1) {
        // This says why the save failed and where the takeoff is: the drawing's own notice of the failure goes.
        if (!leaving && tab.save_error && toast_slot) {
            std::erase_if(toast_slot->lines, [&](const ToastLine& l) {
                return l.path == tab.path && l.text.starts_with(kSaveFailed);
            });
        }
        toast(leaving ? "The takeoff of " + tab.name + " is kept in " + copy.string() +
                            " until it can be saved beside its drawing"
                      : "Couldn't save the takeoff of " + tab.name + (tab.save_error ? ": " + *tab.save_error : "") +
                            ". It is kept in " + copy.string() + "; close again to quit",
              true);
        return;
    }
    const std::string n = std::to_string(kept.size());
    toast(leaving ? n + " unsaved takeoffs are kept in " + copy.parent_path().string() +
                        " until they can be saved beside their drawings"
                  : "Couldn't save " + n + " takeoffs. They are kept in " + copy.parent_path().string() +
                        "; close again to quit",
          true);
}

int VavivirEra::on_exit(std::chrono::milliseconds limit) {
    canvas.leave(active_doc());
    const auto until = Clock::now() + limit;
    int status = 0;
    for (auto* tabs : {&docs, &closing}) {
        for (auto& tab : *tabs) {
            if (tab.flush(until)) continue;
            // No edit is dropped silently: what could not be written beside the drawing is kept in the data folder.
            status = 1;
            const std::string why = tab.save_error ? *tab.save_error : "another program held the drawing for too long";
            // File names and errors are shown with their control characters escaped: one line each.
            const std::string drawing = utf8::escape_controls(tab.path.string());
            if (auto copy = tab.keep_copy()) {
                std::fprintf(stderr, "quorbel: the takeoff of %s could not be saved beside it (%s); it is kept in %s\n",
                             drawing.c_str(), utf8::escape_controls(why).c_str(),
                             utf8::escape_controls(copy->string()).c_str());
            } else {
                std::fprintf(stderr, "quorbel: the takeoff of %s was not saved (%s), and could not be kept: %s\n",
                             drawing.c_str(), utf8::escape_controls(why).c_str(),
                             utf8::escape_controls(copy.error()).c_str());
            }
        }
    }
    ai.on_exit();
    settings.save();
    return status;
}

void VavivirEra::take_canvas_requests() {
    while (!canvas_requests.empty()) {
        CanvasRequest req = std::move(canvas_requests.front());
        canvas_requests.pop_front();
        std::visit(
            [this](auto& r) {
                using T = std::decay_t<decltype(r)>;
                if constexpr (!std::is_same_v<T, canvas_request::Notice>) {
                    dialog = dialog_for(r, active_doc());
                } else {
                    toast(r.text, false);
                }
            },
            req);
    }
}

void VavivirEra::page_view(OpenDoc& tab, FrameIO& io) {
    // Another tab, or this tab's document rebuilt after a reload, may have the same change count as the one the
    // canvas numbered last: its numbers must not be reused.
    const std::pair<const void*, std::uint64_t> painted{tab.doc.get(), tab.openings};
    if (painted != painted_doc_) {
        canvas.numbering.reset();
        painted_doc_ = painted;
    }
    canvas_ui(canvas, tab, palette(), settings, services_.now(), io, dialog.has_value());
    if (compare_bar(tab)) tab.compare.reset();
    tool_pill(tab);
    // The canvas's requests reach the shell at the next frame's start.
    if (!canvas.requests.empty()) {
        for (auto& r : canvas.requests) canvas_requests.push_back(std::move(r));
        canvas.requests.clear();
        io.request_repaint_after(std::chrono::milliseconds(0));
    }
}

std::optional<std::string> tool_pill_text(Tool tool) {
    if (tool == Tool::Select || tool == Tool::Pan) return std::nullopt;
    const ToolInfo& t = tool_info(tool);
    return std::string(icons::by_name(t.icon)) + "  " + std::string(t.label) + " \u2014 " + std::string(t.hint);
}

void VavivirEra::tool_pill(const OpenDoc& tab) {
    hint_pill.reset();
    const auto text = tool_pill_text(canvas.tool);
    if (!text) return;
    const Palette& p = palette();
    const ScreenRect& r = tab.canvas_rect;
    constexpr float kSize = 12, kPadX = 11, kPadY = 5;
    ImFont* f = theme::font(theme::Family::Medium, kSize);
    // A canvas too narrow for the whole hint shows its start, cut with an ellipsis.
    const std::string shown = widgets::ellipsized(f, kSize, *text, r.max.x - r.min.x - 24 - 2 * kPadX);
    const ImVec2 ts = f->CalcTextSizeA(kSize, FLT_MAX, 0, shown.c_str());
    const ImVec2 centre((r.min.x + r.max.x) * 0.5f, r.min.y + 22);
    const ImVec2 a(std::floor(centre.x - ts.x * 0.5f - kPadX), std::floor(centre.y - ts.y * 0.5f - kPadY));
    const ImVec2 b(a.x + ts.x + 2 * kPadX, a.y + ts.y + 2 * kPadY);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(ImVec2(a.x, a.y + 2), ImVec2(b.x, b.y + 2), IM_COL32(0, 0, 0, 40), 6);
    dl->AddRectFilled(a, b, p.surface.packed(), 6);
    dl->AddRect(a, b, p.border.packed(), 6, 0, 1);
    dl->AddText(f, kSize, ImVec2(a.x + kPadX, a.y + kPadY), p.text.packed(), shown.c_str());
    hint_pill = Rect{a.x, a.y, b.x - a.x, b.y - a.y};
}

void VavivirEra::layout(FrameIO& io) {
    const Palette& p = palette();
    ImGuiViewport* vp = ImGui::GetMainViewport();

    LayoutInput in;
    in.width = vp->WorkSize.x;
    in.height = vp->WorkSize.y;
    in.tab_open = has_active_tab();
    in.left = settings.left_panel;
    in.right = settings.right_panel;
    in.markups = settings.markups_list;
    in.menu_h = std::max(20.0f, ImGui::GetFrameHeight()) + 8;
    in.tools_h = std::max(20.0f, 30.0f) + 8;  // a row of 30-point icon buttons
    in.sizes = panel_sizes;
    const auto offered = banner_release();
    in.banner = offered.has_value();
    in.banner_h = update_view::banner_height();
    const WindowLayout l = lay_out(in);
    auto at = [&](Rect r) { return Rect{r.x + vp->WorkPos.x, r.y + vp->WorkPos.y, r.w, r.h}; };

    // Menu bar with the tab strip of the open drawings.
    begin_panel("menu", at(l.menu), Side::Top, 8, 4, true, p);
    menu_bar();
    end_panel();
    // Toolbar, status bar, side panels and markups list of the open drawing: their contents arrive with the
    // canvas and the panels. Those of a drawing whose PDF could not be opened are shown but take no input: nothing
    // in them may write anything.
    const bool inert = has_active_tab() && usable_doc() == nullptr;
    if (l.tools) {
        begin_panel("tools", at(*l.tools), Side::Top, 8, 4, true, p);
        ImGui::BeginDisabled(inert);
        toolbar();
        ImGui::EndDisabled();
        end_panel();
    }
    if (l.banner && offered) {
        begin_panel("update-banner", at(*l.banner), Side::Top, 12, 6, true, p, true,
                    update_view::banner_fill(p, offered->critical));
        update_banner(*offered);
        end_panel();
        if (update_window_open && !update_view::notes_window(p, *offered)) update_window_open = false;
    }
    if (l.status) {
        begin_panel("status", at(*l.status), Side::Bottom, kStatusBarMargin, 3, true, p);
        ImGui::BeginDisabled(inert);
        status_bar_ui(io);
        ImGui::EndDisabled();
        end_panel();
    }
    if (l.left) {
        begin_panel("left", at(*l.left), Side::Left, 10, 6, true, p);
        ImGui::BeginDisabled(inert);
        left_panel_ui(io);
        ImGui::EndDisabled();
        end_panel();
        resize_grip("left-grip", at(*l.left), Side::Left, panel_sizes.left);
    }
    if (l.right) {
        begin_panel("right", at(*l.right), Side::Right, 12, 6, true, p);
        ImGui::BeginDisabled(inert);
        right_panel_ui(io);
        ImGui::EndDisabled();
        end_panel();
        resize_grip("right-grip", at(*l.right), Side::Right, panel_sizes.right);
    }
    if (l.markups) {
        begin_panel("markups", at(*l.markups), Side::Bottom, 10, 6, false, p);
        ImGui::BeginDisabled(inert);
        markups_list_ui(io);
        ImGui::EndDisabled();
        end_panel();
        resize_grip("markups-grip", at(*l.markups), Side::Bottom, panel_sizes.markups);
    }
    panel_sizes = panel_sizes.clamped();

    // The canvas of the active drawing, or the welcome screen without one; the welcome screen shows its scroll
    // bar when the window is too small for all of it.
    OpenDoc* shown = active_doc();
    begin_panel("central", at(l.central), Side::Top, 8, 8, false, p, false, std::nullopt, !(shown && l.tools));
    if (OpenDoc* tab = shown; tab && l.tools) {
        page_view(*tab, io);
    } else {
        welcome();
    }
    end_panel();
    if (l.status) status_bar_tail_ui();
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
    // Exactly its content width and margins: a long name is cut and a long text wrapped within it, never widening
    // the dialog. Never larger than the window: a dialog's long part scrolls inside it (dialog_ui::begin_scrolling).
    constexpr float kPadding = 18;
    const float width = dialog_width(current);
    const float across = std::min(width + 2 * kPadding, std::max(vp->WorkSize.x - 32, 1.0f));
    ImGui::SetNextWindowSizeConstraints(ImVec2(across, 0), ImVec2(across, std::max(vp->WorkSize.y - 32, 1.0f)));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kPadding, kPadding));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 8);
    const Palette& p = palette();
    if (ImGui::BeginPopupModal("dialog", nullptr,
                               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove)) {
        // The modal is topmost when no popup (an open combo box, say) sits above it.
        const bool topmost = !g.OpenPopupStack.empty() && g.OpenPopupStack.back().Window == ImGui::GetCurrentWindow();
        ImGui::Dummy(ImVec2(width, 0));
        ImGui::PushFont(theme::font(theme::Family::Semibold, 16));
        ImGui::PushStyleColor(ImGuiCol_Text, vec4(p.text));
        ImGui::TextUnformatted(dialog_title(current).data(),
                               dialog_title(current).data() + dialog_title(current).size());
        ImGui::PopStyleColor();
        ImGui::PopFont();
        ImGui::Dummy(ImVec2(0, 10));
        dialog_body(current, keep_open);

        // Escape taken for the dialog by the keyboard step, or pressed in one of its text fields.
        const ImGuiIO& io = ImGui::GetIO();
        const bool escape = std::exchange(dialog_escape_, false) ||
                            (io.KeyMap[ImGuiKey_Escape] >= 0 && ImGui::IsKeyPressed(io.KeyMap[ImGuiKey_Escape], false));
        const bool click_outside =
            ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
            !ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows | ImGuiHoveredFlags_AllowWhenBlockedByPopup |
                                    ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
        if (topmost && (escape || click_outside)) dismissed = true;
        if (dismissed || !keep_open || dialog) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    ImGui::PopStyleVar(2);
    if (!dismissed && keep_open && !dialog) dialog = std::move(current);
}

void VavivirEra::draw_toast(FrameIO& io) {
    if (!toast_slot) return;
    // Each line shows for its time from the frame that first draws it, however long the frames before took.
    const auto now = services_.now();
    const std::size_t before = toast_slot->lines.size();
    std::erase_if(toast_slot->lines, [&](const ToastLine& l) { return l.shown_at && now - *l.shown_at > kToastLife; });
    if (toast_slot->lines.empty()) {
        toast_slot.reset();
        return;
    }
    if (toast_slot->lines.size() != before) restate(*toast_slot);
    for (ToastLine& l : toast_slot->lines) {
        if (!l.shown_at) l.shown_at = now;
    }
    io.request_repaint_after(kToastRepaint);
    const Palette& p = palette();
    ImFont* f = theme::font(theme::Family::Proportional, 13);
    const std::string& text = toast_slot->text;
    ImGuiViewport* vp = ImGui::GetMainViewport();
    // A long line wraps within the window.
    const float wrap = std::max(vp->Size.x - 2 * 24 - 28, 120.0f);
    ImVec2 ts = f->CalcTextSizeA(13, FLT_MAX, wrap, text.c_str());
    ts.x = std::ceil(ts.x);
    const float w = ts.x + 28, h = ts.y + 16;
    ImVec2 min(std::floor(vp->Pos.x + (vp->Size.x - w) * 0.5f), std::floor(vp->Pos.y + vp->Size.y - 48 - h));
    ImVec2 max(min.x + w, min.y + h);
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    dl->AddRectFilled(min, max, (toast_slot->error ? p.danger : p.surface).packed(), 6);
    dl->AddText(f, 13, ImVec2(min.x + 14, min.y + 8), (toast_slot->error ? rgb(0xFFFFFF) : p.text).packed(),
                text.c_str(), nullptr, wrap);
}

void VavivirEra::frame(FrameIO& io) {
    // 1-2. Theme and palette.
    follow_theme();
    // Typed characters the fonts lack are added before the next frame.
    for (ImWchar c : ImGui::GetIO().InputQueueCharacters) theme::want_glyph(c);

    // A tab chosen or closed in the last frame's tab strip.
    apply_strip_action();

    // 3. Dropped files: drawings only, in drop order.
    for (const auto& path : io.dropped) {
        if (is_pdf_drop(path)) open(path);
    }

    // 4. Tabs: render results, autosave, compare upkeep.
    upkeep_tabs(io);

    // 5. Agent panel: the local server, downloads, sign-in and a running turn.
    ai.poll(io, canvas, active_doc(), settings);

    // 6. Keyboard shortcuts and tool letters.
    keyboard(io);

    // 7. Requests of the canvas.
    take_canvas_requests();

    // 8. Update check: the automatic checks, and the outcome of one the user asked for.
    updater.tick(io);
    announce_update_check();

    // 9. Panels.
    layout(io);

    // 10. The modal dialog.
    if (dialog) dialogs();

    // 11. Models window.
    ai.models_window(settings, palette());

    // 12. Toast.
    draw_toast(io);

    if (strip_action_) io.request_repaint_after(std::chrono::milliseconds(0));
    // A tooltip waiting for its delay needs a frame once the delay is over.
    ImGuiContext& g = *ImGui::GetCurrentContext();
    if (g.HoveredId != 0 && g.HoveredIdTimer < theme::kTooltipDelay) {
        const float left = theme::kTooltipDelay - g.HoveredIdTimer;
        io.request_repaint_after(std::chrono::milliseconds(static_cast<int>(std::ceil(left * 1000))));
    }
    // A takeoff changed in this frame is shared in the next one, which comes at once.
    for (auto& tab : docs) {
        if (!tab.doc) continue;
        {
            auto held = tab.doc->lock();
            tab.state_at_frame_end = {held->serial, held->changes};
            if (&tab == active_doc() && share_pending(tab, *held)) {
                io.request_repaint_after(std::chrono::milliseconds(0));
            }
        }
        // A change made in this frame is saved when it is due by the file thread's own timer, from now on, however
        // long the next frame is in coming.
        tab.autosave(io);
    }
    // A window that opened, moved or changed its size, and the dimming behind a dialog, get the frames they
    // need to settle even when no input follows.
    settle_.after_frame(io);
}

std::string_view dialog_title(const Dialog& d) {
    static constexpr std::string_view titles[] = {"Calibrate scale",    "New viewport",  "Depth for volume",
                                                  "Split document",     "Merge PDFs",    "Preferences",
                                                  "Keyboard shortcuts", "About Quorbel", "Change the PDF file?",
                                                  "Recovered takeoffs"};
    return titles[d.index()];
}

float dialog_width(const Dialog& d) {
    if (std::holds_alternative<dialog::Merge>(d)) return 520;
    if (std::holds_alternative<dialog::Shortcuts>(d)) return 560;
    if (std::holds_alternative<dialog::RecoveredCopies>(d)) return 520;
    return 420;
}

}  // namespace plenk
