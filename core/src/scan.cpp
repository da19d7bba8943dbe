// The frame of the scan: disk figures, the walk with its keep and skip sets,
// the phases with their progress, the item sources in their fixed order, and
// the clean-up of the lists before the scan is returned.
#include "scan.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include <oneapi/tbb/parallel_for.h>

#include "path_text.h"
#include "scan_internal.h"
#include "utf8.h"

namespace qv::scan {
namespace {

template <typename T>
void append(std::vector<T>& to, std::vector<T>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// What the simulator tools and Docker say; none of it depends on the walk.
struct ToolAnswers {
  std::vector<probe::SimRuntime> runtimes;
  std::pair<std::uint64_t, std::uint64_t> unavailable_devices;
  std::vector<probe::DockerRow> docker;
};

// The home Trash's files/ folder, or "" without a Trash.
std::string trash_files_of(const std::string& trash) {
  return trash.empty() ? std::string() : join(trash, "files");
}

// The Trash, for the walk to measure as a whole: what the user threw away is
// no project, build output or big file to offer again.
std::vector<std::string> trash_whole(const std::string& trash) {
  if (trash.empty()) return {};
  return {trash};
}

// Nothing in the Trash is an item or a media entry: its size is in the disk
// figures, and emptying it is the user's own business.
void leave_out_trash(std::vector<model::Item>& items, std::vector<model::MediaFlag>& media,
                     const std::string& trash) {
  if (trash.empty()) return;
  const std::string folder = utf8::repair(trash);
  std::erase_if(items, [&folder](const model::Item& item) {
    return item.path && path_text::at_or_below(*item.path, folder);
  });
  std::erase_if(media, [&folder](const model::MediaFlag& flag) {
    return path_text::at_or_below(flag.path, folder);
  });
}

}  // namespace

void remove_nested_and_duplicates(std::vector<model::Item>& items) {
  std::vector<std::string> paths;
  for (const model::Item& item : items) {
    if (item.path) paths.push_back(*item.path);
  }
  std::sort(paths.begin(), paths.end());
  // Sorted by bytes, a path's descendants follow it, interleaved only with
  // siblings that share its text as a prefix ("/a/b-c" after "/a/b").
  std::unordered_set<std::string> nested;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& p = paths[i];
    for (std::size_t j = i + 1; j < paths.size(); ++j) {
      const std::string& q = paths[j];
      if (!q.starts_with(p)) break;
      if (path_text::below(q, p)) nested.insert(q);
    }
  }
  std::unordered_set<std::string> seen_ids;
  std::erase_if(items, [&](const model::Item& item) {
    if (item.path && nested.count(*item.path) != 0) return true;
    return !seen_ids.insert(item.id).second;
  });
}

namespace {

// The removal rules' reason for a path behind a link (remove::kBehindLink).
constexpr std::string_view kBehindLink = "It is reached through a symbolic link";

// Whether a folder on the way to `path` below `home` is a symbolic link: the
// folder that holds it does not really lie where its text says. A final link
// is fine (it is removed as a link). False when that folder cannot be resolved.
bool behind_link(const std::string& home, const std::string& real_home, const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || !under(path, home)) return false;
  const std::string parent = path.substr(0, slash);
  if (parent.size() <= home.size()) return false;
  const auto real_parent = fsx::real_path(parent);
  if (!real_parent) return false;
  const std::string base = real_home == "/" ? std::string() : real_home;
  return *real_parent != base + parent.substr(home.size());
}

}  // namespace

void show_linked_on_map(std::vector<model::Item>& items, const std::string& home) {
  const auto real_home = fsx::real_path(home);
  if (!real_home) return;
  for (model::Item& item : items) {
    const bool offered = item.lane == model::Lane::Planned || item.lane == model::Lane::Suggestion;
    if (!offered || !item.path || !behind_link(home, *real_home, *item.path)) continue;
    item.lane = model::Lane::Map;
    item.why = item.why.empty() ? std::string(kBehindLink)
                                : std::string(kBehindLink) + " \u00b7 " + item.why;
  }
}

