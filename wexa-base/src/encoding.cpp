/*
 * Turns raw bytes into text and back, as base64 and as hex. The encoders have no failing path,
 * while the decoders check length and characters and return an error instead of partial bytes.
 * Base64 works on groups of three bytes and four characters, with a separate step for a short last
 * group. Its decoder uses a 256-entry table built at compile time from the alphabet the encoder
 * indexes, so the two directions stay in step.
 */
#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/ascii.hpp"

#include <array>

namespace wexa_base {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for the alphabet, kBad for every other byte: four looked-up values OR-ed together show any bad one.
constexpr std::uint8_t kBad = 0x80;
constexpr std::array<std::uint8_t, 256> decode_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& x : t) x = kBad;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}
constexpr auto kDecode = decode_table();

}  // namespace

// Written through a pointer into text sized up front: commits and blobs pass here by the megabyte.
std::string b64(ByteView data) {
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, and empty input
    // gives an empty string.
    std::string out((data.size() + 2) / 3 * 4, '\0');
    char* o = out.data();
    const std::uint8_t* in = data.data();
    const std::uint8_t* const whole_end = in + data.size() / 3 * 3;
    for (; in != whole_end; in += 3, o += 4) {
        const std::uint32_t n = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        o[0] = kAlphabet[(n >> 18) & 63];
        o[1] = kAlphabet[(n >> 12) & 63];
        o[2] = kAlphabet[(n >> 6) & 63];
        o[3] = kAlphabet[n & 63];
    }
    const std::size_t rest = data.size() % 3;
    if (rest) {
        std::uint32_t n = std::uint32_t{in[0]} << 16;
        if (rest == 2) n |= std::uint32_t{in[1]} << 8;
        o[0] = kAlphabet[(n >> 18) & 63];
        o[1] = kAlphabet[(n >> 12) & 63];
        o[2] = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        o[3] = '=';
    }
    return out;
}

// Canonical text only: padded to a multiple of 4, no other bytes, and no bits set past the last byte.
Result<Bytes> unb64(std::string_view text) {
    if (text.size() % 4) return fail(std::string("base64: length not a multiple of 4"));
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    // A padded last group is left out of the main loop: "QQ==" has pad 2, so whole is 0 and the
    // output is 1 byte.
    const std::size_t whole = text.size() / 4 - (pad ? 1 : 0);
    Bytes out(whole * 3 + (pad ? 3 - pad : 0));
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t* o = out.data();
    std::uint32_t seen = 0;
    for (std::size_t q = 0; q < whole; ++q, in += 4, o += 3) {
        const std::uint32_t a = kDecode[in[0]], b = kDecode[in[1]], c = kDecode[in[2]], d = kDecode[in[3]];
        seen |= a | b | c | d;
        const std::uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
        o[0] = static_cast<std::uint8_t>(n >> 16);
        o[1] = static_cast<std::uint8_t>(n >> 8);
        o[2] = static_cast<std::uint8_t>(n);
    }
    std::uint32_t left = 0;
    if (pad) {
        // With two pads the third character is '=', which decodes to kBad, so it must not be
        // looked up.
        const std::uint32_t a = kDecode[in[0]], b = kDecode[in[1]], c = pad == 1 ? kDecode[in[2]] : 0;
        seen |= a | b | c;
        const std::uint32_t n = (a << 18) | (b << 12) | (c << 6);
        o[0] = static_cast<std::uint8_t>(n >> 16);
        if (pad == 1) o[1] = static_cast<std::uint8_t>(n >> 8);
        // Bits that reach no output byte: "QQ==" gives n = 0x410000 and leaves 0, while "QR=="
        // gives 0x411000 and leaves 0x1000, so it is refused.
        left = pad == 1 ? n & 0xff : n & 0xffff;
    }
    // Checked once after all groups, so the loop needs no branch per character; until here `out`
    // may hold garbage.
    if (seen & kBad) return fail(std::string("base64: invalid character"));
    if (left != 0) return fail(std::string("base64: non-zero trailing bits"));
    return out;
}

std::string hex(ByteView data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (auto b : data) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

Result<Bytes> unhex(std::string_view text) {
    if (text.size() % 2) return fail(std::string("hex: odd length"));
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        // The even length checked above keeps i + 1 in range.
        int hi = ascii::hex_value(text[i]), lo = ascii::hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return fail(std::string("hex: invalid character"));
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

}  // namespace wexa_base
