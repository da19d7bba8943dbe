// The records of one look at the disk, and their JSON form.
//
// Plain values: no I/O, no locks, no references to anything outside. Every
// layer may use them from any thread.
//
// The stored-scan JSON (Scan::serialize / Scan::parse) is the text the history
// store keeps. The same writers (namespace json below) produce the records for
// the pages, so the two forms cannot drift apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace qv::model {

// How an item's data comes back once it is cleared.
enum class Replace : uint8_t {
  Free,      // "free": comes back on its own
  Rebuild,   // "rebuild": rebuilt at the cost of processor time
  Download,  // "download": downloaded again at the cost of bandwidth
  Gone,      // "gone": can't come back
};

// Where an item stands in the plan.
enum class Lane : uint8_t {
  Planned,     // "planned": the system means to clear it
  Suggestion,  // "suggestion": the user's call
  Map,         // "map": only shown on the map, never offered
  Active,      // "active": in use or used recently, not offered
  Kept,        // "kept": the user keeps it off the plan
};

// How an item would be removed.
enum class How : uint8_t {
  None,    // "none": not removed by us
  Delete,  // "delete": through the staging folder
  Trash,   // "trash": moved to the Trash
  Tool,    // "tool": by the command of the tool that owns it
};

// The lowercase JSON names, e.g. name(Lane::Kept) == "kept".
std::string_view name(Replace value);
std::string_view name(Lane value);
std::string_view name(How value);

// The member with that exact name (case included), or none.
std::optional<Replace> replace_from_name(std::string_view text);
std::optional<Lane> lane_from_name(std::string_view text);
std::optional<How> how_from_name(std::string_view text);

// One thing a scan found. Members are in the order of the JSON keys, which is
// given beside each one.
struct Item {
  std::string id;                      // "id": the path, or a tool id like "docker:images"
  std::optional<std::string> path;     // "path": absent for tool items
  std::string label;                   // "label"
  std::string kind;                    // "kind": catalog kind id
  Replace replace = Replace::Free;     // "replace"
  std::string back;                    // "back": how it comes back, in words
  uint64_t bytes = 0;                  // "bytes"
  uint64_t frees = 0;                  // "frees": bytes clearing it gives back
  std::optional<double> idle_days;     // "idleDays"
  std::string why;                     // "why": may be empty
  Lane lane = Lane::Planned;           // "lane"
  std::string command;                 // "command": the shell command that removes it
  std::vector<std::string> flags;      // "flags": "keep-newest", "uncommitted:3", "unpushed:?", ...
  std::optional<std::string> project;  // "project"
  bool waiting = false;                // "waiting": an approval is in flight
  How how = How::None;                 // "how": "none" when missing in stored JSON

  bool operator==(const Item&) const = default;
};

// A large personal media file: shown, never offered.
struct MediaFlag {
  std::string path;    // "path"
  uint64_t bytes = 0;  // "bytes"
  std::string guess;   // "guess": short label for what the file is
  std::string why;     // "why": what that label rests on

  bool operator==(const MediaFlag&) const = default;
};

// Figures of the data volume at the time of the scan.
struct DiskInfo {
  uint64_t total = 0;             // "total": volume size in bytes
  uint64_t free = 0;              // "free": bytes available
  std::optional<uint64_t> trash;  // "trash": bytes in the Trash, when measured
  uint32_t snapshots = 0;         // "snapshots": local snapshots (0 on Linux)

  bool operator==(const DiskInfo&) const = default;
};

// One top-level share of the disk, for the map.
struct Area {
  std::string label;                // "label"
  std::optional<std::string> path;  // "path": absent for a share that is no single folder
  uint64_t bytes = 0;               // "bytes"

  bool operator==(const Area&) const = default;
};

