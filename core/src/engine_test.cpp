/*
 * Exercises the engine end to end against real stores in temporary folders. Most cases seed rows
 * through a store of their own, open an engine on the same database, then compare what the engine
 * reports with what direct SQL finds there. Opening is the delicate part: the two marked repairs
 * run one after the other, queued approvals are dropped last, and a failure at one step keeps the
 * later ones from running. SQL triggers that abort a chosen write stand in for store failures, and
 * the fixture's clock is moved by hand, so time limits are tested to the second.
 */
#include "engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testing/engine_fixture.h"
#include "testing/temp_dir.h"

namespace qv::engine {
namespace {

namespace stdfs = std::filesystem;
using testing::EngineFixture;

// Detail text that makes a "cleared" event a candidate for the double-count repair. The repair
// matches on this text, the label and the time, so the tests write it exactly.
constexpr const char* kOutside = "Finished outside Quorvane";

// The id doubles as the path, which lets a test name an item, its approval and its location with
// one string. `id` is copied rather than moved because three fields are built from it.
model::Item item(std::string id, std::string command) {
  model::Item it;
  it.id = id;
  it.path = id;
  it.label = "label of " + id;
  it.kind = "build-output";
  it.command = std::move(command);
  return it;
}

model::Scan scan_with(std::vector<model::Item> items, std::int64_t at = 1000) {
  model::Scan scan;
  scan.at = at;
  scan.items = std::move(items);
  return scan;
}

// The state is not part of the approval: the caller passes "waiting", "queued" or "done" to
// add_approval(). An approval matches a scanned item when both were built from the same id.
store::Approval approval(std::string id) {
  store::Approval a;
  a.id = id;
  a.label = "label of " + id;
  a.kind = "games";
  a.path = id;
  a.frees = 1;
  a.free_before = 2;
  a.at = 500;
  return a;
}

// Uses lstat so that a link put in a folder's place would show its own mode and not its target's.
// The mask drops the file type and keeps the permission, set-id and sticky bits. A failed call is
// reported with EXPECT, since ASSERT cannot return from a function with a result; the zeroed
// struct then gives 0.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class EngineTest : public EngineFixture {};

// ---- opening and the one-time repairs ----

TEST_F(EngineTest, ANewDatabaseOpensEmptyWithBothRepairsMarked) {
  // With no rows to work on, the repairs still leave their markers, so data written later is not
  // mistaken for old data in need of repair. A last scan time of 0 stands for no scan at all.
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->last_scan_at(), 0);
  EXPECT_EQ(engine->meta("no_commands"), "1");
  EXPECT_EQ(engine->meta("no_double_counts"), "1");
  EXPECT_FALSE(engine->is_scanning());
  EXPECT_EQ(engine->home(), home());
  EXPECT_EQ(engine->staging_folder(), data() + "/Deleting");
  EXPECT_TRUE(engine->staged().empty());
  EXPECT_FALSE(engine->catalog().place.empty());
}

TEST(EngineOpenTest, AStoreThatCannotOpenIsTheError) {
  testing::TempDir tmp;
  { std::ofstream(tmp / "file") << "x"; }
  // The home is an existing folder, which leaves the database path as the one thing that can make
  // opening fail.
  Options options = options_from(tmp.path().c_str(), nullptr);
  // The database's folder would have to be made inside a plain file.
  auto opened = Engine::open(tmp / "file/quorvane.db", options);
  EXPECT_FALSE(opened);
}

// Items are named by their paths as text: under a home whose path is not
// UTF-8 nothing could be found again to clear, so no engine opens on it, and
// nothing is made in its data folder.
TEST(EngineOpenTest, AHomeWhosePathIsNotUtf8IsRefused) {
  testing::TempDir tmp;
  // The byte 0xff cannot occur in UTF-8. The folder is really created, so the refusal is about its
  // name and not about a missing home.
  const std::string home = tmp / "home\xff";
  std::filesystem::create_directories(home);
  Options options = options_from(home.c_str(), nullptr);
  auto opened = Engine::open(tmp / "data/quorvane.db", options);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.status().code(), Code::Invalid);
  EXPECT_NE(opened.status().message().find("is not valid UTF-8"), std::string::npos);
  // The home has to be checked before the store is opened, because opening the store would already
  // create this folder.
  EXPECT_FALSE(std::filesystem::exists(tmp / "data"));
}

