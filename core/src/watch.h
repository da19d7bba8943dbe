// What the file-system event stream hands to the shell: one record per event,
// and the shell's handler for a batch of them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qv {
namespace watch {

// One file-system event. A plain value; safe to copy between threads.
struct Change {
  // The event's path as UTF-8, invalid byte sequences replaced by U+FFFD.
  std::string path;
  // The event id; increasing within one process.
  std::uint64_t id = 0;
  // The event flags exactly as the stream delivered them.
  std::uint32_t flags = 0;

  bool operator==(const Change&) const = default;
};

}  // namespace watch

// The shell's handler for one batch of changes. It owns the list it is given,
// is called once per batch on the stream's delivery thread, and reports no
// failure back to the stream.
using ChangeHandler = std::function<void(std::vector<watch::Change> batch)>;

}  // namespace qv
