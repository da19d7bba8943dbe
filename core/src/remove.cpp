#include "remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fsx.h"
#include "paths.h"
#include "probe.h"
#include "scan_rules.h"
#include "utf8.h"

extern char** environ;

namespace qv::remove {
namespace {

using fsx::UniqueFd;

// ---------------------------------------------------------------------------
// Path text

// The components of a path text one at a time, by the core's rules: repeated
// and trailing "/" and "." make none, ".." is a component like any name.
// Without building a list: refuse() runs for every item of every view.
class ComponentCursor {
 public:
  explicit ComponentCursor(std::string_view p) : p_(p) {}

  // The next component into `c` and where it begins into `start`; false
  // after the last.
  bool next(std::string_view& c, size_t& start) {
    while (i_ < p_.size()) {
      size_t j = p_.find('/', i_);
      if (j == std::string_view::npos) j = p_.size();
      const std::string_view piece = p_.substr(i_, j - i_);
      start = i_;
      i_ = j + 1;
      if (!piece.empty() && piece != ".") {
        c = piece;
        return true;
      }
    }
    return false;
  }
  bool next(std::string_view& c) {
    size_t start = 0;
    return next(c, start);
  }

 private:
  std::string_view p_;
  size_t i_ = 0;
};

// All components at once, by the same rules.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  ComponentCursor cursor(p);
  for (std::string_view c; cursor.next(c);) out.push_back(c);
  return out;
}

// Absolute, at least one component, and written the one way the system writes
// it: no empty component, no "." or "..", no trailing "/". Only such text is
// sure to name what the user was shown.
bool canonical(std::string_view p) {
  if (p.size() < 2 || p.front() != '/' || p.back() == '/') return false;
  if (p.find('\0') != std::string_view::npos) return false;
  size_t i = 1;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view c = p.substr(i, j - i);
    if (c.empty() || c == "." || c == "..") return false;
    i = j + 1;
  }
  return true;
}

// starts_with(components(whole), components(prefix)).
bool starts_with_components(std::string_view whole, std::string_view prefix) {
  ComponentCursor w(whole);
  ComponentCursor p(prefix);
  std::string_view wc;
  std::string_view pc;
  while (p.next(pc)) {
    if (!w.next(wc) || wc != pc) return false;
  }
  return true;
}

