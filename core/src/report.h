// The Markdown report of the engine's view, written above the engine: the
// engine composes the view and knows nothing of this text.
//
// A pure function: it reads its argument only and writes no file.
#pragma once

#include <string>

namespace qv::engine {
struct View;
}

namespace qv::report {

// The report of `view` as one text ending in exactly one line feed: the
// title, the disk's summary, a notice without Full Disk Access, the lanes
// ready, your call and waiting (one table per group, empty lanes left out),
// the large media files and where the space went (at most 15 shares per
// class). Paths are written with "~" for the home folder. A "|" or a line
// break in a table cell is escaped so the table keeps its shape; other texts
// are written as they are. Never fails.
std::string markdown(const engine::View& view);

}  // namespace qv::report
