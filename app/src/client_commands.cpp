#include "app/src/client_commands.hpp"

#include <utility>

#include "app/src/rich.hpp"
#include "app/src/sync_driver.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/conversations/messages_json.hpp"
#include "wexa-client/src/messaging/not_sent.hpp"
#include "wexa-client/src/messaging/send.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"

namespace wexa_app_lib {
namespace {

using commands::Answer;
using commands::Args;
using BodyResult = wexa_base::Result<Answer, std::string>;
using wexa_client::Client;

template <class T>
BodyResult json_of(const T& value) {
    return Answer::of_json(wexa_base::json::write(value));
}

BodyResult done(const wexa_client::Status& s) {
    if (!s) return wexa_base::fail(e(s.error()));
    return Answer::null();
}

template <class T>
BodyResult answer(const wexa_client::Result<T>& r) {
    if (!r) return wexa_base::fail(e(r.error()));
    return json_of(*r);
}

// A body that runs on a copy of the signed-in client; "not signed in" without one.
template <class F>
void on_client(commands::Dispatcher& d, AppState& state, std::string_view name, F body) {
    AppState* st = &state;
    d.attach(name, [st, body](const Args& a) -> BodyResult {
        auto c = client(*st);
        if (!c) return wexa_base::fail(std::move(c).error());
        return body(*c, a);
    });
}

// The same for a body that sends a request to the home: its success is news for a sync loop that
// found the home unreachable.
template <class F>
void on_home(commands::Dispatcher& d, AppState& state, const App& app, std::string_view name, F body) {
    AppState* st = &state;
    on_client(d, state, name, [st, app, body](const Client& c, const Args& a) -> BodyResult {
        auto r = body(c, a);
        if (r) sync::home_reached(app, *st);
        return r;
    });
}

// The alerts the command raised, to the page at once; without a window they wait for the round.
template <class T>
T emitting(const App& app, const Client& c, T result) {
    if (!app) return result;
    auto events = std::exchange(c.lock()->pending_events, {});
    if (!events.empty())
        app->emit_json(sync::kEventsEvent, wexa_base::json::write(rich::scrub(std::move(events))));
    return result;
}

// The outbox as the page lists it: each item's view and "failed", true for a text refused for good,
// which the page shows as not sent with no retry.
BodyResult outbox_rows(const Client& c) {
    wexa_base::json::Value::Array rows;
    auto inner = c.lock();
    for (const auto& item : inner->rich.outbox) {
        auto row = wexa_base::json::to_value(wexa_client::outbox::view_of(item));
        row.as_object().push_back({"failed", wexa_client::outbox::not_sent(item)});
        rows.push_back(std::move(row));
    }
    return Answer::of_json(wexa_base::json::write(wexa_base::json::Value(std::move(rows))));
}

}  // namespace

void attach_client_commands(commands::Dispatcher& d, AppState& state, App app) {
    // Sending and the outbox.
    on_home(d, state, app, "send_message", [app](const Client& c, const Args& a) {
        return emitting(
            app, c, answer(c.send_message(a.text("conversation"), a.text("text"), a.opt_text("replyTo"))));
    });
    on_home(d, state, app, "send_text", [app](const Client& c, const Args& a) {
        return emitting(app, c, answer(c.send_text(a.text("conversation"), a.text("text"))));
    });
    on_home(d, state, app, "send_rich", [app](const Client& c, const Args& a) {
        wexa_client::workspace::Outgoing out;
        out.text = a.text("text");
        out.mentions = a.texts("mentions");
        out.reply_to = a.opt_text("replyTo");
        out.thread = a.opt_text("thread");
        return emitting(app, c, answer(c.send_rich(a.text("conversation"), std::move(out))));
    });
    on_client(d, state, "outbox_list", [](const Client& c, const Args&) { return outbox_rows(c); });
    // False: the retry failed for now and the item stays queued.
    on_client(d, state, "outbox_retry", [st = &state, app](const Client& c, const Args& a) {
        auto r = c.outbox_retry(a.text("id"));
        if (r && *r) sync::home_reached(app, *st);
        return emitting(app, c, answer(r));
    });
    on_client(d, state, "outbox_discard",
              [](const Client& c, const Args& a) { return done(c.outbox_discard(a.text("id"))); });

    // Conversations and safety numbers.
    on_client(d, state, "conversations",
              [](const Client& c, const Args&) { return json_of(c.conversations()); });
    on_client(d, state, "messages", [](const Client& c, const Args& a) -> BodyResult {
        return Answer::of_json(wexa_client::messages_json(c, a.text("conversation")));
    });
    on_client(d, state, "mark_read",
              [](const Client& c, const Args& a) { return done(c.mark_read(a.text("conversation"))); });
    on_home(d, state, app, "start_conversation", [](const Client& c, const Args& a) {
        return answer(c.start_conversation(a.texts("accounts"), a.text("title")));
    });
    on_home(d, state, app, "channel_create", [](const Client& c, const Args& a) {
        return answer(c.create_channel(a.texts("accounts"), a.text("name"), a.text("topic")));
    });
    on_home(d, state, app, "add_members", [](const Client& c, const Args& a) {
        return done(c.add_members(a.text("conversation"), a.texts("accounts")));
    });
    on_home(d, state, app, "remove_members", [](const Client& c, const Args& a) {
        return done(c.remove_members(a.text("conversation"), a.texts("accounts")));
    });
    on_home(d, state, app, "leave",
            [](const Client& c, const Args& a) { return done(c.leave(a.text("conversation"))); });
    on_home(d, state, app, "conv_rename", [](const Client& c, const Args& a) {
        return done(c.rename(a.text("conversation"), a.text("title")));
    });
    on_home(d, state, app, "conv_set_topic", [](const Client& c, const Args& a) {
        return done(c.set_topic(a.text("conversation"), a.text("topic")));
    });
    on_client(d, state, "conv_set_archived", [](const Client& c, const Args& a) {
        return done(c.set_archived(a.text("conversation"), a.boolean("archived")));
    });
    on_client(d, state, "conv_set_prefs", [](const Client& c, const Args& a) {
        return done(c.set_conv_prefs(a.text("conversation"), a.json("prefs")));
    });
    on_client(d, state, "contacts", [](const Client& c, const Args&) { return json_of(c.contacts()); });
    on_client(d, state, "safety_number",
              [](const Client& c, const Args& a) { return answer(c.safety_number(a.text("account"))); });
    on_client(d, state, "safety_code",
              [](const Client& c, const Args& a) { return answer(c.safety_code(a.text("account"))); });
    on_client(d, state, "set_verified", [](const Client& c, const Args& a) {
        return done(c.set_verified(a.text("account"), a.boolean("verified")));
    });
    on_client(d, state, "accept_key_change",
              [](const Client& c, const Args& a) { return done(c.accept_key_change(a.text("account"))); });
}

}  // namespace wexa_app_lib
