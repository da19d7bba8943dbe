/*
 * Runs the history store, and the SQLite layer under it, against real database files in temporary
 * folders. Most store tests share a fixture that opens a new database before the test body; they
 * write through the store and read back through it, or through a second connection to the same
 * file. That second connection also plants rows of the wrong type and installs triggers that make
 * a chosen insert fail, which is how rollback is observed. The tests of failed opens and file
 * modes call open themselves, and the SQLite tests work on connections and statements directly.
 */
#include "store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include "sqlite.h"
#include "testing/temp_dir.h"

namespace qv::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Cuts the system clock to whole seconds, the unit finish_approval stores, so a reading before and
// one after a call can bracket the stored time.
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives each test its own folder, file and open store. GoogleTest builds a new fixture object for
// every test, so no rows carry over from one to the next.
class StoreTest : public ::testing::Test {
 protected:
  // Opening happens here rather than in a constructor because ASSERT_TRUE needs a function it can
  // return from. A fatal failure in SetUp also keeps the test body from running on an empty
  // store_.
  void SetUp() override {
    auto s = Store::open(path_);
    ASSERT_TRUE(s.has_value()) << s.status().message();
    store_.emplace(std::move(*s));
  }

  // Dereferences the optional, so it may not be called once a test has reset store_.
  Store& db() { return *store_; }

  // A second connection to the same file, for looking behind the store's back
  // and for planting rows the store itself would never write.
  std::unique_ptr<sqlite::Db> raw() {
    // Each call opens another connection, which the store sees as an outside one: a write made
    // through it moves the store's outside_version. It reads only what the store has committed.
    auto d = sqlite::Db::open(path_);
    EXPECT_TRUE(d.has_value());
    return std::move(*d);
  }
  // Takes several statements in one string. The connection is a temporary that closes at the end
  // of the exec line, so its work is finished before the store is used again. A failed assertion
  // returns from this helper, not from the calling test.
  void raw_exec(const char* sql) {
    Status s = raw()->exec(sql);
    ASSERT_TRUE(s.is_ok()) << s.message();
  }
  // Reads the first column of the first row as an integer, so it serves for any single number,
  // such as a row's time, and not just for counts. A query that finds no row fails the
  // expectation. The statement is declared after its connection and is therefore destroyed before
  // it.
  int64_t raw_count(std::string_view sql) {
    auto d = raw();
    auto st = d->prepare(sql);
    EXPECT_TRUE(st.has_value());
    auto row = st->step();
    EXPECT_TRUE(row.has_value() && *row);
    return st->int64(0).value_or(-1);
  }

  // Drops labels and bytes, for tests that care only about which items came back.
  static std::vector<std::string> ids_of(const std::vector<SavedSize>& sizes) {
    std::vector<std::string> out;
    for (const auto& s : sizes) out.push_back(s.id);
    return out;
  }

  // The order of these three members matters. The path is built from the folder, and destruction
  // runs backwards, so the store closes its connection before the folder object goes away.
  testing::TempDir dir_;
  // Neither folder in this path exists at first, so every fixture test also relies on open
  // creating missing ancestors. The space in the name is part of what must work.
  std::string path_ = dir_ / "Application Support/com.veltrano.quorvane/quorvane.db";
  std::optional<Store> store_;
};

// ---------------------------------------------------------------------------
// Opening

TEST_F(StoreTest, FreshDatabaseIsEmptyAndInWalMode) {
  EXPECT_TRUE(std::filesystem::is_regular_file(path_)) << "parent folders created";
  // Every kind of read is tried on empty tables: a single value gives none, a sum gives 0 and a
  // list is empty, all without an error.
  EXPECT_EQ(db().last_scan().value(), std::nullopt);
  EXPECT_EQ(db().meta("growth_gb").value(), std::nullopt);
  EXPECT_EQ(db().ladder("build-output", 0).value(), (LadderStep{0, 0}));
  EXPECT_EQ(db().cleared_since(0).value(), 0u);
  // The largest time for an "at or before" read and the smallest for an "at or after" read would
  // let any row through, so an empty answer speaks for the table and not for the bound.
  EXPECT_THAT(db().sizes_before(std::numeric_limits<int64_t>::max()).value(), IsEmpty());
  EXPECT_THAT(db().snapshots_since(std::numeric_limits<int64_t>::min()).value(), IsEmpty());
  EXPECT_THAT(db().events_since(std::numeric_limits<int64_t>::min()).value(), IsEmpty());
  EXPECT_THAT(db().waiting().value(), IsEmpty());
  EXPECT_THAT(db().in_flight().value(), IsEmpty());
  EXPECT_THAT(db().done_since(0).value(), IsEmpty());
  EXPECT_THAT(db().keeps().value(), IsEmpty());

  // WAL mode is recorded in the database file itself, so a separate connection can report what the
  // store chose.
  auto d = raw();
  auto st = d->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->text(0), "wal");
}

TEST_F(StoreTest, ReopeningKeepsDataAndLeavesTablesAsTheyAre) {
  ASSERT_TRUE(db().set_meta("k", "v").is_ok());
  // Closes the first connection, so the value read below must come from the file. The second open
  // also runs over tables that already exist and must neither fail nor empty them.
  store_.reset();
  auto again = Store::open(path_);
  ASSERT_TRUE(again.has_value()) << again.status().message();
  EXPECT_EQ(again->meta("k").value(), "v");
}

