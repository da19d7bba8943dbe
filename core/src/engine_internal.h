// Small helpers shared by the engine's own source files; not part of the
// engine's interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine.h"
#include "model.h"

namespace qv::engine::internal {

// A catalog or access-table text "~/x" as the path x below `home`; any other
// text unchanged. The engine expands against its own home folder, the one its
// removals are judged against.
inline std::string expand_in(std::string_view home, std::string_view text) {
  if (!text.starts_with("~/")) return std::string(text);
  std::string out(home);
  if (out.empty() || out.back() != '/') out += '/';
  out += text.substr(2);
  return out;
}

// Whether the plan offers an item of this lane for cleaning.
inline bool offered(model::Lane lane) {
  return lane == model::Lane::Planned || lane == model::Lane::Suggestion;
}

// Bytes as a history event stores them (signed), clamped rather than wrapped.
inline std::int64_t event_bytes(std::uint64_t bytes) {
  return bytes > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                       : static_cast<std::int64_t>(bytes);
}

// sections_of and Engine::groups that move the items instead of copying
// them, for the view, which has no other use for them.
PlanSections sections_of(std::vector<model::Item>&& plan);
Section groups_of(const Engine& engine, std::vector<model::Item>&& items);

}  // namespace qv::engine::internal
