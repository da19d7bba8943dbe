// Where Quorvane keeps its own files, computed from the environment.
//
// Pure functions of their arguments, so tests can vary the environment without
// touching the process's own. The engine's staging folder, the walk's skip set
// and the removal rules' refusal of our own data all come from these, never
// from a second literal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "status.h"

namespace qv::paths {

inline constexpr std::string_view kAppId = "com.veltrano.quorvane";
inline constexpr std::string_view kDatabaseName = "quorvane.db";
inline constexpr std::string_view kStagingName = "Deleting";
inline constexpr std::string_view kLockName = "quorvane.lock";

// The application's data folder: `xdg_data_home` when it is an absolute path,
// else `home` + "/.local/share", joined with kAppId. None when neither gives an
// absolute folder (a home that is not absolute, or is "/", is never guessed at).
// Null pointers mean the variable is unset.
std::optional<std::string> data_folder(const char* xdg_data_home, const char* home);

// data_folder() from this process's XDG_DATA_HOME and HOME.
std::optional<std::string> data_folder_from_env();

// The history database inside a data folder.
std::string database_path(std::string_view data_folder);

// The staging folder that sits beside a database file: "<dir of db>/Deleting".
std::string staging_folder_for(std::string_view database_path);

// The lock file that sits beside a database file: "<dir of db>/quorvane.lock".
// One process at a time uses a data folder: opening the database drops the
// approvals still queued, which would be another running process's work.
std::string lock_file_for(std::string_view database_path);

// Whether this process may list, read and write in `folder`: ok, or the
// system's reason ("Permission denied", "Read-only file system", ...) after
// the folder's path.
Status usable_folder(const std::string& folder);

enum class Lock {
  Taken,          // ours until the process ends
  HeldElsewhere,  // another process holds it
  Unavailable,    // the file could not be opened or locked
};

// Who takes the lock, written into the lock file once it is taken, so that a
// program refused it can say who holds the folder.
inline constexpr std::string_view kHolderProgram = "quorvane";
inline constexpr std::string_view kHolderDevTool = "qv-dev";

// Takes the exclusive lock on `lock_file` (created 0600 when missing) without
// waiting, and keeps it for the rest of the process's life: the descriptor
// stays open (close-on-exec, so no child inherits it). Once taken, the file
// holds `holder` (when given) and this process's id.
Lock hold_lock(const std::string& lock_file, std::string_view holder = {});

// Who holds the lock on `lock_file`, as its holder wrote it; none when the
// file names nobody (an older holder, or one that has not written it yet).
std::optional<std::string> lock_holder(const std::string& lock_file);

}  // namespace qv::paths
