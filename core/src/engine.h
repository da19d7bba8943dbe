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
//   0. view lock      (view_lock_, a mutex) around the kept view
//   1. scan lock      (scan_lock_, a reader-writer lock) around the last scan
//   2. progress lock  (progress_lock_, a mutex) around the progress text
//   3. store lock     (store_lock_, a mutex) around the store
//
// - Where more than one is held they are taken in that order. The view lock is
//   held while the kept view is checked and, when something it was built from
//   has changed, built again: so concurrent readers build it once, and no
//   operation that changes the engine's state ever takes it. The view holds
//   the scan lock for reading, then the progress lock, then reads what the plan
//   needs under the store lock; meanwhile a helper thread of the view takes the
//   store lock alone (never the scan lock) for growth, history and settings,
//   and the view waits for it while still holding the scan lock. That wait is
//   safe because no thread that holds the store lock ever waits for the scan
//   lock. The plan pass, mark_seen and the approval step hold the scan lock for
//   reading while they take the store lock.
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

#include <array>
#include <atomic>
#include <chrono>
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
#include "probe.h"
#include "remove.h"
#include "run.h"
#include "status.h"
#include "store.h"
#include "version.h"

// Clang's thread-safety annotations; they document ownership and are empty
// elsewhere (the standard mutexes carry no capability attributes).
#ifndef QV_GUARDED_BY
#define QV_GUARDED_BY(x)
#endif
#ifndef QV_REQUIRES
#define QV_REQUIRES(...)
#endif

namespace qv::engine {

// This build's version (qv::kVersion): the notice agreement,
// newer_than_this and the view.
using qv::kVersion;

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
  // Starts the freeing's progress reports: `tick` every `period` until the
  // returned handle is released, no call after that. Unset: a Periodic
  // thread. A test paces the reports itself instead of racing the clock.
  std::function<std::shared_ptr<void>(std::chrono::milliseconds period, std::function<void()> tick)>
      start_ticker;
  // The application's data folder: no removal touches it or a folder that
  // holds it. Empty: the folder of the database file.
  std::string data_folder;
  // The home Trash of the freedesktop.org layout (holds files/ and info/):
  // where removals move items, and whose size the scan reports. Empty: none.
  std::string trash;
  // The programs the scan's probes run (git, docker, lsof, xcrun) and their PATH.
  probe::Tools tools;
  // The programs a removal may run: the tool table's candidates and ps.
  remove::Programs programs;
  // For tests: a catalog in place of the built-in one. Opening moves it into
  // the engine.
  std::optional<places::Catalog> catalog;
};

// The system clock in whole seconds since 1970, or 0 when it reads earlier.
std::int64_t system_now_seconds();

// Options from environment values; a null pointer is an unset variable. Pure.
// `path` is the inherited PATH, from which the probes' search path is made.
Options options_from(const char* home, const char* xdg_data_home, const char* path = nullptr);
// options_from() with this process's HOME, XDG_DATA_HOME and PATH.
Options options_from_env();

// The path whose volume holds the user's data: the home folder ("/" when the
// home folder is the empty path). Every free-space figure is taken on it.
std::string volume(std::string_view home);

// Whether `version` is newer than kVersion (newer_version in version_order.h).
bool newer_than_this(std::string_view version);

// Marks the calling thread as holding one of the engine's locks, for the debug
// check of the lock order. Used by the guards only.
namespace detail {
enum class LockRank : std::uint8_t { View = 0, Scan = 1, Progress = 2, Store = 3 };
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
// in place, with no other engine lock held. Counts one more scan generation
// as it ends, while it still holds the lock, so whoever reads the scan under
// the lock reads the generation that goes with it.
class ScanWriter final {
 public:
  ScanWriter(std::shared_mutex& mu, std::optional<model::Scan>& scan,
             std::atomic<std::uint64_t>& generation)
      : guard_(mu, scan), generation_(generation) {}
  ~ScanWriter() { generation_.fetch_add(1); }
  ScanWriter(const ScanWriter&) = delete;
  ScanWriter& operator=(const ScanWriter&) = delete;

  std::optional<model::Scan>& operator*() const { return *guard_; }
  std::optional<model::Scan>* operator->() const { return guard_.operator->(); }

 private:
  Guarded<std::optional<model::Scan>, std::shared_mutex, std::unique_lock, detail::LockRank::Scan>
      guard_;
  std::atomic<std::uint64_t>& generation_;
};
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

// --- The plan and its sections ---

// A kind's label, icon and starting step on the trust ladder.
struct KindInfo {
  std::string label;
  std::string icon;
  std::uint8_t start_step = 0;

