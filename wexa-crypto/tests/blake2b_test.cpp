#include "wexa-crypto/src/blake2b.hpp"

#include <gtest/gtest.h>

#include <string>

#include "wexa-crypto/tests/hex.hpp"

namespace wexa_crypto {
namespace {

using test::hex;
using wexa_base::as_bytes;

// RFC 7693 appendix A gives "abc"; the empty message is the unkeyed 64-byte hash of nothing.
TEST(Blake2b512, KnownAnswersOneShotAndStreaming) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"",
         "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903"
         "a"
         "685b1448b755d56f701afe9be2ce"},
        {"abc",
         "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d"
         "3"
         "8aa8dbf1925ab92386edd4009923"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(blake2b512(as_bytes(c.message))), c.digest) << c.message;
        Blake2b512 h;
        for (char ch : c.message) h.update(as_bytes(std::string(1, ch)));
        EXPECT_EQ(hex(h.finish()), c.digest) << c.message;
        // finish() resets, so the object hashes the next message from scratch.
        EXPECT_EQ(hex(h.update(as_bytes(c.message)).finish()), c.digest);
    }
}

}  // namespace
}  // namespace wexa_crypto
