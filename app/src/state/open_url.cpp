// Opening a URL with the desktop's default handler: the portal's OpenURI, so that a sandboxed
// program needs no knowledge of which program that is.
#include <gio/gio.h>

#include "app/src/state/app_handle.hpp"

namespace wexa_app_lib {

wexa_base::Status AppHandle::open_url(const std::string& url) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        std::string text = err ? err->message : "no session bus";
        if (err) g_error_free(err);
        return wexa_base::fail(std::move(text));
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.OpenURI", "OpenURI", g_variant_new("(ssa{sv})", "", url.c_str(), &options),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 30'000, nullptr, &err);
    g_object_unref(bus);
    if (!reply) {
        std::string text = err ? err->message : "the desktop could not open the link";
        if (err) g_error_free(err);
        return wexa_base::fail(std::move(text));
    }
    g_variant_unref(reply);
    return {};
}

}  // namespace wexa_app_lib
