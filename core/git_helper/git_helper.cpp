// quorvane-git-helper: answers the scan's questions about git repositories
// from libgit2, in a process of its own, so that a repository on disk (outside
// input: it may hold a FIFO, a zlib bomb, a gigantic ignore file) can block or
// swell only this process, which the program bounds in time and memory and
// starts again.
//
// Requests come on standard input, each a run of fields ended by NUL (a path
// holds any byte but NUL), the first the request's number:
//   <n> NUL info NUL <dir> NUL
//       HEAD's commit time, the modification time of HEAD's log, the count of
//       "status --porcelain --ignore-submodules=dirty" and of
//       "log --branches --not --remotes --oneline"
//   <n> NUL tracks NUL <dir> NUL <path> NUL
//       whether "ls-files -- <path>" prints anything
// and each is answered by one line on standard output, "<n> " and then
//   info:   <commit time> <log time> <status count> <unpushed count> <filters>
//   tracks: 1 | 0 | ?
// where a figure is "?" when libgit2 cannot say exactly what git would print
// (the caller then asks git), "!" when git would block on a file it needs for
// it or read one without end (a FIFO, a socket or a device where git reads
// HEAD, the refs or the grafts: the caller asks nobody), and <filters> names
// the filter drivers of the repository's own configuration ("." none, "-"
// unknown, else their keys in hexadecimal joined by ","), which the caller
// switches off when it has git read the work tree. The helper runs no program: libgit2 has no hooks and
// no file-system monitor, and no filter is registered beyond its built-in
// line-ending and ident filters.
//
// The program starts the helper in its sandbox (no process, no program, no
// write to the disk, no socket; core/src/sandbox.h), and the helper forbids
// itself every execve on top of it before it reads anything: libgit2 reads
// the repository's bytes, and code that took the helper over must find no
// program to run at all.
#include <dirent.h>
#include <fcntl.h>
#include <git2.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <git2/sys/repository.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <cerrno>
#include <initializer_list>
#include <list>
#include <memory>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

constexpr std::size_t kMaxField = 1 << 16;
// Requests answered at once.
constexpr int kWorkers = 4;
// Renames git status would look for among more added and removed paths than
// this are left to git: libgit2's limit differs from git's.
constexpr std::size_t kMaxRenameCandidates = 200;

// Owns one libgit2 object of any kind.
template <typename T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (p != nullptr) Free(p);
  }
};
using Repo = Owned<git_repository, git_repository_free>;
using Config = Owned<git_config, git_config_free>;
using Commit = Owned<git_commit, git_commit_free>;
using Tree = Owned<git_tree, git_tree_free>;
using Walk = Owned<git_revwalk, git_revwalk_free>;
using Status = Owned<git_status_list, git_status_list_free>;
using Iter = Owned<git_config_iterator, git_config_iterator_free>;
using RefIter = Owned<git_reference_iterator, git_reference_iterator_free>;

// git's own variables that change none of the answers; any other GIT_*
// (GIT_DIR, GIT_INDEX_FILE, GIT_CONFIG_*, GIT_CEILING_DIRECTORIES...) changes
// what git reads, and libgit2 would not read it the same way.
bool plain_environment() {
  static constexpr std::string_view kHarmless[] = {
      "GIT_SSL_CAINFO",     "GIT_SSL_CAPATH",      "GIT_SSL_NO_VERIFY",  "GIT_ASKPASS",
      "GIT_EDITOR",         "GIT_SEQUENCE_EDITOR", "GIT_PAGER",          "GIT_SSH",
      "GIT_SSH_COMMAND",    "GIT_TERMINAL_PROMPT", "GIT_AUTHOR_NAME",    "GIT_AUTHOR_EMAIL",
      "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_HTTP_USER_AGENT"};
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view var(*e);
    if (!var.starts_with("GIT_")) continue;
    const std::string_view name = var.substr(0, var.find('='));
    if (std::find(std::begin(kHarmless), std::end(kHarmless), name) == std::end(kHarmless)) {
      return false;
    }
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    out += kDigits[u >> 4];
    out += kDigits[u & 15];
  }
  return out;
}

// A setting as git reads a boolean or a word; none when unset.
std::optional<std::string> setting(git_config* config, const char* name) {
  git_buf value = GIT_BUF_INIT;
  if (git_config_get_string_buf(&value, config, name) != 0) return std::nullopt;
  std::string text(value.ptr, value.size);
  git_buf_dispose(&value);
  return lower(text);
}

