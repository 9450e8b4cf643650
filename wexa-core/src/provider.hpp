// What every MLS operation of this device runs with: the one cipher suite the system speaks, the
// operating system's random source (inside the suite), and the storage map holding all key and group
// state.
#pragma once

#include <cstdint>
#include <memory>

#include "wexa-core/src/error.hpp"
#include "wexa-mls/src/storage.hpp"
#include "wexa-mls/src/suite.hpp"

namespace wexa_core {

// X-Wing, ChaCha20-Poly1305, SHA-256, Ed25519.
inline constexpr std::uint16_t kSuite = wexa_mls::kSuiteXWing;

class Provider {
  public:
    // Fails with CryptoProvider when the suite is unavailable.
    static Result<Provider> create();

    const wexa_mls::CipherSuite& suite() const { return suite_; }
    wexa_mls::Storage& storage() { return *storage_; }
    const wexa_mls::Storage& storage() const { return *storage_; }
    // Unix seconds from the process clock.
    std::uint64_t now() const;

  private:
    Provider(wexa_mls::CipherSuite suite, std::unique_ptr<wexa_mls::MemoryStorage> storage)
        : suite_(suite), storage_(std::move(storage)) {}

    wexa_mls::CipherSuite suite_;
    std::unique_ptr<wexa_mls::MemoryStorage> storage_;
};

}  // namespace wexa_core
