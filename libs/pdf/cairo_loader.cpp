// The painter's libraries, cairo and FreeType, loaded the first time something is painted rather than when a program
// starts: with the display libraries cairo brings they take about 2 ms and 2 MB to load, which every plenk command
// would pay, also one that only reads a drawing. The functions the painter calls are defined here as their headers
// declare them; each passes the call on to the loaded library.
#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include "core/lazy_library.hpp"
#include "pdf/paint.hpp"

namespace {
// constinit makes the compiler refuse any constructor that would have to run at program start, so
// the loader object costs nothing at startup and is ready even for code that runs before main. It
// does not make the object const, and load() is called on it below. The name carries the major
// version, 2, which has to fit the cairo headers included above.
constinit plenk::LazyLibrary kCairo("libcairo.so.2");
// A face opened by FT_New_Memory_Face is handed on to cairo_ft_font_face_create_for_ft_face, so
// cairo and the calls made here must work on the same FreeType. An FT_Face made by another copy of
// the library would not do.
constinit plenk::LazyLibrary kFreeType("libfreetype.so.6");
}  // namespace

// Loads both libraries and gives the first failure as text. Most functions below return void and
// keep the signatures of their headers, so they have no room for such a text; a caller that wants
// to report a missing library has to ask here before it paints.
std::expected<void, std::string> plenk::paint::libraries() {
    // When cairo can't be loaded its error goes back unchanged, and FreeType is not tried.
    if (auto cairo = kCairo.load(); !cairo) return cairo;
    return kFreeType.load();
}

// The parameter list and the argument list each stand in parentheses, so that their commas don't
// split them into further macro arguments. For cairo_line_to these are (cairo_t* cr, double x,
// double y) and (cr, x, y): the same names in the same order, once with their types and once
// without.
#define CAIRO(ret, name, params, args) PLENK_LAZY_FUNCTION(kCairo, ret, name, params, args)
// The macro is chosen by the library that exports the function, not by its parameter types:
// cairo_ft_font_face_create_for_ft_face takes an FT_Face but belongs to cairo, so it stands under
// CAIRO.
#define FREETYPE(ret, name, params, args) PLENK_LAZY_FUNCTION(kFreeType, ret, name, params, args)

// Each definition has to repeat the parameter types of the header exactly. Only then does it
// define the function declared there, with its C linkage; with another type C++ could take it for
// an overload. The order of the arguments needs the same care: xc, yc, radius and the two angles
// are all doubles, so two of them swapped would still compile.
CAIRO(void, cairo_arc, (cairo_t* cr, double xc, double yc, double radius, double angle1, double angle2),
      (cr, xc, yc, radius, angle1, angle2))
CAIRO(void, cairo_clip, (cairo_t* cr), (cr))
CAIRO(void, cairo_close_path, (cairo_t* cr), (cr))
CAIRO(cairo_t*, cairo_create, (cairo_surface_t* target), (target))
CAIRO(void, cairo_curve_to, (cairo_t* cr, double x1, double y1, double x2, double y2, double x3, double y3),
      (cr, x1, y1, x2, y2, x3, y3))
CAIRO(void, cairo_destroy, (cairo_t* cr), (cr))
CAIRO(void, cairo_fill, (cairo_t* cr), (cr))
CAIRO(cairo_font_options_t*, cairo_font_options_create, (void), ())
CAIRO(void, cairo_font_options_destroy, (cairo_font_options_t* options), (options))
CAIRO(void, cairo_font_options_set_antialias, (cairo_font_options_t* options, cairo_antialias_t antialias),
      (options, antialias))
CAIRO(void, cairo_font_options_set_hint_metrics, (cairo_font_options_t* options, cairo_hint_metrics_t hint_metrics),
      (options, hint_metrics))
CAIRO(void, cairo_font_options_set_hint_style, (cairo_font_options_t* options, cairo_hint_style_t hint_style),
      (options, hint_style))
CAIRO(int, cairo_format_stride_for_width, (cairo_format_t format, int width), (format, width))
CAIRO(cairo_font_face_t*, cairo_ft_font_face_create_for_ft_face, (FT_Face face, int load_flags), (face, load_flags))
CAIRO(void, cairo_identity_matrix, (cairo_t* cr), (cr))
CAIRO(cairo_surface_t*, cairo_image_surface_create, (cairo_format_t format, int width, int height),
      (format, width, height))
CAIRO(cairo_surface_t*, cairo_image_surface_create_for_data,
      (unsigned char* data, cairo_format_t format, int width, int height, int stride),
      (data, format, width, height, stride))
