/* Draws the desktop program's window icon (libs/app/resources/window-icon.png):
 * an orange rounded tile with a white ruler laid across it.
 *   cc scripts/draw_window_icon.c $(pkg-config --cflags --libs cairo) -lm -o /tmp/draw_icon && /tmp/draw_icon OUT.png
 */
#include <cairo.h>
#include <math.h>
#include <stdio.h>

static void rounded(cairo_t *cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

int main(int argc, char **argv) {
  /* Drawn on a 256-point design grid into a 128-pixel image: X servers take a window icon of at most
     about 65,000 pixels in one request. */
  const int size = 256;
  const int pixels = 128;
  cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels, pixels);
  cairo_t *cr = cairo_create(s);
  cairo_scale(cr, (double)pixels / size, (double)pixels / size);

  /* Tile: accent orange with a slightly darker lower edge. */
  cairo_pattern_t *grad = cairo_pattern_create_linear(0, 0, 0, size);
  cairo_pattern_add_color_stop_rgb(grad, 0, 1.0, 0x6B / 255.0, 0x35 / 255.0);
  cairo_pattern_add_color_stop_rgb(grad, 1, 0xE8 / 255.0, 0x53 / 255.0, 0x1A / 255.0);
  rounded(cr, 8, 8, size - 16, size - 16, 48);
  cairo_set_source(cr, grad);
  cairo_fill(cr);
  cairo_pattern_destroy(grad);

  /* Ruler: a white bar turned 45 degrees with tick marks cut out of it. */
  cairo_translate(cr, size / 2.0, size / 2.0);
  cairo_rotate(cr, -M_PI / 4);
  const double len = 200, wid = 64;
  rounded(cr, -len / 2, -wid / 2, len, wid, 10);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0xE8 / 255.0, 0x53 / 255.0, 0x1A / 255.0);
  cairo_set_line_width(cr, 7);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  for (int i = 1; i < 8; ++i) {
    double x = -len / 2 + i * len / 8;
    double tick = (i % 2 == 0) ? 30 : 16;
    cairo_move_to(cr, x, -wid / 2 + 6);
    cairo_line_to(cr, x, -wid / 2 + 6 + tick);
    cairo_stroke(cr);
  }
  cairo_destroy(cr);
  if (cairo_surface_write_to_png(s, argc > 1 ? argv[1] : "window-icon.png") != CAIRO_STATUS_SUCCESS) {
    fprintf(stderr, "could not write the icon\n");
    return 1;
  }
  cairo_surface_destroy(s);
  return 0;
}
