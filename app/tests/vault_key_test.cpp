/*
 * Checks how the vault key is found, made and removed across its two places, a keyring entry and a
 * vault.key file. Tests call get_or_create with a temporary directory, a flag that says whether a
 * new key may be made and, in most cases, a FakeKeyring they can inspect. The file is looked at
 * first and the keyring next; a new key goes to the keyring, or to the file if the keyring fails,
 * and a key held in the file is reported as insecure. The last test makes the same calls on the
 * real secret service and is skipped unless WEXA_TEST_KEYRING is set.
 */
#include "app/src/state/vault_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "wexa-base/src/encoding.hpp"

namespace wexa_app_lib::vaultkey {
namespace {

// A keyring in memory: an entry or none, or a keyring that fails every call.
struct FakeKeyring final : Keyring {
    // No value means there is no entry. An empty string is an entry that was found, and it counts
    // as corrupt.
    std::optional<std::string> entry;
    bool broken = false;
    // Calls are counted before the broken check, so failed ones count too.
    int reads = 0, writes = 0;
    Read read(std::string& secret, std::string& error) override {
        ++reads;
        if (broken) {
            error = "Cannot autolaunch D-Bus without X11 $DISPLAY";
            return Read::Failed;
        }
        if (!entry) return Read::Missing;
        secret = *entry;
        return Read::Found;
    }
    bool write(const std::string& secret, std::string& error) override {
        ++writes;
        if (broken) {
            error = "locked";
            return false;
        }
        entry = secret;
        return true;
    }
    // Works even while the keyring is broken, and does nothing when there is no entry.
    void erase() override { entry.reset(); }
};

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
        char tmpl[] = "/tmp/wexa-vaultkey-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::filesystem::path key_file() const { return path / "vault.key"; }
    void write_key_file(const std::string& text) const {
        // Binary mode keeps the bytes as given, and the temporary stream closes here, before the
        // key is read.
        std::ofstream(key_file(), std::ios::binary) << text;
    }
};

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// This is the form in which new keys are written: 32 bytes as 64 lower-case digits. Reading is
// more lenient and takes capitals and surrounding white space.
bool lower_hex64(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

const std::string kHex(64, 'a');

TEST(VaultKey, WorkingKeyringGetsANewEntryAndNoFile) {
    TempDir dir;
    FakeKeyring kr;
    auto k = get_or_create(dir.path, true, kr);
    ASSERT_TRUE(k) << k.error();
    EXPECT_FALSE(k->insecure);
    ASSERT_TRUE(kr.entry);
    EXPECT_TRUE(lower_hex64(*kr.entry));
    EXPECT_EQ(wexa_base::hex(k->bytes.view()), *kr.entry);
    EXPECT_FALSE(std::filesystem::exists(dir.key_file()));

    // The flag is now false, which forbids only making a key; the existing entry is still found
    // and gives the same bytes.
    auto again = get_or_create(dir.path, false, kr);
    ASSERT_TRUE(again);
    EXPECT_EQ(wexa_base::hex(again->bytes.view()), *kr.entry);
}

TEST(VaultKey, NoKeyringFallsBackToAPrivateFile) {
    TempDir dir;
    FakeKeyring kr;
    kr.broken = true;
    auto k = get_or_create(dir.path, true, kr);
    ASSERT_TRUE(k) << k.error();
    EXPECT_TRUE(k->insecure);
    struct stat st {};
    ASSERT_EQ(::stat(dir.key_file().c_str(), &st), 0);
    // Only the owner may read or write the file, since the key stands in it as plain hex.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto text = read_all(dir.key_file());
    EXPECT_TRUE(lower_hex64(text));
    EXPECT_EQ(wexa_base::hex(k->bytes.view()), text);

    // The file decides from now on, even over a working keyring with its own entry.
    kr.broken = false;
    kr.entry = kHex;
    // Reset so that the zero expected below shows the keyring was not even asked once the file
    // existed.
    kr.reads = 0;
    auto again = get_or_create(dir.path, true, kr);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->insecure);
    EXPECT_EQ(wexa_base::hex(again->bytes.view()), text);
    EXPECT_EQ(kr.reads, 0);
}

// After trimming, a stored text must be exactly 64 hex digits: 62 would make 31 bytes, 66 would
// make 33, and 63 is an odd count. With "g" at the end the length is right but the digit is not.
// Bytes that are not UTF-8 give their own error.
TEST(VaultKey, StoredTexts) {
    struct Case {
        bool in_file;  // else in the keyring
        std::string text;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {false, "  " + kHex + "\n", nullptr},
        {false, std::string(32, 'A') + std::string(32, '0'), nullptr},
        {false, std::string(62, 'a'), "keystore entry is corrupt"},
        {false, std::string(66, 'a'), "keystore entry is corrupt"},
        {false, std::string(63, 'a'), "keystore entry is corrupt"},
        {false, std::string(63, 'a') + "g", "keystore entry is corrupt"},
        {false, "", "keystore entry is corrupt"},
        {true, kHex + "\r\n", nullptr},
        {true, std::string(62, 'a'), "vault.key is corrupt"},
        {true, "", "vault.key is corrupt"},
        {true, std::string(64, 'x'), "vault.key is corrupt"},
        {true, "\xff\xfe", "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        FakeKeyring kr;
        if (c.in_file) {
            dir.write_key_file(c.text);
        } else {
            kr.entry = c.text;
        }
        auto k = get_or_create(dir.path, true, kr);
        if (c.error == nullptr) {
            ASSERT_TRUE(k) << c.text << ": " << k.error();
            EXPECT_EQ(k->bytes.size(), 32u);
            EXPECT_EQ(k->insecure, c.in_file);
        } else {
            ASSERT_FALSE(k) << c.text;
            EXPECT_EQ(k.error(), c.error) << c.text;
        }
        // A corrupt entry is never replaced, and no file appears beside it.
        if (!c.in_file) {
            EXPECT_FALSE(std::filesystem::exists(dir.key_file()));
            // The entry must stay as it was, surrounding spaces included, whether it was accepted
            // or refused.
            EXPECT_EQ(*kr.entry, c.text);
        }
    }
}

// With a state file on disk a key is never made: a new one would shadow the real key.
TEST(VaultKey, NoNewKeyWhenStateExists) {
    TempDir dir;
    FakeKeyring kr;
    kr.broken = true;
    // The keyring's own message is passed on behind a fixed prefix. No write is tried and the file
    // is not used as a fallback.
    auto k = get_or_create(dir.path, false, kr);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error(), "keystore unavailable: Cannot autolaunch D-Bus without X11 $DISPLAY");
    EXPECT_FALSE(std::filesystem::exists(dir.key_file()));
    EXPECT_EQ(kr.writes, 0);

    kr.broken = false;
    // A keyring that works but has no entry gives a different error, so the two causes can be told
    // apart.
    auto missing = get_or_create(dir.path, false, kr);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "storage: no vault key for the state file");
    EXPECT_FALSE(kr.entry);
    EXPECT_FALSE(std::filesystem::exists(dir.key_file()));
}

