/*
 * Turns the text a page posts into a call, finds the command by name and runs its body. parse_call
 * checks the outer shape, invoke looks the name up in two tables, and Args checks the arguments
 * while the body reads them. A quick body runs on the caller's thread; a slow one runs on a thread
 * of its own with its own copy of the call. Bodies reach the engine and the desktop through App
 * and come back as a Reply, so their failures travel as error texts. Where a command calls for it,
 * changed() or a tray refresh follows.
 */
#include "commands.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "config.h"
#include "failures.h"
#include "model.h"
#include "report_export.h"
#include "scan_requests.h"
#include "update_check.h"
#include "wall_clock.h"

namespace qv::shell {
namespace {

using nlohmann::json;

// Reads one call's arguments by key, in the order the body asks for them. The
// first missing or mistyped argument sticks: later reads give empty values and
// the body must not run.
class Args final {  // One thread at a time.
 public:
  Args(std::string_view cmd, const json& args) : cmd_(cmd), args_(args) {}

  std::string text(std::string_view key) {
    const json* v = find(key, "a text", &json::is_string);
    return v ? v->get<std::string>() : std::string();
  }
  bool flag(std::string_view key) {
    const json* v = find(key, "true or false", &json::is_boolean);
    return v ? v->get<bool>() : false;
  }
  double number(std::string_view key) {
    const json* v = find(key, "a number", &json::is_number);
    return v ? v->get<double>() : 0.0;
  }
  // One item that is not a text spoils the whole list: ["a", 2] gives an error and an empty
  // result, not ["a"].
  std::vector<std::string> texts(std::string_view key) {
    const json* v = find(key, "a list of texts", &json::is_array);
    std::vector<std::string> out;
    if (!v) return out;
    for (const json& item : *v) {
      if (!item.is_string()) {
        fail(key, "a list of texts");
        return {};
      }
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  bool ok() const { return !error_; }
  // Call only when ok() is false: it reads the error without checking that there is one.
  Reply rejection() const { return Reply::error(*error_); }

 private:
  // The common way to an argument. Nothing more is looked up once an error stands, so the first
  // one is what the page hears. An absent key and a key of the wrong type get different texts;
  // JSON null counts as present and fails the type check. The pointer returned points into the
  // call's arguments.
  const json* find(std::string_view key, std::string_view expected, bool (json::*is)() const) {
    if (error_) return nullptr;
    auto it = args_.find(key);
    if (it == args_.end()) {
      error_ = argument_error_text(cmd_, key, "it is missing");
      return nullptr;
    }
    if (!((*it).*is)()) {
      fail(key, expected);
      return nullptr;
    }
    return &*it;
  }
  void fail(std::string_view key, std::string_view expected) {
    error_ = argument_error_text(cmd_, key, fmt::format("expected {}", expected));
  }

  std::string_view cmd_;
  const json& args_;
  std::optional<std::string> error_;
};

// What a quick engine command does after the engine said yes.
enum class Follow { Changed, TrayOnly, Nothing };

// Turns an engine status into the reply. On failure it returns before the follow-up, so the pages
// are not told to read again after a change that did not happen.
Reply engine_step(App& app, const Status& status, Follow follow) {
  if (!status) return Reply::error(status.message());
  switch (follow) {
    case Follow::Changed:
      changed(app);
      break;
    case Follow::TrayOnly:
      refresh_tray_icon(app);
      break;
    case Follow::Nothing:
      break;
  }
  return Reply::null();
}

std::shared_ptr<CoreApi> core_of(App& app) { return app.state().core(); }

Reply json_text(std::string_view text) { return Reply::value(model::json::quoted(text)); }
Reply json_bool(bool value) { return Reply::value(value ? "true" : "false"); }
// The comma goes before each text but the first, so an empty list gives [] and two texts give
// ["a","b"].
Reply json_texts(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    model::json::write_string(out, texts[i]);
  }
  out += ']';
  return Reply::value(std::move(out));
}

// --- Quick commands ---

using Body = Reply (*)(App&, const Call&, Args&);

Reply cmd_scan_now(App& app, const Call&, Args&) {
  scan_in_background(app);
  return Reply::null();
}

Reply cmd_reveal(App& app, const Call&, Args& args) {
  std::string path = args.text("path");
  if (!args.ok()) return args.rejection();
  app.host().reveal(path);
  return Reply::null();
}

Reply cmd_keep(App& app, const Call&, Args& args) {
  std::string id = args.text("id");
  bool on = args.flag("keep");
  if (!args.ok()) return args.rejection();
  return engine_step(app, core_of(app)->keep(id, on), Follow::Changed);
}

Reply cmd_set_auto(App& app, const Call&, Args& args) {
  std::string kind = args.text("kind");
  bool on = args.flag("on");
  if (!args.ok()) return args.rejection();
  return engine_step(app, core_of(app)->set_auto(kind, on), Follow::Changed);
}

Reply cmd_cancel_waiting(App& app, const Call&, Args& args) {
  std::string id = args.text("id");
  if (!args.ok()) return args.rejection();
  return engine_step(app, core_of(app)->cancel_waiting(id), Follow::Changed);
}

// Only the tray picture is refreshed here; the pages get no event to read the view again.
Reply cmd_mark_seen(App& app, const Call&, Args&) {
  return engine_step(app, core_of(app)->mark_seen(), Follow::TrayOnly);
}

Reply cmd_set_setting(App& app, const Call&, Args& args) {
  std::string key = args.text("key");
  std::string value = args.text("value");
  if (!args.ok()) return args.rejection();
  return engine_step(app, core_of(app)->set_setting(key, value), Follow::Nothing);
}

// Three steps, each stopping at its own error: the engine makes the text, write_report puts it in
// the downloads folder, and the desktop shows the file. The page gets the path that write_report
// returned, quoted as JSON.
Reply cmd_export_report(App& app, const Call&, Args&) {
  Result<std::string> text = core_of(app)->report();
  if (!text) return Reply::error(text.status().message());
  const std::string name = report_file_name(wall_clock::now_seconds());
  Result<std::string> path = write_report(app.host().downloads_folder(), name, *text);
  if (!path) return Reply::error(path.status().message());
  app.host().reveal(*path);
  return json_text(*path);
}

Reply cmd_open_main(App& app, const Call&, Args& args) {
  bool sheet = args.flag("sheet");
  if (!args.ok()) return args.rejection();
  hide_popover(app);
  open_main_window(app, sheet);
  return Reply::null();
}

Reply cmd_open_files_and_folders(App&, const Call&, Args&) {
  // Linux has no Files and Folders pane; the areas are asked for one by one.
  return Reply::null();
}

// The user's answer does not come from this call: null is replied once the window has been asked
// for, and access_window_answered takes the choice later.
Reply cmd_open_full_disk_access(App& app, const Call& call, Args&) {
  // Linux has no privacy pane: Quorvane's own window keeps the grant.
  app.host().show_access_window(core_of(app)->full_disk_access(), call.window);
  return Reply::null();
}

Reply cmd_hide_popover(App& app, const Call&, Args&) {
  hide_popover(app);
  return Reply::null();
}

Reply cmd_quit(App& app, const Call&, Args&) {
  app.host().quit();
  return Reply::null();
}

Reply cmd_open_download(App& app, const Call&, Args&) {
  app.host().open_address(installer_address(download_base()));
  return Reply::null();
}

Reply cmd_agree_notice(App& app, const Call&, Args&) {
  return engine_step(app, core_of(app)->agree_notice(), Follow::Changed);
}

// A login item that cannot be read is reported as off, so the page gets a plain true or false and
// no error.
Reply cmd_get_autostart(App& app, const Call&, Args&) {
  Result<bool> on = app.host().login_item_enabled();
  return json_bool(on && *on);
}

Reply cmd_set_autostart(App& app, const Call&, Args& args) {
  bool on = args.flag("on");
  if (!args.ok()) return args.rejection();
  Status status = app.host().set_login_item(on);
  if (!status) return Reply::error(status.message());
  return Reply::null();
}

Reply cmd_full_disk_access(App& app, const Call&, Args&) {
  return json_bool(core_of(app)->full_disk_access());
}

// The switch is stored first; a notification is shown only when that succeeded and the switch went
// on.
Reply cmd_enable_notifications(App& app, const Call&, Args& args) {
  bool on = args.flag("on");
  if (!args.ok()) return args.rejection();
  Status status = core_of(app)->set_meta("notify_enabled", on ? "1" : "0");
  if (!status) return Reply::error(status.message());
  if (on) {
    app.host().show_notification(
        "Notifications are on",
        "Quorvane tells you when the disk loses a lot in a day, or when there's a lot to clear.");
  }
  return Reply::null();
}

Reply cmd_notifications_on(App& app, const Call&, Args&) {
  std::optional<std::string> value = core_of(app)->meta("notify_enabled");
  return json_bool(value && *value == "1");
}

// The mode must be stored before the rest: if that fails there is no login change and no scan. A
// login item that cannot be set does not stop the welcome, as its status is dropped.
Reply cmd_finish_welcome(App& app, const Call&, Args& args) {
  std::string mode = args.text("mode");
  bool login = args.flag("login");
  if (!args.ok()) return args.rejection();
  Status status = core_of(app)->finish_welcome(mode);
  if (!status) return Reply::error(status.message());
  (void)app.host().set_login_item(login);
  scan_in_background(app);
  changed(app);
  return Reply::null();
}

Reply cmd_get_cleanup(App& app, const Call&, Args&) {
  return Reply::value(app.state().cleanup.json());
}

// --- The page's own window (not among the application's commands) ---

Reply cmd_window_set_size(App& app, const Call& call, Args& args) {
  double width = args.number("width");
  double height = args.number("height");
  if (!args.ok()) return args.rejection();
  Status status = app.host().window_set_size(call.window, width, height);
  return status ? Reply::null() : Reply::error(status.message());
}

Reply cmd_window_start_drag(App& app, const Call& call, Args&) {
  Status status = app.host().window_start_drag(call.window);
  return status ? Reply::null() : Reply::error(status.message());
}

Reply cmd_window_toggle_maximize(App& app, const Call& call, Args&) {
  Status status = app.host().window_toggle_maximize(call.window);
  return status ? Reply::null() : Reply::error(status.message());
}

// --- Slow commands ---

// Building the view takes a while after a change, so it never runs on the
// event loop.
Reply slow_get_view(App& app, Args&) {
  Result<std::string> view = core_of(app)->view_json();
  if (!view) return Reply::error(view.status().message());
  return Reply::value(std::move(*view));
}

// The view is read, the engine starts the cleanup and gives the order, the record begins, the
// count goes up, and only then are the ids queued for the worker. The record and the count depend
// on that sequence. The reply carries the engine's order, not the page's.
Reply slow_clean(App& app, Args& args) {
  std::vector<std::string> ids = args.texts("ids");
  std::vector<std::string> declined = args.texts("declinedKinds");
  if (!args.ok()) return args.rejection();
  State& state = app.state();
  std::shared_ptr<CoreApi> core = state.core();
  // The items as the user chose them, for the record's rows: once cleared
  // they leave the view.
  Result<std::string> chosen_from = core->view_json();
  // If the engine refuses, nothing has been recorded, counted or queued yet, so the earlier record
  // and count stand.
  Result<std::vector<std::string>> order = core->start_cleanup(ids, declined);
  if (!order) return Reply::error(order.status().message());
  // Noted before the first id is queued, so the worker's first step finds it.
  state.cleanup.begin(*order, chosen_from ? std::string_view(*chosen_from) : "");
  // Counted before the first id is queued, so a worker that finishes an item
  // at once can never see the count reach zero too early.
  state.pending.fetch_add(order->size());
  {
    Sender<std::string> tx = state.cleanup_sender();
    for (const std::string& id : *order) (void)tx.send(id);
  }
  changed(app);
  return json_texts(*order);
}

// The check is noted whether it succeeded or not, with no version given on failure, and only then
// does a failed fetch end the command.
Reply slow_check_update(App& app, Args&) {
  Result<std::string> latest = app.host().fetch_latest();
  {
    std::shared_ptr<CoreApi> core = app.state().core();
    // A failed record changes nothing of the reply.
    (void)core->note_update_check(latest ? std::optional<std::string>(*latest) : std::nullopt);
  }
  if (!latest) return Reply::error(latest.status().message());
  changed(app);
  return Reply::value(update_info_json(*latest));
}

Reply slow_request_access(App& app, Args& args) {
  std::string key = args.text("key");
  if (!args.ok()) return args.rejection();
  // The engine's answer is a bare word, so it is quoted to become JSON: denied goes out as
  // "denied".
  Result<std::string> state = app.state().core()->request_access(key);
  if (!state) return Reply::error(state.status().message());
  return json_text(*state);
}

Reply slow_ask_again(App& app, Args& args) {
  std::string key = args.text("key");
  if (!args.ok()) return args.rejection();
  // The identifier is always our own, never one a page could name.
  Result<std::string> state = app.state().core()->ask_again(key, config::kIdentifier);
  if (!state) return Reply::error(state.status().message());
  return json_text(*state);
}

using SlowBody = Reply (*)(App&, Args&);

// One row of a table. invoke takes slow when it is set and otherwise calls quick without testing
// it, so a row must fill one of the two.
struct Command {
  std::string_view name;
  Body quick = nullptr;
  SlowBody slow = nullptr;
};

// The pages' commands, in the order of the protocol table, each with its
// handler above.
#include "command_table.inc"

// Operations on the calling page's own window, which both windows may use.
// Their desktop side, with the rest of what a page may do, is in
// ../desktop/window_permissions.h.
constexpr Command kWindowOperations[] = {
    {"window:set_size", cmd_window_set_size},
    {"window:start_drag", cmd_window_start_drag},
    {"window:toggle_maximize", cmd_window_toggle_maximize},
};

// Compares whole names, case included, first in the pages' table and then among the window
// operations; null when neither has it. The pointer is to a table entry, which lives as long as
// the program.
const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  for (const Command& c : kWindowOperations) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Numbers the slow calls from 1 across the whole program, for the failed-task text. Atomic, so
// calls from several threads would still get different numbers.
std::atomic<std::uint64_t> next_task{1};

}  // namespace

// No answer leaves the grant as it was, but the pages are still told, as they are when the change
// fails; that failure goes to error_line and not to a page.
void access_window_answered(App& app, std::optional<bool> grant) {
  if (grant) {
    Status status = app.state().core()->set_full_disk_access(*grant);
    if (!status) error_line("couldn't change Full Disk Access: " + status.message());
  }
  changed(app);
}

Result<Call> parse_call(std::string_view message, std::string_view window) {
  json parsed = json::parse(message.begin(), message.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return Status(Code::Invalid, "a call must be a JSON object");
  }
  auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string()) {
    return Status(Code::Invalid, "a call must name its command as a text");
  }
  Call call;
  call.cmd = cmd->get<std::string>();
  call.window = std::string(window);
  auto args = parsed.find("args");
  // Arguments that are absent or null leave the empty object a Call starts with, so the bodies can
  // look keys up in either case.
  if (args != parsed.end() && !args->is_null()) {
    if (!args->is_object()) return Status(Code::Invalid, "a call's arguments must be an object");
    call.args = std::move(*args);
  }
  return call;
}

const std::vector<std::string_view>& command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const Command& c : kCommands) out.push_back(c.name);
    return out;
  }();
  return names;
}