// Stands outside the fixture, whose SetUp demands an open that succeeds.
TEST(StoreOpenTest, FailuresAreErrorsWithText) {
  testing::TempDir dir;
  {
    // A plain file sits where the first case needs a folder, so creating the parent folder fails
    // before SQLite is involved.
    std::ofstream f(dir / "a-file");
    f << "x";
  }
  {
    std::ofstream f(dir / "corrupt.db", std::ios::binary);
    // The text repeats until it is far longer than SQLite's 100-byte file header, so the file is
    // refused for its content. An empty file would be accepted as a new database.
    for (int i = 0; i < 512; ++i) f << "this is not a database file ";
  }
  std::filesystem::create_directory(dir / "a-folder.db");

  struct Case {
    const char* name;
    std::string path;
    Code code;
    std::string text;
  };
  // The first case must carry the operating system's text, the other two SQLite's. Only the file
  // with foreign content gets the code Corrupt; a path that cannot be opened is Other.
  const Case cases[] = {
      {"parent is a file", dir / "a-file/sub/quorvane.db", Code::Other, "Not a directory"},
      {"corrupt file", dir / "corrupt.db", Code::Corrupt, "file is not a database"},
      {"path is a folder", dir / "a-folder.db", Code::Other, "unable to open database file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Store::open(c.path);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.status().code(), c.code);
    EXPECT_THAT(s.status().message(), HasSubstr(c.text));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "a-file/sub")) << "nothing touched";
}

// ---------------------------------------------------------------------------
// Scans and item sizes

TEST_F(StoreTest, KeepsTheThreeNewestScansAndReturnsTheNewest) {
  // The times arrive out of order on purpose. After 100, 400 and 200 the table is full; saving 300
  // pushes out 100, the smallest time, although 200 and 300 were written after 400.
  for (int64_t at : {100, 400, 200, 300}) {
    ASSERT_TRUE(db().save_scan(at, "scan " + std::to_string(at), {}).is_ok());
  }
  // Newest means the greatest time, not the last save, which was 300.
  EXPECT_EQ(db().last_scan().value(), "scan 400");
  EXPECT_EQ(raw_count("SELECT COUNT(*) FROM scans"), 3);
  EXPECT_EQ(raw_count("SELECT MIN(at) FROM scans"), 200);
}

TEST_F(StoreTest, SameTimeTwiceKeepsOneScanRowAndBothSetsOfSizes) {
  // The two saves name different items, so the result shows whether the second set replaced the
  // first or joined it.
  const ItemSize first[] = {{"/a", "A", 1}};
  const ItemSize second[] = {{"/b", "B", 2}};
  ASSERT_TRUE(db().save_scan(50, "first", first).is_ok());
  ASSERT_TRUE(db().save_scan(50, "second", second).is_ok());
  EXPECT_EQ(db().last_scan().value(), "second");
  EXPECT_EQ(raw_count("SELECT COUNT(*) FROM scans"), 1);
  // The scan row is replaced by its time, but item sizes are added without removing those of the
  // same time. A read at 50 therefore returns the rows of both saves.
  EXPECT_THAT(db().sizes_before(50).value(),
              UnorderedElementsAre(SavedSize{"/a", "A", 1}, SavedSize{"/b", "B", 2}));
}

TEST_F(StoreTest, SizesBeforeTakesTheNewestScanAtOrBeforeTheTime) {
  // The newer scan leaves out "/b". From 2000 on, a read must not fill that gap from the older
  // scan: it returns the rows of one scan time only.
  const ItemSize older[] = {{"/a", "A", 10}, {"/b", "B", 20}};
  const ItemSize newer[] = {{"/a", "A", 15}};
  ASSERT_TRUE(db().save_scan(1000, "s1", older).is_ok());
  ASSERT_TRUE(db().save_scan(2000, "s2", newer).is_ok());

  // The cases sit on both sides of each boundary: 999 comes before any scan, 1000 and 2000 include
  // the scan of that very second, and 1999 still reads the one from 1000.
  struct Case {
    int64_t at;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {999, {}}, {1000, {"/a", "/b"}}, {1999, {"/a", "/b"}}, {2000, {"/a"}}, {5000, {"/a"}}};
  for (const Case& c : cases) {
    auto got = db().sizes_before(c.at);
    ASSERT_TRUE(got.has_value());
    EXPECT_THAT(ids_of(*got), ::testing::UnorderedElementsAreArray(c.ids)) << "at " << c.at;
  }
  EXPECT_THAT(db().sizes_before(2000).value(), ElementsAre(SavedSize{"/a", "A", 15}));
}

TEST_F(StoreTest, EachSizeBeforeHandsTheRowsOfSizesBeforeWithoutLabels) {
  const ItemSize older[] = {{"/a", "A", 10}, {"/b", "B", 20}};
  // Two extra items appear only in the newer scan, so damaging them by id leaves the older scan
  // whole and one good row, "/a", at 2000.
  const ItemSize newer[] = {{"/a", "A", 15}, {"/c", "C", 3}, {"/d", "D", 4}};
  ASSERT_TRUE(db().save_scan(1000, "s1", older).is_ok());
  ASSERT_TRUE(db().save_scan(2000, "s2", newer).is_ok());
  // A damaged row of each kind: sizes_before skips them, so must this.
  raw_exec(
      "UPDATE item_sizes SET label = x'00' WHERE id = '/c';"
      "UPDATE item_sizes SET bytes = 'many' WHERE id = '/d'");

  for (const int64_t at : {999, 1000, 1999, 2000, 5000}) {
    // The id is copied into a string because the view handed to the callback is valid only during
    // the call.
    std::vector<std::pair<std::string, int64_t>> handed;
    const auto count = db().each_size_before(
        at, [&](std::string_view id, int64_t bytes) { handed.emplace_back(id, bytes); });
    ASSERT_TRUE(count.has_value()) << count.status().message();
    std::vector<std::pair<std::string, int64_t>> want;
    const auto saved = db().sizes_before(at);
    ASSERT_TRUE(saved.has_value());
    // The expected rows come from sizes_before itself. Comparing the vectors directly also checks
    // that both methods use the same order.
    for (const auto& row : *saved) want.emplace_back(row.id, row.bytes);
    EXPECT_EQ(handed, want) << "at " << at;
    EXPECT_EQ(*count, want.size()) << "at " << at;
  }
  std::size_t calls = 0;
  // Of three rows at 2000 one remains. "/c" is skipped for its damaged label even though labels
  // are not handed over, and skipped rows do not add to the returned count.
  EXPECT_EQ(db().each_size_before(2000, [&](std::string_view, int64_t) { ++calls; }).value(), 1u);
  EXPECT_EQ(calls, 1u);
}

