// Shared test fixtures: a home key that signs attestations, and RFC 6962 section 2.1 transcribed as it is
// written (MTH, PATH, PROOF) to build trees and proofs the checks are measured against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "wexa-crypto/src/ed25519.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-kt/src/log.hpp"
#include "wexa-proto/src/attestation.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_kt::test {

// Built once and shared by reference. The fixed seed gives the same key, and so the same
// signatures and leaf hashes, on each run.
inline const wexa_crypto::ed25519::KeyPair& home_pair() {
    static const auto pair = wexa_crypto::ed25519::from_seed(wexa_base::Bytes(32, 0x07)).value();
    return pair;
}
// Lists the public half of home_pair under the one id "k1"; an attestation with another kid meets
// an unknown key.
inline wexa_proto::HomeKeys home_keys(std::string home = "acme.org") {
    return {std::move(home), {{"k1", wexa_proto::b64(home_pair().pub)}}};
}
inline std::string auth_key(std::uint8_t seed) {
    const auto pair = wexa_crypto::ed25519::from_seed(wexa_base::Bytes(32, seed)).value();
    return wexa_proto::b64(pair.pub);
}
// Signs the text exactly as given, without parsing it, so a test can make a correctly signed body
// that is not JSON at all.
inline wexa_proto::SignedAttestation sign_body(std::string body, std::string kid = "k1",
                                               const wexa_crypto::ed25519::KeyPair& key = home_pair()) {
    // Must come before the return, which moves the body away.
    const auto sig = wexa_crypto::ed25519::sign(key.seed, wexa_proto::attestation_signed_bytes(body)).value();
    return {std::move(body), std::move(kid), wexa_proto::b64(sig)};
}
// A valid attestation by default, with a lifetime of 3600 between issued and expires. Tests change
// a field and then call sign().
struct Att {
    std::string user = "ann";
    std::string home = "acme.org";
    std::string device = "laptop";
    std::string auth = auth_key(9);
    std::uint64_t issued = 1'700'000'000;
    std::uint64_t expires = 1'700'003'600;
    std::string kid = "k1";

    wexa_proto::SignedAttestation sign() const {
        // The fields go into the JSON unescaped, so a value with a quote or a backslash would
        // break the body.
        return sign_body(
            fmt::format(R"({{"v":1,"home":"{}","user":"{}","user_id":1,"device":"{}","auth_key":"{}",)"
                        R"("mls_key":"{}","issued":{},"expires":{}}})",
                        home, user, device, auth, wexa_proto::b64(wexa_base::Bytes(32, 5)), issued, expires),
            kid);
    }
};

namespace rfc {

using Hashes = std::vector<Hash>;

// The largest power of two strictly below n, for n of at least 2: 5 gives 4, and 8 also gives 4,
// not 8.
inline std::uint64_t split(std::uint64_t n) {
    std::uint64_t k = 1;
    while (k * 2 < n) k *= 2;
    return k;
}
// MTH(D[n]) over precomputed leaf hashes: D[start, end); the empty tree hashes the empty string.
inline Hash mth(const Hashes& d, std::uint64_t start, std::uint64_t end) {
    const std::uint64_t n = end - start;
    if (n == 0) return wexa_crypto::sha256({});
    if (n == 1) return d[start];
    const std::uint64_t k = split(n);
    return node_hash(mth(d, start, start + k), mth(d, start + k, end));
}
// PATH(m, D[n]).
inline Hashes path(const Hashes& d, std::uint64_t m, std::uint64_t start, std::uint64_t end) {
    const std::uint64_t n = end - start;
    // A single leaf is its own root and needs no siblings; this ends the recursion.
    if (n == 1) return {};
    const std::uint64_t k = split(n);
    Hashes out;
    // The sibling subtree is added after the recursion, so the path runs from the leaf up, the
    // order inclusion_holds reads. For leaf 4 of 5, the right part is a lone leaf and the path is
    // just the hash over leaves 0 to 3.
    if (m < k) {
        out = path(d, m, start, start + k);
        out.push_back(mth(d, start + k, end));
    } else {
        out = path(d, m - k, start + k, end);
        out.push_back(mth(d, start, start + k));
    }
    return out;
}
// SUBPROOF(m, D[n], b).
inline Hashes subproof(const Hashes& d, std::uint64_t m, std::uint64_t start, std::uint64_t end, bool b) {
    const std::uint64_t n = end - start;
    // While b is true this subtree is the whole old tree, whose root the checker already has, so
    // no node is sent. From 4 to 8 leaves the proof is therefore one node, the hash over leaves 4
    // to 7.
    if (m == n) return b ? Hashes{} : Hashes{mth(d, start, end)};
    const std::uint64_t k = split(n);
    Hashes out;
    if (m <= k) {
        out = subproof(d, m, start, start + k, b);
        out.push_back(mth(d, start + k, end));
    } else {
        // Once the split goes right, the old part is no longer the whole old tree, so its hash
        // must be sent. From 6 to 8 leaves the proof holds the hashes over leaves 4 to 5, 6 to 7
        // and 0 to 3.
        out = subproof(d, m - k, start + k, end, false);
        out.push_back(mth(d, start, start + k));
    }
    return out;
}
// PROOF(m, D[n]) for 0 < m < n.
inline Hashes proof(const Hashes& d, std::uint64_t m, std::uint64_t n) {
    return subproof(d, m, 0, n, true);
}
// Joins the hashes without separators, the layout that the proof decoder cuts back into pieces of
// 32 bytes. An empty list gives an empty text.
inline std::string b64(const Hashes& hs) {
    wexa_base::Bytes out;
    for (const auto& h : hs) wexa_base::append(out, h);
    return wexa_proto::b64(out);
}

}  // namespace rfc

}  // namespace wexa_kt::test
