// The last cleanup as the pages follow it, kept by the shell: a page loaded
// again (its web process ended, or the program started again) asks for it and
// shows the cleanup where it stands, or its result once it has ended. Each
// step is noted as the workers tell it to the pages, from the same values, so
// the record says what the events said and nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::shell {

// The variable through which a program started again without its EGL
// vendor (see no_gl.h) takes up the record of the program before it.
inline constexpr std::string_view kCleanupHandedOnVariable = "QUORVANE_LAST_CLEANUP";

// The most a record handed to a program started again may take: it travels in
// one environment variable, and the kernel takes at most 128 KiB in one.
inline constexpr std::size_t kHandedCleanupLimit = 96 * 1024;

// Safe from any thread.
class CleanupRecord final {
 public:
  // A cleanup began with `ids` in the order the worker takes them (what
  // `clean` replies); `view_json`, the view they were chosen from, gives each
  // its label, path, size and way of going. It replaces the record of any
  // earlier cleanup: the pages show the latest one. Every id waits.
  void begin(const std::vector<std::string>& ids, std::string_view view_json);

  // The steps of one item, as "clean-start", "clean-line", "clean-done" and
  // "clean-freed" tell them. An id that is not among the last cleanup's is
  // passed over; so is a step that would take an item back (a start after
  // its result), as the page's own rows never go back.
  void going(const std::string& id);
  void line(const std::string& id, std::string_view text);
  void done(const std::string& id, std::string_view outcome_json);
  void freed(const std::string& id, std::uint64_t bytes, bool finished);

  // The record as the pages read it: JSON null before any cleanup, else
  // {"ids": [...], "items": [...], "rows": {id: {"state", "line"?, "result"?,
  // "freedNow"?}}}, each row as the review sheet keeps it.
  std::string json() const;

  // The record as handed to a program started again: json(), without the
  // removals' output and running lines when it would be larger than
  // kHandedCleanupLimit, and none when it still would be or there is no
  // record.
  std::optional<std::string> handed_on() const;
  // Takes up a record a program before this one handed on; a text that is
  // not one leaves the record as it is. False then.
  bool take_up(std::string_view text);

 private:
  struct Row {
    std::string state = "queued";
    std::optional<std::string> line;
    std::optional<nlohmann::json> result;
    std::optional<std::uint64_t> freed_now;
  };
  nlohmann::json to_json(bool with_output) const;  // requires mu_ held
  Row* row(const std::string& id);                 // requires mu_ held

  mutable std::mutex mu_;
  bool started_ = false;
  std::vector<std::string> ids_;
  nlohmann::json items_ = nlohmann::json::array();
  std::map<std::string, Row> rows_;
};

}  // namespace qv::shell
