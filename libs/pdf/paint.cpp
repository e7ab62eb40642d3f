/*
 * Draws antialiased shapes and one embedded label font into a caller's RGBA rows, with cairo
 * wrapped around that memory and no copy made. Opening a Raster turns the pixels of its band into
 * cairo's form in place, the drawing methods work on them in whole-image coordinates, and finish
 * turns them back, so the caller must not read the rows in between. Paths are recorded as plain
 * commands and replayed into the context for each drawing call. Capsules, and text on an image
 * that is not opaque, skip cairo's compositing and write the same memory, so they flush the
 * surface before and mark it dirty after.
 */
#include "pdf/paint.hpp"

#include "core/utf8.hpp"

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

// The font file is linked into the program; its length is the distance between these two symbols.
extern "C" const unsigned char plenk_label_font[];
extern "C" const unsigned char plenk_label_font_end[];

namespace plenk::paint {

namespace {

// Returns -1 for anything that is not a hexadecimal digit, which callers test before using the
// value.
int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The label font, parsed once per process. After set-up only cairo touches the FreeType face (it locks
// the face itself); the character map and advances are copied out so that measuring needs no lock.
struct LabelFont {
    // The library and the face must live as long as cairo_face, since cairo does not take over an
    // FT_Face handed to it.
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    cairo_font_face_t* cairo_face = nullptr;
    // Vertical metrics in font units, with descender negative when the font reaches below its
    // baseline.
    float ascender = 0, descender = 0, units_per_em = 1;
    std::unordered_map<char32_t, unsigned> cmap;
    std::vector<float> advances;  // font units, by glyph index

    // A character the font lacks maps to glyph 0, the font's missing-glyph shape, so it is still
    // drawn and still takes up width.
    unsigned glyph(char32_t c) const {
        auto it = cmap.find(c);
        return it == cmap.end() ? 0u : it->second;
    }
};

// The static's initialiser runs once even when several threads arrive together. The object is not
// deleted, so references to it stay valid until the process ends.
const LabelFont& label_font() {
    static const LabelFont* font = [] {
        auto* f = new LabelFont;
        // FreeType reads from this memory without copying it, which works because the array lasts
        // as long as the program.
        const auto size = static_cast<FT_Long>(plenk_label_font_end - plenk_label_font);
        if (FT_Init_FreeType(&f->library) != 0 ||
            FT_New_Memory_Face(f->library, plenk_label_font, size, 0, &f->face) != 0) {
            std::fputs("the embedded label font cannot be read\n", stderr);
            std::abort();
        }
        f->units_per_em = f->face->units_per_EM;
        f->ascender = f->face->ascender;
        f->descender = f->face->descender;
        // FreeType reports the end of the character map by setting index to 0, which is what stops
        // the loop.
        FT_UInt index = 0;
        for (FT_ULong c = FT_Get_First_Char(f->face, &index); index != 0; c = FT_Get_Next_Char(f->face, c, &index))
            f->cmap.emplace(static_cast<char32_t>(c), index);
        f->advances.resize(static_cast<std::size_t>(f->face->num_glyphs));
        for (FT_Long g = 0; g < f->face->num_glyphs; ++g) {
            // FT_LOAD_NO_SCALE leaves advances in font units, so one table serves every text size.
            // A glyph that fails to load keeps an advance of 0.
            if (FT_Load_Glyph(f->face, static_cast<FT_UInt>(g), FT_LOAD_NO_SCALE) == 0)
                f->advances[static_cast<std::size_t>(g)] = static_cast<float>(f->face->glyph->advance.x);
        }
        f->cairo_face = cairo_ft_font_face_create_for_ft_face(f->face, FT_LOAD_NO_HINTING);
        return f;
    }();
    return *font;
}

void set_source(cairo_t* cr, Rgb c, float opacity) {
    // Paint alpha: the opacity clamped to 0..1, times 255, truncated.
    double a = std::floor(static_cast<double>(std::clamp(opacity, 0.0f, 1.0f)) * 255.0) / 255.0;
    // NaN passes through the clamp and the floor unchanged, so it is turned into fully transparent
    // here. For ordinary values, 0.5 gives 127.5, cut to 127, hence 127/255.
    if (std::isnan(opacity)) a = 0;
    cairo_set_source_rgba(cr, red(c) / 255.0, green(c) / 255.0, blue(c) / 255.0, a);
}

// Replaces the context's current path, so clip and shape have to be emitted one after the other,
// each used up before the next.
void emit(cairo_t* cr, const Path& path) {
    cairo_new_path(cr);
    // Tracks the end of the last segment, because a quadratic's first cubic control point depends
    // on where the curve starts.
    Pt cur{};
    for (const auto& cmd : path.commands()) {
        switch (cmd.op) {
        case Path::Op::Move:
            cairo_move_to(cr, cmd.a.x, cmd.a.y);
            cur = cmd.a;
            break;
        case Path::Op::Line:
            cairo_line_to(cr, cmd.a.x, cmd.a.y);
            cur = cmd.a;
            break;
        case Path::Op::Quad: {
            // Raise the quadratic to a cubic.
            double c1x = cur.x + 2.0 / 3.0 * (cmd.a.x - cur.x), c1y = cur.y + 2.0 / 3.0 * (cmd.a.y - cur.y);
            // From (0, 0) with control (3, 3) and end (6, 0), the two cubic controls become (2, 2)
            // and (4, 2).
            double c2x = cmd.b.x + 2.0 / 3.0 * (cmd.a.x - cmd.b.x), c2y = cmd.b.y + 2.0 / 3.0 * (cmd.a.y - cmd.b.y);
            cairo_curve_to(cr, c1x, c1y, c2x, c2y, cmd.b.x, cmd.b.y);
            cur = cmd.b;
            break;
        }
        case Path::Op::Close:
            cairo_close_path(cr);
            break;
        case Path::Op::Ellipse:
            // A zero radius would make the scale matrix singular and put the context into a
            // lasting error state.
            if (cmd.b.x > 0 && cmd.b.y > 0) {
                // Without a new sub-path, cairo would join the previous point to the start of the
                // arc with a line.
                cairo_new_sub_path(cr);
                cairo_save(cr);
                cairo_translate(cr, cmd.a.x, cmd.a.y);
                cairo_scale(cr, cmd.b.x, cmd.b.y);
                cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
                // The path survives the restore, as cairo does not save it with the state. Undoing
                // the scale here keeps a later stroke's width even all round the ellipse.
                cairo_restore(cr);
                cairo_close_path(cr);
            }
            break;
        }
    }
}


// Swaps the first and third byte of every pixel (RGBA <-> the rasteriser's little-endian 0xAARRGGBB) in one
// branch-free pass; true when some pixel is not opaque.
bool swap_red_blue(std::uint8_t* px, std::size_t n) {
    // ANDing the words together keeps the top byte at 0xff only if each alpha is 255, which finds
    // transparency without a branch per pixel.
    std::uint32_t alpha_and = 0xffffffffu;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t w;
        std::memcpy(&w, px + i * 4, 4);
        alpha_and &= w;
        // Bytes 11 22 33 ff (hex) load as 0xff332211 and become 0xff112233. The swap is its own
        // inverse, so the same function serves both directions.
        w = (w & 0xff00ff00u) | ((w & 0xffu) << 16) | ((w >> 16) & 0xffu);
        std::memcpy(px + i * 4, &w, 4);
    }
    return (alpha_and >> 24) != 0xffu;
}

// Premultiplies the colour of the pixels that are not opaque (words 0xAARRGGBB).
void premultiply(std::uint8_t* px, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t w;
        std::memcpy(&w, px + i * 4, 4);
        const std::uint32_t a = w >> 24;
        if (a == 255) continue;
        // Rounds to nearest: a channel of 200 at alpha 128 gives (25600 + 127) / 255 = 100.
        auto pm = [a](std::uint32_t v) { return (v * a + 127) / 255; };
        w = (a << 24) | (pm((w >> 16) & 0xff) << 16) | (pm((w >> 8) & 0xff) << 8) | pm(w & 0xff);
        std::memcpy(px + i * 4, &w, 4);
    }
}

// Undoes the premultiplication of the pixels that are not opaque (bytes R G B A).
void unpremultiply(std::uint8_t* px, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t* p = px + i * 4;
        const std::uint32_t a = p[3];
        if (a == 255) continue;
        // The division cannot restore what rounding lost: 100 at alpha 128 gives (25500 + 64) /
        // 128 = 199, where 200 went in. A channel above its alpha is capped at 255, and fully
        // transparent pixels come back as black.
        for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(a == 0 ? 0u : std::min(255u, (p[c] * 255u + a / 2) / a));
    }
}

