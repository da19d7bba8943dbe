// The shell's managed state: the one engine every thread shares, the sending
// ends of the two work queues, and the counters that decide when a scan may
// start.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "channel.h"
#include "cleanup_record.h"
#include "core_api.h"

namespace qv::shell {

// One staged entry for the freer worker.
struct FreeJob {
  std::optional<std::int64_t> event_row;  // the "cleared" event whose size the freeing fills in
  std::string path;                       // the entry inside the staging folder
  std::optional<std::string> item_id;     // absent for leftovers of an earlier run
};

// Placed once by start-up and never replaced or torn down, so its queues stay
// open for the life of the process. Safe from any thread.
class State final {
 public:
  State(std::shared_ptr<CoreApi> core, Sender<std::string> cleanup_tx, Sender<FreeJob> free_tx,
        std::uint64_t pending_count)
      : pending(pending_count),
        core_(std::move(core)),
        cleanup_tx_(std::move(cleanup_tx)),
        free_tx_(std::move(free_tx)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // A new counted reference to the engine.
  std::shared_ptr<CoreApi> core() const { return core_; }

  // Copies of the sending ends. Each lock is held only while its sender is
  // copied, never while sending and never together with the other.
  Sender<std::string> cleanup_sender() const {
    std::lock_guard lock(cleanup_mu_);
    return cleanup_tx_;
  }
  Sender<FreeJob> free_sender() const {
    std::lock_guard lock(free_mu_);
    return free_tx_;
  }

  // Queued cleanups and staged entries not yet freed. Changed only by one
  // atomic addition per `clean` and one atomic decrement per finished item.
  std::atomic<std::uint64_t> pending;
  // A scan was asked for while `pending` was above zero. Changed only by
  // atomic exchange; whoever exchanges it from true to false owns the request.
  std::atomic<bool> rescan{false};
  // A scan thread of ours is running. Taken by one compare-and-exchange, so
  // two requests that arrive together start one thread, not two.
  std::atomic<bool> scan_claimed{false};
  // The tray picture is to be read again from the view. Set by each request;
  // whoever exchanges it from true to false reads the view for it.
  std::atomic<bool> tray_wanted{false};
  // A thread of ours is refreshing the tray picture. Taken by one exchange, so
  // the requests that come meanwhile are answered by that thread.
  std::atomic<bool> tray_claimed{false};
  // The last cleanup as the pages follow it, for a page loaded again.
  CleanupRecord cleanup;

 private:
  const std::shared_ptr<CoreApi> core_;
  mutable std::mutex cleanup_mu_;
  Sender<std::string> cleanup_tx_;  // guarded by cleanup_mu_
  mutable std::mutex free_mu_;
  Sender<FreeJob> free_tx_;  // guarded by free_mu_
};

}  // namespace qv::shell
