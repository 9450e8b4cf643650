// JSON values and records: a strict reader, a compact writer and records declared once.
//
// Declaring a record: the struct lists its members once, in writing order, and both `write` and `read` follow
// it.
//
//   struct Key {
//       std::string kid;
//       wexa_base::Bytes ed25519;
//       std::optional<std::string> note;
//       std::vector<std::string> tags;
//       static constexpr auto json_fields() {
//           namespace j = wexa_base::json;
//           return std::tuple{j::required("kid", &Key::kid),
//                             j::required<j::B64>("ed25519", &Key::ed25519),   // a codec named explicitly
//                             j::optional("note", &Key::note),                 // absent: key left out
//                             j::lenient("tags", &Key::tags, j::Omit::if_empty)};
//       }
//       // static constexpr bool json_array_form = false;  // refuse the positional form
//       bool operator==(const Key&) const = default;
//   };
//   std::string text = wexa_base::json::write(key);
//   wexa_base::Result<Key> back = wexa_base::json::read<Key>(text);
//
// Ways of reading a member:
//   required   key missing fails; the value must read by the codec (null only where the codec takes it).
//   optional   for std::optional members: key missing or null gives absent; any other value must read.
//   defaulted  key missing keeps the record's default; a present value must read (null fails).
//   lenient    key missing keeps the record's default; a value that does not read gives the member type's
//              default, silently.
// Reading takes members in any order, skips unknown keys whatever their value, fails on a declared key given
// twice, and accepts an array of the members in declared order (missing trailing members as if their keys
// were missing, extra elements fail) unless the record sets `json_array_form = false`.
//
// Codecs: `Codec<T>` exists for std::string, bool, the integer types (exact kind and range), double,
// std::optional, std::vector, std::set, std::pair, std::map<std::string, T> (object form, a later duplicate
// wins), `Value`, records (json_fields), and enums with `EnumTags<E>`. Specialise `Codec<T>` for a type of
// your own, or pass a codec type as the first template argument of a field (`B64` for base64 bytes). A codec
// has
//   static void write(Writer&, const T&);
//   static Status read(const Value&, T& out);
#pragma once

#include "wexa-base/src/json_fields.hpp"
#include "wexa-base/src/json_value.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace wexa_base::json {

// A pull reader over JSON text, so that read<T> builds records and containers straight from the text with
// no value tree. It accepts part of what `parse` accepts and yields the same values; on anything else
// (every error among it) a call returns false with the position left anywhere, and read<T> takes the
// value-tree path instead, which also words the error. A codec takes part with
//   static bool parse(Scanner&, T& out);
// and one without it is read from a value tree of its member (`parse_as`).
class Scanner {
  public:
    Scanner(std::string_view text, std::size_t max_depth) noexcept
        : p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

    struct Mark {
        const char* pos;
        std::size_t depth;
    };
    Mark mark() const noexcept { return {p_, depth_}; }
    void reset(Mark m) noexcept {
        p_ = m.pos;
        depth_ = m.depth;
    }

    // Each reads the next value when it is of that kind.
    bool null() noexcept;
    bool next_is_null() noexcept;
    bool boolean(bool& out) noexcept;
    bool string(std::string& out);
    // An integer written without fraction or exponent; false for one outside the type.
    bool u64(std::uint64_t& out) noexcept;
    bool i64(std::int64_t& out) noexcept;
    // Any value, as `parse` would give it.
    bool value(Value& out);
    // Any value, checked as `parse` checks it and dropped.
    bool skip();
    // `member(key)` reads the member's value; the key is valid only until that value is read.
    template <class Fn>
    bool object(Fn&& member);
    // `element()` reads one element.
    template <class Fn>
    bool array(Fn&& element);
    // Only white space is left.
    bool end() noexcept;

    // Above zero inside a lenient member, whose value is read as its normalised form.
    int lenient = 0;

