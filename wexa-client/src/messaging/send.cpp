// Composing a message of the user's own and the application-message sends every feature ends in.
#include "wexa-client/src/messaging/send.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-base/src/saturating.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/conversations/workspace.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/identity.hpp"

namespace wexa_client {

namespace {

constexpr std::string_view kRich = "wexa_client::rich";

}  // namespace

std::optional<wexa_base::Bytes> group_id_of(std::string_view conversation) {
    if (conversation.size() % 2 != 0) return std::nullopt;
    for (char c : conversation)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    auto bytes = wexa_base::unhex(conversation);
    if (!bytes) return std::nullopt;
    return std::move(bytes).value();
}

namespace rich {

std::optional<std::uint64_t> expiry_ms(std::uint64_t ts, std::optional<std::uint64_t> ttl) {
    if (!ttl) return std::nullopt;
    return wexa_base::sat_add(std::min(ts, now_ms()), wexa_base::sat_mul<std::uint64_t>(*ttl, 1000));
}

}  // namespace rich

namespace attachments {

Attachment wire(const Attachment& a) {
    Attachment w = a;
    w.downloaded = false;
    w.owner = false;
    return w;
}

std::string fallback_body(const Attachment& a) {
    std::string label;
    if (a.note == "gif")
        label = "[GIF]";
    else if (a.note == "voice")
        label = "[voice message]";
    else if (a.note == "video")
        label = "[video message]";
    else if (a.mime.starts_with("image/"))
        label = "[photo]";
    else if (a.mime.starts_with("video/"))
        label = "[video]";
    else
        label = fmt::format("[file: {}]", a.name);
    if (a.caption && !a.caption->empty()) return fmt::format("{} {}", label, *a.caption);
    return label;
}

std::optional<std::uint64_t> blob_ttl(std::optional<std::uint64_t> ttl) {
    if (!ttl) return std::nullopt;
    constexpr std::uint64_t kSteps[] = {3600, 86400, 604800};
    std::uint64_t x = *ttl > std::numeric_limits<std::uint64_t>::max() - 3600 ? *ttl : *ttl + 3600;
    for (std::uint64_t s : kSteps)
        if (x <= s) return s;
    return 2592000;
}

bool valid_blob_id(std::string_view id) {
    return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace attachments

std::vector<std::string> Inner::recipients(const wexa_core::Conversation& group) const {
    std::vector<std::string> out = group.members();
    std::erase(out, api.device_id());
    return out;
}

Status Inner::check_can_send(std::string_view conversation) const {
    auto it = conversations.find(std::string(conversation));
    if (it == conversations.end()) return fail(Error::NotFound{});
    const ConversationInfo& c = it->second;
    if (!c.active) return fail(Error::Refused{"you are no longer in this conversation"});
    if (c.archived)
        return fail(Error::Refused{"this conversation is archived (read-only); unarchive it to post"});
    if (auto gov = channel_gov(conversation)) {
        if (!gov->second.can_post(conversation, my_account()) && !permit_override)
            return fail(Error::Security{"only admins post in this announcement channel"});
    }
    if (teams.log.recover.contains(std::string(conversation)))
        return fail(
            Error::Refused{"this conversation is undoing an unauthorised change; try again in a moment"});
    return {};
}

Status Inner::send_app(std::string_view conversation, wexa_core::Conversation& group,
                       wexa_base::ByteView payload) {
    (void)conversation;
    std::vector<std::string> to = recipients(group);
    WEXA_TRY(wexa_base::Bytes ct, group.encrypt(device, payload));
    WEXA_TRY_VOID(save());
    return deliver_app(group, to, ct);
}

Status Inner::send_subset(std::string_view conversation, wexa_core::Conversation& group,
                          std::vector<std::string> targets, wexa_base::ByteView payload) {
    std::uint32_t& gap = rich.gaps[std::string(conversation)];
    if (gap < rich::kMaxGap) {
        ++gap;
    } else {
        gap = 0;
        targets = recipients(group);
    }
    WEXA_TRY(wexa_base::Bytes ct, group.encrypt(device, payload));
    WEXA_TRY_VOID(save());
    return deliver_app(group, targets, ct);
}

void Inner::send_own(std::string_view what, const wexa_base::json::Value& data,
                     std::optional<std::string_view> prefer) {
    std::vector<std::string> candidates;
    if (prefer) candidates.emplace_back(*prefer);
    for (const auto& [id, c] : conversations)
        if (c.active) candidates.push_back(id);
    for (const auto& id : candidates) {
        auto gid = group_id_of(id);
        if (!gid) continue;
        auto group = device.conversation(*gid);
        if (!group) continue;
        std::vector<std::string> own = own_devices_in(*group);
        if (own.empty()) continue;
        Payload p{payload::OwnSync{1, std::string(what), data, now_ms()}};
        auto sent = send_subset(id, *group, std::move(own), write_payload(p));
        if (!sent) wexa_base::log::warn(kRich, "own-device sync {}: {}", what, sent.error().to_string());
        return;
    }
}

}  // namespace wexa_client
