/*
 * Runs the desktop window: a GTK application whose WebKit view loads the embedded pages over one
 * URI scheme and sends its commands over a second. on_ipc_request caps and reads a command's body,
 * works out which page sent it and gives it to the channel, which has the built-in commands and a
 * handler for the rest. Shell keeps the widgets and event listeners for the main thread, while
 * other threads reach it through ShellHandle, which posts work to the main loop until it is
 * closed. run builds everything before the loop starts, then closes the handle, ends the session
 * and frees the shell, in that order.
 */
#include "app/src/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "app/src/webview/api_scripts.hpp"
#ifndef WEXA_APP_WITHOUT_CLIENT
#include "app/src/bodies.hpp"
#include "app/src/calls/calls.hpp"
#include "app/src/calls/open.hpp"
#include "app/src/push/sync_driver.hpp"
#include "app/src/recording/recorder.hpp"
#include "app/src/session.hpp"
#endif
#include "app/src/channel/commands.hpp"
#include "app/src/channel/ipc.hpp"
#include "app/src/messaging/rich.hpp"
#include "app/src/push/push.hpp"
#include "app/src/startup.hpp"
#include "app/src/state/context.hpp"
#include "app/src/state/env.hpp"
#include "app/src/updates/restart.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-base/src/test_clock.hpp"
#include "wexa-crypto/src/secret.hpp"

// Declared here rather than through <gdk/gdkx.h>, whose X11 macros clash with ordinary names.
extern "C" GType gdk_x11_drag_context_get_type();

namespace wexa_app_lib {
namespace {

constexpr std::string_view kShellLog = "wexa_app_lib::shell";
// kAssetOrigin and kStartUrl spell this scheme out again, so the three have to change together.
// own_origin compares page addresses with kAssetOrigin, and a mismatch would turn the
// application's own pages into remote ones.
constexpr const char* kAssetScheme = "wexa";
constexpr std::string_view kAssetOrigin = "wexa://localhost";
constexpr const char* kStartUrl = "wexa://localhost/index.html";
// How long the exit waits for the sync loop, commands under way and the last save.
constexpr std::chrono::seconds kExitBound{1};

// Erases a handler's type for g_signal_connect. The compiler no longer compares the handler with
// its signal after this cast, so parameters and return type must match by hand what GTK or WebKit
// emits. A lambda needs the leading + to become a plain function pointer first, which also means
// it cannot capture and gets its state through the data pointer.
template <class F>
GCallback callback(F f) {
    return reinterpret_cast<GCallback>(f);
}

// Runs `fn` on the main thread (at once when already there). The main thread holds the default
// context from the start of `run` to the end of the process, so a function posted from a worker is
// only ever run by the main loop, and never once the loop is over.
void post_main(std::function<void()> fn) {
    // GLib carries only a plain pointer, so the function travels in a heap copy. The destroy
    // notify passed last deletes it once GLib has finished with the source, which keeps it alive
    // for the whole call.
    auto* p = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
            (*static_cast<std::function<void()>*>(d))();
            // Ends the source after one run; returning G_SOURCE_CONTINUE would call the same
            // function again on each turn of the loop.
            return G_SOURCE_REMOVE;
        },
        p, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

// JSON lines of what a test run wants to see: take-ins, dialogs, window state.
class Recorder {
  public:
    // No path means recording is off: on() is then false and write does nothing. Other code uses
    // on() as its sign of a test run.
    explicit Recorder(std::optional<std::string> path) : path_(std::move(path)) {}
    bool on() const { return path_.has_value(); }
    void write(const nlohmann::json& line) {
        if (!path_) return;
        // Lines can come from the main thread and from workers. The lock keeps them whole, and
        // opening the file in append mode for each line means an entry has reached the file by the
        // time write returns, even if the process ends abruptly later.
        std::lock_guard l(mu_);
        std::ofstream out(*path_, std::ios::app);
        out << line.dump() << "\n";
    }

  private:
    std::optional<std::string> path_;
    std::mutex mu_;
};

struct Shell;

// The side of the window that other threads may hold. Its methods copy what they need into a
// function for post_main and do not touch widgets from the calling thread, except main_scale,
// which reads the window directly under the lock. Copies of the shared pointer can outlive the
// Shell, so after close() the methods return early instead of following shell_.
class ShellHandle final : public AppHandle {
  public:
    explicit ShellHandle(Shell* s) : shell_(s) {}
    // Main thread, before the shell goes: from then on nothing is sent to it.
    void close() {
        // Taking the lock makes close() wait for a main_scale call that is already reading the
        // window. Callers can therefore destroy the shell after close() returns without pulling it
        // from under that read.
        std::lock_guard l(mu_);
        closed_.store(true);
    }
    void emit(std::string_view event, const nlohmann::json& payload) override;
    void emit_json(std::string_view event, const std::string& payload) override;
    bool main_focused() const override;
    void raise_main() override;
    void main_call_media() override;
    std::optional<double> main_scale() const override;
    std::filesystem::path data_dir() const override { return wexa_app_lib::data_dir(); }
    wexa_base::Result<std::optional<std::filesystem::path>, std::string> open_file_dialog() override;
    wexa_base::Result<std::optional<std::filesystem::path>, std::string> save_file_dialog(
        const std::string& name, const std::optional<FileFilter>& filter) override;
    wexa_base::Result<std::vector<std::string>, std::string> clipboard_files() override;

  private:
    wexa_base::Result<std::optional<std::filesystem::path>, std::string> file_dialog(
        bool save, const std::string& name, const std::optional<FileFilter>& filter);
    bool closed() const { return closed_.load(); }
    Shell* shell_;
    // Atomic because the posting methods and the wait loop in file_dialog read it without taking
    // mu_. It goes from false to true and is not set back.
    std::atomic<bool> closed_{false};
    mutable std::mutex mu_;
};

// The state of the one window, owned by run and passed to GTK and WebKit callbacks as a raw
// pointer. It must stay at one address and outlive the main loop. Apart from the recorder, which
// has its own lock, its members are meant for the main thread.
struct Shell {
    Context ctx;
    // Has to stay above recorder: members are initialised in the order they are declared, and the
    // constructor builds the recorder from opts.test_record after moving the options in here.
    Options opts;
    Hooks hooks;
    Recorder recorder;
    std::shared_ptr<ShellHandle> handle;
    std::unique_ptr<ipc::Channel> channel;
    GtkApplication* app = nullptr;
    // Null before create_window and again after the window's "destroy" signal. The same handler
    // clears view, so code that can run at either time tests the pointer first.
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* web = nullptr;
    // Event name to the handler ids the current page registered. emit_text sends an event only if
    // its set is not empty; the ids themselves stay on this side, and the page's own dispatcher
    // finds its handlers by the event name.
    std::map<std::string, std::set<std::int64_t>> listeners;
    // Set between an accepted drop and the arrival of its data. on_drag_data uses it to tell the
    // data it asked for from data delivered for another reason.
    bool drop_pending = false;
    bool screenshot_taken = false;

    Shell(Context c, Options o) : ctx(std::move(c)), opts(std::move(o)), recorder(opts.test_record) {}

