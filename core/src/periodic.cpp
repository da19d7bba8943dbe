#include "periodic.h"

#include <pthread.h>

#include <system_error>

namespace qv {

Periodic::Periodic(std::chrono::milliseconds period, const char* thread_name,
                   std::function<void()> tick)
    : period_(period), tick_(std::move(tick)) {
  if (!tick_) return;
  try {
    thread_ = std::thread([this] { loop(); });
    pthread_setname_np(thread_.native_handle(), thread_name);
  } catch (const std::system_error&) {
    // No thread to spare: the work goes on unreported; its result still tells.
  }
}

Periodic::~Periodic() { stop(); }

void Periodic::stop() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Periodic::loop() {
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, period_, [this] { return done_; })) {
    lock.unlock();
    try {
      tick_();
    } catch (...) {
      // The next call may work; the work itself goes on either way.
    }
    lock.lock();
  }
}

}  // namespace qv