TEST_F(StoreTest, SizesAreKeptFourHundredDaysFromTheScanBeingSaved) {
  // 400 days are 34,560,000 seconds, so saving at 100,000,000 puts the cutoff at 65,440,000. The
  // edge row lies exactly on it and stays; the old row, at 65,439,999, goes.
  const int64_t t = 100'000'000;
  const ItemSize edge[] = {{"/edge", "E", 1}};
  const ItemSize old[] = {{"/old", "O", 1}};
  const ItemSize now[] = {{"/now", "N", 1}};
  ASSERT_TRUE(db().save_scan(t - 34'560'001, "old", old).is_ok());
  ASSERT_TRUE(db().save_scan(t - 34'560'000, "edge", edge).is_ok());
  ASSERT_TRUE(db().save_scan(t, "now", now).is_ok());
  EXPECT_EQ(raw_count("SELECT COUNT(*) FROM item_sizes WHERE id = '/old'"), 0);
  EXPECT_EQ(raw_count("SELECT COUNT(*) FROM item_sizes WHERE id = '/edge'"), 1);
  // A scan time near the bottom of the range must not prune everything.
  const ItemSize low[] = {{"/low", "L", 1}};
  // Subtracting 400 days from this time does not fit in 64 bits. A result that wrapped around
  // would be a cutoff near the top of the range, and every row would count as too old.
  ASSERT_TRUE(db().save_scan(std::numeric_limits<int64_t>::min() + 5, "low", low).is_ok());
  // The three rows are "/edge", "/now" and "/low".
  EXPECT_EQ(raw_count("SELECT COUNT(*) FROM item_sizes"), 3);
}

TEST_F(StoreTest, SizesLandTogetherOrNotAtAllWhileTheScanRowStays) {
  const ItemSize before[] = {{"/kept", "K", 1}};
  ASSERT_TRUE(db().save_scan(10, "before", before).is_ok());
  // The trigger refuses a single id, so a save can fail partway: the sizes before that id have
  // already been inserted when the error comes.
  raw_exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON item_sizes WHEN NEW.id = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;");
  const ItemSize sizes[] = {{"/a", "A", 1}, {"boom", "B", 2}};
  // The cutoff for this save is 50,000,000 - 34,560,000 = 15,440,000, so the row from time 10 is
  // due for removal. Finding it afterwards shows that the deletion was undone along with the
  // insert of "/a".
  const Status s = db().save_scan(50'000'000, "after", sizes);
  ASSERT_FALSE(s.is_ok());
  EXPECT_THAT(s.message(), HasSubstr("refused by trigger"));
  // The scan row is written before the transaction begins, so it outlives the failure and the
  // newest scan has no sizes of its own.
  EXPECT_EQ(db().last_scan().value(), "after");
  EXPECT_EQ(raw_count("SELECT COUNT(*) FROM item_sizes WHERE id = '/a'"), 0);
  EXPECT_EQ(raw_count("SELECT COUNT(*) FROM item_sizes WHERE id = '/kept'"), 1)
      << "the 400-day removal rolled back too";
  // The connection is usable afterwards: no transaction was left open.
  const ItemSize fine[] = {{"/c", "C", 3}};
  // The trigger is still in place but does not match this id. A transaction left open by the
  // failed save would make this one fail.
  ASSERT_TRUE(db().save_scan(60'000'000, "later", fine).is_ok());
  EXPECT_THAT(ids_of(db().sizes_before(60'000'000).value()), ElementsAre("/c"));
}

TEST_F(StoreTest, TheSizesStampMovesWithEverySaveAndEveryOtherConnectionsCommitOnly) {
  const ItemSize a[] = {{"/a", "A", 1}};
  // Saved at 1000 and 3000 so that the time lookup can be checked before, between and exactly on
  // saved times.
  ASSERT_TRUE(db().save_scan(1000, "a", a).is_ok());
  ASSERT_TRUE(db().save_scan(3000, "a", a).is_ok());
  EXPECT_EQ(db().sizes_time_before(999).value(), std::nullopt);
  EXPECT_EQ(db().sizes_time_before(2999).value(), 1000);
  EXPECT_EQ(db().sizes_time_before(3000).value(), 3000);
  raw_exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON item_sizes WHEN NEW.id = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const ItemSize boom[] = {{"/b", "B", 1}, {"boom", "B", 2}};

  // Each row is one write and whether it must move the stamp. The rows run in order on the same
  // database, so later ones see what earlier ones left.
  struct Row {
    const char* write;
    std::function<void()> run;
    bool moves;
  } rows[] = {
      {"a meta row", [&] { ASSERT_TRUE(db().set_meta("k", "v").is_ok()); }, false},
      {"an event", [&] { ASSERT_TRUE(db().event({5, "cleared", "l", "d", 1}).has_value()); }, false},
      {"sizes saved", [&] { ASSERT_TRUE(db().save_scan(2000, "b", a).is_ok()); }, true},
      {"no sizes saved, old ones pruned",
       [&] { ASSERT_TRUE(db().save_scan(34'561'500, "c", {}).is_ok()); }, true},
      {"a save that fails", [&] { EXPECT_FALSE(db().save_scan(4000, "d", boom).is_ok()); }, true},
      // The database does not say what another connection changed.
      {"another connection's write", [&] { raw_exec("DELETE FROM meta"); }, true},
      {"nothing", [] {}, false},
  };
  for (const auto& row : rows) {
    // The stamp is taken anew before each write, so a row is judged by its own effect only. It
    // must also be known, since two failed version reads would say nothing about change.
    const Store::SizesStamp before = db().sizes_stamp();
    EXPECT_TRUE(before.known());
    row.run();
    // The pruning row saves at 34,561,500, which puts the cutoff at 1500 and removes the sizes
    // from 1000 without adding any. The failed save moves the stamp too, because saves are counted
    // before anything is written.
    EXPECT_EQ(db().sizes_stamp() != before, row.moves) << row.write;
  }
}

