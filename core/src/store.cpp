#include "store.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <sqlite3.h>

#include "paths.h"
#include "sqlite.h"

namespace qv::store {
namespace {

// The schema, run as one batch at every opening. There is no schema version and
// no migration: an existing table is left as it is.
constexpr const char* kSchema = R"(PRAGMA journal_mode=WAL;
    CREATE TABLE IF NOT EXISTS scans (at INTEGER PRIMARY KEY, json TEXT NOT NULL);
    CREATE TABLE IF NOT EXISTS item_sizes (at INTEGER NOT NULL, id TEXT NOT NULL, label TEXT NOT NULL, bytes INTEGER NOT NULL);
    CREATE INDEX IF NOT EXISTS item_sizes_at ON item_sizes(at);
    CREATE TABLE IF NOT EXISTS snapshots (at INTEGER PRIMARY KEY, free INTEGER NOT NULL, total INTEGER NOT NULL);
    CREATE TABLE IF NOT EXISTS keeps (id TEXT PRIMARY KEY, at INTEGER NOT NULL);
    CREATE TABLE IF NOT EXISTS approvals (id TEXT PRIMARY KEY, label TEXT NOT NULL, kind TEXT NOT NULL, path TEXT,
        frees INTEGER NOT NULL, free_before INTEGER NOT NULL, at INTEGER NOT NULL, state TEXT NOT NULL);
    CREATE TABLE IF NOT EXISTS ladder (kind TEXT PRIMARY KEY, step INTEGER NOT NULL, approvals INTEGER NOT NULL);
    CREATE TABLE IF NOT EXISTS events (at INTEGER NOT NULL, kind TEXT NOT NULL, label TEXT NOT NULL, detail TEXT NOT NULL, bytes INTEGER NOT NULL);
    CREATE INDEX IF NOT EXISTS events_at ON events(at);
    CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
    CREATE TABLE IF NOT EXISTS intents (id TEXT PRIMARY KEY, label TEXT NOT NULL, path TEXT NOT NULL,
        detail TEXT NOT NULL, bytes INTEGER NOT NULL, dev INTEGER NOT NULL, ino INTEGER NOT NULL);)";

constexpr size_t kStatementCache = 16;
constexpr int kBusyTimeoutMs = 5000;
// Item sizes are kept for 400 days of 86,400 s, counted from the scan being saved.
constexpr int64_t kSizesKeptSeconds = 34'560'000;

constexpr std::string_view kSaveScan = "INSERT OR REPLACE INTO scans (at, json) VALUES (?1, ?2)";
constexpr std::string_view kPruneScans =
    "DELETE FROM scans WHERE at NOT IN (SELECT at FROM scans ORDER BY at DESC LIMIT 3)";
constexpr std::string_view kInsertSize =
    "INSERT INTO item_sizes (at, id, label, bytes) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kPruneSizes = "DELETE FROM item_sizes WHERE at < ?1";
constexpr std::string_view kLastScan = "SELECT json FROM scans ORDER BY at DESC LIMIT 1";
constexpr std::string_view kNewestSizesAt = "SELECT MAX(at) FROM item_sizes WHERE at <= ?1";
constexpr std::string_view kSizesAt = "SELECT id, label, bytes FROM item_sizes WHERE at = ?1";
constexpr std::string_view kNextSizesAfter = "SELECT MIN(at) FROM item_sizes WHERE at > ?1";
constexpr std::string_view kDataVersion = "PRAGMA data_version";

constexpr std::string_view kSnapshot =
    "INSERT OR REPLACE INTO snapshots (at, free, total) VALUES (?1, ?2, ?3)";
constexpr std::string_view kSnapshotsSince =
    "SELECT at, free FROM snapshots WHERE at >= ?1 ORDER BY at";

constexpr std::string_view kEvent =
    "INSERT INTO events (at, kind, label, detail, bytes) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kSetEventBytes = "UPDATE events SET bytes = ?2 WHERE rowid = ?1";
constexpr std::string_view kEventsSince =
    "SELECT at, kind, label, detail, bytes FROM events WHERE at >= ?1 ORDER BY at DESC";
constexpr std::string_view kClearedSince =
    "SELECT SUM(bytes) FROM events WHERE kind = 'cleared' AND at >= ?1";
// The detail text here is the one written for cleanups finished outside the app.
constexpr std::string_view kDropDoubleCounts =
    "DELETE FROM events WHERE kind = 'cleared' AND detail = 'Finished outside Quorvane'\n"
    "        AND EXISTS (SELECT 1 FROM events o WHERE o.kind = 'cleared' AND o.label = "
    "events.label\n"
    "        AND o.detail = 'Deleted' AND abs(o.at - events.at) <= 600)";

constexpr std::string_view kAddApproval =
    "INSERT OR REPLACE INTO approvals (id, label, kind, path, frees, free_before, at, state) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kFinishApproval =
    "UPDATE approvals SET state = ?2, at = ?3 WHERE id = ?1";
// A cleanup's close: an approval already "done" (another cleanup of the same
// item got there first) keeps its state and its one event.
constexpr std::string_view kCloseApproval =
    "UPDATE approvals SET state = ?2, at = ?3 WHERE id = ?1 AND state <> 'done'";
constexpr std::string_view kDropIntent = "DELETE FROM intents WHERE id = ?1";
constexpr std::string_view kAddIntent =
    "INSERT OR REPLACE INTO intents (id, label, path, detail, bytes, dev, ino) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kIntents =
    "SELECT id, label, path, detail, bytes, dev, ino FROM intents ORDER BY rowid";
// Only a cleanup still under way hands its item to another program: a wait
// cancelled meanwhile stays dropped.
constexpr std::string_view kWaitOutside =
    "UPDATE approvals SET state = 'waiting' WHERE id = ?1 AND state = 'queued'";
constexpr std::string_view kDropQueued =
    "UPDATE approvals SET state = 'dropped' WHERE state = 'queued'";
constexpr std::string_view kWaiting =
    "SELECT id, label, kind, path, frees, free_before, at FROM approvals WHERE state = 'waiting' "
    "ORDER BY at";
constexpr std::string_view kInFlight =
    "SELECT id FROM approvals WHERE state IN ('waiting', 'queued')";
constexpr std::string_view kDoneSince =
    "SELECT id FROM approvals WHERE state = 'done' AND at >= ?1";

constexpr std::string_view kKeeps = "SELECT id FROM keeps";
constexpr std::string_view kKeep = "INSERT OR REPLACE INTO keeps (id, at) VALUES (?1, ?2)";
constexpr std::string_view kUnkeep = "DELETE FROM keeps WHERE id = ?1";

constexpr std::string_view kLadder = "SELECT step, approvals FROM ladder WHERE kind = ?1";
constexpr std::string_view kSetLadder =
    "INSERT OR REPLACE INTO ladder (kind, step, approvals) VALUES (?1, ?2, ?3)";

constexpr std::string_view kMeta = "SELECT value FROM meta WHERE key = ?1";
constexpr std::string_view kSetMeta = "INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)";

// Whole seconds since 1970 by the system clock; 0 when the clock reads earlier.
int64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : s;
}

