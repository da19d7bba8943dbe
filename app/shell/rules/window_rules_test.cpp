#include "window_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv::shell {
namespace {

constexpr WindowButton C = WindowButton::Close;
constexpr WindowButton N = WindowButton::Minimize;
constexpr WindowButton X = WindowButton::Maximize;

TEST(DecorationLayoutTest, ReadsSidesButtonsAndOrderAsTheDesktopWritesThem) {
  struct Case {
    const char* layout;
    ButtonLayout expect;
  };
  const Case cases[] = {
      {"menu:minimize,maximize,close", {{}, {N, X, C}}},  // GTK's own default
      {"close,minimize,maximize:", {{C, N, X}, {}}},      // buttons at the start
      {"appmenu:close", {{}, {C}}},                       // GNOME's default
      {"icon:close", {{}, {C}}},
      {"close:maximize,minimize", {{C}, {X, N}}},    // split over both sides
      {"close,minimize,maximize", {{C, N, X}, {}}},  // no colon: all at the start
      {" minimize , close :", {{N, C}, {}}},         // spaces around names
      {"spacer,close,,bogus:", {{C}, {}}},           // unknown and empty names
      {"close:close,maximize", {{C}, {X}}},          // a button named twice
      {"minimize:close:maximize", {{N}, {}}},        // a second colon spoils a name
      {":", {{}, {}}},
      {"", {{}, {}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_decoration_layout(c.layout), c.expect) << '"' << c.layout << '"';
  }
}

TEST(DecorationLayoutTest, ThePageKeepsRoomForTheButtonsOnTheirSide) {
  // Three buttons of 18 px with 6 px gaps, 14 px from the edge: the page's
  // 80 px at the start today.
  EXPECT_EQ(button_room(parse_decoration_layout("close,minimize,maximize:"), 66, 0, 14, 14),
            (ButtonRoom{80, 14}));
  EXPECT_EQ(button_room(parse_decoration_layout("appmenu:close"), 0, 18, 14, 14),
            (ButtonRoom{14, 32}));
  EXPECT_EQ(button_room(parse_decoration_layout(":"), 0, 0, 14, 14), (ButtonRoom{14, 14}));
}

// Drives a gesture through a script of steps: what each request answers and
// whether each movement starts the move.
TEST(DragGestureTest, MovesOnlyWhileTheButtonIsHeldAndThePointerMoves) {
  using Answer = DragGesture::Step;
  enum Kind { Press, Release, Request, Move, MoveUnheld };
  struct Step {
    Kind kind;
    Point at = {};
    bool starts = false;           // for a movement: the move starts now
    Answer answer = Answer::None;  // for a request
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"press, ask, move: the move starts once past the threshold",
       {{Press, {100, 10}},
        {Request, {}, false, Answer::Wait},
        {Move, {102, 11}, false},
        {Move, {110, 10}, true},
        {Move, {140, 10}, false}}},
      {"a plain click: the request comes after the release and starts nothing",
       {{Press, {100, 10}},
        {Release},
        {Request, {}, false, Answer::None},
        {Move, {200, 10}, false},
        {MoveUnheld, {300, 10}, false}}},
      {"the pointer went far before the request arrived: the move starts at once",
       {{Press, {100, 10}},
        {Move, {120, 10}, false},
        {Request, {}, false, Answer::Move},
        {Move, {121, 10}, false}}},
      {"a small wobble before the request: the move waits for the threshold",
       {{Press, {100, 10}},
        {Move, {103, 12}, false},
        {Request, {}, false, Answer::Wait},
        {Move, {109, 12}, true}}},
      {"the release went elsewhere: a later movement without the button ends it",
       {{Press, {100, 10}},
        {Request, {}, false, Answer::Wait},
        {MoveUnheld, {150, 10}, false},
        {Move, {200, 10}, false}}},
      {"a double press: the second press asks for no move, nothing follows the pointer",
       {{Press, {100, 10}},
        {Release},
        {Press, {100, 10}},
        {Release},
        {MoveUnheld, {300, 50}, false}}},
      {"a press elsewhere on the page is never armed by an old request",
       {{Request, {}, false, Answer::None}, {Press, {5, 5}}, {Move, {90, 90}, false}}},
      {"a far movement of an earlier press is forgotten by the next press",
       {{Press, {100, 10}},
        {Move, {200, 10}, false},
        {Release},
        {Press, {100, 10}},
        {Request, {}, false, Answer::Wait}}},
      {"vertical movement counts too",
       {{Press, {100, 10}}, {Request, {}, false, Answer::Wait}, {Move, {100, 18}, true}}},
  };
  for (const Case& c : cases) {
    DragGesture g(8);
    int i = 0;
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Press:
          g.pressed(s.at);
          break;
        case Release:
          g.released();
          break;
        case Request:
          EXPECT_EQ(g.requested(), s.answer) << c.name << ", step " << i;
          break;
        case Move:
          EXPECT_EQ(g.moved(s.at, true), s.starts) << c.name << ", step " << i;
          break;
        case MoveUnheld:
          EXPECT_EQ(g.moved(s.at, false), s.starts) << c.name << ", step " << i;
          break;
      }
      ++i;
    }
  }
}

