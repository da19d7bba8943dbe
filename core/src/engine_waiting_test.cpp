/*
 * Checks how the engine closes waiting approvals and records dry runs, using a real database and a
 * fake file system. A test plants approvals and scans straight into the database through seed(),
 * arranges the matching folders in fs_, and opens an engine on both. It then calls check_waiting
 * or run_follow_ups and reads the approval states and history events back from the database. What
 * was planted and what is on the fake disk together decide the outcome, so both must be in place
 * before the call under test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine.h"
#include "testing/engine_fixture.h"
#include "testing/fake_fs.h"
#include "testing/view_items.h"
#include "view.h"

namespace qv::engine {
namespace {

using testing::EngineFixture;
using testing::path_item;
using testing::save_scan;
using testing::scan_of;

constexpr std::int64_t kDay = 86'400;
// As free_before this is the largest possible figure, so the free space now can never exceed it
// and the gain comes out as 0. Closing a single such approval therefore adds no "measured" event.
constexpr std::uint64_t kNoGain = std::numeric_limits<std::uint64_t>::max();

// Waiting approvals only come from databases of earlier builds; the test
// plants them behind the engine's back, with the one-time repair marked done
// so opening leaves them alone.
class WaitingTest : public EngineFixture {
 protected:
  WaitingTest() {
    fs_.add_folder(home() + "/projects");
    fs_.disk_from(disk_);
  }

  // The seeding handle is closed by its own block before the engine opens the same database. A
  // failed opening is reported and gives nullptr, so callers assert on the result before they
  // dereference it.
  std::shared_ptr<Engine> open() {
    {
      auto db = seed();
      EXPECT_TRUE(db.set_meta("no_commands", "1"));
    }
    auto o = options();
    o.fs = &fs_;
    auto opened = Engine::open(db_path(), std::move(o));
    EXPECT_TRUE(opened) << opened.status().message();
    return opened ? *opened : nullptr;
  }

  std::string p(const std::string& name) { return home() + "/projects/" + name; }

  // The label is "L" plus the id, which is why events read "Cleared L" followed by a path. Leaving
  // out the path makes it a tool's item, judged by scans instead of the disk. An assertion that
  // fails here leaves only this helper, not the test that called it.
  void waiting(const std::string& id, std::optional<std::string> path, std::uint64_t frees,
               std::uint64_t free_before = kNoGain, std::int64_t at = kNow - 100) {
    auto db = seed();
    ASSERT_TRUE(db.add_approval(
        {id, "L" + id, "build-output", std::move(path), frees, free_before, at}, "waiting"));
  }

  // Starts from the earliest possible time, so it returns the whole history. A failed read gives
  // an empty list but also fails the test, so a check for "no events" cannot pass by accident.
  std::vector<store::HistoryEvent> events() {
    auto db = seed();
    auto read = db.events_since(std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(read);
    return read ? *read : std::vector<store::HistoryEvent>{};
  }

  // An error also comes back as 0, but the expectation has failed the test by then, so an expected
  // 0 means the check really ran and closed nothing.
  std::size_t checked(Engine& engine) {
    auto n = engine.check_waiting();
    EXPECT_TRUE(n) << n.status().message();
    return n ? *n : 0;
  }

  testing::FakeFs fs_;
};

TEST_F(WaitingTest, ADatabaseOfThisBuildHasNothingToCheck) {
  auto engine = open();
  ASSERT_TRUE(engine);
  EXPECT_EQ(checked(*engine), 0u);
  EXPECT_TRUE(events().empty());
}

// The projects folder can be listed and has no such entry, which is what path_state takes for
// gone. With one approval closed and no gain, the "cleared" event stands alone.
TEST_F(WaitingTest, AGoneFolderFinishesWithOneClearedEvent) {
  waiting(p("gone"), p("gone"), 3'000'000'000);
  auto engine = open();
  ASSERT_TRUE(engine);
  EXPECT_EQ(checked(*engine), 1u);
  EXPECT_EQ(state_of(p("gone")), "done");
  EXPECT_EQ(events(),
            (std::vector<store::HistoryEvent>{{kNow, "cleared", "Cleared L" + p("gone"),
                                               "Finished outside Quorvane", 3'000'000'000}}));
  // Closed once: the next look finds nothing.
  EXPECT_EQ(checked(*engine), 0u);
  EXPECT_EQ(events().size(), 1u);
}

// Either condition alone is enough for the "measured" event. First two approvals close with no
// gain, expecting 1.0 + 2.0 = 3.0 GB; then one approval closes with a gain.
TEST_F(WaitingTest, ClosingTwoOrGainingSpaceAddsOneMeasuredEvent) {
  waiting(p("a"), p("a"), 1'000'000'000);
  waiting(p("b"), p("b"), 2'000'000'000);
  auto engine = open();
  ASSERT_TRUE(engine);
  EXPECT_EQ(checked(*engine), 2u);
  auto all = events();
  // Same time: order them by kind.
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.kind + a.label < b.kind + b.label; });
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].label, "Cleared L" + p("a"));
  EXPECT_EQ(all[1].label, "Cleared L" + p("b"));
  EXPECT_EQ(all[2], (store::HistoryEvent{kNow, "measured", "Free space after the cleanup",
                                         "0.0 GB more free; 3.0 GB expected", 0}));

  // One approval, and the disk has 2.5 GB more free than when it was
  // approved (kept 20 MB clear of rounding, as the live figure may move).
  const auto live = disk_.disk_space(home());
  ASSERT_TRUE(live);
  // The subtraction below is unsigned: with less free space than this it would wrap to a huge
  // figure, and no gain would be seen.
  ASSERT_GT(live->first, 2'600'000'000u);
  sql("DELETE FROM events");
  waiting(p("c"), p("c"), 3'000'000'000, live->first - 2'520'000'000);
  EXPECT_EQ(checked(*engine), 1u);
  const auto after = events();
  ASSERT_EQ(after.size(), 2u);
  // Both events carry the same time, so their order is not relied on.
  const auto& measured = after[0].kind == "measured" ? after[0] : after[1];
  EXPECT_EQ(measured.detail, "2.5 GB more free; 3.0 GB expected");
  EXPECT_GE(measured.bytes, 2'500'000'000);
}

// The limit is strict: 199 * 5 = 995 is below 1,000 and finishes, while 200 * 5 = 1,000 is not and
// waits. An approval that frees 0 can never finish by shrinking, since 0 < 0 is false; its path
// has to be gone.
TEST_F(WaitingTest, WhatStaysAndWhatFinishesByItsPath) {
  struct Row {
    const char* name;
    std::uint64_t frees;
    std::function<void(testing::FakeFs&, const std::string& path)> disk;
    bool finishes;
  } rows[] = {
      {"199 private bytes of 1,000", 1000,
       [](auto& fs, const auto& path) { fs.add_file(path + "/left", 199); }, true},
      {"200 private bytes of 1,000", 1000,
       [](auto& fs, const auto& path) { fs.add_file(path + "/left", 200); }, false},
      {"an empty folder that was to free nothing", 0,
       [](auto& fs, const auto& path) { fs.add_folder(path); }, false},
      {"a folder that cannot be measured", 1000,
       [](auto& fs, const auto& path) {
         fs.add_folder(path);
         // The error is set on the item and not on its parent, so path_state still finds the name
         // and the case gets as far as measuring.
         fs.fail(path, fsx::ListError{fsx::ListError::Kind::Other, EIO, path + ": I/O error"});
       },
       true},
      {"a file that shrank", 1'000'000, [](auto& fs, const auto& path) { fs.add_file(path, 4096); },
       true},
      {"a link in its place is not followed", 1'000'000,
       [](auto& fs, const auto& path) { fs.add_link(path); }, true},
      // Nothing here says the cleanup happened: it waits.
      {"its folder may not be listed", 1000,
       [](auto& fs, const auto& path) {
         const std::string parent = path.substr(0, path.rfind('/'));
         fs.add_folder(parent);
         // A refused listing is neither ENOENT nor ENOTDIR, so path_state answers Unknown and the
         // approval stays open.
         fs.deny(parent);
       },
       false},
      {"its folder is gone", 1000, [](auto&, const auto&) {}, true},
  };
  int i = 0;
  for (const auto& row : rows) {
    // Each row gets a parent folder of its own, so a denied or absent parent affects that row
    // alone.
    const std::string dir = p("case" + std::to_string(i++));
    const std::string path = dir + "/item";
    row.disk(fs_, path);
    // Leaving out the parent makes listing it fail with "no such entry", which counts as gone just
    // like a missing name in a folder that can be listed.
    if (std::string(row.name) != "its folder is gone") fs_.add_folder(dir);
    waiting(path, path, row.frees);
  }
  auto engine = open();
  ASSERT_TRUE(engine);
  std::size_t finishing = 0;
  for (const auto& row : rows) finishing += row.finishes ? 1 : 0;
  EXPECT_EQ(checked(*engine), finishing);
  i = 0;
  for (const auto& row : rows) {
    const std::string path = p("case" + std::to_string(i++)) + "/item";
    EXPECT_EQ(state_of(path), row.finishes ? "done" : "waiting") << row.name;
  }
}

// The file is absent from a folder that can be listed, so by the disk alone it would finish. It
// stays waiting because may_touch turns the path down before any listing.
TEST_F(WaitingTest, APathOutsideTheAllowedAreasIsNeverLookedAt) {
  const std::string download = home() + "/Downloads/big.iso";
  fs_.add_folder(home() + "/Downloads");
  waiting(download, download, 1000);
  auto engine = open();
  ASSERT_TRUE(engine);
  EXPECT_EQ(checked(*engine), 0u);
  EXPECT_EQ(state_of(download), "waiting");
}

TEST_F(WaitingTest, AToolsItemWaitsForANewerScan) {
  waiting("docker:images", std::nullopt, 10'000'000'000, kNoGain, kNow - 100);
  waiting("docker:build-cache", std::nullopt, 10'000'000'000, kNoGain, kNow - 100);
  waiting("sim:unavailable", std::nullopt, 10'000'000'000, kNoGain, kNow - 100);
  const auto tool_item = [](std::string id, std::uint64_t frees) {
    model::Item item;
    item.id = std::move(id);
    item.label = item.id;
    item.kind = "tool-caches";
    item.bytes = frees;
    item.frees = frees;
    item.command = "docker image prune -a -f";
    return item;
  };
  {
    // As old as the approvals: no newer word on them.
    auto db = seed();
    // Equal times do not count as newer: the scan must be strictly later than the approval, or the
    // item is skipped.
    save_scan(db, scan_of({}, kNow - 100));
  }
  {
    auto engine = open();
    ASSERT_TRUE(engine);
    EXPECT_EQ(checked(*engine), 0u);
  }
  {
    // Against 10,000,000,000 to be freed, 2,000,000,000 * 5 is exactly equal and waits, while
    // 1,999,999,999 * 5 = 9,999,999,995 is below and finishes. The third item is left out of the
    // scan on purpose.
    auto db = seed();
    save_scan(db, scan_of({tool_item("docker:images", 2'000'000'000),
                           tool_item("docker:build-cache", 1'999'999'999)},
                          kNow - 50));
  }
  auto engine = open();
  ASSERT_TRUE(engine);
  // Missing from the newer scan, or below a fifth: finished.
  EXPECT_EQ(checked(*engine), 2u);
  EXPECT_EQ(state_of("docker:images"), "waiting");
  EXPECT_EQ(state_of("docker:build-cache"), "done");
  EXPECT_EQ(state_of("sim:unavailable"), "done");
}

// Both threads may read the same five approvals and find them gone, as the disk is read without
// the lock. The second look under the lock must leave each to one thread, so the two counts add up
// to 5. Whether they overlap is a matter of timing, hence the many rounds.
TEST_F(WaitingTest, OverlappingChecksCloseEachApprovalOnce) {
  constexpr int kRounds = 20;
  constexpr int kApprovals = 5;
  auto engine = open();
  ASSERT_TRUE(engine);
  for (int round = 0; round < kRounds; ++round) {
    for (int k = 0; k < kApprovals; ++k) {
      const std::string path = p("r" + std::to_string(round) + "-" + std::to_string(k));
      waiting(path, path, 1000);
    }
    std::atomic<int> ready{0};
    std::atomic<std::size_t> closed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        // Each thread waits until the other has started, to make the two checks overlap as often
        // as possible.
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        auto n = engine->check_waiting();
        if (n) closed.fetch_add(*n);
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(closed.load(), static_cast<std::size_t>(kApprovals)) << "round " << round;
  }
  std::size_t cleared = 0;
  // Counts by kind because a check that closes several approvals adds a "measured" event too.
  for (const auto& e : events()) cleared += e.kind == "cleared" ? 1 : 0;
  EXPECT_EQ(cleared, static_cast<std::size_t>(kRounds * kApprovals));
}

// Lists through `inner`, first running `hook` once: a way to act while a
// check looks at the disk and holds no lock.
class HookFs final : public fsx::Fs {
 public:
  explicit HookFs(fsx::Fs& inner) : inner_(inner) {}
  std::function<void()> hook;
  fsx::ListResult list_dir(const std::string& folder) override {
    // The hook is emptied before it runs, so a listing made from inside it, or any later one, goes
    // straight through.
    if (auto h = std::exchange(hook, nullptr)) h();
    return inner_.list_dir(folder);
  }
  // Fs has a version of its own for this, so without forwarding the figures would not come from
  // the wrapped file system.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> disk_space(
      const std::string& path) override {
    return inner_.disk_space(path);
  }

 private:
  fsx::Fs& inner_;
};

TEST_F(WaitingTest, AWaitCancelledWhileTheDiskIsReadIsNotClosedAsDone) {
  waiting(p("x"), p("x"), 1000);
  {
    auto db = seed();
    ASSERT_TRUE(db.set_meta("no_commands", "1"));
  }
  HookFs hook_fs(fs_);
  auto o = options();
  o.fs = &hook_fs;
  auto opened = Engine::open(db_path(), std::move(o));
  ASSERT_TRUE(opened);
  auto engine = *opened;
  // Set only after opening, so no listing made while opening can use it up. It runs in the middle
  // of check_waiting, after x was read as waiting and before the store is locked again. The path
  // is then found gone, but x is no longer among the waiting, so nothing is closed.
  hook_fs.hook = [&] { ASSERT_TRUE(engine->cancel_waiting(p("x"))); };
  EXPECT_EQ(checked(*engine), 0u);
  EXPECT_EQ(state_of(p("x")), "dropped");
  EXPECT_TRUE(events().empty());
}

TEST_F(WaitingTest, AStoreFailureStopsAtOnceClosingNothingWithoutItsEvent) {
  waiting(p("a"), p("a"), 1000, kNoGain, kNow - 200);
  waiting(p("b"), p("b"), 1000, kNoGain, kNow - 100);
  auto engine = open();
  ASSERT_TRUE(engine);
  sql("CREATE TRIGGER no_events BEFORE INSERT ON events BEGIN SELECT RAISE(FAIL, 'full'); END");
  const auto n = engine->check_waiting();
  ASSERT_FALSE(n);
  EXPECT_NE(n.status().message().find("full"), std::string::npos);
  // An approval closes only together with its event: the first, whose event
  // failed, still waits like the second, and nothing is recorded.
  EXPECT_EQ(state_of(p("a")), "waiting");
  EXPECT_EQ(state_of(p("b")), "waiting");
  EXPECT_TRUE(events().empty());
  // Once events can be stored again, the same engine closes both, so the failed attempt left
  // nothing behind that blocks a retry.
  sql("DROP TRIGGER no_events");
  EXPECT_EQ(checked(*engine), 2u);
}

// ---- the follow-ups of a scan ----

class FollowUpsTest : public WaitingTest {
 protected:
  std::vector<std::string> dry_runs() {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.kind == "dryrun") out.push_back(e.label);
    }
    return out;
  }
};

// Only a, b and the two twins are both ready and of an automatic kind, which gives four events.
// The twins share a label within one run and are both recorded; labels are held back only when an
// earlier run stored them within the day.
TEST_F(FollowUpsTest, DryRunsForAutomaticKindsOncePerLabelADay) {
  {
    auto db = seed();
    auto twin = path_item(home(), "twin-2", 1000);
    twin.label = "Label twin";
    auto first_twin = path_item(home(), "twin-1", 2000);
    first_twin.label = "Label twin";
    save_scan(db,
              scan_of({path_item(home(), "a", 5000), path_item(home(), "b", 4000), first_twin, twin,
                       // Of an automatic kind, but not in the ready section:
                       path_item(home(), "call", 300, "build-output", model::Lane::Suggestion),
                       path_item(home(), "kept", 200), path_item(home(), "waits", 100),
                       path_item(home(), "active", 100, "build-output", model::Lane::Active),
                       // Ready, but of a kind on a lower step.
                       path_item(home(), "pkg", 900, "package-caches")},
                      kNow - 10));
    ASSERT_TRUE(db.set_ladder("build-output", 3, 7));
    ASSERT_TRUE(db.set_keep(p("kept"), true, kNow));
    ASSERT_TRUE(
        db.add_approval({p("waits"), "w", "build-output", p("waits"), 1, 1, kNow}, "queued"));
  }
  fs_.add_folder(p("waits"));
  auto engine = open();
  ASSERT_TRUE(engine);
  // Opening drops queued approvals; queue it again so the item is waiting.
  ASSERT_TRUE(engine->lock_store()->add_approval(
      {p("waits"), "w", "build-output", p("waits"), 1, 1, kNow}, "queued"));

  ASSERT_TRUE(engine->run_follow_ups());
  const std::vector<std::string> expected = {
      "Would have cleared Label a", "Would have cleared Label b", "Would have cleared Label twin",
      "Would have cleared Label twin"};
  auto got = dry_runs();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
  for (const auto& e : events()) {
    if (e.kind != "dryrun") continue;
    EXPECT_EQ(e.at, kNow);
    EXPECT_EQ(e.detail, "Dry run: this kind is set to clean automatically once deletion arrives");
  }
  EXPECT_EQ(state_of(p("waits")), "queued");  // nothing was removed or closed

  // The look back includes its first second. At exactly one day later the events from kNow are
  // still found and the total stays 4; one second more and they drop out, so all four are recorded
  // again.
  struct Step {
    std::int64_t at;
    std::size_t total;
  } steps[] = {{kNow + 3600, 4}, {kNow + kDay, 4}, {kNow + kDay + 1, 8}};
  for (const auto& step : steps) {
    clock_ = step.at;
    ASSERT_TRUE(engine->run_follow_ups());
    EXPECT_EQ(dry_runs().size(), step.total) << "at now + " << step.at - kNow;
  }
}

TEST_F(FollowUpsTest, WithoutAutomaticKindsOnlyTheWaitingAreChecked) {
  {
    auto db = seed();
    save_scan(db, scan_of({path_item(home(), "a", 5000)}, kNow - 10));
  }
  waiting(p("gone"), p("gone"), 1000);
  auto engine = open();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->run_follow_ups());
  EXPECT_TRUE(dry_runs().empty());
  EXPECT_EQ(state_of(p("gone")), "done");
}

// The dry runs come before the check of the waiting approvals, so the first event that cannot be
// stored ends the run with its error.
TEST_F(FollowUpsTest, AStoreFailureIsTheScansError) {
  {
    auto db = seed();
    save_scan(db, scan_of({path_item(home(), "a", 5000)}, kNow - 10));
    ASSERT_TRUE(db.set_ladder("build-output", 3, 0));
  }
  auto engine = open();
  ASSERT_TRUE(engine);
  sql("CREATE TRIGGER no_events BEFORE INSERT ON events BEGIN SELECT RAISE(FAIL, 'full'); END");
  EXPECT_FALSE(engine->run_follow_ups());
}

}  // namespace
}  // namespace qv::engine
