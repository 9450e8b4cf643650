// The pull reader behind read<T>. It must never accept what `parse` refuses nor yield another value, so
// each rule below follows the value-tree reader: the RFC 8259 grammar, UTF-8 checked byte by byte, escapes
// with paired surrogates, integers by kind and range, other numbers as the C library reads them.
#include "wexa-base/src/json_scan.hpp"
#include "wexa-base/src/ascii.hpp"

#include "wexa-base/src/json.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace wexa_base::json {

namespace {

// Bytes that stand for themselves inside a string: printable ASCII but the quotation mark and backslash.
constexpr std::array<bool, 256> ascii_plain_table() {
    std::array<bool, 256> t{};
    // DEL (0x7F) counts as plain, because JSON bars only the control characters below 0x20. Bytes
    // from 0x80 stay false, so that string_body stops at them and checks them as UTF-8.
    for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return t;
}
constexpr std::array<bool, 256> kAsciiPlain = ascii_plain_table();

// Length of the well-formed UTF-8 sequence of two to four bytes at p, or 0.
std::size_t utf8_length(const char* p, const char* end) noexcept {
    // Plain char may be signed, and then a byte such as 0xC3 would compare as negative and miss
    // every range below.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(p[k]); };
    // The first byte is read without a bounds check, so the caller must pass p < end.
    unsigned char c = b(0);
    std::size_t len;
    // The range allowed for the second byte only; the later ones may be anything from 0x80 to
    // 0xBF. Four lead bytes narrow it: after E0 or F0 a lower second byte would be an overlong
    // form, after ED a higher one would encode a surrogate, and after F4 a higher one would pass
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte, the leads C0 and C1 that could only start overlong forms, or
        // F5 and above.
        return 0;
    }
    if (static_cast<std::size_t>(end - p) < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char x = b(k);
        if (k == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF)) return 0;
    }
    return len;
}

// Four hex digits at p.
bool hex4(const char* p, const char* end, unsigned& out) noexcept {
    // On failure `out` is left as it was; both upper and lower bounds of the read are settled
    // here, before any digit is looked at.
    if (end - p < 4) return false;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        int d = ascii::hex_value(p[i]);
        if (d < 0) return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    out = v;
    return true;
}

// Appends the code point in its shortest UTF-8 form: U+00E9 becomes C3 (0xC0 | 3) and A9 (0x80 |
// 0x29). It does not check for surrogates or values past U+10FFFF; string_body has ruled both out
// before calling.
void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A number token: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
struct NumberToken {
    const char* begin;
    const char* end;
    bool negative = false;
    bool integral = true;  // no fraction or exponent
};

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// Moves `p` past the token only on success. The token points into the source text and copies
// nothing, so it is valid only as long as that text.
bool scan_number(const char*& p, const char* end, NumberToken& t) noexcept {
    const char* q = p;
    t.begin = q;
    if (q < end && *q == '-') {
        t.negative = true;
        ++q;
    }
    if (q == end || !is_digit(*q)) return false;
    // A leading zero stands alone: of "012" only "0" is taken, and "12" is left for whatever reads
    // next.
    if (*q == '0') {
        ++q;
    } else {
        while (q < end && is_digit(*q)) ++q;
    }
    if (q < end && *q == '.') {
        t.integral = false;
        ++q;
        if (q == end || !is_digit(*q)) return false;
        while (q < end && is_digit(*q)) ++q;
    }
    if (q < end && (*q == 'e' || *q == 'E')) {
        t.integral = false;
        ++q;
        if (q < end && (*q == '+' || *q == '-')) ++q;
        if (q == end || !is_digit(*q)) return false;
        while (q < end && is_digit(*q)) ++q;
    }
    t.end = q;
    p = q;
    return true;
}