bool is_slow(std::string_view cmd) {
  const Command* c = find_command(cmd);
  return c && c->slow;
}

std::string not_found_text(std::string_view cmd) {
  return fmt::format("command {} not found", cmd);
}

std::string argument_error_text(std::string_view cmd, std::string_view key, std::string_view what) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, what);
}

std::string task_failed_text(std::uint64_t task, std::string_view message) {
  if (message.empty()) return fmt::format("task {} panicked", task);
  return fmt::format("task {} panicked with message \"{}\"", task, message);
}

void invoke(App& app, const Call& call, ReplyFn reply) {
  const Command* command = find_command(call.cmd);
  if (!command) {
    reply(Reply::error(not_found_text(call.cmd)));
    return;
  }
  if (command->slow) {
    const std::uint64_t task = next_task.fetch_add(1);
    App* handle = &app;
    SlowBody body = command->slow;
    // Shared between the thread's function and the branch below for a thread that did not start:
    // the reply has been moved out of the parameter, and either may need it.
    auto shared_reply = std::make_shared<ReplyFn>(std::move(reply));
    // Takes the call by copy, since the caller's may be gone before the thread runs. The App is
    // held as a bare pointer and must outlive the thread.
    bool started = app.host().start_thread("task", [handle, call, body, task, shared_reply] {
      Reply answer;
      // Covers the body but not the reply after it, so a fault while replying is not turned into a
      // second reply.
      try {
        Args args(call.cmd, call.args);
        answer = body(*handle, args);
      } catch (...) {
        answer = Reply::error(task_failed_text(task, caught_message()));
      }
      (*shared_reply)(std::move(answer));
    });
    // Relies on start_thread not running the function when it returns false; otherwise the page
    // would hear two answers.
    if (!started)
      (*shared_reply)(Reply::error(task_failed_text(task, "no thread could be started")));
    return;
  }
  try {
    Args args(call.cmd, call.args);
    reply(command->quick(app, call, args));
  } catch (...) {
    // No command may end the process; the page hears what went wrong.
    const std::string message = caught_message();
    reply(Reply::error(message.empty() ? "the command failed" : message));
  }
}

}  // namespace qv::shell
