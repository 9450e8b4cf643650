#include "wexa-crypto/src/ed25519.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <openssl/evp.h>
#include <sodium.h>

#include "wexa-crypto/src/random.hpp"
#include "wexa-crypto/src/sodium_init.hpp"
#include "wexa-crypto/src/verifier_cache.hpp"

namespace wexa_crypto::ed25519 {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};

// Deriving the public key costs a scalar multiplication, as much as the signature itself, and a
// device signs with the same few keys all the time. So the public keys of recently used seeds are
// kept, each under a keyed hash of its seed (the key is random for the process), never the seed.
class PublicKeyCache {
  public:
    PublicKey get(wexa_base::ByteView seed) {
        const Tag tag = tag_of(seed);
        for (const auto& e : entries_)
            if (e.used && sodium_memcmp(e.tag.data(), tag.data(), tag.size()) == 0) return e.pub;
        Entry& e = entries_[next_++ % entries_.size()];
        SecretBuffer expanded(crypto_sign_SECRETKEYBYTES);
        crypto_sign_seed_keypair(e.pub.data(), expanded.data(), seed.data());
        e.tag = tag;
        e.used = true;
        return e.pub;
    }

  private:
    using Tag = std::array<std::uint8_t, crypto_generichash_BYTES>;
    struct Entry {
        Tag tag{};
        PublicKey pub{};
        bool used = false;
    };

    static Tag tag_of(wexa_base::ByteView seed) {
        static const std::array<std::uint8_t, crypto_generichash_KEYBYTES> key = [] {
            std::array<std::uint8_t, crypto_generichash_KEYBYTES> k{};
            randombytes_buf(k.data(), k.size());
            return k;
        }();
        Tag t;
        crypto_generichash(t.data(), t.size(), seed.data(), seed.size(), key.data(), key.size());
        return t;
    }

    std::array<Entry, 8> entries_{};
    std::size_t next_ = 0;
};