// A folder we may work below: absolute and not the root itself. A guessed or
// empty home would put the whole disk in reach.
bool usable_root(std::string_view root) {
  if (root.empty() || root.front() != '/' || root.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string_view first;
  return ComponentCursor(root).next(first);
}

bool starts_with(const std::vector<std::string_view>& whole,
                 const std::vector<std::string_view>& prefix) {
  if (prefix.size() > whole.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (whole[i] != prefix[i]) return false;
  }
  return true;
}

std::string join(const std::vector<std::string_view>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// The folder as "/a/b", whatever separators it was written with.
std::string normalized(std::string_view folder) { return "/" + join(components(folder), 0); }

std::string text_of(std::string_view bytes) { return utf8::repair(bytes); }

std::string errno_text(int err, std::string_view path) {
  return Status::from_errno(err, text_of(path)).message();
}

// ---------------------------------------------------------------------------
// Descriptors

int open_path_dir(int dirfd, const char* name, bool follow) {
  const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::openat(dirfd, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool is_link_at(int dirfd, const char* name) {
  struct stat st {};
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The folder that holds `path`, opened by walking down from `root` one
// component at a time without following any link below `root` (`root` itself
// is opened as written: a home folder may well sit behind a link).
struct Parent {
  UniqueFd fd;
  std::string name;  // the last component, as bytes
};

Result<Parent> open_parent(std::string_view root, std::string_view path) {
  if (!usable_root(root)) return Status(Code::Invalid, std::string(kOutsideHome), EINVAL);
  if (!canonical(path)) return Status(Code::Invalid, std::string(kNotPlain), EINVAL);
  const auto rc = components(root);
  const auto pc = components(path);
  if (pc.size() <= rc.size() || !starts_with(pc, rc)) {
    return Status(Code::Invalid, text_of(path) + ": not inside " + text_of(root), EINVAL);
  }
  const std::string root_text(root);
  UniqueFd fd(open_path_dir(AT_FDCWD, root_text.c_str(), true));
  if (!fd) return Status::from_errno(errno, text_of(root));
  std::string walked = normalized(root);
  for (size_t i = rc.size(); i + 1 < pc.size(); ++i) {
    const std::string name(pc[i]);
    walked += "/" + name;
    UniqueFd next(open_path_dir(fd.get(), name.c_str(), false));
    if (!next) {
      const int err = errno;
      if ((err == ENOTDIR || err == ELOOP) && is_link_at(fd.get(), name.c_str())) {
        return Status(Code::Invalid, text_of(walked) + " is a symbolic link", ELOOP);
      }
      return Status::from_errno(err, text_of(walked));
    }
    fd = std::move(next);
  }
  return Parent{std::move(fd), std::string(pc.back())};
}

// Which mount an entry belongs to. Mount ids tell bind mounts apart, which
// share their device with the folder they are mounted in; the device is the
// fallback for kernels without STATX_MNT_ID.
struct Where {
  bool has_mnt = false;
  uint64_t mnt = 0;
  uint32_t dev_major = 0;
  uint32_t dev_minor = 0;
  uint32_t mode = 0;
  uint64_t blocks = 0;
};

std::optional<Where> where_at(int dirfd, const char* name, int flags) {
  struct statx stx {};
  const unsigned mask = STATX_TYPE | STATX_MODE | STATX_BLOCKS | STATX_MNT_ID;
  if (::statx(dirfd, name, flags | AT_NO_AUTOMOUNT, mask, &stx) != 0) return std::nullopt;
  Where w;
  w.has_mnt = (stx.stx_mask & STATX_MNT_ID) != 0;
  w.mnt = stx.stx_mnt_id;
  w.dev_major = stx.stx_dev_major;
  w.dev_minor = stx.stx_dev_minor;
  w.mode = stx.stx_mode;
  w.blocks = (stx.stx_mask & STATX_BLOCKS) ? stx.stx_blocks : 0;
  return w;
}

std::optional<Where> where_fd(int fd) { return where_at(fd, "", AT_EMPTY_PATH); }
std::optional<Where> where_entry(int dirfd, const std::string& name) {
  return where_at(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW);
}

bool same_device(const Where& a, const Where& b) {
  return a.dev_major == b.dev_major && a.dev_minor == b.dev_minor;
}
bool same_mount(const Where& a, const Where& b) {
  if (a.has_mnt && b.has_mnt && a.mnt != b.mnt) return false;
  return same_device(a, b);
}

// Gives the owner read, write and search on a folder, through the descriptor
// so that nothing swapped in meanwhile is changed. Failures are ignored: the
// removal that follows reports what stays.
void make_owner_writable(int path_fd, uint32_t mode) {
  if (!S_ISDIR(mode) || (mode & 0700) == 0700) return;
  // fchmod refuses O_PATH descriptors; the descriptor's /proc entry names the
  // very same folder and needs no permission on it.
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", path_fd);
  (void)::chmod(proc, (mode & 07777) | 0700);
}

// Creates `folder` and its missing parents with mode 0700.
Status make_folders(std::string_view folder) {
  if (!usable_root(folder))
    return Status(Code::Invalid, text_of(folder) + ": not a folder path", EINVAL);
  std::string built;
  for (const auto c : components(folder)) {
    built += "/";
    built += c;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return Status::from_errno(errno, text_of(built));
    }
  }
  struct stat st {};
  if (::stat(built.c_str(), &st) != 0) return Status::from_errno(errno, text_of(built));
  if (!S_ISDIR(st.st_mode)) return Status::from_errno(ENOTDIR, text_of(built));
  return Status::ok();
}

// rename that never replaces: EEXIST when the target is taken. File systems
// without RENAME_NOREPLACE (some network file systems) get the same promise
// another way: anything but a folder is hard-linked under the new name, which
// fails atomically when the name is taken, then unlinked under the old one. A
// folder, or a file system without hard links, gets a look first and a plain
// rename; a plain rename can only ever replace an empty folder with a folder,
// and the folders we rename into are our own, written by one cleanup at a time.
int rename_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  struct stat st {};
  if (::fstatat(from_dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) {
    // Without AT_SYMLINK_FOLLOW a link is linked as itself, never its target.
    if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) == 0) {
      if (::unlinkat(from_dir, from.c_str(), 0) == 0) return 0;
      const int unlink_err = errno;
      (void)::unlinkat(to_dir, to.c_str(), 0);  // undo: the item stays where it was
      return unlink_err;
    }
    const int link_err = errno;
    if (link_err != EPERM && link_err != ENOTSUP && link_err != EOPNOTSUPP) return link_err;
  }
  if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0) return 0;
  return errno;
}

int64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : ms;
}

// At most `limit` bytes of `text`, cut at a character boundary.
std::string cut_utf8(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
  return text;
}

constexpr size_t kNameMax = 255;  // NAME_MAX of every Linux file system we write to

// ---------------------------------------------------------------------------
// Listing a folder from its descriptor. Raw names, never repaired: a name that
// is not UTF-8 must still be removable.

struct Listed {
  std::string name;
  unsigned char type;
};

thread_local std::unique_ptr<char[]> t_dents;

int list_fd(int fd, std::vector<Listed>& out) {
  if (!t_dents) t_dents = std::make_unique<char[]>(fsx::kListBufferBytes);
  char* buf = t_dents.get();
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, fsx::kListBufferBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
      const char* name = d->d_name;
      if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))) {
        out.push_back({std::string(name), d->d_type});
      }
      off += d->d_reclen;
    }
  }
}

std::string listing_error(int err, std::string_view path) {
  if (err == EACCES || err == EPERM) return "Denied";
  return "Other(code " + std::to_string(err) + ": " + std::strerror(err) + ": " + text_of(path) +
         ")";
}

// ---------------------------------------------------------------------------
// The deletion pool and the folder deletion.
//
// A folder waits for its subfolders without blocking a thread: each subfolder
// that finishes reports to its parent, and the last one to report finishes the
// parent on its own thread. No thread ever waits for another, so trees of any
// depth run on 6 threads without deadlock and without deep recursion.

struct Job;

struct Folder {
  Job* job = nullptr;
  Folder* parent = nullptr;  // none for the folder the wipe was given
  size_t slot = 0;           // index in the parent's children
  std::string name;          // raw bytes, relative to the parent's descriptor
  std::string path;          // raw bytes, for messages
  UniqueFd fd;               // open while its subfolders run
  bool gone_as_entry = false;
  std::optional<std::string> own_error;  // the first error of its own entries
  std::vector<std::unique_ptr<Folder>> children;
  std::vector<std::optional<std::string>> child_errors;
  std::atomic<size_t> pending{0};
};

