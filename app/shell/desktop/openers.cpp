/*
 * Shows a file in the file manager over D-Bus, falling back to its parent folder through xdg-open.
 * reveal_path turns the path into a URI and hands it to the show_items callback; if that is unset
 * or returns false, the parent's URI goes to open_address_with. The callback uses either the
 * session bus or a bus at a given address, and both share one blocking call.
 */
#include "openers.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include "run.h"

namespace qv::shell {
namespace {

constexpr int kShowItemsTimeoutMs = 10'000;

bool show_items_via(GDBusConnection* bus, const std::string& uri) {
  // Callers pass a failed connection straight in, so null means "not shown".
  if (!bus) return false;
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.c_str());
  GError* error = nullptr;
  // The call takes over the floating arguments, and building them ends the builder, so only the
  // reply or the error needs freeing.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &error);
  if (error) g_error_free(error);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace

Openers session_openers() {
  Openers openers;
  openers.show_items = [](const std::string& uri) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const bool shown = show_items_via(bus, uri);
    // GDBus shares the session connection across the process, so it is released but not closed.
    if (bus) g_object_unref(bus);
    return shown;
  };
  return openers;
}

std::function<bool(const std::string& uri)> show_items_on(std::string bus_address) {
  return [bus_address](const std::string& uri) {
    // A private connection for each call, closed below; the message bus flag makes GDBus register
    // with the bus before calling.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    const bool shown = show_items_via(bus, uri);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    return shown;
  };
}

std::string file_uri(std::string_view path) {
  if (path.empty() || path.front() != '/') return {};
  const std::string p(path);
  gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  if (!uri) return {};
  std::string out(uri);
  g_free(uri);
  return out;
}

void reveal_path(const Openers& openers, std::string_view path) {
  const std::string uri = file_uri(path);
  if (uri.empty()) return;
  if (openers.show_items && openers.show_items(uri)) return;
  // Without a file manager on the bus, its folder opens; the item itself
  // never does, so it is never launched.
  const std::size_t slash = path.rfind('/');
  // "/a/b" gives "/a"; "/a" has its slash at 0 and gives "/", not an empty string.
  const std::string parent = slash == 0 ? std::string("/") : std::string(path.data(), slash);
  struct stat st;
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  open_address_with(openers, file_uri(parent));
}

void open_address_with(const Openers& openers, std::string_view address) {
  if (address.empty() || address.front() == '-') return;
  (void)run::start_detached(openers.xdg_open, {std::string(address)});
}

}  // namespace qv::shell
