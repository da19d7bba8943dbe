// Times Engine::view and its JSON text on a database as a long-used install
// would hold it: a stored scan of 5,000 items (with the two earlier scans the
// growth figures compare against), a free-space snapshot every 15 minutes for
// 90 days, history events over the same 90 days, kept items, approvals in
// flight and ladder rows.
//
//   view_bench [--items N] [--repeat N] [--change row|sizes] [--dump FILE]
//
// --dump FILE writes get_view's reply after the timed calls to FILE, taken
// on a fixed clock and fixed disk figures with the scratch folder's name
// written as "SCRATCH", so that two builds' replies can be compared byte for
// byte (cmp): the same plan gives the same file.
//
// Every timed call meets the view as get_view meets it after a scan, an
// approval or a cleaned item: the database changed since the view was built
// (one row written before the call, not timed), so the engine builds the
// view again instead of answering from the one it keeps. The number of views
// built during the timed calls is printed beside them.
//
// --change says what that write is: "row" (the default) is one meta row
// through the engine's own connection, which leaves the saved item sizes as
// they were, so the view may take the growth of both windows over from the
// view before; "sizes" is another connection (as another process would)
// saving one item size, at a time long before both windows so that the view
// shows the same figures, and the growth must be read and computed again.
// Where the engine counts the growths it computed, that count is printed too.
//
// Prints the figures of the data, the views built during the timed calls,
// the milliseconds per reply (Engine::view_json, what get_view answers) as a
// median over the runs and its ratio to the 15 ms budget of one get_view;
// then the fastest reply, and the medians and fastest calls of the parts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "engine_internal.h"
#include "scan_rules.h"
#include "view.h"

