// The login item: an XDG autostart entry. It is enabled exactly while its file
// exists, whoever wrote it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "status.h"

namespace qv::shell {

inline constexpr std::string_view kAutostartName = "com.veltrano.quorvane.desktop";

// "<config>/autostart/com.veltrano.quorvane.desktop", where <config> is
// XDG_CONFIG_HOME when it is absolute, else "<home>/.config". Pure; null
// pointers are unset variables (an unset HOME reads as "/").
std::string autostart_file_for(const char* home, const char* xdg_config_home);
std::string autostart_file_from_env();

// `program` as one argument of an Exec= value: quoted, with '"', '`', '$' and
// '\' escaped inside the quotes, then with the escapes of a string value
// ('\' doubled) and '%' doubled for the field codes. None for a path that
// cannot stand in a desktop entry (a line break, a control character, bytes
// that are not UTF-8).
std::optional<std::string> exec_argument(std::string_view program);

// The whole entry that starts `program` at login, or none as exec_argument.
std::optional<std::string> autostart_entry(std::string_view program);

// Whether the file exists (a link counts, even a dangling one); the system's
// error when that cannot be told.
Result<bool> autostart_enabled(const std::string& file);

// Writes the entry for `program` through a temporary file in the same folder
// and a rename, creating the folders on the way; replaces what was there.
Status enable_autostart(const std::string& file, std::string_view program);

// Removes the file; a missing file is no error.
Status disable_autostart(const std::string& file);

// The running program's path with every link resolved.
Result<std::string> running_program();

}  // namespace qv::shell
