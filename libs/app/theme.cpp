#include "app/theme.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/icons.hpp"
#include "app/resources.hpp"
#include "app/system_fonts.hpp"

namespace plenk {

namespace {

constexpr Palette kLight{
    .bg = rgb(0xF3F5F8),
    .surface = rgb(0xFFFFFF),
    .raised = rgb(0xFAFBFC),
    .hover = rgb(0xEEF1F5),
    .border = rgb(0xE0E4EA),
    .text = rgb(0x1A2332),
    .muted = rgb(0x566274),
    .faint = rgb(0x8B96A6),
    .accent = rgb(0xE8531A),
    .accent_fill = rgb(0xE8531A),
    .accent_hover = rgb(0xD14712),
    .on_accent = rgb(0xFFFFFF),
    // 2E 10 05 2E premultiplied.
    .accent_soft = {255, 89, 28, 0x2E},
    .canvas = rgb(0xE4E8EE),
    .danger = rgb(0xD93434),
    .success = rgb(0x109B6C),
    .warning = rgb(0xC7850A),
    .info = rgb(0x1F7AE0),
    .dark = false,
};

constexpr Palette kDark{
    .bg = rgb(0x0E1521),
    .surface = rgb(0x131C2B),
    .raised = rgb(0x192436),
    .hover = rgb(0x202D42),
    .border = rgb(0x26344A),
    .text = rgb(0xE8EEF5),
    .muted = rgb(0xA3B0C2),
    .faint = rgb(0x6C7A8F),
    .accent = rgb(0xFF6B35),
    .accent_fill = rgb(0xFF6B35),
    .accent_hover = rgb(0xFF8052),
    .on_accent = rgb(0x0E1521),
    // 40 1B 0D 40 premultiplied.
    .accent_soft = {255, 108, 52, 0x40},
    .canvas = rgb(0x0A1019),
    .danger = rgb(0xF87171),
    .success = rgb(0x34D399),
    .warning = rgb(0xFBBF24),
    .info = rgb(0x4CC2FF),
    .dark = true,
};

bool g_dark = true;

// Fonts by family and size, filled by install_fonts.
std::map<theme::Family, std::map<float, ImFont*>>& fonts() {
    static std::map<theme::Family, std::map<float, ImFont*>> f;
    return f;
}

ImVec4 vec(Rgba c) { return ImVec4(c.r / 255.f, c.g / 255.f, c.b / 255.f, c.a / 255.f); }

int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// One two-character piece at byte offset `at`, or 255 when it is missing, splits a character or is no
// hexadecimal number.
std::uint8_t piece(std::string_view s, std::size_t at) {
    if (at + 2 > s.size()) return 255;
    auto starts_char = [&](std::size_t i) { return i >= s.size() || !is_continuation(static_cast<unsigned char>(s[i])); };
    if (!starts_char(at) || !starts_char(at + 2)) return 255;
    int hi = hex_digit(static_cast<unsigned char>(s[at]));
    int lo = hex_digit(static_cast<unsigned char>(s[at + 1]));
    if (hi < 0 || lo < 0) return 255;
    return static_cast<std::uint8_t>(hi * 16 + lo);
}

}  // namespace

const Palette& Palette::light() { return kLight; }
const Palette& Palette::dark_set() { return kDark; }

namespace theme {

Rgba hex(std::string_view text) {
    while (!text.empty() && text.front() == '#') text.remove_prefix(1);
    if (text.size() == 3) {
        std::array<std::uint8_t, 3> ch{};
        for (int i = 0; i < 3; ++i) {
            // A byte of a multi-byte character is no single-byte character and reads as 255.
            int d = hex_digit(static_cast<unsigned char>(text[static_cast<std::size_t>(i)]));
            ch[static_cast<std::size_t>(i)] = d < 0 ? 255 : static_cast<std::uint8_t>(d * 17);
        }
        return {ch[0], ch[1], ch[2], 255};
    }
    return {piece(text, 0), piece(text, 2), piece(text, 4), 255};
}

namespace {

struct FontSpec {
    Family family;
    std::span<const unsigned char> (*data)();  // null: the toolkit's own font
    std::vector<float> sizes;
};

const ImWchar* text_ranges() {
    // Latin-1, typographic punctuation, arrows, the multiplication and minus signs, the command key sign, the
    // black square of the compare bar's legend, the black circle of unsaved tabs and the replacement character.
    static const ImWchar ranges[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0x2030, 0x203A, 0x2190, 0x2193, 0x2212, 0x2212,
                                     0x2318, 0x2318, 0x25A0, 0x25A0, 0x25CF, 0x25CF, 0xFFFD, 0xFFFD, 0};
    return ranges;
}

const ImWchar* icon_ranges() {
    static std::vector<ImWchar> ranges = [] {
        std::vector<ImWchar> r;
        for (unsigned cp : icons::used_codepoints) {
            r.push_back(static_cast<ImWchar>(cp));
            r.push_back(static_cast<ImWchar>(cp));
        }
        r.push_back(0);
        return r;
    }();
    return ranges.data();
}

// A system font face merged into every font for the characters the embedded fonts lack.
struct ExtraFace {
    std::string data;  // the font file; the atlas reads it, never owns it
    int index = 0;
    std::set<char32_t> chars;
    std::vector<ImWchar> ranges;  // built from `chars`, zero-terminated
};

struct Glyphs {
    std::map<std::pair<std::string, int>, ExtraFace> faces;  // by file and face index
    std::unordered_set<char32_t> noted;                      // looked up, or waiting to be
    std::vector<char32_t> waiting;
    std::uint64_t generation = 0;
};

Glyphs& glyphs() {
    static Glyphs g;
    return g;
}

// A font file's bytes; empty when it cannot be read or is larger than any font the window would load.
std::string font_file(const std::filesystem::path& path) {
    constexpr std::uintmax_t kLargest = 64u << 20;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size == 0 || size > kLargest) return {};
    std::ifstream in(path, std::ios::binary);
    std::string data(static_cast<std::size_t>(size), '\0');
    if (!in.read(data.data(), static_cast<std::streamsize>(size))) return {};
    return data;
}

// The largest code point the toolkit's characters hold.
constexpr char32_t kLastGlyph = 0xFFFF;
// Characters looked up at most: every one is rasterised at every size of every family, so a drawing with
// text in tens of thousands of characters must not grow the atlas beyond what a graphics card takes.
constexpr std::size_t kMostLookedUp = 6000;

void merge_extra(ImFontAtlas& atlas, float size) {
    for (auto& [key, face] : glyphs().faces) {
        if (face.ranges.size() < 2) continue;
        ImFontConfig cfg;
        cfg.MergeMode = true;
        cfg.FontDataOwnedByAtlas = false;
        cfg.FontNo = face.index;
        cfg.OversampleH = 1;
        cfg.OversampleV = 1;
        cfg.PixelSnapH = true;
        atlas.AddFontFromMemoryTTF(face.data.data(), static_cast<int>(face.data.size()), size, &cfg,
                                   face.ranges.data());
    }
}

void merge_icons(ImFontAtlas& atlas, float size) {
    ImFontConfig cfg;
    cfg.MergeMode = true;
    cfg.FontDataOwnedByAtlas = false;
    cfg.PixelSnapH = true;
    cfg.OversampleH = 1;
    cfg.OversampleV = 1;
    // Lucide draws on the full em square; nudge it to sit on the text's middle.
    cfg.GlyphOffset = ImVec2(0, std::round(size * 0.08f));
    cfg.GlyphMinAdvanceX = size;
    auto d = resources::lucide();
    atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(d.data()), static_cast<int>(d.size()), size, &cfg,
                               icon_ranges());
}

}  // namespace

