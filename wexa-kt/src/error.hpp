// The key-transparency module's error: one value per way a log check can fail, each with its display text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/core.h>

namespace wexa_kt {

class Error {
  public:
    struct NotAttestation {
        std::string why;
        bool operator==(const NotAttestation&) const = default;
    };
    struct InclusionFailed {
        bool operator==(const InclusionFailed&) const = default;
    };
    struct ConsistencyFailed {
        bool operator==(const ConsistencyFailed&) const = default;
    };
    struct Backwards {
        std::uint64_t old_size{};
        std::uint64_t new_size{};
        bool operator==(const Backwards&) const = default;
    };
    struct Quorum {
        std::size_t valid{};
        std::size_t quorum{};
        bool operator==(const Quorum&) const = default;
    };
    struct UnknownWitness {
        std::string key_id;
        bool operator==(const UnknownWitness&) const = default;
    };
    struct Encoding {
        std::string_view label;  // one of the labels below; always a string literal
        bool operator==(const Encoding& o) const { return label == o.label; }
    };
    struct IndexOutOfRange {
        std::uint64_t index{};
        bool operator==(const IndexOutOfRange&) const = default;
    };

    using Value = std::variant<NotAttestation, InclusionFailed, ConsistencyFailed, Backwards, Quorum,
                               UnknownWitness, Encoding, IndexOutOfRange>;

    Error() = default;  // for result types only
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

// The labels of Error::Encoding.
namespace label {
inline constexpr std::string_view kTreeSize = "tree size";
inline constexpr std::string_view kRoot = "root";
inline constexpr std::string_view kRootLength = "root length";
inline constexpr std::string_view kProof = "proof";
inline constexpr std::string_view kInclusionProof = "inclusion proof";
inline constexpr std::string_view kConsistencyProof = "consistency proof";
}  // namespace label

}  // namespace wexa_kt

// Out of line (error.cpp), so that a file which formats an error needs only <fmt/core.h>.
template <>
struct fmt::formatter<wexa_kt::Error> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const wexa_kt::Error& e, fmt::format_context& ctx) const;
};
