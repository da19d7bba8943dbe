// The whole scan: one walk of the home folder turned into a model::Scan.
//
// scan::run walks the home folder once, turns the catalog's known places, the
// build output of idle projects, the tools' leftovers (simulator runtimes and
// devices, Docker, Node versions, games), the Photos and Music libraries and
// old installers into items, flags large personal media (never offered),
// splits the disk into areas for the map, and returns the scan. It has no
// error result: whatever cannot be read or asked contributes nothing.
//
// Every outside program runs through the probe module with the programs named
// in Options::tools, and every listing goes through Options::fs, so tests put
// fakes in their place. The staging folder and the Trash come from the caller,
// which computes them from the environment in one place.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "access.h"
#include "fsx.h"
#include "model.h"
#include "places.h"
#include "probe.h"
#include "scan_rules.h"
#include "walk.h"

namespace qv::scan {

// Progress of a scan: a message and a fraction from 0 to 1. Called from the
// scan's thread at each phase and from the walk's reporter thread during the
// walk, never both at once; it must be safe to call from any thread.
using ScanProgressFn = std::function<void(const std::string& message, float fraction)>;

// What the scan takes from its surroundings. Plain values.
struct Options {
  // The home folder as places::home gives it ("/" when HOME is unset).
  std::string home = "/";
  // The engine's staging folder (paths::staging_folder_for); never walked,
  // whatever the permissions. Empty: none.
  std::string staging_folder;
  // The home Trash of the freedesktop.org layout (the folder that holds
  // files/ and info/); the size of its files/ is the scan's Trash size. It is
  // measured whole: nothing in it becomes an item or a media entry.
  // Empty: no Trash size.
  std::string trash;
  // The programs the probes run (probe::tools_from_env() for the real ones).
  probe::Tools tools;
  // Every folder listing of the scan and its walk. Not owned.
  fsx::Fs* fs = &fsx::Fs::real();
  // "Now" in whole seconds since 1970; empty: probe::now.
  std::function<std::int64_t()> now_seconds;
};

// Runs the whole scan with the permissions of this scan. Blocks the calling
// thread; takes no lock; never fails.
model::Scan run(const access::Access& access, const ScanProgressFn& progress,
                const Options& options);

// The size of a path for the scan.
struct Size {
  std::uint64_t alloc = 0;
  std::uint64_t private_bytes = 0;
  std::int64_t newest = 0;  // newest modification time; 0 when unknown

  bool operator==(const Size&) const = default;
};

// The walk's figures when it recorded `path` itself; else the path measured now
// (a folder's tree, a regular file's own blocks); zeros for a symbolic link,
// anything else, or a path that cannot be read.
Size size_of(const walk::Walk& walk, const std::string& path, fsx::Fs& fs = fsx::Fs::real());

// The non-hidden folders exactly `depth` levels below `folder`, in listing
// order; symbolic links are never followed. Depth 0 gives [folder], whether or
// not it exists. Folders that cannot be listed contribute nothing.
std::vector<std::string> folders_at_depth(const std::string& folder, std::uint64_t depth,
                                          fsx::Fs& fs = fsx::Fs::real());

// What the known-places pass works with and appends to.
struct PassContext {
  std::vector<model::Item>& items;  // receives the items
  const walk::Walk& walk;           // read only
  const access::Access& access;
  std::int64_t now = 0;
  fsx::Fs* fs = &fsx::Fs::real();  // not owned
};

// An item for `path` of `place`, with the place's kind, replace word, back
// text, lane and command (else the path's deletion line); no idle days, an
// empty why.
model::Item make_item(const places::Place& place, const std::string& path, std::string label,
                      std::uint64_t alloc, std::uint64_t private_bytes);

// Appends one item per qualifying path of the catalog's places, place by place
// in catalog order: plain places, `each` places (one item per child folder),
// `keep_newest` places (older versions) and wildcard places. Places the access
// refuses are neither measured nor offered.
void places_items(PassContext& ctx, const std::vector<places::Place>& places);

// The three follow-up steps over the items of the known-places pass, in this
// order: idle days from use (the largest files, the app and its data), the
// places' idle and required-app rules, and replaced apps.
void refine_places_items(PassContext& ctx, const places::Catalog& catalog);

// The areas of the disk for the map: the top-level folders whose bytes not
// covered by items reach 500,000,000, largest first, then the rest of the home
// folder and the space outside it.
std::vector<model::Area> areas(const std::vector<model::Item>& items,
                               const walk::NodeMap& nodes,
                               const walk::Totals& total, std::uint64_t used_bytes,
                               const access::Access& access);

}  // namespace qv::scan
