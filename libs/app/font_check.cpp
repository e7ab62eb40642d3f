// Reading a font face the way the GUI toolkit's rasteriser will, before the toolkit is handed it: the toolkit
// stops the program on a face it cannot read. The rasteriser's functions are compiled here privately.
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wshadow"
#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <imstb_truetype.h>
#pragma GCC diagnostic pop

#include "app/system_fonts.hpp"

namespace plenk::system_fonts {

std::vector<char32_t> drawn(std::string_view data, int index, std::span<const char32_t> chars) {
    std::vector<char32_t> out;
    if (data.size() < 12 || index < 0) return out;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const int offset = stbtt_GetFontOffsetForIndex(bytes, index);
    if (offset < 0 || static_cast<std::size_t>(offset) >= data.size()) return out;
    stbtt_fontinfo info;
    if (!stbtt_InitFont(&info, bytes, offset)) return out;
    for (char32_t c : chars) {
        if (stbtt_FindGlyphIndex(&info, static_cast<int>(c)) != 0) out.push_back(c);
    }
    return out;
}

}  // namespace plenk::system_fonts
