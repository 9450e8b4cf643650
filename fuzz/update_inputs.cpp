// Arbitrary bytes as an update feed, a minisign key and signature, a version, and a package: each
// reads or fails cleanly, and a package never yields more than its bound.
#include <cstdlib>

#include "wexa-client/src/updates/feed.hpp"
#include "wexa-client/src/updates/install.hpp"
#include "wexa-client/src/updates/minisign.hpp"
#include "wexa-client/src/updates/semver.hpp"

namespace wu = wexa_client::updates;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    wexa_base::ByteView bytes(data, size);
    std::string_view text = wexa_base::as_text(bytes);
    if (auto feed = wu::read_feed(text))
        if (!wu::parse_version(feed->version)) std::abort();
    if (auto v = wu::parse_version(text)) {
        if (wu::compare(*v, *v) != 0) std::abort();
        if (wu::accept_release("beta", *v, *v)) std::abort();
    }
    (void)wu::read_public_key(text);
    if (auto sig = wu::read_signature(text)) (void)wu::signed_version(*sig);
    constexpr std::size_t kBound = 1U << 20;
    if (auto app = wu::appimage_of(bytes, kBound))
        if (app->size() > kBound) std::abort();
    return 0;
}
