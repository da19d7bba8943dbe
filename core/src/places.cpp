/*
 * Turns the two built-in TOML texts into a catalog and answers path questions against it. Loading
 * goes from parse through parse_table and read_list to one reader function per record type, then
 * with_twins appends the Linux copies. One error string is shared along that chain: the first
 * failure fills it, later reads do nothing, and the caller turns it into a Corrupt status. Lookups
 * expand "~/" from HOME on each call, so their answers follow the environment and not the state at
 * load time. place_for compares texts, while expand_glob walks the real folders.
 */
#include "places.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <sstream>
#include <utility>

#include "fsx.h"
#include "path_text.h"
#include "utf8.h"

namespace qv::places {

namespace {

using path_text::at_or_below;
using path_text::components;
using path_text::join;

constexpr std::string_view kErrorPrefix = "places.toml parses: ";
constexpr std::string_view kTwinErrorPrefix = "places_linux.toml parses: ";

std::string where(const toml::source_region& src) {
  // A region without a valid start adds nothing, so the message simply ends without a position.
  if (!src.begin) return {};
  std::ostringstream out;
  out << " (line " << src.begin.line << ", column " << src.begin.column << ")";
  return out.str();
}

const char* type_name(toml::node_type type) {
  switch (type) {
    case toml::node_type::none:
      return "nothing";
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
  }
  return "an unknown value";
}

// Reads the known keys of one table into a record, in the record's key order,
// keeping the first error. Keys the record does not know are never looked at.
class TableReader final {
 public:
  // The reader borrows the table and the error string, so both must outlive it; read_list creates
  // one reader per element. `what` is the element's name in messages, such as "place 2".
  TableReader(const toml::table& table, std::string what, std::string* error)
      : table_(table), what_(std::move(what)), error_(error) {}

  void text(const char* key, std::string& out) {
    if (auto* v = get(key)) {
      if (auto* s = v->as_string()) {
        out = s->get();
      } else {
        wrong(key, *v, "a string");
      }
    }
  }
  // The presence check comes first so that an absent key leaves `out` empty. On a wrong type `out`
  // ends up holding an empty string, which does no harm because read_list drops the record once
  // the error is set.
  void text(const char* key, std::optional<std::string>& out) {
    std::string value;
    if (get(key)) {
      text(key, value);
      out = std::move(value);
    }
  }
  void texts(const char* key, std::vector<std::string>& out) {
    auto* v = get(key);
    if (!v) return;
    auto* arr = v->as_array();
    if (!arr) return wrong(key, *v, "an array of strings");
    out.clear();
    for (const toml::node& element : *arr) {
      auto* s = element.as_string();
      // The message describes the offending element, not the array: ["/a", 1] is reported as "not
      // an integer" at the position of the 1.
      if (!s) return wrong(key, element, "an array of strings");
      out.push_back(s->get());
    }
  }
  void texts(const char* key, std::optional<std::vector<std::string>>& out) {
    std::vector<std::string> value;
    if (get(key)) {
      texts(key, value);
      out = std::move(value);  // an empty array is present, not absent
    }
  }
  void unsigned_number(const char* key, std::optional<std::uint64_t>& out,
                       std::uint64_t max = UINT64_MAX) {
    auto* v = get(key);
    if (!v) return;
    auto* i = v->as_integer();
    if (!i) return wrong(key, *v, "a non-negative integer");
    const std::int64_t n = i->get();
    // The sign is tested before the cast. Cast alone, -1 would become UINT64_MAX, which is not
    // above the default `max` and would be accepted.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) {
      return fail(key, *v,
                  max == UINT64_MAX ? "must not be negative"
                                    : "must be between 0 and " + std::to_string(max));
    }
    out = static_cast<std::uint64_t>(n);
  }
  void days(const char* key, std::optional<double>& out) {
    auto* v = get(key);
    if (!v) return;
    if (auto* i = v->as_integer()) {
      out = static_cast<double>(i->get());
    } else if (auto* f = v->as_floating_point()) {
      out = f->get();
    } else {
      wrong(key, *v, "a number");
    }
  }
  void boolean(const char* key, bool& out) {
    if (auto* v = get(key)) {
      if (auto* b = v->as_boolean()) {
        out = b->get();
      } else {
        wrong(key, *v, "a boolean");
      }
    }
  }