class DeletionPool;

struct Job {
  std::atomic<uint64_t>& counter;
  Where home;  // the mount the wipe stays on
  UniqueFd root_parent;
  DeletionPool* pool;          // none: everything runs on the calling thread
  std::vector<Folder*> local;  // the calling thread's own queue when there is no pool

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                  // guarded by mu
  std::optional<std::string> result;  // guarded by mu

  Job(std::atomic<uint64_t>& c, Where w, UniqueFd parent, DeletionPool* p)
      : counter(c), home(w), root_parent(std::move(parent)), pool(p) {}
};

void process(Folder* f) noexcept;

class DeletionPool {
 public:
  static constexpr int kThreads = 6;

  // Made on first use and kept for the life of the process; never destroyed,
  // so process exit never waits on its threads or destroys what they use.
  // None when not a single thread could be started (tried once). A forked
  // child has none of its parent's threads, so it makes a pool of its own.
  static DeletionPool* instance() {
    Holder& h = holder();
    std::lock_guard<std::mutex> lock(h.mu);
    if (h.pid != ::getpid()) {
      h.pid = ::getpid();
      h.pool = new DeletionPool();  // NOLINT: deliberately immortal
      if (h.pool->started_ == 0) {
        delete h.pool;  // NOLINT
        h.pool = nullptr;
      }
    }
    return h.pool;
  }

  // Queues folders; the most recent runs first, so the tree goes depth-first
  // and few folders are open at once.
  void submit(const std::vector<Folder*>& folders) noexcept {
    try {
      std::lock_guard<std::mutex> lock(mu_);
      stack_.insert(stack_.end(), folders.rbegin(), folders.rend());
    } catch (...) {
      // No memory to queue them: run them here, so none is ever lost.
      for (Folder* f : folders) process(f);
      return;
    }
    if (folders.size() == 1) {
      cv_.notify_one();
    } else {
      cv_.notify_all();
    }
  }

 private:
  DeletionPool() {
    for (int i = 0; i < kThreads; ++i) {
      try {
        std::thread t([this] { work(); });
        ::pthread_setname_np(t.native_handle(), "qv-delete");
        t.detach();
        ++started_;
      } catch (...) {
        break;
      }
    }
  }

  void work() {
    for (;;) {
      Folder* f = nullptr;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !stack_.empty(); });
        f = stack_.back();
        stack_.pop_back();
      }
      process(f);
    }
  }

  struct Holder {
    std::mutex mu;
    pid_t pid = 0;                 // the process the pool was made for; guarded by mu
    DeletionPool* pool = nullptr;  // guarded by mu
  };
  // Immortal too. fork() is bracketed by its lock, so a child never inherits
  // it held by a thread that does not exist there.
  static Holder& holder() {
    static Holder* h = [] {
      auto* made = new Holder();  // NOLINT: deliberately immortal
      ::pthread_atfork([] { holder().mu.lock(); }, [] { holder().mu.unlock(); },
                       [] { holder().mu.unlock(); });
      return made;
    }();
    return *h;
  }

  int started_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Folder*> stack_;  // guarded by mu_
};

void submit(Job* job, const std::vector<Folder*>& folders) noexcept {
  if (job->pool != nullptr) {
    job->pool->submit(folders);
    return;
  }
  try {
    job->local.insert(job->local.end(), folders.rbegin(), folders.rend());
  } catch (...) {
    for (Folder* f : folders) process(f);
  }
}

int parent_fd(const Folder* f) {
  return f->parent != nullptr ? f->parent->fd.get() : f->job->root_parent.get();
}

// Removes one entry that is not a folder, counting a regular file's blocks.
// Gives true when the entry turned out to be a folder after all.
bool remove_entry(int dirfd, const std::string& name, std::string_view folder_path, Job* job,
                  bool count_any_kind, std::optional<std::string>& error) {
  const auto w = where_entry(dirfd, name);
  if (w && S_ISDIR(w->mode)) return true;
  if (::unlinkat(dirfd, name.c_str(), 0) != 0) {
    const int err = errno;
    if (err == EISDIR) return true;
    if (err == ENOENT) return false;  // gone already, which is all we wanted
    if (!error) error = errno_text(err, std::string(folder_path) + "/" + name);
    return false;
  }
  if (w && (count_any_kind || S_ISREG(w->mode))) {
    job->counter.fetch_add(w->blocks * 512, std::memory_order_relaxed);
  }
  return false;
}

