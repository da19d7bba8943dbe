// Small helpers shared by the engine's own source files; not part of the
// engine's interface.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine.h"
#include "model.h"
#include "store.h"
#include "view.h"

namespace qv::engine {

// The growth of both windows as a build of the view computed it, with what
// it was computed from. A later build with the same scan, the same state of
// the saved sizes and the same saved sizes at each window's start gets the
// same growth, and takes it over instead of reading every saved size of both
// windows again. Holds no more than the few top growths.
struct KeptGrowth {
  std::uint64_t scan_generation = 0;
  store::Store::SizesStamp stamp;          // read before the sizes were
  std::optional<std::int64_t> day_sizes;   // the time of the sizes the day's growth compared
  std::optional<std::int64_t> month_sizes; // against, and the month's; none without any
  GrowthSince today;
  std::uint64_t grew_month = 0;
};

// The view as built last, and what it was built from: while all of it still
// holds, the view is the same. Never changed once built; shared read-only.
struct KeptView {
  View view;        // with the live part as it was read at the build
  ViewText text;    // the view's JSON
  model::DiskInfo scan_disk;  // the last scan's figures, before the live ones
  std::uint64_t scan_generation = 0;
  store::Store::Stamp stamp;                // read before the store's first read
  std::vector<std::string> tool_programs;  // read before the plan was judged
  std::int64_t built_at = 0;               // "now" of the build
  // The first moment at which a time window of the view takes in or lets go
  // of a row: the view holds for built_at <= now < valid_until.
  std::int64_t valid_until = 0;
  // For the next build; none when a read of the sizes failed.
  std::optional<KeptGrowth> growth;
};

}  // namespace qv::engine

namespace qv::engine::internal {

// Whether the plan offers an item of this lane for cleaning.
inline bool offered(model::Lane lane) {
  return lane == model::Lane::Planned || lane == model::Lane::Suggestion;
}

// Bytes as a history event stores them (signed), clamped rather than wrapped.
inline std::int64_t event_bytes(std::uint64_t bytes) {
  return bytes > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                       : static_cast<std::int64_t>(bytes);
}

// The detail of the first-look event: the free space and how many things the
// scan found, "thing" for exactly one.
std::string first_look_detail(std::uint64_t free_bytes, std::size_t items);

// The parts of Engine::plan and Engine::groups, for the view: it reads what
// they need of the store at once, then composes the plan while the rest of
// its store reads run.

// What the plan pass reads of the store. A failed query counts as no ids: at
// worst a finished item shows again, a kept one is offered or a waiting one
// shows in its lane.
struct PlanFacts {
  std::unordered_set<std::string> done;       // cleanups finished since the scan
  std::unordered_set<std::string> kept;       // kept items
  std::unordered_set<std::string> in_flight;  // approvals queued or waiting
};
PlanFacts plan_facts(LockedStore& db, std::int64_t scan_at);
// Engine::plan on facts read beforehand; takes no lock.
// Requires: the caller holds the scan lock that guards `scan`.
std::vector<model::Item> plan_with(const Engine& engine, const model::Scan& scan,
                                   const PlanFacts& facts);

// Where each section of sections_of finds its items in `plan`, in plan order.
struct SectionPositions {
  std::vector<std::size_t> ready;
  std::vector<std::size_t> your_call;
  std::vector<std::size_t> waiting;
  std::vector<std::size_t> kept;
};
SectionPositions section_positions(std::span<const model::Item> plan);

// Each kind of `items` with its step on the trust ladder as Engine::groups
// shows it: the stored step, or the kind's starting step without a row or
// when the row cannot be read.
using LadderSteps = std::unordered_map<std::string, std::uint8_t>;
LadderSteps ladder_steps(LockedStore& db, const places::Catalog& catalog,
                         std::span<const model::Item> items);
// The plan's sections as sections_of splits them, grouped as Engine::groups
// groups them with the steps read beforehand, each item moved once; takes no
// lock. A kind missing from `steps` shows its starting step.
struct GroupedPlan {
  Section ready;
  Section your_call;
  Section waiting;
  std::vector<model::Item> kept;
};
GroupedPlan grouped_plan(const Engine& engine, std::vector<model::Item>&& plan,
                         const LadderSteps& steps);

}  // namespace qv::engine::internal