namespace {

namespace stdfs = std::filesystem;
using qv::engine::Engine;

constexpr double kBudgetMs = 15.0;
constexpr std::int64_t kDay = 86'400;

int usage() {
  std::fputs("usage: view_bench [--items N] [--repeat N] [--change row|sizes] [--dump FILE]\n",
             stderr);
  return 2;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The scan of a busy developer's home: build output, caches of every kind,
// installers, a few tool items, in every lane.
qv::model::Scan make_scan(const std::string& home, int items, std::int64_t at, std::uint64_t grow) {
  static const char* const kKinds[] = {
      "build-output", "package-caches", "tool-caches", "app-caches",
      "installers",   "simulators",     "downloads",   "logs"};
  static const qv::model::Lane kLanes[] = {qv::model::Lane::Planned, qv::model::Lane::Planned,
                                           qv::model::Lane::Suggestion, qv::model::Lane::Map,
                                           qv::model::Lane::Active};
  qv::model::Scan scan;
  scan.at = at;
  scan.took_ms = 41'000;
  scan.disk = {1'000'000'000'000, 120'000'000'000, 4'000'000'000, 0};
  scan.full_disk_access = true;
  for (int i = 0; i < items; ++i) {
    qv::model::Item item;
    if (i % 250 == 249) {
      item.id = "docker:images-" + std::to_string(i);
      item.command = "docker image prune -a -f";
    } else {
      item.path = home + "/code/project-" + std::to_string(i / 10) + "/part-" +
                  std::to_string(i % 10) + "/node_modules";
      item.id = *item.path;
      item.command = qv::scan::rm_command(*item.path);
      item.project = home + "/code/project-" + std::to_string(i / 10);
    }
    item.label = "node_modules of project " + std::to_string(i / 10);
    item.kind = kKinds[i % 8];
    item.replace = static_cast<qv::model::Replace>(i % 4);
    item.back = "Comes back with npm install";
    item.bytes = 20'000'000 + static_cast<std::uint64_t>(i) * 1'000'003 + (i % 7 == 0 ? grow : 0);
    item.frees = item.bytes;
    item.idle_days = 3.0 + i % 200;
    item.why = "Idle for " + std::to_string(3 + i % 200) + " days";
    item.lane = kLanes[i % 5];
    if (i % 3 == 0) item.flags = {"uncommitted:3"};
    scan.items.push_back(std::move(item));
  }
  for (int i = 0; i < 40; ++i) {
    scan.media.push_back({home + "/Movies/clip-" + std::to_string(i) + ".mov", 900'000'000,
                          "Screen recording", "Named like a screen recording"});
  }
  for (int i = 0; i < 12; ++i) {
    scan.areas.push_back(
        {"Area " + std::to_string(i), home + "/area-" + std::to_string(i), 5'000'000'000});
  }
  return scan;
}

void save(qv::store::Store& db, const qv::model::Scan& scan) {
  std::vector<qv::store::ItemSize> sizes;
  for (const auto& item : scan.items) sizes.push_back({item.id, item.label, item.bytes});
  if (!db.save_scan(scan.at, scan.serialize(), sizes)) {
    std::fputs("view_bench: saving a scan failed\n", stderr);
    std::exit(1);
  }
}

// The real file system with disk figures that do not move, for --dump.
class FixedDisk final : public qv::fsx::Fs {
 public:
  qv::fsx::ListResult list_dir(const std::string& folder) override {
    return qv::fsx::Fs::real().list_dir(folder);
  }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> disk_space(const std::string&) override {
    return std::pair<std::uint64_t, std::uint64_t>{123'000'000'000, 1'000'000'000'000};
  }
};

// A fixed "now" for --dump: the data's times are counted back from it.
constexpr std::int64_t kDumpNow = 1'797'000'000;

}  // namespace

int main(int argc, char** argv) {
  int items = 5000;
  int repeat = 50;
  const char* dump = nullptr;
  bool change_sizes = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--items") == 0) {
      items = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--repeat") == 0) {
      repeat = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--dump") == 0) {
      dump = argv[i + 1];
    } else if (std::strcmp(argv[i], "--change") == 0) {
      if (std::strcmp(argv[i + 1], "sizes") == 0) {
        change_sizes = true;
      } else if (std::strcmp(argv[i + 1], "row") != 0) {
        return usage();
      }
    } else {
      return usage();
    }
  }
  if (items < 1 || repeat < 1) return usage();

  std::string scratch = (stdfs::temp_directory_path() / "view_bench.XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) {
    std::perror("view_bench: mkdtemp");
    return 1;
  }
  const std::string home = scratch + "/home";
  const std::string db_path = scratch + "/data/quorvane.db";
  stdfs::create_directories(home);

  const std::int64_t now = dump != nullptr ? kDumpNow : qv::engine::system_now_seconds();
  std::size_t snapshots = 0;
  std::size_t events = 0;
  {
    auto opened = qv::store::Store::open(db_path);
    if (!opened) {
      std::fprintf(stderr, "view_bench: %s\n", opened.status().message().c_str());
      return 1;
    }
    auto& db = *opened;
    // Three scans: a month ago, yesterday and now, so both growth windows
    // have sizes to compare against.
    save(db, make_scan(home, items, now - 31 * kDay, 0));
    save(db, make_scan(home, items, now - 2 * kDay, 0));
    const auto last = make_scan(home, items, now - 600, 150'000'000);
    save(db, last);
    for (std::int64_t at = now - 90 * kDay; at <= now; at += 900, ++snapshots) {
      (void)db.snapshot(at, 120'000'000'000 + static_cast<std::uint64_t>((now - at) / 10),
                        1'000'000'000'000);
    }
    const char* const kinds[] = {"cleared", "dryrun", "measured", "cleared"};
    for (std::int64_t at = now - 90 * kDay; at <= now; at += 3600, ++events) {
      (void)db.event(
          {at, kinds[events % 4], "Cleared node_modules of project", "Deleted", 300'000'000});
    }
    for (int i = 0; i < items; i += 50) (void)db.set_keep(last.items[i].id, true, now);
    for (int i = 7; i < items; i += 100) {
      const auto& item = last.items[i];
      (void)db.add_approval({item.id, item.label, item.kind, item.path, item.frees, 1, now},
                            "queued");
    }
    (void)db.set_ladder("build-output", 3, 9);
    (void)db.set_meta("no_commands", "1");
    (void)db.set_meta("no_double_counts", "1");
    // The user has looked at the plan of the last scan: every id, as
    // Engine::mark_seen stores them.
    std::string seen;
    for (const auto& item : last.items) {
      if (!seen.empty()) seen += '\n';
      seen += item.id;
    }
    (void)db.set_meta("seen_plan", seen);
  }

  qv::engine::Options options = qv::engine::options_from(home.c_str(), scratch.c_str());
  FixedDisk fixed_disk;
  if (dump != nullptr) {
    options.now_seconds = [now] { return now; };
    options.fs = &fixed_disk;
  }
  auto opened = Engine::open(db_path, std::move(options));
  if (!opened) {
    std::fprintf(stderr, "view_bench: %s\n", opened.status().message().c_str());
    return 1;
  }
  auto engine = *opened;
  // Opening dropped the queued approvals; queue them again so the section
  // "waiting" is not empty.
  {
    auto scan = engine->read_scan();
    auto db = engine->lock_store();
    for (int i = 7; i < items; i += 100) {
      const auto& item = (*scan)->items[i];
      (void)db->add_approval({item.id, item.label, item.kind, item.path, item.frees, 1, now},
                             "queued");
    }
  }

  // Warm-up: statement cache, page cache, catalog.
  std::size_t json_bytes = 0;
  for (int i = 0; i < 3; ++i) json_bytes = qv::engine::to_json(engine->view()).size();

  // For --change sizes: another connection to the same database.
  std::optional<qv::store::Store> other;
  if (change_sizes) {
    auto second = qv::store::Store::open(db_path);
    if (!second) {
      std::fprintf(stderr, "view_bench: %s\n", second.status().message().c_str());
      return 1;
    }
    other.emplace(std::move(second).value());
  }
  // The growths the engine computed, where it counts them (not every build
  // of this bench does).
  const auto growths_computed = [](const auto& e) -> long long {
    if constexpr (requires { e.growths_computed(); }) {
      return static_cast<long long>(e.growths_computed());
    } else {
      return -1;
    }
  };

  // get_view's reply is Engine::view_json: the view built again (its JSON
  // text written as part of the build) with the live part written in.
  std::vector<double> reply_ms;
  const std::uint64_t built_before = engine->views_built();
  const long long growths_before = growths_computed(*engine);
  for (int r = 0; r < repeat; ++r) {
    if (other) {
      // One item size saved by another connection, 300 days back: older
      // than the sizes either window compares against, so the figures stay,
      // and too old to be the newest scan, so the scan row goes again at once.
      const qv::store::ItemSize size{"view_bench:size", "view_bench", static_cast<std::uint64_t>(r)};
      if (!other->save_scan(now - 300 * kDay - r, "{}", {&size, 1})) return 1;
    } else {
      // One row: the store's state moves on, as it does with every change
      // the pages are told about. The view does not show this row.
      auto db = engine->lock_store();
      if (!db->set_meta("view_bench_change", std::to_string(r))) return 1;
    }
    const auto t0 = std::chrono::steady_clock::now();
    json_bytes = engine->view_json().size();
    const auto t1 = std::chrono::steady_clock::now();
    reply_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  const std::uint64_t built_timed = engine->views_built() - built_before;
  const long long growths_timed =
      growths_before < 0 ? -1 : growths_computed(*engine) - growths_before;

  // The parts, each timed alone the way the view calls it, one after the
  // other. (In the view, the store reads from "sizes read" to "history" run
  // on another thread while the plan, the map and the groups are composed.)
  std::vector<std::pair<const char*, std::vector<double>>> parts = {
      {"plan", {}},          {"map", {}},       {"groups", {}}, {"access", {}},
      {"sizes read x2", {}}, {"growth x2", {}}, {"history", {}}};
  for (int r = 0; r < repeat; ++r) {
    using ms = std::chrono::duration<double, std::milli>;
    auto t = std::chrono::steady_clock::now();
    const auto lap = [&t](std::vector<double>& into) {
      const auto now = std::chrono::steady_clock::now();
      into.push_back(ms(now - t).count());
      t = now;
    };
    const auto scan = engine->read_scan();
    auto plan = engine->plan(scan);
    lap(parts[0].second);
    (void)qv::engine::map_data(plan, (*scan)->areas, (*scan)->disk);
    lap(parts[1].second);
    qv::engine::internal::LadderSteps steps;
    {
      auto db = engine->lock_store();
      steps = qv::engine::internal::ladder_steps(db, engine->catalog(), (*scan)->items);
    }
    (void)qv::engine::internal::grouped_plan(*engine, std::move(plan), steps);
    lap(parts[2].second);
    (void)engine->access_view();
    lap(parts[3].second);
    {
      auto db = engine->lock_store();
      const auto ignore = [](std::string_view, std::int64_t) {};
      (void)db->each_size_before(now - kDay, ignore);
      (void)db->each_size_before(now - 30 * kDay, ignore);
      lap(parts[4].second);
      (void)qv::engine::growth(db, (*scan)->items, now - kDay);
      (void)qv::engine::growth(db, (*scan)->items, now - 30 * kDay);
      lap(parts[5].second);
      (void)qv::engine::thin_series(*db->snapshots_since(now - 30 * kDay));
      (void)db->events_since(now - 90 * kDay);
      lap(parts[6].second);
    }
  }

  if (dump != nullptr) {
    std::string text = engine->view_json();
    for (auto at = text.find(scratch); at != std::string::npos; at = text.find(scratch, at)) {
      text.replace(at, scratch.size(), "SCRATCH");
    }
    std::FILE* file = std::fopen(dump, "wb");
    if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size() ||
        std::fclose(file) != 0) {
      std::perror("view_bench: --dump");
      return 1;
    }
  }

  const auto view = engine->view();
  std::printf("items %d, snapshots %zu, events %zu, cores %u\n", items, snapshots, events,
              std::thread::hardware_concurrency());
  std::printf(
      "view: ready %llu items, your call %llu, waiting %llu, kept %zu, series %zu, "
      "events %zu, json %zu bytes\n",
      static_cast<unsigned long long>(view.ready.count),
      static_cast<unsigned long long>(view.your_call.count),
      static_cast<unsigned long long>(view.waiting.count), view.kept.size(),
      view.history.series.size(), view.history.events.size(), json_bytes);
  std::printf("change before each call: %s\n",
              change_sizes ? "an item size saved by another connection"
                           : "a meta row through the engine's connection");
  std::printf("views built in the %d timed calls: %llu\n", repeat,
              static_cast<unsigned long long>(built_timed));
  if (growths_timed >= 0) {
    std::printf("growths of both windows computed in them: %lld\n", growths_timed);
  }
  const double reply = median(reply_ms);
  std::printf("median of %d: get_view after a change %.2f ms = %.2f of the %.0f ms budget\n",
              repeat, reply, reply / kBudgetMs, kBudgetMs);
  // The fastest call: what a machine without other load gives.
  const auto best = [](const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
  };
  std::printf("best of %d: get_view after a change %.2f ms\n", repeat, best(reply_ms));
  std::printf("parts:");
  for (const auto& [name, times] : parts) std::printf(" %s %.2f ms;", name, median(times));
  std::printf("\nbest parts:");
  for (const auto& [name, times] : parts) std::printf(" %s %.2f ms;", name, best(times));
  std::printf("\n");

  engine.reset();
  std::error_code ec;
  stdfs::remove_all(scratch, ec);
  return 0;
}