// Every subfolder of `f` has reported (or it had none): decide its result,
// remove it when it is empty, and report to its parent, climbing as far as
// parents are complete.
void complete(Folder* f) noexcept {
  while (f != nullptr) {
    std::optional<std::string> result = std::move(f->own_error);
    if (!result) {
      for (auto& e : f->child_errors) {
        if (e) {
          result = std::move(e);
          break;
        }
      }
    }
    f->fd.reset();
    if (!result && !f->gone_as_entry &&
        ::unlinkat(parent_fd(f), f->name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      result = errno_text(errno, f->path);
    }
    Folder* parent = f->parent;
    Job* job = f->job;
    if (parent == nullptr) {
      std::lock_guard<std::mutex> lock(job->mu);
      job->result = std::move(result);
      job->done = true;
      // Notified under the lock: the waiter owns the job and may end it as
      // soon as it sees `done`.
      job->cv.notify_all();
      return;
    }
    parent->child_errors[f->slot] = std::move(result);
    parent->children[f->slot].reset();  // `f` ends here
    if (parent->pending.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    f = parent;
  }
}

std::string another_disk(std::string_view path) { return text_of(path) + " is another disk"; }

void process(Folder* f) noexcept {
  bool handed_over = false;
  try {
    Job* job = f->job;
    const int pfd = parent_fd(f);
    UniqueFd probe(open_path_dir(pfd, f->name.c_str(), false));
    if (!probe) {
      const int err = errno;
      if (err == ENOTDIR || err == ELOOP) {
        // No longer a folder (a link swapped in, say): remove the entry itself,
        // never what it points to.
        f->gone_as_entry = true;
        const std::string_view holder = std::string_view(f->path).substr(0, f->path.rfind('/'));
        if (remove_entry(pfd, f->name, holder, job, f->parent == nullptr, f->own_error) &&
            !f->own_error) {
          f->own_error = text_of(f->path) + ": changed while it was being deleted";
        }
      } else if (err == ENOENT) {
        f->gone_as_entry = true;  // removed by someone else meanwhile
      } else {
        f->own_error = listing_error(err, f->path);
      }
      complete(f);
      return;
    }
    const auto w = where_fd(probe.get());
    if (!w) {
      f->own_error = listing_error(errno, f->path);
      complete(f);
      return;
    }
    if (!same_mount(*w, job->home)) {
      // A disk mounted inside the tree: not ours to empty, and the error keeps
      // the mount point itself (and every folder above it) in place.
      f->own_error = another_disk(f->path);
      complete(f);
      return;
    }
    make_owner_writable(probe.get(), w->mode);
    f->fd.reset(::openat(probe.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!f->fd) {
      f->own_error = listing_error(errno, f->path);
      complete(f);
      return;
    }
    probe.reset();

    std::vector<Listed> entries;
    if (const int err = list_fd(f->fd.get(), entries); err != 0) {
      f->own_error = listing_error(err, f->path);
      f->fd.reset();
      complete(f);
      return;
    }

    std::vector<std::string> subfolders;
    for (auto& e : entries) {
      bool folder = e.type == DT_DIR;
      if (!folder) {
        folder = remove_entry(f->fd.get(), e.name, f->path, job, false, f->own_error);
      }
      if (folder) subfolders.push_back(std::move(e.name));
    }
    entries.clear();
    if (subfolders.empty()) {
      complete(f);
      return;
    }

    f->child_errors.resize(subfolders.size());
    f->children.reserve(subfolders.size());
    std::vector<Folder*> queued;
    queued.reserve(subfolders.size());
    for (size_t i = 0; i < subfolders.size(); ++i) {
      auto c = std::make_unique<Folder>();
      c->job = job;
      c->parent = f;
      c->slot = i;
      c->path = f->path + "/" + subfolders[i];
      c->name = std::move(subfolders[i]);
      queued.push_back(c.get());
      f->children.push_back(std::move(c));
    }
    f->pending.store(queued.size(), std::memory_order_release);
    handed_over = true;
    submit(job, queued);
  } catch (...) {
    // Out of memory. Before the subfolders were handed over, this folder ends
    // here with an error; after, they finish it.
    if (!handed_over) {
      if (!f->own_error) f->own_error = "Out of memory";
      f->children.clear();
      f->child_errors.clear();
      complete(f);
    }
  }
}

// Deletes the folder `name` inside `parent`, on the pool when there is one.
std::optional<std::string> delete_tree(UniqueFd parent, Where home, const std::string& name,
                                       const std::string& path, std::atomic<uint64_t>& counter) {
  Job job(counter, home, std::move(parent), DeletionPool::instance());
  auto root = std::make_unique<Folder>();
  root->job = &job;
  root->name = name;
  root->path = path;
  Folder* r = root.get();
  if (job.pool != nullptr) {
    submit(&job, {r});
  } else {
    job.local.push_back(r);
    while (!job.local.empty()) {
      Folder* f = job.local.back();
      job.local.pop_back();
      process(f);
    }
  }
  std::unique_lock<std::mutex> lock(job.mu);
  job.cv.wait(lock, [&] { return job.done; });
  return std::move(job.result);
}

// ---------------------------------------------------------------------------
// Child processes

bool any_line_contains(std::string_view text, std::string_view pattern) {
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    if (text.substr(i, j - i).find(pattern) != std::string_view::npos) return true;
    i = j + 1;
  }
  return false;
}

// The command lines of the running processes from /proc, one per line, their
// arguments joined by blanks as ps shows them. Kernel threads have none.
std::string proc_command_lines(const std::string& proc) {
  std::string out;
  UniqueFd dir(::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return out;
  std::vector<Listed> entries;
  if (list_fd(dir.get(), entries) != 0) return out;
  for (const auto& e : entries) {
    if (e.name.find_first_not_of("0123456789") != std::string::npos) continue;
    UniqueFd f(::openat(dir.get(), (e.name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) continue;
    std::string line;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(f.get(), buf, sizeof buf)) > 0) line.append(buf, static_cast<size_t>(n));
    while (!line.empty() && line.back() == '\0') line.pop_back();
    if (line.empty()) continue;
    for (char& c : line) {
      if (c == '\0') c = ' ';
    }
    out += line;
    out += '\n';
  }
  return out;
}

// ---------------------------------------------------------------------------
// The tool table

struct Row {
  const char* pattern;
  // The literal text every match starts with (the pattern after its "^" up
  // to the first special character): a command without it is passed over
  // without running the pattern, as nearly every item's command is.
  std::string_view lead;
  std::vector<std::string> Programs::*candidates;
  bool hand_off;
};

constexpr std::array<Row, 5> kRows{{
    {"^xcrun simctl runtime delete [0-9A-Fa-f-]+$", "xcrun simctl runtime delete ",
     &Programs::xcrun, false},
    {"^xcrun simctl delete unavailable$", "xcrun simctl delete unavailable", &Programs::xcrun,
     false},
    {"^docker (image|builder) prune -a -f$", "docker ", &Programs::docker, false},
    {"^podman machine rm -f$", "podman machine rm -f", &Programs::podman, false},
    {"^open steam://uninstall/[0-9]+$", "open steam://uninstall/", &Programs::opener, true},
}};

// Each lead is the start of its pattern, and a plain one: no character in it
// that the pattern would read as other than itself.
static_assert([] {
  for (const auto& row : kRows) {
    const std::string_view pattern(row.pattern);
    if (!pattern.starts_with('^') || !pattern.substr(1).starts_with(row.lead)) return false;
    if (row.lead.find_first_of("\\^$.[]|()?*+{}") != std::string_view::npos) return false;
    // A quantifier right after the lead would make its last character optional.
    const std::string_view after = pattern.substr(1 + row.lead.size());
    if (!after.empty() && std::string_view("?*+{").find(after.front()) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}());

// Compiled once for the process and never freed; pcre2_match on a shared
// pattern is safe from any thread. DOLLAR_ENDONLY: "$" must not accept a
// trailing line feed, the whole text has to match.
const std::array<pcre2_code*, kRows.size()>& compiled_rows() {
  static const auto codes = [] {
    std::array<pcre2_code*, kRows.size()> out{};
    for (size_t i = 0; i < kRows.size(); ++i) {
      int err = 0;
      PCRE2_SIZE at = 0;
      out[i] = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kRows[i].pattern), PCRE2_ZERO_TERMINATED,
                             PCRE2_DOLLAR_ENDONLY, &err, &at, nullptr);
    }
    return out;
  }();
  return codes;
}

bool matches(pcre2_code* code, std::string_view text) {
  if (code == nullptr) return false;
  // One match block per thread, sized for the patterns' one group.
  thread_local std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create(4, nullptr), &pcre2_match_data_free);
  if (!md) return false;
  return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md.get(),
                     nullptr) >= 0;
}

std::string expand_home(const std::string& candidate, const std::string& home) {
  if (candidate.size() < 2 || candidate.compare(0, 2, "~/") != 0) return candidate;
  const std::string rest = candidate.substr(2);
  if (!rest.empty() && rest.front() == '/') return rest;
  if (home.empty() || home.back() == '/') return home + rest;
  return home + "/" + rest;
}

bool runnable(const std::string& program) {
  struct stat st {};
  return ::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::vector<std::string> words_after_first(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  bool first = true;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) {
      if (!first) out.emplace_back(text.substr(i, j - i));
      first = false;
    }
    i = j;
  }
  return out;
}

