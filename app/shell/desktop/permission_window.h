// The permission window: Quorvane's own small dialog that grants or withdraws
// its Full Disk Access, where macOS would open System Settings.
#pragma once

#include <string_view>

#include "app.h"

namespace qv::shell {

// Shows the window, or brings an open one to the front. `granted` picks its
// buttons: "Don't Allow" and "Allow", or "Turn Off" and "Keep On", the second
// the default. It is a modal dialog of the window labelled `opener` while
// that one shows, centred on it. Event-loop thread.
void show_permission_window(App& app, bool granted, std::string_view opener);

}  // namespace qv::shell
