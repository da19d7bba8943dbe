// The physical limit the walk is measured against: the same system calls as the
// walk's listing (open, getdents64, one statx per entry relative to the folder's
// descriptor, close), on the same work-stealing pool, with nothing else. No
// entry records, no names kept beyond the child paths, no judgement of folders.
// Anything the real walk spends above this is our own overhead.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <oneapi/tbb/task_group.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::bench {

struct RawTotals {
  std::uint64_t alloc = 0;
  std::uint64_t files = 0;
  std::uint64_t folders = 0;
  std::int64_t newest = 0;

  void add(const RawTotals& o) {
    alloc += o.alloc;
    files += o.files;
    folders += o.folders;
    if (o.newest > newest) newest = o.newest;
  }
};

namespace raw_detail {

inline std::byte* thread_buffer() {
  // 128 KiB like the real listing, allocated once per thread.
  thread_local std::unique_ptr<std::byte[]> buf(new std::byte[128 * 1024]);
  return buf.get();
}

inline RawTotals walk_folder(const std::string& path, std::uint64_t root_dev) {
  RawTotals t;
  t.folders = 1;
  std::vector<std::string> children;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return t;
    std::byte* buf = thread_buffer();
    for (;;) {
      const long n = ::getdents64(fd, buf, 128 * 1024);
      if (n <= 0) break;
      for (long pos = 0; pos < n;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(buf + pos);
        pos += d->d_reclen;
        const char* name = d->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        struct statx stx;
        if (::statx(fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                    STATX_TYPE | STATX_MODE | STATX_MTIME | STATX_BLOCKS, &stx) != 0) {
          continue;
        }
        const auto type = stx.stx_mode & S_IFMT;
        if (type == S_IFREG) {
          t.alloc += stx.stx_blocks * 512;
          t.files += 1;
          if (stx.stx_mtime.tv_sec > t.newest) t.newest = stx.stx_mtime.tv_sec;
        } else if (type == S_IFDIR) {
          if (makedev(stx.stx_dev_major, stx.stx_dev_minor) != root_dev) continue;
          std::string child;
          child.reserve(path.size() + 1 + std::strlen(name));
          child.append(path).push_back('/');
          child.append(name);
          children.push_back(std::move(child));
        }
      }
    }
    ::close(fd);
  }
  if (children.empty()) return t;
  std::vector<RawTotals> sums(children.size());
  tbb::task_group tg;
  for (std::size_t i = 1; i < children.size(); ++i) {
    tg.run([&, i] { sums[i] = walk_folder(children[i], root_dev); });
  }
  sums[0] = walk_folder(children[0], root_dev);
  tg.wait();
  for (const auto& s : sums) t.add(s);
  return t;
}

}  // namespace raw_detail

// Sums the tree at `root` without leaving its device; folders that cannot be
// read are passed over.
inline RawTotals raw_walk(const std::string& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return {};
  return raw_detail::walk_folder(root, st.st_dev);
}

}  // namespace qv::bench