  bool operator==(const KindInfo&) const = default;
};

// The first catalog kind with that id; for an unknown id: the id as label,
// "box" as icon, step 0.
KindInfo kind_info(const places::Catalog& catalog, std::string_view kind);

// The kinds that may be set to clean automatically (step 3 of the ladder).
inline constexpr std::array<std::string_view, 4> kAutoKinds{"app-caches", "tool-caches",
                                                            "build-output", "package-caches"};
bool can_clean_automatically(std::string_view kind);

// The items of one kind within one section of the plan.
struct Group {
  std::string kind;
  std::string label;  // the kind's label, or the kind id when unknown
  std::string icon;   // "box" when unknown
  std::string about;  // empty when unknown
  std::string back;   // empty when unknown
  model::Replace replace = model::Replace::Free;  // the class holding most of the bytes
  std::uint64_t bytes = 0;                        // sum of the items' `frees`
  std::uint64_t count = 0;
  std::vector<model::Item> items;  // largest `frees` first
  std::uint8_t step = 0;           // the kind's step on the trust ladder
  bool ask_auto = false;           // the pages may offer automatic cleaning
  bool automatic = false;          // set to clean automatically (step 3)

  bool operator==(const Group&) const = default;
};

// One block of the view: its groups, largest first.
struct Section {
  std::uint64_t bytes = 0;  // sum of the groups' bytes
  std::uint64_t count = 0;  // number of items
  std::vector<Group> groups;

  bool operator==(const Section&) const = default;
};

// The plan items split into the view's sections, each in plan order. Items of
// the lanes "map" and "active" that are not waiting belong to none.
struct PlanSections {
  std::vector<model::Item> ready;      // lane "planned", not waiting
  std::vector<model::Item> your_call;  // lane "suggestion", not waiting
  std::vector<model::Item> waiting;    // waiting, whatever the lane
  std::vector<model::Item> kept;       // lane "kept", waiting or not
};
PlanSections sections_of(const std::vector<model::Item>& plan);

// --- Scanning ---

// Appends to `scan` the items of `last_items` that lie in apps' data (the
// folders of the access area "appdata" below `home`) and that `scan` lacks,
// unchanged and in their order, then sorts all of its items by `frees`,
// largest first (stable). Items without a path are never carried.
void carry_app_data(const std::vector<model::Item>& last_items, model::Scan& scan,
                    std::string_view home);

// --- Cleaning ---

// The result of one removal (Engine::clean_one): a record of model, since
// the shell writes it too.
using model::CleanOutcome;

// View, notes, finishes outside the app: defined in view.h.
struct View;
struct Note;
// The view as last built, with what it was built from (engine_internal.h).
struct KeptView;
struct KeptGrowth;

// The façade of the core. Safe from any thread; shared by std::shared_ptr.
// Later operations (scanning, the plan, cleanups, freeing, the view, notes)
// are members defined in engine_*.cpp files beside this one; they
// reach the state only through the guards of lock_store(), read_scan(),
// write_scan() and progress_text().
class Engine final {
  struct Passkey {};  // only open() constructs an engine

 public:
  // Opens the store on `database_path`, reads back the last scan, loads the
  // catalog, runs the one-time repairs ("no_commands", then
  // "no_double_counts", each marked "1" only after it succeeded), settles the
  // removals a process began and did not record (an item still in place is
  // dropped, any other gets its "cleared" event) and turns approvals still
  // "queued" into "dropped". The staging folder is "Deleting"
  // beside the database file, created with mode 0700. Fails with the error of
  // the first failing step; there is no partial engine. A stored scan that
  // does not read is no failure: the engine opens without a last scan. A home
  // whose path is not valid UTF-8 is refused (Invalid) before anything opens.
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

  // --- Scanning ---

  // Runs scan_now_with() with the current permissions.
  Status scan_now();
  // Runs one scan with `permissions`, unless one runs already: then it
  // succeeds at once and touches nothing. The walk never enters the staging
  // folder and holds no engine lock. Apps' data that the user allowed in an
  // earlier run, but not yet in this one, keeps the items of the last scan.
  // Then the scan, its item sizes and a snapshot are saved, a new database
  // gets its "first" event, the scan is put in place and the follow-ups run.
  // Fails with the store's error or the follow-ups' (the previous scan stays
  // in place when saving failed); an exception ends the scan as an error.
  // Every ending clears the progress text, then the scanning flag.
  Status scan_now_with(const access::Access& permissions);
  // The scan's progress callback: keeps `message` as the progress text and
  // raises the progress to `fraction` (clamped to 0..1, NaN as 0) in
  // thousandths; it never goes down during a scan. Safe from any thread.
  void set_progress(std::string_view message, float fraction);
  // The progress of the running scan (or the last one) in thousandths.
  std::uint32_t progress() const { return progress_.load(); }

