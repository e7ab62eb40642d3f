// The model menu and the models window: thin views over ModelHub. They draw its state and call its actions;
// every change of state happens in model_hub.cpp.
#include <algorithm>
#include <array>
#include <functional>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "app/dialog_ui.hpp"
#include "app/icons.hpp"
#include "app/model_hub.hpp"
#include "app/widgets.hpp"
#include "core/utf8.hpp"

namespace plenk {

namespace {

using dialog_ui::vec;
using theme::Family;

ImU32 col(Rgba c) { return c.packed(); }
// Scales the alpha the colour already has instead of setting a fixed one, so a translucent colour
// fades in proportion. An opaque 255 becomes 114 (114.75 cut to a whole number).
Rgba dimmed(Rgba c, bool on) { return on ? c : c.with_alpha(static_cast<std::uint8_t>(c.a * 0.45f)); }

// Paints straight into the draw list: no item is made and the cursor stays put, so the caller must
// reserve the room itself, as the menu rows do with a Dummy or an InvisibleButton. Both ends of
// the text are passed, because a string_view need not end in a zero byte.
void text_in(ImFont* f, float size, ImVec2 at, Rgba c, std::string_view s) {
    theme::want_glyphs(s);
    ImGui::GetWindowDrawList()->AddText(f, size, at, col(c), s.data(), s.data() + s.size());
}

// Text cut with an ellipsis to `width` points.
std::string fitted(ImFont* f, float size, std::string_view s, float width) { return widgets::ellipsized(f, size, s, width); }

// Unlike `text_in` this lays out a real item, so `ImGui::SameLine`, `tooltip` or a size query can
// follow it. The text is not a format string: a "%" in a model name is drawn as it is.
void label(Rgba c, std::string_view s, Family family = Family::Proportional, float size = 13) {
    theme::want_glyphs(s);
    ImGui::PushFont(theme::font(family, size));
    ImGui::PushStyleColor(ImGuiCol_Text, vec(c));
    ImGui::TextUnformatted(s.data(), s.data() + s.size());
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

// The "%.*s" keeps a "%" in an error text from being read as a format. The wrap position already
// pushed is used when there is one, so inside a `Card` the text breaks at the card's inner edge,
// elsewhere at the window's.
void wrapped(Rgba c, std::string_view s, float size = 13) {
    ImGui::PushFont(theme::font(Family::Proportional, size));
    ImGui::PushStyleColor(ImGuiCol_Text, vec(c));
    ImGui::TextWrapped("%.*s", static_cast<int>(s.size()), s.data());
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

// Belongs to the item drawn last, so it must be called directly after that item, before anything
// else is laid out.
void tooltip(std::string_view s) {
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%.*s", static_cast<int>(s.size()), s.data());
}

// A spinner with a hint beside it: work that runs on another thread.
void busy(const Palette& p, std::string_view text, float size = 14) {
    widgets::spinner(p.muted, size);
    ImGui::SameLine();
    widgets::hint(p, text);
}

// ImGui adds the item spacing after the Dummy by itself, so it is taken off first: with a spacing
// of 4, `space(6)` makes a Dummy 2 high. A height below the spacing still leaves one full spacing,
// as the Dummy cannot shrink below 0.
void space(float h) { ImGui::Dummy(ImVec2(0, std::max(0.0f, h - ImGui::GetStyle().ItemSpacing.y))); }

// Works out the width `ImGui::Button` will take, before it is drawn, for right alignment. Text
// from "##" on is an ID that ImGui does not show, so it is left out of the measure.
float button_width(std::string_view text) {
    const char* end = ImGui::FindRenderedTextEnd(text.data(), text.data() + text.size());
    return ImGui::CalcTextSize(text.data(), end).x + ImGui::GetStyle().FramePadding.x * 2;
}

// A card: the card fill with a border around what is drawn between begin and end, 10 points inside.
class Card {
public:
    // The height of a card is known only once its content is drawn, yet the fill must lie beneath
    // it. So the draw list is split: content goes to channel 1 now, and the destructor paints the
    // fill and border into channel 0. A draw list cannot be split twice at once, so cards must not
    // be nested in one window.
    explicit Card(const Palette& p) : p_(p) {
        dl_ = ImGui::GetWindowDrawList();
        start_ = ImGui::GetCursorScreenPos();
        width_ = ImGui::GetContentRegionAvail().x;
        dl_->ChannelsSplit(2);
        dl_->ChannelsSetCurrent(1);
        ImGui::SetCursorScreenPos(ImVec2(start_.x + 10, start_.y + 10));
        ImGui::BeginGroup();
        // ImGui wants the wrap position relative to the window's content, while `right()` is in
        // screen points. With the inner edge at 510, the window at 100 and no scrolling, the text
        // wraps at 410.
        ImGui::PushTextWrapPos(right() - ImGui::GetWindowPos().x + ImGui::GetScrollX());
    }
    // Undoes the constructor in reverse order. The group has to end before its rectangle is read,
    // since that rectangle gives the card's bottom, and the channels are merged only after the
    // fill is in channel 0.
    ~Card() {
        ImGui::PopTextWrapPos();
        ImGui::EndGroup();
        const float bottom = ImGui::GetItemRectMax().y + 10;
        dl_->ChannelsSetCurrent(0);
        dl_->AddRectFilled(start_, ImVec2(start_.x + width_, bottom), col(p_.raised), 4);
        dl_->AddRect(start_, ImVec2(start_.x + width_, bottom), col(p_.border), 4, 0, 1);
        dl_->ChannelsMerge();
        // The cursor stands inside the card's padding after the group, so it is moved to the
        // bottom edge. The empty Dummy then makes the layout count the card's full width and
        // height.
        ImGui::SetCursorScreenPos(ImVec2(start_.x, bottom));
        ImGui::Dummy(ImVec2(width_, 0));
    }
    // A copy would run the destructor a second time and so end a group and merge channels that
    // were never opened.
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    // The inner right edge, screen points.
    float right() const { return start_.x + width_ - 10; }
    // Puts the cursor on the current line so that an item `w` points wide ends at the right edge.
    void at_right(float w) const {
        // Only ever moves the cursor to the right. When the content of the line already reaches
        // past the wanted place, the item simply follows it and may then end beyond the edge
        // instead of covering text.
        ImGui::SameLine();
        const float x = right() - w;
        if (ImGui::GetCursorScreenPos().x < x) ImGui::SetCursorScreenPos(ImVec2(x, ImGui::GetCursorScreenPos().y));
    }

private:
    // Held by reference and read again in the destructor, so the palette must outlive the card.
    const Palette& p_;
    ImDrawList* dl_;
    ImVec2 start_;
    float width_;
};

}  // namespace

// ---- Clickable items remembered for tests ---------------------------------------------------------------------

namespace {
// Takes the rectangle of the item laid out last, so it must come right after the item it names. It
// only appends to `targets`; nothing here removes the entries of earlier frames.
void mark(ModelHub& hub, std::string label) {
    const ImVec2 a = ImGui::GetItemRectMin(), s = ImGui::GetItemRectSize();
    hub.targets.push_back({std::move(label), a.x, a.y, s.x, s.y});
}

// A button; tests find it by `name` (its text when empty).
bool button(ModelHub& hub, const std::string& text, std::string name = {}, bool enabled = true) {
    // A disabled button is still drawn and still marked, but ImGui reports no click for it, so
    // callers need no check of their own.
    if (!enabled) ImGui::BeginDisabled();
    const bool clicked = ImGui::Button(text.c_str());
    if (!enabled) ImGui::EndDisabled();
    mark(hub, name.empty() ? text : std::move(name));
    return clicked;
}

bool primary(ModelHub& hub, const Palette& p, const std::string& text, std::string name = {}) {
    const bool clicked = widgets::primary_button(p, text).clicked;
    mark(hub, name.empty() ? text : std::move(name));
    return clicked;
}

void verdict_chip(const Palette& p, const models::FitReport& r) {
    // Each verdict other than Fits and Tight takes the danger colour, so a verdict added later
    // would show as red until it is given a case here.
    const Rgba c = r.verdict == models::FitVerdict::Fits    ? p.success
                   : r.verdict == models::FitVerdict::Tight ? p.warning
                                                            : p.danger;
    label(c, "● " + std::string(hub::verdict_label(r.verdict)), Family::Semibold, 12.5f);
    tooltip(r.summary());
}

// Must build the same text in the same font and size as `verdict_chip`; `memory_row` places the
// chip by this width, and a difference would push the action off the card's right edge.
float chip_width(const models::FitReport& r) {
    ImFont* f = theme::font(Family::Semibold, 12.5f);
    const std::string s = "● " + std::string(hub::verdict_label(r.verdict));
    return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, s.c_str()).x;
}

// The memory row: the hint on the left, then at the right end the verdict chip and the action of width
// `action_w` drawn by `action`.
void memory_row(const Palette& p, const Card& card, const std::optional<models::FitReport>& fit, float action_w,
                const std::function<void()>& action) {
    // The right-hand part is measured first, then the hint is wrapped short of it. With the inner
    // edge at 510, a gap of 8, a chip of 60 and an action of 50, `chip` is 68 and the hint wraps
    // at 384. The chip then starts at 392 and the action at 460, ending exactly at 510.
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    const float chip = fit ? chip_width(*fit) + gap : 0;
    // The hint wraps before the chip and the action.
    ImGui::PushTextWrapPos(card.right() - chip - action_w - gap - ImGui::GetWindowPos().x + ImGui::GetScrollX());
    // Without a report there is no chip, but the action is still drawn, so a model can be chosen
    // before the memory has been measured.
    if (!fit) {
        busy(p, "Checking this computer's memory…", 12);
    } else {
        widgets::hint(p, hub::memory_text(*fit));
        tooltip(fit->summary());
    }
    ImGui::PopTextWrapPos();
    card.at_right(chip + action_w);
    if (fit) {
        verdict_chip(p, *fit);
        if (action_w > 0) ImGui::SameLine();
    }
    // A width of 0 means "no action": the callback is not even called. Callers rely on this to
    // hide a button, for example "Use" on a model that does not fit.
    if (action_w > 0) action();
}

void in_use(const Palette& p) { label(p.success, std::string(icons::circle_check) + " In use"); }
float in_use_width() { return ImGui::CalcTextSize((std::string(icons::circle_check) + " In use").c_str()).x; }

}  // namespace

// ---- The model menu -------------------------------------------------------------------------------------------

bool ModelHub::model_menu(Settings& settings, const Palette& palette) {
    bool acted = false;
    // The rows must live until `menu_view` returns, as it keeps a pointer to the clicked one and
    // hands it to `menu_click`.
    const auto rows = menu_rows(settings, palette);
    menu_view(rows, settings, palette, acted);
    if (acted) ImGui::CloseCurrentPopup();
    return acted;
}

void ModelHub::menu_view(const std::vector<MenuRow>& rows, Settings& settings, const Palette& p, bool& acted) {
    using K = MenuRow::Kind;
    // An empty item of the full width makes an automatically sized popup at least this wide, even
    // when the texts in it are short.
    ImGui::Dummy(ImVec2(kModelMenuWidth, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2));
    // A click is only remembered inside the loop and carried out after it. By then the ID and
    // style stacks are balanced again and the whole list has been drawn from one state.
    const MenuRow* clicked = nullptr;
    int n = 0;
    for (const auto& row : rows) {
        // The clickable rows all use the same button name "row"; the running number is what keeps
        // their IDs apart, even for two rows with equal titles.
        ImGui::PushID(n++);
        const float width = std::max(kModelMenuWidth, ImGui::GetContentRegionAvail().x);
        const ImVec2 at = ImGui::GetCursorScreenPos();
        ImDrawList* dl = ImGui::GetWindowDrawList();
        switch (row.kind) {
            case K::Gap: ImGui::Dummy(ImVec2(0, row.gap)); break;
            case K::Separator: ImGui::Separator(); break;
            case K::Header: {
                ImGui::Dummy(ImVec2(0, 6));
                // Read after the Dummy of 6 points, so the header's texts sit below that gap. They
                // are painted without layout; the 14-point Dummy at the end of the case reserves
                // their room.
                const ImVec2 h = ImGui::GetCursorScreenPos();
                text_in(theme::font(Family::Icons, 12), 11, ImVec2(h.x + 2, h.y + 1), p.faint, row.glyph);
                ImFont* f = theme::font(Family::Proportional, 11);
                const float rw = f->CalcTextSizeA(11, FLT_MAX, 0, row.detail.c_str()).x;
                text_in(f, 11, ImVec2(h.x + width - rw - 4, h.y), p.faint, row.detail);
                // The title gives way to the right-hand text.
                ImFont* tf = theme::font(Family::Semibold, 10.5f);
                // The title starts at 18 and must end 8 points before the right-hand text. In a
                // row 360 wide with a detail of 80, it gets 360 - 80 - 4 - 18 - 8 = 250 points and
                // is cut with an ellipsis beyond that.
                const std::string up = fitted(tf, 10.5f, widgets::upper_case(row.title), width - rw - 4 - 18 - 8);
                text_in(tf, 10.5f, ImVec2(h.x + 18, h.y + 1), p.faint, up);
                ImGui::Dummy(ImVec2(width, 14));
                break;
            }
            case K::Checking: {
                ImGui::Dummy(ImVec2(0, 10));
                busy(p, row.title, 13);
                break;
            }
            case K::Model:
            case K::Action: {
                const bool model = row.kind == K::Model;
                const float h = model ? 44 : 40;
                const bool enabled = row.enabled;
                bool pressed = false;
                // A disabled row takes the same space through a Dummy, which cannot be pressed. It
                // can still be hovered, which is why the hover fill and the hand cursor below also
                // test `enabled`.
                if (enabled) {
                    pressed = ImGui::InvisibleButton("row", ImVec2(width, h));
                } else {
                    ImGui::Dummy(ImVec2(width, h));
                }
                // The hover state and the rectangle stored by `mark` belong to the button or Dummy
                // just laid out. Everything painted after this goes through the draw list and adds
                // no item, so the row's height stays `h`.
                const bool hovered = ImGui::IsItemHovered();
                mark(*this, row.title);
                const ImVec2 end(at.x + width, at.y + h);
                // The selected fill wins over the hover fill, so the chosen model does not change
                // its look under the mouse.
                if (row.selected) dl->AddRectFilled(at, end, col(p.dark ? rgb(0x2A1E18) : rgb(0xFDEEE7)), 6);
                else if (hovered && enabled) dl->AddRectFilled(at, end, col(p.hover), 6);
                const ImVec2 tile(at.x + 8, at.y + (h - 26) * 0.5f);
                const ImVec2 tile_end(tile.x + 26, tile.y + 26);
                ImFont* icon_font = theme::font(Family::Icons, 14);
                const ImVec2 gsz = icon_font->CalcTextSizeA(13, FLT_MAX, 0, row.glyph.c_str());
                // The glyph is centred in the 26-point tile and then rounded down to whole points,
                // so that it does not land on fractional positions.
                const ImVec2 gpos(std::floor(tile.x + (26 - gsz.x) * 0.5f), std::floor(tile.y + (26 - gsz.y) * 0.5f));
                if (model) {
                    dl->AddRectFilled(tile, tile_end, col(dimmed(row.color, enabled)), 6);
                    text_in(icon_font, 13, gpos, dimmed(rgb(0xFFFFFF), enabled), row.glyph);
                } else {
                    dl->AddRect(tile, tile_end, col(p.border), 6, 0, 1);
                    text_in(icon_font, 13, gpos, p.accent, row.glyph);
                }
                // The text begins at 8 + 26 + 10 = 44 points and leaves 34 at the right for the
                // check mark or chevron, which is centred 16 points from the edge. In a row 360
                // wide, title and detail are cut at 282 points.
                const float tx = tile_end.x + 10, tw = at.x + width - 34 - tx;
                ImFont* title_font = theme::font(Family::Semibold, model ? 13 : 12.5f);
                const float title_size = model ? 13 : 12.5f;
                text_in(title_font, title_size, ImVec2(tx, at.y + 5), dimmed(p.text, enabled),
                        fitted(title_font, title_size, row.title, tw));
                ImFont* detail_font = theme::font(Family::Proportional, 12);
                text_in(detail_font, 11.5f, ImVec2(tx, at.y + (model ? 24 : 23)), dimmed(p.muted, enabled),
                        fitted(detail_font, 11.5f, row.detail, tw));
                // A check mark shows the model in use and a chevron marks a row that opens the
                // window; a model row that is not selected has nothing at its right end.
                if (model && row.selected) {
                    const ImVec2 cs = icon_font->CalcTextSizeA(15, FLT_MAX, 0, icons::check);
                    text_in(icon_font, 15, ImVec2(at.x + width - 16 - cs.x * 0.5f, at.y + (h - cs.y) * 0.5f), p.accent,
                            icons::check);
                } else if (!model) {
                    const ImVec2 cs = icon_font->CalcTextSizeA(13, FLT_MAX, 0, icons::chevron_right);
                    text_in(icon_font, 13, ImVec2(at.x + width - 16 - cs.x * 0.5f, at.y + (h - cs.y) * 0.5f), p.muted,
                            icons::chevron_right);
                }
                if (hovered && enabled) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
                if (pressed) clicked = &row;
                break;
            }
        }
        ImGui::PopID();
    }
    ImGui::PopStyleVar();
    if (clicked) {
        menu_click(*clicked, settings);
        acted = true;
    }
}

// ---- The models window ----------------------------------------------------------------------------------------

namespace {

// Doubling steps over the range that `set_context` takes. A stored size that is not in the list
// still shows as the closed combo's text, but then no entry is marked as selected.
constexpr std::array<std::uint32_t, 5> kContexts{8192, 16384, 32768, 65536, 131072};

}  // namespace

void ModelHub::window(Settings& settings, const Palette& p) {
    if (!show_models) return;
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // Position and size apply only when ImGui has none remembered for this window, so a place
    // chosen by the user is kept. The pivot of 0.5 puts the window's middle, not its corner, at
    // the centre of the work area.
    ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + vp->WorkSize.x * 0.5f, vp->WorkPos.y + vp->WorkSize.y * 0.5f),
                            ImGuiCond_FirstUseEver, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(640, 520), ImGuiCond_FirstUseEver);
    // ImGui clears this when the close button is pressed. It starts as true each frame and is
    // turned into `show_models` only after `End`, so the frame in progress is finished normally.
    bool open = true;
    if (ImGui::Begin("Models", &open, ImGuiWindowFlags_NoCollapse)) {
        // Tabs.
        static const std::array<std::pair<std::string_view, std::string_view>, 5> kTabs{{
            {icons::hard_drive, "On this computer"},
            {icons::cloud_download, "Download"},
            {icons::cloud, "Velkast"},
            {icons::key_round, "Subscriptions"},
            {icons::server, "Custom endpoint"},
        }};
        // `models_tab` is a public int, so it is forced into 0 to 4 before it becomes an index: 7
        // opens the last tab, and -1 opens the first instead of turning into a huge unsigned
        // number.
        std::size_t tab = static_cast<std::size_t>(std::clamp(models_tab, 0, 4));
        widgets::tabs(p, kTabs, tab);
        models_tab = static_cast<int>(tab);
        ImGui::Separator();

        // Settings of local models.
        ImGui::AlignTextToFramePadding();
        label(p.muted, "Context");
        ImGui::SameLine();
        ImGui::SetNextItemWidth(120);
        if (ImGui::BeginCombo("##ctx", hub::context_label(settings.context_tokens).c_str())) {
            for (std::uint32_t tokens : kContexts) {
                if (ImGui::Selectable(hub::context_label(tokens).c_str(), settings.context_tokens == tokens))
                    set_context(tokens, settings);
            }
            ImGui::EndCombo();
        }
        ImGui::SameLine();
        // The checkbox edits a copy, and the setter runs only in the frame it is toggled. This way
        // the hub sees the change as an action rather than finding the setting already altered.
        // The Q8 box below works alike.
        bool think = settings.local_thinking;
        if (ImGui::Checkbox("Let local models think (slower)", &think)) set_local_thinking(think, settings);
        mark(*this, "Let local models think (slower)");
        tooltip("Better answers on hard sheets, but each step can take minutes on a laptop");
        ImGui::SameLine();
        bool q8 = settings.kv_q8;
        if (ImGui::Checkbox("Compact context (Q8 cache)", &q8)) set_kv_q8(q8, settings);
        mark(*this, "Compact context (Q8 cache)");
        tooltip("Halves the memory the conversation needs, with negligible quality loss");
        space(6);

        // Only the tab's body scrolls; the tabs and the settings row stay in place above it.
        // `EndChild` must be called whatever `BeginChild` returns, as must `End` for the window.
        ImGui::BeginChild("content", ImVec2(0, 0), false);
        switch (models_tab) {
            case 0: local_tab(settings, p); break;
            case 1: download_tab(settings, p); break;
            case 2: cloud_tab(settings, p); break;
            case 3: subscriptions_tab(settings, p); break;
            default: custom_tab(settings, p); break;
        }
        ImGui::EndChild();
    }
    ImGui::End();
    if (!open) show_models = false;
}

