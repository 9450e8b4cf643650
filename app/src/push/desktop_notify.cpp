/*
 * Shows a desktop notification through one blocking D-Bus call on a cached connection. A call
 * resolves the bus address, reuses or opens the connection for it, packs the arguments and waits
 * for the reply. A failed address lookup, connect or call comes back as text. The connections sit
 * in one process-wide table guarded by a mutex.
 */
#include "app/src/push/desktop_notify.hpp"

#include <gio/gio.h>

#include <map>
#include <mutex>

#include "app/src/state/app_handle.hpp"

namespace wexa_app_lib {
namespace desktop {
namespace {

constexpr int kCallTimeoutMs = 5000;

// Takes ownership of the error: the message is copied before the free, and a null error or message
// gives a fixed text.
std::string take_error(GError* err) {
    std::string t = err != nullptr && err->message != nullptr ? err->message : "notification service error";
    if (err != nullptr) g_error_free(err);
    return t;
}

// One connection per bus address, opened on first use and replaced once it is closed.
class Connections {
  public:
    wexa_base::Result<GDBusConnection*, std::string> get(std::string_view wanted) {
        GError* err = nullptr;
        std::string address(wanted);
        // An empty address is resolved before the lookup, so it shares one table entry with the
        // same address given in full.
        if (address.empty()) {
            gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
            if (a == nullptr) return wexa_base::fail(take_error(err));
            address = a;
            g_free(a);
        }
        // Held while connecting too, so two callers cannot both open a connection for one address;
        // the second waits and finds the first one's.
        std::lock_guard lock(mu_);
        auto it = open_.find(address);
        if (it != open_.end()) {
            if (!g_dbus_connection_is_closed(it->second)) return it->second;
            g_object_unref(it->second);
            open_.erase(it);
        }
        GDBusConnection* c = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        if (c == nullptr) return wexa_base::fail(take_error(err));
        // With exit-on-close set, GDBus would end the process when the bus goes away; here the
        // closed connection is just replaced on the next use.
        g_dbus_connection_set_exit_on_close(c, FALSE);
        open_.emplace(address, c);
        return c;
    }

  private:
    std::mutex mu_;
    std::map<std::string, GDBusConnection*> open_;  // kept for the process's lifetime
};

Connections& connections() {
    // Never deleted, so no destructor runs at exit while another thread may still be using the
    // table.
    static auto* c = new Connections;
    return *c;
}

}  // namespace

wexa_base::Status notify(std::string_view bus_address, const std::string& title, const std::string& body,
                         bool loud) {
    auto conn = connections().get(bus_address);
    if (!conn) return wexa_base::fail(std::move(conn).error());
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (loud) g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(kSoundName.data()));
    // Id 0 asks for a new notification instead of replacing one, and -1 leaves the expiry to the
    // service. g_variant_new consumes both builders, and the call below takes the floating args,
    // so neither needs freeing here.
    GVariant* args =
        g_variant_new("(susssasa{sv}i)", "WEXA", 0U, "", title.c_str(), body.c_str(), &actions, &hints, -1);
    GError* err = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(*conn, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                    "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
                                    G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
    if (reply == nullptr) {
        // The service's own name for the failure is of no use to the user.
        if (err != nullptr) g_dbus_error_strip_remote_error(err);
        return wexa_base::fail(take_error(err));
    }
    g_variant_unref(reply);
    return {};
}

}  // namespace desktop

wexa_base::Status AppHandle::notify(const std::string& title, const std::string& body, bool loud) {
    return desktop::notify({}, title, body, loud);
}

}  // namespace wexa_app_lib
