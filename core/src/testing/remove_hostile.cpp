/*
 * Lays out trees on disk for removal tests and runs test bodies in forked children, so that
 * changes of mounts and user end with the child. The put helpers for files, folders and links
 * record trouble as a test failure, while the deep tree returns false. A child's body hands its
 * result back as text through a pipe, which in_child turns into success, failure or skip. A
 * failure recorded with ADD_FAILURE inside a child stays in its copy of memory, so a body must
 * return its text.
 */
#include "testing/remove_hostile.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace qv::testing {
namespace {

constexpr uid_t kNobody = 65534;

// Expects a slash: "/t/a/f" gives "/t/a", but a bare name comes back whole.
std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string errno_says(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

void put_folder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) ADD_FAILURE() << "cannot make the folder " << path << ": " << ec.message();
}

void put_file(const std::string& path, std::size_t bytes) {
  put_folder(parent_of(path));
  if (!write_text(path, std::string(bytes, 'x'))) ADD_FAILURE() << "cannot write " << path;
}

// The target is not checked, so it may dangle; an entry already at `path` makes this fail.
void put_link(const std::string& target, const std::string& path) {
  put_folder(parent_of(path));
  if (::symlink(target.c_str(), path.c_str()) != 0) ADD_FAILURE() << errno_says("symlink " + path);
}

bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::uint64_t allocated(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

std::size_t count_files(const std::string& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_regular_file follows links, so a link to a file needs the second test to stay uncounted.
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) ++n;
  }
  return n;
}

// With 3 levels named "d", the files are f, d/f and d/d/f, and the deepest folder, d/d/d, stays
// empty. A second run on the same root gives false, as mkdirat refuses an existing name.
bool put_deep_tree(const std::string& root, int levels, const std::string& name) {
  put_folder(root);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  for (int i = 0; i < levels; ++i) {
    const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (file < 0 || ::write(file, "x", 1) != 1) {
      if (file >= 0) ::close(file);
      ::close(fd);
      return false;
    }
    ::close(file);
    if (::mkdirat(fd, name.c_str(), 0755) != 0) {
      ::close(fd);
      return false;
    }
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (next < 0) return false;
    fd = next;
  }
  ::close(fd);
  return true;
}

ChildResult in_child(const ChildBody& body) {
  int pipe_fds[2];
  // Close-on-exec keeps programs the body starts from holding the write end open, which would keep
  // the parent reading.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {false, errno_says("pipe")};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return {false, errno_says("fork")};
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string said;
    // An exception must not unwind past here, or the child would go on running the parent's test
    // code.
    try {
      said = body();
    } catch (const std::exception& e) {
      said = std::string("exception: ") + e.what();
    } catch (...) {
      said = "unknown exception";
    }
    const char* p = said.data();
    std::size_t left = said.size();
    while (left > 0) {
      const ssize_t n = ::write(pipe_fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    // No test framework teardown, no atexit handlers of the parent's objects.
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char buf[4096];
  ssize_t n;
  // Reads to the end before waiting: a text larger than the pipe holds would block the child while
  // the parent waited for it.
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    said.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The number shown is the raw wait status: exit code 3 reads as 768.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {false, "the child ended abnormally (status " + std::to_string(status) + ") " + said};
  }
  const std::string skip = kSkip;
  if (said.compare(0, skip.size(), skip) == 0) return {true, said.substr(skip.size())};
  return {false, said};
}

std::string enter_mount_namespace() {
  // Taken before unshare, because in a new user namespace the ids read as unmapped until the maps
  // are written.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return errno_says("unshare(CLONE_NEWNS)");
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return errno_says("unshare(CLONE_NEWUSER|CLONE_NEWNS)");
    }
    // The kernel lets an unprivileged process write gid_map only after setgroups is denied. For
    // user 1000, "0 1000 1" makes that one id root inside.
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "cannot map the user into its namespace";
    }
  }
  // Mounts made here must not reach the parent's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return errno_says("making / private");
  }
  return "";
}

std::string drop_to_nobody() {
  if (::geteuid() != 0) return "";
  // Groups go first and the user id last, since giving up root also gives up the right to change
  // the others.
  if (::setgroups(0, nullptr) != 0) return errno_says("setgroups");
  if (::setresgid(kNobody, kNobody, kNobody) != 0) return errno_says("setresgid");
  if (::setresuid(kNobody, kNobody, kNobody) != 0) return errno_says("setresuid");
  return "";
}

void give_to_nobody(const std::string& path) {
  if (::geteuid() != 0) return;
  // lchown changes a link itself, and the walk below enters no linked folders, so link targets
  // outside the tree keep their owner.
  if (::lchown(path.c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << errno_says("chown " + path);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    ::lchown(it->path().c_str(), kNobody, kNobody);
  }
}

}  // namespace qv::testing
