/*
 * Compares the Markdown that markdown builds from hand-made views with the expected text. The
 * views are filled in directly, without running an engine, so the sums in them need not agree: the
 * report prints each field as given. Two cases compare the whole text, which pins blank lines and
 * section order as well; the last looks for a single table row. A change to the wording or layout
 * therefore has to be repeated here.
 */
#include "report.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/scoped_env.h"
#include "view.h"

namespace qv::report {
namespace {

using engine::View;

// Makes an item whose command depends on whether it has a path. The id is built before path and
// label are moved from, and the command reads it.path because the parameter is empty of use by
// then.
model::Item item(std::string label, std::optional<std::string> path, std::uint64_t frees) {
  model::Item it;
  it.id = path.value_or("tool:" + label);
  it.path = std::move(path);
  it.label = std::move(label);
  it.frees = frees;
  it.bytes = frees;
  it.why = "Idle for 40 days";
  it.back = "Comes back with a build";
  it.command = it.path ? "rm -rf '" + *it.path + "'" : "docker builder prune -f";
  return it;
}

// The four classes of the map, without slices.
engine::MapData empty_map() {
  engine::MapData map;
  // The order matters: AFullReport reaches the Rebuild class as classes[1].
  map.classes = {{model::Replace::Free, "Free", 0, {}},
                 {model::Replace::Rebuild, "Rebuild", 0, {}},
                 {model::Replace::Download, "Download", 0, {}},
                 {model::Replace::Gone, "Yours alone", 0, {}}};
  return map;
}

class ReportTest : public ::testing::Test {
 protected:
  // Paths under this folder are printed with "~", so the expected texts depend on this value and
  // not on the HOME of whoever runs the tests.
  testing::ScopedEnv home_{"HOME", "/home/ann"};
};

TEST_F(ReportTest, ANearlyEmptyViewHasNoLanes) {
  View view;
  // Total comes first, then free. The total is printed as 2000.0 GB: units are decimal and there
  // is no step up to terabytes.
  view.disk = {2'000'000'000'000, 0, std::nullopt, 0};
  view.map = empty_map();
  view.full_disk_access = true;
  // Each class writes a blank line before and after its heading. With no slices between them, two
  // blank lines meet, and the text ends with one.
  EXPECT_EQ(markdown(view),
            "# Quorvane report\n"
            "\n"
            "0.0 GB free of 2000.0 GB. 0.0 GB ready to clear and 0.0 GB more for you to decide; "
            "0.0 GB free after the plan. Cleared this year: 0.0 GB.\n"
            "\n"
            "## Where the space went\n"
            "\n"
            "### Free (0.0 GB)\n"
            "\n"
            "\n"
            "### Rebuild (0.0 GB)\n"
            "\n"
            "\n"
            "### Download (0.0 GB)\n"
            "\n"
            "\n"
            "### Yours alone (0.0 GB)\n"
            "\n");
}

TEST_F(ReportTest, AFullReport) {
  View view;
  view.disk = {500'000'000'000, 40'000'000'000, 1'000'000'000, 0};
  // Equal to the 40 GB free plus the 10 and 2.5 GB of the two lanes, but markdown prints this
  // field without adding anything up.
  view.after_plan_free = 52'500'000'000;
  view.cleared_year = 7'000'000'000;
  view.full_disk_access = false;

  engine::Group build{"build-output",
                      "Build output",
                      "hammer",
                      "",
                      "",
                      model::Replace::Rebuild,
                      10'000'000'000,
                      2,
                      {},
                      0,
                      true,
                      false};
  // The item column shortens the first path to "~/code/app/target", while the command keeps it in
  // full, since a shell does not expand "~" inside single quotes. The second item has no path, so
  // its cell has no parentheses.
  build.items = {item("target", "/home/ann/code/app/target", 8'000'000'000),
                 item("Build cache", std::nullopt, 2'000'000'000)};
  engine::Group gone{"installers",
                     "Old installers",
                     "box",
                     "",
                     "",
                     model::Replace::Gone,
                     2'500'000'000,
                     1,
                     {},
                     0,
                     false,
                     false};
  // This path lies outside the home folder and stays whole. The "|" in the label must be escaped.
  gone.items = {item("Setup | v2", "/srv/elsewhere/setup.dmg", 2'500'000'000)};
  gone.items[0].why = "Downloaded 2 years ago\nnever opened";
  // The "|" is escaped inside the code span too, because it would end the table cell even there.
  gone.items[0].command = "rm -f '/srv/elsewhere/a|b'";
  view.ready = {10'000'000'000, 2, {build}};
  view.your_call = {2'500'000'000, 1, {gone}};
  view.waiting = {};  // count 0: no heading

  view.media = {{"/home/ann/Movies/trip.mov", 3'000'000'000, "Home video", "Large camera file"}};

  view.map = empty_map();
  // 40 slices against a limit of 15 per class: slices 0 to 14 are listed and 15 to 39 are dropped.
  for (int i = 0; i < 40; ++i) {
    view.map.classes[1].children.push_back(
        {"id" + std::to_string(i), "slice " + std::to_string(i), 1'000'000'000, std::nullopt});
  }
  // The heading shows this figure, not the 15 GB that the listed slices add up to.
  view.map.classes[1].bytes = 40'000'000'000;

  std::string expected =
      "# Quorvane report\n"
      "\n"
      "40.0 GB free of 500.0 GB. 10.0 GB ready to clear and 2.5 GB more for you to decide; "
      "52.5 GB free after the plan. Cleared this year: 7.0 GB.\n"
      "\n"
      "Full Disk Access is off, so some folders weren't measured.\n"
      "\n"
      "## Ready to clear (10.0 GB)\n"
      "\n"
      "### Build output (10.0 GB, Rebuild)\n"
      "\n"
      "| Item | Frees | Why | How it comes back | Command |\n"
      "| --- | --- | --- | --- | --- |\n"
      "| target (`~/code/app/target`) | 8.0 GB | Idle for 40 days | Comes back with a build | "
      "`rm -rf '/home/ann/code/app/target'` |\n"
      "| Build cache | 2.0 GB | Idle for 40 days | Comes back with a build | "
      "`docker builder prune -f` |\n"
      "\n"
      "## Your call (2.5 GB)\n"
      "\n"
      "### Old installers (2.5 GB, Gone)\n"
      "\n"
      "| Item | Frees | Why | How it comes back | Command |\n"
      "| --- | --- | --- | --- | --- |\n"
      // A "|" or a line break in a cell would break the table.
      "| Setup \\| v2 (`/srv/elsewhere/setup.dmg`) | 2.5 GB | Downloaded 2 years ago<br>never "
      "opened | Comes back with a build | `rm -f '/srv/elsewhere/a\\|b'` |\n"
      "\n"
      "## Large media (never offered)\n"
      "\n"
      "- ~/Movies/trip.mov (3.0 GB): Home video, Large camera file\n"
      "\n"
      "## Where the space went\n"
      "\n"
      "### Free (0.0 GB)\n"
      "\n"
      "\n"
      "### Rebuild (40.0 GB)\n"
      "\n";
  // The limit is written out again here, so changing kSlicesPerClass means changing this loop.
  for (int i = 0; i < 15; ++i) expected += "- slice " + std::to_string(i) + ": 1.0 GB\n";
  expected +=
      "\n"
      "### Download (0.0 GB)\n"
      "\n"
      "\n"
      "### Yours alone (0.0 GB)\n"
      "\n";
  EXPECT_EQ(markdown(view), expected);
}

TEST_F(ReportTest, LineBreaksOfEveryKindStayInsideTheirCell) {
  View view;
  view.map = empty_map();
  view.full_disk_access = true;
  engine::Group group{"k", "K", "box", "", "", model::Replace::Free, 1, 1, {}, 0, false, false};
  // "\r\n" counts as one break and the lone "\r" as another, so the label becomes a<br>b<br>c with
  // no doubled break.
  group.items = {item("a\r\nb\rc", std::nullopt, 1)};
  // A code span would show "<br>" literally, so here the break becomes a space.
  group.items[0].command = "one\ntwo";
  // The count must not be 0, or the lane would be skipped along with its row.
  view.ready = {1, 1, {group}};
  const std::string text = markdown(view);
  EXPECT_NE(text.find("| a<br>b<br>c | 0.0 GB | Idle for 40 days | Comes back with a build | "
                      "`one two` |\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace qv::report