  // Reports the first of `keys` that the table lacks, unless an error came first.
  void require(std::initializer_list<const char*> keys) {
    // A wrong type found earlier is more telling than a missing key, so it stays. Otherwise the
    // order of `keys` decides: a place lacking both "path" and "lane" is reported for "path".
    if (!error_->empty()) return;
    for (const char* key : keys) {
      if (!table_.contains(key)) {
        *error_ = what_ + where(table_.source()) + ": missing key \"" + key + "\"";
        return;
      }
    }
  }

 private:
  const toml::node* get(const char* key) const {
    if (!error_->empty()) return nullptr;  // the first error ends the read
    return table_.get(key);
  }
  void wrong(const char* key, const toml::node& v, const char* wanted) {
    fail(key, v, std::string("must be ") + wanted + ", not " + type_name(v.type()));
  }
  void fail(const char* key, const toml::node& v, const std::string& why) {
    *error_ = what_ + ": \"" + key + "\" " + why + where(v.source());
  }

  const toml::table& table_;
  std::string what_;
  std::string* error_;
};

// Calls `read(table, what)` for every element of the top-level array `key`.
// Returns false (with `error` set) on the first failure; true when the key is
// absent or every element read.
template <typename Record, typename ReadFn>
bool read_list(const toml::table& top, const char* key, std::vector<Record>& out,
               std::string& error, ReadFn read) {
  const toml::node* node = top.get(key);
  if (!node) return true;
  const toml::array* arr = node->as_array();
  if (!arr) {
    error = std::string("\"") + key + "\" must be an array of tables, not " +
            type_name(node->type()) + where(node->source());
    return false;
  }
  // Counted from 1 for people reading the message, so the first [[place]] is "place 1".
  std::size_t index = 0;
  for (const toml::node& element : *arr) {
    ++index;
    const std::string what = std::string(key) + " " + std::to_string(index);
    const toml::table* table = element.as_table();
    if (!table) {
      error = what + " must be a table, not " + type_name(element.type()) + where(element.source());
      return false;
    }
    Record record;
    TableReader r(*table, what, &error);
    read(r, record);
    // The record is stored only after its reader finished without error. Records read before a
    // failure stay in `out`, so a caller must discard the list when this returns false.
    if (!error.empty()) return false;
    out.push_back(std::move(record));
  }
  return true;
}

void read_kind(TableReader& r, KindDef& k) {
  r.text("id", k.id);
  r.text("label", k.label);
  r.text("icon", k.icon);
  std::optional<std::uint64_t> step;
  r.unsigned_number("start_step", step, 255);
  // The limit of 255 passed above makes this cast lossless; an absent key gives step 0.
  k.start_step = static_cast<std::uint8_t>(step.value_or(0));
  r.text("about", k.about);
  r.text("back", k.back);
  r.require({"id", "label", "icon"});
}

void read_place(TableReader& r, Place& p) {
  r.text("id", p.id);
  r.text("path", p.path);
  r.text("label", p.label);
  r.text("kind", p.kind);
  r.text("replace", p.replace);
  r.text("back", p.back);
  r.text("command", p.command);
  r.text("lane", p.lane);
  r.unsigned_number("each", p.each);
  r.unsigned_number("keep_newest", p.keep_newest);
  r.unsigned_number("version_depth", p.version_depth);
  r.boolean("group_versions", p.group_versions);
  r.days("idle", p.idle);
  r.text("app", p.app);
  r.text("app_data", p.app_data);
  r.text("suffix", p.suffix);
  r.texts("requires_app", p.requires_app);
  r.text("app_name", p.app_name);
  r.text("busy", p.busy);
  r.text("busy_name", p.busy_name);
  r.require({"id", "path", "label", "kind", "replace", "back", "lane"});
}

void read_twin(TableReader& r, Twin& t) {
  r.text("mirrors", t.mirrors);
  r.text("path", t.path);
  r.require({"mirrors", "path"});
}

void read_replaced(TableReader& r, Replaced& rep) {
  r.texts("old", rep.old);
  r.text("new_label", rep.new_label);
  r.texts("new_paths", rep.new_paths);
  r.require({"old", "new_label", "new_paths"});
}

Result<Catalog> parse_table(const toml::table& top) {
  Catalog catalog;
  std::string error;
  // The && chain stops at the first list that fails. Absent lists pass read_list, so the two
  // required ones are checked afterwards; an empty array such as `place = []` counts as present.
  // "replaced" may be missing.
  if (read_list(top, "kind", catalog.kind, error, read_kind) &&
      read_list(top, "place", catalog.place, error, read_place) &&
      read_list(top, "replaced", catalog.replaced, error, read_replaced)) {
    if (!top.contains("kind")) {
      error = "missing key \"kind\"";
    } else if (!top.contains("place")) {
      error = "missing key \"place\"";
    }
  }
  if (!error.empty()) return Status(Code::Corrupt, std::string(kErrorPrefix) + error);
  return catalog;
}

// Does `path` consist of `prefix`, "/", one component, "/", then `suffix` alone
// or followed by "/" and anything?
bool matches_wildcard(std::string_view path, std::string_view prefix, std::string_view suffix) {
  // The size test guards the index on the next line: the path needs at least one character beyond
  // the prefix, and that must be the "/".
  if (path.size() < prefix.size() + 1 || path.substr(0, prefix.size()) != prefix ||
      path[prefix.size()] != '/') {
    return false;
  }
  std::string_view rest = path.substr(prefix.size() + 1);
  // For the prefix "/p" and the suffix "Cache", "/p/v1/Cache/x" leaves "v1/Cache/x", and cutting
  // after the slash leaves "Cache/x", which matches. "/p/a/b/Cache" leaves "b/Cache" and does not.
  // The skipped component may be empty, as in "/p//Cache".
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  rest.remove_prefix(slash + 1);
  return at_or_below(rest, suffix);
}

// The text of a path, as ids and labels hold it.
std::string as_text(std::string_view bytes) {
  return utf8::is_valid(bytes) ? std::string(bytes) : utf8::repair(bytes);
}

}  // namespace

