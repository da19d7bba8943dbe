// Freeing what a deletion moved into the staging folder: the second, slow half
// of a deletion, done by the shell's freer worker apart from the cleanup.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine.h"
#include "engine_internal.h"
#include "remove.h"

namespace qv::engine {
namespace {

constexpr std::chrono::milliseconds kTickEvery{100};

// The components of a path text, empty ones included.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Only an entry the staging folder itself holds is freed: neither the folder
// (that would free every other job's data too) nor anything deeper, and only
// when the text names it plainly (absolute, no empty, "." or ".." component).
bool directly_inside(std::string_view path, std::string_view folder) {
  if (!path.starts_with('/')) return false;
  const auto parts = split(path.substr(1));
  for (const auto part : parts) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  std::vector<std::string_view> folder_parts;
  for (const auto part : split(folder)) {
    if (!part.empty() && part != ".") folder_parts.push_back(part);
  }
  return parts.size() == folder_parts.size() + 1 &&
         std::equal(folder_parts.begin(), folder_parts.end(), parts.begin());
}

}  // namespace

std::uint64_t Engine::free_staged(const std::string& path, std::optional<std::int64_t> event_row,
                                  const FreedBytesFn& on_freed) {
  if (!directly_inside(path, staging_)) return 0;
  // The wipe counts into the engine's running total, which a tool's measure
  // reads to leave these bytes out; one freeing at a time, so this call's
  // share is the total's growth.
  std::lock_guard one_at_a_time(freeing_);
  const std::uint64_t start = freer_wiped_.load();
  const auto freed = [&] { return freer_wiped_.load(std::memory_order_relaxed) - start; };
  try {
    {
      // Reports the counter about every kTickEvery until the wipe ends.
      std::shared_ptr<void> ticker;
      if (on_freed) ticker = options_.start_ticker(kTickEvery, [&] { on_freed(freed()); });
      // What could not be removed stays in the staging folder, where the next
      // start finds it again.
      (void)remove::wipe(path, staging_, freer_wiped_);
    }
    if (event_row) {
      Status updated = Status::ok();
      {
        auto db = lock_store();
        updated = db->set_event_bytes(*event_row, internal::event_bytes(freed()));
      }
      if (!updated) {
        std::fprintf(stderr, "couldn't update a cleanup's size: %s\n", updated.message().c_str());
      }
    }
  } catch (...) {
    // Freeing never fails: what was counted is what was freed.
  }
  return freed();
}

}  // namespace qv::engine
