#include "wexa-core/src/provider.hpp"

#include "wexa-base/src/runtime.hpp"

namespace wexa_core {

Result<Provider> Provider::create() {
    auto suite = wexa_mls::CipherSuite::get(kSuite);
    if (!suite.ok()) return wexa_base::fail(Error::CryptoProvider{wexa_mls::to_string(suite.error())});
    return Provider(*suite, std::make_unique<wexa_mls::MemoryStorage>());
}

std::uint64_t Provider::now() const {
    return wexa_base::rt::process_clock().now_s();
}

}  // namespace wexa_core
