// The plan that the last scan becomes at the moment it is asked for, its
// sections and groups, and the approvals with the per-kind trust ladder.
// Nothing here is stored but approvals and ladder rows: the plan is computed
// afresh from the last scan and the store on every call.

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine.h"
#include "engine_internal.h"
#include "path_text.h"
#include "remove.h"
#include "scan_rules.h"

namespace qv::engine {
namespace {

constexpr std::uint8_t kAutoStep = 3;
constexpr std::uint8_t kTopManualStep = 2;
// The approvals since the last decline that take a kind to step 2.
constexpr std::uint32_t kApprovalsForStepTwo = 3;
// Items judged by one task of the plan pass: about 0.1 ms of work, so a
// small plan stays on the calling thread.
constexpr std::size_t kPlanGrain = 128;

std::unordered_set<std::string> as_set(Result<std::vector<std::string>> ids) {
  // A failed query counts as no ids: at worst a finished item shows again, a
  // kept one is offered or a waiting one shows in its lane.
  std::unordered_set<std::string> out;
  if (ids) {
    for (auto& id : *ids) out.insert(std::move(id));
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) {
  return path_text::at_or_below(a, b) && path_text::at_or_below(b, a);
}

// The places that leave the removal to a deletion of their path: an item of
// such a place whose stored command is something else (an older build wrote
// other lines) gets the deletion line of its path back.
std::vector<std::string> deleted_place_paths(const places::Catalog& catalog,
                                             std::string_view home) {
  std::vector<std::string> paths;
  for (const auto& place : catalog.place) {
    if (!place.command) paths.push_back(path_text::expand_home(place.path, home));
  }
  return paths;
}

// Whether `command` is scan::rm_command(path), compared without building it:
// nearly every item's command is, and the plan asks for every item.
bool is_deletion_of(std::string_view command, std::string_view path) {
  constexpr std::string_view kStart = "rm -rf -- '";
  constexpr std::string_view kQuote = "'\\''";
  if (!command.starts_with(kStart)) return false;
  command.remove_prefix(kStart.size());
  for (const char c : path) {
    if (c == '\'') {
      if (!command.starts_with(kQuote)) return false;
      command.remove_prefix(kQuote.size());
    } else {
      if (command.empty() || command.front() != c) return false;
      command.remove_prefix(1);
    }
  }
  return command == "'";
}

void repair_command(model::Item& item, const std::vector<std::string>& deleted_places,
                    const remove::Options& removal) {
  if (!item.path) return;
  if (is_deletion_of(item.command, *item.path)) return;
  if (remove::tool(item.command, removal)) return;
  const bool of_a_deleted_place =
      std::any_of(deleted_places.begin(), deleted_places.end(),
                  [&](const std::string& place) { return same_path(place, *item.path); });
  if (of_a_deleted_place || item.command.starts_with("nvm uninstall ")) {
    item.command = scan::rm_command(*item.path);
  }
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// The class that holds most of the bytes; on a tie the first in the order
// free, rebuild, download, gone, so the answer does not depend on item order.
model::Replace main_replace(const std::vector<model::Item>& items) {
  constexpr std::array<model::Replace, 4> kClasses{model::Replace::Free, model::Replace::Rebuild,
                                                   model::Replace::Download, model::Replace::Gone};
  std::array<std::uint64_t, 4> sums{};
  for (const auto& item : items) {
    auto& sum = sums[static_cast<std::size_t>(item.replace)];
    sum = add_saturating(sum, item.frees);
  }
  std::size_t best = 0;
  for (std::size_t i = 1; i < kClasses.size(); ++i) {
    if (sums[i] > sums[best]) best = i;
  }
  return kClasses[best];
}

// Components of a path for the cleanup order: the root counts as one, each
// name after it as one more; empty and "." components do not count.
std::size_t path_depth(std::string_view path) {
  std::size_t depth = path.starts_with('/') ? 1 : 0;
  path_text::ComponentCursor cursor(path);
  for (std::string_view name; cursor.next(name);) ++depth;
  return depth;
}

std::uint8_t start_step(const places::Catalog& catalog, std::string_view kind) {
  return kind_info(catalog, kind).start_step;
}

}  // namespace

KindInfo kind_info(const places::Catalog& catalog, std::string_view kind) {
  for (const auto& def : catalog.kind) {
    if (def.id == kind) return {def.label, def.icon, def.start_step};
  }
  return {std::string(kind), "box", 0};
}

bool can_clean_automatically(std::string_view kind) {
  return std::find(kAutoKinds.begin(), kAutoKinds.end(), kind) != kAutoKinds.end();
}

internal::SectionPositions internal::section_positions(std::span<const model::Item> plan) {
  SectionPositions out;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const model::Item& item = plan[i];
    // A waiting kept item is in both the waiting section and the kept list.
    if (item.waiting) out.waiting.push_back(i);
    if (item.lane == model::Lane::Kept) {
      out.kept.push_back(i);
    } else if (!item.waiting && item.lane == model::Lane::Planned) {
      out.ready.push_back(i);
    } else if (!item.waiting && item.lane == model::Lane::Suggestion) {
      out.your_call.push_back(i);
    }
  }
  return out;
}

PlanSections sections_of(const std::vector<model::Item>& plan) {
  const internal::SectionPositions at = internal::section_positions(plan);
  const auto copies = [&plan](const std::vector<std::size_t>& positions) {
    std::vector<model::Item> items;
    items.reserve(positions.size());
    for (const std::size_t i : positions) items.push_back(plan[i]);
    return items;
  };
  return PlanSections{copies(at.ready), copies(at.your_call), copies(at.waiting), copies(at.kept)};
}

// --- The plan ---

internal::PlanFacts internal::plan_facts(LockedStore& db, std::int64_t scan_at) {
  PlanFacts facts;
  facts.done = as_set(db->done_since(scan_at));
  facts.kept = as_set(db->keeps());
  facts.in_flight = as_set(db->in_flight());
  return facts;
}

namespace {

// A scanned item as the plan shows it.
model::Item judged(const model::Item& scanned, const internal::PlanFacts& facts,
                   const std::vector<std::string>& deleted_places,
                   const remove::Options& removal) {
  model::Item item = scanned;
  if (facts.kept.contains(item.id)) item.lane = model::Lane::Kept;
  item.waiting = facts.in_flight.contains(item.id);
  repair_command(item, deleted_places, removal);
  item.how = remove::how(item, removal);
  // What nothing would remove is shown, never offered.
  if (item.how == model::How::None && internal::offered(item.lane)) item.lane = model::Lane::Map;
  return item;
}

}  // namespace

std::vector<model::Item> Engine::plan_items_with_id(const ScanReader& reader,
                                                    std::string_view id) const {
  std::vector<model::Item> out;
  if (!reader->has_value()) return out;
  const model::Scan& scan = **reader;
  internal::PlanFacts facts;
  {
    auto db = lock_store();
    facts = internal::plan_facts(db, scan.at);
  }
  if (facts.done.contains(std::string(id))) return out;
  const auto deleted_places = deleted_place_paths(catalog_, home_);
  for (const auto& scanned : scan.items) {
    if (scanned.id == id) out.push_back(judged(scanned, facts, deleted_places, removal_));
  }
  return out;
}

std::vector<model::Item> internal::plan_with(const Engine& engine, const model::Scan& scan,
                                             const PlanFacts& facts) {
  const remove::Options& removal = engine.removal();
  const auto deleted_places = deleted_place_paths(engine.catalog(), engine.home());

  // Cleared after the scan measured it: it is no longer there to offer.
  std::vector<const model::Item*> planned;
  planned.reserve(scan.items.size());
  for (const auto& scanned : scan.items) {
    if (!facts.done.contains(scanned.id)) planned.push_back(&scanned);
  }

  // Each item is judged on its own (its text and the removal rules, nothing
  // shared is written), so thousands of them are spread over the cores. The
  // isolation keeps this thread, which holds the scan lock, from picking up
  // unrelated work that might take an engine lock while it waits.
  std::vector<model::Item> items(planned.size());
  const auto judge = [&](std::size_t i) {
    items[i] = judged(*planned[i], facts, deleted_places, removal);
  };
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, items.size(), kPlanGrain),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t i = range.begin(); i != range.end(); ++i) judge(i);
                      });
  });
  return items;
}

