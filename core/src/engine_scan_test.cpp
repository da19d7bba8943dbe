// The scan entry: progress, one scan at a time, what is saved, the first
// look, the carry-over of apps' data, the staging folder left out of the
// walk, and the scan state cleared on every ending.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "access.h"
#include "engine.h"
#include "engine_internal.h"
#include "path_text.h"
#include "paths.h"
#include "testing/road_fixture.h"
#include "testing/scoped_env.h"

namespace qv::engine {
namespace {

namespace stdfs = std::filesystem;
using testing::RoadFixture;

class ScanTest : public RoadFixture {
 public:
  // A file of `bytes` allocated bytes (not sparse), fast to make.
  void allocated_file(const std::string& rel, std::uint64_t bytes) {
    const std::string path = at(rel);
    stdfs::create_directories(stdfs::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fallocate(fd, 0, 0, static_cast<off_t>(bytes)), 0);
    ::close(fd);
  }
};

const access::Access kBasic{{}, false};

// Lists through the real file system and remembers every folder asked for.
class RecordingFs final : public fsx::Fs {
 public:
  fsx::ListResult list_dir(const std::string& folder) override {
    {
      std::lock_guard lock(mu_);
      listed_.insert(folder);
    }
    return fsx::list_dir(folder);
  }
  std::set<std::string> listed() {
    std::lock_guard lock(mu_);
    return listed_;
  }

 private:
  std::mutex mu_;
  std::set<std::string> listed_;
};

// Holds the listing of one folder until released.
class GateFs final : public fsx::Fs {
 public:
  std::string hold;

  fsx::ListResult list_dir(const std::string& folder) override {
    if (folder == hold) {
      std::unique_lock lock(mu_);
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    }
    return fsx::list_dir(folder);
  }
  void wait_until_held() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return held_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

TEST_F(ScanTest, ProgressOnlyRisesAndKeepsEveryMessage) {
  auto engine = open_road();
  ASSERT_TRUE(engine);
  struct Step {
    const char* message;
    float fraction;
    std::uint32_t want;
  } steps[] = {
      {"half", 0.5f, 500},
      {"less", 0.3f, 500},
      {"negative", -0.2f, 500},
      {"not a number", std::nanf(""), 500},
      {"infinite", -std::numeric_limits<float>::infinity(), 500},
      {"more", 0.7509f, 750},
      {"over", 1.7f, 1000},
  };
  for (const auto& step : steps) {
    engine->set_progress(step.message, step.fraction);
    EXPECT_EQ(engine->progress(), step.want) << step.message;
    EXPECT_EQ(*engine->progress_text(), step.message);
  }
}

TEST_F(ScanTest, TheFirstScanOfADatabaseRecordsTheFirstLook) {
  auto engine = open_road();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->scan_now_with(kBasic));
  EXPECT_FALSE(engine->is_scanning());
  EXPECT_EQ(*engine->progress_text(), "");
  EXPECT_EQ(engine->progress(), 1000u) << "kept until the next scan starts";
  EXPECT_EQ(engine->last_scan_at(), kNow);

  const model::Scan first = **engine->read_scan();
  EXPECT_EQ(count("SELECT json FROM scans"), first.serialize());
  EXPECT_EQ(count("SELECT free || '/' || total FROM snapshots WHERE at = ?1", std::to_string(kNow)),
            std::to_string(first.disk.free) + "/" + std::to_string(first.disk.total));
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'first'"), "1");
  EXPECT_EQ(count("SELECT label FROM events WHERE kind = 'first'"), "First look");
  EXPECT_EQ(count("SELECT at FROM events WHERE kind = 'first'"), std::to_string(kNow));
  EXPECT_EQ(count("SELECT detail FROM events WHERE kind = 'first'"),
            fmt::format("{:.1f} GB free, {} {} worth knowing about",
                        static_cast<double>(first.disk.free) / 1e9, first.items.size(),
                        first.items.size() == 1 ? "thing" : "things"));