void ModelHub::local_tab(Settings& settings, const Palette& p) {
    // Counts only models that can read images, so the empty state also appears when models without
    // vision are installed; the loop below skips those.
    const bool any = std::any_of(installed.begin(), installed.end(), [](const auto& m) { return m.vision; });
    if (!any) {
        widgets::empty_state(p, icons::hard_drive, "No local vision models yet",
                             "Download one in the next tab, or import a .gguf (with its mmproj vision file) you "
                             "already have.");
    }
    // The loop runs over a copy, because a click inside it calls hub actions, and a change to
    // `installed` during the loop would leave it with dangling references.
    const auto models_now = installed;
    for (const auto& m : models_now) {
        if (!m.vision) continue;
        ImGui::PushID(m.id.c_str());
        const auto fit = fit_of(m, settings);
        {
            Card card(p);
            label(p.text, m.label, Family::Semibold, 13);
            label(p.muted, hub::gib(m.size_bytes) + " · reads drawings", Family::Proportional, 12);
            const std::string key = "local:" + m.id;
            const bool using_it = settings.model == key;
            // A model whose fit is not known yet may be chosen as well: `start_server` waits for
            // the measurement and refuses with an error text if it turns out not to fit.
            const bool can_use = !fit || fit->verdict != models::FitVerdict::NotEnough;
            // This choice and the callback below must agree: the callback draws "Use" whenever the
            // model is not in use, so a model that does not fit is kept from having the button
            // only by the width of 0.
            const float w = using_it ? in_use_width() : can_use ? button_width("Use") : 0;
            memory_row(p, card, fit, w, [&] {
                if (using_it) {
                    in_use(p);
                } else if (primary(*this, p, "Use", "Use " + key)) {
                    use(key, settings);
                    // The key is stored before the start is tried, so the model stays chosen even
                    // when the server cannot start; the reason then reaches the agent tab through
                    // `notice`.
                    if (auto started = start_server(m, settings); !started) notice = started.error();
                }
            });
            // Shown only when the report names a context that would fit: a `max_context` of 16384
            // gives "16K". Without one, no smaller context is suggested.
            if (fit && fit->verdict == models::FitVerdict::NotEnough && fit->max_context)
                widgets::hint(p, fmt::format("Tip: it fits with a {}K context — change Context above.",
                                             *fit->max_context / 1024));
        }
        space(4);
        ImGui::PopID();
    }
    if (button(*this, std::string(icons::upload) + "  Import a .gguf…")) import_dialog();
    ImGui::SameLine();
    // Lists the files and measures the memory again, since both may have changed outside the
    // program, for instance when another application has freed memory.
    if (button(*this, std::string(icons::refresh_cw) + "  Refresh")) {
        reload_installed();
        measure_memory();
    }
    if (server) {
        ImGui::SameLine();
        if (button(*this, std::string(icons::square) + "  Unload model")) unload();
    }
    // A failure is shown even when `server` is empty. The loading text needs the server object as
    // well, because it takes the model's name from it.
    if (server_state.kind == models::ServerState::Kind::Failed) {
        space(6);
        label(p.danger, "The model failed to start:");
        wrapped(p.text, server_state.failure, 11);
    } else if (server && server_state.kind == models::ServerState::Kind::Starting) {
        space(6);
        busy(p, "Loading " + server->model_id() + "…", 13);
    }
}

