// Serves the embedded pages on the application's own scheme.
#pragma once

#include <webkit2/webkit2.h>

#include "page_store.h"

namespace qv::shell {

// Registers the scheme on the context, secure and CORS-enabled (never local:
// a local scheme fails every module request of its own pages). Must run
// before the first web view exists. `store` must outlive the context.
void register_page_scheme(WebKitWebContext* context, const PageStore& store);

}  // namespace qv::shell
