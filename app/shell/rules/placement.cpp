#include "placement.h"

#include <algorithm>

namespace qv::shell {

Point popover_origin(Point click, int width, int height, Rect work_area) {
  Point p{click.x - width / 2, click.y};
  if (p.y + height > work_area.y + work_area.height) p.y = click.y - height;
  const int right = work_area.x + work_area.width - width;
  const int bottom = work_area.y + work_area.height - height;
  // A window larger than the work area keeps its top-left corner inside.
  p.x = std::max(work_area.x, std::min(p.x, right));
  p.y = std::max(work_area.y, std::min(p.y, bottom));
  return p;
}

bool activation_is_same_click(std::int64_t now_us, std::int64_t hidden_on_focus_loss_us) {
  return hidden_on_focus_loss_us > 0 && now_us >= hidden_on_focus_loss_us &&
         now_us - hidden_on_focus_loss_us < kSameClickMicros;
}

}  // namespace qv::shell
