// qv-dev: drive the engine by hand, one step at a time, without the shell.
//
//   qv-dev [options] scan          scan; progress on stderr, the scan's JSON on stdout
//   qv-dev [options] plan          the plan by section (--json: the whole view's JSON)
//   qv-dev [options] approve ID... record approvals ("queued") and move the ladder
//   qv-dev [options] clean ID...   approve, then clean each accepted item in order
//   qv-dev [options] free          free everything waiting in the staging folder
//   qv-dev [options] view          the view's JSON, as get_view returns it
//   qv-dev [options] report        the Markdown report
//
// Every program the engine may run can be pointed elsewhere (fakes, for
// instance) by a flag or an environment variable, so a person can walk the
// road scan -> approve -> clean -> free on a test home without touching the
// real tools. A developer aid, not part of the product.

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "access.h"
#include "engine.h"
#include "model.h"
#include "paths.h"
#include "report.h"
#include "run.h"
#include "utf8.h"
#include "view.h"

namespace {

using qv::engine::Engine;

constexpr const char* kUsage = R"(usage: qv-dev [options] <command> [ID...]

commands:
  scan            run one scan with the stored permissions; progress on stderr,
                  the stored-scan JSON on stdout
  plan            the plan by section, as text (or the whole view with --json)
  approve ID...   approve the items the plan offers (state "queued"), ladder moves
  clean ID...     approve, then clean each accepted item, printing outcomes and
                  the tools' lines
  free            free every entry of the staging folder
  view            the whole view's JSON, as the pages get it
  report          the Markdown report of the view

options (each tool flag also reads the environment variable in brackets):
  --home PATH         home folder (default: $HOME); HOME is set to it
  --db PATH           database (default: quorvane.db in the data folder)
  --json              JSON instead of text (plan, clean)
  --decline KIND      a kind the user declined (approve, clean); repeatable
  --trash PATH        the home Trash                    [QV_DEV_TRASH]
  --docker PATH       the Docker program for removals   [QV_DEV_DOCKER]
  --podman PATH       the Podman program                [QV_DEV_PODMAN]
  --xcrun PATH        the simulator tools               [QV_DEV_XCRUN]
  --opener PATH       the uninstall hand-off opener     [QV_DEV_OPENER]
  --ps PATH           the process lister                [QV_DEV_PS]
  --probe-path PATH   PATH of the scan's probes          [QV_DEV_PROBE_PATH]
)";

struct Args {
  std::string command;
  std::vector<std::string> ids;
  std::vector<std::string> declined;
  std::optional<std::string> home;
  std::optional<std::string> db;
  bool json = false;
  bool help = false;  // --help: the usage on standard output, and nothing else
  std::map<std::string, std::string> programs;  // flag name -> path
};

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::optional<std::string>(value) : std::nullopt;
}

std::optional<Args> parse(int argc, char** argv) {
  static const std::map<std::string, const char*> kPrograms{
      {"--trash", "QV_DEV_TRASH"},          {"--docker", "QV_DEV_DOCKER"},
      {"--podman", "QV_DEV_PODMAN"},        {"--xcrun", "QV_DEV_XCRUN"},
      {"--opener", "QV_DEV_OPENER"},        {"--ps", "QV_DEV_PS"},
      {"--probe-path", "QV_DEV_PROBE_PATH"}};
  Args args;
  for (const auto& [flag, var] : kPrograms) {
    if (auto value = env(var)) args.programs[flag] = *value;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (word == "--json") {
      args.json = true;
    } else if (word == "--help" || word == "-h") {
      args.help = true;
      return args;
    } else if (word == "--home" || word == "--db" || word == "--decline" ||
               kPrograms.contains(word)) {
      auto v = value();
      if (!v) {
        std::fprintf(stderr, "qv-dev: %s needs a value\n", word.c_str());
        return std::nullopt;
      }
      if (word == "--home") {
        args.home = *v;
      } else if (word == "--db") {
        args.db = *v;
      } else if (word == "--decline") {
        args.declined.push_back(*v);
      } else {
        args.programs[word] = *v;
      }
    } else if (word.starts_with("--")) {
      std::fprintf(stderr, "qv-dev: unknown option %s\n", word.c_str());
      return std::nullopt;
    } else if (args.command.empty()) {
      args.command = word;
    } else {
      args.ids.push_back(word);
    }
  }
  if (args.command.empty()) {
    std::fputs("qv-dev: no command given\n", stderr);
    return std::nullopt;
  }
  return args;
}

