// The rules that decide whether and how an item may be removed, and the
// primitives that remove it: staging, wiping, the Trash and tool commands.
//
// A wrong deletion is the worst fault this program can have, so every primitive
// checks again what it needs, from open folder descriptors: no symbolic link is
// followed below the home folder (or below the folder a wipe was given), no
// other mount is entered, and no existing entry is ever replaced.
//
// Keeps no state beyond the compiled tool patterns and the deletion pool, both
// made once per process on first use. Every function is safe from any thread.
//
// One concern per file: the path rules (remove_rules.cpp), the primitives that
// work along open folder descriptors (remove_fd.cpp, with remove_internal.h),
// the tree deletion and its pool (remove_tree.cpp), the Trash and the staging
// folder (remove_trash.cpp), the in-use check (remove_busy.cpp), and the tool
// table with the options (remove.cpp). Programs start only through run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model.h"
#include "run.h"
#include "status.h"

namespace qv::remove {

// Reasons, exactly as the pages show them.
inline constexpr std::string_view kNotPlain = "Not a plain path";
inline constexpr std::string_view kOutsideHome = "Outside your home folder";
inline constexpr std::string_view kTooNearTop = "Too near the top of your home folder";
inline constexpr std::string_view kReliedOn = "A folder the system and other apps rely on";
inline constexpr std::string_view kTrashOrCloud = "In the Trash or in cloud storage";
inline constexpr std::string_view kOwnData = "Quorvane keeps its own data there";
inline constexpr std::string_view kGone = "It was already gone";
inline constexpr std::string_view kGitRepository = "It holds a git repository";
inline constexpr std::string_view kBehindLink = "It is reached through a symbolic link";
inline constexpr std::string_view kMountPoint = "Another disk is mounted there";
inline constexpr std::string_view kMountInside = "Another disk is mounted inside it";

// Where the programs the removal may run live. Plain values, so tests point
// every one of them at a fake; no test can reach a real tool.
struct Programs {
  // Candidates for each tool, in order of preference; "~/" stands for the home folder.
  std::vector<std::string> xcrun{"/usr/bin/xcrun"};
  std::vector<std::string> docker{
      "/usr/local/bin/docker", "/opt/homebrew/bin/docker", "~/.docker/bin/docker",
      "/Applications/Docker.app/Contents/Resources/bin/docker", "/usr/bin/docker"};
  std::vector<std::string> podman{"/opt/homebrew/bin/podman", "/usr/local/bin/podman",
                                  "/opt/podman/bin/podman", "/usr/bin/podman"};
  // Hands the game store's uninstall address to the desktop. Never a program
  // named "open": on Debian that can be the console tool openvt.
  std::vector<std::string> opener{"/usr/bin/xdg-open"};
  // The process list: ps first; when it gives nothing, the command lines under
  // `proc`. An empty text skips that source.
  std::string ps = "/bin/ps";
  std::chrono::milliseconds ps_limit{5000};  // a slower ps is stopped: no answer
  std::string proc = "/proc";
  // The bounds of a tool's run: how long it may print nothing, and run in
  // all, before it is ended (with everything it started), and the longest
  // line kept of it.
  run::Limits tool_limits;
};

// What the rules know of this user and machine.
struct Options {
  std::string home;         // HOME as the core takes it ("/" when unset)
  std::string data_folder;  // our own data folder; empty when none is known
  std::string trash;        // the home Trash (holds files/ and info/); empty: none
  Programs programs;
  // The clock a staged item's name is stamped with, in milliseconds since
  // 1970; unset, the system clock. A test holds it still to meet taken names.
  std::function<std::int64_t()> now_ms;
};

// Options from explicit environment values (null = unset). Pure, so tests can
// vary them: home is `home` or "/"; the data folder is paths::data_folder; the
// Trash is "Trash" beside the data folder, i.e. $XDG_DATA_HOME/Trash when
// XDG_DATA_HOME is absolute, else ~/.local/share/Trash.
Options options_for(const char* home, const char* xdg_data_home);
// options_for() with this process's HOME and XDG_DATA_HOME.
Options options_from_env();

// Why `path` must never be removed, judged on its text alone (cheap enough for
// every item of every view), or none. Refuses: a home folder that is not
// absolute or is "/" (everything), relative or non-canonical text (".", "..",
// "//", a trailing "/"), text repaired from invalid UTF-8, anything outside the
// home folder or less than two levels below it, the folders other programs rely
// on, the Trash and cloud folders, and our own data folder with everything in
// it and every folder that holds it.
std::optional<std::string> refuse(std::string_view path, const Options& options);

// Why `path` cannot be removed now, or none: refuse(), then what the disk says:
// gone (kGone), a symbolic link in any component below the home folder
// (kBehindLink; a final link is fine, it is removed as a link), a mount point
// (kMountPoint), a folder with another mount anywhere inside it (kMountInside:
// moving it would carry the mount along, and freeing could never finish), a
// folder that holds ".git" (kGitRepository), and our own data folder
// (kOwnData) however the item's text reaches it.
std::optional<std::string> refuse_now(std::string_view path, const Options& options);

// A program to run for a tool removal.
struct Tool {
  std::string program;            // absolute path
  std::vector<std::string> args;  // the command's words after the first
  // The game store's uninstaller: started detached with hand_off(), and the
  // removal finishes outside this program.
  bool hand_off = false;

