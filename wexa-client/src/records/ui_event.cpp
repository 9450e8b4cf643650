/*
 * Turns events into JSON, singly or in batches, as compact text or as a value tree, by handing
 * them to the common codec.
 */
#include "wexa-client/src/records/ui_event.hpp"

#include "wexa-base/src/json.hpp"

namespace wexa_client {

std::string write_event(const UiEvent& e) {
    return json::write(e);
}

std::string write_events(const std::vector<UiEvent>& events) {
    return json::write(events);
}

json::Value event_value(const UiEvent& e) {
    return json::to_value(e);
}

json::Value events_value(const std::vector<UiEvent>& events) {
    return json::to_value(events);
}

}  // namespace wexa_client