std::vector<model::Item> Engine::plan(const ScanReader& reader) const {
  static const model::Scan kNoScan;
  const model::Scan& scan = reader->has_value() ? **reader : kNoScan;
  internal::PlanFacts facts;
  {
    // Read together, so the three lists are of one moment.
    auto db = lock_store();
    facts = internal::plan_facts(db, scan.at);
  }
  return internal::plan_with(*this, scan, facts);
}

namespace {

// A kind's step on the trust ladder as a group shows it: the stored step, or
// the kind's starting step without a row or when the row cannot be read.
std::uint8_t shown_step(LockedStore& db, std::string_view kind, std::uint8_t start_step) {
  const auto ladder = db->ladder(kind, start_step);
  return ladder ? ladder->step : start_step;
}

// The groups of one section out of `items`, copying or moving them;
// `step_of(kind, start_step)` gives each kind's ladder step.
// Only the items at `members` (positions in `items`, in their order) belong
// to the section.
template <typename Items, typename StepOf>
Section group_section(const places::Catalog& catalog, Items& items,
                      std::span<const std::size_t> members, StepOf step_of) {
  constexpr bool kMove = !std::is_const_v<Items>;
  // Kinds in the order they first appear, so equal groups keep a stable order.
  // Items are sorted as positions and copied (or moved) once, in their order.
  std::vector<std::pair<std::string_view, std::vector<std::size_t>>> by_kind;
  std::unordered_map<std::string_view, std::size_t> index;
  for (const std::size_t i : members) {
    const std::string_view kind = items[i].kind;
    const auto [it, added] = index.try_emplace(kind, by_kind.size());
    if (added) by_kind.emplace_back(kind, std::vector<std::size_t>{});
    by_kind[it->second].second.push_back(i);
  }

  Section section;
  section.groups.reserve(by_kind.size());
  for (auto& [kind, positions] : by_kind) {
    Group group;
    std::stable_sort(positions.begin(), positions.end(),
                     [&](std::size_t a, std::size_t b) { return items[a].frees > items[b].frees; });
    // Copied before the items move: `kind` views the first one's text.
    group.kind = std::string(kind);
    const KindInfo info = kind_info(catalog, group.kind);
    group.label = info.label;
    group.icon = info.icon;
    for (const auto& def : catalog.kind) {
      if (def.id == group.kind) {
        group.about = def.about;
        group.back = def.back;
        break;
      }
    }
    group.step = step_of(group.kind, info.start_step);
    group.items.reserve(positions.size());
    for (const std::size_t i : positions) {
      if constexpr (kMove) {
        group.items.push_back(std::move(items[i]));
      } else {
        group.items.push_back(items[i]);
      }
    }
    group.replace = main_replace(group.items);
    for (const auto& item : group.items) group.bytes = add_saturating(group.bytes, item.frees);
    group.count = group.items.size();
    group.ask_auto = group.step < kAutoStep && can_clean_automatically(group.kind);
    group.automatic = group.step >= kAutoStep;
    section.groups.push_back(std::move(group));
  }

  std::stable_sort(section.groups.begin(), section.groups.end(),
                   [](const Group& a, const Group& b) { return a.bytes > b.bytes; });
  for (const auto& group : section.groups) {
    section.bytes = add_saturating(section.bytes, group.bytes);
    section.count += group.count;
  }
  return section;
}

std::vector<std::size_t> all_positions(std::size_t count) {
  std::vector<std::size_t> positions(count);
  std::iota(positions.begin(), positions.end(), std::size_t{0});
  return positions;
}

// The step of each kind as `steps` holds it, or its starting step.
auto step_in(const internal::LadderSteps& steps) {
  return [&steps](const std::string& kind, std::uint8_t start_step) {
    const auto found = steps.find(kind);
    return found == steps.end() ? start_step : found->second;
  };
}

}  // namespace

