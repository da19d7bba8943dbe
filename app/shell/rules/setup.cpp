/*
 * Takes the program from its environment to a running tray application. start_paths checks HOME
 * and derives the paths, take_data_folder claims the lock, and setup opens the database, queues
 * leftovers, starts two workers and builds the interface. The workers get just the App and their
 * queue, so the State is placed in the App before the first thread starts. The first step to fail
 * ends setup with a Status, and database_failure and setup_failure_line word such failures for the
 * user.
 */
#include "setup.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "config.h"
#include "paths.h"
#include "places.h"
#include "utf8.h"
#include "work.h"

namespace qv::shell {

Result<StartPaths> start_paths(const char* home, const char* xdg_data_home) {
  if (home == nullptr) {
    return Status(Code::Invalid,
                  "Quorvane can't start: HOME is not set. It needs your home folder to know what "
                  "it may look at and clear.");
  }
  // Null has to be ruled out before this, since a string_view can't be made from a null pointer.
  const std::string_view h(home);
  // A path of slashes alone, such as "//", is the root as well and is refused like "/". The empty
  // test stands first because front() needs a character.
  if (h.empty() || h.front() != '/' || h.find_first_not_of('/') == std::string_view::npos) {
    return Status(Code::Invalid,
                  fmt::format("Quorvane can't start: HOME must be an absolute folder other than "
                              "\"/\", but it is \"{}\".",
                              h));
  }
  if (!utf8::is_valid(h)) {
    // Every item is named by its path as text; a path that needed repair no
    // longer names the file, so nothing below this home could ever be cleared.
    return Status(Code::Invalid,
                  fmt::format("Quorvane can't start: the path of your home folder, \"{}\", is not "
                              "valid UTF-8, so Quorvane could name nothing in it to clear. Start "
                              "it with HOME set to a folder whose path is valid UTF-8.",
                              utf8::repair(h)));
  }
  std::optional<std::string> data = paths::data_folder(xdg_data_home, home);
  if (!data) {
    return Status(Code::Invalid, "Quorvane can't start: it can't tell where to keep its data.");
  }
  StartPaths out;
  // Kept as it was given, so a trailing slash in HOME is still there.
  out.home = std::string(h);
  out.data_folder = *data;
  out.database = paths::database_path(*data);
  out.lock_file = *data + "/" + std::string(config::kLockFileName);
  return out;
}

// HeldElsewhere is the one lock result that refuses the start. The holder is then read from the
// lock file to tell the developer tool from a second Quorvane.
std::optional<StartRefusal> take_data_folder(const StartPaths& paths) {
  if (paths::hold_lock(paths.lock_file, paths::kHolderProgram) != paths::Lock::HeldElsewhere) {
    return std::nullopt;
  }
  if (paths::lock_holder(paths.lock_file) == paths::kHolderDevTool) {
    return StartRefusal{
        fmt::format("Quorvane can't start: the developer tool qv-dev is using its data folder {}. "
                    "Let qv-dev finish, then start Quorvane again.",
                    places::tilde(paths.data_folder)),
        1};
  }
  return StartRefusal{"Quorvane is already running for this user.", 0};
}

std::string database_failure(std::string_view shown_path, const Status& status) {
  std::string_view what = "can't be opened";
  // These defaults serve the codes not listed below. A case replaces just what differs: Denied
  // keeps "can't be opened" and changes the advice.
  std::string_view todo =
      "Make sure its folder exists and the disk has room, then start Quorvane again.";
  switch (status.code()) {
    case Code::Corrupt:
      what = "can't be read";
      todo = "Move it aside and start Quorvane again.";
      break;
    case Code::Denied:
      todo = "Make sure you may read and write it and its folder, then start Quorvane again.";
      break;
    case Code::Other:
      // Other covers many causes, so the system's error number picks out the read-only disk.
      if (status.sys_errno() == EROFS) {
        todo = "Its disk is read-only: make it writable, then start Quorvane again.";
      }
      break;
    case Code::Busy:
      what = "is in use by another program";
      todo = "Quit that program, then start Quorvane again.";
      break;
    case Code::OtherVersion:
      what = "is from another version of Quorvane";
      todo =
          "Move it aside and start Quorvane again to begin a new one, or update Quorvane if a "
          "newer version wrote it.";
      break;
    default:
      break;
  }
  // The format below adds its own full stop, so a detail "no room.\n" is cut to "no room" first.
  std::string detail = status.message();
  while (!detail.empty() && (detail.back() == '.' || detail.back() == '\n')) detail.pop_back();
  return fmt::format("The database at {} {}: {}. {}", shown_path, what, detail, todo);
}

Status setup(App& app, SetupServices& services, const std::string& database_path) {
  Host& host = app.host();
  // Linux has no Dock icon: the accessory activation policy needs no call.

  Result<std::shared_ptr<CoreApi>> opened = services.open_core(database_path);
  if (!opened) {
    // The code is kept for the caller while the text becomes the full sentence with path, cause
    // and advice.
    return Status(opened.status().code(),
                  database_failure(places::tilde(database_path), opened.status()));
  }
  std::shared_ptr<CoreApi> core = std::move(*opened);

  auto [cleanup_tx, cleanup_rx] = make_channel<std::string>();
  auto [free_tx, free_rx] = make_channel<FreeJob>();

  // Left over by an earlier run; each counts as pending whether or not its
  // job could be queued, and the freer worker finds them waiting.
  const std::vector<std::string> leftovers = core->staged();
  // Queued before the freer thread exists, so send must not wait for a receiver.
  for (const std::string& path : leftovers) {
    (void)free_tx.send(FreeJob{std::nullopt, path, std::nullopt});
  }
  // With three leftovers the pending count starts at 3, and scan requests are deferred until
  // finish_pending_one has been called three times. `core` is copied, not moved, because it is
  // used again below.
  app.place_state(std::make_unique<State>(core, std::move(cleanup_tx), std::move(free_tx),
                                          static_cast<std::uint64_t>(leftovers.size())));

  // Receivers move into the threads; std::function wants a copyable body.
  App* handle = &app;
  auto cleanup_queue = std::make_shared<Receiver<std::string>>(std::move(cleanup_rx));
  // The thread holds a plain pointer to the App, which must outlive it. The body moves the
  // receiver out of the shared pointer, so it can do its work just once.
  if (!host.start_thread("cleanup", [handle, cleanup_queue] {
        cleanup_worker(*handle, std::move(*cleanup_queue));
      })) {
    return Status(Code::Other, "couldn't start the cleanup worker");
  }
  auto free_queue = std::make_shared<Receiver<FreeJob>>(std::move(free_rx));
  if (!host.start_thread("freer",
                         [handle, free_queue] { freer_worker(*handle, std::move(*free_queue)); })) {
    return Status(Code::Other, "couldn't start the freer worker");
  }

  if (Status s = services.build_popover(); !s) return s;
  if (Status s = services.build_menu(); !s) return s;
  if (Status s = services.build_tray_icon(); !s) return s;
  // Comes after build_tray_icon, which makes the icon, and after the State has been placed.
  refresh_tray_icon(app);

  // Written afresh at every start, so it follows the program when it moves.
  if (Result<bool> login = host.login_item_enabled(); login && *login) {
    (void)host.set_login_item(true);
  }

  // Read before the background loop's first pass rewrites it.
  const std::optional<std::string> stored_id = core->meta("fsevents_id");
  services.start_background();
  // Gets the id as the earlier run left it, not one the background loop may have stored since the
  // line above.
  services.start_watch(stored_id);

  // The main window opens at the start just while the core isn't marked as welcomed; otherwise
  // setup ends without opening it.
  if (!core->welcomed()) open_main_window(app, false);
  return Status::ok();
}

// Puts a fixed lead before the message, so a failed thread start ends in "setup hook: couldn't
// start the freer worker". The status code isn't shown.
std::string setup_failure_line(const Status& status) {
  return "Failed to setup app: error encountered during setup hook: " + status.message();
}

}  // namespace qv::shell