// Sizes and counts go to INTEGER columns as their signed 64-bit bit pattern
// and come back the same way.
int64_t as_signed(uint64_t v) { return static_cast<int64_t>(v); }
uint64_t as_unsigned(int64_t v) { return static_cast<uint64_t>(v); }

// `a - b` without overflow: a time near the bottom of the range must not wrap
// around to the top (and so prune every row).
int64_t minus_saturated(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return std::numeric_limits<int64_t>::min();
  return r;
}

Status wrong_column(const sqlite::Stmt& st, int column, std::string_view expected) {
  return Status(Code::Corrupt, fmt::format("invalid column type {} at index {}, expected {}",
                                           st.type_name(column), column, expected));
}

// The cached statement for `sql` with `args` bound to ?1, ?2, ... in order.
template <typename... Args>
Result<sqlite::Stmt> bound(sqlite::Db& db, std::string_view sql, const Args&... args) {
  auto st = db.prepare(sql);
  if (!st) return st;
  int index = 0;
  Status s;
  // Stops at the first failing bind.
  (void)((s = st->bind(++index, args), s.is_ok()) && ...);
  if (!s) return s;
  return st;
}

// Runs a statement that returns no rows we need.
template <typename... Args>
Status run(sqlite::Db& db, std::string_view sql, const Args&... args) {
  auto st = bound(db, sql, args...);
  if (!st) return st.status();
  return st->run();
}

