// Project judging: which build-output folders count, what git says about
// their projects, whether something runs there, and the items that follow.
#include <algorithm>
#include <future>
#include <unordered_set>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>

#include "scan_internal.h"
#include "utf8.h"

namespace qv::scan {
namespace {

// `path` relative to `root` (the whole path when it does not lie below it).
std::string relative_to(const std::string& path, const std::string& root) {
  if (!under(path, root) || path.size() == root.size()) return path;
  std::string_view rest(path);
  rest.remove_prefix(root.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}

bool is_repo_root(const walk::Walk& walk, const std::optional<std::string>& root) {
  if (!root) return false;
  const auto it = walk.units.find(*root);
  return it != walk.units.end() && it->second == walk::UnitKind::RepoRoot;
}

// Build output that belongs to installed software, not to a project: the
// lib/node_modules of a Node installation (it holds bin/node) or of npm's
// global prefix (a bin folder beside lib, and lib itself no package),
// nvm's versions, global packages, editors' servers and extensions. Clearing
// it would break the installed program, and no project's install puts it back.
bool installed_software(const std::string& home, const walk::Candidate& c) {
  if (inside_installed_software(home, c.path)) return true;
  if (auto install = node_installation_of(c.path)) {
    if (fsx::exists(join(*install, "bin/node"))) return true;
    return fsx::exists(join(*install, "bin")) && !fsx::exists(join(*install, "lib/package.json"));
  }
  return false;
}

// What git says about each of `roots` that is a repository root, asked in
// parallel; none for the others.
std::vector<std::optional<probe::GitInfo>> git_answers(const walk::Walk& walk,
                                                       const std::vector<std::string>& roots,
                                                       const probe::Tools& tools) {
  std::vector<std::optional<probe::GitInfo>> answers(roots.size());
  tbb::parallel_for(std::size_t{0}, roots.size(), [&](std::size_t i) {
    if (is_repo_root(walk, roots[i])) answers[i] = probe::git_info(tools, roots[i]);
  });
  return answers;
}

model::Replace replace_at(std::uint8_t position) {
  switch (position) {
    case 0:
      return model::Replace::Free;
    case 1:
      return model::Replace::Rebuild;
    case 2:
      return model::Replace::Download;
    default:
      return model::Replace::Gone;
  }
}

}  // namespace

std::vector<walk::Candidate> kept_candidates(
    const walk::Walk& walk, const std::string& home,
    const std::function<bool(const std::string&, const std::string&)>& tracks) {
  const std::vector<walk::Candidate>& all = walk.candidates;
  std::vector<char> keep(all.size(), 0);
  tbb::parallel_for(std::size_t{0}, all.size(), [&](std::size_t i) {
    const walk::Candidate& c = all[i];
    if (installed_software(home, c)) return;
    if (!c.generic) {
      keep[i] = 1;
      return;
    }
    // A generic name counts only on git's word that nothing there is tracked.
    if (!is_repo_root(walk, c.root)) return;
    keep[i] = tracks(*c.root, relative_to(c.path, *c.root)) ? 0 : 1;
  });
  std::vector<walk::Candidate> out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (keep[i]) out.push_back(all[i]);
  }
  return out;
}

std::vector<std::string> candidate_roots(const std::vector<walk::Candidate>& kept) {
  std::vector<std::string> roots;
  std::unordered_set<std::string> seen;
  for (const walk::Candidate& c : kept) {
    if (c.root && seen.insert(*c.root).second) roots.push_back(*c.root);
  }
  return roots;
}

std::vector<model::Item> project_items(const std::vector<walk::Candidate>& kept,
                                       const walk::Walk& walk,
                                       const std::map<std::string, probe::GitInfo>& git,
                                       const std::set<std::string>& process_cwds,
                                       std::int64_t now, fsx::Fs& fs) {
  std::vector<model::Item> items;
  for (const walk::Candidate& c : kept) {
    const Size size = size_of(walk, c.path, fs);
    if (size.alloc < kItemFloorBytes) continue;

    const probe::GitInfo* info = nullptr;
    if (c.root) {
      if (auto it = git.find(*c.root); it != git.end()) info = &it->second;
    }

    std::int64_t activity = 0;
    if (c.root) {
      if (auto it = walk.nodes.find(*c.root); it != walk.nodes.end()) {
        activity = it->second.newest_content;
      }
    }
    if (info) activity = std::max({activity, info->head_touched, info->last_commit});
    if (activity <= 0) activity = size.newest;
    const double idle = activity > 0 ? idle_days(activity, now) : 0.0;

    const bool in_use =
        c.root && std::any_of(process_cwds.begin(), process_cwds.end(),
                              [&](const std::string& cwd) { return under(cwd, *c.root); });

    std::string project = "Project";
    if (c.root && !last_component(*c.root).empty()) {
      project = utf8::repair(last_component(*c.root));
    }

    std::vector<std::string> parts{idle_text(idle)};
    std::vector<std::string> flags;
    if (info && info->uncommitted) {
      const std::uint64_t n = *info->uncommitted;
      if (n > 0) {
        flags.push_back(fmt::format("uncommitted:{}", n));
        parts.push_back(fmt::format("{} uncommitted changes in the project", n));
      } else {
        parts.push_back("nothing uncommitted");
      }
    }
    if (info && info->unpushed && *info->unpushed > 0) {
      flags.push_back(fmt::format("unpushed:{}", *info->unpushed));
    }

    const model::Replace replace = replace_at(c.replace);
    model::Lane lane;
    if (c.note) {
      lane = model::Lane::Map;
    } else if (idle < 7.0 || in_use) {
      lane = model::Lane::Active;
    } else if (idle >= 14.0 || replace == model::Replace::Free) {
      lane = model::Lane::Planned;
    } else {
      lane = model::Lane::Map;
    }
    if (c.name == "node_modules" && lane == model::Lane::Planned && !c.lockfile) {
      flags.push_back("no-lockfile");
      parts.push_back("no lockfile, so a reinstall may pick different versions");
      lane = model::Lane::Suggestion;
    }
    if (in_use) parts.front() = "Something is running in this project";

    model::Item item;
    item.id = utf8::repair(c.path);
    item.path = item.id;
    item.label = fmt::format("{} {}", project, build_output_words(c.name));
    item.kind = "build-output";
    item.replace = replace;
    item.back = c.note ? c.back : "Comes back with " + c.back;
    item.bytes = size.alloc;
    item.frees = size.private_bytes;
    item.idle_days = idle;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) item.why += " \u00b7 ";
      item.why += parts[i];
    }
    item.lane = lane;
    item.command = rm_command(item.id);
    item.flags = std::move(flags);
    if (c.root) item.project = utf8::repair(*c.root);
    item.waiting = false;
    item.how = model::How::None;
    items.push_back(std::move(item));
  }
  return items;
}

