// The JSON text of the page protocol: the view, and the payloads of the
// events and replies the shell fills. The pieces of model::json write every
// text (repairing invalid UTF-8, escaping control characters) and number
// (non-finite ones as null), so the stored scan and the pages cannot drift.

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>
#include <oneapi/tbb/task_arena.h>

#include <array>
#include <string>
#include <vector>

#include "model.h"
#include "view.h"

namespace qv::engine {
namespace {

namespace json = model::json;

// Appends a JSON array of `values`, each written by `write`.
template <typename List, typename Write>
void write_list(std::string& out, const List& values, Write write) {
  out += '[';
  bool first = true;
  for (const auto& value : values) {
    if (!first) out += ',';
    first = false;
    write(out, value);
  }
  out += ']';
}

// `"key":` after the object's opening brace or a previous member.
void key(std::string& out, std::string_view name, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += name;  // our own ASCII names: nothing to escape
  out += "\":";
}

void write_access(std::string& out, const AccessView& access) {
  out += '{';
  key(out, "full", true);
  json::write_bool(out, access.full);
  key(out, "mode");
  json::write_string(out, access.mode);
  key(out, "areas");
  write_list(out, access.areas, [](std::string& o, const AccessArea& area) {
    o += '{';
    key(o, "key", true);
    json::write_string(o, area.key);
    key(o, "label");
    json::write_string(o, area.label);
    key(o, "detail");
    json::write_string(o, area.detail);
    key(o, "state");
    json::write_string(o, area.state);
    o += '}';
  });
  out += '}';
}

void write_group(std::string& out, const Group& group) {
  out += '{';
  key(out, "kind", true);
  json::write_string(out, group.kind);
  key(out, "label");
  json::write_string(out, group.label);
  key(out, "icon");
  json::write_string(out, group.icon);
  key(out, "about");
  json::write_string(out, group.about);
  key(out, "back");
  json::write_string(out, group.back);
  key(out, "replace");
  json::write_enum(out, group.replace);
  key(out, "bytes");
  json::write_u64(out, group.bytes);
  key(out, "count");
  json::write_u64(out, group.count);
  key(out, "items");
  write_list(out, group.items, json::write_item);
  key(out, "step");
  json::write_u64(out, group.step);
  key(out, "askAuto");
  json::write_bool(out, group.ask_auto);
  key(out, "auto");
  json::write_bool(out, group.automatic);
  out += '}';
}

std::size_t item_guess(const model::Item& item);
std::size_t group_guess(const Group& group);

// A section with more items than this writes its groups on all cores, each
// into a text of its own, joined in order: tens of thousands of items make
// tens of megabytes of text, which one thread writes far slower than the
// copy of the joined parts costs.
constexpr std::size_t kParallelItems = 4096;
// The same from fewer items for the parts written while the store's part is
// read (a plan of at most kPartsAheadItems), where the view waits for the
// longest of them; the map's classes too. Not for larger plans: there the
// texts of each group, held in the pool threads' arenas, cost memory the
// program kept afterwards.
constexpr std::size_t kPartsParallelItems = 256;

// The text of write_list, each value written on whichever core is free into
// a text of its own reserved to `guess(value)`, then joined in order.
template <typename List, typename Write, typename Guess>
void write_list_side_by_side(std::string& out, const List& values, Write write, Guess guess) {
  std::vector<std::string> parts(values.size());
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(std::size_t{0}, parts.size(), [&](std::size_t i) {
      parts[i].reserve(guess(values[i]));
      write(parts[i], values[i]);
    });
  });
  std::size_t length = 2 + parts.size();
  for (const auto& part : parts) length += part.size();
  out.reserve(out.size() + length);
  out += '[';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += ',';
    out += parts[i];
  }
  out += ']';
}

void write_section(std::string& out, const Section& section,
                   std::size_t parallel_items = kParallelItems) {
  out += '{';
  key(out, "bytes", true);
  json::write_u64(out, section.bytes);
  key(out, "count");
  json::write_u64(out, section.count);
  key(out, "groups");
  std::size_t items = 0;
  for (const auto& group : section.groups) items += group.items.size();
  if (items <= parallel_items || section.groups.size() < 2) {
    write_list(out, section.groups, write_group);
  } else {
    write_list_side_by_side(out, section.groups, write_group, group_guess);
  }
  out += '}';
}

