/*
 * Draws the update banner and the window with a release's notes. The banner first collects its
 * pieces as items, each a width and a drawing function, so that both ends can be measured before
 * anything is painted. Then it draws the left group, as much of the notes as fits between, and the
 * right group against the right edge. A click is written into one shared action while the items
 * draw, and the caller gets it as the return value.
 */
#include "app/update_view.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/ai_panel.hpp"
#include "app/icons.hpp"
#include "app/widgets.hpp"
#include "core/utf8.hpp"

namespace plenk::update_view {

namespace {

constexpr float kRow = 26;  // the height of an interactive control in this look

ImVec4 vec4(Rgba c) { return ImGui::ColorConvertU32ToFloat4(c.packed()); }

float text_width(ImFont* f, float size, std::string_view s) {
    return f->CalcTextSizeA(size, FLT_MAX, 0, s.data(), s.data() + s.size()).x;
}

// One item of the row: its width and how it draws itself at the cursor.
struct Item {
    float width = 0;
    std::function<void()> draw;
};

// Text centred vertically in the row, drawn directly so that the row's text baseline does not move it; an
// invisible button over it carries the tooltip.
Item text_item(ImFont* f, std::string text, Rgba colour, std::string tooltip = {}) {
    const float size = f->FontSize;
    const float w = text_width(f, size, text);
    // The drawing function runs after this call has returned, so it keeps its own copies of the
    // text, colour and tooltip.
    return {w, [=] {
                const ImVec2 at = ImGui::GetCursorScreenPos();
                ImGui::GetWindowDrawList()->AddText(f, size, ImVec2(at.x, at.y + std::floor((kRow - size) / 2)),
                                                    colour.packed(), text.c_str());
                ImGui::PushID(text.c_str());
                // The text serves as ID scope because these buttons share one name. The width is
                // kept at 1 or more since the toolkit does not accept an invisible button of zero
                // size.
                ImGui::InvisibleButton("##text", ImVec2(std::max(w, 1.0f), kRow));
                ImGui::PopID();
                widgets::delayed_tooltip(tooltip);
            }};
}

// A compact button without vertical padding, centred in the row.
Item small_button(const char* label, BannerAction action, BannerAction& out) {
    const float w = ImGui::CalcTextSize(label).x + ImGui::GetStyle().FramePadding.x * 2;
    // `out` is held by reference and `label` as a bare pointer, so both must outlive the item. The
    // callers pass string literals and a variable that lives as long as the list.
    return {w, [=, &out] {
                const ImVec2 at = ImGui::GetCursorScreenPos();
                const float h = ImGui::GetFontSize();
                ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + std::floor((kRow - h) / 2)));
                ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, 0));
                if (ImGui::Button(label, ImVec2(w, h))) out = action;
                ImGui::PopStyleVar();
            }};
}

// The accent-filled button of the download control.
Item accent_button(const Palette& p, std::string label, BannerAction action, BannerAction& out,
                   std::string tooltip = {}) {
    // Measured with the same font that is pushed for drawing, so the label fits the width reserved
    // for it.
    ImFont* f = theme::font(theme::Family::Semibold, 12.5f);
    const float w = text_width(f, 12.5f, label) + ImGui::GetStyle().FramePadding.x * 2;
    return {w, [=, &p, &out] {
                ImGui::PushFont(f);
                ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4);
                ImGui::PushStyleColor(ImGuiCol_Text, vec4(p.on_accent));
                ImGui::PushStyleColor(ImGuiCol_Button, vec4(p.accent_fill));
                ImGui::PushStyleColor(ImGuiCol_ButtonHovered, vec4(p.accent_hover));
                ImGui::PushStyleColor(ImGuiCol_ButtonActive, vec4(p.accent_hover));
                if (ImGui::Button(label.c_str(), ImVec2(w, kRow))) out = action;
                ImGui::PopStyleColor(4);
                ImGui::PopStyleVar();
                ImGui::PopFont();
                widgets::delayed_tooltip(tooltip);
            }};
}