void ModelHub::download_tab(Settings& settings, const Palette& p) {
    widgets::hint(p, "Vision models that can read drawings. They run with llama.cpp on your machine — nothing leaves "
                     "it.");
    space(4);
    for (const auto& entry : models::catalog::builtin()) {
        ImGui::PushID(entry.id.c_str());
        const bool have = std::any_of(installed.begin(), installed.end(), [&](const auto& m) { return m.id == entry.id; });
        const auto fit = fit_of(entry, settings);
        const models::DownloadHandle* handle = download_of(entry.id);
        // One snapshot serves the whole card, so the width, the button and the bar agree although
        // the download goes on in the meantime. It has a value exactly when `handle` is set, which
        // is why the Cancel branch can use `handle` without a test.
        const std::optional<models::DownloadProgress> progress =
            handle ? std::optional(handle->progress()) : std::nullopt;
        {
            Card card(p);
            label(p.text, entry.label, Family::Semibold, 13);
            label(p.muted, hub::gb(entry.size_bytes) + " download · " + entry.note, Family::Proportional, 12);
            using DK = models::DownloadStatus::Kind;
            const std::string installed_text = std::string(icons::circle_check) + " Installed";
            const std::string get = std::string(icons::download) + "  Download";
            // Being installed wins over any download entry with the same id. A download that is
            // neither running nor failed leaves the width at 0, so `memory_row` draws nothing at
            // the right.
            float w = 0;
            if (have) w = ImGui::CalcTextSize(installed_text.c_str()).x;
            else if (progress && progress->status.kind == DK::Running) w = button_width("Cancel");
            else if (progress && progress->status.kind == DK::Failed) w = ImGui::CalcTextSize("Failed").x;
            else if (!progress) w = button_width(get);
            memory_row(p, card, fit, w, [&] {
                if (have) {
                    label(p.success, installed_text);
                } else if (progress && progress->status.kind == DK::Running) {
                    if (button(*this, "Cancel", "Cancel " + entry.id)) handle->cancel();
                } else if (progress && progress->status.kind == DK::Failed) {
                    label(p.danger, "Failed");
                    tooltip(progress->status.error);
                } else if (!progress && primary(*this, p, get, "Download " + entry.id)) {
                    download(entry);
                }
            });
            if (progress && !have) {
                // A total of 0 means the size is not known yet: there is nothing to divide by, so
                // a running download gets an empty bar. Otherwise 1 of 4 GB gives 0.25, and the
                // clamp keeps the bar within its frame if more bytes arrive than announced. A
                // failed download keeps its bar where it stopped.
                if (progress->total_bytes > 0) {
                    const float f = static_cast<float>(static_cast<double>(progress->done_bytes) /
                                                       static_cast<double>(progress->total_bytes));
                    ImGui::ProgressBar(std::clamp(f, 0.0f, 1.0f), ImVec2(card.right() - ImGui::GetCursorScreenPos().x, 0),
                                       hub::progress_text(*progress).c_str());
                } else if (progress->status.kind == models::DownloadStatus::Kind::Running) {
                    ImGui::ProgressBar(0, ImVec2(card.right() - ImGui::GetCursorScreenPos().x, 0), "Starting…");
                }
            }
        }
        space(4);
        ImGui::PopID();
    }
}

