#include "window_buttons.h"

#include <string>
#include <vector>

#include "config.h"
#include "window_permissions.h"

namespace qv::shell {
namespace {

void on_close_clicked(GtkButton*, gpointer window) { gtk_window_close(GTK_WINDOW(window)); }
void on_minimize_clicked(GtkButton*, gpointer window) { gtk_window_iconify(GTK_WINDOW(window)); }
void on_maximize_clicked(GtkButton*, gpointer window) { toggle_maximized(GTK_WINDOW(window)); }

GtkCssProvider* window_button_css() {
  static GtkCssProvider* css = [] {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        provider,
        ".qv-window-button { min-width: 14px; min-height: 14px; padding: 2px; margin: 0;"
        " border-radius: 50%; }",
        -1, nullptr);
    return provider;
  }();
  return css;
}

// One side's window buttons in the desktop's order, over the page's own
// toolbar; null when that side has none.
GtkWidget* window_buttons(GtkWindow* window, const std::vector<WindowButton>& side, bool at_start) {
  if (side.empty()) return nullptr;
  struct Button {
    const char* icon;
    const char* tooltip;
    GCallback clicked;
  };
  auto button_of = [](WindowButton b) -> Button {
    switch (b) {
      case WindowButton::Close:
        return {"window-close-symbolic", "Close", G_CALLBACK(on_close_clicked)};
      case WindowButton::Minimize:
        return {"window-minimize-symbolic", "Minimize", G_CALLBACK(on_minimize_clicked)};
      case WindowButton::Maximize:
        break;
    }
    return {"window-maximize-symbolic", "Maximize", G_CALLBACK(on_maximize_clicked)};
  };
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_widget_set_halign(box, at_start ? GTK_ALIGN_START : GTK_ALIGN_END);
  gtk_widget_set_valign(box, GTK_ALIGN_START);
  if (at_start) {
    gtk_widget_set_margin_start(box, config::kWindowButtonsLeft);
  } else {
    gtk_widget_set_margin_end(box, config::kWindowButtonsLeft);
  }
  gtk_widget_set_margin_top(box, config::kWindowButtonsTop);
  for (WindowButton which : side) {
    const Button b = button_of(which);
    GtkWidget* button = gtk_button_new_from_icon_name(b.icon, GTK_ICON_SIZE_MENU);
    gtk_widget_set_tooltip_text(button, b.tooltip);
    gtk_widget_set_can_focus(button, FALSE);
    GtkStyleContext* style = gtk_widget_get_style_context(button);
    gtk_style_context_add_class(style, "qv-window-button");
    gtk_style_context_add_class(style, "circular");
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(window_button_css()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_signal_connect(button, "clicked", b.clicked, window);
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  }
  return box;
}

int natural_width(GtkWidget* widget) {
  if (!widget) return 0;
  int natural = 0;
  gtk_widget_get_preferred_width(widget, nullptr, &natural);
  return natural;
}

ButtonLayout desktop_button_layout() {
  gchar* layout = nullptr;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_get(settings, "gtk-decoration-layout", &layout, nullptr);
  }
  // GTK's own default when the desktop says nothing.
  ButtonLayout out = parse_decoration_layout(layout ? layout : "menu:minimize,maximize,close");
  g_free(layout);
  return out;
}

// The desktop's double-click time in ms, GTK's own default when it says
// nothing.
int desktop_double_click_ms() {
  gint ms = 400;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_get(settings, "gtk-double-click-time", &ms, nullptr);
  }
  return ms;
}

// Tells the page how much room its toolbar leaves at each side for the
// buttons, as two style variables it reads, and the desktop's double-click
// time, which its buttons that cannot be undone wait out after they appear;
// the page keeps its own look everywhere else. A user style sheet, so no
// script is pasted into the page.
void tell_page_desktop(WebKitWebView* view, ButtonRoom room) {
  const std::string css = ":root { --qv-window-buttons-start: " + std::to_string(room.start) +
                          "px; --qv-window-buttons-end: " + std::to_string(room.end) +
                          "px; --qv-double-click-ms: " + std::to_string(desktop_double_click_ms()) +
                          "; }";
  WebKitUserStyleSheet* sheet =
      webkit_user_style_sheet_new(css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_STYLE_LEVEL_AUTHOR, own_pages_allow_list(), nullptr);
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_remove_all_style_sheets(manager);
  webkit_user_content_manager_add_style_sheet(manager, sheet);
  webkit_user_style_sheet_unref(sheet);
}

// Puts the desktop's window buttons over the page, replacing any there, and
// tells the page where they are.
void place_window_buttons(PageWindow* main, GtkOverlay* overlay) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
  for (GList* c = children; c; c = c->next) {
    if (GTK_WIDGET(c->data) != GTK_WIDGET(main->view)) gtk_widget_destroy(GTK_WIDGET(c->data));
  }
  g_list_free(children);
  const ButtonLayout layout = desktop_button_layout();
  GtkWidget* start = window_buttons(main->window, layout.start, true);
  GtkWidget* end = window_buttons(main->window, layout.end, false);
  for (GtkWidget* box : {start, end}) {
    if (box) {
      gtk_overlay_add_overlay(overlay, box);
      gtk_widget_show_all(box);
    }
  }
  tell_page_desktop(main->view,
                    button_room(layout, natural_width(start), natural_width(end),
                                config::kWindowButtonsLeft, config::kToolbarEdgePadding));
}

// The decoration layout or the double-click time changed.
void on_desktop_changed(GObject*, GParamSpec*, gpointer overlay) {
  if (PageWindow* main = find_window(config::kMainLabel)) {
    place_window_buttons(main, GTK_OVERLAY(overlay));
  }
}

}  // namespace

void add_window_buttons(PageWindow& main, GtkOverlay* overlay) {
  place_window_buttons(&main, overlay);
  if (GtkSettings* settings = gtk_settings_get_default()) {
    for (const char* changed : {"notify::gtk-decoration-layout", "notify::gtk-double-click-time"}) {
      g_signal_connect(settings, changed, G_CALLBACK(on_desktop_changed), overlay);
    }
  }
}

}  // namespace qv::shell
