// The engine's side of folder access: the permissions of a scan or cleanup,
// the requests behind the pages' access rows, and their view.

#include <string>

#include "access.h"
#include "engine.h"

namespace qv::engine {
namespace {

constexpr std::string_view kAllowed = "allowed";
constexpr std::string_view kDenied = "denied";

std::string access_key(std::string_view key) {
  std::string out = "access_";
  out += key;
  return out;
}

}  // namespace

access::Access Engine::current_access() const {
  access::Access permissions;
  {
    auto db = lock_store();
    permissions.allowed = stored_allowed(db);
  }
  // The stored "appdata" answer does not survive a restart: until it is asked
  // for again in this run, scans and cleanups stay out of apps' data.
  if (!app_data_granted_.load()) permissions.allowed.erase("appdata");
  permissions.full_disk_access = access::full_disk_access(options_.grants);
  return permissions;
}

Result<std::string> Engine::request_access(std::string_view key) {
  // No engine lock while the folders are listed.
  const bool granted = access::request(key, *options_.fs, options_.grants);
  if (key == "appdata") app_data_granted_.exchange(granted);
  const std::string answer(granted ? kAllowed : kDenied);

  // A key from the page that names no area must not pick which setting is
  // written: "allowed" would otherwise overwrite "access_allowed" itself.
  if (access::find_area(key) != nullptr) {
    if (auto stored = set_meta(access_key(key), answer); !stored) return stored;
  }

  // Read and rewrite under one lock, so two requests at once cannot lose each
  // other's key; a failed read is returned rather than taken as "none
  // allowed", which would wipe the other areas.
  auto db = lock_store();
  auto text = db->meta("access_allowed");
  if (!text) return text.status();
  auto allowed = text->has_value() ? access::parse_allowed(**text) : std::set<std::string>{};
  allowed.erase(std::string(key));
  if (granted) allowed.emplace(key);
  if (auto stored = db->set_meta("access_allowed", access::join_allowed(allowed)); !stored)
    return stored;
  return answer;
}

Result<std::string> Engine::ask_again(std::string_view key, std::string_view bundle_id) {
  // Whether anything was withdrawn does not matter: the request decides.
  (void)access::reset(key, bundle_id, options_.grants);
  return request_access(key);
}

AccessView Engine::access_view() const {
  AccessView view;
  view.full = access::full_disk_access(options_.grants);
  std::set<std::string> allowed;
  std::vector<std::optional<std::string>> answers;
  {
    auto db = lock_store();
    view.mode = read_meta(db, "access_mode").value_or("folders");
    allowed = stored_allowed(db);
    for (const auto& area : access::AREAS) answers.push_back(read_meta(db, access_key(area.key)));
  }
  const bool app_data_now = app_data_granted_.load();
  for (std::size_t i = 0; i < access::AREAS.size(); ++i) {
    const auto& area = access::AREAS[i];
    AccessArea row{std::string(area.key), std::string(area.label), std::string(area.detail), {}};
    if (view.full) {
      row.state = kAllowed;
    } else if (area.key == "appdata" && allowed.contains("appdata") && !app_data_now) {
      row.state = "again";
    } else {
      row.state = answers[i].value_or("ask");
    }
    view.areas.push_back(std::move(row));
  }
  return view;
}

}  // namespace qv::engine
