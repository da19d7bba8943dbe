// How long the event loop stalls, and how many whole views are built, while a
// cleanup runs on a large plan.
//
//   loop_bench [--items N] [--clean N] [--poll-ms N] [--pages N]
//   loop_bench --prepare HOME [--items N] [--clean N]
//
// --prepare only writes the database and folders into HOME (which must exist)
// as the program would find them there (no XDG_DATA_HOME), prints the ids to
// clean, one a line, and ends: bench/cleanup_memory.sh runs the real program
// on it.
//
// Display-free: the shell's own rules (setup, the command table, the cleanup
// and freer workers, the tray refresh) run over the real engine adapter
// (open_engine_core) on a database holding one scan of N items (50,000 by
// default). A plain thread stands for the GTK main loop: it runs, one after
// the other, every task the program would hand to the GTK loop. Whatever the
// program does on the loop (each page's get_view after "view-changed", the
// main window's timed re-read, the replies) runs there; what the program does
// on its workers runs on the same workers here. The pages are stood in for by
// their calls, as app/web/src/api.js makes them: each of the `--pages`
// windows (the popover and the main window, 2) reads the view on
// "view-changed" with one get_view in flight at a time; a change heard while
// its read is under way asks for one more read once that reply has been
// delivered (on the loop), however many changes came meanwhile. The main
// window also reads the view every `--poll-ms` (20,000) as its page does,
// shown or not, through the same one read in flight.
//
// The cleanup: the page calls "clean" with `--clean` ids (100), all real
// folders of the temporary home: half are caches, which the engine moves to
// its staging folder and frees, the other half build output, which goes to
// the Trash.
//
// It prints:
// - the longest stall: the longest single task on the loop thread (while it
//   runs, GTK draws nothing and answers no input), with what the task was,
//   and the median get_view on the loop;
// - the longest wait of a heartbeat posted to the loop every 10 ms (how late
//   a new event got its turn);
// - the process's memory: its resident set once set up (idle, the plan
//   loaded and the view built) and its peak during the cleanup (VmHWM, reset
//   when the cleanup starts), and their ratio;
// - the changes ("view-changed" events) and the whole views the engine built
//   (CoreApi::views_built: it keeps its view and builds it again only after
//   a change), and their ratio; beside them the calls that read the view
//   (view_json and view_has_new), each of which built a whole view before
//   the engine kept it.
//
// Nothing outside the temporary folder is touched, and no outside program
// runs: PATH names an empty folder, and only path items are cleaned.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "commands.h"
#include "core_api.h"
#include "engine.h"
#include "model.h"
#include "scan_rules.h"
#include "setup.h"
#include "store.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qv::Result;
using qv::Status;
using namespace qv::shell;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The stand-in for the GTK main loop: one thread that runs posted tasks in
// order and times each. Safe from any thread.
class Loop final {
 public:
  void post(std::string what, std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back({std::move(what), std::move(task), Clock::now()});
    }
    wake_.notify_one();
  }

  // Runs tasks until stop(). Loop thread.
  void run() {
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
        busy_ = true;
      }
      const Clock::time_point start = Clock::now();
      task.body();
      const double took = ms_between(start, Clock::now());
      std::lock_guard lock(mu_);
      busy_ = false;
      ++ran_;
      if (took > longest_ms_) {
        longest_ms_ = took;
        longest_what_ = task.what;
      }
      if (task.what == "get_view") get_view_ms_.push_back(took);
      if (task.what == "heartbeat") longest_wait_ms_ = std::max(longest_wait_ms_, ms_between(task.posted, start));
      idle_.notify_all();
    }
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
  }

  // Waits until nothing is queued or running.
  void drain() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return tasks_.empty() && !busy_; });
  }

  struct Figures {
    double longest_ms;
    std::string longest_what;
    double longest_wait_ms;
    long tasks;
    double get_view_median_ms;
  };
  Figures figures() const {
    std::lock_guard lock(mu_);
    std::vector<double> sorted = get_view_ms_;
    std::sort(sorted.begin(), sorted.end());
    return {longest_ms_, longest_what_, longest_wait_ms_, ran_,
            sorted.empty() ? 0.0 : sorted[sorted.size() / 2]};
  }
  void reset_figures() {
    std::lock_guard lock(mu_);
    longest_ms_ = longest_wait_ms_ = 0;
    longest_what_.clear();
    ran_ = 0;
    get_view_ms_.clear();
  }

 private:
  struct Task {
    std::string what;
    std::function<void()> body;
    Clock::time_point posted;
  };
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Task> tasks_;     // guarded by mu_
  bool stopping_ = false;      // guarded by mu_
  bool busy_ = false;          // guarded by mu_
  long ran_ = 0;               // guarded by mu_
  double longest_ms_ = 0;      // guarded by mu_
  std::string longest_what_;   // guarded by mu_
  double longest_wait_ms_ = 0; // guarded by mu_
  std::vector<double> get_view_ms_;  // guarded by mu_
};