CAIRO(unsigned char*, cairo_image_surface_get_data, (cairo_surface_t* surface), (surface))
CAIRO(int, cairo_image_surface_get_height, (cairo_surface_t* surface), (surface))
CAIRO(int, cairo_image_surface_get_stride, (cairo_surface_t* surface), (surface))
CAIRO(int, cairo_image_surface_get_width, (cairo_surface_t* surface), (surface))
CAIRO(void, cairo_line_to, (cairo_t* cr, double x, double y), (cr, x, y))
CAIRO(void, cairo_matrix_init_identity, (cairo_matrix_t* matrix), (matrix))
CAIRO(void, cairo_matrix_init_scale, (cairo_matrix_t* matrix, double sx, double sy), (matrix, sx, sy))
CAIRO(void, cairo_move_to, (cairo_t* cr, double x, double y), (cr, x, y))
CAIRO(void, cairo_new_path, (cairo_t* cr), (cr))
CAIRO(void, cairo_new_sub_path, (cairo_t* cr), (cr))
CAIRO(void, cairo_restore, (cairo_t* cr), (cr))
CAIRO(void, cairo_save, (cairo_t* cr), (cr))
CAIRO(void, cairo_scale, (cairo_t* cr, double sx, double sy), (cr, sx, sy))
CAIRO(cairo_scaled_font_t*, cairo_scaled_font_create,
      (cairo_font_face_t* font_face, const cairo_matrix_t* font_matrix, const cairo_matrix_t* ctm,
       const cairo_font_options_t* options),
      (font_face, font_matrix, ctm, options))
CAIRO(void, cairo_scaled_font_destroy, (cairo_scaled_font_t* scaled_font), (scaled_font))
CAIRO(void, cairo_scaled_font_glyph_extents,
      (cairo_scaled_font_t* scaled_font, const cairo_glyph_t* glyphs, int num_glyphs, cairo_text_extents_t* extents),
      (scaled_font, glyphs, num_glyphs, extents))
CAIRO(void, cairo_set_antialias, (cairo_t* cr, cairo_antialias_t antialias), (cr, antialias))
CAIRO(void, cairo_set_dash, (cairo_t* cr, const double* dashes, int num_dashes, double offset),
      (cr, dashes, num_dashes, offset))
CAIRO(void, cairo_set_fill_rule, (cairo_t* cr, cairo_fill_rule_t fill_rule), (cr, fill_rule))
CAIRO(void, cairo_set_line_cap, (cairo_t* cr, cairo_line_cap_t line_cap), (cr, line_cap))
CAIRO(void, cairo_set_line_join, (cairo_t* cr, cairo_line_join_t line_join), (cr, line_join))
CAIRO(void, cairo_set_line_width, (cairo_t* cr, double width), (cr, width))
CAIRO(void, cairo_set_miter_limit, (cairo_t* cr, double limit), (cr, limit))
CAIRO(void, cairo_set_scaled_font, (cairo_t* cr, const cairo_scaled_font_t* scaled_font), (cr, scaled_font))
CAIRO(void, cairo_set_source_rgba, (cairo_t* cr, double red, double green, double blue, double alpha),
      (cr, red, green, blue, alpha))
CAIRO(void, cairo_set_tolerance, (cairo_t* cr, double tolerance), (cr, tolerance))
CAIRO(void, cairo_show_glyphs, (cairo_t* cr, const cairo_glyph_t* glyphs, int num_glyphs), (cr, glyphs, num_glyphs))
CAIRO(void, cairo_stroke, (cairo_t* cr), (cr))
CAIRO(void, cairo_surface_destroy, (cairo_surface_t* surface), (surface))
CAIRO(void, cairo_surface_flush, (cairo_surface_t* surface), (surface))
CAIRO(void, cairo_surface_mark_dirty_rectangle, (cairo_surface_t* surface, int x, int y, int width, int height),
      (surface, x, y, width, height))
CAIRO(cairo_status_t, cairo_surface_status, (cairo_surface_t* surface), (surface))
CAIRO(void, cairo_translate, (cairo_t* cr, double tx, double ty), (cr, tx, ty))

FREETYPE(FT_Error, FT_Init_FreeType, (FT_Library* library), (library))
FREETYPE(FT_Error, FT_New_Memory_Face,
         (FT_Library library, const FT_Byte* file_base, FT_Long file_size, FT_Long face_index, FT_Face* face),
         (library, file_base, file_size, face_index, face))
FREETYPE(FT_Error, FT_Load_Glyph, (FT_Face face, FT_UInt glyph_index, FT_Int32 load_flags),
         (face, glyph_index, load_flags))
FREETYPE(FT_ULong, FT_Get_First_Char, (FT_Face face, FT_UInt* glyph_index), (face, glyph_index))
FREETYPE(FT_ULong, FT_Get_Next_Char, (FT_Face face, FT_ULong char_code, FT_UInt* glyph_index),
         (face, char_code, glyph_index))
