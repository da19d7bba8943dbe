// The view model: everything the pages show, from the last scan, the plan,
// the store and the live disk figures; built again only when one of them
// has changed, with the live part read on every call.

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine.h"
#include "engine_internal.h"
#include "view.h"

namespace qv::engine {
namespace {

// Growth below this is noise: caches breathe by tens of megabytes a day.
constexpr std::int64_t kMinGrowth = 100'000'000;
constexpr std::size_t kTopGrowths = 3;

constexpr std::int64_t kDay_s = 86'400;
constexpr std::int64_t kMonth_s = 2'592'000;         // 30 days
constexpr std::int64_t kEventsWindow_s = 7'776'000;  // 90 days

// The chart draws at most this many evenly spaced points plus the newest one.
constexpr std::size_t kSeriesSteps = 120;

// Up to this many plan items the view's largest texts are written while the
// store's part is read (see build_view).
constexpr std::size_t kPartsAheadItems = 16'384;

struct ClassDef {
  model::Replace replace;
  std::string_view label;
};
constexpr std::array<ClassDef, 4> kClasses{{
    {model::Replace::Free, "Free"},
    {model::Replace::Rebuild, "Rebuild"},
    {model::Replace::Download, "Download"},
    {model::Replace::Gone, "Yours alone"},
}};

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// bytes - earlier as a signed 64-bit value, clamped instead of wrapping: a
// stored size is a signed column that a damaged database may fill with
// anything, and an item may in theory exceed INT64_MAX bytes.
std::int64_t delta_of(std::uint64_t bytes, std::int64_t earlier) {
  const __int128 delta = static_cast<__int128>(bytes) - static_cast<__int128>(earlier);
  if (delta > std::numeric_limits<std::int64_t>::max()) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (delta < std::numeric_limits<std::int64_t>::min()) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(delta);
}

}  // namespace

namespace {

// Calls `each` with every line of `text`, split at each line feed: the empty
// text is one empty line, and a final line feed leaves an empty last line.
template <typename Each>
void each_line(std::string_view text, Each each) {
  while (true) {
    const auto end = text.find('\n');
    each(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Distinct texts, each numbered in the order it was first added, in one flat
// table probed without allocating: the view looks up thousands of ids per
// call, and node-based sets spent more on their nodes than on the comparing.
// Holds views: the texts must outlive it.
class TextIndex {
 public:
  explicit TextIndex(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < 2 * expected) capacity *= 2;
    table_.assign(capacity, Entry{});
    texts_.reserve(expected);
  }

  std::size_t size() const { return texts_.size(); }
  // The number of `text`, which is added when new.
  std::size_t add(std::string_view text) {
    if (2 * (texts_.size() + 1) > table_.size()) grow();
    const std::size_t hash = hash_of(text);
    Entry& entry = table_[place_of(text, hash)];
    if (entry.number == kEmpty) {
      entry = {hash, texts_.size()};
      texts_.push_back(text);
    }
    return entry.number;
  }
  // The number of `text`, or size() when it was never added.
  std::size_t find(std::string_view text) const {
    const std::size_t number = table_[place_of(text, hash_of(text))].number;
    return number == kEmpty ? size() : number;
  }
  bool contains(std::string_view text) const { return find(text) != size(); }

 private:
  static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);
  // The hash is kept to pass over other texts without reading them.
  struct Entry {
    std::size_t hash = 0;
    std::size_t number = kEmpty;
  };

  static std::size_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

  // The place in the table that holds `text`, or the empty one where it would go.
  std::size_t place_of(std::string_view text, std::size_t hash) const {
    const std::size_t mask = table_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const Entry& entry = table_[at];
      if (entry.number == kEmpty || (entry.hash == hash && texts_[entry.number] == text)) return at;
    }
  }

  // Twice the places, at most half of them full again.
  void grow() {
    std::vector<Entry> old(2 * table_.size(), Entry{});
    old.swap(table_);
    for (const Entry& entry : old) {
      if (entry.number != kEmpty) table_[place_of(texts_[entry.number], entry.hash)] = entry;
    }
  }

  std::vector<Entry> table_;
  std::vector<std::string_view> texts_;  // number -> text
};

// The distinct ids of the last scan's items, each with a slot: the growth of
// both windows compares the saved sizes against it.
class IdSlots {
 public:
  explicit IdSlots(std::span<const model::Item> items) : items_(items), ids_(items.size()) {
    item_slot_.reserve(items.size());
    first_item_.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::size_t slot = ids_.add(items[i].id);
      item_slot_.push_back(slot);
      if (slot == first_item_.size()) first_item_.push_back(i);
    }
  }

