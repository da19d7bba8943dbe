// What our pages may do, in one place: which pages may call commands and get
// events (only pages of our own scheme), where the injected page object and
// our user style sheets reach, which navigations a window refuses, and the
// window operations a page may ask for its own window.
#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

#include "status.h"

namespace qv::shell {

struct PageWindow;

// WebKit's allow list for the injected page object and our user style
// sheets: every page of our own scheme, on any host. Null-terminated; lives
// as long as the process.
const char* const* own_pages_allow_list();

// Whether the window's view shows a page of our own scheme (is_own_page in
// ../rules/page_store.h): only such a page may call commands, and only such
// pages are sent events. False for a window without a view.
bool shows_own_page(const PageWindow& window);

// Makes `view` refuse every navigation and new window that leads away from
// our own pages. Main thread only.
void refuse_foreign_navigation(WebKitWebView* view);

// The window operations a page may call, on its own window (the label of the
// calling page's window): the commands "window:set_size", "window:start_drag"
// and "window:toggle_maximize" of ../rules/commands.cpp arrive here through
// the desktop host. Main thread only.
Status set_window_size(std::string_view label, double width, double height);
Status start_window_drag(std::string_view label);
Status toggle_window_maximize(std::string_view label);

}  // namespace qv::shell
