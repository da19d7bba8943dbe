// The plan pass, its sections and groups, and the approvals with the trust
// ladder, on a stored scan and real store rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine.h"
#include "engine_internal.h"
#include "scan_rules.h"
#include "testing/road_fixture.h"

namespace qv::engine {
namespace {

using testing::RoadFixture;

// Runs the engine's plan, its grouping and its approvals against a real store, reading results
// back both from the engine and from the rows it wrote. Tests that need a scan seed it before
// opening the engine; ladder steps, finished or queued approvals and failures are then set up by
// SQL in the same store the engine uses. Items flow from the stored scan through the plan into
// sections and groups, and the ids a user accepts become queued approvals that move their kind on
// the ladder. The helpers cut this down to item ids and (step, approvals) pairs, so each
// expectation stays short.
class PlanTest : public RoadFixture {
 public:
  // Keeps the reader in a local for the whole call, so the plan is worked out from one and the
  // same scan. With no stored scan the reader is empty and so is the plan.
  std::vector<model::Item> plan_of(Engine& engine) {
    const auto reader = engine.read_scan();
    return engine.plan(reader);
  }
  const model::Item* find(const std::vector<model::Item>& items, const std::string& id) {
    for (const auto& item : items) {
      if (item.id == id) return &item;
    }
    return nullptr;
  }
  static std::vector<std::string> ids(const std::vector<model::Item>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.id);
    return out;
  }
  // Both values come back as text. A kind without a row gives "-", which keeps "never written"
  // apart from a row holding step 0 and 0 approvals.
  std::pair<std::string, std::string> ladder_of(const std::string& kind) {
    return {query("SELECT step FROM ladder WHERE kind = ?1", kind).value_or("-"),
            query("SELECT approvals FROM ladder WHERE kind = ?1", kind).value_or("-")};
  }
  // Replaces the whole row, so a test can start a kind on any step without climbing there. The
  // kind is put straight into the SQL text and must contain no quote.
  void set_ladder(const std::string& kind, int step, int approvals) {
    sql("INSERT OR REPLACE INTO ladder (kind, step, approvals) VALUES ('" + kind + "', " +
        std::to_string(step) + ", " + std::to_string(approvals) + ")");
  }
};

// ---- the plan pass ----

TEST_F(PlanTest, FinishedBeforeTheScanStaysAndAtOrAfterItIsHidden) {
  const auto before = path_item("a/before", "build-output", 1);
  const auto at_scan = path_item("a/at", "build-output", 1);
  const auto after = path_item("a/after", "build-output", 1);
  seed_scan({before, at_scan, after});
  auto engine = open_road();
  ASSERT_TRUE(engine);
  // Three times around the scan test the boundary. An item finished one second earlier was found
  // again by the scan, so it is offered again; one finished in the scan's own second counts as
  // gone, like a later one.
  for (const auto& [item, when] : {std::pair{before, kScanAt - 1}, std::pair{at_scan, kScanAt},
                                   std::pair{after, kScanAt + 1}}) {
    sql("INSERT INTO approvals VALUES ('" + item.id + "', 'l', 'k', NULL, 1, 1, " +
        std::to_string(when) + ", 'done')");
  }
  EXPECT_EQ(ids(plan_of(*engine)), std::vector<std::string>{before.id});
}

TEST_F(PlanTest, LanesWaitingCommandsAndMethods) {
  auto kept_waiting = path_item("a/kept-waiting", "build-output", 1);
  auto kept_none = path_item("a/kept-none", "build-output", 1);
  // A command that is neither the item's own removal nor a known tool call leaves the item with no
  // method, whatever its lane.
  kept_none.command = "something else";
  auto active_none =
      path_item("a/active", "build-output", 1, model::Replace::Rebuild, model::Lane::Active);
  active_none.command = "something else";
  // Takes the same default lane as the nvm item below, which comes out as Planned. Having no
  // method is what moves this one to the map.
  auto planned_none = path_item("a/planned", "build-output", 1);
  planned_none.command = "something else";
  // The stored tool command must not survive: the plan removes this folder by path, so the wanted
  // command is the plain removal of that path.
  auto nvm = path_item(".nvm/versions/node/v21.1.0", "runtimes", 1);
  nvm.command = "nvm uninstall 21.1.0";
  auto place = path_item(".npm/_cacache", "package-caches", 1);
  place.command = "rm -rf ~/.npm/_cacache";  // an older build's line
  auto docker = tool_item("docker:images", "docker image prune -a -f", "docker");
  // Has no path to fall back on and a command the engine does not run, so it can only be shown on
  // the map.
  auto no_path = tool_item("odd:thing", "some tool --flag", "docker");
  // A folder directly in the home. It gets no method although its command is left as it was.
  auto too_near = path_item("Downloads", "installers", 1);
  testing::write_tool(progs(), "docker", "exit 0");
  // The order here is also the order of `wants` below, which is compared by index, and the nvm
  // item must stay at index 4 for the check on the stored scan.
  seed_scan(
      {kept_waiting, kept_none, active_none, planned_none, nvm, place, docker, no_path, too_near});
  auto engine = open_road();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->keep(kept_waiting.id, true));
  ASSERT_TRUE(engine->keep(kept_none.id, true));
  // An open approval marks the item as waiting; it does not hide it as a finished one would.
  sql("INSERT INTO approvals VALUES ('" + kept_waiting.id +
      "', 'l', 'k', NULL, 1, 1, 1, 'queued')");

