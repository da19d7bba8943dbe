/*
 * Hands desktop requests to free functions, filling in the session's environment, openers or
 * update source. Notifications and reveals are moved to threads of their own; the other calls are
 * made on the caller's thread. The access window needs the App, so set_app must come first or the
 * request is dropped.
 */
#include "desktop_host.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "autostart.h"
#include "channel.h"
#include "notifier.h"
#include "openers.h"
#include "permission_window.h"
#include "report_export.h"
#include "update_check.h"
#include "workers.h"

namespace qv::shell {

Result<bool> DesktopHost::login_item_enabled() {
  return autostart_enabled(autostart_file_from_env());
}

Status DesktopHost::set_login_item(bool on) {
  const std::string file = autostart_file_from_env();
  if (!on) return disable_autostart(file);
  // Looked up only when switching on, so switching off works without knowing the program's path.
  Result<std::string> program = running_program();
  if (!program) return program.status();
  return enable_autostart(file, *program);
}

void DesktopHost::show_notification(std::string_view title, std::string_view body) {
  using Posting = std::pair<std::string, std::string>;
  // One thread posts them all, in the order they were asked for, so a slow
  // notification server never holds the event loop or the background loop.
  static Sender<Posting>* const queue = []() -> Sender<Posting>* {
    auto [tx, rx] = make_channel<Posting>();
    auto postings = std::make_shared<Receiver<Posting>>(std::move(rx));
    if (!start_detached("notify", [postings] {
          while (std::optional<Posting> p = postings->receive()) post_notification(p->first, p->second);
        })) {
      // The static keeps this null: the thread is not tried again, and later notifications are
      // posted by their callers.
      return nullptr;
    }
    return new Sender<Posting>(std::move(tx));
  }();
  if (queue) {
    (void)queue->send(Posting(title, body));
  } else {
    post_notification(title, body);
  }
}

// The path is copied because the caller's view may end before the thread runs.
void DesktopHost::reveal(std::string_view path) {
  (void)start_detached("reveal", [p = std::string(path)] { reveal_path(session_openers(), p); });
}

void DesktopHost::open_address(std::string_view address) {
  open_address_with(session_openers(), address);
}

Result<std::string> DesktopHost::fetch_latest() { return qv::shell::fetch_latest(UpdateSource{}); }

std::string DesktopHost::downloads_folder() { return downloads_folder_from_env(); }

void DesktopHost::show_access_window(bool granted, std::string_view opener) {
  if (app_) show_permission_window(*app_, granted, opener);
}

}  // namespace qv::shell
