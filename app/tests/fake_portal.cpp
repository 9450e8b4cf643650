// A stand-in desktop for tests: "org.freedesktop.portal.Desktop" (OpenURI.OpenFile, FileChooser
// OpenFile and SaveFile, Email.ComposeEmail; a direct ProxyResolver and an always-online NetworkMonitor,
// which GIO asks once GTK_USE_PORTAL=1 is set) and "org.freedesktop.FileManager1" (ShowItems) on the session
// bus of DBUS_SESSION_BUS_ADDRESS. Each call is appended to the log file as one JSON line. Usage:
// wexa_fake_portal LOG [--no-portal] [--choose FILE] [--ready FD]. FILE, read at each dialog, holds
// {"open": path or null, "save": path or null}: the file the user picks, null for a cancelled dialog; a
// missing file or key cancels too. Its "email" is the e-mail's answer. With --ready, one byte is written to
// FD once every name is owned.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// GDBus holds incoming calls against this description, and one whose argument types differ is
// turned away before on_call runs. The format strings given to g_variant_get and the reply tuples
// below must therefore change together with the signatures here.
constexpr const char* kPortalXml = R"(<node><interface name="org.freedesktop.portal.OpenURI">
  <method name="OpenFile"><arg type="s" name="parent_window" direction="in"/>
    <arg type="h" name="fd" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
    <arg type="o" name="handle" direction="out"/></method></interface>
  <interface name="org.freedesktop.portal.FileChooser">
  <method name="OpenFile"><arg type="s" name="parent_window" direction="in"/>
    <arg type="s" name="title" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
    <arg type="o" name="handle" direction="out"/></method>
  <method name="SaveFile"><arg type="s" name="parent_window" direction="in"/>
    <arg type="s" name="title" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
    <arg type="o" name="handle" direction="out"/></method>
  <property name="version" type="u" access="read"/></interface>
  <interface name="org.freedesktop.portal.Email">
  <method name="ComposeEmail"><arg type="s" name="parent_window" direction="in"/>
    <arg type="a{sv}" name="options" direction="in"/>
    <arg type="o" name="handle" direction="out"/></method>
  <property name="version" type="u" access="read"/></interface>
  <interface name="org.freedesktop.portal.ProxyResolver">
  <method name="Lookup"><arg type="s" name="uri" direction="in"/>
    <arg type="as" name="proxies" direction="out"/></method>
  <property name="version" type="u" access="read"/></interface>
  <interface name="org.freedesktop.portal.NetworkMonitor">
  <method name="GetAvailable"><arg type="b" name="available" direction="out"/></method>
  <method name="GetMetered"><arg type="b" name="metered" direction="out"/></method>
  <method name="GetConnectivity"><arg type="u" name="connectivity" direction="out"/></method>
  <method name="GetStatus"><arg type="a{sv}" name="status" direction="out"/></method>
  <method name="CanReach"><arg type="s" name="hostname" direction="in"/><arg type="u" name="port" direction="in"/>
    <arg type="b" name="reachable" direction="out"/></method>
  <signal name="changed"/>
  <property name="version" type="u" access="read"/></interface></node>)";
constexpr const char* kFilesXml = R"(<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" name="uris" direction="in"/>
    <arg type="s" name="startup_id" direction="in"/></method></interface></node>)";

std::string g_log_path;
std::string g_choose_path;

// Handlers that log do so before they reply, so a caller that has its answer can already find the
// line. Proxy and network queries do not come through here and leave no line.
void log_line(const nlohmann::json& j) {
    // The temporary stream closes, and so flushes, at the end of the statement. dump() without an
    // indent escapes line breaks inside strings, which keeps a record on one line.
    std::ofstream(g_log_path, std::ios::app) << j.dump() << "\n";
}

// The request object the caller expects the Response on: its unique name and handle_token.
std::string request_handle(const gchar* sender, GVariant* options) {
    const gchar* token = nullptr;
    g_variant_lookup(options, "handle_token", "&s", &token);
    std::string who = sender + 1;  // without the leading ':'
    // An object path element may hold only letters, digits and underscores. Sender :1.42 with
    // token gtk7 gives /org/freedesktop/portal/desktop/request/1_42/gtk7.
    for (char& c : who)
        if (c == '.') c = '_';
    return "/org/freedesktop/portal/desktop/request/" + who + "/" + (token ? token : "t");
}

