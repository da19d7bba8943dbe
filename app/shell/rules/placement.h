// Where the popover goes when the tray icon is clicked.
#pragma once

#include <cstdint>

namespace qv::shell {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};
struct Point {
  int x = 0, y = 0;
};

// The popover's top-left corner: centred under the clicked point with its top
// edge at the point, then moved inside the monitor's work area. A panel at the
// bottom of the screen puts the point near the bottom edge; the popover then
// opens above the point instead of off the screen.
Point popover_origin(Point click, int width, int height, Rect work_area);

// Where a window whose `outer` box (its frame included) reaches past the work
// area goes so that it lies inside: moved as little as possible, and a
// window larger than the work area keeps its top-left corner inside. A work
// area the desktop could not tell (empty) moves nothing.
Point origin_inside(Rect outer, Rect work_area);

// A click on the tray icon takes the focus from a visible popover first, which
// hides it; the click then arrives as an activation. An activation that comes
// this soon after such a hide is the same click and must leave the popover
// hidden, or the icon could never close it.
inline constexpr std::int64_t kSameClickMicros = 400'000;
bool activation_is_same_click(std::int64_t now_us, std::int64_t hidden_on_focus_loss_us);

}  // namespace qv::shell
