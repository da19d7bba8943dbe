// The built-in catalog of kinds of reclaimable data, the known places that hold
// them and the apps that others replaced, plus the path helpers that turn the
// catalog's "~/" texts into paths and find the place a path belongs to.
//
// The catalog text (places.toml beside this file) is compiled into the program;
// nothing here reads it from disk. Beside it, places_linux.toml holds the
// catalog's Linux twins: where the tools of written places keep the same data
// on Linux. The written catalog stays letter for letter; a loaded catalog
// carries the twins after the written places. Record fields carry the catalog's own key
// names. A loaded catalog is plain data and never changes, so it may be read
// from any number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace qv::places {

// One kind of reclaimable data ("package-caches", ...).
struct KindDef {
  std::string id;
  std::string label;            // heading of the kind's group
  std::string icon;             // picture name the pages map ("box", "build", ...)
  std::uint8_t start_step = 0;  // trust-ladder step before the user decided anything
  std::string about;            // what the kind is
  std::string back;             // what clearing it costs

  bool operator==(const KindDef&) const = default;
};

// One known place. Optional keys stay absent when the text leaves them out.
struct Place {
  std::string id;
  std::string path;  // "~/..." ; a "*" component stands for any one folder
  std::string label;
  std::string kind;     // id of a KindDef (not checked on load)
  std::string replace;  // "free", "rebuild", "download", "gone" (not checked on load)
  std::string back;     // one line on how the data comes back
  std::optional<std::string> command;        // tool command line that removes it
  std::string lane;                          // "planned", "suggestion", "map" (not checked on load)
  std::optional<std::uint64_t> each;         // one item per child folder at this depth
  std::optional<std::uint64_t> keep_newest;  // keep the newest N of each group
  std::optional<std::uint64_t>
      version_depth;                    // depth of the versioned folders (scan reads absent as 1)
  bool group_versions = true;           // group by name without version, else by parent
  std::optional<double> idle;           // days untouched before it is offered
  std::optional<std::string> app;       // path of the app that uses the data
  std::optional<std::string> app_data;  // folder where that app keeps its data
  std::optional<std::string> suffix;    // with `each`: only children ending so
  std::optional<std::vector<std::string>> requires_app;  // where the owning app may be installed
  std::optional<std::string> app_name;
  std::optional<std::string> busy;       // command-line text of a process that blocks removal
  std::optional<std::string> busy_name;  // that process's name for the user

  bool operator==(const Place&) const = default;
};

// An app whose places (`old`) another app (`new_label`, seen at `new_paths`) replaced.
struct Replaced {
  std::vector<std::string> old;
  std::string new_label;
  std::vector<std::string> new_paths;

  bool operator==(const Replaced&) const = default;
};

// One row of the Linux twin table: the written place it mirrors (by id) and
// the Linux path its tool documents.
struct Twin {
  std::string mirrors;
  std::string path;

  bool operator==(const Twin&) const = default;
};

struct Catalog {
  std::vector<KindDef> kind;       // in the order of the text
  std::vector<Place> place;        // in the order of the text
  std::vector<Replaced> replaced;  // in the order of the text; may be empty

  // A fresh copy of the built-in catalog with its Linux twins (with_twins of
  // the two built-in texts); no cache, no shared instance. The built-in texts
  // are checked by the tests, so a failure here means the program was built
  // with a broken catalog: it writes "places.toml parses: <why>" (or
  // "places_linux.toml parses: <why>") to standard error and stops the program.
  // Safe from any thread.
  static Catalog load();

  // Reads a twin table: `[[twin]]` sections, each with the texts `mirrors` and
  // `path`. Errors begin "places_linux.toml parses".
  static Result<std::vector<Twin>> parse_twins(std::string_view toml_text);

  // The catalog with its twins appended after its places, in table order: each
  // twin is a copy of the first place whose id it mirrors (same id, kind,
  // label, rules and texts) at the twin's path. A replaced record's
  // `new_paths` entry that names a mirrored place's path gains the twin's path
  // right after it, so the replacing app is seen where Linux keeps it. A twin
  // that mirrors no place fails.
  static Result<Catalog> with_twins(Catalog written, const std::vector<Twin>& twins);

  // Reads a catalog text. Checks only the form (types, required keys, numbers in
  // range); unknown keys are skipped. The first error ends the read; its message
  // begins "places.toml parses" and says what was wrong and where.
  static Result<Catalog> parse(std::string_view toml_text);

  // The catalog place that covers `path` most specifically (longest expanded
  // place path; the later place on a tie), or nullptr. Pure text: touches no
  // file. A place path with a "*" component matches any one component there.
  // The returned pointer lives as long as this catalog.
  const Place* place_for(std::string_view path) const;

  bool operator==(const Catalog&) const = default;
};

// The built-in catalog text, as compiled into the program.
std::string_view builtin_text();
// The built-in Linux twin table, as compiled into the program.
std::string_view builtin_twins_text();

// The home folder: $HOME as given (bytes, no checks), "/" when HOME is unset,
// the empty path when it is set but empty. Read afresh on every call.
std::string home();

// "~/rest" becomes home() joined with "rest"; every other text ("~", "~ann/x",
// absolute, relative, empty) comes back unchanged.
std::string expand(std::string_view text);

// The existing paths that `text` (after expand) stands for, every "*" component
// matching any one folder (a symbolic link to a folder does not count). Other
// components must exist (a dangling final link counts). Unsorted, no
// duplicates, no repeated or trailing "/". A text that expands to a relative
// path stands for nothing and gives the empty list.
std::vector<std::string> expand_glob(std::string_view text);

// `path` as display text, with the home folder written as "~" when the path is
// the home folder or lies below it (compared by whole components, so a home of
// /home/ann leaves /home/annex alone). Invalid UTF-8 is replaced by U+FFFD.
std::string tilde(std::string_view path);

}  // namespace qv::places
