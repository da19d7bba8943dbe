#include "testing/scan_fixture.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "paths.h"
#include "testing/fake_tool.h"

namespace qv::testing {
namespace {

namespace stdfs = std::filesystem;

constexpr std::int64_t kDay = 86'400;

// Inside single quotes the shell treats everything but the quote itself literally, so a quote
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty text
// gives '', which is still one argument.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// "2024-03-05T14:07:09Z" for a time in UTC.
std::string iso_utc(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm {};
  ::gmtime_r(&tt, &tm);
  // A four-digit year gives 20 characters and a terminating zero, which fit.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

ScanFixture::ScanFixture(const std::string& root, std::int64_t now)
    : root_(root), home_(root + "/home") {
  const auto data = paths::data_folder(nullptr, home_.c_str());
  // After this return build() has not run and the staging, Trash, locked and tool paths are empty,
  // so check ok() before using them.
  if (!data) {
    fail("no data folder for " + home_);
    return;
  }
  staging_ = paths::staging_folder_for(paths::database_path(*data));
  trash_ = home_ + "/.local/share/Trash";
  locked_ = home_ + "/Locked";
  // Needs staging_ and locked_, so it comes after they are set.
  build(now);
}

// ADD_FAILURE is not fatal: the test is marked as failed but execution continues. Nothing sets ok_
// back to true.
void ScanFixture::fail(const std::string& what) {
  ok_ = false;
  ADD_FAILURE() << "scan fixture: " << what;
}

void ScanFixture::allocated(const std::string& rel, std::uint64_t bytes) {
  const std::string path = at(rel);
  std::error_code ec;
  // The error is not looked at here, since a missing parent makes the open below fail and be
  // reported.
  stdfs::create_directories(stdfs::path(path).parent_path(), ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot create " + path);
  // Mode 0 reserves the blocks and also extends the file to `bytes`, so its length and its disk
  // use agree without writing any data. O_TRUNC above makes the length exact when the file already
  // existed. `bytes` must not be 0, which fallocate rejects.
  const int rc = ::fallocate(fd, 0, 0, static_cast<off_t>(bytes));
  ::close(fd);
  if (rc != 0) fail("cannot allocate " + path);
}

void ScanFixture::text(const std::string& rel, const std::string& content) {
  const std::string path = at(rel);
  std::error_code ec;
  stdfs::create_directories(stdfs::path(path).parent_path(), ec);
  // Truncating lets a second call replace the content, which the api project uses to make its
  // later changes.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) fail("cannot write " + path);
}

// `dir` and the dates are quoted here, but `args` goes to the shell as it is, so callers quote any
// path they put in it. The -c options override the user's own settings; init.defaultBranch is what
// makes the branch `main` that pushed_repo() pushes.
void ScanFixture::git(const std::string& dir, const std::string& args, std::int64_t when) {
  // The @ marks a count of seconds since the epoch: 1700000000 becomes "@1700000000 +0000".
  const std::string date = "@" + std::to_string(when) + " +0000";
  const std::string cmd = "cd " + shell_quoted(dir) + " && GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_DATE=" +
                          shell_quoted(date) + " GIT_COMMITTER_DATE=" + shell_quoted(date) +
                          " git -c user.name=Fixture -c user.email=fixture@example.com"
                          " -c init.defaultBranch=main -c commit.gpgsign=false " +
                          args + " >/dev/null 2>&1";
  // A failed cd ends up here too, because && passes its status on.
  if (std::system(cmd.c_str()) != 0) fail("git " + args + " in " + dir);
}

// The project's files must already exist: add -A takes what is there, and a commit with nothing in
// it fails.
void ScanFixture::pushed_repo(const std::string& name, std::int64_t when) {
  const std::string remotes = root_ + "/remotes";
  std::error_code ec;
  stdfs::create_directories(remotes, ec);
  const std::string dir = at("projects/" + name);
  git(remotes, "init -q --bare " + name + ".git", when);
  git(dir, "init -q", when);
  git(dir, "add -A", when);
  git(dir, "commit -q -m first", when);
  git(dir, "remote add origin " + shell_quoted(remotes + "/" + name + ".git"), when);
  // The push also records origin/main in the project, so later commits can be told from pushed
  // ones. Without -u, no upstream branch is configured.
  git(dir, "push -q origin main", when);
}

void ScanFixture::backdate(const std::string& rel, std::int64_t when) {
  // Access time first, then modification time; both get `when`.
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  const std::string top = at(rel);
  std::error_code ec;
  // Deepest first is not needed: setting a time does not touch the parent's.
  for (auto it = stdfs::recursive_directory_iterator(top, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    ::utimensat(AT_FDCWD, it->path().c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  // The iterator does not visit `top` itself, so it is stamped here. For a plain file such as
  // Downloads/tool.dmg the iterator stops with an error at once and this is the only stamp.
  // Symlinks are stamped themselves, not their targets.
  if (::utimensat(AT_FDCWD, top.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    fail("cannot backdate " + top);
  }
}

void ScanFixture::build(std::int64_t now) {
  // 33 files of this size take 693,000,000 bytes and the four large media and installer files
  // 1,150,000,000, about 1.84 GB together. That must stay below kNeededBytes when places are
  // added.
  const std::uint64_t F = kPlaceBytes;

  // ---- Catalog places, one file a little over the floor each ----
  allocated(".npm/_cacache/content.bin", F);
  allocated(".cache/pip/http.bin", F);
  allocated(".cache/uv/wheels.bin", F);
  allocated(".cargo/registry/cache/crates.bin", F);
  allocated(".gradle/caches/jars.bin", F);
  allocated("go/pkg/mod/mods.bin", F);
  allocated(".m2/repository/repo.bin", F);
  allocated("Library/Caches/Homebrew/bottle.bin", F);
  allocated("Library/Application Support/UnityHub/templates.bin", F);
  allocated("Library/Application Support/Figma/DesktopProfile/a/Cache/data.bin", F);
  // keep_newest: the older extension is offered; the newer one carries its
  // own node_modules, which is the extension's, not a project's.
  allocated(".vscode/extensions/example.formatter-1.2.0/dist/main.bin", F);
  text(".vscode/extensions/example.formatter-1.3.0/package.json", "{}\n");
  allocated(".vscode/extensions/example.formatter-1.3.0/node_modules/dep/index.bin", F);
  // Times and version numbers agree on which of the two is newer.
  backdate(".vscode/extensions/example.formatter-1.2.0", now - 40 * kDay);
  backdate(".vscode/extensions/example.formatter-1.3.0", now - kDay);
  // Idle places.
  allocated(".cache/huggingface/hub/models--openai--whisper-large/blobs/weights.bin", F);
  // Only the named folder and its contents get the old time; parents such as hub keep the time of
  // the build.
  backdate(".cache/huggingface/hub/models--openai--whisper-large", now - 45 * kDay);
  allocated(".android/avd/Pixel_7_API_34.avd/userdata.img", F);
  backdate(".android/avd/Pixel_7_API_34.avd", now - 5 * kDay);
  allocated(".local/share/containers/podman/machine/vm.img", F);
  backdate(".local/share/containers/podman/machine", now - 10 * kDay);
  allocated("Library/Containers/com.utmapp.UTM/Data/Documents/vm.utm/disk.img", F);
  backdate("Library/Containers/com.utmapp.UTM/Data/Documents/vm.utm", now - 100 * kDay);

  // ---- Projects with real repositories ----
  std::error_code ec;

  // web: clean and pushed, a lock file, dependencies, an untracked generic
  // "dist" (ignored) and a "build" that git tracks; idle 30 days.
  const std::int64_t web_t = now - 30 * kDay;
  text("projects/web/package.json", "{\"name\":\"web\"}\n");
  text("projects/web/package-lock.json", "{}\n");
  text("projects/web/.nvmrc", "v18\n");
  // All three large files are ignored, so the commit and the push stay small. build/keep.txt is
  // not ignored, which is what makes build a folder with tracked content.
  text("projects/web/.gitignore", "node_modules/\ndist/\nbuild/out.bin\n");
  text("projects/web/build/keep.txt", "tracked\n");
  allocated("projects/web/node_modules/dep/index.bin", F);
  allocated("projects/web/dist/bundle.bin", F);
  allocated("projects/web/build/out.bin", F);
  pushed_repo("web", web_t);
  // Runs after git so that .git is backdated too. Git's cached file times no longer match, but it
  // then compares contents, so the tree still counts as clean.
  backdate("projects/web", web_t);

  // api: no lock file, one commit pushed and one not, two uncommitted
  // changes; idle 20 days.
  const std::int64_t api_t = now - 20 * kDay;
  text("projects/api/package.json", "{\"name\":\"api\"}\n");
  text("projects/api/.gitignore", "node_modules/\n");
  text("projects/api/index.js", "one\n");
  allocated("projects/api/node_modules/dep/index.bin", F);
  pushed_repo("api", api_t);
  text("projects/api/index.js", "two\n");
  // -a commits the change to the tracked index.js. There is no push, so main is one commit ahead
  // of origin/main.
  git(at("projects/api"), "commit -q -am second", api_t);
  // One modified tracked file and one untracked file make the two uncommitted changes.
  text("projects/api/index.js", "three, not committed\n");
  text("projects/api/new.js", "untracked\n");
  backdate("projects/api", api_t);

  // rusty: files untouched for 20 days, but committed 3 days ago; never pushed.
  text("projects/rusty/Cargo.toml", "[package]\nname = \"rusty\"\n");
  text("projects/rusty/src/main.rs", "fn main() {}\n");
  text("projects/rusty/.gitignore", "target/\n");
  allocated("projects/rusty/target/debug/rusty.bin", F);
  // Done step by step because pushed_repo() would add a remote and push.
  git(at("projects/rusty"), "init -q", now - 3 * kDay);
  git(at("projects/rusty"), "add -A", now - 3 * kDay);
  git(at("projects/rusty"), "commit -q -m first", now - 3 * kDay);
  // Moves the file times only. The commit date is stored in the commit object and stays at 3 days,
  // so the two sources disagree about the project's age.
  backdate("projects/rusty", now - 20 * kDay);

  // running: no git, idle 60 days, but a process works inside it.
  text("projects/running/package.json", "{}\n");
  text("projects/running/package-lock.json", "{}\n");
  text("projects/running/src/server.js", "listen()\n");
  allocated("projects/running/node_modules/dep/index.bin", F);
  backdate("projects/running", now - 60 * kDay);

  // plain-dist: a generic "dist" in a project without git never counts.
  text("projects/plain-dist/package.json", "{}\n");
  allocated("projects/plain-dist/dist/bundle.bin", F);
  backdate("projects/plain-dist", now - 60 * kDay);

  // ---- Node versions: default 20, pinned 18, 21 offered ----
  text(".nvm/alias/default", "20\n");
  // The default "20" matches v20.11.0 and the v18 in web's .nvmrc matches v18.19.0, which leaves
  // v21.1.0 unclaimed. All three get the same age, so age cannot tell them apart.
  for (const char* v : {"v18.19.0", "v20.11.0", "v21.1.0"}) {
    const std::string base = std::string(".nvm/versions/node/") + v;
    text(base + "/bin/node", "#!/bin/false\n");
    allocated(base + "/lib/node_modules/npm/npm.bin", F);
    backdate(base, now - 50 * kDay);
  }

  // ---- The game store: one game, and a manifest that points outside ----
  const std::string steam = "Library/Application Support/Steam/steamapps";
  text(steam + "/appmanifest_570.acf",
       "\"AppState\"\n{\n\t\"appid\"\t\t\"570\"\n\t\"name\"\t\t\"Dota 2\"\n"
       "\t\"installdir\"\t\t\"dota 2 beta\"\n\t\"LastPlayed\"\t\t\"" +
           std::to_string(now - 90 * kDay) + "\"\n}\n");
  allocated(steam + "/common/dota 2 beta/game.bin", F);
  // Taken from steamapps/common, the five ".." climb through steamapps, Steam, Application Support
  // and Library to the home folder, so the path lands on Documents, where report.bin below gives
  // it real content.
  text(steam + "/appmanifest_666.acf",
       "\"AppState\"\n{\n\t\"appid\"\t\t\"666\"\n\t\"name\"\t\t\"Escape\"\n"
       "\t\"installdir\"\t\t\"../../../../../Documents\"\n}\n");
  allocated("Documents/report.bin", F);

  // ---- Libraries and personal media ----
  allocated("Pictures/Trip.photoslibrary/database.bin", F);
  allocated("Pictures/Photos Library.photoslibrary/database.bin", F);
  allocated("Music/Music/Media/song.bin", F);
  allocated("Movies/holiday.MP4", kBigBytes);
  allocated("Movies/trailer.mkv", 250'000'000);  // below the big-file floor
  allocated("Desktop/Screen Recording 2024-05-01 at 10.00.00.mov", kBigBytes);
  allocated("Downloads/tool.dmg", kBigBytes);
  const std::string url = "https://example.com/downloads/tool.dmg";
  // A refusal is not a failure of the fixture; it only leaves origin_recorded_ false. The value is
  // stored without a terminating zero.
  origin_recorded_ = ::setxattr(at("Downloads/tool.dmg").c_str(), "user.xdg.origin.url",
                                url.data(), url.size(), 0) == 0;
  backdate("Downloads/tool.dmg", now - 45 * kDay);

  // ---- The Trash, the staging folder and a folder nobody may list ----
  allocated(".local/share/Trash/files/old.bin", F);
  // The Trash pairs files/old.bin with info/old.bin.trashinfo by name. The deletion date is fixed
  // and does not follow `now`.
  text(".local/share/Trash/info/old.bin.trashinfo",
       "[Trash Info]\nPath=/old.bin\nDeletionDate=2024-01-01T00:00:00\n");
  // text() and allocated() put the home folder in front again, so it is cut off here with its
  // slash: with home "/t/home", "/t/home/x/y" becomes "x/y". This relies on the staging folder
  // lying below home_.
  const std::string entry = staging_.substr(home_.size() + 1) + "/1700000000000-stale";
  text(entry + "/package.json", "{}\n");
  allocated(entry + "/node_modules/dep/index.bin", F);
  text("Locked/secret.txt", "secret\n");
  // Comes after secret.txt is written, since mode 0 keeps an ordinary user from creating anything
  // inside. Root passes the mode unless drop_read_override() was called.
  if (::chmod(locked_.c_str(), 0) != 0) fail("cannot lock " + locked_);

  // ---- Fake tools ----
  const std::string tools = root_ + "/tools";
  stdfs::create_directories(tools, ec);
  // Answers by the first two arguments and exits 1 for others. The quoted 'EOF' keeps the shell
  // from expanding the JSON. Of the runtimes, AAA was used 10 days ago, BBB has no last use and
  // CCC, at 1000 bytes, is far below the item floor. The three unavailable devices hold 10,000,000
  // bytes each, under the floor alone but 30,000,000 together; the available one would make it
  // 80,000,000 if it were counted.
  xcrun_ = write_tool(tools, "xcrun",
                      "case \"$1 $2\" in\n"
                      "'simctl runtime') cat <<'EOF'\n"
                      "{\"AAA\":{\"platformIdentifier\":\"com.apple.platform.iphonesimulator\","
                      "\"version\":\"17.2\",\"identifier\":\"RT-A\",\"sizeBytes\":21000000,"
                      "\"lastUsedAt\":\"" +
                          iso_utc(now - 10 * kDay) +
                          "\"},\n"
                          "\"BBB\":{\"platformIdentifier\":\"com.apple.platform.watchsimulator\","
                          "\"version\":\"10.0\",\"identifier\":\"RT-B\",\"sizeBytes\":21000000},\n"
                          "\"CCC\":{\"platformIdentifier\":\"com.apple.platform.appletvsimulator\","
                          "\"version\":\"17.0\",\"identifier\":\"RT-C\",\"sizeBytes\":1000}}\n"
                          "EOF\n;;\n"
                          "'simctl list') cat <<'EOF'\n"
                          "{\"devices\":{\"rt\":[{\"isAvailable\":false,\"dataPathSize\":10000000},"
                          "{\"isAvailable\":false,\"dataPathSize\":10000000},"
                          "{\"isAvailable\":false,\"dataPathSize\":10000000},"
                          "{\"isAvailable\":true,\"dataPathSize\":50000000}]}}\n"
                          "EOF\n;;\n"
                          "*) exit 1;;\nesac");
  // Prints one JSON object per line. The reclaimable texts mix GB with MB, and only some carry a
  // percentage; together they come to 5 GB (2 + 0.5 + 1 + 1.5).
  docker_ = write_tool(tools, "docker",
                       "[ \"$1 $2\" = 'system df' ] || exit 1\n"
                       "cat <<'EOF'\n"
                       "{\"Type\":\"Images\",\"TotalCount\":\"12\",\"Active\":\"5\","
                       "\"Size\":\"5GB\",\"Reclaimable\":\"2GB (40%)\"}\n"
                       "{\"Type\":\"Containers\",\"TotalCount\":\"3\",\"Active\":\"1\","
                       "\"Size\":\"1GB\",\"Reclaimable\":\"500MB (50%)\"}\n"
                       "{\"Type\":\"Local Volumes\",\"TotalCount\":\"2\",\"Active\":\"1\","
                       "\"Size\":\"3GB\",\"Reclaimable\":\"1GB (33%)\"}\n"
                       "{\"Type\":\"Build Cache\",\"TotalCount\":\"40\",\"Active\":\"0\","
                       "\"Size\":\"1.5GB\",\"Reclaimable\":\"1.5GB\"}\n"
                       "EOF");
  // Prints the same two processes whatever the arguments: 1 at "/", which is inside no project,
  // and 4242 in a subfolder of running. The path is an argument of printf, not part of its format,
  // so a % in it stays literal.
  lsof_ = write_tool(tools, "lsof",
                     "printf 'p1\\nn/\\np4242\\nn%s\\n' " +
                         shell_quoted(at("projects/running/src")));
}

std::uint64_t free_bytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  // f_bavail leaves out blocks reserved for root and counts in units of f_frsize: 1000 blocks of
  // 4096 give 4,096,000 bytes. A full disk gives 0 as well, the same as an unknown one.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

bool drop_read_override() {
  // Version 3 of the interface needs two data elements, for 64 capability bits; pid 0 means the
  // calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  // Reads the current sets first so that capset below changes nothing but the two bits.
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // The capabilities are numbers 1 and 2, so the mask is 6 and lies wholly in data[0].
  const unsigned drop = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  data[0].effective &= ~drop;
  // Once gone from the permitted set, they cannot be raised again by a later capset. The effective
  // set must stay within the permitted one, so both are cleared in the same call.
  data[0].permitted &= ~drop;
  data[0].inheritable &= ~drop;
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace qv::testing
