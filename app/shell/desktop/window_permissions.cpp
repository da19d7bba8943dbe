#include "window_permissions.h"

#include <string>

#include "config.h"
#include "page_store.h"
#include "page_window.h"
#include "window_rules.h"

namespace qv::shell {
namespace {

// A window shows our own pages and nothing else: a navigation or new window
// to any other address (a dropped link or file, a link in a page) is refused.
// So no foreign page ever runs where the command bridge answers, not even for
// the moment a navigation away from it takes.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // about:blank is where automation and a fresh view start; it runs nothing.
  if (uri != nullptr && (is_own_page(uri) || std::string_view(uri) == "about:blank")) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

const char* const* own_pages_allow_list() {
  // The host wildcard is needed: "*://*/*" would not match a custom scheme.
  static const std::string pattern = std::string(config::kScheme) + "://*/*";
  static const char* const list[] = {pattern.c_str(), nullptr};
  return list;
}

bool shows_own_page(const PageWindow& window) {
  const char* uri = window.view ? webkit_web_view_get_uri(window.view) : nullptr;
  return uri != nullptr && is_own_page(uri);
}

void refuse_foreign_navigation(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

Status set_window_size(std::string_view label, double width, double height) {
  PageWindow* w = find_window(label);
  if (!w) return Status(Code::NotFound, "no window " + std::string(label));
  // The popover's page is as wide as it was made, at any text size: what the
  // page measures is the width its window had, which lags a change of the
  // text size and would keep the popover at the width of the size before.
  if (label == config::kPopoverLabel) width = config::kPopoverWidth;
  // The page measures in its own pixels, which WebKit zooms by the text size.
  const WindowRoom room = room_of(*w);
  // A window not shown yet keeps the width it was laid out at, which its
  // page measured itself at (in whole page pixels, a little narrower).
  Result<Size> size = window_size_for_page(width, height, room, w->show_when_sized);
  if (!size) return size.status();
  w->sized_by_page = true;
  if (w->show_when_sized) {
    show_sized_window(*w, *size);
    return Status::ok();
  }
  gtk_window_resize(w->window, size->width, size->height);
  keep_inside_work_area(*w, *size, room);
  return Status::ok();
}

Status start_window_drag(std::string_view label) {
  PageWindow* w = find_window(label);
  if (!w) return Status(Code::NotFound, "no window " + std::string(label));
  // The move itself starts from the view's own pointer events, once the
  // pointer moves with the button still held; a request that comes after
  // the release (a plain click) starts nothing.
  if (w->drag.requested() == DragGesture::Step::Move) {
    // The pointer went on while the request travelled: the move starts
    // from where and when it last moved, with the button still held.
    gtk_window_begin_move_drag(w->window, GDK_BUTTON_PRIMARY, w->last_motion.x, w->last_motion.y,
                               w->last_motion_time);
  }
  return Status::ok();
}

Status toggle_window_maximize(std::string_view label) {
  PageWindow* w = find_window(label);
  if (!w) return Status(Code::NotFound, "no window " + std::string(label));
  toggle_maximized(w->window);
  return Status::ok();
}

}  // namespace qv::shell
