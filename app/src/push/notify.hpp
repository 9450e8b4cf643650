// Desktop notifications of the messages a sync round marked as due: the titles and bodies they show
// and the "wexa://notified" report of each.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/state/app_handle.hpp"
#include "app/src/state/app_state.hpp"
#include "wexa-client/src/records/conversation.hpp"
#include "wexa-client/src/records/ui_event.hpp"

namespace wexa_app_lib::workspace {

inline constexpr std::string_view kNotifiedEvent = "wexa://notified";

struct Due {
    std::string conversation;
    std::string id;
    bool loud = false;
    std::string reason;
};

// What the page hears of one due item; written with the keys in this order.
struct Notified {
    std::string conversation;
    std::string id;
    bool loud = false;
    std::string reason;
    bool shown = false;
    std::string detail;
};
std::string to_json(const Notified& n);

// The due item of a "notify" event; nothing for every other kind.
std::optional<Due> due(const wexa_client::UiEvent& event);
// The due items of a batch, in batch order.
std::vector<Due> due_items(const std::vector<wexa_client::UiEvent>& events);

// The stored title unless it is blank, else the members joined by ", "; channels get a "#".
std::string conv_title(const wexa_client::ConversationInfo& c);
std::string_view body_for(std::string_view reason);

// Shows every due item unless the main window has the focus, and emits one "wexa://notified" per
// item. Nothing happens for an empty list or when nobody is signed in any more. Never fails.
void show(const App& app, AppState& state, const std::vector<Due>& items);

}  // namespace wexa_app_lib::workspace
