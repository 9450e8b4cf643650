/*
 * Checks the base64 and hex coders against fixed vectors, against texts that must be refused, and
 * against a slow encoder written out in the test. Base64 is held to one spelling per byte string,
 * so decoding refuses anything the encoder would not have written. Hex is looser and reads either
 * letter case.
 */
#include "wexa-base/src/encoding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using wexa_base::Bytes;
using wexa_base::to_bytes;

TEST(Encoding, Base64Vectors) {
    // RFC 4648 test vectors.
    const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                           {"f", "Zg=="},
                                                           {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},
                                                           {"foob", "Zm9vYg=="},
                                                           {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"}};
    for (auto [plain, enc] : vectors) {
        EXPECT_EQ(wexa_base::b64(to_bytes(plain)), enc);
        auto back = wexa_base::unb64(enc);
        ASSERT_TRUE(back) << enc;
        EXPECT_EQ(*back, to_bytes(plain));
    }
    // The bits 111110 111111 1111, filled up with two zeros, are 62, 63 and 60: the two symbols
    // that the URL alphabet replaces, then "8".
    EXPECT_EQ(wexa_base::b64(Bytes{0xfb, 0xff}), "+/8=");
}

TEST(Encoding, Base64RefusesNonCanonicalText) {
    // Besides wrong padding and foreign characters, leftover bits must be zero. In "Zh==" the h is
    // 33, or 100001, whose low four bits belong to no byte, so it is refused where "Zg==" is read.
    for (const char* bad : {"Zg", "Zg=", "Zg===", "Zm9v====", "Zh==", "Zm9=", "Zm9v!A==", "Z===", "====",
                            "Zm-v", "Zm_v", " Zm9v", "Zm9v\n", "Z=g="}) {
        EXPECT_FALSE(wexa_base::unb64(bad)) << bad;
    }
}

// Every length, against the bit-by-bit definition, and a bad byte found wherever it stands.
TEST(Encoding, Base64RoundTripsEveryTailAndFindsABadByteAnywhere) {
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 rng(7);
    for (std::size_t n = 0; n < 200; ++n) {
        Bytes plain(n);
        for (auto& b : plain) b = static_cast<std::uint8_t>(rng());
        std::string want;
        // Takes six bits at a time, highest first, and counts bits past the end as zero. One byte
        // gives groups at bits 0 and 6, so two characters and then two "=".
        for (std::size_t bit = 0; bit < n * 8; bit += 6) {
            unsigned v = 0;
            for (std::size_t k = bit; k < bit + 6; ++k)
                v = v << 1 | (k < n * 8 ? (plain[k / 8] >> (7 - k % 8)) & 1u : 0u);
            want.push_back(kAlphabet[v]);
        }
        while (want.size() % 4) want.push_back('=');
        const std::string enc = wexa_base::b64(plain);
        ASSERT_EQ(enc, want) << n;
        auto back = wexa_base::unb64(enc);
        ASSERT_TRUE(back) << n;
        EXPECT_EQ(*back, plain) << n;
        const std::size_t data_chars =
            enc.size() - static_cast<std::size_t>(std::count(enc.begin(), enc.end(), '='));
        // Spoils one data character at a time, with NUL at even places and "-" at odd ones.
        // Neither is in the alphabet, so a decoder that checks only part of the text is caught.
        for (std::size_t at = 0; at < data_chars; ++at) {
            std::string bad = enc;
            bad[at] = at % 2 ? '-' : '\0';
            EXPECT_FALSE(wexa_base::unb64(bad)) << n << " " << at;
        }
    }
}

TEST(Encoding, Hex) {
    EXPECT_EQ(wexa_base::hex(Bytes{0x00, 0xab, 0xff}), "00abff");
    EXPECT_EQ(*wexa_base::unhex("00abFF"), (Bytes{0x00, 0xab, 0xff}));
    // An odd number of digits is refused, as is a character that is no hex digit.
    EXPECT_FALSE(wexa_base::unhex("abc"));
    EXPECT_FALSE(wexa_base::unhex("zz"));
}
