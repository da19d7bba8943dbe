/*
 * Keeps the progress of a cleanup, item by item, in a form that can be written out as JSON and
 * read back. begin() sets up a row for each id, going(), line(), done() and freed() update single
 * rows, and take_up() replaces the whole record with one that handed_on() or json() wrote. One
 * mutex guards the fields, and incoming JSON is parsed before it is taken. Updates for an id
 * without a row are ignored.
 */
#include "cleanup_record.h"

#include <algorithm>
#include <utility>

namespace qv::shell {
namespace {

using Json = nlohmann::json;

// What the cleanup's rows show of an item.
constexpr const char* kItemKeys[] = {"id", "label", "path", "frees", "how", "command"};

// The view's items by id, in both lanes the review sheet offers.
std::map<std::string, Json> items_of(std::string_view view_json) {
  std::map<std::string, Json> out;
  // Parsing without exceptions: broken text gives a discarded value, which is no object, so the
  // result is an empty map.
  const Json view = Json::parse(view_json.begin(), view_json.end(), nullptr, false);
  if (!view.is_object()) return out;
  for (const char* lane : {"ready", "yourCall"}) {
    const auto section = view.find(lane);
    if (section == view.end() || !section->is_object()) continue;
    const auto groups = section->find("groups");
    if (groups == section->end() || !groups->is_array()) continue;
    for (const Json& group : *groups) {
      const auto items = group.is_object() ? group.find("items") : group.end();
      // For a group that is no object `items` is only a placeholder, so the object test has to
      // come first; the same holds for `id` below.
      if (!group.is_object() || items == group.end() || !items->is_array()) continue;
      for (const Json& item : *items) {
        const auto id = item.is_object() ? item.find("id") : item.end();
        if (!item.is_object() || id == item.end() || !id->is_string()) continue;
        Json kept = Json::object();
        for (const char* key : kItemKeys) {
          // A key the item lacks is left out, not stored as null.
          if (const auto value = item.find(key); value != item.end()) kept[key] = *value;
        }
        // emplace keeps the first entry, so an id found in both lanes keeps its item from "ready".
        out.emplace(id->get<std::string>(), std::move(kept));
      }
    }
  }
  return out;
}

// Whether an outcome says its item is still being freed.
bool still_freeing(const Json& outcome) {
  // The type test comes before get<bool>, which would throw on a value of another type.
  const auto freeing = outcome.find("freeing");
  return freeing != outcome.end() && freeing->is_boolean() && freeing->get<bool>();
}

// An empty list passes, so a record without ids can be taken up.
bool all_texts(const Json& list) {
  return list.is_array() &&
         std::all_of(list.begin(), list.end(), [](const Json& v) { return v.is_string(); });
}

}  // namespace

void CleanupRecord::begin(const std::vector<std::string>& ids, std::string_view view_json) {
  std::map<std::string, Json> items = items_of(view_json);
  std::lock_guard lock(mu_);
  started_ = true;
  ids_ = ids;
  items_ = Json::array();
  rows_.clear();
  for (const std::string& id : ids) {
    // Creates the row with its defaults, even for an id the view doesn't hold; such an id has a
    // row but no item.
    rows_[id];
    if (auto it = items.find(id); it != items.end()) items_.push_back(std::move(it->second));
  }
}

// The caller must hold mu_, and may use the pointer only while it does, since begin() and
// take_up() replace the rows.
CleanupRecord::Row* CleanupRecord::row(const std::string& id) {
  auto it = rows_.find(id);
  return it == rows_.end() ? nullptr : &it->second;
}

void CleanupRecord::going(const std::string& id) {
  std::lock_guard lock(mu_);
  // Only a queued row moves on, so a late call can't set a finished one back.
  if (Row* r = row(id); r && r->state == "queued") r->state = "going";
}

void CleanupRecord::line(const std::string& id, std::string_view text) {
  std::lock_guard lock(mu_);
  // Each line replaces the one before; only the latest is kept.
  if (Row* r = row(id)) r->line = std::string(text);
}

void CleanupRecord::done(const std::string& id, std::string_view outcome_json) {
  Json outcome = Json::parse(outcome_json.begin(), outcome_json.end(), nullptr, false);
  // An unreadable outcome changes nothing: the row keeps its state and gets no result.
  if (!outcome.is_object()) return;
  std::lock_guard lock(mu_);
  if (Row* r = row(id)) {
    r->state = "done";
    r->result = std::move(outcome);
  }
}

void CleanupRecord::freed(const std::string& id, std::uint64_t bytes, bool finished) {
  std::lock_guard lock(mu_);
  Row* r = row(id);
  // As on the page: bytes freed count only for an item that has its result,
  // and a freeing that has ended stays ended.
  if (!r || !r->result || !still_freeing(*r->result)) return;
  // Say 500 bytes are reported, then 800 with `finished`: freed_now and the result's "freed" both
  // end at 800, and "freeing" turns false, so a third report stops at the test above.
  r->freed_now = bytes;
  if (finished) {
    (*r->result)["freed"] = bytes;
    (*r->result)["freeing"] = false;
  }
}

// The caller must hold mu_. Before the first begin() or take_up() the value is null.
nlohmann::json CleanupRecord::to_json(bool with_output) const {
  if (!started_) return nullptr;
  Json rows = Json::object();
  for (const std::string& id : ids_) {
    // at() finds every id, because begin() and take_up() fill ids_ and rows_ together.
    const Row& r = rows_.at(id);
    Json out = {{"state", r.state}};
    if (r.line && with_output) out["line"] = *r.line;
    if (r.result) {
      out["result"] = *r.result;
      // Erased from the copy only; the stored result keeps its output.
      if (!with_output) out["result"].erase("output");
    }
    if (r.freed_now) out["freedNow"] = *r.freed_now;
    rows[id] = std::move(out);
  }
  return {{"ids", ids_}, {"items", items_}, {"rows", std::move(rows)}};
}

std::string CleanupRecord::json() const {
  std::lock_guard lock(mu_);
  // Invalid UTF-8 in a tool's output is replaced, never thrown over.
  return to_json(true).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> CleanupRecord::handed_on() const {
  std::lock_guard lock(mu_);
  if (!started_) return std::nullopt;
  // The full record is tried first, then one without the lines and the results' output. A text of
  // exactly the limit still fits; if the short form is too long as well, nothing is handed on.
  for (bool with_output : {true, false}) {
    std::string text = to_json(with_output).dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text.size() <= kHandedCleanupLimit) return text;
  }
  return std::nullopt;
}

bool CleanupRecord::take_up(std::string_view text) {
  const Json record = Json::parse(text.begin(), text.end(), nullptr, false);
  // This also refuses "null", which json() gives before anything has started.
  if (!record.is_object()) return false;
  const auto ids = record.find("ids");
  const auto items = record.find("items");
  const auto rows = record.find("rows");
  if (ids == record.end() || !all_texts(*ids) || items == record.end() || !items->is_array() ||
      rows == record.end() || !rows->is_object()) {
    return false;
  }
  std::vector<std::string> order = ids->get<std::vector<std::string>>();
  std::map<std::string, Row> taken;
  for (const std::string& id : order) {
    const auto r = rows->find(id);
    // Each id needs its row, which keeps the lookup in to_json from failing later. One bad row
    // refuses the whole text.
    if (r == rows->end() || !r->is_object()) return false;
    Row row;
    const std::string state = r->value("state", "");
    if (state != "queued" && state != "going" && state != "done") return false;
    row.state = state;
    // The optional fields are more lenient than the state: one of the wrong type is dropped and
    // the row is still taken.
    if (const auto v = r->find("line"); v != r->end() && v->is_string()) row.line = *v;
    if (const auto v = r->find("result"); v != r->end() && v->is_object()) row.result = *v;
    // A negative or fractional number is no unsigned one and is left out.
    if (const auto v = r->find("freedNow"); v != r->end() && v->is_number_unsigned()) {
      row.freed_now = v->get<std::uint64_t>();
    }
    taken.emplace(id, std::move(row));
  }
  // The checks are over before the lock is taken and the fields are touched, so a refused text
  // leaves the current record as it was.
  std::lock_guard lock(mu_);
  started_ = true;
  ids_ = std::move(order);
  items_ = *items;
  rows_ = std::move(taken);
  return true;
}

}  // namespace qv::shell