// Source-over of one colour at 8-bit alpha a8 onto n premultiplied pixels (words 0xAARRGGBB): every channel becomes
// (src * a8 + dst * (255 - a8) + 128) / 255 rounded as (x + (x >> 8)) >> 8. The sums stay below 2^16, so eight
// channels at a time go through 16-bit lanes with the same result.
void blend_run(std::uint32_t* px, int n, Rgb color, std::uint32_t a8) {
    const std::uint32_t inv = 255 - a8;
    // Source terms with the rounding constant included, in the byte order of the word from the low
    // end: blue, green, red, alpha. The alpha source is 255, so an opaque destination stays
    // opaque.
    const std::uint32_t add[4] = {blue(color) * a8 + 128, green(color) * a8 + 128, red(color) * a8 + 128,
                                  255 * a8 + 128};
    int i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    // The casts to short only keep the low 16 bits. The largest sum is 255 * 255 + 128 = 65153,
    // and adding its own high byte gives 65407, so the lanes do not wrap and the logical shifts
    // read them as unsigned.
    const __m128i times = _mm_set1_epi16(static_cast<short>(inv));
    const __m128i plus = _mm_setr_epi16(static_cast<short>(add[0]), static_cast<short>(add[1]),
                                        static_cast<short>(add[2]), static_cast<short>(add[3]),
                                        static_cast<short>(add[0]), static_cast<short>(add[1]),
                                        static_cast<short>(add[2]), static_cast<short>(add[3]));
    auto mix = [&](__m128i v) {
        v = _mm_add_epi16(_mm_mullo_epi16(v, times), plus);
        return _mm_srli_epi16(_mm_add_epi16(v, _mm_srli_epi16(v, 8)), 8);
    };
    // The run may start at any pixel, hence the unaligned load and store. Up to three leftover
    // pixels fall to the loop below, which does the whole run where SSE2 is absent.
    for (; i + 4 <= n; i += 4) {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + i));
        const __m128i lo = mix(_mm_unpacklo_epi8(p, zero)), hi = mix(_mm_unpackhi_epi8(p, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(px + i), _mm_packus_epi16(lo, hi));
    }
