#include "home/src/store.hpp"

#include <algorithm>

namespace wexa_home {
namespace {

bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

Store::Store(const Config& config) : config_(config), next_item_(config.first_item_id) {}

std::optional<std::string> Store::login(const std::string& user, const std::string& password) {
    const Account* acc = account(user);
    // Hash even for an unknown user, so the answer takes the same work either way.
    std::string digest = codec::sha256_hex(wexa_base::as_bytes(password));
    if (!acc || !same_text(digest, acc->password_sha256)) return std::nullopt;
    std::string token = codec::random_hex(32);
    std::lock_guard l(mu_);
    tokens_[token] = user;
    return token;
}

const Account* Store::account_of_token(const std::string& token) const {
    std::string user;
    {
        std::lock_guard l(mu_);
        auto it = tokens_.find(token);
        if (it == tokens_.end()) return nullptr;
        user = it->second;
    }
    return account(user);
}

const Account* Store::account(const std::string& user) const {
    for (const auto& a : config_.accounts)
        if (a.user == user) return &a;
    return nullptr;
}

std::optional<wexa_base::Bytes> Store::auth_key(const std::string& device_id) const {
    std::lock_guard l(mu_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return std::nullopt;
    return it->second.auth_key;
}

bool Store::use_nonce(const std::string& device_id, const std::string& nonce, std::uint64_t now) {
    std::lock_guard l(mu_);
    // A nonce only needs remembering while its signed time can still pass the window check.
    if (nonces_.size() > 4096) {
        std::erase_if(nonces_, [&](const auto& e) { return e.second + 2 * kSignatureWindowS + 1 < now; });
    }
    return nonces_.emplace(std::make_pair(device_id, nonce), now).second;
}

Answer<DeviceView> Store::enrol(const codec::VerifiedAttestation& att, Envelope envelope) {
    auto key = codec::unb64(att.auth_key);
    if (!key || key->size() != 32) return refuse(400, "attestation auth key");
    std::lock_guard l(mu_);
    auto it = devices_.find(att.device_id);
    if (it != devices_.end()) {
        // The same device enrolling again may refresh its attestation; another key under its id may not.
        if (it->second.auth_key != *key) return refuse(409, "device id already enrolled with another key");
        it->second.att = att;
        it->second.envelope = envelope;
        return DeviceView{att.device_id, std::move(envelope)};
    }
    Device d;
    d.account = att.account;
    d.auth_key = std::move(*key);
    d.att = att;
    d.envelope = envelope;
    d.seq = next_seq_++;
    devices_.emplace(att.device_id, std::move(d));
    return DeviceView{att.device_id, std::move(envelope)};
}

bool Store::remove_device(const std::string& device_id) {
    std::lock_guard l(mu_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return false;
    for (auto& [id, tok] : it->second.waiters) tok.cancel();
    waiting_ -= it->second.waiters.size();
    devices_.erase(it);
    return true;
}

std::vector<DeviceView> Store::devices_of(const std::string& account) const {
    std::lock_guard l(mu_);
    std::vector<std::pair<std::uint64_t, DeviceView>> found;
    for (const auto& [id, d] : devices_)
        if (d.account == account) found.push_back({d.seq, DeviceView{id, d.envelope}});
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<DeviceView> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

Answer<Envelope> Store::replace_attestation(
    const std::string& device_id, const std::string& mls_key,
    const std::function<Envelope(const codec::VerifiedAttestation&)>& sign) {
    std::lock_guard l(mu_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return refuse(404, "device not enrolled");
    codec::VerifiedAttestation att = it->second.att;
    att.mls_key = mls_key;
    it->second.envelope = sign(att);
    it->second.att = att;
    return it->second.envelope;
}

std::uint64_t Store::upload_keys(const std::string& device_id, const std::vector<std::string>& packages,
                                 std::uint64_t now) {
    std::lock_guard l(mu_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return 0;
    Device& d = it->second;
    for (const auto& p : packages) {
        // A package handed out once must never be handed out again, so repeats are dropped for good.
        if (d.seen_packages.insert(p).second) d.packages.push_back({p, now});
    }
    std::erase_if(d.packages, [&](const KeyPackage& k) { return k.uploaded + kKeyPackageLifetimeS <= now; });
    return d.packages.size();
}

std::size_t Store::stored_key_packages(const std::string& device_id) const {
    std::lock_guard l(mu_);
    auto it = devices_.find(device_id);
    return it == devices_.end() ? 0 : it->second.packages.size();
}

std::vector<ClaimedPackage> Store::claim(const std::string& account, const std::optional<std::string>& device,
                                         const std::string& requester, std::uint64_t now) {
    std::lock_guard l(mu_);
    std::vector<std::pair<std::uint64_t, std::string>> order;
    for (const auto& [id, d] : devices_) {
        if (d.account != account) continue;
        if (device ? (id != *device && d.att.device != *device) : id == requester) continue;
        order.push_back({d.seq, id});
    }
    std::sort(order.begin(), order.end());
    std::vector<ClaimedPackage> out;
    for (const auto& [seq, id] : order) {
        Device& d = devices_.at(id);
        std::erase_if(d.packages,
                      [&](const KeyPackage& k) { return k.uploaded + kKeyPackageLifetimeS <= now; });
        if (d.packages.empty()) continue;
        out.push_back({id, d.packages.front().data, d.envelope});
        d.packages.pop_front();
    }
    return out;
}

void Store::queue_locked(Device& d, const std::string& payload) {
    d.inbox.push_back({next_item_++, payload});
    for (auto& [id, tok] : d.waiters) tok.cancel();
}

Answer<std::uint64_t> Store::send(const std::vector<std::string>& to, const std::string& payload,
                                  const std::optional<std::pair<std::string, std::uint64_t>>& commit) {
    std::lock_guard l(mu_);
    if (commit && !commits_.insert(*commit).second)
        return refuse(409, "a commit for this group and epoch was already accepted");
    std::uint64_t queued = 0;
    for (const auto& id : to) {
        auto it = devices_.find(id);
        if (it == devices_.end()) continue;
        queue_locked(it->second, payload);
        ++queued;
    }
    return queued;
}

void Store::set_caps(const std::string& device_id, std::set<std::string> cap_hashes) {
    std::lock_guard l(mu_);
    auto it = devices_.find(device_id);
    if (it != devices_.end()) it->second.caps = std::move(cap_hashes);
}

Sealed Store::sealed_send(const std::vector<SealedTarget>& to, const std::string& payload) {
    // Hash outside the lock; a capability that is not base64 of 32 bytes matches nothing.
    std::vector<std::optional<std::string>> hashes;
    for (const auto& t : to) {
        auto cap = codec::unb64(t.cap);
        hashes.push_back(cap && cap->size() == 32 ? std::optional(codec::sealed_cap_hash_b64(*cap))
                                                  : std::nullopt);
    }
    std::lock_guard l(mu_);
    Sealed out;
    for (std::size_t i = 0; i < to.size(); ++i) {
        auto it = devices_.find(to[i].device);
        if (it == devices_.end() || !hashes[i] || !it->second.caps.contains(*hashes[i])) {
            out.rejected.push_back(i);
            continue;
        }
        queue_locked(it->second, payload);
        ++out.queued;
    }
    return out;
}

std::vector<QueuedItem> Store::poll(const std::string& device_id, std::uint64_t wait_ms,
                                    wexa_base::rt::Clock& clock) {
    wexa_base::rt::CancelToken wake;
    std::uint64_t waiter;
    {
        std::lock_guard l(mu_);
        auto it = devices_.find(device_id);
        if (it == devices_.end()) return {};
        if (!it->second.inbox.empty() || wait_ms == 0 || closed_) return it->second.inbox;
        waiter = next_waiter_++;
        it->second.waiters.emplace(waiter, wake);
        ++waiting_;
    }
    clock.sleep_ms(wait_ms, wake);
    std::lock_guard l(mu_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return {};  // removed meanwhile; its waiters were counted off then
    if (it->second.waiters.erase(waiter)) --waiting_;
    return it->second.inbox;
}

void Store::ack(const std::string& device_id, const std::vector<std::int64_t>& ids) {
    std::lock_guard l(mu_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return;
    std::set<std::int64_t> done(ids.begin(), ids.end());
    std::erase_if(it->second.inbox, [&](const QueuedItem& q) { return done.contains(q.id); });
}

std::size_t Store::waiting_polls() const {
    std::lock_guard l(mu_);
    return waiting_;
}

void Store::close() {
    std::lock_guard l(mu_);
    closed_ = true;
    for (auto& [id, d] : devices_)
        for (auto& [w, tok] : d.waiters) tok.cancel();
}

void Store::set_push(const std::string& device_id, PushRegistration reg) {
    std::lock_guard l(mu_);
    auto it = devices_.find(device_id);
    if (it != devices_.end()) it->second.push = std::move(reg);
}

bool Store::remove_push(const std::string& device_id) {
    std::lock_guard l(mu_);
    auto it = devices_.find(device_id);
    if (it == devices_.end() || !it->second.push) return false;
    it->second.push.reset();
    return true;
}

std::optional<PushRegistration> Store::push(const std::string& device_id) const {
    std::lock_guard l(mu_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return std::nullopt;
    return it->second.push;
}

Answer<void> Store::put_drop(const std::string& id, wexa_base::Bytes data, std::uint64_t now,
                             std::uint64_t ttl) {
    std::lock_guard l(mu_);
    auto it = drops_.find(id);
    // An expired drop no longer holds its id.
    if (it != drops_.end() && it->second.expires > now) return refuse(409, "drop exists");
    drops_[id] = Drop{std::move(data), now + ttl};
    return {};
}

std::optional<wexa_base::Bytes> Store::get_drop(const std::string& id, std::uint64_t now) {
    std::lock_guard l(mu_);
    auto it = drops_.find(id);
    if (it == drops_.end()) return std::nullopt;
    if (it->second.expires <= now) {
        drops_.erase(it);
        return std::nullopt;
    }
    return it->second.data;
}

}  // namespace wexa_home
