#include "remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fsx.h"
#include "remove_internal.h"

namespace qv::remove {
namespace {

using fsx::UniqueFd;
using internal::errno_text;
using internal::list_fd;
using internal::Listed;
using internal::listing_error;
using internal::make_owner_writable;
using internal::open_path_dir;
using internal::same_mount;
using internal::text_of;
using internal::Where;
using internal::where_entry;
using internal::where_fd;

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

}  // namespace

std::optional<std::string> wipe(const std::string& path, const std::string& within,
                                std::atomic<uint64_t>& counter) {
  auto parent = internal::open_parent(within, path);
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

}  // namespace qv::remove
