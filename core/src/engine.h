// The engine: the one object through which the application drives the core.
//
// The shell opens exactly one engine at start-up and shares it, as a
// std::shared_ptr, among its threads (command handlers, the cleanup and freer
// workers, the background loop, scan threads, the watch thread). Every
// operation may run concurrently with any other; all mutable state sits behind
// the three locks below or in atomics.
//
// Locks, and the only order in which they may be held together:
//
//   1. scan lock      (scan_lock_, a reader-writer lock) around the last scan
//   2. progress lock  (progress_lock_, a mutex) around the progress text
//   3. store lock     (store_lock_, a mutex) around the store
//
// - Where more than one is held they are taken in that order. The view holds
//   the scan lock for reading, then the progress lock, then reads settings
//   under the store lock; the plan pass, mark_seen and the approval step hold
//   the scan lock for reading while they take the store lock.
// - The scan lock is taken for writing only to put a new scan in place, and
//   then no other engine lock is held.
// - An accessor holds the store lock for its own statement and releases it
//   before it returns; an operation that writes two keys locks once per write.
// - No engine lock is held while the disk is walked, while an item is removed
//   or freed, or while an outside tool runs: copy what is needed, unlock, work,
//   lock again to publish.
// - A function that works on an already locked store takes a `LockedStore&`
//   (or a `ScanReader&` for the last scan), so it can be called neither
//   without the lock nor in a way that locks twice.
//
// The locks are taken only through the guards below. Debug builds check the
// order on every acquisition and stop the program at the first inversion (or
// second acquisition of one lock by a thread), so a test that runs the wrong
// order fails instead of deadlocking one day in the field.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "access.h"
#include "fsx.h"
#include "model.h"
#include "places.h"
#include "status.h"
#include "store.h"

// Clang's thread-safety annotations; they document ownership and are empty
// elsewhere (the standard mutexes carry no capability attributes).
#ifndef QV_GUARDED_BY
#define QV_GUARDED_BY(x)
#endif
#ifndef QV_REQUIRES
#define QV_REQUIRES(...)
#endif

namespace qv::engine {

// This build's version: the notice agreement, newer_than_this and the view.
inline constexpr std::string_view kVersion = "0.1.0";

// Everything the engine takes from its surroundings: where things are, the
// programs it may run and the clock. Plain values, so a test can point any of
// them elsewhere; options_from() builds the real ones from the environment.
struct Options {
  // The user's home folder as places::home gives it: HOME, "/" when unset.
  std::string home = "/";
  // Quorvane's own permission store (Full Disk Access and the areas' grants).
  access::Grants grants;
  // Folder listings of access requests and of the staging folder. Not owned;
  // must outlive the engine.
  fsx::Fs* fs = &fsx::Fs::real();
  // "Now": whole seconds since 1970, 0 when the clock reads earlier.
  std::function<std::int64_t()> now_seconds;
};

// The system clock in whole seconds since 1970, or 0 when it reads earlier.
std::int64_t system_now_seconds();

// Options from environment values; a null pointer is an unset variable. Pure.
Options options_from(const char* home, const char* xdg_data_home);
// options_from() with this process's HOME and XDG_DATA_HOME.
Options options_from_env();

// The path whose volume holds the user's data: the home folder ("/" when the
// home folder is the empty path). Every free-space figure is taken on it.
std::string volume(std::string_view home);

// Whether `version` is newer than kVersion: both split at "." (empty pieces
// kept), each piece read as an unsigned decimal with an optional "+" (anything
// else, overflow included, reads as 0), compared piece by piece; when one list
// is a prefix of the other the longer one is greater.
bool newer_than_this(std::string_view version);

// Marks the calling thread as holding one of the engine's locks, for the debug
// check of the lock order. Used by the guards only.
namespace detail {
enum class LockRank : std::uint8_t { Scan = 0, Progress = 1, Store = 2 };
class RankNote final {
 public:
  explicit RankNote(LockRank rank);
  ~RankNote();
  RankNote(const RankNote&) = delete;
  RankNote& operator=(const RankNote&) = delete;

 private:
  LockRank rank_;
};
}  // namespace detail

// One engine lock held for as long as the guard lives, with the value it
// guards. The debug check runs before the guard blocks. One thread at a time;
// lives on the stack of the thread that locked.
template <typename Value, typename Mutex, template <typename> class Lock, detail::LockRank kRank>
class Guarded final {
 public:
  Guarded(Mutex& mu, Value& value) : note_(kRank), lock_(mu), value_(value) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Value& operator*() const { return value_; }
  Value* operator->() const { return &value_; }

