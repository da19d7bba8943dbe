#include "walk.h"

#include <fcntl.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "path_text.h"
#include "periodic.h"
#include "utf8.h"

namespace qv::walk {

namespace {

// ---------------------------------------------------------------------------
// Paths. Every path the walk builds is its root joined with entry names, so a
// plain text comparison with "/" boundaries compares whole components.

std::string without_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

PathSet normalised(PathSet set) {
  PathSet out;
  out.reserve(set.size());
  for (auto& p : set) out.insert(without_trailing_slash(p));
  return out;
}

using path_text::join;

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// ---------------------------------------------------------------------------
// Judgement of one folder from its entry names: is it a repository or project
// root, does it hold a lock file, and is a child of it build output. Pure
// functions of the listing (and, for one proof, of fsx::exists); the traversal
// below only asks them.

// One bit per entry name a judgement looks at, and four derived facts.
enum Mark : unsigned {
  kGit,
  // Project markers.
  kProjectSettings,
  kPackageJson,
  kCargoToml,
  kGoMod,
  kPyprojectToml,
  kPackageSwift,
  kBuildGradle,
  kBuildGradleKts,
  kPomXml,
  kProjectGodot,
  kPodfile,
  // Package lock files.
  kPackageLock,
  kYarnLock,
  kPnpmLock,
  kBunLockb,
  kBunLock,
  kNpmShrinkwrap,
  // Further proofs of build-output folders.
  kSetupPy,
  kCMakeLists,
  kSettingsGradle,
  kSettingsGradleKts,
  kPubspecYaml,
  kAssets,
  kCdkJson,
  // Derived from the shape of a name rather than the whole of it.
  kEndsCsproj,
  kEndsFsproj,
  kEndsTf,
  kServerlessPrefix,
};
using Marks = std::uint32_t;
constexpr Marks bit(Mark m) { return Marks{1} << m; }

constexpr Marks kProjectMarkers = bit(kProjectSettings) | bit(kPackageJson) | bit(kCargoToml) |
                                  bit(kGoMod) | bit(kPyprojectToml) | bit(kPackageSwift) |
                                  bit(kBuildGradle) | bit(kBuildGradleKts) | bit(kPomXml) |
                                  bit(kProjectGodot) | bit(kPodfile);
constexpr Marks kLockFiles = bit(kPackageLock) | bit(kYarnLock) | bit(kPnpmLock) | bit(kBunLockb) |
                             bit(kBunLock) | bit(kNpmShrinkwrap);

struct NamedMark {
  std::string_view name;
  Mark mark;
};
constexpr std::array<NamedMark, 25> kNamedMarks{{
    {".git", kGit},
    {"ProjectSettings", kProjectSettings},
    {"package.json", kPackageJson},
    {"Cargo.toml", kCargoToml},
    {"go.mod", kGoMod},
    {"pyproject.toml", kPyprojectToml},
    {"Package.swift", kPackageSwift},
    {"build.gradle", kBuildGradle},
    {"build.gradle.kts", kBuildGradleKts},
    {"pom.xml", kPomXml},
    {"project.godot", kProjectGodot},
    {"Podfile", kPodfile},
    {"package-lock.json", kPackageLock},
    {"yarn.lock", kYarnLock},
    {"pnpm-lock.yaml", kPnpmLock},
    {"bun.lockb", kBunLockb},
    {"bun.lock", kBunLock},
    {"npm-shrinkwrap.json", kNpmShrinkwrap},
    {"setup.py", kSetupPy},
    {"CMakeLists.txt", kCMakeLists},
    {"settings.gradle", kSettingsGradle},
    {"settings.gradle.kts", kSettingsGradleKts},
    {"pubspec.yaml", kPubspecYaml},
    {"Assets", kAssets},
    {"cdk.json", kCdkJson},
}};

// For each first byte, the name lengths that some marked name has. Most names
// of a listing fail this test and cost two loads, not a string comparison.
struct MarkIndex {
  std::array<std::uint32_t, 256> lengths_by_first{};
  MarkIndex() {
    for (const auto& m : kNamedMarks) {
      lengths_by_first[static_cast<unsigned char>(m.name[0])] |= std::uint32_t{1} << m.name.size();
    }
  }
};
const MarkIndex kMarkIndex;

Marks marks_of_name(std::string_view name) {
  Marks marks = 0;
  if (name.empty()) return 0;
  if (name.size() < 32 &&
      (kMarkIndex.lengths_by_first[static_cast<unsigned char>(name[0])] >> name.size()) & 1) {
    for (const auto& m : kNamedMarks) {
      if (m.name == name) {
        marks |= bit(m.mark);
        break;
      }
    }
  }
  switch (name.back()) {
    case 'j':
      if (ends_with(name, ".csproj")) marks |= bit(kEndsCsproj);
      if (ends_with(name, ".fsproj")) marks |= bit(kEndsFsproj);
      break;
    case 'f':
      if (ends_with(name, ".tf")) marks |= bit(kEndsTf);
      break;
    default:
      break;
  }
  if (name.size() >= 11 && name.substr(0, 11) == "serverless.") marks |= bit(kServerlessPrefix);
  return marks;
}

// The marks of a whole folder: entries of every kind count.
Marks marks_of(const std::vector<fsx::Entry>& entries) {
  Marks marks = 0;
  for (const auto& e : entries) marks |= marks_of_name(e.name);
  return marks;
}

// Whether a folder with these marks starts a new unit root. `has_root` is
// whether a root encloses it already; `depth` is its depth.
std::optional<UnitKind> unit_root_of(Marks marks, bool has_root, std::uint16_t depth) {
  // A repository starts a new root at every depth, inside another root too.
  if (marks & bit(kGit)) return UnitKind::RepoRoot;
  // The walk's own root is never a project: a home folder with a stray
  // package.json would otherwise hide every project below it.
  if (!has_root && depth != 0 && (marks & kProjectMarkers)) return UnitKind::ProjectRoot;
  return std::nullopt;
}

// One row of the build-output table.
struct OutputRow {
  std::string_view name;
  Marks any_of;        // the parent holds one of these (0: no proof in the parent)
  Marks all_of;        // ... and all of these
  bool inside_pyvenv;  // the folder itself holds "pyvenv.cfg"
  std::string_view back;
  std::uint8_t replace;  // 0 free, 1 rebuild, 2 download, 3 gone
  bool generic;
  bool note;
};

constexpr Marks kJs = bit(kPackageJson);
constexpr std::string_view kBuildScript = "the build script";
constexpr std::string_view kNextRun = "the next build or dev run";

constexpr std::array<OutputRow, 36> kOutputRows{{
    {"node_modules", 0, 0, false, "npm install", 2, false, false},
    // "target" says "mvn package" when only pom.xml proves it (see verdict_for).
    {"target", bit(kCargoToml) | bit(kPomXml), 0, false, "cargo build", 1, false, false},
    {"dist", kJs | bit(kPyprojectToml) | bit(kSetupPy), 0, false, kBuildScript, 1, true, false},
    {"build",
     kJs | bit(kBuildGradle) | bit(kBuildGradleKts) | bit(kCMakeLists) | bit(kPyprojectToml) |
         bit(kSetupPy),
     0, false, kBuildScript, 1, true, false},
    {"out", kJs, 0, false, kBuildScript, 1, true, false},
    {".output", kJs, 0, false, kBuildScript, 1, true, false},
    {"coverage", kJs, 0, false, kBuildScript, 1, true, false},
    {"bin", bit(kEndsCsproj) | bit(kEndsFsproj), 0, false, "dotnet build", 1, true, false},
    {"obj", bit(kEndsCsproj) | bit(kEndsFsproj), 0, false, "dotnet build", 1, true, false},
    {".next", kJs, 0, false, kNextRun, 1, false, false},
    {".nuxt", kJs, 0, false, kNextRun, 1, false, false},
    {".svelte-kit", kJs, 0, false, kNextRun, 1, false, false},
    {".turbo", kJs, 0, false, kNextRun, 1, false, false},
    {".parcel-cache", kJs, 0, false, kNextRun, 1, false, false},
    {".angular", kJs, 0, false, kNextRun, 1, false, false},
    {".expo", kJs, 0, false, kNextRun, 1, false, false},
    {".docusaurus", kJs, 0, false, kNextRun, 1, false, false},
    {".vite", kJs, 0, false, kNextRun, 1, false, false},
    {".gradle",
     bit(kBuildGradle) | bit(kBuildGradleKts) | bit(kSettingsGradle) | bit(kSettingsGradleKts), 0,
     false, "gradle build", 1, false, false},
    {"DerivedData", 0, 0, false, "xcodebuild", 1, false, false},
    {".build", bit(kPackageSwift), 0, false, "swift build", 1, false, false},
    {".dart_tool", bit(kPubspecYaml), 0, false, "flutter pub get", 1, false, false},
    {".godot", bit(kProjectGodot), 0, false, "Godot's reimport", 1, false, false},
    {"Pods", bit(kPodfile), 0, false, "pod install", 2, false, false},
    {".venv", 0, 0, true, "pip install", 2, false, false},
    {"venv", 0, 0, true, "pip install", 2, false, false},
    {"Library", 0, bit(kProjectSettings) | bit(kAssets), false, "Unity's reimport", 1, false,
     false},
    {".tox", 0, 0, false, "the next run", 0, false, false},
    {".mypy_cache", 0, 0, false, "the next run", 0, false, false},
    {".pytest_cache", 0, 0, false, "the next run", 0, false, false},
    {".ruff_cache", 0, 0, false, "the next run", 0, false, false},
    {".terraform", bit(kEndsTf), 0, false, "terraform init", 2, false, false},
    {"cdk.out", bit(kCdkJson), 0, false, kNextRun, 1, false, false},
    {".serverless", kJs | bit(kServerlessPrefix), 0, false, kNextRun, 1, false, false},
    {".wrangler", 0, 0, false, "local D1, KV, and R2 dev data can live here", 3, false, true},
    {".cache", kJs, 0, false, "the next build", 0, false, false},
}};

const OutputRow* output_row(std::string_view name) {
  for (const auto& row : kOutputRows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// How a subfolder is to be walked.
struct Verdict {
  bool in_unit = false;            // measured whole, not looked into
  bool forced = false;             // its node is always recorded
  const OutputRow* row = nullptr;  // set when it is build output
  std::string_view back;
};

// The facts about the walk's root that the judgement of a child needs.
struct RootPaths {
  std::string library;      // root + "/Library"
  std::string music_media;  // root + "/Music/Music", the Music app's media folder
};

// Judges the subfolder `name` (full path `path`) of a folder at `parent_depth`
// with the marks `parent_marks`, outside any unit.
Verdict verdict_for(std::string_view name, const std::string& path, Marks parent_marks,
                    std::uint16_t parent_depth, const RootPaths& roots) {
  Verdict v;
  if (name == ".git" || ends_with(name, ".photoslibrary") || ends_with(name, ".musiclibrary") ||
      ends_with(name, ".tvlibrary") || path == roots.music_media) {
    v.in_unit = true;
    return v;
  }
  // Build output directly in the walk's root is never a project's: "~/Library"
  // and a stray "~/node_modules" are walked like any folder.
  if (parent_depth == 0) return v;
  const OutputRow* row = output_row(name);
  if (row == nullptr) return v;
  bool proven = true;
  if (row->any_of != 0) proven = (parent_marks & row->any_of) != 0;
  if (row->all_of != 0) proven = proven && (parent_marks & row->all_of) == row->all_of;
  // A dangling link named pyvenv.cfg still counts: fsx::exists does not follow it.
  if (row->inside_pyvenv) proven = fsx::exists(join(path, "pyvenv.cfg"));
  if (!proven) return v;
  v.in_unit = true;
  v.forced = true;
  v.row = row;
  v.back = row->back;
  if (row->name == "target" && !(parent_marks & bit(kCargoToml))) v.back = "mvn package";
  return v;
}

// ---------------------------------------------------------------------------
// Small reads besides listings.

// The path's own metadata, as its parent's listing would report it: never
// through a final symbolic link. A test double has only listings, so there the
// parent's listing is asked; the real file system is asked directly, which
// saves listing a parent that may be large.
std::optional<fsx::Entry> own_entry(const std::string& path, fsx::Fs& fs) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  if (&fs == &fsx::Fs::real()) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    fsx::Entry e;
    e.mtime = st.st_mtim.tv_sec;
    e.atime = st.st_atim.tv_sec;
    e.dev = st.st_dev;
    switch (st.st_mode & S_IFMT) {
      case S_IFREG:
        e.kind = fsx::Kind::File;
        break;
      case S_IFDIR:
        e.kind = fsx::Kind::Folder;
        break;
      case S_IFLNK:
        e.kind = fsx::Kind::Link;
        break;
      default:
        e.kind = fsx::Kind::Other;
        break;
    }
    if (e.kind == fsx::Kind::File) {
      e.alloc = static_cast<std::uint64_t>(st.st_blocks) * 512;
      e.private_bytes = e.alloc;
    }
    return e;
  }
  const std::string clean = without_trailing_slash(path);
  const auto slash = clean.rfind('/');
  if (clean == "/" || slash == std::string::npos) return std::nullopt;
  const std::string parent = slash == 0 ? std::string("/") : clean.substr(0, slash);
  const std::string_view name = std::string_view(clean).substr(slash + 1);
  auto listing = fs.list_dir(parent);
  if (!listing) return std::nullopt;
  for (auto& e : *listing) {
    if (e.name == name) return std::move(e);
  }
  return std::nullopt;
}

// The device the walk keeps to: the root's own, read without following a final
// link. When the root itself is a link (a home folder linked to a data disk),
// the listing opens the link's target, so the target's device is the one to
// compare with; the link's own device would leave out every subfolder. None
// when the root cannot be read: then there is no device check at all.
std::optional<std::uint64_t> root_device(const std::string& root, fsx::Fs& fs) {
  auto self = own_entry(root, fs);
  if (!self) return std::nullopt;
  if (self->kind == fsx::Kind::Link) {
    struct stat st {};
    if (&fs != &fsx::Fs::real() || ::stat(root.c_str(), &st) != 0) return std::nullopt;
    return st.st_dev;
  }
  if (self->dev == 0) return std::nullopt;
  return self->dev;
}

// A version pin is one short line; anything longer is not one, and is not read
// into memory whole.
constexpr std::size_t kMaxPinBytes = 64 * 1024;

// The text of a small version file such as ".nvmrc"; none when it cannot be
// read, is not UTF-8 or is implausibly long.
std::optional<std::string> read_version_file(const std::string& path) {
  // O_NONBLOCK: the entry was a regular file when listed, but if a FIFO took its
  // place since, opening it must not hang the walk.
  fsx::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text(kMaxPinBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxPinBytes) return std::nullopt;
  text.resize(got);
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

// The first line of a ".nvmrc" or ".node-version" file after trimming white
// space; none when it cannot be read (read_version_file).
std::optional<std::string> read_version_pin(const std::string& path) {
  std::optional<std::string> read = read_version_file(path);
  if (!read) return std::nullopt;
  const std::string& text = *read;
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(kSpace);
  std::string_view trimmed = std::string_view(text).substr(first, last - first + 1);
  trimmed = trimmed.substr(0, trimmed.find('\n'));
  // The line's own trailing blanks (and a CR) go too: "18 " must still pin 18.x,
  // or the scan would offer a pinned Node version for removal.
  trimmed = trimmed.substr(0, trimmed.find_last_not_of(kSpace) + 1);
  return std::string(trimmed);
}

// ---------------------------------------------------------------------------
// Parallel traversal.

// Runs fn(0) .. fn(n - 1) on the pool, fn(0) on the calling thread, and returns
// when all have ended. Waiting inside a task is safe: a waiting thread takes on
// other tasks (work stealing), so nested folders never deadlock the pool.
template <typename Fn>
void run_each(std::size_t n, const Fn& fn) {
  if (n == 0) return;
  if (n == 1) {
    fn(std::size_t{0});
    return;
  }
  tbb::task_group tasks;
  for (std::size_t i = 1; i < n; ++i) tasks.run([&fn, i] { fn(i); });
  fn(std::size_t{0});
  tasks.wait();
}

void add_file(Totals& t, const fsx::Entry& e) {
  t.alloc += e.alloc;
  t.private_bytes += e.private_bytes;
  t.files += 1;
  t.newest = std::max(t.newest, e.mtime);
}

void add_tree(Totals& t, const Totals& child) {
  t.alloc += child.alloc;
  t.private_bytes += child.private_bytes;
  t.files += child.files;
  t.newest = std::max(t.newest, child.newest);
  t.newest_content = std::max(t.newest_content, child.newest_content);
}

// A value behind its own mutex, held only for one insert or append.
template <typename T>
class Guarded final {
 public:
  template <typename Fn>
  void with(Fn&& fn) {
    std::lock_guard lock(mu_);
    fn(value_);
  }
  T take() {
    std::lock_guard lock(mu_);
    return std::move(value_);
  }

 private:
  std::mutex mu_;
  T value_;
};

// The bytes measured so far, for progress reports only. One counter shared by
// every thread had each folder's add wait for the counter's cache line to come
// over from another core; each pool thread adds to a slot of its own instead,
// and the reporter sums the slots.
class MeasuredBytes {
 public:
  void add(std::uint64_t bytes) {
    const int thread = tbb::this_task_arena::current_thread_index();
    const std::size_t slot = thread < 0 ? 0 : static_cast<std::size_t>(thread) % kSlots;
    slots_[slot].bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  std::uint64_t total() const {
    std::uint64_t sum = 0;
    for (const auto& s : slots_) sum += s.bytes.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  static constexpr std::size_t kSlots = 64;
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> bytes{0};
  };
  std::array<Slot, kSlots> slots_;
};

// The nodes one thread recorded, by the part of the node map they belong to.
using PendingParts = std::array<NodeMap::List, NodeMap::kParts>;

// Shared by every task of one walk_with call.
struct WalkCtx {
  WalkCtx(fsx::Fs& fs_in, RootPaths roots_in, PathSet keep_in, PathSet skip_in)
      : fs(fs_in), roots(std::move(roots_in)), keep(std::move(keep_in)), skip(std::move(skip_in)) {}

  // Set before the walk starts, read-only during it.
  fsx::Fs& fs;
  RootPaths roots;
  std::optional<std::uint64_t> root_dev;  // none: no device check at all
  PathSet keep;
  PathSet skip;
  CandidateFn found;     // may be empty
  MeasuredFn measured;   // may be empty
  std::vector<std::string> whole;  // measured, never looked into

  // Synchronise themselves, but for the nodes, by far the most frequent
  // record: each thread appends them to blocks of its own, one list per part
  // of the node map, and the parts are built from them after the walk, each
  // on its own core. A map shared by every task, even one that takes inserts
  // without a lock, made each insert wait on the others'; a map per thread
  // still spent most of that, each insert a search through a large table;
  // one map behind a lock, or lists gathered on one thread after the walk,
  // left every core but one waiting.
  tbb::enumerable_thread_specific<PendingParts> pending_nodes;
  Guarded<std::unordered_map<std::string, UnitKind>> units;
  Guarded<std::vector<Candidate>> candidates;
  Guarded<std::vector<BigFile>> big_files;
  Guarded<std::vector<std::string>> node_versions;
  Guarded<std::vector<std::string>> python_versions;
  Guarded<std::vector<std::string>> denied;
  MeasuredBytes measured_bytes;
  std::mutex current_mu;
  std::string current;  // Guarded by current_mu.
};

struct Outcome {
  Totals totals;
  bool partial = false;
};

constexpr std::uint64_t kBigFileBytes = 300'000'000;
constexpr std::uint64_t kLargeFolderBytes = 50'000'000;
constexpr std::uint16_t kShallowDepth = 4;  // folders shallower than this always get a node
constexpr std::uint16_t kLargeDepth = 9;    // large folders shallower than this get a node

// A subfolder to walk, with what its parent decided about it.
struct Child {
  std::string path;
  bool in_unit = false;
  bool forced = false;
  bool candidate = false;
};

// The nearest repository or project root at or above a folder: its path (in
// the frame of the folder that became it, which outlives every task below) and
// whether it is a repository.
struct RootRef {
  const std::string* path = nullptr;
  bool repo = false;
};

// Takes `path` over once the folder is done: its text becomes the node's key.
Outcome walk_dir(WalkCtx& ctx, std::string& path, std::uint16_t depth, RootRef enclosing_root,
                 bool lockfile, bool in_unit, bool forced, bool under_library);

// The folder's own step: its files, its roots, and the list of subfolders with
// their verdicts. Kept apart from walk_dir so the listing is released before
// the subfolders are walked.
struct FolderStep {
  Totals files;
  bool partial = false;
  bool became_root = false;
  RootRef root;
  bool lockfile = false;
  std::vector<Child> children;
};

// Whether `path` is one of the folders measured as a whole. There are one or
// two of them, so a comparison of lengths settles nearly every folder.
bool is_whole(const std::vector<std::string>& whole, const std::string& path) {
  for (const std::string& w : whole) {
    if (w.size() == path.size() && w == path) return true;
  }
  return false;
}

std::optional<FolderStep> list_and_judge(WalkCtx& ctx, const std::string& path, std::uint16_t depth,
                                         RootRef enclosing_root, bool lockfile, bool in_unit,
                                         bool under_library) {
  auto listing = ctx.fs.list_dir(path);
  if (!listing) {
    if (listing.error().denied()) ctx.denied.with([&](auto& d) { d.push_back(path); });
    return std::nullopt;
  }
  std::vector<fsx::Entry>& entries = *listing;

  FolderStep step;
  step.root = enclosing_root;
  // Nothing inside a unit is judged, so its names need not be read at all.
  const Marks marks = in_unit ? 0 : marks_of(entries);
  if (!in_unit) {
    if (auto kind = unit_root_of(marks, enclosing_root.path != nullptr, depth)) {
      ctx.units.with([&](auto& u) { u[path] = *kind; });
      step.root = RootRef{&path, *kind == UnitKind::RepoRoot};
      step.became_root = true;
    }
  }
  step.lockfile = lockfile || (marks & kLockFiles) != 0;
  if (depth == 1 || depth == 2) {
    std::lock_guard lock(ctx.current_mu);
    ctx.current = path;
  }

  for (auto& e : entries) {
    switch (e.kind) {
      case fsx::Kind::Folder: {
        if (ctx.root_dev && e.dev != 0 && e.dev != *ctx.root_dev) break;  // another volume
        if (e.name_repaired) {
          // The repaired name names nothing on disk, or something else: its
          // size is unknown rather than walked under a wrong path.
          step.partial = true;
          break;
        }
        std::string child = join(path, e.name);
        if (!ctx.skip.empty() && ctx.skip.count(child)) break;
        step.children.push_back(Child{std::move(child), in_unit, false});
        break;
      }
      case fsx::Kind::File: {
        add_file(step.files, e);
        if (in_unit) break;
        if (e.name != ".DS_Store")
          step.files.newest_content = std::max(step.files.newest_content, e.mtime);
        if (e.name == ".nvmrc" || e.name == ".node-version") {
          if (auto pin = read_version_pin(join(path, e.name))) {
            ctx.node_versions.with([&](auto& v) { v.push_back(std::move(*pin)); });
          }
        }
        if (e.name == ".python-version") {
          if (auto text = read_version_file(join(path, e.name))) {
            ctx.python_versions.with([&](auto& v) { v.push_back(std::move(*text)); });
          }
        }
        if (!under_library && e.alloc >= kBigFileBytes) {
          BigFile big{join(path, e.name), e.alloc, e.mtime};
          ctx.big_files.with([&](auto& b) { b.push_back(std::move(big)); });
        }
        break;
      }
      case fsx::Kind::Link:
      case fsx::Kind::Other:
        break;  // never counted, never followed
    }
  }
  if (step.files.alloc != 0) ctx.measured_bytes.add(step.files.alloc);

  if (!in_unit) {
    for (auto& child : step.children) {
      const std::string_view name = std::string_view(child.path).substr(child.path.rfind('/') + 1);
      if (is_whole(ctx.whole, child.path)) {
        child.in_unit = true;
        continue;
      }
      const Verdict v = verdict_for(name, child.path, marks, depth, ctx.roots);
      child.in_unit = v.in_unit;
      child.forced = v.forced;
      child.candidate = v.row != nullptr;
      if (v.row != nullptr) {
        Candidate c{child.path,
                    std::string(name),
                    step.root.path ? std::optional<std::string>(*step.root.path) : std::nullopt,
                    std::string(v.back),
                    step.lockfile,
                    v.row->generic,
                    v.row->note,
                    v.row->replace};
        if (ctx.found) {
          try {
            ctx.found(c, step.root.repo);
          } catch (const std::exception&) {
            // A listener that fails misses this one; the walk's own record
            // of it stands.
          }
        }
        ctx.candidates.with([&](auto& list) { list.push_back(std::move(c)); });
      }
    }
  }
  return step;
}

Outcome walk_dir(WalkCtx& ctx, std::string& path, std::uint16_t depth, RootRef enclosing_root,
                 bool lockfile, bool in_unit, bool forced, bool under_library) {
  std::optional<FolderStep> step =
      list_and_judge(ctx, path, depth, enclosing_root, lockfile, in_unit, under_library);
  if (!step) return Outcome{{}, true};

  Outcome out{step->files, step->partial};
  // The root that children see lives in this frame (or above), which outlives them.
  const RootRef root = step->root;
  const std::uint16_t child_depth = depth == UINT16_MAX ? depth : depth + 1;
  std::vector<Outcome> results(step->children.size());
  run_each(step->children.size(), [&](std::size_t i) {
    Child& c = step->children[i];  // this task's alone
    // walk_dir takes the path over for the node's key.
    std::string candidate_path = c.candidate && ctx.measured ? c.path : std::string();
    try {
      // Only a child of the root can be the root's Library; below it, every
      // folder is where its parent is.
      const bool in_library = under_library || (depth == 0 && c.path == ctx.roots.library);
      results[i] = walk_dir(ctx, c.path, child_depth, root, step->lockfile, c.in_unit, c.forced,
                            in_library);
    } catch (const std::exception&) {
      // Out of memory in one subtree: it counts as unreadable, the walk goes on.
      results[i] = Outcome{{}, true};
    }
    if (!candidate_path.empty()) {
      // A folder that could not be listed records no node: nothing measured.
      try {
        ctx.measured(candidate_path, results[i].totals.alloc);
      } catch (const std::exception&) {
        // A listener that fails misses this one, as for `found`.
      }
    }
  });
  for (const auto& r : results) {
    add_tree(out.totals, r.totals);
    out.partial = out.partial || r.partial;
  }

  const bool record = depth < kShallowDepth || step->became_root ||
                      (!in_unit && out.totals.alloc >= kLargeFolderBytes && depth < kLargeDepth) ||
                      forced || (!ctx.keep.empty() && ctx.keep.count(path));
  if (record) {
    const Totals& t = out.totals;
    // Each folder is walked once, so no other task records this path. Every
    // task below has ended, so nothing reads the path any more: moved, not
    // copied.
    const std::size_t hash = NodeMap::hash(path);
    NodeMap::append(ctx.pending_nodes.local()[NodeMap::part_of(hash)], NodeMap::Entry{
        {std::move(path), Node{t.alloc, t.private_bytes, t.files, t.newest, t.newest_content,
                               depth, out.partial}},
        hash});
  }
  return out;
}

// The node map from what each thread recorded, every part on its own task so
// that all cores build it. A part's index is small enough to stay in the
// core's cache while it is built, where inserts into one large table during
// the walk each waited on memory.
NodeMap build_nodes(tbb::enumerable_thread_specific<PendingParts>& per_thread) {
  NodeMap nodes;
  std::vector<PendingParts*> threads;
  for (auto& parts : per_thread) threads.push_back(&parts);
  tbb::parallel_for(std::size_t{0}, NodeMap::kParts, [&](std::size_t i) {
    NodeMap::Part& part = nodes.part(i);
    for (auto* t : threads) {
      if (!(*t)[i].empty()) part.adopt(std::move((*t)[i]));
    }
    part.index();
  });
  return nodes;
}

// Progress reports come every 300 ms from their own thread; the first 300 ms
// after the start, so a walk that ends sooner may get none.
constexpr std::chrono::milliseconds kReportEvery{300};

// ---------------------------------------------------------------------------
// One-path measurements.

Totals measure_tree(const std::string& folder, fsx::Fs& fs) {
  Totals t;
  std::vector<std::string> children;
  {
    auto listing = fs.list_dir(folder);
    if (!listing) return t;
    for (const auto& e : *listing) {
      if (e.kind == fsx::Kind::File) add_file(t, e);
      if (e.kind == fsx::Kind::Folder && !e.name_repaired) children.push_back(join(folder, e.name));
    }
  }
  std::vector<Totals> sums(children.size());
  run_each(children.size(), [&](std::size_t i) { sums[i] = measure_tree(children[i], fs); });
  for (const auto& s : sums) add_tree(t, s);
  return t;
}

Use use_of_tree(const std::string& folder, fsx::Fs& fs) {
  Use u;
  std::vector<std::string> children;
  {
    auto listing = fs.list_dir(folder);
    if (!listing) return u;
    for (const auto& e : *listing) {
      if (e.kind == fsx::Kind::File) {
        u.modified = std::max(u.modified, e.mtime);
        u.accessed = std::max(u.accessed, e.atime);
      }
      if (e.kind == fsx::Kind::Folder && !e.name_repaired) children.push_back(join(folder, e.name));
    }
  }
  std::vector<Use> below(children.size());
  run_each(children.size(), [&](std::size_t i) { below[i] = use_of_tree(children[i], fs); });
  for (const auto& b : below) {
    u.modified = std::max(u.modified, b.modified);
    u.accessed = std::max(u.accessed, b.accessed);
  }
  return u;
}

constexpr std::uint64_t kLargestMinBytes = 1'000'000;
constexpr unsigned kLargestMaxDepth = 8;

void collect_large(const std::string& folder, unsigned depth, fsx::Fs& fs,
                   std::vector<std::pair<std::string, std::uint64_t>>& out) {
  if (depth > kLargestMaxDepth) return;
  auto listing = fs.list_dir(folder);
  if (!listing) return;
  std::vector<std::string> children;
  for (const auto& e : *listing) {
    if (e.kind == fsx::Kind::File && e.alloc > kLargestMinBytes) {
      out.emplace_back(join(folder, e.name), e.alloc);
    }
    if (e.kind == fsx::Kind::Folder && !e.name_repaired) children.push_back(join(folder, e.name));
  }
  for (const auto& c : children) collect_large(c, depth + 1, fs, out);
}

}  // namespace

// ---------------------------------------------------------------------------
// The node map.

void NodeMap::append(List& list, Entry&& entry) {
  if (list.empty() || list.back().size() == kBlockEntries) {
    list.emplace_back().reserve(kBlockEntries);
  }
  list.back().push_back(std::move(entry));
}

void NodeMap::Part::adopt(List&& list) {
  for (auto& block : list) {
    size_ += block.size();
    blocks_.push_back(std::move(block));
  }
}

void NodeMap::Part::place(std::size_t block, std::size_t at) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = blocks_[block][at].hash & mask;
  while (slots_[s] != 0) s = (s + 1) & mask;
  slots_[s] = static_cast<std::uint32_t>((block << 8 | at) + 1);
}

void NodeMap::Part::index() {
  // A slot holds a block's number in 24 bits: 16 million blocks of a part,
  // some 60 billion nodes in all, far beyond what memory could hold.
  if (blocks_.size() >= (std::size_t{1} << 24) - 1) throw std::length_error("node map part");
  std::size_t size = 16;
  while (size < 2 * size_) size *= 2;
  slots_.assign(size, 0);
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    for (std::size_t at = 0; at < blocks_[b].size(); ++at) place(b, at);
  }
}

std::optional<NodeMap::Part::Pos> NodeMap::Part::find(const std::string& path,
                                                      std::size_t hash) const {
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = hash & mask; slots_[s] != 0; s = (s + 1) & mask) {
    const std::uint32_t v = slots_[s] - 1;
    const Pos pos{v >> 8, v & 0xffu};
    const Entry& e = blocks_[pos.block][pos.at];
    if (e.hash == hash && e.kv.first == path) return pos;
  }
  return std::nullopt;
}

