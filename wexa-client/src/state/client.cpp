/*
 * Opens a stored client and gives callers locked access to its state. open reads and restores the
 * state under the directory's lock, assemble moves it into the block that every copy of the handle
 * shares, and open then tidies it before returning. The other methods reach the state through
 * lock(), while a second API object, built from the same seed, serves requests that do not take
 * that lock. The outbox flag has its own mutex and condition variable, so waiting for the task
 * does not hold up the state.
 */
#include "wexa-client/src/state/client.hpp"

#include <algorithm>
#include <chrono>

#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client_shared.hpp"
#include "wexa-client/src/state/saved.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/identity.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client {

// att_dir is computed from the member inner, as the parameter is already moved from; inner must
// therefore be declared before it.
Client::Shared::Shared(Inner i) : inner(std::move(i)), att_dir(inner.att_dir()) {}

void Client::outbox_task_ended() const {
    {
        // The flag is cleared under the mutex so that a waiter between its check and its sleep
        // cannot miss the wake-up.
        std::lock_guard l(shared_->outbox_mu);
        outbox_running().store(false);
    }
    shared_->outbox_idle.notify_all();
}

bool Client::outbox_idle_within(std::uint64_t bound_ms) const {
    std::unique_lock l(shared_->outbox_mu);
    // Returns the condition's last value, so a bound of 0 just reports whether the task is idle
    // now.
    return shared_->outbox_idle.wait_for(l, std::chrono::milliseconds(bound_ms),
                                         [&] { return !outbox_running().load(); });
}

Client::Guard Client::lock() const {
    return Guard(shared_->mu, shared_->inner);
}

// Read without taking the lock, so it answers while another thread holds it.
std::uint64_t Client::queued() const {
    return shared_->mu.queued();
}

Result<Client> Client::assemble(Inner inner, std::string api_base) {
    // Copied out before inner is moved into the shared block.
    std::string device_id = inner.api.device_id();
    auto key = [&] {
        wexa_crypto::SecretBuffer seed(inner.api.key().secret());
        return wexa_proto::DeviceKey::from_secret(seed);
    }();
    if (!key) return fail(Error::from_protocol(key.error()));
    auto api =
        std::make_shared<const net::Api>(std::move(api_base), device_id, net::http(), std::move(key).value());
    auto shared = std::make_shared<Shared>(std::move(inner));
    // An uploader already set is kept. The default one captures the API object rather than shared,
    // which would own itself through its own callback and never be freed.
    if (!shared->inner.blob_uploader)
        shared->inner.blob_uploader = [api](const outbox::BlobUpload& u) {
            return api->upload_blob(u.path, u.digest, u.progress, u.ct, u.ttl);
        };
    return Client(std::move(device_id), std::move(shared), std::move(api),
                  std::make_shared<std::atomic<bool>>(false));
}

Result<Client> Client::open(const std::filesystem::path& dir, wexa_base::ByteView key,
                            const net::Tables& tables) {
    vault::Vault vault(dir, key);
    if (!vault.exists()) return fail(Error::Refused{"not signed in"});
    // Locked before reading, so the state is loaded under the lock; the vault then moves into the
    // restored record.
    WEXA_TRY_VOID(vault.lock());
    WEXA_TRY(auto loaded, read_state(vault));
    // Removed since the caller saw it.
    if (!loaded) return fail(Error::Refused{"not signed in"});
    WEXA_TRY(Restored restored,
             restore_state(std::move(loaded->saved), loaded->snapshot, std::move(vault), tables));
    WEXA_TRY_VOID(resume_journal(restored.inner, *loaded));
    WEXA_TRY(Client client, assemble(std::move(restored.inner), std::move(restored.api_base)));
    {
        // The scope releases the lock before the client is returned.
        Guard inner = client.lock();
        // Nobody sees these yet, so the sweep's events go nowhere.
        (void)inner->sweep_expired();
        // Only those it changes count as changed, so that saves do not compare every one.
        std::vector<ConversationInfo> mended;
        for (const auto& [id, c] : inner->conversations) {
            ConversationInfo clean = c;
            workspace::sanitize_conversation(clean);
            if (!(clean == c)) mended.push_back(std::move(clean));
        }
        // The key is read from c before the assignment moves the record, since std::move alone
        // moves nothing.
        for (auto& c : mended) inner->conversations[c.id] = std::move(c);
        // A long history's index would otherwise be built by the first message that arrives.
        for (const auto& [id, list] : inner->messages) inner->message_index.prepare(id, list);
    }
    return client;
}

std::string Client::account() const {
    auto account = wexa_proto::account_of(device_id_);
    return account ? std::move(account).value() : std::string();
}

std::vector<ConversationInfo> Client::conversations() const {
    Guard inner = lock();
    std::vector<ConversationInfo> list;
    list.reserve(inner->conversations.size());
    for (const auto& [id, c] : inner->conversations) list.push_back(inner->team_view(c));
    // Stable, so equal stamps keep the map's order: a, b, c with stamps 5, 9, 5 come out as b, a,
    // c.
    std::stable_sort(list.begin(), list.end(), [](const ConversationInfo& a, const ConversationInfo& b) {
        return a.last_ts > b.last_ts;
    });
    return list;
}

Status Client::register_push(std::string provider, std::string target) const {
    Guard inner = lock();
    return inner->api.push_register(wexa_proto::PushRegister{std::move(provider), std::move(target)});
}

Status Client::unregister_push() const {
    Guard inner = lock();
    // Withdrawal is the same request with no target.
    return inner->api.push_register(std::nullopt);
}

}  // namespace wexa_client
