/*
 * Draws both tray pictures into memory and checks where the ink lands instead of comparing stored
 * images. ink_box reduces a range of rows to the box around its visible pixels, and the tests
 * compare such boxes with fixed pixel positions or between the two pictures. The last test draws
 * nothing: it hands hand-made pixel words to argb32_to_bytes.
 */
#include "tray_picture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qv::shell {
namespace {

// The ink's box (columns and rows, inclusive) of the pixels whose alpha is at
// least `threshold`, within the given rows.
struct Box {
  // Starts inside out, so the first pixel found sets all four sides. Rows without ink leave it
  // equal to Box{}, which the gap check relies on.
  int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1;
  bool operator==(const Box&) const = default;
};
Box ink_box(const TrayPixmap& p, int first_row, int last_row, int threshold = 40) {
  Box b;
  for (int y = first_row; y <= last_row; ++y) {
    for (int x = 0; x < p.width; ++x) {
      // Alpha is the first of a pixel's four bytes. The default threshold of 40 out of 255 leaves
      // out faint antialiased edges.
      if (p.argb[(static_cast<size_t>(y) * p.width + x) * 4] < threshold) continue;
      b.left = std::min(b.left, x);
      b.right = std::max(b.right, x);
      b.top = std::min(b.top, y);
      b.bottom = std::max(b.bottom, y);
    }
  }
  return b;
}

std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << "cols " << b.left << "-" << b.right << " rows " << b.top << "-" << b.bottom;
}

TEST(TrayPictureTest, TheDomeAtRestSitsOnItsPlateWhereTheGridSays) {
  const TrayPixmap p = draw_tray_picture(TrayPicture::AtRest, 36, Ink{});
  // ink_box indexes by width without a bounds check, so a wrong size must end the test here.
  ASSERT_EQ(p.argb.size(), 36u * 36 * 4);
  EXPECT_EQ(ink_box(p, 0, 11), (Box{15, 6, 20, 11})) << "the knob";
  EXPECT_EQ(ink_box(p, 12, 26), (Box{4, 12, 31, 25})) << "the dome";
  EXPECT_EQ(ink_box(p, 26, 27), Box{}) << "the gap under the dome";
  EXPECT_EQ(ink_box(p, 28, 35, 1), (Box{1, 28, 34, 31})) << "the plate, to its faintest edge";
  // Drawn in the ink's colour, straight (not premultiplied) at the edges too.
  for (size_t i = 0; i < p.argb.size(); i += 4) {
    if (p.argb[i] == 0) continue;
    EXPECT_EQ(p.argb[i + 1], 0);
  }
}

TEST(TrayPictureTest, WithNewsTheDomeLiftsOpenOverTheSamePlate) {
  const TrayPixmap rest = draw_tray_picture(TrayPicture::AtRest, 36, Ink{});
  const TrayPixmap news = draw_tray_picture(TrayPicture::News, 36, Ink{});
  EXPECT_EQ(ink_box(news, 28, 35), ink_box(rest, 28, 35)) << "the plate stays";
  // Looks at row 0 alone with threshold 1, so the faintest ink counts; without any, right stays
  // -1.
  const Box top = ink_box(news, 0, 0, 1);
  EXPECT_GE(top.right, 0) << "the knob is cut off by the top edge";
  EXPECT_LT(top.right, 18) << "the knob is at the top left";
  EXPECT_NE(news.argb, rest.argb);
}

TEST(TrayPictureTest, SizesAndColours) {
  for (int size : {16, 32}) {
    const TrayPixmap p = draw_tray_picture(TrayPicture::AtRest, size, Ink{1, 1, 1});
    EXPECT_EQ(p.width, size);
    EXPECT_EQ(p.height, size);
    EXPECT_EQ(p.argb.size(), static_cast<size_t>(size) * size * 4);
    // The middle column, 13/16 of the way down, lies within the plate: at size 16 that is row 13,
    // column 8, so byte (13 * 16 + 8) * 4 = 864.
    const size_t plate = (static_cast<size_t>(size * 13 / 16) * size + size / 2) * 4;
    EXPECT_EQ(p.argb[plate], 255) << size;
    EXPECT_EQ(p.argb[plate + 1], 255) << size;
  }
}

TEST(TrayPictureTest, CairoPixelsBecomeStraightBigEndianBytes) {
  // Native-endian words, premultiplied: half-transparent white, opaque red,
  // and a transparent pixel that carries nothing.
  const std::uint32_t words[3] = {0x80808080u, 0xffff0000u, 0x00000000u};
  unsigned char data[12];
  // Copying whole words keeps the host's byte order, as cairo stores them, so the expected bytes
  // are the same on any machine.
  std::memcpy(data, words, sizeof data);
  const std::vector<std::uint8_t> bytes = argb32_to_bytes(data, 3, 1, 12);
  EXPECT_EQ(bytes,
            (std::vector<std::uint8_t>{0x80, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace qv::shell
