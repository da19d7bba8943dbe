#include "scan_requests.h"

#include <memory>
#include <string>

#include "failures.h"

namespace qv::shell {
namespace {

void run_scan(App& app, const std::shared_ptr<CoreApi>& core) {
  State& state = app.state();
  app.host().emit("view-changed", "null");
  try {
    Status status = core->scan_now();
    if (!status) error_line("scan failed: " + status.message());
  } catch (...) {
    error_line("scan failed: " + caught_message());
  }
  // Released before the pages hear of the end, so a request made on that
  // event is not dropped as if the scan still ran.
  state.scan_claimed.store(false);
  changed(app);
}

}  // namespace

ScanRequest scan_in_background(App& app) {
  State& state = app.state();
  std::shared_ptr<CoreApi> core = state.core();
  if (core->is_scanning() || state.scan_claimed.load()) return ScanRequest::Dropped;
  if (state.pending.load() != 0) {
    state.rescan.exchange(true);
    // The last worker may have brought the count to zero between the test and
    // the flag, and found no flag to take. Then whoever takes the flag back
    // first owns the request: the worker asks again, or we go on here.
    if (state.pending.load() != 0 || !state.rescan.exchange(false)) return ScanRequest::Deferred;
  }
  bool unclaimed = false;
  if (!state.scan_claimed.compare_exchange_strong(unclaimed, true)) return ScanRequest::Dropped;
  App* handle = &app;
  if (!app.host().start_thread("scan", [handle, core] { run_scan(*handle, core); })) {
    state.scan_claimed.store(false);
    error_line("scan failed: couldn't start a thread for it");
    return ScanRequest::Dropped;
  }
  return ScanRequest::Started;
}

void finish_pending_one(App& app) {
  State& state = app.state();
  if (state.pending.fetch_sub(1) == 1 && state.rescan.exchange(false)) scan_in_background(app);
}

}  // namespace qv::shell
