/*
 * Checks the text id of a device and turns key and credential bytes into readable text. Credential
 * bytes go through identity_text first, and its result can then be given to parse_identity, which
 * returns views only, so that text must outlive the parts.
 */
#include "wexa-core/src/identity.hpp"

#include <algorithm>

#include "wexa-proto/src/identity.hpp"
#include "wexa-proto/src/utf8.hpp"

namespace wexa_core {

Result<IdentityParts> parse_identity(std::string_view text) {
    auto invalid = [&] { return wexa_base::fail(Error::InvalidIdentity{std::string(text)}); };
    const auto at = text.find('@');
    if (at == std::string_view::npos) return invalid();
    const auto slash = text.find('/', at + 1);
    if (slash == std::string_view::npos) return invalid();
    IdentityParts parts{text.substr(0, at), text.substr(at + 1, slash - at - 1), text.substr(slash + 1)};
    if (!wexa_proto::valid_part(parts.user) || !wexa_proto::valid_part(parts.device)) return invalid();
    const bool home_ok =
        parts.home.find('.') != std::string_view::npos &&
        std::none_of(parts.home.begin(), parts.home.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) &&
        wexa_proto::valid_part(parts.home);
    if (!home_ok) return invalid();
    return parts;
}

std::string fingerprint(wexa_base::ByteView key) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t n = std::min<std::size_t>(key.size(), 16);
    std::string out;
    // For 16 bytes this reserves 40, enough for 32 digits and 7 spaces.
    out.reserve(n * 2 + n / 2);
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && i % 2 == 0) out.push_back(' ');
        out.push_back(kHex[key[i] >> 4]);
        out.push_back(kHex[key[i] & 0x0F]);
    }
    return out;
}

std::string identity_text(wexa_base::ByteView content) {
    const std::string_view s = wexa_base::as_text(content);
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        // next moves i past what it read, also on failure; the loop's end depends on that.
        if (wexa_proto::utf8::next(s, i)) {
            out.append(s.substr(start, i - start));
        } else {
            out.append("\xEF\xBF\xBD");
        }
    }
    return out;
}

}  // namespace wexa_core