  private:
    void ws() noexcept {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool open(char c) noexcept {
        ws();
        if (p_ == end_ || *p_ != c || depth_ >= max_depth_ || depth_ >= kMaxDepth) return false;
        ++p_;
        ++depth_;
        return true;
    }
    bool close(char c) noexcept {
        ws();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        --depth_;
        return true;
    }
    bool comma() noexcept {
        ws();
        if (p_ == end_ || *p_ != ',') return false;
        ++p_;
        return true;
    }
    bool key(std::string_view& out);
    bool string_body(std::string* out);
    bool number(Value* out);

    // The scanner recurses; deeper text goes to the value-tree reader.
    static constexpr std::size_t kMaxDepth = 512;
    const char* p_;
    const char* end_;
    std::size_t depth_ = 0;
    std::size_t max_depth_;
    std::string key_;
};

template <class Fn>
bool Scanner::object(Fn&& member) {
    if (!open('{')) return false;
    if (close('}')) return true;
    do {
        std::string_view k;
        if (!key(k) || !member(k)) return false;
    } while (comma());
    return close('}');
}

template <class Fn>
bool Scanner::array(Fn&& element) {
    if (!open('[')) return false;
    if (close(']')) return true;
    do {
        if (!element()) return false;
    } while (comma());
    return close(']');
}

// ---- codecs ----

Status fail_type(std::string_view expected, const Value& got);

// Reads a value by codec C from the scanner: by the codec's own `parse`, else through a value tree of the
// value (normalised inside a lenient member, as the value-tree path reads it there).
template <class C, class T>
bool parse_as(Scanner& s, T& out) {
    if constexpr (requires { C::parse(s, out); }) {
        return C::parse(s, out);
    } else {
        Value v;
        if (!s.value(v)) return false;
        return static_cast<bool>(C::read(s.lenient > 0 ? v.normalized() : v, out));
    }
}

template <>
struct Codec<std::string> {
    static void write(Writer& w, const std::string& s);
    static Status read(const Value& v, std::string& out);
    static bool parse(Scanner& s, std::string& out);
};

template <>
struct Codec<bool> {
    static void write(Writer& w, bool b);
    static Status read(const Value& v, bool& out);
    static bool parse(Scanner& s, bool& out);
};

Status read_u64(const Value& v, std::uint64_t max, std::uint64_t& out);
Status read_i64(const Value& v, std::int64_t min, std::int64_t max, std::int64_t& out);

template <class I>
struct Codec<
    I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>>> {
    static void write(Writer& w, I v) {
        if constexpr (std::is_signed_v<I>)
            w.i64(v);
        else
            w.u64(v);
    }
    static Status read(const Value& v, I& out) {
        if constexpr (std::is_signed_v<I>) {
            std::int64_t x = 0;
            WEXA_TRY_VOID(read_i64(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), x));
            out = static_cast<I>(x);
        } else {
            std::uint64_t x = 0;
            WEXA_TRY_VOID(read_u64(v, std::numeric_limits<I>::max(), x));
            out = static_cast<I>(x);
        }
        return {};
    }
    static bool parse(Scanner& s, I& out) {
        if constexpr (std::is_signed_v<I>) {
            std::int64_t x = 0;
            if (!s.i64(x) || x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max())
                return false;
            out = static_cast<I>(x);
        } else {
            std::uint64_t x = 0;
            if (!s.u64(x) || x > std::numeric_limits<I>::max()) return false;
            out = static_cast<I>(x);
        }
        return true;
    }
};

template <>
struct Codec<double> {
    static void write(Writer& w, double d);
    static Status read(const Value& v, double& out);
};

template <>
struct Codec<Value> {
    static void write(Writer& w, const Value& v);
    // A generic value holds each key once, ordered by key (a later duplicate wins), as it is written.
    static Status read(const Value& v, Value& out);
};

// Null reads as the member type's default; any other value through the codec (`defaulted<NullOr<>>(...)`).
template <class C>
struct NullOr {
    template <class M>
    static void write(Writer& w, const M& m) {
        std::conditional_t<std::is_void_v<C>, Codec<M>, C>::write(w, m);
    }
    template <class M>
    static Status read(const Value& v, M& out) {
        if (v.is_null()) {
            out = M{};
            return {};
        }
        return std::conditional_t<std::is_void_v<C>, Codec<M>, C>::read(v, out);
    }
    template <class M>
    static bool parse(Scanner& s, M& out) {
        if (s.null()) {
            out = M{};
            return true;
        }
        return parse_as<std::conditional_t<std::is_void_v<C>, Codec<M>, C>>(s, out);
    }
};