  const auto plan = plan_of(*engine);
  // Must stop the test on a mismatch, since the loop below indexes the plan without checking.
  ASSERT_EQ(plan.size(), 9u);
  struct Want {
    const model::Item& item;
    model::Lane lane;
    bool waiting;
    model::How how;
    std::string command;
  } wants[] = {
      {kept_waiting, model::Lane::Kept, true, model::How::Trash, kept_waiting.command},
      {kept_none, model::Lane::Kept, false, model::How::None, "something else"},
      {active_none, model::Lane::Active, false, model::How::None, "something else"},
      {planned_none, model::Lane::Map, false, model::How::None, "something else"},
      {nvm, model::Lane::Planned, false, model::How::Trash, scan::rm_command(*nvm.path)},
      {place, model::Lane::Planned, false, model::How::Delete, scan::rm_command(*place.path)},
      {docker, model::Lane::Suggestion, false, model::How::Tool, "docker image prune -a -f"},
      {no_path, model::Lane::Map, false, model::How::None, "some tool --flag"},
      {too_near, model::Lane::Map, false, model::How::None, too_near.command},
  };
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    const auto& want = wants[i];
    SCOPED_TRACE(want.item.id);
    EXPECT_EQ(plan[i].id, want.item.id) << "scan order";
    EXPECT_EQ(plan[i].lane, want.lane);
    EXPECT_EQ(plan[i].waiting, want.waiting);
    EXPECT_EQ(plan[i].how, want.how);
    EXPECT_EQ(plan[i].command, want.command);
  }
  // The last scan itself is never changed.
  EXPECT_EQ((*engine->read_scan())->items[4].command, "nvm uninstall 21.1.0");

  // The four items on the map or in the active lane land in no section, while the kept item that
  // is waiting lands in two.
  const PlanSections sections = sections_of(plan);
  EXPECT_EQ(ids(sections.ready), (std::vector<std::string>{nvm.id, place.id}));
  EXPECT_EQ(ids(sections.your_call), std::vector<std::string>{docker.id});
  EXPECT_EQ(ids(sections.waiting), std::vector<std::string>{kept_waiting.id});
  EXPECT_EQ(ids(sections.kept), (std::vector<std::string>{kept_waiting.id, kept_none.id}));

  // The view's grouping, which moves each item once, gives the same sections
  // and groups; the waiting kept item stays whole in both of its lists.
  const internal::LadderSteps steps;  // every kind at its starting step
  // Hands over a copy, because grouped_plan takes the items for itself and `plan` is const.
  auto grouped = internal::grouped_plan(*engine, std::vector<model::Item>(plan), steps);
  // The two sides get their steps differently: grouped_plan from the argument, groups() from the
  // store. They agree only while the ladder has no rows. The size assertion leaves just this
  // lambda, which is enough to guard the indexing after it.
  const auto same_section = [&](const Section& got, const std::vector<model::Item>& items) {
    const Section want = engine->groups(items);  // a fresh store: every kind at its start
    EXPECT_EQ(got.bytes, want.bytes);
    EXPECT_EQ(got.count, want.count);
    ASSERT_EQ(got.groups.size(), want.groups.size());
    for (std::size_t g = 0; g < got.groups.size(); ++g) {
      EXPECT_EQ(got.groups[g].kind, want.groups[g].kind);
      EXPECT_EQ(got.groups[g].step, want.groups[g].step);
      EXPECT_EQ(got.groups[g].bytes, want.groups[g].bytes);
      EXPECT_EQ(got.groups[g].items, want.groups[g].items);
    }
  };
  same_section(grouped.ready, sections.ready);
  same_section(grouped.your_call, sections.your_call);
  same_section(grouped.waiting, sections.waiting);
  EXPECT_EQ(grouped.kept, sections.kept);
}

