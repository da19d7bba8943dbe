// Notifications through the desktop's notification server (libnotify).
#pragma once

#include <string>
#include <string_view>

namespace qv::shell {

// Posts a notification with a title and a body, nothing more. Servers that
// read markup in bodies get the body escaped, so a label such as "<b>&co"
// shows as written. Every failure is dropped. Any thread; posts one at a time.
void post_notification(std::string_view title, std::string_view body);

// `text` with "&", "<", ">", '"' and "'" written as markup entities.
std::string markup_escaped(std::string_view text);

}  // namespace qv::shell
