/*
 * Reads JSON text into a tree of values, writes trees and single values back as compact text, and
 * holds the non-template codecs that convert between C++ types and either form. Parsing feeds
 * nlohmann's events to a builder that keeps a stack of open containers and returns the finished
 * root. Writing goes through a Writer, whose small state decides where commas go, so begin, key,
 * value and end calls must come in JSON order. Objects may hold a key twice in the tree; lookup,
 * comparison, normalising and writing all let the later one win.
 */
#include "wexa-base/src/json.hpp"

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json_scan.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

namespace wexa_base::json {

// ---- numbers and values ----

Number Number::of_unsigned(std::uint64_t v) {
    Number n;
    n.kind = Kind::unsigned_int;
    n.u = v;
    // The double is filled for integers too, so Codec<double>::read can take `d` whatever the
    // kind; above 2^53 it may be rounded.
    n.d = static_cast<double>(v);
    return n;
}

Number Number::of_signed(std::int64_t v) {
    // Non-negative values share the unsigned kind, so 5 has one form whichever way it arrives;
    // operator== and read_u64 depend on that.
    if (v >= 0) return of_unsigned(static_cast<std::uint64_t>(v));
    Number n;
    n.kind = Kind::negative_int;
    n.i = v;
    n.d = static_cast<double>(v);
    return n;
}

Number Number::of_double(double v) {
    Number n;
    n.kind = Kind::floating;
    n.d = v;
    return n;
}

bool Number::operator==(const Number& o) const {
    // Kinds are never mixed: the integer 1 and the floating 1.0 are unequal.
    if (kind != o.kind) return false;
    switch (kind) {
        case Kind::unsigned_int:
            return u == o.u;
        case Kind::negative_int:
            return i == o.i;
        case Kind::floating:
            // When both sides kept their source text the spelling decides, so 1.0 and 1.00 differ;
            // otherwise the doubles are compared.
            if (!text.empty() && !o.text.empty()) return text == o.text;
            return d == o.d;
    }
    return false;
}

const Value* Value::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    const auto& obj = as_object();
    // Searches from the back so that a repeated key yields its last value, as sorted_members does.
    for (auto it = obj.rbegin(); it != obj.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

// Appends without looking for an existing key, which keeps duplicates in the tree and makes the
// new member the one `find` returns. A null value becomes an object first.
Value& Value::set(std::string key, Value v) {
    if (is_null()) v_ = Object{};
    auto& obj = as_object();
    obj.push_back(Member{std::move(key), std::move(v)});
    return obj.back().value;
}

Value& Value::push(Value v) {
    if (is_null()) v_ = Array{};
    auto& arr = as_array();
    arr.push_back(std::move(v));
    return arr.back();
}

namespace {

// Members sorted by key, a later duplicate winning; pointers into `obj`.
std::vector<const Member*> sorted_members(const Value::Object& obj) {
    std::vector<const Member*> out;
    out.reserve(obj.size());
    for (const auto& m : obj) out.push_back(&m);
    // The sort must be stable: equal keys stay in insertion order, so the last of a run is the
    // latest. Members b:1, a:2, b:3 sort to a:2, b:1, b:3, and the loop below then replaces b:1 by
    // b:3.
    std::stable_sort(out.begin(), out.end(),
                     [](const Member* a, const Member* b) { return a->key < b->key; });
    std::vector<const Member*> dedup;
    dedup.reserve(out.size());
    for (const auto* m : out) {
        if (!dedup.empty() && dedup.back()->key == m->key)
            dedup.back() = m;
        else
            dedup.push_back(m);
    }
    return dedup;
}

}  // namespace

// Rebuilds the tree with object keys sorted and unique at every level; arrays keep their order.
// Values of overridden duplicates are dropped without being visited.
Value Value::normalized() const {
    switch (type()) {
        case Type::array: {
            Array a;
            a.reserve(as_array().size());
            for (const auto& x : as_array()) a.push_back(x.normalized());
            return Value(std::move(a));
        }
        case Type::object: {
            Object o;
            for (const auto* m : sorted_members(as_object()))
                o.push_back(Member{m->key, m->value.normalized()});
            return Value(std::move(o));
        }
        default:
            return *this;
    }
}

bool Value::operator==(const Value& o) const {
    if (type() != o.type()) return false;
    switch (type()) {
        case Type::null:
            return true;
        case Type::boolean:
            return as_bool() == o.as_bool();
        case Type::number:
            return as_number() == o.as_number();
        case Type::string:
            return as_string() == o.as_string();
        case Type::array:
            return as_array() == o.as_array();
        case Type::object: {
            // Member order and overridden duplicates do not count: {"a":1,"a":2} equals {"a":2}.
            auto a = sorted_members(as_object());
            auto b = sorted_members(o.as_object());
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (a[i]->key != b[i]->key || !(a[i]->value == b[i]->value)) return false;
            return true;
        }
    }
    return false;
}

std::string_view type_name(const Value& v) {
    switch (v.type()) {
        case Value::Type::null:
            return "null";
        case Value::Type::boolean:
            return "boolean";
        case Value::Type::number:
            // Number kinds are named apart so that a message can say "expected unsigned integer,
            // got negative integer".
            switch (v.as_number().kind) {
                case Number::Kind::unsigned_int:
                    return "unsigned integer";
                case Number::Kind::negative_int:
                    return "negative integer";
                case Number::Kind::floating:
                    return "floating-point number";
            }
            return "number";
        case Value::Type::string:
            return "string";
        case Value::Type::array:
            return "array";
        case Value::Type::object:
            return "object";
    }
    return "value";
}

// ---- reader ----

namespace {

using njson = nlohmann::json;

// Builds our tree from nlohmann's events, which keep duplicate keys and number kinds.
class TreeBuilder {
  public:
    explicit TreeBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

    bool null() { return add(Value()); }
    bool boolean(bool b) { return add(Value(b)); }
    bool number_integer(njson::number_integer_t v) { return add(Value(Number::of_signed(v))); }
    bool number_unsigned(njson::number_unsigned_t v) { return add(Value(Number::of_unsigned(v))); }
    bool number_float(njson::number_float_t v, const njson::string_t& text) {
        if (!std::isfinite(v)) return error("number out of range");
        Number n = Number::of_double(v);
        // Keeps the source spelling for Writer::number, so 1.50 is written back as 1.50. Integers
        // too large for 64 bits also arrive here as floats, and the text preserves their digits.
        n.text = text;
        return add(Value(std::move(n)));
    }
    bool string(njson::string_t& s) { return add(Value(std::move(s))); }
    bool binary(njson::binary_t&) { return error("binary value"); }
    bool start_object(std::size_t) { return open(Value::object()); }
    bool key(njson::string_t& k) {
        // Held until the value arrives, when `place` moves it out. In {"a":{"b":1}} the inner
        // object is placed under "a" before "b" is stored, so one slot serves all levels.
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_array() { return close(); }
    // Called by nlohmann on a syntax error; the false result ends the parse, and `parse` then
    // picks up error_. An error recorded earlier is kept.
    bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) {
        if (error_.empty()) {
            std::string what = ex.what();
            // nlohmann's text: "[json.exception.parse_error.101] parse error at line 1, column 3: ..."
            if (auto colon = what.find("] "); colon != std::string::npos) what = what.substr(colon + 2);
            error_ = fmt::format("{} (byte {})", what, pos);
        }
        return false;
    }

    Value root;
    std::string error_;

  private:
    bool error(std::string msg) {
        if (error_.empty()) error_ = std::move(msg);
        return false;
    }
    // Puts a finished scalar or a newly opened container where it belongs: as the root when
    // nothing is open, else at the end of the innermost array or under the pending key. The
    // pointer it returns is what `open` stacks.
    Value* place(Value v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Value* top = stack_.back();
        if (top->is_array()) return &top->push(std::move(v));
        return &top->set(std::move(key_), std::move(v));
    }
    bool add(Value v) {
        place(std::move(v));
        return true;
    }
    bool open(Value v) {
        // The outermost container counts as level one: with a limit of 1, [1] passes and [[1]]
        // fails. Scalars do not count.
        if (stack_.size() + 1 > max_depth_)
            return error(fmt::format("nesting deeper than {} levels", max_depth_));
        stack_.push_back(place(std::move(v)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    std::size_t max_depth_;
    // Open containers, outermost first, pointing into `root`. New elements go to the innermost one
    // alone, so its ancestors do not grow and the pointers to them stay good.
    std::vector<Value*> stack_;
    std::string key_;
};

}  // namespace

Result<Value> parse(std::string_view text, std::size_t max_depth) {
    // nlohmann would skip a byte-order mark silently, so it has to be refused before the text is
    // handed over.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return fail(std::string("byte-order mark before the value"));
    TreeBuilder b(max_depth);
    bool ok = false;
    try {
        // The last two arguments make text after the value an error and refuse comments.
        ok = njson::sax_parse(text.begin(), text.end(), &b, njson::input_format_t::json, true, false);
    } catch (const std::bad_alloc&) {
        // Not a fault of the text: as with the typed readers, the caller decides what running out
        // of memory on it means.
        throw;
    } catch (const std::exception& e) {
        return fail(std::string("json: ") + e.what());
    }
    if (!ok) return fail(b.error_.empty() ? std::string("malformed json") : std::move(b.error_));
    return std::move(b.root);
}

// ---- writer ----

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid; `bad` gets the number of bytes to
// replace by one U+FFFD (the maximal valid prefix, at least one).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t len;
    // The allowed range of the second byte, narrowed for some lead bytes: E0 and F0 would
    // otherwise admit overlong forms, and F4 would go past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // Lone continuation bytes, C0, C1 and F5 upwards start no sequence, so one byte is
        // replaced.
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return 0;
        unsigned char x = b(i + k);
        if (k == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF)) return 0;
        // Counts the prefix that was still valid. For E2 82 41 the third byte fails with `bad` at
        // 2, so E2 82 becomes one U+FFFD and 41 is read afresh as "A".
        bad = k + 1;
    }
    return len;
}

// True when `s` is valid UTF-8; ASCII runs are checked eight bytes at a time.
bool valid_utf8_fast(std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            std::uint64_t word;
            // Copied rather than cast, as p + i need not be aligned for a 64-bit load.
            std::memcpy(&word, p + i, 8);
            // The mask holds the top bit of each byte, so zero means eight ASCII bytes, whatever
            // the byte order.
            if ((word & 0x8080808080808080u) == 0) {
                i += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(p[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad;
        std::size_t len = utf8_sequence(s, i, bad);
        if (!len) return false;
        i += len;
    }
    return true;
}

}  // namespace

bool valid_utf8(std::string_view s) {
    return valid_utf8_fast(s);
}

std::string to_valid_utf8(std::string_view s) {
    if (valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad;
        std::size_t n = utf8_sequence(s, i, bad);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            // U+FFFD in UTF-8. Three bytes may replace a single one, so the result can outgrow the
            // input.
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return out;
}

namespace {

// Appends the escaped body of `s`; false (with part of it appended) when `s` is not valid UTF-8.
bool append_escaped(std::string& out, std::string_view s) {
    static constexpr char digits[] = "0123456789abcdef";
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    std::size_t run = 0;  // start of the bytes not yet appended
    while (i < n) {
        // Jumps over bytes that can be copied as they are; they are appended later as one run.
        i = static_cast<std::size_t>(detail::plain_run(p + i, p + n) - p);
        if (i == n) break;
        auto c = static_cast<unsigned char>(p[i]);
        if (c >= 0x80) {
            std::size_t bad;
            std::size_t len = utf8_sequence(s, i, bad);
            if (!len) return false;
            // A valid multi-byte character stays in the current run: `i` moves on but `run` does
            // not.
            i += len;
            continue;
        }
        // Flushes the run before the escape. For a"b this appends a, then the escaped quote, sets
        // `run` to 2, and the append after the loop adds b.
        out.append(p + run, i - run);
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\r':
                out.append("\\r");
                break;
            default: {
                const char esc[6] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 15]};
                out.append(esc, 6);
            }
        }
        run = ++i;
    }
    out.append(p + run, n - run);
    return true;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
    out.push_back('"');
    const std::size_t start = out.size();
    if (!append_escaped(out, s)) {
        // Invalid input is rare enough to be handled by starting over: the partial body is cut
        // off, the opening quote stays, and the repaired copy is escaped. That second pass cannot
        // fail, so its result is not looked at.
        out.resize(start);
        append_escaped(out, to_valid_utf8(s));
    }
    out.push_back('"');
}

// Called before each key, value or opening bracket. first_ has one flag per open container, and
// after_key_ marks a value that follows its colon. For {"a":1,"b":2}, key a clears the flag, 1
// consumes after_key_, and key b finds the flag cleared and writes the comma.
void Writer::separate() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (first_.empty()) return;
    if (first_.back())
        first_.back() = false;
    else
        out_.push_back(',');
}

void Writer::null() {
    separate();
    out_.append("null");
}
void Writer::boolean(bool b) {
    separate();
    out_.append(b ? "true" : "false");
}
void Writer::u64(std::uint64_t v) {
    separate();
    // Large enough for the longest 64-bit integer: 20 characters, counting the sign of a negative
    // one.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}
void Writer::i64(std::int64_t v) {
    separate();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}
void Writer::dbl(double d) {
    // JSON has no infinity or NaN. This must return before `separate`, since null() calls it
    // itself and a second call could add a comma.
    if (!std::isfinite(d)) return null();
    separate();
    out_.append(fmt::format("{}", d));
}
void Writer::number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::unsigned_int:
            return u64(n.u);
        case Number::Kind::negative_int:
            return i64(n.i);
        case Number::Kind::floating:
            if (n.text.empty()) return dbl(n.d);
            separate();
            out_.append(n.text);
            return;
    }
}
void Writer::string(std::string_view s) {
    separate();
    append_string(out_, s);
}
void Writer::begin_object() {
    // Must run before the push: the comma belongs to the enclosing container, not to the one being
    // opened.
    separate();
    out_.push_back('{');
    first_.push_back(true);
}
void Writer::key(std::string_view k) {
    separate();
    append_string(out_, k);
    out_.push_back(':');
    after_key_ = true;
}
// `quoted` must already be escaped and include both quotes and the colon, as nothing is added or
// checked here.
void Writer::raw_key(std::string_view quoted) {
    separate();
    out_.append(quoted);
    after_key_ = true;
}
void Writer::end_object() {
    // Drops the flag of the innermost container, so an end call needs its matching begin; the kind
    // of bracket is not checked.
    first_.pop_back();
    out_.push_back('}');
}
void Writer::begin_array() {
    separate();
    out_.push_back('[');
    first_.push_back(true);
}
void Writer::end_array() {
    first_.pop_back();
    out_.push_back(']');
}