void ModelHub::cloud_tab(Settings& settings, const Palette& p) {
    if (!signin) {
        Card card(p);
        label(p.text, "Use cloud models with your Velkast account", Family::Semibold, 13.5f);
        widgets::hint(p, "Gemini, Claude, GPT and more, billed to your Velkast credits. Your drawing images are sent "
                         "to the model provider.");
        space(6);
        // The sign-in goes through three looks: the button, a spinner while a worker fetches the
        // code, then the code itself until approval fills `signin`. Cancel or a failure leads back
        // to the button.
        if (const auto* w = std::get_if<cloud_flow::Waiting>(&flow)) {
            label(p.text, "Approve this device in your browser. Your code:");
            label(p.accent, w->code.user_code, Family::Bold, 28);
            busy(p, "Waiting for approval…");
            ImGui::SameLine();
            // Plain text made to act as a link: hover and click are tested by hand on the text
            // item, so no other item may come between it and those tests.
            const std::string url = w->code.verify_url;
            ImGui::PushStyleColor(ImGuiCol_Text, vec(p.accent));
            ImGui::TextUnformatted("Open the page again");
            ImGui::PopStyleColor();
            mark(*this, "Open the page again");
            if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            if (ImGui::IsItemClicked() && services.open_url) services.open_url(url);
            ImGui::SameLine();
            // Replaces `flow`, and with it the object `w` points to, so nothing may read `w` after
            // this.
            if (button(*this, "Cancel")) cancel_sign_in();
        } else {
            // The error of the last attempt stays above the button, so the user can read it and
            // try again from the same place.
            if (const auto* f = std::get_if<cloud_flow::Failed>(&flow)) wrapped(p.danger, f->text);
            if (signing_in()) {
                busy(p, "Asking Velkast for a sign-in code…");
            } else if (primary(*this, p, std::string(icons::log_in) + "  Sign in with Velkast")) {
                sign_in(settings);
            }
        }
    } else {
        {
            Card card(p);
            // Refers into `signin`, which signing out may empty; it is therefore last read before
            // the "Sign out" button is handled.
            const auto& account = signin->second;
            label(p.text, icons::user, Family::Icons, 16);
            ImGui::SameLine();
            ImGui::BeginGroup();
            label(p.text, account.name.value_or(account.email), Family::Semibold, 13.5f);
            std::string detail = account.email;
            if (account.team_name) detail += " · " + *account.team_name;
            label(p.muted, detail, Family::Proportional, 12);
            ImGui::EndGroup();
            const std::string out = std::string(icons::log_out) + "  Sign out";
            card.at_right(button_width(out));
            if (button(*this, out)) sign_out(settings);
            if (me && me->balance_cents) widgets::hint(p, hub::credits_text(*me->balance_cents));
        }
        space(6);
        // The spinner, the load button and the error appear only while there is no list. When a
        // later refresh fails, the models already known stay usable and the error is not shown
        // here.
        if (cloud_models.empty()) {
            if (busy_cloud()) {
                busy(p, "Loading models…");
            } else if (button(*this, std::string(icons::refresh_cw) + "  Load models")) {
                refresh_cloud_async(settings);
            }
            if (cloud_error) wrapped(p.danger, *cloud_error);
        }
        for (const auto& m : cloud_models) {
            ImGui::PushID(m.id.c_str());
            ImGui::AlignTextToFramePadding();
            label(p.text, m.name, Family::Medium, 13);
            ImGui::SameLine();
            // Divides by 1000, not by 1024 as the local models' tip does, and drops the rest: a
            // window of 128000 tokens reads "128K".
            label(p.muted, fmt::format("{}K context", m.context_window / 1000), Family::Proportional, 12);
            const std::string key = "cloud:" + m.id;
            const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
            const float w = settings.model == key ? in_use_width() : button_width("Use");
            ImGui::SameLine();
            // Right-aligns as `Card::at_right` does, but against the window's content edge, since
            // these rows have no card. The maximum keeps a long model name from being covered.
            ImGui::SetCursorScreenPos(ImVec2(std::max(ImGui::GetCursorScreenPos().x, right - w), ImGui::GetCursorScreenPos().y));
            if (settings.model == key) in_use(p);
            else if (button(*this, "Use", "Use " + key)) use(key, settings);
            ImGui::PopID();
        }
    }
    space(8);
    if (ImGui::CollapsingHeader("Advanced")) {
        label(p.text, "Service URL");
        ImGui::SameLine();
        ImGui::SetNextItemWidth(300);
        // The address in force while the field is blank, shown as its greyed hint so the user can
        // see what an empty field means.
        const std::string fallback = cloud::CloudConfig::from_environment().base_url;
        // ImGui returns true in each frame in which the text changed, so the settings are saved
        // with every edit and there is no separate confirmation.
        if (ImGui::InputTextWithHint("##cloud-url", fallback.c_str(), &settings.cloud_url)) settings.save();
        mark(*this, "Service URL");
    }
}

