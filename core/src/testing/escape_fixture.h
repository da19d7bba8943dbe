// What the sandbox's escape tables check around each attempt: the disk as
// it was, and a process of the test's own neither signalled nor rescheduled.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace qv::testing {

// Every entry below `dir` with its kind, mode, size, modification time and
// inode flags (chattr's), to compare before and after.
std::map<std::string, std::string> disk_snapshot(const std::string& dir);

// A process of the test's own that an attempt must leave alone: it waits in
// a process group of its own until it is killed with the object.
class Victim final {
 public:
  Victim();
  ~Victim();
  Victim(const Victim&) = delete;
  Victim& operator=(const Victim&) = delete;

  pid_t pid() const { return pid_; }
  // Whether a signal has ended it.
  bool signalled();
  // Its nice value and the number of processors it may run on.
  std::string scheduling() const;

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

}  // namespace qv::testing