// ---------------------------------------------------------------------------
// The Trash

std::string percent_encoded(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (unreserved || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string deletion_date() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

// The name in the Trash for the `n`th try: "a.txt", "a.2.txt", "a.3.txt", ...,
// short enough that its info file's name fits.
std::string trash_name(const std::string& base, int n) {
  constexpr size_t kInfoSuffix = sizeof(".trashinfo") - 1;
  std::string stem = base;
  std::string ext;
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    stem = base.substr(0, dot);
    ext = base.substr(dot);
  }
  const std::string number = n > 1 ? "." + std::to_string(n) : "";
  const size_t limit = kNameMax - kInfoSuffix;
  if (stem.size() + number.size() + ext.size() > limit) {
    if (ext.size() + number.size() >= limit) ext.clear();
    stem = cut_utf8(stem, limit - number.size() - ext.size());
  }
  return stem + number + ext;
}

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::from_errno(errno, "");
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return Status::ok();
}

constexpr std::string_view kOtherDiskThanTrash = "It is on another disk than the Trash";

}  // namespace

// ---------------------------------------------------------------------------

Options options_for(const char* home, const char* xdg_data_home) {
  Options o;
  o.home = home != nullptr ? home : "/";
  if (auto data = paths::data_folder(xdg_data_home, home)) {
    o.data_folder = *data;
    o.trash = data->substr(0, data->rfind('/')) + "/Trash";
  }
  return o;
}

Options options_from_env() {
  return options_for(std::getenv("HOME"), std::getenv("XDG_DATA_HOME"));
}

