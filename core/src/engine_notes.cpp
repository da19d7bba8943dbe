// The notes of the background loop: the disk lost much today, the disk fills
// within a month, a worthwhile plan is ready. Each kind of note has its own
// switch and quiet period, which starts when the note is composed.

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

#include "engine.h"
#include "units.h"
#include "view.h"

namespace qv::engine {
namespace {

constexpr std::int64_t kDay_s = 86'400;
constexpr std::int64_t kMonth_s = 2'592'000;  // 30 days
// A line through less than three days of points says more about one busy
// afternoon than about the disk.
constexpr std::int64_t kMinSpan_s = 259'200;

constexpr std::int64_t kGrowthQuiet_s = 72'000;  // 20 hours
constexpr std::int64_t kFillQuiet_s = 604'800;   // 7 days
constexpr std::int64_t kPlanQuiet_s = 72'000;
constexpr double kFillWithinDays = 30;
// The plan note only speaks up for at least a gigabyte.
constexpr std::uint64_t kPlanNoteMin = 1'000'000'000;
constexpr std::size_t kPlanNoteGroups = 3;

constexpr std::uint64_t kGigabyte = 1'000'000'000;

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::vector<store::SnapshotPoint> points_since(LockedStore& db, std::int64_t since) {
  auto points = db->snapshots_since(since);
  return points ? std::move(points).value() : std::vector<store::SnapshotPoint>{};
}

// A note whose key cannot be written is still returned; its period has not
// started, so it may come again at the next call.
void start_quiet_period(LockedStore& db, std::string_view key, std::int64_t now) {
  (void)db->set_meta(key, std::to_string(now));
}

}  // namespace

std::optional<double> days_to_full(std::span<const store::SnapshotPoint> points) {
  if (points.size() < 3) return std::nullopt;
  // Compared as 128-bit: two far-apart stored times must not wrap around.
  if (static_cast<__int128>(points.back().at) - points.front().at < kMinSpan_s) {
    return std::nullopt;
  }
  const double n = static_cast<double>(points.size());
  double sum_at = 0;
  double sum_free = 0;
  for (const auto& p : points) {
    sum_at += static_cast<double>(p.at);
    sum_free += static_cast<double>(p.free);
  }
  const double mean_at = sum_at / n;
  const double mean_free = sum_free / n;
  double numerator = 0;
  double denominator = 0;
  for (const auto& p : points) {
    const double dt = static_cast<double>(p.at) - mean_at;
    numerator += dt * (static_cast<double>(p.free) - mean_free);
    denominator += dt * dt;
  }
  if (denominator == 0) return std::nullopt;
  const double slope = numerator / denominator;  // bytes per second
  if (!(slope < 0)) return std::nullopt;         // NaN included
  const double days =
      (static_cast<double>(points.back().free) / slope) / -static_cast<double>(kDay_s);
  if (!std::isfinite(days)) return std::nullopt;
  return days;
}

std::vector<Note> Engine::notes() {
  // The view takes and releases the engine's locks itself.
  const View view = this->view();
  const std::int64_t at = now();
  std::vector<Note> notes;

  // Held to the end, so the due checks and the writes of the quiet-period
  // keys cannot interleave with another caller's.
  auto db = lock_store();
  const Settings& settings = view.settings;

  // Growth: the most free space of the last day against now.
  const auto today = points_since(db, at - kDay_s);
  if (settings.notify_growth && quiet_period_over(db, at, "note_growth", kGrowthQuiet_s) &&
      !today.empty()) {
    std::int64_t most = std::numeric_limits<std::int64_t>::min();
    for (const auto& p : today) most = std::max(most, p.free);
    const std::uint64_t current = view.disk.free;
    const std::uint64_t lost = most > 0 && static_cast<std::uint64_t>(most) > current
                                   ? static_cast<std::uint64_t>(most) - current
                                   : 0;
    std::uint64_t threshold = 0;
    if (__builtin_mul_overflow(settings.growth_gb, kGigabyte, &threshold)) {
      threshold = std::numeric_limits<std::uint64_t>::max();
    }
    if (lost >= threshold) {
      Note note;
      note.title = "Your disk lost " + units::format_bytes(lost) + " today";
      if (!view.grew_today.empty()) {
        note.body = "Most of it went to " + view.grew_today.front().label + ".";
      }
      notes.push_back(std::move(note));
      start_quiet_period(db, "note_growth", at);
    }
  }

  // Fill: a straight line through the last month.
  if (settings.notify_fill && quiet_period_over(db, at, "note_fill", kFillQuiet_s)) {
    const auto month = points_since(db, at - kMonth_s);
    const auto days = days_to_full(month);
    if (days && *days < kFillWithinDays) {
      Note note;
      note.title =
          "At this rate your disk fills in about " + std::to_string(std::llround(*days)) + " days";
      note.body = units::format_bytes(view.ready.bytes) + " is ready to clear.";
      notes.push_back(std::move(note));
      start_quiet_period(db, "note_fill", at);
    }
  }

  // Plan: only once per set of ready items.
  if (settings.notify_plan && view.ready.bytes >= kPlanNoteMin &&
      quiet_period_over(db, at, "note_plan", kPlanQuiet_s)) {
    std::vector<std::string> ids;
    for (const auto& group : view.ready.groups) {
      for (const auto& item : group.items) ids.push_back(item.id);
    }
    const auto told = read_meta(db, "notified_plan");
    const auto old = told ? id_lines(*told) : std::unordered_set<std::string>{};
    bool all_told = !old.empty();
    for (const auto& id : ids) {
      if (!all_told) break;
      all_told = old.contains(id);
    }
    if (!ids.empty() && !all_told) {
      Note note;
      note.title = units::format_bytes(view.ready.bytes) + " is ready to clear";
      note.body = std::to_string(view.ready.count) + " items: ";
      for (std::size_t i = 0; i < view.ready.groups.size() && i < kPlanNoteGroups; ++i) {
        if (i > 0) note.body += ", ";
        note.body += lower_ascii(view.ready.groups[i].label);
      }
      notes.push_back(std::move(note));
      std::string joined;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += ids[i];
      }
      (void)db->set_meta("notified_plan", joined);
      start_quiet_period(db, "note_plan", at);
    }
  }
  return notes;
}

}  // namespace qv::engine
