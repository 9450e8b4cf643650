/*
 * Loads the vault key or makes a new one, with two possible stores: a file and the desktop
 * keyring. get_or_create() takes an existing file first, then asks the Keyring, and falls back to
 * writing the file when the keyring fails and a new key is allowed. Both stores hold the key as 64
 * hex digits, written by encode() and checked by decode(). DesktopKeyring does the libsecret calls
 * and tells an absent entry from one that cannot be reached, because the two take different paths
 * in get_or_create().
 */
#include "app/src/state/vault_key.hpp"
#include "wexa-base/src/ascii.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "wexa-base/src/json.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-crypto/src/wipe.hpp"

namespace wexa_app_lib::vaultkey {
namespace {

constexpr std::size_t kKeySize = 32;

// Key texts are longer than the short-string buffer, so the wiping allocator sees all of them.
using SecretString = std::basic_string<char, std::char_traits<char>, wexa_crypto::WipingAllocator<char>>;

using wexa_crypto::wipe;

// Trimmed hex of exactly 32 bytes, either case.
std::optional<wexa_crypto::SecretBuffer> decode(std::string_view text) {
    // Trimming comes before the length test, so a trailing newline in a key file does no harm.
    text = wexa_base::ascii::trim(text);
    if (text.size() != 2 * kKeySize) return std::nullopt;
    wexa_crypto::SecretBuffer out(kKeySize);
    for (std::size_t i = 0; i < kKeySize; ++i) {
        int hi = wexa_base::ascii::hex_value(text[2 * i]);
        int lo = wexa_base::ascii::hex_value(text[2 * i + 1]);
        // A negative value marks a character that is not a hex digit; one of them rejects the
        // whole text.
        if (hi < 0 || lo < 0) return std::nullopt;
        // "3f" gives 3 * 16 + 15 = 63.
        out.data()[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

// High half first, so decode() restores the same bytes: 0xa7 becomes "a7". Blocks outgrown by
// push_back go back through the wiping allocator.
SecretString encode(const wexa_crypto::SecretBuffer& key) {
    static constexpr char digits[] = "0123456789abcdef";
    SecretString s;
    for (auto b : key.view()) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

wexa_crypto::SecretBuffer fresh() {
    wexa_crypto::SecretBuffer k(kKeySize);
    wexa_crypto::random_bytes(std::span<std::uint8_t>(k.data(), k.size()));
    return k;
}

std::string io_text(int err) {
    return std::system_category().message(err);
}

// A file that exists but cannot be used is an error and is left as it is; no new key takes its
// place.
wexa_base::Result<Key, std::string> read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return wexa_base::fail(io_text(errno));
    SecretString text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return wexa_base::fail(io_text(EIO));
    // Tested before decoding, so that binary content gets its own message instead of "corrupt".
    if (!wexa_base::json::valid_utf8(std::string_view(text.data(), text.size())))
        return wexa_base::fail(std::string("stream did not contain valid UTF-8"));
    auto key = decode(std::string_view(text.data(), text.size()));
    if (!key) return wexa_base::fail(std::string("vault.key is corrupt"));
    return Key{std::move(*key), true};
}

wexa_base::Result<Key, std::string> create_file(const std::filesystem::path& file) {
    auto key = fresh();
    auto text = encode(key);
    // O_EXCL makes the call fail if the file has appeared in the meantime, so another process's
    // key is not overwritten. The mode is given at creation, so that group and others have no
    // access from the start.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return wexa_base::fail(io_text(errno));
    std::size_t done = 0;
    // write() may take only part of the text; `done` keeps the position, and an interrupted call
    // is repeated from there.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes is treated as an I/O error, otherwise the loop could spin forever.
        if (n <= 0) {
            // Saved first, because close() may change errno.
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            return wexa_base::fail(io_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so the key is not handed out before
    // this succeeds.
    if (::close(fd) != 0) return wexa_base::fail(io_text(errno));
    return Key{std::move(key), true};
}

// DONT_MATCH_NAME makes lookups compare the two attributes and not the schema name. The entry with
// the null name ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema s = {"org.freedesktop.Secret.Generic",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// Takes ownership of `err` and frees it, so the caller must not touch it afterwards. A null error
// gives the general text.
std::string take_error(GError* err) {
    std::string t = err != nullptr && err->message != nullptr ? err->message : "keyring error";
    if (err != nullptr) g_error_free(err);
    return t;
}

// Why a lookup that found nothing may still hide the entry: an entry, or the default collection,
// is locked (a dismissed or impossible unlock prompt makes the lookup answer "none"), or the
// service does not answer. Empty when the entry is really missing. Asks without unlocking, so it
// never raises a prompt.
std::string hidden_entry() {
    GError* err = nullptr;
    ::SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    if (service == nullptr) return take_error(err);
    std::string why;
    GHashTable* attributes =
        secret_attributes_build(schema(), "service", kService.data(), "username", kUser.data(), nullptr);
    // Asks for all matches and not just the first, so a single locked item is enough to report the
    // keyring as locked.
    GList* items =
        secret_service_search_sync(service, schema(), attributes, SECRET_SEARCH_ALL, nullptr, &err);
    g_hash_table_unref(attributes);
    if (err != nullptr) why = take_error(err);
    for (GList* i = items; i != nullptr && why.empty(); i = i->next)
        if (secret_item_get_locked(SECRET_ITEM(i->data)) != FALSE) why = "the keyring is locked";
    g_list_free_full(items, g_object_unref);
    // No locked item turned up, but a locked default collection may still conceal one. If there is
    // no default collection and no error, `why` stays empty and the entry counts as missing.
    if (why.empty()) {
        SecretCollection* collection = secret_collection_for_alias_sync(
            service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
        if (err != nullptr) {
            why = take_error(err);
        } else if (collection != nullptr) {
            if (secret_collection_get_locked(collection) != FALSE) why = "the keyring is locked";
            g_object_unref(collection);
        }
    }
    g_object_unref(service);
    return why;
}

// read, write and erase use the same schema and the same service and username attributes, so all
// three address the same entry.
class DesktopKeyring final : public Keyring {
  public:
    Read read(std::string& secret, std::string& error) override {
        GError* err = nullptr;
        gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", kService.data(),
                                                "username", kUser.data(), nullptr);
        if (err != nullptr) {
            error = take_error(err);
            return Read::Failed;
        }
        // Null without an error only says that nothing was returned. hidden_entry() then decides
        // between Missing, after which a key may be stored in the keyring, and Failed, after which
        // it is not.
        if (pw == nullptr) {
            error = hidden_entry();
            return error.empty() ? Read::Missing : Read::Failed;
        }
        secret.assign(pw);
        // Clears libsecret's copy before freeing it; the copy in `secret` is left for the caller
        // to wipe.
        secret_password_free(pw);
        return Read::Found;
    }
    bool write(const std::string& secret, std::string& error) override {
        GError* err = nullptr;
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "WEXA vault key",
                                                 secret.c_str(), nullptr, &err, "service", kService.data(),
                                                 "username", kUser.data(), nullptr);
        if (err != nullptr) {
            error = take_error(err);
            return false;
        }
        // A refusal without an error leaves `error` as it was; get_or_create() supplies a text if
        // it is empty.
        return ok != FALSE;
    }
    void erase() override {
        GError* err = nullptr;
        secret_password_clear_sync(schema(), nullptr, &err, "service", kService.data(), "username",
                                   kUser.data(), nullptr);
        if (err != nullptr) g_error_free(err);
    }
};

}  // namespace

// Built at the first call and kept until the process ends; callers get a reference and own
// nothing.
Keyring& secret_service() {
    static DesktopKeyring s;
    return s;
}

wexa_base::Result<Key, std::string> get_or_create(const std::filesystem::path& dir, bool may_create,
                                                  Keyring& keyring) {
    std::error_code ec;
    // The directory must exist before create_file() can put the key there; one that already exists
    // is no error.
    std::filesystem::create_directories(dir, ec);
    if (ec) return wexa_base::fail(ec.message());
    const auto file = dir / kKeyFile;
    struct stat st {};
    // lstat() does not follow links, so a link with no target still counts as an existing file:
    // read_file() then reports the failure and no new key is made.
    if (::lstat(file.c_str(), &st) == 0) return read_file(file);

    std::string error;
    SecretString secret;
    std::string plain;
    switch (keyring.read(plain, error)) {
        case Keyring::Read::Found: {
            // The Keyring interface works with plain strings, so the text is moved into wiping
            // storage and the plain copy is cleared at once.
            secret.assign(plain.begin(), plain.end());
            wipe(plain);
            auto key = decode(std::string_view(secret.data(), secret.size()));
            // Final even when `may_create` is set: a damaged entry is neither overwritten nor
            // bypassed with a file.
            if (!key) return wexa_base::fail(std::string("keystore entry is corrupt"));
            return Key{std::move(*key), false};
        }
        case Keyring::Read::Missing: {
            // Must come before fresh() and write(), so that nothing is stored while a state file
            // depends on another key.
            if (!may_create) return wexa_base::fail(std::string("storage: no vault key for the state file"));
            auto key = fresh();
            // The temporary from encode() is wiped by its allocator at the end of this statement;
            // the plain copy needed for write() is wiped by hand below.
            std::string text(encode(key).c_str());
            bool stored = keyring.write(text, error);
            wipe(text);
            if (stored) {
                // A successful write is not enough: the key is used only if the keyring returns
                // the same 32 bytes. Otherwise the sealed state could not be opened at the next
                // start.
                std::string back;
                if (keyring.read(back, error) == Keyring::Read::Found) {
                    auto got = decode(back);
                    wipe(back);
                    if (got && got->view().size() == key.view().size() &&
                        std::equal(got->view().begin(), got->view().end(), key.view().begin())) {
                        return Key{std::move(key), false};
                    }
                }
            }
            if (error.empty()) error = "the keyring did not keep the key";
            // The key made here is dropped, and create_file() makes another. As the file is looked
            // up before the keyring, an entry left behind by the failed attempt is not used while
            // the file exists.
            break;
        }
        case Keyring::Read::Failed:
            break;
    }
    // Only a failed read gets here without `may_create`, since the Missing case has already
    // returned.
    if (!may_create) return wexa_base::fail("keystore unavailable: " + error);
    return create_file(file);
}

void remove(const std::filesystem::path& dir, Keyring& keyring) {
    std::error_code ec;
    // Both stores are cleared, because get_or_create() would pick up the old key from whichever
    // one was left. The error code keeps a missing file from throwing.
    std::filesystem::remove(dir / kKeyFile, ec);
    keyring.erase();
}

}  // namespace wexa_app_lib::vaultkey
