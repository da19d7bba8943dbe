// The application handle that every command, worker and handler holds, and
// the shell's rules that act on windows, the tray icon and the pages.
//
// The rules here need no display: they reach the desktop only through Host,
// which the GTK program implements and tests fake.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "state.h"
#include "status.h"

namespace qv::shell {

enum class TrayPicture { AtRest, News };

// What the rules ask of the desktop. The program's implementation lives in
// main.cpp; tests use a recording fake.
class Host {
 public:
  virtual ~Host() = default;

  // --- Safe from any thread ---
  // Sends an event with its JSON payload to every page.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
  virtual void set_tray_picture(TrayPicture picture) = 0;
  // Runs `body` on a new detached thread; false when none could be started.
  virtual bool start_thread(std::string_view name, std::function<void()> body) = 0;

  // --- Event-loop thread only ---
  virtual bool window_exists(std::string_view label) = 0;
  virtual bool window_visible(std::string_view label) = 0;
  // Shows, unminimises and focuses; each step whatever became of the one before.
  virtual void show_window(std::string_view label) = 0;
  virtual void hide_window(std::string_view label) = 0;
  // Builds, shows and focuses the main window on `page` (relative to the
  // pages' origin) with the given inner height. When `sized_by_page`, the
  // page sizes the window to its content as it first draws, and the window is
  // shown once it has (or after a moment, should it never ask).
  virtual Status build_main_window(std::string_view page, int height, bool sized_by_page) = 0;
  // Places the popover under the point where the tray icon was last clicked,
  // shows it and gives it the focus.
  virtual void show_popover() = 0;
  // Ends the event loop; the process exits with status 0.
  virtual void quit() = 0;
  // The page-side window operations, for the calling page's own window.
  virtual Status window_set_size(std::string_view label, double width, double height) = 0;
  virtual Status window_start_drag(std::string_view label) = 0;
  virtual Status window_toggle_maximize(std::string_view label) = 0;

  // --- Services of the desktop: login item, notifications, openers ---
  virtual Result<bool> login_item_enabled() = 0;
  virtual Status set_login_item(bool on) = 0;
  virtual void show_notification(std::string_view title, std::string_view body) = 0;
  // Shows the path in the file manager without opening it; failures are dropped.
  virtual void reveal(std::string_view path) = 0;
  // Opens a web address in the user's browser, detached; failures are dropped.
  virtual void open_address(std::string_view address) = 0;
  // The newest version the download server names, or the error text. Blocks
  // while curl runs.
  virtual Result<std::string> fetch_latest() = 0;
  // The folder exported reports go to.
  virtual std::string downloads_folder() = 0;
  // Shows the permission window that grants (or, when `granted`, withdraws)
  // Full Disk Access, as a dialog of the window labelled `opener`. Event-loop
  // thread.
  virtual void show_access_window(bool granted, std::string_view opener) = 0;
};

// Hears of every change, after the pages and the tray picture: the file watch
// is one, since a change may alter which approvals wait and so what it
// watches. Safe from any thread.
class ChangeListener {
 public:
  virtual ~ChangeListener() = default;
  virtual void on_change() = 0;
};

// The application handle. Start-up places the State once; from then on it
// lives until the process ends. Safe from any thread once the state is placed.
class App final {
 public:
  explicit App(Host& host) : host_(host) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Host& host() const { return host_; }
  // Requires: has_state().
  State& state() const { return *state_; }
  bool has_state() const { return state_ != nullptr; }
  // Requires: called once, on the event-loop thread, before any thread that
  // uses the state is started.
  void place_state(std::unique_ptr<State> state) { state_ = std::move(state); }

  // The one listener that changed() tells; none until one is set. Any thread.
  // Requires: `listener` lives until the process ends.
  void set_change_listener(ChangeListener* listener) { change_listener_.store(listener); }
  ChangeListener* change_listener() const { return change_listener_.load(); }

 private:
  Host& host_;
  std::unique_ptr<State> state_;
  // Set by whichever listener starts, possibly after other threads run.
  std::atomic<ChangeListener*> change_listener_{nullptr};
};

// Sets the tray picture from the current view, on a thread of its own (one
// at a time; requests made while it runs are answered by it); leaves it as it
// is when the view cannot be read. Any thread.
void refresh_tray_icon(App& app);
// Tells every page to read the view again, refreshes the tray picture, then
// tells the change listener. Any thread.
void changed(App& app);

// Shows the main window, building it the first time; with `sheet` the page
// opens the review sheet. Event-loop thread.
void open_main_window(App& app, bool sheet);
// Hides a visible popover, or shows a hidden one under the tray icon and tells
// the pages. Event-loop thread.
void toggle_popover(App& app);
// Hides the popover when it exists. Event-loop thread.
void hide_popover(App& app);

}  // namespace qv::shell
