// The member tables and codecs of the records of sealed_state.hpp.
#include "wexa-client/src/records/messaging/sealed_state.hpp"

#include "wexa-base/src/json.hpp"

constexpr auto wexa_client::sealed::SealedState::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::defaulted("current", &SealedState::current),
                      j::defaulted("previous", &SealedState::previous),
                      j::defaulted("registered", &SealedState::registered)};
}
WEXA_JSON_DEFINE(wexa_client::sealed::SealedState);
