// The key-transparency round: the witnessed head, proofs of this device's and contacts' keys, and the
// walk of the log for devices of the own account; and the single check that linking asks for.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/kt/kt.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/state/try_counts.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-kt/src/monitor.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/identity.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client {

namespace {

constexpr std::string_view kRoundLog = "wexa_client::kt";
constexpr std::uint64_t kInterval = 300;
constexpr std::size_t kContactsPerRound = 20;
constexpr std::uint64_t kGrace = 3600;
constexpr std::uint64_t kPageSize = 500;
constexpr int kPages = 10;
// Inclusion proofs of own-home leaves asked for in one round, all under the client lock: the rest of
// the feed waits for the next round rather than every command for this one.
constexpr std::size_t kMaxLeafProofs = 100;

using Leaves = std::vector<std::pair<std::uint64_t, wexa_proto::SignedAttestation>>;

UiEvent alert(std::optional<std::string> account, std::string detail) {
    return UiEvent{UiEvent::Alert{std::nullopt, std::move(account), std::move(detail)}};
}

std::optional<std::string> account_of(std::string_view device_id) {
    auto a = wexa_proto::account_of(device_id);
    if (!a) return std::nullopt;
    return std::move(a).value();
}

std::string inclusion_path(std::uint64_t index) {
    return fmt::format("/v1/kt/proof/inclusion?index={}", index);
}

Result<kt::IndexAnswer> lookup(const net::Api& api, const wexa_proto::SignedAttestation& att) {
    return api.signed_get<kt::IndexAnswer>("/v1/kt/index?leaf=" + kt::urlenc(kt::leaf_hash(att)));
}

// Whether a leaf belongs to the own home by either rule: the text the feed check searches for, or the
// home its body names when parsed (the monitor's rule). A leaf picked by one rule alone would be
// scanned unproven.
bool names_home(const wexa_proto::SignedAttestation& att, std::string_view home) {
    if (att.body.find(fmt::format("\"home\":\"{}\"", home)) != std::string::npos) return true;
    auto parsed = att.unverified_home();
    return parsed && *parsed == home;
}

bool round_has_kid(const wexa_proto::HomeKeys& keys, std::string_view kid) {
    return std::any_of(keys.keys.begin(), keys.keys.end(), [&](const auto& k) { return k.kid == kid; });
}

// Devices told that a home which showed a trusted head stopped showing its log: told once until the
// checks work again, not every round.
TryCounts& lapses() {
    static TryCounts told;
    return told;
}

bool first_lapse(std::string_view device) {
    return lapses().failed(device) == 1;
}

UiEvent lapse_alert(std::string_view what, std::string_view support) {
    return alert(std::nullopt,
                 fmt::format("Key transparency checks stopped: the server no longer shows {}. Compare safety "
                             "numbers before trusting new contacts or new devices, and tell {}.",
                             what, support));
}

}  // namespace

