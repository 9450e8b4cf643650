// The protocol layer's error: seven alternatives whose display texts reach the user behind the
// client's security prefix.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/core.h>

namespace wexa_proto {

namespace detail {
template <class T, class V>
struct one_of;
template <class T, class... A>
struct one_of<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};
}  // namespace detail

class Error {
  public:
    struct InvalidIdentity {
        std::string text;  // the whole rejected input
        bool operator==(const InvalidIdentity&) const = default;
    };
    struct BadEncoding {
        std::string_view what;  // one of the fixed words below; always a string literal
        bool operator==(const BadEncoding& o) const { return what == o.what; }
    };
    struct BadSignature {
        bool operator==(const BadSignature&) const = default;
    };
    struct UnknownHomeKey {
        std::string kid;
        bool operator==(const UnknownHomeKey&) const = default;
    };
    struct Expired {
        bool operator==(const Expired&) const = default;
    };
    struct WrongHome {
        std::string attested;  // the home named in the attestation
        std::string expected;  // the home whose keys were used
        bool operator==(const WrongHome&) const = default;
    };
    struct ClockSkew {
        bool operator==(const ClockSkew&) const = default;
    };

    using Value = std::variant<InvalidIdentity, BadEncoding, BadSignature, UnknownHomeKey, Expired, WrongHome,
                               ClockSkew>;

    template <class T>
    static constexpr bool is_alternative = detail::one_of<T, Value>::value;

    // Built from one of the alternatives only, so no stray text turns into an error by conversion.
    template <class T>
    requires is_alternative<std::decay_t<T>> Error(T&& alt) : value_(std::forward<T>(alt)) {}

    const Value& value() const noexcept { return value_; }
    template <class T>
    bool is() const noexcept {
        return std::holds_alternative<T>(value_);
    }
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&value_);
    }

    // The display text, e.g. `invalid identity "bob"` or "bad encoding: base64".
    std::string to_string() const;

    bool operator==(const Error&) const = default;

  private:
    Value value_;
};

// The fixed words of BadEncoding.
namespace encoding_word {
inline constexpr std::string_view kBase64 = "base64";
inline constexpr std::string_view kKey32 = "expected 32-byte key";
inline constexpr std::string_view kHomeKey = "home key";
inline constexpr std::string_view kAuthKey = "auth key";
inline constexpr std::string_view kSignature = "signature";
inline constexpr std::string_view kAttestationJson = "attestation json";
inline constexpr std::string_view kAttestationVersion = "attestation version";
inline constexpr std::string_view kMlsKey = "mls key";
inline constexpr std::string_view kDropKey = "drop key";
}  // namespace encoding_word

// The quoted form used in error texts: between double quotes, with `"`, `\`, tab, CR, LF and NUL
// escaped by a backslash and other control, non-printable and combining characters written as
// \u{hex}. Bytes that are not valid UTF-8 are written as \x and two hex digits.
std::string quoted_form(std::string_view text);

}  // namespace wexa_proto

// Out of line (error.cpp), so that a file which formats an error needs only <fmt/core.h>.
template <>
struct fmt::formatter<wexa_proto::Error> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const wexa_proto::Error& e, fmt::format_context& ctx) const;
};
