// Items that belong to tools which keep their own books: simulator runtimes
// and devices, Docker's leftovers, Node versions installed with nvm, and the
// game store's games.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fsx.h"
#include "scan_internal.h"
#include "utf8.h"

namespace qv::scan {
namespace {

// Items of this file carry no flags, no project, and are not waiting.
model::Item tool_item(std::string id, std::optional<std::string> path, std::string label,
                      std::string kind, model::Replace replace, std::string back, std::string why,
                      std::string command, std::uint64_t bytes, std::uint64_t frees,
                      std::optional<double> idle, model::Lane lane) {
  model::Item item;
  item.id = std::move(id);
  item.path = std::move(path);
  item.label = std::move(label);
  item.kind = std::move(kind);
  item.replace = replace;
  item.back = std::move(back);
  item.bytes = bytes;
  item.frees = frees;
  item.idle_days = idle;
  item.why = std::move(why);
  item.lane = lane;
  item.command = std::move(command);
  item.how = model::How::None;
  return item;
}

// The text of a regular file (a link to one counts), or none. Opened without
// blocking, so a FIFO that happens to carry a manifest's name cannot stall the
// scan; text that is not UTF-8 counts as unreadable.
std::optional<std::string> read_regular_text(const std::string& path) {
  const fsx::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

// Dotted numbers of a version name, "v" stripped; what follows the numbers is
// left out ("20.11.0-rc1" is 20, 11, 0).
std::vector<std::uint64_t> version_numbers(std::string_view name) {
  std::vector<std::uint64_t> numbers;
  std::string_view rest = strip_leading_v(name);
  while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
    std::uint64_t n = 0;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      n = n * 10 + static_cast<std::uint64_t>(rest.front() - '0');
      rest.remove_prefix(1);
    }
    numbers.push_back(n);
    if (rest.empty() || rest.front() != '.') break;
    rest.remove_prefix(1);
  }
  return numbers;
}

// An alias name nvm keeps as a file below its alias folder ("default",
// "lts/*", "lts/iron"): plain names only, so the text can never leave it.
bool alias_file_name(std::string_view name) {
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '*' || c == '/';
    if (!plain) return false;
  }
  return safe_install_dir(name);
}

// nvm's default and a project's pin may name an alias rather than a version:
// "node" and "stable" mean the newest installed version, and "lts/*",
// "lts/iron" or a name of the user's own are files in nvm's alias folder
// holding the next name. Compared as written, the alias would match no
// version and the one in daily use would be offered. Followed a few steps;
// what leads nowhere is kept as written.
std::string resolve_node_alias(const std::string& alias_folder, const std::string& text,
                               const std::vector<std::string>& installed) {
  std::string name = text;
  for (int step = 0; step < 8; ++step) {
    const std::string_view bare = strip_leading_v(name);
    if (!bare.empty() && bare.front() >= '0' && bare.front() <= '9') return name;
    if (name == "node" || name == "stable") {
      const auto newest = std::max_element(
          installed.begin(), installed.end(),
          [](const auto& a, const auto& b) { return version_numbers(a) < version_numbers(b); });
      return newest == installed.end() ? text : *newest;
    }
    if (!alias_file_name(name)) return text;
    const auto next = read_regular_text(join(alias_folder, name));
    if (!next) return text;
    const auto first = next->find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return text;
    name = next->substr(first, next->find_last_not_of(" \t\r\n") - first + 1);
  }
  return text;
}

}  // namespace

std::string node_versions_folder(const std::string& home) { return join(home, ".nvm/versions/node"); }

// Steam on Linux keeps its library in ~/.local/share/Steam (~/.steam/steam is
// a link to it, never followed here); the macOS folder is read where that
// library is absent.
std::string steam_folder(const std::string& home) {
  std::string linux_library = join(home, ".local/share/Steam/steamapps");
  if (fsx::exists(linux_library)) return linux_library;
  return join(home, "Library/Application Support/Steam/steamapps");
}

std::vector<model::Item> runtime_items(const std::vector<probe::SimRuntime>& runtimes,
                                       std::int64_t now) {
  std::vector<model::Item> items;
  for (const probe::SimRuntime& r : runtimes) {
    std::optional<double> idle;
    if (r.last_used && *r.last_used > 0) idle = idle_days(*r.last_used, now);
    if (r.size < kItemFloorBytes) continue;
    const model::Lane lane = idle && *idle < 30.0 ? model::Lane::Active : model::Lane::Suggestion;
    const std::string why =
        idle ? fmt::format("Unused for {} days", round_days(*idle)) : std::string("Never used");
    items.push_back(tool_item("sim-runtime:" + r.identifier, std::nullopt, r.name, "runtimes",
                              model::Replace::Download, "Xcode downloads it again", why,
                              "xcrun simctl runtime delete " + r.identifier, r.size, r.size, idle,
                              lane));
  }
  return items;
}

std::optional<model::Item> unavailable_devices_item(std::uint64_t count, std::uint64_t bytes) {
  if (count == 0 || bytes < kItemFloorBytes) return std::nullopt;
  return tool_item("sim:unavailable", std::nullopt,
                   fmt::format("{} unavailable simulator devices", count), "simulators",
                   model::Replace::Free, "Their runtimes are gone, so they can't run anyway",
                   "Their runtime was removed", "xcrun simctl delete unavailable", bytes, bytes,
                   std::nullopt, model::Lane::Planned);
}

