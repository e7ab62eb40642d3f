#include "app/system_fonts.hpp"

#include <fontconfig/fontconfig.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cstring>
#include <memory>

namespace plenk::system_fonts {

namespace {

struct PatternFree {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct CharSetFree {
    void operator()(FcCharSet* c) const { FcCharSetDestroy(c); }
};
struct FontSetFree {
    void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};

// Font formats the toolkit's rasteriser reads.
bool readable_format(FcPattern* font) {
    FcChar8* format = nullptr;
    if (FcPatternGetString(font, FC_FONTFORMAT, 0, &format) != FcResultMatch || !format) return false;
    const char* f = reinterpret_cast<const char*>(format);
    return std::strcmp(f, "TrueType") == 0 || std::strcmp(f, "CFF") == 0;
}

// Loads fontconfig's configuration once; whether there is one. fontconfig keeps it for the life of the process,
// partly behind offsets into its cache files that a leak checker cannot follow, so a sanitizer build does not count
// what is allocated here (what the calls below create is freed as usual, and checked).
bool configured() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler kept_for_the_process;
#endif
    return FcInit() == FcTrue;
}

}  // namespace

std::vector<Face> covering(std::span<const char32_t> chars) {
    std::vector<Face> faces;
    if (chars.empty() || !configured()) return faces;
    std::unique_ptr<FcCharSet, CharSetFree> wanted(FcCharSetCreate());
    for (char32_t c : chars) FcCharSetAddChar(wanted.get(), static_cast<FcChar32>(c));
    std::unique_ptr<FcPattern, PatternFree> pattern(FcPatternCreate());
    if (!wanted || !pattern) return faces;
    FcPatternAddCharSet(pattern.get(), FC_CHARSET, wanted.get());
    FcPatternAddBool(pattern.get(), FC_SCALABLE, FcTrue);
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    // Trimmed: a font that adds no character to those before it is left out.
    std::unique_ptr<FcFontSet, FontSetFree> sorted(FcFontSort(nullptr, pattern.get(), FcTrue, nullptr, &result));
    if (!sorted) return faces;
    std::vector<char32_t> left(chars.begin(), chars.end());
    for (int i = 0; i < sorted->nfont && !left.empty(); ++i) {
        FcPattern* font = sorted->fonts[i];
        FcChar8* file = nullptr;
        FcCharSet* has = nullptr;
        FcBool scalable = FcFalse;
        int index = 0;
        if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || !file) continue;
        if (FcPatternGetCharSet(font, FC_CHARSET, 0, &has) != FcResultMatch || !has) continue;
        if (FcPatternGetBool(font, FC_SCALABLE, 0, &scalable) == FcResultMatch && !scalable) continue;
        if (!readable_format(font)) continue;
        FcPatternGetInteger(font, FC_INDEX, 0, &index);
        Face face{.file = reinterpret_cast<const char*>(file), .index = index, .chars = {}};
        std::erase_if(left, [&](char32_t c) {
            if (!FcCharSetHasChar(has, static_cast<FcChar32>(c))) return false;
            face.chars.push_back(c);
            return true;
        });
        if (!face.chars.empty()) faces.push_back(std::move(face));
    }
    return faces;
}

}  // namespace plenk::system_fonts
