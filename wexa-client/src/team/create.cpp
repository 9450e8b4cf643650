// Creating a team: its group, the genesis record, the default channel "general"
// and its settings.
#include <algorithm>

#include "wexa-base/src/encoding.hpp"
#include "wexa-client/src/records/conversations/meta.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/team/log.hpp"
#include "wexa-client/src/records/team/views.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/team/team.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client {

// Sets up a team in a fixed order: the group, the genesis record, the channel general, then a
// settings record that lists this channel as a default. Name, topic and accounts are cleaned
// first, so bad input fails before anything is made. The lock is held only in short scopes and is
// released before start_with_id and channel_in run.
Result<team::TeamInfo> Client::create_team(std::string_view name, std::string_view topic,
                                           const std::vector<std::string>& accounts) const {
    WEXA_TRY(std::string title, workspace::clean_title(name));
    WEXA_TRY(std::string about, workspace::clean_topic(topic));
    WEXA_TRY(std::vector<std::string> people, team::clean_accounts(accounts));
    const std::string nonce = rand_hex(16);
    wexa_base::Bytes group_id;
    {
        auto inner = lock();
        // The id comes from this device's id, its public key and the nonce. The same nonce must go
        // into the genesis record below, or the log would not match the group id.
        const auto id = team_log::team_id_for(inner->api.device_id(), inner->api.key().public_b64(), nonce);
        group_id.assign(id.begin(), id.end());
    }
    workspace::MetaChange meta;
    meta.title = title;
    if (!about.empty()) meta.topic = about;
    meta.kind = workspace::ConvKind::team;
    WEXA_TRY(const std::string team, start_with_id(people, title, std::move(group_id), std::move(meta)));
    {
        auto inner = lock();
        WEXA_TRY_VOID(inner->append(team, team_log::Op{team_log::Op::Genesis{nonce, title, about}}));
    }
    const std::string me = account();
    // The own account may be in the list; channel_in gets only the others.
    people.erase(std::remove(people.begin(), people.end(), me), people.end());
    WEXA_TRY(const std::string general, channel_in(team, "general", "", people, true, true));
    {
        // Comes last because the id of general exists only once channel_in has returned.
        team_log::TeamSettings settings;
        settings.default_channels = {general};
        team_log::Op::Set set;
        set.settings = std::move(settings);
        auto inner = lock();
        WEXA_TRY_VOID(inner->append(team, team_log::Op{std::move(set)}));
    }
    auto info = lock()->team_info(team);
    if (!info) return fail(Error::NotFound{});
    return std::move(*info);
}

}  // namespace wexa_client
