// The exported report: its file name by the UTC date, the folder it goes to,
// and a write that never follows a link planted at its name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "status.h"

namespace qv::shell {

// "Quorvane report YYYY-MM-DD.md" for the UTC day of `now` (Unix seconds; a
// time before 1970 counts as 1970-01-01).
std::string report_file_name(std::int64_t now);

// The XDG download folder: XDG_DOWNLOAD_DIR of `user_dirs` (the text of
// user-dirs.dirs, none when it cannot be read) when it names "$HOME/…" or an
// absolute path, else "<home>/Downloads". Pure.
std::string downloads_folder_for(std::string_view home, std::optional<std::string_view> user_dirs);

// downloads_folder_for() with this process's HOME and the user-dirs.dirs file
// of its XDG_CONFIG_HOME (or ~/.config).
std::string downloads_folder_from_env();

// Writes `text` to `folder`/`name`: a new file under a temporary name, then
// renamed over the name, so a link or anything else planted at the name is
// replaced, never followed, and a reader never sees half a file. The login
// item is written the same way. The folder is not created. Returns the file's
// path, or the system's error text ("… (os error N)").
Result<std::string> write_report(const std::string& folder, std::string_view name,
                                 std::string_view text);

// The system's description of `err` as the error replies carry it.
std::string os_error_text(int err);

}  // namespace qv::shell
