// The permission window: Quorvane's own small dialog that grants or withdraws
// its Full Disk Access, where macOS would open System Settings.
#pragma once

#include "app.h"

namespace qv::shell {

// Shows the window, or brings an open one to the front. `granted` picks its
// buttons: "Don't Allow" and "Allow", or "Turn Off" and "Keep On". Event-loop
// thread.
void show_permission_window(App& app, bool granted);

}  // namespace qv::shell