TEST_F(StoreTest, HugeSizesTravelAsTheirBitPattern) {
  // Sizes go in unsigned and come back signed. The largest unsigned value has all 64 bits set,
  // which reads as -1 in a signed integer.
  const ItemSize big[] = {{"/big", "Big", std::numeric_limits<uint64_t>::max()}};
  ASSERT_TRUE(db().save_scan(1, "s", big).is_ok());
  EXPECT_EQ(db().sizes_before(1).value().at(0).bytes, -1);
}

// ---------------------------------------------------------------------------
// Snapshots and events

TEST_F(StoreTest, SnapshotsSinceIncludeTheStartAndOneSecondHoldsOne) {
  // Written out of order, with second 20 written twice. Reading from 20 must sort by time, include
  // the start, leave out 10 and show the later reading, 3, in place of 2.
  ASSERT_TRUE(db().snapshot(30, 5, 100).is_ok());
  ASSERT_TRUE(db().snapshot(10, 1, 100).is_ok());
  ASSERT_TRUE(db().snapshot(20, 2, 100).is_ok());
  ASSERT_TRUE(db().snapshot(20, 3, 100).is_ok());
  EXPECT_THAT(db().snapshots_since(20).value(),
              ElementsAre(SnapshotPoint{20, 3}, SnapshotPoint{30, 5}));
  // SnapshotPoint has no total, so that column is checked through the raw connection.
  EXPECT_EQ(raw_count("SELECT total FROM snapshots WHERE at = 20"), 100);
}

TEST_F(StoreTest, EventsAreListedNewestFirstAndTheirBytesCanChange) {
  // Times and insertion order differ: b is newest but written second, and c, written last, is
  // older than the start of 10 used below and must not appear.
  const HistoryEvent a{10, "cleared", "Cleared A", "Deleted", 100};
  const HistoryEvent b{20, "first", "First look", "1.0 GB free", 0};
  const HistoryEvent c{5, "cleared", "Cleared C", "Deleted", 7};
  const int64_t row_a = db().event(a).value();
  const int64_t row_b = db().event(b).value();
  ASSERT_TRUE(db().event(c).has_value());
  EXPECT_NE(row_a, row_b);

  // The row id returned by event is the only handle on a stored event, as HistoryEvent carries
  // none.
  ASSERT_TRUE(db().set_event_bytes(row_a, 250).is_ok());
  ASSERT_TRUE(db().set_event_bytes(9999, 1).is_ok()) << "unknown row is no error";
  HistoryEvent a2 = a;
  a2.bytes = 250;
  EXPECT_THAT(db().events_since(10).value(), ElementsAre(b, a2));
}

TEST_F(StoreTest, ClearedSinceSumsClearedEventsOnlyAndNeverGoesBelowZero) {
  // From 0 the sum is 100 + 50 = 150, with the 1000 of the dry run left out. From 20 it is 50, as
  // the start is included, and from 21 nothing is left.
  ASSERT_TRUE(db().event({10, "cleared", "A", "Deleted", 100}).has_value());
  ASSERT_TRUE(db().event({20, "cleared", "B", "Deleted", 50}).has_value());
  ASSERT_TRUE(db().event({20, "dryrun", "C", "Dry run", 1000}).has_value());
  EXPECT_EQ(db().cleared_since(0).value(), 150u);
  EXPECT_EQ(db().cleared_since(20).value(), 50u);
  EXPECT_EQ(db().cleared_since(21).value(), 0u);
  // The sum becomes 150 - 500 = -350. The return type is unsigned, so a negative sum must come out
  // as 0 and not as a huge number.
  ASSERT_TRUE(db().event({30, "cleared", "D", "Deleted", -500}).has_value());
  EXPECT_EQ(db().cleared_since(0).value(), 0u);
}

TEST_F(StoreTest, DropDoubleCountsRemovesOutsideFinishesNearADeletionOfTheSameLabel) {
  // The store matches this detail text exactly, so the two spellings have to stay the same.
  const std::string outside = "Finished outside Quorvane";
  struct Row {
    HistoryEvent e;
    bool stays;
  };
  // The limit of 600 seconds counts in both directions and is included. The last row is only 99
  // seconds after the deletion of "Cleared B" and stays purely because of its kind.
  const Row rows[] = {
      {{1000, "cleared", "Cleared A", "Deleted", 1}, true},
      {{1600, "cleared", "Cleared A", outside, 1}, false},  // 600 s after
      {{400, "cleared", "Cleared A", outside, 1}, false},   // 600 s before
      {{1601, "cleared", "Cleared A", outside, 1},
       false},  // 601 s after one deletion, 599 s before the next
      {{2200, "cleared", "Cleared A", "Deleted", 1}, true},
      {{5000, "cleared", "Cleared B", outside, 1}, true},  // 601 s from the next
      {{5601, "cleared", "Cleared B", "Deleted", 1}, true},
      {{5700, "cleared", "Cleared C", outside, 1}, true},   // other label only
      {{5700, "measured", "Cleared B", outside, 1}, true},  // not a "cleared" event
  };
  // All events are stored before the cleanup runs, because an outside finish may be matched by a
  // deletion that is later in time.
  for (const Row& r : rows) ASSERT_TRUE(db().event(r.e).has_value());
  ASSERT_TRUE(db().drop_double_counts().is_ok());
  std::vector<HistoryEvent> expected;
  for (const Row& r : rows) {
    if (r.stays) expected.push_back(r.e);
  }
  // The matcher names the six staying events by index, so adding or removing a staying row above
  // means changing this list too.
  EXPECT_THAT(db().events_since(0).value(),
              UnorderedElementsAre(expected[0], expected[1], expected[2], expected[3], expected[4],
                                   expected[5]));
}