Node& NodeMap::Part::get_or_add(const std::string& path, std::size_t hash) {
  if (auto pos = find(path, hash)) return blocks_[pos->block][pos->at].kv.second;
  append(blocks_, Entry{{path, Node{}}, hash});
  ++size_;
  if (slots_.size() < 2 * size_) {
    index();
  } else {
    place(blocks_.size() - 1, blocks_.back().size() - 1);
  }
  return blocks_.back().back().kv.second;
}

void NodeMap::const_iterator::settle() {
  while (part_ < kParts) {
    const auto& blocks = (*parts_)[part_].blocks();
    while (block_ < blocks.size() && at_ == blocks[block_].size()) {
      ++block_;
      at_ = 0;
    }
    if (block_ < blocks.size()) return;
    ++part_;
    block_ = 0;
  }
}

NodeMap::const_iterator NodeMap::find(const std::string& path) const {
  const std::size_t h = hash(path);
  const std::size_t p = part_of(h);
  const auto pos = parts_[p].find(path, h);
  return pos ? const_iterator(&parts_, p, pos->block, pos->at) : end();
}

const Node& NodeMap::at(const std::string& path) const {
  const auto it = find(path);
  if (it == end()) throw std::out_of_range("no node for " + path);
  return it->second;
}

Node& NodeMap::operator[](const std::string& path) {
  const std::size_t h = hash(path);
  return parts_[part_of(h)].get_or_add(path, h);
}

