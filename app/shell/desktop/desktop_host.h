// The desktop's services as the program offers them to the rules: the login
// item, notifications, the openers, the update fetch, the Downloads folder
// and the permission window. The program's host derives from it.
#pragma once

#include "app.h"

namespace qv::shell {

class DesktopHost : public Host {
 public:
  // `app` answers the permission window; it outlives the host's use.
  void set_app(App* app) { app_ = app; }

  Result<bool> login_item_enabled() override;
  // Writes the entry with the path of the program running now.
  Status set_login_item(bool on) override;
  // Posted by a thread of their own, in order; returns at once.
  void show_notification(std::string_view title, std::string_view body) override;
  // Asks the file manager on a thread of its own, so no reply is waited for.
  void reveal(std::string_view path) override;
  void open_address(std::string_view address) override;
  Result<std::string> fetch_latest() override;
  std::string downloads_folder() override;
  void show_access_window(bool granted, std::string_view opener) override;

 private:
  App* app_ = nullptr;
};

}  // namespace qv::shell
