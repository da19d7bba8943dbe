/*
 * Turns inotify events into checks of the waiting approvals. A reader thread blocks in read_batch,
 * and the handler it feeds only raises a wake flag in WatchSignals. A second thread runs
 * watch_round, which takes the flags, sleeps through the burst and then calls the core. Refresh
 * requests travel the same way and make it work out the watched folders anew. Both threads use the
 * stream's maps under one mutex, but the blocking read happens outside it.
 */
#include "fs_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "failures.h"
#include "report_export.h"

namespace qv::shell {
namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;

// The parent is later cut from the text without resolving it, so a part that is exactly "." or
// ".." is refused. Empty parts pass: "/a//b/" is accepted.
bool plain_absolute(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::vector<std::string> watch_folders(std::string_view home,
                                       const std::vector<std::string>& waiting_paths) {
  // Home goes first because watch_exactly treats only the first folder as required.
  std::vector<std::string> out{std::string(home)};
  for (const std::string& path : waiting_paths) {
    if (!plain_absolute(path)) continue;
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // "/home/ana/top" gives "/home/ana"; "/x" has its slash at 0, where substr would give an empty
    // string, so "/" is named outright.
    const std::size_t slash = p.rfind('/');
    std::string parent = slash == 0 ? "/" : p.substr(0, slash);
    if (std::find(out.begin(), out.end(), parent) == out.end()) out.push_back(std::move(parent));
  }
  return out;
}

std::optional<std::uint64_t> resume_point(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  std::string_view text(*stored);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // With 1844674407370955161 read so far, a final 5 gives the largest 64-bit value; a final 6
    // overflows in the addition and the text is refused.
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

// --- Signals -------------------------------------------------------------------

void WatchSignals::wake() {
  {
    std::lock_guard lock(mu_);
    pending_.wake = true;
  }
  ready_.notify_one();
}

void WatchSignals::refresh() {
  {
    std::lock_guard lock(mu_);
    pending_.refresh = true;
  }
  ready_.notify_one();
}

WatchSignals::Pending WatchSignals::wait() {
  std::unique_lock lock(mu_);
  // The flags are tested under the lock, so a signal raised before the wait is not lost, and wakes
  // that pile up are taken as one.
  ready_.wait(lock, [&] { return pending_.wake || pending_.refresh; });
  return std::exchange(pending_, {});
}

WatchSignals::Pending WatchSignals::take() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, {});
}

// --- The inotify stream ------------------------------------------------------------

Result<std::unique_ptr<InotifyStream>> InotifyStream::open(ChangeHandler handler) {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return Status(Code::Other, os_error_text(errno), errno);
  return std::unique_ptr<InotifyStream>(new InotifyStream(fd, std::move(handler)));
}

InotifyStream::InotifyStream(int fd, ChangeHandler handler)
    : fd_(fd), handler_(std::move(handler)) {}

InotifyStream::~InotifyStream() { ::close(fd_); }

Status InotifyStream::watch_exactly(const std::vector<std::string>& folders) {
  std::lock_guard lock(mu_);
  std::map<std::string, int> kept;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const std::string& folder = folders[i];
    if (kept.contains(folder)) continue;
    // Adding a watch again returns the same one, so a folder replaced under
    // the same name is picked up too.
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), kMask);
    if (wd < 0) {
      // Only the first folder can fail the call, and it does so before either map is touched, so
      // the earlier watches stay as they were.
      if (i == 0) {
        const int err = errno;
        return Status(Code::Other, os_error_text(err), err);
      }
      continue;
    }
    kept[folder] = wd;
    folder_of_[wd] = folder;
  }
  for (const auto& [folder, wd] : watch_of_) {
    auto now = kept.find(folder);
    // An old entry stays only if its folder came back with the same descriptor. If "/a" had 3 and
    // a new directory there got 5, 3 is removed, unless the old directory now has another kept
    // name and 3 lives on there.
    if (now != kept.end() && now->second == wd) continue;
    bool shared = false;  // another kept folder may have come back with this wd
    for (const auto& [f, w] : kept) shared = shared || w == wd;
    if (!shared) {
      ::inotify_rm_watch(fd_, wd);
      folder_of_.erase(wd);
    }
  }
  watch_of_ = std::move(kept);
  return Status::ok();
}

