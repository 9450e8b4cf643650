/*
 * Attaches the commands for updates, push registration and text sharing. The update commands go
 * through with_engine, which fetches the managed engine on each call and fails with a fixed text
 * while none has been handed over. Registering and unregistering push work on the signed-in
 * client, while the remaining commands call the push and rich functions directly.
 */
#include "app/src/updates/bodies.hpp"

#include "app/src/messaging/rich.hpp"
#include "app/src/push/push.hpp"
#include "app/src/state/app_state.hpp"
#include "app/src/updates/updates.hpp"
#include "app/src/webview/utf8.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/utf8.hpp"

namespace wexa_app_lib::updates {
namespace {

using commands::Answer;
using commands::Args;
using BodyResult = wexa_base::Result<Answer, std::string>;

// Like the shell's refusal of a command whose managed value was never handed over.
constexpr std::string_view kNotManaged = "state not managed for field `updates` on command";

// `s` must hold an error, because it is read without a test.
BodyResult refused(wexa_base::Status s) {
    return wexa_base::fail(std::move(s).error());
}

// The lambda stores `name` as a view, so its characters must live as long as the dispatcher; the
// string literals passed below do. The engine is looked up when the command runs and not when it
// is attached, so commands may be attached before manage() is called.
template <class F>
void with_engine(commands::Dispatcher& d, std::string_view name, F body) {
    d.attach(name, [body, name](const Args&) -> BodyResult {
        auto u = managed();
        if (!u) return wexa_base::fail(std::string(kNotManaged) + " " + std::string(name));
        return body(*u);
    });
}

}  // namespace

void attach_bodies(commands::Dispatcher& d, AppState& state, App app) {
    with_engine(d, "update_status",
                [](Updates& u) -> BodyResult { return Answer::of_json(u.status().json()); });
    with_engine(d, "update_check",
                [app](Updates& u) -> BodyResult { return Answer::of_json(u.check(app).json()); });
    with_engine(d, "update_apply", [app](Updates& u) -> BodyResult {
        // The answer after a successful install is the engine's status read afterwards, not the
        // install's own result.
        auto r = u.install(app, true);
        if (!r) return refused(std::move(r));
        return Answer::of_json(u.status().json());
    });
    with_engine(d, "update_later",
                [app](Updates& u) -> BodyResult { return Answer::of_json(u.later(app).json()); });

    AppState* st = &state;
    d.attach("push_status", [](const Args&) -> BodyResult { return Answer::of_json(push::status().json()); });
    d.attach("push_select",
             [](const Args& a) -> BodyResult { return refused(push::select(a.text("mode"))); });
    d.attach("push_notifications",
             [](const Args& a) -> BodyResult { return refused(push::notifications(a.text("action"))); });
    d.attach("register_push", [st](const Args& a) -> BodyResult {
        const std::string& provider = a.text("provider");
        // Checked before the client is asked for. The match is exact, so "FCM" is refused.
        if (provider != "fcm" && provider != "unifiedpush")
            return wexa_base::fail(std::string("unknown push provider"));
        auto c = client(*st);
        if (!c) return wexa_base::fail(std::move(c).error());
        // The target is trimmed, so blanks around a pasted value do not reach the client.
        auto r = c->register_push(provider, utf8::trim(a.text("target")));
        if (!r) return wexa_base::fail(e(r.error()));
        return Answer::null();
    });
    d.attach("unregister_push", [st](const Args&) -> BodyResult {
        auto c = client(*st);
        if (!c) return wexa_base::fail(std::move(c).error());
        auto r = c->unregister_push();
        if (!r) return wexa_base::fail(e(r.error()));
        // Reached only once the client call has succeeded; after a failure the local registration
        // is kept, so the command can be repeated.
        push::forget_registration();
        return Answer::null();
    });
    d.attach("text_share", [](const Args& a) -> BodyResult {
        // The two words are themselves valid JSON, so the page receives a boolean and not a
        // string.
        return Answer::of_json(rich::text_share(a.text("text")) ? "true" : "false");
    });
}

}  // namespace wexa_app_lib::updates
