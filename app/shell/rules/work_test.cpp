#include "work.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "scan_requests.h"
#include "shell_fakes.h"

namespace qv::shell {
namespace {

using testing::AppFixture;
using ::testing::ElementsAre;
using testing::Threads;
using Clock = Throttle::Clock;

TEST(ChannelTest, ReceiveEndsWhenEverySenderIsGoneAndSendFailsWithoutAReceiver) {
  auto [tx, rx] = make_channel<int>();
  {
    Sender<int> copy = tx;
    EXPECT_TRUE(copy.send(1));
  }
  EXPECT_TRUE(tx.send(2));
  EXPECT_EQ(rx.receive(), 1);
  EXPECT_EQ(rx.receive(), 2);
  std::thread closer([sender = std::move(tx)]() mutable { Sender<int> gone = std::move(sender); });
  closer.join();
  EXPECT_EQ(rx.receive(), std::nullopt);

  auto [tx2, rx2] = make_channel<int>();
  { Receiver<int> gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(3));
}

TEST(ThrottleTest, LetsOneEventThroughPerInterval) {
  const Clock::time_point t0 = Clock::now();
  Throttle lines(kLineEvery, t0 - std::chrono::seconds(1));
  int sent = 0;
  auto send = [&] { ++sent; };
  EXPECT_TRUE(lines.admit(t0, send)) << "the first line goes at once";
  EXPECT_FALSE(lines.admit(t0 + std::chrono::milliseconds(149), send));
  EXPECT_TRUE(lines.admit(t0 + std::chrono::milliseconds(150), send));
  EXPECT_EQ(sent, 2);

  Throttle freed(kFreedEvery, t0);
  EXPECT_FALSE(freed.admit(t0 + std::chrono::milliseconds(249), send))
      << "no progress within the job's first 250 ms";
  EXPECT_TRUE(freed.admit(t0 + std::chrono::milliseconds(250), send));
}

// Runs the cleanup worker over the given ids until they are done. Its clock
// stands still unless the test moves `now`.
void clean_all(AppFixture& f, const std::vector<std::string>& ids,
               const Clock::time_point* now = nullptr) {
  f.state().pending += ids.size();
  // The fixture's state keeps its own sender alive, so the worker gets a
  // queue whose only sender is gone once the ids are in.
  auto [tx, rx] = make_channel<std::string>();
  for (const auto& id : ids) tx.send(id);
  { Sender<std::string> done = std::move(tx); }
  const Clock::time_point still = Clock::time_point{} + std::chrono::hours(1);
  cleanup_worker(f.app, std::move(rx), [now, still] { return now ? *now : still; });
}

TEST(CleanupWorkerTest, AnItemThatGoesToTheTrashFinishesAtOnce) {
  AppFixture f;
  f.core->on_clean = [](const std::string& id, const LineFn& line) {
    for (int i = 0; i < 100; ++i) line("line " + std::to_string(i));
    return CleanOutcome{id, "{\"id\":\"" + id + "\",\"ok\":true}", 7, std::nullopt};
  };
  clean_all(f, {"/h/a"});
  EXPECT_THAT(f.host.log(),
              ElementsAre("clean-start", "clean-line", "clean-done", "view-changed", "tray:rest"));
  const auto events = f.host.events();
  EXPECT_EQ(events[0].payload, "\"/h/a\"");
  EXPECT_EQ(events[1].payload, R"({"id":"/h/a","line":"line 0"})")
      << "a burst gives its first line";
  EXPECT_EQ(events[2].payload, R"({"id":"/h/a","ok":true})");
  EXPECT_EQ(f.state().pending.load(), 0u);
}

TEST(CleanupWorkerTest, ALongRemovalSendsOneLinePerIntervalStartingWithItsFirst) {
  AppFixture f;
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  f.core->on_clean = [&now](const std::string& id, const LineFn& line) {
    line("first");
    now += std::chrono::milliseconds(149);
    line("too soon");
    now += std::chrono::milliseconds(1);
    line("second");
    line("same moment");
    return CleanOutcome{id, "{}", std::nullopt, std::nullopt};
  };
  clean_all(f, {"/h/a"}, &now);
  std::vector<std::string> lines;
  for (const auto& e : f.host.events()) {
    if (e.name == "clean-line") lines.push_back(e.payload);
  }
  EXPECT_THAT(lines,
              ElementsAre(R"({"id":"/h/a","line":"first"})", R"({"id":"/h/a","line":"second"})"));
}

TEST(CleanupWorkerTest, AStagedItemGoesOnToTheFreerAndStaysPending) {
  AppFixture f;
  // The next item's first line goes out at once, whatever the last one sent.
  int items = 0;
  f.core->on_clean = [&](const std::string& id, const LineFn& line) {
    line("first of " + id);
    return ++items == 1 ? CleanOutcome{id, "{}", 12, "/d/Deleting/a-1"}
                        : CleanOutcome{id, "{}", std::nullopt, std::nullopt};
  };
  clean_all(f, {"/h/a", "/h/b"});
  EXPECT_EQ(f.state().pending.load(), 1u) << "the freer worker lowers it for the staged item";
  std::optional<FreeJob> job = f.free_rx->receive();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->path, "/d/Deleting/a-1");
  EXPECT_EQ(job->event_row, 12);
  EXPECT_EQ(job->item_id, "/h/a");
  int lines = 0;
  for (const auto& e : f.host.events()) lines += e.name == "clean-line";
  EXPECT_EQ(lines, 2);
}

TEST(CleanupWorkerTest, AFaultInTheEngineIsAnOutcomeWithAReason) {
  AppFixture f;
  f.core->on_clean = [](const std::string&, const LineFn&) -> CleanOutcome {
    throw std::runtime_error("bad state");
  };
  clean_all(f, {"/h/x"});
  const auto events = f.host.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].name, "clean-done");
  EXPECT_EQ(
      events[1].payload,
      R"({"id":"/h/x","how":"none","ok":false,"freed":0,"handedOff":false,"reason":"bad state","output":"","freeing":false})");
  EXPECT_EQ(f.state().pending.load(), 0u);
}