void install_fonts(ImFontAtlas& atlas) {
    atlas.Clear();
    fonts().clear();
    const std::vector<FontSpec> specs = {
        {Family::Proportional, resources::inter_regular, {13, 11, 12, 14, 16}},
        {Family::Medium, resources::inter_medium, {12, 12.5f, 13}},
        {Family::Semibold, resources::inter_semibold, {10.5f, 12.5f, 13, 13.5f, 14, 16}},
        {Family::Bold, resources::inter_bold, {13, 16, 28}},
        {Family::Icons, nullptr, {12, 14, 16, 28, 30}},
        {Family::Monospace, nullptr, {12}},
    };
    for (const auto& spec : specs) {
        for (float size : spec.sizes) {
            ImFont* f = nullptr;
            if (spec.family == Family::Monospace) {
                ImFontConfig cfg;
                cfg.SizePixels = size;
                f = atlas.AddFontDefault(&cfg);
                merge_icons(atlas, size);
                merge_extra(atlas, size);
            } else if (spec.family == Family::Icons) {
                // Icons first; Inter behind them for any text mixed into an icon label.
                ImFontConfig cfg;
                cfg.FontDataOwnedByAtlas = false;
                cfg.OversampleH = 1;
                cfg.OversampleV = 1;
                cfg.PixelSnapH = true;
                auto d = resources::lucide();
                f = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(d.data()), static_cast<int>(d.size()),
                                               size, &cfg, icon_ranges());
                ImFontConfig txt;
                txt.MergeMode = true;
                txt.FontDataOwnedByAtlas = false;
                txt.OversampleH = 2;
                auto t = resources::inter_regular();
                atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(t.data()), static_cast<int>(t.size()), size,
                                           &txt, text_ranges());
                merge_extra(atlas, size);
            } else {
                ImFontConfig cfg;
                cfg.FontDataOwnedByAtlas = false;
                cfg.OversampleH = 2;
                cfg.OversampleV = 1;
                auto d = spec.data();
                f = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(d.data()), static_cast<int>(d.size()), size,
                                               &cfg, text_ranges());
                merge_icons(atlas, size);
                merge_extra(atlas, size);
            }
            fonts()[spec.family][size] = f;
        }
    }
    atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    atlas.Build();
    if (ImGui::GetCurrentContext() && &atlas == ImGui::GetIO().Fonts) {
        ImGui::GetIO().FontDefault = fonts()[Family::Proportional][13];
    }
}