  std::size_t count() const { return ids_.size(); }
  std::size_t slot_of_item(std::size_t i) const { return item_slot_[i]; }
  // The slot of `id`, or count() when no item has it.
  std::size_t find(std::string_view id) const { return ids_.find(id); }

  // Finds the slots of a run of ids that mostly come in the items' own order:
  // the sizes of a scan are saved in the order of its items, and one scan's
  // items follow the last one's. An id that is the next item's costs one
  // comparison of neighbouring texts; only the others are looked up, which on
  // tens of thousands of ids would mostly be waits for memory.
  class Cursor {
   public:
    explicit Cursor(const IdSlots& slots) : slots_(slots) {}
    std::size_t find(std::string_view id) {
      if (next_ < slots_.items_.size() && slots_.items_[next_].id == id) {
        return slots_.item_slot_[next_++];
      }
      const std::size_t slot = slots_.find(id);
      if (slot < slots_.count()) next_ = slots_.first_item_[slot] + 1;
      return slot;
    }

   private:
    const IdSlots& slots_;
    std::size_t next_ = 0;  // the item the next id most likely names
  };

 private:
  std::span<const model::Item> items_;
  TextIndex ids_;
  std::vector<std::size_t> item_slot_;   // item -> its id's slot
  std::vector<std::size_t> first_item_;  // slot -> the first item with its id
};

// `read` tells whether the saved sizes could be read (a failure gives nothing).
GrowthSince growth_with(LockedStore& db, std::span<const model::Item> items, const IdSlots& ids,
                        std::int64_t since, bool* read = nullptr) {
  GrowthSince out;
  // Each saved size lands in the slot of its id as the rows go by, so no
  // saved id is ever copied. The row read last wins when an id occurs twice.
  std::vector<std::int64_t> earlier(ids.count(), 0);
  IdSlots::Cursor cursor(ids);
  const auto rows = db->each_size_before(since, [&](std::string_view id, std::int64_t bytes) {
    if (const std::size_t slot = cursor.find(id); slot < earlier.size()) earlier[slot] = bytes;
  });
  if (read != nullptr) *read = rows.has_value();
  if (!rows || *rows == 0) return out;

  // (delta, item index); texts are copied for the top ones only.
  std::vector<std::pair<std::int64_t, std::size_t>> grown;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::int64_t delta = delta_of(items[i].bytes, earlier[ids.slot_of_item(i)]);
    if (delta < kMinGrowth) continue;
    out.total = add_saturating(out.total, static_cast<std::uint64_t>(delta));
    grown.emplace_back(delta, i);
  }
  const auto top = grown.begin() + static_cast<std::ptrdiff_t>(std::min(grown.size(), kTopGrowths));
  // Largest first; equal growths in the scan's order.
  std::partial_sort(grown.begin(), top, grown.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  out.top.reserve(static_cast<std::size_t>(top - grown.begin()));
  for (auto it = grown.begin(); it != top; ++it) {
    out.top.push_back({items[it->second].id, items[it->second].label, it->first});
  }
  return out;
}

}  // namespace

GrowthSince growth(LockedStore& db, std::span<const model::Item> items, std::int64_t since) {
  return growth_with(db, items, IdSlots(items), since);
}

