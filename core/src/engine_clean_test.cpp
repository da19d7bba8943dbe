// Cleaning one item and freeing staged data: every outcome with real files
// and fake tools, the records each one leaves in the store, failures of the
// store while recording, a crash between staging and freeing, and the whole
// road from a scan of a fixture home to freed bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "path_text.h"
#include "paths.h"
#include "remove.h"
#include "testing/remove_hostile.h"
#include "testing/road_fixture.h"
#include "testing/scan_fixture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "walk.h"

namespace qv::engine {
namespace {

namespace stdfs = std::filesystem;
using testing::RoadFixture;
using ::testing::StartsWith;

// Collects a tool's lines; the runner may call it from two threads at once.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  LineFn fn() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    };
  }
};

class CleanTest : public RoadFixture {};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- every outcome ----

TEST_F(CleanTest, EveryOutcomeWithItsReasonApprovalAndEvent) {
  // Items removed by path.
  const auto staged = path_item(".npm/_cacache", "package-caches", 5000);
  file(".npm/_cacache/index/a", 3000);
  file(".npm/_cacache/content/b", 9000);
  const auto needs_access = path_item("Downloads/old.dmg", "installers", 700, model::Replace::Gone);
  file("Downloads/old.dmg", 100);
  const auto gone = path_item(".cache/pip", "package-caches", 800);
  const auto repository = path_item("projects/app/target", "build-output", 900);
  file("projects/app/target/.git/HEAD", 10);
  const auto named_app = path_item(".gradle/caches", "package-caches", 1000);
  file(".gradle/caches/jar", 10);
  const auto unnamed_app = path_item(".gradle/wrapper/dists", "package-caches", 1100);
  file(".gradle/wrapper/dists/gradle.zip", 10);
  auto trashed = path_item(".android/avd/Pixel.avd", "vms", 1200, model::Replace::Download,
                           model::Lane::Suggestion);
  file(".android/avd/Pixel.avd/userdata.img", 4000);
  file(".android/avd/Pixel.ini", 0);
  std::ofstream(at(".android/avd/Pixel.ini"))
      << "avd.ini.encoding=UTF-8\npath=" << *trashed.path << "  \n";
  file(".android/avd/Other.ini", 0);
  std::ofstream(at(".android/avd/Other.ini")) << "path=" << at(".android/avd/Other.avd") << "\n";
  // Items removed by their tools.
  const auto measured = path_item(".local/share/containers/podman/machine", "vms", 1300,
                                  model::Replace::Download, model::Lane::Suggestion);
  file(".local/share/containers/podman/machine/vm.img", 6000);
  auto podman = measured;
  podman.command = "podman machine rm -f";
  const auto failed = tool_item("docker:images", "docker image prune -a -f", "docker");
  const auto killed = tool_item("docker:build-cache", "docker builder prune -a -f", "docker");
  const auto ran = tool_item("sim:unavailable", "xcrun simctl delete unavailable", "simulators");
  const auto no_start =
      tool_item("sim-runtime:A", "xcrun simctl runtime delete AAAA-1", "runtimes");
  const auto no_tool = tool_item("sim-runtime:B", "xcrun simctl runtime delete BBBB-2", "runtimes");
  const auto hand_off = tool_item(at("Library/Application Support/Steam/steamapps/common/Game"),
                                  "open steam://uninstall/570", "games");

  testing::write_tool(progs(), "docker",
                      "case \"$1\" in\n"
                      "image) echo 'Deleted Images:'; echo 'no space left' >&2; exit 1;;\n"
                      "builder) echo 'Reclaiming'; kill -9 $$;;\n"
                      "esac");
  testing::write_tool(progs(), "podman", "rm -rf '" + *measured.path + "'\necho removed");
  testing::write_tool(progs(), "xcrun", "printf 'one\\r\\n'\necho two >&2\nexit 0");
  testing::write_tool(progs(), "xdg-open", "echo \"$@\" > '" + progs() + "/opened'");
  running("/usr/bin/java -cp gradle.jar org.gradle.launcher.daemon.bootstrap.GradleDaemon 8.5");

  seed_scan({staged, needs_access, gone, repository, named_app, unnamed_app, trashed, podman,
             failed, killed, ran, no_start, no_tool, hand_off});
  auto options = road_options();
  // A place that blocks removal while its app runs but names no app.
  options.catalog = places::Catalog::load();
  for (auto& place : options.catalog->place) {
    if (place.path == "~/.gradle/wrapper/dists") place.busy_name.reset();
  }
  auto engine = open_road(std::move(options));
  ASSERT_TRUE(engine);

  std::vector<std::string> all;
  for (const auto& item : {staged, needs_access, gone, repository, named_app, unnamed_app, trashed,
                           podman, failed, killed, ran, no_start, no_tool, hand_off}) {
    all.push_back(item.id);
  }
  auto accepted = engine->start_cleanup(all, {});
  ASSERT_TRUE(accepted) << accepted.status().message();
  ASSERT_EQ(accepted->size(), all.size()) << "every item was on offer";

  struct Row {
    std::string name;
    std::string id;
    model::How how;
    bool ok;
    std::string reason;  // a prefix
    const char* state;   // the approval afterwards
    const char* detail;  // of the "cleared" event; null: none
    std::function<void()> before = [] {};
  };
  const std::vector<Row> rows = {
      {"not in the plan", "nowhere", model::How::None, false, "It's no longer in the plan", nullptr,
       nullptr},
      {"access needed", needs_access.id, model::How::Trash, false,
       "Quorvane needs access to that folder first", "dropped", nullptr},
      {"already gone", gone.id, model::How::Delete, false, "It was already gone", "dropped",
       nullptr},
      {"git repository", repository.id, model::How::Trash, false, "It holds a git repository",
       "dropped", nullptr},
      {"named app running", named_app.id, model::How::Delete, false,
       "A Gradle daemon is running, so it stays for now", "dropped", nullptr},
      {"unnamed app running", unnamed_app.id, model::How::Delete, false,
       "Its app is running, so it stays for now", "dropped", nullptr},
      {"staged", staged.id, model::How::Delete, true, "", "done", "Deleted"},
      {"trash", trashed.id, model::How::Trash, true, "", "done", "Moved to the Trash"},
      {"tool measured", podman.id, model::How::Tool, true, "", "done", "Ran podman machine rm -f"},
      {"tool failed", failed.id, model::How::Tool, false, "It stopped with an error", "dropped",
       nullptr},
      {"tool killed", killed.id, model::How::Tool, false, "It stopped with an error", "dropped",
       nullptr},
      {"tool ran", ran.id, model::How::Tool, true, "", "done",
       "Ran xcrun simctl delete unavailable"},
      {"tool cannot start", no_start.id, model::How::Tool, false, "It couldn't start: ", "dropped",
       nullptr,
       [&] {
         std::ofstream(progs() + "/xcrun", std::ios::trunc) << "#!/nonexistent/interpreter\n";
       }},
      // A tool that went missing after the approval leaves nothing to remove it
      // by, so the plan no longer offers the item.
      {"tool missing", no_tool.id, model::How::None, false, "It's no longer in the plan", "queued",
       nullptr, [&] { ::chmod((progs() + "/xcrun").c_str(), 0644); }},
      {"hand-off", hand_off.id, model::How::Tool, true, "", "waiting", nullptr},
  };

  const std::uint64_t podman_bytes = allocated(*measured.path);
  ASSERT_GT(podman_bytes, 0u);
  std::map<std::string, CleanOutcome> outcomes;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.before();
    Lines lines;
    const CleanOutcome out = engine->clean_one(row.id, lines.fn());
    EXPECT_EQ(out.id, row.id);
    EXPECT_EQ(out.how, row.how);
    EXPECT_EQ(out.ok, row.ok);
    if (row.reason.empty()) {
      EXPECT_EQ(out.reason, "");
    } else {
      EXPECT_THAT(out.reason, StartsWith(row.reason));
    }
    EXPECT_EQ(query("SELECT state FROM approvals WHERE id = ?1", row.id),
              row.state ? std::optional<std::string>(row.state) : std::nullopt);
    if (row.detail) {
      EXPECT_EQ(query("SELECT detail FROM events WHERE kind = 'cleared' AND rowid = ?1",
                      std::to_string(out.event_row.value_or(-1))),
                row.detail);
    } else {
      EXPECT_FALSE(out.event_row);
    }
    EXPECT_EQ(out.freeing, row.name == "staged");
    EXPECT_EQ(out.handed_off, row.name == "hand-off");
    {
      // The callback sees exactly the lines the outcome keeps; a removal by
      // path produces none.
      std::lock_guard lock(lines.mu);
      std::multiset<std::string> kept;
      std::istringstream text(out.output);
      for (std::string line; std::getline(text, line);) kept.insert(line);
      EXPECT_EQ(std::multiset<std::string>(lines.lines.begin(), lines.lines.end()), kept);
    }
    outcomes[row.name] = out;
  }

  // What each removal did on disk and recorded.
  EXPECT_TRUE(stdfs::exists(*needs_access.path));
  EXPECT_TRUE(stdfs::exists(*repository.path));
  EXPECT_TRUE(stdfs::exists(*named_app.path));
  EXPECT_FALSE(stdfs::exists(*staged.path));
  EXPECT_FALSE(stdfs::exists(*trashed.path));
  EXPECT_TRUE(stdfs::exists(trash() + "/files/Pixel.avd/userdata.img"));
  EXPECT_TRUE(stdfs::exists(trash() + "/files/Pixel.ini")) << "its companion went with it";
  EXPECT_TRUE(stdfs::exists(at(".android/avd/Other.ini"))) << "another device's file stays";
  EXPECT_FALSE(stdfs::exists(*measured.path));
  // The uninstaller runs detached and may write a moment later: the shell
  // makes the file before echo writes its line into it.
  for (int i = 0; i < 250 && !read_all(progs() + "/opened").ends_with('\n'); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(read_all(progs() + "/opened"), "steam://uninstall/570\n");

  const auto& staged_out = outcomes["staged"];
  ASSERT_TRUE(staged_out.staged_path);
  EXPECT_EQ(stdfs::path(*staged_out.staged_path).parent_path(), engine->staging_folder());
  EXPECT_TRUE(stdfs::exists(*staged_out.staged_path + "/content/b"));
  EXPECT_EQ(staged_out.freed, 0u);
  EXPECT_EQ(outcomes["trash"].freed, 0u);
  EXPECT_EQ(outcomes["tool measured"].freed, podman_bytes) << "measured: the size it had";
  EXPECT_EQ(outcomes["tool measured"].output, "removed");
  // The two streams interleave by arrival.
  EXPECT_THAT(outcomes["tool failed"].output,
              ::testing::AnyOf("Deleted Images:\nno space left", "no space left\nDeleted Images:"));
  EXPECT_EQ(outcomes["tool killed"].output, "Reclaiming");
  EXPECT_EQ(outcomes["hand-off"].output, "");
  EXPECT_THAT(outcomes["tool ran"].output, ::testing::AnyOf("one\ntwo", "two\none"));
  EXPECT_EQ(count("SELECT bytes FROM events WHERE detail = 'Deleted'"), "5000")
      << "a staged item's expected bytes until it is freed";
  EXPECT_EQ(count("SELECT bytes FROM events WHERE detail = 'Moved to the Trash'"), "1200");
  EXPECT_EQ(count("SELECT bytes FROM events WHERE detail = 'Ran podman machine rm -f'"),
            std::to_string(podman_bytes));
  EXPECT_EQ(count("SELECT label FROM events WHERE detail = 'Moved to the Trash'"),
            "Cleared Label of .android/avd/Pixel.avd");
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), "4");
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM events WHERE kind = 'cleared' AND at = ?1", std::to_string(kNow)),
      "4");

  // The hand-off waits in the plan; everything dropped is offered again.
  const auto reader = engine->read_scan();
  for (const auto& item : engine->plan(reader)) {
    if (item.id == hand_off.id) {
      EXPECT_TRUE(item.waiting);
    }
    if (item.id == named_app.id) {
      EXPECT_FALSE(item.waiting);
    }
    EXPECT_NE(item.id, staged.id) << "cleared since the scan";
  }
}

