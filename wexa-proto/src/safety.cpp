/*
 * Derives one slow, iterated SHA-512 digest per party and renders the ordered pair as digits or as
 * word indices. Both renderings start from ordered_digests, so swapping the arguments does not
 * change the result when the accounts differ. They read separate parts of each digest: the digits
 * use bytes 0 to 29, the words 99 bits starting at byte 30.
 */
#include "wexa-proto/src/safety.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "wexa-crypto/src/hash.hpp"

namespace wexa_proto {
namespace {

bool bytes_less(wexa_base::ByteView a, wexa_base::ByteView b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// The party whose account sorts first (bytewise; ties keep the first argument) comes first.
std::pair<SafetyDigest, SafetyDigest> ordered_digests(const SafetyParty& a, const SafetyParty& b) {
    const bool a_first = !bytes_less(wexa_base::as_bytes(b.account), wexa_base::as_bytes(a.account));
    const SafetyParty& first = a_first ? a : b;
    const SafetyParty& second = a_first ? b : a;
    return {safety_digest(first.account, first.keys), safety_digest(second.account, second.keys)};
}

void append_groups(std::string& out, const SafetyDigest& d) {
    for (std::size_t g = 0; g < 6; ++g) {
        std::uint64_t v = 0;
        // Five bytes form a 40-bit big-endian number, of which the last five decimal digits are
        // kept: 00 00 01 86 A1 is 100001 and prints as "00001".
        for (std::size_t k = 0; k < 5; ++k) v = (v << 8) | d[5 * g + k];
        // Testing out rather than g also puts a space between the first party's groups and the
        // second's.
        if (!out.empty()) out.push_back(' ');
        fmt::format_to(std::back_inserter(out), "{:05}", v % 100000);
    }
}

// Nine 11-bit indices from bit 240 on, most significant bit first.
void append_indices(std::array<std::uint16_t, kSafetyWordCount>& out, std::size_t at, const SafetyDigest& d) {
    for (std::size_t a = 0; a < 9; ++a) {
        std::uint16_t v = 0;
        // For a = 0 this takes bits 240 to 250, which are byte 30 and the top three bits of byte
        // 31. Eleven bits keep each index within 0 to 2047.
        for (std::size_t bit = 240 + 11 * a; bit < 251 + 11 * a; ++bit) {
            v = static_cast<std::uint16_t>((v << 1) | ((d[bit / 8] >> (7 - bit % 8)) & 1));
        }
        out[at + a] = v;
    }
}

}  // namespace

SafetyDigest safety_digest(std::string_view account, std::span<const wexa_base::Bytes> keys) {
    std::vector<wexa_base::ByteView> sorted(keys.begin(), keys.end());
    // Sorting makes the digest independent of the order in which the keys were given. Only views
    // are moved, so the caller's keys stay as they are.
    std::stable_sort(sorted.begin(), sorted.end(), bytes_less);

    const auto acct = wexa_base::as_bytes(account);
    // The explicit length 15 keeps the closing zero byte in the label; without it the view would
    // end at that byte.
    static constexpr std::string_view kLabel{"WEXA-SAFETY-v1\0", 15};
    wexa_crypto::Sha512 h;
    h.update(wexa_base::as_bytes(kLabel)).update(acct);
    for (const auto& key : sorted) {
        wexa_base::Bytes len;
        wexa_base::put_u32be(len, static_cast<std::uint32_t>(key.size()));
        h.update(len).update(key);
    }
    SafetyDigest d = h.finish();
    // Every round hashes the previous digest followed by the account. Both sides need the same
    // round count, or their numbers differ.
    for (int i = 0; i < kSafetyIterations; ++i) d = h.update(d).update(acct).finish();
    return d;
}

std::string safety_number(const SafetyParty& a, const SafetyParty& b) {
    const auto [first, second] = ordered_digests(a, b);
    std::string out;
    out.reserve(71);
    append_groups(out, first);
    append_groups(out, second);
    return out;
}

std::array<std::uint16_t, kSafetyWordCount> safety_word_indices(const SafetyParty& a, const SafetyParty& b) {
    const auto [first, second] = ordered_digests(a, b);
    std::array<std::uint16_t, kSafetyWordCount> out{};
    append_indices(out, 0, first);
    append_indices(out, 9, second);
    return out;
}

}  // namespace wexa_proto