Section Engine::groups(const std::vector<model::Item>& items) const {
  auto db = lock_store();
  return group_section(catalog_, items, all_positions(items.size()),
                       [&](std::string_view kind, std::uint8_t start_step) {
                         return shown_step(db, kind, start_step);
                       });
}

internal::LadderSteps internal::ladder_steps(LockedStore& db, const places::Catalog& catalog,
                                             std::span<const model::Item> items) {
  LadderSteps steps;
  for (const auto& item : items) {
    if (steps.contains(item.kind)) continue;
    steps.emplace(item.kind, shown_step(db, item.kind, kind_info(catalog, item.kind).start_step));
  }
  return steps;
}

internal::GroupedPlan internal::grouped_plan(const Engine& engine, std::vector<model::Item>&& plan,
                                             const LadderSteps& steps) {
  // Each item is moved once, straight into its group, instead of into its
  // section first.
  const SectionPositions at = section_positions(plan);
  GroupedPlan out;
  // A waiting kept item is in both lists: the kept list takes a copy, the
  // waiting section the item itself.
  out.kept.reserve(at.kept.size());
  for (const std::size_t i : at.kept) {
    if (plan[i].waiting) {
      out.kept.push_back(plan[i]);
    } else {
      out.kept.push_back(std::move(plan[i]));
    }
  }
  const auto& catalog = engine.catalog();
  out.ready = group_section(catalog, plan, at.ready, step_in(steps));
  out.your_call = group_section(catalog, plan, at.your_call, step_in(steps));
  out.waiting = group_section(catalog, plan, at.waiting, step_in(steps));
  return out;
}

