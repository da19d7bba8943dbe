// Items and scans for the tests of the view, the notes and the follow-ups:
// plan items the removal rules accept (a path well below the home folder with
// its own deletion line), and a way to leave a scan in the store for the
// engine to read back when it opens. Header-only; one thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "model.h"
#include "scan_rules.h"
#include "store.h"

namespace qv::testing {

// An item at `home`/projects/`name`, offered in `lane`, that the plan keeps
// in that lane (the removal rules would move it to the Trash).
inline model::Item path_item(const std::string& home, const std::string& name, std::uint64_t bytes,
                             std::string kind = "build-output",
                             model::Lane lane = model::Lane::Planned) {
  model::Item item;
  item.path = home + "/projects/" + name;
  item.id = *item.path;
  item.label = "Label " + name;
  item.kind = std::move(kind);
  item.replace = model::Replace::Rebuild;
  item.back = "Comes back with a build";
  item.bytes = bytes;
  item.frees = bytes;
  item.why = "Idle for 40 days";
  item.lane = lane;
  item.command = scan::rm_command(*item.path);
  return item;
}

inline model::Scan scan_of(std::vector<model::Item> items, std::int64_t at) {
  model::Scan scan;
  scan.at = at;
  scan.took_ms = 1234;
  scan.disk = {500'000'000'000, 100'000'000'000, 3'000'000'000, 0};
  scan.items = std::move(items);
  return scan;
}

// Saves `scan` with its item sizes, as a finished scan would.
inline void save_scan(store::Store& db, const model::Scan& scan) {
  std::vector<store::ItemSize> sizes;
  for (const auto& item : scan.items) sizes.push_back({item.id, item.label, item.bytes});
  const Status saved = db.save_scan(scan.at, scan.serialize(), sizes);
  ASSERT_TRUE(saved) << saved.message();
}

}  // namespace qv::testing
