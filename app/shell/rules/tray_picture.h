// The two pictures of the tray icon, drawn with cairo into memory (no display
// needed): a dome resting on its plate, and the same dome lifted open when the
// plan holds news.
#pragma once

#include <cstdint>
#include <vector>

#include "app.h"

namespace qv::shell {

// Straight (not premultiplied) colour of the drawing.
struct Ink {
  double red = 0, green = 0, blue = 0;
};

// One picture as the tray protocol wants it: rows from the top, four bytes a
// pixel in the order alpha, red, green, blue.
struct TrayPixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;
};

// Draws the picture on its 16-unit grid scaled to `size` pixels square.
// Requires: size > 0.
TrayPixmap draw_tray_picture(TrayPicture picture, int size, Ink ink);

// Cairo's native-endian, premultiplied ARGB32 pixels to straight A,R,G,B bytes.
std::vector<std::uint8_t> argb32_to_bytes(const std::uint8_t* data, int width, int height,
                                          int stride);

}  // namespace qv::shell
