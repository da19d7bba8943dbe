// Cleaning one approved item: find it again in the current plan, check once
// more that it may go, remove it by its method, measure what came back, close
// its approval and record the "cleared" event.
//
// A removal that does not happen is an outcome with a reason, never an error:
// the cleanup worker shows it and goes on with the next item.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "engine.h"
#include "engine_internal.h"
#include "fsx.h"
#include "remove.h"
#include "run.h"
#include "walk.h"

namespace qv::engine {
namespace {

// Reasons, exactly as the pages show them.
constexpr std::string_view kNotInPlan = "It's no longer in the plan";
constexpr std::string_view kNeedsAccess = "Quorvane needs access to that folder first";
constexpr std::string_view kIsRunning = " is running, so it stays for now";
constexpr std::string_view kItsApp = "Its app";
constexpr std::string_view kCannotRemove = "Quorvane can't remove that";
constexpr std::string_view kSomeStayed = "Some of it stayed: ";
constexpr std::string_view kNotDeleted = "It couldn't be deleted: ";
constexpr std::string_view kNoTrash = "It couldn't go to the Trash: ";
constexpr std::string_view kNoTool = "Its tool isn't installed";
constexpr std::string_view kNoStart = "It couldn't start: ";
constexpr std::string_view kToolError = "It stopped with an error";
constexpr std::string_view kToolSilent = "It printed nothing for too long, so it was stopped";
constexpr std::string_view kToolTooLong = "It ran for too long, so it was stopped";
constexpr std::string_view kFailed = "Something went wrong: ";
constexpr std::string_view kNoRecord = "Quorvane couldn't write its history, so it stays: ";
constexpr std::string_view kStopped =
    "The cleanup stopped because Quorvane couldn't write its history: ";
constexpr std::string_view kDeletedDetail = "Deleted";
constexpr std::string_view kTrashDetail = "Moved to the Trash";

std::string joined(std::string_view first, std::string_view second) {
  std::string out(first);
  out += second;
  return out;
}

std::optional<std::uint64_t> available_bytes(const Engine& engine) {
  const auto space = engine.options().fs->disk_space(volume(engine.home()));
  if (!space) return std::nullopt;
  return space->first;
}

// The first objection to removing a path item now, or none.
std::optional<std::string> objection(const Engine& engine, const access::Access& permissions,
                                     const std::string& path) {
  if (!permissions.may_touch(path)) return std::string(kNeedsAccess);
  if (auto reason = remove::refuse_now(path, engine.removal())) return reason;
  const places::Place* place = engine.catalog().place_for(path);
  if (place != nullptr && place->busy && remove::busy(*place->busy, engine.removal())) {
    return joined(place->busy_name.value_or(std::string(kItsApp)), kIsRunning);
  }
  return std::nullopt;
}

void delete_item(const Engine& engine, const std::string& path, CleanOutcome& out) {
  auto staged = remove::stage(path, engine.staging_folder(), engine.removal());
  if (staged) {
    out.ok = true;
    out.freeing = true;
    out.staged_path = std::move(*staged);
    return;
  }
  // Only an item on another disk than the staging folder is wiped where it
  // lies; any other failure to move it aside leaves it alone, since whatever
  // stopped the move may also make a wipe go wrong.
  if (staged.status().sys_errno() != EXDEV) {
    out.reason = joined(kNotDeleted, staged.status().message());
    return;
  }
  std::atomic<std::uint64_t> counted{0};
  const auto error = remove::wipe(path, engine.home(), counted);
  out.freed = counted.load();
  if (error) {
    out.reason = joined(kSomeStayed, *error);
  } else {
    out.ok = true;
  }
}

void trash_item(const Engine& engine, const std::string& path, CleanOutcome& out) {
  // Found first: a companion names the item by its path, which is gone after
  // the move.
  const auto companions = remove::companions(path);
  if (auto error = remove::to_trash(path, engine.removal())) {
    out.reason = joined(kNoTrash, *error);
    return;
  }
  for (const auto& companion : companions) (void)remove::to_trash(companion, engine.removal());
  out.ok = true;
}

// How a tool's removal is measured: by the item's own size when it can be
// read, else by the free space of the volume.
class ToolMeasure final {
 public:
  ToolMeasure(const Engine& engine, const model::Item& item) : engine_(engine) {
    const access::Access permissions = engine.current_access();
    if (item.path && permissions.may_touch(*item.path) && fsx::exists(*item.path)) {
      path_ = *item.path;
      const auto totals = walk::measure(*path_, *engine.options().fs);
      size_before_ = totals ? totals->private_bytes : 0;
    }
    available_before_ = available_bytes(engine);
    freer_before_ = engine.freed_by_freer();
  }

