// The member tables and codecs of the records of log_rules.hpp.
#include "wexa-client/src/records/team/log_rules.hpp"

#include "wexa-base/src/json.hpp"

// Ties the members of three team log records to their JSON keys and sets how forgiving a read is.
// TeamSettings reads leniently throughout, ChannelRules insists on two keys, and LogState insists
// on its full set. Each table stands above its WEXA_JSON_DEFINE because its return type is
// deduced, and such a function cannot be used before its body has been seen.
constexpr auto wexa_client::team_log::TeamSettings::json_fields() {
    namespace j = wexa_base::json;
    using S = TeamSettings;
    return std::tuple{j::lenient("invite", &S::invite),
                      j::lenient("create_public", &S::create_public),
                      j::lenient("create_private", &S::create_private),
                      j::lenient("default_ttl", &S::default_ttl),
                      j::lenient("default_channels", &S::default_channels),
                      j::lenient("icon", &S::icon)};
}
WEXA_JSON_DEFINE(wexa_client::team_log::TeamSettings);

constexpr auto wexa_client::team_log::ChannelRules::json_fields() {
    namespace j = wexa_base::json;
    using C = ChannelRules;
    // Without "public" or "creator" the rules do not read, while the other keys may be absent. An
    // empty "taken" is not written.
    return std::tuple{
        j::required("public", &C::public_),   j::defaulted("archived", &C::archived),
        j::defaulted("posting", &C::posting), j::defaulted("admins", &C::admins),
        j::required("creator", &C::creator),  j::defaulted("taken", &C::taken, j::Omit::if_empty)};
}
WEXA_JSON_DEFINE(wexa_client::team_log::ChannelRules);

constexpr auto wexa_client::team_log::LogState::json_fields() {
    namespace j = wexa_base::json;
    using L = LogState;
    // A state lacking one of these keys fails as a whole, yet a bad value inside "settings" costs
    // just that setting, since TeamSettings reads leniently.
    return std::tuple{j::required("name", &L::name),    j::required("topic", &L::topic),
                      j::required("roles", &L::roles),  j::required("settings", &L::settings),
                      j::required("bans", &L::bans),    j::required("channels", &L::channels),
                      j::required("groups", &L::groups)};
}
WEXA_JSON_DEFINE(wexa_client::team_log::LogState);
