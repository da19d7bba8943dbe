/*
 * Runs the shell's periodic work. pass() does the quarter-hourly work, the scan request and the
 * update check in that order, each under its own condition, and background() repeats it on a
 * thread with a pause between passes. Clock, event ids and update check come in as functions; the
 * rest is reached through the App.
 */
#include "background.h"

#include <thread>
#include <utility>

#include "scan_requests.h"
#include "update_check.h"
#include "wall_clock.h"
#include "watch.h"

namespace qv::shell {

BackgroundInputs real_background_inputs() {
  BackgroundInputs in;
  in.now = [] { return wall_clock::now_seconds(); };
  in.event_id = [] { return watch::current_event_id(); };
  in.check_for_update = [](App& app) { check_for_update(app); };
  return in;
}

void BackgroundLoop::pass(App& app) {
  std::shared_ptr<CoreApi> core = app.state().core();
  if (!core->welcomed()) return;
  const std::int64_t now = in_.now();

  // Subtracted as 128-bit: a clock set far back must not wrap the difference.
  if (static_cast<__int128>(now) - last_quarter_ >= kQuarterHour_s) {
    (void)core->snapshot();
    // Consumed either way: their quiet periods start whether or not they show.
    const std::vector<Note> notes = core->notes();
    const std::optional<std::string> enabled = core->meta("notify_enabled");
    if (enabled && *enabled == "1") {
      for (const Note& note : notes) app.host().show_notification(note.title, note.body);
    }
    (void)core->set_meta("fsevents_id", std::to_string(in_.event_id()));
    // Set even when the snapshot or the store failed, so a failure is tried again after 900
    // seconds and not on the next pass.
    last_quarter_ = now;
  }

  if (static_cast<__int128>(now) - core->last_scan_at() > kScanAge_s && !core->is_scanning()) {
    scan_in_background(app);
  }

  if (core->update_check_due()) in_.check_for_update(app);
}

bool background(App& app, BackgroundInputs inputs) {
  App* handle = &app;
  auto loop = std::make_shared<BackgroundLoop>(std::move(inputs));
  // The thread shares ownership of the loop, which outlives this call; the App is held by a bare
  // pointer and must live as long as the thread.
  return app.host().start_thread("background", [handle, loop] {
    for (;;) {
      loop->pass(*handle);
      std::this_thread::sleep_for(kBackgroundPause);
    }
  });
}

}  // namespace qv::shell
