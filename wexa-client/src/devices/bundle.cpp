// The state bundle: built from the local state, and merged into it part by part, each part by its
// own stamps. By design an existing conversation takes the bundle's title, ttl and created whatever
// the local stamps say, and merged message lists are not capped.
#include "wexa-client/src/records/devices/bundle.hpp"
#include "wexa-base/src/json.hpp"

#include <algorithm>
#include <set>

#include "wexa-base/src/encoding.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/identity.hpp"

namespace wexa_client {

namespace {

// A malformed id gives an empty string instead of an error. A caller comparing the result with an
// account must therefore rule out an empty account first, or the two would match.
std::string account_or_empty(std::string_view device_id) {
    auto a = wexa_proto::account_of(device_id);
    return a ? std::move(a).value() : std::string();
}

}  // namespace

link::Bundle Inner::bundle(std::size_t max_messages) const {
    link::Bundle b;
    b.contacts = contacts;
    b.conversations = conversations;
    for (const auto& [id, list] : messages) {
        // Keeps the tail of the list: 120 messages with a maximum of 50 start at 70, so 70 to 119
        // are copied. A shorter list starts at 0 and goes whole.
        const std::size_t from = list.size() > max_messages ? list.size() - max_messages : 0;
        b.messages.emplace(
            id, std::vector<Message>(list.begin() + static_cast<std::ptrdiff_t>(from), list.end()));
    }
    b.rich.saved = rich.saved;
    b.rich.settings = rich.receipts.settings;
    b.rich.profiles = rich.profile.others;
    b.rich.my_avatar = rich.profile.mine;
    // Preferences never stamped stay absent from the bundle, as do empty reminder and schedule
    // lists, so the importer skips those parts altogether.
    if (ws.prefs.updated != 0) b.rich.ws = ws.prefs;
    if (!teams.later.reminders.empty() || !teams.later.scheduled.empty()) b.later = teams.later;
    return b;
}

// Takes the bundle by value so that its parts can be moved out. The first number returned is every
// conversation in the bundle, those already here included; the second counts only messages that
// were new. Nothing is saved here, so the caller must save.
std::pair<std::uint64_t, std::uint64_t> Inner::import_bundle(link::Bundle b) {
    const std::string me = my_account();

    for (auto& [id, item] : b.rich.saved) rich.saved.try_emplace(id, std::move(item));
    // On equal stamps the local settings stay, whereas the avatars below take the bundle's copy on
    // a tie.
    if (b.rich.settings.updated > rich.receipts.settings.updated)
        rich.receipts.settings = std::move(b.rich.settings);
    for (auto& [account, avatar] : b.rich.profiles) {
        auto it = rich.profile.others.find(account);
        if (it != rich.profile.others.end() && it->second.ts > avatar.ts) continue;
        rich.profile.others[account] = std::move(avatar);
    }
    if (b.rich.my_avatar && !(rich.profile.mine && rich.profile.mine->ts > b.rich.my_avatar->ts))
        rich.profile.mine = std::move(b.rich.my_avatar);
    if (b.rich.ws) {
        // Cleaned before the comparison, so the stamp that decides is the one that would be
        // stored.
        auto cleaned = workspace::WorkspacePrefs::lenient_sanitized(std::move(*b.rich.ws));
        if (cleaned.updated > ws.prefs.updated) ws.prefs = std::move(cleaned);
    }

    if (b.later) {
        // The same id and text rules as records from another own device.
        for (auto& [key, reminder] : b.later->reminders)
            if (later::valid_id(reminder.id)) merge_reminder(std::move(reminder));
        for (auto& [key, scheduled] : b.later->scheduled)
            if (later::valid_id(scheduled.id) && later::valid_text(scheduled.text))
                merge_scheduled(std::move(scheduled));
    }

    // Pins and verified marks are never taken from a bundle.
    for (auto& [account, contact] : b.contacts) contacts.try_emplace(account, std::move(contact));

    for (auto& [id, incoming] : b.conversations) {
        auto local = conversations.find(id);
        if (local != conversations.end()) {
            ConversationInfo& c = local->second;
            c.title = incoming.title;
            c.ttl = incoming.ttl;
            c.created = incoming.created;
            workspace::merge_conversation(c, incoming);
            // Fills in only the recovery entries this device lacks; its own are not overwritten.
            for (const auto& [k, v] : incoming.recovery) c.recovery.try_emplace(k, v);
            continue;
        }
        ConversationInfo c = incoming;
        // Unread counts, mentions and the alert describe what happened on the other device, so a
        // new conversation starts here without them.
        c.unread = 0;
        c.mentions = 0;
        c.alert.reset();
        c.tree_ts = 0;
        auto group_id = wexa_base::unhex(id);
        // The bundle can name a conversation whose group this device does not hold. It is then
        // stored as inactive, and the same goes for an id that is not hex.
        c.active = group_id && device.conversation(*group_id).ok();
        workspace::sanitize_conversation(c);
        conversations.emplace(id, std::move(c));
    }

    std::uint64_t added = 0;
    for (auto& [id, incoming] : b.messages) {
        auto& list = messages[id];
        std::set<std::string_view> known;
        for (const auto& m : list) known.insert(m.id);
        std::vector<Message> merged;
        merged.reserve(incoming.size() + list.size());
        for (auto& m : incoming) {
            if (known.contains(m.id)) continue;
            // Worked out again from the sender's account instead of trusting the flag in the
            // bundle. The check for an empty account keeps a malformed sender id from counting as
            // this user's.
            m.mine = !me.empty() && account_or_empty(m.from) == me;
            merged.push_back(std::move(m));
        }
        added += merged.size();
        // With nothing new the list stays untouched and no rewrite is reported.
        if (merged.empty()) continue;
        // The views point at the ids of local messages, which the next step moves away, so they
        // are dropped first.
        known.clear();
        // Local messages go behind the imported ones, which settles ties in the sort: imported
        // times 10 and 30 with local times 20 and 30 give 10, 20, imported 30, local 30.
        std::move(list.begin(), list.end(), std::back_inserter(merged));
        // Stable: on equal times the imported messages come first.
        std::stable_sort(merged.begin(), merged.end(),
                         [](const Message& x, const Message& y) { return x.ts < y.ts; });
        list = std::move(merged);
        messages_rewritten(id);
    }
    return {b.conversations.size(), added};
}

}  // namespace wexa_client
