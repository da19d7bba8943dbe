#include "permission_window.h"

#include <gtk/gtk.h>

#include <optional>

#include "commands.h"
#include "page_window.h"

namespace qv::shell {
namespace {

constexpr const char* kTitle = "Full Disk Access";
constexpr const char* kText =
    "Quorvane may look in every folder of your home folder, including Desktop, Documents, "
    "Downloads, cloud folders and apps' data.";

// The responses: the grant wanted, or the grant kept as it is.
constexpr int kGrant = 1;
constexpr int kWithdraw = 2;

GtkWidget* open_window = nullptr;  // event-loop thread only

void on_response(GtkDialog* dialog, int response, gpointer data) {
  App& app = *static_cast<App*>(data);
  std::optional<bool> grant;
  if (response == kGrant) grant = true;
  if (response == kWithdraw) grant = false;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  access_window_answered(app, grant);
}

void on_destroy(GtkWidget*, gpointer) { open_window = nullptr; }

}  // namespace

void show_permission_window(App& app, bool granted, std::string_view opener) {
  if (open_window) {
    gtk_window_present(GTK_WINDOW(open_window));
    return;
  }
  GtkWidget* dialog = gtk_dialog_new();
  GtkWindow* window = GTK_WINDOW(dialog);
  gtk_window_set_title(window, kTitle);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  // A dialog of the window that asked, over its middle; it answers for that
  // window, so that window waits for it.
  const PageWindow* parent = find_window(opener);
  if (parent && parent->window && gtk_widget_get_visible(GTK_WIDGET(parent->window))) {
    gtk_window_set_transient_for(window, parent->window);
    gtk_window_set_modal(window, TRUE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER_ON_PARENT);
  } else {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  // Our own title bar, so every desktop draws the same one: the title and a
  // close button, nothing to minimise or maximise a question with.
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(bar), kTitle);
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), ":close");
  gtk_window_set_titlebar(window, bar);

  // Mnemonics let the keyboard answer; the labels read as written. Escape
  // and the close button leave the grant as it is, like "Don't Allow" and
  // "Keep On".
  const int suggested = granted ? GTK_RESPONSE_CANCEL : kGrant;
  if (granted) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Turn Off", kWithdraw);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Keep On", GTK_RESPONSE_CANCEL);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Don't Allow", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Allow", kGrant);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), suggested);
  GtkWidget* default_button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), suggested);
  gtk_style_context_add_class(gtk_widget_get_style_context(default_button),
                              GTK_STYLE_CLASS_SUGGESTED_ACTION);

  GtkWidget* label = gtk_label_new(kText);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 46);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_widget_set_margin_start(label, 18);
  gtk_widget_set_margin_end(label, 18);
  gtk_widget_set_margin_top(label, 18);
  gtk_widget_set_margin_bottom(label, 12);
  gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), label);

  g_signal_connect(dialog, "response", G_CALLBACK(on_response), &app);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), nullptr);
  open_window = dialog;
  gtk_widget_show_all(dialog);
  // Return answers with the default button, not with whichever came first.
  gtk_widget_grab_focus(default_button);
  gtk_window_present(window);
}

}  // namespace qv::shell
