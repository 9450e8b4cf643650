// A stand-in desktop for tests: "org.freedesktop.portal.Desktop" (OpenURI.OpenFile) and
// "org.freedesktop.FileManager1" (ShowItems) on the session bus of DBUS_SESSION_BUS_ADDRESS. Each
// call is appended to the log file as one JSON line. Usage: wexa_fake_portal LOG [--no-portal]
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

constexpr const char* kPortalXml = R"(<node><interface name="org.freedesktop.portal.OpenURI">
  <method name="OpenFile"><arg type="s" name="parent_window" direction="in"/>
    <arg type="h" name="fd" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
    <arg type="o" name="handle" direction="out"/></method></interface></node>)";
constexpr const char* kFilesXml = R"(<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" name="uris" direction="in"/>
    <arg type="s" name="startup_id" direction="in"/></method></interface></node>)";

std::string g_log_path;

void log_line(const nlohmann::json& j) {
    std::ofstream(g_log_path, std::ios::app) << j.dump() << "\n";
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* inv, gpointer) {
    if (std::strcmp(method, "OpenFile") == 0) {
        const gchar* parent = nullptr;
        gint32 handle = -1;
        GVariant* options = nullptr;
        g_variant_get(params, "(&sh@a{sv})", &parent, &handle, &options);
        GUnixFDList* fds = g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(inv));
        std::string path;
        if (fds != nullptr) {
            int fd = g_unix_fd_list_get(fds, handle, nullptr);
            char buf[4096] = {};
            ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
            if (n > 0) path.assign(buf, static_cast<std::size_t>(n));
            if (fd >= 0) ::close(fd);
        }
        gboolean ask = FALSE;
        bool has_ask = g_variant_lookup(options, "ask", "b", &ask);
        g_variant_unref(options);
        log_line({{"method", "OpenFile"},
                  {"parent", parent},
                  {"path", path},
                  {"ask", has_ask ? nlohmann::json(ask != 0) : nullptr}});
        g_dbus_method_invocation_return_value(
            inv, g_variant_new("(o)", "/org/freedesktop/portal/desktop/request/1/t"));
        return;
    }
    gchar** uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(params, "(^as&s)", &uris, &startup);
    nlohmann::json list = nlohmann::json::array();
    for (gchar** u = uris; u && *u; ++u) list.push_back(*u);
    g_strfreev(uris);
    log_line({{"method", "ShowItems"}, {"uris", list}});
    g_dbus_method_invocation_return_value(inv, nullptr);
}

const GDBusInterfaceVTable kVTable = {on_call, nullptr, nullptr, {}};

void export_object(GDBusConnection* bus, const char* xml, const char* path, const char* name) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    g_dbus_connection_register_object(bus, path, info->interfaces[0], &kVTable, nullptr, nullptr, nullptr);
    g_bus_own_name_on_connection(bus, name, G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    g_log_path = argv[1];
    const bool portal = !(argc > 2 && std::strcmp(argv[2], "--no-portal") == 0);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return 1;
    if (portal)
        export_object(bus, kPortalXml, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Desktop");
    export_object(bus, kFilesXml, "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1");
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
