/*
 * Tests start-up from the paths it works with to the messages it fails with. The setup tests pass
 * setup a FakeServices that writes each step to the FakeHost's timeline, so one list shows which
 * steps ran and in what order; the FakeCore behind it supplies stored values and leftovers.
 * Threads::Held keeps the workers from draining their queues, so counters can be read as setup
 * left them, while one test lets real threads run. Several failure tests work on real files, locks
 * and a forked child, because the wording depends on what SQLite and the kernel report.
 */
#include "setup.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "paths.h"
#include "shell_fakes.h"
#include "sqlite.h"
#include "store.h"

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
  // The host is held by reference and must outlive this object. The core is shared, so a test can
  // keep its own pointer and prepare or inspect the same core that setup receives.
  FakeServices(FakeHost& host, std::shared_ptr<FakeCore> core)
      : host_(host), core_(std::move(core)) {}

  // Empty means that no step fails. The names compared are "open_core", "popover", "menu" and
  // "tray"; start_background and start_watch return nothing and so can't fail.
  std::string fail_at;  // the step that fails, by name

  Result<std::shared_ptr<CoreApi>> open_core(const std::string& path) override {
    // Noted before the failure is decided, as in step(), so a failing step still appears as the
    // last entry on the timeline.
    host_.note("open_core " + path);
    // The code matters as much as the text: Denied is what leads to the advice about reading and
    // writing the file and its folder.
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
    // An absent position is written as "(none)", which can't be mistaken for the "1" that
    // start_background stores.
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

// The welcome is not finished, so the main window is built, and that comes last. The login item is
// on, so "login on" follows the question "login?". The entry "watch (none)" also proves an order:
// start_background has stored "1" by then, so setup must have read the position earlier.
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
                          "build main index.html 560 sized by its page"));
  EXPECT_THAT(host.log(), ElementsAre("tray:rest")) << "the icon takes the view's picture at once";
  ASSERT_TRUE(app.has_state());
  EXPECT_EQ(app.state().pending.load(), 0u);
  EXPECT_FALSE(app.state().rescan.load());
}

// The two conditions of the test above are turned round: the core starts as welcomed and the login
// item as off, so both "login on" and "build main" are absent from the list.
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

