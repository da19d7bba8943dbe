// The background loop: once the welcome is finished, a free-space snapshot and
// the due notes every quarter of an hour, the stream position stored, a scan
// when the last one is old, and the daily update check.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "app.h"

namespace qv::shell {

inline constexpr std::int64_t kQuarterHour_s = 900;
// A scan older than this is redone; exactly this old is not.
inline constexpr std::int64_t kScanAge_s = 21'600;
inline constexpr std::chrono::seconds kBackgroundPause{60};

// What a pass reads besides the engine. Plain values, so tests pass a clock
// of their own.
struct BackgroundInputs {
  // Whole seconds since 1970, 0 when the clock reads earlier.
  std::function<std::int64_t()> now;
  // The file-system stream's newest event id.
  std::function<std::uint64_t()> event_id;
  // The scheduled update check; runs on the loop's thread.
  std::function<void(App&)> check_for_update;
};

// The loop's inputs in the program: the system clock, the watch's event ids
// and check_for_update.
BackgroundInputs real_background_inputs();

// One loop's state: when the quarter-hourly work last ran. One thread.
class BackgroundLoop final {
 public:
  explicit BackgroundLoop(BackgroundInputs inputs) : in_(std::move(inputs)) {}

  // One pass without the pause. Before the welcome it only asks whether the
  // welcome is finished; after it the clock is read once and both tests of
  // the pass use that reading.
  void pass(App& app);

  std::int64_t last_quarter() const { return last_quarter_; }

 private:
  BackgroundInputs in_;
  std::int64_t last_quarter_ = 0;
};

// Starts the loop on a detached thread of its own: a pass at once, then one
// after every pause, for the life of the process. False when no thread could
// be started.
bool background(App& app, BackgroundInputs inputs);

}  // namespace qv::shell
