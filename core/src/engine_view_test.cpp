/*
 * Checks the view model at three levels: the free functions for growth, chart points, year start
 * and map on hand-made input, then the view an engine gives over a seeded database, then the JSON
 * written from views built field by field. The engine tests follow one pattern: seed a store, let
 * that connection go, open an engine on the same database, change something and read again. Much
 * of the weight lies on counters, as views_built() and growths_computed() tell whether an answer
 * was rebuilt or taken over, which the answer alone would not show. The clock is a plain variable
 * that the tests set, so window edges can be hit to the second. Rows in the tables of the
 * kept-view tests build on the state left by the rows before them, so their order matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "testing/engine_fixture.h"
#include "testing/temp_dir.h"
#include "testing/view_items.h"
#include "utf8.h"
#include "view.h"

namespace qv::engine {
namespace {

using testing::EngineFixture;
using testing::path_item;
using testing::save_scan;
using testing::scan_of;

// The engine's own kDay_s sits in an unnamed namespace of another source file and can't be reached
// from here, so the length of a day is stated again.
constexpr std::int64_t kDay = 86'400;

// Counts from sys_days, so the result is Unix time with days of 86,400 seconds and no time zone.
// The expected moments can then be written as dates: utc(2024, 12, 31, 8, 6) is day 20,088 plus
// 29,160 seconds, that is 1,735,632,360.
std::int64_t utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  using namespace std::chrono;
  const sys_days date{year{y} / month{m} / day{d}};
  return duration_cast<seconds>(date.time_since_epoch()).count() + hh * 3600 + mm * 60 + ss;
}

// ---- growth ----

class GrowthTest : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT, because a fatal assertion returns from its function and does not
  // compile in a constructor. A store that failed to open is therefore reported here before its
  // value is taken.
  GrowthTest() {
    auto opened = store::Store::open(tmp_ / "q.db");
    EXPECT_TRUE(opened);
    store_.emplace(std::move(opened).value());
  }

  // Saves sizes at `at` (for ids "a".. in order).
  void saved(std::int64_t at, const std::vector<store::ItemSize>& sizes) {
    // growth() gets its items as an argument and asks the store for sizes, so a bare object serves
    // as the scan's own text. A failed ASSERT here leaves this helper but not the test that called
    // it, which goes on to its own checks.
    ASSERT_TRUE(store_->save_scan(at, "{}", sizes));
  }

  // growth() takes the store by way of a LockedStore, so each call makes one from the fixture's
  // mutex. Sizes saved at exactly `since` count as earlier ones.
  GrowthSince grown(const std::vector<model::Item>& items, std::int64_t since) {
    LockedStore db(mu_, *store_);
    return growth(db, items, since);
  }

  // The label is made from the id because growth() copies the label of the current item into its
  // list, not the one saved with the earlier size.
  static model::Item item(std::string id, std::uint64_t bytes) {
    model::Item it;
    it.id = id;
    it.label = "L" + id;
    it.bytes = bytes;
    return it;
  }

  // Declared before store_ on purpose: members are destroyed in reverse order, so the store closes
  // its database before the folder holding it goes.
  testing::TempDir tmp_;
  std::mutex mu_;
  std::optional<store::Store> store_;
};

// The one saving, at 2000, is later than 1999, so no row is read and growth_with() returns before
// comparing. Without that early return each slot would still hold 0 and the item would count as
// 900,000,000 bytes of growth on the very first scan.
TEST_F(GrowthTest, WithoutAnEarlierScanNothingGrew) {
  saved(2000, {{"a", "La", 0}});
  const auto g = grown({item("a", 900'000'000)}, 1999);
  EXPECT_TRUE(g.top.empty());
  EXPECT_EQ(g.total, 0u);
}

// The list is cut to three but the total is not, since the total is summed before the sort.
TEST_F(GrowthTest, ListsAtMostThreeLargestFirstAndTotalsThemAll) {
  saved(1000, {{"a", "La", 0}, {"b", "Lb", 0}, {"c", "Lc", 0}, {"d", "Ld", 0}, {"e", "Le", 0}});
  // Five equal growths: the first three in scan order, all five in the total.
  std::vector<model::Item> items;
  for (const char* id : {"a", "b", "c", "d", "e"}) items.push_back(item(id, 200'000'000));
  auto g = grown(items, 1500);
  EXPECT_EQ(g.top,
            (std::vector<Growth>{
                {"a", "La", 200'000'000}, {"b", "Lb", 200'000'000}, {"c", "Lc", 200'000'000}}));
  EXPECT_EQ(g.total, 1'000'000'000u);

  // The last item now grew by 900,000,000 and moves from outside the list to its head. The other
  // four are still equal, so the item index decides among them and "a" comes next.
  items[4].bytes = 900'000'000;
  g = grown(items, 1500);
  ASSERT_EQ(g.top.size(), 3u);
  EXPECT_EQ(g.top[0].id, "e");
  EXPECT_EQ(g.top[1].id, "a");
}

TEST_F(GrowthTest, OnlyGrowthOfAHundredMillionBytesCounts) {
  const std::int64_t kBig = std::numeric_limits<std::int64_t>::max();
  // The sizes are unsigned here but signed once stored, which is how a value of 2^63 turns into a
  // negative size. "new" is left out on purpose: an id without a saved size keeps 0 in its slot,
  // so its whole 250,000,000 bytes count as growth.
  saved(1000, {{"shrank", "", 500'000'000},
               {"almost", "", 400'000'000},
               {"exactly", "", 400'000'000},
               {"negative", "", 0},
               {"huge", "", 0},
               // Stored as INT64_MIN: a damaged row.
               {"damaged", "", 9'223'372'036'854'775'808u}});
  struct Row {
    const char* name;
    model::Item item;
    std::optional<std::int64_t> delta;  // none: not listed
  } rows[] = {
      {"shrank", item("shrank", 100'000'000), std::nullopt},
      {"grew 99,999,999", item("almost", 499'999'999), std::nullopt},
      {"grew 100,000,000", item("exactly", 500'000'000), 100'000'000},
      {"new since then", item("new", 250'000'000), 250'000'000},
      // Neither of these may wrap around.
      {"larger than INT64_MAX", item("huge", std::numeric_limits<std::uint64_t>::max()), kBig},
      {"from a negative stored size", item("damaged", 0), kBig},
  };
  // Each item is passed alone, so the list and the total speak of that row and nothing else. The
  // window starts at 1000, the same second as the saving, which holds the rule that the start is
  // included. For "damaged" the difference is 0 minus -2^63, one more than a signed 64-bit value
  // can hold, so it is clamped to the maximum.
  for (const auto& row : rows) {
    const auto g = grown({row.item}, 1000);
    if (row.delta) {
      ASSERT_EQ(g.top.size(), 1u) << row.name;
      EXPECT_EQ(g.top[0].delta, *row.delta) << row.name;
      EXPECT_EQ(g.total, static_cast<std::uint64_t>(*row.delta)) << row.name;
    } else {
      EXPECT_TRUE(g.top.empty()) << row.name;
      EXPECT_EQ(g.total, 0u) << row.name;
    }
  }
}

// Saved sizes usually come in the order of the items; whatever their order,
// with ids the items lack, items the sizes lack, an id twice among the items
// and twice among the sizes (the row read last wins), the growth is the same.
TEST_F(GrowthTest, MatchesSavedSizesInWhateverOrderTheyCome) {
  // "c" stands twice, and both items share the slot of their id: each is compared with the same
  // saved 800,000,000 and adds its own 200,000,000 to the total. "f" is in none of the savings and
  // so counts from 0.
  std::vector<model::Item> items;
  for (const char* id : {"a", "b", "c", "d", "e", "f", "c"})
    items.push_back(item(id, 1'000'000'000));
  // b0 and b are two rows for one id, and b0 precedes b in each order below so that 500,000,000 is
  // the figure left standing. Were 0 the last one read, "b" would grow by 1,000,000,000 and the
  // total would be 4,400,000,000.
  const store::ItemSize a{"a", "La", 0}, b0{"b", "Lb", 0}, b{"b", "Lb", 500'000'000},
      c{"c", "Lc", 800'000'000}, d{"d", "Ld", 0}, e{"e", "Le", 950'000'000}, x{"x", "Lx", 7},
      y{"y", "Ly", 0};
  // These orders drive the cursor through both of its paths. In the first, "a" and b0 match the
  // next item directly; b does not, as the cursor already points at "c", so it is looked up and
  // the cursor set just behind item "b" again, after which "c", "d" and "e" match directly. An id
  // no item has gets the slot count() and is dropped by the bounds check in growth_with().
  const std::vector<std::vector<store::ItemSize>> orders = {
      {a, b0, b, c, d, e},           // the items' own order
      {e, d, c, b0, b, a},           // reversed
      {c, d, e, a, b0, b},           // rotated
      {x, a, y, b0, b, x, c, d, e},  // ids no item has, between and around
      {a, b0, b, e, c, d, a},        // one id twice with the same size
  };
  // Each order is saved 1,000 seconds after the one before and asked for one second later, so the
  // newest saving within reach is the one under test and the older ones stay behind it.
  std::int64_t at = 1000;
  for (const auto& rows : orders) {
    SCOPED_TRACE(at);
    saved(at, rows);
    const auto g = grown(items, at + 1);
    // a, d and f (new) grew by 1,000,000,000 each, b by 500,000,000, each c by
    // 200,000,000; e's 50,000,000 is below the floor.
    EXPECT_EQ(g.total, 3'900'000'000u);
    EXPECT_EQ(g.top, (std::vector<Growth>{{"a", "La", 1'000'000'000},
                                          {"d", "Ld", 1'000'000'000},
                                          {"f", "Lf", 1'000'000'000}}));
    at += 1000;
  }
}

// ---- series, year, map ----

TEST(ThinSeriesTest, KeepsUpTo120PointsElse120EvenOnesAndTheNewest) {
  // The free figure equals the point's index, so a thinned series tells directly which points were
  // picked; the time is that index plus 1000.
  const auto points = [](std::size_t n) {
    std::vector<store::SnapshotPoint> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back({static_cast<std::int64_t>(1000 + i), static_cast<std::int64_t>(i)});
    }
    return out;
  };
  // 120 is the last length kept whole. 121 is already thinned yet comes out at 121 again: 120
  // stepped points plus the newest.
  struct Row {
    std::size_t n;
    std::size_t size;
  } rows[] = {{0, 0}, {30, 30}, {120, 120}, {121, 121}, {1000, 121}};
  for (const auto& row : rows) {
    const auto series = thin_series(points(row.n));
    ASSERT_EQ(series.size(), row.size) << row.n;
    if (row.n == 0) continue;
    EXPECT_EQ(series.front().at, 1000) << row.n;
    EXPECT_EQ(series.back().at, static_cast<std::int64_t>(1000 + row.n - 1)) << row.n;
    // Strictly rising times show that no point is drawn twice. The newest is appended without a
    // check, which works because the last step, floor(119 * n / 120), stays below n - 1 for each n
    // above 120.
    for (std::size_t i = 1; i < series.size(); ++i) EXPECT_LT(series[i - 1].at, series[i].at);
  }
  // 1,000 points: index floor(i * 1000 / 120).
  const auto series = thin_series(points(1000));
  // The stride is 8.33, so steps 1, 60 and 119 fall at 8.33, 500 and 991.67 and are cut down to
  // whole indexes, never rounded up.
  EXPECT_EQ(series[1].free, 8u);
  EXPECT_EQ(series[60].free, 500u);
  EXPECT_EQ(series[119].free, 991u);
  EXPECT_EQ(series[120].free, 999u);
  // 121 points: floor(119 * 121 / 120) = 119, then the newest.
  const auto s121 = thin_series(points(121));
  EXPECT_EQ(s121[119].free, 119u);
  EXPECT_EQ(s121[120].free, 120u);
  // A negative stored figure reads as 0.
  EXPECT_EQ(thin_series(std::vector<store::SnapshotPoint>{{1, -5}})[0].free, 0u);
}

// For June 2025 the division gives 55.4, so 55 whole years have passed: 55 * 365.2425 =
// 20,088.3375 days, which is 31 December 2024 at 08:06. The two rows a second apart pin the step
// to the 56th year, where the start must equal the moment itself. The leap-day row shows the start
// falling after midnight of 1 January instead of before it.
TEST(YearStartTest, YearsOf365Point2425DaysSince1970) {
  struct Row {
    const char* name;
    std::int64_t now;
    std::int64_t start;
  } rows[] = {
      {"1 June 2025", utc(2025, 6, 1), utc(2024, 12, 31, 8, 6)},
      {"1 January 2025 is still last year's", utc(2025, 1, 1), utc(2024, 12, 31, 8, 6)},
      {"the last second before the next start", utc(2025, 12, 31, 13, 55, 11), utc(2024, 12, 31, 8, 6)},
      {"the next start itself", utc(2025, 12, 31, 13, 55, 12), utc(2025, 12, 31, 13, 55, 12)},
      {"late December", utc(2025, 12, 31, 14), utc(2025, 12, 31, 13, 55, 12)},
      {"a leap day", utc(2024, 2, 29, 8), utc(2024, 1, 1, 2, 16, 48)},
      {"1970", 5, 0},
      {"the clock at 0", 0, 0},
  };
  for (const auto& row : rows) EXPECT_EQ(year_start(row.now), row.start) << row.name;
}

TEST(MapDataTest, ClassesSlicesAndExclusions) {
  auto item = [](std::string id, model::Replace replace, std::uint64_t bytes, model::Lane lane) {
    model::Item it;
    it.id = id;
    it.label = "L" + id;
    it.replace = replace;
    it.bytes = bytes;
    it.lane = lane;
    return it;
  };
  // Each item has its part: "a" and "c" tie at 10 bytes around the larger "b", so their order
  // shows that the sort is stable; the docker entry and the empty one must vanish from their
  // classes; "d" belongs to the same class as the areas. Lanes differ because the map takes items
  // of any lane and hands the lane on to the slice.
  const std::vector<model::Item> plan = {
      item("a", model::Replace::Rebuild, 10, model::Lane::Planned),
      item("docker:images", model::Replace::Download, 90'000'000'000, model::Lane::Planned),
      item("zero", model::Replace::Free, 0, model::Lane::Planned),
      item("b", model::Replace::Rebuild, 30, model::Lane::Active),
      item("c", model::Replace::Rebuild, 10, model::Lane::Kept),
      item("d", model::Replace::Gone, 5, model::Lane::Map),
  };
  // Areas go to the "Yours alone" class and are sorted together with its items. "Other" has 0
  // bytes and no path and still gets a slice, as the skipping of empty entries applies to plan
  // items only.
  const std::vector<model::Area> areas = {{"Other", std::nullopt, 0}, {"Music", "/h/Music", 7}};
  // Used space is total minus free, 100 - 40 = 60, and not the sum of the slices, which here comes
  // to 62.
  const auto map = map_data(plan, areas, {100, 40, std::nullopt, 0});
  EXPECT_EQ(map.used, 60u);
  ASSERT_EQ(map.classes.size(), 4u);
  // A class without slices keeps its place, so the four positions are fixed and can be relied on
  // by index.
  EXPECT_EQ(map.classes[0], (MapClass{model::Replace::Free, "Free", 0, {}}));
  EXPECT_EQ(map.classes[1], (MapClass{model::Replace::Rebuild,
                                      "Rebuild",
                                      50,
                                      {{"b", "Lb", 30, model::Lane::Active},
                                       {"a", "La", 10, model::Lane::Planned},
                                       {"c", "Lc", 10, model::Lane::Kept}}}));
  EXPECT_EQ(map.classes[2], (MapClass{model::Replace::Download, "Download", 0, {}}));
  EXPECT_EQ(map.classes[3], (MapClass{model::Replace::Gone,
                                      "Yours alone",
                                      12,
                                      {{"/h/Music", "Music", 7, std::nullopt},
                                       {"d", "Ld", 5, model::Lane::Map},
                                       {std::nullopt, "Other", 0, std::nullopt}}}));
  // More free than total (a stale figure): nothing used rather than a wrap.
  EXPECT_EQ(map_data({}, {}, {100, 140, std::nullopt, 0}).used, 0u);
}

// ---- the engine's view ----

class ViewTest : public EngineFixture {
 protected:
  // Gives the id that path_item() makes for the same name under this home folder; the tests use it
  // to keep, approve and clean the items they seeded.
  std::string p(const std::string& name) { return home() + "/projects/" + name; }
};

// With no scan stored, build_view() works on an empty Scan, so whatever comes from a scan is zero
// or empty. The disk figures and the access block are read live and are there all the same.
TEST_F(ViewTest, ANewDatabaseWithoutAScan) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  const View view = engine->view();
  EXPECT_FALSE(view.welcomed);
  EXPECT_EQ(view.version, "0.1.0");
  EXPECT_TRUE(view.notice_due);
  EXPECT_FALSE(view.update_latest);
  EXPECT_EQ(view.scanned_at, 0);
  EXPECT_EQ(view.took_ms, 0u);
  EXPECT_FALSE(view.scanning);
  EXPECT_EQ(view.progress, "");
  EXPECT_FALSE(view.full_disk_access);
  // The total is compared with a reading taken here. The free space is another matter: it was read
  // at an earlier moment, so it merely has to be above zero.
  const auto live = disk_.disk_space(home());
  ASSERT_TRUE(live);
  EXPECT_EQ(view.disk.total, live->second);
  EXPECT_GT(view.disk.free, 0u);
  // read_live() replaces the free and total figures only. Trash and snapshots come from the scan's
  // DiskInfo, and stay unset and zero without one.
  EXPECT_FALSE(view.disk.trash);
  EXPECT_EQ(view.disk.snapshots, 0u);
  for (const Section* s : {&view.ready, &view.your_call, &view.waiting}) {
    EXPECT_EQ(s->bytes, 0u);
    EXPECT_EQ(s->count, 0u);
    EXPECT_TRUE(s->groups.empty());
  }
  EXPECT_EQ(view.after_plan_free, view.disk.free);
  EXPECT_TRUE(view.grew_today.empty());
  EXPECT_TRUE(view.media.empty());
  EXPECT_TRUE(view.kept.empty());
  EXPECT_FALSE(view.has_new);
  ASSERT_EQ(view.map.classes.size(), 4u);
  for (const auto& cls : view.map.classes) {
    EXPECT_TRUE(cls.children.empty());
    EXPECT_EQ(cls.bytes, 0u);
  }
  EXPECT_EQ(view.access.areas.size(), access::AREAS.size());
  EXPECT_EQ(view.settings.growth_gb, 5u);
  // The real folders, for the pages' "~" and the privacy text: without a
  // data folder of its own, the engine's is the one holding the database.
  EXPECT_EQ(view.home, home());
  EXPECT_EQ(view.data_folder, data());
}

// The folder given in the options is passed to the view as it stands and is not derived from where
// the database lies.
TEST_F(ViewTest, NamesTheDataFolderItWasGiven) {
  auto o = options();
  o.data_folder = home() + "/.local/share/com.veltrano.quorvane";
  auto opened = Engine::open(db_path(), std::move(o));
  ASSERT_TRUE(opened) << opened.status().message();
  const View view = (*opened)->view();
  EXPECT_EQ(view.home, home());
  EXPECT_EQ(view.data_folder, home() + "/.local/share/com.veltrano.quorvane");
}

TEST_F(ViewTest, SectionsFiguresAndWhatIsNew) {
  {
    auto db = seed();
    // One item for each way out of the plan, with sizes whose sums can't be confused: 3, 2, 7 and
    // 11 billion bytes. An item put in the wrong section changes a figure checked below.
    save_scan(
        db,
        scan_of({path_item(home(), "ready-a", 3'000'000'000),
                 path_item(home(), "call-b", 2'000'000'000, "installers", model::Lane::Suggestion),
                 path_item(home(), "waits-c", 7'000'000'000),
                 path_item(home(), "kept-d", 11'000'000'000)},
                kNow - 100));
    ASSERT_TRUE(
        db.add_approval({p("waits-c"), "c", "build-output", p("waits-c"), 1, 1, kNow}, "waiting"));
    ASSERT_TRUE(db.set_keep(p("kept-d"), true, kNow));
    ASSERT_TRUE(db.set_meta("no_commands", "1"));  // the waiting approval stays
  }
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  View view = engine->view();
  EXPECT_EQ(view.scanned_at, kNow - 100);
  EXPECT_EQ(view.took_ms, 1234u);
  EXPECT_EQ(view.disk.trash, 3'000'000'000u);
  EXPECT_EQ(view.ready.bytes, 3'000'000'000u);
  EXPECT_EQ(view.your_call.bytes, 2'000'000'000u);
  EXPECT_EQ(view.waiting.bytes, 7'000'000'000u);
  ASSERT_EQ(view.kept.size(), 1u);
  EXPECT_EQ(view.kept[0].lane, model::Lane::Kept);
  // Live free space plus ready and your call; waiting and kept do not count.
  EXPECT_EQ(view.after_plan_free, view.disk.free + 5'000'000'000u);
  // Every plan item is on the map, whatever its section.
  EXPECT_EQ(view.map.classes[1].children.size(), 4u);
  EXPECT_TRUE(view.has_new);

  // Marking writes to the store, so the stamp no longer matches and the next view is built with
  // the new list of seen ids.
  ASSERT_TRUE(engine->mark_seen());
  EXPECT_FALSE(engine->view().has_new);
  // Only ready and your-call ids count: a seen set without the waiting and
  // kept ids still says nothing new.
  ASSERT_TRUE(engine->set_meta("seen_plan", p("ready-a") + "\n" + p("call-b")));
  EXPECT_FALSE(engine->view().has_new);
  // Taking one id out of the list is enough: "call-b" is offered and not among the seen lines, so
  // has_new turns true again.
  ASSERT_TRUE(engine->set_meta("seen_plan", p("ready-a")));
  EXPECT_TRUE(engine->view().has_new);
}

TEST_F(ViewTest, NoticeUpdateAndSettingsAsTheyRead) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  // Each row sets a single key. Agreement is a comparison of the whole text with the running
  // version, so an older version or a trailing space leaves the notice due. An update is offered
  // only when it is newer than the running version, not when it equals it.
  struct Row {
    const char* key;
    const char* value;
    bool notice_due;
    std::optional<std::string> update;
  } rows[] = {
      {"notice_agreed", "0.1.0", false, std::nullopt},
      {"notice_agreed", "0.0.9", true, std::nullopt},
      {"notice_agreed", "0.1.0 ", true, std::nullopt},
      {"update_latest", "0.1.0", true, std::nullopt},
      {"update_latest", "0.2.0", true, "0.2.0"},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(engine->set_meta("notice_agreed", ""));
    // Both keys go before each row, so none inherits what the one before it set. The update rows
    // expect the notice to be due although the first row agreed to it.
    sql("DELETE FROM meta WHERE key IN ('notice_agreed', 'update_latest')");
    ASSERT_TRUE(engine->set_meta(row.key, row.value));
    const View view = engine->view();
    EXPECT_EQ(view.notice_due, row.notice_due) << row.key << "=" << row.value;
    EXPECT_EQ(view.update_latest, row.update) << row.key << "=" << row.value;
  }

  // A leading plus sign is accepted and reads as 10. The switches are told by "0" and "1": the
  // word "false" does not turn one off, which is why notify_fill is still on below.
  ASSERT_TRUE(engine->set_meta("growth_gb", "+10"));
  ASSERT_TRUE(engine->set_meta("notify_fill", "false"));
  ASSERT_TRUE(engine->set_meta("notify_plan", "0"));
  ASSERT_TRUE(engine->set_meta("auto_update", "1"));
  ASSERT_TRUE(engine->finish_welcome("folders"));
  View view = engine->view();
  EXPECT_TRUE(view.welcomed);
  EXPECT_EQ(view.settings.growth_gb, 10u);
  EXPECT_TRUE(view.settings.notify_fill);
  EXPECT_FALSE(view.settings.notify_plan);
  EXPECT_TRUE(view.settings.auto_update);
  // A negative number, a word or a number too large to hold falls back to the default of 5 instead
  // of being clamped or keeping the last good value.
  for (const char* bad : {"-3", "ten", "", "99999999999999999999999"}) {
    ASSERT_TRUE(engine->set_meta("growth_gb", bad));
    EXPECT_EQ(engine->view().settings.growth_gb, 5u) << bad;
  }
}

TEST_F(ViewTest, ClearedTotalsHistoryAndGrowth) {
  clock_ = utc(2025, 6, 1, 12);
  const std::int64_t now = clock_;
  {
    auto db = seed();
    const auto event = [&](std::int64_t at, const char* kind, std::int64_t bytes) {
      ASSERT_TRUE(db.event({at, kind, std::string("e") + std::to_string(at), "", bytes}));
    };
    // This year began on 31 December 2024 at 08:06:00 UTC (years of 365.2425 days).
    event(utc(2024, 12, 31, 8, 5, 59), "cleared", 1'000);  // last year
    event(utc(2024, 12, 31, 8, 6), "cleared", 20'000);     // this year's first second
    event(now - 10, "cleared", 300'000);
    event(now - 5, "dryrun", 4'000'000);
    event(now - 91 * kDay, "first", 0);  // outside the 90 days of events
    // 200 points ten minutes apart span some 33 hours, all within the chart's 30 days, and are
    // more than the 120 steps, so the series is thinned to 121. The rising figures 1000 to 1199
    // identify the first and the last point.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(db.snapshot(now - 29 * kDay + i * 600, 1000 + i, 9));
    ASSERT_TRUE(db.snapshot(now - 31 * kDay, 1, 9));  // outside the 30 days of the chart

    // Sizes a day and a half ago; then a scan that grew one item by 1 GB.
    save_scan(db, scan_of({path_item(home(), "a", 1'000'000'000)}, now - kDay - kDay / 2));
    save_scan(db, scan_of({path_item(home(), "a", 2'000'000'000)}, now - 60));
  }
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  const View view = engine->view();
  // 20,000 + 300,000 for the year, and 1,000 more in all. The dry run's 4,000,000 is in neither
  // sum, though the event itself is listed in the history.
  EXPECT_EQ(view.cleared_year, 320'000u);
  EXPECT_EQ(view.cleared_all, 321'000u);
  ASSERT_EQ(view.history.series.size(), 121u);
  EXPECT_EQ(view.history.series.front().free, 1000u);
  EXPECT_EQ(view.history.series.back().free, 1199u);
  // The last 90 days only, newest first: none of winter.
  ASSERT_EQ(view.history.events.size(), 2u);
  EXPECT_EQ(view.history.events[0].at, now - 5);
  EXPECT_EQ(view.history.events[1].at, now - 10);
  ASSERT_EQ(view.grew_today.size(), 1u);
  EXPECT_EQ(view.grew_today[0].delta, 1'000'000'000);
  EXPECT_EQ(view.grew_today_total, 1'000'000'000u);
  // A month back there were no saved sizes yet.
  EXPECT_EQ(view.history.grew_month, 0u);
}

// ---- the kept view ----

// Free space that a test sets, for the live part of the view.
class SetDiskFs final : public fsx::Fs {
 public:
  // Folders are listed from the real file system; free and total space are the one thing replaced.
  fsx::ListResult list_dir(const std::string& folder) override {
    return fsx::Fs::real().list_dir(folder);
  }
  // The pair is free space first, then the total, the order in which read_live() takes it apart.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> disk_space(const std::string&) override {
    return std::pair<std::uint64_t, std::uint64_t>{free.load(), 500'000'000'000};
  }
  std::atomic<std::uint64_t> free{100'000'000'000};
};

class KeptViewTest : public ViewTest {
 protected:
  // Reads the view the ways the shell does, several times over, and returns
  // how many times the engine built it meanwhile.
  std::uint64_t builds_for_reads(Engine& engine) {
    // The loop makes nine calls that go through kept_view(). After a change the first may build;
    // the other eight must find that view still holding, so the result is 1 after a change and 0
    // without one.
    const std::uint64_t before = engine.views_built();
    for (int i = 0; i < 3; ++i) {
      const std::string text = engine.view_json();
      (void)engine.view_has_new();
      // The kept text with its live part written afresh is the whole view's text.
      EXPECT_EQ(text, to_json(engine.view()));
    }
    return engine.views_built() - before;
  }
};

TEST_F(KeptViewTest, EachChangeBuildsTheViewOnceAndReadsBetweenChangesBuildNone) {
  {
    auto db = seed();
    save_scan(db, scan_of({path_item(home(), "a", 3'000'000'000),
                           path_item(home(), "b", 2'000'000'000, "app-caches"),
                           path_item(home(), "c", 1'000'000'000, "installers",
                                     model::Lane::Suggestion)},
                          kNow - 100));
  }
  // The one item cleaned for real needs something on disk. The blob gives it a size, so that
  // freeing it later returns more than 0.
  std::filesystem::create_directories(p("b"));
  std::ofstream(p("b") + "/blob") << std::string(100'000, 'x');
  // Set by the row that cleans the item and passed on by the row that frees it, which ties those
  // two rows to their order.
  std::optional<std::int64_t> cleared_row;  // the cleaned item's event
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  EXPECT_EQ(builds_for_reads(*engine), 1u);

  struct Row {
    const char* change;
    std::function<void(Engine&)> run;
  };
  // The rows run on one engine and lean on each other: "a" is no longer kept when it is approved,
  // and it is waiting when its wait is cancelled; "b" must be staged before it can be freed. The
  // new scan is put in place in memory and is noticed by the scan generation, while the last row
  // writes through another connection, which the store's stamp has to reveal.
  const std::vector<Row> rows = {
      {"keep", [&](Engine& e) { ASSERT_TRUE(e.keep(p("a"), true)); }},
      {"stop keeping", [&](Engine& e) { ASSERT_TRUE(e.keep(p("a"), false)); }},
      {"a setting", [](Engine& e) { ASSERT_TRUE(e.set_setting("growth_gb", "9")); }},
      {"a meta value", [](Engine& e) { ASSERT_TRUE(e.set_meta("update_latest", "9.0.0")); }},
      {"mark seen", [](Engine& e) { ASSERT_TRUE(e.mark_seen()); }},
      {"agree to the notice", [](Engine& e) { ASSERT_TRUE(e.agree_notice()); }},
      {"finish the welcome", [](Engine& e) { ASSERT_TRUE(e.finish_welcome("folders")); }},
      {"automatic cleaning", [](Engine& e) { ASSERT_TRUE(e.set_auto("app-caches", true)); }},
      {"an approval", [&](Engine& e) { ASSERT_TRUE(e.start_cleanup({p("a"), p("b")}, {})); }},
      {"stop waiting", [&](Engine& e) { ASSERT_TRUE(e.cancel_waiting(p("a"))); }},
      {"a cleaned item",
       [&](Engine& e) {
         const CleanOutcome out = e.clean_one(p("b"), nullptr);
         EXPECT_TRUE(out.ok) << out.reason;
         EXPECT_TRUE(out.freeing);
         cleared_row = out.event_row;
       }},
      {"a freed item",
       [&](Engine& e) { EXPECT_GT(e.free_staged(e.staged().at(0), cleared_row, nullptr), 0u); }},
      {"a snapshot", [](Engine& e) { ASSERT_TRUE(e.snapshot()); }},
      {"an update check", [](Engine& e) { ASSERT_TRUE(e.note_update_check("9.1.0")); }},
      {"a new scan in place",
       [&](Engine& e) {
         *e.write_scan() = scan_of({path_item(home(), "d", 5'000'000'000)}, kNow - 10);
       }},
      {"another program's write", [&](Engine&) { sql("DELETE FROM keeps"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.change);
    row.run(*engine);
    // Exactly one: 0 would mean that the readers got the view from before the change, and 2 that a
    // view just built was not recognised as current.
    EXPECT_EQ(builds_for_reads(*engine), 1u);
  }
}

TEST_F(KeptViewTest, ReadersThatComeTogetherAfterAChangeWaitForOneBuild) {
  {
    auto db = seed();
    save_scan(db, scan_of({path_item(home(), "a", 3'000'000'000)}, kNow - 100));
  }
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  (void)engine->view_json();
  // Keeping and no longer keeping take turns, so each round is a real change and the expected
  // number of kept items tells the two states apart.
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(engine->keep(p("a"), round % 2 == 0));
    const std::uint64_t built = engine->views_built();
    // Sized before the threads start and never resized, so each reader writes to a string of its
    // own whose place does not move.
    std::vector<std::string> texts(8);
    std::vector<std::thread> readers;
    for (auto& text : texts) readers.emplace_back([&] { text = engine->view_json(); });
    for (auto& reader : readers) reader.join();
    // kept_view() holds its lock through the whole build. The first reader to get it builds; the
    // other seven wait, then find a view that holds and take it.
    EXPECT_EQ(engine->views_built() - built, 1u) << round;
    for (const auto& text : texts) EXPECT_TRUE(text == texts.front()) << round;
    // Of the state after the change: the item is kept, or no longer.
    const auto read = nlohmann::json::parse(texts.front());
    EXPECT_EQ(read["kept"].size(), round % 2 == 0 ? 1u : 0u) << round;
  }
}

TEST_F(KeptViewTest, TheFiguresMoveOnWithTheClockAndOnlyThenIsTheViewBuiltAgain) {
  clock_ = utc(2025, 6, 1, 12);
  const std::int64_t now = clock_;
  const std::int64_t scanned = now - 60;
  {
    auto db = seed();
    ASSERT_TRUE(db.event({now - 10, "cleared", "x", "", 300'000}));
    save_scan(db, scan_of({path_item(home(), "a", 1'000'000'000)}, now - kDay - kDay / 2));
    save_scan(db, scan_of({path_item(home(), "a", 2'000'000'000)}, scanned));
  }
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  ASSERT_EQ(engine->view().grew_today_total, 1'000'000'000u);
  EXPECT_EQ(builds_for_reads(*engine), 0u);

  struct Step {
    const char* moment;
    std::int64_t at;
    std::uint64_t builds;
    std::uint64_t grew_today;
    std::size_t events;
  };
  // The first view is valid until the earliest moment a window changes, here scanned + 86,400,
  // when the day's start reaches the later saving. A view holds while the clock is below that
  // moment, so the second before needs no build. The event sits in its window up to and including
  // its 90th day, hence the extra second before it leaves. With the clock set back, the kept view
  // was built later than now and is dropped for that reason. Each count depends on the view the
  // step before left.
  const Step steps[] = {
      {"a minute on", now + 60, 0, 1'000'000'000, 1},
      {"a second before the day's start reaches the scan", scanned + kDay - 1, 0, 1'000'000'000,
       1},
      // The day turns past the scan: its sizes are the day's start, nothing grew.
      {"the day's start reaches the scan", scanned + kDay, 1, 0, 1},
      {"the event's last second in the 90 days", now - 10 + 90 * kDay, 1, 0, 1},
      {"the event leaves the 90 days", now - 10 + 90 * kDay + 1, 1, 0, 0},
      {"the clock set back", now, 1, 1'000'000'000, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.moment);
    clock_ = step.at;
    const std::uint64_t before = engine->views_built();
    const View view = engine->view();
    EXPECT_EQ(engine->views_built() - before, step.builds);
    EXPECT_EQ(view.grew_today_total, step.grew_today);
    EXPECT_EQ(view.history.events.size(), step.events);
  }
}

TEST_F(KeptViewTest, TheGrowthIsTakenOverOnlyWhileTheSizesItCameFromStay) {
  clock_ = utc(2025, 6, 1, 12);
  const std::int64_t now = clock_;
  const std::int64_t scanned = now - 60;
  // "b" has the same size in each scan, so it adds nothing to the growth as long as a saved size
  // for it is in reach. The figures below are those of "a".
  const auto scan_at = [&](std::uint64_t a, std::int64_t at) {
    return scan_of({path_item(home(), "a", a), path_item(home(), "b", 100'000'000)}, at);
  };
  {
    auto db = seed();
    // The month's window compares against this saving and the day's against the next:
    // 2,000,000,000 - 400,000,000 = 1,600,000,000 for the month and 1,000,000,000 for the day.
    save_scan(db, scan_at(400'000'000, now - 31 * kDay));      // the month's start
    save_scan(db, scan_at(1'000'000'000, now - kDay - kDay / 2));  // the day's
    save_scan(db, scan_at(2'000'000'000, scanned));
  }
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  ASSERT_EQ(engine->view().grew_today_total, 1'000'000'000u);
  ASSERT_EQ(engine->view().history.grew_month, 1'600'000'000u);
  const auto newer_scan = scan_at(3'000'000'000, scanned + 30);
  // Sizes saved through the engine's connection, with the scan row of the
  // scan the engine holds, which a fresh engine then reads back.
  model::Scan held = scan_at(2'000'000'000, scanned);
  // Writes on the engine's own connection, where the store can note that sizes changed, unlike a
  // write from outside. It goes past the engine's scan in memory, so the scan generation stays as
  // it was.
  const auto own_save = [&](std::int64_t at, std::uint64_t a) {
    std::vector<store::ItemSize> sizes;
    for (const auto& item : scan_at(a, at).items) sizes.push_back({item.id, item.label, item.bytes});
    ASSERT_TRUE(engine->lock_store()->save_scan(at, held.serialize(), sizes));
  };

  struct Row {
    const char* change;
    std::function<void()> setup;  // before the change, its builds not counted
    std::function<void()> run;
    std::uint64_t computed;       // growths computed by the one build after it
    std::uint64_t grew_today;
  };
  // Where 0 is expected, the view was built anew but its growth carried over. The figures follow
  // from the rows before: halving the sizes makes the day's base 500,000,000, so "a" grew by
  // 1,500,000,000; the next base of 1,950,000,000 leaves 50,000,000, under the floor; the new
  // scan's 3,000,000,000 against that same base gives 1,050,000,000. The save from long ago
  // changes no figure and is computed again all the same, because the stamp covers the saved sizes
  // as a whole and not only those in use.
  const std::vector<Row> rows = {
      {"a row of the engine's own", {}, [&] { ASSERT_TRUE(engine->keep(p("b"), true)); }, 0,
       1'000'000'000},
      {"the clock moves on within both windows' sizes, with a row written", {},
       [&] {
         // An hour moves both window starts without reaching another saving, so the sizes at each
         // start are unchanged. The clock alone would not even cause a build here; the written row
         // does.
         clock_ += 3600;
         ASSERT_TRUE(engine->keep(p("b"), false));
       },
       0, 1'000'000'000},
      // The database does not say what another connection wrote.
      {"another program's write elsewhere", {},
       [&] { sql("INSERT INTO meta (key, value) VALUES ('elsewhere', '1')"); }, 1,
       1'000'000'000},
      {"a size written by another program", {},
       [&] { sql("UPDATE item_sizes SET bytes = bytes / 2"); }, 1, 1'500'000'000},
      {"sizes saved through the engine's own connection", {},
       [&] { own_save(now - kDay - 600, 1'950'000'000); }, 1, 0},
      {"sizes saved through it long ago, the figures alike", {},
       [&] { own_save(now - 200 * kDay, 7); }, 1, 0},
      {"a new scan in place",
       [&] {
         // Stores the newer scan without sizes, so a fresh engine will read the same scan back
         // while the base of each window stays as it was. As setup, its effect on the stamp is
         // used up by the uncounted read before the scan is put in place.
         auto db = seed();
         ASSERT_TRUE(db.save_scan(newer_scan.at, newer_scan.serialize(), {}));
       },
       [&] {
         *engine->write_scan() = newer_scan;
         // own_save() stores this scan's text with the sizes; left at the old scan, the last row
         // would give the fresh engine other items than this one holds.
         held = newer_scan;
       },
       1, 1'050'000'000},
      // The scan's own sizes, halved above.
      {"the day's start reaches newer sizes", {}, [&] { clock_ = scanned + kDay; }, 1,
       2'000'000'000},
      {"the clock set back", {}, [&] { clock_ = now + 3600; }, 1, 1'050'000'000},
      {"a save that prunes every size", {},
       [&] { own_save(now + 500 * kDay, 1); }, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.change);
    if (row.setup) {
      row.setup();
      (void)engine->view_json();
    }
    const std::uint64_t built = engine->views_built();
    const std::uint64_t computed = engine->growths_computed();
    row.run();
    const std::string text = engine->view_json();
    EXPECT_EQ(engine->views_built() - built, 1u);
    EXPECT_EQ(engine->growths_computed() - computed, row.computed);
    // Read after the counters were compared, as this is one more call to the view.
    EXPECT_EQ(engine->view().grew_today_total, row.grew_today);
    // The same reply as a view built afresh by an engine of its own.
    auto fresh = open_engine();
    // A second engine on the same database has no earlier growth to take over and must compute its
    // own. Equal replies show that a carried-over growth is the one a full reading would have
    // given.
    ASSERT_TRUE(fresh);
    EXPECT_EQ(text, fresh->view_json());
    EXPECT_EQ(fresh->growths_computed(), 1u);
    fresh.reset();
    (void)engine->view_json();  // what opening wrote is not the next row's change
  }
}

TEST_F(KeptViewTest, TheLivePartIsReadOnEveryCallWithoutBuildingTheView) {
  {
    auto db = seed();
    save_scan(db, scan_of({path_item(home(), "a", 3'000'000'000)}, kNow - 100));
  }
  // Declared before the engine, which keeps the pointer put in its options: locals go in reverse
  // order, so the engine is gone before the disk it reads.
  SetDiskFs disk;
  auto o = options();
  o.fs = &disk;
  auto opened = Engine::open(db_path(), std::move(o));
  ASSERT_TRUE(opened) << opened.status().message();
  Engine& engine = **opened;
  (void)engine.view_json();
  const std::uint64_t built = engine.views_built();

  // Neither of these two changes touches the store or the scan, so nothing makes the kept view
  // stale. The derived figures must still follow: used is 500 - 42 = 458 billion, and free space
  // after the plan is 42 plus the 3 billion that are ready.
  disk.free = 42'000'000'000;
  engine.set_progress("Looking in Documents", 0.5f);
  const auto json = nlohmann::json::parse(engine.view_json());
  EXPECT_EQ(json["disk"]["free"], 42'000'000'000u);
  EXPECT_EQ(json["map"]["used"], 500'000'000'000u - 42'000'000'000u);
  EXPECT_EQ(json["afterPlanFree"], 45'000'000'000u);
  EXPECT_EQ(json["progress"], "Looking in Documents");
  EXPECT_FLOAT_EQ(json["progressDone"].get<float>(), 0.5f);
  EXPECT_EQ(engine.view().disk.free, 42'000'000'000u);
  EXPECT_EQ(engine.views_built(), built);
}

// ---- JSON ----

TEST(ViewJsonTest, AnEmptyViewInFull) {
  View view;
  view.access.mode = "folders";
  // A View starts without map classes. map_data() on nothing adds the four empty ones, so the text
  // has the shape an engine without a scan would give.
  view.map = map_data({}, {}, {});
  // Compared as one exact text, which fixes the order of the keys, null for an optional without a
  // value, and numbers and switches at their defaults.
  const std::string expected =
      R"({"welcomed":false,"version":"0.1.0","noticeDue":true,"updateLatest":null,)"
      R"("access":{"full":false,"mode":"folders","areas":[]},"scannedAt":0,"tookMs":0,)"
      R"("scanning":false,"progress":"","progressDone":0,"fullDiskAccess":false,)"
      R"("disk":{"total":0,"free":0,"trash":null,"snapshots":0},)"
      R"("ready":{"bytes":0,"count":0,"groups":[]},)"
      R"("yourCall":{"bytes":0,"count":0,"groups":[]},)"
      R"("waiting":{"bytes":0,"count":0,"groups":[]},"afterPlanFree":0,)"
      R"("grewToday":[],"grewTodayTotal":0,"clearedYear":0,"clearedAll":0,)"
      R"("map":{"used":0,"classes":[)"
      R"({"replace":"free","label":"Free","bytes":0,"children":[]},)"
      R"({"replace":"rebuild","label":"Rebuild","bytes":0,"children":[]},)"
      R"({"replace":"download","label":"Download","bytes":0,"children":[]},)"
      R"({"replace":"gone","label":"Yours alone","bytes":0,"children":[]}]},)"
      R"("history":{"series":[],"events":[],"grewMonth":0},"media":[],"kept":[],)"
      R"("hasNew":false,)"
      R"("settings":{"notifyGrowth":true,"notifyFill":true,"notifyPlan":true,"growthGb":5,)"
      R"("autoUpdate":false},"home":"","dataFolder":""})";
  EXPECT_EQ(to_json(view), expected);
}

TEST(ViewJsonTest, ASmallFullView) {
  model::Item item;
  item.id = "/h/p/target";
  item.path = "/h/p/target";
  item.label = "target";
  item.kind = "build-output";
  item.replace = model::Replace::Rebuild;
  item.back = "cargo build";
  item.bytes = 7;
  item.frees = 6;
  // A half is exact in binary, so the number prints as 40.5 with no tail of digits; the progress
  // of 0.5 below is chosen alike.
  item.idle_days = 40.5;
  item.lane = model::Lane::Planned;
  item.command = "rm -rf '/h/p/target'";
  item.how = model::How::Trash;

  View view;
  view.welcomed = true;
  view.notice_due = false;
  view.update_latest = "0.2.0";
  // Filled by position: the mode, the areas, then whether access is full. The JSON puts "full"
  // first, so the order of the fields is not the order of the keys.
  view.access = {"full", {{"downloads", "Downloads", "Old installers", "allowed"}}, true};
  view.scanned_at = 1'700'000'000;
  view.took_ms = 4321;
  view.scanning = true;
  view.progress = "Looking at caches";
  view.progress_done = 0.5f;
  view.full_disk_access = true;
  view.disk = {100, 40, 3, 0};
  view.ready = {6,
                1,
                {{"build-output",
                  "Build output",
                  "hammer",
                  "About",
                  "Back",
                  model::Replace::Rebuild,
                  6,
                  1,
                  {item},
                  3,
                  false,
                  true}}};
  view.after_plan_free = 46;
  // growth() would not list a shrinking item; the negative delta is here to show that the writer
  // treats the number as signed.
  view.grew_today = {{"/h/p/target", "target", -1}};
  view.grew_today_total = 100'000'000;
  view.cleared_year = 5;
  view.cleared_all = 9;
  view.map.used = 60;
  view.map.classes = {{model::Replace::Gone,
                       "Yours alone",
                       7,
                       {{"/h/p/target", "target", 7, model::Lane::Planned},
                        {std::nullopt, "Other", 0, std::nullopt}}}};
  view.history = {{{10, 20}}, {{11, "cleared", "Cleared x", "Deleted", -5}}, 8};
  view.media = {{"/h/m.mov", 9, "Screen recording", "Named like one"}};
  view.kept = {item};
  view.has_new = true;
  view.settings = {false, true, false, 12, true};
  view.home = "/h";
  view.data_folder = "/h/.local/share/com.veltrano.quorvane";

  // Used twice below, in the ready group and among the kept items: an item must read the same
  // wherever it appears.
  const std::string item_json =
      R"({"id":"/h/p/target","path":"/h/p/target","label":"target","kind":"build-output",)"
      R"("replace":"rebuild","back":"cargo build","bytes":7,"frees":6,"idleDays":40.5,"why":"",)"
      R"("lane":"planned","command":"rm -rf '/h/p/target'","flags":[],"project":null,)"
      R"("waiting":false,"how":"trash"})";
  const std::string expected =
      R"({"welcomed":true,"version":"0.1.0","noticeDue":false,"updateLatest":"0.2.0",)"
      R"("access":{"full":true,"mode":"full","areas":[{"key":"downloads","label":"Downloads",)"
      R"("detail":"Old installers","state":"allowed"}]},"scannedAt":1700000000,"tookMs":4321,)"
      R"("scanning":true,"progress":"Looking at caches","progressDone":0.5,"fullDiskAccess":true,)"
      R"("disk":{"total":100,"free":40,"trash":3,"snapshots":0},)"
      R"("ready":{"bytes":6,"count":1,"groups":[{"kind":"build-output","label":"Build output",)"
      R"("icon":"hammer","about":"About","back":"Back","replace":"rebuild","bytes":6,"count":1,)"
      R"("items":[)" +
      item_json +
      R"(],"step":3,"askAuto":false,"auto":true}]},)"
      R"("yourCall":{"bytes":0,"count":0,"groups":[]},)"
      R"("waiting":{"bytes":0,"count":0,"groups":[]},"afterPlanFree":46,)"
      R"("grewToday":[{"id":"/h/p/target","label":"target","delta":-1}],)"
      R"("grewTodayTotal":100000000,"clearedYear":5,"clearedAll":9,)"
      R"("map":{"used":60,"classes":[{"replace":"gone","label":"Yours alone","bytes":7,)"
      R"("children":[{"id":"/h/p/target","label":"target","bytes":7,"lane":"planned"},)"
      R"({"id":null,"label":"Other","bytes":0,"lane":null}]}]},)"
      R"("history":{"series":[{"at":10,"free":20}],"events":[{"at":11,"kind":"cleared",)"
      R"("label":"Cleared x","detail":"Deleted","bytes":-5}],"grewMonth":8},)"
      R"("media":[{"path":"/h/m.mov","bytes":9,"guess":"Screen recording","why":"Named like one"}],)"
      R"("kept":[)" +
      item_json +
      R"(],"hasNew":true,)"
      R"("settings":{"notifyGrowth":false,"notifyFill":true,"notifyPlan":false,"growthGb":12,)"
      R"("autoUpdate":true},"home":"/h","dataFolder":"/h/.local/share/com.veltrano.quorvane"})";
  const std::string text = to_json(view);
  EXPECT_EQ(text, expected);
  // And it is what a JSON reader reads, with the keys in their order.
  const auto parsed = nlohmann::ordered_json::parse(text);
  // An ordered reader keeps the keys as written, where the plain one would sort them. The counts
  // also catch a key written twice, since a repeated key would collapse into one and leave fewer
  // than 28, or fewer than 16 in an item.
  EXPECT_EQ(parsed.size(), 28u);
  EXPECT_EQ(std::next(parsed.begin(), 3).key(), "updateLatest");
  EXPECT_EQ(parsed["kept"][0].size(), 16u);
}

TEST(ViewJsonTest, ALargeViewIsWrittenInItsOrder) {
  // Thousands of items and slices, written side by side, come out in the
  // order of the groups, their items and the map's slices, as a few do.
  View view;
  // The expected section is put together one piece at a time in a single thread, as the reference
  // for what the parallel writer must give.
  std::string ready = R"("ready":{"bytes":0,"count":6300,"groups":[)";
  for (int g = 0; g < 3; ++g) {
    Group group;
    group.kind = "kind-" + std::to_string(g);
    group.label = "Kind " + std::to_string(g);
    group.count = 2100;
    ready += g == 0 ? "{" : ",{";
    ready += R"("kind":")" + group.kind + R"(","label":")" + group.label +
             R"(","icon":"","about":"","back":"","replace":"free","bytes":0,"count":2100,"items":[)";
    for (int i = 0; i < 2100; ++i) {
      auto item = testing::path_item("/h", group.kind + "/" + std::to_string(i), 10 + i);
      item.kind = group.kind;
      if (i > 0) ready += ',';
      // The item is written into the expected text first, because the next line moves it into the
      // group and leaves it without its texts.
      model::json::write_item(ready, item);
      group.items.push_back(std::move(item));
    }
    ready += R"(],"step":0,"askAuto":false,"auto":false})";
    view.ready.groups.push_back(std::move(group));
  }
  ready += "]},";
  view.ready.count = 6300;
  std::string map = R"("map":{"used":0,"classes":[{"replace":"rebuild","label":"Rebuild","bytes":0,"children":[)";
  MapClass cls;
  cls.replace = model::Replace::Rebuild;
  cls.label = "Rebuild";
  for (int i = 0; i < 5000; ++i) {
    const std::string id = "/h/slice/" + std::to_string(i);
    // The sizes run from 5,000 down to 1, so each slice has its own number and a swapped pair
    // would show.
    cls.children.push_back({id, "Slice " + std::to_string(i), 5000u - i, model::Lane::Map});
    map += i == 0 ? "" : ",";
    map += R"({"id":")" + id + R"(","label":"Slice )" + std::to_string(i) +
           R"(","bytes":)" + std::to_string(5000 - i) + R"(,"lane":"map"})";
  }
  map += "]}]},";
  view.map.classes.push_back(std::move(cls));

  const std::string text = to_json(view);
  // Looked up rather than compared as a whole, since the expected texts cover two parts of the
  // view. Each must be there in one unbroken piece, which a chunk out of place or a missing comma
  // would prevent.
  EXPECT_NE(text.find(ready), std::string::npos) << "the ready section as written one by one";
  EXPECT_NE(text.find(map), std::string::npos) << "the map as written one by one";
  EXPECT_LT(text.find(ready), text.find(map));
  EXPECT_TRUE(nlohmann::json::accept(text));

  // The parts written while the store is read write a section's groups and
  // the map's classes side by side from a few hundred items: the same text.
  for (int g = 0; g < 2; ++g) {
    Group group;
    group.kind = "call-" + std::to_string(g);
    for (int i = 0; i < 150; ++i) {
      group.items.push_back(testing::path_item("/h", group.kind + "/" + std::to_string(i), 7));
    }
    // Two groups of 150 items and a second map class of 300 slices add middle-sized lists beside
    // the large ones, and slices whose id is null.
    view.your_call.groups.push_back(std::move(group));
  }
  MapClass free_class;
  free_class.replace = model::Replace::Free;
  free_class.label = "Free";
  for (int i = 0; i < 300; ++i) {
    free_class.children.push_back({std::nullopt, "Free " + std::to_string(i), 9u, std::nullopt});
  }
  view.map.classes.push_back(std::move(free_class));
  // build_view() writes the parts ahead for plans up to its limit and the whole text at once for
  // larger ones. Both ways must give the same bytes, or a reply would change its form with the
  // size of the plan.
  EXPECT_EQ(to_view_text(view, write_parts(view)).text, to_json(view));
}

TEST(ViewJsonTest, TextsAreValidUtf8AndNumbersFinite) {
  View view;
  view.progress = std::string("bad \xFF byte, \x01 control, \"quote\"\n");
  view.progress_done = std::numeric_limits<float>::quiet_NaN();
  // The label ends in the first byte of a two-byte character whose second is missing. The cut-off
  // start is replaced too, and the closing quote after it is not swallowed.
  view.history.events = {{1, "cleared", "caf\xC3", "", -7}};
  const std::string text = to_json(view);
  EXPECT_NE(text.find(R"("progress":"bad )"
                      "\xEF\xBF\xBD"
                      R"( byte, \u0001 control, \"quote\"\n")"),
            std::string::npos);
  // JSON has no way to write NaN or infinity, so such a number is written as null and the text
  // stays readable.
  EXPECT_NE(text.find(R"("progressDone":null)"), std::string::npos);
  EXPECT_NE(text.find("\"label\":\"caf\xEF\xBF\xBD\""), std::string::npos);
  EXPECT_NE(text.find(R"("bytes":-7)"), std::string::npos);
  EXPECT_TRUE(utf8::is_valid(text));
  EXPECT_TRUE(nlohmann::json::accept(text));

  view.progress_done = std::numeric_limits<float>::infinity();
  EXPECT_NE(to_json(view).find(R"("progressDone":null)"), std::string::npos);
}

TEST(PayloadJsonTest, EventPayloadsAndTheUpdateReply) {
  CleanOutcome outcome;
  outcome.id = "/h/p/x";
  outcome.how = model::How::Delete;
  outcome.ok = true;
  outcome.freed = 0;
  outcome.freeing = true;
  // The event row and the staged path are for the engine's own next step, the freeing. Neither may
  // turn up in the payload, and the exact text below would show it if one did.
  outcome.event_row = 42;
  outcome.staged_path = "/data/Deleting/x";
  EXPECT_EQ(to_json(outcome),
            R"({"id":"/h/p/x","how":"delete","ok":true,"freed":0,"handedOff":false,)"
            R"("reason":"","output":"","freeing":true})");
  outcome = {};
  outcome.id = "docker:images";
  outcome.how = model::How::Tool;
  outcome.handed_off = true;
  outcome.reason = "Its tool isn't installed";
  outcome.output = "line one\nline two\t\x02";
  // The largest unsigned 64-bit value must come out digit for digit; passing through a signed
  // integer or a double would change it.
  outcome.freed = 18'446'744'073'709'551'615u;
  EXPECT_EQ(to_json(outcome),
            R"({"id":"docker:images","how":"tool","ok":false,"freed":18446744073709551615,)"
            R"("handedOff":true,"reason":"Its tool isn't installed",)"
            R"("output":"line one\nline two\t\u0002","freeing":false})");

  EXPECT_EQ(to_json(CleanLine{"/h/x", "Deleted \xFF"}),
            "{\"id\":\"/h/x\",\"line\":\"Deleted \xEF\xBF\xBD\"}");
  EXPECT_EQ(to_json(CleanFreed{"/h/x", 123, true}), R"({"id":"/h/x","freed":123,"done":true})");
  EXPECT_EQ(to_json(UpdateInfo{"0.1.0", "0.2.0", true}),
            R"({"current":"0.1.0","latest":"0.2.0","newer":true})");
}

}  // namespace
}  // namespace qv::engine