// A game handed to its store's uninstaller waits, across a restart, until the
// disk shows it gone or shrunk below a fifth; then it is done with its event.
// "Stop waiting" drops it and offers it again.
TEST_F(CleanTest, AGameHandedToItsStoreWaitsUntilItIsGone) {
  const std::vector<std::string> names = {"Gone", "Shrunk", "Restarted", "Cancelled"};
  std::vector<model::Item> games;
  std::map<std::string, model::Item> game;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string rel = ".local/share/Steam/steamapps/common/" + names[i];
    file(rel + "/data.pak", 40'000);
    file(rel + "/saves/slot", 2'000);
    auto item = tool_item(at(rel), "open steam://uninstall/" + std::to_string(100 + i), "games",
                          allocated(at(rel)));
    item.path = item.id;
    games.push_back(item);
    game[names[i]] = item;
  }
  testing::write_tool(progs(), "xdg-open", "echo \"$@\" >> '" + progs() + "/opened'");
  seed_scan(games);
  auto engine = open_road();
  ASSERT_TRUE(engine);
  std::vector<std::string> ids;
  for (const auto& item : games) ids.push_back(item.id);
  const auto accepted = engine->start_cleanup(ids, {});
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->size(), games.size());

  const auto waiting_in_plan = [&](const std::string& id) {
    const auto reader = engine->read_scan();
    for (const auto& item : engine->plan(reader)) {
      if (item.id == id) return std::optional<bool>(item.waiting);
    }
    return std::optional<bool>();
  };
  const auto cleared = [&] {
    return count("SELECT COUNT(*) FROM events WHERE kind = 'cleared' AND "
                 "detail = 'Finished outside Quorvane'");
  };
  for (const auto& item : games) {
    SCOPED_TRACE(item.id);
    const CleanOutcome out = engine->clean_one(item.id, {});
    EXPECT_TRUE(out.ok) << out.reason;
    EXPECT_TRUE(out.handed_off);
    EXPECT_FALSE(out.event_row);
    EXPECT_EQ(state_of(item.id), "waiting");
    EXPECT_EQ(waiting_in_plan(item.id), true);
  }
  auto checked = engine->check_waiting();
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, 0u) << "every game is still there";
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), "0");

  // Steam removes one, leaves only the saves of another; the user stops
  // waiting on a third.
  stdfs::remove_all(*game["Gone"].path);
  stdfs::remove(*game["Shrunk"].path + "/data.pak");
  ASSERT_TRUE(engine->cancel_waiting(game["Cancelled"].id));
  checked = engine->check_waiting();
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, 2u);
  EXPECT_EQ(state_of(game["Gone"].id), "done");
  EXPECT_EQ(state_of(game["Shrunk"].id), "done");
  EXPECT_EQ(state_of(game["Restarted"].id), "waiting");
  EXPECT_EQ(state_of(game["Cancelled"].id), "dropped");
  EXPECT_EQ(cleared(), "2");
  EXPECT_EQ(count("SELECT bytes FROM events WHERE label = ?1", "Cleared " + game["Gone"].label),
            std::to_string(game["Gone"].frees));

  // A restart keeps the wait; the game is not offered again meanwhile.
  engine.reset();
  engine = open_road();
  ASSERT_TRUE(engine);
  EXPECT_EQ(state_of(game["Restarted"].id), "waiting");
  EXPECT_EQ(waiting_in_plan(game["Restarted"].id), true);
  const auto offered = engine->start_cleanup({game["Restarted"].id}, {});
  ASSERT_TRUE(offered);
  EXPECT_TRUE(offered->empty());
  stdfs::remove_all(*game["Restarted"].path);
  checked = engine->check_waiting();
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, 1u);
  EXPECT_EQ(state_of(game["Restarted"].id), "done");
  EXPECT_EQ(cleared(), "3");

  // The cancelled one stayed, is offered again and recorded nothing.
  EXPECT_TRUE(stdfs::exists(*game["Cancelled"].path + "/data.pak"));
  EXPECT_EQ(waiting_in_plan(game["Cancelled"].id), false);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE label = ?1",
                  "Cleared " + game["Cancelled"].label),
            "0");
  for (int i = 0; i < 250 && read_all(progs() + "/opened").size() < 4 * 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Detached, they may write in any order.
  std::set<std::string> opened;
  std::istringstream lines(read_all(progs() + "/opened"));
  for (std::string line; std::getline(lines, line);) opened.insert(line);
  EXPECT_EQ(opened, (std::set<std::string>{"steam://uninstall/100", "steam://uninstall/101",
                                           "steam://uninstall/102", "steam://uninstall/103"}));
}