// ---- fast verification ----
// Signatures are checked far more often than anything else here (every message read), so verification
// has its own variable-time arithmetic, which is fine for public inputs: both scalars are split in
// pieces of 64 bits, against tables of the base point, the public key and both times 2^64, 2^128 and
// 2^192, so the joint multiplication takes 64 doublings instead of 256; the key's tables are kept for the few
// keys in use. It only ever says yes when the RFC 8032 cofactorless equation holds; anything unusual
// (a key that does not decode, an unreduced S) is left to the full check.
namespace fast {

using u64 = std::uint64_t;
__extension__ typedef unsigned __int128 u128;
constexpr u64 kMask = (u64{1} << 51) - 1;

// A field element mod 2^255 - 19 in five limbs of 51 bits; limbs may run a little over after a carry.
struct Fe {
    u64 v[5];
};

Fe carry(Fe a) {
    for (int i = 0; i < 4; ++i) {
        a.v[i + 1] += a.v[i] >> 51;
        a.v[i] &= kMask;
    }
    const u64 c = a.v[4] >> 51;
    a.v[4] &= kMask;
    a.v[0] += c * 19;
    return a;
}

// Sums are left uncarried: limbs stay below 2^54 for the products and differences that take them.
Fe add(const Fe& a, const Fe& b) {
    Fe r;
    for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
    return r;
}

// a + 8p - b, so that no limb goes below zero for b below 2^54.
Fe sub(const Fe& a, const Fe& b) {
    constexpr u64 k0 = (u64{1} << 54) - 152;
    constexpr u64 k = (u64{1} << 54) - 8;
    Fe r;
    r.v[0] = a.v[0] + k0 - b.v[0];
    for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + k - b.v[i];
    return carry(r);
}

// The same left uncarried, for the point formulas: there both operands are products (limbs below
// 2^52) or their sums, and the result only goes into a product, which takes limbs up to 2^56.
Fe sub_uncarried(const Fe& a, const Fe& b) {
    constexpr u64 k0 = (u64{1} << 54) - 152;
    constexpr u64 k = (u64{1} << 54) - 8;
    Fe r;
    r.v[0] = a.v[0] + k0 - b.v[0];
    for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + k - b.v[i];
    return r;
}

// Five column sums below 2^119 reduced to limbs of 51 bits (the first one a little over).
Fe reduce(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
    Fe o;
    r1 += r0 >> 51;
    o.v[0] = static_cast<u64>(r0) & kMask;
    r2 += r1 >> 51;
    o.v[1] = static_cast<u64>(r1) & kMask;
    r3 += r2 >> 51;
    o.v[2] = static_cast<u64>(r2) & kMask;
    r4 += r3 >> 51;
    o.v[3] = static_cast<u64>(r3) & kMask;
    const u128 t = u128{o.v[0]} + (r4 >> 51) * 19;
    o.v[4] = static_cast<u64>(r4) & kMask;
    o.v[0] = static_cast<u64>(t) & kMask;
    o.v[1] += static_cast<u64>(t >> 51);
    return o;
}

Fe mul(const Fe& a, const Fe& b) {
    const u64 a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
    const u64 b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
    const u64 b1t = b1 * 19, b2t = b2 * 19, b3t = b3 * 19, b4t = b4 * 19;
    return reduce(u128{a0} * b0 + u128{a1} * b4t + u128{a2} * b3t + u128{a3} * b2t + u128{a4} * b1t,
                  u128{a0} * b1 + u128{a1} * b0 + u128{a2} * b4t + u128{a3} * b3t + u128{a4} * b2t,
                  u128{a0} * b2 + u128{a1} * b1 + u128{a2} * b0 + u128{a3} * b4t + u128{a4} * b3t,
                  u128{a0} * b3 + u128{a1} * b2 + u128{a2} * b1 + u128{a3} * b0 + u128{a4} * b4t,
                  u128{a0} * b4 + u128{a1} * b3 + u128{a2} * b2 + u128{a3} * b1 + u128{a4} * b0);
}

Fe sq(const Fe& a) {
    const u64 a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
    const u64 d0 = a0 * 2, d1 = a1 * 2, d2 = a2 * 2;
    const u64 a3t = a3 * 19, a4t = a4 * 19;
    return reduce(
        u128{a0} * a0 + u128{d1} * a4t + u128{d2} * a3t, u128{d0} * a1 + u128{d2} * a4t + u128{a3} * a3t,
        u128{d0} * a2 + u128{a1} * a1 + u128{a3 * 2} * a4t, u128{d0} * a3 + u128{d1} * a2 + u128{a4} * a4t,
        u128{d0} * a4 + u128{d1} * a3 + u128{a2} * a2);
}

Fe sqn(Fe a, int n) {
    while (n-- > 0) a = sq(a);
    return a;
}

Fe small(u64 x) {
    return Fe{{x, 0, 0, 0, 0}};
}

// The canonical little-endian encoding (the top bit clear).
std::array<std::uint8_t, 32> to_bytes(const Fe& a) {
    Fe t = carry(carry(a));
    u64 q = (t.v[0] + 19) >> 51;
    for (int i = 1; i < 5; ++i) q = (t.v[i] + q) >> 51;
    t.v[0] += 19 * q;
    for (int i = 0; i < 4; ++i) {
        t.v[i + 1] += t.v[i] >> 51;
        t.v[i] &= kMask;
    }
    t.v[4] &= kMask;
    const u64 w[4] = {t.v[0] | (t.v[1] << 51), (t.v[1] >> 13) | (t.v[2] << 38),
                      (t.v[2] >> 26) | (t.v[3] << 25), (t.v[3] >> 39) | (t.v[4] << 12)};
    std::array<std::uint8_t, 32> out;
    for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(w[i / 8] >> (8 * (i % 8)));
    return out;
}

// The top bit is ignored.
Fe from_bytes(const std::uint8_t* s) {
    u64 w[4] = {};
    for (int i = 0; i < 32; ++i) w[i / 8] |= u64{s[i]} << (8 * (i % 8));
    return Fe{{w[0] & kMask, ((w[0] >> 51) | (w[1] << 13)) & kMask, ((w[1] >> 38) | (w[2] << 26)) & kMask,
               ((w[2] >> 25) | (w[3] << 39)) & kMask, (w[3] >> 12) & kMask}};
}

bool equal(const Fe& a, const Fe& b) {
    return to_bytes(a) == to_bytes(b);
}

// z^(2^250 - 1), and z^11 on the side: the common start of inversion and square root.
Fe pow_2_250_1(const Fe& z, Fe& z11) {
    const Fe z2 = sq(z);
    const Fe z9 = mul(sqn(z2, 2), z);
    z11 = mul(z9, z2);
    const Fe z5 = mul(sq(z11), z9);
    const Fe z10 = mul(sqn(z5, 5), z5);
    const Fe z20 = mul(sqn(z10, 10), z10);
    const Fe z40 = mul(sqn(z20, 20), z20);
    const Fe z50 = mul(sqn(z40, 10), z10);
    const Fe z100 = mul(sqn(z50, 50), z50);
    const Fe z200 = mul(sqn(z100, 100), z100);
    return mul(sqn(z200, 50), z50);
}

Fe invert(const Fe& z) {
    Fe z11;
    return mul(sqn(pow_2_250_1(z, z11), 5), z11);  // z^(p - 2)
}

Fe pow22523(const Fe& z) {
    Fe z11;
    return mul(sqn(pow_2_250_1(z, z11), 2), z);  // z^((p - 5) / 8)
}

// Extended coordinates (x = X/Z, y = Y/Z, xy = T/Z), and the form an added point is kept in.
struct Point {
    Fe X, Y, Z, T;
};
struct Cached {
    Fe YplusX, YminusX, Z2, T2d;
};

struct Constants {
    Fe zero, one, d, d2, sqrtm1;
};

const Constants& constants() {
    static const Constants c = [] {
        Constants k;
        k.zero = small(0);
        k.one = small(1);
        k.d = sub(k.zero, mul(small(121665), invert(small(121666))));
        k.d2 = add(k.d, k.d);
        const Fe two = small(2);
        k.sqrtm1 = mul(sq(pow22523(two)), two);  // 2^((p - 1) / 4)
        return k;
    }();
    return c;
}

Cached cached(const Point& p) {
    return Cached{add(p.Y, p.X), sub(p.Y, p.X), add(p.Z, p.Z), mul(p.T, constants().d2)};
}

// T is only needed by a following addition: without `with_t` it is left stale.
Point add(const Point& p, const Cached& q, bool with_t = true) {
    const Fe a = mul(sub_uncarried(p.Y, p.X), q.YminusX);
    const Fe b = mul(add(p.Y, p.X), q.YplusX);
    const Fe c = mul(p.T, q.T2d);
    const Fe d = mul(p.Z, q.Z2);
    const Fe e = sub_uncarried(b, a), f = sub_uncarried(d, c), g = add(d, c), h = add(b, a);
    return Point{mul(e, f), mul(g, h), mul(f, g), with_t ? mul(e, h) : e};
}

Point subtract(const Point& p, const Cached& q, bool with_t = true) {
    const Fe a = mul(sub_uncarried(p.Y, p.X), q.YplusX);
    const Fe b = mul(add(p.Y, p.X), q.YminusX);
    const Fe c = mul(p.T, q.T2d);
    const Fe d = mul(p.Z, q.Z2);
    const Fe e = sub_uncarried(b, a), f = add(d, c), g = sub_uncarried(d, c), h = add(b, a);
    return Point{mul(e, f), mul(g, h), mul(f, g), with_t ? mul(e, h) : e};
}

Point dbl(const Point& p, bool with_t = true) {
    const Fe a = sq(p.X), b = sq(p.Y);
    const Fe zz = sq(p.Z);
    const Fe c = add(zz, zz);
    const Fe h = add(a, b);
    const Fe e = sub_uncarried(h, sq(add(p.X, p.Y)));
    const Fe g = sub_uncarried(a, b);
    const Fe f = add(c, g);
    return Point{mul(e, f), mul(g, h), mul(f, g), with_t ? mul(e, h) : e};
}

Point identity() {
    const auto& k = constants();
    return Point{k.zero, k.one, k.one, k.zero};
}

// RFC 8032 point decoding; a non-canonical y is refused.
std::optional<Point> decode(const std::uint8_t* s) {
    const auto& k = constants();
    const Fe y = from_bytes(s);
    auto canonical = to_bytes(y);
    canonical[31] |= s[31] & 0x80;
    if (!std::equal(canonical.begin(), canonical.end(), s)) return std::nullopt;
    const bool sign = (s[31] >> 7) != 0;
    const Fe y2 = sq(y);
    const Fe u = sub(y2, k.one);
    const Fe v = add(mul(y2, k.d), k.one);
    const Fe v3 = mul(sq(v), v);
    const Fe v7 = mul(sq(v3), v);
    Fe x = mul(mul(u, v3), pow22523(mul(u, v7)));
    const Fe vx2 = mul(v, sq(x));
    if (!equal(vx2, u)) {
        if (!equal(vx2, sub(k.zero, u))) return std::nullopt;
        x = mul(x, k.sqrtm1);
    }
    const auto xb = to_bytes(x);
    const bool zero = std::all_of(xb.begin(), xb.end(), [](std::uint8_t b) { return b == 0; });
    if (zero && sign) return std::nullopt;
    if (((xb[0] & 1) != 0) != sign) x = sub(k.zero, x);
    return Point{x, y, k.one, mul(x, y)};
}

std::array<std::uint8_t, 32> encode(const Point& p) {
    const Fe zi = invert(p.Z);
    const auto x = to_bytes(mul(p.X, zi));
    auto out = to_bytes(mul(p.Y, zi));
    out[31] |= static_cast<std::uint8_t>((x[0] & 1) << 7);
    return out;
}

// Odd multiples P, 3P, ..., (2^(w-1) - 1)P for a window of width w.
template <std::size_t N>
struct Table {
    std::array<Cached, N> odd;
};

template <std::size_t N>
Table<N> table(const Point& p) {
    Table<N> t;
    const Cached twice = cached(dbl(p));
    Point cur = p;
    t.odd[0] = cached(cur);
    for (std::size_t i = 1; i < N; ++i) {
        cur = add(cur, twice);
        t.odd[i] = cached(cur);
    }
    return t;
}

// Each scalar is taken in kParts pieces of 64 bits, each against its own table of 2^(64 i) P.
constexpr int kParts = 4;

// A doubling reads no T, so only the last one makes it: a new key's tables are mostly these 192
// doublings.
Point times_2_64(Point p) {
    for (int i = 0; i < 63; ++i) p = dbl(p, false);
    return dbl(p);
}

constexpr int kBaseWindow = 8;  // tables made once
constexpr int kKeyWindow = 6;   // tables made once a key
// NAF digits of width w lie within +-(2^(w-1) - 1) and are kept in int8_t.
static_assert(kBaseWindow <= 8 && kKeyWindow <= 8);
constexpr std::size_t kBaseEntries = std::size_t{1} << (kBaseWindow - 2);
constexpr std::size_t kKeyEntries = std::size_t{1} << (kKeyWindow - 2);
using BaseTable = Table<kBaseEntries>;
using KeyTable = Table<kKeyEntries>;

using BaseTables = std::array<BaseTable, kParts>;
using KeyParts = std::array<KeyTable, kParts>;

template <class Tables>
Tables tables_of(Point p) {
    Tables t;
    for (int i = 0; i < kParts; ++i) {
        if (i > 0) p = times_2_64(p);
        t[static_cast<std::size_t>(i)] = table<std::tuple_size_v<decltype(t[0].odd)>>(p);
    }
    return t;
}

const BaseTables& base_tables() {
    static const BaseTables t = [] {
        std::array<std::uint8_t, 32> enc;
        enc.fill(0x66);
        enc[0] = 0x58;
        return tables_of<BaseTables>(*decode(enc.data()));
    }();
    return t;
}

// Width-w NAF of the number in `k` (little-endian limbs, the top one left free for carries); digits are
// odd or zero. The number of digits.
template <std::size_t N, std::size_t L>
int naf_of(std::array<std::int8_t, N>& out, std::array<u64, L> k, int w) {
    out.fill(0);
    const u64 window = u64{1} << w;
    int len = 0;
    auto any = [&] { return std::any_of(k.begin(), k.end(), [](u64 x) { return x != 0; }); };
    for (int i = 0; any(); ++i) {
        if ((k[0] & 1) != 0) {
            auto d = static_cast<std::int64_t>(k[0] & (window - 1));
            if (d >= static_cast<std::int64_t>(window / 2)) d -= static_cast<std::int64_t>(window);
            out[static_cast<std::size_t>(i)] = static_cast<std::int8_t>(d);
            // A positive digit is the low bits themselves, so only adding can carry.
            if (d < 0) {
                const u64 before = k[0];
                k[0] += static_cast<u64>(-d);
                if (k[0] < before)
                    for (std::size_t j = 1; j < L && ++k[j] == 0; ++j) {
                    }
            } else {
                k[0] -= static_cast<u64>(d);
            }
        }
        for (std::size_t j = 0; j + 1 < L; ++j) k[j] = (k[j] >> 1) | (k[j + 1] << 63);
        k[L - 1] >>= 1;
        len = i + 1;
    }
    return len;
}

// Of a 64-bit piece of a scalar.
using Naf = std::array<std::int8_t, 72>;
int naf(Naf& out, u64 piece, int w) {
    return naf_of(out, std::array<u64, 3>{piece, 0, 0}, w);
}

// Of a whole reduced scalar (below 2^253), little-endian bytes.
using WideNaf = std::array<std::int8_t, 260>;
int naf_wide(WideNaf& out, const std::uint8_t* scalar, int w) {
    std::array<u64, 5> k{};
    for (std::size_t i = 0; i < 32; ++i) k[i / 8] |= u64{scalar[i]} << (8 * (i % 8));
    return naf_of(out, k, w);
}

template <std::size_t N>
void step(Point& p, std::int8_t digit, const Table<N>& t, int& left) {
    if (digit == 0) return;
    const bool with_t = --left > 0;
    if (digit > 0)
        p = add(p, t.odd[static_cast<std::size_t>(digit / 2)], with_t);
    else
        p = subtract(p, t.odd[static_cast<std::size_t>(-digit / 2)], with_t);
}

// Width of the one small table a key without its tables gets: its odd multiples up to 15A.
constexpr int kColdWindow = 5;
constexpr std::size_t kColdEntries = std::size_t{1} << (kColdWindow - 2);

// [s]B - [h]A against the first base table and a small table of -A, both scalars whole: four times
// the doublings of the split form, but nothing built for the key beyond eight points.
Point cold_multiply(const Point& a, const std::uint8_t* s, const std::uint8_t* h) {
    const auto& k = constants();
    const auto minus_a = table<kColdEntries>(Point{sub(k.zero, a.X), a.Y, a.Z, sub(k.zero, a.T)});
    const auto& base = base_tables()[0];
    WideNaf s_naf, h_naf;
    const int n = std::max(naf_wide(s_naf, s, kBaseWindow), naf_wide(h_naf, h, kColdWindow));
    Point p = identity();
    for (int i = n - 1; i >= 0; --i) {
        const auto at = static_cast<std::size_t>(i);
        int left = (s_naf[at] != 0) + (h_naf[at] != 0);
        p = dbl(p, left > 0);
        step(p, s_naf[at], base, left);
        step(p, h_naf[at], minus_a, left);
    }
    return p;
}

// The tables of -A, -2^64 A, ... for one public key.
struct KeyTables {
    PublicKey key{};
    KeyParts minus_a;
};

// The tables of recently used keys, one cache for the whole process, least recently used out first.
// Its bound is memory, not a count per thread, so that a group of a thousand taking turns never
// rebuilds them: 16 MiB, which at 10 KiB of tables and their bookkeeping each is 1 593 keys. Entries are
// shared, so one evicted while another thread checks with it lives until that check ends.
// A key's tables cost more than a check without them, so they are not built on the check's path: a key
// without tables is handed to one builder thread and checked without them until they are in place.
class KeyCache {
  public:
    static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;
    // The tables, the shared pointer's block, the list and map nodes and a bucket, allowed generously.
    static constexpr std::size_t kEntryBytes = sizeof(KeyTables) + 256;
    static constexpr std::size_t kCapacity = kMaxBytes / kEntryBytes;
    static_assert(kCapacity >= 1500, "the cache must hold a large group's senders");
    // Keys waiting for their tables, about 100 bytes each; past this a key waits for its next check.
    static constexpr std::size_t kMaxWaiting = 4096;