TEST_F(PlanTest, WithoutAScanThePlanIsEmpty) {
  auto engine = open_road();
  ASSERT_TRUE(engine);
  EXPECT_TRUE(plan_of(*engine).empty());
}

// ---- groups ----

TEST_F(PlanTest, GroupsByKindWithTheirTextsAndLadderStep) {
  auto engine = open_road();
  ASSERT_TRUE(engine);
  // The sizes are chosen for a tie: 5 + 9 = 14 for build-output against 14 for the unknown kind,
  // with 3 + 3 = 6 for installers, 34 in all. build-output wins the tie because `small` is passed
  // first.
  auto small = path_item("p/a/target", "build-output", 5, model::Replace::Rebuild);
  auto big = path_item("p/b/target", "build-output", 9, model::Replace::Rebuild);
  auto odd = path_item("x/y", "no-such-kind", 14, model::Replace::Gone);
  auto installer = path_item("Downloads/a.dmg", "installers", 3, model::Replace::Download);
  auto installer2 = path_item("Downloads/b.dmg", "installers", 3, model::Replace::Gone);
  set_ladder("build-output", 3, 7);

  const Section section = engine->groups({small, odd, big, installer, installer2});
  ASSERT_EQ(section.groups.size(), 3u);
  EXPECT_EQ(section.bytes, 34u);
  EXPECT_EQ(section.count, 5u);
  // Equal bytes keep the order in which their kinds first appeared.
  EXPECT_EQ(section.groups[0].kind, "build-output");
  EXPECT_EQ(section.groups[1].kind, "no-such-kind");
  EXPECT_EQ(section.groups[2].kind, "installers");

  const Group& build = section.groups[0];
  // Compares with the catalog instead of fixed text, so rewording a kind there does not break this
  // test.
  const KindInfo info = kind_info(engine->catalog(), "build-output");
  EXPECT_EQ(build.label, info.label);
  EXPECT_EQ(build.icon, info.icon);
  EXPECT_FALSE(build.about.empty());
  EXPECT_FALSE(build.back.empty());
  EXPECT_EQ(build.bytes, 14u);
  EXPECT_EQ(build.count, 2u);
  EXPECT_EQ(build.items[0].id, big.id) << "largest first";
  EXPECT_EQ(build.replace, model::Replace::Rebuild);
  // Step 3 is the automatic step. With nothing left to propose, ask_auto is off.
  EXPECT_EQ(build.step, 3);
  EXPECT_TRUE(build.automatic);
  EXPECT_FALSE(build.ask_auto);

  // A kind the catalog lacks still gets a group: its own name as the label, the box icon, no texts
  // and step 0.
  const Group& unknown = section.groups[1];
  EXPECT_EQ(unknown.label, "no-such-kind");
  EXPECT_EQ(unknown.icon, "box");
  EXPECT_EQ(unknown.about, "");
  EXPECT_EQ(unknown.back, "");
  EXPECT_EQ(unknown.step, 0);

  // A tie between classes goes the same way whatever the item order.
  EXPECT_EQ(section.groups[2].replace, model::Replace::Download);
  EXPECT_EQ(engine->groups({installer2, installer}).groups[0].replace, model::Replace::Download);
  EXPECT_FALSE(section.groups[2].ask_auto) << "installers never clean automatically";

  // groups() picks up the new row on its next call with the same engine. Step 2 is where automatic
  // cleaning is proposed but not yet done.
  set_ladder("build-output", 2, 7);
  const Group at_two = engine->groups({small}).groups[0];
  EXPECT_FALSE(at_two.automatic);
  EXPECT_TRUE(at_two.ask_auto);

  EXPECT_EQ(engine->groups({}), Section{});
}

