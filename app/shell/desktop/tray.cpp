#include "tray.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "config.h"
#include "page_window.h"
#include "tray_menu.h"
#include "tray_picture.h"

namespace qv::shell {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

constexpr const char* kIntrospection = R"(<node>
  <interface name='org.kde.StatusNotifierItem'>
    <property name='Category' type='s' access='read'/>
    <property name='Id' type='s' access='read'/>
    <property name='Title' type='s' access='read'/>
    <property name='Status' type='s' access='read'/>
    <property name='WindowId' type='i' access='read'/>
    <property name='IconName' type='s' access='read'/>
    <property name='IconThemePath' type='s' access='read'/>
    <property name='IconPixmap' type='a(iiay)' access='read'/>
    <property name='OverlayIconName' type='s' access='read'/>
    <property name='OverlayIconPixmap' type='a(iiay)' access='read'/>
    <property name='AttentionIconName' type='s' access='read'/>
    <property name='AttentionIconPixmap' type='a(iiay)' access='read'/>
    <property name='AttentionMovieName' type='s' access='read'/>
    <property name='ToolTip' type='(sa(iiay)ss)' access='read'/>
    <property name='ItemIsMenu' type='b' access='read'/>
    <property name='Menu' type='o' access='read'/>
    <method name='ContextMenu'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>
    <method name='Activate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>
    <method name='SecondaryActivate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>
    <method name='Scroll'><arg name='delta' type='i' direction='in'/><arg name='orientation' type='s' direction='in'/></method>
    <signal name='NewTitle'/>
    <signal name='NewIcon'/>
    <signal name='NewAttentionIcon'/>
    <signal name='NewOverlayIcon'/>
    <signal name='NewToolTip'/>
    <signal name='NewStatus'><arg name='status' type='s'/></signal>
  </interface>
</node>)";

// Main thread only; the icon lives as long as the process.
struct Tray {
  App* app = nullptr;
  GDBusConnection* bus = nullptr;
  std::string bus_name;
  DbusmenuServer* menu = nullptr;
  TrayPicture picture = TrayPicture::AtRest;
  Ink ink;
  // The folder of our own symbolic pictures; empty when it could not be written.
  std::string theme_path;
  // Whether a tray host has been seen on the bus, and whether the lack of one
  // has been told.
  bool host_seen = false;
  bool told_no_host = false;
};
Tray g_tray;

constexpr const char* kSymbolicAtRest = "com.veltrano.quorvane-symbolic";
constexpr const char* kSymbolicNews = "com.veltrano.quorvane-news-symbolic";

bool write_file(const std::string& path, std::string_view text) {
  GError* error = nullptr;
  const bool ok =
      g_file_set_contents_full(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                               G_FILE_SET_CONTENTS_CONSISTENT, 0644, &error);
  g_clear_error(&error);
  return ok;
}

// Writes the two symbolic pictures into a folder of our own for the tray
// host's icon lookup: at its top (where hosts look up names without a theme)
// and as hicolor's symbolic icons. Under the session's runtime folder, which
// only this user can reach and which ends with the session; else the cache.
// Empty when neither can be written: the host then draws the pixmaps.
std::string write_symbolic_theme() {
  const char* runtime = g_get_user_runtime_dir();
  const std::string base = std::string(runtime ? runtime : g_get_user_cache_dir()) + "/" +
                           std::string(config::kIdentifier) + "/icons";
  const std::string apps = base + "/hicolor/symbolic/apps";
  if (g_mkdir_with_parents(apps.c_str(), 0700) != 0) return "";
  const std::pair<const char*, std::string_view> pictures[] = {
      {kSymbolicAtRest, tray_symbolic_rest()}, {kSymbolicNews, tray_symbolic_news()}};
  for (const auto& [name, svg] : pictures) {
    const std::string file = std::string(name) + ".svg";
    if (!write_file(base + "/" + file, svg) || !write_file(apps + "/" + file, svg)) return "";
  }
  return base;
}

// Tray hosts have no template images and do not say how their panel looks;
// the desktop's dark preference is the best hint there is.
Ink ink_for_desktop() {
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &theme, nullptr);
  }
  const bool dark = prefer_dark || (theme && g_strrstr(theme, "dark"));
  g_free(theme);
  return dark ? Ink{0.95, 0.95, 0.95} : Ink{0.13, 0.13, 0.13};
}