// Counts the calls that read the view and passes every call on.
class CountingCore final : public CoreApi {
 public:
  explicit CountingCore(std::shared_ptr<CoreApi> inner) : inner_(std::move(inner)) {}
  std::atomic<long> views{0};
  std::uint64_t views_built() override { return inner_->views_built(); }

  std::vector<std::string> staged() override { return inner_->staged(); }
  bool welcomed() override { return inner_->welcomed(); }
  bool is_scanning() override { return inner_->is_scanning(); }
  Status scan_now() override { return inner_->scan_now(); }
  Result<std::string> view_json() override {
    ++views;
    return inner_->view_json();
  }
  Result<bool> view_has_new() override {
    ++views;
    return inner_->view_has_new();
  }
  Result<std::vector<std::string>> start_cleanup(
      const std::vector<std::string>& ids, const std::vector<std::string>& declined) override {
    return inner_->start_cleanup(ids, declined);
  }
  CleanOutcome clean_one(const std::string& id, const LineFn& on_line) override {
    return inner_->clean_one(id, on_line);
  }
  std::uint64_t free_staged(const std::string& path, std::optional<std::int64_t> event_row,
                            const FreedBytesFn& on_freed) override {
    return inner_->free_staged(path, event_row, on_freed);
  }
  Status keep(std::string_view id, bool on) override { return inner_->keep(id, on); }
  Status set_auto(std::string_view kind, bool on) override { return inner_->set_auto(kind, on); }
  Status cancel_waiting(std::string_view id) override { return inner_->cancel_waiting(id); }
  Status mark_seen() override { return inner_->mark_seen(); }
  Status set_setting(std::string_view key, std::string_view value) override {
    return inner_->set_setting(key, value);
  }
  Status agree_notice() override { return inner_->agree_notice(); }
  Status finish_welcome(std::string_view mode) override { return inner_->finish_welcome(mode); }
  std::optional<std::string> meta(std::string_view key) override { return inner_->meta(key); }
  Status set_meta(std::string_view key, std::string_view value) override {
    return inner_->set_meta(key, value);
  }
  Result<std::string> request_access(std::string_view key) override {
    return inner_->request_access(key);
  }
  Result<std::string> ask_again(std::string_view key, std::string_view bundle_id) override {
    return inner_->ask_again(key, bundle_id);
  }
  bool full_disk_access() override { return inner_->full_disk_access(); }
  Status set_full_disk_access(bool on) override { return inner_->set_full_disk_access(on); }
  Result<std::string> report() override { return inner_->report(); }
  Status snapshot() override { return inner_->snapshot(); }
  std::vector<Note> notes() override { return inner_->notes(); }
  std::int64_t last_scan_at() override { return inner_->last_scan_at(); }
  bool update_check_due() override { return inner_->update_check_due(); }
  Status note_update_check(const std::optional<std::string>& latest) override {
    return inner_->note_update_check(latest);
  }
  Result<bool> check_waiting() override { return inner_->check_waiting(); }
  std::vector<std::string> waiting_paths() override { return inner_->waiting_paths(); }

 private:
  const std::shared_ptr<CoreApi> inner_;
};

// The desktop as the GTK program is to the rules, with the loop thread in
// place of GTK's and the pages reduced to their get_view calls.
class LoopHost final : public Host {
 public:
  LoopHost(Loop& loop, int pages) : loop_(loop), pages_(pages) {}
  App* app = nullptr;
  std::atomic<long> changes{0};

