// The seccomp filter of a child that reads outside input (a repository in the
// home): the git helper and every git the probes run. A repository's own
// configuration can name programs (hooks, filters, a pager, an ssh command, an
// upload-pack command, a file-system monitor...), and git adds new ways in
// every release, so no list of settings keeps them all off. The boundary is
// this filter instead: the child cannot start a process, run another program,
// change anything on disk or open a socket of any kind. Settings that switch
// those programs off stay as a second layer.
//
// The filter is built here, in the starting process, before the child exists:
// libseccomp allocates, which a child sharing our memory must never do. The
// child only installs the finished program (no_new_privs, then the filter),
// two system calls, right before it executes.
#pragma once

#include <linux/filter.h>

#include <memory>
#include <vector>

#include "status.h"

namespace qv::sandbox {

// A finished filter, ready to install in a child.
class Filter {
 public:
  Filter(Filter&&) noexcept = default;
  Filter& operator=(Filter&&) noexcept = default;
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  // The filter for a child that executes the program whose path is at
  // `exec_path` exactly: its one execve must pass this very pointer.
  //
  // The filter can neither read a path nor tell how a descriptor was opened,
  // and a file opened to read and write and mapped shared could be written
  // through memory. So a child gets one of the two, never both: git opens
  // /dev/null to read and write as it starts (and ends when it cannot), and
  // maps no file shared; libgit2 maps the files it reads shared, and opens
  // none to write. `maps_shared`: the latter. Either way nothing is written
  // through any descriptor but standard output and standard error.
  //
  // Errors: libseccomp cannot build or export the filter (the system's
  // reason); a child must then not be started.
  static Result<Filter> build(const char* exec_path, bool maps_shared);

  // The program as the kernel takes it; valid while this Filter lives.
  const sock_fprog* program() const { return &program_; }

 private:
  Filter() = default;
  std::vector<sock_filter> code_;
  sock_fprog program_{};
};

}  // namespace qv::sandbox
