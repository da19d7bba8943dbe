// The command bridge's rules: the table of the pages' commands, the reading of
// their arguments, and their bodies.
//
// A page posts one JSON text {"cmd": name, "args": {...}}. invoke() answers
// every call exactly once through its reply function: quick commands before it
// returns, the four slow ones later from a thread of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "status.h"

namespace qv::shell {

// One call of a page.
struct Call {
  std::string cmd;
  nlohmann::json args = nlohmann::json::object();
  std::string window;  // the label of the calling page's window
};

// Reads the text a page posted. Fails on anything but an object with a text
// "cmd" and, when present, an object "args".
Result<Call> parse_call(std::string_view message, std::string_view window);

// A command's answer: the reply value as JSON text, or the error text with
// which the page's call is rejected.
struct Reply {
  bool ok = true;
  std::string text;

  static Reply value(std::string json) { return {true, std::move(json)}; }
  static Reply null() { return {true, "null"}; }
  static Reply error(std::string message) { return {false, std::move(message)}; }
};

using ReplyFn = std::function<void(Reply)>;

// The commands of the pages, in the order of the page protocol's one table
// (app/web/src/commands.json).
const std::vector<std::string_view>& command_names();
// The ones that answer from a thread of their own.
bool is_slow(std::string_view cmd);

// Matches the name exactly, reads the arguments in order and runs the body.
// A quick command replies before invoke returns; a slow one replies from a
// task thread. A name that is no command is rejected with the shell's
// not-found error. Event-loop thread (the slow bodies run elsewhere).
void invoke(App& app, const Call& call, ReplyFn reply);

// The permission window closed: with an answer, grants (true) or withdraws
// (false) Full Disk Access; then the pages read the view again. Any thread.
void access_window_answered(App& app, std::optional<bool> grant);

// The shell's own rejection texts.
std::string not_found_text(std::string_view cmd);
std::string argument_error_text(std::string_view cmd, std::string_view key, std::string_view what);
std::string task_failed_text(std::uint64_t task, std::string_view message);

}  // namespace qv::shell