TEST_F(CleanTest, BeforeAnyScanNothingIsInThePlan) {
  auto engine = open_road();
  ASSERT_TRUE(engine);
  const CleanOutcome out = engine->clean_one(at("x/y"), {});
  EXPECT_EQ(
      out, (CleanOutcome{at("x/y"), model::How::None, false, 0, false, "It's no longer in the plan",
                         "", false, std::nullopt, std::nullopt}));
}

TEST_F(CleanTest, ItemsOfTheMapAndKeptLanesAreNotInThePlan) {
  file("a/map/f", 10);
  file("a/kept/f", 10);
  seed_scan({path_item("a/map", "build-output", 1, model::Replace::Rebuild, model::Lane::Map),
             path_item("a/kept", "build-output", 1)});
  auto engine = open_road();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->keep(at("a/kept"), true));
  for (const auto* rel : {"a/map", "a/kept"}) {
    EXPECT_EQ(engine->clean_one(at(rel), {}).reason, "It's no longer in the plan") << rel;
    EXPECT_TRUE(stdfs::exists(at(rel)));
  }
}

// "Stop waiting" on an item still in the cleanup queue (a long tool run ahead
// of it) takes it out of the cleanup: when the worker reaches it, it is left
// where it is and its approval stays dropped.
TEST_F(CleanTest, AnItemCancelledWhileQueuedIsNotRemoved) {
  const auto item = path_item(".npm/_cacache", "package-caches", 5000);
  file(".npm/_cacache/a", 3000);
  seed_scan({item});
  auto engine = open_road();
  ASSERT_TRUE(engine);
  ASSERT_EQ(engine->start_cleanup({item.id}, {})->size(), 1u);
  ASSERT_TRUE(engine->cancel_waiting(item.id));
  const CleanOutcome out = engine->clean_one(item.id, {});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.reason, "It's no longer in the plan");
  EXPECT_TRUE(stdfs::exists(*item.path));
  EXPECT_EQ(state_of(item.id), "dropped");
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), "0");
}

// A removal tool that hangs (a prune that never ends) is stopped, with what it
// started, once it has printed nothing for its idle limit, or once it has run
// for its whole-run limit however much it prints; the cleanup reports it as the
// tool's failure and the next item can go.
TEST_F(CleanTest, AToolThatHangsIsStoppedAtItsLimits) {
  struct Case {
    const char* name;
    const char* id;
    const char* command;
    const char* script;  // after the grandchild is started
    std::optional<std::chrono::milliseconds> whole;
    const char* reason;
  };
  const Case cases[] = {
      {"silent", "docker:images", "docker image prune -a -f",
       "echo 'Reclaiming space'\nexec sleep 300", std::nullopt,
       "It printed nothing for too long, so it was stopped"},
      {"printing forever", "docker:builder", "docker builder prune -a -f",
       "while :; do echo 'Reclaiming space'; sleep 0.1; done", std::chrono::seconds(2),
       "It ran for too long, so it was stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto item = tool_item(c.id, c.command, "docker");
    testing::write_tool(progs(), "docker",
                        "sleep 300 & echo $! > '" + progs() + "/grandchild'\n" + c.script);
    seed_scan({item});
    auto options = road_options();
    options.programs.tool_limits.idle = std::chrono::seconds(1);
    options.programs.tool_limits.whole = c.whole;
    auto engine = open_road(std::move(options));
    ASSERT_TRUE(engine);
    ASSERT_EQ(engine->start_cleanup({item.id}, {})->size(), 1u);
    const CleanOutcome out = engine->clean_one(item.id, {});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.reason, c.reason);
    EXPECT_THAT(out.output, StartsWith("Reclaiming space"));
    EXPECT_EQ(state_of(item.id), "dropped");
    EXPECT_EQ(count("SELECT COUNT(*) FROM events"), "0");
    const int grandchild = testing::pid_in(progs() + "/grandchild");
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(testing::wait_ended(grandchild)) << "the tool's child was ended with it";
  }
}

// Staging moves an item within one file system; across two, the item is
// deleted where it lies and the bytes are counted at once.
TEST_F(CleanTest, AnItemOnAnotherDiskThanTheStagingFolderIsWipedInPlace) {
  struct stat shm {
  }, home_st{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(home().c_str(), &home_st) != 0 ||
      shm.st_dev == home_st.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on another file system than the temporary folder";
  }
  char pattern[] = "/dev/shm/qv-road-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string other = pattern;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { stdfs::remove_all(dir); }
  } cleanup{other};

  const auto item = path_item(".npm/_cacache", "package-caches", 5);
  file(".npm/_cacache/a", 5000);
  file(".npm/_cacache/sub/b", 7000);
  const std::uint64_t bytes = allocated(*item.path);
  seed_scan({item});
  stdfs::copy_file(db_path(), other + "/quorvane.db");
  auto opened = Engine::open(other + "/quorvane.db", road_options());
  ASSERT_TRUE(opened) << opened.status().message();
  auto engine = *opened;
  ASSERT_TRUE(engine->start_cleanup({item.id}, {}));

  const CleanOutcome out = engine->clean_one(item.id, {});
  EXPECT_TRUE(out.ok) << out.reason;
  EXPECT_FALSE(out.freeing);
  EXPECT_FALSE(out.staged_path);
  EXPECT_EQ(out.freed, bytes);
  EXPECT_FALSE(stdfs::exists(*item.path));
  EXPECT_TRUE(engine->staged().empty());
  auto db = engine->lock_store();
  auto events = db->events_since(0);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].detail, "Deleted");
  EXPECT_EQ((*events)[0].bytes, static_cast<std::int64_t>(bytes)) << "the counted bytes";
}