// Filter driver keys (filter.<name>.clean/.process/.smudge) read from the
// configuration entries of `config` at `min_level` or above; false when one
// is there that cannot be written as a "-c" setting, or an include the
// reading did not follow.
bool collect_filters(git_config* config, int min_level, bool includes_unread,
                     std::vector<std::string>& keys) {
  Iter it;
  if (git_config_iterator_new(&it.p, config) != 0) return false;
  git_config_entry* entry = nullptr;
  int rc = 0;
  while ((rc = git_config_next(&entry, it.p)) == 0) {
    if (static_cast<int>(entry->level) < min_level) continue;
    const std::string key = entry->name;  // section and variable lower case already
    if (includes_unread && (key.starts_with("include.") || key.starts_with("includeif."))) {
      return false;
    }
    if (!key.starts_with("filter.")) continue;
    if (!key.ends_with(".clean") && !key.ends_with(".process") && !key.ends_with(".smudge")) {
      continue;
    }
    // "-c" splits at the first "="; a line feed would end the answer's line.
    if (key.find_first_of("=\n") != std::string::npos) return false;
    keys.push_back(key);
  }
  return rc == GIT_ITEROVER;
}

// The filter keys of a configuration file read on its own, includes not
// followed (a file that has one gives no answer). A missing file has none.
bool filters_of_file(const std::string& path, std::vector<std::string>& keys) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return false;
  Config config;
  if (git_config_open_ondisk(&config.p, path.c_str()) != 0) return false;
  return collect_filters(config.p, 0, /*includes_unread=*/true, keys);
}

std::string filter_field(const std::optional<std::vector<std::string>>& keys) {
  if (!keys) return "-";
  if (keys->empty()) return ".";
  std::string out;
  for (const std::string& key : *keys) {
    if (!out.empty()) out += ',';
    out += hex(key);
  }
  return out;
}

std::string figure(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : "?";
}

bool has_refs(git_repository* repo, const char* glob) {
  RefIter it;
  if (git_reference_iterator_glob_new(&it.p, repo, glob) != 0) return true;
  git_reference* ref = nullptr;
  const int rc = git_reference_next(&ref, it.p);
  if (rc == 0) git_reference_free(ref);
  return rc != GIT_ITEROVER;
}

// Whether `path` is a FIFO, a socket or a device, a link followed: git
// blocks on reading one, or reads it without end.
bool blocking_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// What the repository's ref files are: HEAD, packed-refs and all below
// refs/. libgit2 passes over a ref it cannot read (a link to /dev/zero, a
// FIFO) where git fails or blocks, so any file that is not a plain one
// leaves the answers that rest on refs to git, and one git would block on
// or read without end leaves them to nobody.
enum class Refs { Plain, Odd, Blocking };

Refs refs_of(const std::string& git_dir, const std::string& common_dir) {
  Refs found = Refs::Plain;
  auto look = [&found](const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) found = std::max(found, Refs::Odd);
    } else if (!S_ISREG(st.st_mode)) {
      found = std::max(found, blocking_file(path) ? Refs::Blocking : Refs::Odd);
    }
  };
  look(git_dir + "HEAD");
  look(common_dir + "packed-refs");
  std::vector<std::string> folders = {common_dir + "refs"};
  std::size_t seen = 0;
  while (!folders.empty() && found != Refs::Blocking) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return std::max(found, Refs::Odd);
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (++seen > 100'000) {  // more refs than anyone keeps
        found = std::max(found, Refs::Odd);
        break;
      }
      const std::string path = folder + "/" + std::string(name);
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        folders.push_back(path);
      } else {
        look(path);
      }
    }
    ::closedir(d);
  }
  return found;
}

std::int64_t mtime_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mtim.tv_sec;
}

// HEAD, resolved once for the answers that rest on it (each resolution reads
// HEAD and the branch's file again): no commit yet, or its commit and tree,
// or neither when they cannot be read.
struct Head {
  bool unborn = false;
  Commit commit;
  Tree tree;
};

void read_head(git_repository* repo, Head& head) {
  git_reference* ref = nullptr;
  const int rc = git_repository_head(&ref, repo);
  if (rc == GIT_EUNBORNBRANCH) head.unborn = true;
  if (rc != 0) return;
  const git_oid* oid = git_reference_target(ref);
  if (oid != nullptr && git_commit_lookup(&head.commit.p, repo, oid) == 0) {
    git_commit_tree(&head.tree.p, head.commit.p);
  }
  git_reference_free(ref);
}

std::optional<std::int64_t> head_commit_time(const Head& head) {
  if (head.unborn) return 0;  // git log fails: no time
  if (head.commit.p == nullptr) return std::nullopt;
  return static_cast<std::int64_t>(git_commit_time(head.commit.p));
}

