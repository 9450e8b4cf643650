// A device's signed ask to be let back into a group its copy of fell behind in, as it travels and as
// the members queue it, and the ask this device keeps open until it is back in step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/json_fields.hpp"
#include "wexa-client/src/records/error.hpp"

namespace wexa_client::resync {

// The inbox item: this magic, then the request's JSON.
inline constexpr std::string_view kMagic = "WEXARS01";
inline constexpr std::size_t kMaxItemBytes = 16'384;
inline constexpr std::size_t kMaxKeyPackageBytes = 8'192;
// The label of the device's signature over `signed_text`.
inline constexpr std::string_view kLabel = "WEXA resync request v1";

struct Request {
    std::string conversation;  // hex group id
    std::string device;        // the asking device
    std::string key_package;   // base64 of a fresh key package of that device
    std::uint64_t ts = 0;      // Unix seconds
    std::string sig;           // base64 of the signature under kLabel
    std::uint8_t tries = 0;    // in the members' queue only

    WEXA_JSON_OUT_OF_LINE(Request);
    bool operator==(const Request&) const = default;
};

// What the signature covers: the conversation, the device, the key package and the stamp, each
// length-prefixed.
wexa_base::Bytes signed_text(const Request& r);
// The magic and the JSON, without `tries`.
wexa_base::Bytes write_item(const Request& r);
// A strict reader: the magic, at most kMaxItemBytes, a hex group id, a device id, a key package of at
// most kMaxKeyPackageBytes, a nonzero stamp and a 64-byte signature. Whatever it reads has `tries` 0.
Result<Request> read_item(wexa_base::ByteView bytes);

// The ask this device keeps open for one conversation.
struct Ask {
    std::string key_package;  // base64; every ask for the conversation carries the same one
    std::uint64_t asked = 0;  // Unix seconds of the last send
    // The account whose Welcome let this device back in; empty while the ask waits for one. The group
    // is back in step once another member account is heard from.
    std::string welcomed_by;
    // The copy this device held when that Welcome came: member device to its signature key (base64),
    // and its epoch. A later ask goes to those devices and a later Welcome is checked against them.
    std::map<std::string, std::string> held_members;
    std::uint64_t held_epoch = 0;

    WEXA_JSON_OUT_OF_LINE(Ask);
    bool operator==(const Ask&) const = default;
};

}  // namespace wexa_client::resync
