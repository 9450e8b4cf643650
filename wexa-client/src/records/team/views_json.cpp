// The member tables and codecs of the records of views.hpp.
#include "wexa-client/src/records/team/views.hpp"

#include "wexa-base/src/json.hpp"

// Gives the front end's view of a team and its channel rows their JSON keys. The tables are nearly
// all `required`, so the front end can count on those keys being there, with default values
// written out too. TeamInfo nests the channel rows and the team settings, which are written by
// their own tables.
constexpr auto wexa_client::team::DirChannel::json_fields() {
    namespace j = wexa_base::json;
    using D = DirChannel;
    // "joined" and "pending" are written even when false, so a reader of the row need not tell a
    // missing key from a no.
    return std::tuple{j::required("id", &D::id),
                      j::required("name", &D::name),
                      j::required("topic", &D::topic),
                      j::required("public", &D::public_),
                      j::required("archived", &D::archived),
                      j::required("default", &D::default_),
                      j::required("members", &D::members),
                      j::required("joined", &D::joined),
                      j::required("pending", &D::pending),
                      j::required("posting", &D::posting),
                      j::required("admin", &D::admin)};
}
WEXA_JSON_DEFINE(wexa_client::team::DirChannel);

constexpr auto wexa_client::team::TeamInfo::json_fields() {
    namespace j = wexa_base::json;
    using T = TeamInfo;
    // The first thirteen keys are written whatever they hold. The last two appear only when there
    // is something to tell: with no removal under way both are absent, and with one channel still
    // holding a removed account "removing" lists that channel's name, while "removing_workspace"
    // appears only if the workspace's own group holds someone too.
    return std::tuple{j::required("id", &T::id),
                      j::required("name", &T::name),
                      j::required("topic", &T::topic),
                      j::required("members", &T::members),
                      j::required("channels", &T::channels),
                      j::required("created", &T::created),
                      j::required("unread", &T::unread),
                      j::required("enforced", &T::enforced),
                      j::required("role", &T::role),
                      j::required("roles", &T::roles),
                      j::required("settings", &T::settings),
                      j::required("banned", &T::banned),
                      j::required("groups", &T::groups),
                      j::defaulted("removing", &T::removing, j::Omit::if_empty),
                      j::defaulted("removing_workspace", &T::removing_workspace, j::Omit::if_default)};
}
WEXA_JSON_DEFINE(wexa_client::team::TeamInfo);