    // The key's tables, or nullptr while they are not built (the builder is asked for them).
    std::shared_ptr<const KeyTables> get(const std::uint8_t* pub) {
        PublicKey key;
        std::copy_n(pub, kPublicKeySize, key.begin());
        std::lock_guard l(mu_);
        if (auto it = index_.find(key); it != index_.end()) {
            order_.splice(order_.begin(), order_, it->second);
            return *it->second;
        }
        if (waiting_.size() < kMaxWaiting && waiting_.insert(key).second) {
            queue_.push_back(key);
            if (!started_) {
                try {
                    std::thread([this] { build_forever(); }).detach();
                    started_ = true;
                } catch (const std::system_error&) {
                    // No thread to be had: checked without tables, asked again at the next check.
                    queue_.clear();
                    waiting_.clear();
                    return nullptr;
                }
            }
            work_.notify_one();
        }
        return nullptr;
    }

    detail::VerifierCacheStats stats() {
        std::lock_guard l(mu_);
        return {order_.size(), built_, kCapacity, kCapacity * kEntryBytes};
    }

    // Until every key asked for so far has its tables (or was found not to decode).
    void settle() {
        std::unique_lock l(mu_);
        idle_.wait(l, [&] { return queue_.empty() && !building_; });
    }

    void clear() {
        std::unique_lock l(mu_);
        queue_.clear();
        waiting_.clear();
        idle_.wait(l, [&] { return !building_; });
        index_.clear();
        order_.clear();
    }

