/*
 * Checks the built-in catalog against a full copy written out here, then the Linux twins, the
 * reading of good and broken texts, and the path helpers. The first part reads the written text
 * alone through written_catalog(), while the twin and lookup tests also use Catalog::load(), which
 * adds the twins. Texts made up for a test start from kKind and kPlaceHead, whose line count fixes
 * the positions expected in messages. Path tests set HOME through HomeScope, since the helpers
 * read it afresh on each call. The glob test builds a real tree in a temporary folder.
 */
#include "places.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace qv::places {
namespace {

using qv::testing::TempDir;

// Sets HOME (or unsets it, for nullopt) for one scope and restores it after.
class HomeScope final {
 public:
  // The old value is copied before HOME changes, because setenv may invalidate the pointer getenv
  // returned. The environment belongs to the whole process, so no other thread may be reading it
  // while a scope begins or ends.
  explicit HomeScope(std::optional<std::string> value) {
    if (const char* old = std::getenv("HOME")) saved_ = old;
    if (value) {
      ::setenv("HOME", value->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~HomeScope() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // A copy would restore HOME a second time from its own destructor, possibly in the middle of
  // another scope.
  HomeScope(const HomeScope&) = delete;
  HomeScope& operator=(const HomeScope&) = delete;

 private:
  // Empty when HOME was unset at the start, which is different from a HOME set to the empty
  // string; the destructor unsets it again in that case.
  std::optional<std::string> saved_;
};

// ---- the shipped catalog ----

struct KindRow {
  const char* id;
  const char* label;
  const char* icon;
  // An int, so that the 0 to 255 range of the catalog's 8-bit field fits and a mismatch prints as
  // a number and not as a character.
  int start_step;
  const char* about;
  const char* back;
};

// The optional keys a place sets, written `key` value; `key` value.
struct PlaceRow {
  const char* id;
  const char* path;
  const char* label;
  const char* kind;
  const char* replace;
  const char* lane;
  const char* back;
  // Compared as one string with the result of further_keys(), so key order, quotes and separators
  // must match exactly. An empty text states that the place sets none of the optional keys, which
  // catches one added by mistake.
  const char* further;
};

// In the order of the catalog text, since rows and kinds are matched by index. Moving a kind in
// the text means moving its row too.
const KindRow kKindRows[] = {
    {"build-output", "Idle build output", "build", 0,
     "What build tools leave inside project folders, like node_modules and Rust's target folder, "
     "in projects you haven't edited for two weeks or more.",
     "The next install or build in that project puts it back, which costs a few minutes of your "
     "computer's time. Your code isn't touched."},
    {"package-caches", "Package caches", "box", 2,
     "Copies of packages that Homebrew, npm, pip, Cargo, and other package managers downloaded "
     "once and keep so the next install is faster.",
     "Nothing is lost. The next install downloads what it needs again, so it's a little slower the "
     "first time."},
    {"tool-caches", "Tool caches", "box", 2,
     "Scratch files developer tools keep so they can work faster: Xcode's DerivedData and caches, "
     "Simulator caches, and the Go and TypeScript caches.",
     "The tools rebuild these on their own as you work. The first build or launch afterwards is "
     "slower."},
    {"browser-builds", "Old browser builds", "globe", 0,
     "Copies of Chrome and Firefox that Puppeteer and Playwright download for automated tests, "
     "including older versions left behind after updates.",
     "The next test run downloads the version it needs."},
    {"old-versions", "Old extension and plugin versions", "layers", 0,
     "Older versions of extensions and plugins (VS Code, Cursor, Pulumi, Godot, Figma, and Xcode's "
     "iOS device support) left on disk after updates. The newest of each is kept.",
     "Nothing you use is removed. If you ever go back to an old version, it downloads again."},
    {"simulators", "Unavailable simulators", "phone", 0,
     "Simulator devices for iOS versions that are no longer installed, so they can't be started "
     "anyway.",
     "Xcode makes new simulator devices whenever you need them."},
    {"runtimes", "Unused runtimes", "phone", 0,
     "Whole platforms you installed and haven't used in a while: Simulator runtimes, Android "
     "system images, Python versions from pyenv, and Node versions from nvm.",
     "Each one downloads again when a project needs it, which can take a while for the big ones."},
    {"models", "Idle models", "cube", 0,
     "AI models downloaded by apps like LM Studio, Ollama, and Draw Things that haven't been used "
     "in a month or more.",
     "Most download again from where they came from. Models you imported yourself are marked, "
     "since they may not come back."},
    {"vms", "Idle virtual machines", "vm", 0,
     "Virtual machines for tools like Podman and the Android emulator that haven't run in a while.",
     "The tool makes a fresh one when you need it, but anything you set up inside the old one is "
     "gone."},
    {"docker", "Docker leftovers", "box", 0,
     "Docker images no container uses, and Docker's build cache.",
     "Images download again and the cache rebuilds the next time a project needs them. Your "
     "containers and volumes stay."},
    {"installers", "Old installers and downloads", "download", 0,
     "Disk images, installer packages, and archives you downloaded a month or more ago.",
     "Each one shows the site it came from, so you can download it again if you need it."},
    {"games", "Idle games", "cube", 0, "Steam games you haven't played in two months or more.",
     "Steam downloads the game again when you want to play. Steam does the uninstall itself, so "
     "your library stays right."},
    {"libraries", "Photos and Music libraries", "cube", 0,
     "Your Photos and Music libraries, measured as a whole.",
     "Your own photos, videos, and music. Quorvane never offers to clear them."},
    {"app-caches", "App caches", "box", 2,
     "Caches that apps like Figma, Unity, and Steam keep so they open and run faster.",
     "Each app rebuilds its cache as you use it. Quit the app first, and expect its next launch to "
     "be slower."},
    {"app-leftovers", "Leftovers from removed apps", "swap", 0,
     "Data left behind by apps you've already removed, like Unity Hub.",
     "The app is already gone. If you install it again, it starts fresh."},
};
// Also matched by index, in the order of the text. The last column is a raw string so that the
// quotes around values need no escapes. A changed label, path or rule in the catalog text must be
// repeated here.
const PlaceRow kPlaceRows[] = {
    {"homebrew", "~/Library/Caches/Homebrew", "Homebrew downloads", "package-caches", "download",
     "planned", "Downloads again when you install or upgrade", R"()"},
    {"npm", "~/.npm/_cacache", "npm cache", "package-caches", "download", "planned",
     "Downloads again on the next install", R"()"},
    {"yarn", "~/Library/Caches/Yarn", "Yarn cache", "package-caches", "download", "planned",
     "Downloads again on the next install", R"()"},
    {"yarn-berry", "~/.yarn/berry/cache", "Yarn Berry cache", "package-caches", "download",
     "suggestion", "Projects using Plug'n'Play run from this cache until their next yarn install",
     R"()"},
    {"pnpm-store", "~/Library/pnpm/store", "pnpm store, unused packages", "package-caches",
     "download", "planned", "pnpm removes only packages no project uses", R"()"},
    {"pnpm-store-xdg", "~/.local/share/pnpm/store", "pnpm store, unused packages", "package-caches",
     "download", "planned", "pnpm removes only packages no project uses", R"()"},
    {"bun", "~/.bun/install/cache", "Bun cache", "package-caches", "download", "planned",
     "Downloads again on the next install", R"()"},
    {"cargo-registry-cache", "~/.cargo/registry/cache", "Cargo downloads", "package-caches",
     "download", "planned", "Downloads again on the next cargo build", R"()"},
    {"cargo-registry-src", "~/.cargo/registry/src", "Cargo sources", "package-caches", "download",
     "planned", "Downloads again on the next cargo build", R"()"},
    {"cargo-git", "~/.cargo/git", "Cargo git checkouts", "package-caches", "download", "planned",
     "Downloads again on the next cargo build", R"()"},
    {"pip", "~/Library/Caches/pip", "pip cache", "package-caches", "download", "planned",
     "Downloads again on the next install", R"()"},
    {"pip-xdg", "~/.cache/pip", "pip cache", "package-caches", "download", "planned",
     "Downloads again on the next install", R"()"},
    {"uv", "~/.cache/uv", "uv cache", "package-caches", "download", "planned",
     "Downloads again on the next install", R"()"},
    {"poetry", "~/Library/Caches/pypoetry", "Poetry cache", "package-caches", "download", "planned",
     "Downloads again on the next install", R"()"},
    {"gradle-caches", "~/.gradle/caches", "Gradle caches", "package-caches", "download", "planned",
     "Downloads again on the next Gradle build",
     R"(`busy` "GradleDaemon"; `busy_name` "A Gradle daemon")"},
    {"gradle-dists", "~/.gradle/wrapper/dists", "Gradle distributions", "package-caches",
     "download", "planned", "Downloads again on the next Gradle build",
     R"(`busy` "GradleDaemon"; `busy_name` "A Gradle daemon")"},
    {"maven", "~/.m2/repository", "Maven repository", "package-caches", "download", "planned",
     "Downloads again on the next Maven build", R"()"},
    {"go-mod", "~/go/pkg/mod", "Go module cache", "package-caches", "download", "planned",
     "Downloads again on the next go build", R"()"},
    {"nuget", "~/.nuget/packages", "NuGet packages", "package-caches", "download", "planned",
     "Downloads again on the next restore", R"()"},
    {"cocoapods", "~/Library/Caches/CocoaPods", "CocoaPods cache", "package-caches", "download",
     "planned", "Downloads again on the next pod install", R"()"},
    {"cocoapods-repos", "~/.cocoapods/repos", "CocoaPods spec repos", "package-caches", "download",
     "planned", "Downloads again on the next pod install", R"()"},
    {"electron", "~/Library/Caches/electron", "Electron downloads", "package-caches", "download",
     "planned", "Downloads again on the next install", R"()"},
    {"electron-builder", "~/Library/Caches/electron-builder", "electron-builder cache",
     "package-caches", "download", "planned", "Downloads again on the next build", R"()"},
    {"node-gyp", "~/Library/Caches/node-gyp", "node-gyp headers", "package-caches", "download",
     "planned", "Downloads again on the next native build", R"()"},
    {"node-gyp-xdg", "~/.cache/node-gyp", "node-gyp headers", "package-caches", "download",
     "planned", "Downloads again on the next native build", R"()"},
    {"xcode-cache", "~/Library/Caches/com.apple.dt.Xcode", "Xcode cache", "tool-caches", "free",
     "planned", "Xcode rebuilds it as it goes",
     R"(`busy` "Contents/MacOS/Xcode"; `busy_name` "Xcode")"},
    {"derived-data", "~/Library/Developer/Xcode/DerivedData", "Xcode DerivedData", "tool-caches",
     "rebuild", "planned", "Xcode rebuilds it on the next build",
     R"(`busy` "Contents/MacOS/Xcode"; `busy_name` "Xcode")"},
    {"sim-caches", "~/Library/Developer/CoreSimulator/Caches", "Simulator caches", "tool-caches",
     "free", "planned", "The Simulator rebuilds it as it goes",
     R"(`busy` "Simulator.app/Contents/MacOS/Simulator"; `busy_name` "Simulator")"},
    {"xctest-devices", "~/Library/Developer/XCTestDevices", "XCTest devices", "tool-caches", "free",
     "planned", "Xcode creates them again for the next test run",
     R"(`busy` "Contents/MacOS/Xcode"; `busy_name` "Xcode")"},
    {"go-build", "~/Library/Caches/go-build", "Go build cache", "tool-caches", "rebuild", "planned",
     "Rebuilds on the next go build", R"()"},
    {"typescript", "~/Library/Caches/typescript", "TypeScript cache", "tool-caches", "free",
     "planned", "Rebuilds as you work", R"()"},
    {"dvt-downloads", "~/Library/Developer/DVTDownloads", "Xcode downloads", "tool-caches",
     "download", "planned", "Xcode downloads them again when needed", R"()"},
    {"puppeteer", "~/.cache/puppeteer", "Puppeteer", "browser-builds", "download", "planned",
     "Puppeteer downloads the version it needs", R"(`keep_newest` 1; `version_depth` 2)"},
    {"playwright", "~/Library/Caches/ms-playwright", "Playwright", "browser-builds", "download",
     "planned", "Playwright downloads the version it needs",
     R"(`keep_newest` 1; `version_depth` 1)"},
    {"vscode-ext", "~/.vscode/extensions", "VS Code", "old-versions", "download", "planned",
     "VS Code keeps the newest version of each extension", R"(`keep_newest` 1; `version_depth` 1)"},
    {"cursor-ext", "~/.cursor/extensions", "Cursor", "old-versions", "download", "planned",
     "Cursor keeps the newest version of each extension", R"(`keep_newest` 1; `version_depth` 1)"},
    {"pulumi-plugins", "~/.pulumi/plugins", "Pulumi", "old-versions", "download", "planned",
     "Pulumi downloads the plugin version a stack needs", R"(`keep_newest` 1; `version_depth` 1)"},
    {"ios-device-support", "~/Library/Developer/Xcode/iOS DeviceSupport", "iOS device support",
     "old-versions", "download", "suggestion", "Xcode copies it again from the device you plug in",
     R"(`keep_newest` 2; `version_depth` 1; `group_versions` false)"},
    {"android-images", "~/Library/Android/sdk/system-images", "Android system image", "runtimes",
     "download", "suggestion", "Android Studio downloads it again", R"(`each` 2; `idle` 60)"},
    {"pyenv", "~/.pyenv/versions", "pyenv Python", "runtimes", "download", "suggestion",
     "pyenv installs it again", R"(`each` 1; `idle` 90)"},
    {"lmstudio", "~/.lmstudio/models", "LM Studio model", "models", "download", "suggestion",
     "LM Studio downloads it again", R"(`each` 2; `idle` 30; `app` "/Applications/LM Studio.app")"},
    {"ollama", "~/.ollama/models", "Ollama models", "models", "download", "suggestion",
     "Ollama pulls them again", R"(`idle` 30; `app_data` "~/.ollama")"},
    {"huggingface", "~/.cache/huggingface/hub", "Hugging Face model", "models", "download",
     "suggestion", "Downloads again on first use", R"(`each` 1; `idle` 30)"},
    {"diffusionbee-downloaded", "~/.diffusionbee/downloaded_assets",
     "DiffusionBee downloaded models", "models", "download", "suggestion",
     "DiffusionBee downloads them again",
     R"(`idle` 30; `app` "/Applications/DiffusionBee.app"; `app_data` "~/.diffusionbee")"},
    {"diffusionbee-imported", "~/.diffusionbee/imported_models", "DiffusionBee imported models",
     "models", "gone", "suggestion", "Comes back only if you still have the files you imported",
     R"(`idle` 30; `app` "/Applications/DiffusionBee.app"; `app_data` "~/.diffusionbee")"},
    {"drawthings", "~/Library/Containers/com.liuliu.draw-things/Data/Documents/Models",
     "Draw Things models", "models", "download", "suggestion", "Draw Things downloads them again",
     R"(`idle` 30; `app` "/Applications/Draw Things.app"; `app_data` "~/Library/Containers/com.liuliu.draw-things/Data/Documents")"},
    {"keras", "~/.keras", "Keras downloads", "models", "download", "suggestion",
     "Downloads again on first use", R"(`idle` 30)"},
    {"podman-machine", "~/.local/share/containers/podman/machine", "Podman machine", "vms",
     "download", "suggestion", "podman machine init creates a fresh one",
     R"(`command` "podman machine rm -f"; `idle` 30)"},
    {"android-avd", "~/.android/avd", "Android emulator", "vms", "download", "suggestion",
     "Android Studio creates a fresh one; apps and data inside are lost",
     R"(`each` 1; `idle` 30; `suffix` ".avd")"},
    {"utm", "~/Library/Containers/com.utmapp.UTM/Data/Documents", "UTM virtual machine", "vms",
     "gone", "map", "Everything inside the virtual machine is lost",
     R"(`each` 1; `idle` 60; `suffix` ".utm")"},
    {"steam-shadercache", "~/Library/Application Support/Steam/steamapps/shadercache",
     "Steam shader cache", "app-caches", "free", "planned",
     "Steam rebuilds shaders when a game starts", R"(`busy` "steam_osx"; `busy_name` "Steam")"},
    {"godot-export-templates", "~/Library/Application Support/Godot/export_templates",
     "Godot export templates", "old-versions", "download", "planned",
     "Godot downloads the templates for the version you export with",
     R"(`keep_newest` 1; `version_depth` 1; `group_versions` false)"},
    {"unity-editor-cache", "~/Library/Caches/com.unity3d.UnityEditor", "Unity editor cache",
     "app-caches", "free", "planned", "Unity rebuilds it as you work",
     R"(`busy` "Unity.app/Contents/MacOS/Unity"; `busy_name` "Unity")"},
    {"unity-package-cache", "~/Library/Unity/cache", "Unity package cache", "package-caches",
     "download", "planned", "Unity downloads packages again when a project needs them",
     R"(`busy` "Unity.app/Contents/MacOS/Unity"; `busy_name` "Unity")"},
    {"unity-hub-data", "~/Library/Application Support/UnityHub", "Unity Hub data", "app-leftovers",
     "download", "suggestion", "Unity Hub downloads its templates again if you reinstall it",
     R"(`requires_app` "/Applications/Unity Hub.app", "~/Applications/Unity Hub.app"; `app_name` "Unity Hub")"},
    {"figma-cache", "~/Library/Application Support/Figma/DesktopProfile/*/Cache", "Figma cache",
     "app-caches", "free", "planned", "Figma rebuilds it; quit Figma first",
     R"(`busy` "Figma.app/Contents/MacOS/Figma"; `busy_name` "Figma")"},
    {"figma-code-cache", "~/Library/Application Support/Figma/DesktopProfile/*/Code Cache",
     "Figma code cache", "app-caches", "free", "planned", "Figma rebuilds it; quit Figma first",
     R"(`busy` "Figma.app/Contents/MacOS/Figma"; `busy_name` "Figma")"},
    {"figma-old-profiles", "~/Library/Application Support/Figma/DesktopProfile", "Figma",
     "old-versions", "free", "planned", "Old profile folders Figma left behind after updates",
     R"(`keep_newest` 1; `version_depth` 1; `group_versions` false)"},
    {"docker-raw", "~/Library/Containers/com.docker.docker/Data/vms/0/data/Docker.raw",
     "Docker disk image", "docker", "gone", "map",
     "Docker's leftovers inside it are offered separately", R"()"},
    {"xcode-archives", "~/Library/Developer/Xcode/Archives", "Xcode archives", "tool-caches",
     "gone", "map", "Archives are needed to read crash reports from shipped builds", R"()"},
    {"iphone-backups", "~/Library/Application Support/MobileSync/Backup", "iPhone and iPad backups",
     "tool-caches", "gone", "map", "Backups can't come back", R"()"},
};

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The optional keys of `p` in the notation of PlaceRow::further.
std::string further_keys(const Place& p) {
  // Parts are collected in one fixed order, the order of the keys in the Place record, whatever
  // order the catalog text uses. The rows above rely on it: `busy` comes before `busy_name`, and
  // `each` before `idle`.
  std::vector<std::string> parts;
  auto text = [&](const char* key, const std::optional<std::string>& v) {
    if (v) parts.push_back(std::string("`") + key + "` " + quoted(*v));
  };
  auto number = [&](const char* key, const std::optional<std::uint64_t>& v) {
    if (v) parts.push_back(std::string("`") + key + "` " + std::to_string(*v));
  };
  text("command", p.command);
  number("each", p.each);
  number("keep_newest", p.keep_newest);
  number("version_depth", p.version_depth);
  // True is the default and cannot be told from an absent key once loaded, so only false is
  // written out.
  if (!p.group_versions) parts.push_back("`group_versions` false");
  if (p.idle) {
    // A stream prints 30.0 as "30", the way the rows write it; std::to_string would give
    // "30.000000".
    std::ostringstream days;
    days << *p.idle;
    parts.push_back("`idle` " + days.str());
  }
  text("app", p.app);
  text("app_data", p.app_data);
  text("suffix", p.suffix);
  if (p.requires_app) {
    std::string list;
    // The whole list becomes one part, its entries separated by commas, while a semicolon
    // separates the keys: `requires_app` "/a", "/b"; `app_name` "X".
    for (const auto& a : *p.requires_app) list += (list.empty() ? "" : ", ") + quoted(a);
    parts.push_back("`requires_app` " + list);
  }
  text("app_name", p.app_name);
  text("busy", p.busy);
  text("busy_name", p.busy_name);
  std::string out;
  // The separator goes in front of each part but the first, so a place without optional keys gives
  // the empty text.
  for (const auto& part : parts) out += (out.empty() ? "" : "; ") + part;
  return out;
}

// The written catalog alone, as its text reads.
Catalog written_catalog() {
  auto c = Catalog::parse(builtin_text());
  // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. A broken
  // text is recorded as a failure and yields an empty catalog, which the size checks of the first
  // catalog test then stop at.
  EXPECT_TRUE(c) << c.status().message();
  return c ? *c : Catalog{};
}

TEST(PlacesCatalogTest, BuiltinCatalogHoldsEveryKindPlaceAndReplacedApp) {
  const Catalog c = written_catalog();
  // Fatal, because the loops below index the catalog by table row and would run past its end if it
  // were shorter. The loops follow the tables, so a new kind or place needs both a new count here
  // and a new row above.
  ASSERT_EQ(c.kind.size(), 15u);
  ASSERT_EQ(c.place.size(), 61u);
  ASSERT_EQ(c.replaced.size(), 2u);

  for (std::size_t i = 0; i < std::size(kKindRows); ++i) {
    const KindRow& row = kKindRows[i];
    // Adds the row's id to each failure in this pass of the loop, so that a mismatch names its
    // kind and not just an index.
    SCOPED_TRACE(row.id);
    const KindDef& k = c.kind[i];
    EXPECT_EQ(k.id, row.id);
    EXPECT_EQ(k.label, row.label);
    EXPECT_EQ(k.icon, row.icon);
    EXPECT_EQ(k.start_step, row.start_step);
    EXPECT_EQ(k.about, row.about);
    EXPECT_EQ(k.back, row.back);
  }
  for (std::size_t i = 0; i < std::size(kPlaceRows); ++i) {
    const PlaceRow& row = kPlaceRows[i];
    SCOPED_TRACE(row.id);
    const Place& p = c.place[i];
    EXPECT_EQ(p.id, row.id);
    EXPECT_EQ(p.path, row.path);
    EXPECT_EQ(p.label, row.label);
    EXPECT_EQ(p.kind, row.kind);
    EXPECT_EQ(p.replace, row.replace);
    EXPECT_EQ(p.lane, row.lane);
    EXPECT_EQ(p.back, row.back);
    // Folds thirteen optional or defaulted fields into one comparison; on a mismatch both texts
    // are printed in full.
    EXPECT_EQ(further_keys(p), row.further);
  }

  // Held in a variable because the replaced record must name this folder exactly; the Draw Things
  // place itself lies one level below, in "Models".
  const std::string draw_things_data = "~/Library/Containers/com.liuliu.draw-things/Data/Documents";
  const Replaced expected[] = {
      {{"diffusionbee-downloaded", "diffusionbee-imported"},
       "Draw Things",
       {"/Applications/Draw Things.app", draw_things_data}},
      {{"podman-machine"},
       "Docker",
       {"~/Library/Containers/com.docker.docker/Data/vms/0/data/Docker.raw",
        "/Applications/OrbStack.app"}},
  };
  EXPECT_EQ(c.replaced[0], expected[0]);
  EXPECT_EQ(c.replaced[1], expected[1]);
}

// What the loader does not check, the shipped text must still hold: the scan
// and the engine look places and kinds up by these ids.
TEST(PlacesCatalogTest, BuiltinCatalogIsConsistent) {
  const Catalog c = written_catalog();
  std::set<std::string> kinds, places;
  // insert() reports whether the id was new, so the set that later checks look ids up in also
  // finds duplicates while it is being filled.
  for (const auto& k : c.kind) EXPECT_TRUE(kinds.insert(k.id).second) << "kind twice: " << k.id;
  for (const auto& p : c.place) {
    SCOPED_TRACE(p.id);
    EXPECT_TRUE(places.insert(p.id).second) << "place twice";
    EXPECT_TRUE(kinds.count(p.kind)) << "unknown kind " << p.kind;
    // rfind with start 0 can match only at the very beginning, so a result of 0 means the path
    // starts with "~/". This holds for the written places, and expand() relies on that form to put
    // the home folder in.
    EXPECT_EQ(p.path.rfind("~/", 0), 0u);
    EXPECT_TRUE(std::set<std::string>({"free", "rebuild", "download", "gone"}).count(p.replace));
    EXPECT_TRUE(std::set<std::string>({"planned", "suggestion", "map"}).count(p.lane));
    // A place either gives one item per child folder or keeps the newest of each group; the two
    // rules must not meet in one place.
    EXPECT_FALSE(p.each && p.keep_newest);
    // The two keys come as a pair: text to look for in a command line, and the name to show for
    // that process.
    EXPECT_EQ(p.busy.has_value(), p.busy_name.has_value());
  }
  for (const auto& r : c.replaced) {
    // Runs after the loop over the places, because a replaced record may name a place from
    // anywhere in the text, so the set has to be complete first.
    for (const auto& old : r.old) EXPECT_TRUE(places.count(old)) << "unknown place " << old;
  }
  // Every read is a fresh, equal copy.
  EXPECT_EQ(written_catalog(), c);
}

TEST(PlacesCatalogTest, CommentsCarryNoData) {
  std::istringstream in{std::string(builtin_text())};
  std::string line, stripped;
  int comments = 0;
  while (std::getline(in, line)) {
    // Only lines that start with "#" are dropped. A comment behind a value on the same line stays
    // in the text, and so does an indented one.
    if (line.rfind("#", 0) == 0) {
      ++comments;
      continue;
    }
    stripped += line + "\n";
  }
  // Guards the test itself: if hardly a line were dropped, the comparison below would hold without
  // showing anything.
  EXPECT_GT(comments, 10);
  auto c = Catalog::parse(stripped);
  ASSERT_TRUE(c) << c.status().message();
  // Compares whole catalogs through the defaulted operator==, so a field added to a record is
  // covered without a change here.
  EXPECT_EQ(*c, written_catalog());
}

// ---- the Linux twins ----

// Every twin: the written place it mirrors and the Linux path its tool
// documents, in the order of the table.
constexpr std::pair<const char*, const char*> kTwinRows[] = {
    {"homebrew", "~/.cache/Homebrew"},
    {"yarn", "~/.cache/yarn"},
    {"poetry", "~/.cache/pypoetry"},
    {"electron", "~/.cache/electron"},
    {"electron-builder", "~/.cache/electron-builder"},
    {"unity-package-cache", "~/.config/unity3d/cache"},
    {"go-build", "~/.cache/go-build"},
    {"typescript", "~/.cache/typescript"},
    {"playwright", "~/.cache/ms-playwright"},
    {"godot-export-templates", "~/.local/share/godot/export_templates"},
    {"android-images", "~/Android/Sdk/system-images"},
    {"steam-shadercache", "~/.local/share/Steam/steamapps/shadercache"},
    {"docker-raw", "~/.docker/desktop/vms/0/data/Docker.raw"},
};

TEST(PlacesTwinTest, LoadedCatalogIsTheWrittenOneWithItsTwinsAfter) {
  const Catalog written = written_catalog();
  const Catalog c = Catalog::load();
  EXPECT_EQ(c.kind, written.kind);
  // Fatal, since the loop below reads places at written.place.size() + i for each row and needs
  // them to exist.
  ASSERT_EQ(c.place.size(), written.place.size() + std::size(kTwinRows));
  for (std::size_t i = 0; i < written.place.size(); ++i) EXPECT_EQ(c.place[i], written.place[i]);

  // Collected before the loop so that each twin can be checked against the paths of the whole
  // written catalog, not just of the place it mirrors.
  std::set<std::string> written_paths;
  for (const auto& p : written.place) written_paths.insert(p.path);
  for (std::size_t i = 0; i < std::size(kTwinRows); ++i) {
    const auto& [mirrors, path] = kTwinRows[i];
    SCOPED_TRACE(mirrors);
    // Twins follow the written places in table order, so with 61 written places row 0 is found at
    // index 61 and row 12 at index 73.
    const Place& twin = c.place[written.place.size() + i];
    // Searched in the written catalog on its own, so that the expected value does not come from
    // the loaded catalog under test.
    const auto mirrored = std::find_if(written.place.begin(), written.place.end(),
                                       [&](const Place& p) { return p.id == mirrors; });
    ASSERT_NE(mirrored, written.place.end());
    EXPECT_EQ(twin.path, path);
    // Everything but the path is the written place's: kind, label, rules, texts.
    Place expected = *mirrored;
    // Starting from a full copy and changing one field means that a field with_twins lost or
    // altered breaks the equality below, including fields this test does not name.
    expected.path = path;
    EXPECT_EQ(twin, expected);
    EXPECT_EQ(mirrored->path.rfind("~/Library/", 0), 0u) << "only ~/Library places need a twin";
    EXPECT_FALSE(written_paths.count(path)) << "the written catalog names it already";
    EXPECT_EQ(std::string(path).find("Library"), std::string::npos);
  }

  // Docker's disk image shows the replacing app where Linux keeps it too.
  ASSERT_EQ(c.replaced.size(), 2u);
  // Unchanged because an entry must equal a mirrored place's path as a whole. The second path of
  // this record is a folder above the Draw Things place, and that place has no twin.
  EXPECT_EQ(c.replaced[0], written.replaced[0]);
  // The first entry is the path of the "docker-raw" place, so its twin's path goes in directly
  // behind it and OrbStack moves from second to third.
  EXPECT_EQ(c.replaced[1].new_paths,
            (std::vector<std::string>{
                "~/Library/Containers/com.docker.docker/Data/vms/0/data/Docker.raw",
                "~/.docker/desktop/vms/0/data/Docker.raw", "/Applications/OrbStack.app"}));
  // A second load gives the same result, so the twins are not added on top of those from the first
  // one.
  EXPECT_EQ(Catalog::load(), c);
}

TEST(PlacesTwinTest, TwinTablesAreReadAndChecked) {
  const Catalog written = written_catalog();
  struct Case {
    const char* name;
    std::string text;
    // For the failing rows, a part of the message; the common beginning is checked separately in
    // the loop.
    const char* reason;  // empty: reads
  } cases[] = {
      {"empty table", "", ""},
      {"one twin", "[[twin]]\nmirrors = \"npm\"\npath = \"~/x\"\n", ""},
      {"unknown keys are skipped",
       "[[twin]]\nmirrors = \"npm\"\npath = \"~/x\"\nnote = 3\n", ""},
      {"no path", "[[twin]]\nmirrors = \"npm\"\n", "missing key \"path\""},
      {"no mirror", "[[twin]]\npath = \"~/x\"\n", "missing key \"mirrors\""},
      {"path not a string", "[[twin]]\nmirrors = \"npm\"\npath = 3\n", "must be a string"},
      {"broken toml", "[[twin]\n", "places_linux.toml parses: "},
      {"mirrors no place", "[[twin]]\nmirrors = \"no-such-place\"\npath = \"~/x\"\n",
       "\"no-such-place\" mirrors no place"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto twins = Catalog::parse_twins(c.text);
    // Joins the two steps into one result, because a row may fail in either: a missing key fails
    // while the table is read, an unknown id only when the twins are attached. parse_twins knows
    // no catalog and cannot check ids itself.
    Result<Catalog> with = twins ? Catalog::with_twins(written, *twins)
                                 : Result<Catalog>(twins.status());
    if (std::string(c.reason).empty()) {
      ASSERT_TRUE(with) << with.status().message();
      // An empty table passes too: a text without "twin" gives an empty list, and the catalog
      // keeps its size.
      EXPECT_EQ(with->place.size(), written.place.size() + twins->size());
    } else {
      ASSERT_FALSE(with);
      // The parser, the record reader and with_twins must agree on this beginning, so that a
      // message shows which of the two built-in texts is at fault.
      EXPECT_EQ(with.status().message().rfind("places_linux.toml parses: ", 0), 0u)
          << with.status().message();
      EXPECT_NE(with.status().message().find(c.reason), std::string::npos)
          << with.status().message();
    }
  }
  // Two twins of one place are two copies of the written place.
  auto twins = Catalog::parse_twins(
      "[[twin]]\nmirrors = \"npm\"\npath = \"~/x\"\n[[twin]]\nmirrors = \"npm\"\npath = "
      "\"~/y\"\n");
  ASSERT_TRUE(twins);
  auto with = Catalog::with_twins(written, *twins);
  ASSERT_TRUE(with);
  // Index + 1 is the second twin. Its label is that of the written place, which shows that the
  // second copy was taken from there as well.
  EXPECT_EQ(with->place[written.place.size() + 1].path, "~/y");
  EXPECT_EQ(with->place[written.place.size() + 1].label, "npm cache");
}

TEST(PlacesTwinTest, PlaceForFindsTwins) {
  HomeScope scope(std::string("/home/ann"));
  const Catalog c = Catalog::load();
  for (const auto& [mirrors, path] : kTwinRows) {
    // Asks for a path below the place, which need not exist: the lookup compares texts and touches
    // no file.
    const Place* found = c.place_for(expand(path) + "/inside");
    ASSERT_NE(found, nullptr) << path;
    EXPECT_EQ(found->id, mirrors);
    // A twin shares its id with the written place, so the id alone would not show which of the two
    // was found; the path does.
    EXPECT_EQ(found->path, path);
  }
}

// ---- reading catalog texts ----

constexpr const char* kKind = "[[kind]]\nid = \"k\"\nlabel = \"K\"\nicon = \"box\"\n";
// Holds exactly the seven required keys, so a place made from it loads as it stands. It must end
// with a newline, as the tests append further keys or tables to it.
constexpr const char* kPlaceHead =
    "[[place]]\nid = \"p\"\npath = \"~/p\"\nlabel = \"P\"\nkind = \"k\"\nreplace = \"free\"\n"
    "back = \"b\"\nlane = \"planned\"\n";

std::string with_place(const std::string& extra) { return kKind + std::string(kPlaceHead) + extra; }

TEST(PlacesCatalogTest, BrokenTextsFailWithTheirReason) {
  struct Case {
    const char* name;
    std::string text;
    const char* reason;  // must appear in the message
  };
  // The rows cover the stages of a read: TOML syntax, a top-level key of the wrong form, an
  // element that is not a table, a value of the wrong type or range, and a missing key. Where two
  // keys are missing, as "path" and "lane" in one row, the reason names the one that comes first
  // in the list given to require().
  const Case cases[] = {
      {"syntax", with_place("idle = = 3\n"), "line 13"},
      {"key written twice", with_place("label = \"again\"\n"), "line 13"},
      {"no kinds", kPlaceHead, "missing key \"kind\""},
      {"no places", kKind, "missing key \"place\""},
      {"place lacks path and lane",
       std::string(kKind) + "[[place]]\nid = \"p\"\nlabel = \"P\"\nkind = \"k\"\n"
                            "replace = \"free\"\nback = \"b\"\n",
       "place 1 (line 5, column 1): missing key \"path\""},
      {"kind lacks icon", "[[kind]]\nid = \"k\"\nlabel = \"K\"\n" + std::string(kPlaceHead),
       "kind 1 (line 1, column 1): missing key \"icon\""},
      {"replaced lacks new_paths", with_place("[[replaced]]\nold = [\"p\"]\nnew_label = \"N\"\n"),
       "replaced 1 (line 13, column 1): missing key \"new_paths\""},
      {"negative each", with_place("each = -1\n"), "\"each\" must not be negative"},
      {"start step 256",
       "[[kind]]\nid = \"k\"\nlabel = \"K\"\nicon = \"box\"\nstart_step = 256\n" +
           std::string(kPlaceHead),
       "\"start_step\" must be between 0 and 255"},
      {"idle as a string", with_place("idle = \"30\"\n"),
       "place 1: \"idle\" must be a number, not a string (line 13"},
      {"boolean as a number", with_place("group_versions = 0\n"),
       "\"group_versions\" must be a boolean, not an integer"},
      {"date for a text", with_place("app = 1979-05-27\n"), "\"app\" must be a string, not a date"},
      {"array for a text", with_place("busy = [\"x\"]\n"),
       "\"busy\" must be a string, not an array"},
      {"list with a number", with_place("requires_app = [\"/a\", 1]\n"),
       "\"requires_app\" must be an array of strings, not an integer"},
      {"list as a text",
       with_place("[[replaced]]\nold = \"p\"\nnew_label = \"N\"\nnew_paths = []\n"),
       "\"old\" must be an array of strings, not a string"},
      {"kinds as a text", "kind = \"k\"\n" + std::string(kPlaceHead),
       "\"kind\" must be an array of tables, not a string"},
      {"place that is not a table", "place = [1]\n" + std::string(kKind),
       "place 1 must be a table, not an integer"},
      {"second place broken", with_place(std::string(kPlaceHead) + "each = \"2\"\n"),
       "place 2: \"each\" must be a non-negative integer, not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto catalog = Catalog::parse(c.text);
    ASSERT_FALSE(catalog);
    const std::string& message = catalog.status().message();
    // Checks the beginning without the colon and the detail separately, so a row needs to state
    // only the part that is special to it.
    EXPECT_EQ(message.rfind("places.toml parses", 0), 0u) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
  }
}

TEST(PlacesCatalogTest, LenientTextsLoad) {
  struct Case {
    const char* name;
    std::string text;
  };
  std::string nowhere = kPlaceHead;
  // The 10 is the length of the text being replaced, `kind = "k"`. A change to that line in
  // kPlaceHead has to be followed here, or find() would return npos and replace() would throw.
  nowhere.replace(nowhere.find("kind = \"k\""), 10, "kind = \"nope\"");
  // What parse() must let through. The top-level "version" stands in front of the first table
  // header, because TOML would otherwise count it as a key of the last table. The final row has
  // three places with the id "p", two of them with a kind that does not exist: references and
  // duplicates are not checked on load.
  const Case cases[] = {
      {"unknown place keys of any type",
       with_place("colour = \"red\"\nweight = 3\ntags = [1, \"a\"]\nsub = { a = 1 }\n")},
      {"unknown top-level key", "version = 2\n" + with_place("")},
      {"start step 255", "[[kind]]\nid = \"k\"\nlabel = \"K\"\nicon = \"box\"\nstart_step = 255\n" +
                             std::string(kPlaceHead)},
      {"kind that names nothing, ids twice", with_place(nowhere) + nowhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto catalog = Catalog::parse(c.text);
    // The message is built only when the check fails, because the gtest macros skip the streamed
    // part on success.
    EXPECT_TRUE(catalog) << catalog.status().message();
  }
}

TEST(PlacesCatalogTest, DefaultsAndConversions) {
  // Three places from one head, each with its own extra keys: a whole number of days, the same
  // number written as a float, and a fraction. TOML keeps integers and floats apart, so the first
  // two take different branches in days().
  auto c = Catalog::parse(with_place("idle = 30\nrequires_app = []\n") + kPlaceHead +
                          "idle = 30.0\ngroup_versions = false\n" + kPlaceHead + "idle = 1.5\n");
  ASSERT_TRUE(c) << c.status().message();
  ASSERT_EQ(c->place.size(), 3u);
  const KindDef& k = c->kind[0];
  // The kind sets only its three required keys, so these are the values that the reader leaves
  // when the optional ones are absent.
  EXPECT_EQ(k.start_step, 0);
  EXPECT_EQ(k.about, "");
  EXPECT_EQ(k.back, "");
  EXPECT_TRUE(c->replaced.empty());

  const Place& a = c->place[0];
  // The integer 30 arrives as the double 30.0, equal to the value of the second place.
  EXPECT_EQ(a.idle, 30.0);
  EXPECT_TRUE(a.group_versions);
  ASSERT_TRUE(a.requires_app.has_value());  // present but empty, not absent
  EXPECT_TRUE(a.requires_app->empty());
  // One check for the ten optional keys that this place leaves out: a single one with a value
  // makes the whole expression true.
  EXPECT_FALSE(a.command || a.each || a.keep_newest || a.version_depth || a.app || a.app_data ||
               a.suffix || a.app_name || a.busy || a.busy_name);
  EXPECT_EQ(c->place[1].idle, 30.0);
  EXPECT_FALSE(c->place[1].group_versions);
  // The counterpart of the empty list above: without the key the field stays absent, so users of
  // the catalog can tell "no apps listed" from "nothing said".
  EXPECT_FALSE(c->place[1].requires_app.has_value());
  EXPECT_EQ(c->place[2].idle, 1.5);
}

// ---- paths ----

TEST(PlacesPathTest, Expand) {
  struct Case {
    std::optional<std::string> home;
    std::string text;
    std::string expected;
  };
  // Only a leading "~/" is replaced; "~" alone, "~ann/x" and a "~" further inside stay as they
  // are. The slash at the end of "/home/ann/" is not doubled. The last two rows differ in HOME
  // alone: unset counts as "/" and gives "/Library", while set but empty gives the relative
  // "Library".
  const Case cases[] = {
      {"/home/ann", "~/Library/Caches", "/home/ann/Library/Caches"},
      {"/home/ann", "~/", "/home/ann/"},
      {"/home/ann/", "~/x", "/home/ann/x"},
      {"/home/ann", "~//etc", "/home/ann//etc"},  // the rest stays inside the home folder
      {"/home/ann", "~", "~"},
      {"/home/ann", "~ann/x", "~ann/x"},
      {"/home/ann", "a/~/b", "a/~/b"},
      {"/home/ann", "/abs/path", "/abs/path"},
      {"/home/ann", "", ""},
      {std::nullopt, "~/Library", "/Library"},
      {"", "~/Library", "Library"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " with HOME " + c.home.value_or("(unset)"));
    // Created inside the loop so that HOME is put back before the next row, and a row without a
    // value really runs with HOME unset.
    HomeScope scope(c.home);
    // An empty HOME must come back as the empty text and not as "/", which is kept for the unset
    // case.
    EXPECT_EQ(home(), c.home.value_or("/"));
    EXPECT_EQ(expand(c.text), c.expected);
  }
}

TEST(PlacesPathTest, TildeComparesWholeComponents) {
  struct Case {
    std::optional<std::string> home;
    std::string path;
    std::string expected;
  };
  // "/home/annex/x" starts with the text "/home/ann" and still must not be shortened, and
  // "/home/an" is shorter than the home folder. The row with a raw byte gives its length, 14, and
  // expects that byte to become the three bytes of U+FFFD. An empty HOME shortens nothing, though
  // each path starts with the empty text.
  const Case cases[] = {
      {"/home/ann", "/home/ann/Downloads/a.dmg", "~/Downloads/a.dmg"},
      {"/home/ann", "/home/ann", "~"},
      {"/home/ann/", "/home/ann/x", "~/x"},
      {"/home/ann", "/home/annex/x", "/home/annex/x"},
      {"/home/ann", "/home/an", "/home/an"},
      {"/home/ann", "/srv/data", "/srv/data"},
      {"/home/ann", std::string("/home/ann/caf\xE9", 14), "~/caf\xEF\xBF\xBD"},
      {"", "/home/ann/x", "/home/ann/x"},
      // The same folder by components, but written otherwise: shown whole,
      // never cut at the home folder's length.
      {"/home/ann", "/home//ann/x", "/home//ann/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HomeScope scope(c.home);
    EXPECT_EQ(tilde(c.path), c.expected);
  }
}

TEST(PlacesPathTest, PlaceForPrefersTheMostSpecificPlace) {
  HomeScope scope(std::string("/home/ann"));
  const std::string profile = "~/Library/Application Support/Figma/DesktopProfile";
  std::string text = kKind;
  // Adds a place in which only the id and the path vary. The rest is filler for the required keys;
  // the lookup uses nothing but the paths.
  auto add = [&](const std::string& id, const std::string& path) {
    text += "[[place]]\nid = \"" + id + "\"\npath = \"" + path +
            "\"\nlabel = \"L\"\nkind = \"k\"\nreplace = \"free\"\nback = \"b\"\nlane = \"map\"\n";
  };
  // The order matters for the two places with the same path: "npm-again" must come after "npm" to
  // show that the later one wins. The others are told apart by their length.
  add("profiles", profile);
  add("cache", profile + "/*/Cache");
  add("npm", "~/.npm");
  add("npm-again", "~/.npm");
  add("npm-cache", "~/.npm/_cacache");
  auto c = Catalog::parse(text);
  ASSERT_TRUE(c) << c.status().message();

  const std::string p = "/home/ann/Library/Application Support/Figma/DesktopProfile";
  struct Case {
    std::string path;
    const char* expected;  // place id, or nullptr for none
  };
  // The "*" stands for exactly one component. With none in between, as in "/Cache" directly below
  // the profile folder, or with two, as in "/a/b/Cache", the shorter "profiles" place covers the
  // path instead. The rows "Cachex", "_cacachey", ".npmrc" and "annex" continue a name without a
  // slash, so they must not count as lying below it.
  const Case cases[] = {
      {p + "/figma-1/Cache/data_0", "cache"},
      {p + "/figma-1/Cache", "cache"},
      {p + "//Cache", "cache"},  // the one component may be empty
      {p, "profiles"},
      {p + "/Cache", "profiles"},
      {p + "/a/b/Cache", "profiles"},
      {p + "/figma-1/Cachex", "profiles"},
      {p + "x/figma-1/Cache", nullptr},
      {"/home/ann/.npm", "npm-again"},  // equal texts: the later place wins
      {"/home/ann/.npm/_cacache", "npm-cache"},
      {"/home/ann/.npm/_cacachey", "npm-again"},
      {"/home/ann/.npmrc", nullptr},
      {"/home/annex/.npm", nullptr},
      {"/home/ann", nullptr},
      {"", nullptr},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.path);
    const Place* found = c->place_for(t.path);
    if (t.expected == nullptr) {
      // The streamed id is evaluated only if the check fails, and then `found` is not null, so the
      // null case does not dereference it.
      EXPECT_EQ(found, nullptr) << found->id;
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->id, t.expected);
    }
  }
}

TEST(PlacesPathTest, PlaceForFindsBuiltinPlaces) {
  HomeScope scope(std::string("/home/ann"));
  const Catalog c = Catalog::load();
  const Place* npm = c.place_for("/home/ann/.npm/_cacache/index-v5");
  ASSERT_NE(npm, nullptr);
  EXPECT_EQ(npm->id, "npm");
  // A sibling of the cache folder belongs to no place: the catalog lists "~/.npm/_cacache" and not
  // "~/.npm" itself.
  EXPECT_EQ(c.place_for("/home/ann/.npm/other"), nullptr);
  // Two built-in places cover this path, the profile folder and the code cache with its "*" for
  // "figma-7". The code cache has the longer text and wins.
  const Place* figma = c.place_for(
      "/home/ann/Library/Application Support/Figma/DesktopProfile/"
      "figma-7/Code Cache/js");
  ASSERT_NE(figma, nullptr);
  EXPECT_EQ(figma->id, "figma-code-cache");
}

// Creates an absolute path one level at a time, like mkdir -p: "/t/a/b" makes "/t", "/t/a" and
// "/t/a/b". The result of mkdir is not looked at, because the upper levels usually exist already;
// a folder that is really missing shows in the expected matches.
void make_dirs(const std::string& path) {
  std::string partial;
  std::istringstream in(path);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (part.empty()) continue;
    partial += "/" + part;
    ::mkdir(partial.c_str(), 0755);
  }
}

void touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  // Needs a function returning void, and leaves only this helper: the calling test goes on, with
  // the failure recorded.
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

TEST(PlacesPathTest, ExpandGlobOnATree) {
  TempDir dir;
  // Declared after the temporary folder, so it is destroyed first and HOME is back to its old
  // value before that folder object goes away.
  HomeScope scope(dir.path());
  const std::string figma = dir / "Library/Application Support/Figma/DesktopProfile";
  // Among the profile folders, two hold a "Cache", one of them hidden, and one holds just a "Code
  // Cache". Together they show that "*" also matches names starting with a dot, and that the
  // component after it must exist.
  make_dirs(figma + "/figma-1/Cache");
  make_dirs(figma + "/figma-2/Code Cache");
  make_dirs(figma + "/.hidden/Cache");
  make_dirs(dir / "target/Cache");
  // The target has a "Cache" of its own, so the link would give a further match if "*" followed
  // it. Its absence from the result is therefore due to the link itself and not to a missing
  // folder.
  ASSERT_EQ(::symlink((dir / "target").c_str(), (figma + "/link").c_str()), 0);
  touch(figma + "/plain-file");
  // "gone" is never created, so the link leads nowhere.
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
  make_dirs(dir / "a/x/m");
  make_dirs(dir / "a/y/m");
  make_dirs(dir / "a/y/n");

  // A folder listing comes in no promised order, so results with several matches are sorted on
  // both sides before they are compared.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  using V = std::vector<std::string>;
  // Expects two matches out of five entries in the profile folder: "figma-2" has no "Cache",
  // "link" is a symbolic link and "plain-file" is not a folder.
  EXPECT_EQ(sorted(expand_glob("~/Library/Application Support/Figma/DesktopProfile/*/Cache")),
            sorted(V{figma + "/.hidden/Cache", figma + "/figma-1/Cache"}));
  EXPECT_EQ(expand_glob("~/Library/Application Support/Figma/DesktopProfile"), V{figma});
  // The same folder with doubled slashes, a "." and a slash at the end. The result is rebuilt
  // component by component, so it comes out in the plain form.
  EXPECT_EQ(expand_glob(dir.path() + "//Library/./Application Support//Figma/DesktopProfile/"),
            V{figma});
  EXPECT_EQ(expand_glob("~//qv-no-such-top-folder"), V{});  // "~//x" is the absolute /x
  // The walk ends at "Nothing": no candidate is left, so the last component is not looked for.
  EXPECT_EQ(expand_glob("~/Library/Nothing/Figma"), V{});
  EXPECT_EQ(expand_glob("~/dangling"), V{dir / "dangling"});
  // Two "*" in a row multiply out: the first gives a/x and a/y, the second one folder in a/x and
  // two in a/y, three paths in all.
  EXPECT_EQ(sorted(expand_glob("~/a/*/*")), sorted(V{dir / "a/x/m", dir / "a/y/m", dir / "a/y/n"}));
  // A plain component after "*" filters: a/x has no "n" and drops out, a/y stays.
  EXPECT_EQ(expand_glob("~/a/*/n"), V{dir / "a/y/n"});
  EXPECT_EQ(expand_glob("~/a/x*"), V{});  // a "*" inside a name is a plain name
  EXPECT_EQ(expand_glob("/"), V{"/"});
  // The empty text stands for the root here, although expand() returns it unchanged.
  EXPECT_EQ(expand_glob(""), V{"/"});
  {
    // An empty HOME makes "~/a" a relative path: it stands for nothing rather
    // than for whatever the working folder holds.
    HomeScope empty(std::string(""));
    EXPECT_EQ(expand_glob("~/a"), V{});
    // With "*" as the first component, a relative result would list the working folder itself, so
    // this case is checked beside the plain name.
    EXPECT_EQ(expand_glob("~/*"), V{});
  }
}

}  // namespace
}  // namespace qv::places
