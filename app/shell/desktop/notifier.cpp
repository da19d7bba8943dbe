/*
 * Posts a desktop notification while holding one process-wide lock: libnotify is initialised on
 * first need, the server is asked whether it reads markup, and the body is escaped only if it
 * does.
 */
#include "notifier.h"

#include <libnotify/notify.h>

#include <mutex>

#include "config.h"

namespace qv::shell {
namespace {

std::mutex notify_mu;  // libnotify keeps process-wide state

// Asked again for each post; an empty capability list counts as no markup, so the body then goes
// out unescaped.
bool server_reads_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next) {
    if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

std::string markup_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte keeps UTF-8 intact, since the five characters are ASCII; "a<b" becomes
  // "a&lt;b".
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

void post_notification(std::string_view title, std::string_view body) {
  std::lock_guard lock(notify_mu);
  if (!notify_is_initted() && !notify_init(std::string(config::kProductName).c_str())) return;
  const std::string summary(title);
  const std::string text = server_reads_markup() ? markup_escaped(body) : std::string(body);
  NotifyNotification* n = notify_notification_new(summary.c_str(), text.c_str(), nullptr);
  if (!n) return;
  // Lets the server find our name and icon.
  notify_notification_set_hint_string(n, "desktop-entry", std::string(config::kIdentifier).c_str());
  GError* error = nullptr;
  (void)notify_notification_show(n, &error);
  if (error) g_error_free(error);
  // Drops only our reference; the server goes on showing the notification.
  g_object_unref(n);
}

}  // namespace qv::shell
