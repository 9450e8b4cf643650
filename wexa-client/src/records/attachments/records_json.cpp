// The member tables and codecs of the records of records.hpp.
#include "wexa-client/src/records/attachments/records.hpp"

#include "wexa-base/src/json.hpp"

// The return type is deduced, so this definition has to stand above whatever uses it, and no other
// source file can call it.
constexpr auto wexa_client::attachments::Attachment::json_fields() {
    using json::optional;
    using json::required;
    using A = Attachment;
    // Members with a default keep the struct's initialisers when they are absent: 0 for expires,
    // false for downloaded and owner. An absent w, h or dur stays an empty optional, which is
    // distinct from a stored 0.
    return std::tuple{required("id", &A::id),
                      required("key", &A::key),
                      required("digest", &A::digest),
                      required("name", &A::name),
                      required("mime", &A::mime),
                      required("size", &A::size),
                      required("ct", &A::ct),
                      optional("thumb", &A::thumb),
                      optional("w", &A::w),
                      optional("h", &A::h),
                      optional("dur", &A::dur),
                      optional("caption", &A::caption),
                      optional("note", &A::note),
                      optional("wave", &A::wave),
                      json::defaulted("expires", &A::expires),
                      json::defaulted("downloaded", &A::downloaded),
                      json::defaulted("owner", &A::owner)};
}
WEXA_JSON_DEFINE(wexa_client::attachments::Attachment);