void write_growth(std::string& out, const Growth& growth) {
  out += '{';
  key(out, "id", true);
  json::write_string(out, growth.id);
  key(out, "label");
  json::write_string(out, growth.label);
  key(out, "delta");
  json::write_i64(out, growth.delta);
  out += '}';
}

void write_slice(std::string& out, const MapSlice& slice) {
  out += '{';
  key(out, "id", true);
  json::write_optional(out, slice.id);
  key(out, "label");
  json::write_string(out, slice.label);
  key(out, "bytes");
  json::write_u64(out, slice.bytes);
  key(out, "lane");
  if (slice.lane) {
    json::write_enum(out, *slice.lane);
  } else {
    out += "null";
  }
  out += '}';
}

void write_map_class(std::string& out, const MapClass& cls) {
  out += '{';
  key(out, "replace", true);
  json::write_enum(out, cls.replace);
  key(out, "label");
  json::write_string(out, cls.label);
  key(out, "bytes");
  json::write_u64(out, cls.bytes);
  key(out, "children");
  write_list(out, cls.children, write_slice);
  out += '}';
}

// About the length of a class's JSON.
std::size_t map_class_guess(const MapClass& cls) {
  std::size_t n = 100;
  for (const auto& slice : cls.children) {
    n += 80 + slice.label.size() + (slice.id ? slice.id->size() : 0);
  }
  return n;
}

// `side_by_side`: the classes of a map of more than kPartsParallelItems
// slices on whichever cores are free.
void write_map(std::string& out, const MapData& map, bool side_by_side = false) {
  out += '{';
  key(out, "used", true);
  json::write_u64(out, map.used);
  key(out, "classes");
  std::size_t slices = 0;
  for (const auto& cls : map.classes) slices += cls.children.size();
  if (!side_by_side || slices <= kPartsParallelItems || map.classes.size() < 2) {
    write_list(out, map.classes, write_map_class);
  } else {
    write_list_side_by_side(out, map.classes, write_map_class, map_class_guess);
  }
  out += '}';
}

void write_event(std::string& out, const store::HistoryEvent& event) {
  out += '{';
  key(out, "at", true);
  json::write_i64(out, event.at);
  key(out, "kind");
  json::write_string(out, event.kind);
  key(out, "label");
  json::write_string(out, event.label);
  key(out, "detail");
  json::write_string(out, event.detail);
  key(out, "bytes");
  json::write_i64(out, event.bytes);
  out += '}';
}

void write_history(std::string& out, const History& history) {
  out += '{';
  key(out, "series", true);
  write_list(out, history.series, [](std::string& o, const SeriesPoint& point) {
    o += '{';
    key(o, "at", true);
    json::write_i64(o, point.at);
    key(o, "free");
    json::write_u64(o, point.free);
    o += '}';
  });
  key(out, "events");
  write_list(out, history.events, write_event);
  key(out, "grewMonth");
  json::write_u64(out, history.grew_month);
  out += '}';
}

void write_settings(std::string& out, const Settings& settings) {
  out += '{';
  key(out, "notifyGrowth", true);
  json::write_bool(out, settings.notify_growth);
  key(out, "notifyFill");
  json::write_bool(out, settings.notify_fill);
  key(out, "notifyPlan");
  json::write_bool(out, settings.notify_plan);
  key(out, "growthGb");
  json::write_u64(out, settings.growth_gb);
  key(out, "autoUpdate");
  json::write_bool(out, settings.auto_update);
  out += '}';
}

// About the length of an item's JSON: its texts and the fixed part (keys,
// numbers, enumerations).
std::size_t item_guess(const model::Item& item) {
  std::size_t n = 280 + item.id.size() + item.label.size() + item.kind.size() + item.back.size() +
                  item.why.size() + item.command.size();
  if (item.path) n += item.path->size();
  if (item.project) n += item.project->size();
  for (const auto& flag : item.flags) n += flag.size() + 3;
  return n;
}

