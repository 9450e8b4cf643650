// The MLS layer's one error type: eight alternatives whose display texts reach the user behind the
// client's crypto prefix. Engine failures are folded into Mls, Encoding or CryptoProvider with the
// engine's own description.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "wexa-base/src/result.hpp"
#include "wexa-core/src/error_fwd.hpp"
#include "wexa-mls/src/error.hpp"

namespace wexa_core {

class Error {
  public:
    struct InvalidIdentity {
        std::string text;  // the whole rejected input
        bool operator==(const InvalidIdentity&) const = default;
    };
    struct CryptoProvider {
        std::string text;
        bool operator==(const CryptoProvider&) const = default;
    };
    struct Mls {
        std::string text;
        bool operator==(const Mls&) const = default;
    };
    struct Encoding {
        std::string text;
        bool operator==(const Encoding&) const = default;
    };
    struct Ciphersuite {
        std::uint16_t suite = 0;  // the peer's
        bool operator==(const Ciphersuite&) const = default;
    };
    struct NotMember {
        std::string identity;
        bool operator==(const NotMember&) const = default;
    };
    struct NoSuchConversation {
        bool operator==(const NoSuchConversation&) const = default;
    };
    struct CommitPending {
        bool operator==(const CommitPending&) const = default;
    };

    using Value = std::variant<InvalidIdentity, CryptoProvider, Mls, Encoding, Ciphersuite, NotMember,
                               NoSuchConversation, CommitPending>;

    Error() : value_(Mls{}) {}
    template <class T>
    requires std::is_constructible_v<Value, T&&> Error(T&& alt) : value_(std::forward<T>(alt)) {}

    const Value& value() const noexcept { return value_; }
    template <class T>
    bool is() const noexcept {
        return std::holds_alternative<T>(value_);
    }
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&value_);
    }

    std::string to_string() const;
    bool operator==(const Error&) const = default;

  private:
    Value value_;
};

// Any engine failure as Mls, with the engine's description.
Error mls(const wexa_mls::Error& e);
// An engine failure while encoding or decoding bytes.
Error encoding(const wexa_mls::Error& e);

// Lifts an engine result into this layer, turning its error into Mls.
template <class T>
Result<T> lift(wexa_mls::Result<T> r) {
    if (!r.ok()) return wexa_base::fail(mls(r.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(r).value();
    }
}

}  // namespace wexa_core

// Out of line (error.cpp), so that a file which formats an error needs only <fmt/core.h>.
template <>
struct fmt::formatter<wexa_core::Error> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const wexa_core::Error& e, fmt::format_context& ctx) const;
};
