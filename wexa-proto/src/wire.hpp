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
#include "wexa-proto/src/commit_seq.hpp"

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
    WEXA_JSON_OUT_OF_LINE(AttestRequest);
    bool operator==(const AttestRequest&) const = default;
};

// POST "/v1/devices".
struct Enroll {
    SignedAttestation attestation;
    WEXA_JSON_OUT_OF_LINE(Enroll);
    bool operator==(const Enroll&) const = default;
};

// POST "/v1/keys".
struct UploadKeys {
    std::vector<wexa_base::Bytes> key_packages;  // TLS-encoded MLS key packages
    WEXA_JSON_OUT_OF_LINE(UploadKeys);
    bool operator==(const UploadKeys&) const = default;
};

// POST "/v1/send".
struct Send {
    std::vector<std::string> to;  // device ids
    wexa_base::Bytes payload;
    std::optional<CommitSeq> commit;
    WEXA_JSON_OUT_OF_LINE(Send);
    bool operator==(const Send&) const = default;
};

struct SealedRecipient {
    std::string device;    // device id
    wexa_base::Bytes cap;  // the device's 32-byte capability
    WEXA_JSON_OUT_OF_LINE(SealedRecipient);
    bool operator==(const SealedRecipient&) const = default;
};

// POST "/v1/sealed/send" (unsigned).
struct SealedSend {
    std::vector<SealedRecipient> to;
    wexa_base::Bytes payload;
    WEXA_JSON_OUT_OF_LINE(SealedSend);
    bool operator==(const SealedSend&) const = default;
};

// POST "/v1/sealed/caps".
struct SealedCaps {
    std::vector<wexa_base::Bytes> caps;  // sealed_cap_hash values
    WEXA_JSON_OUT_OF_LINE(SealedCaps);
    bool operator==(const SealedCaps&) const = default;
};

// POST "/v1/inbox/ack".
struct Ack {
    std::vector<std::int64_t> ids;
    WEXA_JSON_OUT_OF_LINE(Ack);
    bool operator==(const Ack&) const = default;
};

// POST "/v1/calls/token".
struct CallTokenRequest {
    std::string room;
    std::string identity;
    bool start{};
    WEXA_JSON_OUT_OF_LINE(CallTokenRequest);
    bool operator==(const CallTokenRequest&) const = default;
};

// POST "/v1/push/register".
struct PushRegister {
    std::string provider;
    std::string target;
    WEXA_JSON_OUT_OF_LINE(PushRegister);
    bool operator==(const PushRegister&) const = default;
};

// ---- answer records ----

struct Sent {
    std::uint64_t queued{};
    WEXA_JSON_OUT_OF_LINE(Sent);
    bool operator==(const Sent&) const = default;
};

struct SealedSent {
    std::uint64_t queued{};
    std::vector<std::uint64_t> rejected;  // positions in the request's `to` list
    WEXA_JSON_OUT_OF_LINE(SealedSent);
    bool operator==(const SealedSent&) const = default;
};

struct Uploaded {
    std::string device;
    std::uint64_t available{};
    WEXA_JSON_OUT_OF_LINE(Uploaded);
    bool operator==(const Uploaded&) const = default;
};

struct DeviceRecord {
    std::string device;
    SignedAttestation attestation;  // unverified; the caller verifies it
    WEXA_JSON_OUT_OF_LINE(DeviceRecord);
    bool operator==(const DeviceRecord&) const = default;
};

struct Devices {
    std::vector<DeviceRecord> devices;
    WEXA_JSON_OUT_OF_LINE(Devices);
    bool operator==(const Devices&) const = default;
};

struct ClaimedDevice {
    std::string device;
    wexa_base::Bytes key_package;
    SignedAttestation attestation;
    WEXA_JSON_OUT_OF_LINE(ClaimedDevice);
    bool operator==(const ClaimedDevice&) const = default;
};

struct Claimed {
    std::vector<ClaimedDevice> devices;
    WEXA_JSON_OUT_OF_LINE(Claimed);
    bool operator==(const Claimed&) const = default;
};

struct InboxItem {
    std::int64_t id{};
    wexa_base::Bytes payload;
    // The device that sent it, as the home authenticated it; absent for a sealed send.
    std::optional<std::string> from;
    WEXA_JSON_OUT_OF_LINE(InboxItem);
    bool operator==(const InboxItem&) const = default;
};

struct Inbox {
    std::vector<InboxItem> items;
    WEXA_JSON_OUT_OF_LINE(Inbox);
    bool operator==(const Inbox&) const = default;
};

struct CallToken {
    std::string url;
    std::string token;
    std::uint64_t expires{};
    WEXA_JSON_OUT_OF_LINE(CallToken);
    bool operator==(const CallToken&) const = default;
};

}  // namespace wexa_proto
