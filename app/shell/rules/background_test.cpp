/*
 * Drives BackgroundLoop one pass at a time, with no thread and no pause. LoopFixture supplies a
 * clock the test sets and counts clock reads and update checks, while the fake engine and host
 * record what the pass asked of them. Each test sets the fake's state, runs passes and compares
 * the records. Most tests hold the scan condition still, so that only the work they are about
 * shows up.
 */
#include "background.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell_fakes.h"

namespace qv::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::AppFixture;

// A loop over a fixture whose clock the test sets and whose clock reads,
// update checks and event ids it counts.
struct LoopFixture {
  // The functions capture `this`, so a fixture has to stay where it was built and must not be
  // copied or moved.
  LoopFixture() {
    BackgroundInputs in;
    in.now = [this] {
      ++clock_reads;
      return clock;
    };
    in.event_id = [this] { return event_id; };
    in.check_for_update = [this](App&) { ++update_checks; };
    loop.emplace(std::move(in));
  }
  void pass() { loop->pass(f.app); }
  // Picks the recorded calls that start with `prefix`, in the order they were made.
  std::vector<std::string> engine_calls_of(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& c : f.core->calls()) {
      if (c.starts_with(prefix)) out.push_back(c);
    }
    return out;
  }

  AppFixture f;
  std::int64_t clock = 1'700'000'000;
  std::uint64_t event_id = 0;
  int clock_reads = 0;
  int update_checks = 0;
  // Optional because the loop is built in the constructor's body, after its inputs are put
  // together.
  std::optional<BackgroundLoop> loop;
};

TEST(BackgroundLoopTest, BeforeTheWelcomeAPassOnlyAsksWhetherItIsFinished) {
  // Everything that could cause work is due here, so the empty records below can only come from
  // the welcome test.
  LoopFixture l;
  l.f.core->is_welcomed = false;
  l.f.core->check_due = true;
  l.f.core->due_notes = {{"Your disk lost 9.0 GB today", ""}};
  l.pass();
  l.pass();
  EXPECT_THAT(l.f.core->calls(), IsEmpty()) << "no snapshot, note, stored id, scan or check";
  EXPECT_EQ(l.clock_reads, 0);
  EXPECT_EQ(l.update_checks, 0);
  EXPECT_THAT(l.f.host.actions(), IsEmpty());

  l.f.core->is_welcomed = true;
  l.f.core->meta_values["notify_enabled"] = "1";
  l.event_id = 4711;
  l.pass();
  // The order is part of the check: the snapshot comes before the notes, and the stream position
  // is stored before the scan.
  EXPECT_THAT(l.f.core->calls(), ElementsAre("snapshot", "notes", "set_meta fsevents_id 4711",
                                             "scan_now"))
      << "the first active pass does the quarter-hourly work at once and scans without a scan";
  EXPECT_THAT(l.f.host.actions(), ElementsAre("notify Your disk lost 9.0 GB today | ", "thread scan"));
  EXPECT_EQ(l.clock_reads, 1) << "one clock reading serves both tests of a pass";
  EXPECT_EQ(l.update_checks, 1);
  EXPECT_EQ(l.loop->last_quarter(), l.clock);
}

TEST(BackgroundLoopTest, NotesAreShownOnlyWhenNotificationsAreExactlyOne) {
  // Only the exact text "1" switches notes on: a missing value, "true" and "1" with a space before
  // it all count as off.
  for (const std::optional<std::string>& stored :
       {std::optional<std::string>(), std::optional<std::string>("0"),
        std::optional<std::string>("true"), std::optional<std::string>(" 1"),
        std::optional<std::string>("1")}) {
    LoopFixture l;
    l.f.core->scanned_at = l.clock;  // no scan request in the way
    if (stored) l.f.core->meta_values["notify_enabled"] = *stored;
    l.f.core->due_notes = {{"At this rate your disk fills in about 12 days", "3.1 GB is ready"},
                           {"5.0 GB is ready to clear", "2 items: caches"}};
    l.pass();
    const std::string label = stored.value_or("(none)");
    EXPECT_THAT(l.engine_calls_of("notes"), ElementsAre("notes")) << "consumed either way: " << label;
    // An empty optional never equals a text, so the missing value takes the branch without notes.
    if (stored == "1") {
      EXPECT_THAT(l.f.host.actions(),
                  ElementsAre("notify At this rate your disk fills in about 12 days | 3.1 GB is ready",
                              "notify 5.0 GB is ready to clear | 2 items: caches"));
    } else {
      EXPECT_THAT(l.f.host.actions(), IsEmpty()) << label;
    }
  }
}

