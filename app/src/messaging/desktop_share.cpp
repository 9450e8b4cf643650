/*
 * Gives files that leave the program a private place on disk, hands them to other programs through
 * the desktop portals and deletes them later. path_for makes a fresh subdirectory of share-out and
 * returns a path in it for the caller to fill; imp::share and compose_email pass such a file on as
 * an open descriptor, which file_call prepares for both. schedule_cleanup removes one subdirectory
 * after a delay, clean the whole share-out tree. The portal calls block the calling thread, and
 * compose_email also waits for the portal's later answer.
 */
#include "app/src/messaging/desktop_share.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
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
    // An existing path is no error yet: the checks below decide whether it can be used.
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return wexa_base::fail(os_text(errno));
    struct stat st {};
    // lstat does not follow a symbolic link, so a link standing in for the directory fails the
    // S_ISDIR test, wherever it points.
    if (::lstat(p.c_str(), &st) != 0) return wexa_base::fail(os_text(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return wexa_base::fail(std::string("share-out is not a private directory"));
    if ((st.st_mode & 0777) != 0700 && ::chmod(p.c_str(), 0700) != 0) return wexa_base::fail(os_text(errno));
    return {};
}

struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};

// Frees `e`, so anything that inspects the error must run before this.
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
    // Position in `fds`, not a descriptor number; it is what the "h" values in the D-Bus messages
    // carry.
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
    // The list keeps its own duplicate, so our descriptor is closed whether or not the append
    // worked.
    call.index = g_unix_fd_list_append(call.fds.get(), fd, &err);
    ::close(fd);
    if (call.index < 0) return wexa_base::fail(error_text(err));
    return call;
}

// Success means that the portal accepted the request. Its later Response is not awaited, so a user
// who closes the program chooser still counts as success.
wexa_base::Status portal_open(const fs::path& path) {
    auto call = file_call(path);
    if (!call) return wexa_base::fail(std::move(call).error());
    GError* err = nullptr;
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&opts, "{sv}", "ask", g_variant_new_boolean(TRUE));
    // g_variant_new uses up `opts` and the call takes over the floating parameters, which leaves
    // only the reply to release.
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        call->bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.OpenURI", "OpenFile", g_variant_new("(sha{sv})", "", call->index, &opts),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, call->fds.get(), nullptr, nullptr, &err);
    if (!reply) return wexa_base::fail(error_text(err));
    g_variant_unref(reply);
    return {};
}

}  // namespace

// Only works out the path and creates nothing; a null `app` fails like a missing cache directory.
wexa_base::Result<fs::path, std::string> dir(const App& app) {
    fs::path cache = app ? app->cache_dir() : fs::path();
    if (cache.empty())
        return wexa_base::fail(std::string("no cache directory: neither XDG_CACHE_HOME nor HOME is set"));
    return cache / "share-out";
}

// Also takes copies whose schedule_cleanup delay is still running, so a path handed out earlier by
// path_for loses its directory.
void clean(const App& app) {
    auto d = dir(app);
    if (!d) return;
    std::error_code ec;
    fs::remove_all(*d, ec);
}

// Creates the directories but not the file. The random subdirectory lets two files of the same
// name exist side by side, and lets schedule_cleanup remove one without touching the other.
wexa_base::Result<fs::path, std::string> path_for(const App& app, std::string_view name) {
    const std::string sub = wexa_base::hex(wexa_crypto::random(8));
    auto d = dir(app);
    if (!d) return wexa_base::fail(std::move(d).error());
    std::error_code ec;
    fs::create_directories(d->parent_path(), ec);
    if (ec) return wexa_base::fail(ec.message());
    // Decrypted copies: nobody else may look into these, not even for a moment.
    if (auto s = private_dir(*d); !s) return wexa_base::fail(std::move(s).error());
    // The outer directory has to come first, since mkdir creates a single level.
    if (auto s = private_dir(*d / sub); !s) return wexa_base::fail(std::move(s).error());
    return *d / sub / wexa_client::attachments::sanitize_name(name);
}

// Deletes the whole parent directory of `path`, not just the file, so `path` should come from
// path_for; anywhere else its neighbours would go too.
void schedule_cleanup(const fs::path& path, std::chrono::milliseconds after, std::function<void()> removed) {
    const fs::path parent = path.parent_path();
    if (parent.empty()) return;
    try {
        // The thread owns copies of what it needs, as it outlives this call. `removed` runs on
        // that thread, and is not called if the directory was already gone, because remove_all
        // then returns 0.
        std::thread([parent, after, removed = std::move(removed)] {
            std::this_thread::sleep_for(after);
            std::error_code ec;
            if (fs::remove_all(parent, ec) > 0 && removed) removed();
        }).detach();
    } catch (const std::system_error&) {
        // The next start's clean-up removes it.
    }
}

namespace {

// Tells a portal that is not there from one that refused. Any GIO error counts; of the D-Bus
// errors, only those for an unknown name, object, interface or method do.
bool absent(const GError* e) {
    return e && (e->domain == G_IO_ERROR || g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                 g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                 g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                 g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
                 g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT));
}

