/*
 * Holds the window's decisions as plain calculations on values passed in, without calling GTK. The
 * layout functions turn GTK's text into button lists and the room beside them. DragGesture is a
 * small state machine fed with presses, releases, movements and the page's request, in whatever
 * order they arrive. For sizes, window_size_for_page scales page lengths to window pixels and
 * bounded_window_size then fits them to the screen.
 */
#include "window_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

namespace qv::shell {
namespace {

std::optional<WindowButton> button_named(std::string_view name) {
  if (name == "close") return WindowButton::Close;
  if (name == "minimize") return WindowButton::Minimize;
  if (name == "maximize") return WindowButton::Maximize;
  return std::nullopt;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Looks at both sides, so a button already at the start isn't repeated at the end.
bool placed(const ButtonLayout& layout, WindowButton b) {
  return std::find(layout.start.begin(), layout.start.end(), b) != layout.start.end() ||
         std::find(layout.end.begin(), layout.end.end(), b) != layout.end.end();
}

}  // namespace

ButtonLayout parse_decoration_layout(std::string_view layout) {
  ButtonLayout out;
  const std::size_t colon = layout.find(':');
  // Without a colon, substr(0, npos) takes the whole text as the start side.
  const std::string_view sides[] = {layout.substr(0, colon), colon == std::string_view::npos
                                                                 ? std::string_view()
                                                                 : layout.substr(colon + 1)};
  std::vector<WindowButton>* lists[] = {&out.start, &out.end};
  for (int i = 0; i < 2; ++i) {
    std::string_view rest = sides[i];
    // As GTK reads it: a second ':' is part of a name, which then names nothing.
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view name = trimmed(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      std::optional<WindowButton> b = button_named(name);
      if (b && !placed(out, *b)) lists[i]->push_back(*b);
    }
  }
  return out;
}

// With margin 6, end width 90, edge 12 and buttons only at the end, the room is 12 at the start
// and 96 at the end.
ButtonRoom button_room(const ButtonLayout& layout, int start_width, int end_width, int margin,
                       int edge) {
  return ButtonRoom{layout.start.empty() ? edge : margin + start_width,
                    layout.end.empty() ? edge : margin + end_width};
}

// A new press also drops a request still armed from an earlier one whose release was never
// reported.
void DragGesture::pressed(Point at) {
  phase_ = Phase::Pressed;
  press_ = at;
  moved_far_ = false;
}

void DragGesture::released() { phase_ = Phase::Idle; }

// Handles a request that arrives late. If the pointer has already gone far enough, the move starts
// at once; otherwise the press is armed and moved() starts it. Repeating the request while armed
// just waits on.
DragGesture::Step DragGesture::requested() {
  if (phase_ == Phase::Pressed && moved_far_) {
    phase_ = Phase::Idle;
    return Step::Move;
  }
  if (phase_ == Phase::Pressed) phase_ = Phase::Armed;
  return phase_ == Phase::Armed ? Step::Wait : Step::None;
}

// Each axis is measured alone: with a threshold of 8, an offset of (5, 5) is not far, while (8, 0)
// is.
bool DragGesture::far_from_press(Point at) const {
  return std::abs(at.x - press_.x) >= threshold_ || std::abs(at.y - press_.y) >= threshold_;
}

bool DragGesture::moved(Point at, bool button_held) {
  if (!button_held) {
    // The release went elsewhere (outside the view, to a grab): the press
    // is over all the same.
    phase_ = Phase::Idle;
    return false;
  }
  // Remembered even if the pointer comes back, so a request still on its way finds that this was a
  // drag.
  if (phase_ == Phase::Pressed && far_from_press(at)) moved_far_ = true;
  if (phase_ != Phase::Armed || !far_from_press(at)) return false;
  // Back to Idle, so one press starts at most one move.
  phase_ = Phase::Idle;
  return true;
}

Result<Size> bounded_window_size(double width, double height, Rect work_area, Size frame) {
  // Written as a negated test so that NaN, which fails each comparison, is rejected too.
  if (!(std::isfinite(width) && std::isfinite(height) && width >= 1 && height >= 1)) {
    return Status(Code::Invalid, "a window size must be positive");
  }
  // A work area the desktop could not tell bounds nothing; one no larger than
  // the frame leaves the page a pixel.
  const auto room = [](int area, int around, double asked) {
    // With an area of 1920 and a frame of 20, a request for 2500 becomes 1900. A negative frame
    // counts as none.
    return area > 0 ? std::max(1.0, static_cast<double>(area) - std::max(0, around)) : asked;
  };
  const double max_width = room(work_area.width, frame.width, width);
  const double max_height = room(work_area.height, frame.height, height);
  return Size{static_cast<int>(std::lround(std::min(width, max_width))),
              static_cast<int>(std::lround(std::min(height, max_height)))};
}

Size window_frame(Size border, Size shadow, Size wm_frame) {
  const auto side = [](int gtk, int shade, int wm) {
    // A border of 52 with a shadow of 40 and no window manager's frame gives 12. The inner max
    // keeps a shadow larger than the border from eating into that frame.
    return std::max(0, std::max(0, gtk - std::max(0, shade)) + std::max(0, wm));
  };
  return Size{side(border.width, shadow.width, wm_frame.width),
              side(border.height, shadow.height, wm_frame.height)};
}

double page_zoom(double font_resolution) {
  constexpr double kCssDpi = 96;
  return std::isfinite(font_resolution) && font_resolution > 0 ? font_resolution / kCssDpi : 1;
}

double window_length(double page_length, double zoom, int current) {
  const double length = page_length * zoom;
  // At zoom 1.25 and a current length of 1001, a request for 800 gives 1000, within 1.25, so 1001
  // stays; 799 gives 998.75 and is taken. A current length of zero is never kept.
  if (current > 0 && std::abs(length - current) < zoom) return current;
  return length;
}

Result<Size> window_size_for_page(double page_width, double page_height, const WindowRoom& room,
                                  bool keep_width) {
  // Checked before any conversion, because keep_width would otherwise hide a bad page width.
  if (!(std::isfinite(page_width) && std::isfinite(page_height) && page_width >= 1 &&
        page_height >= 1)) {
    return Status(Code::Invalid, "a window size must be positive");
  }
  // A kept width is already in window pixels, so it isn't zoomed, but the work area still limits
  // it below.
  const double width = keep_width && room.current.width > 0
                           ? room.current.width
                           : window_length(page_width, room.zoom, room.current.width);
  return bounded_window_size(width, window_length(page_height, room.zoom, room.current.height),
                             room.work_area, room.frame);
}

}  // namespace qv::shell
