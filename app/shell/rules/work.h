// The two long-lived workers: the cleanup worker removes approved items one at
// a time; the freer worker deletes staged data in the background. Both tell
// the pages what happens and keep the pending count.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "app.h"
#include "channel.h"
#include "state.h"

namespace qv::shell {

// Lets one event through per interval. Safe from any thread: a tool's two
// output readers may report at once.
class Throttle final {
 public:
  using Clock = std::chrono::steady_clock;
  Throttle(Clock::duration interval, Clock::time_point last_sent)
      : interval_(interval), last_sent_(last_sent) {}

  // Runs `send` and returns true when at least the interval has passed since
  // the last event; the lock is held while `send` runs, so events of one
  // throttle leave in the order they were admitted.
  template <typename Send>
  bool admit(Clock::time_point now, Send&& send) {
    std::lock_guard lock(mu_);
    if (now - last_sent_ < interval_) return false;
    last_sent_ = now;
    send();
    return true;
  }

 private:
  const Clock::duration interval_;
  std::mutex mu_;
  Clock::time_point last_sent_;  // guarded by mu_
};

inline constexpr std::chrono::milliseconds kLineEvery{150};
inline constexpr std::chrono::milliseconds kFreedEvery{250};

// The clock the throttles of the workers read; tests hand in one they move.
using NowFn = std::function<Throttle::Clock::time_point()>;

// Each runs until its queue has no sender left. Each item is handled whatever
// happened to the one before.
void cleanup_worker(App& app, Receiver<std::string> queue, NowFn now = Throttle::Clock::now);
void freer_worker(App& app, Receiver<FreeJob> queue, NowFn now = Throttle::Clock::now);

}  // namespace qv::shell