std::size_t group_guess(const Group& group) {
  std::size_t n = 300 + group.about.size() + group.back.size();
  for (const auto& item : group.items) n += item_guess(item);
  return n;
}

std::size_t section_guess(const Section& section) {
  std::size_t n = 64;
  for (const auto& group : section.groups) n += group_guess(group);
  return n;
}

// The live values of a view, each written by the one function that writes
// it both into the whole text and into a kept one (with_live), so the two
// cannot differ. In the order of ViewText::live.
constexpr std::size_t kLiveValues = 7;
static_assert(kLiveValues == std::tuple_size_v<decltype(ViewText::live)>);
void write_live(std::string& out, const View& view, std::size_t which) {
  switch (which) {
    case 0: write_access(out, view.access); break;
    case 1: json::write_bool(out, view.scanning); break;
    case 2: json::write_string(out, view.progress); break;
    case 3: json::write_f32(out, view.progress_done); break;
    case 4: json::write_disk(out, view.disk); break;
    case 5: json::write_u64(out, view.after_plan_free); break;
    default: json::write_u64(out, view.map.used); break;
  }
}

// Writes live value `which` and notes where it lies in `out`.
void write_live_at(std::string& out, const View& view, std::size_t which, ViewText& spans) {
  const std::size_t begin = out.size();
  write_live(out, view, which);
  spans.live[which] = {begin, out.size()};
}

// The view's members before its sections.
void write_head(std::string& out, const View& view, ViewText& spans) {
  out += '{';
  key(out, "welcomed", true);
  json::write_bool(out, view.welcomed);
  key(out, "version");
  json::write_string(out, view.version);
  key(out, "noticeDue");
  json::write_bool(out, view.notice_due);
  key(out, "updateLatest");
  json::write_optional(out, view.update_latest);
  key(out, "access");
  write_live_at(out, view, 0, spans);
  key(out, "scannedAt");
  json::write_i64(out, view.scanned_at);
  key(out, "tookMs");
  json::write_u64(out, view.took_ms);
  key(out, "scanning");
  write_live_at(out, view, 1, spans);
  key(out, "progress");
  write_live_at(out, view, 2, spans);
  key(out, "progressDone");
  write_live_at(out, view, 3, spans);
  key(out, "fullDiskAccess");
  json::write_bool(out, view.full_disk_access);
  key(out, "disk");
  write_live_at(out, view, 4, spans);
}

}  // namespace

ViewParts write_parts(const View& view) {
  ViewParts parts;
  // Each part is reserved close to its final size (items dominate, and run
  // to megabytes with a few thousand), then the five are written side by
  // side. The isolation keeps this thread from taking up unrelated work
  // while it waits; it writes parts itself when no other thread is free.
  const auto section = [](std::string& out, const Section& from) {
    out.reserve(section_guess(from));
    write_section(out, from, kPartsParallelItems);
  };
  tbb::this_task_arena::isolate([&] {
    tbb::task_group writers;
    writers.run([&] { section(parts.ready, view.ready); });
    writers.run([&] { section(parts.your_call, view.your_call); });
    writers.run([&] { section(parts.waiting, view.waiting); });
    writers.run([&] {
      std::size_t guess = 64;
      for (const auto& cls : view.map.classes) guess += map_class_guess(cls);
      parts.map.reserve(guess);
      write_map(parts.map, view.map, true);
    });
    std::size_t guess = 2;
    for (const auto& item : view.kept) guess += item_guess(item);
    parts.kept.reserve(guess);
    write_list(parts.kept, view.kept, json::write_item);
    writers.wait();
  });
  return parts;
}

std::string to_json(const View& view) { return to_view_text(view).text; }

