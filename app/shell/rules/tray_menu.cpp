#include "tray_menu.h"

#include "scan_requests.h"

namespace qv::shell {

void menu_chosen(App& app, std::string_view id) {
  if (id == "open") {
    open_main_window(app, false);
  } else if (id == "look") {
    // Nothing reads the home folder before the user has said where Quorvane
    // may look: until then the entry leads to the welcome.
    if (app.state().core()->welcomed()) {
      scan_in_background(app);
    } else {
      open_main_window(app, false);
    }
  } else if (id == "quit") {
    app.host().quit();
  }
}

}  // namespace qv::shell
