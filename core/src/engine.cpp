#include "engine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>

#include "fsx.h"
#include "paths.h"
#include "periodic.h"
#include "utf8.h"
#include "version_order.h"
#include "wall_clock.h"

namespace qv::engine {
namespace {

namespace stdfs = std::filesystem;

constexpr std::int64_t kUpdateEvery_s = 86'400;
// A failed check is noted this far in the past, so the next one comes an
// hour later instead of a day later.
constexpr std::int64_t kFailedCheckBackdate_s = 82'800;

// now - then without overflow: a stored time from the far past or future
// must not wrap around and flip a comparison.
std::int64_t elapsed(std::int64_t now, std::int64_t then) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(now, then, &out)) {
    return then < 0 ? INT64_MAX : INT64_MIN;
  }
  return out;
}

std::optional<std::uint64_t> parse_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

// An unsigned decimal with an optional leading "+", digits only.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_digits(text);
}

// A signed 64-bit decimal with an optional "+" or "-", digits only.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto magnitude = parse_digits(text);
  if (!magnitude) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (*magnitude > kMaxPositive + 1) return std::nullopt;
    return *magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

std::string meta_key(std::string_view prefix, std::string_view key) {
  std::string out(prefix);
  out += key;
  return out;
}

// Databases of earlier builds may hold waiting approvals of items that could
// carry arbitrary commands. Only the hand-off to the game store's own
// uninstaller (the one removal this build leaves waiting) is worth keeping;
// everything else is dropped once.
Status repair_no_commands(store::Store& db, const std::optional<model::Scan>& last) {
  auto marker = db.meta("no_commands");
  if (!marker) return marker.status();
  if (marker->has_value()) return Status::ok();

  std::unordered_map<std::string_view, std::string_view> command_of;
  if (last) {
    for (const auto& item : last->items) command_of.insert_or_assign(item.id, item.command);
  }
  auto waiting = db.waiting();
  if (!waiting) return waiting.status();
  for (const auto& approval : *waiting) {
    const auto it = command_of.find(approval.id);
    if (it != command_of.end() && it->second.starts_with("open steam://")) continue;
    if (auto dropped = db.finish_approval(approval.id, "dropped"); !dropped) return dropped;
  }
  // Marked only now, so a repair that failed half-way runs again next time.
  return db.set_meta("no_commands", "1");
}

Status repair_no_double_counts(store::Store& db) {
  auto marker = db.meta("no_double_counts");
  if (!marker) return marker.status();
  if (marker->has_value()) return Status::ok();
  if (auto dropped = db.drop_double_counts(); !dropped) return dropped;
  return db.set_meta("no_double_counts", "1");
}

// Removals a process began and did not record (it ended between the move and
// the record, or the record failed): the item still in its place, the same
// entry by device and inode, was not moved and its approval is dropped; any
// other was moved (into the staging folder or the Trash, or wiped in place)
// and gets its "cleared" event. Each intent goes with its approval's close.
Status settle_intents(store::Store& db, std::int64_t at) {
  auto intents = db.intents();
  if (!intents) return intents.status();
  for (const auto& intent : *intents) {
    struct stat st {};
    const bool in_place = ::lstat(intent.path.c_str(), &st) == 0 &&
                          static_cast<std::uint64_t>(st.st_dev) == intent.dev &&
                          static_cast<std::uint64_t>(st.st_ino) == intent.ino;
    std::optional<store::HistoryEvent> cleared;
    if (!in_place) {
      cleared = store::HistoryEvent{at, "cleared", "Cleared " + intent.label, intent.detail,
                                    intent.bytes};
    }
    auto closed = db.close_approval(intent.id, in_place ? "dropped" : "done", cleared);
    if (!closed) return closed.status();
  }
  return Status::ok();
}

// The staging folder holds the user's deleted data until it is freed, so only
// the user may look inside. A folder left by an earlier run is tightened too.
// Failures are left to the first staging move, which reports them per item.
void make_private_folder(const std::string& folder) {
  std::error_code ec;
  stdfs::create_directory(folder, ec);
  const auto status = stdfs::symlink_status(folder, ec);
  if (ec || !stdfs::is_directory(status)) return;
  if ((status.permissions() & stdfs::perms::all) != stdfs::perms::owner_all) {
    stdfs::permissions(folder, stdfs::perms::owner_all, stdfs::perm_options::replace, ec);
  }
}

}  // namespace

namespace detail {
#ifndef NDEBUG
namespace {
// Bit r set while this thread holds the lock of rank r.
thread_local unsigned held_ranks = 0;
}  // namespace
#endif

RankNote::RankNote(LockRank rank) : rank_(rank) {
#ifndef NDEBUG
  const unsigned bit = 1u << static_cast<unsigned>(rank_);
  // Any held lock of this rank or a later one means the order is broken (or
  // the same lock is taken twice), which can deadlock against another thread.
  if (held_ranks >= bit) {
    std::fprintf(stderr, "engine: lock of rank %u taken while holding ranks 0x%x\n",
                 static_cast<unsigned>(rank_), held_ranks);
    std::abort();
  }
  held_ranks |= bit;
#endif
}

RankNote::~RankNote() {
#ifndef NDEBUG
  held_ranks &= ~(1u << static_cast<unsigned>(rank_));
#endif
}
}  // namespace detail