Result<Catalog> Catalog::parse(std::string_view toml_text) {
  // toml++ reports through exceptions; none may leave this module.
  try {
    // The parsed table lives only in this block. The records hold their own strings, so the
    // returned catalog does not depend on it.
    const toml::table top = toml::parse(toml_text, std::string_view("places.toml"));
    return parse_table(top);
  } catch (const toml::parse_error& e) {
    // parse_error is caught before std::exception, its base, because only it carries the position
    // that where() prints.
    return Status(Code::Corrupt,
                  std::string(kErrorPrefix) + std::string(e.description()) + where(e.source()));
  } catch (const std::exception& e) {
    return Status(Code::Corrupt, std::string(kErrorPrefix) + e.what());
  }
}

Result<std::vector<Twin>> Catalog::parse_twins(std::string_view toml_text) {
  try {
    const toml::table top = toml::parse(toml_text, std::string_view("places_linux.toml"));
    std::vector<Twin> twins;
    std::string error;
    if (!read_list(top, "twin", twins, error, read_twin)) {
      return Status(Code::Corrupt, std::string(kTwinErrorPrefix) + error);
    }
    return twins;
  } catch (const toml::parse_error& e) {
    return Status(Code::Corrupt,
                  std::string(kTwinErrorPrefix) + std::string(e.description()) + where(e.source()));
  } catch (const std::exception& e) {
    return Status(Code::Corrupt, std::string(kTwinErrorPrefix) + e.what());
  }
}

Result<Catalog> Catalog::with_twins(Catalog written, const std::vector<Twin>& twins) {
  const std::size_t written_places = written.place.size();
  for (const Twin& twin : twins) {
    // Recomputed for each twin because push_back below may reallocate the vector. The search stops
    // at the written places, so a twin cannot mirror another twin.
    const auto end = written.place.begin() + static_cast<std::ptrdiff_t>(written_places);
    const auto mirrored = std::find_if(written.place.begin(), end,
                                       [&](const Place& p) { return p.id == twin.mirrors; });
    if (mirrored == end) {
      return Status(Code::Corrupt, std::string(kTwinErrorPrefix) + "twin of \"" + twin.mirrors +
                                       "\" mirrors no place");
    }
    // A copy is taken before push_back could invalidate `mirrored`, and its path stays the written
    // one until the replaced records have been compared with it.
    Place copy = *mirrored;
    for (Replaced& record : written.replaced) {
      for (std::size_t i = 0; i < record.new_paths.size(); ++i) {
        if (record.new_paths[i] == copy.path) {
          record.new_paths.insert(record.new_paths.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                  twin.path);
          // Steps over the entry just inserted. Without this, a twin path equal to the written
          // path would match again and insert forever. With two twins of one place, the later one
          // lands directly after the written path, ahead of the earlier one.
          ++i;
        }
      }
    }
    copy.path = twin.path;
    written.place.push_back(std::move(copy));
  }
  return written;
}

