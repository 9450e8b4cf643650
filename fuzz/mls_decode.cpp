// Arbitrary bytes as an MLSMessage, a KeyPackage and a ratchet tree: decoding must never crash,
// and whatever decodes must encode back to the same bytes (the encoding is canonical).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "wexa-mls/src/framing.hpp"
#include "wexa-mls/src/key_package.hpp"
#include "wexa-mls/src/ratchet_tree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    wexa_base::ByteView in(data, size);
    if (auto m = wexa_mls::decode<wexa_mls::MlsMessage>(in); m.ok()) {
        if (wexa_mls::encode(*m) != wexa_base::Bytes(in.begin(), in.end())) std::abort();
        if (const auto* kp = std::get_if<wexa_mls::KeyPackage>(&m->body))
            (void)wexa_mls::validate_key_package(*kp, kp->cipher_suite, 0);
    }
    if (auto kp = wexa_mls::decode<wexa_mls::KeyPackage>(in); kp.ok()) {
        if (wexa_mls::encode(*kp) != wexa_base::Bytes(in.begin(), in.end())) std::abort();
    }
    if (auto t = wexa_mls::RatchetTree::decode(in); t.ok()) {
        if (t->encode() != wexa_base::Bytes(in.begin(), in.end())) std::abort();
    }
    // Stored trees are looked up leaf by leaf before (or without) decoding; both views must agree.
    if (auto lazy = wexa_mls::decode<wexa_mls::LazyTree>(in); lazy.ok()) {
        std::optional<wexa_mls::LeafNode> first = lazy->leaf(0), second = lazy->leaf(1);
        if (lazy->ok()) {
            const auto* l0 = lazy->get().leaf(0);
            if (first.has_value() != (l0 != nullptr) || (first && *first != *l0)) std::abort();
            const auto* l1 = lazy->get().leaf(1);
            if (second.has_value() != (l1 != nullptr) || (second && *second != *l1)) std::abort();
        }
    }
    return 0;
}
