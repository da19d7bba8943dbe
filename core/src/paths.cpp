#include "paths.h"

#include <cstdlib>

namespace qv::paths {
namespace {

bool usable_home(std::string_view home) {
  if (home.empty() || home.front() != '/') return false;
  return home.find_first_not_of('/') != std::string_view::npos;  // not "/" or "//"
}

std::string strip_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

}  // namespace

std::optional<std::string> data_folder(const char* xdg_data_home, const char* home) {
  std::string base;
  if (xdg_data_home != nullptr && xdg_data_home[0] == '/') {
    base = strip_trailing_slashes(xdg_data_home);
  } else if (home != nullptr && usable_home(home)) {
    base = strip_trailing_slashes(home) + "/.local/share";
  } else {
    return std::nullopt;
  }
  if (base != "/") base += '/';
  base += kAppId;
  return base;
}

std::optional<std::string> data_folder_from_env() {
  return data_folder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

std::string database_path(std::string_view data_folder) {
  std::string p(data_folder);
  p += '/';
  p += kDatabaseName;
  return p;
}

std::string staging_folder_for(std::string_view database_path) {
  const auto slash = database_path.rfind('/');
  std::string dir = slash == std::string_view::npos ? std::string(".")
                    : slash == 0                    ? std::string("/")
                                                    : std::string(database_path.substr(0, slash));
  if (dir != "/") dir += '/';
  dir += kStagingName;
  return dir;
}

}  // namespace qv::paths
