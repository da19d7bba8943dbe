// Which guarded folders of the home folder a scan or a cleanup may enter.
//
// Five access areas can be allowed one by one; a few protected folders open
// only with Full Disk Access. Nothing is walked, measured or removed in a
// guarded folder the user has not allowed. This module keeps no state of its
// own: the user's answers live in the engine's settings, and the grants live
// in Quorvane's own permission store (`Grants`).
//
// Linux has no privacy permission store and no consent prompts, so Quorvane
// keeps its own: `Grants` is a folder in the application's data folder with one
// empty file per granted service. Full Disk Access is granted or withdrawn by
// the shell's confirmation window; an area's grant is recorded when a request
// could read its folders (where macOS would remember the user's yes) and
// withdrawn by `reset`.
//
// Paths here are compared by whole components (path_text::at_or_below):
// "~/Downloads/a" lies under "~/Downloads", "~/Downloads2" does not, and a
// folder lies under itself.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "fsx.h"
#include "status.h"

namespace qv::access {

// One access area. Folders are written with "~/" for the home folder.
struct AreaDef {
  std::string_view key;
  std::string_view label;
  std::string_view detail;
  std::span<const std::string_view> folders;
};

namespace detail {
inline constexpr std::array<std::string_view, 1> kDownloads{"~/Downloads"};
inline constexpr std::array<std::string_view, 1> kDesktop{"~/Desktop"};
inline constexpr std::array<std::string_view, 1> kDocuments{"~/Documents"};
// After the macOS folders, where the same data lives on Linux: Flatpak and
// Snap apps' data and Docker Desktop's folder; the sync folders Linux cloud
// clients make in the home folder.
inline constexpr std::array<std::string_view, 5> kAppData{
    "~/Library/Containers", "~/Library/Group Containers", "~/.var/app", "~/snap",
    "~/.docker/desktop"};
inline constexpr std::array<std::string_view, 6> kCloud{
    "~/Library/Mobile Documents", "~/Library/CloudStorage", "~/Dropbox", "~/Nextcloud",
    "~/OneDrive", "~/pCloudDrive"};
}  // namespace detail

// The five areas, in the order the view lists them.
inline constexpr std::array<AreaDef, 5> AREAS{{
    {"downloads", "Downloads", "Old installers and disk images", detail::kDownloads},
    {"desktop", "Desktop", "Large files and screen recordings", detail::kDesktop},
    {"documents", "Documents", "Projects and large files kept there", detail::kDocuments},
    {"appdata", "Docker and other apps' data",
     "Docker's disk image, AI models, and virtual machines", detail::kAppData},
    {"cloud", "Cloud folders", "Cloud files kept on this computer", detail::kCloud},
}};

// Readable only with Full Disk Access and never part of an area.
inline constexpr std::array<std::string_view, 5> PROTECTED{
    "~/Library/Mail", "~/Library/Messages", "~/Library/Safari", "~/Music/Music",
    "~/Pictures/Photos Library.photoslibrary"};

// The area with that key, or null.
const AreaDef* find_area(std::string_view key);

// The name of the permission that guards an area ("SystemPolicyDownloadsFolder"
// for "downloads", ...), or none for a key that is no area.
std::optional<std::string_view> service_of(std::string_view key);

// The service name under which Full Disk Access is granted.
inline constexpr std::string_view kFullDiskAccessService = "SystemPolicyAllFiles";

// The allowed area keys as the setting "access_allowed" holds them: split at
// ",", empty pieces dropped.
std::set<std::string> parse_allowed(std::string_view text);
// The keys sorted by their bytes and joined with ",".
std::string join_allowed(const std::set<std::string>& keys);

// The permissions of one scan or one cleanup, built fresh each time.
// A plain value; safe to read from several threads at once.
struct Access {
  std::set<std::string> allowed;  // area keys the user allowed
  bool full_disk_access = false;

  // The folders (expanded) the home-folder walk must not enter: empty with Full
  // Disk Access; else the folders of every area not allowed, in table order,
  // and the protected folders.
  std::set<std::string> skip() const;

  // Whether `path` may be read, measured or removed: always with Full Disk
  // Access; else the first area folder (table order) it lies under decides by
  // its area's key; else a path under a protected folder may not; anything
  // else may.
  bool may_touch(std::string_view path) const;
};

// Quorvane's own permission store: one empty file per granted service in
// `folder`. An empty folder name holds no grant and can take none.
// Safe from any thread (every call goes to the disk; nothing is cached).
class Grants final {
 public:
  Grants() = default;
  explicit Grants(std::string folder) : folder_(std::move(folder)) {}

  // The store inside a data folder ("<data folder>/permissions"); none gives
  // a store that holds nothing.
  static Grants in_data_folder(const std::optional<std::string>& data_folder);
  // in_data_folder() of this process's XDG_DATA_HOME and HOME.
  static Grants from_env();

  const std::string& folder() const { return folder_; }

  // Whether `service` is granted: its file is a regular file (a link counts
  // as no grant).
  bool has(std::string_view service) const;
  // Grants `service`: creates the store (mode 0700) and the service's file
  // (mode 0600). Granting twice is fine.
  Status give(std::string_view service) const;
  // Withdraws `service`; true when a grant was there and is gone now.
  bool withdraw(std::string_view service) const;

 private:
  std::string path_of(std::string_view service) const;

  std::string folder_;
};

// Whether Full Disk Access is granted, read afresh from the store on every
// call. The no-argument form reads the store of this process's environment.
bool full_disk_access(const Grants& grants);
bool full_disk_access();

// The shell's confirmation window: grants (`on`) or withdraws Full Disk Access.
Status set_full_disk_access(const Grants& grants, bool on);

// The app container that holds `path`: "~/Library/Containers/<first name>"
// (expanded) for a path below the containers folder; none otherwise, and for
// the containers folder itself.
std::optional<std::string> container_of(std::string_view path);

// Whether the area's folders can be read now. No prompt appears: the folders
// are listed with `fs`. For "downloads", "desktop", "documents" and "cloud":
// true when every existing folder of the area lists (also when none exists),
// false at the first that does not. For "appdata": the "Data" folders of the
// app containers that the catalog's places name, and the area's Linux folders
// themselves (they hold no containers); true when none of those exists or at
// least one listing succeeded. Any other key:
// false. A true answer is recorded in `grants` as the area's service (a
// failure to record it is dropped; the answer stands).
bool request(std::string_view key, fsx::Fs& fs, const Grants& grants);

// Withdraws Quorvane's own grant of the area's service. `bundle_id` names the
// program whose permission is reset; Linux keeps no permissions per program,
// so only Quorvane's own store is touched. Full Disk Access is never reset.
// True when a grant was withdrawn; false for a key that is no area.
bool reset(std::string_view key, std::string_view bundle_id, const Grants& grants);

}  // namespace qv::access
