// The engine's one error type. Texts describe what was wrong with the input or state; they never
// carry key material or plaintext.
#pragma once

#include <cstdint>
#include <string>

#include "wexa-base/src/result.hpp"

namespace wexa_mls {

enum class Errc : std::uint8_t {
    Decode,   // bytes are not a well-formed encoding
    Invalid,  // well-formed but fails a protocol check (signature, hash, lifetime, ...)
    Crypto,   // a primitive failed (decryption, bad key)
    Suite,    // an unsupported or unexpected cipher suite
    State,    // the operation does not fit the group's state (epoch, pending commit, ...)
    Storage,  // a stored record is missing or unreadable
    Limit,    // a size or distance limit was exceeded
};

struct Error {
    Errc code = Errc::Invalid;
    std::string text;
    std::uint16_t suite = 0;  // with Errc::Suite: the suite that was refused
};

template <class T>
using Result = wexa_base::Result<T, Error>;
using Status = wexa_base::Result<void, Error>;

inline wexa_base::Unexpected<Error> fail(Errc code, std::string text) {
    return wexa_base::fail(Error{code, std::move(text), 0});
}
inline wexa_base::Unexpected<Error> fail_suite(std::uint16_t suite) {
    return wexa_base::fail(Error{Errc::Suite, "unsupported cipher suite", suite});
}

// "decode: truncated", "invalid: leaf signature" ...
std::string to_string(const Error& e);

}  // namespace wexa_mls
