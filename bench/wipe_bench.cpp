// Times remove::wipe against `rm -rf` on identical node_modules-like trees.
//
//   wipe_bench [--files N] [--runs R] [--dir FOLDER] [--cold 1]
//
// Each run builds two identical trees of N small files (default 200,000) in
// FOLDER (default $TMPDIR or /tmp), one after the other, flushing each to disk
// and deleting it at once, one with remove::wipe and the other with
// /bin/rm -rf, alternating which goes first. With --cold 1 the page, inode and
// dentry caches are dropped before each deletion (root only), as for a tree
// that has sat on disk for a while.
// On a file system with a block device below it, each deletion also prints
// what the device did meanwhile (its own counters in /sys/dev/block): the
// discards completed and their mean time in the device, and the writes, so a
// disk that is the bound (a discard for every freed file, or other writers on
// the same disk) shows in the figures.
// Prints each run and the medians. Not a test: figures go to bench/README.md.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "remove.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Deterministic sizes between 64 and 4,159 bytes, like small JavaScript files.
size_t size_for(size_t n) { return 64 + (n * 2654435761u) % 4096; }

class TreeWriter {
 public:
  explicit TreeWriter(size_t limit) : limit_(limit), buffer_(4096 + 64, 'x') {}
  size_t written() const { return written_; }
  bool full() const { return written_ >= limit_; }

  // A folder inside `dir`; its descriptor.
  int folder(int dir, const std::string& name) {
    if (::mkdirat(dir, name.c_str(), 0755) != 0) die("mkdir " + name);
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) die("open " + name);
    return fd;
  }

  void file(int dir, const std::string& name) {
    if (full()) return;
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) die("create " + name);
    const size_t n = size_for(written_);
    if (::write(fd, buffer_.data(), n) != static_cast<ssize_t>(n)) die("write " + name);
    ::close(fd);
    ++written_;
  }

  void files(int dir, const char* prefix, int count) {
    for (int i = 0; i < count && !full(); ++i) file(dir, prefix + std::to_string(i) + ".js");
  }

  // One package: metadata, lib/ with an internal/ folder, dist/, and every
  // third package two nested dependencies of its own.
  void package(int parent, const std::string& name, bool nested) {
    const int pkg = folder(parent, name);
    for (const char* f : {"package.json", "README.md", "LICENSE", "index.js"}) file(pkg, f);
    const int lib = folder(pkg, "lib");
    files(lib, "m", 40);
    const int internal = folder(lib, "internal");
    files(internal, "i", 15);
    ::close(internal);
    ::close(lib);
    const int dist = folder(pkg, "dist");
    files(dist, "d", 25);
    ::close(dist);
    if (nested) {
      const int nm = folder(pkg, "node_modules");
      for (int d = 0; d < 2 && !full(); ++d) package(nm, name + "-dep" + std::to_string(d), false);
      ::close(nm);
    }
    ::close(pkg);
  }

  [[noreturn]] static void die(const std::string& what) {
    std::fprintf(stderr, "wipe_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
  }

 private:
  size_t limit_;
  size_t written_ = 0;
  std::string buffer_;
};

void make_tree(const std::string& root, size_t files) {
  if (::mkdir(root.c_str(), 0755) != 0) TreeWriter::die("mkdir " + root);
  const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  TreeWriter w(files);
  const int nm = w.folder(dir, "node_modules");
  for (int i = 0; !w.full(); ++i) w.package(nm, "pkg-" + std::to_string(i), i % 3 == 0);
  ::close(nm);
  ::close(dir);
}

double time_wipe(const std::string& path, const std::string& within, uint64_t& bytes) {
  std::atomic<uint64_t> counter{0};
  const auto start = Clock::now();
  const auto error = qv::remove::wipe(path, within, counter);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (error) {
    std::fprintf(stderr, "wipe_bench: wipe failed: %s\n", error->c_str());
    std::exit(1);
  }
  bytes = counter.load();
  return ms;
}

double time_rm(const std::string& path) {
  std::vector<std::string> words{"/bin/rm", "-rf", "--", path};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    TreeWriter::die("spawn rm");
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) TreeWriter::die("rm -rf failed");
  return ms;
}

// The block device's counters: writes and discards completed and the
// milliseconds they spent in the device (the kernel's iostats layout).
struct DiskStat {
  uint64_t writes = 0, write_ms = 0, discards = 0, discard_ms = 0;
};

