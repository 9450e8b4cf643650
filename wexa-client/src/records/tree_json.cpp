// The member tables and codecs of the records of tree.hpp.
#include "wexa-client/src/records/tree.hpp"

#include "wexa-base/src/json.hpp"

// Only the id and title are required. When an element of an incoming list does not read by this
// table, lenient_tasks skips it and goes on with the next. Empty kind, host, owner and last are
// left out of the output, while status is not marked that way.
constexpr auto wexa_client::tree::TreeTask::json_fields() {
    using json::defaulted;
    using json::Omit;
    using T = TreeTask;
    return std::tuple{json::required("id", &T::id),
                      json::optional("parent", &T::parent),
                      json::required("title", &T::title),
                      defaulted("status", &T::status),
                      defaulted("kind", &T::kind, Omit::if_empty),
                      defaulted("host", &T::host, Omit::if_empty),
                      defaulted("owner", &T::owner, Omit::if_empty),
                      defaulted("created", &T::created),
                      defaulted("updated", &T::updated),
                      defaulted("last", &T::last, Omit::if_empty),
                      json::optional("slug", &T::slug),
                      json::optional("thread", &T::thread)};
}
WEXA_JSON_DEFINE(wexa_client::tree::TreeTask);