TEST(KindInfoTest, TheCatalogsKindOrTheFallback) {
  places::Catalog catalog;
  catalog.kind.push_back({"models", "AI models", "brain", 1, "about", "back"});
  // A repeated kind must not override the first entry.
  catalog.kind.push_back({"models", "Second", "x", 2, "", ""});
  EXPECT_EQ(kind_info(catalog, "models"), (KindInfo{"AI models", "brain", 1}));
  EXPECT_EQ(kind_info(catalog, "nope"), (KindInfo{"nope", "box", 0}));
}

// ---- approvals and the ladder ----

TEST_F(PlanTest, OnlyWhatThePlanOffersIsAcceptedInCleanupOrder) {
  // `deep` lies inside `shallow`, so it must be cleaned first; the other way round its path would
  // already be gone when its turn came.
  auto shallow = path_item("Library/Caches/x", "app-caches", 10, model::Replace::Free);
  auto deep = path_item("Library/Caches/x/y", "app-caches", 20, model::Replace::Free);
  deep.bytes = 99;  // the approval takes `frees`
  // Five levels down, deeper than both caches, yet it is expected after them: it is cleaned by a
  // command, and those follow the removals by path.
  auto tool_with_path = path_item("a/b/c/d/e", "vms", 30);
  tool_with_path.command = "podman machine rm -f";
  auto tool_only = tool_item("docker:images", "docker image prune -a -f", "docker");
  auto on_map = path_item("m/x", "build-output", 1, model::Replace::Rebuild, model::Lane::Map);
  auto active = path_item("m/y", "build-output", 1, model::Replace::Rebuild, model::Lane::Active);
  auto kept = path_item("m/z", "build-output", 1);
  auto queued = path_item("m/q", "build-output", 1);
  auto no_method = path_item("m/n", "build-output", 1);
  no_method.command = "make clean";
  testing::write_tool(progs(), "docker", "exit 0");
  testing::write_tool(progs(), "podman", "exit 0");
  seed_scan({tool_only, shallow, tool_with_path, deep, on_map, active, kept, queued, no_method});
  auto engine = open_road();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->keep(kept.id, true));
  sql("INSERT INTO approvals VALUES ('" + queued.id + "', 'l', 'k', NULL, 1, 1, 1, 'queued')");

  // Ids that cannot be accepted are dropped without an error: unknown, on the map, active, kept,
  // already queued or without a method. The repeated `shallow` counts once.
  auto order =
      engine->start_cleanup({tool_only.id, on_map.id, shallow.id, active.id, kept.id, deep.id,
                             queued.id, no_method.id, tool_with_path.id, "unknown", shallow.id},
                            {});
  ASSERT_TRUE(order) << order.status().message();
  EXPECT_EQ(*order,
            (std::vector<std::string>{deep.id, shallow.id, tool_with_path.id, tool_only.id}));
  // Four from this call and the one row inserted above.
  EXPECT_EQ(count("SELECT COUNT(*) FROM approvals WHERE state = 'queued'"), "5");
  for (const auto* id : {&on_map.id, &active.id, &kept.id, &no_method.id}) {
    EXPECT_EQ(state_of(*id), std::nullopt) << *id;
  }
  EXPECT_EQ(count("SELECT frees FROM approvals WHERE id = ?1", deep.id), "20");
  EXPECT_EQ(count("SELECT path FROM approvals WHERE id = ?1", deep.id), *deep.path);
  EXPECT_EQ(count("SELECT path IS NULL FROM approvals WHERE id = ?1", tool_only.id), "1");
  // Leaves out the row inserted by hand, which carries its own time and figure.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT at) || '/' || COUNT(DISTINCT free_before) FROM approvals "
                  "WHERE state = 'queued' AND id != ?1",
                  queued.id),
            "1/1")
      << "one time and one free-space figure per call";
  EXPECT_EQ(count("SELECT at FROM approvals WHERE id = ?1", deep.id), std::to_string(kNow));

  // Queued now, so a second call accepts none of them.
  auto again = engine->start_cleanup({deep.id, shallow.id}, {});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST_F(PlanTest, TheLadderClimbsWithApprovalsAndDropsWithDeclines) {
  // Indexes 0 to 7 are build-output and 9 is models. Each approval below uses items not approved
  // before.
  std::vector<model::Item> items;
  for (int i = 0; i < 8; ++i) {
    items.push_back(path_item("p/" + std::to_string(i) + "/target", "build-output", 1,
                              model::Replace::Rebuild));
  }
  items.push_back(path_item("q/a", "installers", 1, model::Replace::Gone));
  items.push_back(path_item("q/b", "models", 1, model::Replace::Download));
  seed_scan(items);
  auto engine = open_road();
  ASSERT_TRUE(engine);
  const auto approve_one = [&](int i, std::vector<std::string> declined = {}) {
    ASSERT_TRUE(engine->approve({items[i].id}, declined, "queued"));
  };

  // build-output starts on step 0: (1,1), (1,2), (2,3), (2,4); a decline
  // gives (1,0), the next approval (1,1).
  const std::pair<std::string, std::string> climb[] = {
      {"1", "1"}, {"1", "2"}, {"2", "3"}, {"2", "4"}};
  // The third approval is the one that reaches step 2; the fourth adds to the count and leaves the
  // step alone.
  for (int i = 0; i < 4; ++i) {
    approve_one(i);
    EXPECT_EQ(ladder_of("build-output"), climb[i]) << "approval " << i + 1;
  }
  // A decline takes one step off and sets the count to zero, so (2,4) becomes (1,0).
  ASSERT_TRUE(engine->approve({}, {"build-output"}, "queued"));
  EXPECT_EQ(ladder_of("build-output"), (std::pair<std::string, std::string>{"1", "0"}));
  approve_one(4);
  EXPECT_EQ(ladder_of("build-output"), (std::pair<std::string, std::string>{"1", "1"}));

  // Two items of one kind in one call raise it once; approved and declined in
  // one call, it is raised, not lowered; declined twice, lowered twice.
  set_ladder("installers", 2, 5);
  // build-output goes from (1,1) to (1,2); counting both items would have made it 3 approvals and
  // step 2. The two declines take installers from (2,5) over (1,0) to (0,0).
  ASSERT_TRUE(engine->approve({items[5].id, items[6].id},
                              {"build-output", "installers", "installers"}, "queued"));
  EXPECT_EQ(ladder_of("build-output"), (std::pair<std::string, std::string>{"1", "2"}));
  EXPECT_EQ(ladder_of("installers"), (std::pair<std::string, std::string>{"0", "0"}));

  // A decline on step 0 stays there; an approval with 2 before reaches step 2.
  ASSERT_TRUE(engine->approve({}, {"installers"}, "queued"));
  EXPECT_EQ(ladder_of("installers"), (std::pair<std::string, std::string>{"0", "0"}));
  // The step follows from the count, not from climbing one at a time: the third approval takes
  // models from 0 straight to 2.
  set_ladder("models", 0, 2);
  ASSERT_TRUE(engine->approve({items[9].id}, {}, "queued"));
  EXPECT_EQ(ladder_of("models"), (std::pair<std::string, std::string>{"2", "3"}));

  // Step 3 stays with approvals and drops to 2 with a decline.
  set_ladder("build-output", 3, 4);
  // An approval never pulls a kind down from step 3, although the count alone leads only to step
  // 2.
  approve_one(7);
  EXPECT_EQ(ladder_of("build-output"), (std::pair<std::string, std::string>{"3", "5"}));
  ASSERT_TRUE(engine->approve({}, {"build-output"}, "queued"));
  EXPECT_EQ(ladder_of("build-output"), (std::pair<std::string, std::string>{"2", "0"}));
}

