// Reactions: one per account and message, ordered by their stamps.
#include "wexa-client/src/decorations/reactions.hpp"

#include "wexa-client/src/decorations/send.hpp"

#include "wexa-base/src/log.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/utf8.hpp"

namespace wexa_client {

namespace rich {

// Checks a reaction's emoji, stores the reaction on its message and sends local ones to the
// members. Local changes come through react and set_reaction, received ones through on_reaction,
// and both end in apply_reaction, where a missing emoji removes the account's reaction. The check
// reads one code point at a time and relies on next to move the index forward; text that does not
// decode is refused.
bool valid_emoji(std::string_view text) {
    constexpr std::size_t kMaxBytes = 48, kMaxChars = 12;
    if (text.empty() || text.size() > kMaxBytes) return false;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size();) {
        auto cp = wexa_proto::utf8::next(text, i);
        if (!cp || *cp < 0xA0 || ++chars > kMaxChars) return false;
    }
    return true;
}

}  // namespace rich

// Returns false when the conversation or message is not held, or when the stored reaction has a
// newer stamp, and on_reaction then raises no event. An equal stamp must pass, because
// set_reaction may reuse the stored one. Removing a reaction that is not there also returns true.
bool Inner::apply_reaction(std::string_view conversation, std::string_view id, std::string_view account,
                           const std::optional<std::string>& emoji, std::uint64_t stamp) {
    auto list = messages.find(std::string(conversation));
    if (list == messages.end()) return false;
    const std::size_t at = message_position(conversation, id);
    if (at == MessageIndex::npos) return false;
    auto m = list->second.begin() + static_cast<std::ptrdiff_t>(at);
    const std::string who(account);
    if (auto r = m->reactions.find(who); r != m->reactions.end() && r->second.ts > stamp) return false;
    if (emoji)
        m->reactions[who] = rich::Reaction{*emoji, stamp};
    else
        m->reactions.erase(who);
    message_changed(conversation, static_cast<std::size_t>(m - list->second.begin()));
    return true;
}

std::vector<UiEvent> Inner::on_reaction(std::string_view conversation, std::string_view account,
                                        std::string_view id, const std::optional<std::string>& emoji,
                                        std::uint64_t ts) {
    if (emoji && !rich::valid_emoji(*emoji)) return {};
    // A posting right withheld in a governed channel covers reactions too.
    if (auto gov = channel_gov(conversation); gov && !gov->second.can_post(conversation, account)) return {};
    // The stamp is capped at this clock, so a reaction from a device that runs ahead does not
    // outrank later changes.
    if (!apply_reaction(conversation, id, account, emoji, std::min(ts, now_ms()))) return {};
    return {UiEvent{UiEvent::Reaction{std::string(conversation), std::string(id)}}};
}

// The emoji, the right to send and the message are all checked before anything is altered, so a
// refusal leaves the reaction as it was.
Status Inner::set_reaction(std::string_view conversation, std::string_view id,
                           const std::optional<std::string>& emoji) {
    if (emoji && !rich::valid_emoji(*emoji)) return fail(Error::Refused{"not an emoji"});
    WEXA_TRY_VOID(check_can_send(conversation));
    const Message* m = find_message(conversation, id);
    if (!m || m->system) return fail(Error::NotFound{});
    // A stamp of this account's that lies ahead of the clock (set on a device whose clock runs ahead)
    // would make the change lose locally while receivers take it.
    std::uint64_t stamp = now_ms();
    // With the clock at 1000 and a stored stamp of 1500, the change takes 1500, which ties with
    // the stored one and so passes in apply_reaction. The same stamp goes out to the members.
    if (auto r = m->reactions.find(my_account()); r != m->reactions.end())
        stamp = std::max(stamp, r->second.ts);
    (void)apply_reaction(conversation, id, my_account(), emoji, stamp);
    payload::Reaction p;
    p.id = std::string(id);
    p.emoji = emoji;
    p.ts = stamp;
    WEXA_TRY_VOID(rich::send_to_members(*this, conversation, Payload{std::move(p)}));
    return save();
}

Status Client::react(std::string_view conversation, std::string_view id,
                     const std::optional<std::string>& emoji) const {
    return lock()->set_reaction(conversation, id, emoji);
}

}  // namespace wexa_client