std::string gigabytes(std::uint64_t bytes) {
  return fmt::format("{:.2f} GB", static_cast<double>(bytes) / 1e9);
}

// Why the lock beside `db` could not be taken: the data folder and what the
// system said of it, else what it said of the lock file.
std::string lock_failure(const std::string& db, const std::string& lock) {
  const std::string folder = std::filesystem::absolute(db).parent_path().string();
  if (qv::Status s = qv::paths::usable_folder(folder); !s) return "the data folder " + s.message();
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return "the system refused the lock";
}

// `given` as an absolute path in normal form, read against the working
// folder: every path of the scan is built from the home, and a relative one
// would be read against whatever folder each tool runs in.
std::string absolute_home(const std::string& given) {
  std::error_code ec;
  std::string home = std::filesystem::absolute(given, ec).lexically_normal().string();
  if (ec) return given;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home;
}

std::shared_ptr<Engine> open_engine(const Args& args) {
  if (args.home) ::setenv("HOME", absolute_home(*args.home).c_str(), 1);
  const char* home = std::getenv("HOME");
  if (home != nullptr && !qv::utf8::is_valid(home)) {
    // Every item is named by its path as text: under a home whose path needs
    // repair no item could be found again to clear.
    std::fprintf(stderr,
                 "qv-dev: the path of the home folder, \"%s\", is not valid UTF-8, so nothing in "
                 "it could be named to clear; pass --home with a folder whose path is valid "
                 "UTF-8\n",
                 qv::utf8::repair(home).c_str());
    return nullptr;
  }
  const char* xdg = std::getenv("XDG_DATA_HOME");
  qv::engine::Options options = qv::engine::options_from(home, xdg, std::getenv("PATH"));

  std::string db;
  if (args.db) {
    db = *args.db;
    // Whatever folder holds the database given is our data for this run,
    // the permissions kept there included.
    options.data_folder = std::filesystem::absolute(*args.db).parent_path().string();
    options.grants = qv::access::Grants::in_data_folder(options.data_folder);
  } else if (auto data = qv::paths::data_folder(xdg, home)) {
    db = qv::paths::database_path(*data);
  } else {
    std::fprintf(stderr, "qv-dev: no data folder for this home; pass --db\n");
    return nullptr;
  }

  const auto program = [&](const char* flag) -> std::optional<std::string> {
    const auto it = args.programs.find(flag);
    return it == args.programs.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  if (auto p = program("--trash")) options.trash = *p;
  if (auto p = program("--docker")) options.programs.docker = {*p};
  if (auto p = program("--podman")) options.programs.podman = {*p};
  if (auto p = program("--xcrun")) options.programs.xcrun = {*p};
  if (auto p = program("--opener")) options.programs.opener = {*p};
  if (auto p = program("--ps")) options.programs.ps = *p;
  if (auto p = program("--probe-path")) options.tools.search_path = *p;

  // The program's own lock on its data folder: opening drops the approvals
  // still queued, which would be the cleanups of a Quorvane running on it.
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(db).parent_path(), ec);
  const std::string lock = qv::paths::lock_file_for(db);
  switch (qv::paths::hold_lock(lock, qv::paths::kHolderDevTool)) {
    case qv::paths::Lock::Taken:
      break;
    case qv::paths::Lock::HeldElsewhere:
      if (qv::paths::lock_holder(lock) == qv::paths::kHolderProgram) {
        std::fprintf(stderr, "qv-dev: Quorvane is running on %s; quit it first (it holds %s)\n",
                     db.c_str(), lock.c_str());
      } else {
        std::fprintf(stderr, "qv-dev: another program is using %s (it holds %s)\n", db.c_str(),
                     lock.c_str());
      }
      return nullptr;
    case qv::paths::Lock::Unavailable:
      std::fprintf(stderr, "qv-dev: cannot take the lock %s: %s\n", lock.c_str(),
                   lock_failure(db, lock).c_str());
      return nullptr;
  }

  auto opened = Engine::open(db, std::move(options));
  if (!opened) {
    std::fprintf(stderr, "qv-dev: cannot open %s: %s\n", db.c_str(),
                 opened.status().message().c_str());
    return nullptr;
  }
  return *opened;
}