void want_glyph(unsigned code_point) {
    const char32_t c = code_point;
    if (c < 0x80 || c > kLastGlyph) return;
    Glyphs& g = glyphs();
    if (g.noted.size() >= kMostLookedUp || g.noted.contains(c) || !ImGui::GetCurrentContext()) return;
    // Every family is built with the same characters: the default font tells for all.
    const ImGuiIO& io = ImGui::GetIO();
    const ImFont* base = io.FontDefault ? io.FontDefault : io.Fonts->Fonts.empty() ? nullptr : io.Fonts->Fonts[0];
    if (!base || base->FindGlyphNoFallback(static_cast<ImWchar>(c))) return;
    g.noted.insert(c);
    g.waiting.push_back(c);
}

void want_glyphs(std::string_view utf8) {
    std::size_t i = 0;
    while (i < utf8.size() && static_cast<unsigned char>(utf8[i]) < 0x80) ++i;
    if (i == utf8.size()) return;
    const char* p = utf8.data() + i;
    const char* end = utf8.data() + utf8.size();
    while (p < end) {
        if (static_cast<unsigned char>(*p) < 0x80) {
            ++p;
            continue;
        }
        unsigned int c = 0;
        const int n = ImTextCharFromUtf8(&c, p, end);
        if (n <= 0) break;
        want_glyph(c);
        p += n;
    }
}

bool grow_fonts(ImFontAtlas& atlas) {
    Glyphs& g = glyphs();
    if (g.waiting.empty()) return false;
    std::vector<char32_t> wanted;
    wanted.swap(g.waiting);
    bool added = false;
    for (auto& found : system_fonts::covering(wanted)) {
        auto key = std::make_pair(found.file.string(), found.index);
        auto it = g.faces.find(key);
        if (it == g.faces.end()) {
            std::string data = font_file(found.file);
            if (data.empty()) continue;
            it = g.faces.emplace(key, ExtraFace{.data = std::move(data), .index = found.index, .chars = {}, .ranges = {}})
                     .first;
        }
        ExtraFace& face = it->second;
        // Only what the toolkit will read: a face it cannot read would stop the program.
        const auto readable = system_fonts::drawn(face.data, face.index, found.chars);
        if (readable.empty()) continue;
        face.chars.insert(readable.begin(), readable.end());
        face.ranges.clear();
        // Runs of consecutive characters as one range each.
        for (auto c = face.chars.begin(); c != face.chars.end();) {
            char32_t last = *c;
            auto next = std::next(c);
            while (next != face.chars.end() && *next == last + 1) last = *next++;
            face.ranges.push_back(static_cast<ImWchar>(*c));
            face.ranges.push_back(static_cast<ImWchar>(last));
            c = next;
        }
        face.ranges.push_back(0);
        added = true;
    }
    if (!added) return false;
    install_fonts(atlas);
    ++g.generation;
    return true;
}

std::uint64_t fonts_generation() { return glyphs().generation; }

ImFont* font(Family family, float size) {
    auto it = fonts().find(family);
    if (it == fonts().end() || it->second.empty()) return ImGui::GetCurrentContext() ? ImGui::GetFont() : nullptr;
    ImFont* best = nullptr;
    float best_d = 1e9f;
    for (auto& [s, f] : it->second) {
        float d = std::fabs(s - size);
        if (d < best_d) {
            best_d = d;
            best = f;
        }
    }
    return best;
}