walk::PathSet keep_set(const places::Catalog& catalog, const access::Access& access,
                       const std::string& home, const std::string& trash_files, fsx::Fs& fs) {
  walk::PathSet keep;
  for (const places::Place& place : catalog.place) {
    const auto star = place.path.find('*');
    if (star != std::string::npos) {
      if (!access.may_touch(places::expand(place.path.substr(0, star)))) continue;
      for (std::string& p : places::expand_glob(place.path)) keep.insert(std::move(p));
      continue;
    }
    const std::string e = places::expand(place.path);
    if (!access.may_touch(e)) continue;
    keep.insert(e);
    if (place.each) {
      for (std::string& p : folders_at_depth(e, *place.each, fs)) keep.insert(std::move(p));
    }
    if (place.keep_newest) {
      for (std::string& p : folders_at_depth(e, place.version_depth.value_or(1), fs)) {
        keep.insert(std::move(p));
      }
    }
  }
  // The Node versions are judged whatever the access says: nvm's folder lies
  // in no access area.
  for (std::string& p : folders_at_depth(node_versions_folder(home), 1, fs)) {
    keep.insert(std::move(p));
  }
  if (!trash_files.empty()) keep.insert(trash_files);
  return keep;
}

namespace {

// The path by which the walk, going down from `home` without following links,
// reaches `folder`, when that differs from the folder's own text: a link on
// the way to it (~/.local/share linked into a dotfiles folder) or ".." in it.
std::optional<std::string> as_walked_from(const std::string& home, const std::string& folder) {
  const auto real_home = fsx::real_path(home);
  const auto real_folder = fsx::real_path(folder);
  if (!real_home || !real_folder) return std::nullopt;
  const std::string base = *real_home == "/" ? std::string() : *real_home;
  if (real_folder->size() <= base.size() + 1 || real_folder->compare(0, base.size(), base) != 0 ||
      (*real_folder)[base.size()] != '/') {
    return std::nullopt;
  }
  return join(home, real_folder->substr(base.size() + 1));
}

}  // namespace

walk::PathSet skip_set(const access::Access& access, const std::string& staging_folder,
                       const std::string& home) {
  walk::PathSet skip;
  for (const std::string& p : access.skip()) skip.insert(p);
  if (!staging_folder.empty()) {
    skip.insert(staging_folder);
    if (auto walked = as_walked_from(home, staging_folder)) skip.insert(std::move(*walked));
  }
  return skip;
}

