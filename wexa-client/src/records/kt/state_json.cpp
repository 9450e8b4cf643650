// The member tables and codecs of the records of state.hpp.
#include "wexa-client/src/records/kt/state.hpp"

#include "wexa-base/src/json.hpp"

constexpr auto wexa_client::kt::KtState::json_fields() {
    namespace j = wexa_base::json;
    // None of these keys is required, so a state saved before a member existed still reads. `head`
    // is written even while no tree head has been accepted.
    return std::tuple{j::optional("head", &KtState::head, j::Omit::never),
                      j::defaulted("monitor_next", &KtState::monitor_next),
                      j::defaulted("known", &KtState::known),
                      j::defaulted("checked", &KtState::checked),
                      j::defaulted("last_round", &KtState::last_round),
                      j::defaulted("monitor_started", &KtState::monitor_started)};
}
WEXA_JSON_DEFINE(wexa_client::kt::KtState);

constexpr auto wexa_client::kt::LeafItem::json_fields() {
    namespace j = wexa_base::json;
    // Both keys are required: `index` starts at 0, so an entry without one would otherwise pass
    // for the leaf at 0.
    return std::tuple{j::required("index", &LeafItem::index),
                      j::required("attestation", &LeafItem::attestation)};
}
WEXA_JSON_DEFINE(wexa_client::kt::LeafItem);

constexpr auto wexa_client::kt::IndexAnswer::json_fields() {
    namespace j = wexa_base::json;
    // Required for the same reason, as 0 is also a real position.
    return std::tuple{j::required("index", &IndexAnswer::index)};
}
WEXA_JSON_DEFINE(wexa_client::kt::IndexAnswer);