#endif
    for (; i < n; ++i) {
        std::uint32_t out = 0;
        for (int c = 0; c < 4; ++c) {
            // With source 200, destination 100 and a8 128, x is 25600 + 12700 + 128 = 38428, and
            // (38428 + 150) >> 8 gives 150.
            const std::uint32_t x = add[c] + ((px[i] >> (8 * c)) & 0xff) * inv;
            out |= ((x + (x >> 8)) >> 8) << (8 * c);
        }
        px[i] = out;
    }
}

}  // namespace

// Each channel starts at 255 and is replaced only by valid digits, so empty text gives white and
// "12" gives 18, 255, 255. Digits after the third pair are ignored.
Rgb parse_color(std::string_view text) {
    while (!text.empty() && text.front() == '#') text.remove_prefix(1);
    std::uint8_t ch[3] = {255, 255, 255};
    if (text.size() == 3) {
        for (int i = 0; i < 3; ++i) {
            int d = hex_digit(static_cast<unsigned char>(text[static_cast<std::size_t>(i)]));
            // Multiplying by 17 doubles the digit: 8 becomes 0x88, so "f80" means 255, 136, 0.
            if (d >= 0) ch[i] = static_cast<std::uint8_t>(d * 17);
        }
    } else {
        for (std::size_t i = 0; i < 3; ++i) {
            // A pair that is missing, cuts a multi-byte character or is not hexadecimal gives 255.
            if (2 * i + 2 > text.size()) break;
            int hi = hex_digit(static_cast<unsigned char>(text[2 * i]));
            int lo = hex_digit(static_cast<unsigned char>(text[2 * i + 1]));
            if (hi >= 0 && lo >= 0) ch[i] = static_cast<std::uint8_t>(hi * 16 + lo);
        }
    }
    return rgb(ch[0], ch[1], ch[2]);
}

void Path::move_to(Pt p) {
    ops_.push_back({Op::Move, p, {}});
    current_ = p;
}
void Path::line_to(Pt p) {
    // A line needs a starting point, so on an empty path it only sets one.
    if (ops_.empty()) return move_to(p);
    ops_.push_back({Op::Line, p, {}});
    current_ = p;
}
void Path::quad_to(Pt control, Pt to) {
    // On an empty path the curve starts at its own control point.
    if (ops_.empty()) move_to(control);
    ops_.push_back({Op::Quad, control, to});
    current_ = to;
}
void Path::close() {
    if (!ops_.empty()) ops_.push_back({Op::Close, {}, {}});
}
void Path::append(const Path& other) {
    ops_.insert(ops_.end(), other.ops_.begin(), other.ops_.end());
    current_ = other.current_;
}

