#include "wexa-base/src/encoding.hpp"

#include <gtest/gtest.h>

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
    EXPECT_EQ(wexa_base::b64(Bytes{0xfb, 0xff}), "+/8=");
}

TEST(Encoding, Base64RefusesNonCanonicalText) {
    for (const char* bad : {"Zg", "Zg=", "Zg===", "Zm9v====", "Zh==", "Zm9=", "Zm9v!A==", "Z===", "====",
                            "Zm-v", "Zm_v", " Zm9v", "Zm9v\n", "Z=g="}) {
        EXPECT_FALSE(wexa_base::unb64(bad)) << bad;
    }
}

TEST(Encoding, Hex) {
    EXPECT_EQ(wexa_base::hex(Bytes{0x00, 0xab, 0xff}), "00abff");
    EXPECT_EQ(*wexa_base::unhex("00abFF"), (Bytes{0x00, 0xab, 0xff}));
    EXPECT_FALSE(wexa_base::unhex("abc"));
    EXPECT_FALSE(wexa_base::unhex("zz"));
}