// A disk mounted inside an approved folder stays where the user put it, and
// so does the folder, whether it would be deleted or go to the Trash: either
// move would carry the mount along.
TEST_F(CleanTest, AFolderWithADiskMountedInsideStays) {
  const auto deleted = path_item(".cache/pip", "package-caches", 5000);
  const auto trashed = path_item(".cache/old-tool", "package-caches", 5000, model::Replace::Gone);
  file(".cache/pip/a", 5000);
  file(".cache/old-tool/a", 5000);
  stdfs::create_directories(at(".cache/pip/http/mnt"));
  stdfs::create_directories(at(".cache/old-tool/mnt"));
  const std::string outside = tmp_.path() + "/outside";
  testing::put_file(outside + "/precious", 10);
  seed_scan({deleted, trashed});

  const testing::ChildResult r = testing::in_child([&]() -> std::string {
    if (auto why = testing::enter_mount_namespace(); !why.empty()) return testing::kSkip + why;
    for (const std::string& point : {at(".cache/pip/http/mnt"), at(".cache/old-tool/mnt")}) {
      if (::mount(outside.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return std::string(testing::kSkip) + "cannot bind-mount: " + std::strerror(errno);
      }
    }
    auto opened = Engine::open(db_path(), road_options());
    if (!opened) return "open: " + opened.status().message();
    auto engine = *opened;
    auto order = engine->start_cleanup({deleted.id, trashed.id}, {});
    if (!order || order->size() != 2) return "not approved";
    std::string failures;
    for (const auto* item : {&deleted, &trashed}) {
      const CleanOutcome out = engine->clean_one(item->id, {});
      if (out.how != (item == &deleted ? model::How::Delete : model::How::Trash)) {
        failures += item->id + ": not the method meant\n";
      }
      if (out.ok || out.reason != "Another disk is mounted inside it") {
        failures += item->id + ": " + (out.ok ? "removed" : out.reason) + "\n";
      }
      if (!stdfs::exists(*item->path + "/a")) failures += item->id + ": moved\n";
    }
    if (!engine->staged().empty()) failures += "something was staged\n";
    if (!testing::present(outside + "/precious")) failures += "the other disk lost a file\n";
    return failures;
  });
  if (r.skipped) GTEST_SKIP() << "mount namespaces unavailable: " << r.message;
  EXPECT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(state_of(deleted.id), "dropped");
  EXPECT_EQ(state_of(trashed.id), "dropped");
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), "0");
  EXPECT_TRUE(!stdfs::exists(trash() + "/files") || stdfs::is_empty(trash() + "/files"));
}

// Only "on another disk" may turn a move into a wipe in place: whatever else
// stopped the move could make the wipe go wrong too. A link in place of the
// staging folder is such a failure: nothing goes where it points, which the
// freeing never reaches.
TEST_F(CleanTest, AnyOtherStagingFailureLeavesTheItem) {
  const std::string elsewhere = tmp_.path() + "/elsewhere";
  struct Case {
    const char* name;
    const char* rel;
    std::function<void(const std::string& staging)> spoil;
  };
  const Case cases[] = {
      {"a file in its place", ".npm/_cacache",
       [](const std::string& staging) { std::ofstream(staging) << "not a folder"; }},
      {"a link in its place", ".cache/pip",
       [&](const std::string& staging) {
         stdfs::create_directories(elsewhere);
         stdfs::create_directory_symlink(elsewhere, staging);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto item = path_item(c.rel, "package-caches", 5);
    file(std::string(c.rel) + "/a", 5000);
    seed_scan({item});
    auto engine = open_road();
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->start_cleanup({item.id}, {}));
    stdfs::remove_all(engine->staging_folder());
    c.spoil(engine->staging_folder());

    const CleanOutcome out = engine->clean_one(item.id, {});
    EXPECT_FALSE(out.ok);
    EXPECT_THAT(out.reason, StartsWith("It couldn't be deleted: "));
    EXPECT_EQ(out.freed, 0u);
    EXPECT_FALSE(out.staged_path);
    EXPECT_TRUE(stdfs::exists(at(std::string(c.rel) + "/a")));
    EXPECT_EQ(state_of(item.id), "dropped");
    EXPECT_EQ(count("SELECT COUNT(*) FROM events"), "0");
    stdfs::remove_all(engine->staging_folder());
  }
  EXPECT_TRUE(stdfs::is_empty(elsewhere)) << "nothing was moved through the link";
}

// Whichever of the two writes fails, the item is gone all the same: the
// outcome stays ok and standard error gets one line. The two land together or
// not at all: no event without a closed approval, and no approval closed as
// "done" without its event.
TEST_F(CleanTest, AStoreFailingWhileRecordingKeepsTheOutcome) {
  const auto no_event = path_item(".npm/_cacache", "package-caches", 5);
  file(".npm/_cacache/a", 5000);
  const auto no_close = path_item(".cache/pip", "package-caches", 6);
  file(".cache/pip/a", 5000);
  const auto next = path_item(".cache/yarn", "package-caches", 7);
  file(".cache/yarn/a", 5000);
  seed_scan({no_event, no_close, next});
  auto engine = open_road();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->start_cleanup({no_event.id, no_close.id, next.id}, {}));

  struct Case {
    const model::Item& item;
    const char* trigger;
    const char* state;  // of the approval afterwards
  } cases[] = {
      {no_event,
       "CREATE TRIGGER fail BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'disk full'); END;",
       "queued"},
      {no_close,
       "CREATE TRIGGER fail BEFORE UPDATE ON approvals BEGIN SELECT RAISE(ABORT, 'disk full'); "
       "END;",
       "queued"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger);
    sql(c.trigger);
    ::testing::internal::CaptureStderr();
    const CleanOutcome out = engine->clean_one(c.item.id, {});
    const std::string err = ::testing::internal::GetCapturedStderr();
    sql("DROP TRIGGER fail;");
    EXPECT_TRUE(out.ok);
    EXPECT_TRUE(out.freeing);
    EXPECT_FALSE(out.event_row);
    EXPECT_THAT(err, StartsWith("couldn't record a cleanup: "));
    EXPECT_THAT(err, ::testing::HasSubstr("disk full"));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(state_of(c.item.id), c.state);
    EXPECT_EQ(count("SELECT COUNT(*) FROM events"), "0");

    // Freed without an event row, its size is recorded nowhere.
    ASSERT_TRUE(out.staged_path);
    EXPECT_GT(engine->free_staged(*out.staged_path, out.event_row, {}), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM events"), "0");

    // The cleanup stops there: the next item stays, with the reason, until
    // the user asks again.
    const CleanOutcome stopped = engine->clean_one(next.id, {});
    EXPECT_FALSE(stopped.ok);
    EXPECT_THAT(stopped.reason,
                StartsWith("The cleanup stopped because Quorvane couldn't write its history: "));
    EXPECT_THAT(stopped.reason, ::testing::HasSubstr("disk full"));
    EXPECT_TRUE(stdfs::exists(*next.path));
    EXPECT_EQ(state_of(next.id), "dropped");
    const auto again = engine->start_cleanup({next.id}, {});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, std::vector<std::string>{next.id});
  }

  // The next opening records both from their intents, and only them.
  engine.reset();
  engine = open_road();
  ASSERT_TRUE(engine);
  for (const auto& c : cases) {
    EXPECT_EQ(state_of(c.item.id), "done");
    EXPECT_EQ(count("SELECT detail || ' ' || bytes FROM events WHERE label = ?1",
                    "Cleared " + c.item.label),
              "Deleted " + std::to_string(c.item.frees));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), "2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM intents"), "0");
  EXPECT_TRUE(stdfs::exists(*next.path));
}

