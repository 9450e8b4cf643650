// Declaring a JSON record: the member tables of json_fields() and the names of the codecs they use. Reading
// and writing records takes json.hpp, which also describes the tables.
#pragma once

#include "wexa-base/src/json_fwd.hpp"
#include "wexa-base/src/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace wexa_base::json {

// A type's codec (json.hpp).
template <class T, class = void>
struct Codec;
// Tags of an enum written as text (json.hpp).
template <class E>
struct EnumTags;
// Codecs named in member tables (json.hpp).
template <class C = void>
struct NullOr;
struct B64;
template <class C>
struct Opt;
// Keeps the elements that read (json_keep.hpp).
template <class C>
struct Keep;

// ---- records ----

enum class Way : std::uint8_t { required, defaulted, lenient };
// When the writer leaves a member out.
enum class Omit : std::uint8_t { never, if_absent, if_empty, if_default };

template <class O, class M, class C>
struct Field {
    using owner = O;
    using member_type = M;
    using codec = C;
    std::string_view key;
    M O::*member;
    Way way;
    Omit omit;
};

struct DefaultCodec {};

template <class C, class M>
using codec_for = std::conditional_t<std::is_same_v<C, DefaultCodec>, Codec<M>, C>;

template <class C = DefaultCodec, class O, class M>
constexpr Field<O, M, codec_for<C, M>> required(std::string_view key, M O::*m, Omit omit = Omit::never) {
    return {key, m, Way::required, omit};
}
// For std::optional members: missing or null is absent; by default an absent member is left out on writing
// (pass Omit::never to write null).
template <class C = DefaultCodec, class O, class M>
constexpr Field<O, M, codec_for<C, M>> optional(std::string_view key, M O::*m, Omit omit = Omit::if_absent) {
    return {key, m, Way::defaulted, omit};
}
template <class C = DefaultCodec, class O, class M>
constexpr Field<O, M, codec_for<C, M>> defaulted(std::string_view key, M O::*m, Omit omit = Omit::never) {
    return {key, m, Way::defaulted, omit};
}
template <class C = DefaultCodec, class O, class M>
constexpr Field<O, M, codec_for<C, M>> lenient(std::string_view key, M O::*m, Omit omit = Omit::never) {
    return {key, m, Way::lenient, omit};
}

// Records whose member table and codec are compiled once, in the .cpp that says WEXA_JSON_DEFINE (json.hpp):
// the struct says WEXA_JSON_OUT_OF_LINE(Name) where a table would stand, so the files that only hold or pass
// the record parse no table and instantiate no reader. The .cpp defines `constexpr auto Name::json_fields()`.
// The members of an object are spelled as Value::Object is, so that Value may stay incomplete here.
class Scanner;
#define WEXA_JSON_OUT_OF_LINE(T)                                                                             \
    static constexpr auto json_fields();                                                                     \
    static void json_write(::wexa_base::json::Writer&, const T&);                                            \
    static ::wexa_base::json::Status json_read(const ::wexa_base::json::Value&, T&);                         \
    static bool json_parse(::wexa_base::json::Scanner&, T&);                                                 \
    static void json_write_fields(::wexa_base::json::Writer&, const T&);                                     \
    static ::wexa_base::json::Status json_read_fields(const std::vector<::wexa_base::json::Member>&, T&,     \
                                                      std::string_view);                                     \
    static ::wexa_base::json::Status json_read_positional(const ::wexa_base::json::Value*, std::size_t, T&); \
    using json_out_of_line = void

// A tagged union (json.hpp) declared out of line the same way.
#define WEXA_JSON_OUT_OF_LINE_UNION(U)                                               \
    static void json_write(::wexa_base::json::Writer&, const U&);                    \
    static ::wexa_base::json::Status json_read(const ::wexa_base::json::Value&, U&); \
    static bool json_parse(::wexa_base::json::Scanner&, U&);                         \
    using json_out_of_line = void

template <class T>
concept OutOfLine = requires {
    typename T::json_out_of_line;
};

template <class T>
concept Record = !OutOfLine<T> && requires {
    T::json_fields();
};

template <class T>
constexpr bool array_form_allowed() {
    if constexpr (requires { T::json_array_form; })
        return T::json_array_form;
    else
        return true;
}

// The entry points, declared here so that code which only forwards a record to them (a request helper)
// needs no codecs; json.hpp defines them, and every file that reads or writes records includes it.
template <class T>
std::string write(const T& x);
template <class T>
Result<T> read(std::string_view text, std::size_t max_depth = default_max_depth);

}  // namespace wexa_base::json
