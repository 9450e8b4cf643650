/*
 * Turns 24 words into backup keys and uses them to protect the backup. Random bytes become a
 * phrase in generate, and parse_phrase brings typed or scanned text back to the same words. The
 * function keys checks the phrase's checksum and derives an encryption key and an Ed25519 signing
 * seed from its entropy. The first is what seal and open take, the second signs statements such as
 * the one rejoin_message builds. Labels, byte order and blob layout must stay fixed, or existing
 * phrases and backups stop working.
 */
#include "wexa-client/src/backup/backup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "wexa-base/src/ascii.hpp"
#include "wexa-crypto/src/aead.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-crypto/src/hkdf.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-crypto/src/wipe.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/utf8.hpp"
#include "wexa-proto/src/wordlist.hpp"

namespace wexa_client::backup {
namespace {

constexpr std::size_t kMaxSuggestions = 8;
constexpr std::size_t kEntropy = 32;
// Fixed forever: another salt gives other keys from the same words.
constexpr std::string_view kSalt = "WEXA backup v1";
// The two labels make HKDF give unrelated keys from one secret. Changing either changes its key
// for every existing phrase.
constexpr std::string_view kEncInfo = "backup encryption key";
constexpr std::string_view kRecoveryInfo = "recovery signing key";
constexpr std::string_view kRejoinLabel = "WEXA-REJOIN-v1";

// Borrows the characters without copying, so the text must outlive the view.
wexa_base::ByteView view_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The binary search relies on the word list being sorted, as the BIP-39 English list is. Positions
// run from 0 for "abandon" to 2047 for "zoo", so each fits in 11 bits.
std::optional<std::size_t> word_index(std::string_view w) {
    auto list = wexa_proto::bip39_english();
    auto it = std::lower_bound(list.begin(), list.end(), w);
    if (it == list.end() || *it != w) return std::nullopt;
    return static_cast<std::size_t>(it - list.begin());
}

// The entropy of a valid mnemonic of 12 to 24 list words; none otherwise.
std::optional<wexa_crypto::SecretBuffer> entropy_of(const std::vector<std::string>& words) {
    const std::size_t n = words.size();
    if (n < 12 || n > 24 || n % 3 != 0) return std::nullopt;
    // One bit in 33 is checksum: 24 words give 264 bits, 256 of entropy and 8 of checksum, while
    // 12 words give 132, split into 128 and 4.
    const std::size_t bits = n * 11, ent_bits = bits * 32 / 33, cs_bits = bits - ent_bits;
    wexa_crypto::SecretBuffer all((bits + 7) / 8);
    std::size_t pos = 0;
    for (const auto& w : words) {
        auto idx = word_index(w);
        if (!idx) return std::nullopt;
        // Packs each index with its highest bit first, so words run on across byte borders. Bits
        // are only ever set, which relies on the buffer starting out zeroed.
        for (int b = 10; b >= 0; --b, ++pos)
            if ((*idx >> b) & 1) all[pos / 8] |= static_cast<std::uint8_t>(0x80 >> (pos % 8));
    }
    wexa_crypto::SecretBuffer ent(wexa_base::ByteView(all.data(), ent_bits / 8));
    auto digest = wexa_crypto::sha256(ent.view());
    // The checksum is the first bits of the entropy's SHA-256, compared one by one because it need
    // not fill a byte. This catches most mistyped or swapped words even when every word is in the
    // list.
    for (std::size_t k = 0; k < cs_bits; ++k) {
        std::size_t p = ent_bits + k;
        bool have = (all[p / 8] >> (7 - p % 8)) & 1;
        bool want = (digest[k / 8] >> (7 - k % 8)) & 1;
        if (have != want) return std::nullopt;
    }
    return ent;
}

}  // namespace

// Unicode white space off both ends.
std::string_view trim_space(std::string_view s) {
    // A start equal to the size means no text has been seen yet. For " a b " start becomes 1 and
    // end stops at 4, giving "a b"; text of only white space leaves end at 0 and gives an empty
    // view. Bytes that do not decode count as text.
    std::size_t i = 0, start = s.size(), end = 0;
    while (i < s.size()) {
        std::size_t at = i;
        auto c = wexa_proto::utf8::next(s, i);
        if (c && wexa_proto::utf8::is_white_space(*c)) continue;
        if (start == s.size()) start = at;
        end = i;
    }
    return start < end ? s.substr(start, end - start) : std::string_view{};
}

std::vector<std::string> word_suggestions(std::string_view prefix) {
    prefix = wexa_base::ascii::trim(prefix);
    std::vector<std::string> out;
    if (prefix.empty()) return out;
    std::string p(prefix);
    // The list is lower-case, so the prefix is folded to match it.
    for (char& c : p) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view w : wexa_proto::bip39_english()) {
        if (w.starts_with(p)) {
            out.emplace_back(w);
            if (out.size() == kMaxSuggestions) break;
        }
    }
    return out;
}

