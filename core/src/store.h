// The history store: the system's only persistent state, one SQLite file.
//
// A thin typed layer over fixed SQL: every method runs one or a few fixed
// statements with numbered parameters and maps rows to plain values. It
// decides nothing about what the values mean; the engine chooses states,
// kinds, details, times and meta keys. The stored scan JSON is kept and
// returned unread.
//
// Approval states are the texts "queued", "waiting", "done" and "dropped".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace qv::sqlite {
class Db;
}

namespace qv::store {

// An approval as stored, without its state.
struct Approval {
  std::string id;  // item id
  std::string label;
  std::string kind;                 // kind id
  std::optional<std::string> path;  // NULL in the table when absent
  uint64_t frees = 0;               // bytes the item was expected to free
  uint64_t free_before = 0;         // free bytes when approved
  int64_t at = 0;                   // when approved, then when finished

  bool operator==(const Approval&) const = default;
};

// One history event. Its id is the table's rowid, returned by Store::event.
struct HistoryEvent {
  int64_t at = 0;
  std::string kind;  // e.g. "cleared", "first", "dryrun", "measured"
  std::string label;
  std::string detail;
  int64_t bytes = 0;

  bool operator==(const HistoryEvent&) const = default;
};

// What Store::close_approval did.
struct Closed {
  bool closed = false;                // the approval's state was set
  std::optional<int64_t> event_row;  // the stored event's row id, when one was stored

  bool operator==(const Closed&) const = default;
};

// A removal about to happen: written before the item is moved, dropped with
// the approval's close, so a process that ends between the move and its
// record leaves the next opening enough to record it.
struct Intent {
  std::string id;  // item id, as its approval has it
  std::string label;
  std::string path;    // where the item was
  std::string detail;  // of the "cleared" event it gets
  int64_t bytes = 0;   // of that event
  uint64_t dev = 0;    // the item's device and inode before the move: a
  uint64_t ino = 0;    // rename keeps them, a new entry in its place does not

  bool operator==(const Intent&) const = default;
};

// One item's size, as handed to Store::save_scan.
struct ItemSize {
  std::string id;
  std::string label;
  uint64_t bytes = 0;  // stored as a signed 64-bit integer

  bool operator==(const ItemSize&) const = default;
};

// One item's size as read back by Store::sizes_before.
struct SavedSize {
  std::string id;
  std::string label;
  int64_t bytes = 0;

  bool operator==(const SavedSize&) const = default;
};

// One free-space reading, as read back by Store::snapshots_since.
struct SnapshotPoint {
  int64_t at = 0;
  int64_t free = 0;

  bool operator==(const SnapshotPoint&) const = default;
};

// A kind's place on the trust ladder.
struct LadderStep {
  uint8_t step = 0;
  uint32_t approvals = 0;

  bool operator==(const LadderStep&) const = default;
};

// One thread at a time: the connection has no mutex of its own; the engine
// calls every method under its store mutex.
//
// Every error carries the failing layer's text (SQLite's message, or the
// operating system's for creating the folder). Movable, not copyable; dropping
// it finalises the cached statements and closes the connection.
// A moved-from store may only be assigned to or destroyed.
class Store final {
 public:
  // Creates the parent folder (with missing ancestors), opens or creates the
  // database in WAL mode with a 5000 ms busy timeout, and creates every table
  // that is missing. A file that is not a database gives an error, never a crash.
  static Result<Store> open(const std::string& path);

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // --- Scans and item sizes ---

  // Saves the scan at time `at` (replacing one with the same time), keeps only
  // the three newest scans, then in one transaction adds the item sizes and
  // drops item sizes older than `at` - 400 days. When the transaction fails the
  // scan row and the pruning of old scans stay.
  Status save_scan(int64_t at, std::string_view json, std::span<const ItemSize> sizes);
  // The JSON of the newest scan, or none.
  Result<std::optional<std::string>> last_scan();
  // The item sizes of the newest saved scan at or before `at`; empty when none.
  Result<std::vector<SavedSize>> sizes_before(int64_t at);
  // The same rows, ids and bytes only, handed to `each` one by one in the
  // order sizes_before gives them, without copying any text: for comparing
  // many sizes at once. `id` is valid only during the call. Returns how many
  // rows it handed over; fails like sizes_before.
  Result<std::size_t> each_size_before(
      int64_t at, const std::function<void(std::string_view id, int64_t bytes)>& each);
  // The time of the oldest item sizes saved after `at`, or none: the moment
  // from which sizes_before(`at` moved forward) gives other rows.
  Result<std::optional<int64_t>> next_sizes_after(int64_t at);
  // The time of the item sizes sizes_before(`at`) reads, or none without any.
  Result<std::optional<int64_t>> sizes_time_before(int64_t at);

