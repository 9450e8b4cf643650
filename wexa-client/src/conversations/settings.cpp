// The settings commands of a conversation.
#include <algorithm>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/conversations/meta.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/team/log.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client {

namespace {

// The page's muted-forever value is the largest u64, which JSON.stringify rounds to a float.
constexpr double kTwoTo53 = 9007199254740992.0;

// The workspace's own group takes its name and description from the log, where only owners and
// admins may change them; others would see the change undone.
Status workspace_rights(const Inner& in, std::string_view conversation, std::string_view phrase) {
    // Only a conversation whose governing value holds the Team alternative is checked; every other
    // one passes here and is left to the caller's later checks.
    auto gov = in.governing(conversation);
    if (!gov || !std::holds_alternative<team_log::Gov::Team>(gov->value)) return {};
    const team_log::LogState* state = in.log_state(conversation);
    // A missing log state counts as not being an admin, so permit gets false rather than the
    // command being let through.
    return in.permit(state && state->is_admin(in.my_account()), phrase);
}

}  // namespace

Status Inner::rename(std::string_view conversation, std::string_view title) {
    // The title is cleaned before any rights are looked at, and nothing changes until this and
    // both checks below have passed.
    WEXA_TRY(auto cleaned, workspace::clean_title(workspace::trim(title)));
    WEXA_TRY_VOID(workspace_rights(*this, conversation, "only admins may rename the workspace"));
    WEXA_TRY_VOID(check_can_send(conversation));
    return change_meta(conversation, workspace::MetaChange{.title = std::move(cleaned)});
}

Status Inner::set_topic(std::string_view conversation, std::string_view topic) {
    // Unlike a title, a topic may be empty after trimming, so blank text passes and goes out as an
    // empty topic.
    WEXA_TRY(auto cleaned, workspace::clean_topic(workspace::trim(topic)));
    WEXA_TRY_VOID(workspace_rights(*this, conversation, "only admins may change the workspace description"));
    WEXA_TRY_VOID(check_can_send(conversation));
    return change_meta(conversation, workspace::MetaChange{.topic = std::move(cleaned)});
}

Status Inner::set_archived(std::string_view conversation, bool archived) {
    auto gov = channel_gov(conversation);
    // Outside a governed channel the flag is an ordinary meta change. Inside one it becomes an
    // operation appended to the log that gov->first names, so it needs channel admin rights.
    if (!gov) return change_meta(conversation, workspace::MetaChange{.archived = archived});
    WEXA_TRY_VOID(permit(gov->second.channel_admin(conversation, my_account()),
                         "only channel or workspace admins may archive this channel"));
    team_log::Op::Channel op;
    op.id = std::string(conversation);
    op.archived = archived;
    return append(gov->first, team_log::Op{std::move(op)});
}

Status Inner::set_conv_prefs(std::string_view conversation, const json::Value& prefs) {
    json::Value v = prefs;
    if (v.is_object()) {
        for (auto& m : v.as_object()) {
            if (m.key != "mute_until" || !m.value.is_number()) continue;
            const auto& n = m.value.as_number();
            // A rounded value such as 18446744073709552000 no longer fits a u64, so any floating
            // number from 2^53 up is turned back into the largest u64. This has to happen before
            // from_value reads the field.
            if (n.kind == json::Number::Kind::floating && n.d >= kTwoTo53)
                m.value = json::Value(std::numeric_limits<std::uint64_t>::max());
        }
    }
    auto read = json::from_value<workspace::ConvPrefs>(v);
    if (!read) return fail(Error::Refused{read.error()});
    auto c = conversations.find(std::string(conversation));
    if (c == conversations.end()) return fail(Error::NotFound{});
    workspace::ConvPrefs p = workspace::ConvPrefs::sanitized(std::move(read).value());
    // The caller's own stamp is overwritten. The new one is at least one above the stored one even
    // when the clock is behind: with 5000 stored and a clock at 4000 it becomes 5001.
    // merge_conversation takes prefs only when their stamp is greater, so an equal one would be
    // ignored.
    p.updated = std::max(now_ms(), c->second.prefs.updated + 1);
    c->second.prefs = p;
    json::Value data = json::Value::object();
    data.set("conversation", std::string(conversation));
    // What goes out is the sanitized record with its new stamp, not the value the caller passed
    // in.
    data.set("prefs", json::to_value(p));
    send_own("conv_prefs", data, conversation);
    return save();
}

Status Client::rename(std::string_view conversation, std::string_view title) const {
    // The temporary that lock() returns lives until the end of the full expression, so it is held
    // for the whole Inner call; the wrappers below work the same way.
    return lock()->rename(conversation, title);
}

Status Client::set_topic(std::string_view conversation, std::string_view topic) const {
    return lock()->set_topic(conversation, topic);
}

Status Client::set_archived(std::string_view conversation, bool archived) const {
    return lock()->set_archived(conversation, archived);
}

Status Client::set_conv_prefs(std::string_view conversation, const json::Value& prefs) const {
    return lock()->set_conv_prefs(conversation, prefs);
}

}  // namespace wexa_client
