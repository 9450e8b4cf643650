// Which keys may sign a home's attestations, and the verification and pinning of device keys.
#include <fmt/format.h>

#include <algorithm>

#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_client {
namespace {

bool has_kid(const wexa_proto::HomeKeys& keys, std::string_view kid) {
    return std::any_of(keys.keys.begin(), keys.keys.end(), [&](const auto& k) { return k.kid == kid; });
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

    WEXA_TRY(wexa_proto::HomeKeys fetched, net::home_keys(api.client(), endpoints, home));
    // The cache only grows: known ids keep their keys and order, new ones are appended.
    if (cached == home_keys.end()) {
        cached = home_keys.emplace(std::string(home), std::move(fetched)).first;
    } else {
        for (auto& key : fetched.keys)
            if (!has_kid(cached->second, key.kid)) cached->second.keys.push_back(std::move(key));
    }
    return cached->second;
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
