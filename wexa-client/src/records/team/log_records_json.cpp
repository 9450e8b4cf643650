// The member tables and codecs of the records of log_records.hpp.
#include "wexa-client/src/records/team/log_records.hpp"

#include "wexa-base/src/json.hpp"

constexpr auto wexa_client::team_log::SignedRecord::json_fields() {
    namespace j = wexa_base::json;
    // The body is a JSON string inside the record, so its own spacing and key order survive
    // storage and the signature still matches.
    return std::tuple{j::required("body", &SignedRecord::body), j::required("sig", &SignedRecord::sig)};
}
WEXA_JSON_DEFINE(wexa_client::team_log::SignedRecord);

constexpr auto wexa_client::team_log::Op::Genesis::json_fields() {
    namespace j = wexa_base::json;
    // A genesis lacking a topic reads with an empty one; a missing nonce or name fails the read.
    return std::tuple{j::required("nonce", &Genesis::nonce), j::required("name", &Genesis::name),
                      j::defaulted("topic", &Genesis::topic)};
}
WEXA_JSON_DEFINE(wexa_client::team_log::Op::Genesis);

constexpr auto wexa_client::team_log::Op::Role::json_fields() {
    namespace j = wexa_base::json;
    // Required, because the field's default would turn a record lacking `role` into a grant of
    // member.
    return std::tuple{j::required("account", &Role::account), j::required("role", &Role::role)};
}
WEXA_JSON_DEFINE(wexa_client::team_log::Op::Role);

constexpr auto wexa_client::team_log::Op::Transfer::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("to", &Transfer::to)};
}
WEXA_JSON_DEFINE(wexa_client::team_log::Op::Transfer);

constexpr auto wexa_client::team_log::Op::Set::json_fields() {
    namespace j = wexa_base::json;
    using O = wexa_base::json::Omit;
    // A rename to "Ops" carries name "Ops" with topic and settings as null, so an empty topic
    // string stays distinct from no topic.
    return std::tuple{j::optional("name", &Set::name, O::never), j::optional("topic", &Set::topic, O::never),
                      j::optional("settings", &Set::settings, O::never)};
}
WEXA_JSON_DEFINE(wexa_client::team_log::Op::Set);

constexpr auto wexa_client::team_log::Op::Ban::json_fields() {
    namespace j = wexa_base::json;
    // Were `on` defaulted, a ban record lacking it would read as false, a lifted ban.
    return std::tuple{j::required("account", &Ban::account), j::required("on", &Ban::on)};
}
WEXA_JSON_DEFINE(wexa_client::team_log::Op::Ban);

constexpr auto wexa_client::team_log::Op::Channel::json_fields() {
    namespace j = wexa_base::json;
    using O = wexa_base::json::Omit;
    // The key is "public"; the member has an underscore because the bare word is a C++ keyword.
    return std::tuple{j::required("id", &Channel::id), j::defaulted("created", &Channel::created),
                      j::optional("public", &Channel::public_, O::never),
                      j::optional("archived", &Channel::archived, O::never),
                      j::optional("posting", &Channel::posting, O::never)};
}
WEXA_JSON_DEFINE(wexa_client::team_log::Op::Channel);

constexpr auto wexa_client::team_log::Op::ChannelAdmin::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("channel", &ChannelAdmin::channel),
                      j::required("account", &ChannelAdmin::account), j::required("on", &ChannelAdmin::on)};
}
WEXA_JSON_DEFINE(wexa_client::team_log::Op::ChannelAdmin);

constexpr auto wexa_client::team_log::Op::Group::json_fields() {
    namespace j = wexa_base::json;
    // An empty list deletes the group, so a missing one must fail the read rather than pass for
    // empty.
    return std::tuple{j::required("handle", &Group::handle), j::required("members", &Group::members)};
}
WEXA_JSON_DEFINE(wexa_client::team_log::Op::Group);

WEXA_JSON_DEFINE_UNION(wexa_client::team_log::Op);

constexpr auto wexa_client::team_log::Body::json_fields() {
    namespace j = wexa_base::json;
    // write_body emits keys in this order, so moving an entry changes the text, and with it the id
    // and signature, of bodies written afterwards. A genesis must still carry `prev`, as an empty
    // string.
    return std::tuple{j::required("v", &Body::v),       j::required("team", &Body::team),
                      j::required("prev", &Body::prev), j::required("by", &Body::by),
                      j::required("att", &Body::att),   j::required("ts", &Body::ts),
                      j::required("op", &Body::op)};
}
WEXA_JSON_DEFINE(wexa_client::team_log::Body);