// ---------------------------------------------------------------------------
// Approvals

Approval approval(std::string id, int64_t at, std::optional<std::string> path = std::nullopt) {
  // The values follow the field order of Approval. Tests also build their expected rows with this
  // helper, so comparing whole structs checks every stored field.
  return Approval{id, "Label " + id, "build-output", std::move(path), 1000, 5000, at};
}

TEST_F(StoreTest, ApprovalStatesDriveTheLists) {
  // One approval or more in each state. The later of the two waiting ones is added first, so a
  // list sorted by time differs from insertion order.
  ASSERT_TRUE(db().add_approval(approval("/q", 1, "/q"), "queued").is_ok());
  ASSERT_TRUE(db().add_approval(approval("w2", 30), "waiting").is_ok());
  ASSERT_TRUE(db().add_approval(approval("/w1", 20, "/w1"), "waiting").is_ok());
  ASSERT_TRUE(db().add_approval(approval("/d", 40, "/d"), "done").is_ok());
  ASSERT_TRUE(db().add_approval(approval("/x", 50), "dropped").is_ok());

  EXPECT_THAT(db().waiting().value(), ElementsAre(approval("/w1", 20, "/w1"), approval("w2", 30)));
  // Queued and waiting both count as in flight; the order is not promised, hence the unordered
  // match.
  EXPECT_THAT(db().in_flight().value(), UnorderedElementsAre("/q", "w2", "/w1"));
  EXPECT_THAT(db().done_since(40).value(), ElementsAre("/d"));
  EXPECT_THAT(db().done_since(41).value(), IsEmpty());

  ASSERT_TRUE(db().drop_queued().is_ok());
  EXPECT_THAT(db().in_flight().value(), UnorderedElementsAre("w2", "/w1"));
  // The 1 is the approval's time, not a count. Had the state not changed, the query would find no
  // row and the helper would fail.
  EXPECT_EQ(raw_count("SELECT at FROM approvals WHERE id = '/q' AND state = 'dropped'"), 1)
      << "at left as it was";
}

TEST_F(StoreTest, ApprovingAgainReplacesTheRowWhateverItsState) {
  ASSERT_TRUE(db().add_approval(approval("/d", 40), "done").is_ok());
  // Adding the same id overwrites state and time together, so even a finished approval can be
  // queued again and no longer shows as done.
  ASSERT_TRUE(db().add_approval(approval("/d", 45), "queued").is_ok());
  EXPECT_THAT(db().done_since(0).value(), IsEmpty());
  EXPECT_THAT(db().in_flight().value(), ElementsAre("/d"));
  EXPECT_EQ(raw_count("SELECT COUNT(*) FROM approvals"), 1);
}

TEST_F(StoreTest, FinishApprovalSetsStateAndTheClockTime) {
  ASSERT_TRUE(db().add_approval(approval("/a", 5), "queued").is_ok());
  const int64_t before = now_seconds();
  ASSERT_TRUE(db().finish_approval("/a", "done").is_ok());
  const int64_t after = now_seconds();
  // The approval was added with time 5, so it can appear from this start only if finishing
  // replaced that time with the clock's.
  EXPECT_THAT(db().done_since(before).value(), ElementsAre("/a"));
  const int64_t at = raw_count("SELECT at FROM approvals WHERE id = '/a'");
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
}

// Closing an approval and storing its event land together or not at all, and
// an approval once "done" keeps its state, time and single event whatever
// cleanup closes it later (a cancel, finish_approval, may still drop it).
TEST_F(StoreTest, ClosingAnApprovalAndItsEventLandTogetherAndDoneIsFinal) {
  const HistoryEvent cleared{7, "cleared", "Cleared a", "Deleted", 500};
  // Reads through a separate connection and so sees committed state only. Distinct marker texts
  // keep a missing row and a failed read from passing for a real state.
  const auto state_of = [&](const std::string& id) -> std::string {
    auto d = raw();
    auto st = d->prepare("SELECT state FROM approvals WHERE id = ?1");
    if (!st || !st->bind(1, id)) return "<error>";
    auto row = st->step();
    return row && *row ? st->text(0).value_or("<error>") : "<none>";
  };

  // The event cannot be stored (a full disk): the approval stays open.
  ASSERT_TRUE(db().add_approval(approval("/a", 5), "queued").is_ok());
  raw_exec("CREATE TRIGGER full BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'disk full'); "
           "END;");
  // The event insert fails inside the transaction, so the change of state must be rolled back with
  // it.
  auto failed = db().close_approval("/a", "done", cleared);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.status().message(), ::testing::HasSubstr("disk full"));
  EXPECT_EQ(state_of("/a"), "queued");
  raw_exec("DROP TRIGGER full;");

  // Both land.
  auto closed = db().close_approval("/a", "done", cleared);
  ASSERT_TRUE(closed) << closed.status().message();
  EXPECT_TRUE(closed->closed);
  ASSERT_TRUE(closed->event_row);
  EXPECT_EQ(state_of("/a"), "done");
  // The time is noted and then set to 1 by hand. A later close that renewed it would otherwise go
  // unnoticed when it ran within the same second.
  const int64_t done_at = raw_count("SELECT at FROM approvals WHERE id = '/a'");
  raw_exec("UPDATE approvals SET at = 1 WHERE id = '/a';");

  // Later closes of a done approval change nothing and store no event.
  for (const char* state : {"dropped", "done", "waiting"}) {
    SCOPED_TRACE(state);
    auto again = db().close_approval("/a", state, cleared);
    ASSERT_TRUE(again) << again.status().message();
    // An empty Closed is a success that changed nothing: the caller learns that no state was set
    // and no event stored, even though one was offered.
    EXPECT_EQ(*again, Closed{});
    EXPECT_EQ(state_of("/a"), "done");
  }
  EXPECT_EQ(raw_count("SELECT at FROM approvals WHERE id = '/a'"), 1);
  EXPECT_EQ(raw_count("SELECT COUNT(*) FROM events"), 1);
  EXPECT_GT(done_at, 0);

  // Closing without an event, and an unknown id.
  ASSERT_TRUE(db().add_approval(approval("/b", 5), "queued").is_ok());
  auto dropped = db().close_approval("/b", "dropped", std::nullopt);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, (Closed{true, std::nullopt}));
  // An event is offered here too, but with no approval to change it must not be stored, so the
  // count below remains 1.
  auto unknown = db().close_approval("/nope", "done", cleared);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, Closed{});
  EXPECT_EQ(raw_count("SELECT COUNT(*) FROM events"), 1);
}

