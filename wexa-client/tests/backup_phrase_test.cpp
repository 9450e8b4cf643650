// The recovery phrase, its keys, the sheet and mail link, the blob and the rejoin and state records.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/backup/backup.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/wordlist.hpp"

namespace wexa_client::backup {
namespace {

// Checks the backup formats without a client or a home: phrase text to words, words to keys, the
// printed sheet and mail link, the sealed blob, and the JSON records. Text goes through
// parse_phrase, which settles every accepted spelling into one list of words, and keys() derives
// from that list. Values fixed in the tests pin the formats, because phrases on paper and blobs
// already stored must keep working. The two small helpers turn word lists and refusals into
// strings that compare in one step.
std::string joined(const std::vector<std::string>& w, std::string_view sep) {
    std::string s;
    for (std::size_t i = 0; i < w.size(); ++i) s += (i ? std::string(sep) : "") + w[i];
    return s;
}

// An accepted phrase gives "ok", so a table row that should fail but parses shows up as a plain
// mismatch.
std::string refusal(std::string_view text) {
    auto r = parse_phrase(text);
    return r ? "ok" : r.error().to_string();
}

// python3-mnemonic as the oracle: "check" and the hex of "to_entropy".
std::optional<std::string> oracle(const std::string& phrase) {
    std::string cmd =
        "/usr/bin/python3 -c 'import sys; from mnemonic import Mnemonic; m=Mnemonic(\"english\"); "
        "p=sys.argv[1]; print(m.check(p), bytes(m.to_entropy(p)).hex())' '" +
        phrase + "' 2>/dev/null";
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return std::nullopt;
    char buf[256] = {};
    std::string out;
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    // A missing interpreter or module ends in a failing exit status, which becomes no answer
    // rather than a wrong one; the caller then skips.
    if (::pclose(f) != 0 || out.empty()) return std::nullopt;
    return out;
}

// The phrase of 32 zero bytes: 23 times the first list word, then "art", whose 11 bits hold the
// last 3 bits of the entropy and the 8-bit checksum.
const std::string kZero =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon art";

TEST(RecoveryPhrase, GeneratedWordsAreAValidMnemonicOfTheirKeys) {
    auto p = generate();
    ASSERT_EQ(p.words.size(), 24u);
    EXPECT_NE(generate(), p);
    auto parsed = parse_phrase(joined(p.words, " "));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, p.words);
    // Keys from the generated words and from their parsed text must agree, or a phrase typed back
    // in would not open its own backup.
    auto k1 = keys(p), k2 = keys(RecoveryPhrase{*parsed});
    ASSERT_TRUE(k1.ok() && k2.ok());
    EXPECT_EQ(k1->public_b64(), k2->public_b64());
    // Asked last, so the checks above have run even where the test ends as skipped. Only the "True
    // " of the answer is compared, not the hex after it.
    auto said = oracle(joined(p.words, " "));
    if (!said) GTEST_SKIP() << "python3-mnemonic is not installed";
    EXPECT_EQ(said->substr(0, 5), "True ");
}

TEST(RecoveryPhrase, KeysAreFixedForAPhrase) {
    // Made once with Python's hmac over the 32 zero bytes of this phrase.
    auto parsed = parse_phrase(kZero);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(joined(*parsed, " "), kZero);
    auto k = keys(RecoveryPhrase{*parsed});
    ASSERT_TRUE(k.ok());
    // If these values change, phrases already written down no longer give the keys that sealed
    // their backups.
    EXPECT_EQ(wexa_proto::b64(k->enc.view()), "z10ru1A4cq97uedInyqtFJ1RmoqwkvgeG7MXc84xHu4=");
    EXPECT_EQ(wexa_proto::b64(k->recovery.view()), "4WC40r2rWM2ZKhDFa9NIkL3Gdcag39rqW0l7UIQrCpM=");
    EXPECT_EQ(k->public_b64(), "zVhhsCW2gMXD1RihFhqIDZ3RMRouFCFB0jjaAJugmPE=");
    auto back = Keys::from_stored(k->stored());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->public_b64(), k->public_b64());

