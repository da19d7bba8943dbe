// The web view of a window of ours: the web context and settings our pages
// share, the view itself with the command bridge and the page permissions on
// it, loading a page, and delivering events to the pages.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

#include "page_window.h"

namespace qv::shell {

// The web context of our pages, with its memory-pressure settings; made on
// first use. Main thread only.
WebKitWebContext* page_context();

// Makes the window's view, with the bridge, the navigation refusal and the
// drag gesture on it, and sets it as `window.view`; every end of its web
// process brings its page back (see on_web_process_terminated). The window
// holds the view in a GtkOverlay, where a page whose web process keeps
// ending gives way to a message. A view `automated` is driven by a WebDriver
// session. Main thread only.
WebKitWebView* make_view(PageWindow& window, bool automated);

// Loads one of our pages, given relative to the pages' origin.
void load_page(WebKitWebView* view, std::string_view page);

// Calls the pages' event function with the event's name and JSON payload,
// on every page of ours that is loaded. The payload travels as an argument,
// never as script text.
void deliver_event(std::string_view event, std::string_view payload_json);

}  // namespace qv::shell