TEST(VaultKey, RemoveTakesBothAndNeverFails) {
    TempDir dir;
    FakeKeyring kr;
    kr.entry = kHex;
    dir.write_key_file(kHex);
    remove(dir.path, kr);
    EXPECT_FALSE(kr.entry);
    EXPECT_FALSE(std::filesystem::exists(dir.key_file()));
    remove(dir.path, kr);  // nothing left: still fine
}

}  // namespace
}  // namespace wexa_app_lib::vaultkey

namespace wexa_app_lib::vaultkey {
namespace {

// Runs on a private session bus set up by tests/keyring_session.sh: WEXA_TEST_KEYRING is "on" with
// an unlocked keyring daemon, "none" with no keyring service at all.
std::string keyring_mode() {
    // An unset variable and an empty one give the same result, and the test is skipped for both.
    const char* m = std::getenv("WEXA_TEST_KEYRING");
    return m != nullptr ? m : "";
}

TEST(SecretServiceKeyring, KeyOnTheSessionBus) {
    auto mode = keyring_mode();
    if (mode.empty()) GTEST_SKIP() << "needs the private session bus of keyring_session.sh";
    TempDir dir;
    auto& kr = secret_service();
    // An entry left by an earlier run would be found and reused, so it is cleared first.
    kr.erase();
    auto k = get_or_create(dir.path, true);
    ASSERT_TRUE(k) << k.error();
    std::string secret, error;
    if (mode == "on") {
        EXPECT_FALSE(k->insecure);
        ASSERT_EQ(kr.read(secret, error), Keyring::Read::Found) << error;
        EXPECT_TRUE(lower_hex64(secret));
        EXPECT_EQ(wexa_base::hex(k->bytes.view()), secret);
        EXPECT_FALSE(std::filesystem::exists(dir.key_file()));
        vaultkey::remove(dir.path);
        EXPECT_EQ(kr.read(secret, error), Keyring::Read::Missing);
    } else {
        EXPECT_TRUE(k->insecure);
        EXPECT_EQ(kr.read(secret, error), Keyring::Read::Failed);
        // The second call finds the key file made by the first and must return the same key.
        auto again = get_or_create(dir.path, true);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->insecure);
        EXPECT_EQ(wexa_base::hex(again->bytes.view()), wexa_base::hex(k->bytes.view()));
        // And with a state file, an absent keyring service never makes a key.
        TempDir other;
        // A fresh directory is needed, because the key file in the first one would be found and no
        // refusal would follow.
        auto refused = get_or_create(other.path, false);
        ASSERT_FALSE(refused);
        // rfind at position 0 tests for the prefix only, as the rest of the message comes from the
        // system.
        EXPECT_EQ(refused.error().rfind("keystore unavailable: ", 0), 0u) << refused.error();
        EXPECT_FALSE(std::filesystem::exists(other.key_file()));
    }
}

}  // namespace
}  // namespace wexa_app_lib::vaultkey