TEST(WindowSizeTest, APageSizesItsWindowWithinTheWorkArea) {
  const Rect area{0, 27, 1366, 741};  // a laptop screen under a 27 px panel
  struct Case {
    double width, height;
    Size expect;
  };
  const Case cases[] = {
      {340, 412.4, {340, 412}}, {340.5, 300, {341, 300}},
      {920, 5000, {920, 741}},  // a page taller than the screen
      {4000, 300, {1366, 300}}, {1366, 741, {1366, 741}},
  };
  for (const Case& c : cases) {
    Result<Size> s = bounded_window_size(c.width, c.height, area);
    ASSERT_TRUE(s) << c.width << "x" << c.height;
    EXPECT_EQ(*s, c.expect) << c.width << "x" << c.height;
  }
  EXPECT_EQ(*bounded_window_size(3000, 2000, Rect{}), (Size{3000, 2000}))
      << "no work area known: the asked size";
  // The window's own frame (5 px each side without a compositor) stands
  // around the page: the whole window fits the work area, as it did not on an
  // 800 px screen under a 26 px panel (a 774 px page in a 784 px window).
  const Rect under_panel{0, 26, 1280, 774};
  const Size frame{10, 10};
  EXPECT_EQ(*bounded_window_size(920, 860, under_panel, frame), (Size{920, 764}));
  EXPECT_EQ(*bounded_window_size(1400, 500, under_panel, frame), (Size{1270, 500}));
  EXPECT_EQ(*bounded_window_size(920, 600, under_panel, frame), (Size{920, 600})) << "room to spare";
  EXPECT_EQ(*bounded_window_size(920, 600, Rect{0, 0, 8, 8}, frame), (Size{1, 1}))
      << "a work area smaller than the frame";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (auto [w, h] : {std::pair{0.0, 300.0}, {340.0, -1.0}, {nan, 300.0}, {340.0, inf}}) {
    Result<Size> s = bounded_window_size(w, h, area);
    ASSERT_FALSE(s) << w << "x" << h;
    EXPECT_EQ(s.status().message(), "a window size must be positive");
  }
}

TEST(PageZoom, IsTheFontResolutionOverCssDpi) {
  EXPECT_DOUBLE_EQ(page_zoom(96), 1);
  EXPECT_DOUBLE_EQ(page_zoom(120), 1.25) << "Xft/DPI 120, GNOME's Large Text";
  EXPECT_DOUBLE_EQ(page_zoom(144), 1.5);
  EXPECT_DOUBLE_EQ(page_zoom(192), 2);
  for (double unknown : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_DOUBLE_EQ(page_zoom(unknown), 1) << unknown;
  }
}

// What a window adds around its page, as the desktop shows it. Each case is
// one way a window can stand on a screen. GTK's 5 px border without a
// compositor was read as no frame at all, and the welcome and the main
// window ran 10 px below an 800 px screen.
TEST(WindowFrame, IsGtksBorderAndTheWindowManagersFrameWithoutTheShadow) {
  struct Case {
    const char* name;
    Size border, shadow, wm_frame, expect;
  };
  const Case cases[] = {
      {"no frame (the popover, a maximised window)", {}, {}, {}, {0, 0}},
      {"GTK's border, no compositor", {10, 10}, {}, {}, {10, 10}},
      {"the window manager's frame", {}, {}, {10, 27}, {10, 27}},
      {"GTK's border and the window manager's title", {10, 10}, {}, {0, 24}, {10, 34}},
      {"border and shadow, composited", {46, 46}, {44, 44}, {}, {2, 2}},
      {"a shadow wider than the border", {40, 40}, {46, 46}, {}, {0, 0}},
      // Wayland tells no shadow: all of GTK's border counts, so the
      // compositor places the window, shadow and all, inside the output.
      {"Wayland", {52, 52}, {}, {}, {52, 52}},
      {"nonsense extents count nothing", {10, 10}, {-4, -4}, {-30, -30}, {10, 10}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window_frame(c.border, c.shadow, c.wm_frame), c.expect) << c.name;
  }
}