TEST(CleanupWorkerTest, AFaultInTellingThePagesStillLowersTheCountAndAsksForTheDeferredScan) {
  // Each event of an item may be the one that breaks; the removal has
  // happened (or not) either way and the count must come down, or every
  // later scan request would stay deferred.
  for (const char* broken : {"clean-start", "clean-done", "view-changed"}) {
    AppFixture f;
    f.host.throw_on_event = broken;
    f.core->on_clean = [](const std::string& id, const LineFn&) {
      return CleanOutcome{id, "{}", 7, std::nullopt};
    };
    f.state().pending += 2;
    EXPECT_EQ(scan_in_background(f.app), ScanRequest::Deferred) << broken;
    f.state().pending -= 2;
    clean_all(f, {"/h/a", "/h/b"});
    EXPECT_EQ(f.state().pending.load(), 0u) << broken;
    // The scan thread tells the pages too, so only its start is certain here.
    EXPECT_EQ(f.host.threads_started(), 1)
        << broken << ": the last item asks for the deferred scan";
  }
}

TEST(CleanupWorkerTest, AFaultAfterStagingLeavesTheCountToTheFreer) {
  AppFixture f;
  f.host.throw_on_event = "clean-done";
  f.core->on_clean = [](const std::string& id, const LineFn&) {
    return CleanOutcome{id, "{}", 12, "/d/Deleting/a-1"};
  };
  clean_all(f, {"/h/a"});
  EXPECT_EQ(f.state().pending.load(), 1u) << "the freer worker lowers it for the staged item";
  EXPECT_FALSE(f.free_rx->receive()->path.empty()) << "the job still reaches the freer";
}

TEST(FreerWorkerTest, AJobOfAnItemEndsWithItsTotalAndLowersTheCount) {
  AppFixture f(Threads::Inline, 2);
  // The worker's clock moves only when the freeing says time has passed.
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  f.core->on_free = [&now](const std::string& path, const FreedBytesFn& report) -> std::uint64_t {
    if (path == "/d/Deleting/slow") {
      report(400);  // at the job's start: dropped
      now += std::chrono::milliseconds(249);
      report(450);  // 249 ms in: still dropped
      now += std::chrono::milliseconds(1);
      report(500);
      report(600);  // within 250 ms of the last one: dropped
      return 900;
    }
    report(10);  // within the job's first 250 ms: dropped
    return 0;
  };
  auto [tx, rx] = make_channel<FreeJob>();
  tx.send(FreeJob{3, "/d/Deleting/slow", "/h/big"});
  tx.send(FreeJob{std::nullopt, "/elsewhere", "/h/c"});
  { Sender<FreeJob> done = std::move(tx); }
  freer_worker(f.app, std::move(rx), [&now] { return now; });
  std::vector<std::string> payloads;
  for (const auto& e : f.host.events()) payloads.push_back(e.name + " " + e.payload);
  EXPECT_THAT(
      payloads,
      ElementsAre(R"(clean-freed {"id":"/h/big","freed":500,"done":false})",
                  R"(clean-freed {"id":"/h/big","freed":900,"done":true})", "view-changed null",
                  R"(clean-freed {"id":"/h/c","freed":0,"done":true})", "view-changed null"));
  EXPECT_EQ(f.state().pending.load(), 0u);
  EXPECT_THAT(f.core->calls(),
              ElementsAre("free_staged /d/Deleting/slow 3", "free_staged /elsewhere"));
}