// The corners run the same way round for any positive w and h, so under the winding rule
// overlapping rectangles add up; cutting a hole with one takes the even-odd rule.
void Path::rect(float x, float y, float w, float h) {
    move_to({x, y});
    line_to({x + w, y});
    line_to({x + w, y + h});
    line_to({x, y + h});
    close();
}
// Here the command's first point holds the centre and its second the two radii, which is how emit
// reads them.
void Path::ellipse(float cx, float cy, float rx, float ry) { ops_.push_back({Op::Ellipse, {cx, cy}, {rx, ry}}); }

// Takes over the reference to s, while the pixels remain the caller's and must outlive the
// surface. height is that of the whole image; rows counts only those present in memory, starting
// at row first.
Raster::Raster(cairo_surface_t* s, std::uint8_t* pixels, int w, int h, int first, int rows, bool opaque)
    : surface_(s), cr_(cairo_create(s)), pixels_(pixels), opaque_(opaque), width_(w), height_(h), first_(first),
      rows_(rows) {
    cairo_set_antialias(cr_, CAIRO_ANTIALIAS_GRAY);
    // Curves are flattened into lines that may stray up to a quarter of a pixel from the true
    // shape.
    cairo_set_tolerance(cr_, 0.25);
    // Whole-image coordinates: the rasteriser moves them by whole rows in double precision, which shifts its fixed-point
    // coordinates by exact multiples of a pixel, so every row comes out as on a surface over the whole image.
    if (first != 0) cairo_translate(cr_, 0, -first);
}

// The source's pointers are nulled so that its destructor releases nothing that now belongs to the
// new object.
Raster::Raster(Raster&& o) noexcept
    : surface_(std::exchange(o.surface_, nullptr)), cr_(std::exchange(o.cr_, nullptr)),
      pixels_(std::exchange(o.pixels_, nullptr)), font_(std::exchange(o.font_, nullptr)), font_size_(o.font_size_),
      mask_(std::exchange(o.mask_, nullptr)), mask_cr_(std::exchange(o.mask_cr_, nullptr)), opaque_(o.opaque_),
      width_(o.width_), height_(o.height_), first_(o.first_), rows_(o.rows_) {}

Raster& Raster::operator=(Raster&& o) noexcept {
    // On self-assignment the destructor would release the very objects about to be taken over.
    if (this != &o) {
        this->~Raster();
        surface_ = std::exchange(o.surface_, nullptr);
        cr_ = std::exchange(o.cr_, nullptr);
        pixels_ = std::exchange(o.pixels_, nullptr);
        font_ = std::exchange(o.font_, nullptr);
        font_size_ = o.font_size_;
        mask_ = std::exchange(o.mask_, nullptr);
        mask_cr_ = std::exchange(o.mask_cr_, nullptr);
        opaque_ = o.opaque_;
        width_ = o.width_;
        height_ = o.height_;
        first_ = o.first_;
        rows_ = o.rows_;
    }
    return *this;
}

// After finish or a move the pointers concerned are null and skipped. The pixels are not converted
// back here: finish has to be called for that.
Raster::~Raster() {
    if (mask_cr_) cairo_destroy(mask_cr_);
    if (mask_) cairo_surface_destroy(mask_);
    if (font_) cairo_scaled_font_destroy(font_);
    if (cr_) cairo_destroy(cr_);
    if (surface_) cairo_surface_destroy(surface_);
}

// The rasteriser's pixels are 32-bit words 0xAARRGGBB with premultiplied colour; ours are bytes R, G, B, A.
std::optional<Raster> Raster::over_rows(std::uint8_t* rgba, std::size_t len, int width, int height, int first,
                                        int count) {
    if (width <= 0 || height <= 0 || width > 32767 || height > 32767) return std::nullopt;
    // Written as a subtraction because first + count could overflow an int.
    if (first < 0 || count <= 0 || first > height - count) return std::nullopt;
    if (len < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) return std::nullopt;
    // rgba points at row 0 of the whole image, whereas over_band expects a pointer to the band's
    // first row. Pixels outside the band are not touched.
    const std::size_t skip = static_cast<std::size_t>(first) * static_cast<std::size_t>(width) * 4;
    return over_band(rgba + skip, len - skip, width, height, first, count);
}