std::optional<std::string> refuse(std::string_view path, const Options& options) {
  static const std::array<std::string_view, 9> kReliedOnFolders{"Library/Application Support",
                                                                "Library/Caches",
                                                                "Library/Containers",
                                                                "Library/Developer",
                                                                "Library/Group Containers",
                                                                "Library/Preferences",
                                                                ".local/share",
                                                                ".local/state",
                                                                ".var/app"};
  static const std::array<std::string_view, 4> kTrashAndCloudPrefixes{
      ".Trash", "Library/Mobile Documents", "Library/CloudStorage", ".local/share/Trash"};

  if (!usable_root(options.home)) return std::string(kOutsideHome);
  if (path.empty() || path.front() != '/') return std::string(kNotPlain);
  if (!canonical(path) || utf8::maybe_repaired(path)) return std::string(kNotPlain);
  // The path's components against the home folder's, one by one. A canonical
  // path has one '/' between components, so what follows the home folder's
  // last component is the path below it as join() would write it.
  ComponentCursor pc(path);
  ComponentCursor hc(options.home);
  std::string_view p;
  std::string_view h;
  while (hc.next(h)) {
    if (!pc.next(p) || p != h) return std::string(kOutsideHome);
  }
  size_t below_start = path.size();
  size_t below = 0;  // components below the home folder
  for (size_t start = 0; pc.next(p, start); ++below) {
    if (below == 0) below_start = start;
  }
  if (below < 2) return std::string(kTooNearTop);

  const std::string_view rel = path.substr(below_start);
  for (const auto folder : kReliedOnFolders) {
    if (rel == folder) return std::string(kReliedOn);
  }
  const auto inside = [&](std::string_view prefix) {
    return rel == prefix ||
           (rel.size() > prefix.size() && rel.compare(0, prefix.size(), prefix) == 0 &&
            rel[prefix.size()] == '/');
  };
  for (const auto prefix : kTrashAndCloudPrefixes) {
    if (inside(prefix)) return std::string(kTrashOrCloud);
  }
  if (!options.trash.empty() && usable_root(options.trash) &&
      starts_with_components(path, options.trash)) {
    return std::string(kTrashOrCloud);
  }
  if (!options.data_folder.empty() && usable_root(options.data_folder)) {
    if (starts_with_components(path, options.data_folder) ||
        starts_with_components(options.data_folder, path)) {
      return std::string(kOwnData);
    }
  }
  return std::nullopt;
}

namespace {

// Where an open folder really lies, links resolved; none if the kernel cannot say.
std::optional<std::string> real_path_of(int fd) {
  std::string buf(PATH_MAX, '\0');
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size() || buf[0] != '/') return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// The data folder can be reached by another text than the one we were given:
// a link on the way to it, or ".." in XDG_DATA_HOME. The text rules cannot see
// that, so the item is also compared with where the data folder really lies.
bool holds_or_inside_real_data_folder(int parent_fd, const std::string& name,
                                      const Options& options) {
  if (options.data_folder.empty()) return false;
  const auto data = fsx::real_path(options.data_folder);
  if (!data) return false;  // not there: nothing of ours to keep
  const auto held = real_path_of(parent_fd);
  if (!held) return false;
  const std::string item = *held == "/" ? "/" + name : *held + "/" + name;
  return starts_with_components(item, *data) || starts_with_components(*data, item);
}

// Undoes the octal escapes (\040 for a blank, \011, \012, \134) with which
// the kernel writes a path field of mountinfo.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// Whether some mount point of this process lies strictly inside the folder
// `folder` (a real path, links resolved). The mount table is the one place
// that knows: a bind mount of the same file system shows on neither the
// device nor anything a listing sees, and walking a large cache to compare
// mount ids would cost as much as deleting it. No table (no /proc) finds
// none; the wipe still never enters another mount.
bool mount_inside(const std::string& folder) {
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  UniqueFd table(fd);
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  const auto inside = components(folder);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    // "id parent major:minor root mount-point options ...": the fifth field.
    std::string_view fields[5];
    int count = 0;
    std::string_view rest = line;
    while (count < 5 && !rest.empty()) {
      const size_t blank = rest.find(' ');
      fields[count++] = rest.substr(0, blank);
      if (blank == std::string_view::npos) break;
      rest.remove_prefix(blank + 1);
    }
    if (count < 5 || fields[4].empty()) continue;
    const std::string mount_point = unescape_mount_field(fields[4]);
    const auto point = components(mount_point);
    if (point.size() > inside.size() && starts_with(point, inside)) return true;
  }
  return false;
}

// Whether the folder `name` in the open folder `parent_fd` has another mount
// inside it. Anything that is not a folder has none.
bool holds_a_mount(int parent_fd, const std::string& name, uint32_t mode) {
  if (!S_ISDIR(mode)) return false;
  const auto held = real_path_of(parent_fd);
  if (!held) return false;
  return mount_inside(*held == "/" ? "/" + name : *held + "/" + name);
}

}  // namespace

