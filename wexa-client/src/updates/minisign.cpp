/*
 * Parses minisign key and signature files and checks signatures against them. Both readers split
 * the text into an exact number of lines, then decode base64 fields of an exact size, so a
 * malformed file fails before any cryptography runs. Verification compares key ids, checks the
 * signature over the data or its digest, and then checks a second signature that covers the first
 * one plus the trusted comment. The version in that comment therefore means something only after
 * verification has succeeded.
 */
#include "wexa-client/src/updates/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "wexa-base/src/encoding.hpp"
#include "wexa-crypto/src/blake2b.hpp"
#include "wexa-crypto/src/ed25519.hpp"

namespace wexa_client::updates {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The file's lines without their line ends; one final line end is allowed, nothing after it.
std::optional<std::vector<std::string_view>> lines_of(std::string_view file, std::size_t count) {
    // A final newline leaves the rest empty and adds no line, but a further blank line is counted
    // and breaks the exact match. The count test also comes before out[0] is read.
    if (file.size() > kMaxMinisignFile) return std::nullopt;
    std::vector<std::string_view> out;
    while (!file.empty()) {
        auto nl = file.find('\n');
        auto line = file.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        file.remove_prefix(nl + 1);
    }
    if (out.size() != count) return std::nullopt;
    if (!out[0].starts_with(kUntrusted)) return std::nullopt;
    return out;
}

// The decoded text is a two-byte algorithm tag followed by N bytes: 42 in total for a public key,
// 74 for a signature. When second is given, it tells whether alg_b was the tag found; on failure
// neither output is written.
template <std::size_t N>
bool decode_exact(std::string_view text, std::array<std::uint8_t, N>& out, std::string_view alg_a,
                  std::string_view alg_b, bool* second = nullptr) {
    auto bytes = wexa_base::unb64(text);
    if (!bytes || bytes->size() != N + 2) return false;
    std::string_view alg(reinterpret_cast<const char*>(bytes->data()), 2);
    if (alg != alg_a && alg != alg_b) return false;
    if (second) *second = alg == alg_b;
    std::memcpy(out.data(), bytes->data() + 2, N);
    return true;
}

}  // namespace

wexa_base::Result<PublicKey, std::string> read_public_key(std::string_view file) {
    auto lines = lines_of(file, 2);
    if (!lines) return wexa_base::fail(std::string("the update key is not a minisign public key"));
    std::array<std::uint8_t, 40> raw{};
    // Keys have one accepted tag, so it is passed for both alternatives.
    if (!decode_exact((*lines)[1], raw, "Ed", "Ed"))
        return wexa_base::fail(std::string("the update key is not a minisign public key"));
    PublicKey k;
    // The 40 bytes are the 8-byte key id followed by the 32-byte Ed25519 key.
    std::copy_n(raw.begin(), 8, k.key_id.begin());
    std::copy_n(raw.begin() + 8, 32, k.key.begin());
    return k;
}

wexa_base::Result<Signature, std::string> read_signature(std::string_view file) {
    const std::string bad = "the update signature is not a minisign signature";
    auto lines = lines_of(file, 4);
    if (!lines || !(*lines)[2].starts_with(kTrusted)) return wexa_base::fail(bad);
    std::array<std::uint8_t, 72> raw{};
    Signature s;
    // "ED" as the second alternative sets prehashed, which later decides whether verify() hashes
    // the data first.
    if (!decode_exact((*lines)[1], raw, "Ed", "ED", &s.prehashed)) return wexa_base::fail(bad);
    std::copy_n(raw.begin(), 8, s.key_id.begin());
    std::copy_n(raw.begin() + 8, 64, s.signature.begin());
    s.trusted_comment = std::string((*lines)[2].substr(kTrusted.size()));
    auto global = wexa_base::unb64((*lines)[3]);
    // The global signature carries no algorithm tag or key id, so its line must decode to exactly
    // 64 bytes.
    if (!global || global->size() != 64) return wexa_base::fail(bad);
    std::copy_n(global->begin(), 64, s.global.begin());
    return s;
}

namespace {

// signed_bytes must already be what the signer signed: the raw data for a plain signature, the
// digest for a prehashed one. Comparing key ids first gives a wrong key its own message instead of
// a general mismatch.
wexa_base::Status check(const PublicKey& key, const Signature& sig, wexa_base::ByteView signed_bytes) {
    if (key.key_id != sig.key_id)
        return wexa_base::fail(std::string("the update was signed with a key other than the update key"));
    if (!wexa_crypto::ed25519::verify(key.key, signed_bytes, sig.signature))
        return wexa_base::fail(std::string("the update's signature does not match its contents"));
    // The global signature covers the 64 signature bytes followed by the comment without its
    // prefix. This ties the comment to this signature, so one taken from another release fails.
    std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (!wexa_crypto::ed25519::verify(key.key, global, sig.global))
        return wexa_base::fail(std::string("the update signature's trusted comment does not verify"));
    return {};
}

}  // namespace

wexa_base::Status verify(const PublicKey& key, const Signature& sig, wexa_base::ByteView data) {
    if (!sig.prehashed) return check(key, sig, data);
    auto digest = wexa_crypto::blake2b512(data);
    return check(key, sig, digest);
}

wexa_base::Status verify_digest(const PublicKey& key, const Signature& sig, wexa_base::ByteView digest) {
    // A plain signature covers the data itself, so a digest could not be checked against it.
    if (!sig.prehashed) return wexa_base::fail(std::string("the update signature is not prehashed"));
    return check(key, sig, digest);
}

std::string_view without_v(std::string_view version) {
    while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
    return version;
}

// Fields are tried from left to right and the first match wins: "timestamp:1\tversion:v1.2.0"
// gives "1.2.0". A "version:" field with nothing after it gives an empty string, not nullopt.
std::optional<std::string> signed_version(const Signature& sig) {
    std::string_view rest = sig.trusted_comment;
    constexpr std::string_view kField = "version:";
    while (true) {
        auto tab = rest.find('\t');
        auto field = rest.substr(0, tab);
        if (field.starts_with(kField)) return std::string(without_v(field.substr(kField.size())));
        if (tab == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(tab + 1);
    }
}

}  // namespace wexa_client::updates
