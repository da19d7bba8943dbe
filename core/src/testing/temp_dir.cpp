/*
 * Makes a uniquely named test folder and, on destruction, restores permissions below it before
 * deleting the tree.
 */
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace qv::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset and an empty TMPDIR both give /tmp. mkdtemp replaces the six X in place, so the
  // string then holds the real path.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qv-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a temporary folder from " << tmpl;
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Tests may leave folders without permissions behind; give them back first so
  // the removal can enter them.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are left out because chmod would follow them and change the target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace qv::testing
