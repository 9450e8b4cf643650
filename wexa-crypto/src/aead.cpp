/*
 * Seals and opens messages with three AEADs, using libsodium for both ChaCha20 variants and
 * OpenSSL for AES-128-GCM. The namespaced calls and the calls by AeadId end in the same few
 * helpers, which take raw key and nonce pointers, so lengths must be settled before that point, by
 * span type or by a run-time check. Sealer produces the XChaCha20-Poly1305 result piece by piece:
 * start keys the cipher and the MAC, seal encrypts and authenticates each piece in order, and
 * finish writes the tag. Its running state sits on the heap behind one pointer that moves with the
 * object.
 */
#include "wexa-crypto/src/aead.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

#include <openssl/evp.h>
#include <sodium.h>

#include "wexa-crypto/src/sodium_init.hpp"

namespace wexa_crypto {

using wexa_base::Bytes;
using wexa_base::ByteView;
using wexa_base::fail;
using wexa_base::Result;

namespace {

// libsodium's AEAD functions share one signature; this runs either family.
using SodiumEncrypt = int (*)(unsigned char*, unsigned long long*, const unsigned char*, unsigned long long,
                              const unsigned char*, unsigned long long, const unsigned char*,
                              const unsigned char*, const unsigned char*);
using SodiumDecrypt = int (*)(unsigned char*, unsigned long long*, unsigned char*, const unsigned char*,
                              unsigned long long, const unsigned char*, unsigned long long,
                              const unsigned char*, const unsigned char*);

// The key and nonce arrive without lengths, so the caller must already have matched them to `enc`.
// The tag follows the ciphertext in one buffer: 5 bytes of plaintext give 21 bytes.
Bytes sodium_seal(SodiumEncrypt enc, const std::uint8_t* key, const std::uint8_t* nonce, ByteView aad,
                  ByteView pt) {
    detail::ensure_sodium();
    Bytes out(pt.size() + kAeadTagSize);
    unsigned long long len = 0;
    // The nullptr fills the secret-nonce parameter, which these constructions do not use.
    enc(out.data(), &len, pt.data(), pt.size(), aad.data(), aad.size(), nullptr, nonce, key);
    out.resize(static_cast<std::size_t>(len));
    return out;
}

Result<Bytes, Error> sodium_open(SodiumDecrypt dec, const std::uint8_t* key, const std::uint8_t* nonce,
                                 ByteView aad, ByteView ct) {
    // Must precede the subtraction below: with 15 bytes, 15 - 16 would wrap to a huge unsigned
    // size. Exactly 16 bytes is valid and opens to an empty plaintext.
    if (ct.size() < kAeadTagSize) return fail(Error::BadCiphertextLength);
    detail::ensure_sodium();
    Bytes out(ct.size() - kAeadTagSize);
    unsigned long long len = 0;
    if (dec(out.data(), &len, nullptr, ct.data(), ct.size(), aad.data(), aad.size(), nonce, key) != 0)
        return fail(Error::DecryptionFailed);
    out.resize(static_cast<std::size_t>(len));
    return out;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// OpenSSL takes int lengths; the AEADs here never see single inputs above 2 GiB.
bool fits_int(std::size_t n) {
    return n <= static_cast<std::size_t>(INT_MAX);
}

// AES-128-GCM through OpenSSL (libsodium offers only AES-256-GCM). Returns false only on library failure.
bool gcm_seal(const std::uint8_t* key, const std::uint8_t* nonce, ByteView aad, ByteView pt, Bytes& out) {
    // Lengths above INT_MAX also end in false, before the casts to int below could change their
    // value.
    if (!fits_int(aad.size()) || !fits_int(pt.size())) return false;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    // Sized once for both parts: the ciphertext fills the first pt.size() bytes and the tag the 16
    // after them.
    out.assign(pt.size() + kAeadTagSize, 0);
    int len = 0;
    // No IV length is set because OpenSSL's default for GCM is the 12 bytes used here.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key, nonce) != 1) return false;
    // A null output pointer is what marks the input as associated data, and all of it has to go in
    // before the first byte of text.
    if (!aad.empty() &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return false;
    if (!pt.empty() &&
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, pt.data(), static_cast<int>(pt.size())) != 1)
        return false;
    // GCM writes no further bytes here, but this call completes the tag, so it must come before
    // the tag is fetched.
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + pt.size(), &len) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAeadTagSize),
                               out.data() + pt.size()) == 1;
}

