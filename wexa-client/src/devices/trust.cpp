// Which keys may sign a home's attestations, and the verification and pinning of device keys.
#include <fmt/format.h>

#include <algorithm>

#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_client {
namespace {

// One request a minute per home at most: an attestation naming an id the home does not publish would
// otherwise be fetched for on every check.
constexpr std::uint64_t kAskKeysEveryMs = 60'000;

bool has_kid(const wexa_proto::HomeKeys& keys, std::string_view kid) {
    return std::any_of(keys.keys.begin(), keys.keys.end(), [&](const auto& k) { return k.kid == kid; });
}

bool asked_lately(const Inner& in, std::string_view home) {
    auto at = in.home_keys_asked.find(std::string(home));
    const std::uint64_t now = now_ms();
    return at != in.home_keys_asked.end() && now >= at->second && now - at->second < kAskKeysEveryMs;
}

}  // namespace

Result<wexa_proto::HomeKeys> Inner::home_keys_for(std::string_view home, std::string_view kid) {
    // A pinned home is answered from its pins alone and never fetched.
    if (auto pin = endpoints.pins.find(std::string(home)); pin != endpoints.pins.end()) {
        if (has_kid(pin->second, kid)) return pin->second;
        return fail(Error::Security{
            fmt::format("{} attestation signed with key {}, which this build does not trust", home, kid)});
    }
    auto cached = home_keys.find(std::string(home));
    if (cached != home_keys.end() && has_kid(cached->second, kid)) return cached->second;
    // Asked a moment ago (by the reach check, off the lock): an id still unknown is not asked again.
    if (asked_lately(*this, home)) {
        if (cached != home_keys.end()) return cached->second;
        return fail(Error::Network{fmt::format("the keys of {} could not be fetched just now", home)});
    }

    auto fetched = net::home_keys(api.client(), endpoints, home);
    keep_home_keys(home, fetched ? std::optional(*fetched) : std::nullopt);
    if (!fetched) return fail(fetched.error());
    return home_keys.at(std::string(home));
}

bool Inner::knows_home_key(std::string_view home, std::string_view kid) const {
    if (endpoints.pins.contains(std::string(home)) || asked_lately(*this, home)) return true;
    auto cached = home_keys.find(std::string(home));
    return cached != home_keys.end() && has_kid(cached->second, kid);
}

void Inner::keep_home_keys(std::string_view home, std::optional<wexa_proto::HomeKeys> got) {
    home_keys_asked[std::string(home)] = now_ms();
    if (!got) return;
    wexa_proto::HomeKeys fetched = std::move(*got);
    // The cache only grows: known ids keep their keys and order, new ones are appended.
    auto cached = home_keys.find(std::string(home));
    if (cached == home_keys.end()) {
        home_keys.emplace(std::string(home), std::move(fetched));
        return;
    }
    for (auto& key : fetched.keys)
        if (!has_kid(cached->second, key.kid)) cached->second.keys.push_back(std::move(key));
}

Result<wexa_base::Bytes> Inner::verify_device(std::string_view device_id,
                                              const wexa_proto::SignedAttestation& att) {
    auto home = att.unverified_home();
    if (!home) return fail(Error::from_protocol(home.error()));
    WEXA_TRY(wexa_proto::HomeKeys keys, home_keys_for(*home, att.kid));
    auto statement = att.verify(keys, wexa_proto::now());
    if (!statement) return fail(Error::from_protocol(statement.error()));
    const std::string attested = statement->device_id();
    if (attested != device_id)
        return fail(
            Error::Security{fmt::format("server returned an attestation for {} as {}", attested, device_id)});

    const std::string account = statement->account();
    auto contact = contacts.try_emplace(account, Contact{account, {}, false}).first;
    // A key that waits for the user is kept in memory although the call fails; the next save stores it.
    if (!contact->second.meet(attested, statement->mls_key, wexa_proto::now(), accepting.contains(account)))
        return fail(Error::KeysChanged{account});
    auto key = statement->mls_key_bytes();
    if (!key) return fail(Error::from_protocol(key.error()));
    return std::move(key).value();
}

}  // namespace wexa_client
