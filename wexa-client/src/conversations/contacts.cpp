/*
 * Keeps one pinned key for each device of a contact and holds back any key the user has yet to
 * look at. Meeting a device either pins its key or parks it as a waiting change, and a waiting
 * change makes the contact blocked. The changes are listed for the user, and accepting that list
 * moves the waiting keys into place. The client hands out copies of its contacts, taken under its
 * lock.
 */
#include "wexa-client/src/records/conversations/contacts.hpp"

#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client {

// Being unlisted does not block by itself; only a waiting key does.
bool Contact::blocked() const {
    for (const auto& [id, device] : devices)
        if (device.changed_to) return true;
    return false;
}

// True means the key is the pinned one, false that it now waits for the user.
bool Contact::meet(const std::string& device, const std::string& key, std::uint64_t now_s, bool ask) {
    auto pinned = devices.find(device);
    if (pinned == devices.end()) {
        // The user compared codes without this device, or has a change to look at already: it waits
        // with that, so a home cannot slip a device in beside a question.
        if (ask || verified || blocked()) {
            // The empty pinned key marks a device never accepted, which changes() reports as new
            // rather than changed.
            devices.emplace(device, PinnedDevice{std::string(), now_s, key});
            return false;
        }
        devices.emplace(device, PinnedDevice{key, now_s, std::nullopt});
        return true;
    }
    if (pinned->second.mls_key == key) return true;
    // A later key replaces one already waiting, while the pinned key stays until accept.
    pinned->second.changed_to = key;
    return false;
}

void Contact::listed(const std::set<std::string>& attested) {
    for (auto& [id, d] : devices) d.unlisted = !attested.contains(id);
}

std::vector<KeyChange> Contact::changes() const {
    std::vector<KeyChange> out;
    for (const auto& [id, d] : devices) {
        if (d.unlisted)
            out.push_back(KeyChange{id, std::string(KeyChange::kUnlisted), std::nullopt});
        else if (d.changed_to)
            out.push_back(KeyChange{
                id, std::string(d.mls_key.empty() ? KeyChange::kNew : KeyChange::kChanged), d.changed_to});
    }
    return out;
}

// With accepted set, gives the keys as they would stand once all changes are accepted: waiting
// keys replace pinned ones and unlisted devices drop out.
std::vector<std::string> Contact::safety_keys(bool accepted) const {
    std::vector<std::string> out;
    for (const auto& [id, d] : devices) {
        if (accepted && d.unlisted) continue;
        const std::string& key = accepted && d.changed_to ? *d.changed_to : d.mls_key;
        if (!key.empty()) out.push_back(key);
    }
    return out;
}

// Applies only what the user was shown: if another key arrived since, it no longer matches and
// keeps waiting.
void Contact::accept(const std::vector<KeyChange>& shown) {
    for (const auto& c : shown) {
        auto d = devices.find(c.device);
        if (d == devices.end()) continue;
        if (c.change == KeyChange::kUnlisted) {
            // Once accepted, that id coming back is a new device.
            if (d->second.unlisted) devices.erase(d);
        } else if (c.key && d->second.changed_to == c.key) {
            d->second.mls_key = std::move(*d->second.changed_to);
            d->second.changed_to.reset();
        }
    }
    // The earlier code comparison covered the old set of keys, so it no longer counts.
    verified = false;
}

std::vector<Contact> Client::contacts() const {
    auto g = lock();
    std::vector<Contact> out;
    out.reserve(g->contacts.size());
    for (const auto& [account, c] : g->contacts) out.push_back(c);
    return out;
}

}  // namespace wexa_client
