/*
 * Walks a run of log leaves in index order and reports verified attestations of one account whose
 * auth key is not in the known set. The position next_ carries over from scan to scan, so each
 * call must continue where the last one stopped. Leaves of other homes drop out on a string
 * comparison, before any signature is checked.
 */
#include "wexa-kt/src/monitor.hpp"

#include "wexa-kt/src/log.hpp"
#include "wexa-proto/src/error.hpp"

namespace wexa_kt {

wexa_base::Result<std::vector<Alert>, ScanFailure> Monitor::scan(
    const std::vector<std::pair<std::uint64_t, wexa_proto::SignedAttestation>>& leaves,
    const std::map<std::string, wexa_proto::HomeKeys>& home_keys) {
    std::vector<Alert> alerts;
    for (const auto& [index, attestation] : leaves) {
        if (index != next_)
            return wexa_base::fail(ScanFailure{Error::IndexOutOfRange{index}, std::move(alerts)});
        // Moved on before the checks, so a skipped leaf counts as read as well.
        next_ = index + 1;

        const auto home = attestation.unverified_home();
        if (!home.ok()) continue;
        const std::string suffix = "@" + *home;
        if (account_.size() < suffix.size() ||
            account_.compare(account_.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const auto keys = home_keys.find(*home);
        if (keys == home_keys.end()) continue;
        const auto verified = Leaf{attestation}.verify(keys->second);
        if (!verified.ok()) continue;
        if (verified->account() != account_) continue;
        // Alerted keys are not added to known_, so a later leaf with the same key raises another
        // alert.
        if (known_.contains(verified->auth_key)) continue;
        alerts.push_back(
            Alert{verified->device_id(), verified->auth_key, attestation.kid, index, verified->issued});
    }
    return alerts;
}

}  // namespace wexa_kt