 private:
  detail::RankNote note_;  // first in, last out
  Lock<Mutex> lock_;
  Value& value_;
};

// The store with the store lock held. Anyone may lock a store of their own
// with it (tests do); the engine's comes from Engine::lock_store().
using LockedStore = Guarded<store::Store, std::mutex, std::unique_lock, detail::LockRank::Store>;
// The last scan with the scan lock held for reading.
using ScanReader = Guarded<const std::optional<model::Scan>, std::shared_mutex, std::shared_lock,
                           detail::LockRank::Scan>;
// The last scan with the scan lock held for writing: only to put a new scan
// in place, with no other engine lock held.
using ScanWriter = Guarded<std::optional<model::Scan>, std::shared_mutex, std::unique_lock,
                           detail::LockRank::Scan>;
// The progress text with the progress lock held.
using ProgressText = Guarded<std::string, std::mutex, std::unique_lock, detail::LockRank::Progress>;

// The user's settings as they read, each with its fixed default.
struct Settings {
  bool notify_growth = true;    // "notify_growth": on unless exactly "0"
  bool notify_fill = true;      // "notify_fill"
  bool notify_plan = true;      // "notify_plan"
  std::uint64_t growth_gb = 5;  // "growth_gb": unsigned decimal ("+" allowed), else 5
  bool auto_update = false;     // "auto_update": on only when exactly "1"
};

// A meta value read on a locked store; a store failure reads as none.
std::optional<std::string> read_meta(LockedStore& db, std::string_view key);

// The settings, read on a locked store; anything absent, unreadable or
// failing to read takes its default.
Settings read_settings(LockedStore& db);

// Whether the quiet period recorded under `key` is over at `now`: true when
// the key cannot be read, has no value or does not hold a signed decimal
// number; else whether now - value >= period_s. Never locks the store.
bool quiet_period_over(LockedStore& db, std::int64_t now, std::string_view key,
                       std::int64_t period_s);

// The allowed area keys stored in "access_allowed" (split at ",", empty pieces
// dropped), as written, "appdata" included.
std::set<std::string> stored_allowed(LockedStore& db);

// The access block of the view.
struct AccessArea {
  std::string key;
  std::string label;
  std::string detail;
  std::string state;  // "allowed", "denied", "ask" or "again"
};
struct AccessView {
  std::string mode;               // "access_mode", "folders" when absent
  std::vector<AccessArea> areas;  // in the order of access::AREAS
  bool full = false;              // Full Disk Access
};

// The façade of the core. Safe from any thread; shared by std::shared_ptr.
// Later operations (scanning, the plan, cleanups, freeing, the view, notes,
// the report) are members defined in engine_*.cpp files beside this one; they
// reach the state only through the guards of lock_store(), read_scan(),
// write_scan() and progress_text().
class Engine final {
  struct Passkey {};  // only open() constructs an engine

 public:
  // Opens the store on `database_path`, reads back the last scan, loads the
  // catalog, runs the one-time repairs ("no_commands", then
  // "no_double_counts", each marked "1" only after it succeeded) and turns
  // approvals still "queued" into "dropped". The staging folder is "Deleting"
  // beside the database file, created with mode 0700. Fails with the error of
  // the first failing step; there is no partial engine. A stored scan that
  // does not read is no failure: the engine opens without a last scan.
  static Result<std::shared_ptr<Engine>> open(const std::string& database_path,
                                              Options options = options_from_env());

  Engine(Passkey, Options options, store::Store db, places::Catalog catalog,
         std::optional<model::Scan> last_scan, std::string staging);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // --- Settings and state ---