TEST(EngineRepairTest, NoCommandsKeepsOnlyHandOffsToTheGameStore) {
  using Items = std::vector<model::Item>;
  struct Row {
    const char* name;
    std::optional<Items> last_scan;  // none: no scan stored
    bool unreadable_scan;            // a stored text that is not a scan
    std::vector<std::string> waiting;
    std::vector<std::string> still_waiting;
  };
  const Items games = {item("/g/Celeste", "open steam://uninstall/504230"),
                       item("/p/target", "rm -rf -- '/p/target'")};
  const std::vector<Row> rows = {
      {"a hand-off survives, the rest is dropped",
       games,
       false,
       {"/g/Celeste", "/p/target", "/not/in/the/scan"},
       {"/g/Celeste"}},
      {"without a last scan every one is dropped", std::nullopt, false, {"/g/Celeste"}, {}},
      {"an unreadable stored scan counts as none", std::nullopt, true, {"/g/Celeste"}, {}},
      {"the hand-off must start the command",
       Items{item("/g/a", " open steam://uninstall/1"), item("/g/b", "xdg-open steam://x"),
             item("/g/c", "open steam:/uninstall/1")},
       false,
       {"/g/a", "/g/b", "/g/c"},
       {}},
      {"nothing waiting", games, false, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // TestBody is pure virtual in gtest, so the fixture needs this override before it can be
    // created by hand. Each row thereby gets a home and database of its own. gtest does not call
    // SetUp on such an object, so the fixture has to be usable straight after construction.
    struct Case : EngineFixture {
      void TestBody() override {}
    } f;
    {
      // The inner block ends the seeding store's life before the engine opens the same database.
      auto db = f.seed();
      if (row.last_scan) {
        ASSERT_TRUE(db.save_scan(1000, scan_with(*row.last_scan).serialize(), {}));
      }
      if (row.unreadable_scan) {
        // This is well-formed JSON, but it has no items, so it is the content and not the syntax
        // that fails to make a scan.
        ASSERT_TRUE(db.save_scan(1000, "{\"at\":1000}", {}));
      }
      for (const auto& id : row.waiting) ASSERT_TRUE(db.add_approval(approval(id), "waiting"));
    }
    auto engine = f.open_engine();
    ASSERT_TRUE(engine);
    // This lock stays held to the end of the row. Taking it a second time stops a debug build,
    // which is why the marker below is read with read_meta() on the held store.
    auto db = engine->lock_store();
    auto waiting = db->waiting();
    ASSERT_TRUE(waiting);
    std::vector<std::string> ids;
    for (const auto& a : *waiting) ids.push_back(a.id);
    EXPECT_EQ(ids, row.still_waiting);
    for (const auto& id : row.waiting) {
      // Dropping changes an approval's state and keeps its row, so one that left the waiting list
      // must still be found as "dropped".
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
        EXPECT_EQ(f.state_of(id), "dropped") << id;
      }
    }
    EXPECT_EQ(read_meta(db, "no_commands"), "1");
  }
}

// A marker counts by being present, whatever its value. Both repairs would have work here: the
// approval has no scan to justify it, and the two events lie 300 seconds apart with the same
// label. Both are left alone because empty markers exist.
TEST_F(EngineTest, AMarkerHoldingAnyValueSkipsItsRepair) {
  {
    auto db = seed();
    ASSERT_TRUE(db.set_meta("no_commands", ""));
    ASSERT_TRUE(db.set_meta("no_double_counts", ""));
    ASSERT_TRUE(db.add_approval(approval("/p/target"), "waiting"));
    ASSERT_TRUE(db.event({1000, "cleared", "Xcode", "Deleted", 5}));
    ASSERT_TRUE(db.event({1300, "cleared", "Xcode", kOutside, 5}));
  }
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  EXPECT_EQ(state_of("/p/target"), "waiting");
  EXPECT_EQ(query("SELECT COUNT(*) FROM events"), "2");
  EXPECT_EQ(engine->meta("no_commands"), "") << "the marker is left as it was";
}

