// The main window's rules that need no display: where its buttons go, how a
// press on the page's drag region becomes a window move, and how large the
// pages may make a window.
#pragma once

#include <string_view>
#include <vector>

#include "placement.h"
#include "status.h"

namespace qv::shell {

enum class WindowButton { Close, Minimize, Maximize };

// Which window buttons sit at the window's start and end, in order.
struct ButtonLayout {
  std::vector<WindowButton> start;
  std::vector<WindowButton> end;
  bool operator==(const ButtonLayout&) const = default;
};

// Reads GTK's decoration layout ("menu:minimize,maximize,close",
// "close,minimize,maximize:"): the names before the colon sit at the start,
// the rest at the end. Names other than the three buttons (icon, menu,
// appmenu, spacer, unknown ones) draw nothing here; a button named twice
// shows once, where it is first named. Without a colon every name is at the
// start, as GTK reads it.
ButtonLayout parse_decoration_layout(std::string_view layout);

// How far the page keeps its toolbar clear of the buttons at each side, in
// pixels: the buttons' own width plus their margin from the window's edge.
// A side without buttons keeps the page's plain `edge` padding.
struct ButtonRoom {
  int start = 0;
  int end = 0;
  bool operator==(const ButtonRoom&) const = default;
};
ButtonRoom button_room(const ButtonLayout& layout, int start_width, int end_width, int margin,
                       int edge);

// A press on the page's drag region moves the window only while that press
// is held and the pointer moves; a click alone never starts a move. The page
// asks for the move on its mouse press; the request travels while the
// pointer goes on, so the press and release are tracked here as the desktop
// reports them. Main thread only.
class DragGesture final {
 public:
  // `threshold`: how far the pointer moves, in pixels along either axis,
  // before it is a drag rather than an unsteady click.
  explicit DragGesture(int threshold) : threshold_(threshold) {}

  // The primary button went down or up in the page's view.
  void pressed(Point at);
  void released();
  // The page asked for a move. The request travels while the pointer goes
  // on: when it comes after the pointer already moved far enough with the
  // button held, the move starts now (Move); while the button is held it
  // starts with the next movement (Wait); after the release, never (None).
  enum class Step { None, Wait, Move };
  Step requested();
  // The pointer moved. True exactly when the move starts now; the gesture is
  // over then (the window manager follows the pointer from here).
  bool moved(Point at, bool button_held);

 private:
  enum class Phase { Idle, Pressed, Armed };
  bool far_from_press(Point at) const;
  int threshold_;
  Phase phase_ = Phase::Idle;
  Point press_;
  bool moved_far_ = false;  // while Pressed: the pointer went past the threshold
};

// The size a page may give its own window: the asked size, whole pixels,
// no larger than the monitor's work area less `frame`, what the window adds
// around the page (the frame it draws itself for resizing, or the window
// manager's), so the whole window fits. Fails on a size that is not a
// positive, finite number.
struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};
Result<Size> bounded_window_size(double width, double height, Rect work_area, Size frame = {});

// What a window adds around its content (the size GTK sizes a window by), as
// the desktop shows it: the `border` GTK lays out around the page's view (for
// resizing, and a shadow under a compositor) less the `shadow`, which shows
// nothing and may fall off the screen, plus the window manager's frame
// (`wm_frame`). Each is read where it stays put while a resize is on its
// way, GTK's last layout and the window's own extents, never from the
// window's geometry on the server, which a resize or the window manager's
// taking the window in leaves in passing states (a window read as one pixel
// wide, its frame as none).
Size window_frame(Size border, Size shadow, Size wm_frame);

// How many window pixels one page pixel takes. WebKit zooms every page by the
// desktop's font resolution (Xft/DPI from the settings daemon, as "Large
// Text" sets it, or GDK_DPI_SCALE) over CSS's 96 dpi, while GTK's window
// sizes stay in its own pixels (GDK_SCALE doubles both alike). 1 for a
// resolution GDK could not tell (zero or negative).
double page_zoom(double font_resolution);

// One length a page asked for, in page pixels, as window pixels at `zoom`.
// A page measures its window in whole page pixels, so a length within one
// page pixel of the window's `current` one is that length: it is kept, and a
// window its page fits again and again neither creeps nor shrinks.
double window_length(double page_length, double zoom, int current);

// The size a window's content gets when its page asks for `page_width` by
// `page_height` page pixels: each length in window pixels at `zoom`
// (window_length), and no more than the work area holds with the `frame`
// around it, at every text size. `keep_width`: the window keeps its current
// width (one not shown yet, whose page measured itself before the window had
// its frame). Fails on a size that is not a positive, finite number.
struct WindowRoom {
  double zoom = 1;
  Size current;
  Rect work_area;
  Size frame;
};
Result<Size> window_size_for_page(double page_width, double page_height, const WindowRoom& room,
                                  bool keep_width = false);

}  // namespace qv::shell