MapData map_data(std::span<const model::Item> plan, std::span<const model::Area> areas,
                 const model::DiskInfo& disk) {
  MapData map;
  map.used = disk.free > disk.total ? 0 : disk.total - disk.free;
  // Each class's members in order (items in plan order, then the areas),
  // sorted as small records; the slices are then made once, in their order.
  struct Member {
    std::uint64_t bytes;
    std::size_t index;
    bool area;
  };
  std::array<std::vector<Member>, kClasses.size()> members;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const auto& item = plan[i];
    // Docker's figures are its own estimate of shared layers, not folder
    // sizes, so they would double-count space the map already shows.
    if (item.bytes == 0 || item.id.starts_with("docker:")) continue;
    for (std::size_t k = 0; k < kClasses.size(); ++k) {
      if (kClasses[k].replace == item.replace) members[k].push_back({item.bytes, i, false});
    }
  }
  // The four classes are sorted and their slices made side by side: on tens of
  // thousands of items most of the map's time goes to copying their texts.
  map.classes.resize(kClasses.size());
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(std::size_t{0}, kClasses.size(), [&](std::size_t k) {
      const auto& def = kClasses[k];
      auto& in_class = members[k];
      if (def.replace == model::Replace::Gone) {
        for (std::size_t a = 0; a < areas.size(); ++a) {
          in_class.push_back({areas[a].bytes, a, true});
        }
      }
      std::stable_sort(in_class.begin(), in_class.end(),
                       [](const Member& a, const Member& b) { return a.bytes > b.bytes; });
      MapClass& cls = map.classes[k];
      cls.replace = def.replace;
      cls.label = def.label;
      cls.children.reserve(in_class.size());
      for (const Member& member : in_class) {
        if (member.area) {
          const auto& area = areas[member.index];
          cls.children.push_back({area.path, area.label, area.bytes, std::nullopt});
        } else {
          const auto& item = plan[member.index];
          cls.children.push_back({item.id, item.label, item.bytes, item.lane});
        }
        cls.bytes = add_saturating(cls.bytes, member.bytes);
      }
    });
  });
  return map;
}

std::vector<SeriesPoint> thin_series(std::span<const store::SnapshotPoint> points) {
  const auto point = [](const store::SnapshotPoint& p) {
    return SeriesPoint{p.at, p.free < 0 ? 0 : static_cast<std::uint64_t>(p.free)};
  };
  std::vector<SeriesPoint> series;
  const std::size_t n = points.size();
  if (n <= kSeriesSteps) {
    series.reserve(n);
    for (const auto& p : points) series.push_back(point(p));
    return series;
  }
  series.reserve(kSeriesSteps + 1);
  const double stride = static_cast<double>(n) / static_cast<double>(kSeriesSteps);
  for (std::size_t i = 0; i < kSeriesSteps; ++i) {
    // i * stride < n for every i below kSeriesSteps; the clamp guards rounding.
    const auto index = std::min(static_cast<std::size_t>(static_cast<double>(i) * stride), n - 1);
    series.push_back(point(points[index]));
  }
  series.push_back(point(points[n - 1]));
  return series;
}

std::unordered_set<std::string> id_lines(std::string_view text) {
  std::unordered_set<std::string> lines;
  each_line(text, [&](std::string_view line) { lines.emplace(line); });
  return lines;
}