TEST(BackgroundLoopTest, TheQuarterHourlyWorkFollowsTheClockEvenWhenItIsSetBack) {
  LoopFixture l;
  l.f.core->scanned_at = 0;
  l.f.core->scanning = true;  // keeps scan requests out of this test
  // The pass ignores the results of its store calls, so the schedule below must hold although they
  // fail.
  l.f.core->store_status = Status(Code::Other, "disk I/O error");  // errors change nothing
  struct Step {
    std::int64_t clock;
    bool works;
  };
  const std::int64_t t = 1'700'000'000;
  // Runs fall at t, t + 900 and t + 1800. At t + 500 the difference to the last run is -400, which
  // is below 900, so setting the clock back causes no extra run; at t + 1799 it is 899, one second
  // short.
  const Step steps[] = {
      {t, true},          {t + 60, false},      {t + 899, false}, {t + 900, true},
      {t + 500, false},   // the clock went back: wait until 900 s past the last run
      {t + 1799, false},  {t + 1800, true},
  };
  int runs = 0;
  for (const Step& s : steps) {
    l.clock = s.clock;
    l.pass();
    // The engine's record grows over the whole test, so the runs of one step are the difference to
    // the count before it.
    const int now_runs = static_cast<int>(l.engine_calls_of("snapshot").size());
    EXPECT_EQ(now_runs - runs, s.works ? 1 : 0) << "at +" << s.clock - t;
    runs = now_runs;
  }
  EXPECT_EQ(l.engine_calls_of("set_meta fsevents_id").size(), 3u)
      << "the position is written on every quarter-hourly run, with or without events";
}

TEST(BackgroundLoopTest, AScanIsAskedForOnlyWhenTheLastOneIsMoreThanSixHoursOld) {
  struct Case {
    std::int64_t age;  // clock minus the last scan's time
    bool scanning;
    bool asks;
  };
  // 21,600 seconds is the limit itself and does not ask; one second more does, unless a scan is
  // already running.
  const Case cases[] = {
      {21'600, false, false}, {21'601, false, true}, {21'601, true, false},
      {-5'000, false, false},  // the last scan lies in the future: the clock was set back
  };
  for (const Case& c : cases) {
    LoopFixture l;
    // A negative age puts the last scan after the clock: -5,000 gives clock + 5,000.
    l.f.core->scanned_at = l.clock - c.age;
    l.f.core->scanning = c.scanning;
    l.pass();
    EXPECT_EQ(l.f.core->scans_run(), c.asks ? 1 : 0) << "age " << c.age;
  }

  LoopFixture none;  // no scan held: every pass asks while none runs
  none.pass();
  none.pass();
  EXPECT_EQ(none.f.core->scans_run(), 2);
}

TEST(BackgroundLoopTest, AScanAskedForWhileItemsArePendingWaitsForThem) {
  LoopFixture l;
  // With items pending the request is not run but kept in the rescan flag, which the last check
  // reads.
  l.f.state().pending = 2;
  l.pass();
  EXPECT_EQ(l.f.core->scans_run(), 0);
  EXPECT_TRUE(l.f.state().rescan.load());
}

TEST(BackgroundLoopTest, TheUpdateCheckRunsOnlyWhenDue) {
  LoopFixture l;
  // A scan as recent as the clock keeps the scan request out of both passes.
  l.f.core->scanned_at = l.clock;
  l.pass();
  EXPECT_EQ(l.update_checks, 0);
  l.f.core->check_due = true;
  l.pass();
  EXPECT_EQ(l.update_checks, 1);
}

}  // namespace
}  // namespace qv::shell