  // --- The plan ---

  // The plan: the items of the scan `reader` holds (none without one), in its
  // order, without those whose cleanup finished at or after its time, each
  // with `lane` (kept; map when nothing would remove it), `waiting`, a
  // repaired `command` and `how` set. Takes the store lock only to read the
  // kept, done and in-flight ids, then judges the items on all cores with no
  // lock held; a failing query counts as empty. Never fails.
  // Requires: `reader` came from this engine's read_scan(); no store lock held.
  std::vector<model::Item> plan(const ScanReader& reader) const;
  // The items of plan(reader) whose id is `id`, in plan order, judged alone:
  // one item is found without a pass over the whole plan.
  // Requires: as plan().
  std::vector<model::Item> plan_items_with_id(const ScanReader& reader,
                                              std::string_view id) const;
  // One section of the view: the items grouped by kind, each group with its
  // kind's texts and ladder step, groups and items largest first (ties keep
  // the order in which the kinds first appear). Takes the store lock; never
  // fails. Requires: no store lock held.
  Section groups(const std::vector<model::Item>& items) const;

  // --- Approvals and the trust ladder ---

  // Accepts the items of `ids` that the freshly computed plan offers (lane
  // "planned" or "suggestion", not waiting, some way to remove them), orders
  // them for cleaning (tool items last, deeper paths first, else plan order),
  // records each as "queued" and moves the ladder (approve()). Returns the
  // ordered ids; without a last scan, none, and nothing is recorded. Fails
  // with the store's error; what was written before it stays.
  Result<std::vector<std::string>> start_cleanup(const std::vector<std::string>& ids,
                                                 const std::vector<std::string>& declined_kinds);
  // Records an approval in `state` for each of `ids` found in the last scan,
  // raises each approved kind once and lowers each declined kind (once per
  // mention) unless it was approved in the same call. Nothing without a last
  // scan. Fails with the store's error at the first failing write.
  Status approve(const std::vector<std::string>& ids,
                 const std::vector<std::string>& declined_kinds, std::string_view state);
  // On puts `kind` on step 3 (only the kinds of kAutoKinds; any other fails
  // with "<kind> can't clean automatically" and changes nothing); off puts it
  // on step 2. The approvals count stays.
  Status set_auto(std::string_view kind, bool on);

  // --- Cleaning and freeing ---

  // Removes the plan item `id` by its method (staging, the Trash or its tool)
  // after checking access, what the disk says and whether its app runs;
  // closes its approval ("done" or "dropped"; a hand-off becomes "waiting")
  // and records a "cleared" event when it went. An item moved by path has
  // its intent stored first: without it the item is not touched. `on_line`
  // gets a tool's output lines, possibly from two threads at once. Never
  // fails and never throws: every failure is an outcome with a reason. Store
  // failures while recording go to standard error as one line, and stop the
  // cleanup: every later call leaves its item alone, with the reason, until
  // start_cleanup() is called again.
  CleanOutcome clean_one(std::string_view id, const LineFn& on_line);
  // Deletes `path` for good when it lies exactly one level inside the staging
  // folder (anything else: 0, nothing touched or called). `on_freed` gets the
  // bytes freed so far about every 100 ms from a thread of its own. With
  // `event_row`, that event's bytes become the result. Returns the bytes
  // freed; never fails: what could not go stays for the next start.
  std::uint64_t free_staged(const std::string& path, std::optional<std::int64_t> event_row,
                            const FreedBytesFn& on_freed);
  // Every byte free_staged() has wiped so far in this run, counted as it
  // goes: what the disk gains from the freer while a tool runs is not the
  // tool's.
  std::uint64_t freed_by_freer() const { return freer_wiped_.load(); }

  // The removal rules' view of this user: home, data folder, Trash, programs.
  const remove::Options& removal() const { return removal_; }

  // View, notes, finishes outside the app.
  // (The records are in view.h; these take and release the engine's locks
  // themselves. Requires: the calling thread holds no engine lock.)