  // Which state of the saved item sizes a read sees: equal stamps mean that
  // no item size was saved or pruned through this connection and that no
  // other connection committed anything (the database does not say what
  // another connection wrote, so any of its writes counts). A stamp whose
  // version could not be read is `known` false and equals no state.
  struct SizesStamp {
    uint64_t own_saves = 0;        // save_scan calls on this connection
    int64_t outside_version = -1;  // moves when another connection commits
    bool known() const { return outside_version >= 0; }
    bool operator==(const SizesStamp&) const = default;
  };
  SizesStamp sizes_stamp();

  // Which state of the database a read sees: equal stamps mean that nothing
  // was inserted, updated or deleted in between, on this connection or by
  // another one. Never fails; a failing read gives a stamp of its own.
  struct Stamp {
    int64_t own_changes = 0;       // rows changed through this connection
    int64_t outside_version = -1;  // moves when another connection commits
    bool operator==(const Stamp&) const = default;
  };
  Stamp stamp();

  // --- Free-space snapshots ---

  // A second snapshot in the same second replaces the first.
  Status snapshot(int64_t at, uint64_t free, uint64_t total);
  // Snapshots with `at` >= `since`, oldest first.
  Result<std::vector<SnapshotPoint>> snapshots_since(int64_t since);

  // --- History events ---

  // Inserts the event and returns its row id.
  Result<int64_t> event(const HistoryEvent& e);
  // An unknown row id changes nothing and is no error.
  Status set_event_bytes(int64_t row_id, int64_t bytes);
  // Events with `at` >= `since`, newest first.
  Result<std::vector<HistoryEvent>> events_since(int64_t since);
  // Sum of the bytes of "cleared" events with `at` >= `since`; 0 when none or
  // when the sum is 0 or less.
  Result<uint64_t> cleared_since(int64_t since);
  // Deletes "cleared" events with detail "Finished outside Quorvane" that have
  // a "cleared" event of the same label with detail "Deleted" within 600 s.
  Status drop_double_counts();

  // --- Approvals ---

  // Inserts or replaces the approval of `a.id` with the given state.
  Status add_approval(const Approval& a, std::string_view state);
  // Sets the state and `at` (the system clock, whole seconds) of one approval.
  // An unknown id changes nothing and is no error.
  Status finish_approval(std::string_view id, std::string_view state);
  // A cleanup's end: sets the state and `at` of one approval unless it is
  // already "done" (that one keeps its state, time and event), drops the
  // item's intent, and, when the approval changed and `cleared` is given,
  // stores that event, in one transaction: all land or none does.
  Result<Closed> close_approval(std::string_view id, std::string_view state,
                                const std::optional<HistoryEvent>& cleared);
  // A "queued" approval becomes "waiting" (its removal finishes in another
  // program); any other state, or an unknown id, is left alone.
  Status wait_outside(std::string_view id);
  // Inserts or replaces the intent of `i.id`.
  Status add_intent(const Intent& i);
  // Every intent, oldest first.
  Result<std::vector<Intent>> intents();
  // Every "queued" approval becomes "dropped"; `at` is left as it is.
  Status drop_queued();
  // Approvals in state "waiting", oldest first.
  Result<std::vector<Approval>> waiting();
  // Ids of approvals in state "waiting" or "queued".
  Result<std::vector<std::string>> in_flight();
  // Ids of approvals in state "done" with `at` >= `since`.
  Result<std::vector<std::string>> done_since(int64_t since);

  // --- Kept items ---

  Result<std::vector<std::string>> keeps();
  // On: keep (again, renewing `at`). Off: stop keeping; no error when not kept.
  Status set_keep(std::string_view id, bool keep, int64_t at);

  // --- Trust ladder ---

  // The kind's (step, approvals), narrowed to their low 8 and 32 bits; when the
  // kind has no row, (default_step, 0).
  Result<LadderStep> ladder(std::string_view kind, uint8_t default_step);
  Status set_ladder(std::string_view kind, uint8_t step, uint32_t approvals);

  // --- Settings and small state ---

  Result<std::optional<std::string>> meta(std::string_view key);
  Status set_meta(std::string_view key, std::string_view value);

 private:
  explicit Store(std::unique_ptr<sqlite::Db> db);

  std::unique_ptr<sqlite::Db> db_;
  uint64_t sizes_saves_ = 0;  // counted by save_scan before it writes
};

}  // namespace qv::store