Catalog Catalog::load() {
  Result<Catalog> catalog = parse(builtin_text());
  if (catalog) {
    Result<std::vector<Twin>> twins = parse_twins(builtin_twins_text());
    // with_twins takes the catalog by value, so the old content is moved out before the result is
    // assigned back. A failure in either twin step reaches the same check below.
    catalog = twins ? with_twins(std::move(catalog).value(), *twins)
                    : Result<Catalog>(twins.status());
  }
  if (!catalog) {
    // Only a build with a broken catalog text gets here; the tests load it.
    std::fprintf(stderr, "%s\n", catalog.status().message().c_str());
    std::abort();
  }
  return std::move(catalog).value();
}

const Place* Catalog::place_for(std::string_view raw_path) const {
  // Both sides go through as_text, so a path with invalid UTF-8 is compared in the repaired form
  // that shown texts use.
  const std::string path = as_text(raw_path);
  const Place* best = nullptr;
  std::size_t best_len = 0;
  for (const Place& p : place) {
    const std::string expanded = as_text(expand(p.path));
    bool covers = false;
    if (const auto star = expanded.find("/*/"); star != std::string::npos) {
      covers = matches_wildcard(path, std::string_view(expanded).substr(0, star),
                                std::string_view(expanded).substr(star + 3));
    } else {
      covers = at_or_below(path, expanded);
    }
    // ">=": of equally long texts, the later place wins.
    if (covers && (best == nullptr || expanded.size() >= best_len)) {
      best = &p;
      best_len = expanded.size();
    }
  }
  return best;
}

std::string home() {
  // The value is copied at once, since a later setenv may invalidate the pointer that getenv
  // returned.
  const char* h = std::getenv("HOME");
  return h ? std::string(h) : std::string("/");
}

std::string expand(std::string_view text) {
  if (!text.starts_with("~/")) return std::string(text);
  return path_text::expand_home(text, home());
}

std::vector<std::string> expand_glob(std::string_view text) {
  const std::string expanded = expand(text);
  // A relative result would be looked up from whatever folder the process runs
  // in; a catalog path never means that.
  if (!expanded.empty() && expanded.front() != '/') return {};
  if (expanded.empty()) return {"/"};

  std::vector<std::string> current{"/"};
  for (std::string_view component : components(expanded)) {
    std::vector<std::string> next;
    if (component == "*") {
      for (const std::string& folder : current) {
        auto listing = fsx::list_dir(folder);
        // A folder that cannot be listed adds no matches; the other folders still count.
        if (!listing) continue;
        for (const fsx::Entry& e : *listing) {
          // A repaired name no longer names the folder on disk.
          if (e.kind == fsx::Kind::Folder && !e.name_repaired) next.push_back(join(folder, e.name));
        }
      }
    } else {
      for (const std::string& folder : current) {
        std::string candidate = join(folder, component);
        if (fsx::exists(candidate)) next.push_back(std::move(candidate));
      }
    }
    current = std::move(next);
    if (current.empty()) break;
  }
  return current;
}

std::string tilde(std::string_view raw_path) {
  const std::string path = as_text(raw_path);
  std::string h = as_text(home());
  // Whole components: "/home/ann" shortens "/home/ann/x" but not "/home/annex".
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  // The text must begin with the home folder's too: it is cut off below.
  if (h.empty() || !path.starts_with(h) || !at_or_below(path, h)) return path;
  // With the root as home there is no text to cut off, because its one slash must stay: "/srv"
  // becomes "~/srv".
  if (h == "/") return "~" + path;
  return "~" + path.substr(h.size());
}

}  // namespace qv::places
