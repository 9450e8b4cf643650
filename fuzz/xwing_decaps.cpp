// Arbitrary bytes as an X-Wing secret key and ciphertext: inputs of the right sizes always decapsulate
// (implicit rejection, raw X25519), to the same secret from the seed as from a kept key; other sizes fail
// with an error.
#include <algorithm>
#include <cstdlib>

#include "wexa-crypto/src/xwing.hpp"

namespace xwing = wexa_crypto::xwing;
using wexa_base::ByteView;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView in(data, size);
    if (size < xwing::kSecretKeySize + xwing::kCiphertextSize) {
        // Too short for both: the raw split must be refused, not read past.
        const std::size_t sk_len = std::min(size, xwing::kSecretKeySize);
        if (xwing::decaps(in.first(sk_len), in.subspan(sk_len)).ok()) std::abort();
        return 0;
    }
    const auto sk = in.first(xwing::kSecretKeySize);
    const auto ct = in.subspan(xwing::kSecretKeySize, xwing::kCiphertextSize);
    // From the bare seed and from the kept expansion alike.
    auto a = xwing::decaps(sk, ct);
    auto b = xwing::decaps(*xwing::SecretKey::from_seed(sk), ct);
    if (!a.ok() || !b.ok() || *a != *b) std::abort();
    return 0;
}