// Two cleanups of the same item (two programs on one database, or a queue
// holding the id twice): the one that finds it gone must not turn the first
// one's "done" into "dropped", nor record a second event.
TEST_F(CleanTest, ASecondCleanupOfTheSameItemLeavesTheFirstOnesDone) {
  const auto item = path_item(".gradle/caches", "package-caches", 5000);
  file(".gradle/caches/jar", 9000);
  // The first look at the process list (the second cleanup's busy check)
  // waits until the test lets it go; later looks answer at once.
  testing::write_tool(progs(), "ps",
                      "if mkdir '" + progs() + "/first' 2>/dev/null; then\n"
                      "  while [ ! -e '" + progs() + "/go' ]; do sleep 0.01; done\n"
                      "fi\necho 'ps -axo args='");
  seed_scan({item});
  auto options = road_options();
  options.programs.ps_limit = std::chrono::minutes(5);  // the held look is not cut short
  auto first = open_road(options);
  auto second = open_road(options);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->start_cleanup({item.id}, {}));

  CleanOutcome late;
  std::thread other([&] { late = second->clean_one(item.id, {}); });
  while (!stdfs::exists(progs() + "/first")) std::this_thread::yield();
  const CleanOutcome done = first->clean_one(item.id, {});
  std::ofstream(progs() + "/go") << "";
  other.join();

  ASSERT_TRUE(done.ok) << done.reason;
  EXPECT_FALSE(late.ok);
  EXPECT_FALSE(late.reason.empty());
  EXPECT_EQ(state_of(item.id), "done");
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), "1");
}

// ~/.cache linked to another disk: removal refuses what lies behind the link,
// so the plan shows such an item on the map with that reason instead of
// offering it forever.
TEST_F(CleanTest, AnItemBehindALinkIsShownOnTheMapNotOffered) {
  const std::string elsewhere = tmp_.path() + "/other-disk/cache";
  stdfs::create_directories(elsewhere + "/pip");
  stdfs::create_symlink(elsewhere, at(".cache"));
  const auto allocate = [](const std::string& path) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::posix_fallocate(fd, 0, 25'000'000), 0) << path;
    ::close(fd);
  };
  allocate(elsewhere + "/pip/wheels");
  allocate(at(".npm/_cacache/content"));
  clock_ = system_now_seconds() + 60 * 86400;  // both long unused

  auto engine = open_road();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->scan_now());
  std::optional<model::Item> linked, plain;
  {
    const auto reader = engine->read_scan();
    for (auto& item : engine->plan(reader)) {
      if (item.id == at(".cache/pip")) linked = item;
      if (item.id == at(".npm/_cacache")) plain = item;
    }
  }
  ASSERT_TRUE(plain && linked);
  EXPECT_EQ(plain->lane, model::Lane::Planned) << plain->why;
  EXPECT_EQ(linked->lane, model::Lane::Map);
  EXPECT_THAT(linked->why, StartsWith(std::string(remove::kBehindLink)));
  const auto accepted = engine->start_cleanup({linked->id, plain->id}, {});
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*accepted, std::vector<std::string>{plain->id});
}

// What a process that ended between a move and its record left: the next
// opening looks where each item is. The same entry still in place was not
// moved; anything else (moved aside, gone, or a new entry made in its place
// since) was, and is recorded once.
TEST_F(CleanTest, AnOpeningSettlesTheRemovalsLeftUnrecorded) {
  struct Row {
    std::string name;
    std::function<void(const std::string& path)> after_intent;
    const char* approval;  // before opening
    const char* state;     // after
    int events;
  };
  const std::vector<Row> rows = {
      {"still in place", [](const std::string&) {}, "queued", "dropped", 0},
      {"moved aside",
       [&](const std::string& path) {
         stdfs::create_directories(trash() + "/files");
         stdfs::rename(path, trash() + "/files/moved");
       },
       "queued", "done", 1},
      {"gone", [](const std::string& path) { stdfs::remove_all(path); }, "queued", "done", 1},
      {"made again since",
       [](const std::string& path) {
         stdfs::rename(path, path + ".old");
         stdfs::create_directories(path);
       },
       "queued", "done", 1},
      {"recorded already", [](const std::string& path) { stdfs::remove_all(path); }, "done",
       "done", 0},
  };
  {
    auto db = seed();
    for (const auto& row : rows) {
      const std::string path = file(row.name + "/cache/a", 5000);
      const std::string item = stdfs::path(path).parent_path();
      struct stat st {};
      ASSERT_EQ(::lstat(item.c_str(), &st), 0);
      ASSERT_TRUE(db.add_approval({item, row.name, "package-caches", item, 7000, 0, kNow},
                                  row.approval));
      ASSERT_TRUE(db.add_intent({item, row.name, item, "Deleted", 7000,
                                 static_cast<std::uint64_t>(st.st_dev),
                                 static_cast<std::uint64_t>(st.st_ino)}));
      row.after_intent(item);
    }
  }
  auto engine = open_road();
  ASSERT_TRUE(engine);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string item = at(row.name + "/cache");
    EXPECT_EQ(state_of(item), row.state);
    EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE label = ?1", "Cleared " + row.name),
              std::to_string(row.events));
    if (row.events > 0) {
      EXPECT_EQ(count("SELECT detail || ' ' || bytes || ' ' || at FROM events WHERE label = ?1",
                      "Cleared " + row.name),
                "Deleted 7000 " + std::to_string(kNow));
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM intents"), "0");
}

// ---- killed mid-cleanup ----

// Run as a child of the kill test only: cleans every item of the stored scan
// of the database named in the environment, then frees what it staged.
TEST(CleanKillChild, CleansEveryItemWhenAsked) {
  const char* db = std::getenv("QV_KILL_CHILD_DB");
  const char* home = std::getenv("QV_KILL_CHILD_HOME");
  const char* ready = std::getenv("QV_KILL_CHILD_READY");
  const char* id_lines = std::getenv("QV_KILL_CHILD_IDS");
  if (!db || !home || !ready || !id_lines) GTEST_SKIP() << "runs only as the kill test's child";
  Options o;
  o.home = home;
  o.data_folder = stdfs::path(db).parent_path();
  o.trash = std::string(home) + "/.local/share/Trash";
  o.tools.search_path = "/nonexistent";
  o.programs.ps = "";
  o.programs.proc.clear();
  auto opened = Engine::open(db, o);
  ASSERT_TRUE(opened) << opened.status().message();
  auto engine = *opened;
  std::vector<std::string> ids;
  std::istringstream lines(id_lines);
  for (std::string id; std::getline(lines, id);) ids.push_back(id);
  std::ofstream(ready) << "";
  auto order = engine->start_cleanup(ids, {});
  ASSERT_TRUE(order);
  for (const auto& id : *order) {
    const CleanOutcome out = engine->clean_one(id, {});
    if (out.staged_path) engine->free_staged(*out.staged_path, out.event_row, {});
  }
}