std::optional<std::int64_t> unpushed(git_repository* repo) {
  if (git_repository_is_shallow(repo) != 0) return std::nullopt;
  Walk walk;
  if (git_revwalk_new(&walk.p, repo) != 0) return std::nullopt;
  if (git_revwalk_push_glob(walk.p, "refs/heads") != 0) return std::nullopt;
  if (git_revwalk_hide_glob(walk.p, "refs/remotes") != 0) return std::nullopt;
  std::int64_t count = 0;
  git_oid oid;
  int rc = 0;
  while ((rc = git_revwalk_next(&oid, walk.p)) == 0) ++count;
  if (rc != GIT_ITEROVER) return std::nullopt;
  return count;
}

// The indexes of the last few repositories asked about, each kept for the
// next request on the same repository: a scan asks whether git tracks a
// folder of a repository and then for its status, and reading an index of
// 20,000 entries costs some 20 ms each time. libgit2 reads a kept index again
// when its file has other contents (its checksum), as a new one would be
// read; one request at a time uses it.
class Shelf {
  struct Slot {
    std::mutex use;
    git_index* index = nullptr;
    ~Slot() {
      if (index != nullptr) git_index_free(index);
    }
  };

 public:
  static constexpr std::size_t kKept = 4;

  // The index of `repo` as the repository holds it now, its own from then on
  // until the lease ends. `wait`: for a request that would otherwise read a
  // large index again; without, an index in use is read anew.
  class Lease {
   public:
    Lease(Shelf& shelf, git_repository* repo, bool wait) : repo_(repo) {
      const std::string file = std::string(git_repository_path(repo)) + "index";
      slot_ = shelf.slot(file);
      lock_ = std::unique_lock(slot_->use, std::defer_lock);
      if (wait) {
        lock_.lock();
      } else if (!lock_.try_lock()) {
        slot_.reset();
      }
      // A kept index whose file is gone would keep its entries: it is read
      // anew then, as one that failed to read.
      bool kept = slot_ && slot_->index != nullptr;
      if (kept &&
          (::access(file.c_str(), F_OK) != 0 || git_repository_set_index(repo, slot_->index) != 0 ||
           // Its settings (case, file modes, links) as a new index would
           // take them from this request's configuration.
           git_index_set_caps(slot_->index, GIT_INDEX_CAPABILITY_FROM_OWNER) != 0)) {
        drop();
        kept = false;
      }
      // A new index is read as libgit2 opens it.
      if (git_repository_index(&index_, repo) != 0 || (kept && git_index_read(index_, 0) != 0)) {
        if (index_ != nullptr) git_index_free(index_);
        index_ = nullptr;
        drop();
        return;
      }
      if (slot_ && slot_->index != index_) {
        if (slot_->index != nullptr) git_index_free(slot_->index);
        git_repository_index(&slot_->index, repo);  // index_, the shelf's own reference
      }
    }
    // The repository lets go of the index before another request takes it:
    // the index names the repository that owns it.
    ~Lease() {
      if (index_ != nullptr) git_index_free(index_);
      git_repository_set_index(repo_, nullptr);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // None when libgit2 could not read it.
    git_index* index() const { return index_; }

   private:
    // Lets go of the kept index, and of the repository's hold on it.
    void drop() {
      git_repository_set_index(repo_, nullptr);
      if (slot_ && slot_->index != nullptr) {
        git_index_free(slot_->index);
        slot_->index = nullptr;
      }
    }

    git_repository* repo_;
    git_index* index_ = nullptr;
    std::shared_ptr<Slot> slot_;
    std::unique_lock<std::mutex> lock_;
  };

 private:
  // The slot of an index file, the most recent first; the oldest beyond
  // kKept is let go (freed once no request holds it).
  std::shared_ptr<Slot> slot(const std::string& file) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s.first == file; });
    if (it != slots_.end()) {
      slots_.splice(slots_.begin(), slots_, it);
    } else {
      slots_.emplace_front(file, std::make_shared<Slot>());
      if (slots_.size() > kKept) slots_.pop_back();
    }
    return slots_.front().second;
  }

  std::mutex mu_;
  std::list<std::pair<std::string, std::shared_ptr<Slot>>> slots_;
};

Shelf shelf;

// What the index holds that libgit2's status does not count as git does.
bool plain_index(git_index* index) {
  const std::size_t n = git_index_entrycount(index);
  for (std::size_t i = 0; i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(index, i);
    if (e == nullptr) return false;
    if (e->mode == GIT_FILEMODE_COMMIT) return false;  // a submodule
    if ((e->flags & GIT_INDEX_ENTRY_VALID) != 0) return false;
    if ((e->flags_extended & GIT_INDEX_ENTRY_EXTENDED_FLAGS) != 0) return false;
  }
  return true;
}

