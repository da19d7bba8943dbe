/*
 * Runs menu_chosen over a table of starting conditions and compares the host's recorded actions
 * and the core's scan count. Each case gets a fresh AppFixture, so a window or scan from one can't
 * affect the next.
 */
#include "tray_menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell_fakes.h"

namespace qv::shell {
namespace {

using testing::AppFixture;

TEST(TrayMenuTest, LookAgainScansOnlyOnceTheWelcomeIsFinished) {
  // Before the welcome, "look" must build or show the main window and leave the scan count at 0.
  // The entry "lookagain" shows that an id is compared whole, not by its beginning.
  struct Case {
    const char* name;
    bool welcomed;
    bool main_exists;
    const char* entry;
    std::vector<std::string> actions;
    int scans;
  } cases[] = {
      {"look before the welcome, no window yet", false, false, "look",
       {"build main index.html 560 sized by its page"}, 0},
      {"look before the welcome, window hidden", false, true, "look", {"show main"}, 0},
      {"look after the welcome", true, false, "look", {"thread scan"}, 1},
      {"look after the welcome with the window open", true, true, "look", {"thread scan"}, 1},
      {"open before the welcome", false, false, "open", {"build main index.html 560 sized by its page"}, 0},
      {"open after the welcome", true, false, "open", {"build main index.html 640"}, 0},
      {"an unknown entry", false, false, "lookagain", {}, 0},
  };
  for (const Case& c : cases) {
    AppFixture f;
    f.core->is_welcomed = c.welcomed;
    f.host.main_exists = c.main_exists;
    menu_chosen(f.app, c.entry);
    EXPECT_EQ(f.host.actions(), c.actions) << c.name;
    EXPECT_EQ(f.core->scans_run(), c.scans) << c.name;
  }
}

}  // namespace
}  // namespace qv::shell
