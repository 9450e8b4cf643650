// Ed25519 verification against OpenSSL alone. The first byte picks how key, message and signature are
// made: raw bytes, or a signature from a seed (plain or holding only through a torsion part) that is then
// bent in one chosen way, so most inputs sit next to a valid signature. Traps when verify() and OpenSSL
// differ, when the fast path accepts what OpenSSL refuses, or when it refuses a valid signature whose
// encodings are canonical (an arithmetic slip that happens to be covered by the fallback), or when a key
// checked without its tables and with them gets different answers.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <sodium.h>

#include "wexa-crypto/src/ed25519.hpp"
#include "wexa-crypto/src/verifier_cache.hpp"
#include "wexa-crypto/tests/ed25519_cases.hpp"

namespace ed25519 = wexa_crypto::ed25519;
namespace ed = wexa_crypto::test::ed;
using wexa_base::ByteView;

namespace {

void check(ByteView pub, ByteView msg, ByteView sig) {
    const bool ref = ed::openssl_verify(pub, msg, sig);
    // Checked without the key's tables, then with them.
    ed25519::detail::clear_verifier_cache();
    const bool fast = ed25519::detail::fast_verify(pub, msg, sig);
    ed25519::detail::settle_verifier_cache();
    if (ed25519::detail::fast_verify(pub, msg, sig) != fast) __builtin_trap();
    if (ed25519::verify(pub, msg, sig) != ref) __builtin_trap();
    if (fast && !ref) __builtin_trap();
    if (ref && !fast && pub.size() == 32 && ed::canonical_point(pub.data())) __builtin_trap();
}

enum Mode : std::uint8_t {
    kRaw,
    kValid,
    kFlipBit,     // one bit of R, S, key or message
    kUnreducedS,  // S + kL, or S with high bits set
    kOddR,        // R from the list of odd points
    kOddKey,      // key from the list of odd points
    kOddBoth,     // key and R from the list, small S
    kTorsion,     // mixed- or small-order key, valid; then maybe one bit flipped
    kChosenS,     // small-order key, S taken from the input (reduced), valid; then maybe one bit flipped
    kModes,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const ByteView in(data, size);
    const auto mode = static_cast<Mode>(data[0] % kModes);
    const unsigned arg = data[1] | unsigned{data[2]} << 8;
    if (mode == kRaw) {
        // Lengths come from the input too, so wrong sizes are covered.
        const ByteView rest = in.subspan(3);
        const std::size_t pub_len = std::min<std::size_t>(rest.size(), arg % 2 ? 32 : (arg >> 1) % 40);
        const std::size_t sig_len =
            std::min<std::size_t>(rest.size() - pub_len, arg % 4 < 2 ? 64 : (arg >> 2) % 70);
        check(rest.first(pub_len), rest.subspan(pub_len + sig_len), rest.subspan(pub_len, sig_len));
        return 0;
    }
    std::array<std::uint8_t, 32> seed{};
    const ByteView rest = in.subspan(3);
    const std::size_t seed_len = std::min<std::size_t>(rest.size(), seed.size());
    std::copy_n(rest.begin(), seed_len, seed.begin());
    const ByteView given_msg = rest.subspan(seed_len);

    ed::Signed s{};
    if (mode == kTorsion) {
        s = ed::torsion_signature(seed, given_msg, arg % 8, (arg >> 3) % 4 == 0);
    } else if (mode == kChosenS) {
        // S with long runs of ones or zeros reaches the carries of the digit recoding.
        std::array<std::uint8_t, 64> wide{};
        std::copy(seed.begin(), seed.end(), wide.begin());
        ed::Scalar scalar;
        crypto_core_ed25519_scalar_reduce(scalar.data(), wide.data());
        s = ed::torsion_signature(seed, given_msg, arg % 8, true, &scalar);
    } else {
        s.pub = ed25519::from_seed(seed)->pub;
        s.msg.assign(given_msg.begin(), given_msg.end());
        s.sig = *ed25519::sign(seed, s.msg);
    }
    auto& msg = s.msg;
    const auto& odd = ed::odd_points();
    switch (mode) {
        case kFlipBit: {
            const std::size_t bits = (64 + 32 + msg.size()) * 8;
            const std::size_t bit = arg % bits;
            const std::size_t byte = bit / 8;
            const auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
            if (byte < 64)
                s.sig[byte] ^= mask;
            else if (byte < 96)
                s.pub[byte - 64] ^= mask;
            else
                msg[byte - 96] ^= mask;
            break;
        }
        case kUnreducedS:
            if (arg % 2 == 0)
                ed::add_order(s.sig.data() + 32, 1 + (arg >> 1) % 7);
            else
                s.sig[63] |= static_cast<std::uint8_t>((arg >> 1) << 5);
            break;
        case kOddR:
            std::copy(odd[arg % odd.size()].begin(), odd[arg % odd.size()].end(), s.sig.begin());
            break;
        case kOddKey:
            s.pub = odd[arg % odd.size()];
            break;
        case kOddBoth:
            s.pub = odd[arg % odd.size()];
            std::copy(odd[(arg >> 6) % odd.size()].begin(), odd[(arg >> 6) % odd.size()].end(),
                      s.sig.begin());
            std::fill(s.sig.begin() + 32, s.sig.end(), 0);
            s.sig[32] = static_cast<std::uint8_t>(arg >> 12);
            break;
        case kTorsion:
        case kChosenS:
            if ((arg >> 5) % 2 != 0)
                s.sig[(arg >> 6) % 64] ^= static_cast<std::uint8_t>(1u << (arg >> 12) % 8);
            break;
        default:
            break;
    }
    check(s.pub, msg, s.sig);
    return 0;
}