// `text` cut with an ellipsis to `width` points.
std::string fit(ImFont* f, float size, const std::string& text, float width) {
    // Text that fits comes back unchanged. Otherwise characters are dropped from the end until the
    // rest plus the ellipsis fits, which can leave the ellipsis alone. If not even that fits, the
    // result is empty and the caller draws nothing.
    if (text_width(f, size, text) <= width) return text;
    const std::string ellipsis = "…";
    std::string cut = text;
    while (!cut.empty()) {
        // Drop one whole UTF-8 character.
        std::size_t n = cut.size() - 1;
        while (n > 0 && (static_cast<unsigned char>(cut[n]) & 0xC0) == 0x80) --n;
        cut.resize(n);
        if (text_width(f, size, cut + ellipsis) <= width) return cut + ellipsis;
    }
    return {};
}

}  // namespace

// A critical update has the same dark red in both modes, which is why `banner` gives it fixed
// light text colours instead of the palette's.
Rgba banner_fill(const Palette& p, bool critical) {
    if (critical) return rgb(0x7F1D1D);
    return p.dark ? rgb(0x2A1C14) : rgb(0xFFF1EA);
}

float banner_height() { return kRow + 12; }

BannerAction banner(const Palette& p, const updates::Release& r, const updates::DownloadState& state) {
    using namespace updates::download_state;
    // The buttons hold a reference to this variable and set it only while they are drawn, so it
    // has its final value after the last loop.
    BannerAction action = BannerAction::None;
    const bool critical = r.critical;
    const float spacing = ImGui::GetStyle().ItemSpacing.x;

    std::vector<Item> left;
    left.push_back(text_item(theme::font(theme::Family::Icons, 15),
                             critical ? icons::circle_alert : icons::sparkles, critical ? rgb(0xFFFFFF) : p.accent));
    left.push_back(text_item(theme::font(theme::Family::Semibold, 13),
                             critical ? "Important update: Quorbel " + r.version : "Quorbel " + r.version + " is available",
                             critical ? rgb(0xFFFFFF) : p.text));
    ImFont* small = theme::font(theme::Family::Proportional, 12);
    left.push_back(text_item(small, "you have " + std::string(updates::kVersion),
                             critical ? rgb(0xDCDCDC) : p.muted));

    // Laid out from the right edge: the first item is the rightmost.
    std::vector<Item> right;
    // A critical update offers neither skipping nor postponing.
    if (!critical) {
        right.push_back(small_button("Skip this version", BannerAction::Skip, action));
        right.push_back(small_button("Later", BannerAction::Later, action));
    }
    if (!utf8::trim_spaces(r.notes).empty()) right.push_back(small_button("What's new", BannerAction::WhatsNew, action));
    if (std::holds_alternative<Idle>(state)) {
        right.push_back(accent_button(p, std::string(icons::download) + "  Download & install", BannerAction::Download,
                                      action));
    } else if (const auto* d = std::get_if<Downloading>(&state)) {
        // An unknown total of zero shows an empty bar instead of dividing by zero; 50 of 200 bytes
        // gives 0.25. The bar caps the value at 1 in case more arrives than was announced.
        const float fraction = d->total ? static_cast<float>(static_cast<double>(d->received) / d->total) : 0.f;
        const std::string text = updates::progress_text(d->received, d->total);
        right.push_back({160, [=, &p] {
                             ImGui::PushStyleColor(ImGuiCol_PlotHistogram, vec4(p.accent_fill));
                             ImGui::ProgressBar(std::min(fraction, 1.0f), ImVec2(160, kRow), text.c_str());
                             ImGui::PopStyleColor();
                         }});
    } else if (const auto* done = std::get_if<Done>(&state)) {
        right.push_back(accent_button(p, std::string(icons::external_link) + "  Open installer",
                                      BannerAction::OpenInstaller, action, done->installer.string()));
        right.push_back(text_item(small, "Downloaded — quit Quorbel, then install", p.muted));
    } else if (const auto* failed = std::get_if<Failed>(&state)) {
        right.push_back(small_button("Open download page", BannerAction::OpenPage, action));
        right.push_back(text_item(small, "Download failed", p.danger, failed->error));
    }

    float right_w = 0;
    // Each item counts one spacing after it, so the group's true width is one spacing less. Widths
    // 100 and 60 with spacing 8 sum to 176 but cover 168; in a row of 800 the group starts at 632
    // and ends at the edge.
    for (const auto& i : right) right_w += i.width + spacing;
    float left_w = 0;
    for (const auto& i : left) left_w += i.width + spacing;

    const float x0 = ImGui::GetCursorPosX();
    const float row_w = ImGui::GetContentRegionAvail().x;
    const float y0 = ImGui::GetCursorPosY();
    for (const auto& i : left) {
        i.draw();
        ImGui::SameLine(0, spacing);
        // Items may move the cursor down to centre themselves, so each next one is put back on the
        // row's top.
        ImGui::SetCursorPosY(y0);
    }
    if (std::string line = updates::notes_line(r.notes); !line.empty()) {
        // In a narrow window this can be negative; it is then taken as zero, and `fit` returns an
        // empty text, which drops the notes line.
        const float room = row_w - left_w - right_w - spacing;
        line = fit(small, small->FontSize, "· " + line, std::max(0.0f, room));
        if (!line.empty()) {
            text_item(small, line, critical ? rgb(0xE6E6E6) : p.muted).draw();
            ImGui::SameLine(0, spacing);
            ImGui::SetCursorPosY(y0);
        }
    }
    // The right-hand group, drawn left to right from its start.
    float x = x0 + row_w - (right_w - spacing);
    for (auto it = right.rbegin(); it != right.rend(); ++it) {
        // When the row is too narrow, the group starts where the cursor stands and does not paint
        // over the items on the left.
        ImGui::SetCursorPos(ImVec2(std::max(x, ImGui::GetCursorPosX()), y0));
        it->draw();
        ImGui::SameLine(0, spacing);
        x += it->width + spacing;
    }
    // Ends the line that the last SameLine kept open.
    ImGui::NewLine();
    return action;
}