    // keys() checks the words itself and does not rely on the caller having parsed them.
    EXPECT_EQ(keys(RecoveryPhrase{{"abandon", "zoo"}}).error().to_string(), "bad recovery phrase");
    // Each stored half must be base64 of exactly 32 bytes; one byte less or more in either is
    // refused.
    const std::string b31 = wexa_proto::b64(wexa_base::Bytes(31)),
                      b33 = wexa_proto::b64(wexa_base::Bytes(33));
    const std::string b32 = wexa_proto::b64(wexa_base::Bytes(32));
    EXPECT_FALSE(Keys::from_stored({b31, b32}));
    EXPECT_FALSE(Keys::from_stored({b32, b33}));
    EXPECT_FALSE(Keys::from_stored({"not base64!", b32}));
    EXPECT_TRUE(Keys::from_stored({b32, b32}));
}

TEST(RecoveryPhrase, EveryFormOfThePhraseParsesAlike) {
    auto p = generate();
    const auto& w = p.words;
    // Laid out like the sheet, four numbered words to a line, so a copied sheet can be pasted back
    // whole.
    std::string numbered;
    for (std::size_t i = 0; i < 24; ++i)
        numbered += std::to_string(i + 1) + ". " + w[i] + (i % 4 == 3 ? "\n" : "   ");
    std::string upper = joined(w, "  ");
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    std::vector<std::string> four;
    // In the BIP-39 English list the first four letters settle the word; three-letter words stay
    // whole.
    for (const auto& x : w) four.push_back(x.size() > 4 ? x.substr(0, 4) : x);
    for (const std::string& form : {std::string(kQrPrefix) + joined(w, "-"), "  \u00a0" + numbered, upper,
                                    joined(four, ","), "wexa " + joined(w, " ")}) {
        auto r = parse_phrase(form);
        ASSERT_TRUE(r.ok()) << form << ": " << r.error().to_string();
        EXPECT_EQ(*r, w) << form;
    }
    // Extra letters after a list word do not spoil it: "abandonx" still reads as "abandon".
    auto x = parse_phrase("abandonx" + kZero.substr(7));
    ASSERT_TRUE(x.ok());
    EXPECT_EQ(joined(*x, " "), kZero);
}