  // The value under `key`, or none; a store failure reads as none.
  std::optional<std::string> meta(std::string_view key) const;
  // Inserts or replaces; fails with the store's error.
  Status set_meta(std::string_view key, std::string_view value);
  // Stores `value`, unchecked, when `key` is exactly one of "growth_gb",
  // "notify_growth", "notify_fill", "notify_plan", "auto_update"; any other
  // key fails with "unknown setting <key>" and stores nothing.
  Status set_setting(std::string_view key, std::string_view value);
  // The settings as they read, defaults for anything absent or unreadable.
  Settings settings() const;
  // True once "welcomed" holds any value.
  bool welcomed() const;
  // Stores the access mode under "access_mode", then "1" under "welcomed";
  // when the first write fails "welcomed" is not written.
  Status finish_welcome(std::string_view access_mode);
  // Stores kVersion under "notice_agreed".
  Status agree_notice();
  // On keeps the item off the plan; off stops keeping it.
  Status keep(std::string_view id, bool on);
  // Stores the ids of every item of the last scan, in scan order, joined with
  // "\n", under "seen_plan" (the empty text without a last scan).
  Status mark_seen();
  // Drops the item's approval, whatever its state. No approval: success.
  Status cancel_waiting(std::string_view id);

  // --- Accessors ---

  // The staging folder joined with each entry's name, in listing order.
  // Names that do not name the entry (repaired UTF-8) are skipped; a missing
  // or unlistable staging folder, or one that is not a real folder, gives
  // the empty list.
  std::vector<std::string> staged() const;
  // Stores a free-space snapshot of the data volume; without disk figures it
  // stores nothing and succeeds.
  Status snapshot();
  // The time of the last scan in memory, 0 without one.
  std::int64_t last_scan_at() const;
  bool is_scanning() const { return scanning_.load(); }

  const std::string& home() const { return home_; }
  const std::string& staging_folder() const { return staging_; }
  const places::Catalog& catalog() const { return catalog_; }
  const Options& options() const { return options_; }
  std::int64_t now() const { return options_.now_seconds(); }

  // --- Update bookkeeping ---

  // True when "auto_update" is exactly "1" and now - "update_checked_at"
  // (absent or unreadable: 0) is at least 86,400 s.
  bool update_check_due() const;
  // With a version: stores it under "update_latest", then now under
  // "update_checked_at". Without (the check failed): stores now - 82,800
  // under "update_checked_at", so the next check is due an hour later.
  // The first failing write ends the operation with its error.
  Status note_update_check(const std::optional<std::string>& latest);

  // --- Folder access ---

  // The permissions of a scan, a cleanup or a re-check: the stored allowed
  // keys minus "appdata" unless app data was granted in this run, and Full
  // Disk Access as it stands now.
  access::Access current_access() const;
  // Requests the area (no engine lock held meanwhile), stores the answer
  // under "access_<key>" and keeps "access_allowed" in step. Returns
  // "allowed" or "denied", or the store's error. A key that is no area
  // answers "denied" and writes no "access_<key>".
  Result<std::string> request_access(std::string_view key);
  // Withdraws the area's grant, then requests it again.
  Result<std::string> ask_again(std::string_view key, std::string_view bundle_id);
  // The access block of the view.
  AccessView access_view() const;

  // --- Locks (see the top of this file) ---

  // Requires: this thread holds no store lock.
  LockedStore lock_store() const { return LockedStore(store_lock_, store_); }
  // Requires: this thread holds no engine lock.
  ScanReader read_scan() const { return ScanReader(scan_lock_, last_scan_); }
  // Requires: this thread holds no engine lock.
  ScanWriter write_scan() { return ScanWriter(scan_lock_, last_scan_); }
  // Requires: this thread holds neither the progress nor the store lock.
  ProgressText progress_text() const { return ProgressText(progress_lock_, progress_text_); }

 private:
  // Set in the constructor, read-only afterwards.
  const Options options_;
  const places::Catalog catalog_;
  const std::string home_;
  const std::string staging_;

  // Guarded by scan_lock_.
  mutable std::shared_mutex scan_lock_;
  std::optional<model::Scan> last_scan_ QV_GUARDED_BY(scan_lock_);

  // Guarded by progress_lock_.
  mutable std::mutex progress_lock_;
  mutable std::string progress_text_ QV_GUARDED_BY(progress_lock_);

  // Guarded by store_lock_.
  mutable std::mutex store_lock_;
  mutable store::Store store_ QV_GUARDED_BY(store_lock_);

  // Synchronise themselves.
  std::atomic<std::uint32_t> progress_{0};  // thousandths of the running scan
  std::atomic<bool> scanning_{false};
  // Whether "appdata" was granted in this run; never stored.
  std::atomic<bool> app_data_granted_{false};
};

}  // namespace qv::engine