// The dialog's answer as the portal gives it: a Response signal on the request object the caller
// expects (its unique name and handle_token), sent after the method's reply.
void on_file_chooser(GDBusConnection* bus, const gchar* sender, const gchar* method, GVariant* params,
                     GDBusMethodInvocation* inv) {
    const gchar* parent = nullptr;
    const gchar* title = nullptr;
    GVariant* options = nullptr;
    // The & strings point into params and are not freed here. @a{sv} hands over a reference of its
    // own, released below once current_name, which points into options, has been logged.
    g_variant_get(params, "(&s&s@a{sv})", &parent, &title, &options);
    const gchar* current_name = nullptr;
    g_variant_lookup(options, "current_name", "&s", &current_name);
    const std::string handle = request_handle(sender, options);
    const bool save = std::strcmp(method, "SaveFile") == 0;
    nlohmann::json choice;
    {
        std::ifstream in(g_choose_path);
        // With exceptions turned off, a missing or broken file parses to a discarded value, which
        // is not an object, so choice stays null and the dialog counts as cancelled. A key holding
        // null or a number ends the same way.
        nlohmann::json all = nlohmann::json::parse(in, nullptr, false);
        const char* key = save ? "save" : "open";
        if (all.is_object() && all.contains(key) && all[key].is_string()) choice = all[key];
    }
    log_line({{"method", std::string("FileChooser.") + method},
              {"parent", parent},
              {"title", title},
              {"current_name", current_name ? nlohmann::json(current_name) : nlohmann::json()},
              {"answer", choice}});
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", handle.c_str()));

    // "uris" is always there, empty when cancelled, as the desktop's portal sends it: GTK 3 reads the
    // list without checking that the key was found.
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    guint32 response = 1;  // cancelled
    gchar* uri =
        choice.is_string() ? g_filename_to_uri(choice.get<std::string>().c_str(), nullptr, nullptr) : nullptr;
    const gchar* uris[] = {uri, nullptr};
    // The length -1 makes the array end at its first null, so a null uri gives an empty list. The
    // strings are copied, which allows uri to be freed below.
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, -1));
    if (uri != nullptr) response = 0;
    g_free(uri);
    // Sent to the caller's connection alone, not broadcast. A picked file gives code 0 and a list
    // of one URI, a cancelled dialog code 1 and an empty list.
    g_dbus_connection_emit_signal(bus, sender, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", response, g_variant_builder_end(&results)),
                                  nullptr);
}

// The mail as the portal receives it, each attachment read through its descriptor; then the Response,
// 0 unless FILE names another code as "email" (1 cancelled, 2 no mail program) or "email": null
// (none at all).
void on_email(GDBusConnection* bus, const gchar* sender, GVariant* params, GDBusMethodInvocation* inv) {
    const gchar* parent = nullptr;
    GVariant* options = nullptr;
    g_variant_get(params, "(&s@a{sv})", &parent, &options);
    const std::string handle = request_handle(sender, options);
    auto text = [options](const char* key) {
        const gchar* v = nullptr;
        return g_variant_lookup(options, key, "&s", &v) ? nlohmann::json(v) : nlohmann::json();
    };
    nlohmann::json attached = nlohmann::json::array();
    GUnixFDList* fds = g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(inv));
    // The handles are indexes into the descriptor list that travels beside the message, not
    // descriptors themselves: handle 1 means the second entry of fds.
    if (GVariant* handles = g_variant_lookup_value(options, "attachment_fds", G_VARIANT_TYPE("ah"))) {
        for (gsize i = 0; i < g_variant_n_children(handles); ++i) {
            gint32 h = -1;
            g_variant_get_child(handles, i, "h", &h);
            // The list returns a duplicate, which has to be closed here, or -1 on failure.
            int fd = fds != nullptr ? g_unix_fd_list_get(fds, h, nullptr) : -1;
            std::string content;
            char buf[4096];
            // Reads until end of file or an error: 5000 bytes may arrive as 4096, then 904, then
            // 0, which stops the loop. Without a descriptor nothing is read and an empty string is
            // logged, so the attachments keep their count and order.
            for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;)
                content.append(buf, static_cast<std::size_t>(n));
            if (fd >= 0) ::close(fd);
            attached.push_back(content);
        }
        g_variant_unref(handles);
    }
    log_line({{"method", "ComposeEmail"},
              {"parent", parent},
              {"address", text("address")},
              {"subject", text("subject")},
              {"body", text("body")},
              {"attachments", attached}});
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", handle.c_str()));
    // Unsigned from the start, because the check below accepts just that kind; a plain 0 would be
    // stored as signed and no Response would follow. In FILE, 2 parses as unsigned, while null, -1
    // and text do not and leave the caller with its reply alone.
    nlohmann::json code = 0U;
    {
        std::ifstream in(g_choose_path);
        nlohmann::json all = nlohmann::json::parse(in, nullptr, false);
        if (all.is_object() && all.contains("email")) code = all["email"];
    }
    if (!code.is_number_unsigned()) return;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_dbus_connection_emit_signal(
        bus, sender, handle.c_str(), "org.freedesktop.portal.Request", "Response",
        g_variant_new("(u@a{sv})", code.get<guint32>(), g_variant_builder_end(&results)), nullptr);
}