TEST(RecoveryPhrase, Refusals) {
    const std::string zero23 = kZero.substr(0, kZero.rfind(' '));
    // The rows also fix which error wins. An unknown word comes before the count, so "Xyzzy" alone
    // is not told as one word found, and the count comes before the checksum. Digits and
    // punctuation only separate words, which is why " 1. 2, - " counts as 0.
    struct Case {
        std::string text, error;
    } cases[] = {
        // "act" is a list word, so the parse goes on to the checksum.
        {"act " + zero23, "these words are not a valid recovery phrase (check for a typo)"},
        {"aba " + zero23, "\"aba\" is not a recovery word"},
        {"Xyzzy", "\"Xyzzy\" is not a recovery word"},
        {"WEXA-RECOVERY:V1:" + kZero, "\"V\" is not a recovery word"},
        {zero23, "a recovery phrase has 24 words; found 23"},
        {kZero + " abandon", "a recovery phrase has 24 words; found 25"},
        {"", "a recovery phrase has 24 words; found 0"},
        {" 1. 2, - ", "a recovery phrase has 24 words; found 0"},
        {zero23 + " zoo", "these words are not a valid recovery phrase (check for a typo)"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.error) << c.text;

    // After 23 fixed words exactly 8 list words complete a phrase.
    std::size_t valid = 0;
    // 23 words fix 253 of the 256 entropy bits. The 3 left give 8 choices, and each has one
    // matching checksum, so 8 of the 2048 list words pass.
    for (std::string_view last : wexa_proto::bip39_english())
        valid += parse_phrase(zero23 + " " + std::string(last)).ok();
    EXPECT_EQ(valid, 8u);
}

TEST(RecoveryPhrase, Suggestions) {
    auto ab = word_suggestions("ab");
    // The list has more words in "ab" than this; suggestions stop at eight.
    ASSERT_EQ(ab.size(), 8u);
    EXPECT_EQ(ab.front(), "abandon");
    EXPECT_EQ(word_suggestions(" AB "), ab);
    EXPECT_EQ(word_suggestions("zoo"), std::vector<std::string>{"zoo"});
    // An empty prefix would match the whole list, so it suggests nothing.
    EXPECT_TRUE(word_suggestions("").empty());
    EXPECT_TRUE(word_suggestions("   ").empty());
}

TEST(RecoveryPhrase, SheetAndMailLink) {
    auto p = RecoveryPhrase{*parse_phrase(kZero)};
    const std::string s = sheet(p, "ann@wexa.test");
    std::vector<std::string> lines;
    // Every line must end in a newline, the last one too, or the search fails.
    for (std::size_t at = 0; at < s.size();) {
        auto nl = s.find('\n', at);
        ASSERT_NE(nl, std::string::npos);
        lines.push_back(s.substr(at, nl - at));
        at = nl + 1;
    }
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[0], "WEXA recovery phrase for ann@wexa.test");
    // Six rows of four words. With 17 characters for a numbered word and its gap, three of them
    // and a last one of 14 without a gap make 65.
    for (std::size_t i = 4; i < 10; ++i) EXPECT_EQ(lines[i].size(), 65u) << lines[i];
    EXPECT_EQ(lines[4].substr(0, 17), " 1. abandon      ");
    EXPECT_EQ(
        lines[11],
        "Restore: install WEXA, sign in, choose \"Restore from backup\" and enter or scan these words.");
    const std::string url = mailto(p, "", "ann@wexa.test");
    // With no recipient the link starts straight at the question mark; the account appears in the
    // subject.
    EXPECT_TRUE(url.starts_with("mailto:?subject=WEXA%20recovery%20phrase%20for%20ann@wexa.test&body="))
        << url;
    EXPECT_NE(url.find("%0A"), std::string::npos);
    // Escapes go byte by byte, so the two UTF-8 bytes of "é" give two of them.
    EXPECT_EQ(pct("a b+&=?:%\"é"), "a%20b%2B%26%3D%3F%3A%25%22%C3%A9");

    for (std::string_view bad : {"a b@x", "a,b@x", "a;b@x", "ab.x", "a<b@x"})
        EXPECT_FALSE(mail_address_ok(bad)) << bad;
    // Empty is accepted because the link may leave the recipient open. The longest address is 254
    // characters: 252 and "@x" pass, 253 and "@x" do not.
    EXPECT_TRUE(mail_address_ok(""));
    EXPECT_TRUE(mail_address_ok(std::string(252, 'a') + "@x"));
    EXPECT_FALSE(mail_address_ok(std::string(253, 'a') + "@x"));
    EXPECT_EQ(trim_space("\u00a0 a@b \u3000"), "a@b");
}

