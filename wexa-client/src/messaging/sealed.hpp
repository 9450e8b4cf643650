// Sealed delivery: the per-device capabilities derived from a conversation's epoch, the digest of a
// registered list, and the unsigned sealed request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wexa-base/src/bytes.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/records/error.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/device.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client::sealed {

inline constexpr std::string_view kCapLabel = "WEXA sealed-sender v1";

// The capability of one member device in the conversation's current epoch (32 bytes).
Result<wexa_base::Bytes> cap_for(wexa_core::Device& device, const wexa_core::Conversation& group,
                                 std::string_view device_id);
// Base64 of the capability's hash, as registered.
std::string cap_hash_b64(wexa_base::ByteView cap);
// Base64 SHA-256 of the sorted list joined by ",".
std::string caps_digest(const std::vector<std::string>& sorted_caps);

}  // namespace wexa_client::sealed

namespace wexa_client::net {

// The unsigned sealed send on a one-off client; no header names the sender.
Result<wexa_proto::SealedSent> sealed_send(std::string_view base, const wexa_proto::SealedSend& send);
// The signed registration of capability hashes; the answer's body is not used.
Status sealed_caps(const Api& api, const wexa_proto::SealedCaps& caps);

}  // namespace wexa_client::net
