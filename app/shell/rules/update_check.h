// The update check: curl reads the manifest on the download server; the
// scheduled check records what it found, tells the pages and announces each
// newer version once.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "status.h"

namespace qv::shell {

// The download server's base address (scheme and host), a build setting.
std::string_view download_base();

inline constexpr std::string_view kManifestPath = "/quorvane/downloads.json";
// The Debian package is the installer on Linux.
inline constexpr std::string_view kInstallerPath = "/quorvane/latest.deb";

// How the manifest is fetched. Plain values, so tests point them elsewhere.
struct UpdateSource {
  std::string curl = "/usr/bin/curl";
  std::string base = std::string(download_base());
  // curl's own limit on the whole transfer.
  std::chrono::seconds max_time{15};
  // curl's environment; none: this process's.
  std::optional<std::vector<std::string>> env;
  // A manifest is a few dozen bytes; a longer answer is no manifest.
  std::size_t max_bytes = 64 * 1024;
};

// The manifest's "version" text exactly as sent, or the error text: the
// system's error when curl cannot start, else "Quorvane couldn't reach the
// download server", "The download site sent something unexpected" or "The
// download site didn't say which version is newest". Blocks until curl ends.
Result<std::string> fetch_latest(const UpdateSource& source);

// The installer's address on the server.
std::string installer_address(std::string_view base);

// The reply of check_update: {"current":…,"latest":…,"newer":…}.
std::string update_info_json(std::string_view latest);

// The check the background loop runs when one is due: records the result;
// for a newer version tells the pages and announces it once, when
// notifications are on. Every failure is dropped. Blocks for the fetch.
void check_for_update(App& app);

}  // namespace qv::shell
