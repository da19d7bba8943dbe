/*
 * Drives the record of the last cleanup as the workers do and reads it back as JSON, as the pages
 * do. A record begins with ids and a view, then takes each item's steps, and a row goes from
 * queued through going to done with its freed bytes. Further tests hand the record on as text
 * within its size limit and take it up in a second record, or offer texts that must leave the old
 * one untouched.
 */
#include "cleanup_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::shell {
namespace {

using nlohmann::json;

// A view with one item in each lane the review sheet offers, and one in a
// lane it does not.
const char* const kView = R"({
  "ready": {"groups": [{"kind": "tool-caches", "items": [
    {"id": "/h/.npm", "label": "npm cache", "path": "/h/.npm", "frees": 100, "how": "delete",
     "command": "rm -rf -- /h/.npm", "why": "not used for 60 days", "lane": "planned"}]}]},
  "yourCall": {"groups": [{"kind": "downloads", "items": [
    {"id": "/h/Downloads/a.iso", "label": "a.iso", "path": "/h/Downloads/a.iso", "frees": 50,
     "how": "trash", "command": "rm -rf -- /h/Downloads/a.iso"}]}]},
  "waiting": {"groups": [{"kind": "games", "items": [{"id": "/h/game", "label": "game"}]}]}
})";

json record(const CleanupRecord& r) { return json::parse(r.json()); }

// With no begin() there are no rows to find, so going() and done() have nothing to change and the
// record stays null.
TEST(CleanupRecordTest, IsNullBeforeAnyCleanup) {
  CleanupRecord r;
  EXPECT_EQ(r.json(), "null");
  EXPECT_FALSE(r.handed_on());
  r.going("/h/.npm");
  r.done("/h/.npm", R"({"id":"/h/.npm","ok":true})");
  EXPECT_EQ(r.json(), "null") << "steps without a cleanup make none";
}

TEST(CleanupRecordTest, KeepsTheItemsAsChosenAndEveryStepAsThePagesHearIt) {
  CleanupRecord r;
  // The ids run against the view's order, and the last is not in the view: the record must follow
  // the ids given and still keep a row for the missing one.
  r.begin({"/h/Downloads/a.iso", "/h/.npm", "/h/gone"}, kView);
  json j = record(r);
  EXPECT_EQ(j["ids"], json({"/h/Downloads/a.iso", "/h/.npm", "/h/gone"}));
  // In the order of the ids, with what the rows show and nothing else; an id
  // the view no longer holds has no item (the sheet shows no row for it).
  EXPECT_EQ(j["items"], json::parse(R"([
    {"id": "/h/Downloads/a.iso", "label": "a.iso", "path": "/h/Downloads/a.iso", "frees": 50,
     "how": "trash", "command": "rm -rf -- /h/Downloads/a.iso"},
    {"id": "/h/.npm", "label": "npm cache", "path": "/h/.npm", "frees": 100, "how": "delete",
     "command": "rm -rf -- /h/.npm"}])"));
  for (const char* id : {"/h/Downloads/a.iso", "/h/.npm", "/h/gone"}) {
    EXPECT_EQ(j["rows"][id], json({{"state", "queued"}})) << id;
  }

  r.going("/h/Downloads/a.iso");
  r.line("/h/Downloads/a.iso", "moving");
  EXPECT_EQ(record(r)["rows"]["/h/Downloads/a.iso"],
            json({{"state", "going"}, {"line", "moving"}}));
  r.done("/h/Downloads/a.iso", R"({"id":"/h/Downloads/a.iso","how":"trash","ok":true})");
  r.going("/h/Downloads/a.iso");
  EXPECT_EQ(record(r)["rows"]["/h/Downloads/a.iso"]["state"], "done")
      << "a start after the result takes nothing back";

  r.freed("/h/.npm", 10, false);
  EXPECT_EQ(record(r)["rows"]["/h/.npm"], json({{"state", "queued"}}))
      << "bytes freed count only once the item has its result";
  r.going("/h/.npm");
  r.done("/h/.npm", R"({"id":"/h/.npm","how":"delete","ok":true,"freed":0,"freeing":true})");
  r.freed("/h/.npm", 40, false);
  EXPECT_EQ(record(r)["rows"]["/h/.npm"]["freedNow"], 40);
  EXPECT_EQ(record(r)["rows"]["/h/.npm"]["result"]["freeing"], true);
  // The finishing call writes its 90 bytes into the result too and clears freeing; the 60 that
  // come after it are dropped.
  r.freed("/h/.npm", 90, true);
  r.freed("/h/.npm", 60, false);
  EXPECT_EQ(record(r)["rows"]["/h/.npm"], json::parse(R"({"state": "done", "freedNow": 90, "result":
              {"id": "/h/.npm", "how": "delete", "ok": true, "freed": 90, "freeing": false}})"))
      << "a freeing that ended stays ended";

  r.going("/h/elsewhere");
  r.done("/h/elsewhere", R"({"id":"/h/elsewhere","ok":true})");
  // Text that does not parse must not end the row: it keeps waiting rather than turning done
  // without a result.
  r.done("/h/gone", "not json");
  j = record(r);
  EXPECT_FALSE(j["rows"].contains("/h/elsewhere")) << "an id of no cleanup here";
  EXPECT_EQ(j["rows"]["/h/gone"], json({{"state", "queued"}})) << "an outcome that is not one";
}

