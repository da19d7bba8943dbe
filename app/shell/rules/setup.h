// Start-up: where Quorvane keeps its files, and the one-time step `setup` that
// opens the engine, places the managed state, starts the workers and builds
// the windows and the tray icon, in that order.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app.h"
#include "core_api.h"
#include "status.h"

namespace qv::shell {

struct StartPaths {
  std::string home;
  std::string data_folder;
  std::string database;   // the history database inside the data folder
  std::string lock_file;  // one running instance per user
};

// The paths of this run, from the environment values (null pointers are unset
// variables). Refuses a home folder that is unset, not absolute or "/": every
// path Quorvane touches hangs off it, and it never works on a guessed one.
Result<StartPaths> start_paths(const char* home, const char* xdg_data_home);

// What start-up says on standard error, and the status it exits with, when it
// may not go on.
struct StartRefusal {
  std::string message;
  int status = 1;
};

// Takes the data folder's lock for this run. None when it is ours, or when it
// cannot be had at all (the engine then reports the folder); a refusal when
// another process holds it: another Quorvane (status 0: the user has the
// program already) or the developer tool, named as such.
std::optional<StartRefusal> take_data_folder(const StartPaths& paths);

// The text of an engine that would not open on the database at `shown_path`
// (the path as the user reads it, "~" for the home folder): the file, what
// went wrong and what to do about it.
std::string database_failure(std::string_view shown_path, const Status& status);

// The steps of setup that need the desktop; the program implements them over
// GTK, tests record them.
class SetupServices {
 public:
  virtual ~SetupServices() = default;
  virtual Result<std::shared_ptr<CoreApi>> open_core(const std::string& database_path) = 0;
  // The hidden popover window.
  virtual Status build_popover() = 0;
  // The tray icon's menu of four entries.
  virtual Status build_menu() = 0;
  // The tray icon with its at-rest picture, tooltip and menu.
  virtual Status build_tray_icon() = 0;
  virtual void start_background() = 0;
  // `stored_id`: "fsevents_id" as it was before the background loop started.
  virtual void start_watch(const std::optional<std::string>& stored_id) = 0;
};

// Runs once on the event-loop thread. The first failing step ends it with
// that step's error; the steps before it stay done.
Status setup(App& app, SetupServices& services, const std::string& database_path);

// The one line written to standard error when setup fails.
std::string setup_failure_line(const Status& status);

}  // namespace qv::shell
