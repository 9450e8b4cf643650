// Safety numbers between this device and a contact, the verified mark and accepting changed keys.
#include "wexa-client/src/records/devices/safety.hpp"
#include "wexa-client/src/messaging/not_sent.hpp"
#include "wexa-client/src/records/messaging/outbox.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/safety.hpp"
#include "wexa-proto/src/wordlist.hpp"

namespace wexa_client {

namespace {

std::vector<wexa_base::Bytes> decoded(const std::vector<std::string>& keys) {
    std::vector<wexa_base::Bytes> out;
    for (const auto& k : keys)
        if (auto bytes = wexa_proto::unb64(k)) out.push_back(std::move(*bytes));
    return out;
}

// This account's side of a number: this device and the account's other devices it has pinned, so
// the contact's number over all of them and each of this account's devices agree. One device alone
// keeps the number it always had.
std::vector<wexa_base::Bytes> own_keys(const Inner& in) {
    std::vector<wexa_base::Bytes> out{in.device.signature_key()};
    const std::string mine = wexa_proto::b64(in.device.signature_key());
    if (auto me = in.contacts.find(in.my_account()); me != in.contacts.end())
        for (const auto& key : me->second.safety_keys(false))
            if (key != mine)
                if (auto bytes = wexa_proto::unb64(key)) out.push_back(std::move(*bytes));
    return out;
}

}  // namespace

Result<std::string> Inner::safety_number(std::string_view account) const {
    auto c = contacts.find(std::string(account));
    if (c == contacts.end()) return fail(Error::NotFound{});
    const std::vector<wexa_base::Bytes> mine = own_keys(*this);
    const auto theirs = decoded(c->second.safety_keys(false));
    return wexa_proto::safety_number({my_account(), mine}, {account, theirs});
}

Result<SafetyCode> Inner::safety_code(std::string_view account) const {
    auto c = contacts.find(std::string(account));
    if (c == contacts.end()) return fail(Error::NotFound{});
    const std::string me = my_account();
    const std::vector<wexa_base::Bytes> mine = own_keys(*this);
    // What the user compares is what the accept makes: the keys waiting in, the unlisted devices out.
    const auto theirs = decoded(c->second.safety_keys(true));
    SafetyCode code;
    const auto words = wexa_proto::bip39_english();
    for (auto i : wexa_proto::safety_word_indices({me, mine}, {account, theirs}))
        code.words.emplace_back(words[i]);
    code.digits = wexa_proto::safety_number({me, mine}, {account, theirs});
    code.changes = c->second.changes();
    return code;
}

Status Inner::set_verified(std::string_view account, bool verified) {
    auto c = contacts.find(std::string(account));
    if (c == contacts.end()) return fail(Error::NotFound{});
    // The mark says the user compared every device: a change waiting was not compared.
    if (verified && !c->second.changes().empty())
        return fail(Error::Refused{"accept the waiting key changes before marking this contact verified"});
    c->second.verified = verified;
    return save();
}

Status Inner::accept_key_change(std::string_view account, const std::vector<KeyChange>* shown) {
    auto c = contacts.find(std::string(account));
    if (c == contacts.end()) return fail(Error::NotFound{});
    // The accept takes what the dialog showed: a device the home lists only now (while the way back
    // asks for the list, or re-adds the account) waits as a new change, as it would have while the
    // dialog was up.
    const std::string who(account);
    const bool asked = c->second.verified || !c->second.changes().empty();
    c->second.accept(shown ? *shown : c->second.changes());
    WEXA_TRY_VOID(save());
    if (asked) accepting.insert(who);
    way_back(account);
    accepting.erase(who);
    resend_to(who);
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

Status Client::accept_key_change(std::string_view account, const std::vector<KeyChange>* shown) const {
    {
        Guard inner = lock();
        WEXA_TRY_VOID(inner->accept_key_change(account, shown));
        outbox::due_now(inner->rich.outbox, outbox::now());
    }
    // The texts that waited for the accept go before the answer, as a retry's do.
    if (!outbox_running().exchange(true)) outbox_run();
    return {};
}

}  // namespace wexa_client