std::size_t NodeMap::size() const {
  std::size_t n = 0;
  for (const auto& p : parts_) n += p.size();
  return n;
}

bool NodeMap::operator==(const NodeMap& o) const {
  if (size() != o.size()) return false;
  for (const auto& [path, node] : *this) {
    const auto it = o.find(path);
    if (it == o.end() || it->second != node) return false;
  }
  return true;
}

Walk walk_with(const std::string& root_in, PathSet keep, PathSet skip,
               const WalkProgressFn& progress, fsx::Fs& fs, const CandidateFn& found,
               const MeasuredFn& measured, const std::vector<std::string>& whole) {
  const std::string root = without_trailing_slash(root_in);
  WalkCtx ctx(fs, RootPaths{join(root, "Library"), join(join(root, "Music"), "Music")},
              normalised(std::move(keep)), normalised(std::move(skip)));
  ctx.root_dev = root_device(root, fs);
  ctx.found = found;
  ctx.measured = measured;
  for (const std::string& w : whole) ctx.whole.push_back(without_trailing_slash(w));
  ctx.current = root;

  Outcome top;
  {
    std::function<void()> report;
    if (progress) {
      report = [&ctx, &progress] {
        std::string folder;
        {
          std::lock_guard current(ctx.current_mu);
          folder = ctx.current;
        }
        progress(folder, ctx.measured_bytes.total());
      };
    }
    Periodic reporter(kReportEvery, "qv-walk-report", std::move(report));
    try {
      std::string top_path = root;
      top = walk_dir(ctx, top_path, 0, RootRef{}, false, false, false, false);
    } catch (const std::exception&) {
      top = Outcome{{}, true};
    }
    reporter.stop();
  }

  Walk w;
  w.candidates = ctx.candidates.take();
  w.big_files = ctx.big_files.take();
  w.node_versions = ctx.node_versions.take();
  w.python_versions = ctx.python_versions.take();
  w.denied = ctx.denied.take();
  w.nodes = build_nodes(ctx.pending_nodes);
  w.units = ctx.units.take();
  w.total = top.totals;
  return w;
}

