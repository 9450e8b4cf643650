// JSON records exchanged with the home server and the attesters, and the JSON forms of the attestation
// records. Each record declares its members once; the compact writer and the strict reader both follow
// that declaration. Request records are only written, answer records only read.
//
//   std::string body = wexa_proto::write_json(wexa_proto::Send{...});
//   wexa_base::Result<wexa_proto::Sent> sent = wexa_proto::read_json<wexa_proto::Sent>(answer);
//
// The reader's message says what failed; callers report answers that fail to read in their own words.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/json_fields.hpp"
#include "wexa-base/src/result.hpp"
#include "wexa-proto/src/attestation.hpp"

namespace wexa_proto {

namespace json = wexa_base::json;

// A list of byte strings, each as base64 text.
struct B64List {
    static void write(json::Writer& w, const std::vector<wexa_base::Bytes>& list);
    static json::Status read(const json::Value& v, std::vector<wexa_base::Bytes>& out);
};

template <class T>
wexa_base::Result<T> read_json(wexa_base::ByteView body) {
    return json::read<T>(wexa_base::as_text(body));
}
template <class T>
wexa_base::Result<T> read_json(std::string_view body) {
    return json::read<T>(body);
}
template <class T>
std::string write_json(const T& record) {
    return json::write(record);
}

// The saved state's per-home cache of key documents: any member name is a home, object form only, and a
// home given twice keeps the later value.
using HomeKeysCache = std::map<std::string, HomeKeys>;

// ---- request records ----

// POST "/api/wexa/attest" at an attester.
struct AttestRequest {
    std::string device;  // the device part of the new device id
    wexa_base::Bytes auth_key;
    wexa_base::Bytes mls_key;
    std::optional<wexa_base::Bytes> drop_key;
    static constexpr auto json_fields() {
        return std::tuple{json::required("device", &AttestRequest::device),
                          json::required<json::B64>("auth_key", &AttestRequest::auth_key),
                          json::required<json::B64>("mls_key", &AttestRequest::mls_key),
                          json::optional<json::Opt<json::B64>>("drop_key", &AttestRequest::drop_key)};
    }
    bool operator==(const AttestRequest&) const = default;
};

// POST "/v1/devices".
struct Enroll {
    SignedAttestation attestation;
    static constexpr auto json_fields() {
        return std::tuple{json::required("attestation", &Enroll::attestation)};
    }
    bool operator==(const Enroll&) const = default;
};

// POST "/v1/keys".
struct UploadKeys {
    std::vector<wexa_base::Bytes> key_packages;  // TLS-encoded MLS key packages
    static constexpr auto json_fields() {
        return std::tuple{json::required<B64List>("key_packages", &UploadKeys::key_packages)};
    }
    bool operator==(const UploadKeys&) const = default;
};

// The ordering tag of a commit sent on the ordered-commit path.
struct CommitSeq {
    wexa_base::Bytes group;  // the MLS group id
    std::uint64_t epoch{};   // the epoch the commit leaves
    static constexpr auto json_fields() {
        return std::tuple{json::required<json::B64>("group", &CommitSeq::group),
                          json::required("epoch", &CommitSeq::epoch)};
    }
    bool operator==(const CommitSeq&) const = default;
};

// POST "/v1/send".
struct Send {
    std::vector<std::string> to;  // device ids
    wexa_base::Bytes payload;
    std::optional<CommitSeq> commit;
    static constexpr auto json_fields() {
        return std::tuple{json::required("to", &Send::to),
                          json::required<json::B64>("payload", &Send::payload),
                          json::optional("commit", &Send::commit)};
    }
    bool operator==(const Send&) const = default;
};

struct SealedRecipient {
    std::string device;    // device id
    wexa_base::Bytes cap;  // the device's 32-byte capability
    static constexpr auto json_fields() {
        return std::tuple{json::required("device", &SealedRecipient::device),
                          json::required<json::B64>("cap", &SealedRecipient::cap)};
    }
    bool operator==(const SealedRecipient&) const = default;
};

// POST "/v1/sealed/send" (unsigned).
struct SealedSend {
    std::vector<SealedRecipient> to;
    wexa_base::Bytes payload;
    static constexpr auto json_fields() {
        return std::tuple{json::required("to", &SealedSend::to),
                          json::required<json::B64>("payload", &SealedSend::payload)};
    }
    bool operator==(const SealedSend&) const = default;
};

// POST "/v1/sealed/caps".
struct SealedCaps {
    std::vector<wexa_base::Bytes> caps;  // sealed_cap_hash values
    static constexpr auto json_fields() {
        return std::tuple{json::required<B64List>("caps", &SealedCaps::caps)};
    }
    bool operator==(const SealedCaps&) const = default;
};

// POST "/v1/inbox/ack".
struct Ack {
    std::vector<std::int64_t> ids;
    static constexpr auto json_fields() { return std::tuple{json::required("ids", &Ack::ids)}; }
    bool operator==(const Ack&) const = default;
};

// POST "/v1/calls/token".
struct CallTokenRequest {
    std::string room;
    std::string identity;
    bool start{};
    static constexpr auto json_fields() {
        return std::tuple{json::required("room", &CallTokenRequest::room),
                          json::required("identity", &CallTokenRequest::identity),
                          json::required("start", &CallTokenRequest::start)};
    }
    bool operator==(const CallTokenRequest&) const = default;
};

// POST "/v1/push/register".
struct PushRegister {
    std::string provider;
    std::string target;
    static constexpr auto json_fields() {
        return std::tuple{json::required("provider", &PushRegister::provider),
                          json::required("target", &PushRegister::target)};
    }
    bool operator==(const PushRegister&) const = default;
};

// ---- answer records ----

struct Sent {
    std::uint64_t queued{};
    static constexpr auto json_fields() { return std::tuple{json::required("queued", &Sent::queued)}; }
    bool operator==(const Sent&) const = default;
};

struct SealedSent {
    std::uint64_t queued{};
    std::vector<std::uint64_t> rejected;  // positions in the request's `to` list
    static constexpr auto json_fields() {
        return std::tuple{json::required("queued", &SealedSent::queued),
                          json::required("rejected", &SealedSent::rejected)};
    }
    bool operator==(const SealedSent&) const = default;
};

struct Uploaded {
    std::string device;
    std::uint64_t available{};
    static constexpr auto json_fields() {
        return std::tuple{json::required("device", &Uploaded::device),
                          json::required("available", &Uploaded::available)};
    }
    bool operator==(const Uploaded&) const = default;
};

struct DeviceRecord {
    std::string device;
    SignedAttestation attestation;  // unverified; the caller verifies it
    static constexpr auto json_fields() {
        return std::tuple{json::required("device", &DeviceRecord::device),
                          json::required("attestation", &DeviceRecord::attestation)};
    }
    bool operator==(const DeviceRecord&) const = default;
};

struct Devices {
    std::vector<DeviceRecord> devices;
    static constexpr auto json_fields() { return std::tuple{json::required("devices", &Devices::devices)}; }
    bool operator==(const Devices&) const = default;
};

struct ClaimedDevice {
    std::string device;
    wexa_base::Bytes key_package;
    SignedAttestation attestation;
    static constexpr auto json_fields() {
        return std::tuple{json::required("device", &ClaimedDevice::device),
                          json::required<json::B64>("key_package", &ClaimedDevice::key_package),
                          json::required("attestation", &ClaimedDevice::attestation)};
    }
    bool operator==(const ClaimedDevice&) const = default;
};

struct Claimed {
    std::vector<ClaimedDevice> devices;
    static constexpr auto json_fields() { return std::tuple{json::required("devices", &Claimed::devices)}; }
    bool operator==(const Claimed&) const = default;
};

struct InboxItem {
    std::int64_t id{};
    wexa_base::Bytes payload;
    static constexpr auto json_fields() {
        return std::tuple{json::required("id", &InboxItem::id),
                          json::required<json::B64>("payload", &InboxItem::payload)};
    }
    bool operator==(const InboxItem&) const = default;
};

struct Inbox {
    std::vector<InboxItem> items;
    static constexpr auto json_fields() { return std::tuple{json::required("items", &Inbox::items)}; }
    bool operator==(const Inbox&) const = default;
};

struct CallToken {
    std::string url;
    std::string token;
    std::uint64_t expires{};
    static constexpr auto json_fields() {
        return std::tuple{json::required("url", &CallToken::url), json::required("token", &CallToken::token),
                          json::required("expires", &CallToken::expires)};
    }
    bool operator==(const CallToken&) const = default;
};

}  // namespace wexa_proto