    void emit_now(const std::string& event, const nlohmann::json& payload) {
        // The replace handler turns invalid UTF-8 into the replacement character. The default
        // handler would throw, and this runs inside a main loop callback, where no caller could
        // catch it usefully.
        emit_text(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    // `payload` is JSON text.
    void emit_text(const std::string& event, const std::string& payload) {
        // A posted event can arrive after the window was destroyed, when the view is already null;
        // it is then dropped.
        if (view == nullptr) return;
        auto it = listeners.find(event);
        if (it == listeners.end() || it->second.empty()) return;
        // The payload is placed in the script unquoted, so it must be complete JSON text. Event
        // "tick" with payload {"n":1} becomes window.__WEXA_DISPATCH__ &&
        // window.__WEXA_DISPATCH__("tick",{"n":1}); and the first half makes the call a no-op on a
        // page that has not defined the function. Dumping the event name as JSON adds its quotes
        // and escapes.
        std::string js = "window.__WEXA_DISPATCH__ && window.__WEXA_DISPATCH__(" +
                         nlohmann::json(event).dump() + "," + payload + ");";
        webkit_web_view_evaluate_javascript(view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    }

    // Describes who is asking, for the permission checks. A view other than the main one gets an
    // empty window name, and the context follows the address the view shows at this moment: a page
    // under the asset origin is Local, while any other address, or none yet, is Remote.
    permissions::Caller caller_of(WebKitWebView* v) const {
        permissions::Caller c;
        c.window = v == view ? "main" : "";
        c.webview = c.window;
        const char* uri = v != nullptr ? webkit_web_view_get_uri(v) : nullptr;
        c.context = own_origin(uri != nullptr ? uri : "") ? permissions::Context::Local
                                                          : permissions::Context::Remote;
        return c;
    }
};

void ShellHandle::emit(std::string_view event, const nlohmann::json& payload) {
    // The check only stops new posts. A function queued before close() still holds the raw shell
    // pointer, which is sound because queued functions run in the main loop and the shell is freed
    // after that loop has ended.
    if (closed()) return;
    Shell* s = shell_;
    post_main([s, e = std::string(event), payload] { s->emit_now(e, payload); });
}

void ShellHandle::emit_json(std::string_view event, const std::string& payload) {
    // For payloads that are JSON text already: it reaches emit_text without being parsed and
    // dumped again, so the caller answers for its being valid.
    if (closed()) return;
    Shell* s = shell_;
    post_main([s, e = std::string(event), payload] { s->emit_text(e, payload); });
}

bool ShellHandle::main_focused() const {
    // GTK is asked on the main thread; no answer within a short while counts as not focused.
    if (closed()) return false;
    Shell* s = shell_;
    // Shared between the waiting caller and the posted function. If the wait gives up after two
    // seconds, the function may still run later and needs a promise to write to; a promise on this
    // stack would be gone by then.
    auto answer = std::make_shared<std::promise<bool>>();
    auto got = answer->get_future();
    // When called on the main thread post_main runs this at once, so the future is ready before
    // the wait below and there is no deadlock.
    post_main([s, answer] { answer->set_value(s->window != nullptr && gtk_window_is_active(s->window)); });
    if (got.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return false;
    return got.get();
}

// The native dialog on the main thread (through the desktop portal when GTK uses it); the worker
// waits for the user's answer.
wexa_base::Result<std::optional<std::filesystem::path>, std::string> ShellHandle::file_dialog(
    bool save, const std::string& name, const std::optional<FileFilter>& filter) {
    using DialogAnswer = wexa_base::Result<std::optional<std::filesystem::path>, std::string>;
    // Must be called from a worker. The "response" signal is delivered by the main loop, so
    // waiting here on the main thread would block the very loop that has to bring the answer. The
    // result has three forms: a path when the user chose one, an empty optional when the dialog
    // was cancelled, and an error when the window is closed or the choice has no local path.
    if (closed()) return wexa_base::fail(std::string("the window is closed"));
    Shell* s = shell_;
    auto answer = std::make_shared<std::promise<DialogAnswer>>();
    auto got = answer->get_future();
    post_main([s, answer, save, name, filter] {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            nullptr, s->window, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
            nullptr);
        if (save) {
            // With this set, GTK asks before an existing file is chosen for saving, so an accepted
            // path already carries the user's consent to replace it.
            gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
        }
        if (filter) {
            // The chooser takes the filter's one reference.
            GtkFileFilter* f = gtk_file_filter_new();
            gtk_file_filter_set_name(f, filter->label.c_str());
            // The extension comes without its dot: "pdf" gives the pattern "*.pdf".
            gtk_file_filter_add_pattern(f, ("*." + filter->extension).c_str());
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), f);
        }
        // A signal handler takes one plain pointer, so it gets a heap copy of the shared pointer.
        // That copy keeps the promise alive even when the worker has stopped waiting, and the
        // closure's destroy notify deletes it.
        auto* slot = new std::shared_ptr<std::promise<DialogAnswer>>(answer);
        g_signal_connect_data(
            dialog, "response", callback(+[](GtkNativeDialog* d, gint response, gpointer data) {
                auto* p = static_cast<std::shared_ptr<std::promise<DialogAnswer>>*>(data);
                // Starts as a success holding no path, which is what a cancelled or dismissed
                // dialog returns; just the accept response replaces it.
                DialogAnswer a = std::optional<std::filesystem::path>{};
                if (response == GTK_RESPONSE_ACCEPT) {
                    gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                    if (file != nullptr) {
                        a = std::optional<std::filesystem::path>{std::filesystem::path(file)};
                        g_free(file);
                    } else {
                        a = wexa_base::fail(std::string("the chosen file is not a local file"));
                    }
                }
                (*p)->set_value(std::move(a));
                // Drops the reference that gtk_file_chooser_native_new returned. The dialog has to
                // live until its answer, so it cannot be released where it is shown; once it goes,
                // its handler is disconnected and slot is deleted with it.
                g_object_unref(d);
            }),
            slot,
            [](gpointer data, GClosure*) {
                delete static_cast<std::shared_ptr<std::promise<DialogAnswer>>*>(data);
            },
            GConnectFlags(0));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    // There is no limit on how long the user may take, so the wait is cut into half-second steps
    // that look at closed(). Without them a worker would stay blocked for good when the window
    // goes while a dialog is open.
    while (got.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready)
        if (closed()) return wexa_base::fail(std::string("the window is closed"));
    return got.get();
}

wexa_base::Result<std::optional<std::filesystem::path>, std::string> ShellHandle::open_file_dialog() {
    // The name is read in save mode only, so the empty string has no effect here.
    return file_dialog(false, "", std::nullopt);
}

wexa_base::Result<std::optional<std::filesystem::path>, std::string> ShellHandle::save_file_dialog(
    const std::string& name, const std::optional<FileFilter>& filter) {
    return file_dialog(true, name, filter);
}

// The clipboard's "text/uri-list", as a file manager puts copied files there; local files only.
wexa_base::Result<std::vector<std::string>, std::string> ShellHandle::clipboard_files() {
    using DialogAnswer = std::vector<std::string>;
    // Failure is not reported: a closed window, a clipboard owner that does not answer in five
    // seconds and a clipboard without files all give an empty list. Like the file dialog it
    // belongs on a worker, because the clipboard's answer may need the main loop to run.
    if (closed()) return DialogAnswer{};
    auto answer = std::make_shared<std::promise<DialogAnswer>>();
    auto got = answer->get_future();
    post_main([answer] {
        GtkClipboard* clip = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_request_uris(
            clip,
            +[](GtkClipboard*, gchar** uris, gpointer data) {
                auto* p = static_cast<std::shared_ptr<std::promise<DialogAnswer>>*>(data);
                DialogAnswer paths;
                // GTK passes a null array when the clipboard offers no URIs, so the array itself
                // is tested as well as its terminating null entry.
                for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
                    gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
                    // A URI that does not name a local file, such as an https one, gives null here
                    // and is left out; the others keep their order.
                    if (file == nullptr) continue;
                    paths.emplace_back(file);
                    g_free(file);
                }
                (*p)->set_value(std::move(paths));
                // GTK calls this function once for the request, with or without data, so the heap
                // copy made below is freed here.
                delete p;
            },
            new std::shared_ptr<std::promise<DialogAnswer>>(answer));
    });
    if (got.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return DialogAnswer{};
    return got.get();
}

void ShellHandle::raise_main() {
    if (closed()) return;
    Shell* s = shell_;
    // Un-minimise, show, focus, then ask for attention as a ringing call needs.
    post_main([s] {
        // Checked on the main thread, not before posting, because the window can be destroyed
        // while the function waits in the queue.
        if (s->window == nullptr) return;
        gtk_window_deiconify(s->window);
        gtk_widget_show(GTK_WIDGET(s->window));
        gtk_window_present(s->window);
        // The hint is what makes a desktop mark the window when it does not let an application
        // take the focus by itself.
        gtk_window_set_urgency_hint(s->window, TRUE);
        if (s->recorder.on())
            s->recorder.write({{"kind", "raise"},
                               {"steps", nlohmann::json::array({"unminimize", "show", "focus", "attention"})},
                               {"visible", gtk_widget_get_visible(GTK_WIDGET(s->window)) != FALSE},
                               {"urgent", gtk_window_get_urgency_hint(s->window) != FALSE}});
    });
}

void ShellHandle::main_call_media() {
    if (closed()) return;
    Shell* s = shell_;
    post_main([s] {
        if (s->view == nullptr) return;
        WebKitSettings* settings = webkit_web_view_get_settings(s->view);
        if (settings == nullptr) return;
        // create_window turns on WebRTC and media streams as well. What this adds is the last
        // setting: without the need for a user gesture, the page can start playing media when no
        // click has come before.
        webkit_settings_set_enable_webrtc(settings, TRUE);
        webkit_settings_set_enable_media_stream(settings, TRUE);
        webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
        if (s->recorder.on())
            s->recorder.write(
                {{"kind", "call_media"},
                 {"webrtc", webkit_settings_get_enable_webrtc(settings) != FALSE},
                 {"media_stream", webkit_settings_get_enable_media_stream(settings) != FALSE},
                 {"gesture", webkit_settings_get_media_playback_requires_user_gesture(settings) != FALSE}});
    });
}

std::optional<double> ShellHandle::main_scale() const {
    // Held over both the check and the read, so close() cannot complete between them and the shell
    // cannot be freed in the middle. An empty result means the window is closed, destroyed or not
    // yet made; callers choose their own fallback, as the scale_factor command does with 1.0.
    std::lock_guard l(mu_);
    if (closed() || shell_->window == nullptr) return std::nullopt;
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(shell_->window)));
}

// ---------------------------------------------------------------------------------------------
// Scheme handlers

void finish(WebKitURISchemeRequest* req, int status, const std::string& type, const wexa_base::Bytes& body,
            const std::vector<std::pair<std::string, std::string>>& headers) {
    // Copies the body, so the caller's buffer may go as soon as this function returns even though
    // WebKit reads the stream later. An empty body is allowed and gives an empty stream, as the
    // 204 answer needs.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(resp, type.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The header map replaces the response's own, so it carries the type as well.
    soup_message_headers_append(h, "Content-Type", type.c_str());
    for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
    // Takes ownership of the headers, which is why h has no release among the lines below. The
    // response, stream and bytes each have a reference of their own to drop, since WebKit takes
    // its own.
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Serves the pages. A path with no asset fails the load with a "not found" error instead of a
// response with a 404 status, and a null path is looked up as the empty one. The content security
// policy is sent just for assets that come with one.
void on_asset_request(WebKitURISchemeRequest* req, gpointer data) {
    auto* s = static_cast<Shell*>(data);
    const char* path = webkit_uri_scheme_request_get_path(req);
    auto served = assets::serve(s->ctx.assets, path != nullptr ? path : "");
    if (!served) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(req, err);
        g_error_free(err);
        return;
    }
    std::vector<std::pair<std::string, std::string>> headers;
    if (served->csp) headers.emplace_back("Content-Security-Policy", *served->csp);
    finish(req, 200, served->content_type, served->body, headers);
}

// Takes one command from the page to the channel: answer the preflight, read the capped body, copy
// the headers, decide who is calling, then hand over. Replies carry the CORS headers, the refusals
// included, because the page and the command scheme are different origins and the page could not
// read an answer without them.
void on_ipc_request(WebKitURISchemeRequest* req, gpointer data) {
    auto* s = static_cast<Shell*>(data);
    std::vector<std::pair<std::string, std::string>> cors{
        {"Access-Control-Allow-Origin", std::string(kAssetOrigin)},
        {"Access-Control-Allow-Headers", "Content-Type, x-rec-token"},
        {"Access-Control-Allow-Methods", "POST, OPTIONS"}};
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    // The browser's preflight question carries no command, so it is answered here and does not
    // reach the channel.
    if (method != nullptr && std::string_view(method) == "OPTIONS") {
        finish(req, 204, "text/plain", {}, cors);
        return;
    }
    ipc::Request r;
    const char* path = webkit_uri_scheme_request_get_path(req);
    r.path = path != nullptr ? path : "";
    if (GInputStream* in = webkit_uri_scheme_request_get_http_body(req)) {
        // The cap depends on the command, so the path has to be read before the body. A missing
        // body stream is not an error and leaves r.body empty.
        auto body = read_command_body(in, command_body_cap(r.path));
        g_object_unref(in);
        if (!body) {
            finish(req, 413, "text/plain", wexa_base::to_bytes(body_refusal(r.path)), cors);
            return;
        }
        r.body = std::move(*body);
    }
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
        soup_message_headers_foreach(
            h,
            [](const char* name, const char* value, gpointer out) {
                std::string n(name);
                // Header names are case-insensitive and the lookup of "origin" below is exact, so
                // they are stored in lower case: "Origin" becomes "origin". When a name occurs
                // twice, the later value replaces the earlier one.
                for (char& c : n) c = static_cast<char>(g_ascii_tolower(c));
                (*static_cast<std::map<std::string, std::string>*>(out))[n] = value;
            },
            &r.headers);
    }
    // Must come before the origin check that follows, which can only lower the context to Remote
    // and would be overwritten if the order were reversed.
    r.caller = s->caller_of(webkit_uri_scheme_request_get_web_view(req));
    // A request whose page names another origin is not the application's page.
    if (auto o = r.headers.find("origin"); o != r.headers.end() && o->second != kAssetOrigin)
        r.caller.context = permissions::Context::Remote;
    // The channel may answer long after this handler has returned, so the request needs a
    // reference of its own. The reply function drops it after finishing, and so has to run once
    // for each request.
    g_object_ref(req);
    s->channel->handle(std::move(r), [req, cors](ipc::Response resp) {
        finish(req, resp.status, resp.content_type, resp.body, cors);
        g_object_unref(req);
    });
}

// ---------------------------------------------------------------------------------------------
// Built-in commands (main thread)

ipc::Reply ok(nlohmann::json j) {
    return ipc::Answer{std::move(j)};
}

// Shows a modal message box without blocking: the reply goes out from the "response" handler.
// Unknown kinds appear as information and unknown button sets as a single OK button. A missing
// title falls back to the product name.
void show_message(Shell* s, const ipc::Call& call, std::function<void(ipc::Reply)> done) {
    std::string message = call.args.value("message", "");
    std::string buttons = call.args.contains("buttons") && call.args["buttons"].is_string()
                              ? call.args["buttons"].get<std::string>()
                              : "Ok";
    std::string kind = call.args.contains("kind") && call.args["kind"].is_string()
                           ? call.args["kind"].get<std::string>()
                           : "info";
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                          : kind == "error" ? GTK_MESSAGE_ERROR
                                            : GTK_MESSAGE_INFO;
    GtkButtonsType bt = buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                        : buttons == "YesNo"  ? GTK_BUTTONS_YES_NO
                                              : GTK_BUTTONS_OK;
    // The text goes in as an argument to "%s" because GTK treats this parameter as a printf
    // format; a message such as "50% done" would otherwise be read as a format.
    GtkWidget* dlg = gtk_message_dialog_new(
        s->window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, bt,
        "%s", message.c_str());
    if (call.args.contains("title") && call.args["title"].is_string())
        gtk_window_set_title(GTK_WINDOW(dlg), call.args["title"].get<std::string>().c_str());
    else
        gtk_window_set_title(GTK_WINDOW(dlg), s->ctx.config.product_name.c_str());

    auto* pending = new std::function<void(ipc::Reply)>(std::move(done));
    // Ties the reply function to the dialog, so it is deleted together with the dialog whichever
    // way that ends.
    g_object_set_data_full(G_OBJECT(dlg), "wexa-done", pending,
                           [](gpointer d) { delete static_cast<std::function<void(ipc::Reply)>*>(d); });
    g_signal_connect(dlg, "response", callback(+[](GtkDialog* d, gint response, gpointer) {
                         auto* fn = static_cast<std::function<void(ipc::Reply)>*>(
                             g_object_get_data(G_OBJECT(d), "wexa-done"));
                         // The reply is true for OK or Yes and false for the rest: Cancel, No or
                         // closing the box. Emptying the function afterwards means a second
                         // response to the same dialog cannot reply twice.
                         if (fn != nullptr && *fn) {
                             (*fn)(ok(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
                             *fn = nullptr;
                         }
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     nullptr);
    gtk_widget_show_all(dlg);
    if (s->recorder.on()) {
        // Nobody can click in a test run: record the dialog and answer it as OK.
        s->recorder.write({{"kind", "dialog"}, {"message", message}, {"buttons", buttons}});
        // Emits "response" at once, so in a test run the reply is sent and the dialog destroyed
        // before show_message returns; dlg must not be used after this.
        gtk_dialog_response(GTK_DIALOG(dlg), bt == GTK_BUTTONS_YES_NO ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
    }
}

// The commands answered on the main thread, where they may touch widgets and the listener map
// without a lock. Each replies through done before it returns, apart from the message dialog,
// which replies when the user answers. The lambdas keep the raw shell pointer, so the table must
// not be used after the shell is gone.
std::map<std::string, ipc::Builtin> builtins(Shell* s) {
    std::map<std::string, ipc::Builtin> b;
    b["plugin:event|listen"] = [s](const ipc::Call& c, std::function<void(ipc::Reply)> done) {
        if (!c.args.contains("event") || !c.args["event"].is_string() || !c.args.contains("handler") ||
            !c.args["handler"].is_number_integer())
            return done(wexa_base::fail(std::string("invalid arguments: event and handler")));
        // The page's handler number doubles as the event id it gets back, and "unlisten" expects
        // the same number as eventId. Registering one number twice for an event leaves one entry,
        // since the ids are a set.
        auto id = c.args["handler"].get<std::int64_t>();
        s->listeners[c.args["event"].get<std::string>()].insert(id);
        done(ok(id));
    };
    b["plugin:event|unlisten"] = [s](const ipc::Call& c, std::function<void(ipc::Reply)> done) {
        if (!c.args.contains("event") || !c.args["event"].is_string() || !c.args.contains("eventId") ||
            !c.args["eventId"].is_number_integer())
            return done(wexa_base::fail(std::string("invalid arguments: event and eventId")));
        // Removing an id or event that was not registered is no error. It may leave an empty set
        // behind, which emit_text treats like no listeners.
        s->listeners[c.args["event"].get<std::string>()].erase(c.args["eventId"].get<std::int64_t>());
        done(ok(nullptr));
    };
    auto emit = [s](const ipc::Call& c, std::function<void(ipc::Reply)> done) {
        if (!c.args.contains("event") || !c.args["event"].is_string())
            return done(wexa_base::fail(std::string("invalid arguments: event")));
        // The event goes straight back to the page through the same path as the application's own
        // events. A call without a payload sends JSON null.
        s->emit_now(c.args["event"].get<std::string>(), c.args.value("payload", nlohmann::json()));
        done(ok(nullptr));
    };
    b["plugin:event|emit"] = emit;
    // There is one view to send to, so a target given with "emit_to" is not looked at and both
    // commands share one body.
    b["plugin:event|emit_to"] = emit;
    b["plugin:dialog|message"] = [s](const ipc::Call& c, std::function<void(ipc::Reply)> done) {
        show_message(s, c, std::move(done));
    };
    b["plugin:app|version"] = [](const ipc::Call&, std::function<void(ipc::Reply)> done) {
        done(ok(std::string(kVersion)));
    };
    b["plugin:app|name"] = [s](const ipc::Call&, std::function<void(ipc::Reply)> done) {
        done(ok(s->ctx.package.name));
    };
    b["plugin:app|identifier"] = [s](const ipc::Call&, std::function<void(ipc::Reply)> done) {
        done(ok(s->ctx.config.identifier));
    };
    b["plugin:window|title"] = [s](const ipc::Call&, std::function<void(ipc::Reply)> done) {
        // The window commands can be called while there is no window. They then answer with a
        // neutral value, such as an empty title, false or a size of 0 by 0, instead of an error.
        const char* t = s->window != nullptr ? gtk_window_get_title(s->window) : nullptr;
        done(ok(t != nullptr ? t : ""));
    };
    b["plugin:window|scale_factor"] = [s](const ipc::Call&, std::function<void(ipc::Reply)> done) {
        done(ok(s->handle->main_scale().value_or(1.0)));
    };
    b["plugin:window|is_focused"] = [s](const ipc::Call&, std::function<void(ipc::Reply)> done) {
        done(ok(s->window != nullptr && gtk_window_is_active(s->window)));
    };
    b["plugin:window|is_maximized"] = [s](const ipc::Call&, std::function<void(ipc::Reply)> done) {
        done(ok(s->window != nullptr && gtk_window_is_maximized(s->window)));
    };
    b["plugin:window|inner_size"] = [s](const ipc::Call&, std::function<void(ipc::Reply)> done) {
        int w = 0, h = 0;
        if (s->window != nullptr) gtk_window_get_size(s->window, &w, &h);
        done(ok({{"width", w}, {"height", h}}));
    };
    b["plugin:window|internal_toggle_maximize"] = [s](const ipc::Call&,
                                                      std::function<void(ipc::Reply)> done) {
        if (s->window != nullptr) {
            if (gtk_window_is_maximized(s->window))
                gtk_window_unmaximize(s->window);
            else
                gtk_window_maximize(s->window);
        }
        done(ok(nullptr));
    };
    return b;
}

// ---------------------------------------------------------------------------------------------
// View signals

gboolean on_permission(WebKitWebView* v, WebKitPermissionRequest* req, gpointer data) {
    auto* s = static_cast<Shell*>(data);
    PermissionKind kind = PermissionKind::Other;
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(req)) {
        auto* um = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(req);
        // Audio is tested first, so a request for microphone and camera together is decided as
        // Microphone. A user media request for neither device is taken as screen capture.
        if (webkit_user_media_permission_is_for_audio_device(um))
            kind = PermissionKind::Microphone;
        else if (webkit_user_media_permission_is_for_video_device(um))
            kind = PermissionKind::Camera;
        else
            kind = PermissionKind::DisplayCapture;
    }
    // The decision takes the kind of device, whether the view shows the application's own page at
    // this moment, and whether a call is going on. The last can change between two requests, so it
    // is read anew each time.
    bool own = s->caller_of(v).context == permissions::Context::Local;
    switch (decide_permission(kind, own, calls::IN_CALL.load())) {
        case PermissionAnswer::Allow:
            webkit_permission_request_allow(req);
            return TRUE;
        case PermissionAnswer::Deny:
            webkit_permission_request_deny(req);
            return TRUE;
        case PermissionAnswer::Default:
            break;
    }
    return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    // Decisions about responses are left to WebKit. The cast to a navigation decision below is
    // valid only for the two types let through here.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* s = static_cast<Shell*>(data);
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* raw = webkit_uri_request_get_uri(request);
    std::string uri = raw != nullptr ? raw : "";
    // No second window: the page's own links stay in the main view, and nothing else ever loads there.
    const Navigation where = navigation_for(uri);
    // FALSE lets WebKit load the page. An own page asked for in a new window does not pass this
    // test: it is ignored and logged below, because the shell makes no second window.
    if (where == Navigation::Stay && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    webkit_policy_decision_ignore(decision);
    // A web or mail address goes to the desktop only after a user's click or key press. If a
    // script starts the same navigation, it falls through to the refusal below.
    if (where == Navigation::Browser && webkit_navigation_action_is_user_gesture(action)) {
        if (s->recorder.on()) s->recorder.write({{"kind", "browser"}, {"uri", uri}});
        GError* err = nullptr;
        // A test run records the address and opens nothing. The recorder is tested first, so in a
        // test run the call is skipped and err stays null; the message is read only after the call
        // has failed and set it.
        if (!s->recorder.on() && !gtk_show_uri_on_window(s->window, uri.c_str(), GDK_CURRENT_TIME, &err)) {
            wexa_base::log::warn(kShellLog, "shell: cannot open in the browser: {}", err->message);
            g_error_free(err);
        }
        return TRUE;
    }
    wexa_base::log::warn(kShellLog, "shell: navigation refused: {}", uri);
    return TRUE;
}

// Tells a drag of files or links from other drags, such as selected text, which the handlers leave
// to the view by returning FALSE.
bool offers_uris(GdkDragContext* ctx) {
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* l = gdk_drag_context_list_targets(ctx); l != nullptr; l = l->next)
        if (GDK_POINTER_TO_ATOM(l->data) == uri_list) return true;
    return false;
}

gboolean on_drag_motion(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
    if (!offers_uris(ctx)) return FALSE;
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    // The view has drag handling of its own. Stopping the emission keeps it from running after
    // this handler and replacing the copy status just set.
    g_signal_stop_emission_by_name(w, "drag-motion");
    return TRUE;
}

// Second step of a drop. It marks the drop as pending and asks the source for its URI list; the
// paths are not known here and arrive in on_drag_data.
gboolean on_drag_drop(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
    if (!offers_uris(ctx)) return FALSE;
    static_cast<Shell*>(data)->drop_pending = true;
    gtk_drag_get_data(w, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    g_signal_stop_emission_by_name(w, "drag-drop");
    return TRUE;
}

void on_drag_data(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* sel, guint, guint time,
                  gpointer data) {
    auto* s = static_cast<Shell*>(data);
    // Data that no accepted drop asked for is left to the view's own handler. Clearing the flag
    // next makes one drop count once.
    if (!s->drop_pending) return;
    s->drop_pending = false;
    std::vector<std::string> uris;
    // Null when the selection holds no URIs; the list of paths then stays empty and the drag is
    // finished as failed.
    if (gchar** list = gtk_selection_data_get_uris(sel)) {
        for (gchar** u = list; *u != nullptr; ++u) uris.emplace_back(*u);
        g_strfreev(list);
    }
    auto paths = dropped_paths(uris);
    // Success is reported only if at least one local path came out. The delete argument is FALSE
    // because the files are copied, so the source must keep them.
    gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
    g_signal_stop_emission_by_name(w, "drag-data-received");
    // GTK hands logical coordinates; the take-in divides physical ones by the main window's scale.
    double scale = static_cast<double>(gtk_widget_get_scale_factor(w));
    // With a scale of 2 a drop at widget point (10, 20) is passed on as (20, 40).
    if (!paths.empty()) on_drop(s->handle, s->hooks, std::move(paths), {x * scale, y * scale});
}

// Test runs only: a drop of `uris` at widget point (x, y) through the view's own drag handlers, as
// GTK delivers it once the drop is accepted. No desktop drag reaches a test display, so the
// selection comes from a private in-process selection and the context is a bare X11 one.
void synthetic_drop(Shell* s, std::vector<std::string> uris, int x, int y) {
    if (s->view == nullptr) return;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(s->view));
    // Compared by type name because the X11 header is not included. The bare drag context made
    // below belongs to the X11 backend, so other displays stop here.
    if (std::string_view(G_OBJECT_TYPE_NAME(display)) != "GdkX11Display") {
        wexa_base::log::warn(kShellLog, "shell: test drop needs an X11 display");
        return;
    }
    GtkClipboard* cb =
        gtk_clipboard_get_for_display(display, gdk_atom_intern_static_string("WEXA_TEST_DROP"));
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    // The clipboard callbacks outlive this scope's variables, so the list moves to the heap. The
    // clear callback deletes it, which gtk_clipboard_clear triggers below.
    auto* owned = new std::vector<std::string>(std::move(uris));
    gtk_clipboard_set_with_data(
        cb, &target, 1,
        +[](GtkClipboard*, GtkSelectionData* sel, guint, gpointer d) {
            auto* list = static_cast<std::vector<std::string>*>(d);
            std::vector<gchar*> ptrs;
            // Pointers into the strings, ended by the null entry GTK expects. They are valid only
            // during this callback, which is enough because the selection takes copies.
            for (auto& u : *list) ptrs.push_back(u.data());
            ptrs.push_back(nullptr);
            gtk_selection_data_set_uris(sel, ptrs.data());
        },
        +[](GtkClipboard*, gpointer d) { delete static_cast<std::vector<std::string>*>(d); }, owned);
    // Runs the main loop until the data is there, so other events can be handled before it
    // returns. The result is a copy, which is why the clipboard can be cleared before it is used.
    GtkSelectionData* sel =
        gtk_clipboard_wait_for_contents(cb, gdk_atom_intern_static_string("text/uri-list"));
    gtk_clipboard_clear(cb);
    if (sel == nullptr) {
        wexa_base::log::warn(kShellLog, "shell: test drop: no selection data");
        return;
    }
    auto* ctx = GDK_DRAG_CONTEXT(g_object_new(gdk_x11_drag_context_get_type(), nullptr));
    s->drop_pending = true;  // what the accepted "drag-drop" leaves behind
    g_signal_emit_by_name(s->view, "drag-data-received", ctx, x, y, sel, 0U,
                          static_cast<guint>(GDK_CURRENT_TIME));
    g_object_unref(ctx);
    gtk_selection_data_free(sel);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
    // A new page subscribes anew.
    auto* s = static_cast<Shell*>(data);
    // Cleared on commit, before the new document's scripts register their handlers; clearing when
    // the load finishes would throw those away. Events sent in between find no listener and are
    // dropped.
    if (ev == WEBKIT_LOAD_COMMITTED) s->listeners.clear();
    if (ev == WEBKIT_LOAD_FINISHED && s->recorder.on() && !s->screenshot_taken) {
        // The first screen as the user sees it, for the test run (the driver cannot take it here).
        s->screenshot_taken = true;
        webkit_web_view_get_snapshot(
            s->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            +[](GObject* o, GAsyncResult* r, gpointer d) {
                auto* sh = static_cast<Shell*>(d);
                GError* e = nullptr;
                cairo_surface_t* surf = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(o), r, &e);
                // test_record has a value here because a snapshot is requested only while the
                // recorder is on. The picture lies next to the record file, with ".png" added to
                // its full name.
                std::string path = *sh->opts.test_record + ".png";
                bool ok =
                    surf != nullptr && cairo_surface_write_to_png(surf, path.c_str()) == CAIRO_STATUS_SUCCESS;
                sh->recorder.write({{"kind", "screenshot"},
                                    {"ok", ok},
                                    {"path", path},
                                    {"error", e != nullptr ? e->message : ""}});
                if (surf != nullptr) cairo_surface_destroy(surf);
                if (e != nullptr) g_error_free(e);
            },
            s);
    }
}

// Hands the automation session the existing main view, so a test drives the real window. WebKit
// accepts it because create_window built the view as controlled by automation under the same
// option.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Shell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* s = static_cast<Shell*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, s->ctx.package.name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(s->ctx.package.version.major),
                                        static_cast<guint64>(s->ctx.package.version.minor),
                                        static_cast<guint64>(s->ctx.package.version.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", callback(on_create_web_view), s);
}

// ---------------------------------------------------------------------------------------------
// Window

void record_window(Shell* s) {
    if (!s->recorder.on() || s->window == nullptr) return;
    const auto& cfg = s->ctx.config.windows.front();
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(s->window, &w, &h);
    gtk_window_get_position(s->window, &x, &y);
    GdkRectangle area{0, 0, 0, 0};
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(s->window))) {
        GdkDisplay* d = gdk_window_get_display(gw);
        if (GdkMonitor* m = gdk_display_get_monitor_at_window(d, gw)) gdk_monitor_get_geometry(m, &area);
    }
    GdkRGBA bg{};
    webkit_web_view_get_background_color(s->view, &bg);
    GdkWindowTypeHint hint = gtk_window_get_type_hint(s->window);
    s->recorder.write({{"kind", "window"},
                       {"title", gtk_window_get_title(s->window)},
                       {"width", w},
                       {"height", h},
                       {"x", x},
                       {"y", y},
                       {"screen", {area.width, area.height}},
                       {"min", {cfg.min_width, cfg.min_height}},
                       {"resizable", static_cast<bool>(gtk_window_get_resizable(s->window))},
                       {"decorated", static_cast<bool>(gtk_window_get_decorated(s->window))},
                       {"maximizable", hint == GDK_WINDOW_TYPE_HINT_NORMAL},
                       {"background", {bg.red, bg.green, bg.blue, bg.alpha}}});
}

// Builds the window once, in an order that matters: the URI schemes, scripts and settings come
// before the view, and the view's signals before the first page is loaded. The configuration must
// hold at least one window, since the first entry is read without a check.
void create_window(Shell* s) {
    const auto& cfg = s->ctx.config.windows.front();

    // The default icon for every window that sets none.
    const auto& icon = s->ctx.default_icon;
    GBytes* px = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    // The icon is RGBA with 8 bits a channel, so a row takes four bytes for each pixel: 32 pixels
    // wide means 128 bytes. The buffer must hold height times that many bytes.
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(px, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(px);

    GtkCssProvider* css = gtk_css_provider_new();
    // The rule names the "wexa-main" class, which the window gets below; dialogs made by GTK keep
    // the theme's background.
    gtk_css_provider_load_from_data(css, "window.wexa-main { background-color: #000000; }", -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    GtkWidget* win = gtk_application_window_new(s->app);
    s->window = GTK_WINDOW(win);
    gtk_style_context_add_class(gtk_widget_get_style_context(win), "wexa-main");
    gtk_window_set_title(s->window, cfg.title.c_str());
    gtk_window_set_default_size(s->window, cfg.width, cfg.height);
    GdkGeometry geom{};
    geom.min_width = cfg.min_width;
    geom.min_height = cfg.min_height;
    gtk_window_set_geometry_hints(s->window, nullptr, &geom, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(s->window, cfg.centered ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    gtk_window_set_resizable(s->window, cfg.resizable);
    gtk_window_set_decorated(s->window, cfg.decorations);
    gtk_window_set_deletable(s->window, cfg.closable);
    // Clearing both pointers here is what makes the null tests in the rest of the shell work,
    // since events and commands can still arrive after the window has gone.
    g_signal_connect(win, "destroy", callback(+[](GtkWidget*, gpointer d) {
                         auto* sh = static_cast<Shell*>(d);
                         sh->window = nullptr;
                         sh->view = nullptr;
                     }),
                     s);

    s->web = webkit_web_context_get_default();
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(s->web);
    // Both schemes count as secure, so the pages get the features browsers keep for secure
    // contexts and may reach the command scheme without it being blocked as mixed content. The
    // command scheme also has to allow CORS, because the page calls it from another origin.
    webkit_security_manager_register_uri_scheme_as_secure(sm, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(ipc::kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(ipc::kScheme).c_str());
    webkit_web_context_register_uri_scheme(s->web, kAssetScheme, on_asset_request, s, nullptr);
    webkit_web_context_register_uri_scheme(s->web, std::string(ipc::kScheme).c_str(), on_ipc_request, s,
                                           nullptr);
    if (s->opts.automation) {
        webkit_web_context_set_automation_allowed(s->web, TRUE);
        g_signal_connect(s->web, "automation-started", callback(on_automation_started), s);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // The API scripts go only into the application's own pages.
    static const std::string own_pages = std::string(kAssetOrigin) + "/*";
    // Null-terminated, as WebKit expects. The entry points into own_pages, which is static as well
    // and therefore keeps its text for as long as this array exists.
    static const char* const allow[] = {own_pages.c_str(), nullptr};
    auto inject = [ucm](const std::string& src) {
        // Injected at document start, so the API is in place before any script of the page runs,
        // and in the top frame only, so embedded frames do not get it.
        WebKitUserScript* us =
            webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(ucm, us);
        webkit_user_script_unref(us);
    };
    for (const auto& src : s->ctx.api_scripts) inject(src);
    // Added after the API scripts, so they are set up before the prototypes are frozen.
    if (s->ctx.config.security.freeze_prototype) inject(freeze_script());

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_webrtc(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Gives test runs WebKit's mock microphone and camera, so they do not depend on real devices.
    if (s->recorder.on()) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);

    s->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s->web, "user-content-manager", ucm, "settings",
                     settings, "is-controlled-by-automation", s->opts.automation ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    g_object_unref(settings);
    const auto& c = cfg.background;
    // WebKit takes each channel from 0 to 1 and the configuration has 0 to 255: 51 becomes 0.2 and
    // 255 becomes 1.0. Dividing by 255.0 avoids integer division.
    GdkRGBA bg{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(s->view, &bg);

    g_signal_connect(s->view, "permission-request", callback(on_permission), s);
    g_signal_connect(s->view, "decide-policy", callback(on_decide_policy), s);
    g_signal_connect(s->view, "load-changed", callback(on_load_changed), s);
    if (cfg.drag_drop) {
        g_signal_connect(s->view, "drag-motion", callback(on_drag_motion), s);
        g_signal_connect(s->view, "drag-drop", callback(on_drag_drop), s);
        g_signal_connect(s->view, "drag-data-received", callback(on_drag_data), s);
    }

    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(s->view));
    gtk_widget_show_all(win);
    gtk_window_present(s->window);
    // Loaded last, so even the first navigation passes on_decide_policy and its load events reach
    // on_load_changed.
    webkit_web_view_load_uri(s->view, kStartUrl);
    if (s->recorder.on())
        g_signal_connect(win, "map-event", callback(+[](GtkWidget* w, GdkEvent*, gpointer d) -> gboolean {
                             // A test display has no window manager to hand out the focus.
                             if (GdkWindow* gw = gtk_widget_get_window(w))
                                 gdk_window_focus(gw, GDK_CURRENT_TIME);
                             record_window(static_cast<Shell*>(d));
                             return FALSE;
                         }),
                         s);
}

std::vector<std::string> args_of(GApplicationCommandLine* cl) {
    int argc = 0;
    // The array is a copy owned by the caller, so it is freed once the strings have been taken
    // over.
    gchar** argv = g_application_command_line_get_arguments(cl, &argc);
    std::vector<std::string> out;
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    g_strfreev(argv);
    return out;
}

// Called in the first process for its own start and again for each later start of the program,
// which GApplication forwards here. Only a local call with no window yet builds one; the others
// hand their arguments and working directory to the running application.
int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer data) {
    auto* s = static_cast<Shell*>(data);
    auto args = args_of(cl);
    if (s->window == nullptr && !g_application_command_line_get_is_remote(cl)) {
        create_window(s);
        // Runs after create_window, so the handle already has a window to work on. It gets the
        // arguments kept by parse_options.
        setup(s->handle, s->hooks, s->opts.args);
        return 0;
    }
    // Stays empty when the window has been destroyed, which tells hand_over that there is no
    // window to bring forward.
    std::optional<MainWindowOps> ops;
    if (s->window != nullptr) {
        GtkWindow* w = s->window;
        Recorder* rec = &s->recorder;
        // Shared by the three functions so that the last can record the steps that ran and their
        // order. They hold the bare window pointer and are meant for use during this call.
        auto steps = std::make_shared<std::vector<std::string>>();
        ops = MainWindowOps{[w, steps] {
                                gtk_window_deiconify(w);
                                steps->push_back("unminimize");
                            },
                            [w, steps] {
                                gtk_widget_show(GTK_WIDGET(w));
                                steps->push_back("show");
                            },
                            [w, steps, rec] {
                                gtk_window_present(w);
                                steps->push_back("focus");
                                rec->write({{"kind", "present"}, {"steps", *steps}});
                            }};
    }
    const gchar* cwd = g_application_command_line_get_cwd(cl);
    hand_over(s->handle, s->hooks, ops, args, cwd != nullptr ? cwd : "");
    return 0;
}

// Test runs only: the channel's test commands, plus "test_drop" {uris, x, y}, a synthetic drop on
// the main view, and "test_raise", what a ringing call does to the main window.
ipc::Handler test_commands(Shell* s) {
    ipc::Handler stub = ipc::stub_dispatcher(s->handle);
    return [s, stub](const ipc::Call& call) -> ipc::Reply {
        if (call.name == "test_raise") {
            s->handle->raise_main();
            return ipc::Answer{nlohmann::json(true)};
        }
        // Names other than the two handled here go to the channel's own test dispatcher.
        if (call.name != "test_drop") return stub(call);
        const auto& a = call.args;
        if (!a.is_object() || !a.contains("uris") || !a["uris"].is_array() || !a.contains("x") ||
            !a["x"].is_number_integer() || !a.contains("y") || !a["y"].is_number_integer())
            return wexa_base::fail(std::string("invalid arguments: uris, x and y"));
        std::vector<std::string> uris;
        for (const auto& u : a["uris"])
            if (u.is_string()) uris.push_back(u.get<std::string>());
        int x = a["x"].get<int>();
        int y = a["y"].get<int>();
        // Handlers can run on a worker, while the drop needs GTK, so it is posted. The answer
        // below says that the drop was queued; it may not have been delivered yet.
        post_main([s, uris = std::move(uris), x, y]() mutable { synthetic_drop(s, std::move(uris), x, y); });
        return ipc::Answer{nlohmann::json(true)};
    };
}

// For start-up errors with nothing left to run on. _Exit skips destructors and exit handlers and
// does not flush streams, hence the flush before it.
[[noreturn]] void fatal(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace

namespace {

constexpr std::string_view kStageBytes = "attachment_stage_bytes";
// The base64 of the largest paste and what its JSON call adds: the name, the type and the keys.
constexpr std::size_t kStageBodyCap = (rich::kMaxPasted + 2) / 3 * 4 + 65536;

// The command a channel path names, decoded as the channel decodes it.
std::string command_of(std::string_view path) {
    // Takes off one leading slash. Decoding matters because the cap is chosen by this name:
    // "/attachment_stage%5Fbytes" is the same command as the plain spelling and must get the same
    // cap.
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return assets::percent_decode(path);
}

}  // namespace

std::size_t command_body_cap(std::string_view command) {
    // The larger cap covers a paste as base64, which turns each started group of three bytes into
    // four characters: 10 bytes give (10 + 2) / 3 * 4 = 16. Rounding up matters, because rounding
    // down would refuse a paste of exactly the largest size.
    return command_of(command) == kStageBytes ? kStageBodyCap : kMaxCommandBody;
}

std::string_view body_refusal(std::string_view command) {
    // Chosen by the same test as the cap, so the message fits the limit that was applied.
    // read_command_body does not tell too large from unreadable, so both cases get this text.
    return command_of(command) == kStageBytes ? rich::kPasteTooLarge
                                              : std::string_view("command body too large or unreadable");
}

// The body may carry a password: every buffer it passes through is wiped, the ones a growing
// buffer leaves behind included.
std::optional<wexa_base::Bytes> read_command_body(void* stream, std::size_t cap) {
    auto* in = static_cast<GInputStream*>(stream);
    std::vector<std::uint8_t, wexa_crypto::WipingAllocator<std::uint8_t>> read;
    std::array<std::uint8_t, 16384> buf{};
    bool ok = true;
    for (;;) {
        // Asks for up to one byte more than the cap allows, which is how too long a body is
        // noticed without reading the rest. With a cap of 10 and 10 bytes read, room is 1: if a
        // byte arrives the body is refused, and if the stream ends the 10 bytes are accepted.
        const std::size_t room = cap - std::min(cap, read.size()) + 1;
        gssize n = g_input_stream_read(in, buf.data(), std::min(buf.size(), room), nullptr, nullptr);
        if (n == 0) break;
        // A read error and a body over the cap end alike, and what was read so far is not
        // returned. Testing n < 0 first keeps a negative count from being cast to a huge size.
        if (n < 0 || read.size() + static_cast<std::size_t>(n) > cap) {
            ok = false;
            break;
        }
        read.insert(read.end(), buf.data(), buf.data() + n);
    }
    // Placed before the return on failure, so a refused body is wiped from the buffer as well.
    wexa_crypto::wipe(buf);
    if (!ok) return std::nullopt;
    return wexa_base::Bytes(read.begin(), read.end());
}

// Splits the command line into the shell's own flags and the arguments passed on in args. The
// flags are taken out whether or not they take effect, and they take effect only when a test
// record path is set. Arguments are collected first and judged at the end.
Options parse_options(std::span<const std::string> argv, const char* test_record_env) {
    Options o;
    // A variable that is set but empty counts as not set.
    if (test_record_env != nullptr && *test_record_env != '\0') o.test_record = test_record_env;
    bool wants_automation = false, wants_test_sources = false;
    std::optional<std::chrono::milliseconds> wants_gone;
    constexpr std::string_view gone_flag = "--call-window-gone-ms=";
    for (std::size_t i = 0; i < argv.size(); ++i) {
        // The program name at index 0 is kept even if it should look like a flag, because run
        // counts on it as the first argument.
        if (i > 0 && argv[i] == "--automation") {
            wants_automation = true;
            continue;
        }
        if (i > 0 && argv[i] == "--note-test-sources") {
            wants_test_sources = true;
            continue;
        }
        if (i > 0 && argv[i].starts_with(gone_flag)) {
            const std::string_view v = std::string_view(argv[i]).substr(gone_flag.size());
            std::uint32_t ms = 0;
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
            // The whole value has to be a number above zero that fits 32 bits: "250" gives 250 ms,
            // while "", "0", "12x" and a number that overflows are ignored. When the flag is
            // repeated, the last valid value counts.
            if (ec == std::errc() && end == v.data() + v.size() && ms > 0)
                wants_gone = std::chrono::milliseconds(ms);
            continue;
        }
        o.args.push_back(argv[i]);
    }
    o.automation = wants_automation && o.test_record.has_value();
    o.note_test_sources = wants_test_sources && o.test_record.has_value();
    if (o.test_record) o.call_window_gone = wants_gone;
    return o;
}

std::vector<std::string> dropped_paths(std::span<const std::string> uris) {
    std::vector<std::string> paths;
    for (const auto& u : uris) {
        if (gchar* file = g_filename_from_uri(u.c_str(), nullptr, nullptr)) {
            paths.emplace_back(file);
            g_free(file);
        }
    }
    return paths;
}

bool own_origin(std::string_view uri) {
    return uri.size() > kAssetOrigin.size() && uri.substr(0, kAssetOrigin.size()) == kAssetOrigin &&
           uri[kAssetOrigin.size()] == '/';
}

Navigation navigation_for(std::string_view uri) {
    if (own_origin(uri) || uri == "about:blank" || uri == "about:srcdoc") return Navigation::Stay;
    std::string scheme;
    // Schemes are case-insensitive, so "HTTPS" has to match "https". Without a colon, substr
    // returns the whole text; the find below then keeps a bare word such as "mailto" from passing
    // for a scheme.
    for (char c : uri.substr(0, uri.find(':'))) scheme += static_cast<char>(g_ascii_tolower(c));
    if (uri.find(':') != std::string_view::npos &&
        (scheme == "https" || scheme == "http" || scheme == "mailto"))
        return Navigation::Browser;
    // The default is refusal, so file, data and script addresses and schemes not named above load
    // nowhere.
    return Navigation::Refuse;
}

bool navigation_allowed(std::string_view uri) {
    return navigation_for(uri) == Navigation::Stay;
}

// Sets the process up, runs the main loop and takes it down again. Signal handlers and commands
// get the raw shell pointer, so the shell is created before the first of them and freed after the
// loop has ended and the handle is closed.
int run(int argc, char** argv) {
    // --help and --version answer without a display or a data directory.
    if (auto info = info_text(std::vector<std::string>(argv, argv + argc))) {
        std::fputs(info->c_str(), stdout);
        return 0;
    }
    // The window's class (WM_CLASS) is the installed desktop entry's StartupWMClass, whatever the
    // program file is called.
    g_set_prgname("wexa");
    wexa_base::rt::install_test_clock(std::getenv(wexa_base::rt::kTestClockVar));
    setup_logging();
    // Held until the process ends (see post_main).
    g_main_context_acquire(nullptr);
    std::vector<std::string> all(argv, argv + argc);
    Options opts = parse_options(all, std::getenv(kTestRecordVar));
    if (!opts.automation && all.size() > opts.args.size())
        wexa_base::log::warn(kShellLog, "shell: --automation ignored outside a test run");

    Context ctx = generated::inner_or_exit(assets::embedded());

    auto shell = std::make_unique<Shell>(std::move(ctx), std::move(opts));
    Shell* s = shell.get();
    s->handle = std::make_shared<ShellHandle>(s);
    s->hooks = default_hooks();
    if (s->recorder.on()) {
        // Keeps the original take-in and wraps it, so a test run records what came in and then
        // handles it as usual. A missing position is recorded as null.
        auto take = s->hooks.take;
        s->hooks.take = [s, take](const App& app, std::vector<std::string> paths, std::string source,
                                  std::optional<Position> pos) {
            nlohmann::json p = pos ? nlohmann::json{pos->x, pos->y} : nlohmann::json();
            s->recorder.write({{"kind", "take"}, {"paths", paths}, {"source", source}, {"position", p}});
            take(app, std::move(paths), std::move(source), pos);
        };
    }
#ifndef WEXA_APP_WITHOUT_CLIENT
    // Task commands may still run after the shell is gone, so the table's bodies live as long as the process.
    static commands::Dispatcher* dispatcher = nullptr;
    // Made before the handler that refers to it and not deleted, like the state below, which the
    // attached bodies need for as long as the dispatcher can run them.
    dispatcher = new commands::Dispatcher(wexa_base::rt::jobs());
    attach_local_bodies(*dispatcher);
    static AppState* state = nullptr;
    state = new AppState;
    // The bodies get the handle, not the shell, so one that finishes late meets a closed handle
    // instead of freed memory.
    attach_commands(*dispatcher, *state, process_session_env(s->handle));
    recorder::recorder().options.test_sources = s->opts.note_test_sources;
    if (s->opts.call_window_gone) call_window::set_window_gone(*s->opts.call_window_gone);
    s->hooks.push_init = [](const App& app) { push::init(app, *state); };
    sync::watch_network(*state, g_network_monitor_get_default());
    // Test runs keep the channel's own test command for names the table does not know.
    ipc::Handler fallback = s->recorder.on() ? test_commands(s) : ipc::Handler{};
    ipc::AsyncHandler commands_handler = ipc::from_dispatcher(*dispatcher, std::move(fallback));
    // Commands under way count as background work that the exit waits for.
    commands_handler = [handler = std::move(commands_handler)](ipc::Call call,
                                                               std::function<void(ipc::Reply)> respond) {
        // The token goes into the reply function, so a command counts as running until that
        // function has been destroyed, not just until the handler returns. That is what lets
        // end_session wait for commands that answer later from another thread.
        auto running = std::make_shared<Tasks::Running>(state->tasks.start());
        handler(std::move(call),
                [running, respond = std::move(respond)](ipc::Reply r) { respond(std::move(r)); });
    };
#else
    ipc::AsyncHandler commands_handler =
        ipc::on_job_pool(s->recorder.on() ? test_commands(s) : ipc::stub_dispatcher(s->handle));
#endif
    // Built after the handler it takes over and before the loop, since the first page may send
    // commands at once. post_main gives the channel its way back to the main thread, which a reply
    // needs because finish calls WebKit.
    s->channel = std::make_unique<ipc::Channel>(s->ctx.permissions, std::move(commands_handler), builtins(s),
                                                post_main);

    s->app = gtk_application_new(s->ctx.config.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    if (s->app == nullptr) fatal("error while building WEXA: cannot create the application");
    g_signal_connect(s->app, "command-line", callback(on_command_line), s);
    // An update may ask to quit from a worker, so the call is moved to the main loop. The null
    // test covers a quit that arrives after the application object was released.
    updates::set_quit([s] {
        g_main_context_invoke(
            nullptr,
            +[](gpointer d) -> gboolean {
                auto* sh = static_cast<Shell*>(d);
                if (sh->app != nullptr) g_application_quit(G_APPLICATION(sh->app));
                return G_SOURCE_REMOVE;
            },
            s);
    });
    g_signal_connect(s->app, "shutdown", callback(+[](GApplication*, gpointer d) {
                         auto* sh = static_cast<Shell*>(d);
                         // Runs while the handle is still open, because the exit hook is given it
                         // to work with; closing comes second.
                         sh->hooks.install_on_exit(sh->handle);
                         sh->handle->close();
                     }),
                     s);

    // GApplication wants a C array ending in null. The entries point into opts.args, which must
    // not change while the application runs, and the final null is left out of the count.
    std::vector<char*> cargv;
    for (auto& a : s->opts.args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int status = g_application_run(G_APPLICATION(s->app), static_cast<int>(cargv.size() - 1), cargv.data());
    g_object_unref(s->app);
    s->app = nullptr;
    // Needed even though "shutdown" closes the handle too: that signal is not emitted in a process
    // that only passed its command line to one already running. Closing twice does no harm.
    s->handle->close();
    // Stays true in a build without the client, which has no session to end, so such a build
    // returns normally below.
    bool finished = true;
#ifndef WEXA_APP_WITHOUT_CLIENT
    finished = end_session(*state, kExitBound);
#endif
    // The stored function holds the raw shell pointer, so it is taken out before the shell is
    // freed. The restart that follows gets the arguments without the program name, and an empty
    // list is checked for before stepping past the first entry.
    updates::set_quit({});
    // An installed update: the new copy starts in this process's place. Every change was saved when
    // it was made; a step still under way ends here as it would with the exit below.
    updates::restart_if_requested(
        {s->opts.args.begin() + (s->opts.args.empty() ? 0 : 1), s->opts.args.end()});
    // Commands still running post to a main loop that no longer runs, so nothing reaches the shell.
    shell.reset();
    if (!finished) {
        // A long poll or a command still waits on the network; the state is saved, so the process
        // ends without joining the workers, which would keep it for up to a minute.
        wexa_base::log::info(kShellLog, "shell: background work still under way at exit; leaving it");
        // _Exit does not write out buffered streams, so whatever was logged or printed is flushed
        // first.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

}  // namespace wexa_app_lib