// A cleanup killed at random points: afterwards every item's approval and
// history agree with the disk. Done means gone, with exactly one event; an
// item still in place is not done; an item that left its place without being
// done lies in the staging folder or the Trash (the kill came between the
// move and the record), where the next start frees or keeps it.
TEST_F(CleanTest, AKilledCleanupLeavesHistoryAndApprovalsTrue) {
  const char* const rels[] = {".npm/_cacache", ".cache/pip", ".cache/yarn/v6",
                              ".cargo/registry/cache", ".cache/old-tool"};
  const std::string ready = progs() + "/ready";
  std::vector<model::Item> items;
  for (const char* rel : rels) {
    // Gone for good: moved to the Trash rather than deleted.
    const bool gone_for_good = std::string_view(rel) == ".cache/old-tool";
    items.push_back(path_item(rel, "package-caches", 4096 * 80,
                              gone_for_good ? model::Replace::Gone : model::Replace::Download));
  }
  std::string ids;
  for (const auto& item : items) ids += item.id + "\n";
  auto fresh_round = [&](std::int64_t scan_at) {
    for (const char* rel : rels) stdfs::remove_all(at(rel));
    stdfs::remove_all(data());
    stdfs::remove_all(trash());
    stdfs::remove(ready);
    for (const char* rel : rels) {
      for (int i = 0; i < 80; ++i) file(std::string(rel) + "/d" + std::to_string(i % 7) + "/f" +
                                         std::to_string(i), 4096);
    }
    stdfs::create_directories(data());
    seed_scan(items, scan_at);
  };
  // Runs the child; kills it `kill_after` after it is ready to clean, or lets
  // it finish. Returns how long it ran once ready, and its wait status.
  // The child's environment, made before forking: after fork only calls that
  // are safe in a copy of a threaded process run.
  std::vector<std::string> env_texts;
  for (char** e = environ; *e != nullptr; ++e) env_texts.emplace_back(*e);
  env_texts.push_back("QV_KILL_CHILD_DB=" + db_path());
  env_texts.push_back("QV_KILL_CHILD_HOME=" + home());
  env_texts.push_back("QV_KILL_CHILD_READY=" + ready);
  env_texts.push_back("QV_KILL_CHILD_IDS=" + ids);
  std::vector<char*> env;
  for (auto& text : env_texts) env.push_back(text.data());
  env.push_back(nullptr);
  char name[] = "engine_test";
  char filter[] = "--gtest_filter=CleanKillChild.*";
  char* const argv[] = {name, filter, nullptr};

  // Runs the child; kills it `kill_after` after it is ready to clean, or lets
  // it finish. Returns how long it ran once ready, and its wait status.
  auto run_child = [&](std::optional<std::chrono::microseconds> kill_after) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (quiet >= 0) {
        ::dup2(quiet, STDOUT_FILENO);
        ::dup2(quiet, STDERR_FILENO);
      }
      ::execve("/proc/self/exe", argv, env.data());
      ::_exit(127);
    }
    int status = 0;
    while (!stdfs::exists(ready)) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return std::pair{std::chrono::microseconds{}, status};
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto ready_at = std::chrono::steady_clock::now();
    if (kill_after) {
      std::this_thread::sleep_for(*kill_after);
      ::kill(pid, SIGKILL);
    }
    ::waitpid(pid, &status, 0);
    return std::pair{std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - ready_at),
                     status};
  };

  // One whole run shows how long the cleanup takes, so the kills land inside it.
  fresh_round(kScanAt);
  const auto [took, whole] = run_child(std::nullopt);
  ASSERT_TRUE(WIFEXITED(whole) && WEXITSTATUS(whole) == 0) << whole;
  for (const auto& item : items) {
    EXPECT_EQ(state_of(item.id), "done") << item.id;
    EXPECT_FALSE(stdfs::exists(*item.path)) << item.id;
  }
  ASSERT_FALSE(::testing::Test::HasFailure());

  std::random_device device;
  const unsigned seed = device();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 10; ++round) {
    fresh_round(kScanAt + 1 + round);
    const auto after = std::chrono::microseconds(
        std::uniform_int_distribution<std::int64_t>(0, took.count())(random));
    SCOPED_TRACE("killed after " + std::to_string(after.count()) + " us");
    run_child(after);
    for (const auto& item : items) {
      SCOPED_TRACE(item.id);
      const std::string state = query("SELECT state FROM approvals WHERE id = ?1", item.id)
                                    .value_or("none");
      const int events = std::stoi(count("SELECT COUNT(*) FROM events WHERE label = ?1",
                                         "Cleared " + item.label));
      const bool in_place = stdfs::exists(*item.path);
      EXPECT_EQ(events, state == "done" ? 1 : 0) << state;
      if (state == "done") {
        EXPECT_FALSE(in_place);
      }
      if (!in_place && state != "done") {
        bool set_aside = false;
        for (const auto& folder : {data() + "/Deleting", trash() + "/files"}) {
          std::error_code ec;
          for (const auto& entry : stdfs::directory_iterator(folder, ec)) {
            set_aside = set_aside || entry.path().filename().string().find(
                                         stdfs::path(*item.path).filename().string()) !=
                                         std::string::npos;
          }
        }
        EXPECT_TRUE(set_aside) << "gone without a record, and not set aside";
      }
    }
  }
}

// ---- freeing staged data ----

TEST_F(CleanTest, OnlyEntriesDirectlyInsideTheStagingFolderAreFreed) {
  auto engine = open_road();
  ASSERT_TRUE(engine);
  const std::string staging = engine->staging_folder();
  stdfs::create_directories(staging + "/1-a/deeper");
  std::ofstream(staging + "/1-a/deeper/f") << "data";
  std::ofstream(home() + "/outside") << "data";
  int calls = 0;
  const FreedBytesFn count_calls = [&](std::uint64_t) { ++calls; };
  for (const std::string& path :
       {home() + "/outside", staging, staging + "/", staging + "/1-a/deeper",
        staging + "/1-a/deeper/f", staging + "/../outside", staging + "/./1-a", staging + "//1-a",
        std::string("1-a"), staging + "/1-a/"}) {
    EXPECT_EQ(engine->free_staged(path, 1, count_calls), 0u) << path;
  }
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(stdfs::exists(staging + "/1-a/deeper/f"));
  EXPECT_TRUE(stdfs::exists(home() + "/outside"));
}