// Reads the rows of a list. A row that `read` cannot convert is skipped, and a
// stepping error ends the list with the rows read so far: a list read fails
// only when its statement cannot be prepared or bound.
template <typename T, typename Read>
std::vector<T> collect(sqlite::Stmt& st, Read read) {
  std::vector<T> out;
  for (;;) {
    auto row = st.step();
    if (!row || !*row) break;
    if (std::optional<T> value = read(st)) out.push_back(std::move(*value));
  }
  return out;
}

// The text of the first row's first column, or none without a row. Unlike a
// list, any failure (a value of another type included) is an error.
template <typename... Args>
Result<std::optional<std::string>> single_text(sqlite::Db& db, std::string_view sql,
                                               const Args&... args) {
  auto st = bound(db, sql, args...);
  if (!st) return st.status();
  auto row = st->step();
  if (!row) return row.status();
  if (!*row) return std::optional<std::string>();
  auto value = st->text(0);
  if (!value) return wrong_column(*st, 0, "text");
  return value;
}

template <typename... Args>
Result<std::vector<std::string>> ids(sqlite::Db& db, std::string_view sql, const Args&... args) {
  auto st = bound(db, sql, args...);
  if (!st) return st.status();
  return collect<std::string>(*st, [](const sqlite::Stmt& s) { return s.text(0); });
}

}  // namespace

namespace {

// The data folder holds the list of the user's files: only the user may read
// it. Each missing folder on the way is made 0700.
Status make_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return Status::from_errno(errno, built.string());
    }
  }
  return Status::ok();
}

// Our own data folder, when an earlier version left it open to others, is
// tightened too; a folder of another name (a developer's --db in /tmp) is
// left as the user made it.
void tighten_own_data_folder(const std::filesystem::path& folder) {
  if (folder.filename() != paths::kAppId) return;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & 077) != 0) (void)::chmod(folder.c_str(), st.st_mode & 0700);
}

// The database and its journals are the user's alone. SQLite gives the
// journal files it creates the database file's mode, so a database made 0600
// keeps them 0600; files an earlier version left looser are tightened.
void make_private_database(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string file = path + suffix;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if ((st.st_mode & 077) != 0) (void)::chmod(file.c_str(), st.st_mode & 0600);
  }
}

}  // namespace

namespace {

// A table's columns: name, and whether a row can be written without giving it
// (it may be NULL or has a default).
using Columns = std::map<std::string, bool>;

Result<std::map<std::string, Columns>> tables_of(sqlite::Db& db) {
  auto st = db.prepare(
      "SELECT m.name, c.name, c.\"notnull\" = 0 OR c.dflt_value IS NOT NULL OR c.pk > 0 "
      "FROM sqlite_master AS m JOIN pragma_table_info(m.name) AS c "
      "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%'");
  if (!st) return st.status();
  std::map<std::string, Columns> tables;
  while (true) {
    auto row = st->step();
    if (!row) return row.status();
    if (!*row) break;
    auto table = st->text(0);
    auto column = st->text(1);
    if (!table || !column) continue;
    tables[*table][*column] = st->int64(2).value_or(0) != 0;
  }
  return tables;
}

// The schema never migrates (see kSchema): a table that another version of
// Quorvane laid out differently stays as it is, and would fail later on some
// query with "no such column". Compared here with the tables this version
// makes, so the failure says what it is: every column we read must be there,
// and every column we do not know must take rows without it.
Status same_layout(sqlite::Db& db) {
  auto ours_db = sqlite::Db::open(":memory:");
  if (!ours_db) return ours_db.status();
  if (Status s = (*ours_db)->exec(kSchema); !s) return s;
  auto ours = tables_of(**ours_db);
  if (!ours) return ours.status();
  auto theirs = tables_of(db);
  if (!theirs) return theirs.status();
  for (const auto& [table, columns] : *ours) {
    const Columns& found = (*theirs)[table];
    for (const auto& [column, optional] : columns) {
      if (!found.contains(column)) {
        return Status(Code::OtherVersion,
                      fmt::format("its table \"{}\" has no column \"{}\"", table, column));
      }
    }
    for (const auto& [column, optional] : found) {
      if (!columns.contains(column) && !optional) {
        return Status(
            Code::OtherVersion,
            fmt::format("its table \"{}\" needs a column \"{}\" this version doesn't know", table,
                        column));
      }
    }
  }
  return Status::ok();
}

}  // namespace

