// The engine's side of a scan: the entry with its permissions, the progress
// the view reports, the carry-over of apps' data, and what is saved before a
// new scan becomes the last scan.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "access.h"
#include "engine.h"
#include "engine_internal.h"
#include "path_text.h"
#include "scan.h"

namespace qv::engine {
namespace {

// Runs its function when the scope ends, however it ends.
template <typename F>
class OnExit final {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F f_;
};

std::vector<std::string> app_data_folders(std::string_view home) {
  std::vector<std::string> folders;
  if (const auto* area = access::find_area("appdata")) {
    for (const auto folder : area->folders) folders.push_back(path_text::expand_home(folder, home));
  }
  return folders;
}

store::HistoryEvent first_look(const model::Scan& scan) {
  store::HistoryEvent event;
  event.at = scan.at;
  event.kind = "first";
  event.label = "First look";
  event.detail = internal::first_look_detail(scan.disk.free, scan.items.size());
  event.bytes = 0;
  return event;
}

std::uint32_t thousandths(float fraction) {
  if (std::isnan(fraction)) return 0;
  const float clamped = std::clamp(fraction, 0.0f, 1.0f);
  return static_cast<std::uint32_t>(clamped * 1000.0f);
}

}  // namespace

std::string internal::first_look_detail(std::uint64_t free_bytes, std::size_t items) {
  return fmt::format("{:.1f} GB free, {} {} worth knowing about",
                     static_cast<double>(free_bytes) / 1e9, items, items == 1 ? "thing" : "things");
}

void carry_app_data(const std::vector<model::Item>& last_items, model::Scan& scan,
                    std::string_view home) {
  std::unordered_set<std::string> present;
  for (const auto& item : scan.items) present.insert(item.id);
  const auto folders = app_data_folders(home);
  for (const auto& item : last_items) {
    if (present.contains(item.id) || !item.path) continue;
    const bool in_app_data = std::any_of(folders.begin(), folders.end(), [&](const auto& folder) {
      return path_text::at_or_below(*item.path, folder);
    });
    if (in_app_data) scan.items.push_back(item);
  }
  std::stable_sort(scan.items.begin(), scan.items.end(),
                   [](const model::Item& a, const model::Item& b) { return a.frees > b.frees; });
}

void Engine::set_progress(std::string_view message, float fraction) {
  {
    auto text = progress_text();
    text->assign(message);
  }
  // Reports from the walk's reporter and the scan's own thread may arrive out
  // of order; the progress only ever rises.
  const std::uint32_t wanted = thousandths(fraction);
  std::uint32_t seen = progress_.load();
  while (seen < wanted && !progress_.compare_exchange_weak(seen, wanted)) {
  }
}

Status Engine::scan_now() { return scan_now_with(current_access()); }

Status Engine::scan_now_with(const access::Access& permissions) {
  if (scanning_.exchange(true)) return Status::ok();  // the running scan goes on
  // The scan state belongs to this scan from here on; every way out clears
  // it, exceptions included, so the next request can start a scan.
  const OnExit end_of_scan([this] {
    progress_text()->clear();
    scanning_.store(false);
  });

  try {
    const bool had_last_scan = read_scan()->has_value();
    progress_.store(0);

    scan::Options scan_options;
    scan_options.home = home_;
    scan_options.staging_folder = staging_;
    scan_options.trash = options_.trash;
    scan_options.tools = options_.tools;
    scan_options.fs = options_.fs;
    scan_options.now_seconds = options_.now_seconds;
    model::Scan scan = scan::run(
        permissions,
        [this](const std::string& message, float fraction) { set_progress(message, fraction); },
        scan_options);

    // Apps' data allowed in an earlier run but not granted in this one was not
    // walked; its items stay as the last scan saw them rather than vanish.
    const bool app_data_withheld =
        !permissions.full_disk_access && !permissions.allowed.contains("appdata");
    if (app_data_withheld) {
      bool allowed_before = false;
      {
        auto db = lock_store();
        allowed_before = stored_allowed(db).contains("appdata");
      }
      if (allowed_before) {
        const auto last = read_scan();
        if (last->has_value()) carry_app_data((*last)->items, scan, home_);
      }
    }

    const std::string json = scan.serialize();
    std::vector<store::ItemSize> sizes;
    sizes.reserve(scan.items.size());
    for (const auto& item : scan.items) sizes.push_back({item.id, item.label, item.bytes});

    {
      auto db = lock_store();
      if (auto saved = db->save_scan(scan.at, json, sizes); !saved) return saved;
      if (auto saved = db->snapshot(scan.at, scan.disk.free, scan.disk.total); !saved) return saved;
      if (!had_last_scan) {
        if (auto first = db->event(first_look(scan)); !first) return first.status();
      }
    }

    *write_scan() = std::move(scan);
    return run_follow_ups();
  } catch (const std::exception& e) {
    return Status(Code::Other, e.what());
  } catch (...) {
    return Status(Code::Other, "the scan stopped on an unknown error");
  }
}

}  // namespace qv::engine
