// A fresh folder under the system's temporary folder, removed with all its
// contents when the owner ends. One thread at a time.
#pragma once

#include <string>

namespace qv::testing {

class TempDir final {
 public:
  TempDir();  // fails the running test (and aborts it) when none can be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative path.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

}  // namespace qv::testing
