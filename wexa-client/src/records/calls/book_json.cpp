// The member tables and codecs of the records of book.hpp.
#include "wexa-client/src/records/calls/book.hpp"

#include "wexa-base/src/json.hpp"

constexpr auto wexa_client::calls::FrameKey::json_fields() {
    // The index pairs with send_index in CallKeys: the keys to send with are those whose index
    // equals it.
    return std::tuple{json::required("pid", &FrameKey::pid), json::required("index", &FrameKey::index),
                      json::required("key", &FrameKey::key)};
}
WEXA_JSON_DEFINE(wexa_client::calls::FrameKey);

constexpr auto wexa_client::calls::CallKeys::json_fields() {
    // The epoch is the full number of the newest kept epoch, while send_index holds only four bits
    // and may still point at the epoch before.
    return std::tuple{json::required("epoch", &CallKeys::epoch),
                      json::required("send_index", &CallKeys::send_index),
                      json::required("keys", &CallKeys::keys), json::required("verify", &CallKeys::verify)};
}
WEXA_JSON_DEFINE(wexa_client::calls::CallKeys);

constexpr auto wexa_client::calls::CallJoin::json_fields() {
    // The call and its keys are nested objects with their own codecs, so a change to either
    // record's table changes this one's JSON too.
    return std::tuple{json::required("call", &CallJoin::call), json::required("url", &CallJoin::url),
                      json::required("token", &CallJoin::token), json::required("pid", &CallJoin::pid),
                      json::required("keys", &CallJoin::keys)};
}
WEXA_JSON_DEFINE(wexa_client::calls::CallJoin);
