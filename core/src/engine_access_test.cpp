/*
 * Drives the engine's folder-access calls and compares what they leave behind: the answer
 * returned, the rows of the access view, the permissions a scan would get, and the stored
 * settings. A refusal is staged by wrapping the real file system so that one folder under the
 * test's home fails, and a restart by dropping the engine and opening the same database again.
 * Store failures come from SQL run directly on the database beside the open engine.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine.h"
#include "testing/engine_fixture.h"
#include "testing/fake_fs.h"

namespace qv::engine {
namespace {

namespace stdfs = std::filesystem;
using testing::EngineFixture;
using testing::FailingFs;

class EngineAccessTest : public EngineFixture {
 public:
  // Keeps the order of the view's areas, so one comparison covers every row and an expected list
  // depends on position.
  std::vector<std::string> states(const AccessView& view) {
    std::vector<std::string> out;
    for (const auto& area : view.areas) out.push_back(area.state);
    return out;
  }
  std::string at_home(const std::string& rel) const { return home() + "/" + rel; }
};

TEST_F(EngineAccessTest, AreasStartAtAskAndFollowTheAnswers) {
  stdfs::create_directories(at_home("Desktop"));
  // Declared before the engine that gets a pointer to it through the options, so it is destroyed
  // after that engine.
  FailingFs denies_desktop(fsx::Fs::real(), at_home("Desktop"));
  Options opts = options();
  opts.fs = &denies_desktop;
  auto opened = Engine::open(db_path(), opts);
  ASSERT_TRUE(opened);
  auto& engine = **opened;

  AccessView view = engine.access_view();
  EXPECT_EQ(view.mode, "folders");
  EXPECT_FALSE(view.full);
  ASSERT_EQ(view.areas.size(), 5u);
  EXPECT_EQ(view.areas[3].key, "appdata");
  EXPECT_EQ(view.areas[3].label, "Docker and other apps' data");
  EXPECT_EQ(view.areas[4].detail, "Cloud files kept on this computer");
  EXPECT_EQ(states(view), (std::vector<std::string>(5, "ask")));

  EXPECT_EQ(engine.request_access("downloads").value(), "allowed") << "no Downloads folder";
  EXPECT_EQ(engine.request_access("desktop").value(), "denied");
  // The mode given here is what the view reads back from "access_mode"; until it is stored, the
  // view falls back to "folders".
  ASSERT_TRUE(engine.finish_welcome("basic"));

  view = engine.access_view();
  EXPECT_EQ(view.mode, "basic");
  EXPECT_EQ(states(view), (std::vector<std::string>{"allowed", "denied", "ask", "ask", "ask"}));
  EXPECT_EQ(engine.meta("access_allowed"), "downloads");
  EXPECT_EQ(engine.current_access().allowed, (std::set<std::string>{"downloads"}));
}

TEST_F(EngineAccessTest, AllowedKeysStaySortedAndInStepWithTheAnswers) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  // Stored out of order on purpose: the request parses the list into a sorted set, adds its key
  // and writes the whole set back, so "downloads,desktop" plus cloud becomes
  // "cloud,desktop,downloads".
  ASSERT_TRUE(engine->set_meta("access_allowed", "downloads,desktop"));
  EXPECT_EQ(engine->request_access("cloud").value(), "allowed");
  EXPECT_EQ(engine->meta("access_allowed"), "cloud,desktop,downloads");
  EXPECT_EQ(engine->meta("access_cloud"), "allowed");

  // A refusal takes the key out again.
  stdfs::create_directories(at_home("Library/CloudStorage"));
  FailingFs denies(fsx::Fs::real(), at_home("Library/CloudStorage"));
  Options opts = options();
  opts.fs = &denies;
  // The refusing file system comes in through the options given at opening, so the first engine is
  // let go before the same database is opened with them.
  engine.reset();
  auto reopened = Engine::open(db_path(), opts);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->request_access("cloud").value(), "denied");
  EXPECT_EQ((*reopened)->meta("access_allowed"), "desktop,downloads");
  EXPECT_EQ((*reopened)->meta("access_cloud"), "denied");
}

TEST_F(EngineAccessTest, AKeyThatIsNoAreaChoosesNoSetting) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->set_meta("access_allowed", "downloads"));
  ASSERT_TRUE(engine->finish_welcome("full"));
  // With the prefix added, "allowed" and "mode" would name the real settings "access_allowed" and
  // "access_mode". "Downloads" differs from an area's key only in case, and must neither match it
  // nor remove "downloads" from the list.
  for (const auto* key : {"allowed", "mode", "Downloads", "nope"}) {
    EXPECT_EQ(engine->request_access(key).value(), "denied") << key;
  }
  EXPECT_EQ(engine->meta("access_allowed"), "downloads");
  EXPECT_EQ(engine->meta("access_mode"), "full");
  EXPECT_EQ(engine->meta("access_nope"), std::nullopt);
}

TEST_F(EngineAccessTest, AppDataMustBeAskedForAgainInEveryRun) {
  // Written before the engine opens, so the key stands for an answer given in an earlier run.
  ASSERT_TRUE(seed().set_meta("access_allowed", "appdata,downloads"));
  stdfs::create_directories(at_home("Library/Containers/com.docker.docker/Data"));
  auto engine = open_engine();
  ASSERT_TRUE(engine);

  EXPECT_EQ(engine->access_view().areas[3].state, "again");
  // The key is dropped only from the copy handed to scans and cleanups; the stored list keeps it,
  // which is how the view can tell "again" from "ask".
  EXPECT_EQ(engine->current_access().allowed, (std::set<std::string>{"downloads"}));

  EXPECT_EQ(engine->request_access("appdata").value(), "allowed");
  EXPECT_EQ(engine->access_view().areas[3].state, "allowed");
  EXPECT_EQ(engine->current_access().allowed, (std::set<std::string>{"appdata", "downloads"}));

  // The next run starts without it; a refusal then drops the stored key.
  FailingFs denies(fsx::Fs::real(), at_home("Library/Containers/com.docker.docker/Data"));
  Options opts = options();
  opts.fs = &denies;
  engine.reset();
  auto next_run = Engine::open(db_path(), opts);
  ASSERT_TRUE(next_run);
  EXPECT_EQ((*next_run)->access_view().areas[3].state, "again");
  EXPECT_EQ((*next_run)->request_access("appdata").value(), "denied");
  EXPECT_EQ((*next_run)->meta("access_allowed"), "downloads");
  // The refusal took the key out of the stored list, so the row no longer counts as "again" and
  // shows the stored answer instead.
  EXPECT_EQ((*next_run)->access_view().areas[3].state, "denied");
  EXPECT_FALSE((*next_run)->current_access().allowed.contains("appdata"));
}

TEST_F(EngineAccessTest, FullDiskAccessAllowsEveryArea) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  // Without full disk access these two settings would show as "denied" and "again"; the view tests
  // full access first, so it overrides both without rewriting them.
  ASSERT_TRUE(engine->set_meta("access_desktop", "denied"));
  ASSERT_TRUE(engine->set_meta("access_allowed", "appdata"));
  EXPECT_FALSE(engine->current_access().full_disk_access);

  ASSERT_TRUE(access::set_full_disk_access(options().grants, true));
  const AccessView view = engine->access_view();
  EXPECT_TRUE(view.full);
  EXPECT_EQ(states(view), (std::vector<std::string>(5, "allowed")));
  const access::Access now = engine->current_access();
  EXPECT_TRUE(now.full_disk_access);
  EXPECT_TRUE(now.skip().empty());

  ASSERT_TRUE(access::set_full_disk_access(options().grants, false));
  EXPECT_FALSE(engine->access_view().full) << "read afresh, never cached";
}

TEST_F(EngineAccessTest, AskAgainWithdrawsTheGrantThenAsks) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  const auto& grants = engine->options().grants;
  EXPECT_EQ(engine->request_access("documents").value(), "allowed");
  EXPECT_TRUE(grants.has("SystemPolicyDocumentsFolder"));

  stdfs::create_directories(at_home("Documents"));
  EXPECT_EQ(engine->ask_again("documents", "com.veltrano.quorvane").value(), "allowed");
  EXPECT_TRUE(grants.has("SystemPolicyDocumentsFolder"));
  EXPECT_EQ(engine->meta("access_allowed"), "documents");

  // The outcome of the withdrawal is ignored, so an unknown key goes on to the request and gets
  // its plain refusal, not an error.
  EXPECT_EQ(engine->ask_again("no-area", "com.veltrano.quorvane").value(), "denied");
}

TEST_F(EngineAccessTest, AStoreErrorIsReturnedAndEarlierWritesStay) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  // Blocks only the list's row. The area's own answer is written first and in a separate step, so
  // it is already stored when the list fails.
  sql("CREATE TRIGGER no_allowed BEFORE INSERT ON meta WHEN NEW.key = 'access_allowed' "
      "BEGIN SELECT RAISE(ABORT, 'no'); END;");
  auto answer = engine->request_access("downloads");
  EXPECT_FALSE(answer);
  EXPECT_EQ(engine->meta("access_downloads"), "allowed") << "the area's answer stays";

  sql("DROP TRIGGER no_allowed;"
      "CREATE TRIGGER no_answer BEFORE INSERT ON meta WHEN NEW.key = 'access_desktop' "
      "BEGIN SELECT RAISE(ABORT, 'no'); END;");
  // Now the first of the two writes fails, and the request returns before it reads or rewrites the
  // list.
  EXPECT_FALSE(engine->request_access("desktop"));
  EXPECT_EQ(engine->meta("access_allowed"), std::nullopt) << "nothing after the failed write";

  // A failed read of the allowed keys must not be taken as "none allowed".
  sql("DROP TRIGGER no_answer;");
  ASSERT_TRUE(engine->set_meta("access_allowed", "cloud,downloads"));
  // The rebuilt table accepts NULL, so the list's row exists but its value can't be read as text.
  // That makes the read fail, unlike a missing row, which counts as an empty list.
  sql("DROP TABLE meta; CREATE TABLE meta (key TEXT PRIMARY KEY, value BLOB);"
      "INSERT INTO meta VALUES ('access_allowed', NULL);");
  EXPECT_FALSE(engine->request_access("desktop"));
  // Still NULL means the request stopped at the failed read; going on would have replaced the
  // value with a list rebuilt from nothing.
  EXPECT_EQ(query("SELECT value IS NULL FROM meta WHERE key = 'access_allowed'"), "1");
}

}  // namespace
}  // namespace qv::engine
