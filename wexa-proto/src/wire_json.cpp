// The member tables and codecs of the records of wire.hpp.
#include "wexa-proto/src/wire.hpp"

#include "wexa-base/src/json.hpp"

// Each entry ties a JSON name to a member. The string is what goes over the wire, so renaming the
// C++ member is harmless while changing the string breaks the exchange with the other side. Byte
// members name json::B64 as their codec to become text; drop_key is a std::optional, so that codec
// is wrapped in json::Opt.
constexpr auto wexa_proto::AttestRequest::json_fields() {
    return std::tuple{json::required("device", &AttestRequest::device),
                      json::required<json::B64>("auth_key", &AttestRequest::auth_key),
                      json::required<json::B64>("mls_key", &AttestRequest::mls_key),
                      json::optional<json::Opt<json::B64>>("drop_key", &AttestRequest::drop_key)};
}
// json_fields() has a deduced return type, so its body must come before any code that calls it.
// Keep each table above its macro.
WEXA_JSON_DEFINE(wexa_proto::AttestRequest);

// No codec is named, so the attestation is nested in the form its own type defines.
constexpr auto wexa_proto::Enroll::json_fields() {
    return std::tuple{json::required("attestation", &Enroll::attestation)};
}
WEXA_JSON_DEFINE(wexa_proto::Enroll);

// The elements are raw bytes, so the list needs B64List, which encodes them one by one.
constexpr auto wexa_proto::UploadKeys::json_fields() {
    return std::tuple{json::required<B64List>("key_packages", &UploadKeys::key_packages)};
}
WEXA_JSON_DEFINE(wexa_proto::UploadKeys);

// This type comes from commit_seq.hpp, but its JSON form is defined here, where Send nests it as
// "commit".
constexpr auto wexa_proto::CommitSeq::json_fields() {
    return std::tuple{json::required<json::B64>("group", &CommitSeq::group),
                      json::required("epoch", &CommitSeq::epoch)};
}
WEXA_JSON_DEFINE(wexa_proto::CommitSeq);

// Recipients are plain device id strings here, while SealedSend lists objects that pair each
// device with its capability.
constexpr auto wexa_proto::Send::json_fields() {
    return std::tuple{json::required("to", &Send::to), json::required<json::B64>("payload", &Send::payload),
                      json::optional("commit", &Send::commit)};
}
WEXA_JSON_DEFINE(wexa_proto::Send);

constexpr auto wexa_proto::SealedRecipient::json_fields() {
    return std::tuple{json::required("device", &SealedRecipient::device),
                      json::required<json::B64>("cap", &SealedRecipient::cap)};
}
WEXA_JSON_DEFINE(wexa_proto::SealedRecipient);

// The "to" entries take their form from the SealedRecipient table above, so a change there changes
// this request too.
constexpr auto wexa_proto::SealedSend::json_fields() {
    return std::tuple{json::required("to", &SealedSend::to),
                      json::required<json::B64>("payload", &SealedSend::payload)};
}
WEXA_JSON_DEFINE(wexa_proto::SealedSend);

// The values are hashes in base64, in contrast to "cap" in SealedRecipient, which carries the
// capability itself.
constexpr auto wexa_proto::SealedCaps::json_fields() {
    return std::tuple{json::required<B64List>("caps", &SealedCaps::caps)};
}
WEXA_JSON_DEFINE(wexa_proto::SealedCaps);

// The ids are signed 64-bit numbers, the same type as InboxItem::id, so an id read from the inbox
// can be sent back without conversion.
constexpr auto wexa_proto::Ack::json_fields() {
    return std::tuple{json::required("ids", &Ack::ids)};
}
WEXA_JSON_DEFINE(wexa_proto::Ack);

constexpr auto wexa_proto::CallTokenRequest::json_fields() {
    return std::tuple{json::required("room", &CallTokenRequest::room),
                      json::required("identity", &CallTokenRequest::identity),
                      json::required("start", &CallTokenRequest::start)};
}
WEXA_JSON_DEFINE(wexa_proto::CallTokenRequest);

constexpr auto wexa_proto::PushRegister::json_fields() {
    return std::tuple{json::required("provider", &PushRegister::provider),
                      json::required("target", &PushRegister::target)};
}
WEXA_JSON_DEFINE(wexa_proto::PushRegister);

constexpr auto wexa_proto::Sent::json_fields() {
    return std::tuple{json::required("queued", &Sent::queued)};
}
WEXA_JSON_DEFINE(wexa_proto::Sent);

// "rejected" holds numbers, not device ids; they mean something only next to the "to" list in the
// order it was sent, so the caller has to keep that list.
constexpr auto wexa_proto::SealedSent::json_fields() {
    return std::tuple{json::required("queued", &SealedSent::queued),
                      json::required("rejected", &SealedSent::rejected)};
}
WEXA_JSON_DEFINE(wexa_proto::SealedSent);

constexpr auto wexa_proto::Uploaded::json_fields() {
    return std::tuple{json::required("device", &Uploaded::device),
                      json::required("available", &Uploaded::available)};
}
WEXA_JSON_DEFINE(wexa_proto::Uploaded);

// The two members are read independently; the table does not compare the device with what the
// attestation says.
constexpr auto wexa_proto::DeviceRecord::json_fields() {
    return std::tuple{json::required("device", &DeviceRecord::device),
                      json::required("attestation", &DeviceRecord::attestation)};
}
WEXA_JSON_DEFINE(wexa_proto::DeviceRecord);

// The list is wrapped in an object with one member, so the answer is not a bare array; Claimed and
// Inbox have the same shape.
constexpr auto wexa_proto::Devices::json_fields() {
    return std::tuple{json::required("devices", &Devices::devices)};
}
WEXA_JSON_DEFINE(wexa_proto::Devices);

// Like DeviceRecord, with a key package added as base64.
constexpr auto wexa_proto::ClaimedDevice::json_fields() {
    return std::tuple{json::required("device", &ClaimedDevice::device),
                      json::required<json::B64>("key_package", &ClaimedDevice::key_package),
                      json::required("attestation", &ClaimedDevice::attestation)};
}
WEXA_JSON_DEFINE(wexa_proto::ClaimedDevice);

constexpr auto wexa_proto::Claimed::json_fields() {
    return std::tuple{json::required("devices", &Claimed::devices)};
}
WEXA_JSON_DEFINE(wexa_proto::Claimed);

// "from" is optional text and needs no named codec, unlike drop_key in AttestRequest, whose bytes
// need base64 inside the optional.
constexpr auto wexa_proto::InboxItem::json_fields() {
    return std::tuple{json::required("id", &InboxItem::id),
                      json::required<json::B64>("payload", &InboxItem::payload),
                      json::optional("from", &InboxItem::from)};
}
WEXA_JSON_DEFINE(wexa_proto::InboxItem);

constexpr auto wexa_proto::Inbox::json_fields() {
    return std::tuple{json::required("items", &Inbox::items)};
}
WEXA_JSON_DEFINE(wexa_proto::Inbox);

// The table gives no unit for "expires" and no form for "url" or "token"; they are plain number
// and text members.
constexpr auto wexa_proto::CallToken::json_fields() {
    return std::tuple{json::required("url", &CallToken::url), json::required("token", &CallToken::token),
                      json::required("expires", &CallToken::expires)};
}
WEXA_JSON_DEFINE(wexa_proto::CallToken);