// The driver's name in "filter.<name><key>" for one of `keys` (each starting
// with "."); the name may be empty ("filter..clean") or hold dots.
std::optional<std::string_view> driver_of(std::string_view entry,
                                          std::initializer_list<std::string_view> keys) {
  constexpr std::string_view kPrefix = "filter.";
  if (!entry.starts_with(kPrefix)) return std::nullopt;
  entry.remove_prefix(kPrefix.size());
  for (const std::string_view key : keys) {
    if (entry.ends_with(key)) return entry.substr(0, entry.size() - key.size());
  }
  return std::nullopt;
}

// Attribute files larger than this are left to the per-file look (git itself
// ignores one of 100 MB or more).
constexpr std::size_t kMaxAttributesBytes = std::size_t{1} << 20;

// One attribute file as git would read it: none there, its bytes, or one
// that cannot be looked through cheaply (not a plain file, a link git would
// not follow, unreadable, too large).
enum class Source { Missing, Read, Odd };

// `follow`: whether git follows a link at `path` (it does for the user's and
// the system's files, not for a .gitattributes of the work tree). A FIFO is
// opened without waiting for a writer and found odd.
Source read_source(const std::string& path, bool follow, std::string& text) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? Source::Missing : Source::Odd;
  struct stat st;
  Source found = Source::Odd;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) <= kMaxAttributesBytes) {
    char buffer[16384];
    std::size_t total = 0;
    found = Source::Read;
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 || (total += static_cast<std::size_t>(got)) > kMaxAttributesBytes) {
        found = Source::Odd;
        break;
      }
      if (got == 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return found;
}

// An index entry's blob, appended to `text`; false when it cannot be read or
// is larger than the files read above.
bool read_blob(git_repository* repo, const git_oid& id, std::string& text) {
  git_odb* odb = nullptr;
  if (git_repository_odb(&odb, repo) != 0) return false;
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  const bool small = git_odb_read_header(&size, &type, odb, &id) == 0 &&
                     type == GIT_OBJECT_BLOB && size <= kMaxAttributesBytes;
  git_odb_free(odb);
  if (!small) return false;
  git_blob* blob = nullptr;
  if (git_blob_lookup(&blob, repo, &id) != 0) return false;
  text.append(static_cast<const char*>(git_blob_rawcontent(blob)),
              static_cast<std::size_t>(git_blob_rawsize(blob)));
  git_blob_free(blob);
  return true;
}

// The file the user's configuration names for attributes (git's own
// expansion of "~/"), or the one under XDG_CONFIG_HOME git reads without it;
// an empty path: none. False when git would read a path this cannot name
// for sure (relative, "~user", "%(prefix)"...).
bool user_attributes_file(git_config* config, std::string& path) {
  path.clear();
  auto home_based = [&](const char* home, std::string_view rest) {
    if (home == nullptr || *home == '\0') return false;
    path = std::string(home) + std::string(rest);
    return true;
  };
  git_buf value = GIT_BUF_INIT;
  if (git_config_get_string_buf(&value, config, "core.attributesfile") == 0) {
    const std::string named(value.ptr, value.size);
    git_buf_dispose(&value);
    if (named.starts_with("~/")) return home_based(std::getenv("HOME"), std::string_view(named).substr(1));
    if (!named.starts_with('/')) return false;
    path = named;
    return true;
  }
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return home_based(xdg, "/git/attributes");
  const char* home = std::getenv("HOME");
  if (home != nullptr) home_based(home, "/.config/git/attributes");
  return true;
}

