// Looking at MLS bytes that arrive from outside: which kind of message they carry, and whether a
// peer's key package may be used.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "wexa-core/src/provider.hpp"
#include "wexa-mls/src/framing.hpp"

namespace wexa_core {

struct MessageKind {
    struct Welcome {
        bool operator==(const Welcome&) const = default;
    };
    struct Group {
        wexa_base::Bytes group_id;
        bool operator==(const Group&) const = default;
    };
    struct Other {
        bool operator==(const Other&) const = default;
    };
    std::variant<Welcome, Group, Other> value;
    bool operator==(const MessageKind&) const = default;
};

// Never fails: anything that is not exactly one Welcome, private or public message is Other.
MessageKind classify(wexa_base::ByteView bytes);

// Exactly one MLSMessage (Encoding with the decoder's description otherwise).
Result<wexa_mls::MlsMessage> decode_message(wexa_base::ByteView bytes);

// A peer's key package: one MLSMessage carrying a KeyPackage of this system's suite that validates
// and whose credential is a device id. The suite is checked before validation, so a key package of a
// suite this engine cannot validate is still reported as a Ciphersuite error.
Result<wexa_mls::KeyPackage> parse_key_package(const Provider& provider, wexa_base::ByteView bytes);

struct KeyPackageIdentity {
    std::string identity;
    wexa_base::Bytes signature_key;
    wexa_base::Bytes encryption_key;  // of the leaf it brings
    wexa_base::Bytes ref;             // the KeyPackageRef a Welcome names it by
};
// The credential's device id, the leaf's keys and the reference of a validated key package.
Result<KeyPackageIdentity> key_package_identity(wexa_base::ByteView bytes);

}  // namespace wexa_core
