/*
 * Checks the placement arithmetic with tables of boxes and expected corners, then the time window
 * that tells a closing click from a new one. Each table row carries a name that is printed when it
 * fails.
 */
#include "placement.h"

#include <gtest/gtest.h>

namespace qv::shell {
namespace {

TEST(PopoverPlacementTest, CentresUnderThePointAndStaysOnTheScreen) {
  const Rect screen{0, 0, 1920, 1080};
  const Rect panel_left{48, 0, 1872, 1080};  // a panel along the left edge
  struct Case {
    const char* name;
    Point click;
    Rect area;
    Point expect;
  };
  // Half of the width 340 is 170, so a click at 1700 gives x 1530. At 1910 the box would run from
  // 1740 to 2080, so x is held at 1920 - 340 = 1580.
  const Case cases[] = {
      {"top panel", {1700, 24}, screen, {1530, 24}},
      {"middle of the screen", {1001, 24}, screen, {831, 24}},
      {"near the right edge", {1910, 24}, screen, {1580, 24}},
      {"near the left edge", {20, 24}, screen, {0, 24}},
      {"bottom panel opens above the point", {1700, 1070}, screen, {1530, 770}},
      {"inside a work area", {60, 500}, panel_left, {48, 500}},
  };
  for (const Case& c : cases) {
    Point p = popover_origin(c.click, 340, 300, c.area);
    EXPECT_EQ(p.x, c.expect.x) << c.name;
    EXPECT_EQ(p.y, c.expect.y) << c.name;
  }
  // Larger than the screen both ways: the upper limits turn negative (1920 - 3000 = -1080) and the
  // area's own corner wins.
  Point big = popover_origin({500, 10}, 3000, 2000, screen);
  EXPECT_EQ(big.x, 0);
  EXPECT_EQ(big.y, 0);
}

// A window a page grows near the screen's lower edge moves up, its frame
// included, as far as it must and no further.
TEST(WindowPlacementTest, AWindowReachingPastTheWorkAreaMovesInside) {
  // The area ends at 27 + 773 = 800, so a window 773 high fits at y 27 and nowhere else.
  const Rect area{0, 27, 1280, 773};
  struct Case {
    const char* name;
    Rect outer;
    Point expect;
  };
  const Case cases[] = {
      {"inside stays", {60, 100, 1160, 600}, {60, 100}},
      {"past the lower edge moves up", {60, 200, 1160, 773}, {60, 27}},
      {"past the right edge moves left", {400, 27, 1160, 773}, {120, 27}},
      {"larger than the area keeps its corner inside", {-50, 10, 1400, 900}, {0, 27}},
      {"under the panel moves down", {0, 0, 1160, 600}, {0, 27}},
  };
  for (const Case& c : cases) {
    const Point p = origin_inside(c.outer, area);
    EXPECT_EQ(p.x, c.expect.x) << c.name;
    EXPECT_EQ(p.y, c.expect.y) << c.name;
  }
  // An empty Rect stands for an unknown work area, and the corner comes back unchanged.
  const Point unknown = origin_inside(Rect{60, 200, 1160, 773}, Rect{});
  EXPECT_EQ(unknown.x, 60) << "no work area known";
  EXPECT_EQ(unknown.y, 200);
}

TEST(PopoverPlacementTest, AnActivationRightAfterAFocusLossIsTheClickThatClosedIt) {
  EXPECT_TRUE(activation_is_same_click(1'100'000, 1'000'000));
  // The gap of 500'000 is past the limit of 400'000; the first case, with 100'000, is within it.
  EXPECT_FALSE(activation_is_same_click(1'500'000, 1'000'000));
  EXPECT_FALSE(activation_is_same_click(1'100'000, 0)) << "never hidden by a focus loss";
  EXPECT_FALSE(activation_is_same_click(900'000, 1'000'000));
}

}  // namespace
}  // namespace qv::shell