TEST_F(EngineTest, DoubleCountsGoOnceAndOnlyOnce) {
  {
    // The window includes its end: 1600 - 1000 = 600 seconds is a double. The event at 1601 + 600
    // = 2201 is 1201 seconds after the deletion and 601 after the removed double, so it stays
    // whichever of the two it is measured from.
    auto db = seed();
    ASSERT_TRUE(db.event({1000, "cleared", "Xcode", "Deleted", 5}));
    ASSERT_TRUE(db.event({1600, "cleared", "Xcode", kOutside, 5}));        // 600 s: a double
    ASSERT_TRUE(db.event({1601 + 600, "cleared", "Xcode", kOutside, 5}));  // too far
    ASSERT_TRUE(db.event({1000, "cleared", "Slack", kOutside, 5}));        // other label
  }
  ASSERT_TRUE(open_engine());
  EXPECT_EQ(query("SELECT COUNT(*) FROM events"), "3");
  EXPECT_EQ(query("SELECT COUNT(*) FROM events WHERE at = 1600"), "0");

  // Marked: a later double count is history, not a repair's business.
  { ASSERT_TRUE(seed().event({1010, "cleared", "Xcode", kOutside, 5})); }
  // The event at 1010 is well inside the window and would go if the repair ran again. The count is
  // therefore the 3 survivors plus this one.
  ASSERT_TRUE(open_engine());
  EXPECT_EQ(query("SELECT COUNT(*) FROM events"), "4");
}

// Walks the opening through three failures in turn, each placed one step later. The queued
// approval shows how far an opening got: it is dropped after both repairs are marked, so it stays
// "queued" until the last opening.
TEST_F(EngineTest, ARepairIsMarkedOnlyAfterItSucceeded) {
  {
    auto db = seed();
    ASSERT_TRUE(db.add_approval(approval("/p/target"), "waiting"));
    ASSERT_TRUE(db.add_approval(approval("/p/queued"), "queued"));
    ASSERT_TRUE(db.event({1000, "cleared", "Xcode", "Deleted", 5}));
    ASSERT_TRUE(db.event({1100, "cleared", "Xcode", kOutside, 5}));
  }
  // 1. Dropping the waiting approval fails: nothing after it runs.
  sql("CREATE TRIGGER no_updates BEFORE UPDATE ON approvals BEGIN SELECT RAISE(ABORT, 'no'); END;");
  EXPECT_FALSE(Engine::open(db_path(), options()));
  EXPECT_EQ(stored_meta("no_commands"), std::nullopt);
  EXPECT_EQ(stored_meta("no_double_counts"), std::nullopt);
  EXPECT_EQ(query("SELECT COUNT(*) FROM events"), "2");
  EXPECT_EQ(state_of("/p/queued"), "queued");

  // 2. The first repair now succeeds, the second fails.
  sql("DROP TRIGGER no_updates;"
      "CREATE TRIGGER no_deletes BEFORE DELETE ON events BEGIN SELECT RAISE(ABORT, 'no'); END;");
  EXPECT_FALSE(Engine::open(db_path(), options()));
  // The first repair and its marker stay stored although this opening failed, so the repairs do
  // not share one transaction. The next opening resumes at the second repair.
  EXPECT_EQ(stored_meta("no_commands"), "1");
  EXPECT_EQ(state_of("/p/target"), "dropped");
  EXPECT_EQ(stored_meta("no_double_counts"), std::nullopt);
  EXPECT_EQ(state_of("/p/queued"), "queued");

  // 3. Its work succeeds but the marker cannot be written: it runs again.
  sql("DROP TRIGGER no_deletes;"
      "CREATE TRIGGER no_marker BEFORE INSERT ON meta WHEN NEW.key = 'no_double_counts' "
      "BEGIN SELECT RAISE(ABORT, 'no'); END;");
  EXPECT_FALSE(Engine::open(db_path(), options()));
  EXPECT_EQ(stored_meta("no_double_counts"), std::nullopt);
  // The double is gone while its marker is missing, so the next opening repeats the repair on rows
  // it has already handled. A repair must therefore be harmless when run twice.
  EXPECT_EQ(query("SELECT COUNT(*) FROM events"), "1");

  sql("DROP TRIGGER no_marker;");
  ASSERT_TRUE(open_engine());
  EXPECT_EQ(stored_meta("no_double_counts"), "1");
  EXPECT_EQ(state_of("/p/queued"), "dropped");
}