// Full connectivity, never metered, every host reachable.
void on_network(const gchar* method, GDBusMethodInvocation* inv) {
    if (std::strcmp(method, "GetConnectivity") == 0) {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 4U));
    } else if (std::strcmp(method, "GetStatus") == 0) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&b, "{sv}", "available", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&b, "{sv}", "metered", g_variant_new_boolean(FALSE));
        g_variant_builder_add(&b, "{sv}", "connectivity", g_variant_new_uint32(4));
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@a{sv})", g_variant_builder_end(&b)));
    } else {
        // GetAvailable, CanReach and GetMetered share this reply: the comparison is true for the
        // first two and false for GetMetered. The host and port given to CanReach are not looked
        // at.
        g_dbus_method_invocation_return_value(inv,
                                              g_variant_new("(b)", std::strcmp(method, "GetMetered") != 0));
    }
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* property,
                 GError** error, gpointer) {
    if (std::strcmp(property, "version") == 0)
        return g_variant_new_uint32(std::strcmp(iface, "org.freedesktop.portal.ProxyResolver") == 0 ? 1 : 3);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

// Serves both exported objects. The interface is compared before the method because OpenFile
// exists in FileChooser and in OpenURI with different arguments, so the FileChooser branch has to
// return before the OpenFile test below. Each path ends in one reply, and what matches nothing
// above is taken as ShowItems.
void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar* iface, const gchar* method,
             GVariant* params, GDBusMethodInvocation* inv, gpointer) {
    if (std::strcmp(iface, "org.freedesktop.portal.FileChooser") == 0) {
        on_file_chooser(bus, sender, method, params, inv);
        return;
    }
    if (std::strcmp(iface, "org.freedesktop.portal.Email") == 0) {
        on_email(bus, sender, params, inv);
        return;
    }
    if (std::strcmp(iface, "org.freedesktop.portal.NetworkMonitor") == 0) {
        on_network(method, inv);
        return;
    }
    if (std::strcmp(iface, "org.freedesktop.portal.ProxyResolver") == 0) {
        // This entry alone tells GIO to connect without a proxy, whatever the uri asked about. ^as
        // copies the array, so a local one is enough.
        const gchar* direct[] = {"direct://", nullptr};
        g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", direct));
        return;
    }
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
            // The kernel's link for the descriptor names the opened file, which is how a passed
            // descriptor becomes a path in the log. readlink adds no terminator, so n sets the
            // end. If the lookup gave -1, there is no such link and path stays empty.
            ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
            if (n > 0) path.assign(buf, static_cast<std::size_t>(n));
            if (fd >= 0) ::close(fd);
        }
        gboolean ask = FALSE;
        // The log tells three cases apart: true, false, and null when the option is absent.
        // Comparing with 0 turns the gboolean, an int, into a JSON boolean.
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

const GDBusInterfaceVTable kVTable = {on_call, on_get, nullptr, {}};

int g_ready_fd = -1;

// The bus grants one connection's names in the order asked: the last one owned means all are.
void on_last_name(GDBusConnection*, const gchar*, gpointer) {
    if (g_ready_fd < 0) return;
    (void)!::write(g_ready_fd, "r", 1);
    ::close(g_ready_fd);
    // Should the name be lost and gained again, the callback then stops at the check above instead
    // of writing to a descriptor it has closed.
    g_ready_fd = -1;
}

// Registers the interfaces first and asks for the name after, so a caller that sees the name owned
// finds the object in place.
void export_object(GDBusConnection* bus, const char* xml, const char* path, const char* name,
                   GBusNameAcquiredCallback acquired = nullptr) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    for (GDBusInterfaceInfo** i = info->interfaces; *i != nullptr; ++i)
        g_dbus_connection_register_object(bus, path, *i, &kVTable, nullptr, nullptr, nullptr);
    // With no flags the request waits in the bus's queue while another connection holds the name.
    // The acquired callback runs from the main loop once this connection gets it.
    g_bus_own_name_on_connection(bus, name, G_BUS_NAME_OWNER_FLAGS_NONE, acquired, nullptr, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    g_log_path = argv[1];
    bool portal = true;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-portal") == 0) {
            portal = false;
        } else if (std::strcmp(argv[i], "--choose") == 0 && i + 1 < argc) {
            g_choose_path = argv[++i];
        } else if (std::strcmp(argv[i], "--ready") == 0 && i + 1 < argc) {
            g_ready_fd = std::atoi(argv[++i]);
        } else {
            return 2;
        }
    }
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return 1;
    if (portal)
        export_object(bus, kPortalXml, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Desktop");
    // Exported last and in both modes, so its name is the one that completes the set, with or
    // without --no-portal.
    export_object(bus, kFilesXml, "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                  on_last_name);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // Nothing here quits the loop. The shared connection from g_bus_get_sync exits the process
    // when it closes, so the program ends with its session bus if it is not stopped earlier.
    // Handlers run one at a time on this thread, so the globals need no lock.
    g_main_loop_run(loop);
    return 0;
}