std::optional<Raster> Raster::over_band(std::uint8_t* rows, std::size_t len, int width, int height, int first,
                                        int count) {
    if (width <= 0 || height <= 0 || width > 32767 || height > 32767) return std::nullopt;
    if (first < 0 || count <= 0 || first > height - count) return std::nullopt;
    if (len < static_cast<std::size_t>(width) * static_cast<std::size_t>(count) * 4) return std::nullopt;
    // cairo must accept rows packed without padding, as the caller's rows are wrapped where they
    // lie.
    if (cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width) != width * 4) return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(count);
    const bool see_through = swap_red_blue(rows, n);
    if (see_through) premultiply(rows, n);
    cairo_surface_t* s = cairo_image_surface_create_for_data(rows, CAIRO_FORMAT_ARGB32, width, count, width * 4);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        // On failure cairo returns an error surface rather than null, and it is released like any
        // other.
        cairo_surface_destroy(s);
        return std::nullopt;
    }
    // The opaque flag is settled once, from the pixels as they came in. It stays true because
    // source-over onto an opaque pixel leaves it opaque.
    return Raster(s, rows, width, height, first, count, !see_through);
}

// A second call returns at once, as surface_ is null by then. Pending drawing must be flushed and
// the surface released before the bytes are rearranged under it.
void Raster::finish() {
    if (!surface_) return;
    cairo_destroy(std::exchange(cr_, nullptr));
    cairo_surface_flush(surface_);
    cairo_surface_destroy(std::exchange(surface_, nullptr));
    const std::size_t n = static_cast<std::size_t>(width_) * static_cast<std::size_t>(rows_);
    // The swap reports whether some pixel is not opaque, so a fully opaque band skips the second
    // pass.
    if (swap_red_blue(pixels_, n)) unpremultiply(pixels_, n);
}