  clock_ = kNow + 60;
  ASSERT_TRUE(engine->scan_now_with(kBasic));
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'first'"), "1") << "only the first";
  EXPECT_EQ(count("SELECT COUNT(*) FROM scans"), "2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM snapshots"), "2");
}

TEST(FirstLookTest, OneThingIsSingular) {
  struct Case {
    std::uint64_t free;
    std::size_t items;
    const char* detail;
  } cases[] = {
      {0, 0, "0.0 GB free, 0 things worth knowing about"},
      {12'340'000'000, 1, "12.3 GB free, 1 thing worth knowing about"},
      {250'000'000'000, 2, "250.0 GB free, 2 things worth knowing about"},
      {1'000'000'000, 11, "1.0 GB free, 11 things worth knowing about"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::first_look_detail(c.free, c.items), c.detail) << c.items;
  }
}

TEST_F(ScanTest, AStoredScanThatDoesNotReadCountsAsNone) {
  sql("CREATE TABLE IF NOT EXISTS scans (at INTEGER PRIMARY KEY, json TEXT NOT NULL);"
      "INSERT INTO scans VALUES (5, '{not a scan');");
  auto engine = open_road();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->scan_now_with(kBasic));
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'first'"), "1");
}

TEST_F(ScanTest, ItemSizesAreSavedInScanOrder) {
  allocated_file(".npm/_cacache/blob", 21'000'000);
  allocated_file(".cache/pip/blob", 42'000'000);
  auto engine = open_road();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->scan_now_with(kBasic));
  const model::Scan scan = **engine->read_scan();
  ASSERT_GE(scan.items.size(), 2u);
  auto sizes = engine->lock_store()->sizes_before(kNow);
  ASSERT_TRUE(sizes);
  ASSERT_EQ(sizes->size(), scan.items.size());
  for (std::size_t i = 0; i < scan.items.size(); ++i) {
    EXPECT_EQ((*sizes)[i].id, scan.items[i].id);
    EXPECT_EQ((*sizes)[i].label, scan.items[i].label);
    EXPECT_EQ((*sizes)[i].bytes, static_cast<std::int64_t>(scan.items[i].bytes));
  }
}

TEST_F(ScanTest, OneScanAtATime) {
  GateFs gate;
  gate.hold = home();
  auto options = road_options();
  options.fs = &gate;
  auto engine = open_road(std::move(options));
  ASSERT_TRUE(engine);

  Status first = Status(Code::Other, "not run");
  std::thread scanning([&] { first = engine->scan_now_with(kBasic); });
  gate.wait_until_held();
  EXPECT_TRUE(engine->is_scanning());
  engine->set_progress("walking", 0.4f);

  // A second request returns at once and leaves the running scan's state.
  EXPECT_TRUE(engine->scan_now_with(kBasic));
  EXPECT_TRUE(engine->is_scanning());
  EXPECT_EQ(engine->progress(), 400u);
  EXPECT_EQ(*engine->progress_text(), "walking");

  gate.release();
  scanning.join();
  EXPECT_TRUE(first) << first.message();
  EXPECT_FALSE(engine->is_scanning());
  EXPECT_EQ(count("SELECT COUNT(*) FROM scans"), "1");
}

TEST_F(ScanTest, AFailedSaveKeepsThePreviousScanAndClearsTheState) {
  seed_scan({path_item("a/b", "build-output", 1)});
  auto engine = open_road();
  ASSERT_TRUE(engine);
  sql("CREATE TRIGGER no_scans BEFORE INSERT ON scans BEGIN SELECT RAISE(ABORT, 'disk full'); "
      "END;");
  const Status failed = engine->scan_now_with(kBasic);
  EXPECT_FALSE(failed);
  EXPECT_NE(failed.message().find("disk full"), std::string::npos) << failed.message();
  EXPECT_FALSE(engine->is_scanning());
  EXPECT_EQ(*engine->progress_text(), "");
  EXPECT_EQ(engine->last_scan_at(), kScanAt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM snapshots"), "0");

  // The next request starts a scan again.
  sql("DROP TRIGGER no_scans;");
  EXPECT_TRUE(engine->scan_now_with(kBasic));
  EXPECT_EQ(engine->last_scan_at(), kNow);
}

TEST_F(ScanTest, AnExceptionEndsTheScanAsAnError) {
  auto options = road_options();
  std::atomic<bool> broken{false};
  options.now_seconds = [&]() -> std::int64_t {
    if (broken) throw std::runtime_error("the clock blew up");
    return kNow;
  };
  auto engine = open_road(std::move(options));
  ASSERT_TRUE(engine);
  broken = true;
  const Status failed = engine->scan_now_with(kBasic);
  EXPECT_FALSE(failed);
  EXPECT_NE(failed.message().find("the clock blew up"), std::string::npos) << failed.message();
  EXPECT_FALSE(engine->is_scanning());
  EXPECT_EQ(*engine->progress_text(), "");
  EXPECT_EQ(engine->last_scan_at(), 0);

  broken = false;
  EXPECT_TRUE(engine->scan_now_with(kBasic)) << "the next request scans again";
}

// The staging folder holds deleted data waiting to be freed; measuring it
// would offer it again, so the walk leaves it out wherever it lies.
TEST_F(ScanTest, TheWalkNeverEntersTheStagingFolder) {
  const std::string db = paths::database_path(*paths::data_folder(nullptr, home().c_str()));
  RecordingFs recording;
  auto options = road_options();
  options.fs = &recording;
  options.data_folder.clear();
  auto opened = Engine::open(db, std::move(options));
  ASSERT_TRUE(opened) << opened.status().message();
  auto engine = *opened;
  ASSERT_TRUE(path_text::at_or_below(engine->staging_folder(), home()));
  stdfs::create_directories(engine->staging_folder() + "/1-node_modules/x");
  std::ofstream(engine->staging_folder() + "/1-node_modules/x/package.json") << "{}";

  ASSERT_TRUE(engine->scan_now_with(kBasic));
  const auto listed = recording.listed();
  EXPECT_TRUE(listed.contains(home()));
  for (const auto& folder : listed) {
    EXPECT_FALSE(path_text::at_or_below(folder, engine->staging_folder())) << folder;
  }
}

// The scan, the removals and the refusals must agree on where things are, so
// all of it comes from one reading of the environment.
TEST(EngineOptionsTest, ScanAndRemovalPlacesComeFromTheSameEnvironment) {
  const Options ann = options_from("/home/ann", nullptr, "/usr/local/bin::/bin:");
  EXPECT_EQ(ann.data_folder, "/home/ann/.local/share/com.veltrano.quorvane");
  EXPECT_EQ(ann.trash, "/home/ann/.local/share/Trash");
  EXPECT_EQ(ann.tools.search_path.find("::"), std::string::npos) << ann.tools.search_path;
  EXPECT_NE(ann.tools.search_path.find("/usr/local/bin:/bin"), std::string::npos);
  EXPECT_EQ(ann.programs.opener, std::vector<std::string>{"/usr/bin/xdg-open"});

  const Options xdg = options_from("/home/ann", "/x/data", nullptr);
  EXPECT_EQ(xdg.data_folder, "/x/data/com.veltrano.quorvane");
  EXPECT_EQ(xdg.trash, "/x/data/Trash");

  const Options unset = options_from(nullptr, nullptr, nullptr);
  EXPECT_EQ(unset.data_folder, "") << "no guessed data folder";
  EXPECT_EQ(unset.trash, "");
}

TEST_F(ScanTest, TheDatabasesFolderIsOurOwnDataWhenNoneIsGiven) {
  auto options = road_options();
  options.data_folder.clear();
  auto engine = open_road(std::move(options));
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->removal().data_folder, data());
  EXPECT_EQ(engine->removal().home, home());
  EXPECT_EQ(engine->removal().trash, trash());
}

// ---- apps' data allowed in an earlier run ----

TEST(CarryAppDataTest, KeepsWhatTheNewScanLacksAndSortsByFrees) {
  const auto item = [](std::string id, std::optional<std::string> path, std::uint64_t frees) {
    model::Item it;
    it.id = std::move(id);
    it.path = std::move(path);
    it.label = "l";
    it.frees = frees;
    return it;
  };
  model::Scan scan;
  scan.items = {item("/h/a", "/h/a", 5), item("/h/b", "/h/b", 3)};
  const std::vector<model::Item> last = {
      item("/h/Library/Containers/com.docker.docker/Data/vms",
           "/h/Library/Containers/com.docker.docker/Data/vms", 4),
      item("/h/Library/Group Containers/g/x", "/h/Library/Group Containers/g/x", 9),
      item("/h/Library/ContainersX/y", "/h/Library/ContainersX/y", 7),
      item("docker:images", std::nullopt, 8),
      item("/h/a", "/h/Library/Containers/a", 1),
  };
  carry_app_data(last, scan, "/h");
  std::vector<std::string> ids;
  for (const auto& it : scan.items) ids.push_back(it.id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"/h/Library/Group Containers/g/x", "/h/a",
                                      "/h/Library/Containers/com.docker.docker/Data/vms", "/h/b"}));
}

