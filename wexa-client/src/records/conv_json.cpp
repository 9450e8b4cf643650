// The member tables and codecs of the records of conv.hpp.
#include "wexa-client/src/records/conv.hpp"

#include "wexa-base/src/json.hpp"

constexpr auto wexa_client::rich::LostWelcome::json_fields() {
    namespace j = wexa_base::json;
    using W = LostWelcome;
    // A record without since or tries reads as 0 for both, while the Welcome, its conversation and
    // its recipients must be present for another delivery.
    return std::tuple{j::required("conversation", &W::conversation), j::required("to", &W::to),
                      j::required("welcome", &W::welcome), j::defaulted("since", &W::since),
                      j::defaulted("tries", &W::tries)};
}
WEXA_JSON_DEFINE(wexa_client::rich::LostWelcome);

constexpr auto wexa_client::rich::HeldText::json_fields() {
    namespace j = wexa_base::json;
    using H = HeldText;
    // Only the arrival time may be absent; it then reads as 0.
    return std::tuple{j::required("from", &H::from), j::required("payload", &H::payload),
                      j::defaulted("at", &H::at)};
}
WEXA_JSON_DEFINE(wexa_client::rich::HeldText);
