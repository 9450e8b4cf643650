// The member tables and codecs of the records of contacts.hpp.
#include "wexa-client/src/records/conversations/contacts.hpp"

#include "wexa-base/src/json.hpp"

// Gives the contact records their JSON form, from the inside out: a Contact holds a map of
// PinnedDevice, while KeyChange stands alone as an entry of the safety dialog.
constexpr auto wexa_client::PinnedDevice::json_fields() {
    namespace j = wexa_base::json;
    // A new device that waits for the user still has the required `mls_key`, as an empty string,
    // with its key under `changed_to`. `unlisted` is left out while it is false.
    return std::tuple{j::required("mls_key", &PinnedDevice::mls_key),
                      j::required("first_seen", &PinnedDevice::first_seen),
                      j::optional("changed_to", &PinnedDevice::changed_to, j::Omit::never),
                      j::defaulted("unlisted", &PinnedDevice::unlisted, j::Omit::if_default)};
}
// Follows the table because a deduced return type is unknown until the body has been seen.
WEXA_JSON_DEFINE(wexa_client::PinnedDevice);

constexpr auto wexa_client::KeyChange::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("device", &KeyChange::device), j::required("change", &KeyChange::change),
                      j::optional("key", &KeyChange::key)};
}
WEXA_JSON_DEFINE(wexa_client::KeyChange);

constexpr auto wexa_client::Contact::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("account", &Contact::account), j::required("devices", &Contact::devices),
                      j::defaulted("verified", &Contact::verified)};
}
WEXA_JSON_DEFINE(wexa_client::Contact);
