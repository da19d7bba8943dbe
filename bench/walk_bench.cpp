// Times one walk of a folder tree, either with walk::walk_with or with the raw
// getdents64 + statx walker that stands for the physical limit.
//
//   walk_bench walk|raw FOLDER [--threads N] [--repeat N]
//
// Prints one line per run: the mode, the wall time in milliseconds, the files
// and bytes found, and (walk) the nodes recorded or (raw) the folders visited.
// bench/run_walk.sh drives it together with gdu and du.
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "raw_walker.h"
#include "walk.h"

namespace {

int usage() {
  std::fputs("usage: walk_bench walk|raw FOLDER [--threads N] [--repeat N]\n", stderr);
  return 2;
}

long peak_rss_kib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  const std::string folder = argv[2];
  int threads = tbb::info::default_concurrency();
  int repeat = 1;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--threads") == 0) {
      threads = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--repeat") == 0) {
      repeat = std::atoi(argv[i + 1]);
    } else {
      return usage();
    }
  }
  if (mode != "walk" && mode != "raw") return usage();
  if (threads < 1 || repeat < 1) return usage();
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                            static_cast<std::size_t>(threads));

  for (int r = 0; r < repeat; ++r) {
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t files = 0;
    std::uint64_t alloc = 0;
    std::uint64_t count = 0;
    if (mode == "walk") {
      const qv::walk::Walk w = qv::walk::walk_with(folder, {}, {}, {});
      files = w.total.files;
      alloc = w.total.alloc;
      count = w.nodes.size();
    } else {
      const qv::bench::RawTotals t = qv::bench::raw_walk(folder);
      files = t.files;
      alloc = t.alloc;
      count = t.folders;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s threads=%d ms=%.2f files=%llu alloc=%llu %s=%llu rss_kib=%ld\n", mode.c_str(),
                threads, ms, static_cast<unsigned long long>(files),
                static_cast<unsigned long long>(alloc), mode == "walk" ? "nodes" : "folders",
                static_cast<unsigned long long>(count), peak_rss_kib());
  }
  return 0;
}