std::optional<std::string> refuse_now(std::string_view path, const Options& options) {
  if (auto reason = refuse(path, options)) return reason;
  auto parent = open_parent(options.home, path);
  if (!parent) {
    return std::string(parent.status().sys_errno() == ELOOP ? kBehindLink : kGone);
  }
  if (holds_or_inside_real_data_folder(parent->fd.get(), parent->name, options)) {
    return std::string(kOwnData);
  }
  const auto item = where_entry(parent->fd.get(), parent->name);
  if (!item) return std::string(kGone);
  const auto holder = where_fd(parent->fd.get());
  if (!holder || !same_mount(*holder, *item)) return std::string(kMountPoint);
  if (holds_a_mount(parent->fd.get(), parent->name, item->mode)) return std::string(kMountInside);
  if (S_ISDIR(item->mode)) {
    UniqueFd folder(open_path_dir(parent->fd.get(), parent->name.c_str(), false));
    if (!folder) return std::string(kGone);  // changed under us: look again later
    struct stat st {};
    if (::fstatat(folder.get(), ".git", &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return std::string(kGitRepository);
    }
  }
  return std::nullopt;
}

std::optional<Tool> tool(std::string_view command, const Options& options) {
  const auto& codes = compiled_rows();
  for (size_t i = 0; i < kRows.size(); ++i) {
    if (!command.starts_with(kRows[i].lead) || !matches(codes[i], command)) continue;
    for (const auto& candidate : options.programs.*(kRows[i].candidates)) {
      const std::string program = expand_home(candidate, options.home);
      if (runnable(program)) return Tool{program, words_after_first(command), kRows[i].hand_off};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> tool_programs(const Options& options) {
  std::vector<std::string> out;
  out.reserve(kRows.size());
  for (const auto& row : kRows) {
    std::string picked;
    for (const auto& candidate : options.programs.*(row.candidates)) {
      std::string program = expand_home(candidate, options.home);
      if (runnable(program)) {
        picked = std::move(program);
        break;
      }
    }
    out.push_back(std::move(picked));
  }
  return out;
}

Status hand_off(const Tool& t) {
  if (t.program.empty() || t.program.front() != '/') {
    return Status(Code::Invalid, text_of(t.program) + ": not an absolute program path", EINVAL);
  }
  // Everything the children need is built before fork: after it, in a process
  // with other threads, only async-signal-safe calls are allowed.
  std::vector<std::string> words{t.program};
  words.insert(words.end(), t.args.begin(), t.args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Status::from_errno(errno, text_of(t.program));
  UniqueFd read_end(report[0]);

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[1]);
    return Status::from_errno(err, text_of(t.program));
  }
  if (pid == 0) {
    // The middle process: a new session, then a grandchild that init adopts
    // once we exit, so nothing of ours waits on or holds the program.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) {
      if (grandchild < 0) {
        const int err = errno;
        (void)!::write(report[1], &err, sizeof err);
      }
      ::_exit(grandchild < 0 ? 1 : 0);
    }
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      if (null_fd > 2) ::close(null_fd);
    }
    (void)!::chdir("/");
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(argv[0], argv.data(), environ);
    const int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(read_end.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    return Status::from_errno(child_errno, text_of(t.program));
  }
  return Status::ok();
}

model::How how(const model::Item& item, const Options& options) {
  if (tool(item.command, options)) return model::How::Tool;
  if (!item.path) return model::How::None;
  if (item.command != scan::rm_command(*item.path)) return model::How::None;
  if (refuse(*item.path, options)) return model::How::None;
  if (item.kind == "app-caches" || item.kind == "tool-caches" || item.kind == "package-caches") {
    return item.replace == model::Replace::Gone ? model::How::Trash : model::How::Delete;
  }
  return model::How::Trash;
}

bool busy(std::string_view pattern, const Options& options) {
  const auto& p = options.programs;
  std::optional<std::string> lines;
  if (!p.ps.empty()) {
    lines = probe::run(probe::tools_from_env(), p.ps, {"-axo", "args="}, std::nullopt, p.ps_limit);
  }
  if ((!lines || lines->empty()) && !p.proc.empty()) lines = proc_command_lines(p.proc);
  if (!lines || lines->empty()) return false;
  return any_line_contains(*lines, pattern);
}

std::vector<std::string> companions(const std::string& path) {
  std::vector<std::string> out;
  const auto extension = [](std::string_view name) -> std::string_view {
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  };
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string::npos
                                    ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
  if (extension(last) != "avd") return out;
  if (slash == std::string::npos) return out;
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  const std::string wanted = "path=" + text_of(path);

  auto listing = fsx::list_dir(folder);
  if (!listing) return out;
  for (const auto& e : *listing) {
    if (e.name_repaired || extension(e.name) != "ini") continue;
    const std::string file = (folder == "/" ? "" : folder) + "/" + e.name;
    // Non-blocking, and only a regular file is read: a fifo named like a
    // settings file must not hang the cleanup.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string text;
    char buf[8192];
    ssize_t n;
    bool failed = false;
    while ((n = ::read(fd.get(), buf, sizeof buf)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
    if (failed || !utf8::is_valid(text)) continue;
    size_t i = 0;
    while (i <= text.size()) {
      size_t j = text.find('\n', i);
      if (j == std::string::npos) j = text.size();
      std::string_view line = std::string_view(text).substr(i, j - i);
      const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
      while (!line.empty() && blank(line.front())) line.remove_prefix(1);
      while (!line.empty() && blank(line.back())) line.remove_suffix(1);
      if (line == wanted) {
        out.push_back(file);
        break;
      }
      i = j + 1;
    }
  }
  return out;
}

Result<std::string> stage(const std::string& path, const std::string& staging,
                          const Options& options) {
  if (auto reason = refuse(path, options)) return Status(Code::Invalid, *reason, EINVAL);
  if (starts_with(components(staging), components(path))) {
    return Status(Code::Invalid,
                  text_of(staging) + ": the staging folder lies inside " + text_of(path), EINVAL);
  }
  if (Status made = make_folders(staging); !made) return made;
  // A link in place of the staging folder would take the item to wherever it
  // points, where the freeing never looks: the bytes would be recorded as
  // given back while they stay on the disk.
  UniqueFd into(open_path_dir(AT_FDCWD, staging.c_str(), false));
  if (!into) {
    const int err = errno;
    if ((err == ELOOP || err == ENOTDIR) && is_link_at(AT_FDCWD, staging.c_str())) {
      return Status(Code::Invalid, text_of(staging) + " is a symbolic link", ELOOP);
    }
    return Status::from_errno(err, text_of(staging));
  }
  auto parent = open_parent(options.home, path);
  if (!parent) return parent.status();
  const int pfd = parent->fd.get();
  const auto item = where_entry(pfd, parent->name);
  if (!item) return Status::from_errno(errno, text_of(path));
  const auto holder = where_fd(pfd);
  if (!holder || !same_mount(*holder, *item)) {
    // A mount point: never moved, never wiped in its place.
    return Status(Code::Busy, text_of(path) + ": " + std::string(kMountPoint), EBUSY);
  }
  if (holds_a_mount(pfd, parent->name, item->mode)) {
    // The rename would carry the mount into the staging folder, where the
    // wipe leaves it and the user's disk sits out of sight.
    return Status(Code::Busy, text_of(path) + ": " + std::string(kMountInside), EBUSY);
  }

  const std::string stamp = std::to_string(now_ms()) + "-";
  // The name keeps room for the stamp and a number when a name is taken.
  const std::string name = cut_utf8(text_of(parent->name), kNameMax - stamp.size() - 8);
  bool widened = false;
  for (int n = 1; n <= 1000; ++n) {
    const std::string target = stamp + name + (n > 1 ? "-" + std::to_string(n) : "");
    const int err = rename_noreplace(pfd, parent->name, into.get(), target);
    if (err == 0) return normalized(staging) + "/" + target;
    if (err == EEXIST) continue;
    if ((err == EACCES || err == EPERM) && !widened) {
      // Moving a folder rewrites its "..", which needs write permission on it.
      UniqueFd folder(open_path_dir(pfd, parent->name.c_str(), false));
      if (folder) {
        if (const auto w = where_fd(folder.get())) make_owner_writable(folder.get(), w->mode);
      }
      widened = true;
      --n;
      continue;
    }
    return Status::from_errno(err, text_of(path));
  }
  return Status::from_errno(EEXIST, text_of(path));
}

std::optional<std::string> wipe(const std::string& path, const std::string& within,
                                std::atomic<uint64_t>& counter) {
  auto parent = open_parent(within, path);
  if (!parent) return parent.status().message();
  const auto holder = where_fd(parent->fd.get());
  if (!holder) return errno_text(errno, path);
  const auto item = where_entry(parent->fd.get(), parent->name);
  if (!item) return errno_text(errno, path);
  if (!S_ISDIR(item->mode)) {
    if (::unlinkat(parent->fd.get(), parent->name.c_str(), 0) != 0) return errno_text(errno, path);
    counter.fetch_add(item->blocks * 512, std::memory_order_relaxed);
    return std::nullopt;
  }
  return delete_tree(std::move(parent->fd), *holder, parent->name, path, counter);
}

std::optional<std::string> to_trash(const std::string& path, const Options& options) {
  if (auto reason = refuse(path, options)) return reason;
  if (!usable_root(options.trash)) return std::string("There is no Trash folder");
  const std::string files = options.trash + "/files";
  const std::string info = options.trash + "/info";
  if (Status s = make_folders(files); !s) return s.message();
  if (Status s = make_folders(info); !s) return s.message();
  UniqueFd files_fd(open_path_dir(AT_FDCWD, files.c_str(), true));
  if (!files_fd) return errno_text(errno, files);
  UniqueFd info_fd(open_path_dir(AT_FDCWD, info.c_str(), true));
  if (!info_fd) return errno_text(errno, info);

  auto parent = open_parent(options.home, path);
  if (!parent) return parent.status().message();
  const int pfd = parent->fd.get();
  const auto item = where_entry(pfd, parent->name);
  if (!item) return errno_text(errno, path);
  const auto holder = where_fd(pfd);
  if (!holder || !same_mount(*holder, *item)) return std::string(kMountPoint);
  if (holds_a_mount(pfd, parent->name, item->mode)) return std::string(kMountInside);
  const auto trash_where = where_fd(files_fd.get());
  if (!trash_where || !same_device(*trash_where, *item)) return std::string(kOtherDiskThanTrash);

  const std::string contents =
      "[Trash Info]\nPath=" + percent_encoded(path) + "\nDeletionDate=" + deletion_date() + "\n";
  for (int n = 1; n <= 1000; ++n) {
    const std::string name = trash_name(parent->name, n);
    const std::string info_name = name + ".trashinfo";
    // The info file comes first and is created exclusively: it claims the name.
    UniqueFd note(::openat(info_fd.get(), info_name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!note) {
      if (errno == EEXIST) continue;
      return errno_text(errno, info + "/" + info_name);
    }
    Status written = write_all(note.get(), contents);
    if (written && ::close(note.release()) != 0) written = Status::from_errno(errno, "");
    if (!written) {
      ::unlinkat(info_fd.get(), info_name.c_str(), 0);
      return errno_text(written.sys_errno(), info + "/" + info_name);
    }
    const int err = rename_noreplace(pfd, parent->name, files_fd.get(), name);
    if (err == 0) return std::nullopt;
    ::unlinkat(info_fd.get(), info_name.c_str(), 0);
    if (err == EEXIST) continue;  // a file without its info file holds the name
    if (err == EXDEV) return std::string(kOtherDiskThanTrash);
    return errno_text(err, path);
  }
  return errno_text(EEXIST, path);
}

}  // namespace qv::remove