TEST(CleanupRecordTest, ALaterCleanupReplacesTheRecord) {
  CleanupRecord r;
  r.begin({"/h/.npm"}, kView);
  r.done("/h/.npm", R"({"id":"/h/.npm","ok":true})");
  // A view that cannot be read costs the items only; the ids and a fresh queued row replace the
  // earlier done one.
  r.begin({"/h/.npm"}, "not a view");
  EXPECT_EQ(record(r), json::parse(R"({"ids": ["/h/.npm"], "items": [],
                                       "rows": {"/h/.npm": {"state": "queued"}}})"));
  r.begin({}, kView);
  EXPECT_EQ(record(r), json::parse(R"({"ids": [], "items": [], "rows": {}})"))
      << "a cleanup of nothing is still the last one";
}

TEST(CleanupRecordTest, IsHandedOnWithinItsLimitAndTakenUpAsItWas) {
  CleanupRecord r;
  r.begin({"/h/.npm", "/h/Downloads/a.iso"}, kView);
  r.going("/h/.npm");
  r.line("/h/.npm", "half");
  r.done("/h/Downloads/a.iso",
         json({{"id", "/h/Downloads/a.iso"}, {"ok", false}, {"output", "tool said no"}}).dump());
  std::optional<std::string> text = r.handed_on();
  ASSERT_TRUE(text);
  CleanupRecord taken;
  ASSERT_TRUE(taken.take_up(*text));
  EXPECT_EQ(taken.json(), r.json());

  // Output that would take it past the limit is left out, lines with it.
  r.done("/h/Downloads/a.iso", json({{"id", "/h/Downloads/a.iso"},
                                     {"ok", false},
                                     {"output", std::string(kHandedCleanupLimit, 'x')}})
                                   .dump());
  text = r.handed_on();
  ASSERT_TRUE(text);
  // The output alone is as long as the limit, 98304 bytes, so the full text cannot fit; the
  // shorter form must.
  EXPECT_LE(text->size(), kHandedCleanupLimit);
  json j = json::parse(*text);
  EXPECT_EQ(j["rows"]["/h/Downloads/a.iso"]["result"],
            json({{"id", "/h/Downloads/a.iso"}, {"ok", false}}));
  // The row keeps its state and loses its line, though the line itself was short: the cut is made
  // for the whole record.
  EXPECT_EQ(j["rows"]["/h/.npm"], json({{"state", "going"}}));

  // Too many items for the limit even so: nothing is handed on.
  std::vector<std::string> many;
  // Each id is at least 35 bytes, so the 5000 in the ids list alone pass 170000 bytes against a
  // limit of 98304, and with no output or lines left to cut the record still does not fit.
  for (int i = 0; i < 5000; ++i)
    many.push_back("/h/folder/with/a/long/name/number/" + std::to_string(i));
  r.begin(many, kView);
  EXPECT_FALSE(r.handed_on());
}

TEST(CleanupRecordTest, TakesUpOnlyARecordAndLeavesItsOwnOtherwise) {
  CleanupRecord r;
  r.begin({"/h/.npm"}, kView);
  // A record in use before the attempts, so that a text refused halfway through would show as a
  // difference.
  const std::string before = r.json();
  // The texts fail at different depths: not JSON or not an object, ids or items of the wrong type,
  // an id without its row, an unknown state, a row that is not an object.
  for (const char* text : {
           "",
           "null",
           "[]",
           "not json",
           R"({"ids": "/h/.npm", "items": [], "rows": {}})",
           R"({"ids": [1], "items": [], "rows": {"1": {"state": "queued"}}})",
           R"({"ids": ["/h/a"], "items": {}, "rows": {"/h/a": {"state": "queued"}}})",
           R"({"ids": ["/h/a"], "items": [], "rows": {}})",
           R"({"ids": ["/h/a"], "items": [], "rows": {"/h/a": {"state": "lost"}}})",
           R"({"ids": ["/h/a"], "items": [], "rows": {"/h/a": "done"}})",
       }) {
    EXPECT_FALSE(r.take_up(text)) << text;
    EXPECT_EQ(r.json(), before) << text;
  }
}

}  // namespace
}  // namespace qv::shell
