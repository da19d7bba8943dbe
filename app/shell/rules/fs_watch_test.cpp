/*
 * Exercises the folder and position helpers as plain functions, watch_round with lambdas in place
 * of the pause, and a real inotify stream over temporary folders. No test sleeps or starts a
 * thread of its own: signals are raised before a round or from inside its settle step, and files
 * are changed before read_batch is called, so each wait finds something ready. The fakes of
 * AppFixture record core calls and host effects for the tests to compare.
 */
#include "fs_watch.h"

#include <sys/inotify.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell_fakes.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::AppFixture;

// Of the seven waiting paths, the relative one and the two with a "." or ".." part are refused.
// "Game" and "Other/" share one parent, and the parent of "top" is the home folder already listed,
// so only two folders are added.
TEST(WatchFoldersTest, HomeAndTheParentsOfWaitingPaths) {
  EXPECT_THAT(watch_folders("/home/ana", {}), ElementsAre("/home/ana"));
  EXPECT_THAT(watch_folders("/home/ana",
                            {"/home/ana/.local/share/Steam/steamapps/common/Game",
                             "/home/ana/.local/share/Steam/steamapps/common/Other/",
                             "/home/ana/top", "relative/x", "/home/ana/../etc/x",
                             "/home/ana/./y", "/home/ana/Videos/big.mov"}),
              ElementsAre("/home/ana", "/home/ana/.local/share/Steam/steamapps/common",
                          "/home/ana/Videos"));
}

// 18446744073709551615 is the largest 64-bit value, and one more must give none instead of
// wrapping to 0. "42 " shows that a bad character refuses the whole text; reading does not stop at
// the digits before it.
TEST(WatchFoldersTest, AStoredPositionIsDigitsAfterAtMostOnePlus) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::uint64_t> point;
  };
  const Case cases[] = {
      {"42", 42},
      {"+42", 42},
      {"0", 0},
      {"18446744073709551615", 18'446'744'073'709'551'615u},
      {"18446744073709551616", std::nullopt},
      {"42 ", std::nullopt},
      {"-1", std::nullopt},
      {"x", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resume_point(c.stored), c.point) << c.stored.value_or("(none)");
  }
}

TEST(WatchRoundTest, ABurstOfBatchesLeadsToOneCheck) {
  AppFixture f;
  WatchSignals signals;
  for (int i = 0; i < 50; ++i) signals.wake();
  int settles = 0;
  int refreshes = 0;
  // More batches arrive while the burst settles.
  watch_round(
      f.app, signals,
      [&] {
        ++settles;
        // These raise the flag again after wait() cleared it, so only the take() that follows the
        // pause can use them up; without it a second round would check again.
        for (int i = 0; i < 20; ++i) signals.wake();
      },
      [&] { ++refreshes; });
  EXPECT_EQ(settles, 1);
  EXPECT_EQ(refreshes, 0);
  EXPECT_THAT(f.core->calls(), ElementsAre("check_waiting"));
  // take() and not wait(), which would block here for good, as both flags should be clear.
  const WatchSignals::Pending left = signals.take();
  EXPECT_FALSE(left.wake) << "the batches of the pause were taken with it";
  EXPECT_THAT(f.host.log(), IsEmpty()) << "nothing finished: no event, the icon left alone";
}

// The error case must end like false: a check that failed has closed nothing the pages could show.
TEST(WatchRoundTest, ThePagesHearOnlyWhenAnApprovalFinished) {
  struct Case {
    Result<bool> finished;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {true, {"view-changed", "tray:rest"}},
      {false, {}},
      {Status(Code::Other, "database is locked"), {}},
  };
  for (const Case& c : cases) {
    AppFixture f;
    f.core->waiting_finished = c.finished;
    WatchSignals signals;
    signals.wake();
    // The empty refresh function is allowed, since watch_round tests it before calling.
    watch_round(f.app, signals, [] {}, {});
    EXPECT_EQ(f.host.log(), c.log);
  }
}

TEST(WatchRoundTest, ARefreshPointsTheStreamAgainWithoutACheck) {
  AppFixture f;
  WatchSignals signals;
  signals.refresh();
  int refreshes = 0;
  watch_round(f.app, signals, [] { FAIL() << "a refresh does not settle"; }, [&] { ++refreshes; });
  EXPECT_EQ(refreshes, 1);
  EXPECT_THAT(f.core->calls(), IsEmpty());

  signals.wake();
  // Only the wake is pending at the start, so the count can go from 1 to 2 only through the
  // signals taken after the pause.
  watch_round(f.app, signals, [&] { signals.refresh(); }, [&] { ++refreshes; });
  EXPECT_EQ(refreshes, 2) << "a refresh that came during the pause is done too";
  EXPECT_THAT(f.core->calls(), ElementsAre("check_waiting"));
}

