// Times one walk of a folder tree, either with walk::walk_with, with the raw
// getdents64 + statx walker that stands for the physical limit, or with the
// whole scan::run over the tree taken as the home folder.
//
//   walk_bench walk|raw|scan FOLDER [--threads N] [--repeat N] [--tools missing|false|real]
//
// Prints one line per run: the mode, the wall time in milliseconds, the files
// and bytes found, and (walk) the nodes recorded, (raw) the folders visited or
// (scan) the items found. bench/run_walk.sh drives it together with gdu and du.
//
// The scan runs with HOME set to FOLDER (the catalog's "~/" places expand
// against it) and with Full Disk Access, so it walks exactly the tree that
// walk_with walks. No outside program answers: every tool the probes would run
// is a path that does not exist (--tools missing, the default) or /bin/false
// (--tools false), so each probe costs only a failed start or a child that
// exits at once. The real Docker client, git or lsof never run, except with
// --tools real: then every tool is the one the program itself would run (git,
// lsof and the Docker client on PATH; xcrun, absent on Linux, is a failed
// start as it is for the program), with DOCKER_HOST naming a socket that does
// not exist, so the Docker client reaches no daemon and only answers an error
// (bench/run_scan.sh).
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "access.h"
#include "raw_walker.h"
#include "scan.h"
#include "walk.h"

namespace {

int usage() {
  std::fputs(
      "usage: walk_bench walk|raw|scan FOLDER [--threads N] [--repeat N] [--tools missing|false|real]\n",
      stderr);
  return 2;
}

// Tools of which none can answer: a program path that does not exist, or one
// that exits with status 1 at once.
qv::probe::Tools neutral_tools(const std::string& how) {
  if (how == "real") return qv::probe::tools_from_env();  // as the program's own
  const std::string program =
      how == "false" ? std::string("/bin/false") : std::string("/nonexistent/qv-walk-bench/tool");
  qv::probe::Tools tools;
  tools.search_path = "/nonexistent/qv-walk-bench";
  tools.git = program;
  tools.docker = program;
  tools.lsof = program;
  tools.xcrun = program;
  return tools;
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
  std::string tools_how = "missing";
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--threads") == 0) {
      threads = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--repeat") == 0) {
      repeat = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--tools") == 0) {
      tools_how = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (mode != "walk" && mode != "raw" && mode != "scan") return usage();
  if (threads < 1 || repeat < 1) return usage();
  if (tools_how != "missing" && tools_how != "false" && tools_how != "real") return usage();

  qv::scan::Options options;
  if (mode == "scan") {
    // Before any thread starts: the catalog reads HOME afresh on every expansion.
    if (::setenv("HOME", folder.c_str(), 1) != 0) return usage();
    options.home = folder;
    options.trash = folder + "/.local/share/Trash";
    options.staging_folder = folder + "/.local/share/quorvane/staging";
    options.tools = neutral_tools(tools_how);
    if (tools_how == "real") {
      // The program asks Docker only "system df", which changes nothing; still,
      // the bench's client must reach no daemon at all: it costs what it costs
      // the program on a machine without one, and answers an error.
      if (::setenv("DOCKER_HOST", "unix:///nonexistent/qv-walk-bench/docker.sock", 1) != 0 ||
          ::unsetenv("DOCKER_CONTEXT") != 0) {
        return usage();
      }
    }
  }
  const qv::access::Access access{{}, true};
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                            static_cast<std::size_t>(threads));

  for (int r = 0; r < repeat; ++r) {
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t files = 0;
    std::uint64_t alloc = 0;
    std::uint64_t count = 0;
    if (mode == "walk") {
      // Timed until walk_with returns: freeing the result afterwards is the
      // caller's (the scan frees it when it is done), printed on its own.
      auto w = std::make_unique<qv::walk::Walk>(qv::walk::walk_with(folder, {}, {}, {}));
      const auto returned = std::chrono::steady_clock::now();
      files = w->total.files;
      alloc = w->total.alloc;
      count = w->nodes.size();
      w.reset();
      const auto freed = std::chrono::steady_clock::now();
      std::printf("walk threads=%d ms=%.2f files=%llu alloc=%llu nodes=%llu rss_kib=%ld free_ms=%.2f\n",
                  threads, std::chrono::duration<double, std::milli>(returned - start).count(),
                  static_cast<unsigned long long>(files), static_cast<unsigned long long>(alloc),
                  static_cast<unsigned long long>(count), peak_rss_kib(),
                  std::chrono::duration<double, std::milli>(freed - returned).count());
      continue;
    } else if (mode == "scan") {
      // The first phase after the walk splits the time into the catalog's
      // keep set plus the walk, and everything the scan does with the result.
      std::atomic<std::int64_t> walked_ns{0};
      std::string phases;  // each phase after the walk: "<ms> <message>", written by one thread
      const qv::model::Scan scan = qv::scan::run(
          access,
          [&](const std::string& message, float) {
            const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
            if (message == "Checking known places") walked_ns = at;
            if (walked_ns.load() != 0) {
              phases += " | " + std::to_string(at / 100'000 / 10.0).substr(0, 6) + " " + message;
            }
          },
          options);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      const double walked_ms = static_cast<double>(walked_ns.load()) / 1e6;
      // The scan keeps no file count: its items, areas and refused folders.
      std::printf(
          "scan threads=%d ms=%.2f walked_ms=%.2f after_ms=%.2f items=%zu areas=%zu denied=%zu "
          "rss_kib=%ld\n",
          threads, ms, walked_ms, ms - walked_ms, scan.items.size(), scan.areas.size(),
          scan.denied.size(), peak_rss_kib());
      if (std::getenv("QV_BENCH_PHASES") != nullptr) std::printf("phases%s\n", phases.c_str());
      continue;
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
