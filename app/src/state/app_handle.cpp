// The handle's file services where the window shell offers none of its own.
#include "app/src/state/app_handle.hpp"

#include <gio/gio.h>

#include <cstdlib>

#include "app/src/state/context.hpp"

namespace wexa_app_lib {

namespace {

// Takes ownership of `e`: the message is copied before the error is freed, so the caller must not
// use the pointer again.
std::string error_text(GError* e) {
    std::string t = e ? e->message : "unknown error";
    if (e) g_error_free(e);
    return t;
}

}  // namespace

std::filesystem::path AppHandle::cache_dir() const {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    // A relative XDG_CACHE_HOME is ignored, as if unset, and HOME decides.
    if (xdg && *xdg == '/') return std::filesystem::path(xdg) / kAppId;
    const char* home = std::getenv("HOME");
    if (home && *home) return std::filesystem::path(home) / ".cache" / kAppId;
    return {};
}

wexa_base::Result<std::optional<std::filesystem::path>, std::string> AppHandle::open_file_dialog() {
    return wexa_base::fail(std::string("file dialogs are not available"));
}

wexa_base::Result<std::optional<std::filesystem::path>, std::string> AppHandle::save_file_dialog(
    const std::string&, const std::optional<FileFilter>&) {
    return wexa_base::fail(std::string("file dialogs are not available"));
}

wexa_base::Result<std::vector<std::string>, std::string> AppHandle::clipboard_files() {
    // An empty list is a success, so callers see "no files" here, not an error as from the
    // dialogs.
    return std::vector<std::string>{};
}

// The file manager's own D-Bus service, on the session bus.
wexa_base::Status AppHandle::reveal(const std::filesystem::path& path) {
    // One error pointer serves all three calls: each failure returns at once, so it is still null
    // when the next call needs it.
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) return wexa_base::fail(error_text(err));
    // The path is made absolute first because g_filename_to_uri refuses relative ones.
    gchar* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, &err);
    if (!uri) {
        g_object_unref(bus);
        return wexa_base::fail(error_text(err));
    }
    const gchar* items[] = {uri, nullptr};
    // "^as" copies the null-terminated array into the message, so `uri` can be freed straight
    // after. The call blocks for at most 10 seconds.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        &err);
    g_free(uri);
    g_object_unref(bus);
    if (!reply) return wexa_base::fail(error_text(err));
    g_variant_unref(reply);
    return {};
}

}  // namespace wexa_app_lib