std::vector<UiEvent> Inner::kt_round(bool force) {
    const std::uint64_t now = wexa_proto::now();
    auto policy = kt::policy(endpoints.witnesses, endpoints.witness_quorum);
    if (!policy) return {};
    if (!force) {
        const std::uint64_t passed = now >= kt.last_round ? now - kt.last_round : 0;
        if (passed < kInterval) return {};
    }
    kt.last_round = now;
    std::vector<UiEvent> events;
    const std::string& me = api.device_id();
    const std::optional<std::string> own = account_of(me);
    const std::string& support = endpoints.support;

    auto cosigned = api.public_get<wexa_kt::CosignedTreeHead>("/v1/kt/cosigned");
    if (!cosigned) {
        // A home without a log says so; that is not worth a line, unless this device trusted its head.
        if (!cosigned.error().is<Error::NotFound>())
            wexa_base::log::warn(kRoundLog, "kt: head unavailable: {}", cosigned.error().to_string());
        else if (kt.head && first_lapse(me))
            events.push_back(lapse_alert("its key log", support));
        return events;
    }
    wexa_kt::ClientLogView view(kt.head, std::move(*policy));
    std::optional<wexa_kt::ConsistencyBundle> bundle;
    if (kt.head && kt.head->size != 0 && kt.head->size < cosigned->head.size) {
        auto proof = api.public_get<wexa_kt::ConsistencyBundle>(
            fmt::format("/v1/kt/proof/consistency?old={}&new={}", kt.head->size, cosigned->head.size));
        if (!proof) {
            wexa_base::log::warn(kRoundLog, "kt: consistency proof unavailable: {}",
                                 proof.error().to_string());
            if (proof.error().is<Error::NotFound>() && first_lapse(me))
                events.push_back(
                    lapse_alert("that its key log grew from the one this device trusts", support));
            return events;
        }
        bundle = std::move(*proof);
    }
    if (auto advanced = view.advance(*cosigned, bundle); !advanced) {
        events.push_back(alert(
            std::nullopt,
            fmt::format("Key transparency check failed ({}). The server's key log does not match what this "
                        "device saw before or is not vouched for by the independent witnesses. Compare "
                        "safety numbers before trusting new contacts or new devices, and tell {}.",
                        advanced.error().to_string(), support)));
        return events;
    }
    kt.head = view.head();
    lapses().forget(me);
    const std::uint64_t size = kt.head->size;

    // This device first, then the contacts after the last one examined, wrapping, so that no contact
    // waits behind 20 others for ever.
    std::vector<std::pair<std::string, wexa_proto::SignedAttestation>> list;
    if (!kt.checked.contains(me)) list.emplace_back(me, attestation);
    auto eligible = [&](const Contact& c) {
        return std::any_of(c.devices.begin(), c.devices.end(),
                           [&](const auto& d) { return !kt.checked.contains(d.first); });
    };
    std::vector<std::string> selected;
    auto start = kt_cursor ? contacts.upper_bound(*kt_cursor) : contacts.begin();
    for (std::size_t n = 0; n < contacts.size() && selected.size() < kContactsPerRound; ++n) {
        if (start == contacts.end()) start = contacts.begin();
        if (eligible(start->second)) selected.push_back(start->first);
        ++start;
    }
    if (!selected.empty()) kt_cursor = selected.back();
    for (const auto& account : selected) {
        auto devices = api.devices(account);
        if (!devices) {
            wexa_base::log::warn(kRoundLog, "kt: devices of {}: {}", account, devices.error().to_string());
            continue;
        }
        for (auto& record : *devices) {
            auto contact = contacts.find(account);
            // This device may be pinned in its own account's contact too; it is on the list already.
            if (contact == contacts.end() || !contact->second.devices.contains(record.device) ||
                kt.checked.contains(record.device) || record.device == me)
                continue;
            list.emplace_back(record.device, std::move(record.attestation));
        }
    }

    for (const auto& [device_id, att] : list) {
        auto body = wexa_proto::read_attestation(att.body);
        const std::uint64_t issued = body ? body->issued : 0;
        const std::optional<std::string> account = account_of(device_id);
        auto index = lookup(api, att);
        if (index && index->index < size) {
            auto proof = kt_get<wexa_kt::InclusionBundle>(inclusion_path(index->index));
            std::optional<std::string> failure;
            if (!proof) {
                failure = proof.error().to_string();
            } else if (auto ok = view.check_included(att, *proof); !ok) {
                failure = ok.error().to_string();
            }
            if (failure) {
                events.push_back(
                    alert(account, fmt::format("{}'s key failed the key-transparency check ({}). "
                                               "Compare safety numbers before trusting it.",
                                               device_id, *failure)));
            } else {
                kt.checked.insert(device_id);
            }
        } else if (index || index.error().is<Error::NotFound>()) {
            if (issued >= endpoints.kt_start && now > issued + kGrace)
                events.push_back(alert(account, fmt::format("{}'s key is not in the public key-transparency "
                                                            "log. Compare safety numbers before trusting it.",
                                                            device_id)));
        } else {
            wexa_base::log::warn(kRoundLog, "kt: index lookup: {}", index.error().to_string());
        }
    }

    auto finish = [&] {
        if (auto saved = save(); !saved)
            wexa_base::log::warn(kRoundLog, "kt: save: {}", saved.error().to_string());
        return std::move(events);
    };
    if (!own) return finish();
    if (auto body = wexa_proto::read_attestation(attestation.body)) kt.known.insert(body->auth_key);
    if (!kt.monitor_started) {
        auto index = lookup(api, attestation);
        if (!index) {
            wexa_base::log::debug(kRoundLog, "kt: own leaf not cosigned yet: {}", index.error().to_string());
            return finish();
        }
        kt.monitor_next = std::max(kt.monitor_next, index->index + 1);
        kt.monitor_started = true;
    }

    const std::string home = own->substr(own->rfind('@') + 1);
    wexa_kt::Monitor monitor(*own, kt.known, kt.monitor_next);
    // Pinned homes are checked with their pins alone, every other home with its cached document.
    std::map<std::string, wexa_proto::HomeKeys> keys = home_keys;
    for (const auto& [h, pinned] : endpoints.pins) keys[h] = pinned;
    std::set<std::string> asked;  // key ids of the own home fetched this round
    std::size_t proofs = 0;
    bool more = true;  // false once the round reached the trusted head or its proof bound
    for (int page = 0; page < kPages && more; ++page) {
        const std::uint64_t from = monitor.next();
        if (from >= size) break;
        auto items = api.call<std::vector<kt::LeafItem>>(
            "GET", fmt::format("/v1/kt/leaves?from={}&limit={}", from, kPageSize));
        if (!items) {
            wexa_base::log::warn(kRoundLog, "kt: leaves: {}", items.error().to_string());
            break;
        }
        if (items->empty()) break;

        Leaves leaves;
        leaves.reserve(items->size());
        for (auto& item : *items) {
            // A leaf logged after the trusted head cannot be proven against it yet: the next round's
            // head covers it.
            if (item.index >= size || (names_home(item.attestation, home) && proofs == kMaxLeafProofs)) {
                more = false;
                break;
            }
            if (names_home(item.attestation, home)) {
                ++proofs;
                auto proof = kt_get<wexa_kt::InclusionBundle>(inclusion_path(item.index));
                if (!proof || !view.check_included(item.attestation, *proof)) {
                    events.push_back(
                        alert(own, fmt::format("The key-transparency feed returned an entry that "
                                               "is not in the log. Tell {}.",
                                               support)));
                    return events;
                }
                // A device attested with a key the home published after this device cached its keys.
                const auto& kid = item.attestation.kid;
                auto held = keys.find(home);
                if ((held == keys.end() || !round_has_kid(held->second, kid)) && asked.insert(kid).second) {
                    if (auto fetched = home_keys_for(home, kid)) keys[home] = std::move(*fetched);
                }
            }
            leaves.emplace_back(item.index, std::move(item.attestation));
        }

        if (leaves.empty()) break;
        auto scanned = monitor.scan(leaves, keys);
        const auto& alerts = scanned ? *scanned : scanned.error().alerts;
        for (const auto& a : alerts) {
            kt.known.insert(a.auth_key);
            events.push_back(alert(
                own,
                fmt::format("A new device \"{}\" was registered for your account (attested {}, key {}). If "
                            "this wasn't you, change your {} password now and contact {}.",
                            a.device, a.issued, a.kid, home, support)));
        }
        if (!scanned) {
            wexa_base::log::warn(kRoundLog, "kt: monitor: {}", scanned.error().error.to_string());
            break;
        }
    }
    kt.monitor_next = monitor.next();
    return finish();
}

bool Inner::kt_included(const wexa_proto::SignedAttestation& att) {
    if (!kt::policy(endpoints.witnesses, endpoints.witness_quorum)) return true;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto index = lookup(api, att);
        if (index && kt.head && index->index < kt.head->size) {
            auto policy = kt::policy(endpoints.witnesses, endpoints.witness_quorum);
            if (!policy) return true;
            const wexa_kt::ClientLogView view(kt.head, std::move(*policy));
            auto proof = kt_get<wexa_kt::InclusionBundle>(inclusion_path(index->index));
            if (!proof) return false;
            return view.check_included(att, *proof).ok();
        }
        if (attempt == 0) (void)kt_round(true);
    }
    return false;
}

}  // namespace wexa_client
