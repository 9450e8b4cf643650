// Arbitrary bytes as an HPKE encapsulation and ciphertext for a fixed receiver key, in every suite: opening
// must fail cleanly, never crash. The same bytes, sealed as a plaintext, must open to themselves.
#include <algorithm>
#include <cstdlib>

#include "wexa-crypto/src/hpke.hpp"

namespace hpke = wexa_crypto::hpke;
using wexa_base::ByteView;

namespace {

const hpke::Suite kSuites[] = {
    {hpke::KemId::DhkemX25519, hpke::KdfId::HkdfSha256, wexa_crypto::AeadId::Aes128Gcm},
    {hpke::KemId::DhkemX25519, hpke::KdfId::HkdfSha256, wexa_crypto::AeadId::ChaCha20Poly1305},
    {hpke::KemId::XWing, hpke::KdfId::HkdfSha256, wexa_crypto::AeadId::Aes128Gcm},
    {hpke::KemId::XWing, hpke::KdfId::HkdfSha256, wexa_crypto::AeadId::ChaCha20Poly1305},
};

const hpke::KeyPair& receiver(hpke::KemId kem) {
    static const hpke::KeyPair dh =
        std::move(hpke::derive_key_pair(hpke::KemId::DhkemX25519, ByteView()).value());
    static const hpke::KeyPair xw = std::move(hpke::derive_key_pair(hpke::KemId::XWing, ByteView()).value());
    return kem == hpke::KemId::XWing ? xw : dh;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto& suite = kSuites[data[0] % 4];
    const ByteView rest(data + 1, size - 1);
    const auto& kp = receiver(suite.kem);

    // Short inputs exercise the length checks; longer ones carry a full-size enc.
    const std::size_t enc_len = std::min(rest.size(), hpke::enc_size(suite.kem));
    const auto enc = rest.first(enc_len);
    const auto ct = rest.subspan(enc_len);
    auto opened = hpke::open_base(suite, enc, kp.sk, {}, {}, ct);
    (void)opened;

    // Round trip with the input as ephemeral seed and plaintext.
    std::uint8_t ikm[64] = {};
    std::copy_n(rest.begin(), std::min<std::size_t>(rest.size(), sizeof ikm), ikm);
    auto sender = hpke::setup_base_sender_derand(
        suite, kp.pk, rest.first(std::min<std::size_t>(rest.size(), 16)), ByteView(ikm, sizeof ikm));
    if (!sender.ok()) {
        // Only DHKEM can refuse, and only for a zero shared secret, which a valid pkR never gives.
        std::abort();
    }
    auto sealed = sender->ctx.seal(rest, rest);
    if (!sealed.ok()) std::abort();
    auto ctx = hpke::setup_base_receiver(suite, sender->enc, kp.sk,
                                         rest.first(std::min<std::size_t>(rest.size(), 16)));
    if (!ctx.ok()) std::abort();
    auto back = ctx->open(rest, *sealed);
    if (!back.ok() || !std::equal(back->begin(), back->end(), rest.begin(), rest.end())) std::abort();
    return 0;
}