Store::Store(std::unique_ptr<sqlite::Db> db) : db_(std::move(db)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

Result<Store> Store::open(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    if (Status s = make_private_folders(parent); !s) return s;
    tighten_own_data_folder(parent);
    // SQLite would say only "unable to open database file".
    if (Status s = paths::usable_folder(parent.string()); !s) return s;
  }
  make_private_database(path);
  auto db = sqlite::Db::open(
      path, {.busy_timeout_ms = kBusyTimeoutMs, .cache_capacity = kStatementCache});
  if (!db) return db.status();
  // A file that is not a database fails here, on its first read; the
  // connection is closed when `db` goes out of scope.
  if (Status s = (*db)->exec(kSchema); !s) return s;
  if (Status s = same_layout(**db); !s) return s;
  return Store(std::move(*db));
}

// --- Scans and item sizes ---

Status Store::save_scan(int64_t at, std::string_view json, std::span<const ItemSize> sizes) {
  // Counted before any write: a save that fails halfway may still have
  // pruned or added sizes.
  ++sizes_saves_;
  // The scan row and the pruning of old scans each stand on their own; only
  // the item sizes and their 400-day removal land together or not at all.
  if (Status s = run(*db_, kSaveScan, at, json); !s) return s;
  if (Status s = run(*db_, kPruneScans); !s) return s;

  auto tx = sqlite::Transaction::begin(*db_);
  if (!tx) return tx.status();
  {
    auto insert = db_->prepare(kInsertSize);
    if (!insert) return insert.status();  // `tx` rolls back
    for (const ItemSize& size : sizes) {
      Status s = insert->bind(1, at);
      if (s) s = insert->bind(2, size.id);
      if (s) s = insert->bind(3, size.label);
      if (s) s = insert->bind(4, as_signed(size.bytes));
      if (s) s = insert->run();
      if (!s) return s;
      insert->reset();
    }
  }
  if (Status s = run(*db_, kPruneSizes, minus_saturated(at, kSizesKeptSeconds)); !s) return s;
  return tx->commit();
}

Result<std::optional<std::string>> Store::last_scan() { return single_text(*db_, kLastScan); }

namespace {

// The one integer a query of item sizes' times gives for `at` (a MAX or a
// MIN); none when it gives NULL.
Result<std::optional<int64_t>> sizes_time(sqlite::Db& db, std::string_view sql, int64_t at) {
  auto st = bound(db, sql, at);
  if (!st) return st.status();
  auto row = st->step();
  if (!row) return row.status();
  if (!*row || st->is_null(0)) return std::optional<int64_t>();
  auto time = st->int64(0);
  if (!time) return wrong_column(*st, 0, "integer");
  return std::optional<int64_t>(*time);
}

// The time of the newest saved item sizes at or before `at`; none without any.
Result<std::optional<int64_t>> newest_sizes_at(sqlite::Db& db, int64_t at) {
  return sizes_time(db, kNewestSizesAt, at);
}

}  // namespace

Result<std::vector<SavedSize>> Store::sizes_before(int64_t at) {
  auto newest = newest_sizes_at(*db_, at);
  if (!newest) return newest.status();
  if (!*newest) return std::vector<SavedSize>();
  auto st = bound(*db_, kSizesAt, **newest);
  if (!st) return st.status();
  return collect<SavedSize>(*st, [](const sqlite::Stmt& s) -> std::optional<SavedSize> {
    auto id = s.text(0);
    auto label = s.text(1);
    auto bytes = s.int64(2);
    if (!id || !label || !bytes) return std::nullopt;
    return SavedSize{std::move(*id), std::move(*label), *bytes};
  });
}

Result<std::size_t> Store::each_size_before(
    int64_t at, const std::function<void(std::string_view id, int64_t bytes)>& each) {
  auto newest = newest_sizes_at(*db_, at);
  if (!newest) return newest.status();
  if (!*newest) return std::size_t{0};
  // The statement of sizes_before: the same rows in the same order. (Asking
  // SQLite for typeof(label) instead of the label costs it more than the label.)
  auto st = bound(*db_, kSizesAt, **newest);
  if (!st) return st.status();
  // As in collect: an unreadable row is skipped, a stepping error ends the rows.
  std::size_t handed = 0;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    const auto id = st->text_view(0);
    const auto label = st->text_view(1);  // a row without a text label counts in neither
    const auto bytes = st->int64(2);
    if (!id || !label || !bytes) continue;
    each(*id, *bytes);
    ++handed;
  }
  return handed;
}