  bool operator==(const Tool&) const = default;
};

// The tool that runs `command`: the first table row whose pattern matches the
// whole text, with the first of its candidates that is a regular file with an
// execute bit (links followed). None when no row matches or no candidate of
// the matching row qualifies.
std::optional<Tool> tool(std::string_view command, const Options& options);
// For each table row, the candidate tool() would pick now (empty when none
// qualifies): tool() and how() answer the same as long as this does.
std::vector<std::string> tool_programs(const Options& options);

// Starts `t` detached through run::start_detached, so a long-lived program
// cannot hold the caller. Ok when the program was executed; the system's
// error when it could not be.
Status hand_off(const Tool& t);

// How `item` would be removed: "tool" when its command is a tool's; else
// "none" without a path, with a command other than the path's deletion line, or
// a refused path; else "delete" for caches that come back ("trash" when they
// are gone for good), "trash" for everything else.
model::How how(const model::Item& item, const Options& options);

// Whether a running process's command line contains `pattern` (case-sensitive).
// Reads `ps -axo args=` (5 s limit), or the command lines under /proc when ps
// gives nothing; false when neither gives anything.
bool busy(std::string_view pattern, const Options& options);

// The settings files that belong with an Android virtual device folder ("x.avd"):
// the ".ini" files beside it that hold the line "path=" + its path. Empty for
// any other path and on any failure.
std::vector<std::string> companions(const std::string& path);

// Moves `path` into the staging folder (created, 0700, when missing) under the
// name "<ms>-<name>", or a new name when that one is taken; never replaces an
// entry. The path must pass refuse(); no component below the home folder may be
// a link. A folder that may not be moved for lack of permission is made
// writable for its owner and moved once more. A mount point, a folder with a
// mount inside it and a staging folder that is a symbolic link are refused
// (nothing is moved). Gives the new path, or a status
// whose sys_errno() is EXDEV when the item lies on another disk (the only case
// in which the caller may wipe it in place instead).
Result<std::string> stage(const std::string& path, const std::string& staging,
                          const Options& options);

// Deletes `path` for good, adding the bytes given back to `counter` as it goes
// (another thread may read it meanwhile). `path` must lie strictly inside
// `within` (the staging folder, or the home folder for a wipe in place); no
// component below `within` is followed if it is a link, and a final link is
// removed itself. Folder trees run on the deletion pool of 6 threads; another
// mount is never entered ("<path> is another disk"). Everything that can go
// goes; the first error is returned, none on success.
std::optional<std::string> wipe(const std::string& path, const std::string& within,
                                std::atomic<std::uint64_t>& counter);

// Moves `path` into the home Trash (freedesktop.org layout): the info file is
// created first, exclusively, then the item is renamed beside it; a taken name
// gets a number. Never copies: an item on another disk fails, and so does a
// folder with another mount inside it (kMountInside). The path must pass
// refuse(); no component below the home folder may be a link. None on
// success, else the reason.
std::optional<std::string> to_trash(const std::string& path, const Options& options);

}  // namespace qv::remove
