#include "wexa-proto/src/encoding.hpp"

#include <chrono>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/runtime.hpp"

namespace wexa_proto {

std::string b64(wexa_base::ByteView bytes) {
    return wexa_base::b64(bytes);
}

wexa_base::Result<wexa_base::Bytes, Error> unb64(std::string_view text) {
    auto r = wexa_base::unb64(text);
    if (!r.ok()) return wexa_base::fail(Error::BadEncoding{encoding_word::kBase64});
    return std::move(r).value();
}

// Through the process clock, so tests that install a manual clock also move signatures and attestations.
std::uint64_t now() noexcept {
    return wexa_base::rt::process_clock().now_s();
}

}  // namespace wexa_proto
