// Draws the application icon for the desktop's icon theme at build time: the
// open dome on a near-black rounded square, the drawing the pages' 128 px
// icon shows, at any size and sharp at each.
//
//   qv_draw_app_icon OUTDIR SIZE...   writes OUTDIR/<S>x<S>/apps/com.veltrano.quorvane.png
#include <cairo.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr double kPi = 3.14159265358979323846;

void rgb(cairo_t* cr, int hex) {
  cairo_set_source_rgb(cr, ((hex >> 16) & 0xff) / 255.0, ((hex >> 8) & 0xff) / 255.0,
                       (hex & 0xff) / 255.0);
}

// All coordinates on the 128 px canvas of the pages' icon.
void draw(cairo_t* cr) {
  // The rounded square: 104 x 104 with 23 px corners, centred, lit faintly
  // from the top so it does not look flat.
  constexpr double lo = 12, hi = 116, r = 23;
  cairo_new_sub_path(cr);
  cairo_arc(cr, hi - r, lo + r, r, -kPi / 2, 0);
  cairo_arc(cr, hi - r, hi - r, r, 0, kPi / 2);
  cairo_arc(cr, lo + r, hi - r, r, kPi / 2, kPi);
  cairo_arc(cr, lo + r, lo + r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
  cairo_pattern_t* light = cairo_pattern_create_linear(0, lo, 0, hi);
  cairo_pattern_add_color_stop_rgb(light, 0, 0x1c / 255.0, 0x22 / 255.0, 0x27 / 255.0);
  cairo_pattern_add_color_stop_rgb(light, 1, 0x15 / 255.0, 0x19 / 255.0, 0x1d / 255.0);
  cairo_set_source(cr, light);
  cairo_fill(cr);
  cairo_pattern_destroy(light);

  // The drawing on the dome icon's 16-unit grid, in the middle of the square.
  constexpr double scale = 4.4;
  cairo_translate(cr, 64 - 8 * scale, 72 - 7 * scale);
  cairo_scale(cr, scale, scale);

  // The platter: a bar with round ends beneath the dome.
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_width(cr, 1.9);
  cairo_move_to(cr, 0.8 + 0.95, 11.55);
  cairo_line_to(cr, 15.2 - 0.95, 11.55);
  rgb(cr, 0xe9edf0);
  cairo_stroke(cr);

  // The lid, lifted and tipped open about its lower left end.
  constexpr double tilt = 24 * kPi / 180;
  cairo_translate(cr, 1.6, 8.2);
  cairo_rotate(cr, -tilt);
  cairo_translate(cr, -1.6, -8.2 - 1.2);
  cairo_new_sub_path(cr);
  cairo_arc(cr, 8, 9.4, 6.4, kPi, 2 * kPi);
  cairo_close_path(cr);
  cairo_new_sub_path(cr);
  cairo_arc(cr, 8, 2.1, 1.15, 0, 2 * kPi);
  cairo_close_path(cr);
  rgb(cr, 0x4fa9a5);
  cairo_fill(cr);
}

bool make_folders(const std::string& path) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTDIR SIZE...\n", argv[0]);
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    if (size <= 0 || size > 1024) {
      std::fprintf(stderr, "bad size %s\n", argv[i]);
      return 2;
    }
    const std::string folder =
        std::string(argv[1]) + "/" + std::to_string(size) + "x" + std::to_string(size) + "/apps";
    if (!make_folders(folder)) {
      std::perror(folder.c_str());
      return 1;
    }
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, size / 128.0, size / 128.0);
    draw(cr);
    cairo_destroy(cr);
    const std::string file = folder + "/com.veltrano.quorvane.png";
    const cairo_status_t written = cairo_surface_write_to_png(surface, file.c_str());
    cairo_surface_destroy(surface);
    if (written != CAIRO_STATUS_SUCCESS) {
      std::fprintf(stderr, "%s: %s\n", file.c_str(), cairo_status_to_string(written));
      return 1;
    }
  }
  return 0;
}
