#include "permission_window.h"

#include <gtk/gtk.h>

#include <optional>

#include "commands.h"
#include "config.h"
#include "window.h"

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

void show_permission_window(App& app, bool granted) {
  if (open_window) {
    gtk_window_present(GTK_WINDOW(open_window));
    return;
  }
  GtkWidget* dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), kTitle);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // Over a shown main window it is modal to it, like the page's own sheets: the page beneath
  // cannot be pressed while the question is open, and the focus goes back to it afterwards.
  if (PageWindow* main = find_window(config::kMainLabel);
      main && main->window && gtk_widget_get_visible(GTK_WIDGET(main->window))) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), main->window);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  }
  // Mnemonics let the keyboard answer; the labels read as written.
  if (granted) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Turn Off", kWithdraw);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Keep On", GTK_RESPONSE_CANCEL);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Don't Allow", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Allow", kGrant);
  }
  // Return keeps things as they are.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);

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
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace qv::shell
