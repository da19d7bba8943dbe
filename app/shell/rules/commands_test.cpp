/*
 * Drives the command bridge through invoke and parse_call against a fake engine and a fake
 * desktop, and checks the reply as well as what the fakes noted. call() sends one command and
 * collects its answer, slow ones included, which works because its fixtures run a thread's work
 * before invoke returns. In the assertions, calls() holds engine calls, actions() what the desktop
 * was asked to do, and log() events and tray changes, so order is tested within each list but not
 * between them. The table tests compare the bridge with the protocol file the pages use.
 */
#include "commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "update_check.h"

#include "shell_fakes.h"

namespace qv::shell {
namespace {

using nlohmann::json;
using testing::AppFixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Counts the replies as well as keeping the last one, since a call must be answered exactly once.
struct Answer {
  int replies = 0;
  Reply reply;
};

// Not for a slow command with held threads: the reply function refers to a local here, and a reply
// after the return would write to it once it is gone.
Answer call(AppFixture& f, std::string cmd, json args = json::object(),
            std::string window = "main") {
  Answer answer;
  Call c{std::move(cmd), std::move(args), std::move(window)};
  invoke(f.app, c, [&](Reply r) {
    ++answer.replies;
    answer.reply = std::move(r);
  });
  return answer;
}

// The pages' protocol table that the bridge's table is made from.
json protocol_table() {
  // Parsed without exceptions: a file that is absent or broken fails the check below, and an empty
  // command list is returned so that the tests go on.
  std::ifstream in(QV_COMMANDS_JSON);
  json table = json::parse(in, nullptr, false);
  EXPECT_FALSE(table.is_discarded()) << QV_COMMANDS_JSON;
  return table.is_discarded() ? json::object({{"commands", json::array()}}) : table;
}

TEST(CommandTableTest, HoldsTheCommandsOfTheProtocolTableInItsOrder) {
  const json table = protocol_table();
  std::vector<std::string_view> names;
  // The names are views into the strings of `table`, so it must stay alive until the comparison is
  // done.
  for (const json& c : table["commands"]) names.push_back(c["name"].get_ref<const std::string&>());
  EXPECT_EQ(command_names(), names);
  for (const json& c : table["commands"]) {
    const std::string& name = c["name"].get_ref<const std::string&>();
    EXPECT_EQ(is_slow(name), c.value("slow", false)) << name;
  }
  EXPECT_THAT(command_names(), ::testing::Contains("get_view"));
  // The view can take a while to build after a change: the event loop never waits for it.
  for (std::string_view slow :
       {"get_view", "clean", "check_update", "request_access", "ask_again"}) {
    EXPECT_TRUE(is_slow(slow)) << slow;
  }
  EXPECT_FALSE(is_slow("scan_now"));
}

// Each handler reads exactly the arguments its row of the table names, with
// their types: without any one of them, or with one of another type, the call
// is rejected naming that key before the body runs; with all of them it is
// not rejected for its arguments.
TEST(CommandTableTest, EveryHandlerReadsTheArgumentsItsRowNames) {
  // A value of the right type, one of another type, and the end of the error text the second
  // should bring.
  struct Type {
    json value;
    json other;
    const char* expected;
  };
  // Argument types by the name the table gives them. A list with one text, against a bare text of
  // the same content, shows that a text is not taken for a list of one.
  const std::map<std::string, Type> types = {
      {"text", {"/h/x", 7, "expected a text"}},
      {"flag", {true, "yes", "expected true or false"}},
      {"texts", {json::array({"/h/x"}), "/h/x", "expected a list of texts"}},
      {"number", {3, "3", "expected a number"}},
  };
  for (const json& c : protocol_table()["commands"]) {
    const std::string name = c["name"];
    json full = json::object();
    for (const json& arg : c.value("args", json::array())) {
      // A type name unknown here stops the test, as there would be no value to send for it.
      ASSERT_TRUE(types.count(arg[1])) << name << " " << arg.dump();
      full[arg[0].get<std::string>()] = types.at(arg[1]).value;
    }
    // Each argument is spoiled on its own while the others stay good, twice: a command with two
    // arguments gets four rejected calls, and one with none goes straight to the full call.
    for (const json& arg : c.value("args", json::array())) {
      const std::string key = arg[0];
      json missing = full;
      missing.erase(key);
      json mistyped = full;
      mistyped[key] = types.at(arg[1]).other;
      for (const auto& [args, what] :
           {std::pair{missing, std::string("it is missing")},
            std::pair{mistyped, std::string(types.at(arg[1]).expected)}}) {
        // A fresh fixture for each call, so that the empty list of engine calls speaks for this
        // call alone.
        AppFixture f;
        Answer a = call(f, name, args);
        EXPECT_EQ(a.replies, 1) << name;
        EXPECT_FALSE(a.reply.ok) << name << " " << args.dump();
        EXPECT_EQ(a.reply.text, argument_error_text(name, key, what)) << args.dump();
        EXPECT_THAT(f.core->calls(), IsEmpty()) << name << " " << args.dump();
      }
    }
    AppFixture f;
    Answer a = call(f, name, full);
    EXPECT_EQ(a.replies, 1) << name;
    // The body may still refuse for another reason with these sample values; only an argument
    // error is ruled out.
    EXPECT_THAT(a.reply.text, ::testing::Not(::testing::StartsWith("invalid args")))
        << name << " " << full.dump();
  }
}

TEST(CommandTableTest, NamesMatchExactlyOrAreNotFound) {
  for (const char* name : {"Keep", "keep ", " keep", "get-view", "GET_VIEW", "", "window:close"}) {
    AppFixture f;
    // The arguments would suit keep, so a name matched loosely would reach the engine and show up
    // in its calls.
    Answer a = call(f, name, {{"id", "x"}, {"keep", true}});
    EXPECT_EQ(a.replies, 1) << name;
    EXPECT_FALSE(a.reply.ok) << name;
    EXPECT_EQ(a.reply.text, not_found_text(name));
    EXPECT_THAT(f.core->calls(), IsEmpty()) << name;
  }
}

TEST(CommandTableTest, AMissingOrMistypedArgumentRejectsTheCallBeforeTheBodyRuns) {
  struct Case {
    const char* cmd;
    json args;
    const char* error;
  };
  // Null for sheet counts as a wrong type, not as missing, and a list with one number among its
  // texts is refused as a whole.
  const Case cases[] = {
      {"keep", {{"id", "x"}}, "invalid args `keep` for command `keep`: it is missing"},
      {"keep",
       {{"id", "x"}, {"keep", 1}},
       "invalid args `keep` for command `keep`: expected true or false"},
      {"keep",
       {{"id", 7}, {"keep", true}},
       "invalid args `id` for command `keep`: expected a text"},
      {"open_main",
       {{"sheet", nullptr}},
       "invalid args `sheet` for command `open_main`: expected true or false"},
      {"set_setting",
       {{"key", "growth_gb"}},
       "invalid args `value` for command `set_setting`: it is missing"},
      {"set_auto", {{"on", true}}, "invalid args `kind` for command `set_auto`: it is missing"},
      {"finish_welcome",
       {{"mode", "basic"}, {"login", "yes"}},
       "invalid args `login` for command `finish_welcome`: expected true or false"},
      {"clean",
       {{"ids", "a"}, {"declinedKinds", json::array()}},
       "invalid args `ids` for command `clean`: expected a list of texts"},
      {"clean",
       {{"ids", {"a", 2}}, {"declinedKinds", json::array()}},
       "invalid args `ids` for command `clean`: expected a list of texts"},
      {"clean",
       {{"ids", json::array()}},
       "invalid args `declinedKinds` for command `clean`: it is missing"},
      {"request_access", json::object(),
       "invalid args `key` for command `request_access`: it is missing"},
      {"window:set_size",
       {{"width", 340}},
       "invalid args `height` for command `window:set_size`: it is missing"},
  };
  for (const Case& c : cases) {
    AppFixture f;
    Answer a = call(f, c.cmd, c.args);
    EXPECT_EQ(a.replies, 1) << c.cmd;
    EXPECT_FALSE(a.reply.ok) << c.cmd << " " << c.args.dump();
    EXPECT_EQ(a.reply.text, c.error) << c.cmd << " " << c.args.dump();
    EXPECT_THAT(f.core->calls(), IsEmpty()) << c.cmd;
    EXPECT_THAT(f.host.events(), IsEmpty()) << c.cmd;
    // A slow command has its thread before its arguments are read, so the start of a thread is the
    // one action allowed.
    EXPECT_THAT(f.host.actions(), ::testing::Each(::testing::StartsWith("thread"))) << c.cmd;
  }
}

// Each command is run twice, with an engine that agrees and with one that fails, to tie the
// follow-up to success.
TEST(CommandBridgeTest, EngineCommandsSendTheirEventsOnlyOnSuccess) {
  struct Case {
    const char* cmd;
    json args;
    const char* core_call;
    std::vector<std::string> after_success;  // events and tray refreshes
  };
  const std::vector<std::string> changed = {"view-changed", "tray:rest"};
  const Case cases[] = {
      {"keep", {{"id", "/h/a"}, {"keep", true}}, "keep /h/a 1", changed},
      {"set_auto", {{"kind", "app-caches"}, {"on", false}}, "set_auto app-caches 0", changed},
      {"cancel_waiting", {{"id", "/h/b"}}, "cancel_waiting /h/b", changed},
      {"agree_notice", json::object(), "agree_notice", changed},
      {"mark_seen", json::object(), "mark_seen", {"tray:rest"}},
      {"set_setting", {{"key", "growth_gb"}, {"value", "10"}}, "set_setting growth_gb 10", {}},
  };
  for (const Case& c : cases) {
    AppFixture ok;
    Answer a = call(ok, c.cmd, c.args);
    EXPECT_TRUE(a.reply.ok) << c.cmd;
    EXPECT_EQ(a.reply.text, "null") << c.cmd;
    EXPECT_THAT(ok.core->calls(), ElementsAre(c.core_call));
    EXPECT_EQ(ok.host.log(), c.after_success) << c.cmd;

    // The engine's own text reaches the page unchanged, and nothing follows.
    AppFixture failing;
    // store_status is what the fake's storing calls return, so one setting makes each command in
    // the table fail the same way.
    failing.core->store_status = Status(Code::Other, "database is locked");
    a = call(failing, c.cmd, c.args);
    EXPECT_FALSE(a.reply.ok) << c.cmd;
    EXPECT_EQ(a.reply.text, "database is locked") << c.cmd;
    EXPECT_THAT(failing.host.log(), IsEmpty()) << c.cmd;
  }
}

// Two refusals by the engine's rules, not by the argument check: the arguments are well formed and
// the text comes from the engine.
TEST(CommandBridgeTest, TheEnginesRuleTextsPassThroughWithoutEvents) {
  AppFixture f;
  f.core->store_status = Status(Code::Invalid, "unknown setting growth");
  Answer a = call(f, "set_setting", {{"key", "growth"}, {"value", "10"}});
  EXPECT_EQ(a.reply.text, "unknown setting growth");
  f.core->store_status = Status(Code::Invalid, "downloads can't clean automatically");
  a = call(f, "set_auto", {{"kind", "downloads"}, {"on", true}});
  EXPECT_EQ(a.reply.text, "downloads can't clean automatically");
  EXPECT_THAT(f.host.log(), IsEmpty());
}

// The picture is read from the view on a thread of the rules' own, never on
// the caller's; requests made while that thread waits or runs are answered by
// it, with the view as it is when it reads.
TEST(TrayRefreshTest, OneThreadAnswersTheRequestsMadeWhileItRunsWithTheLatestView) {
  // Held keeps a started thread's work until run_held(), which leaves room to ask twice and change
  // the view in between.
  AppFixture f(testing::Threads::Held);
  f.host.tray_at_once = false;
  f.core->has_new = true;
  refresh_tray_icon(f.app);
  refresh_tray_icon(f.app);
  // Two requests, one thread: the second is left to the thread that is still waiting.
  EXPECT_EQ(f.host.threads_started(), 1);
  EXPECT_THAT(f.host.log(), IsEmpty()) << "the caller never reads the view";
  // Changed after the requests and before the read: the picture must be rest, from the newer
  // value, and set once.
  f.core->has_new = false;
  f.host.run_held();
  EXPECT_THAT(f.host.log(), ElementsAre("tray:rest"));

  // Done, it leaves the next request to a thread of its own; one that could
  // not be started leaves the way open too.
  f.host.refuse_threads = true;
  // This request is lost with its thread, but it must not leave a mark that a thread is running,
  // or the next request would wait for one that does not exist.
  refresh_tray_icon(f.app);
  f.host.refuse_threads = false;
  f.core->has_new = true;
  refresh_tray_icon(f.app);
  // The refused start is not counted: one thread from before and one from the last request.
  EXPECT_EQ(f.host.threads_started(), 2);
  f.host.run_held();
  EXPECT_THAT(f.host.log(), ElementsAre("tray:rest", "tray:news"));

  // A view that cannot be read leaves the picture as it is.
  f.core->has_new = Status(Code::Other, "database disk image is malformed");
  refresh_tray_icon(f.app);
  f.host.run_held();
  EXPECT_THAT(f.host.log(), ElementsAre("tray:rest", "tray:news"));
}

TEST(CommandBridgeTest, GetViewRepliesTheViewOrTheEnginesError) {
  AppFixture f;
  f.core->view = std::string("{\"welcomed\":true,\"hasNew\":false}");
  Answer a = call(f, "get_view");
  EXPECT_TRUE(a.reply.ok);
  EXPECT_EQ(a.reply.text, "{\"welcomed\":true,\"hasNew\":false}");
  f.core->view = Status(Code::Other, "database disk image is malformed");
  a = call(f, "get_view");
  EXPECT_FALSE(a.reply.ok);
  EXPECT_EQ(a.reply.text, "database disk image is malformed");
}

TEST(CommandBridgeTest, FinishWelcomeStoresThenSetsTheLoginItemScansAndTellsThePages) {
  AppFixture f;
  Answer a = call(f, "finish_welcome", {{"mode", "folders"}, {"login", true}});
  EXPECT_EQ(a.reply.text, "null");
  EXPECT_THAT(f.core->calls(), ElementsAre("finish_welcome folders", "scan_now"));
  EXPECT_THAT(f.host.actions(), ElementsAre("login on", "thread scan"));
  // The scan thread's own two events, then the command's.
  EXPECT_THAT(f.host.log(), ElementsAre("view-changed", "view-changed", "tray:rest", "view-changed",
                                        "tray:rest"));

  AppFixture failing;
  failing.core->store_status = Status(Code::Other, "disk I/O error");
  a = call(failing, "finish_welcome", {{"mode", "basic"}, {"login", false}});
  EXPECT_EQ(a.reply.text, "disk I/O error");
  // Fails at the first step, so the one engine call is the failed store itself.
  EXPECT_THAT(failing.core->calls(), ElementsAre("finish_welcome basic"));
  EXPECT_THAT(failing.host.actions(), IsEmpty()) << "no login change and no scan";
  EXPECT_THAT(failing.host.log(), IsEmpty());
}

TEST(CommandBridgeTest, NotificationsAreOnOnlyForExactlyOne) {
  // Near misses such as "01" and " 1" show that the stored text is compared, not read as a number.
  for (auto [stored, on] :
       std::vector<std::pair<std::optional<std::string>, bool>>{{std::nullopt, false},
                                                                {"1", true},
                                                                {"0", false},
                                                                {"true", false},
                                                                {"01", false},
                                                                {" 1", false}}) {
    AppFixture f;
    if (stored) f.core->meta_values["notify_enabled"] = *stored;
    EXPECT_EQ(call(f, "notifications_on").reply.text, on ? "true" : "false")
        << stored.value_or("(none)");
  }
}

TEST(CommandBridgeTest, EnableNotificationsStoresTheSwitchAndConfirmsEachTimeItGoesOn) {
  AppFixture f;
  EXPECT_EQ(call(f, "enable_notifications", {{"on", true}}).reply.text, "null");
  // On again while already on: it is stored and confirmed a second time, as the old value is not
  // looked at.
  EXPECT_EQ(call(f, "enable_notifications", {{"on", true}}).reply.text, "null");
  EXPECT_EQ(call(f, "enable_notifications", {{"on", false}}).reply.text, "null");
  EXPECT_THAT(f.core->calls(), ElementsAre("set_meta notify_enabled 1", "set_meta notify_enabled 1",
                                           "set_meta notify_enabled 0"));
  const std::string confirm =
      "notify Notifications are on | Quorvane tells you when the disk loses a lot in a day, or "
      "when there's a lot to clear.";
  EXPECT_THAT(f.host.actions(), ElementsAre(confirm, confirm));
  EXPECT_THAT(f.host.log(), IsEmpty());

  AppFixture failing;
  failing.core->store_status = Status(Code::Other, "readonly database");
  EXPECT_EQ(call(failing, "enable_notifications", {{"on", true}}).reply.text, "readonly database");
  // No confirmation when the switch could not be stored, as it would say something untrue.
  EXPECT_THAT(failing.host.actions(), IsEmpty());
}

TEST(CommandBridgeTest, LoginItemCommands) {
  AppFixture f;
  // An unreadable state becomes a plain false, while a failure to change it, further down, reaches
  // the page as an error.
  f.host.login_enabled = Status(Code::Other, "can't read the autostart folder");
  EXPECT_EQ(call(f, "get_autostart").reply.text, "false");
  f.host.login_enabled = true;
  EXPECT_EQ(call(f, "get_autostart").reply.text, "true");
  f.host.login_status = Status(Code::Denied, "Permission denied");
  Answer a = call(f, "set_autostart", {{"on", true}});
  EXPECT_FALSE(a.reply.ok);
  EXPECT_EQ(a.reply.text, "Permission denied");
}

TEST(CommandBridgeTest, WindowCommandsActOnTheRightWindow) {
  AppFixture f;
  f.host.popover_visible = true;
  EXPECT_EQ(call(f, "hide_popover").reply.text, "null");
  EXPECT_EQ(call(f, "quit").reply.text, "null");
  // An integer and a fraction are both numbers to the reader; the fake writes 212.5 as 212 in its
  // list.
  EXPECT_EQ(call(f, "window:set_size", {{"width", 340}, {"height", 212.5}}, "popover").reply.text,
            "null");
  EXPECT_EQ(call(f, "window:start_drag", json::object(), "main").reply.text, "null");
  EXPECT_EQ(call(f, "window:toggle_maximize", json::object(), "main").reply.text, "null");
  // The size goes to the popover and the drag to main: the window label comes from the call, not
  // from the arguments.
  EXPECT_THAT(f.host.actions(), ElementsAre("hide popover", "quit", "set_size popover 340x212",
                                            "start_drag main", "toggle_maximize main"));
}

TEST(CommandBridgeTest, OpenMainHidesThePopoverAndAsksAnOpenWindowForTheSheet) {
  AppFixture fresh;
  // Not welcomed yet, with no main window: one is built, and the sheet goes into its address
  // instead of an event.
  fresh.core->is_welcomed = false;
  EXPECT_EQ(call(fresh, "open_main", {{"sheet", true}}).reply.text, "null");
  EXPECT_THAT(fresh.host.actions(),
              ElementsAre("hide popover", "build main index.html?sheet=ready 560 sized by its page"));
  EXPECT_THAT(fresh.host.log(), IsEmpty()) << "a new page reads the sheet from its address";

  AppFixture open;
  open.host.main_exists = true;
  EXPECT_EQ(call(open, "open_main", {{"sheet", true}}).reply.text, "null");
  EXPECT_THAT(open.host.actions(), ElementsAre("hide popover", "show main"));
  // The page is already loaded and will not read its address again, so it is told by an event.
  EXPECT_THAT(open.host.log(), ElementsAre("open-sheet"));

  AppFixture no_popover;
  // Without a popover there is nothing to hide, and the main window is shown all the same.
  no_popover.host.popover_exists = false;
  no_popover.host.main_exists = true;
  EXPECT_EQ(call(no_popover, "open_main", {{"sheet", false}}).reply.text, "null");
  EXPECT_THAT(no_popover.host.actions(), ElementsAre("show main"));
}

TEST(CommandBridgeTest, SmallQueriesAndOpeners) {
  AppFixture f;
  f.core->fda = true;
  EXPECT_EQ(call(f, "full_disk_access").reply.text, "true");
  // A path is passed to the desktop as it came, even one that starts with a dash.
  EXPECT_EQ(call(f, "reveal", {{"path", "-rf /"}}).reply.text, "null");
  EXPECT_EQ(call(f, "open_files_and_folders").reply.text, "null");
  EXPECT_THAT(f.host.actions(), ElementsAre("reveal -rf /"));
}

TEST(SlowCommandTest, CleanCountsQueuesInTheEnginesOrderAndTellsThePages) {
  // Two items are already pending when the cleanup starts, and the new ones must be added to them.
  AppFixture f(testing::Threads::Inline, 2);
  // An order unlike the one asked for, so that the reply and the queue show which of the two was
  // used.
  f.core->cleanup_order = std::vector<std::string>{"/h/deep/b", "/h/a", "docker:images"};
  Answer a =
      call(f, "clean",
           {{"ids", {"/h/a", "docker:images", "/h/deep/b"}}, {"declinedKinds", {"tool-caches"}}});
  EXPECT_EQ(a.replies, 1);
  EXPECT_EQ(a.reply.text, R"(["/h/deep/b","/h/a","docker:images"])");
  EXPECT_THAT(f.core->calls(),
              ElementsAre("start_cleanup /h/a,docker:images,/h/deep/b / tool-caches"));
  // 2 pending before and 3 queued now give 5; nothing here takes an item off, as no worker runs.
  EXPECT_EQ(f.state().pending.load(), 5u);
  for (const char* id : {"/h/deep/b", "/h/a", "docker:images"})
    EXPECT_EQ(*f.cleanup_rx->receive(), id);
  EXPECT_THAT(f.host.log(), ElementsAre("view-changed", "tray:rest"));
  EXPECT_THAT(f.host.actions(), ElementsAre("thread task"));
}

// The record begins before the first id is queued, with the items as the
// view showed them when chosen; the pages read it back as it stands.
TEST(SlowCommandTest, CleanBeginsTheRecordThePagesReadBack) {
  AppFixture f;
  EXPECT_EQ(call(f, "get_cleanup").reply.text, "null");
  f.core->view = std::string(
      R"({"ready":{"groups":[{"items":[{"id":"/h/a","label":"A","frees":3,"how":"delete"}]}]}})");
  f.core->cleanup_order = std::vector<std::string>{"/h/a"};
  call(f, "clean", {{"ids", {"/h/a"}}, {"declinedKinds", json::array()}});
  // The view loses the item after the cleanup began; the record must still show it from the view
  // read before.
  f.core->view = std::string("{}");
  EXPECT_EQ(json::parse(call(f, "get_cleanup").reply.text),
            json::parse(R"({"ids":["/h/a"],"items":[{"id":"/h/a","label":"A","frees":3,
              "how":"delete"}],"rows":{"/h/a":{"state":"queued"}}})"));
  // start_cleanup fails now, so begin() is not reached and the first cleanup's ids stay.
  f.core->cleanup_order = Status(Code::Other, "database is locked");
  call(f, "clean", {{"ids", {"/h/b"}}, {"declinedKinds", json::array()}});
  EXPECT_EQ(json::parse(call(f, "get_cleanup").reply.text)["ids"], json({"/h/a"}))
      << "a refused cleanup is no cleanup";
}

