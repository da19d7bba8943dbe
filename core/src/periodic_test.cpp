#include "periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace qv {
namespace {

using std::chrono::milliseconds;

TEST(PeriodicTest, StopWakesAtOnceAndNothingIsCalledAfterIt) {
  std::atomic<int> calls{0};
  const auto start = std::chrono::steady_clock::now();
  {
    Periodic p(milliseconds(10'000), "qv-test", [&] { ++calls; });
    p.stop();
    const int seen = calls.load();
    EXPECT_EQ(seen, 0);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2'000));
  EXPECT_EQ(calls.load(), 0);
}

TEST(PeriodicTest, ATickThatThrowsDoesNotEndTheTicks) {
  std::atomic<int> calls{0};
  Periodic p(milliseconds(5), "qv-test", [&] {
    ++calls;
    throw std::runtime_error("report failed");
  });
  for (int i = 0; i < 400 && calls.load() < 3; ++i) std::this_thread::sleep_for(milliseconds(5));
  p.stop();
  EXPECT_GE(calls.load(), 3);
}

// Each call waits out a whole period after the last one ended: however busy
// the machine, the calls never come faster than the period, and they keep
// coming.
TEST(PeriodicTest, CallsComeNoFasterThanThePeriodAndKeepComing) {
  constexpr milliseconds kPeriod(20);
  std::atomic<int> calls{0};
  const auto start = std::chrono::steady_clock::now();
  Periodic p(kPeriod, "qv-test", [&] { ++calls; });
  for (int i = 0; i < 2'000 && calls.load() < 5; ++i) std::this_thread::sleep_for(milliseconds(5));
  p.stop();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(calls.load(), 5);
  EXPECT_LE(calls.load() * kPeriod, took);
}

}  // namespace
}  // namespace qv