// Whether some attribute file git reads for the tracked files of this
// repository may set "filter" to one of `drivers`: the system's and the
// user's, the repository's info/attributes, and the .gitattributes of every
// folder that holds a tracked file, the work tree's where there is one and
// the index's where not (git's order when it reads the work tree). git takes
// an attribute's value as it stands up to the next blank, so a line that
// sets the filter to <name>, directly or in a macro it defines, holds the
// bytes "filter=<name>"; a file without them for any driver names none.
// True too when a file cannot be looked through: the caller then looks at
// each file's attributes instead.
bool may_name_a_driver(git_repository* repo, git_config* config, git_index* index,
                       const std::set<std::string>& drivers) {
  std::string text;
  auto names = [&] {
    const bool found = std::any_of(drivers.begin(), drivers.end(), [&](const std::string& name) {
      return text.find("filter=" + name) != std::string::npos;
    });
    text.clear();
    return found;
  };
  auto outside_tree = [&](const std::string& path) {
    return read_source(path, /*follow=*/true, text) == Source::Odd || names();
  };
  std::string user;
  if (!user_attributes_file(config, user)) return true;
  if (outside_tree("/etc/gitattributes") || (!user.empty() && outside_tree(user))) return true;
  const std::string git_dir = git_repository_path(repo);
  const std::string common_dir = git_repository_commondir(repo);
  if (outside_tree(git_dir + "info/attributes") ||
      (common_dir != git_dir && outside_tree(common_dir + "info/attributes"))) {
    return true;
  }

  // The folders that hold tracked files (each with every folder above it),
  // and the index's own .gitattributes, every stage of each.
  std::set<std::string> folders{""};
  std::vector<std::pair<std::string, git_oid>> indexed;
  constexpr std::string_view kName = ".gitattributes";
  std::string_view last_folder;
  const std::size_t n = git_index_entrycount(index);
  for (std::size_t i = 0; i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(index, i);
    if (e == nullptr) return true;
    const std::string_view path(e->path);
    const std::size_t slash = path.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
    if (path.substr(folder.size()) == kName) indexed.emplace_back(folder, e->id);
    // The index is sorted by path: the files of a folder come together.
    if (folder == last_folder) continue;
    last_folder = folder;
    for (std::size_t end = folder.find('/'); end != std::string_view::npos; end = folder.find('/', end + 1)) {
      folders.emplace(folder.substr(0, end + 1));
    }
  }
  const std::string workdir = git_repository_workdir(repo);
  for (const std::string& folder : folders) {
    switch (read_source(workdir + folder + std::string(kName), /*follow=*/false, text)) {
      case Source::Odd:
        return true;
      case Source::Read:
        if (names()) return true;
        break;
      case Source::Missing:
        for (const auto& [where, id] : indexed) {
          if (where == folder && (!read_blob(repo, id, text) || names())) return true;
        }
        break;
    }
  }
  return false;
}

// Whether no tracked file goes through a filter driver of the user's own
// (global or system) configuration, such as Git LFS: git runs it when it
// reads a file whose recorded figures look stale, and libgit2 would read the
// bytes as they are. The repository's own drivers are switched off when git
// is asked, so git reads those files as they are too. A driver costs only
// where an attribute file names it: elsewhere no file's attributes are
// looked at (some 20 system calls a file).
bool unfiltered(git_repository* repo, git_config* config, git_index* index) {
  std::set<std::string> drivers;
  {
    // Every entry, matched here: a glob iterator compiles a regular
    // expression per repository, which cost more than the rest of the check.
    Iter it;
    if (git_config_iterator_new(&it.p, config) != 0) return false;
    git_config_entry* entry = nullptr;
    int rc = 0;
    while ((rc = git_config_next(&entry, it.p)) == 0) {
      if (static_cast<int>(entry->level) >= GIT_CONFIG_LEVEL_LOCAL) continue;
      const std::optional<std::string_view> name = driver_of(entry->name, {".clean", ".process"});
      if (name) drivers.emplace(*name);
    }
    if (rc != GIT_ITEROVER) return false;
  }
  if (drivers.empty()) return true;
  if (!may_name_a_driver(repo, config, index, drivers)) return true;
  const std::size_t n = git_index_entrycount(index);
  for (std::size_t i = 0; i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(index, i);
    const char* value = nullptr;
    if (e == nullptr ||
        git_attr_get(&value, repo, GIT_ATTR_CHECK_FILE_THEN_INDEX, e->path, "filter") != 0) {
      return false;
    }
    if (git_attr_value(value) == GIT_ATTR_VALUE_STRING && drivers.count(value) != 0) return false;
  }
  return true;
}