TEST(BackupFormats, BlobSealsAndOpensForItsAccountOnly) {
    const wexa_base::Bytes key(32, 7), other(32, 8);
    auto empty = seal(key, "ann@h.test", {});
    ASSERT_TRUE(empty.ok());
    // An empty text still costs 48 bytes, and a longer one adds just its own length: the 7 bytes
    // of the text below make 55.
    ASSERT_EQ(empty->size(), 48u);
    EXPECT_TRUE(open(key, "ann@h.test", *empty)->empty());
    const std::string text = "{\"v\":1}";
    auto a = seal(key, "ann@h.test", wexa_base::as_bytes(text)),
         b = seal(key, "ann@h.test", wexa_base::as_bytes(text));
    ASSERT_EQ(a->size(), 48 + text.size());
    // Sealing the same text twice gives different blobs, so equal content does not show on the
    // home.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(wexa_base::as_text(open(key, "ann@h.test", *a)->view()), text);

    const std::string no_backup = "protocol: not a WEXA backup",
                      wrong = "this recovery phrase does not open the backup";
    // One byte short of the smallest blob, so it is refused before any key is tried.
    EXPECT_EQ(open(key, "ann@h.test", wexa_base::ByteView(*a).first(47)).error().to_string(), no_backup);
    // Position 3 lies in the header and says this is no backup; 10, 33 and the last byte lie
    // behind it and fail on opening.
    for (std::size_t at : {std::size_t{3}, std::size_t{10}, std::size_t{33}, a->size() - 1}) {
        auto changed = *a;
        changed[at] ^= 1;
        EXPECT_EQ(open(key, "ann@h.test", changed).error().to_string(), at < 8 ? no_backup : wrong) << at;
    }
    // The account is bound into the seal: the right key under another name does not open the blob.
    EXPECT_EQ(open(key, "bob@h.test", *a).error().to_string(), wrong);
    EXPECT_EQ(open(other, "ann@h.test", *a).error().to_string(), wrong);
}

TEST(BackupFormats, RejoinMessageAndRecords) {
    wexa_proto::SignedAttestation att{std::string(300, 'b'), "k", std::string(88, 's')};
    auto m = rejoin_message(std::string(32, 'c'), att);
    // 14 bytes of magic, then three parts, each behind a 4-byte length: 36 for the conversation,
    // 304 for the body and 92 for the signature make 446. The kid adds nothing.
    ASSERT_EQ(m.size(), 446u);
    EXPECT_EQ(std::string(m.begin(), m.begin() + 14), "WEXA-REJOIN-v1");
    // The length is big-endian: 0x20 is the 32 characters of the conversation.
    EXPECT_EQ(wexa_base::Bytes(m.begin() + 14, m.begin() + 18), (wexa_base::Bytes{0, 0, 0, 0x20}));

    const std::string att_json = R"({"body":"b","kid":"k","sig":"s"})";
    auto r =
        wexa_base::json::read<Rejoin>(R"({"conversation":"c","attestation":)" + att_json + R"(,"sig":"x"})");
    ASSERT_TRUE(r.ok());
    // A request need not carry tries; it starts at 0, while sig is required and a repeated field
    // is an error.
    EXPECT_EQ(r->tries, 0);
    auto no_sig = wexa_base::json::read<Rejoin>(R"({"conversation":"c","attestation":)" + att_json + "}");
    ASSERT_FALSE(no_sig.ok());
    EXPECT_NE(no_sig.error().find("missing field `sig`"), std::string::npos) << no_sig.error();
    auto twice = wexa_base::json::read<Rejoin>(R"({"conversation":"c","conversation":"d","attestation":)" +
                                               att_json + R"(,"sig":"x"})");
    ASSERT_FALSE(twice.ok());
    EXPECT_NE(twice.error().find("duplicate field `conversation`"), std::string::npos) << twice.error();

    auto off = wexa_base::json::read<BackupState>("{}");
    ASSERT_TRUE(off.ok());
    EXPECT_EQ(*off, BackupState{});
    // The revocation counts and waits are not written while they are empty.
    EXPECT_EQ(
        wexa_base::json::write(*off),
        R"({"phrase":null,"keys":null,"last":0,"checked":0,"bytes":0,"digest":"","announced":[],"rejoins":[]})");
    // An unknown field is passed over, but a known one of the wrong type refuses the whole record.
    EXPECT_TRUE(wexa_base::json::read<BackupState>(R"({"later":1})").ok());
    EXPECT_FALSE(wexa_base::json::read<BackupState>(R"({"last":"1"})").ok());
    EXPECT_EQ(wexa_base::json::write(BackupStatus{}),
              R"({"enabled":false,"phrase_on_device":false,"last_backup":null,"bytes":0})");
}

}  // namespace
}  // namespace wexa_client::backup