TEST_F(ScanTest, AppsDataAllowedBeforeButNotNowKeepsItsItems) {
  allocated_file(".npm/_cacache/blob", 21'000'000);
  auto vm = path_item("Library/Containers/com.utmapp.UTM/Data/Documents/vm.utm", "vms", 50,
                      model::Replace::Gone, model::Lane::Map);
  auto npm = path_item(".npm/_cacache", "package-caches", 60);
  npm.label = "stale label";
  auto docker = tool_item("docker:images", "docker image prune -a -f", "docker", 70);
  seed_scan({docker, npm, vm});
  sql("INSERT INTO meta VALUES ('access_allowed', 'appdata,downloads');");
  auto engine = open_road();
  ASSERT_TRUE(engine);

  // Allowed in an earlier run, not granted in this one: the item stays as it was.
  ASSERT_TRUE(engine->scan_now_with(engine->current_access()));
  {
    const auto reader = engine->read_scan();
    const auto& items = (*reader)->items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, npm.id);
    EXPECT_NE(items[0].label, "stale label") << "the new scan's own item";
    EXPECT_EQ(items[1], vm);
  }

  // Granted in this run, or with Full Disk Access, the walk decides alone.
  clock_ = kNow + 10;
  for (const access::Access& permissions :
       {access::Access{{"appdata"}, false}, access::Access{{}, true}}) {
    ASSERT_TRUE(engine->scan_now_with(permissions));
    const auto reader = engine->read_scan();
    ASSERT_EQ((*reader)->items.size(), 1u);
    EXPECT_EQ((*reader)->items[0].id, npm.id);
    clock_ = clock_ + 10;
  }
}

