// Restore from backup: open the blob with the phrase, merge it, and ask the members to re-admit this
// device to every conversation whose group it lacks.
#include <fmt/format.h>

#include <algorithm>

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/backup/backup.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client {
namespace {

// Rebuilds this device's history from the server's backup and asks for the way back into its
// conversations. The phrase yields the keys, the keys open the blob, and account and versions are
// checked before local state changes. The merged data and the phrase are then saved, and after
// that one signed request per missing group goes to the members' devices, which handle it in
// on_other and try_rejoin.
constexpr std::string_view kRestoreLog = "wexa_client::backup";
constexpr std::size_t kMaxRecipients = 1000;

// What the request loop needs of a conversation, copied out because import_bundle is given the
// bundle by move before the loop runs.
struct Candidate {
    std::string conversation;
    std::vector<std::string> members;
};

}  // namespace

Result<backup::RestoreSummary> Inner::restore(std::string_view text) {
    WEXA_TRY(std::vector<std::string> words, backup::parse_phrase(text));
    backup::RecoveryPhrase phrase{std::move(words)};
    WEXA_TRY(backup::Keys keys, backup::keys(phrase));
    const std::string account = my_account();
    WEXA_TRY(auto blob, api.backup_get());
    if (!blob) return fail(Error::Refused{fmt::format("{} has no backup", account)});
    WEXA_TRY(wexa_crypto::SecretBuffer bytes, backup::open(keys.enc.view(), account, *blob));
    auto plain = wexa_base::json::read<backup::Plain>(wexa_base::as_text(bytes.view()));
    if (!plain) return fail(Error::Protocol{"backup contents"});
    if (plain->v != 1 || plain->account != account || plain->bundle.v != 1)
        return fail(Error::Protocol{"backup is for another account or a newer version"});

    std::vector<Candidate> candidates;
    for (const auto& [id, c] : plain->bundle.conversations)
        if (c.active) candidates.push_back({id, c.members});
    backup::RestoreSummary summary;
    summary.backup_created = plain->created;
    auto [convs, msgs] = import_bundle(std::move(plain->bundle));
    summary.conversations = convs;
    summary.messages = msgs;
    // Set only after the blob has opened and its contents were accepted, so a mistyped phrase does
    // not replace the keys in use.
    WEXA_TRY_VOID(set_phrase(std::move(phrase)));
    // Empties the list of told conversations, so the next backup step announces the restored key
    // to the active ones.
    backup.announced.clear();
    WEXA_TRY_VOID(save());

    for (const auto& cand : candidates) {
        auto gid = group_id_of(cand.conversation);
        if (gid && device.conversation(*gid)) continue;
        // The signature comes from the recovery key, which the members can check against the key
        // this account announced to them earlier.
        backup::Rejoin r{cand.conversation, attestation,
                         keys.sign_b64(backup::rejoin_message(cand.conversation, attestation)), 0};
        std::string json = wexa_base::json::write(r);
        // The magic prefix is how on_other tells a rejoin request from other bytes; the JSON
        // follows it directly.
        wexa_base::Bytes request(backup::kRejoinMagic.begin(), backup::kRejoinMagic.end());
        request.insert(request.end(), json.begin(), json.end());

        std::vector<std::string> to;
        for (const auto& member : cand.members) {
            auto devices = api.devices(member);
            if (!devices) {
                wexa_base::log::warn(kRestoreLog, "restore: devices of {}: {}", member,
                                     devices.error().to_string());
                // One member whose devices cannot be listed does not hold up the request, since a
                // device of another member can admit this one too.
                continue;
            }
            for (const auto& d : *devices)
                if (d.device != api.device_id()) to.push_back(d.device);
        }
        // unique drops only neighbouring duplicates, hence the sort. The cut then counts distinct
        // devices: of 1200 the first 1000 by id are kept.
        std::sort(to.begin(), to.end());
        to.erase(std::unique(to.begin(), to.end()), to.end());
        if (to.size() > kMaxRecipients) to.resize(kMaxRecipients);
        if (to.empty()) continue;
        // Counts conversations, not devices: a request that goes to five devices adds one, a
        // failed send adds nothing.
        if (api.send(to, request)) ++summary.rejoin_requested;
    }

    // Both times start from now, so backup_due asks for nothing in the first day after a restore.
    backup.last = backup.checked = wexa_proto::now();
    WEXA_TRY_VOID(save());
    return summary;
}

}  // namespace wexa_client
