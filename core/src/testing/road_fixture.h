// A fixture for the engine's cleanup road: the engine fixture's home folder
// and database, with every program the engine may run pointed at fake tools
// in a folder of the test's own (no probe finds a real tool, ps is a script
// that prints what the test says), the Trash inside the home folder, and
// helpers that make files, items and a stored scan.
// Header-only, like the engine fixture. One thread at a time.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "scan_rules.h"
#include "testing/engine_fixture.h"
#include "testing/fake_tool.h"

namespace qv::testing {

class RoadFixture : public EngineFixture {
 public:
  // The scan every seeded test starts from is this old.
  static constexpr std::int64_t kScanAt = kNow - 100;

  RoadFixture() {
    std::filesystem::create_directories(progs());
    std::filesystem::create_directories(data());
    write_tool(progs(), "ps", "cat '" + progs() + "/ps.out' 2>/dev/null; echo 'ps -axo args='");
  }

  std::string progs() const { return tmp_.path() + "/progs"; }
  std::string trash() const { return home() + "/.local/share/Trash"; }
  std::string at(const std::string& rel) const { return home() + "/" + rel; }

  engine::Options road_options() {
    engine::Options o = options();
    o.data_folder = data();
    o.trash = trash();
    o.tools.search_path = progs() + "/none";  // no probe finds any program
    o.programs.xcrun = {progs() + "/xcrun"};
    o.programs.docker = {progs() + "/docker"};
    o.programs.podman = {progs() + "/podman"};
    o.programs.opener = {progs() + "/xdg-open"};
    o.programs.ps = progs() + "/ps";
    o.programs.proc.clear();
    return o;
  }

  std::shared_ptr<engine::Engine> open_road(engine::Options o) {
    auto opened = engine::Engine::open(db_path(), std::move(o));
    EXPECT_TRUE(opened) << opened.status().message();
    return opened ? *opened : nullptr;
  }
  std::shared_ptr<engine::Engine> open_road() { return open_road(road_options()); }

  // What the fake ps lists as running command lines.
  void running(const std::string& lines) { std::ofstream(progs() + "/ps.out") << lines << "\n"; }

  // A file of `bytes` bytes below the home folder, with its parents.
  std::string file(const std::string& rel, std::size_t bytes, char fill = 'x') {
    const std::string path = at(rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << std::string(bytes, fill);
    EXPECT_TRUE(out.good()) << path;
    return path;
  }

  // The bytes removing `path` gives back: st_blocks * 512, summed over a tree.
  static std::uint64_t allocated(const std::string& path) {
    namespace stdfs = std::filesystem;
    auto blocks = [](const std::string& p) -> std::uint64_t {
      struct stat st {};
      return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                 ? static_cast<std::uint64_t>(st.st_blocks) * 512
                 : 0;
    };
    std::uint64_t sum = blocks(path);
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(path, ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      sum += blocks(it->path());
    }
    return sum;
  }

  // An item for a path below the home folder, removed by deleting its path.
  model::Item path_item(const std::string& rel, std::string kind, std::uint64_t frees,
                        model::Replace replace = model::Replace::Download,
                        model::Lane lane = model::Lane::Planned) {
    model::Item it;
    it.id = at(rel);
    it.path = it.id;
    it.label = "Label of " + rel;
    it.kind = std::move(kind);
    it.replace = replace;
    it.bytes = frees;
    it.frees = frees;
    it.lane = lane;
    it.command = scan::rm_command(it.id);
    return it;
  }

  // An item owned by a tool.
  static model::Item tool_item(std::string id, std::string command, std::string kind,
                               std::uint64_t frees = 1000) {
    model::Item it;
    it.id = std::move(id);
    it.label = "Label of " + it.id;
    it.kind = std::move(kind);
    it.bytes = frees;
    it.frees = frees;
    it.lane = model::Lane::Suggestion;
    it.command = std::move(command);
    return it;
  }

  // Stores a scan of `items` as the newest, for the engine to read at opening.
  void seed_scan(std::vector<model::Item> items, std::int64_t at = kScanAt) {
    model::Scan scan;
    scan.at = at;
    scan.disk.total = 100'000'000'000;
    scan.disk.free = 40'000'000'000;
    scan.items = std::move(items);
    auto db = seed();
    ASSERT_TRUE(db.save_scan(at, scan.serialize(), {}));
  }

  std::string count(const std::string& sql_text, const std::string& param = {}) {
    return query(sql_text, param).value_or("<none>");
  }
};

}  // namespace qv::testing
