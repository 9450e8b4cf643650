// The member tables and codecs of the records of records.hpp.
#include "wexa-client/src/records/team/records.hpp"

#include "wexa-base/src/json.hpp"

// Maps a channel directory entry to JSON, requiring its id, name and stamp.
constexpr auto wexa_client::team::DirEntry::json_fields() {
    using json::defaulted;
    using D = DirEntry;
    // The keys "public" and "default" are C++ keywords, hence the trailing underscore on the
    // members alone. "ts" has no default because `beats` ranks entries by it.
    return std::tuple{json::required("id", &D::id),        json::required("name", &D::name),
                      defaulted("topic", &D::topic),       defaulted("public", &D::public_),
                      defaulted("archived", &D::archived), defaulted("default", &D::default_),
                      defaulted("members", &D::members),   json::required("ts", &D::ts)};
}
WEXA_JSON_DEFINE(wexa_client::team::DirEntry);
