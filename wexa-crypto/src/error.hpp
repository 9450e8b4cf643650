// Errors of the crypto layer. The texts are fixed and never carry key or plaintext material.
#pragma once

#include <string_view>

namespace wexa_crypto {

enum class Error {
    BadKeyLength,         // a key of the wrong size for the algorithm
    BadNonceLength,       // a nonce of the wrong size for the AEAD
    BadCiphertextLength,  // a ciphertext or encapsulation of the wrong size (or shorter than the tag)
    BadSignatureLength,
    BadOutputLength,       // a requested derived length the KDF cannot produce
    DecryptionFailed,      // the tag did not verify
    InvalidPublicKey,      // a public key the algorithm refuses (e.g. ML-KEM modulus check)
    InvalidPrivateKey,     // a private key that fails its integrity check
    ZeroSharedSecret,      // DHKEM(X25519) produced the all-zero shared secret
    UnsupportedAlgorithm,  // an unknown KEM, KDF or AEAD id
    MessageLimitReached,   // the HPKE sequence number is exhausted
    Internal,              // the underlying library reported a failure it should not
};

constexpr std::string_view to_string(Error e) noexcept {
    switch (e) {
        case Error::BadKeyLength:
            return "bad key length";
        case Error::BadNonceLength:
            return "bad nonce length";
        case Error::BadCiphertextLength:
            return "bad ciphertext length";
        case Error::BadSignatureLength:
            return "bad signature length";
        case Error::BadOutputLength:
            return "bad output length";
        case Error::DecryptionFailed:
            return "decryption failed";
        case Error::InvalidPublicKey:
            return "invalid public key";
        case Error::InvalidPrivateKey:
            return "invalid private key";
        case Error::ZeroSharedSecret:
            return "all-zero shared secret";
        case Error::UnsupportedAlgorithm:
            return "unsupported algorithm";
        case Error::MessageLimitReached:
            return "message limit reached";
        case Error::Internal:
            return "internal crypto failure";
    }
    return "unknown crypto error";
}

}  // namespace wexa_crypto