// The record a page loaded again reads says what a page that heard every
// event knows: each outcome as the engine gave it, the staged item's total
// once freed, the latest line of the one still going.
TEST(CleanupWorkerTest, TheRecordSaysWhatThePagesWereTold) {
  AppFixture f;
  f.state().cleanup.begin({"/h/a", "/h/b", "/h/c"}, "{}");
  f.core->on_clean = [](const std::string& id, const LineFn& line) {
    line("working on " + id);
    if (id == "/h/a") {
      return CleanOutcome{id, R"({"id":"/h/a","how":"delete","ok":true,"freeing":true})", 4,
                          "/d/Deleting/a"};
    }
    return CleanOutcome{id, R"({"id":"/h/b","how":"trash","ok":false,"reason":"in use"})",
                        std::nullopt, std::nullopt};
  };
  clean_all(f, {"/h/a", "/h/b"});
  f.core->on_free = [](const std::string&, const FreedBytesFn&) -> std::uint64_t { return 77; };
  auto [tx, rx] = make_channel<FreeJob>();
  tx.send(*f.free_rx->receive());
  { Sender<FreeJob> done = std::move(tx); }
  freer_worker(f.app, std::move(rx));
  // What a page makes of the events, row by row.
  nlohmann::json heard = nlohmann::json::object();
  for (const auto& e : f.host.events()) {
    if (e.name == "clean-start")
      heard[nlohmann::json::parse(e.payload).get<std::string>()]["state"] = "going";
    const nlohmann::json p = e.name.starts_with("clean-") && e.name != "clean-start"
                                 ? nlohmann::json::parse(e.payload)
                                 : nlohmann::json();
    if (e.name == "clean-line") heard[p["id"].get<std::string>()]["line"] = p["line"];
    if (e.name == "clean-done") {
      heard[p["id"].get<std::string>()]["state"] = "done";
      heard[p["id"].get<std::string>()]["result"] = p;
    }
    if (e.name == "clean-freed") {
      nlohmann::json& row = heard[p["id"].get<std::string>()];
      row["freedNow"] = p["freed"];
      row["result"]["freed"] = p["freed"];
      row["result"]["freeing"] = false;
    }
  }
  heard["/h/c"]["state"] = "queued";
  EXPECT_EQ(nlohmann::json::parse(f.state().cleanup.json())["rows"], heard);
  EXPECT_EQ(heard["/h/a"]["result"]["freed"], 77);
}

// Pages read the record (a page loaded again, the program starting again)
// while both workers write it; run under ThreadSanitizer by scripts/race.sh.
TEST(CleanupWorkerTest, TheRecordIsReadWhileBothWorkersWriteIt) {
  AppFixture f;
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back("/h/item" + std::to_string(i));
  f.state().cleanup.begin(ids, "{}");
  f.core->on_clean = [](const std::string& id, const LineFn& line) {
    for (int i = 0; i < 20; ++i) line("line " + std::to_string(i));
    return CleanOutcome{id, R"({"id":")" + id + R"(","ok":true,"freeing":true})", 1,
                        "/d/Deleting/" + id.substr(3)};
  };
  f.core->on_free = [](const std::string&, const FreedBytesFn& report) -> std::uint64_t {
    for (std::uint64_t b = 1; b <= 20; ++b) report(b);
    return 21;
  };
  f.state().pending += ids.size();
  auto [ctx, crx] = make_channel<std::string>();
  auto [ftx, frx] = make_channel<FreeJob>();
  std::thread cleaner([&f, rx = std::move(crx)]() mutable {
    cleanup_worker(f.app, std::move(rx), [] { return Clock::time_point{}; });
  });
  // The staged items reach the freer through the fixture's free queue, whose
  // sender the state keeps: handed on one by one, so the freer's queue ends.
  std::thread freer([&f, &ids, tx = std::move(ftx), rx = std::move(frx)]() mutable {
    std::thread relay([&f, &ids, tx = std::move(tx)]() mutable {
      for (std::size_t i = 0; i < ids.size(); ++i) tx.send(*f.free_rx->receive());
    });
    Clock::time_point now{};
    freer_worker(f.app, std::move(rx), [&now] { return now += std::chrono::milliseconds(300); });
    relay.join();
  });
  for (const auto& id : ids) ctx.send(id);
  { Sender<std::string> done = std::move(ctx); }
  for (int reads = 0; reads < 200; ++reads) {
    (void)f.state().cleanup.json();
    (void)f.state().cleanup.handed_on();
  }
  cleaner.join();
  freer.join();
  const nlohmann::json rows = nlohmann::json::parse(f.state().cleanup.json())["rows"];
  for (const auto& id : ids) {
    EXPECT_EQ(rows[id]["state"], "done") << id;
    EXPECT_EQ(rows[id]["result"]["freed"], 21) << id;
    EXPECT_EQ(rows[id]["result"]["freeing"], false) << id;
    EXPECT_EQ(rows[id]["freedNow"], 21) << id;
  }
  EXPECT_EQ(f.state().pending.load(), 0u);
}

TEST(FreerWorkerTest, TheLastFinishedJobStartsADeferredScan) {
  AppFixture f(Threads::Inline, 1);
  EXPECT_EQ(scan_in_background(f.app), ScanRequest::Deferred);
  auto [tx, rx] = make_channel<FreeJob>();
  tx.send(FreeJob{std::nullopt, "/d/Deleting/old", std::nullopt});
  { Sender<FreeJob> done = std::move(tx); }
  freer_worker(f.app, std::move(rx));
  EXPECT_EQ(f.core->scans_run(), 1);
  // The job's own "view-changed" comes first, then the scan's two.
  EXPECT_THAT(f.host.log(), ElementsAre("view-changed", "tray:rest", "view-changed", "view-changed",
                                        "tray:rest"));
}

}  // namespace
}  // namespace qv::shell