// Base64 (standard alphabet, padded) text for bytes.
struct B64 {
    static void write(Writer& w, const Bytes& b);
    static Status read(const Value& v, Bytes& out);
    static bool parse(Scanner& s, Bytes& out);
};

template <class T>
struct Codec<std::optional<T>> {
    static void write(Writer& w, const std::optional<T>& o) {
        if (o)
            Codec<T>::write(w, *o);
        else
            w.null();
    }
    static Status read(const Value& v, std::optional<T>& out) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        T x{};
        WEXA_TRY_VOID(Codec<T>::read(v, x));
        out = std::move(x);
        return {};
    }
    static bool parse(Scanner& s, std::optional<T>& out) {
        if (s.null()) {
            out.reset();
            return true;
        }
        T x{};
        if (!parse_as<Codec<T>>(s, x)) return false;
        out = std::move(x);
        return true;
    }
};

// Optional with an explicit codec for the inner value: `optional<Opt<B64>>("key", &T::bytes)`.
template <class C>
struct Opt {
    template <class T>
    static void write(Writer& w, const std::optional<T>& o) {
        if (o)
            C::write(w, *o);
        else
            w.null();
    }
    template <class T>
    static Status read(const Value& v, std::optional<T>& out) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        T x{};
        WEXA_TRY_VOID(C::read(v, x));
        out = std::move(x);
        return {};
    }
    template <class T>
    static bool parse(Scanner& s, std::optional<T>& out) {
        if (s.null()) {
            out.reset();
            return true;
        }
        T x{};
        if (!parse_as<C>(s, x)) return false;
        out = std::move(x);
        return true;
    }
};

Status element_error(std::size_t index, const Status& st);
Status member_error(std::string_view key, const Status& st);

template <class T>
struct Codec<std::vector<T>> {
    static void write(Writer& w, const std::vector<T>& list) {
        w.begin_array();
        for (const auto& x : list) Codec<T>::write(w, x);
        w.end_array();
    }
    static Status read(const Value& v, std::vector<T>& out) {
        if (!v.is_array()) return fail_type("array", v);
        std::vector<T> list;
        list.reserve(v.as_array().size());
        for (std::size_t i = 0; i < v.as_array().size(); ++i) {
            T x{};
            if (auto st = Codec<T>::read(v.as_array()[i], x); !st) return element_error(i, st);
            list.push_back(std::move(x));
        }
        out = std::move(list);
        return {};
    }
    static bool parse(Scanner& s, std::vector<T>& out) {
        std::vector<T> list;
        if (!s.array([&] {
                list.emplace_back();
                return parse_as<Codec<T>>(s, list.back());
            }))
            return false;
        out = std::move(list);
        return true;
    }
};

template <class T>
struct Codec<std::set<T>> {
    static void write(Writer& w, const std::set<T>& s) {
        w.begin_array();
        for (const auto& x : s) Codec<T>::write(w, x);
        w.end_array();
    }
    static Status read(const Value& v, std::set<T>& out) {
        if (!v.is_array()) return fail_type("array", v);
        std::set<T> s;
        for (std::size_t i = 0; i < v.as_array().size(); ++i) {
            T x{};
            if (auto st = Codec<T>::read(v.as_array()[i], x); !st) return element_error(i, st);
            s.insert(std::move(x));
        }
        out = std::move(s);
        return {};
    }
    static bool parse(Scanner& s, std::set<T>& out) {
        std::set<T> set;
        if (!s.array([&] {
                T x{};
                if (!parse_as<Codec<T>>(s, x)) return false;
                set.insert(std::move(x));
                return true;
            }))
            return false;
        out = std::move(set);
        return true;
    }
};

