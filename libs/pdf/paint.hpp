// A small 2-D painter over a premultiplied RGBA raster, used to burn takeoffs onto page images.
// Paths are in pixels; fills and strokes are anti-aliased with source-over blending; text is drawn
// from the embedded label font.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _cairo_scaled_font cairo_scaled_font_t;

namespace plenk::paint {

// cairo and FreeType, which the painter draws with, are loaded the first time something is painted (any thread;
// others wait). The error names the library or function that could not be loaded; nothing is painted then.
std::expected<void, std::string> libraries();

// Packed 24-bit colour: red in the low byte, then green, then blue.
using Rgb = std::uint32_t;

constexpr Rgb rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return Rgb(r) | (Rgb(g) << 8) | (Rgb(b) << 16);
}
constexpr std::uint8_t red(Rgb c) { return c & 0xff; }
constexpr std::uint8_t green(Rgb c) { return (c >> 8) & 0xff; }
constexpr std::uint8_t blue(Rgb c) { return (c >> 16) & 0xff; }

// Reads the colour texts of items and markups ("#ABC", "#AABBCC", "AABBCCDD"...); unreadable parts give 255.
Rgb parse_color(std::string_view text);

struct Pt {
    float x = 0, y = 0;
};

// A path in pixels: sub-paths of straight and quadratic segments.
class Path {
public:
    void move_to(Pt p);
    void line_to(Pt p);
    void quad_to(Pt control, Pt to);
    void close();
    // Adds the other path's sub-paths to this one (as further sub-paths: even-odd fills make holes of them).
    void append(const Path& other);
    void rect(float x, float y, float w, float h);
    void ellipse(float cx, float cy, float rx, float ry);
    void circle(float cx, float cy, float r) { ellipse(cx, cy, r, r); }
    bool empty() const { return ops_.empty(); }

    enum class Op : std::uint8_t { Move, Line, Quad, Close, Ellipse };
    struct Cmd {
        Op op;
        Pt a, b;  // Ellipse: a = centre, b = radii
    };
    const std::vector<Cmd>& commands() const { return ops_; }

private:
    std::vector<Cmd> ops_;
    Pt current_{};
};

enum class FillRule { EvenOdd, NonZero };

// The drawing surface over an image's own RGBA pixels: they are turned into the rasteriser's premultiplied form in
// place, drawn on, and turned back by `finish` (the pixels must outlive the raster).
class Raster {
public:
    // None when the size is zero or too large, or the buffer is shorter than width * height * 4.
    static std::optional<Raster> over(std::uint8_t* rgba, std::size_t len, int width, int height) {
        return over_rows(rgba, len, width, height, 0, height);
    }
    // The surface over rows [first, first + count) of the image alone. Drawing still takes the whole image's pixel
    // coordinates and gives those rows exactly the pixels that a surface over the whole image would give them, so
    // rasters over separate rows of one image can draw at the same time. None also for rows outside the image.
    static std::optional<Raster> over_rows(std::uint8_t* rgba, std::size_t len, int width, int height, int first,
                                           int count);
    // The same surface over a band of the image held on its own: `rows` holds rows [first, first + count) of a
    // `width` x `height` image (at least width * count * 4 bytes).
    static std::optional<Raster> over_band(std::uint8_t* rows, std::size_t len, int width, int height, int first,
                                           int count);
    Raster(Raster&&) noexcept;
    Raster& operator=(Raster&&) noexcept;
    Raster(const Raster&) = delete;
    Raster& operator=(const Raster&) = delete;
    ~Raster();

    // The whole image's size, also for a raster over some of its rows.
    int width() const { return width_; }
    int height() const { return height_; }
    // True when every pixel of the raster's rows was opaque when it was made.
    bool opaque() const { return opaque_; }

    void fill(const Path& path, Rgb color, float opacity, FillRule rule = FillRule::EvenOdd);
    // Round caps, round joins, miter limit 4; dash lengths are in pixels.
    void stroke(const Path& path, Rgb color, float opacity, float width, const std::vector<float>& dash = {});
    // Strokes `lines` (butt caps, miter 4) clipped to `clip` (even-odd, anti-aliased).
    void stroke_clipped(const Path& lines, const Path& clip, Rgb color, float opacity, float width);
    void fill_clipped(const Path& shapes, const Path& clip, Rgb color, float opacity);
    // Fills the capsule of all points within `r` of the horizontal segment from (x0, y) to (x1, y), anti-aliased,
    // straight into the pixels (badges: the same shape as a rectangle with two round ends, far cheaper).
    void fill_capsule(float x0, float x1, float y, float r, Rgb color, float opacity);
    // Text from the label font; `size` is the distance from descender to ascender in pixels.
    void text(std::string_view utf8, Rgb color, float x, float baseline, float size);
    // Turns the pixels back into straight RGBA; nothing can be drawn afterwards.
    void finish();

private:
    Raster(cairo_surface_t* s, std::uint8_t* pixels, int w, int h, int first, int rows, bool opaque);
    cairo_surface_t* surface_ = nullptr;
    cairo_t* cr_ = nullptr;
    std::uint8_t* pixels_ = nullptr;
    cairo_scaled_font_t* font_ = nullptr;  // the label font at `font_size_`
    float font_size_ = -1;
    cairo_surface_t* mask_ = nullptr;  // coverage of the last text, reused while big enough
    cairo_t* mask_cr_ = nullptr;
    bool opaque_ = true;  // every pixel opaque (drawing never makes an opaque pixel see-through)
    int width_ = 0, height_ = 0;
    int first_ = 0, rows_ = 0;  // the image rows that `pixels_` and the surface hold
};

// The lines of a markup's text: split at line feeds, a carriage return before a line feed dropped, no empty line
// after a final line feed.
std::vector<std::string_view> text_lines(std::string_view text);

// Width of a text at `size` (sum of glyph advances, no kerning).
float text_width(std::string_view utf8, float size);
// The label font's ascender and descender in font units.
float font_ascender();
float font_descender();

}  // namespace plenk::paint