  private:
    static std::shared_ptr<KeyTables> build(const PublicKey& key) {
        auto a = decode(key.data());
        if (!a) return nullptr;
        const auto& k = constants();
        const Point minus{sub(k.zero, a->X), a->Y, a->Z, sub(k.zero, a->T)};
        auto e = std::make_shared<KeyTables>();
        e->key = key;
        e->minus_a = tables_of<KeyParts>(minus);
        return e;
    }

    [[noreturn]] void build_forever() {
        std::unique_lock l(mu_);
        for (;;) {
            work_.wait(l, [&] { return !queue_.empty(); });
            const PublicKey key = queue_.front();
            queue_.pop_front();
            building_ = true;
            l.unlock();
            auto e = build(key);
            l.lock();
            building_ = false;
            waiting_.erase(key);
            if (e && !index_.contains(key)) {
                ++built_;
                order_.push_front(std::move(e));
                index_.emplace(key, order_.begin());
                if (order_.size() > kCapacity) {
                    index_.erase(order_.back()->key);
                    order_.pop_back();
                }
            }
            if (queue_.empty()) idle_.notify_all();
        }
    }

    // Keys come from peers, so their place in the map is a keyed hash, not bytes they choose.
    struct KeyHash {
        std::size_t operator()(const PublicKey& k) const noexcept {
            static const auto secret = random_array<crypto_shorthash_KEYBYTES>();
            std::array<std::uint8_t, crypto_shorthash_BYTES> h;
            crypto_shorthash(h.data(), k.data(), k.size(), secret.data());
            std::size_t out;
            std::memcpy(&out, h.data(), sizeof(out));
            return out;
        }
    };
    using Order = std::list<std::shared_ptr<const KeyTables>>;  // most recent first

