/*
 * Turns the notify events of a sync round into desktop notifications and reports each outcome to
 * the page. Events are first filtered into due items; each item then gets its conversation's title
 * and a body chosen by its reason. An item yields one report whether it was shown, held back by
 * window focus or refused by the notification service.
 */
#include "app/src/push/notify.hpp"
#include "wexa-base/src/ascii.hpp"

#include <unordered_map>

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"

namespace wexa_app_lib::workspace {
namespace {

bool blank(std::string_view s) {
    return wexa_base::ascii::trim(s).empty();
}

}  // namespace

std::string to_json(const Notified& n) {
    wexa_base::json::Writer w;
    w.begin_object();
    w.key("conversation");
    w.string(n.conversation);
    w.key("id");
    w.string(n.id);
    w.key("loud");
    w.boolean(n.loud);
    w.key("reason");
    w.string(n.reason);
    w.key("shown");
    w.boolean(n.shown);
    w.key("detail");
    w.string(n.detail);
    w.end_object();
    return w.take();
}

std::optional<Due> due(const wexa_client::UiEvent& event) {
    const auto* n = std::get_if<wexa_client::UiEvent::Notify>(&event.value);
    if (n == nullptr) return std::nullopt;
    return Due{n->conversation, n->id, n->loud, n->reason};
}

std::vector<Due> due_items(const std::vector<wexa_client::UiEvent>& events) {
    std::vector<Due> out;
    for (const auto& e : events) {
        if (auto d = due(e)) out.push_back(std::move(*d));
    }
    return out;
}

// With a blank title and members "a" and "b" the result is "a, b", or "#a, b" for a channel. With
// no members either it is empty, or just "#".
std::string conv_title(const wexa_client::ConversationInfo& c) {
    std::string title;
    if (!blank(c.title)) {
        title = c.title;
    } else {
        for (std::size_t i = 0; i < c.members.size(); ++i) {
            if (i > 0) title += ", ";
            title += c.members[i];
        }
    }
    if (c.kind == wexa_client::workspace::ConvKind::channel) title.insert(0, "#");
    return title;
}

// The body is a fixed phrase, so message text does not reach the notification; an unknown reason
// falls through to "New message".
std::string_view body_for(std::string_view reason) {
    if (reason == "here" || reason == "mention" || reason == "keyword" || reason == "channel")
        return "Mention";
    if (reason == "task" || reason == "request" || reason == "task_request") return "Task request";
    return "New message";
}

void show(const App& app, AppState& state, const std::vector<Due>& items) {
    if (items.empty() || !app) return;
    // Read once, so the whole batch is treated alike even if the focus changes midway.
    const bool focused = app->main_focused();
    std::unordered_map<std::string, std::string> titles;
    {
        // Titles are copied out so that slot_mu is free again before the blocking notify calls
        // below. An empty slot ends the call without any report.
        std::lock_guard lock(state.slot_mu);
        if (!state.slot) return;
        for (const auto& c : state.slot->conversations()) titles.emplace(c.id, conv_title(c));
    }
    for (const auto& item : items) {
        Notified n{item.conversation, item.id, item.loud, item.reason, false, {}};
        if (focused) {
            n.detail = "window focused";
        } else {
            auto it = titles.find(item.conversation);
            const std::string title = it != titles.end() ? it->second : std::string("WEXA");
            auto shown = app->notify(title, std::string(body_for(item.reason)), item.loud);
            if (shown) {
                n.shown = true;
            } else {
                // Logged first, because the next line moves the error text out.
                wexa_base::log::warn("wexa_app_lib::workspace", "notification: {}", shown.error());
                n.detail = std::move(shown).error();
            }
        }
        app->emit_json(kNotifiedEvent, to_json(n));
    }
}

}  // namespace wexa_app_lib::workspace
