// The agent tab drawn with the GUI toolkit: header with the model chip, transcript, live turn, context chips and
// the composer; the past-chats list; the markdown of the agent's replies.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "app/ai_panel.hpp"
#include "app/canvas.hpp"
#include "app/docstate.hpp"
#include "app/icons.hpp"
#include "app/widgets.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"

namespace plenk {

namespace {

using theme::Family;

ImU32 col(Rgba c) { return c.packed(); }
ImVec4 vec(Rgba c) { return ImGui::ColorConvertU32ToFloat4(c.packed()); }

ImTextureID tex_id(const TextureRef& t) {
    return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(t->id));
}

// A turning arc of `radius` points at the cursor, one line high.
void spinner(const Palette& p, float radius = 6) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float h = ImGui::GetTextLineHeight();
    ImGui::Dummy(ImVec2(radius * 2 + 2, h));
    const ImVec2 c(at.x + radius + 1, at.y + h * 0.5f);
    const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PathArcTo(c, radius, start, start + 4.4f, 16);
    dl->PathStroke(col(p.accent), 0, 2);
}

// Text in a font family and size with a colour, wrapped at the window's edge.
void text(Family family, float size, Rgba colour, std::string_view s, bool wrap = true) {
    theme::want_glyphs(s);
    ImGui::PushFont(theme::font(family, size));
    ImGui::SetWindowFontScale(size / ImGui::GetFont()->FontSize);
    ImGui::PushStyleColor(ImGuiCol_Text, vec(colour));
    if (wrap) ImGui::PushTextWrapPos(0);
    ImGui::TextUnformatted(s.data(), s.data() + s.size());
    if (wrap) ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::SetWindowFontScale(1);
    ImGui::PopFont();
}

// One styled run of a paragraph.
struct Run {
    ImFont* font;
    float size;
    Rgba colour;
    std::string_view text;
};

// Lays out runs word by word within the available width, starting `indent` points in, and draws the words
// that fall inside the clip rectangle; one item for the whole block.
void flow(const std::vector<Run>& runs, float indent) {
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float width = std::max(40.0f, ImGui::GetContentRegionAvail().x - indent);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float clip_top = dl->GetClipRectMin().y, clip_bottom = dl->GetClipRectMax().y;
    float line_h = 0;
    for (const auto& r : runs) line_h = std::max(line_h, r.size * 1.3f);
    float x = 0, y = 0;
    for (const auto& r : runs) {
        std::string_view rest = r.text;
        while (!rest.empty()) {
            // A word with the spaces after it.
            std::size_t end = rest.find(' ');
            end = end == std::string_view::npos ? rest.size() : end;
            while (end < rest.size() && rest[end] == ' ') ++end;
            const std::string_view word = rest.substr(0, end);
            rest.remove_prefix(end);
            theme::want_glyphs(word);
            const float w = r.font->CalcTextSizeA(r.size, FLT_MAX, 0, word.data(), word.data() + word.size()).x;
            if (x > 0 && x + w > width) {
                x = 0;
                y += line_h;
            }
            const ImVec2 at(origin.x + indent + x, origin.y + y + (line_h - r.size * 1.2f) * 0.5f);
            if (at.y + line_h >= clip_top && at.y <= clip_bottom) {
                if (x == 0 && w > width) {
                    // A word longer than the line wraps inside itself.
                    const float wrap_w = width;
                    const ImVec2 sz = r.font->CalcTextSizeA(r.size, FLT_MAX, wrap_w, word.data(), word.data() + word.size());
                    dl->AddText(r.font, r.size, at, col(r.colour), word.data(), word.data() + word.size(), wrap_w);
                    y += std::max(0.0f, sz.y - line_h);
                } else {
                    dl->AddText(r.font, r.size, at, col(r.colour), word.data(), word.data() + word.size());
                }
            } else if (x == 0 && w > width) {
                const ImVec2 sz = r.font->CalcTextSizeA(r.size, FLT_MAX, width, word.data(), word.data() + word.size());
                y += std::max(0.0f, sz.y - line_h);
            }
            x += w;
        }
    }
    ImGui::Dummy(ImVec2(indent + width, y + line_h));
}