void ModelHub::subscriptions_tab(Settings& settings, const Palette& p) {
    // Called every frame the tab is open, but it passes over tools that have been checked or are
    // being checked, so it starts work only the first time. "Check again" is the way to repeat a
    // finished check.
    check_unchecked_channels();
    widgets::hint(p, "Use the Claude or ChatGPT plan you already pay for. Quorbel runs Claude Code or Codex on this "
                     "computer and hands it the drawing tools; usage counts against your plan's limits, not Velkast "
                     "credits.");
    if (button(*this, std::string(icons::refresh_cw) + "  Check again")) refresh_channels();
    space(4);
    for (channel::Channel c : {channel::Channel::Claude, channel::Channel::Codex}) {
        tool_card(c, settings, p);
        space(6);
    }
    widgets::hint(p, "The model works only through Quorbel's drawing tools: no shell, files or web. detect, calibrate "
                     "and trace sweeps call a vision model of their own, so they are available when you are signed in "
                     "to Velkast (billed there) or have a local model loaded; without one, the agent marks from its "
                     "own zoomed views.");
}

void ModelHub::tool_card(channel::Channel c, Settings& settings, const Palette& p) {
    const auto& info = hub::tool_info(c);
    auto& slot = *channels.at(c);
    ImGui::PushID(static_cast<int>(c));
    // The check and test threads write this slot, so the lock is held while the card reads it. The
    // mutex is not recursive: nothing called from here may lock the same slot, and
    // `test_tool_model` expects it held. The card is declared later and so closes before the lock
    // is released.
    std::lock_guard lock(slot.mutex);
    Card card(p);
    label(p.text, info.title, Family::Semibold, 13.5f);
    ImGui::SameLine();
    label(p.muted, info.plans, Family::Proportional, 12);
    auto command_row = [&](std::string_view command) {
        // A card can show two command rows with equal copy buttons; the command text as ID keeps
        // them apart.
        ImGui::PushID(command.data(), command.data() + command.size());
        // The command centred on the 30-point copy button beside it.
        const float top = ImGui::GetCursorPosY();
        ImGui::SetCursorPosY(top + (30 - ImGui::GetTextLineHeight()) * 0.5f);
        label(p.text, command, Family::Monospace, 12);
        ImGui::SameLine();
        ImGui::SetCursorPosY(top);
        if (widgets::icon_button(p, icons::copy, "Copy", false).clicked)
            ImGui::SetClipboardText(std::string(command).c_str());
        mark(*this, "Copy " + std::string(command));
        ImGui::PopID();
    };
    // Only before the first check has ended. During a repeated check the previous result stays on
    // view, as `status` keeps the last finished one. Each early return must pop the ID itself,
    // whereas the card and the lock close on their own.
    if (!slot.status) {
        busy(p, fmt::format("Looking for {}…", info.title));
        ImGui::PopID();
        return;
    }
    const auto& st = *slot.status;
    const std::string version = st.version.value_or("");
    if (!st.path) {
        label(p.muted, std::string(icons::circle_alert) + " Not installed");
        widgets::hint(p, "Install it in a terminal, then sign in once and press Check again:");
        command_row(info.install);
        command_row(info.sign_in);
        ImGui::PopID();
        return;
    }
    // Only a definite No stops here. When the tool's sign-in state could not be told, the card
    // goes on and treats the tool as ready.
    if (st.logged_in == channel::Tri::No) {
        label(p.warning, std::string(icons::circle_alert) + " Installed " + version + " · not signed in");
        widgets::hint(p, "Sign in once in a terminal:");
        ImGui::SameLine();
        command_row(info.sign_in);
        ImGui::PopID();
        return;
    }
    std::string ready = std::string(icons::circle_check) + " Ready " + version;
    if (st.account && !st.account->empty()) ready += " · " + *st.account;
    label(p.success, ready);
    if (st.error) wrapped(p.danger, *st.error, 11);
    space(4);
    // Stays empty while the list loads or when listing failed. The typed model and the id field
    // below are still drawn then, so a model can be used without a list.
    std::vector<channel::ChannelModel> rows;
    if (!slot.models) {
        busy(p, "Loading models…");
    } else if (const auto* err = std::get_if<std::string>(&*slot.models)) {
        wrapped(p.danger, "Couldn't list models: " + *err, 11);
    } else {
        rows = std::get<std::vector<channel::ChannelModel>>(*slot.models);
    }
    // A typed model id of this tool that the list lacks gets a row of its own.
    if (const auto colon = settings.model.find(':'); colon != std::string::npos) {
        const std::string id = settings.model.substr(colon + 1);
        if (channel::from_key(std::string_view(settings.model).substr(0, colon)) == c &&
            std::none_of(rows.begin(), rows.end(), [&](const auto& m) { return m.id == id; }))
            rows.push_back({id, id, "Typed in"});
    }
    for (const auto& m : rows) {
        ImGui::PushID(m.id.c_str());
        ImGui::AlignTextToFramePadding();
        label(p.text, m.name, Family::Medium, 13);
        ImGui::SameLine();
        label(p.muted, m.description, Family::Proportional, 12);
        const std::string key = std::string(info.key) + ":" + m.id;
        const bool using_it = settings.model == key;
        const auto test = slot.tests.find(m.id);
        std::string test_text;
        // "Test" and "Use" are aligned as a pair, so both widths are needed before either is
        // drawn. The 14 for a running test is the size of the spinner below; the two must stay
        // equal.
        float test_w = 0;
        if (test == slot.tests.end()) {
            test_w = button_width("Test");
        } else if (std::holds_alternative<ChannelSlot::Running>(test->second)) {
            test_w = 14;
        } else if (std::holds_alternative<ChannelSlot::Err>(test->second)) {
            test_text = std::string(icons::circle_alert) + " Not available";
            test_w = ImGui::CalcTextSize(test_text.c_str()).x;
        } else {
            test_text = std::string(icons::circle_check) + " " + std::get<ChannelSlot::Ok>(test->second).text;
            test_w = ImGui::CalcTextSize(test_text.c_str()).x;
        }
        const float use_w = using_it ? in_use_width() : button_width("Use");
        card.at_right(test_w + ImGui::GetStyle().ItemSpacing.x + use_w);
        if (test == slot.tests.end()) {
            if (button(*this, "Test", "Test " + key)) {
                // Adds the entry to `slot.tests`, but `test` still holds the earlier lookup, so
                // this frame finishes as untested and the spinner appears in the next one.
                test_tool_model(c, slot, m.id);
            }
            tooltip("Send a one-line message to check this model works on your plan");
        } else if (std::holds_alternative<ChannelSlot::Running>(test->second)) {
            widgets::spinner(p.muted, 14);
        } else if (const auto* e = std::get_if<ChannelSlot::Err>(&test->second)) {
            label(p.danger, test_text);
            tooltip(e->text);
        } else {
            label(p.success, test_text);
        }
        ImGui::SameLine();
        if (using_it) in_use(p);
        else if (button(*this, "Use", "Use " + key)) use(key, settings);
        ImGui::PopID();
    }
    ImGui::SetNextItemWidth(220);
    // The text lives in the slot, so each tool keeps its own half-typed id, and the ID pushed for
    // the card keeps the two fields named "##other" apart.
    ImGui::InputTextWithHint("##other", "other model id", &slot.other_id);
    mark(*this, std::string(info.key) + " other model id");
    ImGui::SameLine();
    const std::string typed(utf8::trim_spaces(slot.other_id));
    // An id of nothing but spaces counts as empty and disables the button, so a key such as
    // "tool:" with no model behind it cannot be stored from here.
    if (button(*this, "Use##typed", "Use typed " + std::string(info.key), !typed.empty())) {
        use(std::string(info.key) + ":" + typed, settings);
        // The typed id does not vanish with the field: it is now part of the model key, so from
        // the next frame on it has a "Typed in" row above if the list lacks it.
        slot.other_id.clear();
    }
    ImGui::PopID();
}

