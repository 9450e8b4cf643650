// Groups whose copy on this device may be older than what it last sent from, and the way back.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "wexa-base/src/log.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/held_group.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_client {

namespace {

constexpr std::string_view kOutOfStepLog = "wexa_client::state";
constexpr std::string_view kOutOfStep =
    "Out of step on this device after lost saves: nothing is sent here until it is back in step";

}  // namespace

void Inner::lost_saves(std::uint64_t lost) {
    if (lost == 0) return;
    wexa_base::log::warn(kOutOfStepLog, "state: journal: a damaged record; {} save(s) lost", lost);
    pending_events.push_back(UiEvent{UiEvent::Alert{
        std::nullopt, std::nullopt,
        lost == 1 ? std::string("The last save on this device was damaged and is lost. Conversations are "
                                "brought back in step before anything more is sent from them.")
                  : fmt::format("The last {} saves on this device were damaged and are lost. Conversations "
                                "are brought back in step before anything more is sent from them.",
                                lost)}});
    std::vector<std::string> held;
    for (const auto& [id, c] : conversations)
        if (c.active && held_group(*this, id)) held.push_back(id);
    for (const auto& id : held) {
        ConversationInfo& c = conversations.at(id);
        c.out_of_step = true;
        c.alert = std::string(kOutOfStep);
    }
}

std::vector<UiEvent> Inner::back_in_step() {
    std::vector<std::string> ids;
    for (const auto& [id, c] : conversations)
        if (c.out_of_step) ids.push_back(id);
    std::vector<UiEvent> events;
    for (const auto& id : ids) {
        const bool active = std::as_const(conversations).at(id).active;
        auto group = active ? held_group(*this, id) : std::nullopt;
        if (group) {
            std::vector<std::string> to = recipients(*group);
            auto commit = group->refresh(device);
            Status sent = commit ? sequenced_commit(*group, id, *commit, std::move(to))
                                 : Status(fail(Error(commit.error())));
            // The group moved on without this device (a lost save held a commit it took): it stays
            // out of step, and sends nothing.
            if (!sent) {
                wexa_base::log::warn(kOutOfStepLog, "conversation {}: back in step: {}", id,
                                     sent.error().to_string());
                continue;
            }
        }
        ConversationInfo& c = conversations.at(id);
        c.out_of_step = false;
        if (group) c.last_refresh = wexa_proto::now();
        if (c.alert == kOutOfStep) c.alert.reset();
        events.push_back(UiEvent{UiEvent::Conversation{id}});
    }
    if (!events.empty())
        if (auto saved = save(); !saved)
            wexa_base::log::warn(kOutOfStepLog, "back in step: save: {}", saved.error().to_string());
    return events;
}

}  // namespace wexa_client
