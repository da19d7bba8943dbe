/*
 * Works out window positions and click timing from plain numbers, with no calls to the desktop;
 * popover_origin chooses a side of the click and leaves the clamping to origin_inside.
 */
#include "placement.h"

#include <algorithm>

namespace qv::shell {

Point popover_origin(Point click, int width, int height, Rect work_area) {
  Point p{click.x - width / 2, click.y};
  // On a 1080 high area, a click at 1070 with height 300 would end at 1370, so the top becomes
  // 770.
  if (p.y + height > work_area.y + work_area.height) p.y = click.y - height;
  return origin_inside(Rect{p.x, p.y, width, height}, work_area);
}

Point origin_inside(Rect outer, Rect work_area) {
  if (work_area.width <= 0 || work_area.height <= 0) return Point{outer.x, outer.y};
  const int right = work_area.x + work_area.width - outer.width;
  const int bottom = work_area.y + work_area.height - outer.height;
  // A window larger than the work area keeps its top-left corner inside.
  return Point{std::max(work_area.x, std::min(outer.x, right)),
               std::max(work_area.y, std::min(outer.y, bottom))};
}

bool activation_is_same_click(std::int64_t now_us, std::int64_t hidden_on_focus_loss_us) {
  // A gap of exactly kSameClickMicros already counts as a new click.
  return hidden_on_focus_loss_us > 0 && now_us >= hidden_on_focus_loss_us &&
         now_us - hidden_on_focus_loss_us < kSameClickMicros;
}

}  // namespace qv::shell
