// What the shell asks of the core, as one small interface.
//
// The shell's rules talk to the engine only through CoreApi, so they can be
// tested with a fake; the real adapter (open_engine_core) passes each call to
// engine::Engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace qv::shell {

// The result of one removal, as the shell needs it.
struct CleanOutcome {
  std::string id;
  std::string json;                        // the "clean-done" payload
  std::optional<std::int64_t> event_row;   // the "cleared" history event, if written
  std::optional<std::string> staged_path;  // set when the data waits in the staging folder
};

// One notification the engine composed.
struct Note {
  std::string title;
  std::string body;
  bool operator==(const Note&) const = default;
};

// One output line of a tool that removes an item.
using LineFn = std::function<void(std::string_view line)>;
// The bytes freed so far by one freeing.
using FreedBytesFn = std::function<void(std::uint64_t bytes)>;

// The engine's operations the shell uses. Safe from any thread; shared by
// std::shared_ptr among the shell's threads.
class CoreApi {
 public:
  virtual ~CoreApi() = default;

  // --- Start-up ---
  // Entries left in the staging folder, in listing order; never fails.
  virtual std::vector<std::string> staged() = 0;
  virtual bool welcomed() = 0;

  // --- Scans ---
  virtual bool is_scanning() = 0;
  virtual Status scan_now() = 0;

  // --- The view ---
  // The whole view model as JSON text.
  virtual Result<std::string> view_json() = 0;
  // The view's hasNew: whether the plan holds items the user has not seen.
  virtual Result<bool> view_has_new() = 0;
  // How many times the core has built its view so far (it keeps the view
  // between changes); for measuring.
  virtual std::uint64_t views_built() = 0;

  // --- Cleanups ---
  virtual Result<std::vector<std::string>> start_cleanup(
      const std::vector<std::string>& ids, const std::vector<std::string>& declined) = 0;
  virtual CleanOutcome clean_one(const std::string& id, const LineFn& on_line) = 0;
  virtual std::uint64_t free_staged(const std::string& path, std::optional<std::int64_t> event_row,
                                    const FreedBytesFn& on_freed) = 0;

  // --- The user's choices ---
  virtual Status keep(std::string_view id, bool on) = 0;
  virtual Status set_auto(std::string_view kind, bool on) = 0;
  virtual Status cancel_waiting(std::string_view id) = 0;
  virtual Status mark_seen() = 0;
  virtual Status set_setting(std::string_view key, std::string_view value) = 0;
  virtual Status agree_notice() = 0;
  virtual Status finish_welcome(std::string_view mode) = 0;
  virtual std::optional<std::string> meta(std::string_view key) = 0;
  virtual Status set_meta(std::string_view key, std::string_view value) = 0;

  // --- Folder access ---
  virtual Result<std::string> request_access(std::string_view key) = 0;
  virtual Result<std::string> ask_again(std::string_view key, std::string_view bundle_id) = 0;
  virtual bool full_disk_access() = 0;

  // The user's answer in the permission window: grants or withdraws
  // Quorvane's own Full Disk Access.
  virtual Status set_full_disk_access(bool on) = 0;

  // --- Report ---
  virtual Result<std::string> report() = 0;

  // --- Background work ---
  // A free-space snapshot; an unmeasurable disk stores nothing and is no error.
  virtual Status snapshot() = 0;
  // The notes due now; each starts its quiet period whether shown or not.
  virtual std::vector<Note> notes() = 0;
  // Unix seconds of the scan held in memory, 0 without one.
  virtual std::int64_t last_scan_at() = 0;
  virtual bool update_check_due() = 0;
  // Records a check: the version found, or none for a failed check.
  virtual Status note_update_check(const std::optional<std::string>& latest) = 0;

  // --- Approvals that finish outside Quorvane ---
  // True when at least one waiting approval was closed.
  virtual Result<bool> check_waiting() = 0;
  // The paths of the approvals in state "waiting"; none when the store fails.
  virtual std::vector<std::string> waiting_paths() = 0;
};

// Opens the engine on the database file and wraps it. Fails with the engine's
// own error.
Result<std::shared_ptr<CoreApi>> open_engine_core(const std::string& database_path);

}  // namespace qv::shell
