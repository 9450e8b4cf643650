/*
 * Condenses input key material into a 32-byte key with one HMAC, then stretches such a key to the
 * requested length by chaining HMAC blocks, each fed the one before.
 */
#include "wexa-crypto/src/hkdf.hpp"

#include <algorithm>
#include <array>

#include "wexa-crypto/src/hash.hpp"

namespace wexa_crypto {

SecretBuffer hkdf_extract(wexa_base::ByteView salt, wexa_base::ByteView ikm) {
    static constexpr std::array<std::uint8_t, kHkdfSha256Size> kZeroSalt{};
    auto prk = hmac_sha256(salt.empty() ? wexa_base::ByteView(kZeroSalt) : salt, ikm);
    SecretBuffer out(prk);
    // A std::array clears nothing when destroyed, so without this the key would linger on the
    // stack.
    wipe(prk);
    return out;
}

wexa_base::Result<SecretBuffer, Error> hkdf_expand(wexa_base::ByteView prk, wexa_base::ByteView info,
                                                   std::size_t length) {
    if (prk.size() < kHkdfSha256Size) return wexa_base::fail(Error::BadKeyLength);
    if (length > kHkdfSha256MaxOutput) return wexa_base::fail(Error::BadOutputLength);
    SecretBuffer out(length);
    SecretBuffer block;  // T(i-1) || info || i
    Sha256Digest t{};
    std::size_t done = 0;
    // The length cap keeps the one-byte counter from repeating: 8160 bytes take exactly 255
    // blocks. A length of 0 skips the loop.
    for (std::uint8_t i = 1; done < length; ++i) {
        block.clear();
        if (i > 1) block.append(t);
        block.append(info);
        block.append(wexa_base::ByteView(&i, 1));
        t = hmac_sha256(prk, block);
        // The last block may be cut short: a length of 42 takes 32 bytes, then 10.
        const std::size_t n = std::min(t.size(), length - done);
        std::copy_n(t.begin(), n, out.begin() + done);
        done += n;
    }
    wipe(t);
    return out;
}

}  // namespace wexa_crypto