// A tool measured by the disk's free space is credited with what it gave
// back, not with what the freer wiped meanwhile: those bytes are the staged
// cleanup's own, on its own event.
TEST_F(CleanTest, APruneDuringAFreeingRecordsOnlyWhatThePruneGaveBack) {
  std::string entry;
  std::uint64_t staged_bytes = 0;
  // The disk gains exactly what leaves the staging folder.
  class StagedDisk final : public fsx::Fs {
   public:
    StagedDisk(const std::string& entry, const std::uint64_t& bytes) : entry_(entry), bytes_(bytes) {}
    fsx::ListResult list_dir(const std::string& folder) override {
      return fsx::Fs::real().list_dir(folder);
    }
    std::optional<std::pair<std::uint64_t, std::uint64_t>> disk_space(const std::string&) override {
      const std::uint64_t left = entry_.empty() ? 0 : allocated(entry_);
      return std::pair<std::uint64_t, std::uint64_t>{10'000'000'000 + (bytes_ - left),
                                                     100'000'000'000};
    }

   private:
    const std::string& entry_;
    const std::uint64_t& bytes_;
  } disk(entry, staged_bytes);

  const auto prune = tool_item("docker:images", "docker image prune -a -f", "docker");
  const std::string staged = data() + "/Deleting/1700000000000-cache";
  // A prune that frees nothing and lasts as long as the freeing.
  testing::write_tool(progs(), "docker",
                      "touch '" + progs() + "/started'\n"
                      "i=0; while [ -e '" + staged + "' ] && [ $i -lt 1000 ]; do "
                      "sleep 0.01; i=$((i+1)); done\n"
                      "echo 'Total reclaimed space: 0B'");
  seed_scan({prune});
  auto options = road_options();
  options.fs = &disk;
  auto engine = open_road(std::move(options));
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->start_cleanup({prune.id}, {}));

  ASSERT_EQ(stdfs::path(staged).parent_path(), engine->staging_folder());
  for (int i = 0; i < 200; ++i) {
    stdfs::create_directories(staged + "/d" + std::to_string(i % 10));
    std::ofstream(staged + "/d" + std::to_string(i % 10) + "/f" + std::to_string(i))
        << std::string(4096, 'x');
  }
  staged_bytes = allocated(staged);
  entry = staged;
  std::int64_t row = 0;
  {
    auto stored = engine->lock_store()->event({kNow, "cleared", "Cleared cache", "Deleted", 1});
    ASSERT_TRUE(stored);
    row = *stored;
  }

  CleanOutcome out;
  std::atomic<bool> ended{false};
  std::thread cleanup([&] {
    out = engine->clean_one(prune.id, {});
    ended = true;
  });
  while (!stdfs::exists(progs() + "/started") && !ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::uint64_t freed = engine->free_staged(staged, row, {});
  cleanup.join();

  EXPECT_EQ(freed, staged_bytes);
  EXPECT_EQ(engine->freed_by_freer(), staged_bytes);
  ASSERT_TRUE(out.ok) << out.reason;
  EXPECT_EQ(out.freed, 0u) << "the freer's bytes are not the prune's";
  EXPECT_EQ(count("SELECT bytes FROM events WHERE detail = ?1", "Ran " + prune.command), "0");
  EXPECT_EQ(count("SELECT bytes FROM events WHERE rowid = " + std::to_string(row)),
            std::to_string(staged_bytes));
}

TEST_F(CleanTest, FreeingCountsWhatGoesAndRecordsItOnTheEvent) {
  auto engine = open_road();
  ASSERT_TRUE(engine);
  const std::string entry = engine->staging_folder() + "/1700000000000-cache";
  stdfs::create_directories(entry + "/sub");
  std::ofstream(entry + "/a") << std::string(5000, 'a');
  std::ofstream(entry + "/b") << std::string(10000, 'b');
  std::ofstream(entry + "/sub/c") << std::string(20000, 'c');
  const std::uint64_t bytes = allocated(entry);
  std::int64_t row = 0;
  {
    auto db = engine->lock_store();
    auto stored = db->event({kNow, "cleared", "Cleared cache", "Deleted", 999});
    ASSERT_TRUE(stored);
    row = *stored;
  }

  std::mutex mu;
  std::vector<std::uint64_t> reports;
  std::set<std::thread::id> threads;
  const FreedBytesFn on_freed = [&](std::uint64_t freed) {
    std::lock_guard lock(mu);
    reports.push_back(freed);
    threads.insert(std::this_thread::get_id());
  };
  EXPECT_EQ(engine->free_staged(entry, row, on_freed), bytes);
  EXPECT_FALSE(stdfs::exists(entry));
  EXPECT_EQ(count("SELECT bytes FROM events WHERE rowid = ?1", std::to_string(row)),
            std::to_string(bytes));
  std::lock_guard lock(mu);
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  for (auto r : reports) EXPECT_LE(r, bytes);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id())) << "reports come from the ticker";

  // An entry that vanished frees nothing, and the event says so.
  EXPECT_EQ(engine->free_staged(entry, row, on_freed), 0u);
  EXPECT_EQ(count("SELECT bytes FROM events WHERE rowid = ?1", std::to_string(row)), "0");
}

// The reports' pace is the ticker's (Periodic's own tests hold it to its
// period); here a ticker the test drives shows what the freeing asks of it
// and that each tick reaches the caller with the bytes freed so far.
TEST_F(CleanTest, AFreeingReportsEveryTenthOfASecondWhileItWipes) {
  struct Ticker {
    std::vector<std::chrono::milliseconds> periods;
    std::function<void()> tick;
    bool released = false;
    bool entry_there_at_release = true;
  };
  auto seen = std::make_shared<Ticker>();
  std::string entry;
  auto options = road_options();
  options.start_ticker = [seen, &entry](std::chrono::milliseconds period,
                                        std::function<void()> tick) {
    seen->periods.push_back(period);
    seen->tick = tick;
    // Two ticks before the wipe has freed anything.
    tick();
    tick();
    return std::shared_ptr<void>(nullptr, [seen, &entry](void*) {
      // A last tick as the wipe ends, just before the freeing lets go.
      seen->entry_there_at_release = stdfs::exists(entry);
      seen->tick();
      seen->released = true;
    });
  };
  auto engine = open_road(std::move(options));
  ASSERT_TRUE(engine);
  entry = engine->staging_folder() + "/1-slow";
  stdfs::create_directories(entry);
  for (int i = 0; i < 20; ++i) std::ofstream(entry + "/f" + std::to_string(i)) << "x";

  std::vector<std::uint64_t> reports;
  const std::uint64_t freed =
      engine->free_staged(entry, std::nullopt, [&](std::uint64_t bytes) {
        EXPECT_FALSE(seen->released) << "no report after the ticker is let go";
        reports.push_back(bytes);
      });
  ASSERT_EQ(seen->periods, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100)})
      << "one ticker per freeing, a tenth of a second apart";
  EXPECT_TRUE(seen->released);
  EXPECT_FALSE(seen->entry_there_at_release) << "the ticker runs until the wipe is done";
  EXPECT_GT(freed, 0u);
  EXPECT_EQ(reports, (std::vector<std::uint64_t>{0, 0, freed}));

  // Without anyone to report to, no ticker is started.
  seen->periods.clear();
  const std::string quiet = engine->staging_folder() + "/2-quiet";
  std::ofstream(quiet) << "x";
  entry = quiet;
  EXPECT_GT(engine->free_staged(quiet, std::nullopt, {}), 0u);
  EXPECT_TRUE(seen->periods.empty());
}

TEST_F(CleanTest, AFailedSizeUpdateGoesToStandardError) {
  auto engine = open_road();
  ASSERT_TRUE(engine);
  const std::string entry = engine->staging_folder() + "/1-x";
  std::ofstream(entry) << "data";
  sql("INSERT INTO events (at, kind, label, detail, bytes) VALUES (1, 'cleared', 'x', 'Deleted', "
      "7);"
      "CREATE TRIGGER no_updates BEFORE UPDATE ON events BEGIN SELECT RAISE(ABORT, 'no'); END;");
  const std::string row = count("SELECT rowid FROM events");
  ::testing::internal::CaptureStderr();
  EXPECT_GT(engine->free_staged(entry, std::stoll(row), {}), 0u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("couldn't update a cleanup's size: ", 0), 0u) << err;
  EXPECT_EQ(count("SELECT bytes FROM events"), "7");
  EXPECT_FALSE(stdfs::exists(entry)) << "freed all the same";
}

// The data folder may be named with ".." or "//" (XDG_DATA_HOME written as
// $HOME/x/../.local/share, a database path given with ".."). Staged data is
// freed all the same, and the event records what was freed, never more.
TEST_F(CleanTest, StagedDataIsFreedHoweverTheDataFolderIsWritten) {
  stdfs::create_directories(data() + "/x");
  const std::string db_texts[] = {
      data() + "/x/../quorvane.db",
      tmp_.path() + "//data//quorvane.db",
      tmp_.path() + "/data/x/./../quorvane.db",
  };
  int n = 0;
  for (const std::string& db_text : db_texts) {
    SCOPED_TRACE(db_text);
    const std::string rel = ".npm/_cacache" + std::to_string(n++);
    const auto item = path_item(rel, "package-caches", 5000);
    file(rel + "/a", 9000);
    file(rel + "/b/c", 20000);
    const std::uint64_t bytes = allocated(at(rel));
    seed_scan({item}, kScanAt + n);

    auto opened = Engine::open(db_text, road_options());
    ASSERT_TRUE(opened) << opened.status().message();
    auto engine = *opened;
    ASSERT_TRUE(engine->start_cleanup({item.id}, {}));
    const CleanOutcome out = engine->clean_one(item.id, {});
    ASSERT_TRUE(out.ok) << out.reason;
    ASSERT_TRUE(out.staged_path);
    ASSERT_TRUE(out.event_row);
    EXPECT_EQ(engine->staged(), std::vector<std::string>{*out.staged_path});

    EXPECT_EQ(engine->free_staged(*out.staged_path, out.event_row, {}), bytes);
    EXPECT_FALSE(stdfs::exists(*out.staged_path));
    EXPECT_TRUE(engine->staged().empty());
    EXPECT_TRUE(stdfs::is_empty(data() + "/Deleting"));
    EXPECT_EQ(count("SELECT bytes FROM events WHERE rowid = ?1", std::to_string(*out.event_row)),
              std::to_string(bytes));
  }
}