  // The view model of the last scan (an empty one without it), the plan and
  // the store, with the live part (free space, the scan's progress, folder
  // access) read now. The engine keeps the view it built last and builds it
  // again only when something it was built from has changed: a new scan, a
  // write to the store (an approval, a cleanup, a setting, from any path), a
  // time window of its figures that moved on (the growth of the day and the
  // month, the history's 30 and 90 days, the year), or which tools the
  // removals would run. Every failing read gives its fallback; never fails.
  View view() const;
  // The JSON text of view(), from the kept text with the live part written
  // in afresh.
  std::string view_json() const;
  // The view's has_new, without its live part.
  bool view_has_new() const;
  // How many times the view was built since the engine opened.
  std::uint64_t views_built() const { return views_built_.load(); }
  // How many of those builds read the saved sizes of both growth windows and
  // computed their growth; the others took it over from the build before.
  std::uint64_t growths_computed() const { return growths_computed_.load(); }
  // The notes that are due now (growth, fill, plan; each at most once), each
  // starting its quiet period. Store errors count as no data; never fails.
  std::vector<Note> notes();
  // Closes the waiting approvals whose items are gone or shrank below a
  // fifth of what they were to free, with their "cleared" events and one
  // "measured" event. Returns how many it closed; fails with the store's
  // error. Overlapping calls never close one approval twice.
  Result<std::size_t> check_waiting();
  // What ends every scan once it is in place: a dry-run event for each ready
  // item of a kind set to clean automatically (one per label a day; nothing
  // is removed), then check_waiting(). Fails with the store's error.
  Status run_follow_ups();

  // --- Locks (see the top of this file) ---

  // Requires: this thread holds no store lock.
  LockedStore lock_store() const { return LockedStore(store_lock_, store_); }
  // Requires: this thread holds no engine lock.
  ScanReader read_scan() const { return ScanReader(scan_lock_, last_scan_); }
  // Requires: this thread holds no engine lock.
  ScanWriter write_scan() { return ScanWriter(scan_lock_, last_scan_, scan_generation_); }
  // Requires: this thread holds neither the progress nor the store lock.
  ProgressText progress_text() const { return ProgressText(progress_lock_, progress_text_); }

 private:
  // Set in the constructor, read-only afterwards.
  const Options options_;
  const places::Catalog catalog_;
  const std::string home_;
  const std::string staging_;
  const remove::Options removal_;

  // The view as built last (engine_view.cpp). Guarded by view_lock_.
  using KeptGuard = Guarded<std::shared_ptr<const KeptView>, std::mutex, std::unique_lock,
                            detail::LockRank::View>;
  // The kept view when all it was built from still holds, else a new one
  // built under the view lock (kept for the next caller). Requires: the
  // calling thread holds no engine lock.
  std::shared_ptr<const KeptView> kept_view() const;
  // Builds the view and notes what it was built from, taking over the growth
  // of `previous` (the last build's, or none) where it still holds. Requires:
  // the view lock and no other engine lock held.
  KeptView build_view(const KeptGrowth* previous) const;
  // Reads the live part into `view`: folder access, the scan's progress, the
  // disk's figures over `scan_disk`, and what follows from the free space
  // (the map's used bytes, the free space after the plan). Requires: no
  // progress or store lock held.
  void read_live(View& view, const model::DiskInfo& scan_disk) const;
  mutable std::mutex view_lock_;
  mutable std::shared_ptr<const KeptView> kept_ QV_GUARDED_BY(view_lock_);
  mutable std::atomic<std::uint64_t> views_built_{0};
  mutable std::atomic<std::uint64_t> growths_computed_{0};

  // Guarded by scan_lock_.
  mutable std::shared_mutex scan_lock_;
  std::optional<model::Scan> last_scan_ QV_GUARDED_BY(scan_lock_);
  // One more each time a ScanWriter puts a scan in place; read under the scan
  // lock it names the scan that lock guards.
  std::atomic<std::uint64_t> scan_generation_{0};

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
  // Bytes wiped by free_staged() in this run; its calls take turns.
  std::atomic<std::uint64_t> freer_wiped_{0};
  std::mutex freeing_;

  // Why the cleanup stopped (a record that could not be written), or none.
  // A leaf lock: nothing else is taken while it is held.
  void halt(const std::string& error);
  std::optional<std::string> halt_reason() const;
  mutable std::mutex halt_lock_;
  std::optional<std::string> halted_ QV_GUARDED_BY(halt_lock_);
};

}  // namespace qv::engine