TEST(SlowCommandTest, CleanWithNothingToClearStillTellsThePages) {
  AppFixture f;
  // An empty list is a valid cleanup: the engine's order is empty, the count stays at 0 and the
  // pages still read again.
  Answer a = call(f, "clean", {{"ids", json::array()}, {"declinedKinds", json::array()}});
  EXPECT_EQ(a.reply.text, "[]");
  EXPECT_EQ(f.state().pending.load(), 0u);
  EXPECT_THAT(f.host.log(), ElementsAre("view-changed", "tray:rest"));
}

TEST(SlowCommandTest, ACleanTheEngineRefusesCountsAndQueuesNothing) {
  AppFixture f;
  f.core->cleanup_order = Status(Code::Other, "database is locked");
  Answer a = call(f, "clean", {{"ids", {"/h/a"}}, {"declinedKinds", json::array()}});
  EXPECT_FALSE(a.reply.ok);
  EXPECT_EQ(a.reply.text, "database is locked");
  EXPECT_EQ(f.state().pending.load(), 0u);
  EXPECT_THAT(f.host.log(), IsEmpty());
}

TEST(SlowCommandTest, AccessCommandsReplyTheAreasStateAndAskAgainUsesOurIdentifier) {
  AppFixture f;
  f.core->access_answer = std::string("denied");
  EXPECT_EQ(call(f, "request_access", {{"key", "documents"}}).reply.text, "\"denied\"");
  // The page sends an extra argument; the body looks up only the key it asks for, so the
  // identifier the engine gets is the shell's own.
  EXPECT_EQ(call(f, "ask_again", {{"key", "appdata"}, {"bundle", "evil"}}).reply.text,
            "\"denied\"");
  EXPECT_THAT(f.core->calls(),
              ElementsAre("request_access documents", "ask_again appdata com.veltrano.quorvane"));
  EXPECT_THAT(f.host.log(), IsEmpty());
  f.core->access_answer = Status(Code::Other, "disk full");
  EXPECT_EQ(call(f, "request_access", {{"key", "documents"}}).reply.text, "disk full");
}

