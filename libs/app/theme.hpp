// The desktop program's look: embedded fonts and font families, the light and dark styles of the GUI
// toolkit, the two colour sets of the program's own panels, and the parser of colour texts.
#pragma once

#include <cstdint>
#include <string_view>

struct ImFont;
struct ImFontAtlas;

namespace plenk {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Rgba&) const = default;
    // The toolkit's packed colour (ImU32).
    std::uint32_t packed() const {
        return static_cast<std::uint32_t>(r) | (static_cast<std::uint32_t>(g) << 8) |
               (static_cast<std::uint32_t>(b) << 16) | (static_cast<std::uint32_t>(a) << 24);
    }
    Rgba with_alpha(std::uint8_t alpha) const { return {r, g, b, alpha}; }
};

constexpr Rgba rgb(std::uint32_t hex) {
    return {static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8), static_cast<std::uint8_t>(hex),
            255};
}

// The colour set the program paints its own panels, widgets and canvas with.
struct Palette {
    Rgba bg, surface, raised, hover, border, text, muted, faint, accent, accent_fill, accent_hover, on_accent;
    Rgba accent_soft;  // accent tint, straight (not premultiplied) alpha
    Rgba canvas, danger, success, warning, info;
    bool dark = false;

    static const Palette& light();
    static const Palette& dark_set();
    static const Palette& for_mode(bool dark_mode) { return dark_mode ? dark_set() : light(); }
};

namespace theme {

// Font families the interface asks for. Every family carries the icon glyphs, so an icon can be mixed into
// any label.
enum class Family { Proportional, Monospace, Medium, Semibold, Bold, Icons };

// Registers the embedded fonts in `atlas` (replacing what it held) at the sizes the interface uses, with only
// the glyphs the interface shows, and makes Inter Regular 13 the default font.
void install_fonts(ImFontAtlas& atlas);

// Text the window shows: the characters the fonts lack are noted, for `grow_fonts` to add. Cheap on text
// the fonts have (a scan of its bytes), so it may run for every text every frame.
void want_glyphs(std::string_view utf8);
void want_glyph(unsigned code_point);

// Adds the characters noted since the last call from the system's fonts that have them (looked up with
// fontconfig) to every family and builds `atlas` again; whether it did. A character no font of the system has
// is looked up only once and stays drawn as the fonts' fallback. Call it between frames only, and upload the
// atlas's texture again when it returns true.
bool grow_fonts(ImFontAtlas& atlas);

// Changes whenever the atlas was built again: vertices of texts kept from before are invalid.
std::uint64_t fonts_generation();

// The font of `family` closest to `size` points; the toolkit's default font before `install_fonts`.
ImFont* font(Family family, float size);

// The font id of `size` points in the "bold" family.
inline ImFont* bold(float size) { return font(Family::Bold, size); }

// Sets the toolkit's style to the dark or light look. Runs when the wanted mode changes, not every frame.
void apply(bool dark);

// Whether the style last applied was the dark one (the toolkit's dark-mode flag).
bool dark_mode();

// Seconds the pointer rests on an item before its tooltip shows.
inline constexpr float kTooltipDelay = 0.35f;

// The colour a colour text names: "#RRGGBB", "RRGGBB", "#RGB" and lenient forms; never fails, see theme.cpp.
Rgba hex(std::string_view text);

}  // namespace theme
}  // namespace plenk