TEST_F(PlanTest, DeclinesNeedAScan) {
  {
    auto engine = open_road();
    ASSERT_TRUE(engine);
    // Without a scan the call succeeds, accepts nothing and ignores the decline, so no ladder row
    // appears.
    auto none = engine->start_cleanup({"x"}, {"docker"});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(ladder_of("docker"), (std::pair<std::string, std::string>{"-", "-"}));
  }
  seed_scan({path_item("a/b", "build-output", 1)});
  set_ladder("docker", 2, 6);
  auto engine = open_road();
  ASSERT_TRUE(engine);
  // With a scan the decline counts even though no id was accepted: (2,6) becomes (1,0).
  auto none = engine->start_cleanup({"no-such-id"}, {"docker"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(ladder_of("docker"), (std::pair<std::string, std::string>{"1", "0"}));
}

TEST_F(PlanTest, AStoreFailureStopsTheApprovals) {
  seed_scan({path_item("a/b", "build-output", 1), path_item("a/c", "models", 1)});
  auto engine = open_road();
  ASSERT_TRUE(engine);
  // Only ladder inserts fail, so the approvals themselves can still be written.
  sql("CREATE TRIGGER no_ladder BEFORE INSERT ON ladder BEGIN SELECT RAISE(ABORT, 'full'); END;");
  auto order = engine->start_cleanup({at("a/b"), at("a/c")}, {});
  ASSERT_FALSE(order);
  EXPECT_NE(order.status().message().find("full"), std::string::npos);
  // Both rows were in before the first ladder write failed, and nothing is rolled back. A caller
  // that gets this error may therefore still have queued items.
  EXPECT_EQ(count("SELECT COUNT(*) FROM approvals"), "2") << "what was written stays";
}

TEST_F(PlanTest, SetAuto) {
  auto engine = open_road();
  ASSERT_TRUE(engine);
  set_ladder("build-output", 1, 4);
  // Turning it on goes straight to step 3 from any lower step, here 1, and keeps the approval
  // count.
  ASSERT_TRUE(engine->set_auto("build-output", true));
  EXPECT_EQ(ladder_of("build-output"), (std::pair<std::string, std::string>{"3", "4"}));

  // A refused kind must leave no ladder row behind.
  const Status refused = engine->set_auto("docker", true);
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.message(), "docker can't clean automatically");
  EXPECT_EQ(ladder_of("docker"), (std::pair<std::string, std::string>{"-", "-"}));

  // Turning it off is allowed even for a kind that cannot be automatic, and creates its row on
  // step 2.
  ASSERT_TRUE(engine->set_auto("docker", false));
  EXPECT_EQ(ladder_of("docker"), (std::pair<std::string, std::string>{"2", "0"}));
  // Unlike a decline, which also ends on step 2, this keeps the 4 approvals.
  ASSERT_TRUE(engine->set_auto("build-output", false));
  EXPECT_EQ(ladder_of("build-output"), (std::pair<std::string, std::string>{"2", "4"}));
}

}  // namespace
}  // namespace qv::engine
