#include "scan_requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "shell_fakes.h"

namespace qv::shell {
namespace {

using testing::AppFixture;
using ::testing::ElementsAre;
using testing::Threads;

TEST(ScanRequestTest, ARequestWhileAScanRunsIsDroppedAndLeavesTheFlag) {
  AppFixture f;
  f.core->scanning = true;
  EXPECT_EQ(scan_in_background(f.app), ScanRequest::Dropped);
  EXPECT_FALSE(f.state().rescan.load());
  EXPECT_EQ(f.host.threads_started(), 0);
}

TEST(ScanRequestTest, RequestsWhileItemsArePendingBecomeOneScanWhenTheLastOneEnds) {
  AppFixture f(Threads::Inline, 3);
  EXPECT_EQ(scan_in_background(f.app), ScanRequest::Deferred);
  EXPECT_TRUE(f.state().rescan.load());
  EXPECT_EQ(scan_in_background(f.app), ScanRequest::Deferred);
  EXPECT_TRUE(f.state().rescan.load());
  finish_pending_one(f.app);
  finish_pending_one(f.app);
  EXPECT_EQ(f.host.threads_started(), 0);
  finish_pending_one(f.app);
  EXPECT_EQ(f.host.threads_started(), 1);
  EXPECT_EQ(f.core->scans_run(), 1);
  EXPECT_FALSE(f.state().rescan.load());
  EXPECT_EQ(f.state().pending.load(), 0u);
}

TEST(ScanRequestTest, ADeferredRequestThatMeetsARunningScanIsDropped) {
  AppFixture f(Threads::Inline, 1);
  EXPECT_EQ(scan_in_background(f.app), ScanRequest::Deferred);
  f.core->scanning = true;
  finish_pending_one(f.app);
  EXPECT_FALSE(f.state().rescan.load()) << "the worker took the request";
  EXPECT_EQ(f.host.threads_started(), 0);
}

TEST(ScanRequestTest, TheScanThreadTellsThePagesBeforeAndAfterAndReportsAFailure) {
  AppFixture f;
  f.core->has_new = true;
  f.core->on_scan = [&] {
    EXPECT_THAT(f.host.log(), ElementsAre("view-changed")) << "the pages hear of the start first";
    return Status(Code::Other, "home folder unreadable");
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(scan_in_background(f.app), ScanRequest::Started);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "scan failed: home folder unreadable\n");
  EXPECT_THAT(f.host.log(), ElementsAre("view-changed", "view-changed", "tray:news"));
  EXPECT_FALSE(f.state().scan_claimed.load());
}

TEST(ScanRequestTest, TwoRequestsBeforeTheScanBeginsStartOneThread) {
  AppFixture f(Threads::Held);
  EXPECT_EQ(scan_in_background(f.app), ScanRequest::Started);
  // The first thread has not reached the engine yet, so the engine does not
  // say it scans; the claim keeps the second request out all the same.
  EXPECT_EQ(scan_in_background(f.app), ScanRequest::Dropped);
  f.host.run_held();
  EXPECT_EQ(f.core->scans_run(), 1);
  EXPECT_EQ(scan_in_background(f.app), ScanRequest::Started) << "the claim ends with the scan";
}

TEST(ScanRequestTest, AThreadThatCannotStartReleasesItsClaim) {
  AppFixture f;
  f.host.refuse_threads = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(scan_in_background(f.app), ScanRequest::Dropped);
  ::testing::internal::GetCapturedStderr();
  f.host.refuse_threads = false;
  EXPECT_EQ(scan_in_background(f.app), ScanRequest::Started);
}

// A request and the worker that finishes the last pending item, at the same
// moment, over and over: whatever the interleaving, exactly one scan thread
// starts. The request may test the count just before the worker's decrement
// and set its flag just after the worker looked for it; it must then take the
// request back itself rather than wait for a count that already reached zero.
TEST(ScanRequestTest, ARequestRacingTheLastFinishedItemStartsExactlyOneScan) {
  AppFixture f(Threads::Held);
  State& state = f.state();
  constexpr int kRounds = 3000;
  int lost = 0, doubled = 0;
  for (int round = 0; round < kRounds; ++round) {
    state.pending = 1;
    state.rescan = false;
    state.scan_claimed = false;
    const int before = f.host.threads_started();
    std::atomic<int> ready{0};
    auto together = [&] {
      ready.fetch_add(1);
      // Yielding keeps a busy or one-core machine from spending a whole time
      // slice here before the other thread even starts.
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread request([&] {
      together();
      scan_in_background(f.app);
    });
    std::thread worker([&] {
      together();
      finish_pending_one(f.app);
    });
    request.join();
    worker.join();
    const int started = f.host.threads_started() - before;
    lost += started == 0;
    doubled += started > 1;
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(doubled, 0);
}

}  // namespace
}  // namespace qv::shell