Result<std::optional<int64_t>> Store::next_sizes_after(int64_t at) {
  return sizes_time(*db_, kNextSizesAfter, at);
}

namespace {

// SQLite's count of other connections' commits, or -1 when it cannot be read.
int64_t data_version(sqlite::Db& db) {
  if (auto st = db.prepare(kDataVersion); st) {
    if (auto row = st->step(); row && *row) {
      if (auto version = st->int64(0); version && *version >= 0) return *version;
    }
  }
  return -1;
}

}  // namespace

Result<std::optional<int64_t>> Store::sizes_time_before(int64_t at) {
  return newest_sizes_at(*db_, at);
}

Store::SizesStamp Store::sizes_stamp() {
  SizesStamp stamp;
  stamp.own_saves = sizes_saves_;
  stamp.outside_version = data_version(*db_);
  return stamp;
}

Store::Stamp Store::stamp() {
  Stamp stamp;
  stamp.own_changes = sqlite3_total_changes64(db_->handle());
  // When the version cannot be read it stays -1, and only this connection's
  // own changes tell states apart.
  stamp.outside_version = data_version(*db_);
  return stamp;
}

// --- Free-space snapshots ---

Status Store::snapshot(int64_t at, uint64_t free, uint64_t total) {
  return run(*db_, kSnapshot, at, as_signed(free), as_signed(total));
}

Result<std::vector<SnapshotPoint>> Store::snapshots_since(int64_t since) {
  auto st = bound(*db_, kSnapshotsSince, since);
  if (!st) return st.status();
  return collect<SnapshotPoint>(*st, [](const sqlite::Stmt& s) -> std::optional<SnapshotPoint> {
    auto at = s.int64(0);
    auto free = s.int64(1);
    if (!at || !free) return std::nullopt;
    return SnapshotPoint{*at, *free};
  });
}

// --- History events ---

Result<int64_t> Store::event(const HistoryEvent& e) {
  if (Status s = run(*db_, kEvent, e.at, e.kind, e.label, e.detail, e.bytes); !s) return s;
  return db_->last_insert_rowid();
}

Status Store::set_event_bytes(int64_t row_id, int64_t bytes) {
  return run(*db_, kSetEventBytes, row_id, bytes);
}

Result<std::vector<HistoryEvent>> Store::events_since(int64_t since) {
  auto st = bound(*db_, kEventsSince, since);
  if (!st) return st.status();
  return collect<HistoryEvent>(*st, [](const sqlite::Stmt& s) -> std::optional<HistoryEvent> {
    auto at = s.int64(0);
    auto kind = s.text(1);
    auto label = s.text(2);
    auto detail = s.text(3);
    auto bytes = s.int64(4);
    if (!at || !kind || !label || !detail || !bytes) return std::nullopt;
    return HistoryEvent{*at, std::move(*kind), std::move(*label), std::move(*detail), *bytes};
  });
}

Result<uint64_t> Store::cleared_since(int64_t since) {
  auto st = bound(*db_, kClearedSince, since);
  if (!st) return st.status();
  auto row = st->step();
  if (!row) return row.status();
  if (!*row || st->is_null(0)) return uint64_t{0};
  auto sum = st->int64(0);
  if (!sum) return wrong_column(*st, 0, "integer");
  return *sum > 0 ? as_unsigned(*sum) : uint64_t{0};
}

Status Store::drop_double_counts() { return run(*db_, kDropDoubleCounts); }

// --- Approvals ---

Status Store::add_approval(const Approval& a, std::string_view state) {
  return run(*db_, kAddApproval, a.id, a.label, a.kind, a.path, as_signed(a.frees),
             as_signed(a.free_before), a.at, state);
}

Status Store::finish_approval(std::string_view id, std::string_view state) {
  return run(*db_, kFinishApproval, id, state, now_seconds());
}