// A removal's intent lives until its approval is closed, in the same
// transaction: a close that fails keeps it for the next opening.
TEST_F(StoreTest, AnIntentLastsUntilItsApprovalIsClosed) {
  const Intent a{"/a", "a", "/a", "Deleted", 500, 64769, 12};
  // The negative byte count and the device number with all bits set must both survive the signed
  // 64-bit column unchanged.
  const Intent b{"/b", "b", "/b", "Moved to the Trash", -1, ~uint64_t{0}, 13};
  ASSERT_TRUE(db().add_approval(approval("/a", 5), "queued").is_ok());
  ASSERT_TRUE(db().add_approval(approval("/b", 5), "queued").is_ok());
  ASSERT_TRUE(db().add_intent(a).is_ok());
  ASSERT_TRUE(db().add_intent(b).is_ok());
  EXPECT_THAT(db().intents().value(), ElementsAre(a, b));

  raw_exec("CREATE TRIGGER full BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'disk full'); "
           "END;");
  // The intent is dropped in the same transaction as the close, so the refused event has to bring
  // it back.
  ASSERT_FALSE(db().close_approval("/a", "done", HistoryEvent{7, "cleared", "Cleared a", "", 1}));
  EXPECT_THAT(db().intents().value(), ElementsAre(a, b)) << "a failed close keeps it";
  raw_exec("DROP TRIGGER full;");
  ASSERT_TRUE(db().close_approval("/a", "done", HistoryEvent{7, "cleared", "Cleared a", "", 1}));
  // A close without an event removes the intent as well.
  ASSERT_TRUE(db().close_approval("/b", "dropped", std::nullopt));
  EXPECT_THAT(db().intents().value(), IsEmpty());
}

// Only a cleanup still under way can be handed to another program.
TEST_F(StoreTest, OnlyAQueuedApprovalStartsWaitingOutside) {
  for (const char* state : {"queued", "waiting", "done", "dropped"}) {
    SCOPED_TRACE(state);
    // The same id is used for every state and each add replaces the row, so the table holds one
    // approval and a "waiting" left from an earlier round cannot be counted.
    ASSERT_TRUE(db().add_approval(approval("/g", 5, "/g"), state).is_ok());
    ASSERT_TRUE(db().wait_outside("/g").is_ok());
    const bool waits = std::string_view(state) == "queued" || std::string_view(state) == "waiting";
    // A count of 1 is right for two starting states: "queued" is changed to "waiting", and
    // "waiting" was so already.
    EXPECT_EQ(raw_count("SELECT COUNT(*) FROM approvals WHERE state = 'waiting'"), waits ? 1 : 0);
    EXPECT_EQ(raw_count("SELECT at FROM approvals WHERE id = '/g'"), 5) << "at left as it was";
  }
  EXPECT_TRUE(db().wait_outside("/nope").is_ok());
}

TEST_F(StoreTest, WritesForUnknownIdsSucceedAndChangeNothing) {
  // One approval and one kept item are stored first, so a write that hit the wrong row would show
  // in the lists below.
  ASSERT_TRUE(db().add_approval(approval("/a", 5), "queued").is_ok());
  ASSERT_TRUE(db().set_keep("/k", true, 1).is_ok());
  EXPECT_TRUE(db().finish_approval("/nope", "done").is_ok());
  EXPECT_TRUE(db().set_event_bytes(42, 1).is_ok());
  EXPECT_TRUE(db().set_keep("/nope", false, 1).is_ok());
  EXPECT_THAT(db().in_flight().value(), ElementsAre("/a"));
  EXPECT_THAT(db().keeps().value(), ElementsAre("/k"));
}

TEST_F(StoreTest, HugeApprovalSizesReadBackUnchanged) {
  Approval a = approval("/a", 5);
  // Both values are above the signed maximum, 2^63 - 1, and are stored as negative numbers.
  // Approval is unsigned on the way back too, so unlike item sizes they return as they went in.
  a.frees = std::numeric_limits<uint64_t>::max();
  a.free_before = uint64_t{1} << 63;
  ASSERT_TRUE(db().add_approval(a, "waiting").is_ok());
  EXPECT_THAT(db().waiting().value(), ElementsAre(a));
}

// ---------------------------------------------------------------------------
// Keeps, ladder, meta

