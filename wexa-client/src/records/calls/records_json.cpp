// The member tables and codecs of the records of records.hpp.
#include "wexa-client/src/records/calls/records.hpp"

#include "wexa-base/src/json.hpp"

constexpr auto wexa_client::calls::Signal::json_fields() {
    // The kind goes through KindCodec rather than the plain enum codec, so that an unknown one is
    // refused with the list of known tags. Without video or rec a signal reads as false for them,
    // and an absent room or pid stays empty.
    return std::tuple{json::required<KindCodec>("kind", &Signal::kind),
                      json::required("call", &Signal::call),
                      json::required("ts", &Signal::ts),
                      json::defaulted("video", &Signal::video),
                      json::optional("room", &Signal::room),
                      json::optional("pid", &Signal::pid),
                      json::defaulted("rec", &Signal::rec)};
}
WEXA_JSON_DEFINE(wexa_client::calls::Signal);

constexpr auto wexa_client::calls::CallPeer::json_fields() {
    // The recording notice is required here, although the struct gives it an initial value; the
    // rec flag of a Signal may be absent.
    return std::tuple{json::required("pid", &CallPeer::pid), json::required("device", &CallPeer::device),
                      json::required("account", &CallPeer::account),
                      json::required("rec_notice", &CallPeer::rec_notice)};
}
WEXA_JSON_DEFINE(wexa_client::calls::CallPeer);

constexpr auto wexa_client::calls::CallRecorder::json_fields() {
    // A recorder is tied to a device and has no pid, so it is matched with a participant through
    // the device id.
    return std::tuple{json::required("device", &CallRecorder::device),
                      json::required("account", &CallRecorder::account)};
}
WEXA_JSON_DEFINE(wexa_client::calls::CallRecorder);

constexpr auto wexa_client::calls::CallInfo::json_fields() {
    using json::required;
    using C = CallInfo;
    // Each member is required, even reason, which is an optional in the struct. The state is
    // written as its tag from EnumTags, such as "ringing", so renaming a tag changes what the
    // front end receives.
    return std::tuple{required("id", &C::id),
                      required("conversation", &C::conversation),
                      required("title", &C::title),
                      required("video", &C::video),
                      required("group", &C::group),
                      required("state", &C::state),
                      required("reason", &C::reason),
                      required("initiator", &C::initiator),
                      required("participants", &C::participants),
                      required("ring_until", &C::ring_until),
                      required("connected_at", &C::connected_at),
                      required("recording", &C::recording)};
}
WEXA_JSON_DEFINE(wexa_client::calls::CallInfo);