// A pair is a two-element array.
template <class A, class B>
struct Codec<std::pair<A, B>> {
    static void write(Writer& w, const std::pair<A, B>& p) {
        w.begin_array();
        Codec<A>::write(w, p.first);
        Codec<B>::write(w, p.second);
        w.end_array();
    }
    static Status read(const Value& v, std::pair<A, B>& out) {
        if (!v.is_array() || v.as_array().size() != 2) return fail_type("array of two", v);
        std::pair<A, B> p{};
        if (auto st = Codec<A>::read(v.as_array()[0], p.first); !st) return element_error(0, st);
        if (auto st = Codec<B>::read(v.as_array()[1], p.second); !st) return element_error(1, st);
        out = std::move(p);
        return {};
    }
    static bool parse(Scanner& s, std::pair<A, B>& out) {
        std::pair<A, B> p{};
        std::size_t n = 0;
        if (!s.array([&] {
                ++n;
                if (n == 1) return parse_as<Codec<A>>(s, p.first);
                if (n == 2) return parse_as<Codec<B>>(s, p.second);
                return false;
            }) ||
            n != 2)
            return false;
        out = std::move(p);
        return true;
    }
};

// Maps keyed by text: an object, any member name a key, written in ascending key order; a later duplicate
// wins.
template <class T>
struct Codec<std::map<std::string, T>> {
    static void write(Writer& w, const std::map<std::string, T>& m) {
        w.begin_object();
        for (const auto& [k, x] : m) {
            w.key(k);
            Codec<T>::write(w, x);
        }
        w.end_object();
    }
    static Status read(const Value& v, std::map<std::string, T>& out) {
        if (!v.is_object()) return fail_type("object", v);
        std::map<std::string, T> m;
        for (const auto& mem : v.as_object()) {
            T x{};
            if (auto st = Codec<T>::read(mem.value, x); !st) return member_error(mem.key, st);
            m.insert_or_assign(mem.key, std::move(x));
        }
        out = std::move(m);
        return {};
    }
    static bool parse(Scanner& s, std::map<std::string, T>& out) {
        std::map<std::string, T> m;
        if (!s.object([&](std::string_view k) {
                std::string key(k);
                T x{};
                if (!parse_as<Codec<T>>(s, x)) return false;
                m.insert_or_assign(std::move(key), std::move(x));
                return true;
            }))
            return false;
        out = std::move(m);
        return true;
    }
};

// Enums written as tags: specialise `EnumTags<E>` with `static constexpr std::array<std::pair<E,
// std::string_view>, N> tags` (and optionally `static constexpr E fallback`, the lenient default). Tags
// compare exactly; an object whose only member is a tag with the value null reads as that tag too (the
// general object form of a unit enumeration; never written).
template <class E>
requires(std::is_enum_v<E>&& requires { EnumTags<E>::tags; }) struct Codec<E, void> {
    static void write(Writer& w, E e) {
        for (const auto& [x, tag] : EnumTags<E>::tags)
            if (x == e) return w.string(tag);
        w.string(EnumTags<E>::tags[0].second);
    }
    static Status read(const Value& v, E& out) {
        const Value* name = &v;
        if (v.is_object() && v.as_object().size() == 1 && v.as_object()[0].value.is_null()) name = nullptr;
        std::string_view text;
        if (name == nullptr)
            text = v.as_object()[0].key;
        else if (v.is_string())
            text = v.as_string();
        else
            return fail_type("string", v);
        for (const auto& [x, tag] : EnumTags<E>::tags)
            if (tag == text) {
                out = x;
                return {};
            }
        return fail(std::string("unknown tag \"") + to_valid_utf8(text) + "\"");
    }
    static bool parse(Scanner& s, E& out) {
        std::string text;
        if (!s.string(text)) return false;
        for (const auto& [x, tag] : EnumTags<E>::tags)
            if (tag == text) {
                out = x;
                return true;
            }
        return false;
    }
};

// The value a lenient member falls back to: `T{}`, or for an enum the `fallback` its EnumTags name.
template <class T>
T default_of() {
    if constexpr (requires { EnumTags<T>::fallback; })
        return EnumTags<T>::fallback;
    else
        return T{};
}

