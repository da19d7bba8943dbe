// Every wish for a new scan goes through scan_in_background.
#pragma once

#include "app.h"

namespace qv::shell {

enum class ScanRequest {
  Dropped,   // a scan runs already
  Deferred,  // cleanups are pending; the worker that finishes the last one asks again
  Started,   // a scan thread was started
};

// Drops the request while a scan runs, defers it while items are pending, and
// otherwise starts one scan thread. Returns at once. Any thread.
//
// Two requests that come together start one thread: the thread is claimed by
// one atomic exchange before it starts. A request deferred at the moment a
// worker brought the count to zero is not lost: after setting the flag the
// count is tested again, and exactly one of the request and the worker takes
// the flag back.
ScanRequest scan_in_background(App& app);

// Lowers the pending count by one finished item; the call that brings it to
// zero takes a deferred request and asks for the scan. Any thread.
void finish_pending_one(App& app);

}  // namespace qv::shell
