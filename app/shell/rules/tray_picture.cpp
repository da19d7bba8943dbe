/*
 * Draws the tray icon with Cairo on a grid of 16 units and returns it as bytes without
 * premultiplied alpha. draw_tray_picture scales the grid to the wanted size, fills the plate,
 * tilts the coordinates for News, fills the dome and knob, then passes the surface's pixels
 * through argb32_to_bytes.
 */
#include "tray_picture.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace qv::shell {
namespace {

constexpr double kGrid = 16.0;
constexpr double kPi = 3.14159265358979323846;

// The dome (a half disc standing on y = 11.6) and its knob.
void dome_path(cairo_t* cr) {
  cairo_new_sub_path(cr);
  // Cairo's y axis points down, so pi to 2 pi runs over the top: from 1.8, 11.6 through 8, 5.4 to
  // 14.2, 11.6. The knob's lowest point is also 8, 5.4, so the two touch.
  cairo_arc(cr, 8.0, 11.6, 6.2, kPi, 2 * kPi);
  cairo_close_path(cr);
  cairo_new_sub_path(cr);
  cairo_arc(cr, 8.0, 4.2, 1.2, 0, 2 * kPi);
  cairo_close_path(cr);
}

// The plate: a bar with round ends from x 0.8 to 15.2, y 12.4 to 14.0.
void plate_path(cairo_t* cr) {
  constexpr double kTop = 12.4, kBottom = 14.0, kLeft = 0.8, kRight = 15.2;
  constexpr double kRadius = (kBottom - kTop) / 2;
  constexpr double kMiddle = kTop + kRadius;
  cairo_new_sub_path(cr);
  cairo_arc(cr, kRight - kRadius, kMiddle, kRadius, -kPi / 2, kPi / 2);
  cairo_arc(cr, kLeft + kRadius, kMiddle, kRadius, kPi / 2, 3 * kPi / 2);
  cairo_close_path(cr);
}

}  // namespace

std::vector<std::uint8_t> argb32_to_bytes(const std::uint8_t* data, int width, int height,
                                          int stride) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
  std::size_t o = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint32_t px;
      // Copied as a native 32-bit number, so the shifts find alpha, red, green and blue whatever
      // the byte order. Rows start at multiples of the stride, which may exceed width * 4.
      std::memcpy(&px, data + static_cast<std::size_t>(y) * stride + x * 4, 4);
      const std::uint32_t a = px >> 24;
      std::uint32_t rgb[3] = {(px >> 16) & 0xff, (px >> 8) & 0xff, px & 0xff};
      out[o++] = static_cast<std::uint8_t>(a);
      // With a = 128 and c = 64 the result is (16320 + 64) / 128 = 128.
      for (std::uint32_t c : rgb) {
        // Undo the premultiplication, rounding to the nearest value.
        out[o++] = static_cast<std::uint8_t>(
            a == 0 ? 0 : std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
      }
    }
  }
  return out;
}

TrayPixmap draw_tray_picture(TrayPicture picture, int size, Ink ink) {
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size), &cairo_surface_destroy);
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()),
                                                        &cairo_destroy);
  cairo_scale(cr.get(), size / kGrid, size / kGrid);
  cairo_set_source_rgba(cr.get(), ink.red, ink.green, ink.blue, 1.0);

  plate_path(cr.get());
  cairo_fill(cr.get());

  if (picture == TrayPicture::News) {
    // Lifted by 1.6 units, then turned 24 degrees counter-clockwise (as seen
    // on screen) about the point 2, 11.
    cairo_translate(cr.get(), 2.0, 11.0);
    // Cairo applies the transform added last to the points first: the dome's centre 8, 11.6 is
    // lifted to 8, 10 and then turned to about 7.1, 7.6. The plate is already filled and stays
    // level.
    cairo_rotate(cr.get(), -24.0 * kPi / 180.0);
    cairo_translate(cr.get(), -2.0, -11.0);
    cairo_translate(cr.get(), 0.0, -1.6);
  }
  dome_path(cr.get());
  cairo_fill(cr.get());

  // Pending drawing must reach the pixels before they are read directly.
  cairo_surface_flush(surface.get());
  TrayPixmap out;
  out.width = size;
  out.height = size;
  out.argb = argb32_to_bytes(cairo_image_surface_get_data(surface.get()), size, size,
                             cairo_image_surface_get_stride(surface.get()));
  return out;
}

}  // namespace qv::shell
