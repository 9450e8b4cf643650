/*
 * Implements the workspace commands as free functions and attaches them by name. A body reads its
 * arguments, runs one client call through with_client and answers with JSON, or with null when
 * there is nothing to return. The bodies keep no state of their own; the client is looked up in
 * the AppState on each call.
 */
#include "app/src/teams/workspace.hpp"

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/team/ws_state.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_app_lib::workspace {

namespace {

using commands::Answer;
using commands::Args;

// Success carries no data and answers null; a failure is turned into text by e().
BodyResult done(const wexa_client::Status& s) {
    if (!s) return wexa_base::fail(e(s.error()));
    return Answer::null();
}

// Runs `body` before returning, so bodies may capture the arguments by reference. Without a client
// the body is not run and the lookup's error text is the result.
template <class F>
BodyResult with_client(AppState& state, F body) {
    auto c = client(state);
    if (!c) return wexa_base::fail(std::move(c).error());
    return body(*c);
}

}  // namespace

BodyResult ws_prefs(AppState& state, const Args&) {
    return with_client(state, [](const wexa_client::Client& c) -> BodyResult {
        return Answer::of_json(wexa_base::json::write(c.workspace_prefs()));
    });
}

BodyResult ws_set_prefs(AppState& state, const Args& a) {
    // Decoded before the client is asked for, so malformed preferences fail first. The decoder's
    // own message is passed on as the explanation.
    auto prefs = wexa_base::json::from_value<wexa_client::workspace::WorkspacePrefs>(a.json("prefs"));
    if (!prefs) return wexa_base::fail(commands::invalid_args(a.command(), "prefs", prefs.error()));
    return with_client(
        state, [&](const wexa_client::Client& c) { return done(c.set_workspace_prefs(std::move(*prefs))); });
}

BodyResult grant_system(AppState& state, const Args& a) {
    return with_client(state, [&](const wexa_client::Client& c) {
        return done(c.grant_system(a.text("account"), a.text("label")));
    });
}

BodyResult revoke_system(AppState& state, const Args& a) {
    return with_client(
        state, [&](const wexa_client::Client& c) { return done(c.revoke_system(a.text("account"))); });
}

BodyResult answer_request(AppState& state, const Args& a) {
    return with_client(state, [&](const wexa_client::Client& c) {
        return done(
            c.answer_request(a.text("conversation"), a.text("request"), a.text("key"), a.opt_text("note")));
    });
}

BodyResult task_tree(AppState& state, const Args& a) {
    return with_client(state, [&](const wexa_client::Client& c) -> BodyResult {
        auto tree = c.task_tree(a.text("conversation"));
        // An empty result is an ordinary answer here: the page gets null, not an error.
        if (!tree) return Answer::null();
        return Answer::of_json(wexa_base::json::write(*tree));
    });
}

void attach_commands(commands::Dispatcher& d, AppState& state) {
    AppState* st = &state;
    // `row` itself is used only during this call, but the lambda it attaches stays with the
    // dispatcher. That one copies the state pointer and the function pointer, so it refers to no
    // local.
    auto row = [&](std::string_view name, BodyResult (*body)(AppState&, const Args&)) {
        d.attach(name, [st, body](const Args& a) { return body(*st, a); });
    };
    row("ws_prefs", ws_prefs);
    row("ws_set_prefs", ws_set_prefs);
    row("grant_system", grant_system);
    row("revoke_system", revoke_system);
    row("answer_request", answer_request);
    row("task_tree", task_tree);
}

}  // namespace wexa_app_lib::workspace
