// Adding accounts' missing devices to a team's group or channel in one commit.
#include <algorithm>
#include <set>

#include "wexa-base/src/log.hpp"
#include "wexa-client/src/messaging/announce.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/accounts.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/identity.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client {

namespace {

// Adds the missing devices of several accounts to one group with a single commit. Key packages are
// claimed per account, the commit goes out to the recipients taken from the group before the add,
// and comparing the member lists before and after shows who is new. The Welcome then goes to those
// newcomers alone. The member record, the audit entry and the greeting come after it, so a failed
// Welcome returns before any of them.
constexpr std::string_view kAddLog = "wexa_client::team";

}  // namespace

Result<std::uint32_t> Inner::team_add(std::string_view conversation,
                                      const std::vector<std::string>& accounts) {
    auto gid = group_id_of(conversation);
    if (!gid) return fail(Error::NotFound{});
    WEXA_TRY(wexa_core::Conversation group, device.conversation(*gid));
    const auto before_list = group.members();
    const std::set<std::string> before(before_list.begin(), before_list.end());
    std::vector<wexa_base::Bytes> packages;
    std::set<std::string> taken;
    for (const auto& account : accounts) {
        WEXA_TRY(auto claimed, claim_verified(account));
        // A device gets in only when it was no member before and was not claimed earlier in this
        // call, so naming an account twice adds each device once. With A1 in the group and A1 and
        // A2 claimed, only A2's package is kept.
        for (auto& [device_id, kp] : claimed)
            if (!before.contains(device_id) && taken.insert(device_id).second)
                packages.push_back(std::move(kp));
    }
    if (packages.empty()) return std::uint32_t{0};
    // Read before the add, because the newcomers enter through the Welcome and not through this
    // commit.
    auto to = recipients(group);
    WEXA_TRY(auto commit, group.add(device, packages));
    WEXA_TRY_VOID(sequenced_commit(group, conversation, commit, std::move(to)));
    std::vector<std::string> newcomers;
    for (const auto& m : group.members())
        if (!before.contains(m)) newcomers.push_back(m);
    for (const auto& d : newcomers) note_back(conversation, wexa_proto::account_or_empty(d));
    if (commit.welcome) {
        auto sent = api.send(newcomers, *commit.welcome);
        if (!sent) {
            // The commit is merged, so a retry would find nobody new to add: without this Welcome the
            // newcomers could never read the group. The sync round sends it again.
            rich.lost_welcomes.push_back(rich::LostWelcome{std::string(conversation), newcomers,
                                                           wexa_proto::b64(*commit.welcome), now_ms(), 1});
            if (auto s = save(); !s) wexa_base::log::warn(kAddLog, "team: save: {}", s.error().to_string());
            return fail(Error(sent.error()));
        }
    }
    update_members(conversation, group);
    std::vector<std::string> added;
    // An account counts as added when at least one of its devices is new.
    for (const auto& account : accounts) {
        const bool owns = std::any_of(newcomers.begin(), newcomers.end(), [&](const std::string& d) {
            auto a = wexa_proto::account_of(d);
            return a && *a == account;
        });
        if (owns) added.push_back(account);
    }
    audit_own_membership(conversation, added, {});
    if (auto s = announce::greet_newcomers(*this, conversation, group); !s)
        wexa_base::log::warn(kAddLog, "team: settings for newcomers: {}", s.error().to_string());
    WEXA_TRY_VOID(save());
    // Counts devices, not accounts: one account with two new devices gives 2.
    return static_cast<std::uint32_t>(newcomers.size());
}

}  // namespace wexa_client
