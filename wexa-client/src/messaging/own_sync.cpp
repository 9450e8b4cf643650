// Private state that this account's devices keep in step: read marks, receipt settings, saved
// messages, conversation and workspace preferences, and forgetting a left conversation.
#include <algorithm>
#include <set>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/messaging/send.hpp"
#include "wexa-client/src/records/team/workspace_prefs.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"

namespace wexa_client {

namespace {

// Applies one private update of this account to the state held in memory, picking the handling by
// the text in `what`, and returns the UI events that show the result. Updates of another account
// are dropped before any data is read. Each kind parses its own JSON; settings and preferences
// carry an `updated` time, so an older copy loses to the one already held.
struct ConvPrefsData {
    std::string conversation;
    workspace::ConvPrefs prefs;
    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{j::required("conversation", &ConvPrefsData::conversation),
                          j::required("prefs", &ConvPrefsData::prefs)};
    }
};

// Like the preferences above, a forget names its conversation inside the data; the `conversation`
// argument plays no part in either.
struct ForgetData {
    std::string conversation;
    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{j::required("conversation", &ForgetData::conversation)};
    }
};

}  // namespace

std::vector<UiEvent> Inner::on_own_sync(std::string_view conversation, std::string_view account,
                                        std::string_view what, wexa_base::json::Value data, std::uint64_t,
                                        std::string_view from) {
    if (account != my_account()) return {};
    const std::string conv(conversation);

    if (what == "read") {
        std::set<std::string> ids;
        // A list that does not parse leaves `ids` empty: no message is marked, but the counters
        // below are still brought down to what is unread here.
        if (auto list = wexa_base::json::from_value<std::vector<std::string>>(data))
            ids.insert(list->begin(), list->end());
        std::uint32_t unread = 0, mentioned = 0;
        if (auto list = messages.find(conv); list != messages.end()) {
            for (std::size_t i = 0; i < list->second.size(); ++i) {
                auto& m = list->second[i];
                // A message already read is passed over, so a repeated sync reports no change for
                // it.
                if (ids.contains(m.id) && !m.read) {
                    m.read = true;
                    message_changed(conv, i);
                }
                if (!m.mine && !m.system && !m.read) ++unread;
                if (!m.mine && m.mentions_me && !m.read) ++mentioned;
            }
        }
        if (auto c = conversations.find(conv); c != conversations.end()) {
            // A read sync can only lower the counters. With 5 on the counter and 3 unread messages
            // found, it becomes 3; with 2 on the counter and 3 found, it stays 2.
            c->second.unread = std::min(c->second.unread, unread);
            c->second.mentions = std::min(c->second.mentions, mentioned);
        }
        return {UiEvent{UiEvent::Conversation{conv}}};
    }
    if (what == "later") return on_later_sync(data, from);
    if (what == "receipts") {
        auto s = wexa_base::json::from_value<receipts::ReceiptSettings>(data);
        // Only strictly older settings lose: a copy with the same `updated` time still replaces
        // the held one.
        if (!s || s->updated < rich.receipts.settings.updated) return {};
        rich.receipts.settings = std::move(*s);
        return {UiEvent{UiEvent::Settings{conv}}};
    }
    if (what == "ws_prefs") return on_ws_sync(data);
    if (what == "saved_add") {
        auto item = wexa_base::json::from_value<rich::SavedItem>(data);
        if (!item) return {};
        // A time ahead of this device's clock is pulled back to now.
        item->saved_at = std::min(item->saved_at, now_ms());
        // A received attachment record is kept only as its checks leave it.
        if (item->message.att)
            item->message.att =
                attachments::Attachment::sanitized(std::move(*item->message.att), now_ms() / 1000);
        // The id is copied out before the item is moved. Saving the same message again replaces
        // its entry.
        std::string id = item->message.id;
        rich.saved[id] = std::move(*item);
        return {UiEvent{UiEvent::Saved{}}};
    }
    if (what == "saved_del") {
        if (data.is_string()) (void)unsave(data.as_string());
        return {UiEvent{UiEvent::Saved{}}};
    }
    if (what == "conv_prefs") {
        auto d = wexa_base::json::from_value<ConvPrefsData>(data);
        if (!d) return {};
        // Without this cap, a stamp from a fast clock would beat real changes made later. If now
        // is 1000, a stamp of 5000 counts as 1000, and a change made here at 1200 still wins.
        d->prefs.updated = std::min(d->prefs.updated, now_ms());
        auto prefs = workspace::ConvPrefs::sanitized(std::move(d->prefs));
        auto c = conversations.find(d->conversation);
        // Equal times count as old here, unlike in the receipt settings, so a repeated copy raises
        // no event.
        if (c == conversations.end() || prefs.updated <= c->second.prefs.updated) return {};
        c->second.prefs = std::move(prefs);
        return {UiEvent{UiEvent::Workspace{}}};
    }
    if (what == "conv_forget") {
        auto d = wexa_base::json::from_value<ForgetData>(data);
        if (!d) return {};
        auto c = conversations.find(d->conversation);
        // Only a conversation already left can be forgotten; an active one stays whatever the sync
        // says.
        if (c == conversations.end() || c->second.active) return {};
        if (auto raw = group_id_of(d->conversation))
            if (auto group = device.conversation(*raw)) (void)device.delete_conversation(*group);
        // The iterator is dead after this, so the remaining steps take the id from the parsed
        // data.
        conversations.erase(c);
        drop_messages(d->conversation);
        return {UiEvent{UiEvent::Removed{d->conversation}}};
    }
    return {};
}

}  // namespace wexa_client