// The second changed() goes through on_change to refresh(), so that flag alone is set. In the
// running watch this is how a finished approval's folder gets dropped.
TEST(WatchRoundTest, EveryChangeAsksTheListeningWatchForARefresh) {
  AppFixture f;
  WatchSignals signals;
  changed(f.app);  // before any watch listens: nothing to tell, nothing breaks
  f.app.set_change_listener(&signals);
  changed(f.app);
  const WatchSignals::Pending pending = signals.take();
  EXPECT_TRUE(pending.refresh);
  EXPECT_FALSE(pending.wake) << "a change is no file event";
}

// A stream over a temporary home folder whose batches the test collects.
struct StreamFixture {
  // The handler captures this, so a fixture must stay where it was built as long as its stream is
  // read.
  StreamFixture() {
    home = testing::unique_temp_folder("watch-home");
    fs::create_directories(home + "/games/common/Game");
    Result<std::unique_ptr<InotifyStream>> opened =
        InotifyStream::open([this](std::vector<watch::Change> batch) {
          batches.push_back(std::move(batch));
        });
    EXPECT_TRUE(opened);
    stream = std::move(*opened);
  }
  std::vector<std::string> paths_of(const std::vector<watch::Change>& batch) {
    std::vector<std::string> out;
    for (const auto& c : batch) out.push_back(c.path);
    return out;
  }

  std::string home;
  std::unique_ptr<InotifyStream> stream;
  std::vector<std::vector<watch::Change>> batches;
};

// The changes are all queued before the one read, which returns them together. Game's parent is
// watched but Game is not, so its removal is reported while the file inside it is not.
TEST(InotifyStreamTest, OneReadIsOneNumberedBatchOfTheWatchedFoldersOnly) {
  StreamFixture s;
  const std::string common = s.home + "/games/common";
  ASSERT_TRUE(s.stream->watch_exactly(watch_folders(s.home, {common + "/Game"})));
  EXPECT_THAT(s.stream->watched(), ElementsAre(s.home, common));

  const std::uint64_t before = watch::current_event_id();
  std::ofstream(s.home + "/notes.txt") << "x";
  std::ofstream(common + "/Game/deep.txt") << "not watched: no recursive watch";
  fs::remove_all(common + "/Game");
  ASSERT_TRUE(s.stream->read_batch());
  ASSERT_EQ(s.batches.size(), 1u);
  const auto& batch = s.batches[0];
  ASSERT_FALSE(batch.empty());
  // The file in the home folder is written first, so its creation leads the batch.
  EXPECT_EQ(batch.front().path, s.home + "/notes.txt");
  EXPECT_TRUE(batch.front().flags & IN_CREATE);
  EXPECT_THAT(s.paths_of(batch), ::testing::Contains(common + "/Game"));
  EXPECT_THAT(s.paths_of(batch), ::testing::Not(::testing::Contains(common + "/Game/deep.txt")));
  for (std::size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(batch[i].id, batch.front().id + i) << "consecutive ids";
  }
  EXPECT_GT(batch.front().id, before);
  // Reserving ids moves the current id to the last one handed out, so no id is left over after the
  // batch.
  EXPECT_EQ(watch::current_event_id(), batch.back().id);
}

TEST(InotifyStreamTest, TheWatchedSetFollowsTheWaitingApprovals) {
  StreamFixture s;
  const std::string common = s.home + "/games/common";
  ASSERT_TRUE(s.stream->watch_exactly(watch_folders(s.home, {common + "/Game"})));
  // The approval finished: only the home folder stays watched.
  ASSERT_TRUE(s.stream->watch_exactly(watch_folders(s.home, {})));
  EXPECT_THAT(s.stream->watched(), ElementsAre(s.home));
  // Written before the marker: were the folder still watched, its event would be in the same batch
  // and the check below would fail.
  std::ofstream(common + "/later.txt") << "x";
  std::ofstream(s.home + "/marker") << "x";
  ASSERT_TRUE(s.stream->read_batch());
  // Dropping a watch queues a last event for it, which read_batch skips because its descriptor is
  // no longer mapped.
  EXPECT_THAT(s.paths_of(s.batches.at(0)), ::testing::Each(s.home + "/marker"));

  // A waiting path whose folder is gone is left out; the home folder must be watchable.
  EXPECT_TRUE(s.stream->watch_exactly(watch_folders(s.home, {s.home + "/gone/x"})));
  EXPECT_THAT(s.stream->watched(), ElementsAre(s.home));
  // The missing folder now stands first in the list, so the failure that was passed over above
  // fails the call.
  EXPECT_FALSE(s.stream->watch_exactly({s.home + "/no-such-home"}));
}

// inotify itself opens here; it is the missing home folder that stops the start. "+42" is a valid
// position, which would have asked for a check had the start gone on.
TEST(WatchStartTest, AStreamThatCannotStartSaysSoAndStartsNoThread) {
  AppFixture f;
  ::testing::internal::CaptureStderr();
  watch(f.app, testing::unique_temp_folder("watch-start") + "/no-such-home", "+42");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "FSEvents didn't start\n");
  EXPECT_EQ(f.host.threads_started(), 0);
  EXPECT_THAT(f.core->calls(), IsEmpty()) << "no check without a watch";
  EXPECT_EQ(f.app.change_listener(), nullptr) << "no watch to tell of changes";
}

}  // namespace
}  // namespace qv::shell