std::vector<model::Item> docker_items(const std::vector<probe::DockerRow>& rows) {
  std::vector<model::Item> items;
  for (const probe::DockerRow& row : rows) {
    if (row.reclaimable < kDockerFloorBytes) continue;
    if (row.kind == "Build Cache") {
      items.push_back(tool_item("docker:build-cache", std::nullopt, "Docker build cache", "docker",
                                model::Replace::Rebuild, "Rebuilds on the next docker build",
                                "Rebuilds on the next docker build", "docker builder prune -a -f",
                                row.reclaimable, row.reclaimable, std::nullopt,
                                model::Lane::Suggestion));
    } else if (row.kind == "Images") {
      const std::uint64_t unused = row.active > row.total ? 0 : row.total - row.active;
      items.push_back(tool_item("docker:images", std::nullopt, "Unused Docker images", "docker",
                                model::Replace::Download, "Docker pulls them again",
                                fmt::format("{} of {} images unused", unused, row.total),
                                "docker image prune -a -f", row.reclaimable, row.reclaimable,
                                std::nullopt, model::Lane::Suggestion));
    }
  }
  return items;
}

std::vector<model::Item> node_items(const std::string& versions_folder,
                                    const std::string& default_version,
                                    const std::vector<std::string>& pins, const walk::Walk& walk,
                                    std::int64_t now, fsx::Fs& fs) {
  std::vector<model::Item> items;
  auto listing = fs.list_dir(versions_folder);
  if (!listing) return items;
  std::vector<std::string> installed;
  for (const fsx::Entry& entry : *listing) {
    if (entry.kind == fsx::Kind::Folder) installed.push_back(entry.name);
  }
  // versions_folder is <nvm>/versions/node; the aliases live in <nvm>/alias.
  const std::string alias_folder =
      join(std::filesystem::path(versions_folder).parent_path().parent_path().string(), "alias");
  const std::string wanted = resolve_node_alias(alias_folder, default_version, installed);
  std::vector<std::string> pinned_versions;
  for (const std::string& pin : pins) {
    pinned_versions.push_back(resolve_node_alias(alias_folder, pin, installed));
  }
  for (const fsx::Entry& entry : *listing) {
    if (entry.kind != fsx::Kind::Folder) continue;
    const std::string_view version = strip_leading_v(entry.name);
    if (node_version_matches(wanted, version)) continue;
    const bool pinned =
        std::any_of(pinned_versions.begin(), pinned_versions.end(),
                    [&](const std::string& pin) { return node_version_matches(pin, version); });
    if (pinned) continue;
    const std::string path = join(versions_folder, entry.name);
    const Size size = size_of(walk, path, fs);
    if (size.alloc < kItemFloorBytes) continue;
    std::optional<double> idle;
    if (size.newest > 0) idle = idle_days(size.newest, now);
    const std::string text = utf8::repair(path);
    items.push_back(tool_item(text, text, fmt::format("Node {}", entry.name), "runtimes",
                              model::Replace::Download, "nvm installs it again",
                              "Not nvm's default, and no project pins it", rm_command(text),
                              size.alloc, size.private_bytes, idle, model::Lane::Suggestion));
  }
  return items;
}

std::vector<model::Item> steam_items(const std::string& steam, const walk::Walk& walk,
                                     std::int64_t now, fsx::Fs& fs) {
  std::vector<model::Item> items;
  auto listing = fs.list_dir(steam);
  if (!listing) return items;
  for (const fsx::Entry& entry : *listing) {
    const std::string& name = entry.name;
    if (name.size() < 12 || !name.starts_with("appmanifest_") || !name.ends_with(".acf")) continue;
    const std::optional<std::string> text = read_regular_text(join(steam, name));
    if (!text) continue;
    const auto app_id = acf_value(*text, "appid");
    const auto game = acf_value(*text, "name");
    const auto install_dir = acf_value(*text, "installdir");
    if (!app_id || !game || !install_dir) continue;
    // The manifest is a file anyone can write: its folder must stay inside the
    // store's "common" folder, and its id must be a plain number before it goes
    // into the uninstall address.
    if (!safe_install_dir(*install_dir) || !safe_app_id(*app_id)) continue;
    const std::int64_t last_played = parse_i64_or_zero(acf_value(*text, "LastPlayed").value_or(""));

    const std::string folder = join(join(steam, "common"), *install_dir);
    const Size size = size_of(walk, folder, fs);
    if (size.alloc < kItemFloorBytes) continue;

    double idle = 0.0;
    if (last_played > 0) {
      idle = idle_days(last_played, now);
    } else if (size.newest > 0) {
      idle = idle_days(size.newest, now);
    }
    const model::Lane lane = idle < 60.0 ? model::Lane::Active : model::Lane::Suggestion;
    const std::string why = last_played > 0
                                ? fmt::format("Last played {} days ago", round_days(idle))
                                : std::string("Never played");
    const std::string path = utf8::repair(folder);
    items.push_back(tool_item(path, path, *game, "games", model::Replace::Download,
                              "Steam downloads it again", why,
                              fmt::format("open steam://uninstall/{}", *app_id), size.alloc,
                              size.private_bytes, idle, lane));
  }
  return items;
}

}  // namespace qv::scan