std::optional<std::int64_t> uncommitted(git_repository* repo, git_config* config, const Head& head) {
  if (git_repository_is_bare(repo) != 0) return std::nullopt;
  // Settings whose effect libgit2's status does not share with git's, and
  // the values that leave it alone (a monitor or an untracked cache changes
  // how fast git counts, not what).
  struct Leaves {
    const char* name;
    std::initializer_list<std::string_view> values;
  };
  static const Leaves kSettings[] = {
      {"core.ignorecase", {"false", "no", "off", "0"}},
      {"core.sparsecheckout", {"false", "no", "off", "0"}},
      {"core.precomposeunicode", {"false", "no", "off", "0"}},
      {"status.showuntrackedfiles", {"normal", "true", "yes", "on", "1"}},
      {"diff.ignoresubmodules", {}},  // none listed: set at all, git counts
      {"status.renamelimit", {}},
      {"diff.renamelimit", {}},
  };
  for (const Leaves& s : kSettings) {
    const auto value = setting(config, s.name);
    if (value && std::find(s.values.begin(), s.values.end(), *value) == s.values.end()) {
      return std::nullopt;
    }
  }
  // A file named by a path libgit2 reads otherwise than git: git takes
  // "~user/" from the password file, "%(prefix)/" from its installation and
  // a relative path from the work tree, where libgit2 knows only "~/".
  for (const char* name : {"core.excludesfile", "core.attributesfile"}) {
    git_buf value = GIT_BUF_INIT;
    if (git_config_get_string_buf(&value, config, name) != 0) continue;
    const std::string_view path(value.ptr, value.size);
    const bool alike = path.empty() || path.front() == '/' || path.starts_with("~/");
    git_buf_dispose(&value);
    if (!alike) return std::nullopt;
  }
  // git status looks for renames among staged changes unless told not to.
  bool renames = true;
  auto rename_word = setting(config, "status.renames");
  if (!rename_word) rename_word = setting(config, "diff.renames");
  if (rename_word) {
    const std::string& w = *rename_word;
    if (w == "false" || w == "no" || w == "off" || w == "0") {
      renames = false;
    } else if (!(w == "true" || w == "yes" || w == "on" || w == "1")) {
      return std::nullopt;  // copies, or a word git may read otherwise
    }
  }
  const Shelf::Lease index(shelf, repo, /*wait=*/true);
  if (index.index() == nullptr) return std::nullopt;
  if (!plain_index(index.index())) return std::nullopt;
  if (!unfiltered(repo, config, index.index())) return std::nullopt;

  // libgit2's status takes a HEAD whose commit or tree it cannot read for
  // no HEAD at all, and counts every file as added.
  if (!head.unborn && head.tree.p == nullptr) return std::nullopt;
  git_status_options options;
  git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
  options.baseline = head.tree.p;  // none: no commit yet, as libgit2 finds HEAD
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  // Untracked folders collapsed, as git prints them; ignored ones listed too,
  // each as one entry, for the nested repositories below.
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_INCLUDE_IGNORED;
  if (renames) options.flags |= GIT_STATUS_OPT_RENAMES_HEAD_TO_INDEX;
  // The index was read just above; reading it again changes nothing.
  options.flags |= GIT_STATUS_OPT_NO_REFRESH;
  Status list;
  if (git_status_list_new(&list.p, repo, &options) != 0) return std::nullopt;
  const std::size_t n = git_status_list_entrycount(list.p);
  std::size_t staged_moves = 0;
  std::set<std::string> gone;        // tracked files missing from the work tree
  std::vector<std::string> folders;  // untracked folders, "name/"
  std::int64_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const git_status_entry* e = git_status_byindex(list.p, i);
    if (e == nullptr) return std::nullopt;
    const git_diff_delta* work = e->index_to_workdir;
    const char* path = work != nullptr ? work->new_file.path : nullptr;
    if (e->status == GIT_STATUS_IGNORED) {
      // A folder libgit2 found nothing untracked in: git still lists it when
      // it is a repository of its own that no rule ignores.
      if (path == nullptr || !std::string_view(path).ends_with('/')) continue;
      const std::string folder = std::string(git_repository_workdir(repo)) + path;
      struct stat st;
      if (::lstat((folder + ".git").c_str(), &st) != 0) continue;
      int ignored = 1;
      if (git_ignore_path_is_ignored(&ignored, repo, path) != 0) return std::nullopt;
      if (ignored == 0) folders.emplace_back(path);
      continue;
    }
    if ((e->status & (GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_DELETED | GIT_STATUS_INDEX_RENAMED)) != 0) {
      ++staged_moves;
    }
    if ((e->status & GIT_STATUS_WT_DELETED) != 0 && work != nullptr) gone.insert(work->old_file.path);
    if (e->status == GIT_STATUS_WT_NEW && path != nullptr && std::string_view(path).ends_with('/')) {
      folders.emplace_back(path);
      continue;
    }
    ++count;
    // A file taken out of the index but still in the work tree is one entry
    // to libgit2, two lines to git: "D " and "??".
    if ((e->status & GIT_STATUS_INDEX_DELETED) != 0 && (e->status & GIT_STATUS_WT_NEW) != 0) ++count;
  }
  // git leaves out an untracked folder where a tracked file of that name was.
  for (const std::string& folder : folders) {
    if (gone.count(folder.substr(0, folder.size() - 1)) == 0) ++count;
  }
  if (renames && staged_moves > kMaxRenameCandidates) return std::nullopt;
  return count;
}

// The repository's own filter drivers, as git would read them: its config
// (includes followed by libgit2 as git follows them) and, for a repository
// with its own per-worktree configuration, that file too.
std::optional<std::vector<std::string>> repo_filters(git_repository* repo, git_config* config) {
  std::vector<std::string> keys;
  if (!collect_filters(config, GIT_CONFIG_LEVEL_LOCAL, false, keys)) return std::nullopt;
  if (!filters_of_file(std::string(git_repository_path(repo)) + "config.worktree", keys)) {
    return std::nullopt;
  }
  return keys;
}

