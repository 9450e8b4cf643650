// The client library's one error type. It never travels in structured form: callers show its
// display text, and a few branch on the alternative (a failed send worth retrying, a 409 upload).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "wexa-base/src/result.hpp"

namespace wexa_proto {
class Error;
}
namespace wexa_core {
class Error;
}

namespace wexa_client {

class Error {
  public:
    // A transport failure before a usable answer; the text never names the request URL.
    struct Network {
        std::string text;
    };
    // HTTP 401 with the server's detail.
    struct NotAuthorized {
        std::string text;
    };
    // Any other non-2xx status that is not 404 or 409.
    struct Server {
        std::uint16_t status = 0;
        std::string text;
    };
    struct Conflict {};
    struct NotFound {};
    // Something received or read back does not have the expected form.
    struct Protocol {
        std::string text;
    };
    // A failed check of keys, signatures, attestations or rights.
    struct Security {
        std::string text;
    };
    // A contact's device keys no longer match the pinned ones; holds the contact's account.
    struct KeysChanged {
        std::string account;
    };
    struct Crypto {
        std::string text;
    };
    struct Storage {
        std::string text;
    };
    // A user-facing refusal whose text is complete in itself.
    struct Refused {
        std::string text;
    };
    // Not delivered now but kept in the outbox; the front end matches the "queued" prefix.
    struct Queued {
        std::string text;
    };

    using Variant = std::variant<Network, NotAuthorized, Server, Conflict, NotFound, Protocol, Security,
                                 KeysChanged, Crypto, Storage, Refused, Queued>;

    // Only so that a result without value can hold an error slot; never returned as such.
    Error() = default;
    template <class V>
    requires std::is_constructible_v<Variant, V&&> Error(V&& v) : v_(std::forward<V>(v)) {}

    // The two automatic conversions, each keeping the source's display text whole: the protocol
    // layer's failures are failed checks (Security), the MLS layer's are Crypto. The second is
    // defined in error_mls.cpp, so only code that links the MLS layer pulls it in.
    Error(const wexa_proto::Error& e);
    Error(const wexa_core::Error& e);

    template <class V>
    bool is() const noexcept {
        return std::holds_alternative<V>(v_);
    }
    template <class V>
    const V* get() const noexcept {
        return std::get_if<V>(&v_);
    }
    const Variant& variant() const noexcept { return v_; }

    // The display text; the only rendering an error has.
    std::string to_string() const;

    // The same conversions spelled out, for any error with a display text.
    template <class E>
    static Error from_protocol(const E& e) {
        return Security{fmt::format("{}", e)};
    }
    template <class E>
    static Error from_mls(const E& e) {
        return Crypto{fmt::format("{}", e)};
    }

  private:
    Variant v_;
};

template <class T>
using Result = wexa_base::Result<T, Error>;
using Status = wexa_base::Result<void, Error>;

// Shorthand for `return fail(Error::Protocol{"..."})`.
template <class V>
wexa_base::Unexpected<Error> fail(V&& v) {
    return wexa_base::fail(Error(std::forward<V>(v)));
}

}  // namespace wexa_client

// Out of line (error.cpp), so that a file which formats an error needs only <fmt/core.h>.
template <>
struct fmt::formatter<wexa_client::Error> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const wexa_client::Error& e, fmt::format_context& ctx) const;
};
