#include "watch.h"

#include <atomic>
#include <string_view>
#include <utility>

#include "utf8.h"

namespace qv::watch {
namespace {

// The last id handed out. Relaxed order is enough: ids only need to be unique
// and increasing, they order no other memory.
std::atomic<std::uint64_t> last_event_id{0};

}  // namespace

void on_events(const void* /*stream*/, void* client_info, std::size_t n, const char* const* paths,
               const std::uint32_t* flags, const std::uint64_t* ids) noexcept {
  auto* handler = static_cast<const ChangeHandler*>(client_info);
  // Calling an empty std::function would throw inside the stream's thread.
  if (handler == nullptr || !*handler) return;
  // Arrays the stream failed to give stand for no events rather than a crash.
  if (n > 0 && (paths == nullptr || flags == nullptr || ids == nullptr)) n = 0;

  std::vector<Change> batch;
  batch.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view raw =
        paths[i] != nullptr ? std::string_view(paths[i]) : std::string_view();
    Change change;
    change.path = utf8::is_valid(raw) ? std::string(raw) : utf8::repair(raw);
    change.id = ids[i];
    change.flags = flags[i];
    batch.push_back(std::move(change));
  }
  (*handler)(std::move(batch));
}

std::uint64_t reserve_event_ids(std::size_t n) {
  return last_event_id.fetch_add(n, std::memory_order_relaxed) + 1;
}

std::uint64_t current_event_id() { return last_event_id.load(std::memory_order_relaxed); }

}  // namespace qv::watch