// Whether the configuration turns on an extension (another object format,
// per-worktree configuration, a partial clone...), or cannot be read.
bool has_extensions(git_config* config) {
  Iter it;
  if (git_config_iterator_new(&it.p, config) != 0) return true;
  git_config_entry* entry = nullptr;
  int rc = 0;
  while ((rc = git_config_next(&entry, it.p)) == 0) {
    if (std::string_view(entry->name).starts_with("extensions.")) return true;
  }
  return rc != GIT_ITEROVER;
}

// Makes libgit2 read the repository's settings from `snapshot`, taken once
// per request: its live configuration looks at every file of every level
// again for each setting it reads, some dozen times a request. A request's
// answer then rests on one reading of the settings, as git's does.
void read_once(git_repository* repo, git_config* snapshot) {
  git_repository_set_config(repo, snapshot);
}

std::string answer_info(const std::string& dir) {
  const std::string unknown = "? ? ? ? ";
  // When libgit2 cannot open the repository, git is asked; the filters of
  // its own .git folder, read as files, let git read its work tree too.
  auto unopened = [&] {
    std::vector<std::string> keys;
    std::optional<std::vector<std::string>> filters;
    struct stat st;
    const std::string git_dir = dir + "/.git";
    // git finds no repository without reading HEAD.
    if (blocking_file(git_dir + "/HEAD")) return std::string("! ! ! ! -");
    if (::lstat(git_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        filters_of_file(git_dir + "/config", keys) &&
        filters_of_file(git_dir + "/config.worktree", keys)) {
      filters = keys;
    }
    return unknown + filter_field(filters);
  };
  if (!plain_environment()) return unopened();
  Repo repo;
  if (git_repository_open_ext(&repo.p, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    return unopened();
  }
  if (git_repository_is_bare(repo.p) != 0) return unopened();
  Config config;
  if (git_repository_config_snapshot(&config.p, repo.p) != 0) return unopened();
  read_once(repo.p, config.p);
  const auto filters = repo_filters(repo.p, config.p);

  // Anything that turns on an extension or replaces history: git answers.
  const bool plain = !has_extensions(config.p);
  const std::string git_dir = git_repository_path(repo.p);
  const std::string common_dir = git_repository_commondir(repo.p);
  const Refs refs = refs_of(git_dir, common_dir);
  const bool odd_refs = refs != Refs::Plain || has_refs(repo.p, "refs/replace/*") ||
                        ::access((common_dir + "info/grafts").c_str(), F_OK) == 0;
  // What git reads the refs for, it would never answer.
  const bool blocking = refs == Refs::Blocking || blocking_file(common_dir + "info/grafts");

  std::optional<std::int64_t> last;
  std::optional<std::int64_t> touched;
  std::optional<std::int64_t> changed;
  std::optional<std::int64_t> ahead;
  if (plain) {
    touched = mtime_of(git_dir + "logs/HEAD");
    if (!odd_refs) {
      Head head;
      read_head(repo.p, head);
      last = head_commit_time(head);
      ahead = unpushed(repo.p);
      changed = uncommitted(repo.p, config.p, head);
    }
  }
  if (blocking) {
    return "! " + figure(touched) + " ! ! " + filter_field(filters);
  }
  return figure(last) + " " + figure(touched) + " " + figure(changed) + " " + figure(ahead) + " " +
         filter_field(filters);
}

std::string answer_tracks(const std::string& dir, const std::string& path) {
  if (!plain_environment() || path.empty() || path.ends_with('/')) return "?";
  Repo repo;
  if (git_repository_open_ext(&repo.p, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    return "?";
  }
  if (git_repository_is_bare(repo.p) != 0) return "?";
  Config config;
  if (git_repository_config_snapshot(&config.p, repo.p) != 0) return "?";
  read_once(repo.p, config.p);
  if (has_extensions(config.p)) return "?";
  const Shelf::Lease index(shelf, repo.p, /*wait=*/false);
  if (index.index() == nullptr) return "?";
  // ls-files names every entry at the path or below it, by bytes.
  const std::string below = path + "/";
  const std::size_t n = git_index_entrycount(index.index());
  for (std::size_t i = 0; i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(index.index(), i);
    if (e == nullptr) return "?";
    const std::string_view name(e->path);
    if (name == path || name.starts_with(below)) return "1";
  }
  return "0";
}

// One field of a request, up to its NUL; none at the end of the input or for
// a field longer than any path.
std::optional<std::string> read_field() {
  std::string field;
  for (int c; (c = std::getchar()) != EOF;) {
    if (c == '\0') return field;
    if (field.size() >= kMaxField) return std::nullopt;
    field.push_back(static_cast<char>(c));
  }
  return std::nullopt;
}

// Requests waiting for a worker, in their order.
struct Queue {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::function<std::string()>> jobs;  // each gives its answer line
  bool closed = false;
};

std::mutex out_mu;

void work(Queue& queue) {
  while (true) {
    std::function<std::string()> job;
    {
      std::unique_lock lock(queue.mu);
      queue.ready.wait(lock, [&] { return queue.closed || !queue.jobs.empty(); });
      if (queue.jobs.empty()) return;
      job = std::move(queue.jobs.front());
      queue.jobs.pop_front();
    }
    const std::string line = job() + "\n";
    std::lock_guard lock(out_mu);
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
      std::_Exit(1);
    }
  }
}

// Ends the process at its first execve or execveat, from now on: a filter
// of its own on top of the sandbox, written out (three comparisons need no
// library, and the sandbox refuses the probes a library makes before it
// loads one). False when the filter cannot be installed.
bool forbid_programs() {
  constexpr std::uint32_t kArch = offsetof(seccomp_data, arch);
  constexpr std::uint32_t kNr = offsetof(seccomp_data, nr);
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArch),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
      // The x32 numbers of the same calls carry this bit.
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execve, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execveat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

#ifdef QV_GIT_HELPER_TEST_REQUESTS
// Only in the helper the sandbox's tests build for themselves, never in the
// one installed: what code that took the helper over would try, from inside
// the helper, answered with what came of each try:
//   escape NUL <dir> NUL: creating <dir>/escaped, and a local and a network
//       socket; "<errno> <errno> <errno>", 0 where one succeeded.
//   fork NUL: a new process; the sandbox ends the helper at the try, so no
//       answer comes (a "forked" line would mean it did not).
//   exec NUL: running /bin/true in its place; the helper's own filter ends
//       it at the try, sandbox or not ("exec failed" would mean it did not).
std::string try_escapes(const std::string& dir) {
  auto outcome = [](int rc) {
    if (rc < 0) return std::to_string(errno);
    ::close(rc);
    return std::string("0");
  };
  const std::string file = outcome(::open((dir + "/escaped").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  const std::string local = outcome(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const std::string network = outcome(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return file + " " + local + " " + network;
}

std::string try_exec() {
  char* const args[] = {const_cast<char*>("/bin/true"), nullptr};
  ::execv(args[0], args);
  return "exec failed";
}

std::string try_fork() {
  const pid_t pid = ::fork();
  if (pid == 0) std::_Exit(0);
  return "forked";
}

// The job for a test-only request; none for any other.
std::function<std::string()> test_request(const std::string& number, const std::string& op) {
  if (op == "escape") {
    const auto dir = read_field();
    if (dir) return [n = number, d = *dir] { return n + " " + try_escapes(d); };
  } else if (op == "fork") {
    return [n = number] { return n + " " + try_fork(); };
  } else if (op == "exec") {
    return [n = number] { return n + " " + try_exec(); };
  }
  return {};
}
#else
std::function<std::string()> test_request(const std::string&, const std::string&) { return {}; }
#endif

}  // namespace

// Requests are answered side by side, on a few threads (libgit2 is safe
// with one repository object per thread), each answer carrying its
// request's number: "<number> <answer>", in whatever order they end.
int main() {
  // Nothing this process learns is worth more than its answers: a failed
  // allocation ends it, and the program asks the rest of a new one.
  std::set_new_handler([] { std::_Exit(3); });
  if (!forbid_programs()) return 4;
  if (git_libgit2_init() < 0) return 2;
  // Search paths for the user's configuration are libgit2's own, as git's
  // (HOME, XDG_CONFIG_HOME). Packs are mapped in small windows.
  git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, static_cast<std::size_t>(256) << 20);
  git_libgit2_opts(GIT_OPT_SET_CACHE_MAX_SIZE, static_cast<ssize_t>(64) << 20);
  git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 0);
  Queue queue;
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) workers.emplace_back(work, std::ref(queue));
  int status = 0;
  while (true) {
    const auto number = read_field();
    if (!number) break;
    const auto op = read_field();
    std::function<std::string()> job;
    if (op && *op == "info") {
      const auto dir = read_field();
      if (dir) job = [n = *number, d = *dir] { return n + " " + answer_info(d); };
    } else if (op && *op == "tracks") {
      const auto dir = read_field();
      const auto path = dir ? read_field() : std::nullopt;
      if (path) job = [n = *number, d = *dir, p = *path] { return n + " " + answer_tracks(d, p); };
    } else if (op) {
      job = test_request(*number, *op);
    }
    if (!job) {
      status = 1;
      break;
    }
    std::lock_guard lock(queue.mu);
    queue.jobs.push_back(std::move(job));
    queue.ready.notify_one();
  }
  {
    std::lock_guard lock(queue.mu);
    queue.closed = true;
  }
  queue.ready.notify_all();
  for (std::thread& t : workers) t.join();
  return status;
}
