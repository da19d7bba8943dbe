// A thread of its own that calls a function at a fixed period until stopped:
// the walk's progress reports and the freeing ticker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace qv {

// Calls `tick` every `period`, the first call one period after the start.
// stop() (or the destructor) wakes the thread at once, so the owner never waits
// out a period, and joins it; no call comes after stop() returns. Calls never
// overlap. An exception from `tick` is swallowed: a failing report must not end
// the work it reports on. When no thread can be started there are no calls.
// Start and stop from one thread; `tick` runs on the periodic thread.
class Periodic final {
 public:
  Periodic(std::chrono::milliseconds period, const char* thread_name, std::function<void()> tick);
  ~Periodic();
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

  void stop();

 private:
  void loop();

  const std::chrono::milliseconds period_;
  const std::function<void()> tick_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool done_ = false;  // Guarded by mu_.
  std::thread thread_;
};

}  // namespace qv
