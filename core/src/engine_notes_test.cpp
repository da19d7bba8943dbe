/*
 * Checks the estimate of the days until a disk is full and the notes an engine composes about lost
 * space, a filling disk and a plan ready to clear. The tests feed days_to_full with made-up
 * points, or write scans and free-space snapshots to the store, choose settings and then ask the
 * engine for its notes. State passes between calls through the settable clock and the meta rows a
 * note leaves behind, so the order of steps within a test matters. Scans are saved before the
 * engine is opened, snapshots afterwards.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "engine.h"
#include "testing/engine_fixture.h"
#include "testing/view_items.h"
#include "view.h"

namespace qv::engine {
namespace {

using testing::EngineFixture;
using testing::path_item;
using testing::save_scan;
using testing::scan_of;

constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kGB = 1'000'000'000;

// Points run oldest first, a day apart: daily(t, {100 * kGB, 90 * kGB}) gives 100 GB at t and 90
// GB at t + 86,400.
std::vector<store::SnapshotPoint> daily(std::int64_t start, const std::vector<std::int64_t>& free) {
  std::vector<store::SnapshotPoint> out;
  for (std::size_t i = 0; i < free.size(); ++i) {
    out.push_back({start + static_cast<std::int64_t>(i) * kDay, free[i]});
  }
  return out;
}

// The time span decides, not just the number of points: three points over 259,199 seconds give no
// answer, one second short of three days. Four daily points falling from 100 to 70 GB lose 10 GB a
// day, so 70 / 10 = 7 days remain. A full disk is an answer of 0.0, while flat or growing space
// has none.
TEST(DaysToFullTest, AStraightLineThroughAtLeastThreeDaysOfShrinkingSpace) {
  const std::int64_t t = 1'700'000'000;
  struct Row {
    const char* name;
    std::vector<store::SnapshotPoint> points;
    std::optional<double> days;
  } rows[] = {
      {"no points", {}, std::nullopt},
      {"two points", daily(t, {100 * kGB, 50 * kGB}), std::nullopt},
      {"three points over two days", daily(t, {100 * kGB, 90 * kGB, 80 * kGB}), std::nullopt},
      {"just short of three days",
       {{t, 100 * kGB}, {t + kDay, 90 * kGB}, {t + 3 * kDay - 1, 70 * kGB}},
       std::nullopt},
      {"four points a day apart", daily(t, {100 * kGB, 90 * kGB, 80 * kGB, 70 * kGB}), 7.0},
      {"flat", daily(t, {50 * kGB, 50 * kGB, 50 * kGB, 50 * kGB}), std::nullopt},
      {"growing", daily(t, {50 * kGB, 60 * kGB, 70 * kGB, 80 * kGB}), std::nullopt},
      {"already full", daily(t, {30 * kGB, 20 * kGB, 10 * kGB, 0}), 0.0},
  };
  for (const auto& row : rows) {
    const auto days = days_to_full(row.points);
    // Presence is compared first, so row.days certainly holds a value when it is dereferenced
    // below.
    ASSERT_EQ(days.has_value(), row.days.has_value()) << row.name;
    if (days) {
      EXPECT_NEAR(*days, *row.days, 1e-9) << row.name;
    }
  }
}

class NotesTest : public EngineFixture {
 protected:
  // The free space the engine reads, which is the view's.
  std::int64_t live_free() {
    const auto space = disk_.disk_space(home());
    EXPECT_TRUE(space);
    // EXPECT_TRUE does not stop the test, so a failed query still needs a value to return.
    return space ? static_cast<std::int64_t>(space->first) : 0;
  }

  std::vector<std::string> titles(const std::vector<Note>& notes) {
    std::vector<std::string> out;
    for (const auto& n : notes) out.push_back(n.title);
    return out;
  }

  // Only the one kind of note switched on.
  void only(std::shared_ptr<Engine>& engine, const char* on) {
    // All three switches are written, so the result does not depend on their defaults. A failed
    // ASSERT here leaves only this helper, not the calling test.
    for (const char* key : {"notify_growth", "notify_fill", "notify_plan"}) {
      ASSERT_TRUE(engine->set_setting(key, std::string(key) == on ? "1" : "0"));
    }
  }
};

TEST_F(NotesTest, GrowthNoteOnTheDaysLossWithItsQuietPeriod) {
  // Kept clear of the threshold by 20 MB, so the live figure may move a little.
  const std::int64_t most = live_free() + 5'500'000'000 + 20'000'000;
  {
    // The block ends this handle's life before the engine is opened.
    auto db = seed();
    // Two days ago the item was small; now it is 3 GB larger.
    save_scan(db, scan_of({path_item(home(), "grown", 1 * kGB)}, kNow - 2 * kDay));
    save_scan(db, scan_of({path_item(home(), "grown", 4 * kGB)}, kNow - 60));
  }
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  only(engine, "notify_growth");

  // No point in the last day: nothing, whatever the settings.
  ASSERT_TRUE(engine->lock_store()->snapshot(kNow - kDay - 1, most + 10 * kGB, 1));
  // That point is one second older than a day, so its 15.52 GB above the live figure counts for
  // nothing.
  EXPECT_TRUE(engine->notes().empty());
  EXPECT_FALSE(engine->meta("note_growth"));

  // The loss is taken from the highest point of the day, not the earliest: the later point is 5.52
  // GB above the live figure, this one only 5.02 GB.
  ASSERT_TRUE(engine->lock_store()->snapshot(kNow - 3600, most - 500'000'000, 1));
  ASSERT_TRUE(engine->lock_store()->snapshot(kNow - 600, most, 1));
  ASSERT_TRUE(engine->set_setting("growth_gb", "6"));
  EXPECT_TRUE(engine->notes().empty());  // 5.5 GB is below 6 GB

  ASSERT_TRUE(engine->set_setting("growth_gb", "5"));
  // The clock has not moved since the silent call above, so a note held back by its threshold must
  // not start the quiet period.
  auto notes = engine->notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].title, "Your disk lost 5.5 GB today");
  EXPECT_EQ(notes[0].body, "Most of it went to Label grown.");
  EXPECT_EQ(engine->meta("note_growth"), std::to_string(kNow));

  // Quiet for 20 hours from when it was composed.
  clock_ = kNow + 72'000 - 1;
  EXPECT_TRUE(engine->notes().empty());
  clock_ = kNow + 72'000;
  ASSERT_TRUE(engine->lock_store()->snapshot(clock_ - 60, most, 1));
  EXPECT_EQ(engine->notes().size(), 1u);
}

TEST_F(NotesTest, AThresholdOfZeroSpeaksUpOnAnyDayWithAPoint) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  only(engine, "notify_growth");
  ASSERT_TRUE(engine->set_setting("growth_gb", "0"));
  // Less free than now at every point: lost is 0, which is still >= 0 GB.
  ASSERT_TRUE(engine->lock_store()->snapshot(kNow - 60, 1, 1));
  const auto notes = engine->notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].title, "Your disk lost 0.0 GB today");
  EXPECT_EQ(notes[0].body, "");
  // A threshold too large to multiply out never overflows into a small one.
  clock_ = kNow + 100'000;
  // 100,000 seconds is past the 72,000 of quiet, so only the threshold can silence this 50 GB
  // loss.
  ASSERT_TRUE(engine->lock_store()->snapshot(clock_ - 60, live_free() + 50 * kGB, 1));
  // Times 1,000,000,000 this exceeds 64 bits. Wrapped and read as signed it would be -616,000,000,
  // which any loss would reach.
  ASSERT_TRUE(engine->set_setting("growth_gb", "18446744073709551"));
  EXPECT_TRUE(engine->notes().empty());
}

// The limit applies to the unrounded days: 296 GB at 10 GB a day is 29.6, which speaks and reads
// as 30, while exactly 30 stays silent. A half rounds up, 6.5 to 7.
TEST_F(NotesTest, FillNoteRoundsTheDaysAndWaitsAWeek) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  only(engine, "notify_fill");
  struct Row {
    const char* name;
    std::vector<std::int64_t> free_gb;  // a day apart, the last one now
    std::optional<std::string> title;
  } rows[] = {
      {"29.6 days", {326, 316, 306, 296}, "At this rate your disk fills in about 30 days"},
      {"exactly 30 days", {330, 320, 310, 300}, std::nullopt},
      {"6.5 days", {95, 85, 75, 65}, "At this rate your disk fills in about 7 days"},
      {"growing", {65, 75, 85, 95}, std::nullopt},
  };
  for (const auto& row : rows) {
    // Without clearing both, old points would bend the next row's line and the previous note's
    // week of quiet would silence it.
    sql("DELETE FROM snapshots; DELETE FROM meta WHERE key = 'note_fill'");
    for (std::size_t i = 0; i < row.free_gb.size(); ++i) {
      // With four values the first lands three days back and the last at kNow. The unsigned
      // subtraction cannot wrap, as i stays below the size.
      const std::int64_t at = kNow - static_cast<std::int64_t>(row.free_gb.size() - 1 - i) * kDay;
      ASSERT_TRUE(engine->lock_store()->snapshot(at, row.free_gb[i] * kGB, 1));
    }
    const auto notes = engine->notes();
    if (!row.title) {
      EXPECT_TRUE(notes.empty()) << row.name;
      continue;
    }
    ASSERT_EQ(notes.size(), 1u) << row.name;
    EXPECT_EQ(notes[0].title, *row.title) << row.name;
    EXPECT_EQ(notes[0].body, "0.0 GB is ready to clear.") << row.name;
    // A week of quiet.
    clock_ = kNow + 604'800 - 1;
    EXPECT_TRUE(engine->notes().empty()) << row.name;
    // The next row dates its points back from kNow, so the clock must return there.
    clock_ = kNow;
  }
}

TEST_F(NotesTest, PlanNoteOncePerSetOfReadyItems) {
  {
    auto db = seed();
    save_scan(db, scan_of({path_item(home(), "a", 600'000'000, "build-output"),
                           path_item(home(), "b", 300'000'000, "package-caches"),
                           path_item(home(), "c", 200'000'000, "tool-caches"),
                           path_item(home(), "d", 100'000'000, "app-caches"),
                           path_item(home(), "e", 50'000'000, "build-output")},
                          kNow - 60));
  }
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  only(engine, "notify_plan");
  const auto lower = [&](std::string_view kind) {
    std::string label = kind_info(engine->catalog(), kind).label;
    // std::tolower is undefined for negative values other than EOF, hence the cast through
    // unsigned char.
    for (char& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return label;
  };

  // 0.9 GB ready: too little to speak of.
  const std::string b = home() + "/projects/b";
  ASSERT_TRUE(engine->keep(home() + "/projects/a", true));
  ASSERT_TRUE(engine->keep(home() + "/projects/e", true));
  // Keeping a and e takes them out of the ready section, leaving 300 + 200 + 100 MB.
  EXPECT_EQ(engine->view().ready.bytes, 600'000'000u);
  EXPECT_TRUE(engine->notes().empty());
  ASSERT_TRUE(engine->keep(home() + "/projects/a", false));
  ASSERT_TRUE(engine->keep(home() + "/projects/e", false));

  // 1.25 GB in four groups.
  auto notes = engine->notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].title, "1.2 GB is ready to clear");
  // Groups come largest first: build-output holds 650 MB from a and e, then 300, 200 and 100. Only
  // the first three are named, so app-caches is left out.
  EXPECT_EQ(notes[0].body, "5 items: " + lower("build-output") + ", " + lower("package-caches") +
                               ", " + lower("tool-caches"));
  const View view = engine->view();
  // Ids follow group order, then size within a group: a, e, b, c, d, joined by newlines.
  std::string ids;
  for (const auto& group : view.ready.groups) {
    for (const auto& item : group.items) ids += (ids.empty() ? "" : "\n") + item.id;
  }
  EXPECT_EQ(engine->meta("notified_plan"), ids);

  // After the quiet period, the same plan is not announced again...
  clock_ = kNow + 72'000;
  EXPECT_TRUE(engine->notes().empty());
  // ...but one new id among the same is.
  ASSERT_TRUE(engine->set_meta("notified_plan", home() + "/projects/a\n" + b + "\n" + home() +
                                                    "/projects/c\n" + home() + "/projects/d"));
  // The stored list lacks e, which is enough to speak again. The clock is unchanged, so the silent
  // call before did not restart the quiet period.
  EXPECT_EQ(titles(engine->notes()), std::vector<std::string>{"1.2 GB is ready to clear"});
}

TEST_F(NotesTest, TheOrderIsGrowthFillPlanAndSwitchesTurnEachOff) {
  {
    auto db = seed();
    save_scan(db, scan_of({path_item(home(), "a", 2 * kGB)}, kNow - 60));
  }
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->set_setting("growth_gb", "0"));
  // 100 GB a day lost, 100 GB left: a day to full.
  for (int i = 3; i >= 0; --i) {
    ASSERT_TRUE(engine->lock_store()->snapshot(kNow - i * kDay, (i + 1) * 100 * kGB, 1));
  }
  const auto all = titles(engine->notes());
  ASSERT_EQ(all.size(), 3u);
  // The amount depends on the live free space, so only the start of the title is fixed.
  EXPECT_TRUE(all[0].starts_with("Your disk lost "));
  EXPECT_TRUE(all[1].starts_with("At this rate "));
  EXPECT_EQ(all[2], "2.0 GB is ready to clear");

  // With the marks gone, the silence below can only come from the switches. The pattern does not
  // match notified_plan, which therefore needs its own clause.
  sql("DELETE FROM meta WHERE key LIKE 'note_%' OR key = 'notified_plan'");
  for (const char* key : {"notify_growth", "notify_fill", "notify_plan"}) {
    ASSERT_TRUE(engine->set_setting(key, "0"));
  }
  EXPECT_TRUE(engine->notes().empty());
  EXPECT_FALSE(engine->meta("note_growth"));
}

}  // namespace
}  // namespace qv::engine