int scan(Engine& engine) {
  qv::Status result;
  bool done = false;
  std::mutex mu;
  std::thread worker([&] {
    qv::Status status = engine.scan_now();
    std::lock_guard lock(mu);
    result = std::move(status);
    done = true;
  });
  std::string shown;
  // On a terminal the progress line is rewritten in place (the program's own
  // lines on standard error start on a line of their own there); elsewhere
  // each is a whole line, so nothing else is glued to one.
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  while (true) {
    {
      std::lock_guard lock(mu);
      if (done) break;
    }
    const std::string line = fmt::format("[{:5.1f}%] {}", engine.progress() / 10.0,
                                         std::string(*engine.progress_text()));
    if (line != shown) {
      std::fprintf(stderr, terminal ? "\r\033[K%s" : "%s\n", line.c_str());
      shown = line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  worker.join();
  if (terminal) std::fprintf(stderr, "\r\033[K");
  if (!result) {
    std::fprintf(stderr, "scan failed: %s\n", result.message().c_str());
    return 1;
  }
  const auto reader = engine.read_scan();
  std::fprintf(stderr, "scanned: %zu items\n", (*reader)->items.size());
  std::cout << (*reader)->serialize() << "\n";
  return 0;
}

void print_section(const char* title, const qv::engine::Section& section) {
  std::cout << title << ": " << section.count << " items, " << gigabytes(section.bytes) << "\n";
  for (const auto& group : section.groups) {
    std::cout << "  " << group.label << " [" << group.kind << ", step " << int(group.step)
              << (group.automatic ? ", automatic" : "") << "]  " << gigabytes(group.bytes) << "\n";
    for (const auto& item : group.items) {
      std::cout << "    " << gigabytes(item.frees) << "  " << qv::model::name(item.how) << "  "
                << item.id << "  (" << item.label << ")\n";
    }
  }
}

int plan(Engine& engine, bool json) {
  if (json) {
    std::cout << qv::engine::to_json(engine.view()) << "\n";
    return 0;
  }
  std::vector<qv::model::Item> items;
  {
    const auto reader = engine.read_scan();
    if (!reader->has_value()) {
      std::cout << "No scan yet: run qv-dev scan first.\n";
      return 0;
    }
    items = engine.plan(reader);
  }
  const auto sections = qv::engine::sections_of(items);
  print_section("Ready to clear", engine.groups(sections.ready));
  print_section("Your call", engine.groups(sections.your_call));
  print_section("Waiting", engine.groups(sections.waiting));
  std::cout << "Kept: " << sections.kept.size() << " items\n";
  for (const auto& item : sections.kept) std::cout << "    " << item.id << "\n";
  std::size_t shown_only = 0;
  for (const auto& item : items) {
    if (!item.waiting &&
        (item.lane == qv::model::Lane::Map || item.lane == qv::model::Lane::Active))
      ++shown_only;
  }
  std::cout << "Only on the map: " << shown_only << " items\n";
  return 0;
}

std::optional<std::vector<std::string>> approve(Engine& engine, const Args& args) {
  auto order = engine.start_cleanup(args.ids, args.declined);
  if (!order) {
    std::fprintf(stderr, "qv-dev: %s\n", order.status().message().c_str());
    return std::nullopt;
  }
  std::cerr << "accepted " << order->size() << " of " << args.ids.size() << " items\n";
  return *order;
}

int clean(Engine& engine, const Args& args) {
  const auto order = approve(engine, args);
  if (!order) return 1;
  int failures = 0;
  std::mutex out_mu;
  for (const auto& id : *order) {
    const auto out = engine.clean_one(id, [&](const std::string& line) {
      std::lock_guard lock(out_mu);
      std::cerr << "  | " << line << "\n";
    });
    if (!out.ok) ++failures;
    if (args.json) {
      std::cout << qv::engine::to_json(out) << "\n";
    } else {
      std::cout << (out.ok ? "cleared " : "kept    ") << id << "  [" << qv::model::name(out.how)
                << "]";
      if (out.freed > 0) std::cout << "  freed " << gigabytes(out.freed);
      if (out.freeing) std::cout << "  staged at " << out.staged_path.value_or("?");
      if (out.handed_off) std::cout << "  handed off";
      if (!out.reason.empty()) std::cout << "  reason: " << out.reason;
      std::cout << "\n";
    }
  }
  if (!order->empty()) std::cerr << "run qv-dev free to free what was staged\n";
  return failures == 0 ? 0 : 1;
}

int free_all(Engine& engine) {
  std::uint64_t total = 0;
  for (const auto& path : engine.staged()) {
    const std::uint64_t freed = engine.free_staged(path, std::nullopt, [](std::uint64_t bytes) {
      std::fprintf(stderr, "\r\033[K  %s", gigabytes(bytes).c_str());
    });
    std::fprintf(stderr, "\r\033[K");
    std::cout << "freed " << gigabytes(freed) << "  " << path << "\n";
    total += freed;
  }
  std::cout << "freed " << gigabytes(total) << " in all\n";
  return 0;
}

// SIGTERM, SIGINT and SIGHUP end the run the way the program's Quit does:
// every tool and probe still running is ended with its process group, then
// qv-dev exits. Left to their default, they would end qv-dev alone and leave
// a hung tool's processes running. The signals are taken by one thread of our
// own, so no other thread is interrupted midway; called before any other
// thread exists, so all of them inherit the blocked mask (children get theirs
// reset when they start).
void quit_on_signals() {
  static sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, signal);
  if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return;
  try {
    std::thread([] {
      int signal = 0;
      while (sigwait(&signals, &signal) != 0) {
      }
      qv::run::end_all();
      std::fflush(stdout);
      std::fprintf(stderr, "qv-dev: stopped by signal %d\n", signal);
      std::fflush(stderr);
      _exit(128 + signal);
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the signals keep their default action.
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Asked-for help is the command's output (exit 0); a usage error goes to
  // standard error with exit 2, as with other command-line tools.
  const auto args = parse(argc, argv);
  if (!args) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (args->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  quit_on_signals();
  try {
    auto engine = open_engine(*args);
    if (!engine) return 1;
    if (args->command == "scan") return scan(*engine);
    if (args->command == "plan") return plan(*engine, args->json);
    if (args->command == "approve") {
      // The approvals stay "queued" only while this engine lives: the next
      // opening drops them, as it would after the program ended.
      const auto order = approve(*engine, *args);
      if (!order) return 1;
      for (const auto& id : *order) std::cout << id << "\n";
      return 0;
    }
    if (args->command == "clean") return clean(*engine, *args);
    if (args->command == "free") return free_all(*engine);
    if (args->command == "view") {
      std::cout << qv::engine::to_json(engine->view()) << "\n";
      return 0;
    }
    if (args->command == "report") {
      std::cout << qv::report::markdown(engine->view());
      return 0;
    }
    std::fprintf(stderr, "qv-dev: unknown command %s\n%s", args->command.c_str(), kUsage);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv-dev: %s\n", e.what());
    return 1;
  }
}