// A rounded, filled frame around what `body` draws, with inner margins.
template <class Body>
void framed(Rgba fill, std::optional<Rgba> outline, float rounding, ImVec2 margin, float width, Body body) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    const ImVec2 start = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(start.x + margin.x, start.y + margin.y));
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 2 * margin.x);
    body(width - 2 * margin.x);
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    const ImVec2 inner_max = ImGui::GetItemRectMax();
    const ImVec2 max(start.x + width, inner_max.y + margin.y);
    dl->ChannelsSetCurrent(0);
    dl->AddRectFilled(start, max, col(fill), rounding);
    if (outline) dl->AddRect(start, max, col(*outline), rounding, 0, 1);
    dl->ChannelsMerge();
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, max.y - start.y));
}

void thumb_image(const TextureRef& t) {
    if (!t || t->width <= 0 || t->height <= 0) return;
    const float avail = ImGui::GetContentRegionAvail().x;
    const float w = std::min(static_cast<float>(t->width), avail);
    ImGui::Image(tex_id(t), ImVec2(w, w * static_cast<float>(t->height) / static_cast<float>(t->width)));
}

std::string tool_label(std::string_view name) {
    std::string s(name);
    std::replace(s.begin(), s.end(), '_', ' ');
    return s;
}

// One row of a step list: the success or failure icon, the tool's name and the summary.
void step_row(const Palette& p, Step::State state, std::string_view tool, const std::string& summary,
              std::size_t max, const TextureRef& thumb) {
    const bool ok = state == Step::State::Ok, running = state == Step::State::Running;
    ImGui::PushFont(theme::font(Family::Icons, 12));
    ImGui::PushStyleColor(ImGuiCol_Text, vec(running ? p.faint : ok ? p.success : p.danger));
    ImGui::TextUnformatted(running ? icons::loader : ok ? icons::circle_check : icons::circle_x);
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::SameLine();
    std::vector<Run> runs;
    const std::string name = std::string(tool) + "  ";
    const std::string cut = ai_panel::short_text(summary, max);
    runs.push_back({theme::font(Family::Semibold, 12.5f), 12.5f, p.text, name});
    runs.push_back({theme::font(Family::Proportional, 12), 12, p.muted, cut});
    flow(runs, 0);
    if (thumb) thumb_image(thumb);
}

struct GroupRow {
    bool ok;
    std::string tool, summary;
    TextureRef thumb;
};

}  // namespace

namespace ai_panel {

void markdown(const Palette& p, std::string_view source) {
    ImFont* regular = theme::font(Family::Proportional, 13);
    ImFont* semibold = theme::font(Family::Semibold, 13);
    ImFont* mono = theme::font(Family::Monospace, 12);
    for (const auto& line : md::parse(source)) {
        switch (line.kind) {
        case md::Kind::Space: ImGui::Dummy(ImVec2(0, 4)); continue;
        case md::Kind::Code: {
            const ImVec2 at = ImGui::GetCursorScreenPos();
            ImGui::Dummy(ImVec2(ImGui::CalcTextSize("").x, 11.5f * 1.3f));
            ImGui::GetWindowDrawList()->AddText(mono, 11.5f, at, col(p.muted), line.raw.data(),
                                                line.raw.data() + line.raw.size());
            continue;
        }
        default: break;
        }
        float size = 13;
        bool heading = true;
        switch (line.kind) {
        case md::Kind::H3: size = 13.5f; break;
        case md::Kind::H2: size = 14.5f; break;
        case md::Kind::H1: size = 15.5f; break;
        default: heading = false; break;
        }
        std::vector<Run> runs;
        if (line.kind == md::Kind::Bullet) runs.push_back({regular, 13, p.accent, "\u2022  "});
        for (const auto& s : line.spans) {
            if (s.code) {
                runs.push_back({mono, 12, p.accent, s.text});
            } else {
                runs.push_back({(heading || s.bold) ? semibold : regular, size, p.text, s.text});
            }
        }
        flow(runs, line.indent);
    }
}

void user_bubble(const Palette& p, std::string_view s) {
    ImGui::Dummy(ImVec2(0, 6));
    const float avail = ImGui::GetContentRegionAvail().x;
    ImFont* f = theme::font(Family::Proportional, 13);
    const float max_w = avail * 0.85f;
    const ImVec2 sz = f->CalcTextSizeA(13, FLT_MAX, max_w - 20, s.data(), s.data() + s.size());
    const float w = std::min(max_w, sz.x + 20);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + avail - w);
    framed(p.dark ? rgb(0x2A1E1A) : rgb(0xFDEEE7), std::nullopt, 8, ImVec2(10, 7), w,
           [&](float) { flow({{f, 13, p.text, s}}, 0); });
    ImGui::Dummy(ImVec2(0, 4));
}