Result<Bytes, Error> gcm_open(const std::uint8_t* key, const std::uint8_t* nonce, ByteView aad, ByteView ct) {
    if (ct.size() < kAeadTagSize) return fail(Error::BadCiphertextLength);
    // Oversized associated data is reported as BadCiphertextLength too.
    if (!fits_int(aad.size()) || !fits_int(ct.size())) return fail(Error::BadCiphertextLength);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail(Error::Internal);
    const std::size_t n = ct.size() - kAeadTagSize;
    Bytes out(n);
    // OpenSSL wants a writable tag buffer.
    std::uint8_t tag[kAeadTagSize];
    std::copy_n(ct.data() + n, kAeadTagSize, tag);
    int len = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key, nonce) != 1)
        return fail(Error::Internal);
    if (!aad.empty() &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return fail(Error::Internal);
    if (n != 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, ct.data(), static_cast<int>(n)) != 1)
        return fail(Error::Internal);
    // The expected tag has to be in place before EVP_DecryptFinal_ex, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAeadTagSize), tag) != 1)
        return fail(Error::Internal);
    // EVP_DecryptUpdate has already written plaintext to `out` by now; only this result tells
    // whether it is authentic.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &len) != 1) {
        // Release no unauthenticated plaintext.
        sodium_memzero(out.data(), out.size());
        return fail(Error::DecryptionFailed);
    }
    return out;
}

}  // namespace

namespace chacha20poly1305 {
// The fixed-extent spans carry the key and nonce sizes in their types, so no run-time check is
// needed and sealing has no length error to report.
Bytes seal(Key key, Nonce nonce, ByteView aad, ByteView plaintext) {
    return sodium_seal(crypto_aead_chacha20poly1305_ietf_encrypt, key.data(), nonce.data(), aad, plaintext);
}
Result<Bytes, Error> open(Key key, Nonce nonce, ByteView aad, ByteView ciphertext) {
    return sodium_open(crypto_aead_chacha20poly1305_ietf_decrypt, key.data(), nonce.data(), aad, ciphertext);
}
}  // namespace chacha20poly1305

namespace xchacha20poly1305 {
Result<Bytes, Error> seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
    // The key is checked first, so when both lengths are wrong the caller sees BadKeyLength.
    if (key.size() != kKeySize) return fail(Error::BadKeyLength);
    if (nonce.size() != kNonceSize) return fail(Error::BadNonceLength);
    return sodium_seal(crypto_aead_xchacha20poly1305_ietf_encrypt, key.data(), nonce.data(), aad, plaintext);
}
Result<Bytes, Error> open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) {
    if (key.size() != kKeySize) return fail(Error::BadKeyLength);
    if (nonce.size() != kNonceSize) return fail(Error::BadNonceLength);
    return sodium_open(crypto_aead_xchacha20poly1305_ietf_decrypt, key.data(), nonce.data(), aad, ciphertext);
}
Result<void, Error> seal_in_place(ByteView key, ByteView nonce, ByteView aad, std::span<std::uint8_t> data,
                                  std::span<std::uint8_t, kAeadTagSize> tag) {
    if (key.size() != kKeySize) return fail(Error::BadKeyLength);
    if (nonce.size() != kNonceSize) return fail(Error::BadNonceLength);
    detail::ensure_sodium();
    // libsodium allows the ciphertext to overwrite the plaintext.
    // The library takes no null buffer, even an empty one.
    std::uint8_t none = 0;
    std::uint8_t* p = data.empty() ? &none : data.data();
    // The length passed stays data.size(), so for empty data nothing is read from or written to
    // `none` and the call yields just the tag over the associated data.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(p, tag.data(), nullptr, p, data.size(), aad.data(),
                                                        aad.size(), nullptr, nonce.data(), key.data());
    return {};
}
Result<void, Error> open_in_place(ByteView key, ByteView nonce, ByteView aad, std::span<std::uint8_t> data,
                                  std::span<const std::uint8_t, kAeadTagSize> tag) {
    if (key.size() != kKeySize) return fail(Error::BadKeyLength);
    if (nonce.size() != kNonceSize) return fail(Error::BadNonceLength);
    detail::ensure_sodium();
    // The tag is checked before any byte is decrypted; a refused buffer is zeroed whatever the library
    // leaves in it.
    std::uint8_t none = 0;
    std::uint8_t* p = data.empty() ? &none : data.data();
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
            p, nullptr, p, data.size(), tag.data(), aad.data(), aad.size(), nonce.data(), key.data()) != 0) {
        if (!data.empty()) sodium_memzero(data.data(), data.size());
        return fail(Error::DecryptionFailed);
    }
    return {};
}