    std::mutex mu_;
    Order order_;
    std::unordered_map<PublicKey, Order::iterator, KeyHash> index_;
    std::uint64_t built_ = 0;
    // The builder's work: keys in the order asked, and the same as a set.
    std::deque<PublicKey> queue_;
    std::unordered_set<PublicKey, KeyHash> waiting_;
    bool started_ = false, building_ = false;
    std::condition_variable work_, idle_;
};

// Never destroyed: a thread still checking signatures at exit must not find it gone.
KeyCache& key_cache() {
    static auto* cache = new KeyCache;
    return *cache;
}

}  // namespace fast

}  // namespace

namespace detail {

std::array<std::uint8_t, 32> montgomery_u(std::span<const std::uint8_t, 32> encoded) noexcept {
    using namespace fast;
    const Fe y = from_bytes(encoded.data());
    const Fe one = small(1);
    return to_bytes(mul(carry(add(one, y)), invert(sub(one, y))));
}

bool fast_verify(wexa_base::ByteView pub, wexa_base::ByteView message, wexa_base::ByteView signature) {
    if (pub.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
    wexa_crypto::detail::ensure_sodium();
    const std::uint8_t* s = signature.data() + 32;
    std::array<std::uint8_t, 64> wide{};
    std::copy_n(s, 32, wide.begin());
    std::array<std::uint8_t, 32> reduced;
    crypto_core_ed25519_scalar_reduce(reduced.data(), wide.data());
    if (!std::equal(reduced.begin(), reduced.end(), s)) return false;
    const auto key = fast::key_cache().get(pub.data());
    std::optional<fast::Point> a;
    if (key == nullptr) {
        a = fast::decode(pub.data());
        if (!a) return false;
    } else {
        // With many senders taking turns the key's tables are rarely in the processor's cache; fetching
        // them while the message is hashed hides most of the wait.
        const auto* tables = reinterpret_cast<const char*>(&key->minus_a);
        for (std::size_t off = 0; off < sizeof(key->minus_a); off += 64) __builtin_prefetch(tables + off);
    }

    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, signature.data(), 32);
    crypto_hash_sha512_update(&st, pub.data(), pub.size());
    crypto_hash_sha512_update(&st, message.data(), message.size());
    std::array<std::uint8_t, 64> digest;
    crypto_hash_sha512_final(&st, digest.data());
    std::array<std::uint8_t, 32> h;
    crypto_core_ed25519_scalar_reduce(h.data(), digest.data());
    if (key == nullptr) {
        const auto r = fast::encode(fast::cold_multiply(*a, s, h.data()));
        return std::equal(r.begin(), r.end(), signature.data());
    }

    // [S]B - [h]A, each scalar in pieces of 64 bits.
    auto piece = [](const std::uint8_t* scalar, int i) {
        fast::u64 v = 0;
        for (int j = 0; j < 8; ++j) v |= fast::u64{scalar[8 * i + j]} << (8 * j);
        return v;
    };
    std::array<fast::Naf, fast::kParts> s_naf, h_naf;
    int n = 0;
    for (int i = 0; i < fast::kParts; ++i) {
        const auto at = static_cast<std::size_t>(i);
        n = std::max({n, fast::naf(s_naf[at], piece(s, i), fast::kBaseWindow),
                      fast::naf(h_naf[at], piece(h.data(), i), fast::kKeyWindow)});
    }
    const auto& base = fast::base_tables();
    fast::Point p = fast::identity();
    for (int i = n - 1; i >= 0; --i) {
        const auto at = static_cast<std::size_t>(i);
        int left = 0;
        for (std::size_t j = 0; j < s_naf.size(); ++j) left += (s_naf[j][at] != 0) + (h_naf[j][at] != 0);
        p = fast::dbl(p, left > 0);
        for (std::size_t j = 0; j < s_naf.size(); ++j) {
            fast::step(p, s_naf[j][at], base[j], left);
            fast::step(p, h_naf[j][at], key->minus_a[j], left);
        }
    }
    const auto r = fast::encode(p);
    return std::equal(r.begin(), r.end(), signature.data());
}

VerifierCacheStats verifier_cache_stats() {
    return fast::key_cache().stats();
}

void clear_verifier_cache() {
    fast::key_cache().clear();
}

void settle_verifier_cache() {
    fast::key_cache().settle();
}

}  // namespace detail