  void emit(std::string_view event, std::string_view) override {
    // The program hops to the loop to hand every event to the pages.
    loop_.post("deliver " + std::string(event), [] {});
    if (event != "view-changed") return;
    ++changes;
    // Each page answers with get_view, which arrives on the loop as a
    // message of its own.
    for (int page = 0; page < pages_; ++page) get_view(page);
  }
  // A page's read of the view: one in flight; one more after it when asked
  // meanwhile.
  void get_view(int page) {
    {
      std::lock_guard lock(pages_mu_);
      Page& p = page_[page];
      if (p.in_flight) {
        p.again = true;
        return;
      }
      p.in_flight = true;
      ++in_flight;
    }
    loop_.post("get_view", [this, page] {
      invoke(*app, Call{"get_view", nlohmann::json::object(), "main"}, [this, page](Reply reply) {
        // The reply hops to the loop, where the page receives the text.
        loop_.post("reply get_view", [this, page, reply = std::move(reply)] {
          (void)reply;
          bool again = false;
          {
            std::lock_guard lock(pages_mu_);
            Page& p = page_[page];
            p.in_flight = false;
            again = p.again;
            p.again = false;
          }
          if (again) get_view(page);
          --in_flight;
        });
      });
    });
  }
  std::atomic<long> in_flight{0};  // pages whose read has not been delivered
  void set_tray_picture(TrayPicture) override { loop_.post("tray picture", [] {}); }
  // Threads that end (a page command's, the tray's) are counted while they
  // run, so the figures wait for the views they read; the workers never end.
  std::atomic<long> running{0};
  bool start_thread(std::string_view name, std::function<void()> body) override {
    const bool ends = name != "cleanup" && name != "freer";
    if (ends) ++running;
    std::thread([this, ends, body = std::move(body)] {
      body();
      if (ends) --running;
    }).detach();
    return true;
  }
  bool window_exists(std::string_view) override { return true; }
  bool window_visible(std::string_view) override { return false; }
  void show_window(std::string_view) override {}
  void hide_window(std::string_view) override {}
  Status build_main_window(std::string_view, int, bool) override { return Status::ok(); }
  void show_popover() override {}
  void quit() override {}
  Status window_set_size(std::string_view, double, double) override { return Status::ok(); }
  Status window_start_drag(std::string_view) override { return Status::ok(); }
  Status window_toggle_maximize(std::string_view) override { return Status::ok(); }
  Result<bool> login_item_enabled() override { return false; }
  Status set_login_item(bool) override { return Status::ok(); }
  void show_notification(std::string_view, std::string_view) override {}
  void reveal(std::string_view) override {}
  void open_address(std::string_view) override {}
  Result<std::string> fetch_latest() override {
    return Status(qv::Code::Other, "no network in a benchmark");
  }
  std::string downloads_folder() override { return "/nonexistent"; }
  void show_access_window(bool, std::string_view) override {}

 private:
  struct Page {
    bool in_flight = false;
    bool again = false;
  };
  Loop& loop_;
  const int pages_;
  std::mutex pages_mu_;
  std::vector<Page> page_ = std::vector<Page>(static_cast<std::size_t>(std::max(pages_, 1)));
};

// This process's resident set now and at its peak since the last reset, KiB.
std::pair<long, long> rss_kib() {
  std::ifstream in("/proc/self/status");
  long now = 0, peak = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) now = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) peak = std::atol(line.c_str() + 6);
  }
  return {now, peak};
}

class BenchSetup final : public SetupServices {
 public:
  std::shared_ptr<CountingCore> core;
  Result<std::shared_ptr<CoreApi>> open_core(const std::string& database_path) override {
    Result<std::shared_ptr<CoreApi>> real = open_engine_core(database_path);
    if (!real) return real.status();
    core = std::make_shared<CountingCore>(std::move(*real));
    return std::shared_ptr<CoreApi>(core);
  }
  Status build_popover() override { return Status::ok(); }
  Status build_menu() override { return Status::ok(); }
  Status build_tray_icon() override { return Status::ok(); }
  // No background loop (it would measure the disk and compose notes) and no
  // watch of the home folder: neither runs during a cleanup's few seconds.
  void start_background() override {}
  void start_watch(const std::optional<std::string>&) override {}
};

// A scan of `items` plan items of a busy developer's home; the first `real`
// are folders that exist (a few small files each), the rest exist only in
// the scan. Build output goes to the Trash; caches are moved to the staging
// folder and freed there, each a change of its own.
qv::model::Scan make_scan(const std::string& home, int items, int real, std::int64_t at) {
  static const char* const kKinds[] = {"build-output", "package-caches", "tool-caches",
                                       "app-caches"};
  qv::model::Scan scan;
  scan.at = at;
  scan.took_ms = 40'000;
  scan.disk = {1'000'000'000'000, 120'000'000'000, 4'000'000'000, 0};
  scan.full_disk_access = true;
  for (int i = 0; i < items; ++i) {
    qv::model::Item item;
    const std::string project = home + "/code/p" + std::to_string(i);
    item.path = project + "/node_modules";
    item.id = *item.path;
    item.project = project;
    item.command = qv::scan::rm_command(*item.path);
    item.label = "node_modules of p" + std::to_string(i);
    item.kind = kKinds[i % 4];
    item.replace = qv::model::Replace::Rebuild;
    item.back = "Comes back with npm install";
    item.bytes = 20'000'000 + static_cast<std::uint64_t>(i) * 1'001;
    item.frees = item.bytes;
    item.idle_days = 40.0 + i % 100;
    item.why = "Idle for 40 days";
    item.lane = i % 3 == 2 ? qv::model::Lane::Suggestion : qv::model::Lane::Planned;
    if (i < real) item.lane = qv::model::Lane::Planned;
    scan.items.push_back(std::move(item));
  }
  return scan;
}

