// The shape of the view's JSON (every key path with the JSON types found
// there) is written down in the pages' tree, where a page test holds the
// pages' fixtures to it. This test keeps that record equal to what the engine
// writes, so a key renamed on either side fails a test on that side.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "engine.h"
#include "testing/engine_fixture.h"
#include "testing/view_items.h"
#include "view.h"

namespace qv::engine {
namespace {

using nlohmann::json;
using Shape = std::map<std::string, std::set<std::string>>;

const char* type_name(const json& value) {
  switch (value.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// Key paths as the page test writes them: "a.b" for a key, "a[]" for the
// elements of a list.
void add_shape(const json& value, const std::string& path, Shape& shape) {
  shape[path].insert(type_name(value));
  if (value.is_object()) {
    for (const auto& [key, child] : value.items()) {
      add_shape(child, path.empty() ? key : path + "." + key, shape);
    }
  } else if (value.is_array()) {
    for (const json& child : value) add_shape(child, path + "[]", shape);
  }
}

json to_record(const Shape& shape) {
  json out = json::object();
  for (const auto& [path, types] : shape) out[path] = types;
  return out;
}

class ViewShapeTest : public testing::EngineFixture {
 protected:
  // A view with something in every place: each lane, a tool item and path
  // items with and without a project, kept and waiting items, media, areas,
  // history, a found update.
  json rich_view() {
    const std::string h = home();
    std::vector<model::Item> items;
    items.push_back(testing::path_item(h, "site/node_modules", 900'000'000));
    items.back().flags = {"uncommitted:3"};
    items.push_back(testing::path_item(h, "old.iso", 2'000'000'000, "old-downloads",
                                       model::Lane::Suggestion));
    items.push_back(testing::path_item(h, "kept", 500'000'000));
    items.push_back(testing::path_item(h, "queued", 700'000'000));
    for (model::Item& item : items) {
      item.project = h + "/projects/site";
      item.idle_days = 41.5;
    }
    // One of each lane without them.
    items.push_back(testing::path_item(h, "cache", 300'000'000, "package-caches"));
    model::Item docker;
    docker.id = "docker:images";
    docker.label = "Unused images";
    docker.kind = "docker";
    docker.replace = model::Replace::Download;
    docker.bytes = docker.frees = 5'000'000'000;
    docker.lane = model::Lane::Suggestion;
    docker.command = "docker image prune -a -f";
    items.push_back(docker);
    model::Scan scan = testing::scan_of(items, kNow - 3600);
    scan.media.push_back({h + "/Videos/holiday.mkv", 7'800'000'000, "Video", "A video over 2 GB"});
    scan.areas.push_back({"Pictures", h + "/Pictures", 48'000'000'000});
    scan.areas.push_back({"System and apps", std::nullopt, 61'000'000'000});
    // Everything was half its size a day and a month ago.
    std::vector<model::Item> smaller = items;
    for (model::Item& item : smaller) item.bytes /= 2;
    {
      store::Store db = seed();
      testing::save_scan(db, testing::scan_of(smaller, kNow - 31 * 86'400));
      testing::save_scan(db, testing::scan_of(smaller, kNow - 2 * 86'400));
      testing::save_scan(db, scan);
      for (std::int64_t at = kNow - 5 * 86'400; at < kNow; at += 86'400) {
        EXPECT_TRUE(db.snapshot(at, 100'000'000'000 - (kNow - at), 500'000'000'000));
      }
      EXPECT_TRUE(db.event({kNow - 600, "cleared", "Cleared cache", "Deleted", 300'000'000}));
      EXPECT_TRUE(db.set_keep(items[2].id, true, kNow - 60));
      EXPECT_TRUE(db.set_meta("welcomed", "1"));
    }
    auto engine = open_engine();
    EXPECT_TRUE(engine->note_update_check(std::string("9.0.0")));
    // Opening drops approvals left queued; this one is queued now.
    EXPECT_TRUE(engine->lock_store()->add_approval(
        {items[3].id, items[3].label, items[3].kind, items[3].path, items[3].frees, 1, kNow},
        "queued"));
    return json::parse(to_json(engine->view()));
  }

  // What a new database gives: no scan, nothing stored.
  json empty_view() {
    auto opened = Engine::open(tmp_.path() + "/empty.db", options());
    EXPECT_TRUE(opened) << opened.status().message();
    return json::parse(to_json((*opened)->view()));
  }
};

TEST_F(ViewShapeTest, ThePagesRecordOfTheViewsShapeIsWhatTheEngineWrites) {
  Shape shape;
  add_shape(rich_view(), "", shape);
  add_shape(empty_view(), "", shape);
  const json written = to_record(shape);

  // Written afresh on request, after a change of the view that is meant.
  if (std::getenv("QV_WRITE_VIEW_SHAPE") != nullptr) {
    std::ofstream(QV_VIEW_SHAPE) << written.dump(2) << "\n";
    GTEST_SKIP() << "wrote " << QV_VIEW_SHAPE;
  }
  std::ifstream in(QV_VIEW_SHAPE);
  const json recorded = json::parse(in, nullptr, false);
  ASSERT_FALSE(recorded.is_discarded()) << QV_VIEW_SHAPE << " is missing or not JSON";
  std::ostringstream differences;
  for (const auto& [path, types] : written.items()) {
    if (!recorded.contains(path)) {
      differences << "  written, not recorded: " << path << " " << types.dump() << "\n";
    } else if (recorded[path] != types) {
      differences << "  " << path << ": written " << types.dump() << ", recorded "
                  << recorded[path].dump() << "\n";
    }
  }
  for (const auto& [path, types] : recorded.items()) {
    if (!written.contains(path)) differences << "  recorded, not written: " << path << "\n";
  }
  EXPECT_TRUE(differences.str().empty())
      << "The view's JSON and the pages' record of it differ:\n"
      << differences.str()
      << "If the change is meant, run the test with QV_WRITE_VIEW_SHAPE=1 and bring the "
         "pages' fixtures (app/web/src/testing/fixtures.js) along.";
}

}  // namespace
}  // namespace qv::engine
