// Fixtures shared by the removal's tests: a home folder in a temporary folder,
// options whose programs all point nowhere, and a second file system.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "remove.h"
#include "testing/fake_tool.h"
#include "testing/remove_hostile.h"
#include "testing/temp_dir.h"

namespace qv::remove {

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Options whose programs all point nowhere: a test that forgets to set a fake
// finds nothing rather than the machine's real tools.
inline Programs no_programs(const std::string& scratch) {
  Programs p;
  p.xcrun = p.docker = p.podman = p.opener = {};
  p.ps = scratch + "/no-such-ps";
  p.proc = "";
  return p;
}

// Skips the running test when a second file system is not at hand.
#define REQUIRE_OTHER_DEVICE(folder)                                        \
  do {                                                                      \
    struct stat a {                                                         \
    }, b{};                                                                 \
    if (::stat("/dev/shm", &a) != 0 || ::stat((folder).c_str(), &b) != 0 || \
        a.st_dev == b.st_dev || ::access("/dev/shm", W_OK) != 0) {          \
      GTEST_SKIP() << "/dev/shm is not a writable second file system here"; \
    }                                                                       \
  } while (0)

// A folder on /dev/shm, removed when the test ends.
class ShmDir final {
 public:
  ShmDir() {
    char tmpl[] = "/dev/shm/qv-remove-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~ShmDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class ToolTest : public ::testing::Test {
 protected:
  ToolTest() {
    qv::testing::put_folder(home_);
    o_ = options_for(home_.c_str(), nullptr);
    o_.programs = no_programs(tmp_.path());
  }
  std::string fake(const std::string& name) {
    qv::testing::put_folder(tmp_.path() + "/bin");
    return qv::testing::write_tool(tmp_.path() + "/bin", name, "exit 0");
  }
  qv::testing::TempDir tmp_;
  std::string home_ = tmp_.path() + "/home";
  Options o_;
};

class DiskTest : public ::testing::Test {
 protected:
  DiskTest() {
    qv::testing::put_folder(home_);
    o_ = options_for(home_.c_str(), nullptr);
    o_.programs = no_programs(tmp_.path());
  }
  std::string staging() const { return o_.data_folder + "/Deleting"; }

  qv::testing::TempDir tmp_;
  std::string home_ = tmp_.path() + "/home";
  std::string outside_ = tmp_.path() + "/outside";
  Options o_;
};

}  // namespace qv::remove