void chip(const Palette& p, std::string_view s) {
    ImFont* f = theme::font(Family::Proportional, 11);
    const ImVec2 sz = f->CalcTextSizeA(11.5f, FLT_MAX, 0, s.data(), s.data() + s.size());
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 max(at.x + sz.x + 16, at.y + sz.y + 4);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(at, max, col(p.raised), 10);
    dl->AddText(f, 11.5f, ImVec2(at.x + 8, at.y + 2), col(p.muted), s.data(), s.data() + s.size());
    ImGui::Dummy(ImVec2(max.x - at.x, max.y - at.y));
}

}  // namespace ai_panel

using namespace ai_panel;

bool AiPanel::history_menu(const std::filesystem::path& pdf, const Palette& p) {
    ImGui::Dummy(ImVec2(320, 0));
    const auto list = past_chats(archive_dir(data_dir(), pdf));
    if (list.empty()) {
        widgets::hint(p, "No earlier conversations on this drawing yet. Start a new one with + and this one is kept "
                         "here.");
        return false;
    }
    widgets::section_label(p, "Earlier conversations on this drawing");
    bool brought = false;
    const float h = std::min(360.0f, static_cast<float>(std::min<std::size_t>(list.size(), 50)) * 46.0f);
    ImGui::BeginChild("past-chats", ImVec2(std::max(320.0f, ImGui::GetContentRegionAvail().x), h));
    const std::int64_t now = model::now_ms();
    ImGui::BeginDisabled(turn.has_value());
    for (std::size_t i = 0; i < list.size() && i < 50; ++i) {
        if (i > 0) ImGui::Separator();
        ImGui::PushID(static_cast<int>(i));
        const std::string label = past_chat_label(list[i], now);
        if (ImGui::Selectable(label.c_str(), false, 0, ImVec2(0, 0)) && !brought) {
            brought = bring_back(pdf, list[i]);
            if (brought) ImGui::CloseCurrentPopup();
        }
        ImGui::PopID();
    }
    ImGui::EndDisabled();
    ImGui::EndChild();
    return brought;
}

namespace {

// The model chip: tile with the route's glyph, label, tag with its dot, and the chevron.
bool model_chip(const Palette& p, const ChipLook& look, float width, bool open) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton("model-chip", ImVec2(width, 40));
    const bool hovered = ImGui::IsItemHovered();
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(at, ImVec2(at.x + width, at.y + 40), col(hovered ? p.hover : p.raised), 8);
    dl->AddRect(at, ImVec2(at.x + width, at.y + 40), col(p.border), 8, 0, 1);
    const ImVec2 tile(at.x + 7, at.y + 7);
    dl->AddRectFilled(tile, ImVec2(tile.x + 26, tile.y + 26), col(look.tile_colour), 6);
    ImFont* icon = theme::font(Family::Icons, 14);
    const ImVec2 isz = icon->CalcTextSizeA(14, FLT_MAX, 0, look.icon.data(), look.icon.data() + look.icon.size());
    dl->AddText(icon, 14, ImVec2(std::floor(tile.x + (26 - isz.x) / 2), std::floor(tile.y + (26 - isz.y) / 2)),
                col(rgb(0xFFFFFF)), look.icon.data(), look.icon.data() + look.icon.size());
    const float tx = tile.x + 34;
    const float text_w = std::max(10.0f, at.x + width - 24 - tx);
    ImFont* semi = theme::font(Family::Semibold, 13);
    std::string label = look.label;
    while (!label.empty() && semi->CalcTextSizeA(13, FLT_MAX, 0, label.c_str()).x > text_w) {
        label = std::string(utf8::first_chars(label, utf8::decode(label).size() - 1));
    }
    if (label.size() < look.label.size() && !label.empty()) {
        label = std::string(utf8::first_chars(label, std::max<std::size_t>(1, utf8::decode(label).size()) - 1)) + "\u2026";
    }
    dl->PushClipRect(at, ImVec2(at.x + width - 20, at.y + 40), true);
    theme::want_glyphs(label);
    dl->AddText(semi, 13, ImVec2(tx, at.y + 5), col(p.text), label.c_str());
    dl->AddCircleFilled(ImVec2(tx + 3.5f, at.y + 29), 3.5f, col(look.tag_colour));
    const std::string tag = look.tag.empty() ? "pick one to start" : look.tag;
    dl->AddText(theme::font(Family::Proportional, 11), 11.5f, ImVec2(tx + 11, at.y + 22), col(p.muted), tag.c_str());
    dl->PopClipRect();
    const char* chevron = open ? icons::chevron_up : icons::chevron_down;
    dl->AddText(theme::font(Family::Icons, 12), 12, ImVec2(at.x + width - 18, at.y + 13), col(p.muted), chevron);
    return clicked;
}

}  // namespace

