// The member tables and codecs of the records of conversation.hpp.
#include "wexa-client/src/records/conversation.hpp"

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/json_keep.hpp"

// Maps the members of ConversationInfo to JSON keys with a reading rule for each, and turns that
// table into the record's codec. The table is a tuple whose type is deduced, so the function body
// has to stand before anything that uses it. The same record is nested in the state bundle, so a
// change here alters what travels to another device too.
constexpr auto wexa_client::ConversationInfo::json_fields() {
    using json::defaulted;
    using json::lenient;
    using json::Omit;
    using json::required;
    using C = ConversationInfo;
    // The quoted names are the format: a C++ member can be renamed freely, but a changed name no
    // longer finds its value in records already written. The member public_ ends in an underscore
    // because `public` is a C++ keyword; its key does not.
    return std::tuple{required("id", &C::id),
                      required("title", &C::title),
                      required("members", &C::members),
                      required("created", &C::created),
                      required("last_ts", &C::last_ts),
                      required("unread", &C::unread),
                      json::optional("ttl", &C::ttl, Omit::never),
                      defaulted("ttl_set_at", &C::ttl_set_at),
                      json::optional("alert", &C::alert, Omit::never),
                      defaulted("active", &C::active),
                      defaulted("last_refresh", &C::last_refresh),
                      defaulted("recovery", &C::recovery),
                      lenient("kind", &C::kind),
                      lenient("topic", &C::topic),
                      lenient("archived", &C::archived),
                      lenient("prefs", &C::prefs),
                      lenient("pins", &C::pins),
                      lenient("mentions", &C::mentions),
                      lenient("meta_ts", &C::meta_ts),
                      lenient("team", &C::team),
                      lenient("public", &C::public_, Omit::if_default),
                      lenient<json::Keep<void>>("team_dir", &C::team_dir, Omit::if_empty),
                      lenient("tree_ts", &C::tree_ts),
                      lenient("out_of_step", &C::out_of_step, Omit::if_default)};
}
WEXA_JSON_DEFINE(wexa_client::ConversationInfo);