void Raster::fill(const Path& path, Rgb color, float opacity, FillRule rule) {
    if (path.empty()) return;
    emit(cr_, path);
    // The rule stays set in the context between calls, so it is set again for each fill.
    cairo_set_fill_rule(cr_, rule == FillRule::EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    set_source(cr_, color, opacity);
    cairo_fill(cr_);
}

// Fills the points within r of the horizontal segment from x0 to x1 at height y: a bar with round
// ends, or a disc when x0 equals x1. Coverage is worked out per pixel here instead of through a
// cairo path.
void Raster::fill_capsule(float x0, float x1, float y, float r, Rgb color, float opacity) {
    if (!(r > 0) || !std::isfinite(x0) || !std::isfinite(x1) || !std::isfinite(y) || !std::isfinite(r)) return;
    if (x1 < x0) std::swap(x0, x1);
    // The box takes a pixel of margin for the soft edge, then is cut to the columns of the image
    // and the rows this raster holds.
    const int left = std::max(0, static_cast<int>(std::floor(x0 - r - 1)));
    const int right = std::min(width_ - 1, static_cast<int>(std::ceil(x1 + r + 1)));
    const int top = std::max(first_, static_cast<int>(std::floor(y - r - 1)));
    const int bottom = std::min(first_ + rows_ - 1, static_cast<int>(std::ceil(y + r + 1)));
    if (left > right || top > bottom) return;
    // Cuts the opacity to whole 255ths as set_source does, so capsules and paths of equal opacity
    // match.
    const float alpha = std::isnan(opacity) ? 0.0f : std::floor(std::clamp(opacity, 0.0f, 1.0f) * 255.0f) / 255.0f;
    cairo_surface_flush(surface_);
    // Source-over of the colour at 8-bit alpha a8 onto one premultiplied pixel.
    auto blend = [color](std::uint32_t d, std::uint32_t a8) {
        const std::uint32_t inv = 255 - a8;
        auto mix = [a8, inv](std::uint32_t dst, std::uint32_t src) {
            const std::uint32_t x = src * a8 + dst * inv + 128;
            return (x + (x >> 8)) >> 8;  // x / 255, rounded
        };
        return (mix(d >> 24, 255) << 24) | (mix((d >> 16) & 0xff, red(color)) << 16) |
               (mix((d >> 8) & 0xff, green(color)) << 8) | mix(d & 0xff, blue(color));
    };
    const auto solid_a8 = static_cast<std::uint32_t>(alpha * 255.0f + 0.5f);
    for (int py = top; py <= bottom; ++py) {
        auto* row = reinterpret_cast<std::uint32_t*>(pixels_ + static_cast<std::size_t>(py - first_) * width_ * 4);
        const float dy = static_cast<float>(py) + 0.5f - y;
        // Pixels whose centres lie at least half a pixel inside the edge are fully covered.
        const float inner = r - 0.5f;
        const float half = inner > std::abs(dy) ? std::sqrt(inner * inner - dy * dy) : -1.0f;
        // An empty run by default: in rows with no fully covered pixel the first edge loop then
        // takes the whole span and the last loop finds nothing.
        int solid_first = right + 1, solid_last = right;
        if (half >= 0) {
            // With x0 = 20, x1 = 30, y = 10 and r = 5, row 10 has dy = 0.5 and half = 4.47, so the
            // solid run goes from pixel 16 to pixel 33.
            solid_first = std::max(left, static_cast<int>(std::ceil(x0 - half - 0.5f)));
            solid_last = std::min(right, static_cast<int>(std::floor(x1 + half - 0.5f)));
        }
        auto edge = [&](int px) {
            const float centre = static_cast<float>(px) + 0.5f;
            // Zero between the two ends, so there only the vertical distance counts; beyond them
            // the distance is to the nearer end, which rounds the caps. A pixel centre exactly on
            // the edge gets coverage 0.5.
            const float dx = centre - std::clamp(centre, x0, x1);
            // Coverage from the distance to the shape's edge, one pixel wide.
            const float coverage = std::clamp(r - std::sqrt(dx * dx + dy * dy) + 0.5f, 0.0f, 1.0f);
            if (coverage > 0) row[px] = blend(row[px], static_cast<std::uint32_t>(alpha * coverage * 255.0f + 0.5f));
        };
        // Pixels a pixel or more beyond the shape's edge get no coverage: only those nearer are looked at.
        const float outer = (r + 1.5f) * (r + 1.5f) - dy * dy;
        if (outer <= 0) continue;
        const float reach = std::sqrt(outer);
        const int edge_first = std::max(left, static_cast<int>(std::floor(x0 - reach)) - 1);
        const int edge_last = std::min(right, static_cast<int>(std::ceil(x1 + reach)) + 1);
        // In the same example, in a wide enough image, pixels 14 and 15 are edge, 16 to 33 solid
        // and 34 to 36 edge.
        for (int px = edge_first; px < std::min(solid_first, edge_last + 1); ++px) edge(px);
        if (solid_first <= solid_last) blend_run(row + solid_first, solid_last - solid_first + 1, color, solid_a8);
        // Starting past both solid_last and solid_first keeps the two edge loops apart even when
        // the run is empty; a pixel blended twice would get the opacity twice.
        for (int px = std::max(solid_last + 1, std::max(solid_first, edge_first)); px <= edge_last; ++px) edge(px);
    }
    // The surface begins at row first_, so the row is shifted from whole-image to surface
    // coordinates.
    cairo_surface_mark_dirty_rectangle(surface_, left, top - first_, right - left + 1, bottom - top + 1);
}

void Raster::stroke(const Path& path, Rgb color, float opacity, float width, const std::vector<float>& dash) {
    // Testing for "not greater than zero" also turns away a NaN width.
    if (path.empty() || !(width > 0) || !std::isfinite(width)) return;
    emit(cr_, path);
    cairo_set_line_width(cr_, width);
    cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
    cairo_set_miter_limit(cr_, 4);
    if (!dash.empty()) {
        // cairo rejects a negative length or a pattern of zeros only, and the context then stays
        // in an error state that stops later drawing.
        std::vector<double> d(dash.begin(), dash.end());
        cairo_set_dash(cr_, d.data(), static_cast<int>(d.size()), 0);
    } else {
        cairo_set_dash(cr_, nullptr, 0, 0);
    }
    set_source(cr_, color, opacity);
    cairo_stroke(cr_);
    cairo_set_dash(cr_, nullptr, 0, 0);
}

void Raster::stroke_clipped(const Path& lines, const Path& clip, Rgb color, float opacity, float width) {
    if (lines.empty() || clip.empty()) return;
    // A cairo clip can only shrink, so the restore at the end is what lifts it; it also puts back
    // the line settings changed here.
    cairo_save(cr_);
    emit(cr_, clip);
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
    // Clipping uses up the path, which leaves the context free for the lines.
    cairo_clip(cr_);
    emit(cr_, lines);
    cairo_set_line_width(cr_, width);
    cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr_, CAIRO_LINE_JOIN_MITER);
    cairo_set_miter_limit(cr_, 4);
    cairo_set_dash(cr_, nullptr, 0, 0);
    set_source(cr_, color, opacity);
    cairo_stroke(cr_);
    cairo_restore(cr_);
}