void apply(bool dark) {
    ImGuiStyle style;
    if (dark) {
        ImGui::StyleColorsDark(&style);
    } else {
        ImGui::StyleColorsLight(&style);
    }
    const Palette& p = Palette::for_mode(dark);
    auto* c = style.Colors;
    auto pick = [dark](std::uint32_t d, std::uint32_t l) { return vec(rgb(dark ? d : l)); };

    // Labels and separators (non-interactive), idle, hovered, pressed and open controls.
    c[ImGuiCol_Text] = vec(p.text);
    c[ImGuiCol_TextDisabled] = vec(p.faint);
    c[ImGuiCol_WindowBg] = vec(p.surface);
    c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_PopupBg] = vec(p.surface);
    c[ImGuiCol_MenuBarBg] = vec(p.surface);
    // The 1-point edge of windows and of every framed control (check boxes, radio buttons, fields, sliders):
    // a shade darker than the separators, so that a control stands out of the panel it sits on.
    c[ImGuiCol_Border] = pick(0x3A4A63, 0xC3CAD4);
    c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_Separator] = vec(p.border);
    c[ImGuiCol_SeparatorHovered] = vec(p.accent);
    c[ImGuiCol_SeparatorActive] = vec(p.accent);
    c[ImGuiCol_FrameBg] = pick(0x192436, 0xFAFBFC);
    c[ImGuiCol_FrameBgHovered] = pick(0x202D42, 0xEEF1F5);
    c[ImGuiCol_FrameBgActive] = pick(0x202D42, 0xEEF1F5);
    c[ImGuiCol_Button] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_ButtonHovered] = pick(0x202D42, 0xEEF1F5);
    c[ImGuiCol_ButtonActive] = pick(0x202D42, 0xEEF1F5);
    c[ImGuiCol_Header] = pick(0x202D42, 0xEEF1F5);
    c[ImGuiCol_HeaderHovered] = pick(0x202D42, 0xEEF1F5);
    c[ImGuiCol_HeaderActive] = pick(0x202D42, 0xEEF1F5);
    c[ImGuiCol_TitleBg] = vec(p.surface);
    c[ImGuiCol_TitleBgActive] = vec(p.surface);
    c[ImGuiCol_TitleBgCollapsed] = vec(p.surface);
    c[ImGuiCol_CheckMark] = vec(p.accent);
    c[ImGuiCol_SliderGrab] = vec(p.accent);
    c[ImGuiCol_SliderGrabActive] = vec(p.accent_hover);
    c[ImGuiCol_ResizeGrip] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_ResizeGripHovered] = vec(p.accent);
    c[ImGuiCol_ResizeGripActive] = vec(p.accent);
    c[ImGuiCol_Tab] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_TabHovered] = pick(0x202D42, 0xEEF1F5);
    c[ImGuiCol_TabActive] = pick(0x202D42, 0xEEF1F5);
    c[ImGuiCol_TableHeaderBg] = pick(0x192436, 0xFAFBFC);
    c[ImGuiCol_TableBorderStrong] = vec(p.border);
    c[ImGuiCol_TableBorderLight] = vec(p.border);
    c[ImGuiCol_TableRowBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_TableRowBgAlt] = pick(0x192436, 0xFAFBFC);
    c[ImGuiCol_TextSelectedBg] = pick(0x5A2A16, 0xFCDDD0);
    c[ImGuiCol_NavHighlight] = vec(p.accent);
    c[ImGuiCol_PlotHistogram] = vec(p.accent_fill);
    c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_DragDropTarget] = vec(p.accent);

    style.WindowRounding = 6;
    style.PopupRounding = 6;
    style.ChildRounding = 4;
    style.FrameRounding = 4;
    style.GrabRounding = 4;
    style.TabRounding = 4;
    style.ScrollbarRounding = 4;
    style.WindowBorderSize = 1;
    style.PopupBorderSize = 1;
    style.FrameBorderSize = 1;
    style.ItemSpacing = ImVec2(8, 6);
    // Buttons pad their text by 10 points across. Down, 5 points would leave a control on the 13-point body line
    // 23 points high, short of the 26 points every interactive control needs (the toolkit sizes a control by its
    // text and this padding alone): 6.5 points above and below make it 26.
    style.FramePadding = ImVec2(10, 6.5f);
    style.WindowPadding = ImVec2(14, 14);
    style.ScrollbarSize = 8;
    style.WindowMenuButtonPosition = ImGuiDir_None;

    ImGui::GetStyle() = style;
    g_dark = dark;
}

bool dark_mode() { return g_dark; }

}  // namespace theme
}  // namespace plenk