std::optional<DiskStat> disk_stat(const std::string& stat_file) {
  if (stat_file.empty()) return std::nullopt;
  std::ifstream in(stat_file);
  uint64_t f[15] = {};
  for (uint64_t& v : f) {
    if (!(in >> v)) return std::nullopt;
  }
  return DiskStat{f[4], f[7], f[11], f[14]};
}

// The counters file of the device that holds `folder`; empty when there is
// none (tmpfs has no block device).
std::string stat_file_of(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return {};
  const std::string file = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                           std::to_string(minor(st.st_dev)) + "/stat";
  return disk_stat(file) ? file : std::string();
}

// What the device did during one deletion of `ms` milliseconds, as text; empty
// without a device. "in flight" is the discards' time in the device over the
// deletion's time: how many were waited for at once, on average.
std::string disk_text(const std::optional<DiskStat>& before, const std::string& stat_file,
                      double ms) {
  const auto after = disk_stat(stat_file);
  if (!before || !after) return {};
  const uint64_t discards = after->discards - before->discards;
  const auto discard_ms = static_cast<double>(after->discard_ms - before->discard_ms);
  const uint64_t writes = after->writes - before->writes;
  char text[160];
  std::snprintf(text, sizeof text,
                " [disk: %llu discards, %.0f us each, %.1f in flight; %llu writes]",
                static_cast<unsigned long long>(discards),
                discards ? 1000.0 * discard_ms / static_cast<double>(discards) : 0.0,
                ms > 0 ? discard_ms / ms : 0.0, static_cast<unsigned long long>(writes));
  return text;
}

void drop_caches() {
  const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::write(fd, "3", 1) != 1) TreeWriter::die("dropping the caches (needs root)");
  ::close(fd);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  size_t files = 200'000;
  int runs = 3;
  bool cold = false;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp ? tmp : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--files") {
      files = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--runs") {
      runs = std::atoi(argv[i + 1]);
    } else if (flag == "--dir") {
      dir = argv[i + 1];
    } else if (flag == "--cold") {
      cold = std::atoi(argv[i + 1]) != 0;
    } else {
      std::fprintf(stderr, "usage: wipe_bench [--files N] [--runs R] [--dir FOLDER]\n");
      return 2;
    }
  }
  std::string base = dir + "/qv-wipe-bench-XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) TreeWriter::die("mkdtemp");

  std::printf("cores: %u, files per tree: %zu, runs: %d, caches: %s, folder: %s\n",
              std::thread::hardware_concurrency(), files, runs, cold ? "cold" : "warm",
              base.c_str());
  const std::string stat_file = stat_file_of(base);
  std::vector<double> wipe_ms, rm_ms;
  for (int r = 0; r < runs; ++r) {
    const std::string a = base + "/a" + std::to_string(r);
    const std::string b = base + "/b" + std::to_string(r);
    // Each tree is built, flushed and deleted on its own, so that each
    // deletion pays for the write-back of its own tree's creation only (the
    // journal of ext4 checkpoints lazily, and whoever deletes first would pay
    // for both); which one goes first alternates.
    uint64_t bytes = 0;
    double w = 0, m = 0;
    std::string w_disk, m_disk;
    for (int step = 0; step < 2; ++step) {
      const bool wipe_now = (step == 0) == (r % 2 == 0);
      const std::string& tree = wipe_now ? a : b;
      make_tree(tree, files);
      ::sync();
      if (cold) drop_caches();
      const auto before = disk_stat(stat_file);
      if (wipe_now) {
        w = time_wipe(tree, base, bytes);
        w_disk = disk_text(before, stat_file, w);
      } else {
        m = time_rm(tree);
        m_disk = disk_text(before, stat_file, m);
      }
      ::sync();
    }
    wipe_ms.push_back(w);
    rm_ms.push_back(m);
    std::printf("run %d: wipe %.1f ms (%llu bytes counted)%s, rm -rf %.1f ms%s, ratio %.2f\n",
                r + 1, w, static_cast<unsigned long long>(bytes), w_disk.c_str(), m, m_disk.c_str(),
                w / m);
    std::fflush(stdout);
  }
  ::rmdir(base.c_str());
  const double w = median(wipe_ms), m = median(rm_ms);
  std::printf(
      "median: wipe %.1f ms (%.1f us per file), rm -rf %.1f ms (%.1f us per file), ratio %.2f\n", w,
      1000.0 * w / static_cast<double>(files), m, 1000.0 * m / static_cast<double>(files), w / m);
  return 0;
}