std::int64_t year_start(std::int64_t now) {
  // "This year" runs on years of 365.2425 days counted from 1970, not on the
  // calendar: the start drifts up to a day from 1 January, and that is the
  // figure's stated rule. Double arithmetic, truncated, as the rule reads.
  constexpr double kYearSeconds = 31'556'952.0;
  const double k = std::floor(static_cast<double>(now) / kYearSeconds);
  return static_cast<std::int64_t>((k * 365.2425) * 86'400.0);
}

namespace {

// The lines of id_lines() in an index of views into `text`.
TextIndex seen_index(std::string_view text) {
  TextIndex lines(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  each_line(text, [&](std::string_view line) { lines.add(line); });
  return lines;
}

bool offers_unseen(const Section& section, const TextIndex& seen) {
  for (const auto& group : section.groups) {
    for (const auto& item : group.items) {
      if (!seen.contains(item.id)) return true;
    }
  }
  return false;
}

}  // namespace

namespace {

// What the view reads of the store besides the plan's facts, under one lock.
struct StoreSide {
  GrowthSince today;
  std::uint64_t grew_month = 0;
  std::optional<KeptGrowth> growth;  // for the next build
  bool growth_computed = false;      // not taken over
  std::uint64_t cleared_year = 0;
  std::uint64_t cleared_all = 0;
  std::vector<SeriesPoint> series;
  std::vector<store::HistoryEvent> events;
  Settings settings;
  bool welcomed = false;
  bool notice_due = true;
  std::optional<std::string> update_latest;
  // The first moment at which one of the time windows read here takes in or
  // lets go of a row; a failed read makes it `at`, so the next view reads again.
  std::int64_t valid_until = std::numeric_limits<std::int64_t>::max();
};

// The first moment after `now` at which year_start() moves on.
std::int64_t next_year_start(std::int64_t now) {
  constexpr std::int64_t kYear_s = 31'556'952;  // year_start's 365.2425 days
  const std::int64_t k = now / kYear_s - (now % kYear_s < 0 ? 1 : 0);
  return (k + 1) * kYear_s;
}

// The growth of both windows: taken over from `previous` when the scan, the
// state of the saved sizes and the sizes at each window's start are those it
// was computed from (then it is the same, and reading 2 x N saved sizes
// through SQLite is most of the store's part), else read and computed.
void read_growth(LockedStore& db, std::span<const model::Item> items, std::int64_t at,
                 std::uint64_t generation, const KeptGrowth* previous, StoreSide& side) {
  KeptGrowth now;
  now.scan_generation = generation;
  // Before any size is read: a write that lands between the reads below
  // leaves a stamp that the next build does not match.
  now.stamp = db->sizes_stamp();
  const auto day = db->sizes_time_before(at - kDay_s);
  const auto month = db->sizes_time_before(at - kMonth_s);
  const bool known = now.stamp.known() && day && month;
  if (known) {
    now.day_sizes = *day;
    now.month_sizes = *month;
  }
  if (known && previous != nullptr && previous->scan_generation == now.scan_generation &&
      previous->stamp == now.stamp && previous->day_sizes == now.day_sizes &&
      previous->month_sizes == now.month_sizes) {
    side.today = previous->today;
    side.grew_month = previous->grew_month;
    side.growth = *previous;
    return;
  }
  side.growth_computed = true;
  const IdSlots ids(items);
  bool day_read = false;
  bool month_read = false;
  side.today = growth_with(db, items, ids, at - kDay_s, &day_read);
  side.grew_month = growth_with(db, items, ids, at - kMonth_s, &month_read).total;
  if (known && day_read && month_read) {
    now.today = side.today;
    now.grew_month = side.grew_month;
    side.growth = std::move(now);
  }
}

StoreSide read_store_side(LockedStore& db, std::span<const model::Item> items, std::int64_t at,
                          std::uint64_t generation, const KeptGrowth* previous) {
  StoreSide side;
  const auto until = [&side](std::int64_t moment) {
    side.valid_until = std::min(side.valid_until, moment);
  };
  read_growth(db, items, at, generation, previous, side);
  // Each growth compares against the newest sizes saved at or before its
  // window's start; the next sizes saved take over when the start reaches them.
  for (const std::int64_t window : {kDay_s, kMonth_s}) {
    const auto next = db->next_sizes_after(at - window);
    if (!next) {
      until(at);
    } else if (*next) {
      until(**next + window);
    }
  }

  const std::int64_t year_from = year_start(at);
  auto year = db->cleared_since(year_from);
  side.cleared_year = year ? *year : 0;
  auto all = db->cleared_since(0);
  side.cleared_all = all ? *all : 0;
  until(year && all ? next_year_start(at) : at);

  // A snapshot or an event leaves its window once the window's start has
  // passed it; none can enter one without a write to the store.
  if (auto points = db->snapshots_since(at - kMonth_s)) {
    if (!points->empty()) until(points->front().at + kMonth_s + 1);  // oldest first
    side.series = thin_series(*points);
  } else {
    until(at);
  }
  if (auto events = db->events_since(at - kEventsWindow_s)) {
    if (!events->empty()) until(events->back().at + kEventsWindow_s + 1);  // newest first
    side.events = std::move(events).value();
  } else {
    until(at);
  }

  side.settings = read_settings(db);
  side.welcomed = read_meta(db, "welcomed").has_value();
  side.notice_due = read_meta(db, "notice_agreed") != kVersion;
  auto latest = read_meta(db, "update_latest");
  if (latest && newer_than_this(*latest)) side.update_latest = std::move(latest);
  return side;
}

}  // namespace

namespace {

// Lets go of `what` on a thread of its own: freeing a view of thousands of
// items, or the plan items its sections did not take, costs a reply
// milliseconds it need not wait for. Only for what refers to nothing of the
// engine's.
template <typename T>
void free_elsewhere(T&& what) {
  try {
    std::thread([gone = std::forward<T>(what)]() mutable { (void)gone; }).detach();
  } catch (const std::exception&) {
    // No thread to be had: freed here, as the lambda goes.
  }
}

}  // namespace

KeptView Engine::build_view(const KeptGrowth* previous) const {
  KeptView kept;
  View& view = kept.view;
  // Held to the end, so a scan cannot put a new scan in place halfway through.
  const auto scan = read_scan();
  kept.scan_generation = scan_generation_.load();
  static const model::Scan kNoScan{};
  const model::Scan& s = scan->has_value() ? **scan : kNoScan;
  const std::int64_t at = now();
  kept.built_at = at;

  // What the plan and its groups need of the store, read at once, with the
  // stamp of the store's state before any of it...
  internal::PlanFacts facts;
  internal::LadderSteps steps;
  std::string seen_plan;
  {
    auto db = lock_store();
    kept.stamp = db->stamp();
    facts = internal::plan_facts(db, s.at);
    steps = internal::ladder_steps(db, catalog_, s.items);
    seen_plan = read_meta(db, "seen_plan").value_or("");
  }
  kept.tool_programs = remove::tool_programs(removal_);
  kept.scan_disk = s.disk;
  read_live(view, s.disk);

  // ...so that the plan is composed here while other threads read the rest
  // (sizes, history, settings: most of the view's time in SQLite) and index
  // the seen ids (on tens of thousands of them, mostly waits for memory). The
  // store's thread takes only the store lock, and this one holds the scan
  // lock until it has finished, so the items it compares stay in place. The isolation
  // keeps this thread from picking up unrelated work while it waits.
  StoreSide side;
  std::optional<TextIndex> seen;  // the ids the user has seen, indexed meanwhile too
  std::optional<ViewParts> parts;
  std::size_t plan_size = 0;
  tbb::task_group store_reads;
  tbb::task_group seen_reads;
  tbb::this_task_arena::isolate([&] {
    store_reads.run([&] {
      auto db = lock_store();
      side = read_store_side(db, s.items, at, kept.scan_generation, previous);
    });
    seen_reads.run([&] { seen.emplace(seen_index(seen_plan)); });

    {
      auto plan_items = internal::plan_with(*this, s, facts);
      plan_size = plan_items.size();
      // The map reads every plan item; then the sections take them over.
      view.map = map_data(plan_items, s.areas, view.disk);
      auto grouped = internal::grouped_plan(*this, std::move(plan_items), steps);
      view.ready = std::move(grouped.ready);
      view.your_call = std::move(grouped.your_call);
      view.waiting = std::move(grouped.waiting);
      view.kept = std::move(grouped.kept);
      // The items no section took (the map's alone) are freed meanwhile.
      free_elsewhere(std::move(plan_items));
    }

    // All that does not wait for the store's part is done while it is read:
    // the texts of the sections, the map and the kept items (unless the plan
    // is large: their copy would be tens of megabytes more held at once, and
    // the store's part is then the smaller share), and the look for ids the
    // user has not seen.
    // The look for unseen ids only reads the sections, so it runs beside
    // their texts.
    tbb::task_group writers;
    if (plan_size <= kPartsAheadItems) writers.run([&] { parts = write_parts(view); });
    seen_reads.wait();
    view.has_new = offers_unseen(view.ready, *seen) || offers_unseen(view.your_call, *seen);
    writers.wait();

    store_reads.wait();
  });
  kept.valid_until = side.valid_until;
  kept.growth = std::move(side.growth);
  if (side.growth_computed) growths_computed_.fetch_add(1);

  view.scanned_at = s.at;
  view.took_ms = s.took_ms;
  view.full_disk_access = s.full_disk_access;

  view.grew_today = std::move(side.today.top);
  view.grew_today_total = side.today.total;
  view.history.grew_month = side.grew_month;
  view.cleared_year = side.cleared_year;
  view.cleared_all = side.cleared_all;
  view.history.series = std::move(side.series);
  view.history.events = std::move(side.events);
  view.settings = side.settings;
  view.welcomed = side.welcomed;
  view.notice_due = side.notice_due;
  view.update_latest = std::move(side.update_latest);
  view.home = home_;
  view.data_folder = options_.data_folder;

  view.after_plan_free =
      add_saturating(add_saturating(view.disk.free, view.ready.bytes), view.your_call.bytes);
  view.media = s.media;
  kept.text = parts ? to_view_text(view, std::move(*parts)) : to_view_text(view);
  return kept;
}

// The live part: what changes without any engine call (the disk's free space,
// Full Disk Access) or too often to build the view for (the scan's progress),
// and the figures computed from the free space. Cheap: one statvfs, the
// progress and the access block.
void Engine::read_live(View& view, const model::DiskInfo& scan_disk) const {
  view.access = access_view();
  view.scanning = scanning_.load();
  view.progress_done = static_cast<float>(progress()) / 1000.0f;
  view.progress = *progress_text();
  view.disk = scan_disk;
  if (const auto space = options_.fs->disk_space(volume(home_))) {
    view.disk.free = space->first;
    view.disk.total = space->second;
  }
  view.map.used = view.disk.free > view.disk.total ? 0 : view.disk.total - view.disk.free;
  view.after_plan_free =
      add_saturating(add_saturating(view.disk.free, view.ready.bytes), view.your_call.bytes);
}

namespace {

// The text of a view of tens of thousands of items: tens of megabytes with
// the items it was made of.
constexpr std::size_t kLargeViewText = 8 * 1024 * 1024;

// glibc keeps what a thread frees in that thread's malloc arena, and a large
// view is built (and its replies copied) on whichever thread asked first: a
// get_view's, the tray's, the cleanup's. During a cleanup each change builds
// a view on one of them, so every arena came to hold a whole view's worth of
// freed memory, and the program grew with the number of items cleaned. Once a
// large view is gone, the free memory of every arena is given back, on a
// thread of its own so that no reply waits for it.
void give_back_free_memory() {
  static std::atomic<bool> running{false};
  static std::atomic<bool> again{false};
  again = true;
  if (running.exchange(true)) return;  // the running one looks again
  auto trim = [] {
    do {
      again = false;
      ::malloc_trim(0);
    } while (again.load());
    running = false;
  };
  try {
    std::thread(trim).detach();
  } catch (const std::exception&) {
    trim();  // no thread to be had: the caller pays for it once
  }
}

}  // namespace

std::shared_ptr<const KeptView> Engine::kept_view() const {
  KeptGuard kept(view_lock_, kept_);
  if (*kept) {
    const KeptView& last = **kept;
    const std::int64_t at = now();
    const bool holds = last.scan_generation == scan_generation_.load() &&
                       last.built_at <= at && at < last.valid_until &&
                       lock_store()->stamp() == last.stamp &&
                       remove::tool_programs(removal_) == last.tool_programs;
    if (holds) return *kept;
  }
  // Whoever holds it last (a reply being written, or this) frees it.
  std::shared_ptr<const KeptView> built(
      new KeptView(build_view(*kept && (*kept)->growth ? &*(*kept)->growth : nullptr)),
      [](const KeptView* view) {
        const bool large = view->text.text.size() >= kLargeViewText;
        delete view;
        if (large) give_back_free_memory();
      });
  // The view it replaces is freed off this reply's path.
  free_elsewhere(std::exchange(*kept, std::move(built)));
  views_built_.fetch_add(1);
  return *kept;
}

View Engine::view() const {
  const auto kept = kept_view();
  View view = kept->view;
  read_live(view, kept->scan_disk);
  return view;
}

std::string Engine::view_json() const {
  const auto kept = kept_view();
  View live;
  live.ready.bytes = kept->view.ready.bytes;
  live.your_call.bytes = kept->view.your_call.bytes;
  read_live(live, kept->scan_disk);
  return with_live(kept->text, live);
}

bool Engine::view_has_new() const { return kept_view()->view.has_new; }

}  // namespace qv::engine