// Only the queued state is cleared on opening. The waiting approval survives for a different
// reason: the stored scan gives it a command that hands off to the game store.
TEST_F(EngineTest, NoApprovalIsQueuedAfterAnyOpening) {
  {
    auto db = seed();
    ASSERT_TRUE(db.save_scan(
        1000, scan_with({item("/g/Celeste", "open steam://uninstall/1")}).serialize(), {}));
    ASSERT_TRUE(db.add_approval(approval("/p/queued"), "queued"));
    ASSERT_TRUE(db.add_approval(approval("/g/Celeste"), "waiting"));
    ASSERT_TRUE(db.add_approval(approval("/p/done"), "done"));
  }
  ASSERT_TRUE(open_engine());
  EXPECT_EQ(state_of("/p/queued"), "dropped");
  EXPECT_EQ(state_of("/g/Celeste"), "waiting");
  EXPECT_EQ(state_of("/p/done"), "done");

  // Every opening, not just the first.
  { ASSERT_TRUE(seed().add_approval(approval("/p/again"), "queued")); }
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  EXPECT_EQ(state_of("/p/again"), "dropped");
  EXPECT_EQ(engine->last_scan_at(), 1000);
}

// ---- settings and state ----

TEST_F(EngineTest, SettingsReadWithTheirDefaults) {
  struct Row {
    const char* key;
    const char* value;
    Settings expected;
  };
  const Settings d;
  // Starts from the defaults and changes one field, so a row also checks that its key leaves the
  // other settings alone.
  auto with = [&](auto change) {
    Settings s = d;
    change(s);
    return s;
  };
  // An unreadable growth_gb falls back to the default 5: a sign other than plus, a trailing blank,
  // or 2^64, which is one more than 64 bits hold. The switches compare exact text. A notify switch
  // goes off at "0" alone, so "false" leaves it on; auto_update goes on at "1" alone, so "true"
  // leaves it off.
  const std::vector<Row> rows = {
      {"growth_gb", "12", with([](Settings& s) { s.growth_gb = 12; })},
      {"growth_gb", "+12", with([](Settings& s) { s.growth_gb = 12; })},
      {"growth_gb", "abc", d},
      {"growth_gb", "-1", d},
      {"growth_gb", "", d},
      {"growth_gb", "12 ", d},
      {"growth_gb", "18446744073709551616", d},
      {"notify_fill", "0", with([](Settings& s) { s.notify_fill = false; })},
      {"notify_fill", "false", d},
      {"notify_plan", "0", with([](Settings& s) { s.notify_plan = false; })},
      {"notify_growth", "0", with([](Settings& s) { s.notify_growth = false; })},
      {"auto_update", "1", with([](Settings& s) { s.auto_update = true; })},
      {"auto_update", "true", d},
  };
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  const Settings fresh = engine->settings();
  EXPECT_TRUE(fresh.notify_growth && fresh.notify_fill && fresh.notify_plan);
  EXPECT_EQ(fresh.growth_gb, 5u);
  EXPECT_FALSE(fresh.auto_update);
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.key) + "=" + row.value);
    // Removes what earlier rows stored, so none of it reaches this one. The rows are deleted
    // behind the engine's back, which works because settings() reads the store on each call.
    for (const auto* key :
         {"growth_gb", "notify_fill", "notify_plan", "notify_growth", "auto_update"}) {
      sql(std::string("DELETE FROM meta WHERE key = '") + key + "'");
    }
    ASSERT_TRUE(engine->set_setting(row.key, row.value));
    // set_setting() checks the key but not the value. Even "abc" is stored as given, and the
    // fallback happens when settings() reads it.
    EXPECT_EQ(engine->meta(row.key), row.value) << "stored unchanged";
    const Settings got = engine->settings();
    EXPECT_EQ(got.growth_gb, row.expected.growth_gb);
    EXPECT_EQ(got.notify_growth, row.expected.notify_growth);
    EXPECT_EQ(got.notify_fill, row.expected.notify_fill);
    EXPECT_EQ(got.notify_plan, row.expected.notify_plan);
    EXPECT_EQ(got.auto_update, row.expected.auto_update);
  }
}

