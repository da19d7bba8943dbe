// The Markdown report of the view, and the one size text every text the
// engine writes itself uses (history details, notifications, the report).
//
// Pure functions: they read their arguments only and write no file.
#pragma once

#include <cstdint>
#include <string>

namespace qv::engine {
struct View;
}

namespace qv::report {

// Bytes as gigabytes of 1,000,000,000 bytes with exactly one decimal and
// " GB": 0 gives "0.0 GB", 2 TB gives "2000.0 GB".
std::string format_bytes(std::uint64_t bytes);

// The report of `view` as one text ending in exactly one line feed: the
// title, the disk's summary, a notice without Full Disk Access, the lanes
// ready, your call and waiting (one table per group, empty lanes left out),
// the large media files and where the space went (at most 15 shares per
// class). Paths are written with "~" for the home folder. A "|" or a line
// break in a table cell is escaped so the table keeps its shape; other texts
// are written as they are. Never fails.
std::string markdown(const engine::View& view);

}  // namespace qv::report
