// The command bridge: page messages in, replies out.
#pragma once

#include <webkit2/webkit2.h>

#include "app.h"

namespace qv::shell {

struct PageWindow;

// Makes the content manager of one window's view: the bridge's message
// handler, which answers only pages of our own scheme, and the injected page
// object. `window` must outlive the view.
WebKitUserContentManager* make_bridge_content_manager(App& app, PageWindow* window);

}  // namespace qv::shell