TEST_F(EngineTest, OnlyTheFiveSettingsCanBeSet) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  // Keys are case-sensitive. "welcomed" and "access_allowed" are real meta keys, but they have to
  // be written by other calls; a refused key must leave nothing stored.
  for (const auto* key : {"Growth_gb", "GROWTH_GB", "welcomed", "access_allowed", ""}) {
    const Status st = engine->set_setting(key, "1");
    EXPECT_FALSE(st) << key;
    EXPECT_EQ(st.message(), std::string("unknown setting ") + key);
    EXPECT_EQ(engine->meta(key), std::nullopt) << key;
  }
}

TEST_F(EngineTest, AStoreFailureReadsAsAbsentAndEveryReaderFallsBack) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  // Stores values that differ from the defaults first, so that the fallbacks below cannot be
  // confused with a successful read.
  ASSERT_TRUE(engine->set_setting("notify_fill", "0"));
  ASSERT_TRUE(engine->set_setting("growth_gb", "9"));
  ASSERT_TRUE(engine->set_setting("auto_update", "1"));
  ASSERT_TRUE(engine->finish_welcome("basic"));
  ASSERT_TRUE(engine->set_meta("access_allowed", "downloads"));

  sql("DROP TABLE meta;");

  EXPECT_EQ(engine->meta("growth_gb"), std::nullopt);
  const Settings s = engine->settings();
  EXPECT_TRUE(s.notify_fill);
  EXPECT_EQ(s.growth_gb, 5u);
  EXPECT_FALSE(s.auto_update);
  EXPECT_FALSE(engine->welcomed());
  EXPECT_FALSE(engine->update_check_due());
  EXPECT_TRUE(engine->current_access().allowed.empty());
  {
    // The block releases the store lock before set_setting() needs it. With no readable time, the
    // quiet period counts as over.
    auto db = engine->lock_store();
    EXPECT_TRUE(quiet_period_over(db, kNow, "note_growth", 72'000));
  }
  EXPECT_FALSE(engine->set_setting("growth_gb", "3")) << "writes report the store's error";
  EXPECT_FALSE(engine->agree_notice());
}

TEST_F(EngineTest, WelcomeAndNotice) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  EXPECT_FALSE(engine->welcomed());

  // Makes storing the mode fail while the welcome marker could still be written. finish_welcome()
  // must not leave the user welcomed without a mode.
  sql("CREATE TRIGGER no_mode BEFORE INSERT ON meta WHEN NEW.key = 'access_mode' "
      "BEGIN SELECT RAISE(ABORT, 'no'); END;");
  EXPECT_FALSE(engine->finish_welcome("full"));
  EXPECT_FALSE(engine->welcomed()) << "not welcomed when the mode could not be stored";

  sql("DROP TRIGGER no_mode;");
  ASSERT_TRUE(engine->finish_welcome("whatever the page says"));
  EXPECT_TRUE(engine->welcomed());
  EXPECT_EQ(engine->meta("access_mode"), "whatever the page says");

  ASSERT_TRUE(engine->set_meta("welcomed", ""));
  EXPECT_TRUE(engine->welcomed()) << "any value, even the empty text";

  ASSERT_TRUE(engine->agree_notice());
  // This is the same version that the comparison table in NewerThanThisTest treats as the running
  // one, so both change together.
  EXPECT_EQ(engine->meta("notice_agreed"), "0.1.0");
}

TEST_F(EngineTest, KeepMarkSeenAndCancelWaiting) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->mark_seen());
  // Without a scan there are no ids to join, and the plan is stored as empty text rather than left
  // absent.
  EXPECT_EQ(engine->meta("seen_plan"), "");

  ASSERT_TRUE(engine->keep("/p/a", true));
  EXPECT_EQ(query("SELECT at FROM keeps WHERE id = ?1", "/p/a"), std::to_string(kNow));
  ASSERT_TRUE(engine->keep("/p/a", false));
  EXPECT_EQ(query("SELECT COUNT(*) FROM keeps"), "0");

  { ASSERT_TRUE(engine->lock_store()->add_approval(approval("/p/done"), "done")); }
  // Cancelling does not look at the current state, so even a finished approval becomes "dropped".
  // An id without an approval is a success too.
  ASSERT_TRUE(engine->cancel_waiting("/p/done"));
  EXPECT_EQ(state_of("/p/done"), "dropped");
  EXPECT_TRUE(engine->cancel_waiting("/no/approval"));

  {
    auto scan = engine->write_scan();
    *scan = scan_with({item("/p/b", "x"), item("docker:images", "y"), item("/p/a", "z")}, 77);
  }
  EXPECT_EQ(engine->last_scan_at(), 77);
  ASSERT_TRUE(engine->mark_seen());
  // The ids are joined by newlines in scan order, neither sorted nor ended by a newline. They come
  // from the scan held in memory, which was replaced above without touching the store.
  EXPECT_EQ(engine->meta("seen_plan"), "/p/b\ndocker:images\n/p/a");
}