std::int64_t system_now_seconds() { return wall_clock::now_seconds(); }

Options options_from(const char* home, const char* xdg_data_home, const char* path) {
  Options options;
  options.home = home != nullptr ? home : "/";
  options.grants = access::Grants::in_data_folder(paths::data_folder(xdg_data_home, home));
  options.fs = &fsx::Fs::real();
  options.now_seconds = system_now_seconds;
  // The removal rules place the data folder and the Trash; the engine uses
  // the same values so the scan, the removals and the refusals agree.
  remove::Options removal = remove::options_for(home, xdg_data_home);
  options.data_folder = std::move(removal.data_folder);
  options.trash = std::move(removal.trash);
  options.programs = std::move(removal.programs);
  options.tools = probe::tools_for(path);
  return options;
}

Options options_from_env() {
  return options_from(std::getenv("HOME"), std::getenv("XDG_DATA_HOME"), std::getenv("PATH"));
}

std::string volume(std::string_view home) {
  return home.empty() ? std::string("/") : std::string(home);
}

bool newer_than_this(std::string_view version) {
  return newer_version(version, kVersion);
}

std::optional<std::string> read_meta(LockedStore& db, std::string_view key) {
  auto value = db->meta(key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

Settings read_settings(LockedStore& db) {
  Settings settings;
  settings.notify_growth = read_meta(db, "notify_growth") != "0";
  settings.notify_fill = read_meta(db, "notify_fill") != "0";
  settings.notify_plan = read_meta(db, "notify_plan") != "0";
  if (const auto gb = read_meta(db, "growth_gb")) {
    settings.growth_gb = parse_unsigned(*gb).value_or(5);
  }
  settings.auto_update = read_meta(db, "auto_update") == "1";
  return settings;
}

bool quiet_period_over(LockedStore& db, std::int64_t now, std::string_view key,
                       std::int64_t period_s) {
  const auto value = read_meta(db, key);
  if (!value) return true;
  const auto since = parse_signed(*value);
  if (!since) return true;
  return elapsed(now, *since) >= period_s;
}

std::set<std::string> stored_allowed(LockedStore& db) {
  const auto text = read_meta(db, "access_allowed");
  return text ? access::parse_allowed(*text) : std::set<std::string>{};
}

// --- Engine: opening ---

Result<std::shared_ptr<Engine>> Engine::open(const std::string& database_path, Options options) {
  // Every item is named by its path as text: under a home whose path needs
  // repair the scan would offer items that no removal could find again.
  if (!utf8::is_valid(options.home)) {
    return Status(Code::Invalid,
                  fmt::format("the path of the home folder, \"{}\", is not valid UTF-8",
                              utf8::repair(options.home)));
  }
  if (!options.now_seconds) options.now_seconds = system_now_seconds;
  if (options.fs == nullptr) options.fs = &fsx::Fs::real();
  if (!options.start_ticker) {
    options.start_ticker = [](std::chrono::milliseconds period, std::function<void()> tick) {
      return std::shared_ptr<void>(
          std::make_shared<Periodic>(period, "qv-free-ticker", std::move(tick)));
    };
  }

  auto opened = store::Store::open(database_path);
  if (!opened) return opened.status();
  store::Store db = std::move(opened).value();

  auto stored = db.last_scan();
  if (!stored) return stored.status();
  std::optional<model::Scan> last_scan;
  if (stored->has_value()) {
    // An unreadable stored scan is no failure: the next saved scan replaces it.
    auto parsed = model::Scan::parse(**stored);
    if (parsed) last_scan = std::move(parsed).value();
  }

  places::Catalog catalog =
      options.catalog ? std::move(*options.catalog) : places::Catalog::load();
  options.catalog.reset();

  if (auto repaired = repair_no_commands(db, last_scan); !repaired) return repaired;
  if (auto repaired = repair_no_double_counts(db); !repaired) return repaired;
  if (auto settled = settle_intents(db, options.now_seconds()); !settled) return settled;
  // Their cleanups were lost when the program last ended.
  if (auto dropped = db.drop_queued(); !dropped) return dropped;

  // Absolute, so the walk's skip entry for it (walk paths are absolute) and
  // the removal rules match it however the database path was given.
  std::error_code cwd_gone;
  const stdfs::path absolute_db = stdfs::absolute(database_path, cwd_gone);
  std::string staging =
      paths::staging_folder_for(cwd_gone ? std::string(database_path) : absolute_db.string());
  make_private_folder(staging);
  // One canonical text: staged paths are made from it and compared with it
  // component by component, so ".." or "//" in XDG_DATA_HOME or the database
  // path would otherwise keep every staged item from ever being freed. The
  // folder that holds it is resolved, never the staging folder itself: a link
  // in its place must stay visible as a link.
  if (auto holder = fsx::real_path(stdfs::path(staging).parent_path().string())) {
    staging = paths::staging_folder_for(*holder + "/" + std::string(paths::kDatabaseName));
  }
  // Whatever folder holds the database is our own data, wherever it lies.
  if (options.data_folder.empty()) options.data_folder = stdfs::path(staging).parent_path();

  return std::make_shared<Engine>(Passkey{}, std::move(options), std::move(db), std::move(catalog),
                                  std::move(last_scan), std::move(staging));
}

Engine::Engine(Passkey, Options options, store::Store db, places::Catalog catalog,
               std::optional<model::Scan> last_scan, std::string staging)
    : options_(std::move(options)),
      catalog_(std::move(catalog)),
      home_(options_.home),
      staging_(std::move(staging)),
      removal_{options_.home, options_.data_folder, options_.trash, options_.programs, {}},
      last_scan_(std::move(last_scan)),
      store_(std::move(db)) {}

// --- Settings and state ---

std::optional<std::string> Engine::meta(std::string_view key) const {
  auto db = lock_store();
  return read_meta(db, key);
}

Status Engine::set_meta(std::string_view key, std::string_view value) {
  return lock_store()->set_meta(key, value);
}

Status Engine::set_setting(std::string_view key, std::string_view value) {
  constexpr std::string_view kSettings[] = {"growth_gb", "notify_growth", "notify_fill",
                                            "notify_plan", "auto_update"};
  for (const auto known : kSettings) {
    if (key == known) return set_meta(key, value);
  }
  return Status(Code::Invalid, meta_key("unknown setting ", key));
}

Settings Engine::settings() const {
  auto db = lock_store();
  return read_settings(db);
}

bool Engine::welcomed() const { return meta("welcomed").has_value(); }

Status Engine::finish_welcome(std::string_view access_mode) {
  if (auto stored = set_meta("access_mode", access_mode); !stored) return stored;
  return set_meta("welcomed", "1");
}

Status Engine::agree_notice() { return set_meta("notice_agreed", kVersion); }

Status Engine::keep(std::string_view id, bool on) {
  const std::int64_t at = now();
  return lock_store()->set_keep(id, on, at);
}

Status Engine::mark_seen() {
  const auto scan = read_scan();
  std::string seen;
  if (scan->has_value()) {
    for (const auto& item : (*scan)->items) {
      if (&item != &(*scan)->items.front()) seen += '\n';
      seen += item.id;
    }
  }
  // Store lock inside the scan lock, as the lock order says.
  auto db = lock_store();
  return db->set_meta("seen_plan", seen);
}

Status Engine::cancel_waiting(std::string_view id) {
  return lock_store()->finish_approval(id, "dropped");
}

// --- Accessors ---

std::vector<std::string> Engine::staged() const {
  std::vector<std::string> paths;
  // A link in place of the folder would make us free whatever it points to.
  std::error_code ec;
  if (!stdfs::is_directory(stdfs::symlink_status(staging_, ec)) || ec) return paths;
  auto listing = options_.fs->list_dir(staging_);
  if (!listing) return paths;
  for (const auto& entry : *listing) {
    // A repaired name names nothing on disk, so there is nothing to free by it.
    if (entry.name.empty() || entry.name_repaired) continue;
    paths.push_back(staging_ + "/" + entry.name);
  }
  return paths;
}

Status Engine::snapshot() {
  const auto space = options_.fs->disk_space(volume(home_));
  if (!space) return Status::ok();
  const std::int64_t at = now();
  return lock_store()->snapshot(at, space->first, space->second);
}

std::int64_t Engine::last_scan_at() const {
  const auto scan = read_scan();
  return scan->has_value() ? (*scan)->at : 0;
}

// --- Update bookkeeping ---

bool Engine::update_check_due() const {
  const std::int64_t at = now();
  auto db = lock_store();
  if (read_meta(db, "auto_update") != "1") return false;
  const auto checked = read_meta(db, "update_checked_at");
  const std::int64_t checked_at = checked ? parse_signed(*checked).value_or(0) : 0;
  return elapsed(at, checked_at) >= kUpdateEvery_s;
}

Status Engine::note_update_check(const std::optional<std::string>& latest) {
  const std::int64_t at = now();
  if (latest) {
    if (auto stored = set_meta("update_latest", *latest); !stored) return stored;
    return set_meta("update_checked_at", std::to_string(at));
  }
  return set_meta("update_checked_at", std::to_string(at - kFailedCheckBackdate_s));
}

}  // namespace qv::engine
