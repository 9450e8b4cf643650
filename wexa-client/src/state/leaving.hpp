// The removal of this device that the home has not taken yet: a sign-out or a failed sign-in whose
// signed DELETE did not reach it. Until it is done the home lists the device and every sender keeps
// encrypting to it, so what the DELETE needs is kept, sealed with the vault key, in "leaving.wexa"
// ("WEXALV01", a 24-byte nonce, the XChaCha20-Poly1305 ciphertext of the record's JSON), and sent
// at the next start or sign-in before anything else.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/json_fields.hpp"
#include "wexa-client/src/records/error.hpp"

namespace wexa_client::net {
class Api;
}

namespace wexa_client::leaving {

inline constexpr std::string_view kFileName = "leaving.wexa";
inline constexpr std::string_view kMagic = "WEXALV01";
inline constexpr std::string_view kAssociatedData = "WEXA leaving v1";
// Far more than a record holds; a longer file is not read.
inline constexpr std::size_t kMaxFile = 4096;

struct Owed {
    std::string api;     // the API base the device was enrolled at
    std::string device;  // its device id
    std::string key;     // base64 of its request key's seed

    WEXA_JSON_OUT_OF_LINE(Owed);
    bool operator==(const Owed&) const = default;
};

// The file's bytes for a record, and the record of a file's bytes (strict: the magic, the tag, the
// JSON and its size).
Result<wexa_base::Bytes> seal(const Owed& owed, wexa_base::ByteView vault_key);
Result<Owed> open(wexa_base::ByteView file, wexa_base::ByteView vault_key);

// The signed DELETE of the API's device at the home; done too when the home no longer holds it.
Status remove_device(const net::Api& api);
// Whether its failure means the home cannot be reached or is failing for now; any other refusal means
// it does not hold the device.
bool retry_later(const Error& e);
// Keeps what the API's DELETE needs beside the state file.
Status keep(const std::filesystem::path& dir, wexa_base::ByteView vault_key, const net::Api& api);
bool owed(const std::filesystem::path& dir);
// Sends an owed removal. True when nothing is owed any more: it went, or the home no longer holds the
// device (it refuses the device's signature); false while the home cannot be reached.
Result<bool> settle(const std::filesystem::path& dir, wexa_base::ByteView vault_key);

}  // namespace wexa_client::leaving
