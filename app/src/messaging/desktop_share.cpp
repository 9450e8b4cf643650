#include "app/src/messaging/desktop_share.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/attachments/sanitize.hpp"
#include "wexa-crypto/src/random.hpp"

namespace wexa_app_lib::desktop_share {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDesktopShareLog = "wexa_app_lib::desktop_share";

std::string os_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// Creates `p` with mode 0700, or makes an existing one so; its owner must be this user.
wexa_base::Status private_dir(const fs::path& p) {
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return wexa_base::fail(os_text(errno));
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return wexa_base::fail(os_text(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return wexa_base::fail(std::string("share-out is not a private directory"));
    if ((st.st_mode & 0777) != 0700 && ::chmod(p.c_str(), 0700) != 0) return wexa_base::fail(os_text(errno));
    return {};
}

struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};

std::string error_text(GError* e) {
    std::string t = e ? e->message : "unknown error";
    if (e) g_error_free(e);
    return t;
}

// The session bus and `path` opened for reading in a descriptor list: what a portal call that hands
// over a file needs.
struct FileCall {
    std::unique_ptr<GDBusConnection, Unref> bus;
    std::unique_ptr<GUnixFDList, Unref> fds;
    int index = -1;
};

wexa_base::Result<FileCall, std::string> file_call(const fs::path& path) {
    GError* err = nullptr;
    FileCall call;
    call.bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err));
    if (!call.bus) return wexa_base::fail(error_text(err));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return wexa_base::fail(os_text(errno));
    call.fds.reset(g_unix_fd_list_new());
    call.index = g_unix_fd_list_append(call.fds.get(), fd, &err);
    ::close(fd);
    if (call.index < 0) return wexa_base::fail(error_text(err));
    return call;
}

wexa_base::Status portal_open(const fs::path& path) {
    auto call = file_call(path);
    if (!call) return wexa_base::fail(std::move(call).error());
    GError* err = nullptr;
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&opts, "{sv}", "ask", g_variant_new_boolean(TRUE));
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        call->bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.OpenURI", "OpenFile", g_variant_new("(sha{sv})", "", call->index, &opts),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, call->fds.get(), nullptr, nullptr, &err);
    if (!reply) return wexa_base::fail(error_text(err));
    g_variant_unref(reply);
    return {};
}

}  // namespace

wexa_base::Result<fs::path, std::string> dir(const App& app) {
    fs::path cache = app ? app->cache_dir() : fs::path();
    if (cache.empty())
        return wexa_base::fail(std::string("no cache directory: neither XDG_CACHE_HOME nor HOME is set"));
    return cache / "share-out";
}

void clean(const App& app) {
    auto d = dir(app);
    if (!d) return;
    std::error_code ec;
    fs::remove_all(*d, ec);
}

wexa_base::Result<fs::path, std::string> path_for(const App& app, std::string_view name) {
    const std::string sub = wexa_base::hex(wexa_crypto::random(8));
    auto d = dir(app);
    if (!d) return wexa_base::fail(std::move(d).error());
    std::error_code ec;
    fs::create_directories(d->parent_path(), ec);
    if (ec) return wexa_base::fail(ec.message());
    // Decrypted copies: nobody else may look into these, not even for a moment.
    if (auto s = private_dir(*d); !s) return wexa_base::fail(std::move(s).error());
    if (auto s = private_dir(*d / sub); !s) return wexa_base::fail(std::move(s).error());
    return *d / sub / wexa_client::attachments::sanitize_name(name);
}

void schedule_cleanup(const fs::path& path, std::chrono::milliseconds after, std::function<void()> removed) {
    const fs::path parent = path.parent_path();
    if (parent.empty()) return;
    try {
        std::thread([parent, after, removed = std::move(removed)] {
            std::this_thread::sleep_for(after);
            std::error_code ec;
            fs::remove_all(parent, ec);
            if (removed) removed();
        }).detach();
    } catch (const std::system_error&) {
        // The next start's clean-up removes it.
    }
}

namespace {

bool absent(const GError* e) {
    return e && (e->domain == G_IO_ERROR || g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                 g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                 g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                 g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
                 g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT));
}

}  // namespace

wexa_base::Status compose_email(const std::string& to, const std::string& subject, const std::string& body,
                                const fs::path& attachment, bool* no_hand_over) {
    GError* bus_err = nullptr;
    std::unique_ptr<GDBusConnection, Unref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_err));
    if (!bus) {
        if (no_hand_over) *no_hand_over = true;
        return wexa_base::fail(error_text(bus_err));
    }
    auto call = file_call(attachment);
    if (!call) return wexa_base::fail(std::move(call).error());
    GError* err = nullptr;
    GVariantBuilder attached;
    g_variant_builder_init(&attached, G_VARIANT_TYPE("ah"));
    g_variant_builder_add(&attached, "h", call->index);
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    if (!to.empty()) g_variant_builder_add(&opts, "{sv}", "address", g_variant_new_string(to.c_str()));
    g_variant_builder_add(&opts, "{sv}", "subject", g_variant_new_string(subject.c_str()));
    g_variant_builder_add(&opts, "{sv}", "body", g_variant_new_string(body.c_str()));
    g_variant_builder_add(&opts, "{sv}", "attachment_fds", g_variant_builder_end(&attached));
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        call->bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Email", "ComposeEmail", g_variant_new("(sa{sv})", "", &opts), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 30'000, call->fds.get(), nullptr, nullptr, &err);
    if (!reply) {
        if (no_hand_over && absent(err)) *no_hand_over = true;
        return wexa_base::fail(error_text(err));
    }
    g_variant_unref(reply);
    return {};
}

namespace imp {

wexa_base::Result<std::string, std::string> share(const App& app, const fs::path& path) {
    auto opened = portal_open(path);
    if (opened) return std::string("open-with");
    wexa_base::log::info(kDesktopShareLog, "share: no desktop portal ({}); revealing the file instead",
                         opened.error());
    if (!app) return wexa_base::fail(std::string("no application window"));
    auto shown = app->reveal(path);
    if (!shown) return wexa_base::fail(std::move(shown).error());
    return std::string("file-manager");
}

}  // namespace imp

}  // namespace wexa_app_lib::desktop_share
