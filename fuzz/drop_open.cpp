// Arbitrary bytes as a drop envelope for a fixed key: opening must fail with one of the drop errors or
// give a message that fits the envelope, never crash. The same bytes sealed as a message open to themselves.
#include <cstdlib>

#include "wexa-crypto/src/hpke.hpp"
#include "wexa-drop/src/drop.hpp"

namespace {

const wexa_drop::DropKey& key() {
    // Fixed, so that the seed corpus (envelopes sealed to this key) reaches the checks after decryption.
    static const wexa_drop::DropKey k = [] {
        const std::uint8_t ikm[32] = {'w', 'e', 'x', 'd'};
        auto pair = wexa_crypto::hpke::derive_key_pair(wexa_crypto::hpke::KemId::XWing, ikm).value();
        return wexa_drop::DropKey::from_parts(pair.sk, pair.pk).value();
    }();
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    wexa_base::ByteView bytes(data, size);
    auto opened = wexa_drop::open(key(), bytes, 0);
    if (opened &&
        opened->size() + wexa_drop::kPrefixSize + wexa_drop::kPlainHeaderSize + wexa_drop::kTagSize > size)
        std::abort();
    if (size <= wexa_drop::kMaxMessage && size < 4096) {
        auto sealed = wexa_drop::seal(key().public_key(), bytes, 1);
        if (!sealed) std::abort();
        auto back = wexa_drop::open(key(), *sealed, 1);
        if (!back || *back != wexa_base::Bytes(bytes.begin(), bytes.end())) std::abort();
    }
    return 0;
}