// The program may end between the move into the staging folder and the
// freeing: the next start finds the entry and frees it without counting the
// cleanup a second time.
TEST_F(CleanTest, ACrashBetweenStagingAndFreeingLeavesALeftoverFreedOnce) {
  const auto item = path_item(".npm/_cacache", "package-caches", 5000);
  file(".npm/_cacache/a", 9000);
  seed_scan({item});
  std::string staged;
  {
    auto engine = open_road();
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->start_cleanup({item.id}, {}));
    const CleanOutcome out = engine->clean_one(item.id, {});
    ASSERT_TRUE(out.ok) << out.reason;
    ASSERT_TRUE(out.staged_path);
    staged = *out.staged_path;
  }  // no free_staged: the program ended here

  auto engine = open_road();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->staged(), std::vector<std::string>{staged});
  const std::uint64_t bytes = allocated(staged);
  EXPECT_EQ(engine->free_staged(staged, std::nullopt, {}), bytes);
  EXPECT_TRUE(engine->staged().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), "1");
  EXPECT_EQ(count("SELECT bytes FROM events"), "5000") << "the leftover is not counted again";
  EXPECT_EQ(state_of(item.id), "done");
}

// ---- the whole road ----

// Scan a fixture home, plan, approve what is ready, clean each item, free
// what was staged, and check the records against what happened on disk.
TEST(RoadTest, ScanPlanApproveCleanAndFreeAFixtureHome) {
  testing::TempDir tmp;
  if (testing::free_bytes(tmp.path()) < testing::ScanFixture::kNeededBytes) {
    GTEST_SKIP() << "the fixture home needs " << testing::ScanFixture::kNeededBytes
                 << " free bytes in " << tmp.path();
  }
  const std::int64_t now = system_now_seconds();
  testing::ScanFixture fx(tmp.path(), now);
  ASSERT_TRUE(fx.ok());
  testing::ScopedEnv home_env("HOME", fx.home());
  testing::ScopedEnv data_env("XDG_DATA_HOME", std::nullopt);

  // The probes answer through the fixture's fakes; removals run fakes that
  // succeed and leave the disk alone.
  const std::string progs = tmp / "progs";
  stdfs::create_directories(progs);
  Options options = options_from(fx.home().c_str(), nullptr, "/usr/bin:/bin");
  ASSERT_EQ(options.trash, fx.trash());
  options.tools.git = "git";
  options.tools.xcrun = fx.xcrun();
  options.tools.lsof = fx.lsof();
  options.tools.docker = fx.docker();
  const std::string ok_tool = testing::write_tool(progs, "ok-tool", "echo done");
  options.programs.xcrun = options.programs.docker = options.programs.podman =
      options.programs.opener = {ok_tool};
  options.programs.ps = testing::write_tool(progs, "ps", "exit 0");
  options.programs.proc.clear();
  const std::string db = paths::database_path(*paths::data_folder(nullptr, fx.home().c_str()));
  auto opened = Engine::open(db, options);
  ASSERT_TRUE(opened) << opened.status().message();
  auto engine = *opened;
  ASSERT_EQ(engine->staging_folder(), fx.staging());

  // A leftover of an earlier run waits in the staging folder.
  const auto leftovers = engine->staged();
  ASSERT_EQ(leftovers.size(), 1u);

  ASSERT_TRUE(engine->scan_now());
  EXPECT_FALSE(engine->is_scanning());
  EXPECT_EQ(engine->progress(), 1000u);
  EXPECT_EQ(*engine->progress_text(), "");
  std::vector<model::Item> ready;
  {
    const auto reader = engine->read_scan();
    ASSERT_TRUE(reader->has_value());
    for (const auto& item : (*reader)->items) {
      if (item.path) {
        EXPECT_FALSE(path_text::at_or_below(*item.path, fx.staging()))
            << *item.path << ": the walk never enters the staging folder";
      }
    }
    ready = sections_of(engine->plan(reader)).ready;
  }
  EXPECT_EQ(engine->lock_store()->events_since(0)->size(), 1u) << "the first look";

  ASSERT_GE(ready.size(), 5u) << "the fixture's caches are ready to clear";
  std::vector<std::string> ids;
  std::map<std::string, model::Item> by_id;
  std::map<std::string, std::uint64_t> size_before;
  for (const auto& item : ready) {
    ids.push_back(item.id);
    by_id[item.id] = item;
    if (item.path) size_before[item.id] = RoadFixture::allocated(*item.path);
  }
  auto order = engine->start_cleanup(ids, {});
  ASSERT_TRUE(order) << order.status().message();
  ASSERT_EQ(order->size(), ids.size());

  std::map<std::int64_t, std::uint64_t> freed_by_row;
  std::size_t trashed = 0;
  for (const auto& id : *order) {
    SCOPED_TRACE(id);
    const model::Item& item = by_id[id];
    const CleanOutcome out = engine->clean_one(id, [](const std::string&) {});
    ASSERT_TRUE(out.ok) << out.reason;
    ASSERT_TRUE(out.event_row);
    EXPECT_EQ(out.how, item.how);
    if (item.how == model::How::Tool) continue;
    EXPECT_FALSE(stdfs::exists(*item.path));
    if (item.how == model::How::Trash) {
      ++trashed;
      continue;
    }
    ASSERT_TRUE(out.freeing);
    ASSERT_TRUE(out.staged_path);
    std::atomic<std::uint64_t> last_report{0};
    const std::uint64_t freed = engine->free_staged(
        *out.staged_path, out.event_row, [&](std::uint64_t bytes) { last_report = bytes; });
    EXPECT_EQ(freed, size_before[id]) << "what the folder held";
    EXPECT_LE(last_report.load(), freed);
    freed_by_row[*out.event_row] = freed;
  }
  EXPECT_GE(freed_by_row.size(), 3u) << "caches are deleted through the staging folder";
  EXPECT_GE(trashed, 1u);

  // Leftovers of the earlier run are freed without any record.
  EXPECT_GE(engine->free_staged(leftovers[0], std::nullopt, {}), testing::ScanFixture::kPlaceBytes);
  EXPECT_TRUE(engine->staged().empty());

  auto store = engine->lock_store();
  auto events = store->events_since(0);
  ASSERT_TRUE(events);
  std::size_t cleared = 0;
  for (const auto& event : *events) {
    if (event.kind != "cleared") continue;
    ++cleared;
  }
  EXPECT_EQ(cleared, ids.size());
  auto in_flight = store->in_flight();
  ASSERT_TRUE(in_flight);
  EXPECT_TRUE(in_flight->empty()) << "every approval is closed";
  auto done = store->done_since(0);
  ASSERT_TRUE(done);
  EXPECT_EQ(std::set<std::string>(done->begin(), done->end()),
            std::set<std::string>(ids.begin(), ids.end()));
}

}  // namespace
}  // namespace qv::engine