void Raster::fill_clipped(const Path& shapes, const Path& clip, Rgb color, float opacity) {
    if (shapes.empty() || clip.empty()) return;
    cairo_save(cr_);
    emit(cr_, clip);
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_clip(cr_);
    emit(cr_, shapes);
    // The clip is even-odd, so shapes nested in it leave holes, while the shapes themselves use
    // the winding rule: those that overlap in the same direction fill as one area, painted once.
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
    set_source(cr_, color, opacity);
    cairo_fill(cr_);
    cairo_restore(cr_);
}

void Raster::text(std::string_view utf8, Rgb color, float x, float baseline, float size) {
    const LabelFont& f = label_font();
    if (!(size > 0) || !std::isfinite(size)) return;
    // size is the height from ascender to descender, not the em. With 900, -300 and 1000 units per
    // em, size 12 gives scale 0.01 and an em of 10 pixels.
    const float scale = size / (f.ascender - f.descender);  // pixels per font unit
    auto chars = utf8::decode(utf8);
    std::vector<cairo_glyph_t> glyphs;
    glyphs.reserve(chars.size());
    double pen = x;
    for (char32_t c : chars) {
        unsigned g = f.glyph(c);
        glyphs.push_back({g, pen, baseline});
        // Positions come from the copied advances alone, without kerning, by the same sum as
        // text_width, so measured and drawn text agree.
        pen += (g < f.advances.size() ? f.advances[g] : 0.0f) * scale;
    }
    if (glyphs.empty()) return;
    // Labels come in a few sizes: keep the scaled font of the last size instead of looking it up per text.
    if (size != font_size_ || !font_) {
        if (font_) cairo_scaled_font_destroy(font_);
        cairo_matrix_t font_matrix, ctm;
        const double em = static_cast<double>(scale) * f.units_per_em;
        cairo_matrix_init_scale(&font_matrix, em, em);
        // An identity matrix suits both contexts the font is used with, as they only translate.
        cairo_matrix_init_identity(&ctm);
        cairo_font_options_t* opts = cairo_font_options_create();
        cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
        // Metrics hinting would round advances to whole pixels and part them from the unrounded
        // table.
        cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_antialias(opts, CAIRO_ANTIALIAS_GRAY);
        font_ = cairo_scaled_font_create(f.cairo_face, &font_matrix, &ctm, opts);
        cairo_font_options_destroy(opts);
        font_size_ = size;
    }
    cairo_set_scaled_font(cr_, font_);
    // Every covered pixel takes old + coverage * (colour - old) and becomes opaque. On an opaque image that is
    // plain source-over; otherwise the glyphs' coverage goes into a mask over their ink box and is blended here.
    if (opaque_) {
        set_source(cr_, color, 1.0f);
        cairo_show_glyphs(cr_, glyphs.data(), static_cast<int>(glyphs.size()));
        return;
    }
    cairo_text_extents_t ext;
    cairo_scaled_font_glyph_extents(font_, glyphs.data(), static_cast<int>(glyphs.size()), &ext);
    // Text without ink, such as spaces alone, ends here.
    if (!std::isfinite(ext.x_bearing) || !std::isfinite(ext.y_bearing) || !(ext.width > 0) || !(ext.height > 0)) return;
    // The extents are relative to the first glyph's origin.
    const double ink_x = x + ext.x_bearing, ink_y = baseline + ext.y_bearing;
    // One pixel of margin catches antialiased fringes. The box is clamped to the whole image and
    // cut to this raster's rows only when blending.
    const double left = std::max(std::floor(ink_x) - 1, 0.0);
    const double top = std::max(std::floor(ink_y) - 1, 0.0);
    const double right = std::min(std::ceil(ink_x + ext.width) + 1, static_cast<double>(width_));
    const double bottom = std::min(std::ceil(ink_y + ext.height) + 1, static_cast<double>(height_));
    if (!(right > left) || !(bottom > top)) return;
    const int mx = static_cast<int>(left), my = static_cast<int>(top);
    const int mw = static_cast<int>(right - left), mh = static_cast<int>(bottom - top);
    if (!mask_ || cairo_image_surface_get_width(mask_) < mw || cairo_image_surface_get_height(mask_) < mh) {
        // Each side keeps the larger of its old and new size, so the mask only grows and soon
        // serves later texts without being created again.
        const int cw = mask_ ? std::max(mw, cairo_image_surface_get_width(mask_)) : mw;
        const int chh = mask_ ? std::max(mh, cairo_image_surface_get_height(mask_)) : mh;
        if (mask_cr_) cairo_destroy(mask_cr_);
        if (mask_) cairo_surface_destroy(mask_);
        mask_ = cairo_image_surface_create(CAIRO_FORMAT_A8, cw, chh);
        mask_cr_ = cairo_create(mask_);
        cairo_set_source_rgba(mask_cr_, 0, 0, 0, 1);
    }
    cairo_surface_t* mask = mask_;
    if (cairo_surface_status(mask) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(mask);
        {
            unsigned char* m = cairo_image_surface_get_data(mask);
            const int stride = cairo_image_surface_get_stride(mask);
            // Only the part this text uses is cleared; the rest may hold older glyphs and is not
            // read.
            for (int y = 0; y < mh; ++y) std::memset(m + static_cast<std::size_t>(y) * stride, 0, static_cast<std::size_t>(mw));
            cairo_surface_mark_dirty_rectangle(mask, 0, 0, mw, mh);
        }
        // The context is kept from text to text, so without this reset the translations would add
        // up.
        cairo_identity_matrix(mask_cr_);
        cairo_translate(mask_cr_, -mx, -my);
        cairo_set_scaled_font(mask_cr_, font_);
        cairo_show_glyphs(mask_cr_, glyphs.data(), static_cast<int>(glyphs.size()));
        cairo_surface_flush(mask);
        // cairo's pending drawing must reach the memory before the pixels are read and changed
        // directly.
        cairo_surface_flush(surface_);
        const unsigned char* cov = cairo_image_surface_get_data(mask);
        const int cov_stride = cairo_image_surface_get_stride(mask);
        const std::uint32_t src[3] = {blue(color), green(color), red(color)};  // bytes of 0xAARRGGBB, low first
        // The mask covers the text's ink on the whole image; only this raster's rows of it are blended.
        const int from = std::max(0, first_ - my), to = std::min(mh, first_ + rows_ - my);
        // y counts rows of the mask; the image row is my + y, and subtracting first_ gives the row
        // in memory.
        for (int y = from; y < to; ++y) {
            auto* row =
                reinterpret_cast<std::uint32_t*>(pixels_ + static_cast<std::size_t>(my + y - first_) * width_ * 4) + mx;
            const unsigned char* c = cov + static_cast<std::size_t>(y) * cov_stride;
            for (int i = 0; i < mw; ++i) {
                const std::uint32_t k = c[i];
                if (k == 0) continue;
                const std::uint32_t w = row[i], a = w >> 24;
                std::uint32_t out = 0xff000000u;
                for (int ch = 0; ch < 3; ++ch) {
                    std::uint32_t old = (w >> (8 * ch)) & 0xff;  // premultiplied unless opaque
                    // The result is opaque, so the old colour is needed unmultiplied. A fully
                    // transparent pixel counts as black: white text at coverage 128 over it gives
                    // (255 * 128 + 127) / 255 = 128.
                    if (a != 255) old = a == 0 ? 0 : std::min(255u, (old * 255 + a / 2) / a);
                    // old + k/255 * (src - old), rounded
                    const std::uint32_t v = (old * (255 - k) + src[ch] * k + 127) / 255;
                    out |= v << (8 * ch);
                }
                row[i] = out;
            }
        }
        if (to > from) cairo_surface_mark_dirty_rectangle(surface_, mx, my + from - first_, mw, to - from);
    }
}

// The lines are views into text and are valid only as long as its characters are. "a\r\n\nb\n"
// gives "a", an empty line and "b": a final newline adds no line, and a carriage return is dropped
// only before a newline.
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// Measures from the copied tables without touching the FreeType face. Newlines get no special
// treatment, so text of several lines has to be split first.
float text_width(std::string_view utf8, float size) {
    const LabelFont& f = label_font();
    const float scale = size / (f.ascender - f.descender);
    float w = 0;
    for (char32_t c : utf8::decode(utf8)) {
        unsigned g = f.glyph(c);
        w += (g < f.advances.size() ? f.advances[g] : 0.0f) * scale;
    }
    return w;
}

// In font units, not pixels: multiply by size / (ascender - descender) to place a baseline for
// text of a given size.
float font_ascender() { return label_font().ascender; }
float font_descender() { return label_font().descender; }

}  // namespace plenk::paint
