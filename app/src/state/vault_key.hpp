// The key that seals the state file: kept in the desktop keyring (service "WEXA", user
// "vault-key") when it works, else in "vault.key" in the data directory.
#pragma once

#include <filesystem>
#include <string>

#include "wexa-base/src/result.hpp"
#include "wexa-crypto/src/secret.hpp"

namespace wexa_app_lib::vaultkey {

inline constexpr std::string_view kService = "WEXA";
inline constexpr std::string_view kUser = "vault-key";
inline constexpr std::string_view kKeyFile = "vault.key";

// The keyring as the key functions use it.
class Keyring {
  public:
    enum class Read { Found, Missing, Failed };
    virtual ~Keyring() = default;
    // Found: `secret` holds the entry's text. Failed: `error` says why (service missing, locked, ...).
    virtual Read read(std::string& secret, std::string& error) = 0;
    virtual bool write(const std::string& secret, std::string& error) = 0;
    virtual void erase() = 0;
};

// The desktop's Secret Service.
Keyring& secret_service();

struct Key {
    wexa_crypto::SecretBuffer bytes;  // 32 bytes
    bool insecure = false;            // from or written to vault.key
};

// Finds the key, or makes one when `may_create` (no state file exists yet). With a state file a
// missing or unusable keyring never leads to a new key, which would shadow the real one forever:
// the answer is then "keystore unavailable: ..." and nothing is written.
wexa_base::Result<Key, std::string> get_or_create(const std::filesystem::path& dir, bool may_create,
                                                  Keyring& keyring = secret_service());

// Removes vault.key and the keyring entry; failures are ignored.
void remove(const std::filesystem::path& dir, Keyring& keyring = secret_service());

}  // namespace wexa_app_lib::vaultkey
