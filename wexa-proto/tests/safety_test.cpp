/*
 * Pins the safety number computed for two accounts, with its digest and word form, against fixed
 * values. A number is two 35-character halves joined by a space, one per party, and each half
 * depends only on that party's account and keys. The tests therefore compare halves separately to
 * show which party a change touches, and swap arguments to show that account bytes decide the
 * order.
 */
#include "wexa-proto/src/safety.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "wexa-proto/src/wordlist.hpp"

namespace wexa_proto {
namespace {

const std::vector<wexa_base::Bytes> kAnnKeys = {wexa_base::Bytes(32, 0x02), wexa_base::Bytes(32, 0x01)};
const std::vector<wexa_base::Bytes> kBobKeys = {wexa_base::Bytes(32, 0x03)};
// Six groups of five digits and five spaces make 35 characters. The first group is the digest's
// first five bytes as a big-endian number modulo 100000: 0x462b0c0336 is 301369918262, which
// leaves 18262.
constexpr std::string_view kAnnHalf = "18262 99498 79953 66388 32632 22814";
constexpr std::string_view kBobHalf = "62539 68088 86089 21550 19355 11019";
constexpr std::string_view kAnnNoKeysHalf = "00187 91631 09302 71493 50921 08332";

// The view points into the caller's string, so number must outlive it. Position 35 is the space
// between the halves, hence the second half starts at 36.
std::string_view first_half(const std::string& number) {
    return std::string_view(number).substr(0, 35);
}
std::string_view second_half(const std::string& number) {
    return std::string_view(number).substr(36);
}

TEST(SafetyTest, WorkedExampleInBothOrders) {
    const SafetyParty ann{"ann", kAnnKeys};
    const SafetyParty bob{"bob", kBobKeys};
    const auto digest = safety_digest("ann", kAnnKeys);
    EXPECT_EQ((std::vector<std::uint8_t>(digest.begin(), digest.begin() + 5)),
              (std::vector<std::uint8_t>{0x46, 0x2b, 0x0c, 0x03, 0x36}));

    const std::string expected = "18262 99498 79953 66388 32632 22814 62539 68088 86089 21550 19355 11019";
    EXPECT_EQ(safety_number(ann, bob), expected);
    EXPECT_EQ(safety_number(bob, ann), expected);

    const std::array<std::uint16_t, 18> indices = {786,  1087, 1165, 1016, 593,  1369, 152,  959,  1649,
                                                   1319, 1886, 1775, 1469, 1671, 859,  1338, 1862, 760};
    EXPECT_EQ(safety_word_indices(ann, bob), indices);
    EXPECT_EQ(safety_word_indices(bob, ann), indices);

    std::string words;
    // Indices count from zero, so 786 gives girl. The separator is empty only while words is still
    // empty, which avoids a leading space.
    for (auto i : indices) words += std::string(words.empty() ? "" : " ") + std::string(bip39_english()[i]);
    EXPECT_EQ(
        words,
        "girl margin museum lecture enforce private basic jewel soda pilot type target response special "
        "hidden point trip gallery");
}

TEST(SafetyTest, KeyListIsASortedMultiset) {
    const SafetyParty bob{"bob", kBobKeys};
    const std::vector<wexa_base::Bytes> reversed = {kAnnKeys[1], kAnnKeys[0]};
    EXPECT_EQ(safety_digest("ann", reversed), safety_digest("ann", kAnnKeys));

    // One added, one repeated and one shortened key; the repeated one shows that duplicates are
    // hashed, not collapsed.
    const std::vector<std::vector<wexa_base::Bytes>> changed = {
        {kAnnKeys[0], kAnnKeys[1], wexa_base::Bytes(32, 0x04)},
        {kAnnKeys[0], kAnnKeys[1], kAnnKeys[1]},
        {kAnnKeys[0], wexa_base::Bytes(31, 0x01)},  // a prefix sorts first but is still a different key
    };
    for (const auto& keys : changed) {
        const auto number = safety_number({"ann", keys}, bob);
        EXPECT_NE(first_half(number), kAnnHalf);
        EXPECT_EQ(second_half(number), kBobHalf);
    }

    // An empty list covers the label and the account alone; small groups keep their leading zeros.
    const auto number = safety_number({"bob", kBobKeys}, {"ann", {}});
    EXPECT_EQ(first_half(number), kAnnNoKeysHalf);
    EXPECT_EQ(second_half(number), kBobHalf);
    EXPECT_EQ(number.size(), 71u);
}

TEST(SafetyTest, PartiesAreOrderedByAccountBytes) {
    const std::string number = safety_number({"ann", {}}, {"Ann", {}});
    EXPECT_EQ(second_half(number), kAnnNoKeysHalf);  // "A" sorts before "a"
    EXPECT_EQ(number, safety_number({"Ann", {}}, {"ann", {}}));

    // With equal accounts the first argument comes first.
    const auto same = safety_number({"ann", {}}, {"ann", kAnnKeys});
    EXPECT_EQ(first_half(same), kAnnNoKeysHalf);
    EXPECT_EQ(second_half(same), kAnnHalf);
}

TEST(SafetyTest, WordListIsThePublishedOne) {
    const auto words = bip39_english();
    EXPECT_EQ(words.front(), "abandon");
    EXPECT_EQ(words[1], "ability");
    EXPECT_EQ(words.back(), "zoo");
    // Strictly increasing order also rules out duplicate words.
    for (std::size_t i = 1; i < words.size(); ++i) EXPECT_LT(words[i - 1], words[i]);
}

}  // namespace
}  // namespace wexa_proto
