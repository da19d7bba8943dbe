#include "setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "shell_fakes.h"

namespace qv::shell {
namespace {

using ::testing::ElementsAre;
using testing::FakeCore;
using testing::FakeHost;
using ::testing::IsEmpty;
using testing::Threads;

// Records each step of setup on the host's timeline; any step can be made to fail.
class FakeServices final : public SetupServices {
 public:
  FakeServices(FakeHost& host, std::shared_ptr<FakeCore> core)
      : host_(host), core_(std::move(core)) {}

  std::string fail_at;  // the step that fails, by name

  Result<std::shared_ptr<CoreApi>> open_core(const std::string& path) override {
    host_.note("open_core " + path);
    if (fail_at == "open_core") return Status(Code::Denied, "unable to open database file");
    return std::shared_ptr<CoreApi>(core_);
  }
  Status build_popover() override { return step("popover"); }
  Status build_menu() override { return step("menu"); }
  Status build_tray_icon() override { return step("tray"); }
  void start_background() override {
    host_.note("background");
    // The loop's first pass may store a new position at once.
    (void)core_->set_meta("fsevents_id", "1");
  }
  void start_watch(const std::optional<std::string>& stored_id) override {
    host_.note("watch " + stored_id.value_or("(none)"));
  }

 private:
  Status step(const std::string& name) {
    host_.note(name);
    if (fail_at == name) return Status(Code::Other, "no " + name);
    return Status::ok();
  }
  FakeHost& host_;
  std::shared_ptr<FakeCore> core_;
};

TEST(SetupTest, RunsItsStepsInOrder) {
  FakeHost host(Threads::Held);
  App app(host);
  auto core = std::make_shared<FakeCore>();
  core->is_welcomed = false;
  host.login_enabled = true;
  FakeServices services(host, core);
  ASSERT_TRUE(setup(app, services, "/h/.local/share/com.veltrano.quorvane/quorvane.db"));
  EXPECT_THAT(host.actions(),
              ElementsAre("open_core /h/.local/share/com.veltrano.quorvane/quorvane.db",
                          "thread cleanup", "thread freer", "popover", "menu", "tray", "login?",
                          "login on", "background", "watch (none)",
                          "build main index.html 560"));
  EXPECT_THAT(host.log(), ElementsAre("tray:rest")) << "the icon takes the view's picture at once";
  ASSERT_TRUE(app.has_state());
  EXPECT_EQ(app.state().pending.load(), 0u);
  EXPECT_FALSE(app.state().rescan.load());
}

TEST(SetupTest, AWelcomedUserGetsNoWindowAndADisabledLoginItemStaysAlone) {
  FakeHost host(Threads::Held);
  App app(host);
  auto core = std::make_shared<FakeCore>();
  FakeServices services(host, core);
  ASSERT_TRUE(setup(app, services, "/db"));
  EXPECT_THAT(host.actions(),
              ElementsAre("open_core /db", "thread cleanup", "thread freer", "popover", "menu",
                          "tray", "login?", "background", "watch (none)"));
}

TEST(SetupTest, TheWatchGetsThePositionThePreviousRunStored) {
  FakeHost host(Threads::Held);
  App app(host);
  auto core = std::make_shared<FakeCore>();
  core->meta_values["fsevents_id"] = "+42";
  FakeServices services(host, core);
  ASSERT_TRUE(setup(app, services, "/db"));
  EXPECT_EQ(host.actions().back(), "watch +42") << "read before the background loop rewrote it";
}

TEST(SetupTest, AFailingStepEndsSetupWithItsErrorAndRunsNothingAfterIt) {
  struct Case {
    const char* fail_at;
    const char* error;
    const char* last_step;
  };
  for (const Case& c : {Case{"open_core", "unable to open database file", "open_core /db"},
                        Case{"popover", "no popover", "popover"}, Case{"menu", "no menu", "menu"},
                        Case{"tray", "no tray", "tray"}}) {
    FakeHost host(Threads::Held);
    App app(host);
    FakeServices services(host, std::make_shared<FakeCore>());
    services.fail_at = c.fail_at;
    Status s = setup(app, services, "/db");
    ASSERT_FALSE(s) << c.fail_at;
    EXPECT_EQ(setup_failure_line(s),
              std::string("Failed to setup app: error encountered during setup hook: ") + c.error);
    EXPECT_EQ(host.actions().back(), c.last_step);
    EXPECT_THAT(host.log(), IsEmpty()) << c.fail_at;
    if (std::string(c.fail_at) == "open_core") {
      EXPECT_FALSE(app.has_state()) << "no state, queue or worker before the engine opens";
      EXPECT_EQ(host.threads_started(), 0);
    }
  }
}

TEST(SetupTest, LeftoversOfAnEarlierRunAreFreedInOrderWithoutEventsOfTheirOwn) {
  // The workers live as long as the process, as in the program: the app, its
  // host and its core are never torn down, so nothing ends under them.
  static FakeHost* host = new FakeHost(Threads::Real);
  static App* app = new App(*host);
  auto core = std::make_shared<FakeCore>();
  core->staged_entries = {"/d/Deleting/b", "/d/Deleting/a", "/d/Deleting/c"};
  core->on_free = [](const std::string&, const FreedBytesFn& report) {
    report(1000);  // within the first 250 ms of a job: no progress event
    return 1000u;
  };
  FakeServices services(*host, core);
  ASSERT_TRUE(setup(*app, services, "/d/quorvane.db"));
  for (int i = 0; i < 500 && host->events().size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < 500 && app->state().pending.load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(app->state().pending.load(), 0u);
  std::vector<std::string> frees;
  for (const std::string& call : core->calls()) {
    if (call.rfind("free_staged", 0) == 0) frees.push_back(call);
  }
  EXPECT_THAT(frees, ElementsAre("free_staged /d/Deleting/b", "free_staged /d/Deleting/a",
                                 "free_staged /d/Deleting/c"));
  // One "view-changed" per job and no "clean-freed": leftovers carry no item.
  std::vector<std::string> names;
  for (const auto& e : host->events()) names.push_back(e.name);
  EXPECT_THAT(names, ElementsAre("view-changed", "view-changed", "view-changed"));
}

TEST(SetupTest, PendingStartsAtTheNumberOfLeftovers) {
  FakeHost host(Threads::Held);
  App app(host);
  auto core = std::make_shared<FakeCore>();
  core->staged_entries = {"/d/Deleting/x", "/d/Deleting/y", "/d/Deleting/z"};
  FakeServices services(host, core);
  ASSERT_TRUE(setup(app, services, "/d/quorvane.db"));
  EXPECT_EQ(app.state().pending.load(), 3u);
}

TEST(StartPathsTest, RefusesAHomeFolderItCannotTrust) {
  struct Case {
    const char* home;
    const char* xdg;
    const char* expect;  // the database, or the start of the refusal
  };
  const Case cases[] = {
      {"/home/ana", nullptr, "/home/ana/.local/share/com.veltrano.quorvane/quorvane.db"},
      {"/home/ana/", "relative/data", "/home/ana/.local/share/com.veltrano.quorvane/quorvane.db"},
      {"/home/ana", "/xdg", "/xdg/com.veltrano.quorvane/quorvane.db"},
      {nullptr, "/xdg", "Quorvane can't start: HOME is not set."},
      {"/", "/xdg",
       "Quorvane can't start: HOME must be an absolute folder other than \"/\", but it is \"/\"."},
      {"//", nullptr, "Quorvane can't start: HOME must be an absolute folder other than \"/\""},
      {"", nullptr, "Quorvane can't start: HOME must be an absolute folder"},
      {"home/ana", nullptr, "Quorvane can't start: HOME must be an absolute folder"},
  };
  for (const Case& c : cases) {
    Result<StartPaths> paths = start_paths(c.home, c.xdg);
    const std::string label = std::string(c.home ? c.home : "(unset)") + " " + (c.xdg ? c.xdg : "");
    if (c.expect[0] == '/') {
      ASSERT_TRUE(paths) << label;
      EXPECT_EQ(paths->database, c.expect) << label;
      EXPECT_EQ(paths->lock_file, paths->data_folder + "/quorvane.lock");
    } else {
      ASSERT_FALSE(paths) << label;
      EXPECT_THAT(paths.status().message(), ::testing::StartsWith(c.expect)) << label;
    }
  }
}

}  // namespace
}  // namespace qv::shell