GVariant* pixmaps(TrayPicture picture) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (int size : {16, 32}) {
    const TrayPixmap p = draw_tray_picture(picture, size, g_tray.ink);
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", p.width, p.height, bytes);
  }
  return g_variant_builder_end(&builder);
}

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* name, GError** error, gpointer) {
  const std::string_view n(name);
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(std::string(config::kIdentifier).c_str());
  if (n == "Title") return g_variant_new_string(std::string(config::kProductName).c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  // A host that knows icon names draws the symbolic picture in its panel's
  // own colour, light or dark; one that does not reads the pixmaps.
  if (n == "IconName") {
    if (g_tray.theme_path.empty()) return g_variant_new_string("");
    return g_variant_new_string(g_tray.picture == TrayPicture::News ? kSymbolicNews
                                                                    : kSymbolicAtRest);
  }
  if (n == "IconThemePath") return g_variant_new_string(g_tray.theme_path.c_str());
  if (n == "OverlayIconName" || n == "AttentionIconName" || n == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (n == "IconPixmap") return pixmaps(g_tray.picture);
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return no_pixmaps();
  if (n == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(),
                         std::string(config::kTrayTooltip).c_str(), "");
  }
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);  // a left click is Activate
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (std::string_view(method) == "Activate") {
    gint32 x = 0, y = 0;
    g_variant_get(parameters, "(ii)", &x, &y);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    PageWindow* popover = find_window(config::kPopoverLabel);
    // The click that took the focus from the open popover already closed it.
    if (popover && !gtk_widget_get_visible(GTK_WIDGET(popover->window)) &&
        activation_is_same_click(g_get_monotonic_time(), popover->hidden_on_focus_loss_us)) {
      return;
    }
    set_last_tray_click(Point{x, y});
    toggle_popover(*g_tray.app);
    return;
  }
  // The host shows the exported menu itself; a middle click and scrolling
  // mean nothing here.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void on_register_done(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) g_variant_unref(reply);
  if (error) {
    g_printerr("quorvane: the tray host refused the icon: %s\n", error->message);
    g_error_free(error);
  }
}

// A panel (re)started: tell its watcher about the icon.
void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer) {
  g_tray.host_seen = true;
  g_dbus_connection_call(bus, owner, "/StatusNotifierWatcher", kWatcherName,
                         "RegisterStatusNotifierItem",
                         g_variant_new("(s)", g_tray.bus_name.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_register_done, nullptr);
}

// Called at start when no tray host is on the bus, and when a panel goes away.
// Without any host at start, the icon would be invisible and so would the
// program: it says so once and shows its main window. A panel that goes away
// later has shown the icon already; when one appears, it gets the icon.
void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer) {
  if (g_tray.host_seen || g_tray.told_no_host) return;
  g_tray.told_no_host = true;
  g_printerr(
      "quorvane: no tray host is running (nothing on the session bus shows status icons), so "
      "the main window opens instead; the icon appears when a panel with a status tray "
      "starts.\n");
  open_main_window(*g_tray.app, false);
}

void on_item_activated(DbusmenuMenuitem*, guint, gpointer id) {
  menu_chosen(*g_tray.app, static_cast<const char*>(id));
}

}  // namespace

Status build_tray_menu(App& app) {
  g_tray.app = &app;
  DbusmenuServer* server = dbusmenu_server_new(kMenuPath);
  if (!server) return Status(Code::Other, "couldn't export the tray menu");
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const config::MenuEntry& entry : config::kMenu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (!item) return Status(Code::Other, "couldn't create a tray menu entry");
    if (entry.id.empty()) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                     DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL,
                                     std::string(entry.text).c_str());
      // The ids are string literals of the compiled configuration.
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated),
                       const_cast<char*>(entry.id.data()));
    }
    dbusmenu_menuitem_child_append(root, item);
    g_object_unref(item);
  }
  dbusmenu_server_set_root(server, root);
  g_object_unref(root);
  g_tray.menu = server;
  return Status::ok();
}

Status build_tray_icon(App& app) {
  g_tray.app = &app;
  g_tray.ink = ink_for_desktop();
  GError* error = nullptr;
  g_tray.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!g_tray.bus) {
    Status s(Code::Other, std::string("couldn't reach the session bus for the tray icon: ") +
                              (error ? error->message : "unknown error"));
    g_clear_error(&error);
    return s;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!node) {
    Status s(Code::Other, std::string("tray icon interface: ") + error->message);
    g_clear_error(&error);
    return s;
  }
  static const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, nullptr, {}};
  const guint id = g_dbus_connection_register_object(
      g_tray.bus, kItemPath, g_dbus_node_info_lookup_interface(node, kItemInterface), &vtable,
      nullptr, nullptr, &error);
  g_dbus_node_info_unref(node);
  if (id == 0) {
    Status s(Code::Other, std::string("couldn't export the tray icon: ") + error->message);
    g_clear_error(&error);
    return s;
  }
  // The name is owned before any watcher hears of it, so the watcher can
  // always reach the item under the name it was given.
  g_tray.bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  GVariant* owned = g_dbus_connection_call_sync(
      g_tray.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", g_tray.bus_name.c_str(), 4u /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!owned) {
    Status s(Code::Other, std::string("couldn't name the tray icon: ") + error->message);
    g_clear_error(&error);
    return s;
  }
  g_variant_unref(owned);
  g_tray.theme_path = write_symbolic_theme();
  g_bus_watch_name_on_connection(g_tray.bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                 on_watcher_appeared, on_watcher_vanished, nullptr, nullptr);
  return Status::ok();
}

void set_tray_picture_now(TrayPicture picture) {
  g_tray.picture = picture;
  if (!g_tray.bus) return;
  g_dbus_connection_emit_signal(g_tray.bus, nullptr, kItemPath, kItemInterface, "NewIcon", nullptr,
                                nullptr);
}

void give_up_tray_name() {
  if (!g_tray.bus || g_tray.bus_name.empty()) return;
  GVariant* released = g_dbus_connection_call_sync(
      g_tray.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ReleaseName", g_variant_new("(s)", g_tray.bus_name.c_str()), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (released) g_variant_unref(released);
}

}  // namespace qv::shell
