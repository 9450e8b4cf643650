/*
 * Binds the page's commands on team members, presence and join requests to calls on the signed-in
 * client. Bodies with a typed argument (a profile, a role, a presence state) go through
 * attach_checked: they decode first and fetch the client second, so a malformed argument is
 * reported even when no client is available. The others go through bodies::on_client, which hands
 * them a client directly. Results leave as JSON or as a plain done, failures as text.
 */
#include "app/src/teams/teams_people.hpp"

#include "app/src/channel/client_bodies.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/messaging/announce.hpp"
#include "wexa-client/src/records/team/state.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_app_lib::teams {

namespace {

using bodies::BodyResult;
using bodies::done;
using bodies::json_of;
using commands::Args;
using wexa_client::Client;
namespace json = wexa_base::json;

// A named argument read as its type; the command layer's argument error otherwise.
template <class T>
wexa_base::Result<T, std::string> named(const Args& a, std::string_view key, std::string_view what) {
    // The decoder's own message is dropped on failure. The caller sees the command, the key and
    // `what`, so `what` has to describe the accepted form by itself.
    auto r = json::from_value<T>(a.json(key));
    if (!r) return wexa_base::fail(commands::invalid_args(a.command(), key, what));
    return std::move(r).value();
}

// The checked arguments first, then the client.
template <class F>
void attach_checked(commands::Dispatcher& d, AppState& state, std::string_view name, F body) {
    // The attached lambda outlives this call, so it keeps a pointer and dereferences it each time
    // the command runs; that is why the state must outlive the dispatcher. The body gets the state
    // and not a client, which lets it choose when to ask for one.
    AppState* st = &state;
    d.attach(name, [st, body](const Args& a) -> BodyResult { return body(*st, a); });
}

}  // namespace

void attach_people_commands(commands::Dispatcher& d, AppState& state) {
    using wexa_client::team_log::TeamRole;
    using wexa_client::team_people::MemberProfile;
    using wexa_client::team_people::Presence;
    attach_checked(d, state, "team_set_profile", [](AppState& st, const Args& a) -> BodyResult {
        auto profile = named<MemberProfile>(a, "profile", "expected a profile object");
        if (!profile) return wexa_base::fail(std::move(profile).error());
        auto c = client(st);
        if (!c) return wexa_base::fail(std::move(c).error());
        return done(c->set_team_profile(a.text("team"), std::move(*profile)));
    });
    bodies::on_client(d, state, "team_set_status", [](const Client& c, const Args& a) {
        return done(c.set_team_status(a.text("team"), a.text("emoji"), a.text("text"), a.opt_u64("until")));
    });
    attach_checked(d, state, "team_members", [](AppState& st, const Args& a) -> BodyResult {
        // Stays empty when the page sends null, and the search then gets no role. Any other value
        // must decode as a role, so a misspelt one fails instead of passing as no role.
        std::optional<TeamRole> role;
        if (!a.json("role").is_null()) {
            auto r = named<TeamRole>(a, "role", "unknown role");
            if (!r) return wexa_base::fail(std::move(r).error());
            role = *r;
        }
        auto c = client(st);
        if (!c) return wexa_base::fail(std::move(c).error());
        const std::string team = a.text("team");
        // Kept as a JSON value and not yet as text, so that rows can still be marked below. A
        // missing query searches with the empty string.
        json::Value rows =
            json::to_value(c->search_team_members(team, a.opt_text("query").value_or(""), role));
        // The own row says whether the stored profile is still on its way here, or a change is unsent.
        const auto own = wexa_client::announce::own_profile(*c, team);
        // The own row is found by comparing account text. If the search did not return it, no row
        // matches and the flags are not sent at all.
        if ((own.awaited || own.unsent) && rows.is_array())
            for (auto& row : rows.as_array())
                if (const auto* who = row.find("account");
                    who && who->is_string() && who->as_string() == c->account()) {
                    // Each flag is written only when true, so the page must read a missing one as
                    // false.
                    if (own.awaited) row.set("awaited", true);
                    if (own.unsent) row.set("unsent", true);
                }
        return json_of(rows);
    });
    attach_checked(d, state, "presence_set", [](AppState& st, const Args& a) -> BodyResult {
        auto p = named<Presence>(a, "state", "expected \"active\", \"away\", \"dnd\" or \"offline\"");
        if (!p) return wexa_base::fail(std::move(p).error());
        auto c = client(st);
        if (!c) return wexa_base::fail(std::move(c).error());
        return done(c->set_presence(*p));
    });
    bodies::on_client(d, state, "presence_sharing",
                      [](const Client& c, const Args&) { return json_of(c.presence_sharing()); });
    bodies::on_client(d, state, "presence_set_sharing", [](const Client& c, const Args& a) {
        return done(c.set_presence_sharing(a.boolean("on")));
    });
    bodies::on_client(d, state, "team_ask", [](const Client& c, const Args& a) {
        return done(c.request_to_join_team(a.text("conversation"), a.text("team"), a.text("note")));
    });
    bodies::on_client(d, state, "team_asks", [](const Client& c, const Args& a) {
        return json_of(c.join_requests(a.text("team")));
    });
    bodies::on_client(d, state, "team_my_asks",
                      [](const Client& c, const Args&) { return json_of(c.my_join_requests()); });
    bodies::on_client(d, state, "team_ask_decide", [](const Client& c, const Args& a) {
        return done(c.decide_join_request(a.text("team"), a.text("account"), a.boolean("approve")));
    });
}

}  // namespace wexa_app_lib::teams
