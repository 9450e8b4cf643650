#include "home/src/store.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "home/src/kt_log.hpp"

#include "wexa-proto/src/error.hpp"
#include "wexa-proto/src/statements.hpp"

namespace wexa_home {
namespace {

bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

Store::Store(const Config& config, DropLimits drops)
    : config_(config),
      kt_(std::make_shared<KtLog>(config.witnesses)),
      next_item_(config.first_item_id),
      drop_limits_(drops) {
    kt_->set_faults(config.kt_faults);
}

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
    // A nonce only needs remembering while its signed time can still pass the window check. They are
    // forgotten oldest first, so a request costs the same however many are remembered; one that the
    // clock stepped back leaves later ones behind it a little longer, never shorter.
    while (!nonce_order_.empty() && nonce_order_.front()->second + 2 * kSignatureWindowS + 1 < now) {
        nonces_.erase(nonce_order_.front());
        nonce_order_.pop_front();
    }
    auto [at, fresh] = nonces_.emplace(std::make_pair(device_id, nonce), now);
    if (fresh) nonce_order_.push_back(at);
    return fresh;
}

Answer<wexa_proto::DeviceRecord> Store::enrol(const wexa_proto::Attestation& att,
                                              wexa_proto::SignedAttestation envelope) {
    auto key = att.auth_public_key();
    if (!key) return refuse(400, "attestation auth key");
    wexa_base::Bytes auth(key->begin(), key->end());
    const std::string id = att.device_id();
    std::lock_guard l(mu_);
    auto it = devices_.find(id);
    if (it != devices_.end()) {
        // The same device enrolling again may refresh its attestation; another key under its id may not.
        if (it->second.auth_key != auth) return refuse(409, "device id already enrolled with another key");
        if (!(it->second.envelope == envelope)) kt_->append(envelope);
        it->second.att = att;
        it->second.envelope = envelope;
        return wexa_proto::DeviceRecord{id, std::move(envelope)};
    }
    Device d;
    d.account = att.account();
    d.auth_key = std::move(auth);
    d.att = att;
    d.envelope = envelope;
    d.seq = next_seq_++;
    devices_.emplace(id, std::move(d));
    kt_->append(envelope);
    return wexa_proto::DeviceRecord{id, std::move(envelope)};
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

std::vector<wexa_proto::DeviceRecord> Store::devices_of(const std::string& account) const {
    std::lock_guard l(mu_);
    std::vector<std::pair<std::uint64_t, wexa_proto::DeviceRecord>> found;
    for (const auto& [id, d] : devices_)
        if (d.account == account) found.push_back({d.seq, wexa_proto::DeviceRecord{id, d.envelope}});
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<wexa_proto::DeviceRecord> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

Answer<wexa_proto::SignedAttestation> Store::replace_attestation(
    const std::string& device_id, const std::string& mls_key,
    const std::function<wexa_proto::SignedAttestation(const wexa_proto::Attestation&)>& sign) {
    std::lock_guard l(mu_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return refuse(404, "device not enrolled");
    wexa_proto::Attestation att = it->second.att;
    att.mls_key = mls_key;
    it->second.envelope = sign(att);
    it->second.att = att;
    kt_->append(it->second.envelope);
    return it->second.envelope;
}

std::uint64_t Store::upload_keys(const std::string& device_id, const std::vector<wexa_base::Bytes>& packages,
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

std::vector<wexa_proto::ClaimedDevice> Store::claim(const std::string& account,
                                                    const std::optional<std::string>& device,
                                                    const std::string& requester, std::uint64_t now) {
    std::lock_guard l(mu_);
    std::vector<std::pair<std::uint64_t, std::string>> order;
    for (const auto& [id, d] : devices_) {
        if (d.account != account) continue;
        if (device ? (id != *device && d.att.device != *device) : id == requester) continue;
        order.push_back({d.seq, id});
    }
    std::sort(order.begin(), order.end());
    std::vector<wexa_proto::ClaimedDevice> out;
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

void Store::queue_locked(Device& d, const wexa_base::Bytes& payload, const std::string& from) {
    d.inbox.push_back({next_item_++, payload, from});
    for (auto& [id, tok] : d.waiters) tok.cancel();
}

Answer<std::uint64_t> Store::send(const wexa_proto::Send& send, const std::string& from_device) {
    std::lock_guard l(mu_);
    if (send.commit && !commits_.insert({send.commit->group, send.commit->epoch}).second)
        return refuse(409, "a commit for this group and epoch was already accepted");
    std::uint64_t queued = 0;
    for (const auto& id : send.to) {
        auto it = devices_.find(id);
        if (it == devices_.end()) continue;
        queue_locked(it->second, send.payload, from_device);
        ++queued;
    }
    return queued;
}

void Store::set_caps(const std::string& device_id, std::set<wexa_base::Bytes> cap_hashes) {
    std::lock_guard l(mu_);
    auto it = devices_.find(device_id);
    if (it != devices_.end()) it->second.caps = std::move(cap_hashes);
}

Sealed Store::sealed_send(const wexa_proto::SealedSend& send) {
    std::vector<wexa_base::Bytes> hashes;
    for (const auto& r : send.to) {
        auto h = wexa_proto::sealed_cap_hash(r.cap);
        hashes.emplace_back(h.begin(), h.end());
    }
    std::lock_guard l(mu_);
    Sealed out;
    for (std::size_t i = 0; i < send.to.size(); ++i) {
        auto it = devices_.find(send.to[i].device);
        if (it == devices_.end() || !it->second.caps.contains(hashes[i])) {
            out.rejected.push_back(i);
            continue;
        }
        queue_locked(it->second, send.payload);
        ++out.queued;
    }
    return out;
}

std::vector<QueuedItem> inbox_page(const std::vector<QueuedItem>& inbox) {
    std::size_t bytes = 0, n = 0;
    for (; n < inbox.size() && n < kInboxPageItems; ++n) {
        bytes += (inbox[n].payload.size() + 2) / 3 * 4;
        if (n > 0 && bytes > kInboxPageBytes) break;
    }
    return {inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(n)};
}

std::vector<QueuedItem> Store::poll(const std::string& device_id, std::uint64_t wait_ms,
                                    wexa_base::rt::Clock& clock) {
    wexa_base::rt::CancelToken wake;
    std::uint64_t waiter;
    {
        std::lock_guard l(mu_);
        auto it = devices_.find(device_id);
        if (it == devices_.end()) return {};
        if (!it->second.inbox.empty() || wait_ms == 0 || closed_) return inbox_page(it->second.inbox);
        for (auto& [id, tok] : it->second.waiters) tok.cancel();
        waiter = next_waiter_++;
        it->second.waiters.emplace(waiter, wake);
        ++waiting_;
    }
    clock.sleep_ms(wait_ms, wake);
    std::lock_guard l(mu_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return {};  // removed meanwhile; its waiters were counted off then
    if (it->second.waiters.erase(waiter)) --waiting_;
    return inbox_page(it->second.inbox);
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
    if (data.size() > drop_limits_.max_drop)
        return refuse(413, fmt::format("a drop holds at most {} bytes", drop_limits_.max_drop));
    std::lock_guard l(mu_);
    // An expired drop no longer holds its id nor its room.
    std::erase_if(drops_, [&](const auto& d) {
        if (d.second.expires > now) return false;
        drops_bytes_ -= d.second.data.size();
        return true;
    });
    if (drops_.contains(id)) return refuse(409, "drop exists");
    if (data.size() > drop_limits_.max_total - drops_bytes_) return refuse(507, "no room for more drops");
    drops_bytes_ += data.size();
    drops_[id] = Drop{std::move(data), now + ttl};
    return {};
}

std::optional<wexa_base::Bytes> Store::get_drop(const std::string& id, std::uint64_t now) {
    std::lock_guard l(mu_);
    auto it = drops_.find(id);
    if (it == drops_.end()) return std::nullopt;
    if (it->second.expires <= now) {
        drops_bytes_ -= it->second.data.size();
        drops_.erase(it);
        return std::nullopt;
    }
    return it->second.data;
}

std::optional<wexa_base::Bytes> Store::stored_drop(const std::string& id) const {
    std::lock_guard l(mu_);
    auto it = drops_.find(id);
    if (it == drops_.end()) return std::nullopt;
    return it->second.data;
}

bool Store::replace_drop(const std::string& id, wexa_base::Bytes data) {
    std::lock_guard l(mu_);
    auto it = drops_.find(id);
    if (it == drops_.end()) return false;
    it->second.data = std::move(data);
    return true;
}

}  // namespace wexa_home