void Writer::value(const Value& v) {
    switch (v.type()) {
        case Value::Type::null:
            return null();
        case Value::Type::boolean:
            return boolean(v.as_bool());
        case Value::Type::number:
            return number(v.as_number());
        case Value::Type::string:
            return string(v.as_string());
        case Value::Type::array:
            begin_array();
            for (const auto& x : v.as_array()) value(x);
            return end_array();
        case Value::Type::object:
            begin_object();
            // Sorted and without duplicates, so trees that differ just in member order produce the
            // same text.
            for (const auto* m : sorted_members(v.as_object())) {
                key(m->key);
                value(m->value);
            }
            return end_object();
    }
}

// ---- codecs ----

Status fail_type(std::string_view expected, const Value& got) {
    return fail(fmt::format("expected {}, got {}", expected, type_name(got)));
}

// Wraps an inner error with its position. Nested readers stack these, giving for example: key
// "tags": element 2: expected string, got null.
Status element_error(std::size_t index, const Status& st) {
    return fail(fmt::format("element {}: {}", index, st.error()));
}

Status member_error(std::string_view key, const Status& st) {
    // The key may come straight from input, so it is repaired to keep the message valid UTF-8.
    return fail(fmt::format("key \"{}\": {}", to_valid_utf8(key), st.error()));
}