namespace detail {

template <class F>
bool omitted(const F& f, const typename F::member_type& m) {
    using M = typename F::member_type;
    switch (f.omit) {
        case Omit::never:
            return false;
        case Omit::if_absent:
            if constexpr (requires { m.has_value(); }) return !m.has_value();
            return false;
        case Omit::if_empty:
            if constexpr (requires { m.empty(); }) return m.empty();
            return false;
        case Omit::if_default:
            if constexpr (std::equality_comparable<M>) return m == M{};
            return false;
    }
    return false;
}

template <class F>
Status read_member(const F& f, const Value& v, typename F::owner& out) {
    using M = typename F::member_type;
    auto& dst = out.*(f.member);
    if (f.way == Way::lenient) {
        // The member is taken as a generic value first, so a repeated key inside it keeps the later value.
        M x{};
        bool nested = v.is_object() || v.is_array();
        if (F::codec::read(nested ? v.normalized() : v, x))
            dst = std::move(x);
        else
            dst = default_of<M>();
        return {};
    }
    M x{};
    if (auto st = F::codec::read(v, x); !st) return member_error(f.key, st);
    dst = std::move(x);
    return {};
}

// A lenient member from the scanner: by its codec straight from the text when that reads, else through
// the value tree, which decides between the value and the fallback exactly as read_member does.
template <class F>
bool parse_member(const F& f, Scanner& s, typename F::owner& out) {
    using M = typename F::member_type;
    auto& dst = out.*(f.member);
    if (f.way == Way::lenient) {
        if constexpr (requires(M & m) { F::codec::parse(s, m); }) {
            const auto start = s.mark();
            M x{};
            ++s.lenient;
            bool ok = F::codec::parse(s, x);
            --s.lenient;
            if (ok) {
                dst = std::move(x);
                return true;
            }
            s.reset(start);
        }
        Value v;
        if (!s.value(v)) return false;
        (void)read_member(f, v, out);
        return true;
    }
    M x{};
    if (!parse_as<typename F::codec>(s, x)) return false;
    dst = std::move(x);
    return true;
}

template <class Tuple, class Fn, std::size_t... I>
constexpr void for_each_field(const Tuple& t, Fn&& fn, std::index_sequence<I...>) {
    (fn(std::get<I>(t), std::integral_constant<std::size_t, I>{}), ...);
}
template <class Tuple, class Fn>
constexpr void for_each_field(const Tuple& t, Fn&& fn) {
    for_each_field(t, fn, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class T>
constexpr auto field_keys() {
    constexpr auto fields = T::json_fields();
    std::array<std::string_view, std::tuple_size_v<decltype(fields)>> keys{};
    for_each_field(fields, [&](const auto& f, auto idx) { keys[idx] = f.key; });
    return keys;
}

// Whether field I's key is written as it stands, with no escape.
template <class T, std::size_t I>
constexpr bool key_is_plain() {
    constexpr std::string_view key = field_keys<T>()[I];
    for (char c : key)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F || c == '"' ||
            c == '\\')
            return false;
    return true;
}

// Field I's key as the writer puts it, quoted and followed by the colon.
template <class T, std::size_t I>
struct QuotedKey {
    static constexpr std::string_view key = field_keys<T>()[I];
    static constexpr std::array<char, key.size() + 3> chars = [] {
        std::array<char, key.size() + 3> a{};
        a[0] = '"';
        for (std::size_t i = 0; i < key.size(); ++i) a[i + 1] = key[i];
        a[key.size() + 1] = '"';
        a[key.size() + 2] = ':';
        return a;
    }();
    static constexpr std::string_view text{chars.data(), chars.size()};
};

template <class T>
constexpr bool keys_unique() {
    constexpr auto fields = T::json_fields();
    constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
    std::array<std::string_view, n> keys{};
    for_each_field(fields, [&](const auto& f, auto idx) { keys[idx] = f.key; });
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (keys[i] == keys[j]) return false;
    return true;
}

}  // namespace detail

namespace detail {

// The table-driven readers and writers; records declared out of line run them in their own .cpp only.
template <class T>
void write_fields_table(Writer& w, const T& rec) {
    constexpr auto fields = T::json_fields();
    detail::for_each_field(fields, [&](const auto& f, auto idx) {
        const auto& m = rec.*(f.member);
        if (detail::omitted(f, m)) return;
        if constexpr (detail::key_is_plain<T, decltype(idx)::value>())
            w.raw_key(detail::QuotedKey<T, decltype(idx)::value>::text);
        else
            w.key(f.key);
        std::decay_t<decltype(f)>::codec::write(w, m);
    });
}

template <class T>
Status read_fields_table(const Value::Object& members, T& out, std::string_view skip) {
    constexpr auto fields = T::json_fields();
    constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
    std::array<bool, n> seen{};
    for (const auto& mem : members) {
        if (!skip.empty() && mem.key == skip) continue;
        Status st;
        detail::for_each_field(fields, [&](const auto& f, auto idx) {
            if (f.key != mem.key) return;
            if (seen[idx]) {
                st = fail("duplicate field `" + mem.key + "`");
                return;
            }
            seen[idx] = true;
            st = detail::read_member(f, mem.value, out);
        });
        if (!st) return st;
    }
    Status st;
    detail::for_each_field(fields, [&](const auto& f, auto idx) {
        if (st && !seen[idx] && f.way == Way::required)
            st = fail("missing field `" + std::string(f.key) + "`");
    });
    return st;
}

// Reads the record's members from the scanner; false for whatever read_fields would not read the same way
// (the caller then takes the value-tree path).
template <class T>
bool parse_fields(Scanner& s, T& out) {
    constexpr auto fields = T::json_fields();
    constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
    static constexpr auto keys = detail::field_keys<T>();
    std::array<bool, n> seen{};
    // Keys mostly come in table order, so the search starts after the last one found.
    std::size_t next = 0;
    if (!s.object([&](std::string_view key) {
            std::size_t found = n;
            for (std::size_t k = 0, i = next; k < n; ++k, i = i + 1 == n ? 0 : i + 1)
                if (keys[i] == key) {
                    found = i;
                    break;
                }
            if (found == n) return s.skip();
            next = found + 1 == n ? 0 : found + 1;
            if (seen[found]) return false;
            seen[found] = true;
            bool ok = false;
            detail::for_each_field(fields, [&](const auto& f, auto idx) {
                if (idx == found) ok = detail::parse_member(f, s, out);
            });
            return ok;
        }))
        return false;
    bool complete = true;
    detail::for_each_field(fields, [&](const auto& f, auto idx) {
        if (!seen[idx] && f.way == Way::required) complete = false;
    });
    return complete;
}

// Reads the record's members from array elements in declared order: a missing trailing member is treated as a
// missing key, an extra element fails.
template <class T>
Status read_positional_table(const Value* first, std::size_t count, T& out) {
    constexpr auto fields = T::json_fields();
    constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
    if (count > n)
        return fail("array of " + std::to_string(count) + " elements, expected at most " + std::to_string(n));
    Status st;
    detail::for_each_field(fields, [&](const auto& f, auto idx) {
        if (!st) return;
        if (idx < count)
            st = detail::read_member(f, first[idx], out);
        else if (f.way == Way::required)
            st = fail("missing element " + std::to_string(idx) + " (\"" + std::string(f.key) + "\")");
    });
    return st;
}

}  // namespace detail

// Writes the record's members (keys and values) into an object the caller has opened.
template <class T>
void write_fields(Writer& w, const T& rec) {
    if constexpr (OutOfLine<T>)
        T::json_write_fields(w, rec);
    else
        detail::write_fields_table(w, rec);
}

// Reads the record's members from object members, skipping `skip` (a union's tag key) and unknown keys.
template <class T>
Status read_fields(const Value::Object& members, T& out, std::string_view skip = {}) {
    if constexpr (OutOfLine<T>)
        return T::json_read_fields(members, out, skip);
    else
        return detail::read_fields_table(members, out, skip);
}

// Reads the record's members from array elements in declared order: a missing trailing member is treated as a
// missing key, an extra element fails.
template <class T>
Status read_positional(const Value* first, std::size_t count, T& out) {
    if constexpr (OutOfLine<T>)
        return T::json_read_positional(first, count, out);
    else
        return detail::read_positional_table(first, count, out);
}

namespace detail {

template <class T>
struct RecordCodec {
    static void write(Writer& w, const T& rec) {
        w.begin_object();
        write_fields_table(w, rec);
        w.end_object();
    }
    static Status read(const Value& v, T& out) {
        T rec{};
        if (v.is_object()) {
            WEXA_TRY_VOID(read_fields_table(v.as_object(), rec, {}));
        } else if (v.is_array() && array_form_allowed<T>()) {
            WEXA_TRY_VOID(read_positional_table(v.as_array().data(), v.as_array().size(), rec));
        } else {
            return fail_type(array_form_allowed<T>() ? "object or array" : "object", v);
        }
        out = std::move(rec);
        return {};
    }
    // The object form; the positional one goes to the value-tree path. A table naming a key twice is
    // read only there, member by member as it declares them. Every caller passes a fresh `T{}`, which is
    // filled in place.
    static bool parse(Scanner& s, T& out) {
        if constexpr (!detail::keys_unique<T>())
            return false;
        else
            return parse_fields(s, out);
    }
};

}  // namespace detail

template <Record T>
struct Codec<T> : detail::RecordCodec<T> {};

// A record or union declared out of line: its codec was compiled with its table.
template <OutOfLine T>
struct Codec<T> {
    static void write(Writer& w, const T& x) { T::json_write(w, x); }
    static Status read(const Value& v, T& out) { return T::json_read(v, out); }
    static bool parse(Scanner& s, T& out) { return T::json_parse(s, out); }
};

// Tagged unions: a struct with `static constexpr std::string_view json_tag_key` (such as "t") and one member
// `value`, a std::variant of records that each name their tag in `static constexpr std::string_view
// json_tag`. Written as an object with the tag first; read with the tag anywhere in the object (given once, a
// string naming an alternative), the other members read as that alternative's record. The positional form is
// an array of the tag and then the alternative's members in declared order.
template <class U>
concept TaggedUnion = requires(U u) {
    U::json_tag_key;
    u.value.index();
};

namespace detail {

template <class V, std::size_t I = 0>
Status read_alternative(std::string_view tag, const Value::Object* members, const Value* elems,
                        std::size_t count, std::string_view tag_key, V& out) {
    if constexpr (I == std::variant_size_v<V>) {
        return fail("unknown tag \"" + to_valid_utf8(tag) + "\"");
    } else {
        using Alt = std::variant_alternative_t<I, V>;
        if (Alt::json_tag != tag) return read_alternative<V, I + 1>(tag, members, elems, count, tag_key, out);
        Alt alt{};
        if (members) {
            WEXA_TRY_VOID(read_fields(*members, alt, tag_key));
        } else {
            WEXA_TRY_VOID(read_positional(elems, count, alt));
        }
        out = std::move(alt);
        return {};
    }
}

}  // namespace detail

namespace detail {

template <class U>
struct UnionCodec {
    static void write(Writer& w, const U& u) {
        std::visit(
            [&](const auto& alt) {
                w.begin_object();
                w.key(U::json_tag_key);
                w.string(std::decay_t<decltype(alt)>::json_tag);
                write_fields(w, alt);
                w.end_object();
            },
            u.value);
    }
    static Status read(const Value& v, U& out) {
        using V = decltype(out.value);
        V value;
        if (v.is_object()) {
            const Value* tag = nullptr;
            for (const auto& m : v.as_object()) {
                if (m.key != U::json_tag_key) continue;
                if (tag) return fail("duplicate field `" + std::string(U::json_tag_key) + "`");
                if (!m.value.is_string()) return member_error(U::json_tag_key, fail_type("string", m.value));
                tag = &m.value;
            }
            if (!tag) return fail("missing field `" + std::string(U::json_tag_key) + "`");
            WEXA_TRY_VOID(detail::read_alternative(tag->as_string(), &v.as_object(), nullptr, 0,
                                                   U::json_tag_key, value));
        } else if (v.is_array() && array_form_allowed<U>()) {
            const auto& arr = v.as_array();
            if (arr.empty() || !arr[0].is_string()) return fail("positional form without a tag");
            WEXA_TRY_VOID(detail::read_alternative(arr[0].as_string(), nullptr, arr.data() + 1,
                                                   arr.size() - 1, {}, value));
        } else {
            return fail_type("object", v);
        }
        out.value = std::move(value);
        return {};
    }
    // Unions have no reader of their own from the scanner: the value is read as a tree, as parse_as does.
    static bool parse(Scanner& s, U& out) {
        Value v;
        if (!s.value(v)) return false;
        return static_cast<bool>(read(s.lenient > 0 ? v.normalized() : v, out));
    }
};

}  // namespace detail

template <class U>
requires(TaggedUnion<U> && !OutOfLine<U>) struct Codec<U> {
    static void write(Writer& w, const U& u) { detail::UnionCodec<U>::write(w, u); }
    static Status read(const Value& v, U& out) { return detail::UnionCodec<U>::read(v, out); }
};

// ---- entry points ----

// Compact JSON text of a value of any type with a codec.
template <class T>
std::string write(const T& x) {
    Writer w;
    Codec<T>::write(w, x);
    return w.take();
}

template <class T>
Result<T> from_value(const Value& v) {
    T x{};
    if (auto st = Codec<T>::read(v, x); !st) return fail(std::move(st).error());
    return x;
}

// Strict read of JSON text as a T through a value tree of the whole text (read's second path).
template <class T>
Result<T> read_tree(std::string_view text, std::size_t max_depth = default_max_depth) {
    WEXA_TRY(Value v, parse(text, max_depth));
    return from_value<T>(v);
}

// Read's first path alone: T straight from the text, or nothing where the scanner gives up.
template <class T>
std::optional<T> scan(std::string_view text, std::size_t max_depth = default_max_depth) {
    T x{};
    Scanner s(text, max_depth);
    if (!parse_as<Codec<T>>(s, x) || !s.end()) return std::nullopt;
    return x;
}

// Strict read of JSON text as a T. The scanner reads what it can; the rest, errors among it, goes
// through a value tree, with the same result either way.
template <class T>
Result<T> read(std::string_view text, std::size_t max_depth) {
    if (auto x = scan<T>(text, max_depth)) return std::move(*x);
    return read_tree<T>(text, max_depth);
}

// The value-tree form of x (keys come out sorted when written).
template <class T>
Value to_value(const T& x) {
    auto v = parse(write(x), std::numeric_limits<std::size_t>::max());
    return v ? std::move(v).value() : Value();
}

// The lenient reading of a value: T's reading, or T's default when that fails.
template <class T>
T lenient(const Value& v) {
    T x{};
    if (!Codec<T>::read(v, x)) return default_of<T>();
    return x;
}

}  // namespace wexa_base::json

