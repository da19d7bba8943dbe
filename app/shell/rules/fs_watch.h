// The file-system watch: an inotify stream on the home folder and on the
// parent folders of the waiting approvals' paths (never a recursive watch),
// and the watch thread that lets each burst of changes settle and then asks
// the engine to look at the waiting approvals again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "status.h"
#include "watch.h"

namespace qv::shell {

inline constexpr std::chrono::seconds kWatchSettle{4};

// The folders to watch: the home folder, then the parent folder of each
// absolute waiting path, each once, in that order. Pure.
std::vector<std::string> watch_folders(std::string_view home,
                                       const std::vector<std::string>& waiting_paths);

// The resume point of a stored "fsevents_id": one or more decimal digits
// after at most one "+", within 64 bits; none for anything else.
std::optional<std::uint64_t> resume_point(const std::optional<std::string>& stored);

// What the watch thread is woken for; as the app's change listener, every
// change asks for a refresh. Safe from any thread.
class WatchSignals final : public ChangeListener {
 public:
  struct Pending {
    bool wake = false;     // files changed
    bool refresh = false;  // the set of waiting approvals may have changed
  };
  void wake();
  void refresh();
  void on_change() override { refresh(); }
  // Waits until something is pending, then takes all of it.
  Pending wait();
  // Takes what is pending without waiting.
  Pending take();

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  Pending pending_;  // guarded by mu_
};

// An inotify descriptor and its watches. Reading and changing the watches
// may happen on different threads.
class InotifyStream final {
 public:
  // Fails with the system's error when inotify cannot start.
  static Result<std::unique_ptr<InotifyStream>> open(ChangeHandler handler);
  ~InotifyStream();
  InotifyStream(const InotifyStream&) = delete;
  InotifyStream& operator=(const InotifyStream&) = delete;

  // Watches exactly these folders: new ones are added, others dropped. A
  // folder that cannot be watched (gone, not a folder) is left out; fails
  // only when the first folder cannot be watched.
  Status watch_exactly(const std::vector<std::string>& folders);
  // The folders watched now, sorted.
  std::vector<std::string> watched() const;

  // Waits for the next read of the descriptor and hands it to
  // watch::on_events as one batch: each event's folder joined with its name
  // as the path, its mask as the flags, ids from watch::reserve_event_ids.
  // False when the descriptor failed.
  bool read_batch();

 private:
  InotifyStream(int fd, ChangeHandler handler);

  const int fd_;
  ChangeHandler handler_;
  mutable std::mutex mu_;
  std::map<int, std::string> folder_of_;  // guarded by mu_
  std::map<std::string, int> watch_of_;   // guarded by mu_
};

// How the watch thread lets a burst settle; tests pass their own.
using SettleFn = std::function<void()>;

// One round of the watch thread: waits for a signal; on a refresh, points the
// stream at the current folders; on a wake-up, settles, takes the signals that
// came meanwhile, and calls check_waiting, telling the pages when it closed
// something. `refresh_folders` may be empty.
void watch_round(App& app, WatchSignals& signals, const SettleFn& settle,
                 const std::function<void()>& refresh_folders);

// Starts the stream on the home folder and the waiting approvals' folders,
// its reader thread and the watch thread. `stored_id` is "fsevents_id" as
// start-up read it before the background loop could rewrite it. When the
// stream cannot start, writes "FSEvents didn't start" to standard error and
// starts no thread. Once the watch runs, it is the app's change listener, so
// every change points it at the waiting approvals' folders again.
void watch(App& app, const std::string& home, const std::optional<std::string>& stored_id);

}  // namespace qv::shell