// The XChaCha20-Poly1305 construction spelt out: ChaCha20 under the HChaCha20 subkey with the nonce's
// last 8 bytes, its first block keying Poly1305 over the padded AD, the ciphertext and both lengths.
struct Sealer::State {
    std::uint8_t subkey[32];
    // The first 4 bytes stay zero; start fills the other 8 from the end of the 24-byte nonce.
    std::uint8_t nonce[12] = {};
    crypto_onetimeauth_poly1305_state mac;
    // Both totals are kept because finish feeds them to the MAC as its last block.
    std::uint64_t aad_size = 0;
    std::uint64_t done = 0;  // ciphertext bytes so far
    bool open_ended = true;  // every piece so far a multiple of 64 bytes
};

namespace {
const std::uint8_t kZeros[16] = {};
// Feeds zeros up to the next 16-byte boundary: size 20 gives 12 zeros. The outer % 16 makes size
// 32 give none instead of a full extra block.
void mac_pad(crypto_onetimeauth_poly1305_state& mac, std::uint64_t size) {
    crypto_onetimeauth_poly1305_update(&mac, kZeros, (16 - size % 16) % 16);
}
}  // namespace

Result<Sealer, Error> Sealer::start(ByteView key, ByteView nonce, ByteView aad) {
    if (key.size() != kKeySize) return fail(Error::BadKeyLength);
    if (nonce.size() != kNonceSize) return fail(Error::BadNonceLength);
    detail::ensure_sodium();
    Sealer s;
    s.state_ = new State;
    State& st = *s.state_;
    // HChaCha20 takes the first 16 nonce bytes; the null last argument selects its standard
    // constant.
    crypto_core_hchacha20(st.subkey, nonce.data(), key.data(), nullptr);
    std::copy_n(nonce.data() + 16, 8, st.nonce + 4);
    std::uint8_t block0[64] = {};
    // Encrypting starts at block 1, so this block's keystream never covers text. Poly1305 takes
    // its key from the first 32 of the 64 bytes.
    crypto_stream_chacha20_ietf(block0, sizeof block0, st.nonce, st.subkey);
    crypto_onetimeauth_poly1305_init(&st.mac, block0);
    sodium_memzero(block0, sizeof block0);
    // Associated data and its padding must enter the MAC before any ciphertext, which is why start
    // needs all of it at once.
    crypto_onetimeauth_poly1305_update(&st.mac, aad.data(), aad.size());
    mac_pad(st.mac, aad.size());
    st.aad_size = aad.size();
    return s;
}

// Leaves the source without state, so only one object wipes and frees it. On the moved-from object
// seal returns false and finish returns without writing a tag.
Sealer::Sealer(Sealer&& other) noexcept : state_(other.state_) {
    other.state_ = nullptr;
}

Sealer::~Sealer() {
    if (!state_) return;
    // Clears the subkey and MAC state before the memory goes back to the heap.
    sodium_memzero(state_, sizeof *state_);
    delete state_;
}