// In the one .cpp of an out-of-line record, after `constexpr auto T::json_fields()`: its codec.
#define WEXA_JSON_DEFINE(T)                                                                                 \
    void T::json_write(::wexa_base::json::Writer& w, const T& x) {                                          \
        ::wexa_base::json::detail::RecordCodec<T>::write(w, x);                                             \
    }                                                                                                       \
    ::wexa_base::json::Status T::json_read(const ::wexa_base::json::Value& v, T& out) {                     \
        return ::wexa_base::json::detail::RecordCodec<T>::read(v, out);                                     \
    }                                                                                                       \
    bool T::json_parse(::wexa_base::json::Scanner& s, T& out) {                                             \
        return ::wexa_base::json::detail::RecordCodec<T>::parse(s, out);                                    \
    }                                                                                                       \
    void T::json_write_fields(::wexa_base::json::Writer& w, const T& x) {                                   \
        ::wexa_base::json::detail::write_fields_table(w, x);                                                \
    }                                                                                                       \
    ::wexa_base::json::Status T::json_read_fields(const ::wexa_base::json::Value::Object& m, T& out,        \
                                                  std::string_view skip) {                                  \
        return ::wexa_base::json::detail::read_fields_table(m, out, skip);                                  \
    }                                                                                                       \
    ::wexa_base::json::Status T::json_read_positional(const ::wexa_base::json::Value* first, std::size_t n, \
                                                      T& out) {                                             \
        return ::wexa_base::json::detail::read_positional_table(first, n, out);                             \
    }                                                                                                       \
    static_assert(true)

// The same for a tagged union declared with WEXA_JSON_OUT_OF_LINE_UNION.
#define WEXA_JSON_DEFINE_UNION(U)                                                       \
    void U::json_write(::wexa_base::json::Writer& w, const U& x) {                      \
        ::wexa_base::json::detail::UnionCodec<U>::write(w, x);                          \
    }                                                                                   \
    ::wexa_base::json::Status U::json_read(const ::wexa_base::json::Value& v, U& out) { \
        return ::wexa_base::json::detail::UnionCodec<U>::read(v, out);                  \
    }                                                                                   \
    bool U::json_parse(::wexa_base::json::Scanner& s, U& out) {                         \
        return ::wexa_base::json::detail::UnionCodec<U>::parse(s, out);                 \
    }                                                                                   \
    static_assert(true)