// --- Approvals and the trust ladder ---

Result<std::vector<std::string>> Engine::start_cleanup(
    const std::vector<std::string>& ids, const std::vector<std::string>& declined_kinds) {
  std::vector<model::Item> accepted;
  {
    const auto reader = read_scan();
    if (!reader->has_value()) return std::vector<std::string>{};
    const std::unordered_set<std::string> wanted(ids.begin(), ids.end());
    for (auto& item : plan(reader)) {
      if (wanted.contains(item.id) && internal::offered(item.lane) && !item.waiting &&
          item.how != model::How::None) {
        accepted.push_back(std::move(item));
      }
    }
  }

  // Tool items last, as a tool may take long and its owner may need what the
  // others free; deeper paths first, so a folder never goes before what lies
  // inside it.
  std::stable_sort(accepted.begin(), accepted.end(),
                   [](const model::Item& a, const model::Item& b) {
                     const bool a_tool = a.how == model::How::Tool;
                     const bool b_tool = b.how == model::How::Tool;
                     if (a_tool != b_tool) return b_tool;
                     return path_depth(a.path.value_or("")) > path_depth(b.path.value_or(""));
                   });
  std::vector<std::string> order;
  order.reserve(accepted.size());
  for (auto& item : accepted) order.push_back(std::move(item.id));

  if (auto recorded = approve(order, declined_kinds, "queued"); !recorded) return recorded;
  // The user asked again, and the history could be written: a cleanup that
  // stopped at a failed record may go on.
  {
    std::lock_guard lock(halt_lock_);
    halted_.reset();
  }
  return order;
}

Status Engine::approve(const std::vector<std::string>& ids,
                       const std::vector<std::string>& declined_kinds, std::string_view state) {
  const auto reader = read_scan();
  if (!reader->has_value()) return Status::ok();
  const model::Scan& scan = **reader;
  const auto space = options_.fs->disk_space(volume(home_));
  const std::uint64_t free_before = space ? space->first : 0;
  const std::int64_t at = now();

  std::unordered_map<std::string_view, const model::Item*> first_of;
  for (const auto& item : scan.items) first_of.try_emplace(item.id, &item);

  auto db = lock_store();
  // Approved kinds in the order of their first approval.
  std::vector<std::string> approved_kinds;
  std::unordered_set<std::string> approved;
  for (const auto& id : ids) {
    const auto found = first_of.find(id);
    if (found == first_of.end()) continue;  // a newer scan no longer has it
    const model::Item& item = *found->second;
    const store::Approval approval{item.id,    item.label,  item.kind, item.path,
                                   item.frees, free_before, at};
    if (auto added = db->add_approval(approval, state); !added) return added;
    if (approved.insert(item.kind).second) approved_kinds.push_back(item.kind);
  }

  for (const auto& kind : approved_kinds) {
    const auto current = db->ladder(kind, start_step(catalog_, kind));
    if (!current) return current.status();
    const std::uint32_t count =
        current->approvals == UINT32_MAX ? UINT32_MAX : current->approvals + 1;
    std::uint8_t step = current->step;
    if (step < kTopManualStep) step = count >= kApprovalsForStepTwo ? kTopManualStep : 1;
    if (auto stored = db->set_ladder(kind, step, count); !stored) return stored;
  }

  for (const auto& kind : declined_kinds) {
    if (approved.contains(kind)) continue;  // approved in the same breath: not lowered
    const auto current = db->ladder(kind, start_step(catalog_, kind));
    if (!current) return current.status();
    const std::uint8_t step = current->step == 0 ? 0 : current->step - 1;
    if (auto stored = db->set_ladder(kind, step, 0); !stored) return stored;
  }
  return Status::ok();
}

Status Engine::set_auto(std::string_view kind, bool on) {
  if (on && !can_clean_automatically(kind)) {
    std::string message(kind);
    message += " can't clean automatically";
    return Status(Code::Invalid, std::move(message));
  }
  auto db = lock_store();
  const auto current = db->ladder(kind, start_step(catalog_, kind));
  if (!current) return current.status();
  return db->set_ladder(kind, on ? kAutoStep : kTopManualStep, current->approvals);
}

}  // namespace qv::engine