  std::uint64_t freed() const {
    if (path_) {
      if (!fsx::exists(*path_)) return size_before_;
      const auto totals = walk::measure(*path_, *engine_.options().fs);
      if (!totals) return size_before_;
      return totals->private_bytes >= size_before_ ? 0 : size_before_ - totals->private_bytes;
    }
    const auto after = available_bytes(engine_);
    if (!after) return 0;
    const std::uint64_t before = available_before_.value_or(0);
    const std::uint64_t gained = *after > before ? *after - before : 0;
    // The freer may wipe staged data meanwhile; those bytes are recorded on
    // their own cleanup's event, not again on this one.
    const std::uint64_t freer = engine_.freed_by_freer() - freer_before_;
    return gained > freer ? gained - freer : 0;
  }

 private:
  const Engine& engine_;
  std::optional<std::string> path_;  // set in measured mode
  std::uint64_t size_before_ = 0;
  std::optional<std::uint64_t> available_before_;
  std::uint64_t freer_before_ = 0;
};

void run_tool(const Engine& engine, const model::Item& item, const LineFn& on_line,
              CleanOutcome& out) {
  const auto tool = remove::tool(item.command, engine.removal());
  if (!tool) {
    out.reason = kNoTool;
    return;
  }
  const ToolMeasure measure(engine, item);
  if (tool->hand_off) {
    // The game store's uninstaller runs on its own, detached from us; the
    // item finishes outside this program.
    if (Status started = remove::hand_off(*tool); !started) {
      out.reason = joined(kNoStart, started.message());
    } else {
      out.ok = true;
      out.handed_off = true;
    }
  } else if (auto ran = run::run(tool->program, tool->args, on_line,
                                 engine.removal().programs.tool_limits);
             !ran) {
    out.reason = joined(kNoStart, ran.status().message());
  } else {
    out.output = std::move(ran->text);
    out.ok = ran->code == 0 && !ran->stopped;
    if (!out.ok) {
      out.reason = ran->ran_too_long ? kToolTooLong : ran->stopped ? kToolSilent : kToolError;
    }
  }
  out.freed = measure.freed();
}

// Stores what the next opening needs to record the item should this process
// end between its move and its record; the error's text when it cannot.
std::optional<std::string> note_intent(const Engine& engine, const model::Item& item) {
  struct stat st {};
  if (::lstat(item.path->c_str(), &st) != 0) return std::nullopt;  // the move reports it
  store::Intent intent;
  intent.id = item.id;
  intent.label = item.label;
  intent.path = *item.path;
  intent.detail = item.how == model::How::Delete ? kDeletedDetail : kTrashDetail;
  intent.bytes = internal::event_bytes(item.frees);
  intent.dev = st.st_dev;
  intent.ino = st.st_ino;
  Status stored = engine.lock_store()->add_intent(intent);
  if (stored) return std::nullopt;
  return stored.message();
}

// Gives the text of a record that could not be written, when that is why the
// item stayed; sets `noted` once the item's intent is stored.
std::optional<std::string> remove_item(const Engine& engine, const model::Item& item,
                                       const LineFn& on_line, CleanOutcome& out, bool& noted) {
  const bool by_path = item.how == model::How::Delete || item.how == model::How::Trash;
  if (by_path && item.path) {
    if (auto reason = objection(engine, engine.current_access(), *item.path)) {
      out.reason = std::move(*reason);
      return std::nullopt;
    }
    if (auto unrecorded = note_intent(engine, item)) {
      out.reason = joined(kNoRecord, *unrecorded);
      return unrecorded;
    }
    noted = true;
  }
  if (item.how == model::How::Tool) {
    run_tool(engine, item, on_line, out);
  } else if (by_path && item.path) {
    if (item.how == model::How::Delete) {
      delete_item(engine, *item.path, out);
    } else {
      trash_item(engine, *item.path, out);
    }
  } else {
    out.reason = kCannotRemove;
  }
  return std::nullopt;
}

store::HistoryEvent cleared_event(const model::Item& item, const CleanOutcome& out,
                                  std::int64_t at) {
  store::HistoryEvent event;
  event.at = at;
  event.kind = "cleared";
  event.label = joined("Cleared ", item.label);
  switch (item.how) {
    case model::How::Delete:
      event.detail = kDeletedDetail;
      // A staged item's bytes are replaced by what freeing it gives back.
      event.bytes = internal::event_bytes(out.freeing ? item.frees : out.freed);
      break;
    case model::How::Trash:
      event.detail = kTrashDetail;
      event.bytes = internal::event_bytes(item.frees);
      break;
    default:
      event.detail = joined("Ran ", item.command);
      event.bytes = internal::event_bytes(out.freed);
      break;
  }
  return event;
}

}  // namespace

void Engine::halt(const std::string& error) {
  std::lock_guard lock(halt_lock_);
  if (!halted_) halted_ = error;
}

std::optional<std::string> Engine::halt_reason() const {
  std::lock_guard lock(halt_lock_);
  return halted_;
}

CleanOutcome Engine::clean_one(std::string_view id, const LineFn& on_line) {
  CleanOutcome out;
  out.id = id;
  try {
    // A record failed earlier in this cleanup: nothing more is removed until
    // the user asks again, as whatever went next might go unrecorded too.
    if (const auto error = halt_reason()) {
      out.reason = joined(kStopped, *error);
      (void)lock_store()->close_approval(id, "dropped", std::nullopt);
      return out;
    }
    std::optional<model::Item> found;
    {
      const auto reader = read_scan();
      for (auto& item : plan_items_with_id(reader, id)) {
        // Its own approval is queued, so it shows as waiting; one that does
        // not was cancelled ("Stop waiting") while it sat in the queue, and
        // the user no longer wants it removed.
        if (internal::offered(item.lane) && item.how != model::How::None && item.waiting) {
          found = std::move(item);
          break;
        }
      }
    }
    if (!found) {
      out.reason = kNotInPlan;
      return out;
    }
    const model::Item& item = *found;
    out.how = item.how;

    bool noted = false;
    try {
      if (auto unrecorded = remove_item(*this, item, on_line, out, noted)) {
        halt(*unrecorded);
        (void)lock_store()->close_approval(id, "dropped", std::nullopt);
        return out;
      }
    } catch (const std::exception& e) {
      // Whatever happened, the item is not known to be gone: it returns to
      // the plan.
      out.ok = false;
      out.handed_off = false;
      out.reason = joined(kFailed, e.what());
      // It may have moved all the same: its intent and approval stay for the
      // next opening, which looks where the item is.
      if (noted) return out;
    }
    // The removal finishes in the other application: its approval waits, and
    // the watch, each scan and each start look whether the item is gone.
    if (out.ok && out.handed_off) {
      Status waiting = lock_store()->wait_outside(id);
      if (!waiting) {
        std::fprintf(stderr, "couldn't record a cleanup: %s\n", waiting.message().c_str());
        halt(waiting.message());
      }
      return out;
    }

    // The approval and its event land together: a kill or a full disk between
    // two writes would leave a closed approval with no history. An approval
    // another cleanup of the same item already closed as "done" stays so,
    // and gets no second event.
    std::optional<store::HistoryEvent> cleared;
    if (out.ok) cleared = cleared_event(item, out, now());
    Result<store::Closed> recorded = [&] {
      auto db = lock_store();
      return db->close_approval(id, out.ok ? "done" : "dropped", cleared);
    }();
    if (recorded) {
      out.event_row = recorded->event_row;
    } else {
      // A moved item keeps its intent, which the next opening records.
      std::fprintf(stderr, "couldn't record a cleanup: %s\n",
                   recorded.status().message().c_str());
      halt(recorded.status().message());
    }
  } catch (const std::exception& e) {
    if (!out.ok && out.reason.empty()) out.reason = joined(kFailed, e.what());
  } catch (...) {
    if (!out.ok && out.reason.empty()) out.reason = joined(kFailed, "unknown error");
  }
  return out;
}

}  // namespace qv::engine