std::vector<std::string> InotifyStream::watched() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [folder, wd] : watch_of_) out.push_back(folder);
  return out;
}

bool InotifyStream::read_batch() {
  // Aligned so events can be read in place, and far larger than one event with the longest name,
  // since a read into too small a buffer fails.
  alignas(struct inotify_event) char buffer[64 * 1024];
  ssize_t n;
  do {
    n = ::read(fd_, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;

  std::vector<std::string> paths;
  std::vector<std::uint32_t> flags;
  {
    std::lock_guard lock(mu_);
    for (char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + event->len;
      std::string path;
      // An overflow event matches no folder but is kept with an empty path, so lost changes still
      // count as a change. An event without a name is about the folder itself.
      if (auto it = folder_of_.find(event->wd); it != folder_of_.end()) {
        path = it->second;
        if (event->len > 0) {
          if (path != "/") path += '/';
          path += event->name;  // NUL-padded by the kernel
        }
      } else if (!(event->mask & IN_Q_OVERFLOW)) {
        continue;  // a watch dropped since
      }
      paths.push_back(std::move(path));
      flags.push_back(event->mask);
    }
  }
  // A read of only dropped watches' last words is no change.
  if (paths.empty()) return true;
  const std::uint64_t first = watch::reserve_event_ids(paths.size());
  std::vector<std::uint64_t> ids;
  std::vector<const char*> c_paths;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    ids.push_back(first + i);
    c_paths.push_back(paths[i].c_str());
  }
  watch::on_events(nullptr, &handler_, paths.size(), c_paths.data(), flags.data(), ids.data());
  return true;
}

// --- The watch thread ------------------------------------------------------------------

void watch_round(App& app, WatchSignals& signals, const SettleFn& settle,
                 const std::function<void()>& refresh_folders) {
  WatchSignals::Pending pending = signals.wait();
  if (pending.refresh && refresh_folders) refresh_folders();
  if (!pending.wake) return;
  settle();
  // However many batches came during the pause, one check follows.
  const WatchSignals::Pending meanwhile = signals.take();
  if (meanwhile.refresh && refresh_folders) refresh_folders();
  Result<bool> finished = app.state().core()->check_waiting();
  // A failed check counts as no change. changed() also reaches the change listener, so a finished
  // approval raises a refresh and the next round points the stream at the remaining folders.
  if (finished && *finished) changed(app);
}

void watch(App& app, const std::string& home, const std::optional<std::string>& stored_id) {
  // Owned here until release() below, so the early returns free it; declared before the stream,
  // whose handler points at it.
  auto signals = std::make_unique<WatchSignals>();
  WatchSignals* raw_signals = signals.get();
  Result<std::unique_ptr<InotifyStream>> opened =
      InotifyStream::open([raw_signals](std::vector<watch::Change>) { raw_signals->wake(); });
  std::shared_ptr<CoreApi> core = app.state().core();
  if (!opened) {
    error_line("FSEvents didn't start");
    return;
  }
  std::shared_ptr<InotifyStream> stream = std::move(*opened);
  if (!stream->watch_exactly(watch_folders(home, core->waiting_paths()))) {
    error_line("FSEvents didn't start");
    return;
  }
  // Linux cannot replay what changed while we were away. A stored position
  // says an earlier run existed, so one check follows soon, as the replayed
  // changes would have caused.
  if (resume_point(stored_id)) raw_signals->wake();

  if (!app.host().start_thread("fs-reader", [stream] {
        while (stream->read_batch()) {
        }
      })) {
    error_line("FSEvents didn't start");
    return;
  }
  App* handle = &app;
  // Runs on the watch thread after this call has returned, hence the copied home and the shared
  // stream.
  auto refresh = [stream, home, handle] {
    (void)stream->watch_exactly(watch_folders(home, handle->state().core()->waiting_paths()));
  };
  // The stream's reader and the app hold the signals' address: they live as
  // long as the process does.
  WatchSignals* kept = signals.release();
  // Set before the thread starts: a refresh raised in between waits in the flag until the first
  // round.
  app.set_change_listener(kept);
  (void)app.host().start_thread("watch", [handle, kept, refresh] {
    for (;;) watch_round(*handle, *kept, [] { std::this_thread::sleep_for(kWatchSettle); }, refresh);
  });
}

}  // namespace qv::shell