RecoveryPhrase generate() {
    wexa_crypto::SecretBuffer ent = wexa_crypto::random_secret(kEntropy);
    auto digest = wexa_crypto::sha256(ent.view());
    // Reads the 256 entropy bits followed by the 8 checksum bits as one string. Position 256 is a
    // multiple of 8, so the same shift works for the digest byte. Only its first byte is needed,
    // since 24 * 11 = 264.
    auto bit = [&](std::size_t p) -> unsigned {
        std::uint8_t byte = p < kEntropy * 8 ? ent[p / 8] : digest[0];
        return (byte >> (7 - p % 8)) & 1;
    };
    RecoveryPhrase phrase;
    auto list = wexa_proto::bip39_english();
    for (std::size_t w = 0; w < kPhraseWords; ++w) {
        std::size_t idx = 0;
        // The last word covers bits 253 to 263, which are three bits of entropy and the whole
        // checksum.
        for (std::size_t b = 0; b < 11; ++b) idx = (idx << 1) | bit(w * 11 + b);
        phrase.words.emplace_back(list[idx]);
    }
    // The digest is derived from the secret entropy, so it is cleared as well.
    wexa_crypto::wipe(std::span<std::uint8_t>(digest));
    return phrase;
}

Result<std::vector<std::string>> parse_phrase(std::string_view text) {
    text = trim_space(text);
    if (text.starts_with(kQrPrefix)) text.remove_prefix(kQrPrefix.size());
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        // Everything but ASCII letters separates words, so numbers, dots and line breaks in a
        // copied list such as "1. abandon 2. ability" are skipped.
        if (!is_letter(text[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && is_letter(text[j])) ++j;
        std::string_view piece = text.substr(i, j - i);
        i = j;
        std::string low = wexa_base::ascii::lower(piece);
        // Lets pasted text begin with the app's name; once a word has been accepted it is treated
        // like any other input.
        if (words.empty() && low == "wexa") continue;
        // Exact matches go first, so short words such as "add" are accepted although the rule
        // below needs four letters.
        if (word_index(low)) {
            words.push_back(std::move(low));
            continue;
        }
        std::optional<std::string_view> only;
        std::size_t found = 0;
        // Words of the English list differ within their first four letters, so these are enough:
        // both "aban" and "abandonn" become "abandon". The rest of the input is not compared,
        // which makes the checksum test below the guard against a wrong guess.
        if (low.size() >= 4) {
            for (std::string_view w : wexa_proto::bip39_english())
                if (w.size() >= 4 && w.substr(0, 4) == std::string_view(low).substr(0, 4)) {
                    only = w;
                    ++found;
                }
        }
        if (found != 1) return fail(Error::Refused{fmt::format("\"{}\" is not a recovery word", piece)});
        words.emplace_back(*only);
    }
    if (words.size() != kPhraseWords)
        return fail(Error::Refused{fmt::format("a recovery phrase has 24 words; found {}", words.size())});
    // Eight checksum bits still let about one in 256 random wrong phrases through; such a phrase
    // simply gives keys that do not open the backup.
    if (!entropy_of(words))
        return fail(Error::Refused{"these words are not a valid recovery phrase (check for a typo)"});
    return words;
}

Result<Keys> keys(const RecoveryPhrase& phrase) {
    // The phrase is validated again here, because a RecoveryPhrase need not have come from
    // parse_phrase.
    auto ent = entropy_of(phrase.words);
    if (!ent) return fail(Error::Refused{"bad recovery phrase"});
    // The extract step runs once and both keys are expanded from its result, each under its own
    // label. The same words therefore give the same keys on every device.
    auto prk = wexa_crypto::hkdf_extract(view_of(kSalt), ent->view());
    auto enc = wexa_crypto::hkdf_expand(prk.view(), view_of(kEncInfo), 32);
    auto seed = wexa_crypto::hkdf_expand(prk.view(), view_of(kRecoveryInfo), 32);
    if (!enc || !seed) return fail(Error::Crypto{"hkdf"});
    auto pair = wexa_crypto::ed25519::from_seed(seed->view());
    if (!pair) return fail(Error::Crypto{"hkdf"});
    return Keys{std::move(enc).value(), std::move(pair->seed), pair->pub};
}

// The public key is not stored but computed again from the seed, so the two cannot disagree.
std::optional<Keys> Keys::from_stored(const StoredKeys& stored) {
    auto enc = wexa_proto::unb64(stored.enc);
    auto seed = wexa_proto::unb64(stored.recovery);
    std::optional<Keys> out;
    if (enc && seed && enc->size() == 32 && seed->size() == 32) {
        if (auto pair = wexa_crypto::ed25519::from_seed(*seed))
            out =
                Keys{wexa_crypto::SecretBuffer(wexa_base::ByteView(*enc)), std::move(pair->seed), pair->pub};
    }
    // The decoded copies are ordinary buffers and are cleared whether or not the keys were
    // accepted. That is why the result waits in a variable instead of being returned early.
    if (enc) wexa_crypto::wipe(std::span<std::uint8_t>(*enc));
    if (seed) wexa_crypto::wipe(std::span<std::uint8_t>(*seed));
    return out;
}

StoredKeys Keys::stored() const {
    return {wexa_proto::b64(enc.view()), wexa_proto::b64(recovery.view())};
}

std::string Keys::public_b64() const {
    return wexa_proto::b64(pub);
}

std::string Keys::sign_b64(wexa_base::ByteView message) const {
    auto sig = wexa_crypto::ed25519::sign(recovery.view(), message);
    // The seed is 32 bytes by construction, so signing cannot fail.
    return sig ? wexa_proto::b64(*sig) : std::string();
}

// The result holds the words in plain text in an ordinary string, so the caller has to clear it
// after use, as mailto does.
std::string sheet(const RecoveryPhrase& phrase, std::string_view account) {
    std::string s = fmt::format("WEXA recovery phrase for {}\n\n", account);
    s += fmt::format(
        "Keep this private. Anyone with these words AND your {} sign-in can read your backed-up "
        "messages.\n\n",
        account);
    for (std::size_t line = 0; line < 6; ++line) {
        for (std::size_t k = 0; k < 4; ++k) {
            // Words run across each row: row 1, column 2 gives n = 6, printed as word 7. A number
            // without a word is printed with a blank, which avoids reading past a short phrase.
            std::size_t n = line * 4 + k;
            if (k > 0) s += "   ";
            std::string_view w = n < phrase.words.size() ? std::string_view(phrase.words[n]) : "";
            s += fmt::format("{:>2}. {:<10}", n + 1, w);
        }
        s += '\n';
    }
    s += "\nRestore: install WEXA, sign in, choose \"Restore from backup\" and enter or scan these words.\n";
    return s;
}

std::string pct(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Works on bytes, so a character outside ASCII becomes several escapes: "é" in UTF-8 gives
    // "%C3%A9". The unsigned type keeps isalnum and the shift below within their valid range.
    for (unsigned char c : text) {
        // The test below 0x80 matters because isalnum depends on the locale and may accept higher
        // bytes.
        if (std::isalnum(c) && c < 0x80) {
            out += static_cast<char>(c);
        } else if (c == '@' || c == '_' || c == '~' || c == '-' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string mailto(const RecoveryPhrase& phrase, std::string_view to, std::string_view account) {
    std::string body = sheet(phrase, account);
    // Each part is encoded separately, so an "&" or "?" in the account or the sheet cannot start
    // another field of the URL.
    std::string url = "mailto:" + pct(to) +
                      "?subject=" + pct(fmt::format("WEXA recovery phrase for {}", account)) +
                      "&body=" + pct(body);
    // Clears only the unencoded sheet. The returned URL still contains the words and needs the
    // same care.
    wexa_crypto::wipe(body);
    return url;
}

bool mail_address_ok(std::string_view to) {
    if (to.empty()) return true;
    if (to.size() > 254 || to.find('@') == std::string_view::npos) return false;
    // These characters separate addresses or URL fields, or enclose an address, so one could turn
    // a single recipient into something else.
    if (to.find_first_of("<>,;?&") != std::string_view::npos) return false;
    for (std::size_t i = 0; i < to.size();) {
        auto c = wexa_proto::utf8::next(to, i);
        if (c && wexa_proto::utf8::is_white_space(*c)) return false;
    }
    return true;
}

Result<wexa_base::Bytes> seal(wexa_base::ByteView enc, std::string_view account, wexa_base::ByteView plain) {
    auto nonce = wexa_crypto::random(wexa_crypto::xchacha20poly1305::kNonceSize);
    // The account is authenticated but not stored in the blob, so open must be given exactly the
    // same account text.
    wexa_base::Bytes aad(kBlobMagic.begin(), kBlobMagic.end());
    aad.insert(aad.end(), account.begin(), account.end());
    wexa_base::Bytes out(kBlobMagic.begin(), kBlobMagic.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
    // The head is 8 bytes of magic and 24 of nonce, 32 in all. With the 16-byte tag the overhead
    // is 48, so 10 bytes of plaintext make a 58-byte blob.
    const std::size_t head = out.size();
    out.resize(head + plain.size() + wexa_crypto::kAeadTagSize);
    std::copy(plain.begin(), plain.end(), out.begin() + static_cast<std::ptrdiff_t>(head));
    std::span<std::uint8_t> data(out.data() + head, plain.size());
    std::span<std::uint8_t, wexa_crypto::kAeadTagSize> tag(out.data() + head + plain.size(),
                                                           wexa_crypto::kAeadTagSize);
    if (!wexa_crypto::xchacha20poly1305::seal_in_place(enc, nonce, aad, data, tag)) {
        // The plaintext was copied into this buffer for in-place encryption and may still be there
        // after a failure.
        wexa_crypto::wipe(std::span<std::uint8_t>(out));
        return fail(Error::Crypto{"backup encryption"});
    }
    return out;
}

Result<wexa_crypto::SecretBuffer> open(wexa_base::ByteView enc, std::string_view account,
                                       wexa_base::ByteView blob) {
    // The size is tested first, so the magic comparison and the fixed offsets below stay inside
    // the blob. Exactly 48 bytes is allowed and means an empty plaintext.
    if (blob.size() < kBlobOverhead || !std::equal(kBlobMagic.begin(), kBlobMagic.end(), blob.begin()))
        return fail(Error::Protocol{"not a WEXA backup"});
    auto nonce = blob.subspan(8, 24);
    const std::size_t n = blob.size() - kBlobOverhead;
    // The ciphertext is copied into a secret buffer and decrypted there, so the plaintext never
    // sits in an ordinary one. In a 58-byte blob it takes bytes 32 to 41 and the tag starts at 42.
    wexa_crypto::SecretBuffer plain(blob.subspan(32, n));
    std::array<std::uint8_t, wexa_crypto::kAeadTagSize> tag{};
    std::copy_n(blob.begin() + static_cast<std::ptrdiff_t>(32 + n), tag.size(), tag.begin());
    wexa_base::Bytes aad(kBlobMagic.begin(), kBlobMagic.end());
    aad.insert(aad.end(), account.begin(), account.end());
    // Another account or a damaged blob fails in the same way as a wrong key; authentication
    // cannot tell them apart.
    if (!wexa_crypto::xchacha20poly1305::open_in_place(enc, nonce, aad,
                                                       std::span<std::uint8_t>(plain.data(), n), tag))
        return fail(Error::Refused{"this recovery phrase does not open the backup"});
    return plain;
}

wexa_base::Bytes rejoin_message(std::string_view conversation, const wexa_proto::SignedAttestation& att) {
    // The label comes first and has no length, which keeps these signatures apart from those made
    // over other kinds of message.
    wexa_base::Bytes out(kRejoinLabel.begin(), kRejoinLabel.end());
    auto put = [&out](std::string_view part) {
        // Each part follows its length as four bytes, highest first, so 300 is written as 00 00 01
        // 2C. Without lengths, "ab" followed by "c" and "a" followed by "bc" would give the same
        // signed bytes.
        const auto n = static_cast<std::uint32_t>(part.size());
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
        out.insert(out.end(), part.begin(), part.end());
    };
    // The order is part of the signed format: a verifier has to build the same bytes in the same
    // order.
    put(conversation);
    put(att.body);
    put(att.sig);
    return out;
}

}  // namespace wexa_client::backup
