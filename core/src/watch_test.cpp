/*
 * Checks how on_events turns the stream's parallel arrays into one batch of Change records, and
 * how event ids are numbered. Where a batch should arrive, a Recorder's handler goes in as
 * client_info and the test compares what it kept. The id test counts from the value it finds,
 * since the counter is shared by the whole process.
 */
#include "watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv::watch {
namespace {

// A handler that records every batch it is handed.
struct Recorder {
  std::vector<std::vector<Change>> batches;
  // The lambda holds this Recorder's address, so a copied or moved Recorder would still write into
  // the first one's batches.
  ChangeHandler handler = [this](std::vector<Change> batch) {
    batches.push_back(std::move(batch));
  };
};

TEST(WatchTest, EachBatchReachesTheHandlerOnceInTheStreamsOrder) {
  Recorder rec;
  const std::array<const char*, 3> paths = {"/home/ann/a", "/home/ann/b", "/home/ann/c"};
  const std::array<std::uint32_t, 3> flags = {0x100, 0x200, 0x40000000};
  const std::array<std::uint64_t, 3> ids = {7, 8, 9};
  on_events(nullptr, &rec.handler, 3, paths.data(), flags.data(), ids.data());
  on_events(nullptr, &rec.handler, 1, paths.data() + 2, flags.data() + 2, ids.data() + 2);
  // A batch of nothing still wakes the shell.
  on_events(nullptr, &rec.handler, 0, nullptr, nullptr, nullptr);

  ASSERT_EQ(rec.batches.size(), 3u);
  EXPECT_EQ(rec.batches[0], (std::vector<Change>{{"/home/ann/a", 7, 0x100},
                                                 {"/home/ann/b", 8, 0x200},
                                                 {"/home/ann/c", 9, 0x40000000}}));
  EXPECT_EQ(rec.batches[1], (std::vector<Change>{{"/home/ann/c", 9, 0x40000000}}));
  EXPECT_TRUE(rec.batches[2].empty());
}

TEST(WatchTest, PathsBecomeValidUtf8) {
  Recorder rec;
  const std::array<const char*, 3> paths = {"/home/ann/caf\xC3\xA9", "/home/ann/bad\xFF\xFEname",
                                            nullptr};
  const std::array<std::uint32_t, 3> flags = {1, 2, 3};
  const std::array<std::uint64_t, 3> ids = {1, 2, 3};
  on_events(nullptr, &rec.handler, 3, paths.data(), flags.data(), ids.data());
  ASSERT_EQ(rec.batches.size(), 1u);
  ASSERT_EQ(rec.batches[0].size(), 3u);
  EXPECT_EQ(rec.batches[0][0].path, "/home/ann/caf\xC3\xA9");
  // Each bad byte gets its own U+FFFD: FF and FE become two EF BF BD sequences.
  EXPECT_EQ(rec.batches[0][1].path, "/home/ann/bad\xEF\xBF\xBD\xEF\xBF\xBDname");
  EXPECT_EQ(rec.batches[0][2].path, "");
}

TEST(WatchTest, AMissingHandlerOrMissingArraysCrashNothing) {
  const char* path = "/x";
  const std::uint32_t flag = 1;
  const std::uint64_t id = 1;
  on_events(nullptr, nullptr, 1, &path, &flag, &id);
  ChangeHandler empty;
  on_events(nullptr, &empty, 1, &path, &flag, &id);

  Recorder rec;
  // Claims two events but gives no paths, so on_events sets n to 0 before it could read flags and
  // ids, which hold one value each here.
  on_events(nullptr, &rec.handler, 2, nullptr, &flag, &id);
  ASSERT_EQ(rec.batches.size(), 1u);
  EXPECT_TRUE(rec.batches[0].empty());
}

TEST(WatchDeathTest, AFailingHandlerEndsTheProgramInsteadOfUnwindingIntoTheStream) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ChangeHandler throwing = [](std::vector<Change>) { throw std::runtime_error("handler failed"); };
  // Even with n at 0 the handler is called, so it throws, and noexcept on on_events turns that
  // into std::terminate.
  EXPECT_DEATH(on_events(nullptr, &throwing, 0, nullptr, nullptr, nullptr), "");
}

TEST(WatchTest, EventIdsAreUniqueAndIncreasingAcrossThreads) {
  const std::uint64_t before = current_event_id();
  const std::uint64_t first = reserve_event_ids(3);
  EXPECT_EQ(first, before + 1);
  EXPECT_EQ(current_event_id(), before + 3);

  constexpr int kThreads = 4;
  constexpr int kBatches = 1000;
  std::vector<std::vector<std::uint64_t>> firsts(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&firsts, t] {
      for (int i = 0; i < kBatches; ++i) firsts[t].push_back(reserve_event_ids(2));
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::uint64_t> all;
  for (const auto& f : firsts) {
    for (std::size_t i = 1; i < f.size(); ++i) EXPECT_GT(f[i], f[i - 1]);
    all.insert(all.end(), f.begin(), f.end());
  }
  std::sort(all.begin(), all.end());
  // Each call reserved two ids, so the sorted first ids must lie exactly 2 apart: a smaller gap
  // would mean overlapping blocks, a larger one skipped ids.
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i] - all[i - 1], 2u);
  // The 3 ids reserved first plus 2 * 4 * 1000 from the threads put the counter 8003 past its
  // start.
  EXPECT_EQ(current_event_id(), before + 3 + 2u * kThreads * kBatches);
}

}  // namespace
}  // namespace qv::watch
