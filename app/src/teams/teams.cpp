/*
 * Registers the workspace and channel commands with the dispatcher and maps each one to calls on
 * the client. checked() lets a body test its arguments before it takes the client, so bad input is
 * answered without one, while on_client() hands the body a client from the start. Account lists,
 * names and group handles are normalised here before they are passed on. The client's results then
 * go back to the page through done, answer, json_of or pending_or_done, with failures turned into
 * text.
 */
#include "app/src/teams/teams.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "app/src/channel/client_bodies.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/team/log.hpp"
#include "wexa-client/src/records/team/views.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/team/team.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/utf8.hpp"

namespace wexa_app_lib::teams {

namespace {

using bodies::answer;
using bodies::BodyResult;
using bodies::done;
using bodies::json_of;
using bodies::on_client;
using commands::Args;
using wexa_client::Client;
namespace json = wexa_base::json;
namespace team_log = wexa_client::team_log;

// Null when the change is complete, else the sentence saying what is still pending.
BodyResult pending_or_done(const wexa_client::Result<std::string>& r) {
    if (!r) return wexa_base::fail(e(r.error()));
    if (r->empty()) return commands::Answer::null();
    return json_of(*r);
}

// A body that checks its own arguments first, then gets the client through `take`.
using Take = std::function<wexa_base::Result<Client, std::string>()>;
// Keeps the address of `state`, which must therefore outlive the registered bodies. The client is
// fetched only when the body calls `take`, so a body that returns early on a bad argument never
// asks for it.
template <class F>
void checked(commands::Dispatcher& d, AppState& state, std::string_view name, F body) {
    AppState* st = &state;
    d.attach(name, [st, body](const Args& a) -> BodyResult { return body([st] { return client(*st); }, a); });
}

wexa_base::Result<team_log::TeamRole, std::string> role_arg(const Args& a) {
    const auto& v = a.json("role");
    auto r = json::from_value<team_log::TeamRole>(v);
    // A value that is not a string is refused even if from_value() could read a role from it.
    if (!v.is_string() || !r)
        return wexa_base::fail(commands::invalid_args(a.command(), "role", "unknown role"));
    return *r;
}

// The match is exact, so "Admins" is refused. `key` is passed in so that the error names the
// argument the page sent.
wexa_base::Result<team_log::Allowed, std::string> allowed_arg(const Args& a, std::string_view key) {
    const auto& v = a.json(key);
    if (v.is_string() && v.as_string() == "admins") return team_log::Allowed::admins;
    if (v.is_string() && v.as_string() == "everyone") return team_log::Allowed::everyone;
    return wexa_base::fail(commands::invalid_args(a.command(), key, "expected \"admins\" or \"everyone\""));
}

// Wraps the failure as a Refused error, so callers report it through the same e() as errors from
// the client. The message quotes the trimmed text: a refused " bob " reads "bob is not user@home".
wexa_client::Result<std::string> one_account(std::string_view text) {
    auto c = wexa_client::workspace::clean_account(text);
    if (!c)
        return wexa_base::fail(wexa_client::Error(wexa_client::Error::Refused{
            fmt::format("{} is not user@home", wexa_client::workspace::trim(text))}));
    return std::move(*c);
}

// Handle typed in the page: trimmed, leading "@" dropped, ASCII letters lower-cased.
std::string handle_of(std::string_view text) {
    // Trimming first brings a leading "@" to the front: " @@Ops" becomes "ops". An "@" further in
    // stays, and so do capitals outside ASCII.
    std::string_view h = wexa_client::workspace::trim(text);
    while (!h.empty() && h.front() == '@') h.remove_prefix(1);
    std::string out(h);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

void attach_creation(commands::Dispatcher& d, AppState& state) {
    checked(d, state, "team_create", [](const Take& take, const Args& a) -> BodyResult {
        // The name is checked before take(), so a blank one gets the naming hint even when no
        // client is available.
        auto name = name_of(a.text("name"), "workspace");
        if (!name) return wexa_base::fail(std::move(name).error());
        auto c = take();
        if (!c) return wexa_base::fail(std::move(c).error());
        std::string topic(wexa_client::workspace::trim(a.text("topic")));
        return answer(c->create_team(*name, topic, clean(a.texts("accounts"))));
    });
    checked(d, state, "team_channel_create", [](const Take& take, const Args& a) -> BodyResult {
        auto name = name_of(a.text("name"), "channel");
        if (!name) return wexa_base::fail(std::move(name).error());
        auto c = take();
        if (!c) return wexa_base::fail(std::move(c).error());
        std::string topic(wexa_client::workspace::trim(a.text("topic")));
        return answer(c->channel_in(a.text("team"), *name, topic, clean(a.texts("accounts")),
                                    a.boolean("public"), false));
    });
    on_client(d, state, "team_channel_join", [](const Client& c, const Args& a) {
        return done(c.join_team_channel(a.text("team"), a.text("channel")));
    });
    on_client(d, state, "channel_set_admin", [](const Client& c, const Args& a) -> BodyResult {
        auto account = one_account(a.text("account"));
        if (!account) return wexa_base::fail(e(account.error()));
        // The page names only the channel, but the change is an entry in the log of the team it
        // belongs to, so that team is looked up first. The account is tested before that, which
        // spares the lookup for bad input.
        auto team = c.channel_team(a.text("channel"));
        if (!team) return wexa_base::fail(e(team.error()));
        return done(c.log_op(
            *team, team_log::Op{team_log::Op::ChannelAdmin{a.text("channel"), *account, a.boolean("on")}}));
    });
    on_client(d, state, "channel_set_posting", [](const Client& c, const Args& a) -> BodyResult {
        auto posting = allowed_arg(a, "posting");
        if (!posting) return wexa_base::fail(std::move(posting).error());
        auto team = c.channel_team(a.text("channel"));
        if (!team) return wexa_base::fail(e(team.error()));
        // Only the channel's id and its posting rule are filled in; whether the channel is public
        // is changed by a command of its own.
        team_log::Op::Channel op;
        op.id = a.text("channel");
        op.posting = *posting;
        return done(c.log_op(*team, team_log::Op{std::move(op)}));
    });
    on_client(d, state, "channel_set_public", [](const Client& c, const Args& a) {
        return done(c.set_channel_public(a.text("channel"), a.boolean("public")));
    });
}

void attach_members(commands::Dispatcher& d, AppState& state) {
    // Shared by both invite commands, which differ only in where the role comes from. They capture
    // it by value, because this local is gone by the time a command runs.
    auto invite = [](const Take& take, const Args& a, team_log::TeamRole role) -> BodyResult {
        auto accounts = clean(a.texts("accounts"));
        // clean() has already dropped blank entries, so a list of nothing but blanks is refused
        // here too.
        if (accounts.empty()) return wexa_base::fail(std::string("add at least one person"));
        auto c = take();
        if (!c) return wexa_base::fail(std::move(c).error());
        return done(c->invite_to_team_as(a.text("team"), accounts, role));
    };
    checked(d, state, "team_invite", [invite](const Take& take, const Args& a) {
        return invite(take, a, team_log::TeamRole::member);
    });
    checked(d, state, "team_invite_as", [invite](const Take& take, const Args& a) -> BodyResult {
        // Read before the accounts, so with both wrong the page hears about the role first.
        auto role = role_arg(a);
        if (!role) return wexa_base::fail(std::move(role).error());
        return invite(take, a, *role);
    });
    checked(d, state, "team_remove", [](const Take& take, const Args& a) -> BodyResult {
        auto accounts = clean(a.texts("accounts"));
        if (accounts.empty()) return wexa_base::fail(std::string("choose someone to remove"));
        auto c = take();
        if (!c) return wexa_base::fail(std::move(c).error());
        // A removal can succeed and still leave work open, so the client's sentence about it goes
        // to the page instead of a bare success. team_ban answers the same way.
        return pending_or_done(c->remove_from_team(a.text("team"), accounts));
    });
    on_client(d, state, "team_ban", [](const Client& c, const Args& a) {
        return pending_or_done(c.ban_from_team(a.text("team"), a.text("account"), a.boolean("on")));
    });
    on_client(d, state, "team_set_role", [](const Client& c, const Args& a) -> BodyResult {
        auto role = role_arg(a);
        if (!role) return wexa_base::fail(std::move(role).error());
        auto account = one_account(a.text("account"));
        if (!account) return wexa_base::fail(e(account.error()));
        // Written straight to the team's log, with the account in its cleaned form and not as
        // typed.
        return done(c.log_op(a.text("team"), team_log::Op{team_log::Op::Role{*account, *role}}));
    });
    on_client(d, state, "team_transfer", [](const Client& c, const Args& a) {
        return done(c.transfer_team_ownership(a.text("team"), a.text("account")));
    });
    on_client(d, state, "team_leave", [](const Client& c, const Args& a) {
        return done(c.leave_team(a.text("team"), a.boolean("leaveChannels")));
    });
}

void attach_settings(commands::Dispatcher& d, AppState& state) {
    checked(d, state, "team_rename", [](const Take& take, const Args& a) -> BodyResult {
        auto name = name_of(a.text("name"), "workspace");
        if (!name) return wexa_base::fail(std::move(name).error());
        // Keeps two cases apart: without a "topic" argument rename_team() receives no value, while
        // a blank one reaches it as an empty string.
        std::optional<std::string> topic;
        if (auto t = a.opt_text("topic")) topic = std::string(wexa_client::workspace::trim(*t));
        auto c = take();
        if (!c) return wexa_base::fail(std::move(c).error());
        return done(c->rename_team(a.text("team"), *name, std::move(topic)));
    });
    on_client(d, state, "team_set_settings", [](const Client& c, const Args& a) -> BodyResult {
        auto read = json::from_value<team_log::TeamSettings>(a.json("settings"));
        if (!read) return wexa_base::fail(commands::invalid_args(a.command(), "settings", read.error()));
        team_log::TeamSettings s = std::move(read).value();
        auto current = c.team_settings(a.text("team"));
        // Replaces whatever icon the page sent with the stored one, so saving settings cannot
        // change the picture; team_set_icon is the command for that. Without current settings the
        // icon is left unset.
        s.icon = current ? current->icon : std::nullopt;
        return done(c.set_team_settings(a.text("team"), std::move(s)));
    });
    checked(d, state, "team_set_icon", [](const Take& take, const Args& a) -> BodyResult {
        // Stays without a value when the page sends no "data", and set_team_icon() is told so.
        // Data that does not decode is an error instead, so a broken upload is never mistaken for
        // "no picture".
        std::optional<wexa_base::Bytes> picture;
        if (auto data = a.opt_text("data")) {
            auto bytes = wexa_proto::unb64(wexa_client::workspace::trim(*data));
            if (!bytes) return wexa_base::fail(std::string("that picture could not be read"));
            picture = std::move(bytes).value();
        }
        auto c = take();
        if (!c) return wexa_base::fail(std::move(c).error());
        return done(c->set_team_icon(a.text("team"), std::move(picture)));
    });
    on_client(d, state, "team_set_group", [](const Client& c, const Args& a) -> BodyResult {
        // Two passes: clean() lower-cases and drops blanks and repeats, then clean_accounts() can
        // refuse the list, in which case nothing is logged.
        auto members = wexa_client::team::clean_accounts(clean(a.texts("members")));
        if (!members) return wexa_base::fail(e(members.error()));
        return done(c.log_op(a.text("team"), team_log::Op{team_log::Op::Group{handle_of(a.text("handle")),
                                                                              std::move(*members)}}));
    });
}

// None of the three queries checks arguments of its own, so all use on_client(); the team id is
// passed on as the page sent it.
void attach_views(commands::Dispatcher& d, AppState& state) {
    on_client(d, state, "teams", [](const Client& c, const Args&) { return json_of(c.teams()); });
    on_client(d, state, "team",
              [](const Client& c, const Args& a) { return json_of(c.team_info(a.text("team"))); });
    on_client(d, state, "team_audit",
              [](const Client& c, const Args& a) { return answer(c.team_audit(a.text("team"))); });
}

}  // namespace

// Compares after trimming and lower-casing and keeps the order of first appearance: {" A@x", "",
// "a@x", "b@x"} gives {"a@x", "b@x"}. The search is linear for each entry, which suits short
// lists.
std::vector<std::string> clean(const std::vector<std::string>& accounts) {
    std::vector<std::string> out;
    for (const auto& a : accounts) {
        std::string c = wexa_proto::utf8::lower(wexa_proto::utf8::trim(a));
        if (c.empty() || std::find(out.begin(), out.end(), c) != out.end()) continue;
        out.push_back(std::move(c));
    }
    return out;
}

wexa_base::Result<std::string, std::string> name_of(std::string_view name, std::string_view word) {
    // "# #" counts as no name as well: blanks between the leading signs go with them.
    std::string_view n = wexa_proto::utf8::trim(name);
    // "# #Ops" loses its first sign, is trimmed to "#Ops" and ends as "Ops" after a second pass.
    // Each pass removes at least one sign, so the loop ends; a "#" inside the name, as in "a#b",
    // is kept.
    while (!n.empty() && n.front() == '#') {
        while (!n.empty() && n.front() == '#') n.remove_prefix(1);
        n = wexa_proto::utf8::trim(n);
    }
    // `word` serves only this message, as in "give the channel a name".
    if (n.empty()) return wexa_base::fail(fmt::format("give the {} a name", word));
    return std::string(n);
}

// No command name occurs in two of the groups, so their order does not matter; a new command must
// keep its name unique across all four.
void attach_commands(commands::Dispatcher& d, AppState& state) {
    attach_creation(d, state);
    attach_members(d, state);
    attach_settings(d, state);
    attach_views(d, state);
}

}  // namespace wexa_app_lib::teams