Result<Closed> Store::close_approval(std::string_view id, std::string_view state,
                                     const std::optional<HistoryEvent>& cleared) {
  auto tx = sqlite::Transaction::begin(*db_);
  if (!tx) return tx.status();
  if (Status s = run(*db_, kCloseApproval, id, state, now_seconds()); !s) return s;
  const bool changed = sqlite3_changes(db_->handle()) > 0;
  if (Status s = run(*db_, kDropIntent, id); !s) return s;
  Closed closed;
  closed.closed = changed;
  if (closed.closed && cleared) {
    auto row = event(*cleared);
    if (!row) return row.status();  // `tx` rolls the close back too
    closed.event_row = *row;
  }
  if (Status s = tx->commit(); !s) return s;
  return closed;
}

Status Store::drop_queued() { return run(*db_, kDropQueued); }

Status Store::wait_outside(std::string_view id) { return run(*db_, kWaitOutside, id); }

Status Store::add_intent(const Intent& i) {
  return run(*db_, kAddIntent, i.id, i.label, i.path, i.detail, i.bytes, as_signed(i.dev),
             as_signed(i.ino));
}

Result<std::vector<Intent>> Store::intents() {
  auto st = db_->prepare(kIntents);
  if (!st) return st.status();
  return collect<Intent>(*st, [](const sqlite::Stmt& s) -> std::optional<Intent> {
    auto id = s.text(0);
    auto label = s.text(1);
    auto path = s.text(2);
    auto detail = s.text(3);
    auto bytes = s.int64(4);
    auto dev = s.int64(5);
    auto ino = s.int64(6);
    if (!id || !label || !path || !detail || !bytes || !dev || !ino) return std::nullopt;
    return Intent{std::move(*id),     std::move(*label), std::move(*path), std::move(*detail),
                  *bytes, as_unsigned(*dev), as_unsigned(*ino)};
  });
}

Result<std::vector<Approval>> Store::waiting() {
  auto st = db_->prepare(kWaiting);
  if (!st) return st.status();
  return collect<Approval>(*st, [](const sqlite::Stmt& s) -> std::optional<Approval> {
    auto id = s.text(0);
    auto label = s.text(1);
    auto kind = s.text(2);
    std::optional<std::string> path;
    if (!s.is_null(3)) {
      path = s.text(3);
      if (!path) return std::nullopt;  // neither NULL nor text
    }
    auto frees = s.int64(4);
    auto free_before = s.int64(5);
    auto at = s.int64(6);
    if (!id || !label || !kind || !frees || !free_before || !at) return std::nullopt;
    return Approval{std::move(*id),
                    std::move(*label),
                    std::move(*kind),
                    std::move(path),
                    as_unsigned(*frees),
                    as_unsigned(*free_before),
                    *at};
  });
}

Result<std::vector<std::string>> Store::in_flight() { return ids(*db_, kInFlight); }

Result<std::vector<std::string>> Store::done_since(int64_t since) {
  return ids(*db_, kDoneSince, since);
}

// --- Kept items ---

Result<std::vector<std::string>> Store::keeps() { return ids(*db_, kKeeps); }

Status Store::set_keep(std::string_view id, bool keep, int64_t at) {
  return keep ? run(*db_, kKeep, id, at) : run(*db_, kUnkeep, id);
}

// --- Trust ladder ---

Result<LadderStep> Store::ladder(std::string_view kind, uint8_t default_step) {
  auto st = bound(*db_, kLadder, kind);
  if (!st) return st.status();
  auto row = st->step();
  if (!row) return row.status();
  if (!*row) return LadderStep{default_step, 0};
  auto step = st->int64(0);
  if (!step) return wrong_column(*st, 0, "integer");
  auto approvals = st->int64(1);
  if (!approvals) return wrong_column(*st, 1, "integer");
  // Narrowed to the low bits, as the columns were widened when written.
  return LadderStep{static_cast<uint8_t>(*step), static_cast<uint32_t>(*approvals)};
}

Status Store::set_ladder(std::string_view kind, uint8_t step, uint32_t approvals) {
  return run(*db_, kSetLadder, kind, int64_t{step}, int64_t{approvals});
}

// --- Settings and small state ---

Result<std::optional<std::string>> Store::meta(std::string_view key) {
  return single_text(*db_, kMeta, key);
}

Status Store::set_meta(std::string_view key, std::string_view value) {
  return run(*db_, kSetMeta, key, value);
}

}  // namespace qv::store