// ---- update bookkeeping ----

TEST(NewerThanThisTest, ComparesDottedNumbersPieceByPiece) {
  struct Row {
    const char* version;
    bool newer;
  };
  const Row rows[] = {
      {"0.1.0", false},
      {"0.1", false},
      {"0.1.0.1", true},
      {"0.1.1", true},
      {"0.2", true},
      {"1", true},
      {"", false},
      {"0.1.0-beta", false},
      {"0.0.9", false},
      {"+0.+2", true},
      {"a.9", true},
      {"0.1.0.0", true},
      {"0..1", false},
      {"0.1.-1", false},
      {"0.01.0", false},
      {"0.1.00000000001", true},
      {"0.99999999999999999999", false},  // an overflowing piece reads as 0
      {"10", true},
      {"v1.0", false},
  };
  for (const auto& row : rows) EXPECT_EQ(newer_than_this(row.version), row.newer) << row.version;
}

TEST_F(EngineTest, UpdateCheckDueOncePerDayWhenAllowed) {
  struct Row {
    const char* name;
    std::optional<std::string> auto_update;
    std::optional<std::string> checked_at;
    bool due;
  };
  const std::string day_ago = std::to_string(kNow - 86'400);
  // A check is due once now minus the last check reaches 86400 seconds, and only with auto_update
  // at exactly "1". The smallest 64-bit time is included because plain subtraction would overflow
  // on it.
  const std::vector<Row> rows = {
      {"never checked", "1", std::nullopt, true},
      {"exactly a day ago", "1", day_ago, true},
      {"a second short of a day", "1", std::to_string(kNow - 86'399), false},
      {"with a plus sign", "1", "+" + std::to_string(kNow - 86'399), false},
      {"unreadable time reads as 0", "1", "yesterday", true},
      {"in the future", "1", std::to_string(kNow + 100), false},
      {"the far past does not wrap", "1", "-9223372036854775808", true},
      {"switch off", "0", std::nullopt, false},
      {"switch absent", std::nullopt, std::nullopt, false},
      {"only exactly 1 is on", "true", std::nullopt, false},
  };
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  for (const auto& row : rows) {
    sql("DELETE FROM meta WHERE key IN ('auto_update', 'update_checked_at')");
    if (row.auto_update) {
      ASSERT_TRUE(engine->set_meta("auto_update", *row.auto_update));
    }
    if (row.checked_at) {
      ASSERT_TRUE(engine->set_meta("update_checked_at", *row.checked_at));
    }
    EXPECT_EQ(engine->update_check_due(), row.due) << row.name;
  }
}

TEST_F(EngineTest, AFailedCheckComesBackAfterAnHour) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->set_setting("auto_update", "1"));

  ASSERT_TRUE(engine->note_update_check("0.2.0"));
  EXPECT_EQ(engine->meta("update_latest"), "0.2.0");
  EXPECT_EQ(engine->meta("update_checked_at"), std::to_string(kNow));
  EXPECT_FALSE(engine->update_check_due());
  clock_ = kNow + 86'400;
  EXPECT_TRUE(engine->update_check_due());

  // A failed check is stored as if made 82800 seconds ago. Of the 86400 seconds a day takes, 3600
  // then remain, so the one-day rule in update_check_due() also serves the hourly retry.
  ASSERT_TRUE(engine->note_update_check(std::nullopt));
  EXPECT_EQ(engine->meta("update_latest"), "0.2.0") << "a failed check keeps the last find";
  clock_ = kNow + 86'400 + 3'599;
  EXPECT_FALSE(engine->update_check_due());
  clock_ = kNow + 86'400 + 3'600;
  EXPECT_TRUE(engine->update_check_due());

  sql("CREATE TRIGGER no_latest BEFORE INSERT ON meta WHEN NEW.key = 'update_latest' "
      "BEGIN SELECT RAISE(ABORT, 'no'); END;");
  EXPECT_FALSE(engine->note_update_check("0.3.0"));
  // The clock has moved on an hour by now, yet the stored time is still the one from the earlier
  // failed check. The latest version is thus written first, and its failure keeps the time from
  // being touched.
  EXPECT_EQ(engine->meta("update_checked_at"), std::to_string(kNow + 86'400 - 82'800))
      << "the first failing write ends the operation";
}

TEST_F(EngineTest, QuietPeriodIsOverWithoutAReadableTime) {
  constexpr std::int64_t kPeriod = 72'000;
  struct Row {
    const char* name;
    std::optional<std::string> value;
    bool over;
  };
  // The period is over when now minus the noted time is at least 72000 seconds, or when the text
  // is not a whole number. The trailing blank shows the second rule: the time is the present one,
  // but the text does not parse.
  const std::vector<Row> rows = {
      {"never noted", std::nullopt, true},
      {"not a number", "soon", true},
      {"the empty text", "", true},
      {"a sign alone", "-", true},
      {"exactly the period ago", std::to_string(kNow - kPeriod), true},
      {"a second short", std::to_string(kNow - kPeriod + 1), false},
      {"with a plus sign", "+" + std::to_string(kNow - 10), false},
      {"just now", std::to_string(kNow), false},
      {"long ago", "-5", true},
      {"trailing blank", std::to_string(kNow) + " ", true},
  };
  // A store of its own under a mutex of its own: the function works on any
  // locked store and never locks it again.
  auto db = seed();
  std::mutex mu;
  for (const auto& row : rows) {
    sql("DELETE FROM meta");
    if (row.value) {
      ASSERT_TRUE(db.set_meta("note_plan", *row.value));
    }
    // Built after the row's value is stored and released at the end of each pass, so the direct
    // SQL of the next row runs without the lock held.
    LockedStore locked(mu, db);
    EXPECT_EQ(quiet_period_over(locked, kNow, "note_plan", kPeriod), row.over) << row.name;
  }
}

// ---- staging folder, snapshots ----

TEST_F(EngineTest, TheStagingFolderIsPrivateBesideTheDatabase) {
  // With an empty mask, the 0700 below can come only from the engine's own choice of mode. The old
  // mask is restored before the first assertion, since a failing one would return and leave the
  // whole process changed.
  const mode_t old_mask = ::umask(0);
  auto engine = open_engine();
  ::umask(old_mask);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->staging_folder(), data() + "/Deleting");
  EXPECT_EQ(mode_of(engine->staging_folder()), 0700u);

  // A folder an earlier run left open is closed again.
  engine.reset();
  ::chmod((data() + "/Deleting").c_str(), 0755);
  // The folder already exists with mode 0755, so setting the mode at creation is not enough;
  // opening has to tighten an existing folder as well.
  engine = open_engine();
  ASSERT_TRUE(engine);
  EXPECT_EQ(mode_of(engine->staging_folder()), 0700u);
  engine.reset();

  // A database named relative to the working folder: the walk and the removal
  // rules compare absolute paths, so the staging folder is one too.
  const stdfs::path cwd = stdfs::current_path();
  stdfs::current_path(tmp_.path());
  auto relative = Engine::open("data/quorvane.db", options());
  // The working folder belongs to the whole process, so it is put back before anything can fail.
  // It also means the staging path must have been made absolute during open(), as resolving it
  // later would give another folder.
  stdfs::current_path(cwd);
  ASSERT_TRUE(relative) << relative.status().message();
  EXPECT_EQ((*relative)->staging_folder(), data() + "/Deleting");
}

TEST_F(EngineTest, StagedListsWhatWaitsToBeFreed) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  const std::string staging = engine->staging_folder();
  { std::ofstream(staging + "/1700000000000-DerivedData") << "x"; }
  // The inner folder "a" must not appear in the list: staged() names the direct entries of the
  // staging folder and does not descend.
  stdfs::create_directories(staging + "/1700000000001-node_modules/a");
  { std::ofstream(staging + "/17-\xff\xfe") << "x"; }  // names nothing once repaired

  // Folder entries come in no fixed order, so both the listing and the expected paths are compared
  // sorted.
  auto staged = engine->staged();
  std::sort(staged.begin(), staged.end());
  EXPECT_EQ(staged, (std::vector<std::string>{staging + "/1700000000000-DerivedData",
                                              staging + "/1700000000001-node_modules"}));

  // A link in the folder's place is never followed: its target is not ours.
  stdfs::create_directories(home() + "/Documents/report");
  stdfs::remove_all(staging);
  stdfs::create_directory_symlink(home() + "/Documents", staging);
  // The link's target holds "report", so an empty list proves the link was not followed. A missing
  // folder, tested next, also lists as empty rather than failing.
  EXPECT_TRUE(engine->staged().empty());

  stdfs::remove(staging);
  EXPECT_TRUE(engine->staged().empty());
}

TEST_F(EngineTest, SnapshotStoresTheHomeVolumesFigures) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->snapshot());
  auto points = engine->lock_store()->snapshots_since(0);
  ASSERT_TRUE(points);
  ASSERT_EQ(points->size(), 1u);
  EXPECT_EQ((*points)[0].at, kNow);
  const auto space = disk_.disk_space(home());
  ASSERT_TRUE(space);
  EXPECT_GT((*points)[0].free, 0);
  // The total is compared exactly, while free space is merely required to be positive, since on a
  // live volume it can differ between two readings.
  EXPECT_EQ(query("SELECT total FROM snapshots"), std::to_string(space->second));

  // Without figures: nothing stored, no error.
  Options nowhere = options();
  nowhere.home = tmp_ / "no/such/home";
  engine.reset();
  auto opened = Engine::open(db_path(), nowhere);
  ASSERT_TRUE(opened);
  // Moves the clock so that a point stored by mistake would carry a time of its own and raise the
  // count, instead of passing for the first one.
  clock_ = kNow + 5;
  EXPECT_TRUE((*opened)->snapshot());
  EXPECT_EQ(query("SELECT COUNT(*) FROM snapshots"), "1");
}

