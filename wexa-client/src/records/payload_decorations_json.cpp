// The member tables and codecs of the decoration payloads of payload.hpp (reactions, receipts, settings,
// pictures, own-device sync, pins, edits, deletions, bookmarks).
#include "wexa-client/src/records/payload.hpp"

#include "wexa-base/src/json.hpp"

// Pairs JSON key strings with pointers to struct members, so that one table serves both reading
// and writing a payload. Each json_fields returns its table as a tuple, and the WEXA_JSON_DEFINE
// after it builds the codec for that type. That order is needed: json_fields has a deduced return
// type, so its body must be seen before anything calls it. The strings are the stored form: a
// member can be renamed in C++ alone, but a changed string no longer matches JSON written earlier.
constexpr auto wexa_client::payload::Reaction::json_fields() {
    using namespace payload_fields;
    // Omit::never keeps the emoji key in the output even when the member holds no value.
    return std::tuple{json::required("v", &Reaction::v), required("id", &Reaction::id),
                      json::optional("emoji", &Reaction::emoji, Omit::never), required("ts", &Reaction::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::Reaction);

constexpr auto wexa_client::payload::Receipt::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &Receipt::v), required("kind", &Receipt::kind),
                      required("ids", &Receipt::ids), required("ts", &Receipt::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::Receipt);

constexpr auto wexa_client::payload::Settings::json_fields() {
    using namespace payload_fields;
    // The ttl key is written even when unset, unlike the ttl of Text, which passes no omit rule.
    return std::tuple{json::required("v", &Settings::v), json::optional("ttl", &Settings::ttl, Omit::never),
                      required("ts", &Settings::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::Settings);

constexpr auto wexa_client::payload::Profile::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &Profile::v),
                      json::optional("avatar", &Profile::avatar, Omit::never), required("ts", &Profile::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::Profile);

constexpr auto wexa_client::payload::OwnSync::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &OwnSync::v), required("what", &OwnSync::what),
                      required("data", &OwnSync::data), required("ts", &OwnSync::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::OwnSync);

constexpr auto wexa_client::payload::Pin::json_fields() {
    using namespace payload_fields;
    // Because on is required, a pin lacking it is not read as an unpin.
    return std::tuple{json::required("v", &Pin::v), required("id", &Pin::id), required("on", &Pin::on),
                      required("ts", &Pin::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::Pin);

constexpr auto wexa_client::payload::MsgEdit::json_fields() {
    using namespace payload_fields;
    // A missing body is an error here, not an edit to empty text.
    return std::tuple{json::required("v", &MsgEdit::v), required("id", &MsgEdit::id),
                      required("body", &MsgEdit::body), required("ts", &MsgEdit::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::MsgEdit);

constexpr auto wexa_client::payload::MsgDelete::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &MsgDelete::v), required("id", &MsgDelete::id),
                      required("ts", &MsgDelete::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::MsgDelete);

constexpr auto wexa_client::payload::Bookmarks::json_fields() {
    using namespace payload_fields;
    // The one table here without a ts: v and items are all it carries.
    return std::tuple{json::required("v", &Bookmarks::v), required("items", &Bookmarks::items)};
}
WEXA_JSON_DEFINE(wexa_client::payload::Bookmarks);
