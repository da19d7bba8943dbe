// The sandbox of a child that reads outside input (a repository in the
// home): the git helper and every git the probes run. A repository's own
// configuration can name programs (hooks, filters, a pager, an ssh command,
// an upload-pack command, a file-system monitor...), git adds new ways in
// every release, and a memory fault in git or libgit2 can hand the child to
// the repository's bytes. So the boundary is the process itself, in two
// layers:
//
// - a seccomp filter that refuses every system call it does not name (the
//   calls git 2.39, libgit2 and the C library make on the questions asked),
//   and narrows the arguments of those that could reach beyond the child:
//   no process of its own, no program but its own, no file opened to write,
//   nothing written but to standard output and error, no socket, no signal
//   but to itself, no other process's memory, no lock, no change of its
//   group, limits or parent-death signal;
// - Landlock where the kernel has it: the file system read-only (git may
//   write to /dev/null), nothing executed but the program itself (and its
//   interpreter), no ptrace of any process outside, and from ABI 6 no signal
//   or abstract socket beyond its own domain.
//
// Where Landlock is missing the filter alone holds: everything the child can
// do to the world goes through a call the filter narrows.
//
// Both are prepared here, in the starting process, before the child exists
// (libseccomp allocates, which a child sharing our memory must never do). The
// child only fills in its own process id and the address of its one exec's
// path, restricts itself and installs the filter, right before it executes.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fsx.h"
#include "status.h"

namespace qv::sandbox {

// What is read through a filter: git's way or libgit2's. The filter cannot
// read a path nor tell how a descriptor was opened, and a file opened to read
// and write and mapped shared could be written through memory, so a child
// gets one of the two, never both: git opens /dev/null to read and write as
// it starts (and ends when it cannot), and maps no file shared; libgit2 maps
// the files it reads shared, and opens none to write.
enum class Reader { Git, Helper };

// A filter for one child, ready to be completed and installed there.
class Filter {
 public:
  Filter(Filter&&) noexcept = default;
  Filter& operator=(Filter&&) noexcept = default;
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  // A copy of the filter for `reader`, the child's to complete. Built once per
  // kind and process; a build that failed is tried again at the next child
  // (descriptors or memory may have been short for a moment).
  //
  // Errors: libseccomp cannot build or export the filter (the system's
  // reason); a child must then not be started.
  static Result<Filter> build(Reader reader);

  // In the child, as its last steps before execve (async-signal-safe, no
  // allocation): puts `pid` (its own) and `exec_path` (the address its one
  // execve passes as the path) into the program, installs it, and zeroes the
  // address in the copy again. Needs no_new_privs set. 0, or the errno.
  int install_in_child(const void* exec_path, pid_t pid) noexcept;

 private:
  Filter() = default;
  std::vector<sock_filter> code_;
  std::vector<std::size_t> pid_slots_;  // the instructions comparing a process id
  // What the child uses, as plain pointers into the two vectors above (no
  // library code runs in the child): the program, and the two instructions
  // comparing execve's path.
  sock_filter* program_ = nullptr;
  std::size_t size_ = 0;
  sock_filter* exec_high_ = nullptr;
  sock_filter* exec_low_ = nullptr;
  const std::size_t* pids_ = nullptr;
  std::size_t pid_count_ = 0;
};

// The Landlock ABI of this kernel (1 and up), or 0 when it has none (too old,
// or switched off); asked once.
int landlock_abi();

// A Landlock ruleset for one child, or none (no Landlock here).
class Ruleset {
 public:
  Ruleset() = default;

  // The rules for a child that executes `program` (an absolute path): the
  // whole file system readable, `program` and the interpreters the kernel
  // opens to run it (the ELF interpreter; for a "#!" script, its interpreter
  // and that one's) executable, `/dev/null` also writable when `reader` is
  // git, nothing else. None (no error) where the kernel has no Landlock; the
  // first such child says so once on standard error. Errors: the kernel has
  // Landlock but the rules cannot be made (the system's reason).
  static Result<Ruleset> for_program(const std::string& program, Reader reader);

  bool present() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

 private:
  fsx::UniqueFd fd_;
};

// In the child (async-signal-safe): restricts it to `ruleset_fd`. Needs
// no_new_privs set. 0, or the errno.
int restrict_in_child(int ruleset_fd) noexcept;

// The interpreters the kernel opens to execute `program`, in order: for an
// ELF program its PT_INTERP; for a "#!" script its interpreter, then that
// one's (up to the kernel's depth). Empty for a static program; none when
// the file cannot be read. For tests and the ruleset.
std::optional<std::vector<std::string>> interpreters_of(const std::string& program);

}  // namespace qv::sandbox
