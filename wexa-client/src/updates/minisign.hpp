// Verification of minisign signatures: public-key and signature files read strictly, plain ("Ed")
// and prehashed ("ED", BLAKE2b-512 of the data) signatures, the global signature over the trusted
// comment, and the version that the comment names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/result.hpp"

namespace wexa_client::updates {

// Key and signature files are a few lines; anything longer is refused unread.
inline constexpr std::size_t kMaxMinisignFile = 4096;

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // after "trusted comment: "
    std::array<std::uint8_t, 64> global{};
};

// The text of a key or signature file; errors say what is wrong with it.
wexa_base::Result<PublicKey, std::string> read_public_key(std::string_view file);
wexa_base::Result<Signature, std::string> read_signature(std::string_view file);

// The data's signature, key id first, then the global signature. Errors are the check's texts.
wexa_base::Status verify(const PublicKey& key, const Signature& sig, wexa_base::ByteView data);
// The same over a BLAKE2b-512 digest computed by the caller (prehashed signatures only).
wexa_base::Status verify_digest(const PublicKey& key, const Signature& sig, wexa_base::ByteView digest);

// The "version:" field of the tab-separated trusted comment, leading "v" letters dropped.
std::optional<std::string> signed_version(const Signature& sig);
// Leading "v" letters dropped, for comparing versions.
std::string_view without_v(std::string_view version);

}  // namespace wexa_client::updates
