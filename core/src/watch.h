// What the file-system event stream hands to the shell: one record per event,
// and the shell's handler for a batch of them.
#pragma once

#include <cstddef>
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

// --- The stream's callback ---
//
// On Linux the stream is the shell's inotify reader: it watches the home
// folder and the parent folders of waiting approvals, turns each read of the
// inotify descriptor into one batch (the watched folder joined with the
// event's name as the path, the inotify mask as the flags) and numbers the
// events with reserve_event_ids. It then calls on_events exactly as a macOS
// stream would, so the callback and its handler stay the same on both.

// The callback of the stream, one call per batch of `n` events. `stream` is
// not read. `client_info` points at the shell's ChangeHandler. `paths` holds n
// NUL-terminated C strings, `flags` and `ids` n values each, all in the
// batch's order. Builds one Change per event, in that order (paths converted
// to UTF-8, invalid bytes replaced), and hands the whole list to the handler
// once, also when n is 0. A null handler, or an empty one, drops the batch; a
// null path reads as the empty path. Nothing may unwind into the stream: a
// failure here or in the handler (an allocation failure, say) ends the program.
// Runs on the stream's delivery thread; keeps no state.
void on_events(const void* stream, void* client_info, std::size_t n, const char* const* paths,
               const std::uint32_t* flags, const std::uint64_t* ids) noexcept;

// Reserves `n` consecutive event ids for one batch and returns the first.
// Ids start at 1 and only grow within the process; Linux keeps no event ids
// across runs, so they cannot resume an earlier stream. Safe from any thread.
std::uint64_t reserve_event_ids(std::size_t n);

// The id of the newest event numbered so far in this process; 0 before the
// first. The shell stores it under "fsevents_id". Safe from any thread.
std::uint64_t current_event_id();

}  // namespace watch

// The shell's handler for one batch of changes. It owns the list it is given,
// is called once per batch on the stream's delivery thread, and reports no
// failure back to the stream.
using ChangeHandler = std::function<void(std::vector<watch::Change> batch)>;

}  // namespace qv