// ---- options and locks ----

TEST(EngineOptionsTest, BuiltFromTheEnvironmentAlone) {
  // The arguments are the home and the data folder, either of which may be null. A missing home
  // becomes "/", but no permissions folder is derived from that.
  const Options unset = options_from(nullptr, nullptr);
  EXPECT_EQ(unset.home, "/");
  EXPECT_EQ(unset.grants.folder(), "") << "no guessed data folder";

  const Options ann = options_from("/home/ann", nullptr);
  EXPECT_EQ(ann.home, "/home/ann");
  EXPECT_EQ(ann.grants.folder(), "/home/ann/.local/share/com.veltrano.quorvane/permissions");
  EXPECT_GT(ann.now_seconds(), 1'600'000'000);

  // A given data folder replaces the ".local/share" part under the home; the rest of the path
  // stays the same.
  EXPECT_EQ(options_from("/home/ann", "/x/data").grants.folder(),
            "/x/data/com.veltrano.quorvane/permissions");

  EXPECT_EQ(volume("/home/ann"), "/home/ann");
  EXPECT_EQ(volume(""), "/");
}

TEST_F(EngineTest, LocksTakenOutOfOrderStopTheProgram) {
#ifdef NDEBUG
  GTEST_SKIP() << "the lock-order check is compiled into debug builds only";
#else
  // The threadsafe style runs the test program afresh for each death check instead of continuing
  // in a bare fork, so the set-up above is repeated in each child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  {
    // The documented order works.
    auto scan = engine->read_scan();
    // Ranks rise 1, 2, 3 here. A thread may take a lock only if its rank is above those it already
    // holds, and the block's end releases them in reverse.
    auto text = engine->progress_text();
    auto db = engine->lock_store();
  }
  // Ranks: 0 the view lock, 1 the scan lock, 2 the progress lock, 3 the store lock.
  EXPECT_DEATH(
      {
        auto db = engine->lock_store();
        auto scan = engine->read_scan();
      },
      "lock of rank 1");
  // An equal rank is refused as well as a lower one. The message names the lock being asked for,
  // not the one held.
  EXPECT_DEATH(
      {
        auto db = engine->lock_store();
        auto again = engine->lock_store();
      },
      "lock of rank 3");
  // Going from reading to writing the scan needs the read lock released first: the writer would
  // otherwise wait for its own thread's reader.
  EXPECT_DEATH(
      {
        auto scan = engine->read_scan();
        auto writer = engine->write_scan();
      },
      "lock of rank 1");
#endif
}

}  // namespace
}  // namespace qv::engine
