// The one path from a command to a team-log record, and the commands that
// change a team's name, settings and icon through it.
#include <algorithm>

#include "wexa-client/src/records/attachments/image_mime.hpp"
#include "wexa-client/src/records/conversations/meta.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/team/log.hpp"
#include "wexa-client/src/records/team/log_bound.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/team/steps.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_client {

namespace {

// Checks a change to a team against its log and then appends it. Settings go through log_op, and
// an icon change is a settings change with one field altered. rename_team makes its own admin
// check, because it writes the log record and the conversation metadata under one lock and also
// serves a team without a log. The other changes are refused with this text when there is no log.
constexpr std::string_view kNoRoles = "this workspace was made before roles were enforced";

}  // namespace

Status Client::log_op(std::string_view team, team_log::Op op) const {
    auto inner = lock();
    WEXA_TRY_VOID(inner->check_team(team));
    // Must run before log_state, so that the check sees the log as this call leaves it.
    team::ready_log(*inner, team);
    const auto* state = inner->log_state(team);
    if (!state) return fail(Error::Refused{std::string(kNoRoles)});
    const team_log::LogState copy = *state;
    // Counts the records already in the chain. at() relies on a team with a log state also having
    // an entry in logs.
    const std::size_t length = inner->teams.log.logs.at(std::string(team)).chain.size();
    // permit turns the refusal into the result: its error ends the call here, while a success
    // would let the append go ahead.
    if (auto refused = team_log::refusal_at(copy, length, inner->my_account(), op))
        WEXA_TRY_VOID(inner->permit(false, "not allowed: " + std::string(*refused)));
    return inner->append(team, std::move(op));
}

std::optional<team_log::TeamSettings> Client::team_settings(std::string_view team) const {
    auto inner = lock();
    const auto* state = inner->log_state(team);
    if (!state) return std::nullopt;
    return state->settings;
}

Status Client::set_team_settings(std::string_view team, team_log::TeamSettings settings) const {
    auto& d = settings.default_channels;
    d.erase(std::unique(d.begin(), d.end()), d.end());
    team_log::Op::Set set;
    set.settings = std::move(settings);
    return log_op(team, team_log::Op{std::move(set)});
}

Status Client::rename_team(std::string_view team, std::string_view name,
                           std::optional<std::string> topic) const {
    WEXA_TRY(std::string title, workspace::clean_title(name));
    // Stays empty when no topic is given, and then neither the record nor the metadata change
    // carries one.
    std::optional<std::string> cleaned_topic;
    if (topic) {
        WEXA_TRY(auto t, workspace::clean_topic(*topic));
        cleaned_topic = std::move(t);
    }
    auto inner = lock();
    WEXA_TRY_VOID(inner->check_team(team));
    // Without a log there is no admin check here and no record; change_meta alone decides.
    if (const auto* state = inner->log_state(team)) {
        WEXA_TRY_VOID(
            inner->permit(state->is_admin(inner->my_account()), "only admins may rename the workspace"));
        team_log::Op::Set set;
        set.name = title;
        set.topic = cleaned_topic;
        // The log record goes first: if it fails, the metadata keeps the old name.
        WEXA_TRY_VOID(inner->append(team, team_log::Op{std::move(set)}));
    }
    workspace::MetaChange change;
    change.title = std::move(title);
    change.topic = std::move(cleaned_topic);
    return inner->change_meta(team, change);
}

Status Client::set_team_icon(std::string_view team, std::optional<wexa_base::Bytes> picture) const {
    // No picture passes this check and removes the icon. A picture of exactly the maximum size is
    // accepted.
    if (picture && (picture->size() > team_log::kMaxIconBytes || !attachments::image_mime(*picture)))
        return fail(Error::Refused{"the icon must be a JPEG, PNG or WebP of at most 48 KiB"});
    // A settings record carries the whole settings, so the current ones are read first and the
    // other fields keep their values.
    auto settings = team_settings(team);
    if (!settings) return fail(Error::Refused{std::string(kNoRoles)});
    settings->icon = picture ? std::optional<std::string>(wexa_proto::b64(*picture)) : std::nullopt;
    return set_team_settings(team, std::move(*settings));
}

}  // namespace wexa_client