void Codec<std::string>::write(Writer& w, const std::string& s) {
    w.string(s);
}

bool Codec<std::string>::parse(Scanner& s, std::string& out) {
    return s.string(out);
}

Status Codec<std::string>::read(const Value& v, std::string& out) {
    if (!v.is_string()) return fail_type("string", v);
    out = v.as_string();
    return {};
}

void Codec<bool>::write(Writer& w, bool b) {
    w.boolean(b);
}

bool Codec<bool>::parse(Scanner& s, bool& out) {
    return s.boolean(out);
}

Status Codec<bool>::read(const Value& v, bool& out) {
    if (!v.is_bool()) return fail_type("boolean", v);
    out = v.as_bool();
    return {};
}

Status read_u64(const Value& v, std::uint64_t max, std::uint64_t& out) {
    // The kind decides, not the value: 1.0 is refused although it is whole. `out` is left alone on
    // failure.
    if (!v.is_number() || v.as_number().kind != Number::Kind::unsigned_int)
        return fail_type("unsigned integer", v);
    if (v.as_number().u > max) return fail(fmt::format("{} out of range (at most {})", v.as_number().u, max));
    out = v.as_number().u;
    return {};
}

Status read_i64(const Value& v, std::int64_t min, std::int64_t max, std::int64_t& out) {
    if (!v.is_number() || v.as_number().kind == Number::Kind::floating) return fail_type("integer", v);
    const auto& n = v.as_number();
    if (n.kind == Number::Kind::unsigned_int) {
        // Compared as unsigned because n.u may exceed the int64 range; `max` must therefore not be
        // negative. For an 8-bit type 200 fails here against 127, and `min` needs no check as the
        // value is not below zero.
        if (n.u > static_cast<std::uint64_t>(max)) return fail(fmt::format("{} out of range", n.u));
        out = static_cast<std::int64_t>(n.u);
    } else {
        // This kind holds negative values, so only the lower bound can be crossed.
        if (n.i < min) return fail(fmt::format("{} out of range", n.i));
        out = n.i;
    }
    return {};
}

