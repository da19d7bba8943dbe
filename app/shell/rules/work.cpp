#include "work.h"

#include <memory>
#include <utility>

#include "failures.h"
#include "model.h"
#include "scan_requests.h"

namespace qv::shell {
namespace {

// The outcome of an item whose removal failed without the engine's word.
CleanOutcome failed_outcome(const std::string& id, const std::string& reason) {
  model::CleanOutcome outcome;
  outcome.id = id;
  outcome.reason = reason;
  return CleanOutcome{id, model::to_json(outcome), std::nullopt, std::nullopt};
}

std::string clean_line_json(const std::string& id, std::string_view line) {
  return model::to_json(model::CleanLine{id, std::string(line)});
}

std::string clean_freed_json(const std::string& id, std::uint64_t freed, bool done) {
  return model::to_json(model::CleanFreed{id, freed, done});
}

// Lowers the pending count for one item when it goes out of scope, however
// the item's handling ended (a page event or a refresh that throws among
// them), unless the item was handed on to the freer worker, which then owns
// that count. Otherwise one fault would keep every scan request deferred.
class PendingItem final {
 public:
  explicit PendingItem(App& app) : app_(app) {}
  PendingItem(const PendingItem&) = delete;
  PendingItem& operator=(const PendingItem&) = delete;
  ~PendingItem() {
    if (handed_on_) return;
    try {
      finish_pending_one(app_);
    } catch (...) {
      error_line("couldn't ask for a deferred scan: " + caught_message());
    }
  }
  void handed_on() { handed_on_ = true; }

 private:
  App& app_;
  bool handed_on_ = false;
};

// One item of the cleanup queue.
void clean_item(App& app, const std::string& id, const NowFn& now) {
  PendingItem pending_item(app);
  Host& host = app.host();
  State& state = app.state();
  // Each step is noted for a page loaded again before the pages hear of it.
  state.cleanup.going(id);
  host.emit("clean-start", model::json::quoted(id));
  // Starts one second back, so the first line of every item goes out at once.
  Throttle lines(kLineEvery, now() - std::chrono::seconds(1));
  CleanOutcome outcome;
  try {
    std::shared_ptr<CoreApi> core = state.core();
    outcome = core->clean_one(id, [&](std::string_view line) {
      lines.admit(now(), [&] {
        state.cleanup.line(id, line);
        host.emit("clean-line", clean_line_json(id, line));
      });
    });
  } catch (...) {
    // The engine turns every failure into an outcome; should anything still
    // escape, the item stays and the pages hear why, like any refusal.
    const std::string reason = caught_message();
    outcome = failed_outcome(id, reason.empty() ? "the removal failed unexpectedly" : reason);
  }
  // The removal has happened: a fault in telling the pages must not keep
  // the staged data from the freer.
  try {
    state.cleanup.done(id, outcome.json);
    host.emit("clean-done", outcome.json);
    changed(app);
  } catch (...) {
    error_line("couldn't tell the pages about " + id + ": " + caught_message());
  }
  if (!outcome.staged_path) return;  // `pending_item` lowers the count
  // The freer worker lowers the count once the staged data is gone.
  FreeJob job{outcome.event_row, *outcome.staged_path, outcome.id};
  Sender<FreeJob> free_tx = state.free_sender();
  if (free_tx.send(std::move(job))) pending_item.handed_on();
}

// Tells the pages, and the record, how much of a staged item is free.
void tell_freed(State& state, Host& host, const std::string& id, std::uint64_t bytes, bool done) {
  state.cleanup.freed(id, bytes, done);
  host.emit("clean-freed", clean_freed_json(id, bytes, done));
}

void free_job(App& app, const FreeJob& job, const NowFn& now) {
  Host& host = app.host();
  State& state = app.state();
  Throttle reports(kFreedEvery, now());
  std::uint64_t freed = 0;
  try {
    std::shared_ptr<CoreApi> core = state.core();
    freed = core->free_staged(job.path, job.event_row, [&](std::uint64_t bytes) {
      if (!job.item_id) return;
      reports.admit(now(), [&] { tell_freed(state, host, *job.item_id, bytes, false); });
    });
  } catch (...) {
    error_line("couldn't free " + job.path + ": " + caught_message());
  }
  if (job.item_id) tell_freed(state, host, *job.item_id, freed, true);
  changed(app);
}

}  // namespace

void cleanup_worker(App& app, Receiver<std::string> queue, NowFn now) {
  while (std::optional<std::string> id = queue.receive()) {
    try {
      clean_item(app, *id, now);
    } catch (...) {
      error_line("couldn't clean " + *id + ": " + caught_message());
    }
  }
}

void freer_worker(App& app, Receiver<FreeJob> queue, NowFn now) {
  while (std::optional<FreeJob> job = queue.receive()) {
    try {
      free_job(app, *job, now);
    } catch (...) {
      error_line("couldn't free " + job->path + ": " + caught_message());
    }
    finish_pending_one(app);
  }
}

}  // namespace qv::shell
