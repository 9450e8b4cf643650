// JSON values: the parsed value tree, the strict parser and the compact writer. Records and their codecs
// are in json_fields.hpp (declaring a record) and json.hpp (reading and writing one).
#pragma once

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/json_fwd.hpp"
#include "wexa-base/src/result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace wexa_base::json {

// A JSON number with its kind; floats keep their source text so they are written back unchanged.
struct Number {
    enum class Kind : std::uint8_t { unsigned_int, negative_int, floating };
    Kind kind = Kind::unsigned_int;
    std::uint64_t u = 0;  // unsigned_int
    std::int64_t i = 0;   // negative_int
    double d = 0;         // floating, and the value of every kind as a double
    std::string text;     // floating read from text: the exact source text (e.g. "18446744073709552000")

    static Number of_unsigned(std::uint64_t v);
    static Number of_signed(std::int64_t v);
    static Number of_double(double v);
    bool operator==(const Number& o) const;
};

class Value;
struct Member;

// A parsed JSON value. Objects keep their members in source order, duplicates included; the writer puts
// them in ascending byte order of the keys (a later duplicate wins), and equality compares them that way.
class Value {
  public:
    enum class Type : std::uint8_t { null, boolean, number, string, array, object };
    using Array = std::vector<Value>;
    using Object = std::vector<Member>;

    Value();
    Value(std::nullptr_t);
    Value(bool b);
    Value(Number n);
    Value(std::string s);
    Value(std::string_view s);
    Value(const char* s);
    Value(Array a);
    Value(Object o);
    template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Value(I n);
    Value(double d);

    static Value array();
    static Value object();

    Type type() const { return static_cast<Type>(v_.index()); }
    bool is_null() const { return type() == Type::null; }
    bool is_bool() const { return type() == Type::boolean; }
    bool is_number() const { return type() == Type::number; }
    bool is_string() const { return type() == Type::string; }
    bool is_array() const { return type() == Type::array; }
    bool is_object() const { return type() == Type::object; }

    // Accessors: only for a value of that type.
    bool as_bool() const { return std::get<bool>(v_); }
    const Number& as_number() const { return std::get<Number>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    std::string& as_string() { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    Object& as_object() { return std::get<Object>(v_); }

    // Object members: the last member with this key, or null when there is none (or this is no object).
    const Value* find(std::string_view key) const;
    // Appends a member to an object (turning a null into an empty object first).
    Value& set(std::string key, Value v);
    // Appends to an array (turning a null into an empty array first).
    Value& push(Value v);

    // The same value with every object's members sorted by key, a later duplicate winning.
    Value normalized() const;

    bool operator==(const Value& o) const;

  private:
    std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

struct Member {
    std::string key;
    Value value;
};

// Defined here, where Member is complete.
inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(Number n) : v_(std::move(n)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Value::Value(I n)
    : v_(std::is_signed_v<I> && n < 0 ? Number::of_signed(static_cast<std::int64_t>(n))
                                      : Number::of_unsigned(static_cast<std::uint64_t>(n))) {}
inline Value::Value(double d) : v_(Number::of_double(d)) {}
inline Value Value::array() {
    return Value(Array{});
}
inline Value Value::object() {
    return Value(Object{});
}

// Parses one JSON value strictly: only white space around it, no byte-order mark, valid UTF-8 and code
// points, finite numbers, nesting at most `max_depth` levels. The error names the position or the fault.
Result<Value> parse(std::string_view text, std::size_t max_depth = default_max_depth);

// Compact JSON text. Strings that are not valid UTF-8 are written with U+FFFD in place of the bad bytes.
class Writer {
  public:
    Writer() = default;
    // Writes into the storage of `buffer`, emptied first, so a caller can keep one allocation across
    // writes.
    explicit Writer(std::string buffer) : out_(std::move(buffer)) { out_.clear(); }
    // Writes after the contents `buffer` already holds, which stay as they are.
    static Writer after(std::string buffer) {
        Writer w;
        w.out_ = std::move(buffer);
        return w;
    }

    void null();
    void boolean(bool b);
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    void number(const Number& n);
    void dbl(double d);
    void string(std::string_view s);
    void begin_object();
    void key(std::string_view k);
    // A key given already written, quotation marks and colon included (`"id":`).
    void raw_key(std::string_view quoted);
    void end_object();
    void begin_array();
    void end_array();
    // A generic value: objects with keys in ascending byte order at every level.
    void value(const Value& v);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }
    void reserve(std::size_t bytes) { out_.reserve(bytes); }

  private:
    void separate();
    std::string out_;
    std::vector<bool> first_;
    bool after_key_ = false;
};

// Appends `s` as a JSON string literal, escaped minimally (invalid UTF-8 replaced by U+FFFD).
void append_string(std::string& out, std::string_view s);
// True when `s` is valid UTF-8 (no surrogates, no overlong forms).
bool valid_utf8(std::string_view s);
// `s` with each invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);
// A short name of the value's type for messages ("string", "null"...).
std::string_view type_name(const Value& v);

}  // namespace wexa_base::json