// ---- a home as the system keeps it: access times, pyenv's version, the Trash ----

class HomeAsKeptTest : public ScanTest {
 public:
  static constexpr std::int64_t kDay = 86'400;

  // The machine's own pyenv, if any, is not the test home's.
  testing::ScopedEnv no_pyenv_root_{"PYENV_ROOT", std::nullopt};

  // A file of `bytes` allocated bytes last read at `read` and last changed at
  // `changed`, as utimensat sets them.
  void file_used(const std::string& rel, std::uint64_t bytes, std::int64_t read,
                 std::int64_t changed) {
    allocated_file(rel, bytes);
    const struct timespec times[2] = {{read, 0}, {changed, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }

  // A pyenv version of two files, both read and changed at the given times.
  void python(const std::string& version, std::int64_t read, std::int64_t changed) {
    const std::string v = ".pyenv/versions/" + version;
    file_used(v + "/lib/libpython3.so", 21'000'000, read, changed);
    file_used(v + "/bin/python3", 4096, read, changed);
  }

  // The items of one full scan, by id.
  std::map<std::string, model::Item> scan(Engine& engine) {
    EXPECT_TRUE(engine.scan_now_with(access::Access{{}, true}));
    std::map<std::string, model::Item> out;
    const auto reader = engine.read_scan();
    if (!reader->has_value()) return out;
    for (const model::Item& item : (*reader)->items) out.emplace(item.id, item);
    return out;
  }
};

// pyenv's versions (idle 90 days) are judged by when their files were last
// read: a version read today is in use whatever its files' age, and one
// neither read nor changed for 100 days stays offered. On a noatime mount the
// access time stays old and the change decides.
TEST_F(HomeAsKeptTest, RuntimesAreIdleSinceTheirFilesWereLastRead) {
  python("3.11.7", kNow - 3600, kNow - 200 * kDay);
  python("3.10.13", kNow - 100 * kDay, kNow - 100 * kDay);
  python("3.9.18", kNow - 300 * kDay, kNow - 5 * kDay);
  auto engine = open_road();
  ASSERT_TRUE(engine);
  const auto items = scan(*engine);

  struct Case {
    const char* version;
    model::Lane lane;
    const char* why;
  };
  for (const Case& c : {Case{"3.11.7", model::Lane::Active, "Used today"},
                        Case{"3.10.13", model::Lane::Suggestion, "Idle 100 days"},
                        Case{"3.9.18", model::Lane::Active, "Idle 5 days"}}) {
    const auto it = items.find(at(".pyenv/versions/") + c.version);
    ASSERT_NE(it, items.end()) << c.version;
    EXPECT_EQ(it->second.lane, c.lane) << c.version;
    EXPECT_EQ(it->second.why, c.why) << c.version;
  }
}

// The version pyenv's global file names is what `python` runs: never an
// item, however idle. "system" names none; a name pyenv completes ("3.12")
// keeps every version it may complete to; PYENV_ROOT moves the file.
TEST_F(HomeAsKeptTest, PyenvsGlobalVersionIsNeverOffered) {
  for (const char* v : {"3.12.1", "3.12.2", "3.11.7", "3.1.4"}) {
    python(v, kNow - 200 * kDay, kNow - 200 * kDay);
  }
  const std::string other_root = tmp_.path() + "/pyenv-root";
  stdfs::create_directories(other_root);
  struct Case {
    const char* file;     // written to ~/.pyenv/version
    const char* root;     // PYENV_ROOT, or none
    const char* in_root;  // written to $PYENV_ROOT/version
    std::set<std::string> offered;
  };
  const Case cases[] = {
      {"3.11.7\n", nullptr, "", {"3.12.1", "3.12.2", "3.1.4"}},
      {"system\n", nullptr, "", {"3.12.1", "3.12.2", "3.11.7", "3.1.4"}},
      {"  3.12  \n# a comment\n\n3.1.4 extra words\n", nullptr, "", {"3.11.7"}},
      {"3.11.7\n", "/pyenv-root", "system\n", {"3.12.1", "3.12.2", "3.11.7", "3.1.4"}},
      {"system\n", "/pyenv-root", "3.12.2\n", {"3.12.1", "3.11.7", "3.1.4"}},
  };
  auto engine = open_road();
  ASSERT_TRUE(engine);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::ofstream(at(".pyenv/version")) << c.file;
    std::ofstream(other_root + "/version") << c.in_root;
    testing::ScopedEnv root(
        "PYENV_ROOT", c.root ? std::optional<std::string>(tmp_.path() + c.root) : std::nullopt);
    std::set<std::string> offered;
    for (const auto& [id, item] : scan(*engine)) {
      if (path_text::below(id, at(".pyenv/versions"))) offered.insert(id.substr(id.rfind('/') + 1));
    }
    EXPECT_EQ(offered, c.offered);
  }
}

// A project's ".python-version" is what runs in that project, as an
// ".nvmrc" pins a Node version: the versions it names are never items, by
// the same rules as the global file. One inside a unit (a dependency's) or
// not in UTF-8 keeps nothing.
TEST_F(HomeAsKeptTest, AProjectsPythonVersionIsNeverOffered) {
  for (const char* v : {"3.12.1", "3.12.2", "3.11.7", "3.1.4"}) {
    python(v, kNow - 200 * kDay, kNow - 200 * kDay);
  }
  std::ofstream(at(".pyenv/version")) << "system\n";
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> files;  // version files in the home
    std::set<std::string> offered;
  };
  const Case cases[] = {
      {"one project", {{"code/app/.python-version", "3.11.7\n"}}, {"3.12.1", "3.12.2", "3.1.4"}},
      {"two projects, a prefix, a comment and system",
       {{"code/a/.python-version", "3.12\n"},
        {"code/b/.python-version", "# pinned\nsystem\n 3.1.4 \n"}},
       {"3.11.7"}},
      {"inside a dependency",
       {{"code/app/package.json", "{}"}, {"code/app/node_modules/x/.python-version", "3.11.7\n"}},
       {"3.12.1", "3.12.2", "3.11.7", "3.1.4"}},
      {"not UTF-8",
       {{"code/app/.python-version", "3.11.7\xff\n"}},
       {"3.12.1", "3.12.2", "3.11.7", "3.1.4"}},
  };
  auto engine = open_road();
  ASSERT_TRUE(engine);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(at("code"));
    for (const auto& [rel, text] : c.files) {
      stdfs::create_directories(stdfs::path(at(rel)).parent_path());
      std::ofstream(at(rel), std::ios::binary) << text;
    }
    std::set<std::string> offered;
    for (const auto& [id, item] : scan(*engine)) {
      if (path_text::below(id, at(".pyenv/versions"))) offered.insert(id.substr(id.rfind('/') + 1));
    }
    EXPECT_EQ(offered, c.offered);
  }
}

