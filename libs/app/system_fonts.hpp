// The fonts installed on the system, found through fontconfig: which of them draw the characters the
// program's own fonts lack.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace plenk::system_fonts {

// A face of a font file (a collection holds several) and the characters it is chosen for.
struct Face {
    std::filesystem::path file;
    int index = 0;
    std::vector<char32_t> chars;
};

// The scalable TrueType or OpenType faces of the system that draw `chars`, best match first; each character
// goes to the first face that has it, and characters no face has are left out. Empty without fontconfig's
// configuration or without such fonts.
std::vector<Face> covering(std::span<const char32_t> chars);

// Those of `chars` that face `index` of the font file `data` draws, read as the GUI toolkit reads fonts; none
// when it cannot read the face at all.
std::vector<char32_t> drawn(std::string_view data, int index, std::span<const char32_t> chars);

}  // namespace plenk::system_fonts