namespace {

// The whole text, with the parts taken from `parts` when given; else each
// written in place, the map (when large) meanwhile by another task into a
// text of its own.
ViewText assemble(const View& view, ViewParts* parts) {
  ViewText spans;
  std::string& out = spans.text;
  // Items dominate the text, and it runs to megabytes with a few thousand:
  // one reservation close to the final size saves copying it as it grows.
  std::size_t guess = 4096 + 120 * view.history.events.size() + 200 * view.media.size();
  std::size_t guess_of_map = 64;
  if (parts != nullptr) {
    guess += parts->ready.size() + parts->your_call.size() + parts->waiting.size() +
             parts->map.size() + parts->kept.size();
  } else {
    guess += section_guess(view.ready) + section_guess(view.your_call) +
             section_guess(view.waiting);
    for (const auto& item : view.kept) guess += item_guess(item);
    for (const auto& cls : view.map.classes) guess_of_map += map_class_guess(cls);
    guess += guess_of_map;
  }
  out.reserve(guess);
  // A part given is copied in, then given back.
  const auto put = [&out](std::string* part, auto write) {
    if (part != nullptr) {
      out += *part;
      std::string().swap(*part);
    } else {
      write(out);
    }
  };
  std::size_t slices = 0;
  for (const auto& cls : view.map.classes) slices += cls.children.size();
  const bool map_aside = parts == nullptr && slices > kParallelItems;
  std::string map_text;
  // Both tasks stay in one isolated region, so this thread takes up no
  // unrelated work while it waits, and runs the map itself when no other
  // thread is free.
  tbb::this_task_arena::isolate([&] {
    tbb::task_group map_writer;
    if (map_aside) {
      map_writer.run([&] {
        map_text.reserve(guess_of_map);
        write_map(map_text, view.map);
      });
    }
    write_head(out, view, spans);
    key(out, "ready");
    put(parts ? &parts->ready : nullptr, [&](std::string& o) { write_section(o, view.ready); });
    key(out, "yourCall");
    put(parts ? &parts->your_call : nullptr,
        [&](std::string& o) { write_section(o, view.your_call); });
    key(out, "waiting");
    put(parts ? &parts->waiting : nullptr, [&](std::string& o) { write_section(o, view.waiting); });
    map_writer.wait();
  });
  key(out, "afterPlanFree");
  write_live_at(out, view, 5, spans);
  key(out, "grewToday");
  write_list(out, view.grew_today, write_growth);
  key(out, "grewTodayTotal");
  json::write_u64(out, view.grew_today_total);
  key(out, "clearedYear");
  json::write_u64(out, view.cleared_year);
  key(out, "clearedAll");
  json::write_u64(out, view.cleared_all);
  key(out, "map");
  const std::size_t map_at = out.size();
  put(parts ? &parts->map : (map_aside ? &map_text : nullptr),
      [&](std::string& o) { write_map(o, view.map); });
  // write_map starts with the used bytes.
  std::string used;
  write_live(used, view, 6);
  const std::size_t used_at = map_at + std::string_view("{\"used\":").size();
  spans.live[6] = {used_at, used_at + used.size()};
  key(out, "history");
  write_history(out, view.history);
  key(out, "media");
  write_list(out, view.media, json::write_media);
  key(out, "kept");
  put(parts ? &parts->kept : nullptr,
      [&](std::string& o) { write_list(o, view.kept, json::write_item); });
  key(out, "hasNew");
  json::write_bool(out, view.has_new);
  key(out, "settings");
  write_settings(out, view.settings);
  key(out, "home");
  json::write_string(out, view.home);
  key(out, "dataFolder");
  json::write_string(out, view.data_folder);
  out += '}';
  return spans;
}

}  // namespace

ViewText to_view_text(const View& view) { return assemble(view, nullptr); }

ViewText to_view_text(const View& view, ViewParts parts) { return assemble(view, &parts); }

std::string with_live(const ViewText& kept, const View& live) {
  std::string out;
  out.reserve(kept.text.size() + 256);
  std::size_t from = 0;
  for (std::size_t which = 0; which < kLiveValues; ++which) {
    const auto [begin, end] = kept.live[which];
    out.append(kept.text, from, begin - from);
    write_live(out, live, which);
    from = end;
  }
  out.append(kept.text, from, std::string::npos);
  return out;
}

std::string to_json(const UpdateInfo& info) {
  std::string out = "{";
  key(out, "current", true);
  json::write_string(out, info.current);
  key(out, "latest");
  json::write_string(out, info.latest);
  key(out, "newer");
  json::write_bool(out, info.newer);
  out += '}';
  return out;
}

}  // namespace qv::engine
