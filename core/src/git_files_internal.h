// What git_files.cpp reads from a repository's folder, shared with the
// status read from its index and work tree (git_status.cpp). Each gives none
// for anything unusual, as git_files.h says.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace qv::probe::git_files::detail {

// A regular file (no symbolic link) of at most `cap` bytes, read whole.
std::optional<std::string> read_small_file(const std::string& path, std::size_t cap);

// No environment variable or file of the folder moves git's refs, objects
// or history elsewhere (GIT_DIR and the like, commondir, grafts, replacements).
bool plain_repository(const std::string& git_dir);

// The commit HEAD names, by object name: a branch (loose, else packed) or a
// detached commit. None for an unborn branch or anything unusual.
std::optional<std::string> head_object(const std::string& git_dir);

// A whole object, loose or packed whole (never a delta), of at most 1 MiB.
struct WholeObject {
  std::string type;
  std::string body;
};
std::optional<WholeObject> read_whole_object(const std::string& git_dir,
                                             const std::string& object);

}  // namespace qv::probe::git_files::detail