void make_real_folder(const std::string& folder) {
  stdfs::create_directories(folder + "/pkg/lib");
  for (int f = 0; f < 8; ++f) {
    std::ofstream(folder + "/pkg/lib/f" + std::to_string(f) + ".js") << std::string(4096, 'x');
  }
}

int usage() {
  std::fputs(
      "usage: loop_bench [--items N] [--clean N] [--poll-ms N] [--pages N]\n"
      "       loop_bench --prepare HOME [--items N] [--clean N]\n",
      stderr);
  return 2;
}

// The database of one scan of `items` plan items, `clean` of them real
// folders, welcomed, with nothing left to agree to; the ids of those folders.
Result<std::vector<std::string>> prepare(const std::string& home, const std::string& database,
                                         int items, int clean) {
  const std::int64_t now = qv::engine::system_now_seconds();
  const qv::model::Scan scan = make_scan(home, items, clean, now - 600);
  std::vector<std::string> ids;
  for (int i = 0; i < clean; ++i) {
    ids.push_back(*scan.items[i].path);
    make_real_folder(ids.back());
  }
  auto db = qv::store::Store::open(database);
  if (!db) return db.status();
  std::vector<qv::store::ItemSize> sizes;
  for (const auto& item : scan.items) sizes.push_back({item.id, item.label, item.bytes});
  if (!db->save_scan(scan.at, scan.serialize(), sizes)) {
    return Status(qv::Code::Other, "saving the scan failed");
  }
  (void)db->set_meta("welcomed", "1");
  (void)db->set_meta("notice_agreed", qv::engine::kVersion);
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  int items = 50'000;
  int clean = 100;
  int poll_ms = 20'000;
  int pages = 2;
  std::string prepare_home;
  for (int i = 1; i + 1 < argc; i += 2) {
    const int value = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--prepare") == 0) {
      prepare_home = argv[i + 1];
    } else if (std::strcmp(argv[i], "--items") == 0) {
      items = value;
    } else if (std::strcmp(argv[i], "--clean") == 0) {
      clean = value;
    } else if (std::strcmp(argv[i], "--poll-ms") == 0) {
      poll_ms = value;
    } else if (std::strcmp(argv[i], "--pages") == 0) {
      pages = value;
    } else {
      return usage();
    }
  }
  if (items < 1 || clean < 1 || clean > items || poll_ms < 1 || pages < 0) return usage();
  if (!prepare_home.empty()) {
    Result<StartPaths> at = start_paths(prepare_home.c_str(), nullptr);
    if (!at) {
      std::fprintf(stderr, "loop_bench: %s\n", at.status().message().c_str());
      return 1;
    }
    stdfs::create_directories(at->data_folder);
    const auto ids = prepare(prepare_home, at->database, items, clean);
    if (!ids) {
      std::fprintf(stderr, "loop_bench: %s\n", ids.status().message().c_str());
      return 1;
    }
    for (const std::string& id : *ids) std::printf("%s\n", id.c_str());
    return 0;
  }

  std::string scratch = (stdfs::temp_directory_path() / "loop_bench.XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) {
    std::perror("loop_bench: mkdtemp");
    return 1;
  }
  const std::string home = scratch + "/home";
  const std::string data = scratch + "/data";
  stdfs::create_directories(home);
  stdfs::create_directories(scratch + "/no-tools");
  // The engine takes its folders and tools from the environment.
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("PATH", (scratch + "/no-tools").c_str(), 1);
  Result<StartPaths> paths = start_paths(home.c_str(), data.c_str());
  if (!paths) {
    std::fprintf(stderr, "loop_bench: %s\n", paths.status().message().c_str());
    return 1;
  }
  stdfs::create_directories(paths->data_folder);

  const auto prepared = prepare(home, paths->database, items, clean);
  if (!prepared) {
    std::fprintf(stderr, "loop_bench: %s\n", prepared.status().message().c_str());
    return 1;
  }
  const std::vector<std::string>& ids = *prepared;

  Loop loop;
  std::thread loop_thread([&loop] { loop.run(); });
  LoopHost host(loop, pages);
  App app(host);
  host.app = &app;
  BenchSetup services;
  Status started = Status::ok();
  loop.post("setup", [&] { started = setup(app, services, paths->database); });
  loop.drain();
  if (!started) {
    std::fprintf(stderr, "loop_bench: %s\n", started.message().c_str());
    return 1;
  }
  // Idle: set up, and the view read once by each page, as when the windows
  // have been opened on the plan.
  for (int page = 0; page < pages; ++page) host.get_view(page);
  while (host.in_flight.load() > 0 || host.running.load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  loop.drain();
  const long idle_kib = rss_kib().first;
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // VmHWM starts again from the resident set now
  }
  // Start-up's reads are not part of the cleanup.
  loop.reset_figures();
  services.core->views = 0;
  const std::uint64_t built_before = services.core->views_built();
  host.changes = 0;

  std::atomic<bool> done{false};
  std::thread heartbeat([&] {
    while (!done.load()) {
      loop.post("heartbeat", [] {});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::atomic<long> polls{0};
  std::thread poller([&] {
    auto next = Clock::now() + std::chrono::milliseconds(poll_ms);
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (Clock::now() < next) continue;
      next += std::chrono::milliseconds(poll_ms);
      ++polls;
      host.get_view(pages > 1 ? 1 : 0);  // the main window's page
    }
  });

  const Clock::time_point t0 = Clock::now();
  std::atomic<int> accepted{-1};
  nlohmann::json args = {{"ids", ids}, {"declinedKinds", nlohmann::json::array()}};
  loop.post("clean", [&] {
    invoke(app, Call{"clean", args, "main"}, [&](Reply reply) {
      // A slow command's reply hops back to the loop.
      loop.post("reply clean", [&, reply] {
        accepted = reply.ok ? static_cast<int>(nlohmann::json::parse(reply.text).size()) : 0;
        if (!reply.ok) std::fprintf(stderr, "loop_bench: clean: %s\n", reply.text.c_str());
      });
    });
  });
  // Until the reply came, every item was cleaned and freed, every view asked
  // for was read, and the loop has answered every page.
  while (accepted.load() < 0 || app.state().pending.load() > 0 || host.running.load() > 0 ||
         host.in_flight.load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The loop's last tasks may hand out more reads; wait for those too.
  loop.drain();
  while (host.running.load() > 0 || host.in_flight.load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  loop.drain();
  const long peak_kib = rss_kib().second;
  const double took_s = ms_between(t0, Clock::now()) / 1000;
  done = true;
  heartbeat.join();
  poller.join();
  loop.drain();
  const Loop::Figures f = loop.figures();
  const long reads = services.core->views.load();
  const long views = static_cast<long>(services.core->views_built() - built_before);
  const long changes = host.changes.load();

  long gone = 0;
  for (const std::string& id : ids) gone += !stdfs::exists(id);
  std::printf("items %d, cleaned %d of %d (%ld gone from disk), pages %d, cores %u, %.1f s\n",
              items, accepted.load(), clean, gone, pages, std::thread::hardware_concurrency(),
              took_s);
  std::printf(
      "longest stall %.1f ms (%s); get_view median %.1f ms; longest heartbeat wait %.1f ms; "
      "loop tasks %ld\n",
      f.longest_ms, f.longest_what.c_str(), f.get_view_median_ms, f.longest_wait_ms, f.tasks);
  // A timed re-read finds the view built for the last change, so every
  // build is one a change asked for.
  std::printf(
      "changes %ld, views built %ld (view reads %ld, timed re-reads %ld), views per change "
      "%.2f\n",
      changes, views, reads, polls.load(), changes ? static_cast<double>(views) / changes : 0.0);
  std::printf("memory: idle %.1f MiB, peak during the cleanup %.1f MiB, peak / idle %.2f\n",
              idle_kib / 1024.0, peak_kib / 1024.0,
              idle_kib ? static_cast<double>(peak_kib) / idle_kib : 0.0);
  std::fflush(stdout);

  std::error_code ec;
  stdfs::remove_all(scratch, ec);
  // The workers wait on their queues for the life of the process, as they do
  // in the program; leave without tearing the state down under them.
  loop.stop();
  loop_thread.join();
  std::_Exit(0);
}
