// Cleaning one item and freeing staged data: every outcome with real files
// and fake tools, the records each one leaves in the store, failures of the
// store while recording, a crash between staging and freeing, and the whole
// road from a scan of a fixture home to freed bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "paths.h"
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
  std::ofstream(at(".android/avd/Pixel.ini")) << "avd.ini.encoding=UTF-8\npath=" << *trashed.path
                                               << "  \n";
  file(".android/avd/Other.ini", 0);
  std::ofstream(at(".android/avd/Other.ini")) << "path=" << at(".android/avd/Other.avd") << "\n";
  // Items removed by their tools.
  const auto measured =
      path_item(".local/share/containers/podman/machine", "vms", 1300, model::Replace::Download,
                model::Lane::Suggestion);
  file(".local/share/containers/podman/machine/vm.img", 6000);
  auto podman = measured;
  podman.command = "podman machine rm -f";
  const auto failed = tool_item("docker:images", "docker image prune -a -f", "docker");
  const auto killed = tool_item("docker:build-cache", "docker builder prune -a -f", "docker");
  const auto ran = tool_item("sim:unavailable", "xcrun simctl delete unavailable", "simulators");
  const auto no_start = tool_item("sim-runtime:A", "xcrun simctl runtime delete AAAA-1", "runtimes");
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
  for (const auto& item : {staged, needs_access, gone, repository, named_app, unnamed_app,
                           trashed, podman, failed, killed, ran, no_start, no_tool, hand_off}) {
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
      {"not in the plan", "nowhere", model::How::None, false, "It's no longer in the plan",
       nullptr, nullptr},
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
      {"tool missing", no_tool.id, model::How::None, false, "It's no longer in the plan",
       "queued", nullptr, [&] { ::chmod((progs() + "/xcrun").c_str(), 0644); }},
      {"hand-off", hand_off.id, model::How::Tool, true, "", "queued", nullptr},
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
  // The uninstaller runs detached and may write a moment later.
  for (int i = 0; i < 250 && !stdfs::exists(progs() + "/opened"); ++i) {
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
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'cleared' AND at = ?1",
                  std::to_string(kNow)),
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

}  // namespace
}  // namespace qv::engine
