// Hostile trees for removal tests: files and links laid out on disk, trees
// deeper than PATH_MAX, and forked children that run a test body inside a
// private mount namespace or as an unprivileged user, so that mounts and
// refusals by the system are real even when the tests run as root.
// One thread at a time (a body runs in a forked child).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qv::testing {

// A regular file of `bytes` bytes (its parent folders are made as needed).
void put_file(const std::string& path, std::size_t bytes = 0);
// A folder and its missing parents.
void put_folder(const std::string& path);
// A symbolic link at `path` that points at `target`.
void put_link(const std::string& target, const std::string& path);
// Whether anything, a dangling link included, is at `path`.
bool present(const std::string& path);
// Allocated bytes (st_blocks x 512) of the entry at `path`, links not followed.
std::uint64_t allocated(const std::string& path);
// Regular files below `folder`, links not followed; 0 when it is missing.
std::size_t count_files(const std::string& folder);

// `levels` nested folders under `root`, each called `name` and holding one
// file "f" of 1 byte, built through descriptors, so the tree may be far deeper
// than PATH_MAX allows to name. Gives false when it could not be built.
bool put_deep_tree(const std::string& root, int levels, const std::string& name);

// What a forked child reported.
struct ChildResult {
  bool skipped = false;  // the body asked to skip (the kernel refused a namespace, ...)
  std::string message;   // the failure text, or the reason for skipping; empty on success
  bool ok() const { return !skipped && message.empty(); }
};

// A body gives "" on success, a failure text otherwise, or a text starting
// with kSkip to skip.
inline constexpr const char* kSkip = "SKIP: ";
using ChildBody = std::function<std::string()>;

// Runs `body` in a forked child and reports what it returned (a crash or an
// exception is a failure).
ChildResult in_child(const ChildBody& body);

// Inside a child: enter a private mount namespace, through a user namespace
// when not root. Gives "" or why not (for a skip).
std::string enter_mount_namespace();

// Inside a child, when running as root: become the unprivileged user nobody
// (65534), so that permissions bind. Gives "" or why not. As a plain user it
// does nothing.
std::string drop_to_nobody();

// Makes `path` and everything below it belong to nobody when running as root
// (so a child that dropped to nobody can work there); nothing otherwise.
void give_to_nobody(const std::string& path);

}  // namespace qv::testing