model::Scan run(const access::Access& access, const ScanProgressFn& progress,
                const Options& options) {
  const auto started = std::chrono::steady_clock::now();
  fsx::Fs& fs = options.fs != nullptr ? *options.fs : fsx::Fs::real();
  auto now = [&options]() -> std::int64_t {
    return options.now_seconds ? options.now_seconds() : probe::now();
  };
  auto report = [&progress](const std::string& message, float fraction) {
    if (progress) progress(message, fraction);
  };

  const std::string& home = options.home;
  // Asked while the catalog is read and the walk runs: each answer is a child
  // process to wait for (the Docker daemon sums its layers first), and none of
  // them needs the walk.
  std::future<ToolAnswers> tool_answers = std::async(std::launch::async, [&tools = options.tools] {
    ToolAnswers a;
    a.runtimes = probe::sim_runtimes(tools);
    a.unavailable_devices = probe::unavailable_sim_bytes(tools);
    a.docker = probe::docker_usage(tools);
    return a;
  });

  // What runs where, asked beside the walk, so it costs the scan no time.
  // The scan's own children (git, the tools above) are left out by lsof's
  // probe whenever it runs.
  std::future<std::set<std::string>> running = std::async(
      std::launch::async, [&tools = options.tools] { return probe::process_cwds(tools); });

  const places::Catalog catalog = places::Catalog::load();
  // The volume that holds the user's data is the one of the home folder.
  const std::string volume = home.empty() ? std::string("/") : home;
  const auto space = fsx::disk_space(volume);
  const std::uint64_t available = space ? space->first : 0;
  const std::uint64_t total = space ? space->second : 0;
  const std::uint64_t used = total > available ? total - available : 0;
  const std::string trash_files = trash_files_of(options.trash);

  walk::PathSet keep = keep_set(catalog, access, home, trash_files, fs);
  report("Scanning your home folder", 0.0f);
  walk::PathSet skip = skip_set(access, options.staging_folder, home);
  const double divisor = progress_divisor(used);

  // git is asked about a project while the walk goes on: whether it tracks a
  // generic folder as soon as the walk finds it, the rest once the walk has
  // measured a folder large enough to become an item.
  GitAsker git(options.tools, home);
  const walk::Walk walked = walk::walk_with(
      home, std::move(keep), std::move(skip),
      [&](const std::string& folder, std::uint64_t measured) {
        const WalkReport r = walk_report(home, folder, measured, divisor);
        report(utf8::repair(r.message), r.fraction);
      },
      fs, [&git](const walk::Candidate& c, bool root_is_repo) { git.found(c, root_is_repo); },
      [&git](const std::string& path, std::uint64_t alloc) { git.measured(path, alloc); },
      trash_whole(options.trash));
  git.walk_ended();

  std::vector<model::Item> items;
  std::vector<model::MediaFlag> media;
  const std::int64_t judged_at = now();

  report("Checking known places", 0.86f);
  PassContext ctx{items, walked, access, judged_at, &fs};
  places_items(ctx, catalog.place);

  report("Reading when models were last used", 0.88f);
  refine_places_items(ctx, catalog);

  report("Checking projects", 0.90f);
  append_projects(items, walked, home, git, running.get(), progress, judged_at, fs);
  git.finish();  // every answer an item reads is in

  report("Checking Docker and Node", 0.94f);
  ToolAnswers answers = tool_answers.get();
  append(items, runtime_items(answers.runtimes, judged_at));
  const auto [devices, device_bytes] = answers.unavailable_devices;
  if (auto item = unavailable_devices_item(devices, device_bytes)) items.push_back(std::move(*item));
  append(items, docker_items(answers.docker));
  append(items, node_items(node_versions_folder(home), probe::nvm_default(home),
                           walked.node_versions, walked, judged_at, fs));
  append(items, steam_items(steam_folder(home), walked, judged_at, fs));
  append(items, library_items(home, walked, judged_at, fs));

  report("Measuring large files", 0.97f);
  std::vector<BigFileFacts> facts(walked.big_files.size());
  tbb::parallel_for(std::size_t{0}, facts.size(), [&](std::size_t i) {
    facts[i].file = walked.big_files[i];
    facts[i].content_types = probe::content_types(walked.big_files[i].path);
    facts[i].source = probe::where_from(walked.big_files[i].path);
  });
  judge_big_files(home, facts, judged_at, items, media);

  report("Done", 1.0f);

  leave_out_trash(items, media, options.trash);
  remove_nested_and_duplicates(items);
  // Removal refuses a path behind a link below the home folder; such an item
  // is shown, never offered, rather than offered forever and never removed.
  show_linked_on_map(items, home);
  std::stable_sort(items.begin(), items.end(),
                   [](const model::Item& a, const model::Item& b) { return a.frees > b.frees; });
  std::stable_sort(media.begin(), media.end(), [](const model::MediaFlag& a,
                                                  const model::MediaFlag& b) {
    return a.bytes > b.bytes;
  });

  model::Scan scan;
  scan.areas = areas(items, walked.nodes, walked.total, used, access);

  // The Trash is measured like any folder the scan needs (it is in the keep
  // set); a Trash the system refused to list, or one in a folder the user did
  // not allow, has no size.
  if (!trash_files.empty() && access.may_touch(trash_files)) {
    const bool denied = std::find(walked.denied.begin(), walked.denied.end(), trash_files) !=
                        walked.denied.end();
    if (!denied) scan.disk.trash = size_of(walked, trash_files, fs).alloc;
  }
  for (const std::string& d : walked.denied) scan.denied.push_back(utf8::repair(d));
  // Linux has no system permission to probe: Full Disk Access is Quorvane's
  // own grant, as the caller read it for this scan.
  scan.full_disk_access = access.full_disk_access;

  scan.at = now();
  const auto took = std::chrono::steady_clock::now() - started;
  scan.took_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  // Asked only after the duration is taken: its time limit is not the scan's.
  scan.disk.snapshots = probe::local_snapshots();
  scan.disk.total = total;
  scan.disk.free = available;
  scan.items = std::move(items);
  scan.media = std::move(media);
  return scan;
}

}  // namespace qv::scan
