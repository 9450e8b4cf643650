// Profile pictures: set here, announced inside the conversations, adopted from other devices.
#include <algorithm>

#include <fmt/format.h>

#include "wexa-base/src/log.hpp"
#include "wexa-client/src/decorations/send.hpp"
#include "wexa-client/src/records/attachments/image_mime.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_client {

namespace {

// Keeps a picture for this account and for others, and spreads this account's own to its
// conversations. Local changes (set_avatar) and received ones (on_profile) only alter the state in
// rich.profile. The sending is left to profile_step, which compares a digest for each active
// conversation with the one noted at the last successful send, and sends the picture or its
// removal where they differ. Time stamps settle which of two changes holds.
constexpr std::string_view kProfile = "wexa_client::profile";
constexpr std::size_t kMaxPicture = 49152;
constexpr int kAnnouncePerRound = 3;
// Caps the attempts at 9 a round, so a run of failing conversations cannot drag the round through
// the whole list when few sends succeed.
constexpr int kTriesPerRound = 3 * kAnnouncePerRound;

// The size is tested first, so anything above 49152 bytes is refused before its format is looked
// at.
bool valid_picture(wexa_base::ByteView bytes) {
    return bytes.size() <= kMaxPicture && attachments::image_mime(bytes).has_value();
}

}  // namespace

std::vector<UiEvent> Inner::on_profile(std::string_view account, const std::optional<std::string>& avatar,
                                       std::uint64_t ts) {
    // A stamp ahead of this clock is cut back to now, or one device with a fast clock would block
    // later changes. With ts 5000 and a clock at 1000, the record gets 1000.
    const std::uint64_t stamp = std::min(ts, now_ms());
    if (avatar) {
        auto bytes = wexa_proto::unb64(*avatar);
        if (!bytes || !valid_picture(*bytes)) return {};
    }
    auto& p = rich.profile;
    if (account == my_account()) {
        // For this account a removal is remembered by its stamp, so an older picture that arrives
        // late cannot bring back a removed one. Equal stamps pass.
        if ((p.mine && stamp < p.mine->ts) || stamp < p.removed_at) return {};
        if (avatar) {
            p.mine = profile::Avatar{*avatar, stamp};
            p.removed_at = 0;
        } else {
            p.mine.reset();
            p.removed_at = stamp;
        }
    } else {
        const std::string who(account);
        if (auto o = p.others.find(who); o != p.others.end() && o->second.ts > stamp) return {};
        if (avatar)
            p.others[who] = profile::Avatar{*avatar, stamp};
        else
            p.others.erase(who);
    }
    return {UiEvent{UiEvent::Profile{std::string(account)}}};
}

// Stands for what a conversation's members should have been told. The picture enters only through
// its stamp, as in "1700|0|a,b", so a new picture, a removal or a changed member list each give a
// new digest and cause another send. Sorting keeps the mere order of the members from doing so.
std::string Inner::avatar_digest(const wexa_core::Conversation& group) const {
    std::vector<std::string> members = group.members();
    std::sort(members.begin(), members.end());
    std::string joined;
    for (const auto& m : members) {
        if (!joined.empty()) joined += ',';
        joined += m;
    }
    const auto& p = rich.profile;
    const std::string text = fmt::format("{}|{}|{}", p.mine ? p.mine->ts : 0, p.removed_at, joined);
    return wexa_proto::b64(wexa_crypto::sha256(wexa_base::as_bytes(text)));
}

void Inner::profile_step() {
    auto& p = rich.profile;
    // No picture and a zero removal stamp mean that there is nothing to tell. A removal has a
    // stamp and is still announced.
    if (!p.mine && p.removed_at == 0) return;
    std::vector<std::string> ids;
    for (const auto& [id, c] : conversations)
        if (c.active) ids.push_back(id);
    int sent = 0, tried = 0;
    for (const auto& id : ids) {
        if (sent >= kAnnouncePerRound || tried >= kTriesPerRound) break;
        auto group = rich::open_group(*this, id);
        if (!group) continue;
        std::string digest = avatar_digest(*group);
        if (auto a = p.announced.find(id); a != p.announced.end() && a->second == digest) continue;
        payload::Profile out;
        // An absent picture tells receivers to erase theirs, in on_profile. The removal stamp then
        // takes the place of the picture's stamp.
        out.avatar = p.mine ? std::optional<std::string>(p.mine->b64) : std::nullopt;
        out.ts = p.mine ? p.mine->ts : p.removed_at;
        ++tried;
        // One conversation's failure holds back no other: it is tried again next round.
        if (auto s = send_app(id, *group, write_payload(Payload{std::move(out)})); !s) {
            wexa_base::log::debug(kProfile, "profile announce: {}", s.error().to_string());
            continue;
        }
        p.announced[id] = std::move(digest);
        ++sent;
    }
    // Drops the digests of conversations that no longer exist. An inactive conversation keeps its
    // digest.
    std::erase_if(p.announced, [&](const auto& e) { return !conversations.contains(e.first); });
    if (sent > 0)
        if (auto s = save(); !s) wexa_base::log::warn(kProfile, "profile: save: {}", s.error().to_string());
}

// Sends nothing itself: the new stamp changes the digest, which makes profile_step announce the
// change. The picture offered by the home is discarded, since a choice made here, even a removal,
// replaces it.
Status Client::set_avatar(std::optional<wexa_base::Bytes> picture) const {
    if (picture && !valid_picture(*picture))
        return fail(Error::Refused{"picture must be a JPEG, PNG or WebP under 48 KiB"});
    Guard inner = lock();
    auto& p = inner->rich.profile;
    const std::uint64_t now = now_ms();
    if (picture) {
        p.mine = profile::Avatar{wexa_proto::b64(*picture), now};
        p.removed_at = 0;
    } else {
        p.mine.reset();
        p.removed_at = now;
    }
    p.from_home.reset();
    return inner->save();
}

std::optional<std::string> Client::avatar_home() const {
    std::optional<std::string> taken;
    {
        Guard inner = lock();
        // The exchange empties the field, so the picture is handed out once. It is used up even if
        // it then fails to decode.
        taken = std::exchange(inner->rich.profile.from_home, std::nullopt);
        if (!taken) return std::nullopt;
        (void)inner->save();
    }
    auto bytes = wexa_proto::unb64(*taken);
    if (!bytes) return std::nullopt;
    return wexa_proto::b64(*bytes);
}

std::map<std::string, std::string> Client::avatars() const {
    Guard inner = lock();
    std::map<std::string, std::string> out;
    for (const auto& [account, a] : inner->rich.profile.others) out[account] = a.b64;
    if (inner->rich.profile.mine) out[inner->my_account()] = inner->rich.profile.mine->b64;
    return out;
}

}  // namespace wexa_client