// One scan. Owns all its records.
struct Scan {
  int64_t at = 0;                   // "at": when it finished, Unix seconds
  uint64_t took_ms = 0;             // "tookMs"
  DiskInfo disk;                    // "disk"
  std::vector<Item> items;          // "items": in the scan's order
  std::vector<MediaFlag> media;     // "media"
  std::vector<Area> areas;          // "areas"
  std::vector<std::string> denied;  // "denied": folders the walk could not read
  bool full_disk_access = false;    // "fullDiskAccess"

  bool operator==(const Scan&) const = default;

  // The stored-scan JSON: compact, every key in order, null for absent values.
  // Texts holding invalid UTF-8 are written repaired (U+FFFD). Never fails.
  std::string serialize() const;

  // Reads a stored-scan JSON text. On any problem gives a Code::Corrupt status
  // whose message is the problem and where reading stopped, e.g.
  // "missing field `waiting` at line 1 column 412". Never throws, and a text
  // nested too deeply fails instead of exhausting the stack.
  static Result<Scan> parse(std::string_view text);
};

// --- One removal and the page events around it ---
//
// Written by the engine and by the shell (an outcome the engine could not
// give, a line of a tool's output, bytes freed so far), so both speak the
// pages' words the same way.

// The result of one removal ("clean-done").
struct CleanOutcome {
  std::string id;
  How how = How::None;  // "none" when the item was not in the plan
  bool ok = false;          // removed; for a hand-off: the uninstaller started
  std::uint64_t freed = 0;  // bytes given back at once; 0 for the Trash and staging
  bool handed_off = false;  // the removal finishes in another application
  std::string reason;       // why it was not removed; empty when ok
  std::string output;       // a tool's kept output
  bool freeing = false;     // moved into the staging folder, still to be freed
  // The "cleared" event recorded for it, when one was. Not sent to the pages.
  std::optional<std::int64_t> event_row;
  // Where it waits in the staging folder while `freeing`. Not sent to the pages.
  std::optional<std::string> staged_path;

  bool operator==(const CleanOutcome&) const = default;
};

// One output line of the item being removed ("clean-line").
struct CleanLine {
  std::string id;
  std::string line;
};

// Bytes freed so far by one freeing job ("clean-freed").
struct CleanFreed {
  std::string id;
  std::uint64_t freed = 0;
  bool done = false;  // the job's final report
};

// The pages' JSON text of each, compact, every key in its fixed order; the
// outcome's event row and staged path are not sent. Never fails.
std::string to_json(const CleanOutcome& outcome);
std::string to_json(const CleanLine& line);
std::string to_json(const CleanFreed& freed);

// Pieces of the compact JSON writer, shared with the writers of the page
// protocol. Each appends to `out`.
namespace json {

// A JSON string: quotes, the escapes \" \\ \b \t \n \f \r, \u00xx for other
// control characters, everything else (solidus and non-ASCII included) as its
// UTF-8 bytes. Invalid UTF-8 is repaired first, so the output is always valid.
void write_string(std::string& out, std::string_view text);
// `text` as a complete JSON string literal.
std::string quoted(std::string_view text);

// The shortest decimal that reads back as the same value; null when NaN or
// infinite. write_f32 gives the shortest text that reads back as the same
// 32-bit value.
void write_f64(std::string& out, double value);
void write_f32(std::string& out, float value);
// Decimal integers, with a minus sign when negative.
void write_u64(std::string& out, uint64_t value);
void write_i64(std::string& out, int64_t value);
void write_bool(std::string& out, bool value);
// null when absent.
void write_optional(std::string& out, const std::optional<std::string>& text);
void write_optional(std::string& out, const std::optional<uint64_t>& value);
void write_optional(std::string& out, const std::optional<double>& value);

// The enumeration's name as a JSON string.
void write_enum(std::string& out, Replace value);
void write_enum(std::string& out, Lane value);
void write_enum(std::string& out, How value);

// The records in their stored form (the pages get exactly the same text).
void write_item(std::string& out, const Item& item);
void write_media(std::string& out, const MediaFlag& media);
void write_disk(std::string& out, const DiskInfo& disk);
void write_area(std::string& out, const Area& area);

}  // namespace json

}  // namespace qv::model