void AiPanel::ui(OpenDoc* tab, Canvas& canvas, Settings& settings, const Palette& p) {
    (void)canvas;
    ImGui::PushID("ai-panel");
    // 1. Header: model chip, past conversations, new conversation.
    const ChipLook look = chip_look(settings);
    const float chip_w = std::max(80.0f, ImGui::GetContentRegionAvail().x - 72);
    const bool menu_open = ImGui::IsPopupOpen("model-menu");
    const ImVec2 chip_at = ImGui::GetCursorScreenPos();
    if (model_chip(p, look, chip_w, menu_open)) ImGui::OpenPopup("model-menu");
    chip_box = {chip_at.x, chip_at.y, chip_w, 40};
    ImGui::SameLine(0, 6);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 5);
    if (widgets::icon_button(p, icons::history, "Past conversations", false).clicked && tab) {
        ImGui::OpenPopup("past-chats-menu");
    }
    ImGui::SameLine(0, 4);
    ImGui::BeginDisabled(turn.has_value());
    if (widgets::icon_button(p, icons::plus, "New conversation (this one stays in history)", false).clicked && tab &&
        !turn) {
        new_conversation(tab->path);
    }
    ImGui::EndDisabled();
    // The menu is at least as wide as its rows and never narrower than the chip; it stays inside the window.
    const float menu_w = std::max(chip_w, kModelMenuWidth + 2 * ImGui::GetStyle().WindowPadding.x);
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const float menu_x = std::max(vp->WorkPos.x, std::min(chip_at.x, vp->WorkPos.x + vp->WorkSize.x - menu_w - 4));
    ImGui::SetNextWindowPos(ImVec2(menu_x, chip_at.y + 44));
    ImGui::SetNextWindowSize(ImVec2(menu_w, 0));
    if (ImGui::BeginPopup("model-menu")) {
        hub.model_menu(settings, p);  // closes the popup itself after a choice
        ImGui::EndPopup();
    }
    if (ImGui::BeginPopup("past-chats-menu")) {
        if (tab) history_menu(tab->path, p);
        ImGui::EndPopup();
    }

    // 2. The local model loading.
    if (hub.server_state.kind == models::ServerState::Kind::Starting &&
        route_of(settings.model).kind == Route::Kind::Local) {
        spinner(p);
        ImGui::SameLine();
        widgets::hint(p, "Loading the model into memory\u2026 first load can take a minute.");
    }
    ImGui::Separator();

    if (!tab) {
        widgets::empty_state(p, icons::file_text, "Open a drawing", "The AI works on the drawing you have open.");
        ImGui::PopID();
        return;
    }

    std::vector<session::TranscriptEntry> rows;
    {
        auto chat = session(tab->path);
        std::lock_guard lock(chat->mutex);
        rows = chat->chat.transcript();
    }

    // 6. The transcript.
    const float body_h = std::max(ImGui::GetContentRegionAvail().y - 118, 80.0f);
    ImGui::BeginChild("ai-transcript", ImVec2(0, body_h));
    const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 2;
    const bool running = turn.has_value();
    if (rows.empty() && !running && utf8::trim_spaces(live.answer).empty()) {
        ImGui::Dummy(ImVec2(0, 10));
        std::string heading = std::string(icons::sparkles) + "  Caddow";
        text(Family::Semibold, 15, p.text, heading);
        text(Family::Proportional, 12.5f, p.muted,
             "The agent looks at this drawing, counts and measures on it, reads notes and title blocks, and checks its "
             "own work. Everything it adds is marked \u201Cto review\u201D until you confirm it.");
        ImGui::Dummy(ImVec2(0, 8));
        widgets::section_label(p, "Try");
        const std::string suggestions[] = {
            "Read the title block and set the scale for " + tab->page_label(tab->page),
            "Count every receptacle on this sheet by type", "Measure the total length of the walls in the selected area",
            "Check my takeoff for anything I missed", "Summarise the quantities so far as a table"};
        for (const auto& s : suggestions) {
            if (ImGui::Button(s.c_str())) input = s;
        }
        if (settings.model.empty()) {
            ImGui::Dummy(ImVec2(0, 8));
            framed(p.raised, p.border, 6, ImVec2(10, 8), ImGui::GetContentRegionAvail().x, [&](float) {
                text(Family::Semibold, 13, p.text, "Pick a model to start");
                widgets::hint(p, "Run one on this computer (private, free), sign in to Velkast for cloud models, or use "
                                 "your own Claude or ChatGPT subscription.");
                if (widgets::primary_button(p, "Choose a model\u2026").clicked) hub.show_models = true;
            });
        }
    }

    // 2. Rows, with runs of tool rows gathered into step groups.
    const std::size_t shown = running ? std::min(live.rows_before, rows.size()) : rows.size();
    std::vector<GroupRow> group;
    int group_no = 0;
    auto flush_group = [&] {
        if (group.empty()) return;
        std::size_t failed = 0;
        for (const auto& g : group) failed += g.ok ? 0 : 1;
        const std::string header = std::string(icons::list) + "  " + steps_header(group.size(), failed) + "###steps-" +
                                   std::to_string(group_no++);
        if (ImGui::TreeNodeEx(header.c_str(), ImGuiTreeNodeFlags_SpanAvailWidth)) {
            for (const auto& g : group) {
                step_row(p, g.ok ? Step::State::Ok : Step::State::Failed, g.tool, g.summary, 160, g.thumb);
            }
            ImGui::TreePop();
        }
        group.clear();
    };
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& row = rows[i];
        if (row.role == session::Role::Tool) {
            group.push_back({row.ok.value_or(true), row.tool.value_or(""), row.text, row_thumb(row.thumb)});
            continue;
        }
        flush_group();
        if (row.role == session::Role::User) {
            user_bubble(p, row.text);
        } else if (!utf8::trim_spaces(row.text).empty()) {
            markdown(p, row.text);
        }
    }
    flush_group();

    // 4. A prompt waiting for the local model.
    if (pending) {
        user_bubble(p, *pending);
        spinner(p);
        ImGui::SameLine();
        widgets::hint(p, "Waiting for the model to load\u2026");
    }

    // 5. The running turn.
    if (running) {
        if (!live.prompt.empty()) user_bubble(p, live.prompt);
        if (!live.steps.empty()) {
            std::size_t failed = 0;
            for (const auto& s : live.steps) failed += s.state == Step::State::Failed ? 1 : 0;
            const std::string header =
                std::string(icons::list) + "  " + steps_header(live.steps.size(), failed) + "###live-steps";
            if (ImGui::TreeNodeEx(header.c_str(), ImGuiTreeNodeFlags_SpanAvailWidth)) {
                for (const auto& s : live.steps) step_row(p, s.state, s.tool, s.summary, 140, s.thumb);
                ImGui::TreePop();
            }
        }
        bool any_running = false;
        for (const auto& s : live.steps) {
            if (s.state != Step::State::Running) continue;
            any_running = true;
            spinner(p);
            ImGui::SameLine();
            widgets::hint(p, tool_label(s.tool) + "\u2026");
        }
        const std::string_view answer = utf8::trim_spaces(live.answer);
        if (answer.empty() && !any_running) {
            const long secs =
                live.started ? static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(now_() - *live.started).count())
                             : 0;
            spinner(p);
            ImGui::SameLine();
            widgets::hint(p, "Thinking\u2026 " + std::to_string(std::max(0L, secs)) + "s");
        } else if (!answer.empty()) {
            markdown(p, answer);
        }
    }

    // 6. The status line.
    if (live.status) {
        ImGui::Dummy(ImVec2(0, 6));
        framed(p.raised, p.border, 6, ImVec2(10, 6), ImGui::GetContentRegionAvail().x, [&](float) {
            text(Family::Proportional, 12.5f, p.warning, std::string(icons::circle_alert) + "  " + *live.status);
        });
    }
    // The newest rows stay in view while a turn runs, unless the user scrolled up to read.
    if (scroll_down_ || (at_bottom && (running || pending))) ImGui::SetScrollHereY(1.0f);
    scroll_down_ = false;
    ImGui::EndChild();

    // 7. Context chips.
    ImGui::Dummy(ImVec2(0, 4));
    chip(p, std::string(icons::file_text) + "  " + tab->page_label(tab->page));
    if (!tab->selection.empty()) {
        ImGui::SameLine(0, 6);
        chip(p, std::string(icons::mouse_pointer_2) + "  " + std::to_string(tab->selection.size()) + " selected");
    }

    // 8. The composer.
    const float width = ImGui::GetContentRegionAvail().x;
    bool submit_now = false, typed_enter = false;
    framed(p.bg, p.border, 6, ImVec2(10, 8), width, [&](float inner) {
        struct Edit {
            std::string* text;
            bool* enter;
            bool* clear;
        } edit{&input, &enter_, &clear_field_};
        auto callback = [](ImGuiInputTextCallbackData* d) -> int {
            auto* e = static_cast<Edit*>(d->UserData);
            if (d->EventFlag == ImGuiInputTextFlags_CallbackResize) {
                e->text->resize(static_cast<std::size_t>(d->BufTextLen));
                d->Buf = e->text->data();
            } else if (d->EventFlag == ImGuiInputTextFlags_CallbackCharFilter) {
                // Enter sends; Shift+Enter starts a new line.
                if (d->EventChar == '\n' && !ImGui::GetIO().KeyShift) {
                    *e->enter = true;
                    return 1;
                }
            } else if (d->EventFlag == ImGuiInputTextFlags_CallbackAlways && *e->clear) {
                d->DeleteChars(0, d->BufTextLen);
                *e->clear = false;
            }
            return 0;
        };
        if (focus_input_) {
            ImGui::SetKeyboardFocusHere();
            focus_input_ = false;
        }
        ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
        // Two lines; longer text scrolls inside the field.
        ImGui::InputTextMultiline("##ai-input", input.data(), input.capacity() + 1, ImVec2(inner, 40),
                                  ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackCharFilter |
                                      ImGuiInputTextFlags_CallbackAlways,
                                  callback, &edit);
        const bool field_active = ImGui::IsItemActive();
        {
            const ImVec2 a = ImGui::GetItemRectMin(), z = ImGui::GetItemRectMax();
            input_box = std::array<float, 4>{a.x, a.y, z.x - a.x, z.y - a.y};
        }
        if (!field_active) clear_field_ = false;
        if (input.empty() && !field_active) {
            const ImVec2 m = ImGui::GetItemRectMin();
            const char* hint = "Ask the drawing\u2026 e.g. \u201Ccount the duplex outlets on this sheet\u201D";
            ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(m.x + 4, m.y + 3),
                                                col(p.faint), hint, nullptr, inner - 8);
        }
        ImGui::PopStyleColor();
        if (enter_) {
            enter_ = false;
            while (!input.empty() && input.back() == '\n') input.pop_back();
            if (!turn && !pending) {
                submit_now = true;
                typed_enter = true;
            }
        }
        // The button row: tokens used, then Send or Stop at the right.
        const float row_x = ImGui::GetCursorPosX();
        if (prompt_tokens_total != 0) {
            widgets::hint(p, std::to_string((prompt_tokens_total + completion_tokens_total) / 1000) + "k tokens");
            ImGui::SameLine();
        }
        const bool busy_now = turn.has_value() || pending.has_value();
        const std::string label = busy_now ? std::string(icons::circle_stop) + "  Stop"
                                           : std::string(icons::send) + "  Send";
        ImGui::PushFont(theme::font(Family::Semibold, 13));
        const float bw = ImGui::CalcTextSize(label.c_str()).x + 24;
        ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), row_x + inner - bw));
        if (busy_now) {
            if (ImGui::Button(label.c_str(), ImVec2(bw, 0))) stop();
        } else {
            ImGui::BeginDisabled(utf8::trim_spaces(input).empty());
            ImGui::PushStyleColor(ImGuiCol_Button, vec(p.accent_fill));
            ImGui::PushStyleColor(ImGuiCol_ButtonHovered, vec(p.accent_hover));
            ImGui::PushStyleColor(ImGuiCol_Text, vec(p.on_accent));
            if (ImGui::Button(label.c_str(), ImVec2(bw, 0))) submit_now = true;
            ImGui::PopStyleColor(3);
            ImGui::EndDisabled();
        }
        const ImVec2 bmin = ImGui::GetItemRectMin(), bmax = ImGui::GetItemRectMax();
        action_button = std::array<float, 4>{bmin.x, bmin.y, bmax.x - bmin.x, bmax.y - bmin.y};
        ImGui::PopFont();
    });
    if (submit_now) {
        submit(*tab, settings);
        // The field being typed in holds its own copy of the text: it empties itself in the next frame.
        if (typed_enter && input.empty()) clear_field_ = true;
    }
    ImGui::PopID();
}

}  // namespace plenk
