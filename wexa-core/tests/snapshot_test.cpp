/*
 * Pins down the byte format that encode_state writes and decode_state reads: an 8-byte magic, a
 * 64-bit big-endian count, then each key and value behind its own 32-bit length. Expected and
 * damaged inputs are assembled by the small builders here, not by encode_state, so a mistake
 * shared by encoder and decoder still shows.
 */
#include "wexa-core/src/snapshot.hpp"

#include <gtest/gtest.h>

namespace wexa_core {
namespace {

using wexa_base::Bytes;

Bytes entry(std::string_view k, std::string_view v) {
    Bytes out;
    wexa_base::put_u32be(out, static_cast<std::uint32_t>(k.size()));
    wexa_base::append(out, k);
    wexa_base::put_u32be(out, static_cast<std::uint32_t>(v.size()));
    wexa_base::append(out, v);
    return out;
}

// The count is passed separately from the entries so that a test can make the two disagree.
Bytes snapshot(std::uint64_t count, std::initializer_list<Bytes> entries) {
    Bytes out = wexa_base::to_bytes("WEXAMLS1");
    wexa_base::put_u64be(out, count);
    for (const auto& e : entries) wexa_base::append(out, e);
    return out;
}

Bytes b(std::string_view s) {
    return wexa_base::to_bytes(s);
}

TEST(Snapshot, EmptyStorageIsMagicAndZeroCount) {
    auto out = encode_state({});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, Bytes({'W', 'E', 'X', 'A', 'M', 'L', 'S', '1', 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Snapshot, EntriesAreSortedByteWiseWithPrefixesFirst) {
    // The 0xFF key comes last only if bytes compare as unsigned; as a signed char it would sort
    // before "a".
    const StorageMap map{{b("b"), b("2")}, {b("ab"), b("")}, {b("a"), b("1")}, {Bytes{0xFF}, b("x")}};
    auto out = encode_state(map);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, snapshot(4, {entry("a", "1"), entry("ab", ""), entry("b", "2"), entry("\xff", "x")}));
    auto back = decode_state(*out);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, map);
}

TEST(Snapshot, DecodeEdgeCases) {
    struct Case {
        const char* name;
        Bytes input;
        std::optional<StorageMap> result;  // nullopt: corrupt
    };
    const Bytes header = snapshot(0, {});
    Bytes wrong_magic = header;
    wrong_magic[7] = '2';
    Bytes overrun_key = snapshot(1, {});
    // Promises 5 key bytes where only 3 follow.
    wexa_base::put_u32be(overrun_key, 5);
    wexa_base::append(overrun_key, "abc");
    Bytes short_length = snapshot(1, {});
    // Three of the four bytes of a length field, so the decoder runs out inside the length itself.
    short_length.insert(short_length.end(), {0, 0, 1});
    Bytes half_entry = snapshot(1, {});
    wexa_base::append(half_entry, entry("k", "v"));
    // Drops the single byte of the value while its length field still says 1.
    half_entry.resize(half_entry.size() - 1);
    // The count decides how much is read: too high is corrupt, while bytes beyond the counted
    // entries are ignored.
    const Case cases[] = {
        {"empty", {}, std::nullopt},
        {"fifteen bytes", Bytes(header.begin(), header.end() - 1), std::nullopt},
        {"wrong magic", wrong_magic, std::nullopt},
        {"count above entries", snapshot(2, {entry("k", "v")}), std::nullopt},
        {"huge count", snapshot(~std::uint64_t{0}, {entry("k", "v")}), std::nullopt},
        {"key runs past the end", overrun_key, std::nullopt},
        {"length field cut short", short_length, std::nullopt},
        {"value cut short", half_entry, std::nullopt},
        {"count below entries", snapshot(1, {entry("k", "v"), entry("l", "w")}),
         StorageMap{{b("k"), b("v")}}},
        {"trailing bytes ignored",
         [] {
             Bytes s = snapshot(0, {});
             s.push_back(0x42);
             return s;
         }(),
         StorageMap{}},
        {"duplicate key keeps the later value", snapshot(2, {entry("k", "old"), entry("k", "new")}),
         StorageMap{{b("k"), b("new")}}},
    };
    for (const auto& c : cases) {
        auto r = decode_state(c.input);
        if (!c.result) {
            // ASSERT rather than EXPECT, since error() is read next and needs a failed result.
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().to_string(), "encoding: corrupt MLS state") << c.name;
        } else {
            ASSERT_TRUE(r.ok()) << c.name;
            EXPECT_EQ(*r, *c.result) << c.name;
        }
    }
}

}  // namespace
}  // namespace wexa_core
