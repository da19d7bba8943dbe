/*
 * Decides which folders may be opened and keeps the user's grants on disk. A key picks an area, a
 * named group of folders; request() lists those folders to see whether the system lets them be
 * read, and on success stores a grant under the service name that service_of() gives for the key.
 * A grant is a plain file in the permissions folder, so its presence is the whole record.
 * Access::skip() and Access::may_touch() work from the full_disk_access and allowed fields and
 * read no grant file themselves.
 */
#include "access.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "path_text.h"
#include "paths.h"
#include "places.h"

namespace qv::access {
namespace {

namespace stdfs = std::filesystem;

using path_text::at_or_below;

// The first area folder (table order) that `path` lies under, as its area.
const AreaDef* area_holding(std::string_view path) {
  // Folders are expanded on each call. Where areas overlap, the earlier one in AREAS wins, so the
  // table's order matters.
  for (const auto& area : AREAS) {
    for (const auto folder : area.folders) {
      if (at_or_below(path, places::expand(folder))) return &area;
    }
  }
  return nullptr;
}

// Nothing at the path, tested without following a final link.
bool missing(const std::string& path) { return !fsx::exists(path); }

// Stops at the first folder that can't be listed. Missing folders are passed over, so an area with
// none of its folders present counts as readable.
bool request_folders(const AreaDef& area, fsx::Fs& fs) {
  for (const auto folder : area.folders) {
    const std::string path = places::expand(folder);
    if (missing(path)) continue;
    if (!fs.list_dir(path)) return false;
  }
  return true;
}

// Unlike request_folders(), one successful listing is enough here: a refusal for one app doesn't
// undo access to another.
bool request_app_data(fsx::Fs& fs) {
  const places::Catalog catalog = places::Catalog::load();
  std::set<std::string> containers;
  for (const auto& place : catalog.place) {
    const std::string path = places::expand(place.path);
    const bool in_app_data = std::any_of(
        detail::kAppData.begin(), detail::kAppData.end(),
        [&](std::string_view folder) { return at_or_below(path, places::expand(folder)); });
    if (!in_app_data) continue;
    // Several places can share one container; the set keeps it once, so it is listed once.
    if (auto container = container_of(path)) containers.insert(std::move(*container));
  }
  std::erase_if(containers, [](const std::string& c) { return missing(c); });
  // The area's Linux folders hold apps' data directly, not app containers.
  std::set<std::string> linux_folders;
  for (const auto folder : detail::kAppData) {
    // The macOS entries are covered by the containers gathered above.
    if (folder.starts_with("~/Library/")) continue;
    if (std::string path = places::expand(folder); !missing(path)) {
      linux_folders.insert(std::move(path));
    }
  }
  // With nothing to list, nothing can be refused, so this counts as a yes.
  if (containers.empty() && linux_folders.empty()) return true;
  bool any_listed = false;
  // Every container is listed, not just until the first success: on macOS
  // each listing is what makes the system ask for that app's data.
  for (const auto& container : containers) {
    if (fs.list_dir(container + "/Data")) any_listed = true;
  }
  for (const auto& folder : linux_folders) {
    if (fs.list_dir(folder)) any_listed = true;
  }
  return any_listed;
}

}  // namespace

const AreaDef* find_area(std::string_view key) {
  for (const auto& area : AREAS) {
    if (area.key == key) return &area;
  }
  return nullptr;
}

// request() dereferences this result for any key found in AREAS, so a new area needs its line here
// too.
std::optional<std::string_view> service_of(std::string_view key) {
  if (key == "downloads") return "SystemPolicyDownloadsFolder";
  if (key == "desktop") return "SystemPolicyDesktopFolder";
  if (key == "documents") return "SystemPolicyDocumentsFolder";
  if (key == "appdata") return "SystemPolicyAppData";
  if (key == "cloud") return "FileProviderDomain";
  return std::nullopt;
}

// Empty pieces are dropped and duplicates merge: "b,,a,b" gives {a, b}. Spaces are kept as part of
// a key.
std::set<std::string> parse_allowed(std::string_view text) {
  std::set<std::string> keys;
  while (!text.empty()) {
    const auto comma = text.find(',');
    if (const auto piece = text.substr(0, comma); !piece.empty()) keys.emplace(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return keys;
}

// The output is sorted, so the same set gives the same text whatever order its keys came in.
std::string join_allowed(const std::set<std::string>& keys) {
  std::string out;
  for (const auto& key : keys) {  // std::set<std::string> orders by bytes
    if (!out.empty()) out += ',';
    out += key;
  }
  return out;
}

// Folders a walk should leave out. PROTECTED folders stay in the result whatever areas are
// allowed; only full disk access empties it.
std::set<std::string> Access::skip() const {
  std::set<std::string> folders;
  if (full_disk_access) return folders;
  for (const auto& area : AREAS) {
    if (allowed.contains(std::string(area.key))) continue;
    for (const auto folder : area.folders) folders.insert(places::expand(folder));
  }
  for (const auto folder : PROTECTED) folders.insert(places::expand(folder));
  return folders;
}

bool Access::may_touch(std::string_view path) const {
  if (full_disk_access) return true;
  // An area's answer is final: PROTECTED is consulted only for paths outside the areas.
  if (const AreaDef* area = area_holding(path)) return allowed.contains(std::string(area->key));
  for (const auto folder : PROTECTED) {
    if (at_or_below(path, places::expand(folder))) return false;
  }
  return true;
}

// --- Quorvane's own permission store ---

Grants Grants::in_data_folder(const std::optional<std::string>& data_folder) {
  // Without a data folder the store is empty: has() and withdraw() return false and give() reports
  // NotFound.
  return data_folder ? Grants(*data_folder + "/permissions") : Grants();
}

Grants Grants::from_env() { return in_data_folder(paths::data_folder_from_env()); }

std::string Grants::path_of(std::string_view service) const {
  std::string path = folder_;
  path += '/';
  path += service;
  return path;
}

bool Grants::has(std::string_view service) const {
  if (folder_.empty() || service.empty()) return false;
  std::error_code ec;
  // symlink_status() looks at the entry itself, so a link doesn't count as a grant even if it
  // points to a plain file.
  return stdfs::is_regular_file(stdfs::symlink_status(path_of(service), ec)) && !ec;
}

Status Grants::give(std::string_view service) const {
  if (folder_.empty()) {
    return Status(Code::NotFound, "no data folder to keep permissions in (is HOME set?)");
  }
  std::error_code ec;
  stdfs::create_directories(folder_, ec);
  if (ec) return Status::from_errno(ec.value(), folder_);
  // Only the user may grant or read what Quorvane may open.
  stdfs::permissions(folder_, stdfs::perms::owner_all, stdfs::perm_options::replace, ec);
  const std::string path = path_of(service);
  // An existing grant is left as it is, which makes a repeated give() harmless.
  if (has(service)) return Status::ok();
  // Never through a link: the grant is an empty file of our own.
  fsx::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Status::from_errno(errno, path);
  // Opening can succeed on something other than a plain file, such as a device, which has()
  // wouldn't count as a grant.
  return has(service) ? Status::ok() : Status(Code::Other, path + ": not a plain file");
}

bool Grants::withdraw(std::string_view service) const {
  if (folder_.empty() || service.empty()) return false;
  std::error_code ec;
  // remove() takes away a link itself, never what it points to.
  return stdfs::remove(path_of(service), ec) && !ec;
}

bool full_disk_access(const Grants& grants) { return grants.has(kFullDiskAccessService); }

bool full_disk_access() { return full_disk_access(Grants::from_env()); }

Status set_full_disk_access(const Grants& grants, bool on) {
  if (on) return grants.give(kFullDiskAccessService);
  (void)grants.withdraw(kFullDiskAccessService);
  // withdraw() also returns false when there was no grant, so success is judged by whether one
  // remains.
  return grants.has(kFullDiskAccessService)
             ? Status(Code::Other, "couldn't withdraw Full Disk Access in " + grants.folder())
             : Status::ok();
}

std::optional<std::string> container_of(std::string_view path) {
  const std::string containers = places::expand("~/Library/Containers");
  if (!at_or_below(path, containers)) return std::nullopt;
  const auto path_parts = path_text::components(path);
  const auto skip = path_text::components(containers).size();
  if (path_parts.size() <= skip) return std::nullopt;  // the containers folder itself
  // The part just after the containers folder names the container: ~/Library/Containers/x/Data/f
  // gives ~/Library/Containers/x, with ~ expanded.
  return path_text::join(containers, path_parts[skip]);
}

bool request(std::string_view key, fsx::Fs& fs, const Grants& grants) {
  const AreaDef* area = find_area(key);
  if (area == nullptr) return false;
  const bool readable = area->key == "appdata" ? request_app_data(fs) : request_folders(*area, fs);
  // The user's yes, remembered where macOS would remember it; the answer
  // stands even when it cannot be written down.
  if (readable) (void)grants.give(*service_of(key));
  return readable;
}

// Removes only the grant in this store. False means an unknown key, no grant to remove, or a
// failed removal.
bool reset(std::string_view key, std::string_view /*bundle_id*/, const Grants& grants) {
  const auto service = service_of(key);
  if (!service) return false;
  return grants.withdraw(*service);
}

}  // namespace qv::access
