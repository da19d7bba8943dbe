#include "app.h"

#include "config.h"

namespace qv::shell {

namespace {

// Sets the picture until no request is left. Runs on the one thread that
// holds `tray_claimed`, so pictures are set in the order their views were
// read and the last one set is of the latest view.
void refresh_tray_while_wanted(App& app) {
  State& state = app.state();
  do {
    while (state.tray_wanted.exchange(false)) {
      Result<bool> news = state.core()->view_has_new();
      // Without a view the picture stays as it is: a wrong "news" would be
      // worse than a stale one.
      if (news) app.host().set_tray_picture(*news ? TrayPicture::News : TrayPicture::AtRest);
    }
    state.tray_claimed.store(false);
    // A request made after the last read but before the release found the
    // claim taken and left it to this thread.
  } while (state.tray_wanted.load() && !state.tray_claimed.exchange(true));
}

}  // namespace

void refresh_tray_icon(App& app) {
  State& state = app.state();
  state.tray_wanted.store(true);
  if (state.tray_claimed.exchange(true)) return;
  // Reading the view may mean building it after a change, which must not
  // hold up the event loop that most requests come from.
  App* handle = &app;
  if (!app.host().start_thread("tray", [handle] { refresh_tray_while_wanted(*handle); })) {
    state.tray_claimed.store(false);
  }
}

void changed(App& app) {
  app.host().emit("view-changed", "null");
  refresh_tray_icon(app);
  // Cleanups and checks change which approvals wait, and so what is watched.
  if (ChangeListener* listener = app.change_listener()) listener->on_change();
}

void open_main_window(App& app, bool sheet) {
  // Linux has no Dock icon, so there is no activation policy to switch here.
  Host& host = app.host();
  if (host.window_exists(config::kMainLabel)) {
    host.show_window(config::kMainLabel);
    // A page that is already loaded learns of the sheet by event; a new one
    // reads it from its address.
    if (sheet) host.emit("open-sheet", "null");
    return;
  }
  const bool welcomed = app.state().core()->welcomed();
  const std::string_view page = sheet ? config::kMainPageWithSheet : config::kMainPage;
  const int height = welcomed ? config::kMainHeightWelcomed : config::kMainHeightWelcome;
  // A failed build is dropped: the next request tries again.
  // The welcome fits the window to its steps.
  (void)host.build_main_window(page, height, !welcomed);
}

void toggle_popover(App& app) {
  Host& host = app.host();
  if (!host.window_exists(config::kPopoverLabel)) return;
  if (host.window_visible(config::kPopoverLabel)) {
    host.hide_window(config::kPopoverLabel);
    return;
  }
  host.show_popover();
  host.emit("view-changed", "null");
}

void hide_popover(App& app) {
  Host& host = app.host();
  if (host.window_exists(config::kPopoverLabel)) host.hide_window(config::kPopoverLabel);
}

}  // namespace qv::shell
