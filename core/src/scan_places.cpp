// The known-places pass: the catalog's places turned into items, then refined
// by when their data was last used, by the places' idle and required-app rules
// and by the apps that replaced others.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>

#include "path_text.h"
#include "scan_internal.h"
#include "utf8.h"

namespace qv::scan {
namespace {

model::Replace replace_of(std::string_view word) {
  if (word == "free") return model::Replace::Free;
  if (word == "rebuild") return model::Replace::Rebuild;
  if (word == "download") return model::Replace::Download;
  return model::Replace::Gone;
}

model::Lane lane_of(std::string_view word) {
  if (word == "planned") return model::Lane::Planned;
  if (word == "suggestion") return model::Lane::Suggestion;
  return model::Lane::Map;
}

std::optional<double> idle_from(std::int64_t t, std::int64_t now) {
  if (t <= 0) return std::nullopt;
  return idle_days(t, now);
}

// The path of `entry` relative to `base` as text; empty when it does not lie below.
std::string relative_text(const std::string& entry, const std::string& base) {
  if (!under(entry, base) || entry.size() <= base.size()) return {};
  std::string_view rest(entry);
  rest.remove_prefix(base.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return utf8::repair(rest);
}

std::string parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

constexpr std::string_view kPyenvPlace = "pyenv";

// Whether one of `names` names the installed `version`: the same name, or a
// prefix that pyenv completes to an installed version ("3.12" runs the newest
// 3.12.x; every 3.12.x is kept rather than guessing which one that is).
bool names_version(const std::vector<std::string>& names, std::string_view version) {
  return std::any_of(names.begin(), names.end(), [version](const std::string& name) {
    if (!version.starts_with(name)) return false;
    return version.size() == name.size() || version[name.size()] == '.' ||
           version[name.size()] == '-';
  });
}

void plain_or_each(PassContext& ctx, const places::Place& place) {
  const std::string e = places::expand(place.path);
  if (!ctx.access.may_touch(e) || !fsx::exists(e)) return;

  if (place.each) {
    // pyenv's global version is what `python` runs, and a project's
    // ".python-version" is what runs in that project: never offered, however
    // long they have been idle.
    std::vector<std::string> keep;
    if (place.id == kPyenvPlace) {
      keep = probe::pyenv_global(places::home());
      for (const std::string& text : ctx.walk.python_versions) {
        for (std::string& name : probe::pyenv_names(text)) keep.push_back(std::move(name));
      }
    }
    for (const std::string& entry : folders_at_depth(e, *place.each, *ctx.fs)) {
      if (place.suffix && !utf8::repair(entry).ends_with(*place.suffix)) continue;
      if (!keep.empty() && names_version(keep, last_component(entry))) continue;
      const Size size = size_of(ctx.walk, entry, *ctx.fs);
      if (size.alloc < kItemFloorBytes) continue;
      const std::string name = each_label_name(place.id, relative_text(entry, e), place.suffix);
      model::Item item = make_item(place, entry, fmt::format("{}: {}", place.label, name),
                                   size.alloc, size.private_bytes);
      item.idle_days = idle_from(size.newest, ctx.now);
      ctx.items.push_back(std::move(item));
    }
    return;
  }

  if (place.keep_newest) {
    const std::uint64_t keep = *place.keep_newest;
    struct Version {
      std::string path;
      std::string name;
      std::int64_t time;
    };
    // Groups keep the order in which their first member was listed, so the
    // items come out the same on every run.
    std::vector<std::string> order;
    std::map<std::string, std::vector<Version>> groups;
    for (const std::string& entry : folders_at_depth(e, place.version_depth.value_or(1), *ctx.fs)) {
      Version v{entry, utf8::repair(last_component(entry)), mtime_following(entry)};
      const std::string parent = utf8::repair(parent_of(entry));
      const std::string key =
          place.group_versions ? parent + "/" + version_base(v.name) : parent;
      auto [it, fresh] = groups.try_emplace(key);
      if (fresh) order.push_back(key);
      it->second.push_back(std::move(v));
    }
    for (const std::string& key : order) {
      std::vector<Version>& group = groups[key];
      if (group.size() <= keep) continue;
      std::stable_sort(group.begin(), group.end(),
                       [](const Version& a, const Version& b) { return a.time > b.time; });
      for (std::size_t i = keep; i < group.size(); ++i) {
        const Size size = size_of(ctx.walk, group[i].path, *ctx.fs);
        if (size.alloc < kItemFloorBytes) continue;
        model::Item item = make_item(place, group[i].path,
                                     fmt::format("{}: {}", place.label, group[i].name), size.alloc,
                                     size.private_bytes);
        item.why = fmt::format("An older version; {} newer kept", keep);
        item.flags.push_back("keep-newest");
        item.idle_days = idle_from(group[i].time, ctx.now);
        ctx.items.push_back(std::move(item));
      }
    }
    return;
  }

  const Size size = size_of(ctx.walk, e, *ctx.fs);
  if (size.alloc < kItemFloorBytes) return;
  model::Item item = make_item(place, e, place.label, size.alloc, size.private_bytes);
  if (place.idle || place.app) item.idle_days = idle_from(size.newest, ctx.now);
  ctx.items.push_back(std::move(item));
}

void wildcard(PassContext& ctx, const places::Place& place) {
  const std::string prefix = places::expand(place.path.substr(0, place.path.find('*')));
  if (!ctx.access.may_touch(prefix)) return;
  for (const std::string& p : places::expand_glob(place.path)) {
    const Size size = size_of(ctx.walk, p, *ctx.fs);
    if (size.alloc < kItemFloorBytes) continue;
    const std::string parent_name = utf8::repair(last_component(parent_of(p)));
    model::Item item = make_item(place, p, fmt::format("{} ({})", place.label, parent_name),
                                 size.alloc, size.private_bytes);
    item.idle_days = idle_from(size.newest, ctx.now);
    ctx.items.push_back(std::move(item));
  }
}

// The first place, in catalog order, whose expanded path is the item's path
// or a folder above it. Wildcard places keep their "*" and never match.
const places::Place* place_of(const places::Catalog& catalog,
                              const std::vector<std::string>& expanded, const model::Item& item) {
  if (!item.path) return nullptr;
  for (std::size_t i = 0; i < catalog.place.size(); ++i) {
    if (under(*item.path, expanded[i]) && !expanded[i].empty()) return &catalog.place[i];
  }
  return nullptr;
}

// The newest of the Spotlight answers and the modification times of `paths`;
// none when nothing was found.
std::optional<std::int64_t> best_use(
    const std::vector<std::string>& paths,
    const std::unordered_map<std::string, std::int64_t>& spotlight) {
  std::optional<std::int64_t> best;
  auto raise = [&best](std::int64_t t) { best = best ? std::max(*best, t) : t; };
  for (const std::string& p : paths) {
    if (auto it = spotlight.find(p); it != spotlight.end()) raise(it->second);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) raise(static_cast<std::int64_t>(st.st_mtim.tv_sec));
  }
  return best;
}

// Asks when each existing path was last used, in one parallel batch.
std::unordered_map<std::string, std::int64_t> ask_last_used(const std::vector<std::string>& paths) {
  std::vector<std::optional<std::pair<std::string, std::int64_t>>> answers(paths.size());
  tbb::parallel_for(std::size_t{0}, paths.size(), [&](std::size_t i) {
    if (fsx::exists(paths[i])) answers[i] = probe::last_used(paths[i]);
  });
  std::unordered_map<std::string, std::int64_t> out;
  for (auto& a : answers) {
    if (a) out.emplace(std::move(a->first), a->second);
  }
  return out;
}

// When each idle item was last used. Spotlight's answer on Linux is the
// newest access time among the item's files (relatime moves it at least once a
// day when a file is read; on a noatime mount it is never newer than the
// files' own times), read here for the idle items only, in one parallel pass:
// the walk keeps no access times. The newest modification time among the same
// files stands beside it, so a file written and not read since counts too.
void spotlight_step(PassContext& ctx, const places::Catalog& catalog,
                    const std::vector<std::string>& expanded) {
  struct Probe {
    std::size_t item;
    std::vector<std::string> paths;
    std::optional<std::int64_t> app_data_time;
    walk::Use use;
  };
  std::vector<Probe> probes;
  for (std::size_t i = 0; i < ctx.items.size(); ++i) {
    const places::Place* place = place_of(catalog, expanded, ctx.items[i]);
    if (place == nullptr || !place->idle) continue;
    Probe p{i, {}, std::nullopt, {}};
    if (place->app && !place->each) p.paths.push_back(places::expand(*place->app));
    if (place->app_data && !place->each) {
      const std::string data = places::expand(*place->app_data);
      if (ctx.access.may_touch(data)) {
        if (auto listing = ctx.fs->list_dir(data)) {
          for (const fsx::Entry& entry : *listing) {
            if (entry.name == ".DS_Store") continue;
            p.app_data_time = p.app_data_time ? std::max(*p.app_data_time, entry.mtime) : entry.mtime;
          }
        }
      }
    }
    probes.push_back(std::move(p));
  }
  tbb::parallel_for(std::size_t{0}, probes.size(), [&](std::size_t k) {
    probes[k].use = walk::last_use(*ctx.items[probes[k].item].path, *ctx.fs);
  });

  std::vector<std::string> all;
  for (const Probe& p : probes) all.insert(all.end(), p.paths.begin(), p.paths.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  const auto spotlight = ask_last_used(all);

  for (const Probe& p : probes) {
    std::optional<std::int64_t> best = best_use(p.paths, spotlight);
    auto raise = [&best](std::int64_t t) { best = best ? std::max(*best, t) : t; };
    if (p.use.accessed > 0) raise(p.use.accessed);
    if (p.use.modified > 0) raise(p.use.modified);
    if (p.app_data_time) raise(*p.app_data_time);
    if (best) ctx.items[p.item].idle_days = idle_from(*best, ctx.now);
  }
}

void place_rules(PassContext& ctx, const places::Catalog& catalog,
                 const std::vector<std::string>& expanded) {
  for (model::Item& item : ctx.items) {
    const places::Place* place = place_of(catalog, expanded, item);
    if (place == nullptr) continue;
    if (place->idle) {
      const double x = item.idle_days.value_or(0.0);
      if (*place->idle > x) item.lane = model::Lane::Active;
      item.why = idle_text(x);
    }
    if (place->requires_app) {
      const std::string& name = place->app_name ? *place->app_name : place->label;
      const bool installed =
          std::any_of(place->requires_app->begin(), place->requires_app->end(),
                      [](const std::string& p) { return fsx::exists(places::expand(p)); });
      if (installed) {
        item.lane = model::Lane::Map;
        item.why = fmt::format("{} is installed", name);
      } else {
        item.lane = model::Lane::Suggestion;
        item.flags.push_back("app-removed");
        item.why = fmt::format("{} isn't installed anymore", name);
      }
    }
    if (item.replace == model::Replace::Gone && item.lane == model::Lane::Suggestion) {
      item.lane = model::Lane::Map;
    }
  }
}

// Marks every item at or below `folder` that is idle at least 60 days as left
// behind by the app that `record` names as replaced.
void mark_replaced(PassContext& ctx, const places::Replaced& record, const std::string& folder) {
  for (model::Item& item : ctx.items) {
    if (!item.path || !under(*item.path, folder)) continue;
    if (!item.idle_days || *item.idle_days < 60.0) continue;
    item.lane = model::Lane::Suggestion;
    item.flags.push_back("replaced-app");
    item.why = fmt::format("Untouched since {} while {} is in use",
                           month_year(*item.idle_days, ctx.now), record.new_label);
  }
}

void replaced_step(PassContext& ctx, const places::Catalog& catalog) {
  for (const places::Replaced& record : catalog.replaced) {
    std::vector<std::string> kept;
    for (const std::string& p : record.new_paths) {
      const std::string e = places::expand(p);
      if (ctx.access.may_touch(e) && fsx::exists(e)) kept.push_back(e);
    }
    const std::optional<std::int64_t> best = best_use(kept, ask_last_used(kept));
    if (!best || *best <= 0 || idle_days(*best, ctx.now) > 14.0) continue;

    for (const std::string& old_id : record.old) {
      // The written place and its Linux twins share the id; each is where the
      // replaced app may have left its data.
      for (const places::Place& place : catalog.place) {
        if (place.id != old_id) continue;
        mark_replaced(ctx, record, places::expand(place.path));
      }
    }
  }
}

}  // namespace

std::string join(const std::string& folder, std::string_view name) {
  return path_text::join(folder, name);
}

std::string_view last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::int64_t mtime_following(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

std::vector<std::string> folders_at_depth(const std::string& folder, std::uint64_t depth,
                                          fsx::Fs& fs) {
  std::vector<std::string> current{folder};
  for (std::uint64_t level = 0; level < depth && !current.empty(); ++level) {
    std::vector<std::string> next;
    for (const std::string& f : current) {
      auto listing = fs.list_dir(f);
      if (!listing) continue;
      for (const fsx::Entry& entry : *listing) {
        // A repaired name no longer names the folder on disk; it is skipped.
        if (entry.kind != fsx::Kind::Folder || entry.name_repaired) continue;
        if (entry.name.empty() || entry.name.front() == '.') continue;
        next.push_back(join(f, entry.name));
      }
    }
    current = std::move(next);
  }
  return current;
}

Size size_of(const walk::Walk& walk, const std::string& path, fsx::Fs& fs) {
  if (!walk.nodes.empty()) {
    if (auto it = walk.nodes.find(path); it != walk.nodes.end()) {
      return {it->second.alloc, it->second.private_bytes, it->second.newest};
    }
  }
  const std::optional<walk::Totals> t = walk::measure(path, fs);
  if (!t) return {};
  return {t->alloc, t->private_bytes, t->newest};
}

model::Item make_item(const places::Place& place, const std::string& path, std::string label,
                      std::uint64_t alloc, std::uint64_t private_bytes) {
  model::Item item;
  item.id = utf8::repair(path);
  item.path = item.id;
  item.label = std::move(label);
  item.kind = place.kind;
  item.replace = replace_of(place.replace);
  item.back = place.back;
  item.bytes = alloc;
  item.frees = private_bytes;
  item.lane = lane_of(place.lane);
  item.command = place.command ? *place.command : rm_command(item.id);
  item.how = model::How::None;
  return item;
}

void places_items(PassContext& ctx, const std::vector<places::Place>& places) {
  for (const places::Place& place : places) {
    if (place.path.find('*') != std::string::npos) {
      wildcard(ctx, place);
    } else {
      plain_or_each(ctx, place);
    }
  }
}

void refine_places_items(PassContext& ctx, const places::Catalog& catalog) {
  std::vector<std::string> expanded;
  expanded.reserve(catalog.place.size());
  for (const places::Place& p : catalog.place) expanded.push_back(utf8::repair(places::expand(p.path)));
  spotlight_step(ctx, catalog, expanded);
  place_rules(ctx, catalog, expanded);
  replaced_step(ctx, catalog);
}

}  // namespace qv::scan