void Codec<double>::write(Writer& w, double d) {
    w.dbl(d);
}

void Codec<Value>::write(Writer& w, const Value& v) {
    w.value(v);
}

Status Codec<Value>::read(const Value& v, Value& out) {
    // Normalised so that the stored value has the key order and single keys that Writer::value
    // would give it.
    out = v.normalized();
    return {};
}

Status Codec<double>::read(const Value& v, double& out) {
    if (!v.is_number()) return fail_type("number", v);
    // Accepts integers as well as floats, through the double each Number constructor fills in.
    out = v.as_number().d;
    return {};
}

void B64::write(Writer& w, const Bytes& b) {
    w.string(b64(b));
}

bool B64::parse(Scanner& s, Bytes& out) {
    std::string text;
    if (!s.string(text)) return false;
    auto r = unb64(text);
    // Bad base64 gives just false, with no message; `read` below is the one that passes on the
    // decoder's error text.
    if (!r) return false;
    out = std::move(r).value();
    return true;
}

Status B64::read(const Value& v, Bytes& out) {
    if (!v.is_string()) return fail_type("base64 string", v);
    auto r = unb64(v.as_string());
    if (!r) return fail(std::move(r).error());
    out = std::move(r).value();
    return {};
}

}  // namespace wexa_base::json
