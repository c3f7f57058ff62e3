#include "platform/desktop/dbus_notifications.h"

#include <gio/gio.h>

namespace corvane::platform::desktop {

namespace {

std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

DbusNotifications::DbusNotifications(std::string app_name, std::string bus_address)
    : app_name_(std::move(app_name)), bus_address_(std::move(bus_address)) {}

std::expected<void, std::string> DbusNotifications::show(const std::string& title, const std::string& body) {
  GError* error = nullptr;
  GDBusConnection* bus = nullptr;
  if (bus_address_.empty()) {
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  } else {
    bus = g_dbus_connection_new_for_address_sync(
        bus_address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  }
  if (!bus) return std::unexpected("connect to the session bus: " + take_error(error));
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify",
      g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, "", title.c_str(), body.c_str(), nullptr, nullptr, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) return std::unexpected("Notify: " + take_error(error));
  g_variant_unref(reply);
  return {};
}

}  // namespace corvane::platform::desktop