// A page asks for its window's size in page pixels; at every text size the
// window, its frame included, lies within the work area: at 1.25 the main
// window asked for 640 page pixels got 773 window pixels under a 27 px panel
// on an 800 px screen and a 10 px frame around them.
TEST(WindowSizeForPage, TheWholeWindowFitsTheWorkAreaAtEveryTextSize) {
  const Rect under_panel{0, 27, 1280, 773};
  const Rect laptop{0, 32, 1366, 736};
  const Size border{10, 10}, wm_frame{2, 30};
  struct Case {
    const char* name;
    double zoom;
    double width, height;
    Rect area;
    Size frame;
    Size expect;
  };
  const Case cases[] = {
      {"scale 1 fits", 1, 920, 640, under_panel, border, {920, 640}},
      {"GDK_DPI_SCALE 1.25", 1.25, 920, 640, under_panel, border, {1150, 763}},
      {"Xft/DPI 120", page_zoom(120), 920, 560, under_panel, border, {1150, 700}},
      {"Xft/DPI 144", page_zoom(144), 920, 640, under_panel, border, {1270, 763}},
      {"GDK_DPI_SCALE 2", 2, 920, 640, under_panel, border, {1270, 763}},
      {"the welcome's tallest step at 1.25", 1.25, 920, 860, laptop, wm_frame, {1150, 706}},
      {"the popover at 2", 2, 340, 300, laptop, {}, {680, 600}},
      {"no frame known yet", 1.25, 920, 640, under_panel, {}, {1150, 773}},
  };
  for (const Case& c : cases) {
    Result<Size> s = window_size_for_page(c.width, c.height, {c.zoom, {}, c.area, c.frame});
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(*s, c.expect) << c.name;
    EXPECT_LE(s->width + c.frame.width, c.area.width) << c.name;
    EXPECT_LE(s->height + c.frame.height, c.area.height) << c.name;
  }
  // A window not shown yet keeps the width it was laid out at; one shown
  // keeps a length its page measured within a page pixel of it.
  EXPECT_EQ(*window_size_for_page(900, 500, {1.25, {1150, 600}, under_panel, border}, true),
            (Size{1150, 625}));
  EXPECT_EQ(*window_size_for_page(920, 610, {1.25, {1150, 763}, under_panel, border}),
            (Size{1150, 763}));
  EXPECT_EQ(*window_size_for_page(920, 5000, {1.5, {}, Rect{}, border}), (Size{1380, 7500}))
      << "no work area known: the asked size";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (auto [w, h] : {std::pair{0.0, 300.0}, {340.0, nan}}) {
    EXPECT_FALSE(window_size_for_page(w, h, {1.25, {}, under_panel, border})) << w << "x" << h;
  }
}

// The popover is 340 page pixels wide at every text size; its page measures
// its width as a whole number of page pixels and asks for it with each
// drawing. Each answer must give the window it measured: at 1.25 the window
// went 425 -> 340 -> 272 when page pixels were taken for window pixels.
TEST(WindowLength, APageFittingItsWindowAgainChangesNothing) {
  for (double zoom : {1.0, 1.25, 1.5, 2.0, 96.0 * 1.3 / 96}) {
    int width = static_cast<int>(std::lround(window_length(340, zoom, 0)));
    EXPECT_NEAR(width, 340 * zoom, 0.5) << zoom;
    for (int opened = 0; opened < 5; ++opened) {
      const double measured = std::floor(width / zoom);  // innerWidth, whole page pixels
      width = static_cast<int>(std::lround(window_length(measured, zoom, width)));
    }
    EXPECT_NEAR(width, 340 * zoom, 0.5) << "after five openings at " << zoom;
  }
  struct Case {
    double page;
    double zoom;
    int current;
    double expect;
  };
  const Case cases[] = {
      {412, 1, 300, 412},        // a page that grew: its new height
      {412, 1.25, 300, 515},     // in window pixels
      {412, 2, 300, 824},        //
      {173, 1.25, 217, 217},     // 173.6 page pixels measured as 173: the window's own
      {172, 1.25, 217, 215},     // more than a page pixel narrower: asked for
      {300.4, 1, 300, 300},      // within a pixel at zoom 1
      {412, 1.25, 0, 515},       // a window of no size yet
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(window_length(c.page, c.zoom, c.current), c.expect)
        << c.page << " at " << c.zoom << " in " << c.current;
  }
}

}  // namespace
}  // namespace qv::shell
