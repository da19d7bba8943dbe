// What the pages see: the view model the engine composes on every request,
// the pieces it is made of, the notes of the background loop, the payloads of
// the page events, and the JSON text of each.
//
// Every record here is a plain value, computed afresh and never stored. The
// helpers that compute a piece (growth, map_data, thin_series, days_to_full,
// year_start) are pure or take the locked store, so tests can reach them
// without a whole engine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine.h"
#include "model.h"
#include "store.h"

namespace qv::engine {

// --- Growth ---

// One item of the last scan that grew by at least 100,000,000 bytes since an
// earlier saved scan.
struct Growth {
  std::string id;
  std::string label;
  std::int64_t delta = 0;  // bytes it grew by

  bool operator==(const Growth&) const = default;
};

// The largest growths (at most 3, largest first) and the total of all of them.
struct GrowthSince {
  std::vector<Growth> top;
  std::uint64_t total = 0;  // the sum of every growth, not only of `top`
};

// The growth of `items` (the last scan's) against the item sizes the store
// saved with the newest scan at or before `since`. No saved sizes, or a
// failing read, give nothing and 0. An item missing from the saved sizes grew
// by its whole size. Equal growths keep the scan's order. Never fails.
// Requires: the store lock is held (it is `db`).
GrowthSince growth(LockedStore& db, std::span<const model::Item> items, std::int64_t since);

// --- The disk map ---

// One share of a class: a plan item, or one of the disk's areas.
struct MapSlice {
  std::optional<std::string> id;  // the item's id or the area's path; none for an area without one
  std::string label;
  std::uint64_t bytes = 0;
  std::optional<model::Lane> lane;  // none for the disk's areas

  bool operator==(const MapSlice&) const = default;
};

// One replace class of the map.
struct MapClass {
  model::Replace replace = model::Replace::Free;
  std::string label;               // "Free", "Rebuild", "Download", "Yours alone"
  std::uint64_t bytes = 0;         // the sum of the children's bytes
  std::vector<MapSlice> children;  // largest first; equal sizes keep their order

  bool operator==(const MapClass&) const = default;
};

struct MapData {
  std::uint64_t used = 0;         // total - free of the disk, 0 when free exceeds total
  std::vector<MapClass> classes;  // always four, in the order of model::Replace

  bool operator==(const MapData&) const = default;
};

// The map of the plan items (in plan order, any lane) measured by their
// `bytes`: items of 0 bytes and the Docker items ("docker:" ids) are left
// out, and the class "gone" also holds one slice per area, whatever its size.
MapData map_data(std::span<const model::Item> plan, std::span<const model::Area> areas,
                 const model::DiskInfo& disk);

// --- History ---

// One free-space reading of the chart.
struct SeriesPoint {
  std::int64_t at = 0;  // Unix seconds
  std::uint64_t free = 0;

  bool operator==(const SeriesPoint&) const = default;
};

struct History {
  std::vector<SeriesPoint> series;          // oldest first, at most 121 points
  std::vector<store::HistoryEvent> events;  // newest first
  std::uint64_t grew_month = 0;             // the growth total of the last 30 days
};

// The chart's points out of the snapshots (oldest first): all of them up to
// 120; beyond that 120 evenly spaced ones from the oldest on, then the newest.
// A negative stored free figure reads as 0.
std::vector<SeriesPoint> thin_series(std::span<const store::SnapshotPoint> points);

// The start of the year that holds `now`, in Unix seconds, with years of
// 365.2425 days since 1970 (so it falls near, not on, 1 January).
std::int64_t year_start(std::int64_t now);

// The ids of a setting that keeps them one per line ("seen_plan",
// "notified_plan"): the text split at each line feed. The empty text gives
// one empty line.
std::unordered_set<std::string> id_lines(std::string_view text);

// --- The view ---

// Everything the pages show, in the order of its JSON keys.
struct View {
  bool welcomed = false;                     // "welcomed" has a value
  std::string version{kVersion};             // this build's version
  bool notice_due = true;                    // "notice_agreed" is not exactly this version
  std::optional<std::string> update_latest;  // "update_latest" when newer than this build
  AccessView access;
  std::int64_t scanned_at = 0;  // the last scan's time, 0 without one
  std::uint64_t took_ms = 0;
  bool scanning = false;
  std::string progress;           // the running scan's text
  float progress_done = 0;        // 0 to 1
  bool full_disk_access = false;  // the last scan's
  model::DiskInfo disk;           // live total and free when known; the scan's trash and snapshots
  Section ready;
  Section your_call;
  Section waiting;
  std::uint64_t after_plan_free = 0;  // free + ready + your call
  std::vector<Growth> grew_today;     // at most 3
  std::uint64_t grew_today_total = 0;
  std::uint64_t cleared_year = 0;  // since the start of the calendar year (UTC)
  std::uint64_t cleared_all = 0;
  MapData map;
  History history;
  std::vector<model::MediaFlag> media;
  std::vector<model::Item> kept;
  bool has_new = false;  // ready or your call holds an id not in "seen_plan"
  Settings settings;
  // Where this user's files and our own lie, so the pages write "~" for the
  // real home folder and name the real data folder in the privacy text.
  std::string home;
  std::string data_folder;
};

// --- Notes ---

// One notification text. Never stored, never written as JSON.
struct Note {
  std::string title;
  std::string body;  // may be empty

  bool operator==(const Note&) const = default;
};

// Days until the free space reaches 0 at the slope of a least-squares line
// through the points, counted from the last point's free space. Present only
// with at least 3 points spanning at least 3 days whose free space shrinks.
std::optional<double> days_to_full(std::span<const store::SnapshotPoint> points);

// --- Payloads filled by the shell ---

// The reply of the update check.
struct UpdateInfo {
  std::string current;  // this program's version
  std::string latest;   // the version the manifest names
  bool newer = false;   // latest is newer than current
};

// The page events around one removal ("clean-line", "clean-freed"; the
// outcome is "clean-done"): records of model, written by model's to_json.
using model::CleanFreed;
using model::CleanLine;
using model::to_json;

// --- JSON ---
//
// The pages' JSON text of each record: compact, every key always present in
// its fixed order, null for absent values, texts as valid UTF-8 with control
// characters escaped, non-finite numbers as null. Never fails.

std::string to_json(const View& view);
std::string to_json(const UpdateInfo& info);

// The JSON text of a view with where its live values lie in it, so they can
// be written afresh without writing the rest again.
struct ViewText {
  std::string text;  // to_json(view)
  // [begin, end) of each live value in `text`, in the order they appear:
  // access, scanning, progress, progressDone, disk, afterPlanFree, map.used.
  std::array<std::pair<std::size_t, std::size_t>, 7> live{};
};
ViewText to_view_text(const View& view);

// The texts of a view's largest members, as to_view_text writes them: its
// three sections, its map and its kept items. The view's other members do
// not enter them, so they can be written while those are still being read.
struct ViewParts {
  std::string ready;
  std::string your_call;
  std::string waiting;
  std::string map;
  std::string kept;
};
// Writes the five side by side on the cores that are free. They are a copy
// of most of the text, held until it is assembled: worth it for a view
// built while other work runs, not for a large one (to_view_text(view)
// writes it in one pass, its large members side by side).
ViewParts write_parts(const View& view);
// to_view_text(view), with `parts` written by write_parts from a view whose
// sections, map and kept items are `view`'s.
ViewText to_view_text(const View& view, ViewParts parts);
// `kept`'s text with the live values of `live` in place of its own: equal to
// to_json of the view `kept` was made of with those values put in.
std::string with_live(const ViewText& kept, const View& live);

}  // namespace qv::engine