// Returns false in the frame the user closes the window. The flag starts as true on each call, so
// the caller has to remember the answer and stop calling.
bool notes_window(const Palette& p, const updates::Release& r) {
    bool open = true;
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->GetWorkCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(460, 0));
    // The toolkit takes the ID from the part after "###", so the window stays the same one when
    // the version in its title changes.
    const std::string title = "What's new in " + r.version + "###update-window";
    if (ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
        if (!r.date.empty()) {
            ImGui::PushFont(theme::font(theme::Family::Proportional, 12));
            ImGui::PushStyleColor(ImGuiCol_Text, vec4(p.faint));
            ImGui::TextUnformatted(r.date.c_str());
            ImGui::PopStyleColor();
            ImGui::PopFont();
        }
        // The notes as the agent's replies are drawn (markdown), scrolling beyond 360 points. Their height is
        // the one the markdown took when last laid out; the plain text's height stands in until then.
        ImGuiStorage* kept = ImGui::GetStateStorage();
        const ImGuiID key = ImGui::GetID("notes-height");
        float h = kept->GetFloat(key, -1);
        if (h < 0) h = ImGui::CalcTextSize(r.notes.c_str(), nullptr, false, ImGui::GetContentRegionAvail().x).y;
        // The lower bound is needed because a height of 0 would tell the toolkit to use the
        // remaining space. Notes 500 points high get a box of 360 and scroll.
        ImGui::BeginChild("notes", ImVec2(0, std::clamp(h, 1.0f, 360.0f)));
        ai_panel::markdown(p, r.notes);
        const ImGuiWindow* notes = ImGui::GetCurrentWindow();
        // Read before EndChild, while the current window is still the child. The result is stored
        // in the outer window and sets the box's height in the next frame.
        const float laid_out = std::ceil(notes->DC.CursorMaxPos.y - notes->DC.CursorStartPos.y);
        ImGui::EndChild();
        kept->SetFloat(key, laid_out);
    }
    // End is due even when Begin returned false for a window that shows no content.
    ImGui::End();
    return open;
}

}  // namespace plenk::update_view