// A fault inside a task's engine call reaches the page as the failed-task
// text; the process lives on.
class FaultyCore final : public testing::FakeCore {
 public:
  // Throws where other faults return a Status, so that the catch around the task body is what gets
  // tested.
  Result<std::string> request_access(std::string_view) override {
    throw std::runtime_error("no such area table");
  }
};

TEST(SlowCommandTest, ATaskThatFailsRepliesTheFailedTaskText) {
  testing::FakeHost host;
  App app(host);
  auto [ctx, crx] = make_channel<std::string>();
  auto [ftx, frx] = make_channel<FreeJob>();
  app.place_state(std::make_unique<State>(std::make_shared<FaultyCore>(), ctx, ftx, 0));
  // A Reply starts as ok, so the check for an error also shows that a reply came.
  Reply got;
  invoke(app, Call{"request_access", {{"key", "documents"}}, "main"},
         [&](Reply r) { got = std::move(r); });
  EXPECT_FALSE(got.ok);
  // The number is left open because the counter is shared by the slow calls of the whole test
  // program.
  EXPECT_THAT(got.text,
              ::testing::MatchesRegex(R"(task [0-9]+ panicked with message "no such area table")"));
  EXPECT_EQ(task_failed_text(4, ""), "task 4 panicked");
}

TEST(SlowCommandTest, CheckUpdateRecordsTheCheckAndRepliesTheUpdateRecord) {
  struct Case {
    Result<std::string> latest;
    const char* reply;
    bool ok;
    const char* recorded;
  };
  const Case cases[] = {
      {std::string("0.2.0"), R"({"current":"0.1.0","latest":"0.2.0","newer":true})", true,
       "note_update_check 0.2.0"},
      {std::string("0.1.0"), R"({"current":"0.1.0","latest":"0.1.0","newer":false})", true,
       "note_update_check 0.1.0"},
      {Status(Code::Other, "Quorvane couldn't reach the download server"),
       "Quorvane couldn't reach the download server", false, "note_update_check (failed)"},
  };
  for (const Case& c : cases) {
    AppFixture f;
    // Notifications are on, so one could be shown; a check asked for by a page must not do it.
    f.core->meta_values["notify_enabled"] = "1";
    f.core->store_status = Status(Code::Other, "readonly database");  // ignored
    f.host.latest = c.latest;
    Answer a = call(f, "check_update");
    EXPECT_EQ(a.replies, 1);
    EXPECT_EQ(a.reply.ok, c.ok) << c.reply;
    EXPECT_EQ(a.reply.text, c.reply);
    // A failed fetch is recorded as well, and the storing error set above changes none of the
    // three replies.
    EXPECT_THAT(f.core->calls(), ElementsAre(c.recorded)) << "update_notified stays untouched";
    EXPECT_THAT(f.host.actions(), ElementsAre("thread task", "fetch_latest")) << "no notification";
    if (c.ok) {
      EXPECT_THAT(f.host.log(), ElementsAre("view-changed", "tray:rest"));
    } else {
      EXPECT_THAT(f.host.log(), IsEmpty());
    }
  }
}

