// Safety numbers between this device and a contact, the verified mark and accepting changed keys.
#include "wexa-client/src/records/devices/safety.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/safety.hpp"
#include "wexa-proto/src/wordlist.hpp"

namespace wexa_client {

namespace {

// The contact's pinned keys in device-id order (a device its home no longer lists is not pinned). A
// pending change is not what was compared, and a new device that waits for acceptance has no key yet.
std::vector<wexa_base::Bytes> pinned_keys(const Contact& c) {
    std::vector<wexa_base::Bytes> keys;
    for (const auto& [id, d] : c.devices) {
        if (d.mls_key.empty()) continue;
        if (auto k = wexa_proto::unb64(d.mls_key)) keys.push_back(std::move(*k));
    }
    return keys;
}

}  // namespace

Result<std::string> Inner::safety_number(std::string_view account) const {
    auto c = contacts.find(std::string(account));
    if (c == contacts.end()) return fail(Error::NotFound{});
    const std::string me = my_account();
    const std::vector<wexa_base::Bytes> mine{device.signature_key()};
    const auto theirs = pinned_keys(c->second);
    return wexa_proto::safety_number({me, mine}, {account, theirs});
}

Result<SafetyCode> Inner::safety_code(std::string_view account) const {
    auto c = contacts.find(std::string(account));
    if (c == contacts.end()) return fail(Error::NotFound{});
    const std::string me = my_account();
    const std::vector<wexa_base::Bytes> mine{device.signature_key()};
    const auto theirs = pinned_keys(c->second);
    SafetyCode code;
    const auto words = wexa_proto::bip39_english();
    for (auto i : wexa_proto::safety_word_indices({me, mine}, {account, theirs}))
        code.words.emplace_back(words[i]);
    code.digits = wexa_proto::safety_number({me, mine}, {account, theirs});
    return code;
}

Status Inner::set_verified(std::string_view account, bool verified) {
    auto c = contacts.find(std::string(account));
    if (c == contacts.end()) return fail(Error::NotFound{});
    c->second.verified = verified;
    return save();
}

Status Inner::accept_key_change(std::string_view account) {
    auto c = contacts.find(std::string(account));
    if (c == contacts.end()) return fail(Error::NotFound{});
    for (auto& [id, d] : c->second.devices) {
        if (!d.changed_to) continue;
        d.mls_key = std::move(*d.changed_to);
        d.changed_to.reset();
    }
    c->second.verified = false;
    WEXA_TRY_VOID(save());
    way_back(account);
    return save();
}

Result<std::string> Client::safety_number(std::string_view account) const {
    return lock()->safety_number(account);
}

Result<SafetyCode> Client::safety_code(std::string_view account) const {
    return lock()->safety_code(account);
}

Status Client::set_verified(std::string_view account, bool verified) const {
    return lock()->set_verified(account, verified);
}

Status Client::accept_key_change(std::string_view account) const {
    return lock()->accept_key_change(account);
}

}  // namespace wexa_client