TEST_F(StoreTest, KeepingAgainRenewsAndUnkeepingRemoves) {
  ASSERT_TRUE(db().set_keep("/a", true, 10).is_ok());
  ASSERT_TRUE(db().set_keep("/b", true, 10).is_ok());
  // Keeping an item twice must leave one row with the later time, 20, rather than fail or add a
  // second one.
  ASSERT_TRUE(db().set_keep("/a", true, 20).is_ok());
  EXPECT_THAT(db().keeps().value(), UnorderedElementsAre("/a", "/b"));
  EXPECT_EQ(raw_count("SELECT at FROM keeps WHERE id = '/a'"), 20);
  ASSERT_TRUE(db().set_keep("/a", false, 0).is_ok());
  EXPECT_THAT(db().keeps().value(), ElementsAre("/b"));
}

TEST_F(StoreTest, LadderDefaultsRoundTripsAndNarrowsStoredValues) {
  // The default step is used only while the kind has no row; once 3 is stored, the same default of
  // 2 is ignored.
  EXPECT_EQ(db().ladder("package-caches", 2).value(), (LadderStep{2, 0}));
  ASSERT_TRUE(db().set_ladder("package-caches", 3, 4294967295u).is_ok());
  EXPECT_EQ(db().ladder("package-caches", 2).value(), (LadderStep{3, 4294967295u}));
  raw_exec("INSERT INTO ladder (kind, step, approvals) VALUES ('odd', 258, 4294967297)");
  // 258 is 256 + 2, so its low 8 bits give 2; 4294967297 is 2^32 + 1, so its low 32 bits give 1.
  // Values out of range are narrowed, not reported.
  EXPECT_EQ(db().ladder("odd", 0).value(), (LadderStep{2, 1}));
}

TEST_F(StoreTest, MetaKeepsAnyTextExactly) {
  // The length of 16 is needed: without it the string would end at the NUL, after three
  // characters. The byte 0xFF cannot occur in UTF-8, so the text must pass through without being
  // checked or cut.
  const std::string odd("nul\0 and \xFF bytes", 16);
  ASSERT_TRUE(db().set_meta("a", "1").is_ok());
  ASSERT_TRUE(db().set_meta("a", "2").is_ok());
  ASSERT_TRUE(db().set_meta("odd", odd).is_ok());
  EXPECT_EQ(db().meta("a").value(), "2");
  EXPECT_EQ(db().meta("odd").value(), odd);
  EXPECT_EQ(db().meta("b").value(), std::nullopt);
}

// Values are bound, never pasted into SQL: text that looks like SQL is just text.
TEST_F(StoreTest, TextThatLooksLikeSqlIsStoredVerbatim) {
  // Pasted into a statement, this would close the string literal and drop the table. It is used as
  // an id, a key, a value and a path to cover several bindings.
  const std::string evil = "x'); DROP TABLE keeps; --";
  ASSERT_TRUE(db().set_keep(evil, true, 1).is_ok());
  ASSERT_TRUE(db().set_meta(evil, evil).is_ok());
  ASSERT_TRUE(db().add_approval(approval(evil, 1, evil), "waiting").is_ok());
  EXPECT_THAT(db().keeps().value(), ElementsAre(evil));
  EXPECT_EQ(db().meta(evil).value(), evil);
  EXPECT_EQ(db().waiting().value().at(0).path, evil);
}

// ---------------------------------------------------------------------------
// Rows the store never writes (older builds, other hands)

TEST_F(StoreTest, ListsSkipRowsOfTheWrongTypeAndSingleReadsReportThem) {
  // SQLite lets a column hold a value of another type unless the table is strict, so such rows can
  // be planted. Each list gets a bad row and a good one.
  raw_exec("INSERT INTO keeps (id, at) VALUES (X'00', 1), ('/good', 1)");
  raw_exec(
      "INSERT INTO events VALUES (5, 'cleared', 'L', 'D', 'lots'), (6, 'cleared', 'L', 'D', 2)");
  // These inserts name no columns, so they depend on the number and order of the table's columns
  // and must follow any change to them. A NULL path is valid and is read as absent; a blob path is
  // not, and the row is skipped.
  raw_exec(
      "INSERT INTO approvals VALUES ('/p', 'L', 'k', X'2A', 1, 1, 1, 'waiting'),"
      " ('/ok', 'L', 'k', NULL, 1, 1, 2, 'waiting')");
  raw_exec("INSERT INTO meta VALUES ('blob', X'01')");
  raw_exec("INSERT INTO scans VALUES (1, X'7B7D')");

  EXPECT_THAT(db().keeps().value(), ElementsAre("/good"));
  EXPECT_THAT(db().events_since(0).value(), ElementsAre(HistoryEvent{6, "cleared", "L", "D", 2}));
  EXPECT_THAT(db().waiting().value(),
              ElementsAre(Approval{"/ok", "L", "k", std::nullopt, 1, 1, 2}));

  // A single read has no other row to fall back on. It returns an error rather than none, so a
  // damaged value is not mistaken for one that was never set.
  auto meta = db().meta("blob");
  ASSERT_FALSE(meta.has_value());
  EXPECT_THAT(meta.status().message(), HasSubstr("invalid column type blob"));
  EXPECT_FALSE(db().last_scan().has_value());
}

// ---------------------------------------------------------------------------
// The SQLite layer