void ModelHub::custom_tab(Settings& settings, const Palette& p) {
    widgets::hint(p, "Any OpenAI-compatible server: LM Studio, Ollama (/v1), vLLM, OpenRouter, a llama-server you run "
                     "yourself…");
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(5, 4));
    const bool table = ImGui::BeginTable("custom", 2, ImGuiTableFlags_None);
    // Popped before the result is tested, so the style stack is balanced whether or not the table
    // opens. `EndTable` may be called only when it did.
    ImGui::PopStyleVar();
    if (table) {
        ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
        ImGui::TableSetupColumn("field", ImGuiTableColumnFlags_WidthFixed, 340);
        // Edits the settings string in place and ignores whether it changed, so typing here does
        // not save by itself; "Use this endpoint" does. The password flag hides the characters on
        // screen only.
        auto row = [&](const char* name, const char* id, const char* hint_text, std::string& value, bool secret) {
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            ImGui::AlignTextToFramePadding();
            ImGui::TextUnformatted(name);
            ImGui::TableSetColumnIndex(1);
            ImGui::SetNextItemWidth(340);
            ImGui::InputTextWithHint(id, hint_text, &value, secret ? ImGuiInputTextFlags_Password : 0);
            mark(*this, name);
        };
        row("Base URL", "##base", "http://127.0.0.1:1234/v1", settings.custom_base_url, false);
        row("API key", "##key", "optional", settings.custom_api_key, true);
        row("Model", "##model", "model id", settings.custom_model, false);
        ImGui::EndTable();
    }
    // The spinner takes the button's place while a request is under way, so a second one cannot be
    // started from here.
    if (probing()) {
        busy(p, "Asking the server…");
    } else if (button(*this, std::string(icons::refresh_cw) + "  Test & list models")) {
        test_custom(settings);
    }
    ImGui::SameLine();
    if (primary(*this, p, "Use this endpoint")) use_custom(settings);
    if (custom_models) {
        if (const auto* ids = std::get_if<std::vector<std::string>>(&*custom_models)) {
            label(p.success, fmt::format("{} Connected · {} models", icons::circle_check, ids->size()));
            const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
            // Limits the buttons drawn per frame: a server that lists 300 models gets 40 buttons,
            // while the line above still gives the full count of 300. Any other id can be typed
            // into the Model field.
            const std::size_t shown = std::min<std::size_t>(ids->size(), 40);
            for (std::size_t i = 0; i < shown; ++i) {
                const std::string& id = (*ids)[i];
                // The position serves as ID, so a server that lists the same name twice does not
                // produce two buttons with one ID.
                ImGui::PushID(static_cast<int>(i));
                if (i > 0) {
                    // Flows the buttons like words: it first goes on in the same line, then breaks
                    // if the next one would not fit. With the edge at 600 and the cursor at 520, a
                    // button 90 wide would end at 610 and so moves to a new line.
                    ImGui::SameLine();
                    if (ImGui::GetCursorScreenPos().x + button_width(id) > right) ImGui::NewLine();
                }
                // Only fills in the Model field. The agent goes on with its present model until
                // "Use this endpoint" is pressed.
                if (ImGui::SmallButton(id.c_str())) settings.custom_model = id;
                mark(*this, "model " + id);
                ImGui::PopID();
            }
        } else {
            wrapped(p.danger, fmt::format("{} {}", icons::circle_alert, std::get<std::string>(*custom_models)));
        }
    }
}

}  // namespace plenk
