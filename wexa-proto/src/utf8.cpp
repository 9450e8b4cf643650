/*
 * Decodes UTF-8 strictly and builds the text helpers on top of it. Filtering and trimming walk the
 * text through next, which advances even on bad bytes, so their loops always end. Lower-casing
 * takes a plain byte path for ASCII and goes to ICU for the rest, with an unchanged copy as the
 * result when ICU cannot be used.
 */
#include "wexa-proto/src/utf8.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <climits>
#include <cstdint>
#include <memory>

namespace wexa_proto::utf8 {

std::optional<char32_t> next(std::string_view s, std::size_t& i) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    // The caller must ensure i < s.size(); there is no check for the end of the text here.
    const std::uint8_t b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        // min is the smallest code point that needs this length; anything below it is an overlong
        // form.
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return std::nullopt;
    }
    // Written as a subtraction from the size, so that a sequence cut off by the end of the text is
    // caught before its missing bytes are read.
    if (s.size() - i < len) {
        ++i;
        return std::nullopt;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const std::uint8_t b = byte(i + k);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return std::nullopt;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
        // sign.
        cp = (cp << 6) | (b & 0x3F);
    }
    // C0 80, for example, decodes to 0, which is below 0x80, and is refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return std::nullopt;
    }
    i += len;
    return cp;
}

std::string lower(std::string_view s) {
    std::string out;
    lower_into(s, out);
    return out;
}

void lower_into(std::string_view s, std::string& out) {
    bool ascii = true;
    for (const char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    // This copy is also the result for the early returns below. The input must not be a view of
    // out, since out is overwritten while s is still being read.
    out.assign(s);
    if (ascii) {
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return;
    }
    // Keeps the sizes passed to ICU within int32_t; a longer text is returned without
    // lower-casing.
    if (s.size() > INT32_MAX / 4) return;
    // One case map per thread, so a search over many texts does not open one for each.
    UErrorCode status = U_ZERO_ERROR;
    thread_local const std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(
        ucasemap_open("", U_FOLD_CASE_DEFAULT, &status), &ucasemap_close);
    // The map is opened once per thread, so a failed open is not tried again on that thread.
    if (!map) return;
    // Lower-casing can lengthen a text (U+0130 becomes two characters); one retry with the size asked for.
    out.resize(s.size() + 16);
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                               s.data(), static_cast<int32_t>(s.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU reports the full length needed, which makes the second attempt large
            // enough.
            out.resize(static_cast<std::size_t>(n));
            continue;
        }
        if (U_FAILURE(status)) break;
        out.resize(static_cast<std::size_t>(n));
        return;
    }
    // The failed attempts may have left partial output in out, so the original text is put back.
    out.assign(s);
}

std::string printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        const auto cp = next(s, i);
        if (!cp || (!is_control(*cp) && !is_direction(*cp))) out.append(s.substr(at, i - at));
    }
    return out;
}

std::string_view trim(std::string_view s) noexcept {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t i = begin;
        const auto cp = next(s, i);
        if (!cp || !is_white_space(*cp)) break;
        begin = i;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        // Passes over continuation bytes but goes back at most four bytes, the longest sequence.
        while (start > begin && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80 && end - start < 4)
            --start;
        std::size_t i = start;
        const auto cp = next(s, i);
        // The decoded character must reach exactly to end. In a space followed by a stray 80, the
        // step back lands on the space, decoding stops one byte short, and both bytes are kept.
        if (!cp || i != end || !is_white_space(*cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace wexa_proto::utf8
