/*
 * Records state as text, so a test can take it before an attempt, take it again afterwards and
 * compare the two. One function does this for a folder tree. The class forks an idle child and
 * reports on it from the parent. Polling for the child's end also reaps it, so polling and
 * destruction share a flag that keeps a reaped pid from being used again.
 */
#include "testing/escape_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace qv::testing {

std::map<std::string, std::string> disk_snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st;
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
    // Stays -1 for links, folders and other non-regular entries, and for files that cannot be
    // opened or whose filesystem has no flags.
    int flags = -1;
    if (S_ISREG(st.st_mode)) {
      const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
        ::close(fd);
      }
    }
    entries[e.path()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(flags);
  }
  return entries;
}

Victim::Victim() {
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // A handler inherited through fork makes pause return, so the loop goes back to waiting.
    for (;;) ::pause();
  }
  ::setpgid(pid_, pid_);  // either side may come first
}

Victim::~Victim() {
  if (!ended_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool Victim::signalled() {
  if (!ended_) {
    int status = 0;
    // WNOHANG gives 0 while the child lives, so the call never blocks.
    ended_ = ::waitpid(pid_, &status, WNOHANG) == pid_;
  }
  return ended_;
}

std::string Victim::scheduling() const {
  cpu_set_t cpus;
  // Zeroed first, so a failed affinity call counts 0 processors instead of stack contents.
  CPU_ZERO(&cpus);
  ::sched_getaffinity(pid_, sizeof cpus, &cpus);
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid_));
  return "nice " + std::to_string(nice) + " on " + std::to_string(CPU_COUNT(&cpus)) +
         " processors";
}

}  // namespace qv::testing
