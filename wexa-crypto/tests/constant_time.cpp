// Runs ML-KEM-768 under valgrind's memcheck with every secret input marked undefined: memcheck then
// fails the run on any branch or memory index that depends on a secret, on both the AVX2 and the
// portable code. Outputs are marked defined again before they are looked at.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>

#include "wexa-crypto/src/cpu.hpp"
#include "wexa-crypto/src/mlkem.hpp"

namespace {

namespace mk = wexa_crypto::mlkem768;

template <class T>
void secret(T* p, std::size_t n) {
    VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}
template <class T>
void reveal(const T* p, std::size_t n) {
    VALGRIND_MAKE_MEM_DEFINED(p, n);
}

bool run_once() {
    std::uint8_t d[32], z[32], m[32];
    for (int i = 0; i < 32; ++i) {
        d[i] = static_cast<std::uint8_t>(i);
        z[i] = static_cast<std::uint8_t>(3 * i + 1);
        m[i] = static_cast<std::uint8_t>(7 * i + 2);
    }
    secret(d, sizeof d);
    secret(z, sizeof z);
    auto kp = mk::keygen(mk::Seed(d, 32), mk::Seed(z, 32));
    reveal(kp.ek.data(), kp.ek.size());

    secret(m, sizeof m);
    auto enc = mk::encaps(kp.ek, mk::Seed(m, 32));
    if (!enc.ok()) return false;
    reveal(enc->ct.data(), enc->ct.size());
    reveal(enc->ss.data(), enc->ss.size());

    // The decapsulation key's secret parts: the K-PKE key at the front and z at the end; the public key and
    // its hash in between are public.
    reveal(kp.dk.data(), kp.dk.size());
    secret(kp.dk.data(), 1152);
    secret(kp.dk.data() + mk::kDecapsulationKeySize - 32, 32);
    auto ss = mk::decaps(kp.dk.view(), enc->ct);
    if (!ss.ok()) return false;
    reveal(ss->data(), ss->size());
    // A ciphertext that fails re-encryption takes the same path.
    enc->ct[5] ^= 1;
    auto rejected = mk::decaps(kp.dk.view(), enc->ct);
    if (!rejected.ok()) return false;
    reveal(rejected->data(), rejected->size());
    reveal(kp.dk.data(), kp.dk.size());
    return *ss == enc->ss && *rejected != enc->ss;
}

}  // namespace

int main() {
    for (bool avx2 : {true, false}) {
        wexa_crypto::cpu::set_avx2(avx2);
        const char* path = wexa_crypto::cpu::avx2() ? "avx2" : "portable";
        if (!run_once()) {
            std::fprintf(stderr, "constant_time: ML-KEM-768 round trip failed on the %s path\n", path);
            return 1;
        }
        std::printf("constant_time: ML-KEM-768 %s path checked\n", path);
    }
    return 0;
}
