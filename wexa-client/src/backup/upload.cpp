// Turning backup on, the upload, the recovery-key announcement, forgetting the phrase and turning
// backup off.
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/backup/backup.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/messaging/outbox.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/held_group.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-crypto/src/wipe.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/statements.hpp"

namespace wexa_client {
namespace {

constexpr std::string_view kBackup = "wexa_client::backup";
constexpr std::size_t kFirstLimit = 1000;
constexpr std::size_t kMaxPlain = 16'777'152;
constexpr std::string_view kOtherPhrase =
    "this account already has a backup made with another recovery phrase: restore from it (or turn backup "
    "off "
    "on a device that has that phrase) first";

// Failed tries of a revocation after which a passing fault is told: the outbox's waits until then
// add up to about half an hour.
constexpr std::uint32_t kTellAfterTries = 7;

// A JSON text that is wiped when released.
struct WipedText {
    std::string text;
    ~WipedText() { wexa_crypto::wipe(text); }
};

void wipe(std::optional<backup::RecoveryPhrase>& phrase) {
    if (phrase)
        for (auto& w : phrase->words) wexa_crypto::wipe(w);
    phrase.reset();
}

void wipe(std::optional<backup::StoredKeys>& keys) {
    if (keys) {
        wexa_crypto::wipe(keys->enc);
        wexa_crypto::wipe(keys->recovery);
    }
    keys.reset();
}

}  // namespace

std::optional<backup::Keys> Inner::active_keys() const {
    if (backup.keys) return backup::Keys::from_stored(*backup.keys);
    if (backup.phrase) {
        auto k = backup::keys(*backup.phrase);
        if (k) return std::move(k).value();
    }
    return std::nullopt;
}

backup::BackupStatus Inner::backup_status() const {
    backup::BackupStatus s;
    s.enabled = active_keys().has_value();
    s.phrase_on_device = backup.phrase.has_value();
    if (backup.last != 0) s.last_backup = backup.last;
    s.bytes = backup.bytes;
    return s;
}

Status Inner::set_phrase(std::optional<backup::RecoveryPhrase> phrase) {
    std::optional<backup::StoredKeys> stored;
    if (phrase) {
        WEXA_TRY(backup::Keys k, backup::keys(*phrase));
        stored = k.stored();
    }
    wipe(backup.keys);
    wipe(backup.phrase);
    backup.keys = std::move(stored);
    backup.phrase = std::move(phrase);
    return {};
}

Result<backup::BackupStatus> Inner::upload(bool force, const backup::Keys* previous, bool* accepted) {
    if (accepted) *accepted = false;
    auto keys = active_keys();
    if (!keys) return fail(Error::Refused{"backup is not turned on"});
    const std::string account = my_account();

    WipedText plain;
    std::string digest;
    for (std::size_t limit = kFirstLimit;;) {
        // `Plain` is written around the bundle's own text, which the digest covers: the keys in the
        // record's order, the bundle last.
        const link::Bundle b = bundle(limit);
        WipedText bundle_json{wexa_base::json::write(b)};
        digest = wexa_proto::b64(wexa_crypto::sha256(wexa_base::as_bytes(bundle_json.text)));
        if (!force && digest == backup.digest) return backup_status();
        wexa_crypto::wipe(plain.text);
        plain.text = "{\"v\":1,\"account\":" + wexa_base::json::write(account) +
                     ",\"created\":" + std::to_string(wexa_proto::now()) + ",\"bundle\":";
        plain.text.reserve(plain.text.size() + bundle_json.text.size() + 1);
        plain.text += bundle_json.text;
        plain.text += '}';
        if (limit == 0 || plain.text.size() <= kMaxPlain) break;
        // A limit at or above the longest list kept gives the same bundle again: straight below it.
        std::size_t longest = 0;
        for (const auto& [id, list] : b.messages) longest = std::max(longest, list.size());
        do limit /= 2;
        while (limit != 0 && limit >= longest);
    }

    WEXA_TRY(wexa_base::Bytes blob, backup::seal(keys->enc.view(), account, wexa_base::as_bytes(plain.text)));
    wexa_crypto::wipe(plain.text);
    // A blob that no restore would read back is no backup: refused before it replaces the last one.
    if (blob.size() > net::kBackupAnswerLimit)
        return fail(Error::Refused{fmt::format(
            "this backup would be {} bytes, more than the {} bytes a restore reads; nothing was uploaded",
            blob.size(), net::kBackupAnswerLimit)});
    const std::string pk = keys->public_b64();
    const std::string sig = keys->sign_b64(wexa_proto::backup_put_message(account, blob));
    std::optional<std::string> prev;
    if (previous)
        prev = previous->sign_b64(wexa_proto::backup_rotate_message(account, wexa_base::as_bytes(pk)));
    auto put = api.backup_put(blob, pk, sig, prev ? std::optional<std::string_view>(*prev) : std::nullopt);
    if (!put) {
        if (put.error().is<Error::Conflict>()) return fail(Error::Refused{std::string(kOtherPhrase)});
        return fail(put.error());
    }
    if (accepted) *accepted = true;
    backup.last = wexa_proto::now();
    backup.bytes = blob.size();
    backup.digest = std::move(digest);
    WEXA_TRY_VOID(save());
    return backup_status();
}

// Until the members hold the void, a copy of the old phrase still unlocks what they send: a revocation
// is never given up. It waits while its conversation is out of step (as the outbox does), and after a
// failure until the outbox's wait for as many tries has passed.
void Inner::revoke_recovery() {
    if (backup.keys || backup.phrase || backup.announced.empty()) return;
    const std::string me = my_account();
    const std::uint64_t now = outbox::now();
    const auto payload = write_payload(Payload{payload::Recovery{1, ""}});
    const std::vector<std::string> todo(backup.announced.begin(), backup.announced.end());
    bool changed = false;
    for (const auto& id : todo) {
        auto c = conversations.find(id);
        auto group = c != conversations.end() && c->second.active ? held_group(*this, id) : std::nullopt;
        if (!group) {
            // Nobody left to tell here.
            backup.announced.erase(id);
            backup.revoke_tries.erase(id);
            backup.revoke_next.erase(id);
            changed = true;
            continue;
        }
        if (out_of_step(id)) continue;
        if (auto next = backup.revoke_next.find(id); next != backup.revoke_next.end() && next->second > now)
            continue;
        changed = true;
        if (auto sent = send_app(id, *group, payload, Carries::withdrawal); !sent) {
            if (out_of_step(id)) continue;
            const std::uint32_t tries = ++backup.revoke_tries[id];
            backup.revoke_next[id] = now + outbox::delay_s(tries);
            wexa_base::log::warn(kBackup, "backup: revoking recovery key: {}", sent.error().to_string());
            // A passing fault is worth a word only once it has lasted (some half an hour of tries);
            // another one at once.
            if (tries == (outbox::transient(sent.error()) ? kTellAfterTries : 1))
                pending_events.push_back(UiEvent{UiEvent::Alert{
                    id, std::nullopt,
                    fmt::format("This conversation has not yet been told that your old recovery key is void "
                                "({}); this device keeps telling it every few minutes until it takes it",
                                sent.error())}});
            continue;
        }
        backup.revoke_tries.erase(id);
        backup.revoke_next.erase(id);
        c->second.recovery.erase(me);
        backup.announced.erase(id);
    }
    if (!changed) return;
    if (auto saved = save(); !saved)
        wexa_base::log::warn(kBackup, "backup: save: {}", saved.error().to_string());
}

Result<backup::RecoveryPhrase> Inner::backup_enable(bool new_phrase) {
    if (!new_phrase) {
        if (backup.phrase) return *backup.phrase;
        if (backup.keys)
            return fail(
                Error::Refused{"backup is on, but its recovery phrase was removed from this device; make a "
                               "new phrase to see one"});
    }
    std::optional<backup::Keys> previous = active_keys();
    backup::RecoveryPhrase phrase = backup::generate();
    auto old_phrase = backup.phrase;
    auto old_keys = backup.keys;
    auto old_digest = backup.digest;
    WEXA_TRY_VOID(set_phrase(phrase));
    backup.digest.clear();
    bool accepted = false;
    auto up = upload(true, previous ? &*previous : nullptr, &accepted);
    if (!up && !accepted) {
        backup.phrase = std::move(old_phrase);
        backup.keys = std::move(old_keys);
        backup.digest = std::move(old_digest);
        return fail(up.error());
    }
    // Once the server holds the blob under the new words they stay, even when saving failed: the
    // words are shown and the next save writes them.
    wipe(old_phrase);
    wipe(old_keys);
    backup.announced.clear();
    backup.revoke_tries.clear();
    backup.revoke_next.clear();
    if (auto saved = save(); !saved) return fail(saved.error());
    announce_recovery();
    return phrase;
}

Status Inner::backup_forget_phrase() {
    if (!backup.keys && backup.phrase) {
        WEXA_TRY(backup::Keys k, backup::keys(*backup.phrase));
        backup.keys = k.stored();
    }
    wipe(backup.phrase);
    return save();
}

Status Inner::backup_disable() {
    auto keys = active_keys();
    if (!keys) return {};
    WEXA_TRY_VOID(api.backup_delete(keys->recovery.view(), my_account()));
    WEXA_TRY_VOID(set_phrase(std::nullopt));
    backup.last = 0;
    backup.bytes = 0;
    backup.digest.clear();
    // `announced` now lists the conversations still to be told that the old key is void.
    WEXA_TRY_VOID(save());
    revoke_recovery();
    return {};
}

}  // namespace wexa_client