// The magnitude of an integral token, false when it exceeds 64 bits.
bool magnitude(const NumberToken& t, std::uint64_t& out) noexcept {
    std::uint64_t v = 0;
    for (const char* q = t.begin + (t.negative ? 1 : 0); q < t.end; ++q) {
        auto d = static_cast<std::uint64_t>(*q - '0');
        // Tests before multiplying, since unsigned overflow would wrap unnoticed. With v =
        // 1844674407370955161 a last digit 5 passes and gives UINT64_MAX; for 6 the bound drops to
        // 1844674407370955160 and the token is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

// As the value-tree reader reads a number that is no 64-bit integer: the C library's strtod with the
// locale's decimal point; false when not finite.
bool floating(const NumberToken& t, double& out) {
    // strtod needs a terminated string, while the token is a slice of the source; the copy also
    // lets the decimal point be replaced.
    std::string text(t.begin, t.end);
    const char point = *std::localeconv()->decimal_point;
    for (char& c : text)
        if (c == '.') c = point;
    char* stop = nullptr;
    double d = std::strtod(text.c_str(), &stop);
    // A stop before the end means that strtod did not take the whole token. "1e400" overflows to
    // infinity and is refused too.
    if (stop != text.c_str() + text.size() || !std::isfinite(d)) return false;
    out = d;
    return true;
}

}  // namespace

namespace detail {

const char* plain_run(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
    // Signed, the bytes from 0x80 on count as below the space too.
    const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    // Loads a block only while 16 bytes remain, so nothing past `end` is read; the shorter rest
    // goes through the table loop below.
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i stop = _mm_or_si128(
            _mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        // Bit k of the mask belongs to byte k, so the lowest set bit is the first byte to stop at:
        // a quotation mark at offset 3 gives p + 3.
        if (const int mask = _mm_movemask_epi8(stop)) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#else
    // The same test on eight bytes in one integer: has_zero leaves a high bit set if some byte is
    // zero, and the XOR turns a wanted character into zero. A borrow may also mark a byte above a
    // real hit, so the word only tells whether to break; the byte loop then finds the exact place,
    // whatever the byte order.
    constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    auto has_zero = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
        if ((w & highs) | below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) break;
        p += 8;
    }
#endif
    while (p < end && kAsciiPlain[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

}  // namespace detail

// White space is consumed before the test, so false means that something other than white space
// follows.
bool Scanner::end() noexcept {
    ws();
    return p_ == end_;
}

// Looks at four bytes only: of "nullx" it takes "null" and leaves the "x" for the next call. On a
// mismatch nothing but white space is consumed.
bool Scanner::null() noexcept {
    ws();
    if (end_ - p_ < 4 || std::memcmp(p_, "null", 4) != 0) return false;
    p_ += 4;
    return true;
}

bool Scanner::next_is_null() noexcept {
    ws();
    return end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0;
}

bool Scanner::boolean(bool& out) noexcept {
    ws();
    if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
        p_ += 4;
        out = true;
        return true;
    }
    if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
        p_ += 5;
        out = false;
        return true;
    }
    return false;
}

// The characters of a string after its opening quotation mark, through the closing one; appended to
// `out` unless it is null.
bool Scanner::string_body(std::string* out) {
    // Each round copies one plain run and then deals with the single byte that ended it: the
    // closing quotation mark, a UTF-8 sequence, an escape or a fault. On failure `out` keeps what
    // was appended so far.
    for (;;) {
        const char* run = p_;
        p_ = detail::plain_run(p_, end_);
        if (out) out->append(run, static_cast<std::size_t>(p_ - run));
        // The input ended before the closing quotation mark.
        if (p_ == end_) return false;
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            ++p_;
            return true;
        }
        if (c >= 0x80) {
            std::size_t len = utf8_length(p_, end_);
            if (!len) return false;
            if (out) out->append(p_, len);
            p_ += len;
            continue;
        }
        if (c != '\\') return false;  // a control character
        if (end_ - p_ < 2) return false;
        char e = p_[1];
        p_ += 2;
        char simple = 0;
        switch (e) {
            case '"':
                simple = '"';
                break;
            case '\\':
                simple = '\\';
                break;
            case '/':
                simple = '/';
                break;
            case 'b':
                simple = '\b';
                break;
            case 'f':
                simple = '\f';
                break;
            case 'n':
                simple = '\n';
                break;
            case 'r':
                simple = '\r';
                break;
            case 't':
                simple = '\t';
                break;
            case 'u': {
                unsigned cp;
                if (!hex4(p_, end_, cp)) return false;
                p_ += 4;
                // A low surrogate may only come second in a pair, where the branch below consumes
                // it.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    unsigned lo;
                    // The length is checked first, since the tests after it read up to six bytes;
                    // `lo` is compared only once hex4 has set it.
                    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u' || !hex4(p_ + 2, end_, lo) ||
                        lo < 0xDC00 || lo > 0xDFFF)
                        return false;
                    p_ += 6;
                    // Each half carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D << 10)
                    // + 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                if (out) put_utf8(*out, cp);
                // Goes on with the outer loop, past the push_back that serves the one-character
                // escapes.
                continue;
            }
            default:
                return false;
        }
        if (out) out->push_back(simple);
    }
}

bool Scanner::string(std::string& out) {
    ws();
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    // string_body appends, so old contents must go first. After a failure `out` may hold part of
    // the string.
    out.clear();
    return string_body(&out);
}