wexa_base::Result<KeyPair, Error> from_seed(wexa_base::ByteView seed) {
    if (seed.size() != kSeedSize) return wexa_base::fail(Error::BadKeyLength);
    wexa_crypto::detail::ensure_sodium();
    KeyPair kp{SecretBuffer(seed), {}};
    SecretBuffer expanded(crypto_sign_SECRETKEYBYTES);
    crypto_sign_seed_keypair(kp.pub.data(), expanded.data(), seed.data());
    return kp;
}

KeyPair generate() {
    auto seed = random_secret(kSeedSize);
    return std::move(from_seed(seed).value());
}

wexa_base::Result<Signature, Error> sign(wexa_base::ByteView seed, wexa_base::ByteView message) {
    if (seed.size() != kSeedSize) return wexa_base::fail(Error::BadKeyLength);
    wexa_crypto::detail::ensure_sodium();
    thread_local PublicKeyCache cache;
    const PublicKey pub = cache.get(seed);
    // libsodium's secret key is the seed followed by the public key.
    SecretBuffer expanded(crypto_sign_SECRETKEYBYTES);
    std::copy(seed.begin(), seed.end(), expanded.data());
    std::copy(pub.begin(), pub.end(), expanded.data() + kSeedSize);
    Signature sig;
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), expanded.data());
    return sig;
}

bool valid_public_key(wexa_base::ByteView pub) noexcept {
    if (pub.size() != kPublicKeySize) return false;
    wexa_crypto::detail::ensure_sodium();
    return crypto_core_ed25519_is_valid_point(pub.data()) == 1;
}

bool verify(wexa_base::ByteView pub, wexa_base::ByteView message, wexa_base::ByteView signature) noexcept {
    if (pub.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
    // The fast check says yes only to what the plain check accepts; OpenSSL gives the verdict on the rest.
    if (detail::fast_verify(pub, message, signature)) return true;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) ==
           1;
}

}  // namespace wexa_crypto::ed25519
