/*
 * Hands out the fonts and the window icon as spans over byte arrays linked into the program, so
 * callers need no file access and nothing is copied. Each accessor passes a start symbol and its
 * matching end symbol to one helper, which turns the pair into a pointer and a length. The bytes
 * have static storage, so a span stays valid while the program runs.
 */
#include "app/resources.hpp"

#include <cstddef>

// Bytes compiled in by the build (plenk_embed); Inter SemiBold is the label font that plenk-pdf embeds.
extern "C" {
extern const unsigned char plenk_res_inter_regular[], plenk_res_inter_regular_end[];
extern const unsigned char plenk_res_inter_medium[], plenk_res_inter_medium_end[];
extern const unsigned char plenk_label_font[], plenk_label_font_end[];
extern const unsigned char plenk_res_inter_bold[], plenk_res_inter_bold_end[];
extern const unsigned char plenk_res_lucide[], plenk_res_lucide_end[];
extern const unsigned char plenk_res_window_icon[], plenk_res_window_icon_end[];
}

namespace plenk::resources {

namespace {
// `e` points one past the last byte, so ten bytes give e - b = 10. Both pointers must belong to
// the same resource.
std::span<const unsigned char> span(const unsigned char* b, const unsigned char* e) {
    return {b, static_cast<std::size_t>(e - b)};
}
}  // namespace

std::span<const unsigned char> inter_regular() { return span(plenk_res_inter_regular, plenk_res_inter_regular_end); }
std::span<const unsigned char> inter_medium() { return span(plenk_res_inter_medium, plenk_res_inter_medium_end); }
std::span<const unsigned char> inter_semibold() { return span(plenk_label_font, plenk_label_font_end); }
std::span<const unsigned char> inter_bold() { return span(plenk_res_inter_bold, plenk_res_inter_bold_end); }
std::span<const unsigned char> lucide() { return span(plenk_res_lucide, plenk_res_lucide_end); }
std::span<const unsigned char> window_icon_png() { return span(plenk_res_window_icon, plenk_res_window_icon_end); }

}  // namespace plenk::resources