// Reads a key and its colon. A key of plain ASCII is returned as a view into the source without a
// copy; one with escapes or other UTF-8 is decoded into `key_`, and its view lasts only until the
// next such key is read.
bool Scanner::key(std::string_view& out) {
    ws();
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    p_ = detail::plain_run(p_, end_);
    if (p_ < end_ && *p_ == '"') {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
    } else {
        // Starts over from the first character, because string_body copies the plain run itself.
        p_ = start;
        key_.clear();
        if (!string_body(&key_)) return false;
        out = key_;
    }
    ws();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
}

bool Scanner::u64(std::uint64_t& out) noexcept {
    ws();
    NumberToken t;
    std::uint64_t v;
    // scan_number has already moved past a well-formed number when its kind or range is refused,
    // so a caller cannot read the same token again as another type. "-0", "1.0" and "1e2" are all
    // refused here; `out` is set only on success.
    if (!scan_number(p_, end_, t) || t.negative || !t.integral || !magnitude(t, v)) return false;
    out = v;
    return true;
}

bool Scanner::i64(std::int64_t& out) noexcept {
    ws();
    NumberToken t;
    std::uint64_t m;
    if (!scan_number(p_, end_, t) || !t.integral || !magnitude(t, m)) return false;
    if (!t.negative) {
        if (m > static_cast<std::uint64_t>(INT64_MAX)) return false;
        out = static_cast<std::int64_t>(m);
    } else {
        if (m > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
        // The magnitude of INT64_MIN, 9223372036854775808, does not fit int64_t, so one is taken
        // off before the cast and again after negating. Zero ("-0") is handled apart, since m - 1
        // would wrap.
        out = m == 0 ? 0 : -static_cast<std::int64_t>(m - 1) - 1;
    }
    return true;
}

// A number as the value-tree reader builds it: an unsigned integer, a negative one within 64 bits, else
// a floating-point number that keeps its text.
bool Scanner::number(Value* out) {
    NumberToken t;
    if (!scan_number(p_, end_, t)) return false;
    std::uint64_t m = 0;
    if (t.integral && magnitude(t, m)) {
        if (!t.negative) {
            if (out) *out = Value(Number::of_unsigned(m));
            return true;
        }
        // A negative integer below INT64_MIN falls through and becomes a floating-point number, as
        // does an integral token above UINT64_MAX.
        if (m <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
            if (out) *out = Value(Number::of_signed(m == 0 ? 0 : -static_cast<std::int64_t>(m - 1) - 1));
            return true;
        }
    }
    double d;
    // Converted even when no value is wanted, so that skip refuses "1e400" just as value does.
    if (!floating(t, d)) return false;
    if (out) {
        Number n = Number::of_double(d);
        n.text.assign(t.begin, t.end);
        *out = Value(std::move(n));
    }
    return true;
}

// Picks the reader by the first byte and recurses through the callbacks for arrays and objects.
// Containers are built in locals and moved to `out` only when complete.
bool Scanner::value(Value& out) {
    ws();
    if (p_ == end_) return false;
    switch (*p_) {
        case 'n':
            out = Value();
            return null();
        case 't':
        case 'f': {
            bool b;
            if (!boolean(b)) return false;
            out = Value(b);
            return true;
        }
        case '"': {
            std::string s;
            if (!string(s)) return false;
            out = Value(std::move(s));
            return true;
        }
        case '[': {
            Value::Array a;
            if (!array([&] {
                    // The element is added first and then read in place. The reference stays good
                    // during the recursion, because nested arrays fill vectors of their own.
                    a.emplace_back();
                    return value(a.back());
                }))
                return false;
            out = Value(std::move(a));
            return true;
        }
        case '{': {
            Value::Object o;
            if (!object([&](std::string_view k) {
                    // The key must be copied before its value is read: the view may point into
                    // `key_`, which a key inside the value can overwrite. Duplicate keys are all
                    // kept, in source order.
                    o.push_back(Member{std::string(k), Value()});
                    return value(o.back().value);
                }))
                return false;
            out = Value(std::move(o));
            return true;
        }
        default:
            return number(&out);
    }
}

// Passes over one value under the same rules as value, but builds nothing: strings and numbers are
// still checked in full, so malformed input fails even in a part the caller ignores.
bool Scanner::skip() {
    ws();
    if (p_ == end_) return false;
    switch (*p_) {
        case 'n':
            return null();
        case 't':
        case 'f': {
            bool b;
            return boolean(b);
        }
        case '"':
            // string_body starts after the opening quotation mark, which string would otherwise
            // consume.
            ++p_;
            return string_body(nullptr);
        case '[':
            return array([&] { return skip(); });
        case '{':
            return object([&](std::string_view) { return skip(); });
        default:
            return number(nullptr);
    }
}

}  // namespace wexa_base::json