TEST(CommandBridgeTest, OpenDownloadOpensThePackageOnTheDownloadServer) {
  AppFixture f;
  EXPECT_EQ(call(f, "open_download").reply.text, "null");
  EXPECT_THAT(f.host.actions(),
              ElementsAre("open " + std::string(download_base()) + "/quorvane/latest.deb"));
}

TEST(CommandBridgeTest, ExportReportWritesTheReportIntoDownloadsAndShowsIt) {
  AppFixture f;
  const std::string folder = testing::unique_temp_folder("export-downloads");
  f.host.downloads = folder;
  f.core->report_text = std::string("# Quorvane report\n\nA | B\n");
  Answer a = call(f, "export_report");
  ASSERT_TRUE(a.reply.ok) << a.reply.text;
  // The reply is a JSON text, quotes included, so it is parsed before it is used as a path.
  const std::string path = json::parse(a.reply.text).get<std::string>();
  EXPECT_THAT(path, ::testing::MatchesRegex(folder +
                                            "/Quorvane report [0-9]{4}-[0-9]{2}-[0-9]{2}\\.md"));
  std::ifstream written(path);
  std::stringstream text;
  text << written.rdbuf();
  EXPECT_EQ(text.str(), "# Quorvane report\n\nA | B\n");
  EXPECT_THAT(f.host.actions(), ElementsAre("reveal " + path));
  EXPECT_THAT(f.host.log(), IsEmpty()) << "no event";

  AppFixture missing;
  // The command does not make the folder: writing into one that does not exist gives the system's
  // own error, and reveal is not reached.
  missing.host.downloads = folder + "/not-there";
  Answer m = call(missing, "export_report");
  EXPECT_FALSE(m.reply.ok);
  EXPECT_EQ(m.reply.text, "No such file or directory (os error 2)");
  EXPECT_THAT(missing.host.actions(), IsEmpty()) << "nothing is shown";
}