std::optional<Totals> measure(const std::string& path, fsx::Fs& fs) {
  auto self = own_entry(path, fs);
  if (!self) return std::nullopt;
  switch (self->kind) {
    case fsx::Kind::Folder:
      return measure_dir(path, fs);
    case fsx::Kind::File:
      return Totals{self->alloc, self->private_bytes, 1, self->mtime, self->mtime};
    default:
      return Totals{};
  }
}

Totals measure_dir(const std::string& folder, fsx::Fs& fs) {
  Totals t = measure_tree(without_trailing_slash(folder), fs);
  t.newest_content = t.newest;
  return t;
}

Use last_use(const std::string& path, fsx::Fs& fs) {
  auto self = own_entry(path, fs);
  if (!self) return {};
  switch (self->kind) {
    case fsx::Kind::Folder:
      return use_of_tree(without_trailing_slash(path), fs);
    case fsx::Kind::File:
      return Use{self->mtime, self->atime};
    default:
      return {};
  }
}

std::vector<std::pair<std::string, std::uint64_t>> largest_files(const std::string& folder,
                                                                 std::size_t n, fsx::Fs& fs) {
  std::vector<std::pair<std::string, std::uint64_t>> found;
  collect_large(without_trailing_slash(folder), 0, fs, found);
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (found.size() > n) found.resize(n);
  return found;
}

}  // namespace qv::walk
