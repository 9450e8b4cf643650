/*
 * Writes the storage map as one flat byte string and reads it back. Encoding walks the map once to
 * check lengths and add up the size, then again to write. Decoding first collects views into the
 * snapshot, checking each length against the bytes left, and copies them into a map only after all
 * counted entries were read.
 */
#include "wexa-core/src/snapshot.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace wexa_core {
namespace {

// 8 bytes of magic and 8 of entry count.
constexpr std::size_t kHeaderSize = 16;
// Whatever count a damaged snapshot claims, no more room than this is reserved up front.
constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 20;

Error corrupt() {
    return Error::Encoding{"corrupt MLS state"};
}

// The caller must have checked that `width` bytes exist from `at` on. The four bytes 00 00 01 02
// read as 258.
std::uint64_t read_be(wexa_base::ByteView b, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | b[at + i];
    return v;
}

}  // namespace

Result<wexa_base::Bytes> encode_state(const StorageMap& entries) {
    std::size_t total = kHeaderSize;
    for (const auto& [k, v] : entries) {
        constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
        if (k.size() > kMax || v.size() > kMax)
            return wexa_base::fail(Error::Encoding{"storage entry too long"});
        // Two 4-byte lengths plus the data: a 3-byte key with a 5-byte value adds 16.
        total += 8 + k.size() + v.size();
    }
    wexa_base::Bytes out;
    out.reserve(total);
    wexa_base::append(out, kSnapshotMagic);
    wexa_base::put_u64be(out, entries.size());
    // std::map orders vectors of unsigned bytes lexicographically, a prefix before its extensions.
    for (const auto& [k, v] : entries) {
        wexa_base::put_u32be(out, static_cast<std::uint32_t>(k.size()));
        wexa_base::append(out, k);
        wexa_base::put_u32be(out, static_cast<std::uint32_t>(v.size()));
        wexa_base::append(out, v);
    }
    return out;
}

Result<StorageMap> decode_state(wexa_base::ByteView snapshot) {
    if (snapshot.size() < kHeaderSize || wexa_base::as_text(snapshot.first(8)) != kSnapshotMagic) {
        return wexa_base::fail(corrupt());
    }
    const std::uint64_t count = read_be(snapshot, 8, 8);
    std::vector<std::pair<wexa_base::ByteView, wexa_base::ByteView>> parsed;
    parsed.reserve(static_cast<std::size_t>(std::min(count, kMaxReserve)));
    std::size_t pos = kHeaderSize;
    auto field = [&](wexa_base::ByteView& out) {
        // pos never passes the end of the snapshot, so this difference cannot wrap below zero.
        if (snapshot.size() - pos < 4) return false;
        const std::size_t len = static_cast<std::size_t>(read_be(snapshot, pos, 4));
        pos += 4;
        if (snapshot.size() - pos < len) return false;
        out = snapshot.subspan(pos, len);
        pos += len;
        return true;
    };
    // An entry takes at least 8 bytes, so a count too big for the input ends in an error as soon
    // as the bytes run out.
    for (std::uint64_t i = 0; i < count; ++i) {
        wexa_base::ByteView key;
        wexa_base::ByteView value;
        if (!field(key) || !field(value)) return wexa_base::fail(corrupt());
        parsed.emplace_back(key, value);
    }
    StorageMap out;
    for (const auto& [k, v] : parsed) {
        out.insert_or_assign(wexa_base::Bytes(k.begin(), k.end()), wexa_base::Bytes(v.begin(), v.end()));
    }
    return out;
}

}  // namespace wexa_core
