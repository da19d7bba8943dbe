#include "remove.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "fsx.h"
#include "path_text.h"
#include "remove_internal.h"
#include "utf8.h"

namespace qv::remove {
namespace {

using fsx::UniqueFd;
using internal::canonical;
using internal::usable_root;
using path_text::at_or_below;
using path_text::ComponentCursor;

// The data folder can be reached by another text than the one we were given:
// a link on the way to it, or ".." in XDG_DATA_HOME. The text rules cannot see
// that, so the item is also compared with where the data folder really lies.
bool holds_or_inside_real_data_folder(int parent_fd, const std::string& name,
                                      const Options& options) {
  if (options.data_folder.empty()) return false;
  const auto data = fsx::real_path(options.data_folder);
  if (!data) return false;  // not there: nothing of ours to keep
  const auto held = internal::real_path_of(parent_fd);
  if (!held) return false;
  const std::string item = path_text::join(*held, name);
  return at_or_below(item, *data) || at_or_below(*data, item);
}

}  // namespace

std::optional<std::string> refuse(std::string_view path, const Options& options) {
  static const std::array<std::string_view, 9> kReliedOnFolders{"Library/Application Support",
                                                                "Library/Caches",
                                                                "Library/Containers",
                                                                "Library/Developer",
                                                                "Library/Group Containers",
                                                                "Library/Preferences",
                                                                ".local/share",
                                                                ".local/state",
                                                                ".var/app"};
  static const std::array<std::string_view, 4> kTrashAndCloudPrefixes{
      ".Trash", "Library/Mobile Documents", "Library/CloudStorage", ".local/share/Trash"};

  if (!usable_root(options.home)) return std::string(kOutsideHome);
  if (path.empty() || path.front() != '/') return std::string(kNotPlain);
  if (!canonical(path) || utf8::maybe_repaired(path)) return std::string(kNotPlain);
  if (!at_or_below(path, options.home)) return std::string(kOutsideHome);
  // A canonical path has one '/' between components, so what follows the
  // home folder's last component is the path below it, written plainly.
  size_t home_depth = 0;
  ComponentCursor hc(options.home);
  for (std::string_view h; hc.next(h);) ++home_depth;
  size_t below_start = path.size();
  size_t depth = 0;
  ComponentCursor pc(path);
  std::string_view c;
  for (size_t start = 0; pc.next(c, start);) {
    if (++depth == home_depth + 1) below_start = start;
  }
  const size_t below = depth - home_depth;  // components below the home folder
  if (below < 2) return std::string(kTooNearTop);

  const std::string_view rel = path.substr(below_start);
  for (const auto folder : kReliedOnFolders) {
    if (rel == folder) return std::string(kReliedOn);
  }
  for (const auto prefix : kTrashAndCloudPrefixes) {
    if (at_or_below(rel, prefix)) return std::string(kTrashOrCloud);
  }
  if (!options.trash.empty() && usable_root(options.trash) && at_or_below(path, options.trash)) {
    return std::string(kTrashOrCloud);
  }
  if (!options.data_folder.empty() && usable_root(options.data_folder)) {
    if (at_or_below(path, options.data_folder) || at_or_below(options.data_folder, path)) {
      return std::string(kOwnData);
    }
  }
  return std::nullopt;
}

std::optional<std::string> refuse_now(std::string_view path, const Options& options) {
  if (auto reason = refuse(path, options)) return reason;
  auto parent = internal::open_parent(options.home, path);
  if (!parent) {
    return std::string(parent.status().sys_errno() == ELOOP ? kBehindLink : kGone);
  }
  if (holds_or_inside_real_data_folder(parent->fd.get(), parent->name, options)) {
    return std::string(kOwnData);
  }
  const auto item = internal::where_entry(parent->fd.get(), parent->name);
  if (!item) return std::string(kGone);
  const auto holder = internal::where_fd(parent->fd.get());
  if (!holder || !internal::same_mount(*holder, *item)) return std::string(kMountPoint);
  if (internal::holds_a_mount(parent->fd.get(), parent->name, item->mode)) {
    return std::string(kMountInside);
  }
  if (S_ISDIR(item->mode)) {
    UniqueFd folder(internal::open_path_dir(parent->fd.get(), parent->name.c_str(), false));
    if (!folder) return std::string(kGone);  // changed under us: look again later
    struct stat st {};
    if (::fstatat(folder.get(), ".git", &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return std::string(kGitRepository);
    }
  }
  return std::nullopt;
}

}  // namespace qv::remove
