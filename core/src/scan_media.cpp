// The user's own data, shown and never offered: the Photos and Music
// libraries, large media files with a guess of what they are; old installers,
// which are offered; and the areas of the disk for the map.
#include <algorithm>

#include <fmt/format.h>

#include "scan_internal.h"
#include "utf8.h"

namespace qv::scan {
namespace {

// Drops every trailing slash but keeps a lone "/", so "/home/a//" gives "/home/a" and "/" stays as
// it is.
std::string without_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

// The text before the last slash: "/a/b" gives "/a", "/a" gives "/", and a path without a slash
// gives an empty view. The view points into `path`, so it must not outlive it.
std::string_view parent_view(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

// Lane Map with Replace::Gone and no command set: the library appears with its size, but nothing
// here plans or suggests its removal.
model::Item library_item(const std::string& path, std::string label, std::string back,
                         std::string why, const Size& size, std::int64_t now) {
  model::Item item;
  item.id = utf8::repair(path);
  item.path = item.id;
  item.label = std::move(label);
  item.kind = "libraries";
  item.replace = model::Replace::Gone;
  item.back = std::move(back);
  item.bytes = size.alloc;
  item.frees = size.private_bytes;
  // A time of 0 means unknown; idle_days then stays unset rather than counting from 1970.
  if (size.newest > 0) item.idle_days = idle_days(size.newest, now);
  item.why = std::move(why);
  item.lane = model::Lane::Map;
  item.how = model::How::None;
  return item;
}

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: an empty text is found at every position and the loop would not
// end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::vector<model::Item> library_items(const std::string& home, const walk::Walk& walk,
                                       std::int64_t now, fsx::Fs& fs) {
  const std::string pictures = join(without_trailing_slashes(home), "Pictures");
  std::vector<std::string> photos;
  for (const auto& [path, node] : walk.nodes) {
    // The whole parent path must match, so only libraries directly inside Pictures count, not
    // those in its subfolders.
    if (parent_view(path) != pictures) continue;
    const std::string_view name = last_component(path);
    const auto dot = name.rfind('.');
    // A leading dot is not an extension: ".photoslibrary" has no name before it and would give an
    // empty label.
    if (dot == std::string_view::npos || dot == 0) continue;
    if (name.substr(dot + 1) != "photoslibrary") continue;
    photos.push_back(path);
  }
  // The map's order is not fixed; sorting makes every scan list them alike.
  std::sort(photos.begin(), photos.end());

  std::vector<model::Item> items;
  for (const std::string& path : photos) {
    const Size size = size_of(walk, path, fs);
    if (size.alloc < kItemFloorBytes) continue;
    const std::string_view name = last_component(path);
    // The dot is certain to exist, since only names with one were collected: "Trips.photoslibrary"
    // gives "Trips".
    std::string label = utf8::repair(name.substr(0, name.rfind('.')));
    if (label == "Photos Library") label = "Photos library";
    items.push_back(library_item(
        path, std::move(label), "Your own photos and videos",
        "If you use iCloud Photos, Optimize Mac Storage in Photos settings keeps smaller copies "
        "here",
        size, now));
  }
  const std::string music = join(without_trailing_slashes(home), "Music/Music");
  // Looked up first because size_of would otherwise measure a folder the walk did not record.
  if (walk.nodes.count(music) != 0) {
    const Size size = size_of(walk, music, fs);
    if (size.alloc >= kItemFloorBytes) {
      items.push_back(library_item(music, "Music library",
                                   "Your own music and anything you added to it",
                                   "Downloaded Apple Music songs can be removed in the Music app",
                                   size, now));
    }
  }
  return items;
}

void judge_big_files(const std::string& home, const std::vector<BigFileFacts>& files,
                     std::int64_t now, std::vector<model::Item>& items,
                     std::vector<model::MediaFlag>& media) {
  const std::string base = without_trailing_slashes(home);
  const std::string downloads = join(base, "Downloads");
  const std::string movies = join(base, "Movies");
  const std::string projects = join(base, "projects");
  for (const BigFileFacts& f : files) {
    const std::string path = utf8::repair(f.file.path);
    const std::string name = utf8::repair(last_component(f.file.path));
    const std::string ext = lower_extension(name);
    // An unknown time counts as 0 days, so a downloadable installer without one lands in Active
    // below and is not suggested.
    const double idle = f.file.mtime > 0 ? idle_days(f.file.mtime, now) : 0.0;
    // Either sign is enough, and media is decided first: a file whose content type says media
    // never becomes an installer item, whatever its extension.
    const bool is_media = media_content_type(f.content_types) || media_extension(ext);

    if (!is_media) {
      if (!installer_extension(ext, under(f.file.path, downloads))) continue;
      model::Item item;
      item.id = path;
      item.path = path;
      item.label = name;
      item.kind = "installers";
      item.bytes = f.file.alloc;
      item.frees = f.file.alloc;
      item.idle_days = idle;
      item.why = replace_all(idle_text(idle), "Idle", "Downloaded");
      // A known source means the file can be fetched again, so it is suggested from 30 days on
      // (29.9 is still Active). Without one this may be the only copy, so it stays on the map at
      // any age.
      if (f.source) {
        item.back = fmt::format("Download it again from {}", source_host(*f.source));
        item.replace = model::Replace::Download;
        item.lane = idle < 30.0 ? model::Lane::Active : model::Lane::Suggestion;
      } else {
        item.back = "No record of where it came from";
        item.replace = model::Replace::Gone;
        item.lane = model::Lane::Map;
      }
      item.command = rm_command(path);
      item.how = model::How::None;
      items.push_back(std::move(item));
      continue;
    }

    const MediaGuess g = media_guess(name, path, under(f.file.path, projects),
                                     under(f.file.path, movies), f.source.has_value());
    media.push_back({path, f.file.alloc, std::string(g.guess), std::string(g.why)});
  }
}

// Each item's bytes are subtracted from the top-level folder that holds it, so items must not lie
// inside one another, or their bytes would be subtracted twice.
std::vector<model::Area> areas(const std::vector<model::Item>& items,
                               const walk::NodeMap& nodes,
                               const walk::Totals& total, std::uint64_t used_bytes,
                               const access::Access& access) {
  std::vector<std::pair<std::string_view, std::uint64_t>> covered;
  for (const model::Item& item : items) {
    // Items without a path belong to no folder and are left out of the sums.
    if (item.path) covered.emplace_back(*item.path, item.bytes);
  }

  std::vector<model::Area> out;
  std::uint64_t item_bytes = 0;
  for (const auto& [path, node] : nodes) {
    if (node.depth != 1) continue;
    const std::string p = utf8::repair(path);
    std::uint64_t sum = 0;
    for (const auto& [item_path, bytes] : covered) {
      if (under(item_path, p)) sum += bytes;
    }
    // The sizes are unsigned: items that add up to more than their folder must give 0, not wrap
    // around to a huge area.
    const std::uint64_t rest = node.alloc > sum ? node.alloc - sum : 0;
    // Added for folders below the floor too. A folder of 300 MB with 100 MB of items gets no area:
    // the 100 MB count as accounted for, and the other 200 MB fall into the rest of the home
    // folder.
    item_bytes += sum;
    if (rest >= kAreaFloorBytes) {
      out.push_back({std::string(last_component(p)), p, rest});
    }
  }
  // The nodes map has no order; sorting by path first makes equal sizes come
  // out alike on every run.
  std::sort(out.begin(), out.end(),
            [](const model::Area& a, const model::Area& b) { return *a.path < *b.path; });
  std::stable_sort(out.begin(), out.end(),
                   [](const model::Area& a, const model::Area& b) { return a.bytes > b.bytes; });

  const std::uint64_t home_bytes = total.alloc;
  std::uint64_t accounted = item_bytes;
  for (const model::Area& a : out) accounted += a.bytes;
  // Areas without a path may be added only from here on, because the sort above dereferences every
  // path.
  if (home_bytes > accounted) {
    out.push_back({"Other files in your home folder", std::nullopt, home_bytes - accounted});
  }
  // When the disk's used bytes do not exceed the home folder's, the outside area is left out,
  // which also keeps the subtraction from wrapping.
  if (used_bytes > home_bytes) {
    out.push_back({access.full_disk_access ? "Apps, the system, and other users"
                                           : "Apps, the system, and folders Quorvane can't open",
                   std::nullopt, used_bytes - home_bytes});
  }
  return out;
}

}  // namespace qv::scan