TEST(CommandBridgeTest, ThePermissionWindowGrantsOrWithdrawsFullDiskAccess) {
  AppFixture f;
  EXPECT_EQ(call(f, "open_full_disk_access").reply.text, "null");
  f.core->fda = true;
  EXPECT_EQ(call(f, "open_full_disk_access", json::object(), "popover").reply.text, "null");
  // Each entry shows the grant at the time of asking and the window the dialog belongs to.
  EXPECT_THAT(f.host.actions(), ElementsAre("access window not granted over main",
                                            "access window granted over popover"))
      << "the window is a dialog of the one that asked";
  EXPECT_THAT(f.host.log(), IsEmpty()) << "the pages hear of it when the window is answered";

  access_window_answered(f.app, false);
  EXPECT_EQ(call(f, "full_disk_access").reply.text, "false");
  access_window_answered(f.app, true);
  EXPECT_EQ(call(f, "full_disk_access").reply.text, "true");
  access_window_answered(f.app, std::nullopt);  // closed without an answer
  // Three answers but two engine calls: closing the window without an answer stores nothing and
  // yet tells the pages.
  EXPECT_THAT(f.core->calls(), ElementsAre("set_full_disk_access 0", "set_full_disk_access 1"));
  EXPECT_THAT(f.host.log(), ElementsAre("view-changed", "tray:rest", "view-changed", "tray:rest",
                                        "view-changed", "tray:rest"));
}

TEST(ParseCallTest, ReadsOnlyAnObjectWithATextCommand) {
  // The argument holds an escaped quote and script-like characters; it must come out as the same
  // plain text, not end the string early.
  Result<Call> ok =
      parse_call(R"({"cmd":"keep","args":{"id":"\"); alert(1)//","keep":true}})", "popover");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->cmd, "keep");
  EXPECT_EQ(ok->window, "popover");
  EXPECT_EQ(ok->args["id"], "\"); alert(1)//");
  // No args at all must give an empty object, not null, as the bodies look keys up in it.
  Result<Call> bare = parse_call(R"({"cmd":"mark_seen"})", "main");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->args.is_object());
  // In order: no text, not JSON, not an object, a command that is not a text, no command,
  // arguments that are a list, and a text cut short.
  for (const char* bad : {"", "keep", "[]", "{\"cmd\":1}", "{\"args\":{}}",
                          "{\"cmd\":\"keep\",\"args\":[]}", "{\"cmd\":\"keep\""}) {
    EXPECT_FALSE(parse_call(bad, "main")) << bad;
  }
}

}  // namespace
}  // namespace qv::shell