// The portal answers a request later, with a Response signal on a request object named after this
// connection and a token of ours, so the wait is subscribed before the call.
class PortalRequest {
  public:
    explicit PortalRequest(GDBusConnection* bus) : bus_(bus), ctx_(g_main_context_new()) {
        token_ = "wexa" + wexa_base::hex(wexa_crypto::random(8));
        // A unique name such as ":1.42" becomes "1_42", the form used in request object paths.
        std::string who = g_dbus_connection_get_unique_name(bus);
        who.erase(0, 1);
        std::replace(who.begin(), who.end(), '.', '_');
        // GDBus delivers a signal to the context that was the thread default when it was
        // subscribed, so this must precede listen. The private context lets wait run these
        // callbacks without running the rest of the program's events.
        g_main_context_push_thread_default(ctx_);
        listen("/org/freedesktop/portal/desktop/request/" + who + "/" + token_);
    }
    // The pop must happen on the thread that did the push, so the object has to be created and
    // destroyed on one thread.
    ~PortalRequest() {
        if (sub_) g_dbus_connection_signal_unsubscribe(bus_, sub_);
        g_main_context_pop_thread_default(ctx_);
        g_main_context_unref(ctx_);
    }
    PortalRequest(const PortalRequest&) = delete;
    PortalRequest& operator=(const PortalRequest&) = delete;

    const std::string& token() const { return token_; }
    // The handle the call returned: an older portal names another one.
    void returned(const char* handle) {
        if (handle != path_) listen(handle);
    }
    // The response code (0 done, 1 cancelled by the user, 2 ended otherwise), or none within `limit`.
    std::optional<guint32> wait(std::chrono::milliseconds limit) {
        bool late = false;
        GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
        g_source_set_callback(
            timer,
            [](gpointer p) {
                *static_cast<bool*>(p) = true;
                return G_SOURCE_REMOVE;
            },
            &late, nullptr);
        g_source_attach(timer, ctx_);
        while (!code_ && !late) g_main_context_iteration(ctx_, TRUE);
        // The timer points at `late` in this stack frame, so it must be gone before returning.
        g_source_destroy(timer);
        g_source_unref(timer);
        return code_;
    }

  private:
    void listen(std::string path) {
        if (sub_) g_dbus_connection_signal_unsubscribe(bus_, sub_);
        path_ = std::move(path);
        sub_ = g_dbus_connection_signal_subscribe(
            bus_, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response",
            path_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
               gpointer self) {
                // Stays 2, "ended otherwise", if the signal has an unexpected signature.
                guint32 code = 2;
                if (g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})")))
                    g_variant_get_child(params, 0, "u", &code);
                static_cast<PortalRequest*>(self)->code_ = code;
            },
            this, nullptr);
    }

    // Borrowed: the connection must outlive this object, as the destructor still unsubscribes on
    // it.
    GDBusConnection* bus_;
    GMainContext* ctx_;
    std::string token_, path_;
    guint sub_ = 0;
    std::optional<guint32> code_;
};

}  // namespace

// Blocks for up to 30 seconds for the call itself, then up to `answer_within` for the outcome.
// `no_hand_over` is only ever set to true, when there is no session bus or no e-mail portal, so
// the caller must start it at false.
wexa_base::Status compose_email(const std::string& to, const std::string& subject, const std::string& body,
                                const fs::path& attachment, bool* no_hand_over,
                                std::chrono::milliseconds answer_within) {
    GError* bus_err = nullptr;
    // Fetched separately from file_call so that a missing bus sets `no_hand_over`, while an
    // attachment that cannot be opened does not.
    std::unique_ptr<GDBusConnection, Unref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_err));
    if (!bus) {
        if (no_hand_over) *no_hand_over = true;
        return wexa_base::fail(error_text(bus_err));
    }
    auto call = file_call(attachment);
    if (!call) return wexa_base::fail(std::move(call).error());
    // Subscribes before the call, or a quick Response could be missed. Declared after `call`, it
    // is destroyed first, while the bus is still held.
    PortalRequest request(call->bus.get());
    GError* err = nullptr;
    GVariantBuilder attached;
    g_variant_builder_init(&attached, G_VARIANT_TYPE("ah"));
    g_variant_builder_add(&attached, "h", call->index);
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(request.token().c_str()));
    if (!to.empty()) g_variant_builder_add(&opts, "{sv}", "address", g_variant_new_string(to.c_str()));
    g_variant_builder_add(&opts, "{sv}", "subject", g_variant_new_string(subject.c_str()));
    g_variant_builder_add(&opts, "{sv}", "body", g_variant_new_string(body.c_str()));
    g_variant_builder_add(&opts, "{sv}", "attachment_fds", g_variant_builder_end(&attached));
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        call->bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Email", "ComposeEmail", g_variant_new("(sa{sv})", "", &opts), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 30'000, call->fds.get(), nullptr, nullptr, &err);
    if (!reply) {
        // absent must look at `err` before error_text frees it.
        if (no_hand_over && absent(err)) *no_hand_over = true;
        return wexa_base::fail(error_text(err));
    }
    const gchar* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    // `handle` points into `reply`, so it is used before the unref; listen keeps its own copy.
    request.returned(handle);
    g_variant_unref(reply);
    // The call only takes the request; whether a mail program took the e-mail comes after.
    auto code = request.wait(answer_within);
    // `no_hand_over` stays untouched here, since a mail program may still have taken the message.
    if (!code) return wexa_base::fail(std::string("the desktop did not say whether a mail program took it"));
    if (*code == 1) return wexa_base::fail(std::string("it was cancelled"));
    if (*code != 0) return wexa_base::fail(std::string("the desktop could not open a mail program"));
    return {};
}

namespace imp {

// Returns which way the file went: "open-with" or "file-manager". Any portal_open failure leads to
// the second way, which needs `app`.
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