// What went to the Trash stays there: no build output, virtualenv,
// repository, project or big file in it comes back as an item, and the Trash
// counts only in the disk figures. The same build output outside it is found.
TEST_F(HomeAsKeptTest, NothingInTheTrashComesBackAsAnItem) {
  const std::string files = ".local/share/Trash/files/";
  allocated_file(files + "node_modules/pkg/index.js", 21'000'000);
  file(files + ".venv/pyvenv.cfg", 10);
  allocated_file(files + ".venv/lib/site.py", 21'000'000);
  file(files + "app/package.json", 10);
  stdfs::create_directories(at(files + "app/.git"));
  allocated_file(files + "app/node_modules/pkg/index.js", 21'000'000);
  allocated_file(files + "app/.venv/lib/site.py", 21'000'000);
  file(files + "app/.venv/pyvenv.cfg", 10);
  allocated_file(files + "debian.iso", 300'000'000);
  file(".local/share/Trash/info/debian.iso.trashinfo", 60);
  file("code/app/package.json", 10);
  allocated_file("code/app/node_modules/pkg/index.js", 21'000'000);

  auto engine = open_road();
  ASSERT_TRUE(engine);
  const auto items = scan(*engine);
  for (const auto& [id, item] : items) {
    EXPECT_FALSE(path_text::at_or_below(id, trash())) << id << " (" << item.label << ")";
  }
  EXPECT_TRUE(items.contains(at("code/app/node_modules")));
  const auto reader = engine->read_scan();
  ASSERT_TRUE(reader->has_value());
  EXPECT_THAT((*reader)->media, ::testing::IsEmpty());
  EXPECT_EQ((*reader)->disk.trash, allocated(trash() + "/files"));
}

}  // namespace
}  // namespace qv::engine
