// What one file's deletion costs on a file system, apart from remove::wipe:
// N threads unlink small files, each thread a folder of 40 at a time, with or
// without a statx of each file first (the metadata read the wipe makes to count
// the bytes it gives back).
//
//   unlink_bench [--dir FOLDER] [--folders N] [--size BYTES] [--threads 1,6,12]
//                [--stat none,full,blocks]
//
// For every thread count and statx kind it builds --folders folders of 40
// files of --size bytes (default 500 folders, 100 bytes), flushes them to
// disk, deletes them and prints the time per file. "full" asks for what the
// wipe asks (type, mode, blocks, mount id), "blocks" for type and blocks only.
// Not a test: figures go to bench/README.md.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kFilesPerFolder = 40;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "unlink_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

void build(const std::string& root, int folders, int size) {
  const std::string data(static_cast<size_t>(size), 'x');
  if (::mkdir(root.c_str(), 0755) != 0) die("mkdir " + root);
  for (int d = 0; d < folders; ++d) {
    const std::string folder = root + "/d" + std::to_string(d);
    if (::mkdir(folder.c_str(), 0755) != 0) die("mkdir " + folder);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const std::string file = folder + "/f" + std::to_string(f) + ".js";
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) die("create " + file);
      if (size > 0 && ::write(fd, data.data(), data.size()) != size) die("write " + file);
      ::close(fd);
    }
  }
}

// Deletes the tree on `threads` threads; milliseconds taken.
double remove_tree(const std::string& root, int folders, int threads, unsigned mask) {
  std::atomic<int> next{0};
  std::atomic<unsigned long long> blocks{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int d = next++; d < folders; d = next++) {
        const std::string folder = root + "/d" + std::to_string(d);
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) die("open " + folder);
        for (int f = 0; f < kFilesPerFolder; ++f) {
          const std::string name = "f" + std::to_string(f) + ".js";
          if (mask != 0) {
            struct statx stx {};
            if (::statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, mask, &stx) == 0) {
              blocks.fetch_add(stx.stx_blocks, std::memory_order_relaxed);
            }
          }
          if (::unlinkat(dir, name.c_str(), 0) != 0) die("unlink " + name);
        }
        ::close(dir);
        if (::rmdir(folder.c_str()) != 0) die("rmdir " + folder);
      }
    });
  }
  for (auto& t : pool) t.join();
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (::rmdir(root.c_str()) != 0) die("rmdir " + root);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp ? tmp : "/tmp";
  int folders = 500;
  int size = 100;
  std::string threads_list = "1,6,12";
  std::string stat_list = "none,full,blocks";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--dir") {
      dir = argv[i + 1];
    } else if (flag == "--folders") {
      folders = std::atoi(argv[i + 1]);
    } else if (flag == "--size") {
      size = std::atoi(argv[i + 1]);
    } else if (flag == "--threads") {
      threads_list = argv[i + 1];
    } else if (flag == "--stat") {
      stat_list = argv[i + 1];
    } else {
      std::fprintf(stderr,
                   "usage: unlink_bench [--dir FOLDER] [--folders N] [--size BYTES] "
                   "[--threads 1,6,12] [--stat none,full,blocks]\n");
      return 2;
    }
  }
  if (folders < 1 || size < 0) die("bad arguments");
  std::string base = dir + "/qv-unlink-bench-XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) die("mkdtemp");
  const int files = folders * kFilesPerFolder;
  std::printf("folder: %s, %d files of %d bytes in %d folders\n", base.c_str(), files, size,
              folders);

  int round = 0;
  for (const std::string& t : split(threads_list)) {
    const int threads = std::atoi(t.c_str());
    if (threads < 1) die("bad thread count " + t);
    for (const std::string& kind : split(stat_list)) {
      unsigned mask = 0;
      if (kind == "full") {
        mask = STATX_TYPE | STATX_MODE | STATX_BLOCKS | STATX_MNT_ID;
      } else if (kind == "blocks") {
        mask = STATX_TYPE | STATX_BLOCKS;
      } else if (kind != "none") {
        die("bad statx kind " + kind);
      }
      const std::string root = base + "/t" + std::to_string(round++);
      build(root, folders, size);
      ::sync();
      const double ms = remove_tree(root, folders, threads, mask);
      ::sync();
      std::printf("threads %2d, statx %-6s: %8.1f ms, %6.2f us per file\n", threads, kind.c_str(),
                  ms, 1000.0 * ms / files);
      std::fflush(stdout);
    }
  }
  ::rmdir(base.c_str());
  return 0;
}