bool Sealer::seal(std::span<std::uint8_t> piece) {
    if (!state_ || !state_->open_ended) return false;
    State& st = *state_;
    // Block 0 keyed the MAC; the text starts at block 1.
    crypto_stream_chacha20_ietf_xor_ic(piece.data(), piece.data(), piece.size(), st.nonce,
                                       static_cast<std::uint32_t>(1 + st.done / 64), st.subkey);
    // The MAC covers ciphertext, so this has to follow the encryption that has just overwritten
    // `piece`.
    crypto_onetimeauth_poly1305_update(&st.mac, piece.data(), piece.size());
    // Drives the next block counter: after 128 bytes, the next piece starts at block 1 + 128 / 64
    // = 3.
    st.done += piece.size();
    // The counter can only resume on a block boundary. After pieces of 64 and 100 bytes a third is
    // refused; an empty piece leaves the stream open.
    st.open_ended = piece.size() % 64 == 0;
    return true;
}

// Call once, after the last piece: it closes the MAC, and later calls to seal return false.
void Sealer::finish(std::span<std::uint8_t, kAeadTagSize> tag) {
    if (!state_) return;
    State& st = *state_;
    mac_pad(st.mac, st.done);
    std::uint8_t sizes[16];
    for (int i = 0; i < 8; ++i) {
        // Each length goes in as 8 little-endian bytes, associated data first: 20 becomes 0x14
        // followed by seven zeros.
        sizes[i] = static_cast<std::uint8_t>(st.aad_size >> (8 * i));
        sizes[8 + i] = static_cast<std::uint8_t>(st.done >> (8 * i));
    }
    crypto_onetimeauth_poly1305_update(&st.mac, sizes, sizeof sizes);
    crypto_onetimeauth_poly1305_final(&st.mac, tag.data());
    st.open_ended = false;
}
}  // namespace xchacha20poly1305

namespace aes128gcm {
Bytes seal(Key key, Nonce nonce, ByteView aad, ByteView plaintext) {
    Bytes out;
    // Only an allocation failure inside OpenSSL gets here; there is no safe ciphertext to return.
    if (!gcm_seal(key.data(), nonce.data(), aad, plaintext, out)) std::abort();
    return out;
}
Result<Bytes, Error> open(Key key, Nonce nonce, ByteView aad, ByteView ciphertext) {
    return gcm_open(key.data(), nonce.data(), aad, ciphertext);
}
}  // namespace aes128gcm

namespace {
// A key size of 0 marks an id outside the enum. Testing it first makes such an id
// UnsupportedAlgorithm whatever the key length.
Result<void, Error> check_sizes(AeadId id, ByteView key, ByteView nonce) {
    const std::size_t nk = aead_key_size(id);
    if (nk == 0) return fail(Error::UnsupportedAlgorithm);
    if (key.size() != nk) return fail(Error::BadKeyLength);
    if (nonce.size() != aead_nonce_size(id)) return fail(Error::BadNonceLength);
    return {};
}
}  // namespace

Result<Bytes, Error> aead_seal(AeadId id, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
    // The helpers below trust these lengths, so this has to come before the switch.
    WEXA_TRY_VOID(check_sizes(id, key, nonce));
    switch (id) {
        case AeadId::ChaCha20Poly1305:
            return sodium_seal(crypto_aead_chacha20poly1305_ietf_encrypt, key.data(), nonce.data(), aad,
                               plaintext);
        case AeadId::Aes128Gcm: {
            Bytes out;
            if (!gcm_seal(key.data(), nonce.data(), aad, plaintext, out)) return fail(Error::Internal);
            return out;
        }
    }
    // Ids outside the enum are already turned away by check_sizes; this catches an enumerator that
    // has sizes but no case above.
    return fail(Error::UnsupportedAlgorithm);
}

Result<Bytes, Error> aead_open(AeadId id, ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) {
    WEXA_TRY_VOID(check_sizes(id, key, nonce));
    switch (id) {
        case AeadId::ChaCha20Poly1305:
            return sodium_open(crypto_aead_chacha20poly1305_ietf_decrypt, key.data(), nonce.data(), aad,
                               ciphertext);
        // No check of the ciphertext length is needed here, as both open helpers refuse anything
        // shorter than the tag.
        case AeadId::Aes128Gcm:
            return gcm_open(key.data(), nonce.data(), aad, ciphertext);
    }
    return fail(Error::UnsupportedAlgorithm);
}

}  // namespace wexa_crypto