TEST(SqliteTest, StatementCacheEvictsOnlyIdleStatements) {
  testing::TempDir dir;
  // The cache holds two statements while the loop uses four texts and keeps three statements alive
  // at once, so it is over capacity in every round.
  auto opened = sqlite::Db::open(dir / "c.db", {.busy_timeout_ms = 100, .cache_capacity = 2});
  ASSERT_TRUE(opened.has_value());
  sqlite::Db& d = **opened;
  ASSERT_TRUE(d.exec("CREATE TABLE t (v INTEGER)").is_ok());
  const std::string_view texts[] = {"INSERT INTO t VALUES (?1)", "SELECT COUNT(*) FROM t",
                                    "SELECT MAX(v) FROM t", "SELECT MIN(v) FROM t"};
  for (int round = 0; round < 20; ++round) {
    auto insert = d.prepare(texts[0]);
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind(1, int64_t{round}).is_ok());
    // Two more in use at once, with a cache of two: none may be finalised under us.
    auto count = d.prepare(texts[1 + round % 3]);
    // The second index is one step ahead of the first, so the two selects always differ: texts 1
    // and 2 in round 0, 2 and 3 in round 1, 3 and 1 in round 2.
    auto other = d.prepare(texts[1 + (round + 1) % 3]);
    ASSERT_TRUE(count.has_value() && other.has_value());
    // The insert was bound before the other two were prepared. Running it only now shows that
    // making room for them did not finalise it.
    ASSERT_TRUE(insert->run().is_ok());
    ASSERT_TRUE(count->step().value());
    ASSERT_TRUE(other->step().value());
  }
  auto count = d.prepare(texts[1]);
  ASSERT_TRUE(count->step().value());
  // One row per round: each of the 20 inserts ran exactly once, whether its statement came from
  // the cache or was prepared again.
  EXPECT_EQ(count->int64(0), 20);
}

TEST(SqliteTest, RejectsBadStatementsWithSqliteText) {
  testing::TempDir dir;
  auto d = sqlite::Db::open(dir / "c.db");
  ASSERT_TRUE(d.has_value());
  auto bad = (*d)->prepare("SELEKT 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.status().message(), HasSubstr("syntax error"));
  // SQLite compiles only the first statement of a text and leaves the rest, so a second one has to
  // be refused or it would silently not run. A lone closing semicolon is fine.
  auto two = (*d)->prepare("SELECT 1; SELECT 2");
  EXPECT_FALSE(two.has_value());
  auto one = (*d)->prepare("SELECT 1;");
  EXPECT_TRUE(one.has_value());
}

TEST(SqliteTest, BusyDatabaseFailsWithBusyAfterTheTimeout) {
  testing::TempDir dir;
  auto holder = sqlite::Db::open(dir / "b.db");
  // The short timeout keeps the test quick; the waiter is expected to use it up while the other
  // connection holds its lock.
  auto waiter = sqlite::Db::open(dir / "b.db", {.busy_timeout_ms = 50, .cache_capacity = 4});
  ASSERT_TRUE(holder.has_value() && waiter.has_value());
  // The exclusive transaction is left open on purpose and blocks the other connection's write
  // until the COMMIT below.
  ASSERT_TRUE((*holder)->exec("CREATE TABLE t (v INTEGER); BEGIN EXCLUSIVE;").is_ok());
  const Status s = (*waiter)->exec("INSERT INTO t VALUES (1)");
  EXPECT_EQ(s.code(), Code::Busy);
  EXPECT_THAT(s.message(), HasSubstr("locked"));
  ASSERT_TRUE((*holder)->exec("COMMIT").is_ok());
  // The same connection succeeds once the lock is gone, so a busy error does not spoil it for
  // later use.
  EXPECT_TRUE((*waiter)->exec("INSERT INTO t VALUES (1)").is_ok());
}

// ---- File modes: the database lists the user's files ----

unsigned mode_bits(const std::string& path) {
  struct stat st {};
  // lstat reports on the entry itself and does not follow a symbolic link. The value for a failure
  // lies outside the 0777 mask, so it cannot equal a real result.
  if (::lstat(path.c_str(), &st) != 0) return 01000;  // no such file: matches no mode
  return st.st_mode & 0777;
}

TEST(StoreFileModesTest, OnlyTheUserMayReadTheDataFolderTheDatabaseAndItsJournals) {
  // With the common umask the folders and files would otherwise come out
  // readable by everyone.
  const mode_t old_umask = ::umask(022);
  testing::TempDir tmp;
  const std::string share = tmp / "share";
  const std::string data = share + "/com.veltrano.quorvane";
  const std::string db_path = data + "/quorvane.db";
  {
    // The inner block limits the connection's life: the modes are checked while it is open, and it
    // is closed before they are loosened below.
    auto db = Store::open(db_path);
    ASSERT_TRUE(db) << db.status().message();
    // A write in WAL mode makes sure the "-wal" and "-shm" files exist; SQLite normally deletes
    // them when the last connection closes.
    ASSERT_TRUE(db->set_meta("k", "v").is_ok());
    struct Case {
      std::string path;
      unsigned mode;
    };
    // Checked while the connection is open, when the journals exist.
    for (const Case& c : {Case{share, 0700}, Case{data, 0700}, Case{db_path, 0600},
                          Case{db_path + "-wal", 0600}, Case{db_path + "-shm", 0600}}) {
      // The outer folder is checked as well: every missing ancestor that open creates must be
      // private, not just the innermost one.
      EXPECT_EQ(mode_bits(c.path), c.mode) << "fresh: " << c.path;
    }
  }

  // A data folder and database an earlier version left open to others.
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(db_path.c_str(), 0644), 0);
  {
    auto db = Store::open(db_path);
    ASSERT_TRUE(db) << db.status().message();
    EXPECT_EQ(mode_bits(data), 0700u) << "the looser data folder is tightened";
    EXPECT_EQ(mode_bits(db_path), 0600u);
  }

  // A database a developer put in a folder of their own: the folder stays as
  // they made it, the database is private all the same.
  const std::string dev = tmp / "dev";
  // With the umask of 022 set above, the folder really gets mode 0755.
  ASSERT_EQ(::mkdir(dev.c_str(), 0755), 0);
  {
    auto db = Store::open(dev + "/q.db");
    ASSERT_TRUE(db) << db.status().message();
  }
  // Only the database file is made private here. Together with the data folder above, this fixes
  // both sides of the rule: one existing folder is tightened, the other is left alone.
  EXPECT_EQ(mode_bits(dev), 0755u);
  EXPECT_EQ(mode_bits(dev + "/q.db"), 0600u);
  ::umask(old_umask);
}

}  // namespace
}  // namespace qv::store
