/*
 * Runs curl to fetch the manifest, takes the version out of it and decides whether that is news.
 * fetch_latest turns each way of failing into a Status, while check_for_update reaches the fetch
 * through the app's host and drops errors after recording them. Between checks, the core's
 * "update_notified" value remembers the last version handled.
 */
#include "update_check.h"

#include <nlohmann/json.hpp>

#include "config.h"
#include "model.h"
#include "run.h"
#include "version_order.h"

#ifndef QV_DOWNLOAD_BASE
#error "QV_DOWNLOAD_BASE is set by the build"
#endif

namespace qv::shell {

std::string_view download_base() { return QV_DOWNLOAD_BASE; }

Result<std::string> fetch_latest(const UpdateSource& source) {
  run::Command command;
  // Among the options below, -f makes curl fail on an HTTP error status, so an error page is never
  // parsed as a manifest, and -L follows redirects.
  command.program = source.curl;
  // "-q" first: curl reads no configuration file of the user's, which could
  // add options, a proxy or an output file to the check.
  command.args = {"-q",
                  "-sfL",
                  "--max-time",
                  std::to_string(source.max_time.count()),
                  "--max-filesize",
                  std::to_string(source.max_bytes),
                  source.base + std::string(kManifestPath)};
  command.env = source.env ? *source.env : run::environment();
  std::string body;
  bool too_long = false;
  command.on_stdout = [&](std::string_view bytes) {
    if (too_long) return;
    // A reply that states no length can get past --max-filesize, so the bytes are counted here
    // too. Exactly max_bytes still passes; one more drops the body, and later chunks are ignored.
    if (body.size() + bytes.size() > source.max_bytes) {
      too_long = true;
      body.clear();
      return;
    }
    body.append(bytes);
  };
  // curl ends itself at max_time; this only guards against one that hangs
  // while it starts.
  command.limit = std::chrono::duration_cast<std::chrono::milliseconds>(source.max_time) +
                  std::chrono::seconds(5);

  Result<run::Exit> exit = run::execute(command);
  if (!exit) return exit.status();
  if (!exit->success()) {
    return Status(Code::Other, "Quorvane couldn't reach the download server");
  }
  // With exceptions off, parse returns a discarded value for bad or empty text. An overlong reply
  // is given the same value and so the same error.
  const nlohmann::json manifest =
      too_long ? nlohmann::json(nlohmann::json::value_t::discarded)
               : nlohmann::json::parse(body, nullptr, false);
  if (manifest.is_discarded()) {
    return Status(Code::Other, "The download site sent something unexpected");
  }
  if (!manifest.is_object()) {
    return Status(Code::Other, "The download site didn't say which version is newest");
  }
  auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_string()) {
    return Status(Code::Other, "The download site didn't say which version is newest");
  }
  return version->get<std::string>();
}

// Nothing is put between the two parts: the path brings its own slash, so `base` must not end in
// one.
std::string installer_address(std::string_view base) {
  return std::string(base) + std::string(kInstallerPath);
}

std::string update_info_json(std::string_view latest) {
  std::string out = "{\"current\":";
  model::json::write_string(out, config::kVersion);
  out += ",\"latest\":";
  model::json::write_string(out, latest);
  out += ",\"newer\":";
  out += newer_version(latest, config::kVersion) ? "true" : "false";
  out += '}';
  return out;
}

void check_for_update(App& app) {
  // This pointer keeps the core alive through the blocking fetch.
  std::shared_ptr<CoreApi> core = app.state().core();
  Result<std::string> latest = app.host().fetch_latest();
  (void)core->note_update_check(latest ? std::optional<std::string>(*latest) : std::nullopt);
  if (!latest) return;
  if (!newer_version(*latest, config::kVersion)) return;
  // Comes before the test for an announced version, so the pages are told at each check that finds
  // a newer one; only the notification is limited to once.
  changed(app);
  // Written before the switch is read, so a version found while
  // notifications are off is never announced later.
  if (core->meta("update_notified") == *latest) return;
  (void)core->set_meta("update_notified", *latest);
  // A missing value counts as off.
  const std::optional<std::string> enabled = core->meta("notify_enabled");
  if (enabled && *enabled == "1") {
    app.host().show_notification("Quorvane " + *latest + " is out",
                                 "Open Quorvane to download it.");
  }
}

}  // namespace qv::shell
