// Cleanups that another program was to finish, and what every scan does once
// its result is in place: the dry runs of the kinds set to clean
// automatically, then a look at the waiting approvals.
//
// A waiting approval is a game handed to its store's uninstaller (clean_one),
// or one an earlier build left; only the disk tells when it is done.

#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "engine.h"
#include "engine_internal.h"
#include "units.h"
#include "view.h"
#include "walk.h"

namespace qv::engine {
namespace {

constexpr std::int64_t kDay_s = 86'400;
// A folder that kept less than a fifth of what was to be freed has been
// cleared; what is left is what its owner wrote back since.
constexpr unsigned kShrinkFactor = 5;

constexpr std::string_view kOutsideDetail = "Finished outside Quorvane";
constexpr std::string_view kDryRunPrefix = "Would have cleared ";
constexpr std::string_view kDryRunDetail =
    "Dry run: this kind is set to clean automatically once deletion arrives";

bool shrank_below_a_fifth(std::uint64_t size_now, std::uint64_t frees) {
  return static_cast<unsigned __int128>(size_now) * kShrinkFactor < frees;
}

enum class PathState { Gone, Present, Unknown };

// Whether anything named `path` is in its folder's listing (so a final link
// is never followed). Only "no such entry" means gone: a folder we may not
// look into, or a failing disk, says nothing about whether the cleanup
// happened, and closing the approval then would record space that was never
// given back.
PathState path_state(fsx::Fs& fs, const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return PathState::Unknown;
  const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  const std::string_view name = std::string_view(path).substr(slash + 1);
  auto listing = fs.list_dir(folder);
  if (!listing) {
    const int e = listing.error().sys_errno;
    return e == ENOENT || e == ENOTDIR ? PathState::Gone : PathState::Unknown;
  }
  for (const auto& entry : *listing) {
    if (entry.name == name) return PathState::Present;
  }
  return PathState::Gone;
}

}  // namespace

Result<std::size_t> Engine::check_waiting() {
  std::vector<store::Approval> waiting;
  {
    auto db = lock_store();
    auto read = db->waiting();
    if (!read) return read.status();
    waiting = std::move(read).value();
  }
  if (waiting.empty()) return std::size_t{0};

  std::unordered_map<std::string, std::uint64_t> frees_by_id;
  std::int64_t scanned_at = 0;
  {
    const auto scan = read_scan();
    if (scan->has_value()) {
      scanned_at = (*scan)->at;
      for (const auto& item : (*scan)->items) frees_by_id.insert_or_assign(item.id, item.frees);
    }
  }

  // No engine lock from here until the results are written: paths are measured.
  const access::Access permissions = current_access();
  std::vector<const store::Approval*> finished;
  for (const auto& approval : waiting) {
    bool done = false;
    if (approval.path) {
      const std::string& path = *approval.path;
      if (!permissions.may_touch(path)) continue;
      switch (path_state(*options_.fs, path)) {
        case PathState::Gone:
          done = true;
          break;
        case PathState::Unknown:
          break;
        case PathState::Present: {
          const auto totals = walk::measure(path, *options_.fs);
          done = shrank_below_a_fifth(totals ? totals->private_bytes : 0, approval.frees);
          break;
        }
      }
    } else {
      // A tool's item can only be judged by a scan made after the approval.
      if (scanned_at <= approval.at) continue;
      const auto it = frees_by_id.find(approval.id);
      done = it == frees_by_id.end() || shrank_below_a_fifth(it->second, approval.frees);
    }
    if (done) finished.push_back(&approval);
  }
  if (finished.empty()) return std::size_t{0};

  const auto space = options_.fs->disk_space(volume(home_));
  const std::int64_t at = now();

  auto db = lock_store();
  // Another check (the watch thread's and a scan's may overlap) or a cancel
  // may have closed some of them since they were read: only approvals that
  // are still waiting now are closed, under the same lock as the writes, so
  // no finish is recorded twice and a cancelled wait is not turned into done.
  auto still = db->waiting();
  if (!still) return still.status();
  std::unordered_set<std::string_view> still_waiting;
  for (const auto& approval : *still) still_waiting.insert(approval.id);
  std::vector<const store::Approval*> closing;
  for (const auto* approval : finished) {
    if (still_waiting.erase(approval->id) > 0) closing.push_back(approval);
  }
  if (closing.empty()) return std::size_t{0};

  std::uint64_t expected = 0;
  std::uint64_t lowest_before = std::numeric_limits<std::uint64_t>::max();
  for (const auto* approval : closing) {
    if (__builtin_add_overflow(expected, approval->frees, &expected)) {
      expected = std::numeric_limits<std::uint64_t>::max();
    }
    lowest_before = std::min(lowest_before, approval->free_before);
  }
  const std::uint64_t gained =
      space && space->first > lowest_before ? space->first - lowest_before : 0;

  for (const auto* approval : closing) {
    store::HistoryEvent cleared;
    cleared.at = at;
    cleared.kind = "cleared";
    cleared.label = "Cleared " + approval->label;
    cleared.detail = kOutsideDetail;
    cleared.bytes = internal::event_bytes(approval->frees);
    // Closed together with its event, so a kill between them loses neither.
    if (auto closed = db->close_approval(approval->id, "done", cleared); !closed) {
      return closed.status();
    }
  }
  if (closing.size() > 1 || gained > 0) {
    store::HistoryEvent measured;
    measured.at = at;
    measured.kind = "measured";
    measured.label = "Free space after the cleanup";
    measured.detail = fmt::format("{} more free; {} expected", units::format_bytes(gained),
                                  units::format_bytes(expected));
    measured.bytes = internal::event_bytes(gained);
    if (auto stored = db->event(measured); !stored) return stored.status();
  }
  return closing.size();
}

Status Engine::run_follow_ups() {
  // The view takes and releases the engine's locks itself.
  const View view = this->view();
  const std::int64_t at = now();
  {
    auto db = lock_store();
    auto recent = db->events_since(at - kDay_s);
    if (!recent) return recent.status();
    std::unordered_set<std::string> recorded;
    for (const auto& event : *recent) {
      if (event.kind == "dryrun") recorded.insert(event.label);
    }
    // Automatic cleaning only ever records what it would have done: nothing
    // is removed here.
    for (const auto& group : view.ready.groups) {
      if (!group.automatic) continue;
      for (const auto& item : group.items) {
        std::string label(kDryRunPrefix);
        label += item.label;
        // Not added to `recorded`: two items of one scan with the same label
        // are two things and both get their event.
        if (recorded.contains(label)) continue;
        store::HistoryEvent dry_run;
        dry_run.at = at;
        dry_run.kind = "dryrun";
        dry_run.label = std::move(label);
        dry_run.detail = kDryRunDetail;
        dry_run.bytes = internal::event_bytes(item.frees);
        if (auto stored = db->event(dry_run); !stored) return stored.status();
      }
    }
  }
  auto checked = check_waiting();
  if (!checked) return checked.status();
  return Status::ok();
}

}  // namespace qv::engine