// start_background replaces the stored "+42" by "1". If setup read the position after that call,
// the last action would be "watch 1".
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
  // A failure to open is reworded with the database's path and advice, while the errors of the
  // other three steps pass through unchanged behind the common prefix.
  for (const Case& c : {Case{"open_core",
                             "The database at /db can't be opened: unable to open database file. "
                             "Make sure you may read and write it and its folder, then start "
                             "Quorvane again.",
                             "open_core /db"},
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
    // In a full run the log holds "tray:rest". No picture may be sent when the tray, or a step
    // before it, has failed.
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
  // Neither ascending nor descending, so the order checked below can't come from sorting the
  // paths.
  core->staged_entries = {"/d/Deleting/b", "/d/Deleting/a", "/d/Deleting/c"};
  core->on_free = [](const std::string&, const FreedBytesFn& report) {
    report(1000);  // within the first 250 ms of a job: no progress event
    return 1000u;
  };
  FakeServices services(*host, core);
  ASSERT_TRUE(setup(*app, services, "/d/quorvane.db"));
  // Waits at most 500 times 10 ms, about 5 seconds, for one event per leftover. A worker that
  // stalls makes the checks below fail instead of hanging the test.
  for (int i = 0; i < 500 && host->events().size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Awaited apart from the events, so the test doesn't depend on whether the worker sends its
  // event before or after it lowers the counter.
  for (int i = 0; i < 500 && app->state().pending.load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(app->state().pending.load(), 0u);
  std::vector<std::string> frees;
  for (const std::string& call : core->calls()) {
    // rfind with position 0 looks at the start of the string alone, so this is a prefix test that
    // drops calls of other kinds.
    if (call.rfind("free_staged", 0) == 0) frees.push_back(call);
  }
  EXPECT_THAT(frees, ElementsAre("free_staged /d/Deleting/b", "free_staged /d/Deleting/a",
                                 "free_staged /d/Deleting/c"));
  // One "view-changed" per job and no "clean-freed": leftovers carry no item.
  std::vector<std::string> names;
  for (const auto& e : host->events()) names.push_back(e.name);
  EXPECT_THAT(names, ElementsAre("view-changed", "view-changed", "view-changed"));
}

// The held workers free nothing, so the 3 is the count that setup gave the State, one per staged
// entry, before any decrement.
TEST(SetupTest, PendingStartsAtTheNumberOfLeftovers) {
  FakeHost host(Threads::Held);
  App app(host);
  auto core = std::make_shared<FakeCore>();
  core->staged_entries = {"/d/Deleting/x", "/d/Deleting/y", "/d/Deleting/z"};
  FakeServices services(host, core);
  ASSERT_TRUE(setup(app, services, "/d/quorvane.db"));
  EXPECT_EQ(app.state().pending.load(), 3u);
}

// A database that will not open names its file and what to do, by what
// went wrong; a real file that is not a database reads as the user is told.
TEST(StartFailureTest, ADatabaseThatWillNotOpenNamesTheFileAndWhatToDo) {
  // This text goes into the message as it stands and is not opened; the real file used further
  // down lies in a temporary folder.
  const std::string shown = "~/.local/share/com.veltrano.quorvane/quorvane.db";
  struct Case {
    Status status;
    const char* text;
  };
  // The status code picks the advice, and the status message is quoted as the reason. The last two
  // cases share Code::Other: there the system error EROFS, given as third argument, replaces the
  // advice about folder and disk room with the one about a read-only disk.
  const Case cases[] = {
      {Status(Code::Corrupt, "database disk image is malformed"),
       "The database at ~/.local/share/com.veltrano.quorvane/quorvane.db can't be read: database "
       "disk image is malformed. Move it aside and start Quorvane again."},
      {Status(Code::Denied, "/home/ana/.local/share: Permission denied"),
       "The database at ~/.local/share/com.veltrano.quorvane/quorvane.db can't be opened: "
       "/home/ana/.local/share: Permission denied. Make sure you may read and write it and its "
       "folder, then start Quorvane again."},
      {Status(Code::Busy, "database is locked"),
       "The database at ~/.local/share/com.veltrano.quorvane/quorvane.db is in use by another "
       "program: database is locked. Quit that program, then start Quorvane again."},
      {Status(Code::Other, "database or disk is full"),
       "The database at ~/.local/share/com.veltrano.quorvane/quorvane.db can't be opened: "
       "database or disk is full. Make sure its folder exists and the disk has room, then start "
       "Quorvane again."},
      {Status(Code::Other, "/home/ana/.local/share/com.veltrano.quorvane: Read-only file system",
              EROFS),
       "The database at ~/.local/share/com.veltrano.quorvane/quorvane.db can't be opened: "
       "/home/ana/.local/share/com.veltrano.quorvane: Read-only file system. Its disk is "
       "read-only: make it writable, then start Quorvane again."},
  };
  for (const Case& c : cases) EXPECT_EQ(database_failure(shown, c.status), c.text);

  const std::string folder = testing::unique_temp_folder("setup-notadb");
  const std::string db = folder + "/quorvane.db";
  // 4096 bytes of 'x' lack the header SQLite expects at the start of a database. The temporary
  // stream closes at the end of this statement, so the bytes are in the file before the store
  // opens it.
  std::ofstream(db) << std::string(4096, 'x');
  Result<store::Store> opened = store::Store::open(db);
  ASSERT_FALSE(opened);
  EXPECT_EQ(database_failure(shown, opened.status()),
            "The database at ~/.local/share/com.veltrano.quorvane/quorvane.db can't be read: file "
            "is not a database. Move it aside and start Quorvane again.");
}

// A database another version of Quorvane laid out differently says so, names
// its file and what to do, where SQLite alone said "no such column: label".
TEST(StartFailureTest, ADatabaseFromAnotherVersionSaysSo) {
  const std::string shown = "~/.local/share/com.veltrano.quorvane/quorvane.db";
  struct Case {
    const char* table;
    const char* detail;
  };
  // The first table lacks a column the store needs. The second has an extra column that is NOT
  // NULL without a default, so an INSERT that doesn't name it would fail.
  const Case cases[] = {
      {"CREATE TABLE approvals (id TEXT PRIMARY KEY, kind TEXT NOT NULL, path TEXT, "
       "frees INTEGER NOT NULL, free_before INTEGER NOT NULL, at INTEGER NOT NULL, "
       "state TEXT NOT NULL)",
       "its table \"approvals\" has no column \"label\""},
      {"CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL, owner TEXT NOT NULL)",
       "its table \"meta\" needs a column \"owner\" this version doesn't know"},
  };
  for (const Case& c : cases) {
    const std::string db = testing::unique_temp_folder("setup-version") + "/quorvane.db";
    {
      // The enclosing block ends this handle before the store opens the same file.
      auto raw = sqlite::Db::open(db);
      ASSERT_TRUE(raw);
      ASSERT_TRUE((*raw)->exec(c.table));
    }
    Result<store::Store> opened = store::Store::open(db);
    ASSERT_FALSE(opened) << c.table;
    EXPECT_EQ(database_failure(shown, opened.status()),
              std::string("The database at ~/.local/share/com.veltrano.quorvane/quorvane.db is "
                          "from another version of Quorvane: ") +
                  c.detail +
                  ". Move it aside and start Quorvane again to begin a new one, or update "
                  "Quorvane if a newer version wrote it.");
  }
  // A newer version's extra column that rows may leave out is no obstacle.
  const std::string db = testing::unique_temp_folder("setup-version") + "/quorvane.db";
  {
    auto raw = sqlite::Db::open(db);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(
        (*raw)->exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL, note TEXT)"));
  }
  EXPECT_TRUE(store::Store::open(db));
}

// A data folder that may not be used names the folder and the system's
// reason, where SQLite alone said "unable to open database file". Opened in a
// child that has given up root's power to read and write any folder, so the
// folder's mode holds for root too.
TEST(StartFailureTest, AnUnusableDataFolderIsNamedWithTheReason) {
  const std::string folder = testing::unique_temp_folder("setup-denied") + "/data";
  // Mode 0 denies reading, writing and searching even to the owner, so nothing inside the folder
  // can be reached.
  ASSERT_EQ(::mkdir(folder.c_str(), 0), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through the pipe and its exit status, since a failed gtest assertion would
  // be recorded in its own copy of the process. It must leave by _exit: returning would carry on
  // with the remaining tests a second time.
  if (child == 0) {
    ::close(out[0]);
    // Process id 0 means the caller. Version 3 spreads the capabilities over two 32-bit entries,
    // hence caps[2]; both bits dropped below have numbers under 32 and so lie in caps[0].
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    if (::syscall(SYS_capget, &header, caps) != 0) ::_exit(2);
    const unsigned drop = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    // The kernel checks the effective set; clearing the permitted set as well keeps the bits from
    // being raised again. The sets were read first so that the other capabilities stay as they
    // were. For a user without these bits nothing changes.
    caps[0].effective &= ~drop;
    caps[0].permitted &= ~drop;
    if (::syscall(SYS_capset, &header, caps) != 0) ::_exit(2);
    Result<store::Store> opened = store::Store::open(folder + "/quorvane.db");
    const std::string text =
        opened ? "opened" : database_failure("~/data/quorvane.db", opened.status());
    if (::write(out[1], text.data(), text.size()) < 0) ::_exit(3);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buffer[512];
  // The read returns 0 once the child has ended, because the parent has already closed its own
  // write end. With that end still open the loop would wait for ever.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(folder.c_str(), 0700);
  // Exit status 2 means the capabilities could not be read or set, 3 that the write failed. Either
  // would make the text below meaningless.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The opening uses the path as shown to the user, while the reason names the real folder, not
  // the database file in it.
  EXPECT_EQ(said, "The database at ~/data/quorvane.db can't be opened: " + folder +
                      ": Permission denied. Make sure you may read and write it and its folder, "
                      "then start Quorvane again.");
}

// The data folder's lock: taken when free; another Quorvane means the user
// has the program already; the developer tool is named as the holder.
TEST(StartFailureTest, ALockHeldByTheDeveloperToolReadsAsSuch) {
  const std::string folder = testing::unique_temp_folder("setup-lock");
  StartPaths paths;
  paths.home = "/nowhere";
  paths.data_folder = folder;
  paths.database = folder + "/quorvane.db";
  paths.lock_file = folder + "/quorvane.lock";

  struct Case {
    std::string_view holder;
    int status;
    const char* start;
  };
  // A held lock whose file names nobody is treated like one held by the program itself: status 0
  // and the same message.
  const Case cases[] = {
      {paths::kHolderDevTool, 1,
       "Quorvane can't start: the developer tool qv-dev is using its data folder "},
      {paths::kHolderProgram, 0, "Quorvane is already running for this user."},
      {"", 0, "Quorvane is already running for this user."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.holder));
    // Each round starts with a new file, since a shorter holder text written over a longer one
    // would leave the old tail behind. Removing a file that doesn't exist yet is no error, so the
    // first round passes too.
    std::filesystem::remove(paths.lock_file);
    // The other holder, as another process would hold it: a lock of its own
    // open file, which this process's take conflicts with.
    const int other = ::open(paths.lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    const std::string said = c.holder.empty() ? "" : std::string(c.holder) + " 4242\n";
    ASSERT_EQ(::write(other, said.data(), said.size()), static_cast<ssize_t>(said.size()));
    // Must run before the descriptor is closed: closing it releases the flock, and the take would
    // then succeed.
    std::optional<StartRefusal> refused = take_data_folder(paths);
    ::close(other);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, c.status);
    EXPECT_THAT(refused->message, ::testing::StartsWith(c.start));
    if (c.holder == paths::kHolderDevTool) {
      EXPECT_THAT(refused->message, ::testing::HasSubstr(folder + ". Let qv-dev finish"));
    }
  }
  EXPECT_EQ(take_data_folder(paths), std::nullopt) << "free, it is taken";
  // The last round wrote no name into the file, so the name read here comes from the successful
  // take.
  EXPECT_EQ(paths::lock_holder(paths.lock_file), std::string(paths::kHolderProgram));
}

TEST(StartPathsTest, RefusesAHomeFolderItCannotTrust) {
  struct Case {
    const char* home;
    const char* xdg;
    const char* expect;  // the database, or the start of the refusal
  };
  // An absolute XDG folder replaces "/home/ana/.local/share", while a relative one is ignored. It
  // doesn't make up for a bad home: with "/xdg" set, an unset HOME or "/" is still refused. A
  // trailing slash is dropped, and "//" counts as "/". The byte F6 is not valid UTF-8 on its own,
  // so the message shows U+FFFD in its place.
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
      // Every item would be named by a repaired path, which no removal accepts.
      {"/home/j\xF6rg", nullptr,
       "Quorvane can't start: the path of your home folder, \"/home/j\uFFFDrg\", is not valid "
       "UTF-8, so Quorvane could name nothing in it to clear. Start it with HOME set to a folder "
       "whose path is valid UTF-8."},
  };
  for (const Case& c : cases) {
    Result<StartPaths> paths = start_paths(c.home, c.xdg);
    // Building a std::string from a null pointer is undefined, so unset values are replaced before
    // they are joined.
    const std::string label = std::string(c.home ? c.home : "(unset)") + " " + (c.xdg ? c.xdg : "");
    // The first character tells the two kinds of case apart: an expected database path starts with
    // "/", a refusal with a letter.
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