void append_projects(std::vector<model::Item>& items, const walk::Walk& walk,
                     const std::string& home, const probe::Tools& tools,
                     const std::set<std::string>& cwds, const ScanProgressFn& progress,
                     std::int64_t now, fsx::Fs& fs) {
  // A root of a candidate that counts whatever git tracks is asked about while
  // git answers for the generic names; roots that only a generic name brings
  // in are asked about afterwards. Every root is asked once, as before.
  std::vector<std::string> early;
  {
    std::unordered_set<std::string> seen;
    for (const walk::Candidate& c : walk.candidates) {
      if (c.generic || !c.root || installed_software(home, c)) continue;
      if (seen.insert(*c.root).second) early.push_back(*c.root);
    }
  }
  std::vector<std::optional<probe::GitInfo>> early_answers;
  tbb::task_group asking;
  asking.run([&] { early_answers = git_answers(walk, early, tools); });
  auto kept = kept_candidates(walk, home, [&](const std::string& root, const std::string& rel) {
    return probe::git_tracks(tools, root, rel);
  });
  // The walk finds candidates in whatever order its threads reach them; by
  // path, items of equal size keep one order from scan to scan.
  std::sort(kept.begin(), kept.end(),
            [](const walk::Candidate& a, const walk::Candidate& b) { return a.path < b.path; });
  asking.wait();
  if (progress) progress(fmt::format("Asking git about {} build folders", kept.size()), 0.91f);

  const std::vector<std::string> roots = candidate_roots(kept);
  std::map<std::string, std::optional<probe::GitInfo>> answered;
  for (std::size_t i = 0; i < early.size(); ++i) answered.emplace(early[i], early_answers[i]);
  std::vector<std::string> late;
  for (const std::string& root : roots) {
    if (answered.count(root) == 0) late.push_back(root);
  }
  std::vector<std::optional<probe::GitInfo>> late_answers = git_answers(walk, late, tools);
  for (std::size_t i = 0; i < late.size(); ++i) answered.emplace(late[i], late_answers[i]);

  std::map<std::string, probe::GitInfo> git;
  for (const std::string& root : roots) {
    if (const auto& answer = answered.at(root)) git.emplace(root, *answer);
  }
  if (progress) {
    progress(fmt::format("Asked git about {} projects; checking what's running", roots.size()),
             0.91f);
  }

  auto found = project_items(kept, walk, git, cwds, now, fs);
  items.insert(items.end(), std::make_move_iterator(found.begin()),
               std::make_move_iterator(found.end()));
}

}  // namespace qv::scan
